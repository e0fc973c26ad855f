/*
 * Filters, packs and summarises columns of 64-bit integers and doubles. Filter results are
 * bitmaps: value i owns bit i % 64 of word i / 64, and selected_indices and the pack functions
 * take words of that form. On x86-64 the public functions test a process-wide flag and go either
 * to an AVX-512 routine or to a portable loop; elsewhere the loop is the sole path. The AVX-512
 * routines may run only when the flag is set, and two of them also need a minimum number of
 * values, which their callers check first.
 */
#include "relational_engine/simd.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel::relational_engine::simd {

namespace {

// The four results of one step as the low four bits of a word.
template <typename T, typename Test>
inline std::uint64_t four(const T* v, T literal, Test test) {
  return static_cast<std::uint64_t>(test(v[0], literal)) |
         static_cast<std::uint64_t>(test(v[1], literal)) << 1 |
         static_cast<std::uint64_t>(test(v[2], literal)) << 2 |
         static_cast<std::uint64_t>(test(v[3], literal)) << 3;
}

// Whole words are gathered in a register, sixteen steps of four, and or-ed in once; the
// branch-free tests let the compiler run several steps in vector registers.
template <typename T, typename Test>
void filter(std::span<const T> values, T literal, std::span<std::uint64_t> out, Test test) {
  // Bits are or-ed into `out` and never cleared, so the caller must zero the words first unless it
  // wants to add to earlier results. `out` needs a word for each started group of 64: 70 values
  // need two.
  const std::size_t n = values.size();
  const T* v = values.data();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t word = 0;
    // The group at k = 8 fills bits 8 to 11 of the word.
    for (std::size_t k = 0; k < 64; k += 4) word |= four(v + i + k, literal, test) << k;
    out[i / 64] |= word;
  }
  // i is a multiple of 4 here, so the shift is at most 60 and four bits never straddle two words.
  // With 70 values, 64 to 67 go to bits 0 to 3 of word 1, and the last loop adds 68 and 69 as bits
  // 4 and 5.
  for (; i + 3 < n; i += 4) out[i / 64] |= four(v + i, literal, test) << (i % 64);
  for (; i < n; ++i) out[i / 64] |= static_cast<std::uint64_t>(test(v[i], literal)) << (i % 64);
}

#if defined(__x86_64__)
// Must stay above the flag, which is initialised from it; variables in one file are initialised in
// the order they are defined.
const bool kHasVectors = __builtin_cpu_supports("avx512f");
std::atomic<bool> g_use_vectors{kHasVectors};
// Relaxed order is enough because the flag publishes no other data; it just picks a path.
bool vectors() { return g_use_vectors.load(std::memory_order_relaxed); }

// Eight comparisons of one predicate as eight mask bits; the float predicates are ordered and
// quiet, so NaN passes none, as with the scalar tests.
template <int kPredicate>
struct IntLanes {
  // The target attribute lets this function use AVX-512 without building the whole file for it, so
  // it must be reached only after vectors() has said yes. It reads eight values, at any alignment.
  __attribute__((target("avx512f"))) static __mmask8 eight(const std::int64_t* v,
                                                           std::int64_t literal) {
    return _mm512_cmp_epi64_mask(_mm512_loadu_si512(v), _mm512_set1_epi64(literal), kPredicate);
  }
};
template <int kPredicate>
struct FloatLanes {
  __attribute__((target("avx512f"))) static __mmask8 eight(const double* v, double literal) {
    return _mm512_cmp_pd_mask(_mm512_loadu_pd(v), _mm512_set1_pd(literal), kPredicate);
  }
};

// Whole words take eight steps of eight comparisons; the values past them go through the
// scalar filter.
template <typename Lanes, typename T, typename Test>
__attribute__((target("avx512f"))) void filter_avx512(std::span<const T> values, T literal,
                                                      std::span<std::uint64_t> out, Test test) {
  // Rounds down to full words: 200 values give 192, and the last 8 are left to the scalar filter.
  const std::size_t whole = values.size() / 64 * 64;
  const T* v = values.data();
  for (std::size_t i = 0; i < whole; i += 64) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 64; k += 8) {
      // Widening to 64 bits has to come before the shift: k reaches 56, more than the int to which
      // an 8-bit mask is promoted can be shifted by.
      word |= static_cast<std::uint64_t>(Lanes::eight(v + i + k, literal)) << k;
    }
    out[i / 64] |= word;
  }
  // `whole` is a multiple of 64, so the rest starts at bit 0 of a fresh word. For 200 values that
  // is value 192 and word 3.
  filter(values.subspan(whole), literal, out.subspan(whole / 64), test);
}

// Values move as 64-bit lanes whatever their type, so one compress serves both kinds. Loads
// and stores are masked: a column's last word may end inside a group of eight, and only the
// picked values may be written.
template <typename T>
__attribute__((target("avx512f"))) std::size_t pack_avx512(const T* values, std::uint64_t mask,
                                                           T* out) {
  // Lanes are moved as raw bits, so a double, NaN included, arrives with its bit pattern
  // unchanged.
  static_assert(sizeof(T) == 8);
  std::size_t packed = 0;
  for (std::size_t k = 0; k < 64; k += 8) {
    const __mmask8 lanes = static_cast<__mmask8>(mask >> k);
    if (lanes == 0) continue;
    const int count = std::popcount(static_cast<unsigned>(lanes));
    // Compress slides the picked lanes down to the front. With lanes 00100101, values 0, 2 and 5
    // of the group end up in the first three places, count is 3 and the store mask is 111, so
    // nothing is written past them.
    const __m512i picked =
        _mm512_maskz_compress_epi64(lanes, _mm512_maskz_loadu_epi64(lanes, values + k));
    _mm512_mask_storeu_epi64(out + packed, static_cast<__mmask8>((1u << count) - 1), picked);
    packed += static_cast<std::size_t>(count);
  }
  return packed;
}

__attribute__((target("avx512f"))) IntSummary
summarise_i64_avx512(std::span<const std::int64_t> values) {
  // Lane sums wrap modulo 2^64, so spreading the values over eight lanes leaves the total
  // unchanged modulo 2^64.
  __m512i sum = _mm512_setzero_si512();
  // Needs at least one value. Starting from a real value matters: a start of zero would win as the
  // minimum of an all-positive column. With fewer than eight values the vector loop does not run,
  // and the last loop does the work from this start.
  __m512i low = _mm512_set1_epi64(values[0]);
  __m512i high = low;
  const std::size_t whole = values.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m512i lanes = _mm512_loadu_si512(values.data() + i);
    sum = _mm512_add_epi64(sum, lanes);
    // The masked forms, whose every lane is written, keep g++ 12 from warning about the
    // unmasked ones' undefined pass-through operand.
    low = _mm512_mask_min_epi64(low, 0xFF, low, lanes);
    high = _mm512_mask_max_epi64(high, 0xFF, high, lanes);
  }
  // _mm512_store_si512 requires 64-byte alignment and may fault without it.
  alignas(64) std::int64_t sums[8];
  alignas(64) std::int64_t lows[8];
  alignas(64) std::int64_t highs[8];
  _mm512_store_si512(sums, sum);
  _mm512_store_si512(lows, low);
  _mm512_store_si512(highs, high);
  // The sum starts at 0 because the loop adds lane 0 too; low and high can start from lane 0, as
  // comparing it with itself changes nothing.
  IntSummary out{0, lows[0], highs[0]};
  for (int lane = 0; lane < 8; ++lane) {
    out.sum += static_cast<std::uint64_t>(sums[lane]);
    out.low = std::min(out.low, lows[lane]);
    out.high = std::max(out.high, highs[lane]);
  }
  for (std::size_t i = whole; i < values.size(); ++i) {
    out.sum += static_cast<std::uint64_t>(values[i]);
    out.low = std::min(out.low, values[i]);
    out.high = std::max(out.high, values[i]);
  }
  return out;
}

__attribute__((target("avx512f"))) FloatExtreme extreme_f64_avx512(std::span<const double> values,
                                                                   bool least) {
  const std::size_t whole = values.size() / 8 * 8;
  // Loads eight values at once, so the caller must have at least that many. The first pass of the
  // loop compares this group with itself, which does no harm.
  __m512d best = _mm512_loadu_pd(values.data());
  __mmask8 unordered = 0;
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m512d lanes = _mm512_loadu_pd(values.data() + i);
    // A value compared with itself is unordered just when it is NaN. The bits are gathered over
    // all groups, so one NaN anywhere sets the flag. `best` then depends on where the NaN stood
    // and on the path taken, so check `unordered` before using it.
    unordered |= _mm512_cmp_pd_mask(lanes, lanes, _CMP_UNORD_Q);
    best = least ? _mm512_mask_min_pd(best, 0xFF, best, lanes)
                 : _mm512_mask_max_pd(best, 0xFF, best, lanes);
  }
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, best);
  FloatExtreme out{lanes[0], unordered != 0};
  for (const double x : lanes) out.best = least ? std::min(out.best, x) : std::max(out.best, x);
  for (std::size_t i = whole; i < values.size(); ++i) {
    const double x = values[i];
    out.unordered |= x != x;
    out.best = least ? (x < out.best ? x : out.best) : (x > out.best ? x : out.best);
  }
  return out;
}
#else
bool vectors() { return false; }
#endif

}  // namespace

void filter_eq_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  // The comparison is named twice, as a predicate for the vector lanes and as a functor for the
  // values after the last full word. The two must agree, or the tail of a column would be filtered
  // differently.
  if (vectors())
    return filter_avx512<IntLanes<_MM_CMPINT_EQ>>(values, literal, out, std::equal_to<>());
#endif
  filter(values, literal, out, std::equal_to<>());
}
void filter_ne_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  if (vectors())
    return filter_avx512<IntLanes<_MM_CMPINT_NE>>(values, literal, out, std::not_equal_to<>());
#endif
  filter(values, literal, out, std::not_equal_to<>());
}
void filter_lt_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  if (vectors()) return filter_avx512<IntLanes<_MM_CMPINT_LT>>(values, literal, out, std::less<>());
#endif
  filter(values, literal, out, std::less<>());
}
void filter_le_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  if (vectors())
    return filter_avx512<IntLanes<_MM_CMPINT_LE>>(values, literal, out, std::less_equal<>());
#endif
  filter(values, literal, out, std::less_equal<>());
}
void filter_gt_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  // "Not less or equal" is the same as "greater" for integers, which have no unordered values.
  if (vectors())
    return filter_avx512<IntLanes<_MM_CMPINT_NLE>>(values, literal, out, std::greater<>());
#endif
  filter(values, literal, out, std::greater<>());
}
void filter_ge_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  // Likewise, "not less than" stands for "greater or equal".
  if (vectors())
    return filter_avx512<IntLanes<_MM_CMPINT_NLT>>(values, literal, out, std::greater_equal<>());
#endif
  filter(values, literal, out, std::greater_equal<>());
}

// A NaN literal selects nothing, on either path.
void filter_eq_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  if (vectors())
    return filter_avx512<FloatLanes<_CMP_EQ_OQ>>(values, literal, out, std::equal_to<>());
#endif
  filter(values, literal, out, std::equal_to<>());
}
void filter_lt_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  if (vectors()) return filter_avx512<FloatLanes<_CMP_LT_OQ>>(values, literal, out, std::less<>());
#endif
  filter(values, literal, out, std::less<>());
}
void filter_gt_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  // Unlike the integer version, this cannot use a negated predicate: "not less or equal" holds for
  // NaN, while std::greater does not.
  if (vectors())
    return filter_avx512<FloatLanes<_CMP_GT_OQ>>(values, literal, out, std::greater<>());
#endif
  filter(values, literal, out, std::greater<>());
}

std::vector<std::uint64_t> selected_indices(std::span<const std::uint64_t> words,
                                            std::size_t size_hint) {
  std::vector<std::uint64_t> positions;
  // The hint affects just the first allocation, capped at 1024 entries; the vector grows past it
  // when more bits are set.
  positions.reserve(size_hint < 1024 ? size_hint : 1024);
  for (std::size_t w = 0; w < words.size(); ++w) {
    // bits & (bits - 1) clears the lowest set bit, so positions come out in ascending order. Word
    // 1 holding 1010 gives 65 and then 67.
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
      positions.push_back(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
  }
  return positions;
}

namespace {

template <typename T>
std::size_t pack(const T* values, std::uint64_t mask, T* out) {
#if defined(__x86_64__)
  if (vectors()) return pack_avx512(values, mask, out);
#endif
  // With all 64 bits set the values can be copied as one block; memcpy needs `out` not to overlap
  // `values`.
  if (mask == ~std::uint64_t{0}) {
    std::memcpy(out, values, 64 * sizeof(T));
    return 64;
  }
  std::size_t packed = 0;
  // Visits set bits from lowest to highest: mask 1001 copies values[0] and values[3] and returns
  // 2.
  for (; mask != 0; mask &= mask - 1) out[packed++] = values[std::countr_zero(mask)];
  return packed;
}

}  // namespace

// Bits past the column's last value must be clear, since each set bit causes a read. `out` needs
// room for as many values as there are set bits.
std::size_t pack_i64(const std::int64_t* values, std::uint64_t mask, std::int64_t* out) {
  return pack(values, mask, out);
}

std::size_t pack_f64(const double* values, std::uint64_t mask, double* out) {
  return pack(values, mask, out);
}

IntSummary summarise_i64(std::span<const std::int64_t> values) {
#if defined(__x86_64__)
  // The vector version reads values[0] at once, so an empty column stays here and returns the
  // default IntSummary.
  if (vectors() && !values.empty()) return summarise_i64_avx512(values);
#endif
  IntSummary out;
  if (!values.empty()) out.low = out.high = values[0];
  for (const std::int64_t x : values) {
    out.sum += static_cast<std::uint64_t>(x);
    out.low = std::min(out.low, x);
    out.high = std::max(out.high, x);
  }
  return out;
}

FloatExtreme extreme_f64(std::span<const double> values, bool least) {
#if defined(__x86_64__)
  // Shorter columns stay on the loop below, because the vector version begins with a full load of
  // eight.
  if (vectors() && values.size() >= 8) return extreme_f64_avx512(values, least);
#endif
  FloatExtreme out;
  if (values.empty()) return out;
  out.best = values[0];
  for (const double x : values) {
    out.unordered |= x != x;
    // The strict comparisons are false for a NaN x, so it never replaces `best`; a NaN in the
    // first place, though, stays there to the end.
    out.best = least ? (x < out.best ? x : out.best) : (x > out.best ? x : out.best);
  }
  return out;
}

bool TEST_allow_vectors(bool allowed) {
#if defined(__x86_64__)
  // Returns the previous setting so that a test can put it back. The && keeps `true` from
  // switching on vectors the processor lacks.
  return g_use_vectors.exchange(allowed && kHasVectors);
#else
  (void)allowed;
  return false;
#endif
}

}  // namespace quorvel::relational_engine::simd

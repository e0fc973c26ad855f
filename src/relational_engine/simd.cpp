#include "relational_engine/simd.hpp"

#include <bit>
#include <functional>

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
  const std::size_t n = values.size();
  const T* v = values.data();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 64; k += 4) word |= four(v + i + k, literal, test) << k;
    out[i / 64] |= word;
  }
  for (; i + 3 < n; i += 4) out[i / 64] |= four(v + i, literal, test) << (i % 64);
  for (; i < n; ++i) out[i / 64] |= static_cast<std::uint64_t>(test(v[i], literal)) << (i % 64);
}

}  // namespace

void filter_eq_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
  filter(values, literal, out, std::equal_to<>());
}
void filter_ne_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
  filter(values, literal, out, std::not_equal_to<>());
}
void filter_lt_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
  filter(values, literal, out, std::less<>());
}
void filter_le_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
  filter(values, literal, out, std::less_equal<>());
}
void filter_gt_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
  filter(values, literal, out, std::greater<>());
}
void filter_ge_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out) {
  filter(values, literal, out, std::greater_equal<>());
}

void filter_eq_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out) {
  filter(values, literal, out, std::equal_to<>());
}
void filter_lt_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out) {
  filter(values, literal, out, std::less<>());
}
void filter_gt_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out) {
  filter(values, literal, out, std::greater<>());
}

std::vector<std::uint64_t> selected_indices(std::span<const std::uint64_t> words,
                                            std::size_t size_hint) {
  std::vector<std::uint64_t> positions;
  positions.reserve(size_hint < 1024 ? size_hint : 1024);
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
      positions.push_back(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
  }
  return positions;
}

}  // namespace quorvel::relational_engine::simd

#pragma once

// Column filters that turn a comparison of a whole column with one literal into row bits.
//
// Each filter sets bit j (bit j mod 64 of word j / 64, least significant first) of `out` for
// every value j that passes, and never clears a bit; `out` must hold at least ceil(n / 64)
// words. Values are compared four at a time, then the last n mod 4 one by one; every bit
// equals the value's own comparison (floats by IEEE rules: NaN passes no test, 0.0 equals
// -0.0). There is no float not-equal, at-most or at-least filter: callers answer those
// comparisons row by row.
//
// Where the processor has them, 512-bit vector instructions do the work (chosen at run time,
// so the library runs on any x86-64); every answer is the same bit for bit either way.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::relational_engine::simd {

void filter_eq_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out);
void filter_ne_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out);
void filter_lt_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out);
void filter_le_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out);
void filter_gt_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out);
void filter_ge_i64(std::span<const std::int64_t> values, std::int64_t literal,
                   std::span<std::uint64_t> out);

void filter_eq_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out);
void filter_lt_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out);
void filter_gt_f64(std::span<const double> values, double literal, std::span<std::uint64_t> out);

// The positions of the set bits, ascending. Room for min(size_hint, 1024) positions is made up
// front.
std::vector<std::uint64_t> selected_indices(std::span<const std::uint64_t> words,
                                            std::size_t size_hint);

// Copies the values at the set bits of `mask` (bit b: values[b]) to out[0], out[1], ... in bit
// order and returns how many. `values` must hold 64 readable values; `out` must have room for
// 64 values past its start (slack past the copied ones may be written).
std::size_t pack_i64(const std::int64_t* values, std::uint64_t mask, std::int64_t* out);
std::size_t pack_f64(const double* values, std::uint64_t mask, double* out);

// The wrapping sum of the values and the least and greatest of them (0 and 0 for none).
struct IntSummary {
  std::uint64_t sum = 0;
  std::int64_t low = 0;
  std::int64_t high = 0;
};
IntSummary summarise_i64(std::span<const std::int64_t> values);

// The least (`least`) or greatest of the values when none is NaN (either zero when the answer
// is a zero); `unordered` says whether some value was NaN, and then `best` means nothing.
struct FloatExtreme {
  double best = 0.0;
  bool unordered = false;
};
FloatExtreme extreme_f64(std::span<const double> values, bool least);

// Whether the vector paths may run, for tests of the portable ones; returns the previous
// setting. Asking for them where the processor lacks them leaves them off.
bool TEST_allow_vectors(bool allowed);

}  // namespace quorvel::relational_engine::simd

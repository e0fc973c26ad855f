#pragma once

// Column filters that turn a comparison of a whole column with one literal into row bits.
//
// Each filter sets bit j (bit j mod 64 of word j / 64, least significant first) of `out` for
// every value j that passes, and never clears a bit; `out` must hold at least ceil(n / 64)
// words. Values are compared four at a time, then the last n mod 4 one by one; every bit
// equals the value's own comparison (floats by IEEE rules: NaN passes no test, 0.0 equals
// -0.0). There is no float not-equal, at-most or at-least filter: callers answer those
// comparisons row by row.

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

}  // namespace quorvel::relational_engine::simd

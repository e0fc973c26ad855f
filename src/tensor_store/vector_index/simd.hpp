#pragma once

// Dense kernels over 32-bit floats, summed in one fixed order so that a dot product or a
// distance has the same bits wherever it is taken; a NaN result is a NaN wherever it is taken,
// its sign and payload unspecified (which NaN operand a sum gives back depends on the order in
// which the compiler puts the operands).
//
// The eight-lane sum: two accumulators of four lanes, lo and hi, start at +0.0; the list is
// walked in whole chunks of eight, term 8k + j going to lo[j] and term 8k + 4 + j to hi[j];
// the lanes are reduced as ((((((lo0 + lo1) + lo2) + lo3) + hi0) + hi1) + hi2) + hi3; the last
// n mod 8 terms are added one by one. Every term is rounded before it is added (no fused
// multiply-add). The eight lanes are one 256-bit vector register where the processor has AVX
// (else two 128-bit ones), so a chunk costs one vector multiply and one vector add.
//
// The first operand governs the length. A longer second operand's tail is ignored; a shorter
// one is refused (nothing is returned) rather than read past. Pure functions, no state.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace quorvel::tensor_store::simd {

// The eight-lane sum of term(0) ... term(n - 1), each term a T (a 32-bit float unless asked).
template <typename T = float, typename Term>
T eight_lane_sum(std::size_t n, Term term) {
  std::array<T, 4> lo{};
  std::array<T, 4> hi{};
  const std::size_t whole = n - n % 8;
  for (std::size_t k = 0; k < whole; k += 8) {
    for (std::size_t j = 0; j < 4; ++j) {
      lo[j] += static_cast<T>(term(k + j));
      hi[j] += static_cast<T>(term(k + 4 + j));
    }
  }
  T total = ((((((lo[0] + lo[1]) + lo[2]) + lo[3]) + hi[0]) + hi[1]) + hi[2]) + hi[3];
  for (std::size_t i = whole; i < n; ++i) total += static_cast<T>(term(i));
  return total;
}

// The eight-lane sum of x_i * y_i; nothing when y is shorter than x.
std::optional<float> dot_product(std::span<const float> x, std::span<const float> y);
// The eight-lane sum of x_i * x_i.
float sum_of_squares(std::span<const float> x);
// The square root (in 32 bits) of the eight-lane sum of (x_i - y_i)^2; nothing when y is
// shorter than x.
std::optional<float> euclidean_distance(std::span<const float> x, std::span<const float> y);

// The same kernels for one x against several vectors, each ys[i] holding x.size() floats:
// out[i] gets exactly the bits dot_product(x, ys[i]) or euclidean_distance(x, ys[i]) would.
// The sums run side by side so that one's additions overlap another's.
void dot_products(std::span<const float> x, std::span<const float* const> ys, float* out);
void euclidean_distances(std::span<const float> x, std::span<const float* const> ys, float* out);

// The wide sums, the rare path of measure.hpp: the same measures in 64-bit floats, the dot
// product and the sum of squares in the eight-lane order (independent lanes keep the rare path
// a few times faster than one running sum), the squared distance one term at a time in index
// order. A product of two 32-bit floats is exact in a double (a difference is rounded once),
// and no sum of such squares or products leaves the double's normal range, so for finite input
// these hold the true value to double rounding. The second operand must hold at least x.size()
// floats.
double wide_dot(std::span<const float> x, std::span<const float> y);
double wide_sum_of_squares(std::span<const float> x);
double wide_squared_distance(std::span<const float> x, std::span<const float> y);

// For tests: whether the kernels may use AVX when the processor has it (they do by default),
// so that both vector paths can be checked against the plain order. Returns the former
// setting. Not for concurrent use with running kernels.
bool TEST_allow_avx(bool allowed);

}  // namespace quorvel::tensor_store::simd

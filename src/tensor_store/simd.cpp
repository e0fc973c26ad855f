/*
 * Computes dot products, sums of squares and Euclidean distances over float spans, with SSE2 where
 * the build has it and through eight_lane_sum elsewhere. The public functions pass raw pointers to
 * dot or squared_differences, which hand their per-element terms to the summing loop. Float
 * addition is not associative, so changing the order of additions can change the result.
 */
#include "tensor_store/simd.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::tensor_store::simd {
namespace {

#if defined(__SSE2__)
// lo and hi are the two four-lane registers of the eight-lane sum; the vector operations
// round each lane exactly as the scalar ones do, so the bits match eight_lane_sum.
float reduce(__m128 lo, __m128 hi) {
  alignas(16) float l[4];
  alignas(16) float h[4];
  _mm_store_ps(l, lo);
  _mm_store_ps(h, hi);
  return ((((((l[0] + l[1]) + l[2]) + l[3]) + h[0]) + h[1]) + h[2]) + h[3];
}

// chunk(i) must give the four terms starting at index i, and term(i) the single term, by the same
// formula. With n = 19, whole is 16: two passes fill the lanes, then terms 16 to 18 are added
// singly to the reduced total.
template <typename Chunk, typename Term>
float vector_sum(std::size_t n, Chunk chunk, Term term) {
  __m128 lo = _mm_setzero_ps();
  __m128 hi = _mm_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t k = 0; k < whole; k += 8) {
    lo = _mm_add_ps(lo, chunk(k));
    hi = _mm_add_ps(hi, chunk(k + 4));
  }
  float total = reduce(lo, hi);
  for (std::size_t i = whole; i < n; ++i) total += term(i);
  return total;
}
#endif

float dot(const float* x, const float* y, std::size_t n) {
#if defined(__SSE2__)
  return vector_sum(
      n, [&](std::size_t i) { return _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)); },
      [&](std::size_t i) { return x[i] * y[i]; });
#else
  return eight_lane_sum(n, [&](std::size_t i) { return x[i] * y[i]; });
#endif
}

float squared_differences(const float* x, const float* y, std::size_t n) {
#if defined(__SSE2__)
  return vector_sum(
      n,
      [&](std::size_t i) {
        const __m128 d = _mm_sub_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i));
        return _mm_mul_ps(d, d);
      },
      [&](std::size_t i) {
        const float d = x[i] - y[i];
        return d * d;
      });
#else
  return eight_lane_sum(n, [&](std::size_t i) {
    const float d = x[i] - y[i];
    return d * d;
  });
#endif
}

}  // namespace

std::optional<float> dot_product(std::span<const float> x, std::span<const float> y) {
  // The loops run to x's length, so a shorter y would be read past its end; extra elements in a
  // longer y are ignored.
  if (y.size() < x.size()) return std::nullopt;
  return dot(x.data(), y.data(), x.size());
}

float sum_of_squares(std::span<const float> x) { return dot(x.data(), x.data(), x.size()); }

std::optional<float> euclidean_distance(std::span<const float> x, std::span<const float> y) {
  if (y.size() < x.size()) return std::nullopt;
  return std::sqrt(squared_differences(x.data(), y.data(), x.size()));
}

}  // namespace quorvel::tensor_store::simd

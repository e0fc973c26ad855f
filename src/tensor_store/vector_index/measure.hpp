#pragma once

// Cosine, dot product and Euclidean measures that hold for every finite input.
//
// The kernels of simd.hpp add 32-bit terms: fast, and fixed bit for bit, but a term or a sum
// past the largest float becomes infinite (and a quotient of infinities NaN), while terms below
// the normal range lose bits or vanish, so that a vector of tiny components would seem to have
// no length. Each function here takes what the 32-bit kernels gave and keeps it wherever it
// holds the true value to 32-bit precision; otherwise it takes the measure again from wide
// sums (simd::wide_dot and its kin: 64-bit floats, in which a product of two 32-bit floats is
// exact and no sum of such products leaves the normal range). Ordinary vectors keep their
// bits, and no finite input gives an infinite or NaN measure or loses its direction.
//
// The wide sums are asked for through a callable, only on that rare path. A NaN input gives a
// NaN, as the kernels do.
//
// When the 32-bit result holds: a norm (the 32-bit square root of an eight-lane sum of
// squares) of at least kLeastNorm, and finite, is its vector's norm to 32-bit precision: the
// terms that fell below the normal range, each off by less than 2^-149, weigh less than
// n 2^-49 of the sum. A dot product of vectors whose norms multiply to at least kLeastScale
// is likewise off by less than n 2^-50 of that product, which bounds its rounding anyway;
// finite, it holds.

#include <cmath>
#include <limits>
#include <optional>

namespace quorvel::tensor_store::measure {

inline constexpr float kLeastNorm = 0x1p-50f;
inline constexpr float kLeastScale = kLeastNorm * kLeastNorm;  // 2^-100, exact
inline constexpr float kLargest = std::numeric_limits<float>::max();

// The three sums a cosine takes, in 64-bit floats.
struct WideSums {
  double dot = 0.0;
  double x_squares = 0.0;
  double y_squares = 0.0;
};

// `value` as a 32-bit float, a finite one held at -kLargest and kLargest beyond them. A wide
// sum of finite floats is finite, so an infinity (or a NaN) came from the input and stays.
inline float saturate(double value) {
  if (std::isinf(value)) return static_cast<float>(value);
  if (value > kLargest) return kLargest;
  if (value < -kLargest) return -kLargest;
  return static_cast<float>(value);
}

// Whether the 32-bit cosine dot / (x_norm * y_norm) holds the true value. Comparisons alone, so
// that a loop over many rows can test them all without branching.
inline bool cosine_holds(float dot, float x_norm, float y_norm) {
  return x_norm >= kLeastNorm && y_norm >= kLeastNorm && x_norm * y_norm <= kLargest &&
         std::fabs(dot) <= kLargest;
}

// Whether the 32-bit dot product `dot` of vectors of these norms holds the true value.
inline bool dot_holds(float dot, float x_norm, float y_norm) {
  return std::fabs(dot) <= kLargest &&
         (std::fabs(dot) >= kLeastScale || x_norm * y_norm >= kLeastScale);
}

// The cosine similarity dot / (x_norm * y_norm) of two vectors from their 32-bit dot product
// and norms, else from wide() (a WideSums). Nothing when either vector is all zeros.
template <typename Wide>
std::optional<float> cosine(float dot, float x_norm, float y_norm, Wide wide) {
  if (cosine_holds(dot, x_norm, y_norm)) return dot / (x_norm * y_norm);
  const WideSums sums = wide();
  if (sums.x_squares == 0.0 || sums.y_squares == 0.0) return std::nullopt;
  return static_cast<float>(sums.dot / (std::sqrt(sums.x_squares) * std::sqrt(sums.y_squares)));
}

// The dot product `dot` summed in 32 bits, else the wide one (wide() a double) held to the
// float range. norms() gives the two vectors' norms as a pair; it is asked for only when
// |dot| is below kLeastScale, where underflowed terms might matter.
template <typename Norms, typename Wide>
float dot(float dot, Norms norms, Wide wide) {
  if (std::fabs(dot) <= kLargest) {
    if (std::fabs(dot) >= kLeastScale) return dot;
    const auto [x_norm, y_norm] = norms();
    if (dot_holds(dot, x_norm, y_norm)) return dot;
  }
  return saturate(wide());
}

// The similarity 1 / (1 + distance) of a wide sum of squared differences.
inline float euclidean_score_of_wide(double squares) {
  return static_cast<float>(1.0 / (std::sqrt(squares) + 1.0));
}

// 1 / (1 + sqrt(squares)) from the 32-bit sum of squared differences `squares`, else from the
// wide one (wide() a double). Terms lost below the normal range never show in the score: a
// distance that could move it is far above them.
template <typename Wide>
float euclidean_score(float squares, Wide wide) {
  if (squares <= kLargest) return 1.0f / (std::sqrt(squares) + 1.0f);
  return euclidean_score_of_wide(wide());
}

// The Euclidean distance `distance` (the 32-bit root of a 32-bit sum) from kLeastNorm up, else
// the root of the wide sum held to the float range: a distance of kLargest stands for any as
// large or larger. A distance is what an index ranks by, so a small one is taken wide too:
// tiny vectors keep their order rather than all lying at 0.
template <typename Wide>
float euclidean_distance(float distance, Wide wide) {
  if (distance >= kLeastNorm && distance <= kLargest) return distance;
  return saturate(std::sqrt(wide()));
}

}  // namespace quorvel::tensor_store::measure

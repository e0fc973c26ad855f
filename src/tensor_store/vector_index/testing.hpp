#pragma once

// Vectors and reference measures for the tests of the vector measures and of the searches that
// answer them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "tensor_compress/testing.hpp"

namespace quorvel::tensor_store::test {

// Values over many magnitudes, 2^-20 to 2^20, so that a different order of additions shows in
// the bits, yet far from the ends of the float range.
inline std::vector<float> spread(std::size_t n, std::uint64_t seed) {
  std::vector<float> v = tensor_compress::test::random_vector(n, seed);
  const std::vector<float> exponents = tensor_compress::test::random_vector(n, ~seed);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::ldexp(v[i], static_cast<int>((exponents[i] + 1.0f) * 20.0f) - 20);
  return v;
}

// The true measures of two vectors of one length, summed in 80-bit floats: a product of two
// 32-bit floats is exact there, and no sum of such products overflows or loses the smallest.
struct TrueMeasures {
  long double dot = 0;
  long double x_squares = 0;
  long double y_squares = 0;
  long double squared_distance = 0;

  TrueMeasures(std::span<const float> x, std::span<const float> y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const long double a = x[i];
      const long double b = y[i];
      dot += a * b;
      x_squares += a * a;
      y_squares += b * b;
      squared_distance += (a - b) * (a - b);
    }
  }

  long double norms() const { return std::sqrt(x_squares) * std::sqrt(y_squares); }
  // Nothing when either vector is all zeros.
  std::optional<long double> cosine() const {
    if (x_squares == 0 || y_squares == 0) return std::nullopt;
    return dot / norms();
  }
  long double euclidean_score() const { return 1.0L / (1.0L + std::sqrt(squared_distance)); }
  // The dot product as a 32-bit answer gives it: held at the float range.
  long double held_dot() const { return held(dot); }
  // The scale of a dot product's rounding: the product of the norms, as far as a float holds.
  long double dot_scale() const { return std::fmin(norms(), largest()); }

  static long double largest() { return std::numeric_limits<float>::max(); }
  static long double held(long double value) {
    return std::fmax(std::fmin(value, largest()), -largest());
  }
};

// How far a 32-bit measure of vectors of `terms` components may lie from the true one: a few
// roundings of a 32-bit sum at the measure's own scale, and the smallest float.
inline long double rounding_32(std::size_t terms, long double scale) {
  return 4.0L * static_cast<long double>(terms + 2) * 0x1p-24L * scale +
         std::numeric_limits<float>::denorm_min();
}

}  // namespace quorvel::tensor_store::test

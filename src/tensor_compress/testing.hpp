#pragma once

// Deterministic vectors for the compression tests and benchmarks, and the measures the tests
// compare them by.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvel::tensor_compress::test {

// Values in [-1, 1) from a fixed 64-bit linear congruential sequence.
inline std::vector<float> random_vector(std::size_t n, std::uint64_t seed) {
  std::vector<float> v(n);
  std::uint64_t state = seed;
  for (float& x : v) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<float>(state >> 40) * 0x1p-23f - 1.0f;
  }
  return v;
}

// The flat outer product of a, b and c (c fastest): a rank-one tensor.
inline std::vector<float> outer(const std::vector<float>& a, const std::vector<float>& b,
                                const std::vector<float>& c) {
  std::vector<float> v;
  v.reserve(a.size() * b.size() * c.size());
  for (float x : a) {
    for (float y : b) {
      for (float z : c) v.push_back(x * y * z);
    }
  }
  return v;
}

// ||got - want|| / ||want|| in doubles; the absolute error when `want` is all zeros.
inline double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
  double error = 0.0;
  double norm = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double difference = static_cast<double>(got[i]) - want[i];
    error += difference * difference;
    norm += static_cast<double>(want[i]) * want[i];
  }
  return norm == 0.0 ? std::sqrt(error) : std::sqrt(error / norm);
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // memcmp may not be handed the null data() of an empty vector, even for zero bytes.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace quorvel::tensor_compress::test

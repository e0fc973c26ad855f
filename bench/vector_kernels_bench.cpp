// The dense kernels of the vector index against plain left-to-right loops: dot product,
// cosine distance and Euclidean distance of 128-, 384- and 768-float vectors, per call. The
// kernels keep the fixed eight-lane order of additions; the plain loops show what that order
// costs or saves.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tensor_store/vector_index/distance.hpp"
#include "tensor_store/vector_index/simd.hpp"

namespace {

namespace ts = quorvel::tensor_store;

// Repeatable pseudo-random values from a 64-bit linear congruential step, whose unsigned
// arithmetic wraps modulo 2^64. The top 24 bits fit a float exactly and map to [-1, 1): 0 gives
// -1, 2^23 gives 0.
std::vector<float> make_vector(std::size_t n, std::uint64_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<float>(seed >> 40) * 0x1p-23f - 1.0f;
  }
  return v;
}

// Both vectors take their length from the benchmark argument, so they always match; different
// seeds keep them from being identical.
struct Pair {
  explicit Pair(const benchmark::State& state)
      : x(make_vector(static_cast<std::size_t>(state.range(0)), 1)),
        y(make_vector(static_cast<std::size_t>(state.range(0)), 2)) {}
  std::vector<float> x;
  std::vector<float> y;
};

// Indexes y by x's length, so y must be at least as long. Each addition depends on the previous
// sum, which under strict floating-point rules prevents reordering into lanes.
float plain_dot(const std::vector<float>& x, const std::vector<float>& y) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * y[i];
  return sum;
}

void BM_DotKernel(benchmark::State& state) {
  // Built before the loop, so generating the data is not timed.
  const Pair p(state);
  for (auto _ : state) benchmark::DoNotOptimize(ts::simd::dot_product(p.x, p.y));
}

void BM_DotPlain(benchmark::State& state) {
  const Pair p(state);
  for (auto _ : state) benchmark::DoNotOptimize(plain_dot(p.x, p.y));
}

void BM_CosineKernel(benchmark::State& state) {
  const Pair p(state);
  for (auto _ : state) benchmark::DoNotOptimize(ts::dense_cosine_distance(p.x, p.y));
}

void BM_CosinePlain(benchmark::State& state) {
  const Pair p(state);
  for (auto _ : state) {
    const float d = plain_dot(p.x, p.y);
    const float sx = plain_dot(p.x, p.x);
    const float sy = plain_dot(p.y, p.y);
    // A zero vector gets distance 1, which avoids dividing 0 by 0 and yielding NaN.
    benchmark::DoNotOptimize(sx == 0.0f || sy == 0.0f ? 1.0f
                                                      : 1.0f - d / (std::sqrt(sx) * std::sqrt(sy)));
  }
}

void BM_EuclideanKernel(benchmark::State& state) {
  const Pair p(state);
  for (auto _ : state) benchmark::DoNotOptimize(ts::simd::euclidean_distance(p.x, p.y));
}

void BM_EuclideanPlain(benchmark::State& state) {
  const Pair p(state);
  for (auto _ : state) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < p.x.size(); ++i) {
      const float d = p.x[i] - p.y[i];
      sum += d * d;
    }
    // The root is taken once per call, after all squared differences are summed.
    benchmark::DoNotOptimize(std::sqrt(sum));
  }
}

// Starts without an arrow because it continues the call chain after BENCHMARK(...)->, registering
// one run per length, such as n:128.
#define QUORVEL_KERNEL_SIZES ArgName("n")->Arg(128)->Arg(384)->Arg(768)
BENCHMARK(BM_DotKernel)->QUORVEL_KERNEL_SIZES;
BENCHMARK(BM_DotPlain)->QUORVEL_KERNEL_SIZES;
BENCHMARK(BM_CosineKernel)->QUORVEL_KERNEL_SIZES;
BENCHMARK(BM_CosinePlain)->QUORVEL_KERNEL_SIZES;
BENCHMARK(BM_EuclideanKernel)->QUORVEL_KERNEL_SIZES;
BENCHMARK(BM_EuclideanPlain)->QUORVEL_KERNEL_SIZES;

}  // namespace

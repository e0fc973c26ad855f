#include "tensor_store/vector_index/simd.hpp"

#include <atomic>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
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

#if defined(__x86_64__)
// With AVX the eight lanes are one 256-bit register: lanes 0-3 are lo, 4-7 are hi, so a chunk
// is one multiply and one add, and the reduction reads the lanes in the same order. Built for
// AVX on its own and chosen at run time, so the tree still runs on any x86-64.
__attribute__((target("avx"))) float reduce_avx(__m256 lanes) {
  alignas(32) float l[8];
  _mm256_store_ps(l, lanes);
  return ((((((l[0] + l[1]) + l[2]) + l[3]) + l[4]) + l[5]) + l[6]) + l[7];
}

__attribute__((target("avx"))) float dot_avx(const float* x, const float* y, std::size_t n) {
  __m256 lanes = _mm256_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t k = 0; k < whole; k += 8) {
    lanes = _mm256_add_ps(lanes, _mm256_mul_ps(_mm256_loadu_ps(x + k), _mm256_loadu_ps(y + k)));
  }
  float total = reduce_avx(lanes);
  for (std::size_t i = whole; i < n; ++i) total += x[i] * y[i];
  return total;
}

__attribute__((target("avx"))) float squared_differences_avx(const float* x, const float* y,
                                                             std::size_t n) {
  __m256 lanes = _mm256_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t k = 0; k < whole; k += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + k), _mm256_loadu_ps(y + k));
    lanes = _mm256_add_ps(lanes, _mm256_mul_ps(d, d));
  }
  float total = reduce_avx(lanes);
  for (std::size_t i = whole; i < n; ++i) {
    const float d = x[i] - y[i];
    total += d * d;
  }
  return total;
}

// Four eight-lane sums at once, of x * y[j] (kDifferences false) or (x - y[j])^2: each keeps
// its own register and order, so each has the bits of the one-vector kernel.
// How many floats ahead of the sum the four-row kernel asks for its rows.
constexpr std::size_t kAhead = 256;

template <bool kDifferences>
__attribute__((target("avx"))) __m256 lane_term(__m256 a, const float* y) {
  const __m256 b = _mm256_loadu_ps(y);
  if constexpr (kDifferences) {
    const __m256 d = _mm256_sub_ps(a, b);
    return _mm256_mul_ps(d, d);
  } else {
    return _mm256_mul_ps(a, b);
  }
}

// Four eight-lane sums at once, of x * y[j] (kDifferences false) or (x - y[j])^2: each keeps
// its own register and order, so each has the bits of the one-vector kernel. The four
// accumulators and row pointers are named one by one so that they stay in registers.
template <bool kDifferences>
__attribute__((target("avx"))) void four_sums_avx(const float* x, const float* const* y,
                                                  std::size_t n, float* out) {
  const float* const y0 = y[0];
  const float* const y1 = y[1];
  const float* const y2 = y[2];
  const float* const y3 = y[3];
  __m256 l0 = _mm256_setzero_ps();
  __m256 l1 = _mm256_setzero_ps();
  __m256 l2 = _mm256_setzero_ps();
  __m256 l3 = _mm256_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t k = 0; k < whole; k += 8) {
    // Reading ahead within each row keeps four streams in flight (a hint: no bits change).
    if (k % 16 == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(y0 + k + kAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(y1 + k + kAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(y2 + k + kAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(y3 + k + kAhead), _MM_HINT_T0);
    }
    const __m256 a = _mm256_loadu_ps(x + k);
    l0 = _mm256_add_ps(l0, lane_term<kDifferences>(a, y0 + k));
    l1 = _mm256_add_ps(l1, lane_term<kDifferences>(a, y1 + k));
    l2 = _mm256_add_ps(l2, lane_term<kDifferences>(a, y2 + k));
    l3 = _mm256_add_ps(l3, lane_term<kDifferences>(a, y3 + k));
  }
  const __m256 lanes[4] = {l0, l1, l2, l3};
  for (int j = 0; j < 4; ++j) {
    float total = reduce_avx(lanes[j]);
    for (std::size_t i = whole; i < n; ++i) {
      if constexpr (kDifferences) {
        const float d = x[i] - y[j][i];
        total += d * d;
      } else {
        total += x[i] * y[j][i];
      }
    }
    out[j] = total;
  }
}

const bool kHasAvx = __builtin_cpu_supports("avx");
std::atomic<bool> g_use_avx{kHasAvx};
#endif

float dot(const float* x, const float* y, std::size_t n) {
#if defined(__x86_64__)
  if (g_use_avx.load(std::memory_order_relaxed)) return dot_avx(x, y, n);
#endif
#if defined(__SSE2__)
  return vector_sum(
      n, [&](std::size_t i) { return _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)); },
      [&](std::size_t i) { return x[i] * y[i]; });
#else
  return eight_lane_sum(n, [&](std::size_t i) { return x[i] * y[i]; });
#endif
}

float squared_differences(const float* x, const float* y, std::size_t n) {
#if defined(__x86_64__)
  if (g_use_avx.load(std::memory_order_relaxed)) return squared_differences_avx(x, y, n);
#endif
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
  if (y.size() < x.size()) return std::nullopt;
  return dot(x.data(), y.data(), x.size());
}

float sum_of_squares(std::span<const float> x) { return dot(x.data(), x.data(), x.size()); }

std::optional<float> euclidean_distance(std::span<const float> x, std::span<const float> y) {
  if (y.size() < x.size()) return std::nullopt;
  return std::sqrt(squared_differences(x.data(), y.data(), x.size()));
}

namespace {

// One x against many vectors: groups of four side by side where AVX is on, the rest alone.
template <bool kDifferences>
void many_sums(std::span<const float> x, std::span<const float* const> ys, float* out) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (g_use_avx.load(std::memory_order_relaxed)) {
    for (; i + 4 <= ys.size(); i += 4)
      four_sums_avx<kDifferences>(x.data(), &ys[i], x.size(), out + i);
  }
#endif
  for (; i < ys.size(); ++i) {
    out[i] = kDifferences ? squared_differences(x.data(), ys[i], x.size())
                          : dot(x.data(), ys[i], x.size());
  }
}

}  // namespace

void dot_products(std::span<const float> x, std::span<const float* const> ys, float* out) {
  many_sums<false>(x, ys, out);
}

void euclidean_distances(std::span<const float> x, std::span<const float* const> ys, float* out) {
  many_sums<true>(x, ys, out);
  for (std::size_t j = 0; j < ys.size(); ++j) out[j] = std::sqrt(out[j]);
}

double wide_dot(std::span<const float> x, std::span<const float> y) {
  return eight_lane_sum<double>(x.size(), [&](std::size_t i) {
    return static_cast<double>(x[i]) * static_cast<double>(y[i]);
  });
}

double wide_sum_of_squares(std::span<const float> x) { return wide_dot(x, x); }

double wide_squared_distance(std::span<const float> x, std::span<const float> y) {
  double sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
    sum += d * d;
  }
  return sum;
}

bool TEST_allow_avx(bool allowed) {
#if defined(__x86_64__)
  return g_use_avx.exchange(allowed && kHasAvx);
#else
  (void)allowed;
  return false;
#endif
}

}  // namespace quorvel::tensor_store::simd

#include "tensor_store/vector_index/measure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tensor_store/vector_index/distance.hpp"
#include "tensor_store/vector_index/hnsw.hpp"
#include "tensor_store/vector_index/simd.hpp"
#include "tensor_store/vector_index/testing.hpp"

namespace quorvel::tensor_store {
namespace {

using Floats = std::vector<float>;
using Truth = test::TrueMeasures;
constexpr std::uint8_t kCosine = 0;
constexpr std::uint8_t kEuclidean = 1;
constexpr std::uint8_t kDot = 2;
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiniest = std::numeric_limits<float>::denorm_min();

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Within a few roundings of 32-bit sums of `terms` terms at the scale `scale`: the error any
// 32-bit measure has, and the most an answer taken from wide sums may differ by.
void expect_close(float got, long double want, long double scale, std::size_t terms,
                  const char* what) {
  ASSERT_TRUE(std::isfinite(got)) << what;
  EXPECT_LE(std::fabs(static_cast<long double>(got) - want), test::rounding_32(terms, scale))
      << what << ": " << got << " against " << static_cast<double>(want);
}

// Ordinary vectors keep the kernels' bits, and the wide sums are never asked for: the rare path
// costs ordinary searches nothing and changes none of their answers.
TEST(Measure, OrdinaryVectorsKeepTheKernelsBits) {
  bool asked = false;
  const auto wide_sums = [&] {
    asked = true;
    return measure::WideSums{};
  };
  const auto wide_sum = [&] {
    asked = true;
    return 0.0;
  };
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      const Floats x = test::spread(n, seed);
      const Floats y = test::spread(n, seed + 100);
      const float dot = *simd::dot_product(x, y);
      const float x_norm = std::sqrt(simd::sum_of_squares(x));
      const float y_norm = std::sqrt(simd::sum_of_squares(y));
      float squares = 0.0f;
      for (std::size_t i = 0; i < n; ++i) squares += (x[i] - y[i]) * (x[i] - y[i]);
      const float distance = *simd::euclidean_distance(x, y);
      EXPECT_EQ(bits(*measure::cosine(dot, x_norm, y_norm, wide_sums)),
                bits(dot / (x_norm * y_norm)));
      EXPECT_EQ(
          bits(measure::dot(dot, [&] { return std::pair(x_norm, y_norm); }, wide_sum)), bits(dot));
      EXPECT_EQ(bits(measure::euclidean_score(squares, wide_sum)),
                bits(1.0f / (std::sqrt(squares) + 1.0f)));
      EXPECT_EQ(bits(measure::euclidean_distance(distance, wide_sum)), bits(distance));
      EXPECT_FALSE(asked) << "n " << n << " seed " << seed;
    }
  }
}

// Vectors whose 32-bit sums overflow, underflow or lose their smallest terms: every measure of
// distance.hpp, and of the Dense and Sparse forms, is their true value, finite. Each row names
// what the 32-bit sums alone would give.
TEST(Measure, VectorsPastThe32BitRangeMeasureTheirTrueValues) {
  const Floats past(24, 3e38f);
  Floats cancelling(16, 1.0f);
  cancelling.resize(24, -2.0f);
  struct Case {
    const char* name;
    Floats x;
    Floats y;
  } cases[] = {
      // The squares underflow to 0: the vectors seemed to have no length.
      {"tiny", {1e-30f, 1e-30f}, {1e-30f, 2e-30f}},
      {"subnormal", {kTiniest, 0.0f, 8 * kTiniest}, {2 * kTiniest, kTiniest, 0.0f}},
      // The squares and the dot product overflow: NaN, or a cosine of 0.
      {"huge", {3.4e38f, 1.0f}, {2e19f, 2e19f}},
      {"huge against tiny", {3e38f, -3e38f, kTiniest}, {kTiniest, kTiniest, 1e-38f}},
      {"opposite halves of the range", {3e38f, -3e38f}, {-3e38f, 3e38f}},
      // Two large terms of one lane overflow before a third cancels them: the true dot is 0.
      {"cancelling past the range", past, cancelling},
      {"overflowing dot", past, past},
      // A zero vector stays without direction.
      {"zero", {0.0f, -0.0f}, {1.0f, 2.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Truth truth(c.x, c.y);
    const std::size_t n = c.x.size();
    const std::optional<long double> cosine = truth.cosine();
    const long double want_cosine_distance = cosine ? 1.0L - *cosine : 1.0L;
    const long double want_dot = truth.held_dot();
    const long double want_distance = Truth::held(std::sqrt(truth.squared_distance));

    expect_close(*dense_cosine_distance(c.x, c.y), want_cosine_distance, 1.0L, n, "cosine");
    expect_close(*dense_dot(c.x, c.y), want_dot, truth.dot_scale(), n, "dot");
    expect_close(*dense_euclidean(c.x, c.y), want_distance, want_distance, n, "euclidean");
    for (const EmbeddingStorage& form :
         {EmbeddingStorage::dense(c.x), EmbeddingStorage::sparse(SparseVector::from_dense(c.x))}) {
      SCOPED_TRACE(form.kind() == EmbeddingStorage::Kind::Dense ? "dense form" : "sparse form");
      expect_close(form.distance_dense(c.y, kCosine), want_cosine_distance, 1.0L, n, "cosine");
      expect_close(-form.distance_dense(c.y, kDot), want_dot, truth.dot_scale(), n, "dot");
      expect_close(form.distance_dense(c.y, kEuclidean), want_distance, want_distance, n,
                   "euclidean");
    }

    // The wide sums hold the true values to double rounding.
    const auto expect_wide = [&](double got, long double want, const char* what) {
      EXPECT_LE(std::fabs(got - want), std::fabs(want) * 0x1p-50L) << what;
    };
    expect_wide(simd::wide_dot(c.x, c.y), truth.dot, "wide dot");
    expect_wide(simd::wide_sum_of_squares(c.x), truth.x_squares, "wide squares");
    expect_wide(simd::wide_squared_distance(c.x, c.y), truth.squared_distance, "wide distance");
    const SparseVector sx = SparseVector::from_dense(c.x);
    const SparseVector sy = SparseVector::from_dense(c.y);
    EXPECT_EQ(sx.wide_dot(c.y), simd::wide_dot(c.x, c.y));
    EXPECT_EQ(sx.wide_dot(sy), simd::wide_dot(c.x, c.y));
    EXPECT_EQ(sx.wide_sum_of_squares(), simd::wide_sum_of_squares(c.x));
    EXPECT_EQ(sx.wide_squared_distance(c.y), simd::wide_squared_distance(c.x, c.y));
    EXPECT_EQ(sx.wide_squared_distance(sy), simd::wide_squared_distance(c.x, c.y));
  }
}

// An index scores each hit as the measures do, whatever the vectors' scale, and answers them
// best first: vectors of one direction at several scales, vectors whose components span the
// whole float range, and a zero vector, under each metric.
TEST(Measure, AnIndexScoresHitsAtEveryScale) {
  constexpr std::size_t kDim = 8;
  std::vector<Floats> vectors;
  const float scales[] = {1e-30f, 1e-10f, 1.0f, 1e19f, 1e30f, 3e38f};
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    Floats direction = test::spread(kDim, seed);
    for (float& x : direction) x = std::ldexp(x, -std::ilogb(x));  // each in [1, 2)
    for (const float scale : scales) {
      Floats v = direction;
      for (float& x : v) x *= scale / 2;
      vectors.push_back(v);
    }
  }
  Floats spanning(kDim);
  for (std::size_t i = 0; i < kDim; ++i) spanning[i] = i % 2 == 0 ? scales[i % 6] : -kTiniest;
  vectors.push_back(spanning);
  vectors.push_back(Floats(kDim, 0.0f));

  for (const std::uint8_t metric : {kCosine, kEuclidean, kDot}) {
    HNSWConfig config;
    config.metric = metric;
    HNSWIndex index(config);
    for (const Floats& v : vectors) ASSERT_TRUE(index.insert(v));
    for (const Floats& q : vectors) {
      const auto hits = index.search_with_ef(q, vectors.size(), 2 * vectors.size());
      ASSERT_TRUE(hits);
      ASSERT_FALSE(hits->empty());
      for (const auto& [id, score] : *hits) {
        SCOPED_TRACE(testing::Message() << "metric " << int{metric} << " node " << id);
        const Truth truth(vectors[id], q);
        if (metric == kCosine) {
          expect_close(score, truth.cosine().value_or(0.0L), 1.0L, kDim, "cosine");
        } else if (metric == kEuclidean) {
          expect_close(score, truth.euclidean_score(), truth.euclidean_score(), kDim, "euclidean");
        } else {
          expect_close(score, truth.held_dot(), truth.dot_scale(), kDim, "dot");
        }
      }
      // Best first, distances past the float range among them, and a cut keeps the best.
      SCOPED_TRACE(testing::Message() << "metric " << int{metric});
      EXPECT_TRUE(std::ranges::is_sorted(*hits, std::greater<>{}, &HNSWIndex::Hit::second));
      const auto top = index.search_with_ef(q, 1, 2 * vectors.size());
      ASSERT_TRUE(top && top->size() == 1);
      EXPECT_EQ(top->front().second, hits->front().second);
    }
  }
}

// The rare path's own rules: a zero vector has no cosine, a dot product past the float range is
// held at it with its sign while an infinity from the input stays, and a Euclidean score
// beyond the float range is taken from the wide sum.
TEST(Measure, RarePathRules) {
  const auto no_norms = [] { return std::pair(0.0f, 0.0f); };
  EXPECT_EQ(measure::cosine(0.0f, 0.0f, 1.0f, [] { return measure::WideSums{0.0, 0.0, 1.0}; }),
            std::nullopt);
  EXPECT_EQ(measure::cosine(0.0f, 0.0f, 1.0f, [] { return measure::WideSums{1e-60, 1e-60, 1.0}; }),
            1e-30f);
  EXPECT_EQ(measure::dot(kMax * 2, no_norms, [] { return 8e38; }), kMax);
  EXPECT_EQ(measure::dot(-kMax * 2, no_norms, [] { return -8e38; }), -kMax);
  EXPECT_EQ(
      measure::dot(kMax * 2, no_norms, [] { return std::numeric_limits<double>::infinity(); }),
      std::numeric_limits<float>::infinity());
  // A small dot product of vectors with ordinary norms (a cancellation) is kept as summed.
  EXPECT_EQ(measure::dot(0.0f, [] { return std::pair(1.0f, 1.0f); }, [] { return 1.0; }), 0.0f);
  EXPECT_EQ(measure::dot(0.0f, [] { return std::pair(0.0f, 1.0f); }, [] { return 1e-40; }), 1e-40f);
  EXPECT_EQ(measure::euclidean_score(std::numeric_limits<float>::infinity(), [] { return 1e80; }),
            static_cast<float>(1.0 / (1e40 + 1.0)));
  EXPECT_EQ(
      measure::euclidean_distance(std::numeric_limits<float>::infinity(), [] { return 1e80; }),
      kMax);
  EXPECT_TRUE(std::isnan(measure::cosine(std::nanf(""), 1.0f, 1.0f, [] {
                           return measure::WideSums{std::nan(""), 1.0, 1.0};
                         }).value()));
}

}  // namespace
}  // namespace quorvel::tensor_store

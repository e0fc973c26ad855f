#include "tensor_store/vector_index/sparse_vector.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/testing.hpp"
#include "tensor_store/vector_index/simd.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMaxF32 = std::numeric_limits<float>::max();

SparseVector sv(std::uint64_t dimension, std::vector<std::uint32_t> positions,
                std::vector<float> values) {
  return SparseVector::from_stored_parts(dimension, std::move(positions), std::move(values));
}

// Compares bit patterns, so NaN matches NaN and -0.0 differs from 0.0: for values that are
// copied, never computed.
void expect_same_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[k]), std::bit_cast<std::uint32_t>(expected[k]))
        << "at " << k;
  }
}

// Compares computed values: bit for bit, a NaN's sign and payload aside.
void expect_same_result(float actual, float expected) {
  EXPECT_TRUE(platform::test::same_result(actual, expected))
      << actual << " (0x" << std::hex << std::bit_cast<std::uint32_t>(actual) << ") vs " << expected
      << " (0x" << std::bit_cast<std::uint32_t>(expected) << ")";
}

TEST(SparseVectorConstruction, FromDenseKeepsNonZeroComponents) {
  const std::vector<float> dense = {0.0f, 1.5f, 0.0f, -0.0f, kNaN};
  auto v = SparseVector::try_from_dense(dense);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dimension(), 5u);
  EXPECT_EQ(v->positions(), (std::vector<std::uint32_t>{1, 4}));
  expect_same_bits(v->values(), {1.5f, kNaN});
  expect_same_bits(v->to_dense(), {0.0f, 1.5f, 0.0f, 0.0f, kNaN});

  auto empty = SparseVector::try_from_dense({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->dimension(), 0u);
  EXPECT_TRUE(empty->positions().empty());
  EXPECT_TRUE(empty->to_dense().empty());
}

TEST(SparseVectorConstruction, FromPartsChecksSortsAndKeepsDuplicates) {
  struct Case {
    const char* name;
    std::uint64_t dimension;
    std::vector<std::uint32_t> positions;
    std::vector<float> values;
    std::vector<std::uint32_t> want_positions;
    std::vector<float> want_values;
  } cases[] = {
      {"stable sort, duplicates kept", 10, {7, 2, 7}, {1, 2, 3}, {2, 7, 7}, {2, 1, 3}},
      {"extra positions ignored", 10, {1, 2, 3}, {5}, {1}, {5}},
      {"extra values ignored", 10, {4}, {5, 6, 7}, {4}, {5}},
      {"zeros of both signs dropped", 10, {1, 2, 3}, {0.0f, -0.0f, kNaN}, {3}, {kNaN}},
      {"largest dimension",
       SparseVector::kMaxDimension,
       {4'294'967'294u},
       {1},
       {4'294'967'294u},
       {1}},
      {"empty", 0, {}, {}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = SparseVector::try_from_parts(c.dimension, c.positions, c.values);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->dimension(), c.dimension);
    EXPECT_EQ(v->positions(), c.want_positions);
    expect_same_bits(v->values(), c.want_values);
  }

  // A later pair of one position wins in the dense form.
  auto dup = SparseVector::try_from_parts(10, {7, 2, 7}, {1, 2, 3});
  EXPECT_EQ(dup->to_dense()[7], 3.0f);
}

TEST(SparseVectorConstruction, FromPartsErrors) {
  struct Case {
    const char* name;
    std::uint64_t dimension;
    std::vector<std::uint32_t> positions;
    std::vector<float> values;
    SparseVectorError::Kind kind;
    const char* message;
  } cases[] = {
      {"bad position after a zero",
       10,
       {3, 12},
       {0, 1},
       SparseVectorError::Kind::IndexOutOfBounds,
       "index 12 out of bounds for dimension 10"},
      {"range tested before zero",
       10,
       {12},
       {0},
       SparseVectorError::Kind::IndexOutOfBounds,
       "index 12 out of bounds for dimension 10"},
      {"position equal to dimension",
       10,
       {10},
       {1},
       SparseVectorError::Kind::IndexOutOfBounds,
       "index 10 out of bounds for dimension 10"},
      {"first bad pair reported",
       5,
       {1, 9, 7},
       {1, 1, 1},
       SparseVectorError::Kind::IndexOutOfBounds,
       "index 9 out of bounds for dimension 5"},
      {"dimension beyond 32 bits",
       4'294'967'296u,
       {},
       {},
       SparseVectorError::Kind::DimensionTooLarge,
       "dimension 4294967296 exceeds maximum 4294967295 (u32::MAX)"},
      {"dimension checked before pairs",
       std::numeric_limits<std::uint64_t>::max(),
       {0},
       {1},
       SparseVectorError::Kind::DimensionTooLarge,
       "dimension 18446744073709551615 exceeds maximum 4294967295 (u32::MAX)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = SparseVector::try_from_parts(c.dimension, c.positions, c.values);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), c.kind);
    EXPECT_EQ(v.error().message(), c.message);
  }
  auto too_large = SparseVector::try_from_parts(4'294'967'296u, {}, {});
  EXPECT_EQ(too_large.error().dimension(), 4'294'967'296u);
  EXPECT_EQ(too_large.error().maximum(), SparseVector::kMaxDimension);
  auto out_of_range = SparseVector::try_from_parts(10, {12}, {0});
  EXPECT_EQ(out_of_range.error().index(), 12u);
  EXPECT_EQ(out_of_range.error().dimension(), 10u);
}

// The unchecked constructors never produce a vector that breaks the invariants.
TEST(SparseVectorConstruction, PlainFormsStayWithinInvariants) {
  SparseVector v = SparseVector::from_parts(10, {12, 3, 1}, {1, 2, 0});
  EXPECT_EQ(v.dimension(), 10u);
  EXPECT_EQ(v.positions(), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(v.values(), (std::vector<float>{2}));

  EXPECT_EQ(SparseVector::from_parts(1ull << 40, {5}, {1}).dimension(),
            SparseVector::kMaxDimension);
  EXPECT_EQ(SparseVector(1ull << 40).dimension(), SparseVector::kMaxDimension);
  EXPECT_EQ(SparseVector(7).dimension(), 7u);
  EXPECT_TRUE(SparseVector(7).positions().empty());
}

struct Measures {
  float dot;
  float cosine;
  double euclidean_squared;
  float manhattan;
  float jaccard;
};

TEST(SparseVectorMeasures, PairsOfVectors) {
  struct Case {
    const char* name;
    SparseVector a;
    SparseVector b;
    Measures want;
  } cases[] = {
      {"overlapping",
       sv(8, {0, 2, 5}, {1, 2, -3}),
       sv(8, {2, 3, 5}, {4, 1, 1}),
       {5.0f, 0.3149704039096832f, 22.0, 8.0f, static_cast<float>(1.0 / 3.0)}},
      {"both empty", sv(4, {}, {}), sv(4, {}, {}), {0.0f, 0.0f, 0.0, 0.0f, 1.0f}},
      {"one empty", sv(4, {1}, {-2}), sv(4, {}, {}), {0.0f, 0.0f, 4.0, 2.0f, 0.0f}},
      {"opposite signs", sv(4, {1}, {2}), sv(4, {1}, {-2}), {-4.0f, -1.0f, 16.0, 4.0f, 1.0f}},
      {"disjoint", sv(4, {1}, {1}), sv(4, {2}, {1}), {0.0f, 0.0f, 2.0, 2.0f, 0.0f}},
      // Stored zeros (possible only in decoded vectors): zero norm and zero Jaccard denominator.
      {"stored zeros", sv(4, {1}, {0}), sv(4, {1}, {0}), {0.0f, 0.0f, 0.0, 0.0f, 1.0f}},
      // Sums in 32 bits would lose the 1 next to 1e8 (dot) and 1e14 (squared distance).
      {"sums in 64 bits",
       sv(4, {0, 1, 2}, {1e8f, 1, -1e8f}),
       sv(4, {0, 1, 2}, {1, 1, 1}),
       {1.0f, 4.0824827962637755e-09f, 2e16, 2e8f, static_cast<float>(3.0 / (2e8 + 1))}},
      {"squared distance in 64 bits",
       sv(4, {0, 1}, {1e7f, 1}),
       sv(4, {}, {}),
       {0.0f, 0.0f, 1e14 + 1, 1e7f + 1, 0.0f}},
      // Non-finite quotients give 0; NaN yields to the other operand in the Jaccard sums and a
      // NaN Manhattan sum is capped like an overflowing one.
      {"NaN component",
       sv(4, {0, 1}, {kNaN, 1}),
       sv(4, {1}, {1}),
       {1.0f, 0.0f, NAN, kMaxF32, 1.0f}},
      {"infinite component",
       sv(4, {0}, {kInf}),
       sv(4, {0}, {1}),
       {kInf, 0.0f, INFINITY, kMaxF32, 0.0f}},
      // Finite values whose product passes the float range: the dot product is held at it.
      {"Manhattan capped",
       sv(4, {0, 1}, {3e38f, 3e38f}),
       sv(4, {0}, {-3e38f}),
       {-kMaxF32, -0.7071067690849304f, 4.5000000164932673e+77, kMaxF32, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every measure but the cosine's zero is symmetric; check both directions.
    for (bool swap : {false, true}) {
      const SparseVector& a = swap ? c.b : c.a;
      const SparseVector& b = swap ? c.a : c.b;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(a.dot(b)), std::bit_cast<std::uint32_t>(c.want.dot));
      EXPECT_EQ(a.cosine_similarity(b), c.want.cosine);
      if (std::isnan(c.want.euclidean_squared)) {
        EXPECT_TRUE(std::isnan(a.euclidean_distance_squared_f64(b)));
      } else {
        EXPECT_EQ(a.euclidean_distance_squared_f64(b), c.want.euclidean_squared);
      }
      EXPECT_EQ(a.manhattan_distance(b), c.want.manhattan);
      EXPECT_EQ(a.weighted_jaccard(b), c.want.jaccard);
    }
  }
}

TEST(SparseVectorMeasures, CosineIsClampedToUnitRange) {
  // The quotient of this vector with itself is 1.0000000000000002 in 64 bits; unclamped, the
  // distance would be a negative number.
  const std::vector<float> dense = {0.1f, 0.3f};
  SparseVector v = SparseVector::from_dense(dense);
  const double dot = double{0.1f} * double{0.1f} + double{0.3f} * double{0.3f};
  ASSERT_GT(dot / (std::sqrt(dot) * std::sqrt(dot)), 1.0)
      << "the data no longer exercises the clamp";
  EXPECT_EQ(v.cosine_similarity(v), 1.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(v.cosine_distance_dense(dense)), 0u);
}

TEST(SparseVectorMeasures, DenseForms) {
  struct Case {
    const char* name;
    SparseVector v;
    std::vector<float> dense;
    float dot;
    float distance;
  } cases[] = {
      {"aligned", sv(2, {0}, {1}), {2, 0}, 2.0f, 0.0f},
      // The norms' square roots are taken apart: 4 / (sqrt(2) * sqrt(8)) is just below 1.
      {"roots taken apart", sv(2, {0, 1}, {1, 1}), {2, 2}, 4.0f, 0x1p-52f},
      {"opposite", sv(1, {0}, {1}), {-1}, -1.0f, 2.0f},
      {"orthogonal", sv(2, {0}, {3}), {0, 5}, 0.0f, 1.0f},
      {"partial", sv(3, {0, 2}, {1, 2}), {1, 1, 1}, 3.0f, 0.2254033237695694f},
      {"no components, empty dense", sv(0, {}, {}), {}, -0.0f, 1.0f},
      {"no components", sv(2, {}, {}), {1, 1}, -0.0f, 1.0f},
      {"zero dense", sv(2, {0}, {1}), {0, 0}, 0.0f, 1.0f},
      {"NaN component", sv(2, {0}, {kNaN}), {1, 1}, kNaN, 1.0f},
      {"in 64 bits", sv(3, {0, 1, 2}, {1e8f, 1, -1e8f}), {1, 1, 1}, 1.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_result(c.v.dot_dense(c.dense), c.dot);
    EXPECT_EQ(c.v.cosine_distance_dense(c.dense), c.distance);
  }
  // The sparse product starts from +0, the dense one from -0.
  EXPECT_FALSE(std::signbit(sv(2, {}, {}).dot(sv(2, {}, {}))));
}

// Decoded vectors are taken unchecked; the operations must stay in bounds whatever they hold.
TEST(SparseVectorMeasures, UncheckedVectorsStayInBounds) {
  SparseVector v = sv(3, {0, 5, 1, 2}, {1, 2, 3});  // position 5 out of range, one value short
  expect_same_bits(v.to_dense(), {1, 3, 0});
  EXPECT_EQ(v.dot_dense(std::vector<float>{1, 1}), 4.0f);
  EXPECT_EQ(v.cosine_distance_dense(std::vector<float>{}), 1.0f);
  SparseVector w = sv(3, {0, 1}, {1, 1});
  // Unsorted positions pair up only where the walk meets them: 0 with 0, then 5 passes 1.
  EXPECT_EQ(v.dot(w), 1.0f);
  EXPECT_EQ(v.manhattan_distance(w), 0.0f + 1.0f + 2.0f + 3.0f);
}

TEST(SparseVectorMeasures, CanonicalFormIsTheDenseFormsOwn) {
  const SparseVector cases[] = {
      sv(6, {1, 3}, {1.5f, -2.0f}),                    // already canonical
      sv(6, {3, 1, 3}, {1.0f, 2.0f, 4.0f}),            // unsorted, a position twice
      sv(6, {0, 9, 2, 4}, {1.0f, 5.0f, 0.0f, -0.0f}),  // out of range, zeros
      sv(6, {5, 1, 2}, {kNaN}),                        // values short
      sv(0, {}, {}),
  };
  for (const SparseVector& v : cases) {
    SCOPED_TRACE(v.debug_text());
    const SparseVector canonical = v.canonical();
    EXPECT_TRUE(canonical.is_canonical());
    const SparseVector expected = SparseVector::from_dense(v.to_dense());
    EXPECT_EQ(canonical.dimension(), expected.dimension());
    EXPECT_EQ(canonical.positions(), expected.positions());
    expect_same_bits(canonical.values(), expected.values());
  }
  EXPECT_TRUE(cases[0].is_canonical());
  EXPECT_FALSE(cases[1].is_canonical());
  EXPECT_FALSE(cases[2].is_canonical());
}

// Draws from a fixed stream: whole numbers, and values of every magnitude (so that the order of
// additions shows).
struct Draws {
  std::uint64_t state;

  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  float value() {
    const float mantissa = static_cast<float>(next() % 2001) / 1000.0f - 1.0f;
    return std::ldexp(mantissa, static_cast<int>(next() % 40) - 20);
  }
};

// Runs check(draws, n, round) for lengths n around whole chunks of eight, 20 rounds each, with
// the dense kernels on each of their paths.
template <typename Check>
void for_each_kernel_case(std::uint64_t seed, Check check) {
  Draws draws{seed};
  for (const bool avx : {true, false}) {
    const bool was = simd::TEST_allow_avx(avx);
    for (const std::size_t n : {1u, 7u, 8u, 9u, 16u, 23u, 64u, 385u}) {
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(testing::Message() << "n " << n << " round " << round << " avx " << avx);
        check(draws, n, round);
      }
    }
    simd::TEST_allow_avx(was);
  }
}

// The kernels over the stored pairs give the dense kernels' results over to_dense() (bit for
// bit, a NaN's sign and payload aside), whichever way the dense kernels run, NaN and infinite
// stored values included.
TEST(SparseVectorMeasures, StoredPairKernelsMatchTheDenseKernels) {
  for_each_kernel_case(9, [](Draws& draws, std::size_t n, int round) {
    std::vector<float> dense(n, 0.0f);
    std::vector<float> query(n);
    for (std::size_t i = 0; i < n; ++i) {
      query[i] = draws.value();
      if (draws.next() % 3 == 0) dense[i] = draws.value();
    }
    if (round == 1) dense[draws.next() % n] = kNaN;
    if (round == 2) dense[draws.next() % n] = -kInf;
    const SparseVector v = SparseVector::from_dense(dense);
    expect_same_result(v.eight_lane_sum_of_squares(), simd::sum_of_squares(dense));
    expect_same_result(v.eight_lane_dot(query), *simd::dot_product(query, dense));
    float in_order = 0.0f;
    for (std::size_t i = 0; i < n; ++i) in_order += (query[i] - dense[i]) * (query[i] - dense[i]);
    expect_same_result(v.squared_distance_in_order(query), in_order);
  });
}

// Two sparse vectors measured from their pairs give the dense kernels' results over both dense
// forms (bit for bit, a NaN's sign and payload aside): positions stored on one side, on both or on
// neither, and an infinite or NaN value on either side against the other's zero.
TEST(SparseVectorMeasures, PairKernelsOfTwoSparseVectorsMatchTheDenseKernels) {
  for_each_kernel_case(17, [](Draws& draws, std::size_t n, int round) {
    std::vector<float> a(n, 0.0f);
    std::vector<float> b(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (draws.next() % 3 == 0) a[i] = draws.value();
      if (draws.next() % 3 == 0) b[i] = draws.value();
    }
    if (round == 1) a[draws.next() % n] = kInf;
    if (round == 2) b[draws.next() % n] = kNaN;
    if (round == 3) a[draws.next() % n] = -kInf;
    const SparseVector x = SparseVector::from_dense(a);
    const SparseVector y = SparseVector::from_dense(b);
    expect_same_result(x.eight_lane_dot(y), *simd::dot_product(a, b));
    float in_order = 0.0f;
    for (std::size_t i = 0; i < n; ++i) in_order += (a[i] - b[i]) * (a[i] - b[i]);
    expect_same_result(x.squared_distance_in_order(y), in_order);
  });
  // At the largest dimension the lanes and the one-by-one tail are taken from the positions
  // alone: 0 goes to the lanes, 4294967290 lies past the last whole chunk of eight.
  const std::uint64_t widest = SparseVector::kMaxDimension;
  const SparseVector a = sv(widest, {0, 4294967290}, {2.0f, 3.0f});
  const SparseVector b = sv(widest, {0, 7, 4294967290}, {4.0f, 1.0f, 5.0f});
  EXPECT_EQ(a.eight_lane_dot(b), 23.0f);
  EXPECT_EQ(a.squared_distance_in_order(b), 4.0f + 1.0f + 4.0f);
  EXPECT_TRUE(std::isnan(sv(widest, {5}, {kInf}).eight_lane_dot(sv(widest, {6}, {1.0f}))));
}

TEST(SparseVectorText, DebugText) {
  EXPECT_EQ(sv(8, {1, 5}, {0.5f, 1.0f}).debug_text(),
            "SparseVector { dimension: 8, positions: [1, 5], values: [0.5, 1.0] }");
  EXPECT_EQ(SparseVector(0).debug_text(),
            "SparseVector { dimension: 0, positions: [], values: [] }");
  EXPECT_EQ(sv(3, {2}, {0.1f}).debug_text(),
            "SparseVector { dimension: 3, positions: [2], values: [0.1] }");
}

}  // namespace
}  // namespace quorvel::tensor_store

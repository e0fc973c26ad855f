/*
 * Checks the distance code against vectors small enough to work out by hand. The first two tests
 * measure pairs of stored forms through try_distance_embeddings: agreement across forms and
 * operand orders, then refusals and degenerate input. The third measures a stored form against a
 * plain query, where a failure shows as kFarthest instead of an error, and the last runs
 * DistanceMetric over sparse pairs. Apart from one EXPECT_FLOAT_EQ, floats are compared exactly,
 * so a change that only alters rounding can fail here.
 */
#include "tensor_store/vector_index/distance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvel::tensor_store {
namespace {

using Form = EmbeddingStorage;
// The bytes are written out instead of using kMetricCosine and kMetricEuclidean, so changing
// either constant makes expectations here fail.
constexpr std::uint8_t kCosine = 0;
constexpr std::uint8_t kEuclidean = 1;
// Any byte other than 0 and 1 selects the negated dot product; 7 stands for that whole range.
constexpr std::uint8_t kDot = 7;

// Wraps v as a tensor train with a single 1 x n x 1 core, so the core's entries are the vector's
// components and no factorisation error enters the exact comparisons.
tensor_compress::TTVector one_mode(std::vector<float> v) {
  // Read before v is moved into the core, since a moved-from vector no longer has a dependable
  // size.
  const std::uint64_t n = v.size();
  return tensor_compress::TTVector{
      {tensor_compress::TTCore{std::move(v), {1, n, 1}}}, n, {n}, {1, 1}};
}

// v = [1, 1, -1, 1] and w = [1, -1, -1, 1] in each form that can hold them exactly.
std::vector<Form> forms_of(const std::vector<float>& v, std::uint64_t binary_word,
                           std::vector<std::uint8_t> codes) {
  // The callers' codes and word must spell the same vector as v. With scale 1 and offset -1, code
  // 2 gives 1 and code 0 gives -1; a set bit i of the word means +1 at component i. The train's
  // norm of 2 is sqrt(4), right for any four components of +1 or -1.
  return {
      Form::dense(v),
      Form::sparse(SparseVector::from_dense(v)),
      Form::tensor_train(one_mode(v), 2.0f),
      Form::quantized({std::move(codes), 1.0f, -1.0f, std::nullopt}),
      Form::binary({{binary_word}, 4}),
  };
}

// Every pair of forms follows one formula in either order, so the same two vectors give the
// same distance whichever forms hold them (the two-binary cosine excepted, which counts bits).
TEST(TryDistanceEmbeddings, PairsOfFormsAgreeInEitherOrder) {
  const std::vector<Form> v = forms_of({1, 1, -1, 1}, 0b1011, {2, 2, 0, 2});
  const std::vector<Form> w = forms_of({1, -1, -1, 1}, 0b1001, {2, 0, 0, 2});
  struct Expected {
    std::uint8_t metric;
    float same;   // v against v
    float other;  // v against w
  };
  // v and w differ only at component 1. Their dot product is 1 - 1 + 1 + 1 = 2 and both norms are
  // 2, so the cosine distance is 1 - 2 / 4 = 0.5; the Euclidean distance is sqrt(2 * 2) = 2.
  const Expected expected[] = {
      {kCosine, 0.0f, 0.5f}, {kEuclidean, 0.0f, 2.0f}, {kDot, -4.0f, -2.0f}};
  for (const Expected& e : expected) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      // v.size() also bounds w[j], because forms_of returns the same five forms in the same order
      // for both.
      for (std::size_t j = 0; j < v.size(); ++j) {
        // The words 0b1011 and 0b1001 differ in one bit of four, hence 0.25 where the other pairs
        // give 0.5.
        const bool both_binary =
            v[i].kind() == Form::Kind::Binary && v[j].kind() == Form::Kind::Binary;
        const float other = both_binary && e.metric == kCosine ? 0.25f : e.other;  // h / n = 1 / 4
        EXPECT_EQ(try_distance_embeddings(v[i], v[j], e.metric).value(), e.same)
            << "metric " << int(e.metric) << " forms " << i << ", " << j;
        EXPECT_EQ(try_distance_embeddings(v[i], w[j], e.metric).value(), other)
            << "metric " << int(e.metric) << " forms " << i << ", " << j;
        EXPECT_EQ(try_distance_embeddings(w[j], v[i], e.metric).value(), other)
            << "metric " << int(e.metric) << " forms " << j << ", " << i;
      }
    }
  }
}

// Pins which error wins when several apply, and the values given for zero, empty and overflowing
// input.
TEST(TryDistanceEmbeddings, SpecialCasesAndRefusals) {
  const Form dense = Form::dense({1, 2, 3, 4});
  const Form delta = Form::delta(DeltaVector{});
  const Form pq = Form::product_quantized({1});
  const Form binary = Form::binary({{0b0011}, 4});
  for (std::uint8_t metric : {kCosine, kEuclidean, kDot}) {
    // Pairing Delta with a product-quantized form, in both orders, shows that the Delta refusal
    // comes before the codebook one; the last entry pairs Delta with itself.
    for (const Form* other : {&dense, &pq, &binary, &delta}) {
      EXPECT_EQ(try_distance_embeddings(delta, *other, metric).error().kind(),
                EmbeddingStorageError::Kind::DeltaNotSupported);
      EXPECT_EQ(try_distance_embeddings(*other, delta, metric).error().kind(),
                EmbeddingStorageError::Kind::DeltaNotSupported);
    }
    EXPECT_EQ(try_distance_embeddings(pq, dense, metric).error().message(),
              "Reconstruction failed: ProductQuantized requires codebook for distance computation");
    EXPECT_EQ(try_distance_embeddings(pq, pq, metric).error().message(),
              "Reconstruction failed: ProductQuantized requires codebook for distance computation");
    // Beside a binary form the text ends in "reconstruction" whichever operand is
    // product-quantized, so callers matching on the message must expect both wordings.
    EXPECT_EQ(try_distance_embeddings(binary, pq, metric).error().message(),
              "Reconstruction failed: ProductQuantized requires codebook for reconstruction");
    EXPECT_EQ(try_distance_embeddings(pq, binary, metric).error().message(),
              "Reconstruction failed: ProductQuantized requires codebook for reconstruction");
    // The second operand of a formula is shorter than the first.
    EXPECT_EQ(try_distance_embeddings(dense, Form::dense({1, 2}), metric).error().message(),
              "dimension mismatch: expected 4, got 2");
  }
  // 0b0011 and 0b0101 differ in two bits of four, so the distance is 2 / 4.
  EXPECT_EQ(try_distance_embeddings(binary, Form::binary({{0b0101}, 4}), kCosine).value(), 0.5f);
  // A first operand of dimension 0 must give 0.0, not the NaN of a division by zero.
  EXPECT_EQ(
      try_distance_embeddings(Form::binary({{0b0011}, 0}), Form::binary({{0b0101}, 4}), kCosine)
          .value(),
      0.0f);
  // Both trains hold [1, 2], yet the distance is 1: the stored norm of 5e-11 lies under
  // kNormFloor, which shows that the norm beside the train decides and not the one its cores would
  // give.
  EXPECT_EQ(try_distance_embeddings(Form::tensor_train(one_mode({1, 2}), 5e-11f),
                                    Form::tensor_train(one_mode({1, 2}), 2.0f), kCosine)
                .value(),
            1.0f);
  // Codes of 0 with offset 0 stand for the zero vector, which is at cosine distance 1 even from
  // itself.
  const Form zero_q = Form::quantized({{0, 0}, 1.0f, 0.0f, std::nullopt});
  EXPECT_EQ(try_distance_embeddings(zero_q, zero_q, kCosine).value(), 1.0f);
  // Two sparse vectors whose difference overflows 32 bits are at the largest finite float.
  const Form big = Form::sparse(SparseVector::from_parts(2, {0}, {3e38f}));
  const Form small = Form::sparse(SparseVector::from_parts(2, {0}, {-3e38f}));
  // The true distance is 3e38 + 3e38 = 6e38, above the float maximum of about 3.4e38.
  EXPECT_EQ(try_distance_embeddings(big, small, kEuclidean).value(), kFarthest);
}

// Runs distance_dense over a table of forms, queries and metrics. It returns a plain float, so
// refused forms and short queries are recognised by kFarthest alone.
TEST(DistanceDense, ByMetricAndForm) {
  const std::vector<float> x = {0, 1};
  struct Case {
    const char* name;
    Form form;
    std::vector<float> query;
    std::uint8_t metric;
    float distance;
  };
  // The quantized row decodes to 0 * 0.5 + 1 = 1 and 2 * 0.5 + 1 = 2, which equals its query and
  // so gives 0. The sparse row stands for [0, 4], at sqrt(9 + 16) = 5 from [3, 0].
  const Case cases[] = {
      {"orthogonal", Form::dense({1, 0}), {0, 1}, kCosine, 1.0f},
      {"parallel", Form::dense({1, 0}), {2, 0}, kCosine, 0.0f},
      {"zero magnitude", Form::dense({0, 0}), {2, 0}, kCosine, 1.0f},
      {"zero query", Form::dense({1, 0}), {0, 0}, kCosine, 1.0f},
      {"dot as negated distance", Form::dense({1, 2}), {3, 4}, kDot, -11.0f},
      {"euclidean dense", Form::dense({0, 0}), {3, 4}, kEuclidean, 5.0f},
      {"euclidean sparse",
       Form::sparse(SparseVector::from_parts(2, {1}, {4})),
       {3, 0},
       kEuclidean,
       5.0f},
      {"euclidean tensor train",
       Form::tensor_train(one_mode({3, 0}), 3.0f),
       {0, 4},
       kEuclidean,
       5.0f},
      {"euclidean quantized",
       Form::quantized({{0, 2}, 0.5f, 1.0f, std::nullopt}),
       {1, 2},
       kEuclidean,
       0.0f},
      {"euclidean binary", Form::binary({{0b11}, 2}), {1, 1}, kEuclidean, 0.0f},
      {"delta ranks last", Form::delta(DeltaVector{}), {1, 1}, kEuclidean, kFarthest},
      {"product-quantized ranks last", Form::product_quantized({1}), {1, 1}, kEuclidean, kFarthest},
      {"product-quantized under cosine", Form::product_quantized({1}), {1, 1}, kCosine, kFarthest},
      {"short query, euclidean", Form::dense({1, 2, 3}), {1, 2}, kEuclidean, kFarthest},
      {"short query, cosine", Form::dense({1, 2, 3}), {1, 2}, kCosine, kFarthest},
      {"short query, dot", Form::dense({1, 2, 3}), {1, 2}, kDot, kFarthest},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.form.distance_dense(c.query, c.metric), c.distance) << c.name;
}

TEST(DistanceMetric, NineKinds) {
  using K = DistanceMetric::Kind;
  const SparseVector a = SparseVector::from_parts(8, {1, 2, 3}, {1, 2, 3});
  const SparseVector b = SparseVector::from_parts(8, {2, 3, 4}, {2, 3, 4});
  // Dimension 8 with no stored values: "empty" in the rows below refers to the stored positions,
  // not to the dimension.
  const SparseVector empty(8);
  const SparseVector x = SparseVector::from_parts(4, {0}, {1});
  const SparseVector minus_x = SparseVector::from_parts(4, {0}, {-1});
  const SparseVector huge = SparseVector::from_parts(2, {0}, {3e38f});
  const SparseVector minus_huge = SparseVector::from_parts(2, {0}, {-3e38f});
  const float pi = 3.1415927f;
  // The operands are references, so the vectors above must outlive the table.
  struct Case {
    const char* name;
    DistanceMetric metric;
    const SparseVector& a;
    const SparseVector& b;
    float value;
  };
  // a and b share 2 of 4 positions: Jaccard is 2 / 4 and overlap 2 / min(3, 3). Weighted Jaccard
  // divides the smaller values, 2 + 3 = 5, by the larger, 1 + 2 + 3 + 4 = 10. A composite divides
  // by its total weight, so a weight of 2 on Jaccard alone still gives 0.5. In it, cosine -1
  // counts as (-1 + 1) / 2 = 0 and Euclidean distance 2 as 1 / (1 + 2).
  const Case cases[] = {
      {"jaccard", DistanceMetric(K::Jaccard), a, b, 0.5f},
      {"overlap", DistanceMetric(K::Overlap), a, b, 2.0f / 3.0f},
      {"jaccard, both empty", DistanceMetric(K::Jaccard), empty, empty, 1.0f},
      {"overlap, both empty", DistanceMetric(K::Overlap), empty, empty, 0.0f},
      {"jaccard, one empty", DistanceMetric(K::Jaccard), a, empty, 0.0f},
      {"jaccard, other empty", DistanceMetric(K::Jaccard), empty, a, 0.0f},
      {"overlap, one empty", DistanceMetric(K::Overlap), a, empty, 0.0f},
      {"cosine", DistanceMetric(K::Cosine), x, minus_x, -1.0f},
      {"angular, identical", DistanceMetric(K::Angular), a, a, 0.0f},
      {"angular, opposite", DistanceMetric(K::Angular), x, minus_x, pi},
      {"geodesic, opposite", DistanceMetric(K::Geodesic), x, minus_x, pi},
      {"angular, no values", DistanceMetric(K::Angular), empty, a, std::acos(0.0f)},
      {"weighted jaccard", DistanceMetric(K::WeightedJaccard), a, b, 5.0f / 10.0f},
      {"euclidean", DistanceMetric(K::Euclidean), x, minus_x, 2.0f},
      {"euclidean overflow", DistanceMetric(K::Euclidean), huge, minus_huge, 3.4028235e38f},
      {"manhattan", DistanceMetric(K::Manhattan), a, b, 1 + 0 + 0 + 4},
      {"composite, no weight", DistanceMetric::composite(0, 0, 0), a, b, 0.0f},
      {"composite, cosine only", DistanceMetric::composite(1, 0, 0), x, minus_x, 0.0f},
      {"composite, jaccard only", DistanceMetric::composite(0, 2, 0), a, b, 0.5f},
      {"composite, euclidean only", DistanceMetric::composite(0, 0, 1), x, minus_x, 1.0f / 3.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(c.metric.compute(c.a, c.b), c.value) << c.name;
  // (1, 0, 0): (cosine + 1) / 2.
  EXPECT_FLOAT_EQ(DistanceMetric::composite(1, 0, 0).compute(a, b),
                  (DistanceMetric(K::Cosine).compute(a, b) + 1) / 2);
}

}  // namespace
}  // namespace quorvel::tensor_store

/*
 * Pins down the numbers, error texts and encoded bytes of the stored vector forms, using inputs
 * small enough to work out by hand. A form is built through a factory and then asked for its dense
 * vector, its magnitude and its dot product with a query. Failures surface in two ways: the try_
 * methods return an error, while the plain methods log it and return an empty or zero value.
 * Floats are compared exactly, so a change in arithmetic that alters only the last bit can fail a
 * test.
 */
#include "tensor_store/vector_index/embedding_storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "binary_codec/binary_codec.hpp"
#include "binary_codec/testing.hpp"
#include "platform/logging.hpp"
#include "tensor_store/vector_index/voronoi.hpp"

namespace quorvel::tensor_store {
namespace {

using Form = EmbeddingStorage;

tensor_compress::TTVector one_mode(std::vector<float> v) {
  // The length is read before v is moved into the core, since a moved-from vector no longer has a
  // dependable size.
  const std::uint64_t n = v.size();
  return tensor_compress::TTVector{
      {tensor_compress::TTCore{std::move(v), {1, n, 1}}}, n, {n}, {1, 1}};
}

// Forms that carry no usable vector, with their try_ failures.
TEST(EmbeddingStorage, DeltaAndProductQuantizedFormsAreRefused) {
  // The delta has dimension 4, the same length as the query below, so its refusal comes from the
  // form and not from a length mismatch.
  const Form delta = Form::delta(DeltaVector{{1}, {0.5f}, 4});
  const Form pq = Form::product_quantized({1, 2});
  const std::vector<float> query(4, 1.0f);
  for (const auto& message :
       {delta.try_to_dense().error().message(), delta.try_magnitude().error().message(),
        delta.try_dot_with_dense(query).error().message()}) {
    EXPECT_EQ(message, "Delta storage requires archetype registry");
  }
  // Unlike the delta form, which gives one text for all three calls, this form names the operation
  // that needed the codebook, so each call is checked separately.
  EXPECT_EQ(pq.try_to_dense().error().message(),
            "Reconstruction failed: ProductQuantized requires codebook for reconstruction");
  EXPECT_EQ(pq.try_magnitude().error().message(),
            "Reconstruction failed: ProductQuantized requires codebook for magnitude");
  EXPECT_EQ(pq.try_dot_with_dense(query).error().message(),
            "Reconstruction failed: ProductQuantized requires codebook for dot product");
}

TEST(EmbeddingStorage, EveryFormRebuildsMeasuresAndMultiplies) {
  const std::vector<float> query = {1, 2, 3, 4};
  struct Case {
    const char* name;
    Form form;
    std::vector<float> dense;
    float magnitude;
    float dot;
  };
  // The query has four entries, and a shorter form multiplies only its own length: dense {1, 2, 2}
  // gives 1*1 + 2*2 + 2*3 = 11. A quantized code c stands for c * 0.5 + 1, so 6 becomes 4. Binary
  // bits are read lowest first, 1 as +1 and 0 as -1, so 0b1101 becomes {1, -1, 1, 1}. The tensor
  // train returns the given 7, although the norm of {3, 4} is 5.
  const Case cases[] = {
      {"dense", Form::dense({1, 2, 2}), {1, 2, 2}, 3.0f, 1 + 4 + 6},
      {"empty dense", Form::dense({}), {}, 0.0f, 0.0f},
      {"sparse",
       Form::sparse(SparseVector::from_parts(4, {1, 3}, {3, 4})),
       {0, 3, 0, 4},
       5.0f,
       6 + 16},
      {"tensor train keeps its stored norm",
       Form::tensor_train(one_mode({3, 4}), 7.0f),
       {3, 4},
       7.0f,
       3 + 8},
      {"quantized",
       Form::quantized({{0, 2, 4, 6}, 0.5f, 1.0f, std::nullopt}),
       {1, 2, 3, 4},
       std::sqrt(30.0f),
       30},
      {"binary", Form::binary({{0b1101}, 4}), {1, -1, 1, 1}, 2.0f, 1 - 2 + 3 + 4},
      {"binary of dimension 3", Form::binary({{5}, 3}), {1, -1, 1}, std::sqrt(3.0f), 1 - 2 + 3},
      {"binary of dimension 0", Form::binary({{}, 0}), {}, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.form.try_to_dense().value(), c.dense) << c.name;
    // This comparison treats -0.0 and 0.0 as equal, which is why the sign gets its own check after
    // the loop.
    EXPECT_EQ(c.form.try_magnitude().value(), c.magnitude) << c.name;
    EXPECT_EQ(c.form.try_dot_with_dense(query).value(), c.dot) << c.name;
  }
  // A sparse form without values has the magnitude -0.0.
  EXPECT_TRUE(std::signbit(Form::sparse(SparseVector(4)).try_magnitude().value()));
}

TEST(EmbeddingStorage, AShortQueryIsRefused) {
  const std::vector<float> short_query = {1, 2};
  struct Case {
    Form form;
    const char* message;
  };
  // The length is checked against the form's dimension, not the positions in use: the sparse case
  // has a value only at position 0, which a query of two entries covers, and is still refused.
  const Case cases[] = {
      {Form::dense({1, 2, 3}), "dimension mismatch: expected 3, got 2"},
      {Form::sparse(SparseVector::from_parts(4, {0}, {1})),
       "dimension mismatch: expected 4, got 2"},
      {Form::tensor_train(one_mode({1, 2, 3}), 1.0f), "dimension mismatch: expected 3, got 2"},
      {Form::binary({{1}, 3}), "dimension mismatch: expected 3, got 2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.form.try_dot_with_dense(short_query).error().message(), c.message);
  // The quantized form answers 0.0 for any other length instead.
  EXPECT_EQ(Form::quantized({{1, 2, 3}, 1.0f, 0.0f, std::nullopt})
                .try_dot_with_dense(short_query)
                .value(),
            0.0f);
}

TEST(ScalarQuantizedVector, CodeArithmetic) {
  // Codes are unsigned: 255 * 0.5 - 1 = 126.5.
  EXPECT_EQ((ScalarQuantizedVector{{0, 255}, 0.5f, -1.0f, std::nullopt}.dequantize()),
            (std::vector<float>{-1.0f, 126.5f}));

  const ScalarQuantizedVector q{{0, 2}, 0.5f, 1.0f, std::nullopt};  // the vector [1, 2]
  const std::vector<float> same = {1, 2};
  EXPECT_EQ(q.dot_dense(same), 5.0f);
  EXPECT_EQ(q.squared_magnitude(), 5.0f);
  EXPECT_EQ(q.euclidean_distance_dense(same), 0.0f);
  EXPECT_EQ(q.cosine_distance_dense(same), 0.0f);
  // A longer query also gives 0.0 here, where the dense form would use its leading entries.
  EXPECT_EQ(q.dot_dense(std::vector<float>{1, 2, 3}), 0.0f);
  // A zero vector has no direction, so the cosine distance is 1.0 instead of a division by zero.
  EXPECT_EQ(q.cosine_distance_dense(std::vector<float>{0, 0}), 1.0f);

  // Works on a copy so that q keeps no stored magnitude for the last check.
  ScalarQuantizedVector cached = q;
  cached.magnitude = 10.0f;  // believed over the codes
  EXPECT_EQ(cached.magnitude_immutable(), 10.0f);
  EXPECT_EQ(Form::quantized(cached).try_magnitude().value(), 10.0f);
  // The squared magnitude still comes from the codes, 1 + 4 = 5, and not from the stored 10
  // squared.
  EXPECT_EQ(cached.squared_magnitude(), 5.0f);
  EXPECT_EQ(q.magnitude_immutable(), std::sqrt(5.0f));
}

TEST(DeltaVector, ToSparseDeltaDropsZerosAndSorts) {
  // Position 2 holds 0.0 and is dropped together with its value, so the remaining positions and
  // values stay paired.
  const SparseVector s = DeltaVector{{5, 2, 7}, {1.0f, 0.0f, -3.0f}, 8}.to_sparse_delta();
  EXPECT_EQ(s.dimension(), 8u);
  EXPECT_EQ(s.positions(), (std::vector<std::uint32_t>{5, 7}));
  EXPECT_EQ(s.values(), (std::vector<float>{1.0f, -3.0f}));
}

TEST(EmbeddingStorage, PlainFormsReportABrokenPrecondition) {
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink scoped(sink);
  EXPECT_TRUE(Form::delta(DeltaVector{}).to_dense().empty());
  EXPECT_EQ(Form::product_quantized({}).magnitude(), 0.0f);
  EXPECT_EQ(Form::dense({1, 2}).dot_with_dense(std::vector<float>{1}), 0.0f);
  // A matching length gives 1 + 2 = 3 and logs nothing, so the four calls leave three entries.
  EXPECT_EQ(Form::dense({1, 2}).dot_with_dense(std::vector<float>{1, 1}), 3.0f);
  const auto entries = sink->entries();
  // Stops the test on a wrong count, because the lines below index into the entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message,
            "Delta storage requires archetype registry: Delta storage requires archetype registry");
  // The text before the error depends on the method called: to_dense uses a longer prefix than
  // magnitude and dot_with_dense, which use theirs even for a dense form.
  EXPECT_EQ(entries[1].message,
            "Delta storage requires archetype: Reconstruction failed: ProductQuantized requires "
            "codebook for magnitude");
  EXPECT_EQ(entries[2].message,
            "Delta storage requires archetype: dimension mismatch: expected 2, got 1");
}

TEST(EmbeddingStorageError, Messages) {
  EXPECT_EQ(EmbeddingStorageError::archetype_not_found(7).message(),
            "Archetype 7 not found in registry");
  // The limit is passed first and the node count second, while the message prints them the other
  // way round.
  EXPECT_EQ(EmbeddingStorageError::capacity_exceeded(4, 5).message(),
            "HNSW index at capacity: 5 nodes (limit: 4)");
  EXPECT_EQ(EmbeddingStorageError::delta_not_supported().message(),
            "Delta vectors not supported - convert to Dense or use archetype-aware index");
}

TEST(VoronoiRegion, BytesAreTheFourFieldTuple) {
  const VoronoiRegion region{"a", {1.0f}, 0.5f, 3};
  // label "a" | centroid length 1 | 1.0 (low bytes, then high) | 0.5 | count 3 at the 8-bit level
  const char* golden =
      "0161"
      "01"
      "0000803f"
      "0000003f"
      "0603";
  // Encoding and decoding are each held to the fixed bytes, so a layout change made to both sides
  // alike still fails.
  EXPECT_EQ(binary_codec::test::hex(binary_codec::encode(region).value()), golden);
  EXPECT_EQ(binary_codec::decode<VoronoiRegion>(binary_codec::test::unhex(golden)).value(), region);
}

}  // namespace
}  // namespace quorvel::tensor_store

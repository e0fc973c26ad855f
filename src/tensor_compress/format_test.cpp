/*
 * Checks which form compress_vector picks for a vector and that decompress_vector gives the vector
 * back. The main table runs both in turn, comparing bits for the lossless forms and a relative
 * error for tensor trains. Hand-built values then reach kinds that compress_vector does not
 * produce, such as sparse vectors and scalars, as well as damaged forms that must be refused. The
 * remaining tests pin the balanced settings and the exact error texts. Encoding and decoding of
 * whole snapshot files is not exercised here.
 */
#include "tensor_compress/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "binary_codec/testing.hpp"
#include "tensor_compress/delta.hpp"
#include "tensor_compress/testing.hpp"

namespace quorvel::tensor_compress {
namespace {

using binary_codec::test::hex;
using Kind = CompressedValue::Kind;
using test::outer;
using test::random_vector;
using test::relative_error;
using test::same_bits;

TEST(CompressionConfig, BalancedSetting) {
  const CompressionConfig config = CompressionConfig::balanced(384).value();
  ASSERT_TRUE(config.tensor_mode);
  // The shape must multiply to the dimension: 4 * 8 * 12 = 384.
  EXPECT_EQ(*config.tensor_mode, (TTConfig{{4, 8, 12}, 8, 0.0001f}));
  EXPECT_TRUE(config.delta_encoding);
  EXPECT_TRUE(config.rle_encoding);
  EXPECT_EQ(CompressionConfig::balanced(0).error().message(), "invalid shape: invalid dimension");
}

TEST(FormatError, Messages) {
  EXPECT_EQ(FormatError::invalid_magic().message(), "invalid magic bytes");
  // 4 equals format::kVersion, so the hint about a newer build is left out. Raising kVersion keeps
  // this line true, while lowering it below 4 would change the text.
  EXPECT_EQ(FormatError::unsupported_version(4).message(), "unsupported version: 4");
  // Above the newest version this build writes: damage of the field reads the same.
  EXPECT_EQ(FormatError::unsupported_version(32772).message(),
            "unsupported version: 32772 (the file is damaged, or was written by a newer build)");
  EXPECT_EQ(FormatError::serialization({}).message(),
            "serialization error: data does not match its declared shape");
  // 8 * 8 * 12 is 768, which cannot hold 100 elements; the message shows both numbers.
  EXPECT_EQ(FormatError::tensor_train(TTError::shape_mismatch(100, {8, 8, 12}, 768)).message(),
            "tensor train error: dimension 100 cannot be reshaped to [8, 8, 12] (product: 768)");
  EXPECT_EQ(FormatError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "io error: No such file or directory");
  EXPECT_EQ(FormatError::damaged("checksum mismatch").message(),
            "compressed snapshot is damaged or truncated: checksum mismatch");
}

// Every stored form gives the vector back: bit for bit, or for a tensor train within the
// faithful bound.
TEST(CompressVector, ChoosesAFormThatGivesTheVectorBack) {
  const CompressionConfig c768 = CompressionConfig::balanced(768).value();
  const CompressionConfig c384 = CompressionConfig::balanced(384).value();
  // Copies of the 768 setting with one feature switched off, so that a different outcome can be
  // put down to that feature alone.
  CompressionConfig no_tensor = c768;
  no_tensor.tensor_mode.reset();
  CompressionConfig no_delta = c768;
  no_delta.delta_encoding = false;
  // Equal whole numbers also satisfy the id-list rules, so the same vector can end up as a train
  // or as an id list. Its cases therefore show the effect of key and field names, not of the data.
  const std::vector<float> ones(768, 1.0f);
  // Factors of 4, 8 and 12 elements match the shape that balanced(384) sets, so a low-rank train
  // can rebuild their product closely, unlike the plain random vectors below.
  const std::vector<float> rank_one =
      outer(random_vector(4, 1), random_vector(8, 2), random_vector(12, 3));

  struct Case {
    const char* name;
    const char* key;
    const char* field;
    std::vector<float> v;
    // A reference, so the configurations above must outlive the table; they are locals of the same
    // test.
    const CompressionConfig& config;
    Kind kind;
  };
  // Cases on the id-list rules use fields outside the embedding names, or a configuration without
  // tensor mode, since an embedding field would otherwise end as a train or dense. Among the large
  // numbers, 16777216 is 2^24, and 1.8446743e19 lies just below the exclusive limit of 2^64, about
  // 1.8446744e19. 1e20 is past it and stays dense.
  const Case cases[] = {
      {"embedding key, any field", "emb:doc", "anything", ones, c768, Kind::TensorTrain},
      {"field vector", "doc:1", "vector", ones, c768, Kind::TensorTrain},
      {"field _embedding", "doc:1", "_embedding", ones, c768, Kind::TensorTrain},
      {"low rank 384", "emb:a", "_embedding", rank_one, c384, Kind::TensorTrain},
      {"zeros", "emb:a", "_embedding", std::vector<float>(768, 0.0f), c768, Kind::TensorTrain},
      {"other field: the id-list rules", "doc:1", "weights", ones, c768, Kind::IdList},
      {"prefix compared exactly", "EMB:doc", "x", random_vector(768, 4), c768, Kind::Dense},
      // A train that would lose the vector is not kept.
      {"random embedding stays dense", "emb:a", "_embedding", random_vector(768, 5), c768,
       Kind::Dense},
      {"random 384", "emb:a", "vector", random_vector(384, 6), c384, Kind::Dense},
      {"length off the shape stays dense", "emb:a", "_embedding", std::vector<float>(100, 1.0f),
       c768, Kind::Dense},
      {"empty embedding", "emb:a", "_embedding", {}, c768, Kind::Dense},
      {"whole numbers in an embedding field", "emb:a", "vector", {1, 2, 3}, c768, Kind::Dense},
      {"no tensor mode", "emb:a", "_embedding", {1, 2, 3}, no_tensor, Kind::IdList},
      {"ascending whole numbers", "doc:1", "scores", {1, 2, 2, 10}, c768, Kind::IdList},
      {"delta coding off", "doc:1", "scores", {1, 2, 2, 10}, no_delta, Kind::Dense},
      {"large whole numbers",
       "doc:1",
       "x",
       {16777216.0f, 9.2233720e18f, 1.8446743e19f},
       c768,
       Kind::IdList},
      {"named ids, one element", "doc:1", "ids", {5}, c768, Kind::IdList},
      {"named _ids, empty", "doc:1", "node_ids", {}, c768, Kind::IdList},
      // An id list must decode to the same numbers, whatever the field is called.
      {"named ids, decreasing", "doc:1", "ids", {3, 1, 2}, c768, Kind::Dense},
      {"named ids, fractions and negatives", "doc:1", "node_ids", {-3.5f, 2.7f}, c768, Kind::Dense},
      {"named ids, beyond 64 bits", "doc:1", "ids", {1e20f}, c768, Kind::Dense},
      {"named ids, NaN",
       "doc:1",
       "ids",
       {std::numeric_limits<float>::quiet_NaN()},
       c768,
       Kind::Dense},
      {"named ids, infinity",
       "doc:1",
       "ids",
       {1, std::numeric_limits<float>::infinity()},
       c768,
       Kind::Dense},
      {"negative zero", "doc:1", "x", {-0.0f, 1}, c768, Kind::Dense},
      {"fraction", "doc:1", "x", {1.5f, 2}, c768, Kind::Dense},
      {"negative", "doc:1", "x", {-1, 0}, c768, Kind::Dense},
      {"decreasing", "doc:1", "x", {2, 1}, c768, Kind::Dense},
      {"single element unnamed", "doc:1", "x", {5}, c768, Kind::Dense},
      {"empty unnamed", "doc:1", "x", {}, c768, Kind::Dense},
      {"_ids needs more than the suffix", "doc:1", "ids_", {7}, c768, Kind::Dense},
      {"exactly _ids", "doc:1", "_ids", {7}, c768, Kind::IdList},
  };
  for (const Case& c : cases) {
    // value() is enough here because compress_vector has no failing path; a form that cannot be
    // used falls back to dense.
    const CompressedValue value = format::compress_vector(c.v, c.key, c.field, c.config).value();
    EXPECT_EQ(value.kind(), c.kind) << c.name;
    const std::vector<float> back = format::decompress_vector(value).value();
    if (c.kind == Kind::TensorTrain) {
      // Stops the test on a wrong length, before the two vectors are compared element by element.
      ASSERT_EQ(back.size(), c.v.size()) << c.name;
      // For the 384 setting the tolerance is 0.0001, so the faithful bound max(1e-3, tolerance) is
      // 1e-3.
      EXPECT_LE(relative_error(back, c.v), 1e-3) << c.name;
    } else {
      // Ordinary float equality would accept 0.0 in place of -0.0 and would reject a NaN that came
      // back unchanged, so the NaN and negative-zero cases need a comparison of bits.
      EXPECT_TRUE(same_bits(back, c.v)) << c.name;
    }
  }
}

TEST(CompressVector, IdListBytesAreTheDeltas) {
  const CompressionConfig config = CompressionConfig::balanced(768).value();
  const std::vector<float> scores = {1, 2, 2, 10};
  const CompressedValue value = format::compress_vector(scores, "doc:1", "scores", config).value();
  // The first element 1 is followed by the gaps 1, 0 and 8, each small enough for a single byte.
  // This also pins the stored payload as the bare output of delta::compress_ids, with no length or
  // tag in front.
  EXPECT_EQ(hex(std::get<std::vector<std::uint8_t>>(value.payload())), "01010008");
}

TEST(DecompressVector, EveryKind) {
  struct Case {
    const char* name;
    CompressedValue value;
    std::vector<float> dense;
  };
  // In the first sparse case, position 1 receives 0.5 and position 9 is outside the dimension 4,
  // so its value 2 is dropped. In the second, the list 2, 2, 0 is stored as 2, 0, 0 and decodes to
  // 2, 2, 2: the value 2 overwrites 1 at index 2, and the third position has no value. The id
  // 16777217 is 2^24 + 1, which a float cannot hold, so 16777216 comes back. Kinds that hold no
  // vector give an empty list, not an error.
  const Case cases[] = {
      {"dense", CompressedValue::of_dense({1.5f, -2}), {1.5f, -2}},
      {"sparse skips positions past the dimension",
       CompressedValue::of_sparse(
           {4, delta::compress_ids(std::vector<std::uint64_t>{1, 9}), {0.5f, 2}}),
       {0, 0.5f, 0, 0}},
      {"sparse: a later equal position wins",
       CompressedValue::of_sparse(
           {3, delta::compress_ids(std::vector<std::uint64_t>{2, 2, 0}), {1, 2}}),
       {0, 0, 2}},
      {"id list",
       CompressedValue::of_id_list(delta::compress_ids(std::vector<std::uint64_t>{3, 16777217})),
       {3, 16777216}},
      {"tensor train",
       CompressedValue::of_tensor_train(TTVector{{TTCore{{1, 2}, {1, 2, 1}}}, 2, {2}, {1, 1}}),
       {1, 2}},
      {"scalar", CompressedValue::of_scalar(CompressedScalar::of_int(4)), {}},
      {"run length", CompressedValue::of_run_length({{7}, {3}}), {}},
      {"pointer", CompressedValue::of_pointer("k"), {}},
      {"pointers", CompressedValue::of_pointers({"k"}), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format::decompress_vector(c.value).value(), c.dense) << c.name;
}

TEST(DecompressVector, RefusesFormsOnlyADamagedFileHolds) {
  struct Case {
    CompressedValue value;
    const char* message;
  };
  // The core claims the shape [1, 2, 1], which needs two values, but holds one. The sparse vector
  // has no positions or values at all: its claimed dimension of 2^40 is enough to have it refused,
  // before any memory is set aside for it.
  const Case cases[] = {
      {CompressedValue::of_tensor_train(TTVector{{TTCore{{1}, {1, 2, 1}}}, 2, {2}, {1, 1}}),
       "tensor train error: invalid shape: core 0 holds 1 values, not [1, 2, 1]"},
      {CompressedValue::of_sparse({std::uint64_t{1} << 40, {}, {}}),
       "serialization error: data does not match its declared shape"},
  };
  for (const Case& c : cases) {
    auto dense = format::decompress_vector(c.value);
    // Must stop the test here, because error() on the next line is meaningful only for a failed
    // result.
    ASSERT_FALSE(dense) << c.message;
    EXPECT_EQ(dense.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quorvel::tensor_compress

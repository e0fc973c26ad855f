#include "tensor_compress/codec_shapes.hpp"

#include <gtest/gtest.h>

#include "binary_codec/testing.hpp"
#include "tensor_compress/format.hpp"

namespace quorvel::tensor_compress {
namespace {

namespace codec = binary_codec;
using binary_codec::test::hex;
using binary_codec::test::unhex;

// Written out block by block, in the order the columns first receive a value.
TEST(CompressionCodecShapes, GoldenBytes) {
  {
    const CompressionConfig config = CompressionConfig::balanced(384).value();
    // variant 1 | shape length 3 | u64 [4, 8, 12]: level 3, packed two to a byte in base 16 |
    // max_rank 8 | tolerance 0x38d1b717, low bytes then high | true | true
    const char* golden =
        "01"
        "03"
        "0602840c"
        "0608"
        "17b7d138"
        "01"
        "01";
    EXPECT_EQ(hex(codec::encode(config).value()), golden);
    EXPECT_EQ(codec::decode<CompressionConfig>(unhex(golden)).value(), config);
  }
  struct Case {
    const char* name;
    CompressedValue value;
    const char* hex;
  };
  const Case cases[] = {
      {"scalar null", CompressedValue::of_scalar(CompressedScalar::of_null()),
       "00"
       "04"},
      {"id list", CompressedValue::of_id_list({1, 1, 0, 8}),
       "04"
       "04"
       "021180"},
      // cores 1 | data length 2 | 1.0, 2.0 | r_left, n, r_right | dimension | shape | ranks
      {"tensor train",
       CompressedValue::of_tensor_train(TTVector{{TTCore{{1, 2}, {1, 2, 1}}}, 2, {2}, {1, 1}}),
       "02"
       "01"
       "02"
       "0000800000003f40"
       "0601"
       "0602"
       "0601"
       "0602"
       "01"
       "0602"
       "02"
       "060101"},
      {"sparse", CompressedValue::of_sparse({4, {1, 8}, {0.5f, 2}}),
       "03"
       "0604"
       "02"
       "0108"
       "02"
       "0000000000003f40"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(codec::encode(c.value).value()), c.hex) << c.name;
    EXPECT_EQ(codec::decode<CompressedValue>(unhex(c.hex)).value(), c.value) << c.name;
  }
}

TEST(CompressionCodecShapes, EveryKindRoundTrips) {
  const std::vector<CompressedValue> values = {
      CompressedValue::of_scalar(CompressedScalar::of_int(-7)),
      CompressedValue::of_scalar(CompressedScalar::of_float(2.5)),
      CompressedValue::of_scalar(CompressedScalar::of_string("héllo")),
      CompressedValue::of_scalar(CompressedScalar::of_bool(true)),
      CompressedValue::of_dense({1.0f, -0.5f}),
      CompressedValue::of_tensor_train(
          tt_decompose(std::vector<float>(64, 0.25f), TTConfig::for_dim(64).value()).value()),
      CompressedValue::of_run_length({{-1, 5}, {3, 1}}),
      CompressedValue::of_pointer("node:1"),
      CompressedValue::of_pointers({"a", "b", ""}),
  };
  const auto bytes = codec::encode(values).value();
  EXPECT_EQ(codec::decode<std::vector<CompressedValue>>(bytes).value(), values);
}

TEST(CompressionCodecShapes, UnknownKindsAreRefused) {
  EXPECT_FALSE(codec::decode<CompressedValue>(unhex("08")));    // a value kind past Pointers
  EXPECT_FALSE(codec::decode<CompressedValue>(unhex("0005")));  // a scalar kind past Null
  EXPECT_FALSE(
      codec::decode<CompressionConfig>(unhex("02"
                                             "01"
                                             "01")));  // an optional index of 2
}

}  // namespace
}  // namespace quorvel::tensor_compress

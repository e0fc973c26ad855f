/*
 * Fixes the byte form of records, values and sparse vectors, and what decoding accepts or refuses.
 * Golden hex strings are checked in both directions, and other tests feed in stored data that
 * breaks the usual rules: odd sparse vectors, repeated names, unknown kinds and truncated input.
 * Values that ordinary equality cannot tell apart, such as NaN payloads and signed zeros, are
 * compared by their bits.
 */
#include "tensor_store/slabs/codec_shapes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "binary_codec/testing.hpp"

namespace quorvel::tensor_store {
namespace {

namespace codec = binary_codec;

using binary_codec::test::hex;
using binary_codec::test::unhex;

TensorValue scalar(ScalarValue value) { return TensorValue::of_scalar(std::move(value)); }

// Builds the record through set, field by field, whereas decoding goes through
// TensorData::from_fields. Comparing the two therefore also checks that both routes give equal
// records.
TensorData record_of(std::vector<TensorData::Field> fields) {
  TensorData record;
  for (auto& [name, value] : fields) record.set(name, std::move(value));
  return record;
}

// Written out block by block, in the order the columns first receive a value.
TEST(CodecShapes, RecordsEncodeToTheirGoldenBytes) {
  // The data is laid out by column, not by field: in "every value kind" the five names stand
  // together as 6162636465, "a" to "e", ahead of the values they belong to.
  struct Case {
    const char* name;
    TensorData record;
    const char* hex;
  };
  const Case cases[] = {
      {"empty record", TensorData(), "00"},
      {"one integer", record_of({{"x", scalar(ScalarValue::of_int(5))}}),
       "01"
       "0178"
       "00"
       "02"
       "0605"},
      {"every value kind",
       record_of({
           {"a", scalar(ScalarValue::of_null())},
           {"b", TensorValue::of_vector({1.0f})},
           {"c", TensorValue::of_sparse(SparseVector::from_parts(10, {3}, {0.5f}))},
           {"d", TensorValue::of_pointer("k")},
           {"e", TensorValue::of_pointers({"k", "l"})},
       }),
       "05"
       "0a1f"
       "6162636465"
       "044e1b"
       "00"
       "01"
       "0000803f"
       "060a"
       "01"
       "0403"
       "01"
       "0000003f"
       "016b"
       "02"
       "0101"
       "6b6c"},
      {"every scalar kind",
       record_of({
           {"b", scalar(ScalarValue::of_bool(true))},
           {"f", scalar(ScalarValue::of_float(1.0))},
           {"i", scalar(ScalarValue::of_int(-1))},
           {"n", scalar(ScalarValue::of_null())},
           {"s", scalar(ScalarValue::of_string("hi"))},
           {"y", scalar(ScalarValue::of_bytes({7}))},
       }),
       "06"
       "0a3f"
       "6266696e7379"
       "0a00"
       "045bcc"
       "01"
       "00000000000000f03f"
       "00ffffffffffffffff"
       "02"
       "6869"
       "01"
       "07"},
  };
  // Decoding starts from the golden text, not from the bytes just encoded, so a change made to
  // both directions alike would still fail.
  for (const Case& c : cases) {
    auto bytes = codec::encode(c.record);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(hex(*bytes), c.hex) << c.name;
    auto back = codec::decode<TensorData>(unhex(c.hex));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.record) << c.name;
  }
}

// from_stored_parts takes its parts unchecked, and decoding must not sort, trim or refuse them
// either.
TEST(CodecShapes, SparseVectorsAreTakenAsStored) {
  // Unsorted, one position beyond the dimension, and fewer values than positions.
  const SparseVector odd = SparseVector::from_stored_parts(5, {4, 1, 9}, {1.0f});
  const auto bytes = codec::encode(odd).value();
  EXPECT_EQ(hex(bytes),
            "0605"
            "03"
            "04021409"
            "01"
            "0000803f");
  // The three parts are compared one by one, so a failure shows which of them was altered.
  const SparseVector back = codec::decode<SparseVector>(bytes).value();
  EXPECT_EQ(back.dimension(), 5u);
  EXPECT_EQ(back.positions(), (std::vector<std::uint32_t>{4, 1, 9}));
  EXPECT_EQ(back.values(), (std::vector<float>{1.0f}));
}

// No vector this system stores declares a dimension past the largest a sparse vector has;
// bytes that do are refused as any malformed bytes are, wherever the vector sits.
TEST(CodecShapes, SparseDimensionsPastTheLargestAreRefused) {
  // One dimension is just past the limit and the other, 2 to the 40th, does not fit in 32 bits.
  // Encoding both succeeds, since the limit is enforced on decoding.
  for (const std::uint64_t dimension : {SparseVector::kMaxDimension + 1, std::uint64_t{1} << 40}) {
    const auto bytes =
        codec::encode(SparseVector::from_stored_parts(dimension, {1}, {2.0f})).value();
    EXPECT_FALSE(codec::decode<SparseVector>(bytes)) << dimension;
    TensorData record;
    // The vector has no positions or values, so its dimension is the one thing that can make the
    // record fail.
    record.set("s", TensorValue::of_sparse(SparseVector::from_stored_parts(dimension, {}, {})));
    EXPECT_FALSE(codec::decode<TensorData>(codec::encode(record).value())) << dimension;
  }
  // The limit itself is allowed; the decoder refuses what is greater than it.
  const SparseVector largest =
      SparseVector::from_stored_parts(SparseVector::kMaxDimension, {7}, {1.0f});
  EXPECT_EQ(codec::decode<SparseVector>(codec::encode(largest).value()).value(), largest);
}

TEST(CodecShapes, UnknownKindsAndMalformedBytesAreRefused) {
  // Adjacent literals join into one string and a comma ends a case. The first four begin like the
  // golden "one integer" record and go wrong at successively later points.
  const char* refused[] = {
      "01"
      "0178"
      "05",  // value kind 5
      "01"
      "0178"
      "00"
      "06",  // scalar kind 6
      "01"
      "0178"
      "00"
      "02"
      "06",  // the integer is missing
      "01"
      "0178"
      "00"
      "02"
      "0605"
      "00",  // a trailing byte
      "01"
      "01ff"
      "00"
      "00",  // a field name that is not UTF-8
  };
  // Each kind of damage must give the same message, so callers see one error however the bytes are
  // broken.
  for (const char* bytes : refused) {
    auto decoded = codec::decode<TensorData>(unhex(bytes));
    ASSERT_FALSE(decoded) << bytes;
    EXPECT_EQ(decoded.error().message(), codec::kCodecErrorMessage);
  }
}

TEST(CodecShapes, RepeatedAndUnsortedNamesKeepTheLastValue) {
  // Fields "b" = Int 1, "a" = Int 2, "b" = Int 3.
  const auto back = codec::decode<TensorData>(unhex("03"
                                                    "0a07"
                                                    "626162"
                                                    "0a00"
                                                    "081a"
                                                    "060639"))
                        .value();
  // Three stored fields become two: "b" holds 3, which was read last, and not 1.
  EXPECT_EQ(back, record_of({{"a", scalar(ScalarValue::of_int(2))},
                             {"b", scalar(ScalarValue::of_int(3))}}));
}

// The values here are ones that a conversion or a comparison could change without notice: NaN
// payloads, negative zero, extremes and empty containers.
TEST(CodecShapes, EdgeValuesKeepTheirBits) {
  const std::uint64_t nan64 = 0x7ff8000000000bad;
  const std::uint32_t nan32 = 0x7fc00bad;
  // The text is 300 + 3 = 303 bytes long, so its length does not fit in a single byte.
  const TensorData record = record_of({
      {"", scalar(ScalarValue::of_string(""))},
      {"bytes", scalar(ScalarValue::of_bytes({}))},
      {"nan", scalar(ScalarValue::of_float(std::bit_cast<double>(nan64)))},
      {"negative zero", scalar(ScalarValue::of_float(-0.0))},
      {"infinity", scalar(ScalarValue::of_float(std::numeric_limits<double>::infinity()))},
      {"min", scalar(ScalarValue::of_int(std::numeric_limits<std::int64_t>::min()))},
      {"vector", TensorValue::of_vector({std::bit_cast<float>(nan32), -0.0f, 3.5f})},
      {"empty vector", TensorValue::of_vector({})},
      {"no pointers", TensorValue::of_pointers({})},
      {"text", scalar(ScalarValue::of_string(std::string(300, 'x') + "\xe2\x82\xac"))},
  });
  // The empty record between two full ones checks that each record takes just its own share of the
  // columns; a wrong count would shift the third.
  const std::vector<TensorData> list{record, TensorData(), record};
  const auto bytes = codec::encode(list).value();
  const auto back = codec::decode<std::vector<TensorData>>(bytes).value();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(back[1].empty());
  for (const TensorData* decoded : {&back[0], &back[2]}) {
    ASSERT_EQ(decoded->size(), record.size());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*decoded->get("nan")->as_scalar()->as_float()), nan64);
    // Negative zero compares equal to zero, so the sign has to be asked for directly.
    EXPECT_TRUE(std::signbit(*decoded->get("negative zero")->as_scalar()->as_float()));
    const auto& vector = *decoded->get("vector")->as_vector();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(vector[0]), nan32);
    // This pattern is the sign bit alone, which is negative zero as a float.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(vector[1]), 0x80000000u);
    // The fields holding NaN were checked bit for bit above; NaN never compares equal.
    for (const auto& [name, value] : record) {
      if (name != "nan" && name != "vector") {
        EXPECT_EQ(*decoded->get(name), value) << name;
      }
    }
  }
  // Encoding again must reproduce every byte. This also covers what was not compared above, such
  // as the last element of "vector".
  EXPECT_EQ(codec::encode(back).value(), bytes);
}

}  // namespace
}  // namespace quorvel::tensor_store

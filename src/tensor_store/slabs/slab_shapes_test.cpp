/*
 * Checks the snapshot encoding of bit vectors, relational tables, graph tensors and blob logs from
 * both sides. Sound values are encoded and compared with fixed bytes, or decoded again and
 * compared with what went in, so a change of layout shows up even where encoder and decoder still
 * agree with each other. Refusals are provoked by encoding a damaged structure, a look-alike tuple
 * or patched bytes. That works because the shapes check consistency only while decoding, so the
 * encoder writes bad values without complaint. Each test builds its own values.
 */
#include "tensor_store/slabs/slab_shapes.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "binary_codec/testing.hpp"

namespace quorvel::tensor_store {
namespace {

namespace codec = binary_codec;

using binary_codec::test::hex;
using binary_codec::test::unhex;
using V = ColumnValue;

// The bit order text, 19 bytes.
constexpr const char* kOrderHex = "6c73622d66697273742d7536342d776f726473";

// A bit vector spelled field by field, so that tests can write what the slabs never write.
using RawBits = std::tuple<std::string, std::tuple<std::uint8_t, std::uint8_t>, std::uint64_t,
                           std::vector<std::uint64_t>>;

// The first listed bit becomes bit 0, so {true, false, true} is stored as the word 5.
platform::BitVector bits_of(std::initializer_list<bool> bits) {
  platform::BitVector vector;
  for (bool bit : bits) vector.push_back(bit);
  return vector;
}

// Blocks in order: the order text's length and bytes, the word width, the first bit, the bit
// count, the word count and the words.
TEST(SlabShapes, BitVectorsEncodeToTheirGoldenBytes) {
  struct Case {
    const char* name;
    platform::BitVector bits;
    std::string hex;
  };
  // The sizes cover no word, part of one word and a spill into a second. Bits 1, 0, 1 give the
  // word 1 + 4 = 5. Of 65 ones (count 0x41), 64 fill the first word and the last one is bit 0 of
  // the second, which is written least significant byte first as 01 and seven zero bytes.
  const Case cases[] = {
      {"empty",
       {},
       std::string("13") + kOrderHex +
           "40"
           "00"
           "0600"
           "00"},
      {"1, 0, 1", bits_of({true, false, true}),
       std::string("13") + kOrderHex +
           "40"
           "00"
           "0603"
           "01"
           "0605"},
      {"65 ones", platform::BitVector(65, true),
       std::string("13") + kOrderHex +
           "40"
           "00"
           "0641"
           "02"
           "00"
           "ffffffffffffffff"
           "0100000000000000"},
  };
  for (const Case& c : cases) {
    const auto bytes = codec::encode(c.bits).value();
    EXPECT_EQ(hex(bytes), c.hex) << c.name;
    EXPECT_EQ(codec::decode<platform::BitVector>(bytes).value(), c.bits) << c.name;
  }
}

TEST(SlabShapes, BitVectorsFromAFirstBitAreShifted) {
  // Bits 4.. of the stream: 67 bits over two words, the last starting at bit 4 of word 1.
  const RawBits raw{
      std::string(slab_shapes::kBitOrder), {64, 4}, 67, {0xFFFF'FFFF'FFFF'FFF0ull, 0x5ull}};
  // The tuple encodes to the same blocks as a bit vector, so it can carry a first bit of 4, where
  // the real encoder writes 0. Decoding shifts word 0 right by 4, leaving 60 ones, and fills its
  // top four bits from the low bits of word 1. The 0x5 there supplies bits 60 to 63 as 1, 0, 1, 0,
  // and what remains of word 1 is zero from bit 64 on.
  const auto back = codec::decode<platform::BitVector>(codec::encode(raw).value()).value();
  ASSERT_EQ(back.size(), 67u);
  for (std::size_t i = 0; i < 60; ++i) EXPECT_TRUE(back.get(i)) << i;
  EXPECT_EQ(
      std::vector<bool>({back.get(60), back.get(61), back.get(62), back.get(63), back.get(64)}),
      (std::vector<bool>{true, false, true, false, false}));
}

TEST(SlabShapes, MalformedBitVectorsAreRefused) {
  const std::string order(slab_shapes::kBitOrder);
  struct Case {
    const char* why;
    RawBits raw;
  };
  // Each entry breaks one condition and keeps the others. First bit 64 comes with two words and no
  // bits, so only the limit on the first bit can refuse it. With first bit 1, one word has room
  // for 63 bits, not 64. The largest count with no words shows that the room check does not wrap.
  const Case cases[] = {
      {"another order text", {"msb-first-u64-words", {64, 0}, 1, {1}}},
      {"a 32-bit word", {order, {32, 0}, 1, {1}}},
      {"first bit 64", {order, {64, 64}, 0, {0, 0}}},
      {"more bits than words", {order, {64, 0}, 65, {1}}},
      {"more bits than words after the first bit", {order, {64, 1}, 64, {1}}},
      {"bits with no words", {order, {64, 0}, std::numeric_limits<std::uint64_t>::max(), {}}},
  };
  for (const Case& c : cases) {
    const auto decoded = codec::decode<platform::BitVector>(codec::encode(c.raw).value());
    ASSERT_FALSE(decoded) << c.why;
    EXPECT_EQ(decoded.error().message(), codec::kCodecErrorMessage) << c.why;
  }
}

// Builds a populated table with a column of each of the six types, and a second table without
// columns. The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
RelationalSlabSnapshot sample_tables() {
  RelationalSlab slab;
  TableSchema every_type{{ColumnDef::make("i", SlabColumnType::Int, true),
                          ColumnDef::make("f", SlabColumnType::Float, true),
                          ColumnDef::make("s", SlabColumnType::String, true),
                          ColumnDef::make("b", SlabColumnType::Bool, true),
                          ColumnDef::make("y", SlabColumnType::Bytes, true),
                          ColumnDef::make("j", SlabColumnType::Json, false)},
                         "kept"};
  EXPECT_TRUE(slab.create_table("every", std::move(every_type)));
  EXPECT_TRUE(
      slab.insert("every", {V::of_int(-3), V::of_float(0.25), V::of_string("é"), V::of_bool(true),
                            V::of_bytes({0, 255}), V::of_json("{\"a\":1}")}));
  // The Json column is the one declared not nullable, so this row gives it a value while every
  // other cell is null.
  EXPECT_TRUE(slab.insert("every", {V::of_null(), V::of_null(), V::of_null(), V::of_null(),
                                    V::of_null(), V::of_json("[]")}));
  // With the two rows above this makes 72 rows, more than one 64-bit word can cover, so the bit
  // vectors of the table need a second word.
  for (int i = 0; i < 70; ++i) {
    EXPECT_TRUE(
        slab.insert("every", {V::of_int(i), V::of_float(i), V::of_string(""),
                              V::of_bool(i % 2 == 0), V::of_bytes({}), V::of_json("null")}));
  }
  EXPECT_TRUE(slab.delete_row("every", 5));
  EXPECT_TRUE(slab.create_table("empty", TableSchema{}));
  RelationalSlabSnapshot tables = slab.snapshot();
  // The index entry is put into the snapshot by hand, so that the int_indexes field is not empty
  // in the round trip. It maps the value -3 of column "i" to row 0, where that value was inserted.
  tables.at("every").int_indexes["i"][-3] = {0};
  return tables;
}

TEST(SlabShapes, TablesRoundTrip) {
  const RelationalSlabSnapshot tables = sample_tables();
  const auto bytes = codec::encode(tables).value();
  const auto back = codec::decode<RelationalSlabSnapshot>(bytes).value();
  EXPECT_EQ(back, tables);
  // Encoding the decoded tables again must give the same bytes, which would also reveal a
  // difference that the equality operator does not look at.
  EXPECT_EQ(codec::encode(back).value(), bytes);
  EXPECT_TRUE(codec::decode<RelationalSlabSnapshot>(codec::encode(RelationalSlabSnapshot{}).value())
                  ->empty());
}

// A table whose counts claim more than its data holds would let reads run past its cells.
TEST(SlabShapes, InconsistentTablesAreRefused) {
  const TableStorage good = sample_tables().at("every");
  struct Case {
    const char* why;
    std::function<void(TableStorage&)> damage;
  };
  // Every entry damages a fresh copy of the same sound table. The short column keeps its String
  // type, so its length is what is wrong, not its kind.
  const Case cases[] = {
      {"more slots than cells", [](TableStorage& t) { t.next_row_id += 1; }},
      {"a huge slot count",
       [](TableStorage& t) { t.next_row_id = std::numeric_limits<std::uint64_t>::max(); }},
      {"a live count above the live bits", [](TableStorage& t) { t.live_count += 1; }},
      {"a short column",
       [](TableStorage& t) { t.columns[2] = ColumnStorage::make(SlabColumnType::String, 0); }},
      {"a short null mask", [](TableStorage& t) { t.null_masks[3].resize(3); }},
      {"a short live bit vector",
       [](TableStorage& t) { t.live_rows.resize(t.next_row_id - 1, true); }},
      {"a missing column", [](TableStorage& t) { t.columns.pop_back(); }},
      {"a missing null mask", [](TableStorage& t) { t.null_masks.pop_back(); }},
  };
  for (const Case& c : cases) {
    TableStorage damaged = good;
    c.damage(damaged);
    const auto decoded = codec::decode<TableStorage>(codec::encode(damaged).value());
    EXPECT_FALSE(decoded) << c.why;
  }
  // The undamaged table must still decode, otherwise the refusals above would prove nothing.
  EXPECT_TRUE(codec::decode<TableStorage>(codec::encode(good).value()));
}

TEST(SlabShapes, UnknownColumnTypesAreRefused) {
  TableStorage table =
      TableStorage::for_schema(TableSchema{{ColumnDef::make("j", SlabColumnType::Json, true)}, {}});
  const auto bytes = codec::encode(table).value();
  // The column type's variant block is the second block: a lone raw byte 05 after the name.
  const std::string golden = hex(bytes);
  // The column count, the name "j" with its length, then the type. Asserting this prefix makes
  // sure that the byte replaced below really is the type index.
  const std::string prefix =
      "01"
      "016a"
      "05";
  ASSERT_EQ(golden.substr(0, prefix.size()), prefix);
  // Json has index 5, the last of six variants, so 06 is the first index without a meaning and ff
  // the largest a byte can hold. The bytes after it stay as they were.
  for (const char* index : {"06", "ff"}) {
    auto damaged = unhex(std::string("01"
                                     "016a") +
                         index + golden.substr(prefix.size()));
    EXPECT_FALSE(codec::decode<TableStorage>(damaged)) << index;
  }
}

TEST(SlabShapes, GraphSnapshotsRoundTripAndInconsistentOnesAreRefused) {
  // Three edges exceed the merge threshold of 2. They include a self-loop on node 3, two edges
  // sharing the type "likes" and both values of the flag.
  GraphTensor tensor = GraphTensor::with_merge_threshold(2);
  tensor.add_edge(3, 1, "default", true);
  tensor.add_edge(0, 2, "likes", false);
  tensor.add_edge(3, 3, "likes", false);
  GraphTensorSnapshot snapshot = tensor.snapshot();
  TensorData record;
  record.set("w", TensorValue::of_vector({0.5f}));
  snapshot.properties.emplace("p", std::move(record));
  const auto bytes = codec::encode(snapshot).value();
  EXPECT_EQ(codec::decode<GraphTensorSnapshot>(bytes).value(), snapshot);

  // Edges are tuples of five fields: the edge count, then the columns of id, from, to,
  // type id and flag.
  const GraphTensorSnapshot one_edge{{{0, 1, 2, 0, true}}, {"default"}, 1, 2, {}};
  // With one edge each column holds a single value: id 0, from 1, to 2, type id 0 and a true flag.
  // The type id is 32 bits wide, so its zero is written as 0400 where the 64-bit id gives 0600.
  // The type names, next_edge_id 1, max_node_id 2 and an empty property map follow.
  EXPECT_EQ(hex(codec::encode(one_edge).value()),
            "01"
            "0600"
            "0601"
            "0602"
            "0400"
            "01"
            "01"
            "07"
            "64656661756c74"
            "0601"
            "0602"
            "00");

  // Counting one past the largest 64-bit node id would wrap to 0, so this snapshot must not
  // decode.
  GraphTensorSnapshot overflowing = one_edge;
  overflowing.max_node_id = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(codec::decode<GraphTensorSnapshot>(codec::encode(overflowing).value()));
}

TEST(SlabShapes, BlobLogSnapshotsRoundTripAndInconsistentOnesAreRefused) {
  // Both chunks end exactly where their segment's data ends: chunk 7 at 0 + 2 of two bytes, chunk
  // 9 at 1 + 2 of three. The round trip therefore also shows that this boundary is accepted.
  const BlobLogSnapshot snapshot{LogSegment{2, {1, 2, 3}, 64},
                                 {LogSegment{1, {4, 5}, 64}},
                                 {{7, ChunkLocation{1, 0, 2}}, {9, ChunkLocation{2, 1, 2}}},
                                 64};
  const auto bytes = codec::encode(snapshot).value();
  EXPECT_EQ(codec::decode<BlobLogSnapshot>(bytes).value(), snapshot);

  // A new log: active (id, no data, capacity), no segments, no chunks, the segment size.
  const BlobLogSnapshot fresh{LogSegment{0, {}, 67'108'864}, {}, {}, 67'108'864};
  // The segment size 67'108'864 is 0x04000000, written least significant byte first after the
  // leading 02.
  EXPECT_EQ(hex(codec::encode(fresh).value()),
            "0600"
            "00"
            "0200000004"
            "00"
            "00"
            "0200000004");

  // Chunk 9 now ends at 1 + 3 = 4 in a segment holding three bytes. The capacity of 64 would still
  // cover it, so the limit has to be the data present.
  BlobLogSnapshot past_its_data = snapshot;
  past_its_data.chunks[9].length = 3;
  EXPECT_FALSE(codec::decode<BlobLogSnapshot>(codec::encode(past_its_data).value()));
}

}  // namespace
}  // namespace quorvel::tensor_store

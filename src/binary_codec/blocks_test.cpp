#include "binary_codec/blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "binary_codec/testing.hpp"

namespace quorvel::binary_codec::detail {
namespace {

using test::hex;
using test::unhex;

// Byte blocks, one row per packing and per choice between plain and offset packing.
TEST(ByteBlock, PackingsAndOffsets) {
  struct Case {
    std::vector<std::uint8_t> values;
    bool is_signed;
    const char* hex;
  };
  const Case cases[] = {
      {{}, false, ""},
      {{255, 0}, false, "ff00"},                            // two values: raw, no header
      {{0, 1, 1}, false, "0a06"},                           // packing 5 (bits)
      {{15, 0, 7}, false, "020f07"},                        // packing 1 (base 16)
      {{0, 1, 2, 3, 4, 5}, false, "044ecf"},                // packing 2 (base 6)
      {{3, 0, 1, 2, 3}, false, "069303"},                   // packing 3 (base 4)
      {{2, 1, 0, 2, 1, 1}, false, "088c01"},                // packing 4 (base 3)
      {{200, 201, 202, 203, 204, 205}, false, "03c84ecf"},  // offset 200, packing 2
      {{200, 201, 202, 203, 204}, false, "00c8c9cacbcc"},   // five values: never offset
      {{7, 8, 7, 8, 8, 7}, false, "09071a"},                // offset 7, packing 5
      // Signed comparisons: the minimum is -3, so the plain packing is 0 and the offset
      // packing covers the range 5. Unsigned, the same bytes span 0..255 and stay raw.
      {{0xfd, 0xfe, 0xff, 0, 1, 2}, true, "03fd4ecf"},
      {{0xfd, 0xfe, 0xff, 0, 1, 2}, false, "00fdfeff000102"},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_byte_block(c.values, c.is_signed, out);
    EXPECT_EQ(hex(out), c.hex);
    Input in(out);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(read_byte_block(in, c.values.size(), back)) << c.hex;
    EXPECT_EQ(back, c.values) << c.hex;
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(ByteBlock, ReaderTakesDigitsModuloTheBase) {
  // Header 4 (base 6, three digits a byte): 0xff = 255 = 3 + 6·0 + 36·7, and 7 mod 6 = 1.
  Bytes bytes = unhex("04ff");
  Input in(bytes);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(read_byte_block(in, 3, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 0, 1}));
}

TEST(IntegerBlock, LevelsOffsetsAndRawForms) {
  struct Case {
    std::vector<std::uint64_t> values;  // bit patterns at the width
    unsigned width;
    bool is_signed;
    const char* hex;
  };
  const Case cases[] = {
      {{5}, 64, false, "0605"},
      {{5}, 32, false, "0405"},
      {{5}, 16, false, "0500"},  // a single 16-bit value is raw
      {{0xffffffffffffffff}, 64, true, "00ffffffffffffffff"},
      {{300, 301}, 32, false, "022c012d01"},
      {{0x12345}, 32, false, "0045230100"},
      {{1000, 1001, 1002, 1003, 1004, 1005}, 64, false, "05e803000000000000044ecf"},
      {{0xfffffffffffffffd, 0xfffffffffffffffe, 0xffffffffffffffff, 0, 1, 2},
       64,
       true,
       "05fdffffffffffffff044ecf"},
      {{0xfffd, 0xfffe, 0xffff, 0, 1, 2}, 16, true, "01fdff044ecf"},
      // Five values are never offset, however close they lie.
      {{1000, 1001, 1002, 1003, 1004}, 64, false, "04e803e903ea03eb03ec03"},
      // Offsetting pays one level: from 32 bits (70000..) down to 16.
      {{70000, 70001, 70002, 70003, 70004, 80000}, 32, false, "0170110100000001000200030004001027"},
      // The 8-bit level packs its bytes unsigned, even in a signed block: 120..130 become an
      // offset byte block (header 1, offset 0x78, base 16).
      {{120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130}, 64, true, "06017810325476980a"},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_int_block(c.values, c.width, c.is_signed, out);
    EXPECT_EQ(hex(out), c.hex);
    Input in(out);
    std::vector<std::uint64_t> back;
    ASSERT_TRUE(read_int_block(in, c.values.size(), c.width, back)) << c.hex;
    EXPECT_EQ(back, c.values) << c.hex;
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(IntegerBlock, HundredTwentyEightBits) {
  const uint128 big = (uint128{1} << 100) + 7;
  struct Case {
    std::vector<uint128> values;
    bool is_signed;
    const char* hex;
  };
  const Case cases[] = {
      {{5}, false, "0805"},
      {{~uint128{0}}, true, "00ffffffffffffffffffffffffffffffff"},
      {{big}, false, "0007000000000000000000000010000000"},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_int128_block(c.values, c.is_signed, out);
    EXPECT_EQ(hex(out), c.hex);
    Input in(out);
    std::vector<uint128> back;
    ASSERT_TRUE(read_int128_block(in, c.values.size(), back));
    EXPECT_TRUE(back == c.values) << c.hex;
  }
}

// Random columns of every width and of ranges around each level and packing boundary read
// back exactly, with and without signed comparisons.
TEST(IntegerBlock, RandomColumnsRoundTrip) {
  std::mt19937_64 rng(42);
  for (unsigned width : {16u, 32u, 64u}) {
    const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    for (int round = 0; round < 400; ++round) {
      const std::size_t n = rng() % 40;
      const unsigned span_bits = rng() % (width + 1);
      const std::uint64_t base = rng();
      std::vector<std::uint64_t> values(n);
      for (auto& v : values) {
        const std::uint64_t delta =
            span_bits == 64 ? rng() : rng() & ((std::uint64_t{1} << span_bits) - 1);
        v = (base + delta) & mask;
      }
      const bool is_signed = rng() & 1;
      Bytes out;
      write_int_block(values, width, is_signed, out);
      Input in(out);
      std::vector<std::uint64_t> back;
      ASSERT_TRUE(read_int_block(in, n, width, back));
      ASSERT_EQ(back, values) << "width " << width << " n " << n;
      ASSERT_EQ(in.remaining(), 0u);
    }
  }
}

TEST(ByteBlock, RandomColumnsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = rng() % 30;
    const unsigned range = rng() % 20 == 0 ? 256 : rng() % 17;
    const std::uint8_t base = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> values(n);
    for (auto& v : values) v = static_cast<std::uint8_t>(base + (range ? rng() % range : 0));
    Bytes out;
    write_byte_block(values, rng() & 1, out);
    Input in(out);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(read_byte_block(in, n, back));
    ASSERT_EQ(back, values);
    ASSERT_EQ(in.remaining(), 0u);
  }
}

TEST(LengthBlock, ShortAndLongLengths) {
  struct Case {
    std::vector<std::uint64_t> lengths;
    const char* hex;
  };
  const Case cases[] = {
      {{3}, "03"},        {{300}, "ff042c01"},
      {{255}, "ff06ff"},  // 255 is already a long length
      {{254, 0}, "fe00"}, {{1, 255, 2, 256}, "0001ff02ff04ff000001"},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_length_block(c.lengths, out);
    EXPECT_EQ(hex(out), c.hex);
    Input in(out);
    std::vector<std::uint64_t> back;
    std::uint64_t total = 0;
    ASSERT_TRUE(read_length_block(in, c.lengths.size(), back, total)) << c.hex;
    EXPECT_EQ(back, c.lengths);
    std::uint64_t sum = 0;
    for (auto l : c.lengths) sum += l;
    EXPECT_EQ(total, sum);
  }
}

TEST(LengthBlock, RefusesOverflowAndOversizedTotals) {
  struct Case {
    const char* hex;
    std::uint64_t n;
    bool ok;
  };
  const Case cases[] = {
      // One long length of 2^51 − 2: the largest total allowed.
      {"ff00feffffffffff0700", 1, true},
      {"ff00ffffffffffff0700", 1, false},  // 2^51 − 1
      // Two lengths of 2^63 each overflow 64 bits when added.
      {"ffff0000000000000000800000000000000080", 2, false},
  };
  for (const Case& c : cases) {
    Bytes bytes = unhex(c.hex);
    Input in(bytes);
    std::vector<std::uint64_t> lengths;
    std::uint64_t total = 0;
    EXPECT_EQ(read_length_block(in, c.n, lengths, total), c.ok) << c.hex;
  }
}

TEST(Blocks, ReadersRefuseBadHeadersAndShortInput) {
  std::vector<std::uint8_t> bytes_out;
  std::vector<std::uint64_t> words_out;
  struct Case {
    const char* name;
    const char* hex;
    bool (*read)(Input&, std::vector<std::uint8_t>&, std::vector<std::uint64_t>&);
  };
  const Case cases[] = {
      {"byte header 12 (packing 6)", "0c00",
       [](Input& in, auto& b, auto&) { return read_byte_block(in, 3, b); }},
      {"byte header 11 (packing 6, offset)", "0b0000",
       [](Input& in, auto& b, auto&) { return read_byte_block(in, 3, b); }},
      {"packed bytes missing", "0a",
       [](Input& in, auto& b, auto&) { return read_byte_block(in, 3, b); }},
      {"raw bytes missing", "01",
       [](Input& in, auto& b, auto&) { return read_byte_block(in, 2, b); }},
      {"64-bit level 4", "0805",
       [](Input& in, auto&, auto& w) { return read_int_block(in, 1, 64, w); }},
      {"64-bit level 4, odd header", "07",
       [](Input& in, auto&, auto& w) { return read_int_block(in, 1, 64, w); }},
      {"32-bit level 3", "0605",
       [](Input& in, auto&, auto& w) { return read_int_block(in, 1, 32, w); }},
      {"16-bit level 2", "040506",
       [](Input& in, auto&, auto& w) { return read_int_block(in, 2, 16, w); }},
      {"offset cut short", "05e803",
       [](Input& in, auto&, auto& w) { return read_int_block(in, 6, 64, w); }},
      {"raw 16-bit value cut short", "05",
       [](Input& in, auto&, auto& w) { return read_int_block(in, 1, 16, w); }},
      {"bits missing", "ff", [](Input& in, auto& b, auto&) { return read_bit_block(in, 9, b); }},
      {"floats missing", "0000803f",
       [](Input& in, auto&, auto&) {
         const std::uint8_t* block;
         return read_f32_block(in, 2, block);
       }},
      // A huge declared count is refused by the size check, before any room is made.
      {"huge count", "00",
       [](Input& in, auto&, auto& w) { return read_int_block(in, std::uint64_t{1} << 50, 64, w); }},
      {"huge byte count", "0a00",
       [](Input& in, auto& b, auto&) { return read_byte_block(in, std::uint64_t{1} << 50, b); }},
  };
  for (const Case& c : cases) {
    Bytes bytes = unhex(c.hex);
    Input in(bytes);
    EXPECT_FALSE(c.read(in, bytes_out, words_out)) << c.name;
  }
}

// Runs of values read in bulk are the values read one by one, with the shuffles and without,
// for every start and length over blocks of several sizes: the shuffled path reads past the
// twelve low bytes it uses and must fall back before that leaves the block.
TEST(FloatBlock, BulkReadsEqualSingleReads) {
  std::mt19937 random(11);
  for (std::uint64_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 13u, 64u, 67u}) {
    std::vector<std::uint8_t> patterns(4 * n);
    for (std::uint8_t& byte : patterns) byte = static_cast<std::uint8_t>(random());
    Bytes block;
    write_f32_block(patterns, block);
    ASSERT_EQ(block.size(), 4 * n);
    for (bool shuffles : {true, false}) {
      const bool former = TEST_allow_f32_shuffles(shuffles);
      for (std::uint64_t first = 0; first <= n; ++first) {
        for (std::uint64_t count = 0; first + count <= n; ++count) {
          std::vector<float> bulk(count);
          f32_block_values(block.data(), n, first, bulk.data(), count);
          for (std::uint64_t i = 0; i < count; ++i) {
            const float single = f32_block_value(block.data(), n, first + i);
            ASSERT_EQ(std::memcmp(&bulk[i], &single, 4), 0)
                << "n " << n << " first " << first << " count " << count << " shuffles "
                << shuffles;
            ASSERT_EQ(std::memcmp(&bulk[i], &patterns[4 * (first + i)], 4), 0);
          }
        }
      }
      TEST_allow_f32_shuffles(former);
    }
  }
}

TEST(StringColumn, ValidTextAndCharacterBoundaries) {
  const std::uint64_t one[] = {1};
  const std::uint64_t two[] = {2};
  const std::uint64_t split[] = {1, 1};
  EXPECT_TRUE(valid_string_column("\xc3\xa9", two));
  EXPECT_FALSE(
      valid_string_column("\xc3\xa9", split));     // valid text, but a string ends mid-character
  EXPECT_FALSE(valid_string_column("\xc3", one));  // text ends mid-character
  EXPECT_FALSE(valid_string_column("\xff", one));
  EXPECT_FALSE(
      valid_string_column("\xed\xa0\x80", std::span<const std::uint64_t>()));  // a surrogate
  EXPECT_TRUE(valid_string_column("plain ascii text, long enough for whole words",
                                  std::span<const std::uint64_t>()));
  EXPECT_FALSE(
      valid_string_column("plain ascii text\x80 long enough", std::span<const std::uint64_t>()));
}

}  // namespace
}  // namespace quorvel::binary_codec::detail

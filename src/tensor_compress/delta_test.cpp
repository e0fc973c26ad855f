/*
 * Checks the delta and varint coders in both directions, then run-length decoding. Tables of fixed
 * byte strings pin the wire format, including input that ends early or runs past 64 bits. Random
 * bytes then compare the one-pass id decoder with varint_decode followed by delta_decode, which
 * serve as its reference. A change to read_number reaches both sides of that comparison, so only
 * the fixed tables can reveal a changed meaning there.
 */
#include "tensor_compress/delta.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "binary_codec/testing.hpp"
#include "tensor_compress/rle.hpp"

namespace quorvel::tensor_compress {
namespace {

using binary_codec::test::hex;
using binary_codec::test::unhex;
using Ids = std::vector<std::uint64_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Varint, EncodesLowGroupFirst) {
  struct Case {
    Ids values;
    const char* hex;
  };
  // 300 is 2 * 128 + 44: the low group 44 (0x2c) goes first with the high bit set, giving ac, then
  // 02. kMax needs ten bytes, nine with 7 bits each and a last one for bit 63.
  const Case cases[] = {
      {{}, ""},
      {{0}, "00"},
      {{127}, "7f"},
      {{128}, "8001"},
      {{300}, "ac02"},
      {{1, 300, 0}, "01ac0200"},
      {{kMax}, "ffffffffffffffffff01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(delta::varint_encode(c.values)), c.hex);
    EXPECT_EQ(delta::varint_decode(unhex(c.hex)), c.values) << c.hex;
  }
}

TEST(Varint, DecodingNeverFails) {
  struct Case {
    const char* hex;
    Ids values;
    const char* why;
  };
  // Nine ff bytes fill bits 0 to 62. A tenth byte 7f is shifted by 63, so just its lowest bit
  // survives and the result is still kMax.
  const Case cases[] = {
      {"ac", {}, "an unfinished number is dropped"},
      {"ac02ac", {300}, "only the unfinished tail is dropped"},
      {"ffffffffffffffffff7f", {kMax}, "bits past 64 are lost"},
      {"ffffffffffffffffffff7f05",
       {kMax, 5},
       "past 63 bits of shift the final byte only ends the number"},
      {"80808080808080808080808001", {0}, "further continued bytes are skipped"},
  };
  for (const Case& c : cases) EXPECT_EQ(delta::varint_decode(unhex(c.hex)), c.values) << c.why;
}

TEST(Delta, DifferencesAndSaturatingSums) {
  EXPECT_EQ(delta::delta_encode(Ids{}), Ids{});
  EXPECT_EQ(delta::delta_encode(Ids{5, 7, 7, 100}), (Ids{5, 2, 0, 93}));
  EXPECT_EQ(delta::delta_encode(Ids{3, 1, 2}), (Ids{3, 0, 1}));  // a decreasing step is stored as 0
  EXPECT_EQ(delta::delta_decode(Ids{3, 0, 1}), (Ids{3, 3, 4}));
  EXPECT_EQ(delta::delta_decode(Ids{kMax, 5}), (Ids{kMax, kMax}));
  EXPECT_EQ(delta::delta_decode(Ids{}), Ids{});
}

TEST(Delta, AscendingIdListsRoundTrip) {
  // Covers equal neighbours (gap 0), the largest possible gap, and gaps above 16383, which leave
  // the short path of decompress_ids_into for read_number.
  const Ids cases[] = {
      {}, {0}, {1, 1, 2, 3, 5, 8, 13}, {0, kMax}, {1000, 1001, 1 << 20, std::uint64_t{1} << 40}};
  for (const Ids& ids : cases) EXPECT_EQ(delta::decompress_ids(delta::compress_ids(ids)), ids);
  EXPECT_EQ(hex(delta::compress_ids(Ids{1, 2, 2, 10})), "01010008");
}

// The one-pass decoder must read any bytes, malformed ones included (long continued runs, an
// unfinished last number, sums past 2^64), exactly as the two steps do.
TEST(Delta, OnePassDecodingEqualsTheTwoSteps) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 gen(3);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> bytes(gen() % 40);
    const unsigned continued_share = gen() % 4;  // from no continued bytes to mostly continued
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(gen() & 0x7F);
      if (gen() % 4 < continued_share) b |= 0x80;
    }
    const Ids expected = delta::delta_decode(delta::varint_decode(bytes));
    EXPECT_EQ(delta::decompress_ids(bytes), expected) << hex(bytes);
    // The earlier elements must stay, and the sum must start from the first decoded number, not
    // continue from 8.
    Ids appended = {7, 8};
    delta::decompress_ids_into(bytes, appended);
    Ids want = {7, 8};
    want.insert(want.end(), expected.begin(), expected.end());
    EXPECT_EQ(appended, want) << hex(bytes);
  }
}

TEST(Rle, DecodesRunsOfTheShorterList) {
  using Values = std::vector<std::int64_t>;
  struct Case {
    RleEncoded encoded;
    std::optional<std::vector<std::int64_t>> decoded;
  };
  // Values and run lengths pair up by index, so the 5 in the first case and the 6 in the second
  // have no partner and add nothing.
  const Case cases[] = {
      {{{7, 9}, {2, 0, 5}}, Values{7, 7}},
      {{{-1, 4, 6}, {1, 3}}, Values{-1, 4, 4, 4}},
      {{{}, {4000000000u}}, Values{}},  // a run without a value costs nothing
      {{{}, {}}, Values{}},
      // 2^24 + 1 values from a few bytes of input.
      {{{1, 2, 3}, {1u << 23, 1u << 23, 1}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rle::rle_decode(c.encoded), c.decoded);
}

}  // namespace
}  // namespace quorvel::tensor_compress

/*
 * Checks bits through the stored words as well as through get(), so a misplaced bit or one left
 * past the end shows up. The sizes used cross word boundaries.
 */
#include "platform/text/bit_vector.hpp"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(BitVector, LeastSignificantBitFirst) {
  BitVector v(130);
  v.set(0, true);
  v.set(65, true);
  v.set(129, true);
  ASSERT_EQ(v.words().size(), 3u);
  EXPECT_EQ(v.words()[0], 1u);
  EXPECT_EQ(v.words()[1], 2u);
  EXPECT_EQ(v.words()[2], 2u);
  EXPECT_TRUE(v.get(65));
  EXPECT_FALSE(v.get(64));
  EXPECT_EQ(v.count_ones(), 3u);
  v.set(65, false);
  EXPECT_EQ(v.words()[1], 0u);
}

TEST(BitVector, BitsPastTheEndStayZero) {
  BitVector ones(70, true);
  EXPECT_EQ(ones.words()[1], 0x3fu);
  EXPECT_EQ(ones.count_ones(), 70u);

  // Dropping bits 66 to 69 turns 0x3f into 0x3; the growth after it sets bits 66 and 67, giving
  // 0xf.
  ones.resize(66);
  EXPECT_EQ(ones.words()[1], 0x3u);
  ones.resize(68, true);
  EXPECT_EQ(ones.words()[1], 0xfu);
  ones.resize(200, false);
  EXPECT_EQ(ones.count_ones(), 68u);

  BitVector w = BitVector::from_words({~0ULL, ~0ULL}, 65);
  EXPECT_EQ(w.words()[1], 1u);
  EXPECT_EQ(w.count_ones(), 65u);
}

TEST(BitVector, PushBackAcrossWords) {
  BitVector v;
  for (int i = 0; i < 200; ++i) v.push_back(i % 3 == 0);
  EXPECT_EQ(v.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(v.get(i), i % 3 == 0) << i;
  // Multiples of 3 from 0 to 198 number 198 / 3 + 1 = 67.
  EXPECT_EQ(v.count_ones(), 67u);
}

}  // namespace
}  // namespace quorvel::platform

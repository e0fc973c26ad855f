#include "platform/crypto/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform {
namespace {

TEST(SipHash13, KnownValues) {
  // A string hashes as its bytes followed by 0xFF.
  EXPECT_EQ(siphash13_str("abc"), 0xef09e0f4895a251dULL);
  // Bytes hash as their length (u64, little-endian) followed by the bytes.
  SipHasher13 h;
  h.write_u64_le(3);
  h.write("abc");
  EXPECT_EQ(h.finish(), 0x4aa3e4b34416e6c9ULL);
}

TEST(SipHash13, ShardChoiceOfKnownKeys) {
  // The store picks a shard by the low four bits of the string hash.
  EXPECT_EQ(siphash13_str("") & 0x0f, 15u);
  EXPECT_EQ(siphash13_str("abc") & 0x0f, 13u);
  EXPECT_EQ(siphash13_str("node:1") & 0x0f, 14u);
}

TEST(SipHash13, PiecewiseEqualsWhole) {
  std::string message;
  for (int i = 0; i < 40; ++i) message.push_back(char(i * 7 + 1));
  for (std::size_t len = 0; len <= message.size(); ++len) {
    std::string_view whole(message.data(), len);
    for (std::size_t cut = 0; cut <= len; ++cut) {
      SipHasher13 h;
      h.write(whole.substr(0, cut));
      h.write(whole.substr(cut));
      ASSERT_EQ(h.finish(), siphash13(whole)) << "len " << len << " cut " << cut;
    }
  }
}

TEST(SipHash13, FinishDoesNotConsume) {
  SipHasher13 h;
  h.write("abcdefghij");
  std::uint64_t first = h.finish();
  EXPECT_EQ(h.finish(), first);
  h.write("k");
  EXPECT_EQ(h.finish(), siphash13(std::string_view("abcdefghijk")));
}

}  // namespace
}  // namespace quorvel::platform

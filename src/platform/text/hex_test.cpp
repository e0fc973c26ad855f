/*
 * Checks that encoding and decoding undo each other and that malformed text is refused.
 */
#include "platform/text/hex.hpp"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  // The explicit length matters: a plain C string would end at the leading zero byte.
  std::string raw("\x00\x01\xab\xff\x10", 5);
  EXPECT_EQ(hex_encode(raw), "0001abff10");
  auto back = hex_decode("0001ABff10");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), raw);
  EXPECT_EQ(hex_encode(*back), "0001abff10");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

}  // namespace
}  // namespace quorvel::platform

#pragma once

// Helpers for the codec's tests and for every test that pins encoded bytes: golden vectors
// are written as hex text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "binary_codec/binary_codec.hpp"
#include "platform/text/hex.hpp"

namespace quorvel::binary_codec::test {

inline std::string hex(const Bytes& bytes) { return platform::hex_encode(bytes); }

// The bytes a hex text spells; a malformed text fails the calling test.
inline Bytes unhex(std::string_view text) {
  auto raw = platform::hex_decode(text);
  EXPECT_TRUE(raw) << text;
  return raw.value_or(Bytes{});
}

}  // namespace quorvel::binary_codec::test

#pragma once

// Helpers shared by the tests of every component.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform::test {

// `piece` written `times` times in a row: repeat("ab", 3) is "ababab".
inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace quorvel::platform::test

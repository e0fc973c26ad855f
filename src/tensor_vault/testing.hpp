#pragma once

// Small helpers shared by the vault's tests.

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_vault/cipher.hpp"

namespace quorvel::tensor_vault::testing {

// 00 01 02 ... 1f, offset by `start`.
inline Key32 counting_key(std::uint8_t start = 0) {
  Key32 key{};
  std::iota(key.begin(), key.end(), start);
  return key;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace quorvel::tensor_vault::testing

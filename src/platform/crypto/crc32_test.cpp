#include "platform/crypto/crc32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::platform {
namespace {

// The checksum bit by bit, from the definition (reflected polynomial 0xEDB88320).
std::uint32_t reference_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32, KnownValuesAndLongInputsInPieces) {
  constexpr std::string_view kCheck = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(kCheck.data()), kCheck.size())),
            0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  // Lengths around the pieces that are checksummed side by side and combined.
  std::uint64_t state = 1;
  std::vector<std::uint8_t> bytes((std::size_t{12} << 20) + 3);
  for (std::uint8_t& b : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<std::uint8_t>(state >> 56);
  }
  for (const std::size_t n : {std::size_t{8} << 20, (std::size_t{8} << 20) + 1, bytes.size()}) {
    const std::span<const std::uint8_t> part(bytes.data(), n);
    EXPECT_EQ(crc32(part), reference_crc32(part)) << n;
  }
}

}  // namespace
}  // namespace quorvel::platform

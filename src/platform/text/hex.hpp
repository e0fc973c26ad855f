#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::span<const std::byte> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts upper and lower case; nothing for an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace quorvel::platform

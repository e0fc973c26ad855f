#pragma once

#include <cstdint>
#include <span>

namespace quorvel::platform {

// The CRC-32 of `bytes` (the polynomial of zlib, gzip and PNG; crc32 of "123456789" is
// 0xCBF43926), the checksum of the write-ahead log's records and of compressed snapshot files.
// Long inputs are checksummed in pieces side by side on the shared pool and the pieces'
// checksums combined, which gives the same value as one pass. Thread-safe.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::platform

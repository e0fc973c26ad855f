#include "platform/crypto/crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "platform/parallel.hpp"

namespace quorvel::platform {
namespace {

// Pieces checksummed by one task; below two of them one pass is as quick.
constexpr std::size_t kPiece = std::size_t{4} << 20;

std::uint32_t crc32_sequential(std::span<const std::uint8_t> bytes) {
  // zlib takes lengths as uInt, so long inputs go in pieces.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 * kPiece) return crc32_sequential(bytes);
  const std::size_t pieces = (bytes.size() + kPiece - 1) / kPiece;
  const std::vector<std::uint32_t> parts = parallel::map_indexed(pieces, [&](std::size_t i) {
    return crc32_sequential(bytes.subspan(i * kPiece, std::min(kPiece, bytes.size() - i * kPiece)));
  });
  uLong crc = parts[0];
  for (std::size_t i = 1; i < pieces; ++i) {
    const std::size_t length = std::min(kPiece, bytes.size() - i * kPiece);
    crc = ::crc32_combine(crc, parts[i], static_cast<z_off_t>(length));
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace quorvel::platform

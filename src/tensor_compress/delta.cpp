#include "tensor_compress/delta.hpp"

#include <cstddef>
#include <limits>

namespace quorvel::tensor_compress::delta {
namespace {

constexpr std::uint8_t kContinue = 0x80;
constexpr std::uint8_t kGroup = 0x7F;
constexpr unsigned kLastShift = 63;

// Reads the number that starts at bytes[i] and moves i past it; false, with i at the end,
// when the bytes end before the number does. Groups past 64 bits are lost: once the shift has
// passed 63, continued bytes are skipped and the final byte adds nothing.
bool read_number(std::span<const std::uint8_t> bytes, std::size_t& i, std::uint64_t& value) {
  value = 0;
  unsigned shift = 0;
  while (i < bytes.size()) {
    const std::uint8_t byte = bytes[i++];
    const bool more = (byte & kContinue) != 0;
    if (shift <= kLastShift) {
      value |= static_cast<std::uint64_t>(byte & kGroup) << shift;
      if (more) {
        shift += 7;
        continue;
      }
    } else if (more) {
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint64_t> delta_encode(std::span<const std::uint64_t> values) {
  std::vector<std::uint64_t> deltas;
  deltas.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i == 0)
      deltas.push_back(values[0]);
    else
      deltas.push_back(values[i] >= values[i - 1] ? values[i] - values[i - 1] : 0);
  }
  return deltas;
}

std::vector<std::uint64_t> delta_decode(std::span<const std::uint64_t> deltas) {
  std::vector<std::uint64_t> values;
  values.reserve(deltas.size());
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    if (i == 0)
      running = deltas[0];
    else if (__builtin_add_overflow(running, deltas[i], &running))
      running = std::numeric_limits<std::uint64_t>::max();
    values.push_back(running);
  }
  return values;
}

std::vector<std::uint8_t> varint_encode(std::span<const std::uint64_t> values) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(values.size() * 2);
  for (std::uint64_t value : values) {
    while (value >= kContinue) {
      bytes.push_back(static_cast<std::uint8_t>((value & kGroup) | kContinue));
      value >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::vector<std::uint64_t> varint_decode(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint64_t> values;
  std::size_t i = 0;
  std::uint64_t value = 0;
  while (read_number(bytes, i, value)) values.push_back(value);
  return values;
}

std::vector<std::uint8_t> compress_ids(std::span<const std::uint64_t> ids) {
  return varint_encode(delta_encode(ids));
}

std::vector<std::uint64_t> decompress_ids(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint64_t> ids;
  decompress_ids_into(bytes, ids);
  return ids;
}

void decompress_ids_into(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& out) {
  // At most one number per byte: write into room made up front, then trim, so the loop does
  // no capacity checks. Numbers of one or two bytes (every gap below 16384) take a short path.
  const std::size_t base = out.size();
  out.resize(base + bytes.size());
  std::uint64_t* next = out.data() + base;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::uint64_t running = 0;
  bool first = true;
  while (i < n) {
    std::uint64_t value = 0;
    const std::uint8_t b0 = bytes[i];
    if ((b0 & kContinue) == 0) {
      value = b0;
      i += 1;
    } else if (i + 1 < n && (bytes[i + 1] & kContinue) == 0) {
      value =
          static_cast<std::uint64_t>(b0 & kGroup) | (static_cast<std::uint64_t>(bytes[i + 1]) << 7);
      i += 2;
    } else if (!read_number(bytes, i, value)) {
      break;
    }
    if (first)
      running = value;
    else if (__builtin_add_overflow(running, value, &running))
      running = std::numeric_limits<std::uint64_t>::max();
    first = false;
    *next++ = running;
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
}

}  // namespace quorvel::tensor_compress::delta

#include "tensor_compress/delta.hpp"

#include <cstddef>
#include <limits>

namespace quorvel::tensor_compress::delta {
namespace {

constexpr std::uint8_t kContinue = 0x80;
constexpr std::uint8_t kGroup = 0x7F;
constexpr unsigned kLastShift = 63;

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
  std::uint64_t accumulator = 0;
  unsigned shift = 0;
  for (std::uint8_t byte : bytes) {
    const bool more = (byte & kContinue) != 0;
    if (shift <= kLastShift) {
      accumulator |= static_cast<std::uint64_t>(byte & kGroup) << shift;
      if (more) {
        shift += 7;
        continue;
      }
    } else if (more) {
      continue;
    }
    values.push_back(accumulator);
    accumulator = 0;
    shift = 0;
  }
  return values;
}

std::vector<std::uint8_t> compress_ids(std::span<const std::uint64_t> ids) {
  return varint_encode(delta_encode(ids));
}

std::vector<std::uint64_t> decompress_ids(std::span<const std::uint8_t> bytes) {
  return delta_decode(varint_decode(bytes));
}

}  // namespace quorvel::tensor_compress::delta

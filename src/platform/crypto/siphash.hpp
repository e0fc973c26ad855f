#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::platform {

// SipHash-1-3 under two zero keys: one compression round per 8-byte block and three
// finalisation rounds. It is the hash of keys and values across the system, and several
// stored forms (index keys, shard choice) depend on its exact output.
//
// The incremental form lets callers hash a message made of several pieces (a key's bytes
// followed by 0xFF, a length prefix followed by bytes) without building it first; feeding
// the pieces one by one gives the same result as hashing their concatenation.
class SipHasher13 {
 public:
  SipHasher13() = default;

  void write(std::span<const std::byte> bytes);
  void write(std::string_view text) { write(std::as_bytes(std::span(text.data(), text.size()))); }
  void write_u8(std::uint8_t value);
  // The eight little-endian bytes of `value`.
  void write_u64_le(std::uint64_t value);

  // The hash of everything written so far; the hasher may be written to and finished again.
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian, fewer than eight
  std::size_t ntail_ = 0;     // how many bytes `tail_` holds
  std::uint64_t length_ = 0;  // total bytes written
};

// The hash of one byte message.
std::uint64_t siphash13(std::span<const std::byte> bytes);
std::uint64_t siphash13(std::string_view text);

// The hash of a text as the system hashes strings: its bytes followed by one byte 0xFF.
std::uint64_t siphash13_str(std::string_view text);

}  // namespace quorvel::platform

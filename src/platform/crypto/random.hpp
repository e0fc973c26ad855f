#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::platform {

// Fills `out` with bytes from the operating system's secure generator. Never fails: the
// underlying call blocks until the kernel's pool is ready.
void os_random_bytes(std::span<std::byte> out);
std::uint64_t os_random_u64();

// A deterministic generator over the ChaCha20 keystream: the 32-byte seed is the key, the
// nonce is zero and the 64-bit block counter starts at 0. Words are taken little-endian in
// keystream order; a 64-bit draw is two consecutive 32-bit words, low word first, and
// `fill` continues the same stream byte by byte. The same seed always yields the same
// stream. Not thread-safe.
class ChaChaRng {
 public:
  using Seed = std::array<std::uint8_t, 32>;

  explicit ChaChaRng(const Seed& seed);
  // A generator seeded from the operating system.
  static ChaChaRng from_os();

  std::uint32_t next_u32();
  std::uint64_t next_u64();
  void fill(std::span<std::byte> out);

 private:
  void refill();

  Seed key_;
  std::uint64_t block_ = 0;                 // next keystream block to produce
  std::array<std::uint8_t, 256> buffer_{};  // four blocks of keystream
  std::size_t pos_ = sizeof(buffer_);       // next unread byte of `buffer_`
};

}  // namespace quorvel::platform

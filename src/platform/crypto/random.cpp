#include "platform/crypto/random.hpp"

#include <cstring>

#include <sodium.h>

#include "platform/crypto/sodium_init.hpp"

namespace quorvel::platform {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only when no entropy source exists.
  static const int ready = sodium_init();
  (void)ready;
}

void os_random_bytes(std::span<std::byte> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint64_t os_random_u64() {
  std::uint64_t v;
  os_random_bytes(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

ChaChaRng::ChaChaRng(const Seed& seed) : key_(seed) { ensure_sodium(); }

ChaChaRng ChaChaRng::from_os() {
  Seed seed;
  os_random_bytes(std::as_writable_bytes(std::span(seed)));
  return ChaChaRng(seed);
}

void ChaChaRng::refill() {
  // The keystream of the original ChaCha20 (64-bit nonce, 64-bit counter) from block
  // `block_` on; four blocks at a time.
  static constexpr std::uint8_t kZeroNonce[crypto_stream_chacha20_NONCEBYTES] = {};
  std::memset(buffer_.data(), 0, buffer_.size());
  crypto_stream_chacha20_xor_ic(buffer_.data(), buffer_.data(), buffer_.size(), kZeroNonce, block_,
                                key_.data());
  block_ += buffer_.size() / 64;
  pos_ = 0;
}

std::uint32_t ChaChaRng::next_u32() {
  if (pos_ + 4 > buffer_.size()) refill();
  std::uint32_t v = std::uint32_t(buffer_[pos_]) | std::uint32_t(buffer_[pos_ + 1]) << 8 |
                    std::uint32_t(buffer_[pos_ + 2]) << 16 | std::uint32_t(buffer_[pos_ + 3]) << 24;
  pos_ += 4;
  return v;
}

std::uint64_t ChaChaRng::next_u64() {
  std::uint64_t lo = next_u32();
  std::uint64_t hi = next_u32();
  return hi << 32 | lo;
}

void ChaChaRng::fill(std::span<std::byte> out) {
  for (std::byte& b : out) {
    if (pos_ == buffer_.size()) refill();
    b = std::byte(buffer_[pos_++]);
  }
}

}  // namespace quorvel::platform

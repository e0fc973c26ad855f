#pragma once

// The hashing, signature and random functions the chain and the cluster need, with the
// signatures of the platform's crypto layer, so that switching over is one include.

#include <array>
#include <cstdint>
#include <span>

namespace quorvel::platform::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256: update any number of times, then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 32> finish();

 private:
  void* context_;
};

std::array<std::uint8_t, 32> ed25519_public_key(std::span<const std::uint8_t, 32> seed);
std::array<std::uint8_t, 64> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                          std::span<const std::uint8_t> message);
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

void os_random(std::span<std::uint8_t> out);
std::uint64_t random_u64();
std::uint32_t random_u32();

}  // namespace quorvel::platform::crypto

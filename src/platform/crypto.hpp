#pragma once

// Cryptographic primitives over OpenSSL: SHA-256, whole and streaming, and its text form.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorvel::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

// A running SHA-256: feed bytes in order with `update`, then `finish` once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "sha256:" followed by the 64 lower-case hexadecimal digits of the digest.
std::string sha256_text(std::span<const std::uint8_t> data);
std::string sha256_text(const Sha256Digest& digest);

}  // namespace quorvel::platform::crypto

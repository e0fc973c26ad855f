#pragma once

// Cryptographic primitives over OpenSSL 3 (AES-256-GCM, SHA-256, Ed25519) and libsodium
// (BLAKE2b in every digest length, keyed or not). Every function is pure apart from the
// random ones and may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorvel::platform::crypto {

struct CryptoError {
  std::string message;
};

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// BLAKE2b with a 32-byte digest (the digest length is part of the parameter block, so this
// is not a cut BLAKE2b-512).
std::array<std::uint8_t, 32> blake2b_256(std::span<const std::uint8_t> data);
// RFC 7693 keyed BLAKE2b with a 64-byte digest; the key is at most 64 bytes.
std::array<std::uint8_t, 64> blake2b_512_keyed(std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> data);
// BLAKE2b with `digest_len` (1..64) bytes of digest, keyed when `key` is not empty.
std::vector<std::uint8_t> blake2b(std::span<const std::uint8_t> data, std::size_t digest_len,
                                  std::span<const std::uint8_t> key = {});

// AES-256-GCM: ciphertext followed by the 16-byte tag.
Result<std::vector<std::uint8_t>, CryptoError> aes256gcm_encrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad = {});
// Fails when the tag does not authenticate the ciphertext under `aad`.
Result<std::vector<std::uint8_t>, CryptoError> aes256gcm_decrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag, std::span<const std::uint8_t> aad = {});

// Compares every byte whatever the first difference; unequal lengths compare unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The operating system's secure generator.
void os_random(std::span<std::uint8_t> out);
std::uint64_t random_u64();
std::uint32_t random_u32();

}  // namespace quorvel::platform::crypto

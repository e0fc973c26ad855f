#pragma once

// Hashes, authenticated encryption, signatures and secure randomness for the services that
// store or check secrets and content addresses.
//
// Every function is safe to call from any thread at once; a `Sha256` object is not shared
// between threads without a lock. The cryptographic library stays behind this header: its
// types and headers are not seen by callers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorvel::platform::crypto {

// SHA-256 of `data` (FIPS 180-4).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// SHA-256 over data handed over in pieces; the digest equals `sha256` of the pieces joined.
//
//   Sha256 hasher;
//   hasher.update(first);
//   hasher.update(second);
//   auto digest = hasher.finish();
//
// `finish` answers the digest and starts the hasher afresh, so it can hash another text.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The text form of a SHA-256 digest: "sha256:" followed by 64 lower-case hex digits.
inline constexpr std::string_view kSha256TextPrefix = "sha256:";
std::string sha256_text(std::span<const std::uint8_t> data);
std::string sha256_text(const std::array<std::uint8_t, 32>& digest);

// BLAKE2b (RFC 7693) with a 32-byte digest: the digest length is part of the parameter block,
// so this differs from the first 32 bytes of BLAKE2b-512.
std::array<std::uint8_t, 32> blake2b_256(std::span<const std::uint8_t> data);
// BLAKE2b-512 keyed as RFC 7693 defines it (the key padded to one block and hashed first), not
// an HMAC. `key` is at most 64 bytes (an empty key gives unkeyed BLAKE2b-512); a longer key is
// a caller's mistake and throws `std::length_error`.
std::array<std::uint8_t, 64> blake2b_512_keyed(std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> data);
// BLAKE2b with a digest of `digest_len` bytes (1 to 64), unkeyed for an empty `key`, else keyed
// with a key of at most 64 bytes. Lengths outside those ranges are a caller's mistake and give
// an empty result.
std::vector<std::uint8_t> blake2b(std::span<const std::uint8_t> data, std::size_t digest_len,
                                  std::span<const std::uint8_t> key = {});

struct CryptoError {
  std::string message;
};

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. `encrypt` answers the ciphertext followed
// by the tag; `decrypt` takes that form back and fails, answering nothing of the plaintext,
// when the tag does not match (wrong key, nonce or associated data, or altered bytes) or the
// input is shorter than a tag. A nonce must never be used twice with the same key.
Result<std::vector<std::uint8_t>, CryptoError> aes256gcm_encrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad = {});
Result<std::vector<std::uint8_t>, CryptoError> aes256gcm_decrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag, std::span<const std::uint8_t> aad = {});

// Ed25519 (RFC 8032) from a 32-byte secret seed.
std::array<std::uint8_t, 32> ed25519_public_key(std::span<const std::uint8_t, 32> seed);
std::array<std::uint8_t, 64> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                          std::span<const std::uint8_t> message);
// False for a signature that does not match, and for a public key or signature that is not
// well formed.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// Equality whose time depends on the lengths only, not on where the bytes differ. Texts of
// different lengths are unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Bytes from the operating system's secure generator.
void os_random(std::span<std::uint8_t> out);
// Draws from a generator of this thread, seeded from the operating system on first use: fast,
// unpredictable to others, not reproducible.
std::uint64_t random_u64();
std::uint32_t random_u32();

}  // namespace quorvel::platform::crypto

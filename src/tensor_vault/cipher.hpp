#pragma once

// The vault's cryptography: the keyed name hash behind every record key, the value cipher
// (`Cipher`), the metadata cipher and storage ids (`Obfuscator`), and the padding of values
// to a few size classes.
//
// Byte forms:
//   Cipher::encrypt_with_aad    0x02 | AES-256-GCM ciphertext | 16-byte tag; nonce kept apart
//   Obfuscator::encrypt_metadata  12-byte nonce | ciphertext | 16-byte tag (no associated data)
//   pad_plaintext               u32 little-endian length | plaintext | random filler, exactly
//                               one of 256, 1024, 4096, 16384, 32768, 65536 bytes
//
// Every function is pure apart from drawing nonces and filler from the operating system's
// secure generator, holds no lock and may run on any thread. Errors are
// `VaultError::CryptoError` with the texts below; none of them holds plaintext.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.hpp"
#include "tensor_vault/error.hpp"

namespace quorvel::tensor_vault {

using Key32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kCipherVersion = 0x02;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxPaddedPlaintext = 65531;

// HMAC built over BLAKE2b-256 with 32-byte pads (the key's length, not the hash's block) and
// the label hashed between the inner pad and the data:
//   B256(K^0x5C | B256(K^0x36 | label | data)).
// With an empty label it is the legacy edge signature.
Digest32 hmac_hash(const Key32& key, std::span<const std::uint8_t> data, std::string_view label);

// Lower-case hex of the first `count` bytes of `bytes`.
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count);

std::span<const std::uint8_t> as_bytes(std::string_view text);

// Encrypts names and values under the value key.
class Cipher {
 public:
  struct Sealed {
    std::vector<std::uint8_t> data;  // version byte, ciphertext, tag
    Nonce nonce;
  };

  explicit Cipher(const Key32& key) : key_(key) {}

  // Fresh random nonce per call. "Encryption failed: {}" when the cipher refuses.
  Result<Sealed> encrypt_with_aad(std::span<const std::uint8_t> plaintext,
                                  std::span<const std::uint8_t> aad) const;
  // "Invalid nonce size: expected 12, got {}"; data starting with 0x02 is decrypted under
  // `aad` and never retried in the legacy form; other data (the empty included) goes to
  // `decrypt`. "Decryption failed: {}" when the tag does not authenticate.
  Result<std::vector<std::uint8_t>> decrypt_with_aad(std::span<const std::uint8_t> data,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t> aad) const;
  // The form written before the version byte: the whole data, no associated data.
  Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> data,
                                            std::span<const std::uint8_t> nonce) const;

  // True when `data` carries the version byte (decrypt_with_aad takes the current path).
  static bool is_versioned(std::span<const std::uint8_t> data) {
    return !data.empty() && data[0] == kCipherVersion;
  }

 private:
  Key32 key_;
};

// Hashes names into record keys and encrypts small metadata fields.
class Obfuscator {
 public:
  Obfuscator(const Key32& name_hash_key, const Key32& metadata_key)
      : name_hash_key_(name_hash_key), metadata_key_(metadata_key) {}

  Digest32 hmac_hash(std::span<const std::uint8_t> data, std::string_view label) const {
    return tensor_vault::hmac_hash(name_hash_key_, data, label);
  }
  // The 32 hex digits naming a secret: its "_vk:" and "vault_secret:" keys and the audit
  // records' secret id.
  std::string name_id(std::string_view name) const;
  // "_vs:" followed by 24 hex digits of hmac_hash(name | nonce, "storage_id").
  std::string generate_storage_id(std::string_view name, const Nonce& nonce) const;
  // nonce | ciphertext | tag under the metadata key; "Metadata encryption failed: {}".
  Result<std::vector<std::uint8_t>> encrypt_metadata(std::span<const std::uint8_t> plaintext) const;

 private:
  Key32 name_hash_key_;
  Key32 metadata_key_;
};

// AES-256-GCM of `plaintext` under `key` with a fresh nonce, laid out nonce | ciphertext |
// tag; the text of the cipher's failure when it refuses.
platform::Result<std::vector<std::uint8_t>, std::string> seal_with_nonce_prefix(
    const Key32& key, std::span<const std::uint8_t> plaintext);

// "Plaintext too large: {} bytes exceeds maximum 65531" above 65531 bytes.
Result<std::vector<std::uint8_t>> pad_plaintext(std::span<const std::uint8_t> plaintext);
// "Padded data too short for length prefix"; "Invalid length prefix: {} exceeds padded data
// size {}".
Result<std::vector<std::uint8_t>> unpad_plaintext(std::span<const std::uint8_t> padded);
// The bucket a plaintext of `length` bytes pads to (0 above the maximum).
std::size_t padded_size(std::size_t length);

// The text before the first "/", "default" without one.
std::string extract_namespace(std::string_view name);

// Whole seconds since the Unix epoch by the wall clock of `env`; 0 before it.
std::int64_t current_timestamp(platform::Env& env);
// Milliseconds since the Unix epoch by the wall clock of `env`; 0 before it.
std::int64_t current_millis(platform::Env& env);

std::array<std::uint8_t, 8> le_bytes(std::uint64_t value);

}  // namespace quorvel::tensor_vault

/*
 * Turns names into keyed hashes, encrypts values and metadata with AES-256-GCM, and pads
 * plaintexts to fixed sizes. Nonces and filler come from one generator per thread, which keeps its
 * key and counter between calls. Padding and encryption are separate steps and neither calls the
 * other, so a caller that wants both pads before encrypting and unpads after decrypting.
 * Decryption with associated data picks the current or the older form by the first byte.
 */
#include "tensor_vault/cipher.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include "platform/crypto/crypto.hpp"
#include "platform/crypto/sodium_init.hpp"
#include "platform/env/duration.hpp"
#include "platform/text/hex.hpp"

namespace quorvel::tensor_vault {
namespace crypto = platform::crypto;
namespace {

constexpr std::array<std::size_t, 6> kBuckets = {256, 1024, 4096, 16384, 32768, 65536};
constexpr std::size_t kLengthPrefix = 4;

VaultError crypto_error(std::string text) {
  return VaultError(VaultError::Kind::CryptoError, std::move(text));
}

// Nonces and filler come from a per-thread ChaCha20 keystream under a key drawn from the
// operating system, each draw under its own stream nonce: one system call per thread instead of
// one per nonce. A forked child draws a new key, so parent and child never share a stream (a
// repeated AES-GCM nonce would expose both messages).
class SecureRandom {
 public:
  void fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    const pid_t pid = ::getpid();
    // The stored pid starts at -1, which no process has, so a thread's first draw takes this
    // branch too. The counter may restart at 0 only because the key is new; resetting it under the
    // old key would repeat the stream.
    if (pid != pid_) {
      platform::ensure_sodium();  // picks the fastest ChaCha20 for this processor
      crypto::os_random(key_);
      counter_ = 0;
      pid_ = pid;
    }
    // The counter's eight bytes fill the whole nonce of this ChaCha20 variant, and the increment
    // gives the next draw another stream however short this one was.
    const auto nonce = le_bytes(counter_++);
    // XOR over zeros leaves the bare keystream; without this the caller's old buffer contents
    // would be mixed in.
    std::fill(out.begin(), out.end(), 0);
    crypto_stream_chacha20_xor(out.data(), out.data(), out.size(), nonce.data(), key_.data());
  }

 private:
  std::array<std::uint8_t, crypto_stream_chacha20_KEYBYTES> key_{};
  std::uint64_t counter_ = 0;
  pid_t pid_ = -1;
};

void secure_random(std::span<std::uint8_t> out) {
  // One generator for each thread, so the key and counter need no lock.
  thread_local SecureRandom generator;
  generator.fill(out);
}

Nonce fresh_nonce() {
  Nonce nonce{};
  secure_random(nonce);
  return nonce;
}

}  // namespace

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest32 hmac_hash(const Key32& key, std::span<const std::uint8_t> data, std::string_view label) {
  std::vector<std::uint8_t> inner_input;
  inner_input.reserve(key.size() + label.size() + data.size());
  for (std::uint8_t byte : key) inner_input.push_back(byte ^ 0x36);
  inner_input.insert(inner_input.end(), label.begin(), label.end());
  inner_input.insert(inner_input.end(), data.begin(), data.end());
  const Digest32 inner = crypto::blake2b_256(inner_input);

  std::array<std::uint8_t, 64> outer_input{};
  for (std::size_t i = 0; i < key.size(); ++i) outer_input[i] = key[i] ^ 0x5C;
  std::copy(inner.begin(), inner.end(), outer_input.begin() + 32);
  return crypto::blake2b_256(outer_input);
}

// The count is clamped because taking more bytes than the span holds is undefined. Asking for 40
// bytes of a 32-byte digest gives 64 digits.
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count) {
  return platform::hex_encode(bytes.first(std::min(count, bytes.size())));
}

Result<Cipher::Sealed> Cipher::encrypt_with_aad(std::span<const std::uint8_t> plaintext,
                                                std::span<const std::uint8_t> aad) const {
  Sealed sealed{{}, fresh_nonce()};
  auto body = crypto::aes256gcm_encrypt(key_, sealed.nonce, plaintext, aad);
  if (!body) return fail(crypto_error(fmt::format("Encryption failed: {}", body.error().message)));
  sealed.data.reserve(body->size() + 1);
  sealed.data.push_back(kCipherVersion);
  sealed.data.insert(sealed.data.end(), body->begin(), body->end());
  return sealed;
}

Result<std::vector<std::uint8_t>> Cipher::decrypt_with_aad(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad) const {
  // Taking the fixed 12-byte view below is undefined on a shorter span, so the size is checked
  // first.
  if (nonce.size() != kNonceSize) {
    return fail(crypto_error(
        fmt::format("Invalid nonce size: expected {}, got {}", kNonceSize, nonce.size())));
  }
  if (!is_versioned(data)) return decrypt(data, nonce);
  auto plain = crypto::aes256gcm_decrypt(key_, nonce.first<kNonceSize>(), data.subspan(1), aad);
  if (!plain)
    return fail(crypto_error(fmt::format("Decryption failed: {}", plain.error().message)));
  return std::move(*plain);
}

Result<std::vector<std::uint8_t>> Cipher::decrypt(std::span<const std::uint8_t> data,
                                                  std::span<const std::uint8_t> nonce) const {
  if (nonce.size() != kNonceSize) {
    return fail(crypto_error(
        fmt::format("Invalid nonce size: expected {}, got {}", kNonceSize, nonce.size())));
  }
  auto plain = crypto::aes256gcm_decrypt(key_, nonce.first<kNonceSize>(), data);
  if (!plain)
    return fail(crypto_error(fmt::format("Decryption failed: {}", plain.error().message)));
  return std::move(*plain);
}

std::string Obfuscator::name_id(std::string_view name) const {
  // No nonce goes in, so under one key a name gives the same id each time and can be looked up by
  // it. The 16 digest bytes make 32 digits.
  return hex_prefix(hmac_hash(as_bytes(name), "key"), 16);
}

std::string Obfuscator::generate_storage_id(std::string_view name, const Nonce& nonce) const {
  std::vector<std::uint8_t> input(name.begin(), name.end());
  input.insert(input.end(), nonce.begin(), nonce.end());
  return "_vs:" + hex_prefix(hmac_hash(input, "storage_id"), 12);
}

platform::Result<std::vector<std::uint8_t>, std::string> seal_with_nonce_prefix(
    const Key32& key, std::span<const std::uint8_t> plaintext) {
  // The nonce goes in front of the output since decryption needs it. A 9-byte plaintext becomes 12
  // + 9 + 16 = 37 bytes.
  const Nonce nonce = fresh_nonce();
  auto body = crypto::aes256gcm_encrypt(key, nonce, plaintext);
  if (!body) return platform::fail(std::move(body.error().message));
  std::vector<std::uint8_t> out;
  out.reserve(nonce.size() + body->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<std::vector<std::uint8_t>> Obfuscator::encrypt_metadata(
    std::span<const std::uint8_t> plaintext) const {
  auto sealed = seal_with_nonce_prefix(metadata_key_, plaintext);
  if (!sealed) {
    return fail(crypto_error(fmt::format("Metadata encryption failed: {}", sealed.error())));
  }
  return std::move(*sealed);
}

std::size_t padded_size(std::size_t length) {
  if (length > kMaxPaddedPlaintext) return 0;
  for (std::size_t bucket : kBuckets) {
    // The strict comparison reserves a filler byte: 251 is below 252 and takes 256, while 252
    // moves on to 1024. The maximum, 65531, is still below 65532 and takes the last bucket.
    if (length < bucket - kLengthPrefix) return bucket;
  }
  return kBuckets.back();
}

Result<std::vector<std::uint8_t>> pad_plaintext(std::span<const std::uint8_t> plaintext) {
  const std::size_t n = plaintext.size();
  if (n > kMaxPaddedPlaintext) {
    return fail(crypto_error(
        fmt::format("Plaintext too large: {} bytes exceeds maximum {}", n, kMaxPaddedPlaintext)));
  }
  const std::size_t bucket = padded_size(n);
  std::vector<std::uint8_t> out(bucket);
  const auto prefix = le_bytes(n);
  // Eight bytes come back and the first four are kept; the size check above means the other four
  // are zero. A length of 300 is stored as 44, 1, 0, 0.
  std::copy_n(prefix.begin(), kLengthPrefix, out.begin());
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + kLengthPrefix);
  secure_random(std::span(out).subspan(kLengthPrefix + n));
  return out;
}

Result<std::vector<std::uint8_t>> unpad_plaintext(std::span<const std::uint8_t> padded) {
  if (padded.size() < kLengthPrefix) {
    return fail(crypto_error("Padded data too short for length prefix"));
  }
  // Each byte is widened to unsigned before the shift, since a promoted int shifted by 24 could
  // reach the sign bit.
  const std::uint32_t length =
      static_cast<std::uint32_t>(padded[0]) | static_cast<std::uint32_t>(padded[1]) << 8 |
      static_cast<std::uint32_t>(padded[2]) << 16 | static_cast<std::uint32_t>(padded[3]) << 24;
  const std::size_t room = padded.size() - kLengthPrefix;
  if (length > room) {
    return fail(crypto_error(
        fmt::format("Invalid length prefix: {} exceeds padded data size {}", length, room)));
  }
  return std::vector<std::uint8_t>(padded.begin() + kLengthPrefix,
                                   padded.begin() + kLengthPrefix + length);
}

std::string extract_namespace(std::string_view name) {
  const auto slash = name.find('/');
  // A leading slash is found at position 0 and yields an empty namespace, which is not the same as
  // "default".
  if (slash == std::string_view::npos) return "default";
  return std::string(name.substr(0, slash));
}

std::int64_t current_timestamp(platform::Env& env) {
  return platform::saturating_int64(env.now_secs());
}

std::int64_t current_millis(platform::Env& env) {
  return platform::saturating_int64(env.now_millis());
}

std::array<std::uint8_t, 8> le_bytes(std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  // Shifting picks bytes by value, so the order is the same on any host: 0x0102 gives 2, 1 and six
  // zeros.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

}  // namespace quorvel::tensor_vault

/*
 * Wraps OpenSSL's EVP interface for SHA-256 and Ed25519, and passes requests for random numbers on
 * to the platform's own source. The one-shot sha256 runs the incremental Sha256 class through a
 * single update and finish. The Ed25519 functions build a key and a context for each call from raw
 * bytes, so they share no state between calls.
 */
#include "tensor_chain/crypto_stopgap.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

#include "platform/random.hpp"

namespace quorvel::platform::crypto {

namespace {

// These deleters let the Ed25519 functions return at any point and still free what they had
// created.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdFree>;

}  // namespace

// Empty data is valid input and gives the digest of the empty message.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}

// Ends the computation: the context is not initialised again, so one object hashes one message and
// takes no update after this.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  return digest;
}

std::array<std::uint8_t, 32> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  std::array<std::uint8_t, 32> out{};
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::size_t length = out.size();
  if (key) EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length);
  return out;
}

std::array<std::uint8_t, 64> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                          std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> out{};
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdContext context(EVP_MD_CTX_new());
  std::size_t length = out.size();
  // The digest argument is null because Ed25519 does its own hashing, and for the same reason the
  // whole message goes into a single call with no separate updates.
  if (key && context &&
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1)
    EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size());
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdContext context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL may also return a negative value for an error, which would
  // count as true if converted to bool directly.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

void os_random(std::span<std::uint8_t> out) { os_random_bytes(std::as_writable_bytes(out)); }

std::uint64_t random_u64() { return os_random_u64(); }

// Keeps the low 32 bits: 0x0000000100000002 becomes 2.
std::uint32_t random_u32() { return static_cast<std::uint32_t>(os_random_u64()); }

}  // namespace quorvel::platform::crypto

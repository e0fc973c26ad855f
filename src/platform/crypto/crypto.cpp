/*
 * Implements the hashes, cipher and signatures over two libraries: OpenSSL for SHA-256,
 * AES-256-GCM and Ed25519, libsodium for BLAKE2b. OpenSSL contexts and keys live in unique_ptr
 * types that free them on every way out of a function. Both cipher directions share `gcm_run`,
 * which leaves the final step and the tag to its caller. Depending on the function, a refusal
 * reaches the caller as an exception, an error Result, an empty vector or false.
 */
#include "platform/crypto/crypto.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "platform/crypto/random.hpp"
#include "platform/crypto/sodium_init.hpp"
#include "platform/text/hex.hpp"

namespace quorvel::platform::crypto {
namespace {

// Fetching an algorithm walks the provider tables under a lock; fetch each once for the
// process, so that hashing a short text costs the hash and not the lookup.
const EVP_MD* sha256_md() {
  // Initialised once even when threads race for the first call, and not freed. A failed fetch
  // leaves null stored, so later calls throw as well.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is unavailable in the crypto library");
  return md;
}

const EVP_CIPHER* aes256gcm_cipher() {
  // Null when the fetch fails; `gcm_run` checks for it, so a missing cipher becomes an error
  // Result instead of an exception.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::size_t kGcmTagBytes = 16;
// The cipher interface counts in int; longer texts go through in pieces of this size.
constexpr std::size_t kCipherPiece = std::size_t{1} << 30;

// An empty span may carry a null pointer, which some library calls refuse even with length 0.
const std::uint8_t* non_null(std::span<const std::uint8_t> data) {
  // Static, so the address handed out stays valid after the call; with length 0 the byte is not
  // read.
  static constexpr std::uint8_t kNothing = 0;
  return data.data() == nullptr ? &kNothing : data.data();
}

MdCtx new_sha256_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1) throw std::bad_alloc();
  return ctx;
}

Pkey ed25519_private(std::span<const std::uint8_t, 32> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!key) throw std::bad_alloc();
  return key;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest;
  if (EVP_Digest(non_null(data), data.size(), digest.data(), nullptr, sha256_md(), nullptr) != 1)
    throw std::bad_alloc();
  return digest;
}

struct Sha256::State {
  MdCtx ctx = new_sha256_ctx();
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher has a null state, so another must be assigned to it before `finish` or a
// non-empty `update`.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  // An empty piece adds nothing to the hash, and skipping it keeps a null pointer from reaching
  // the library.
  if (!data.empty()) EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest;
  EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), nullptr);
  // Starts a new message on the same context, so the next `update` does not continue a finished
  // digest.
  EVP_DigestInit_ex2(state_->ctx.get(), sha256_md(), nullptr);
  return digest;
}

std::string sha256_text(std::span<const std::uint8_t> data) { return sha256_text(sha256(data)); }

std::string sha256_text(const std::array<std::uint8_t, 32>& digest) {
  std::string text(kSha256TextPrefix);
  text += hex_encode(std::span<const std::uint8_t>(digest));
  return text;
}

std::array<std::uint8_t, 32> blake2b_256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest;
  ensure_sodium();
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return digest;
}

std::array<std::uint8_t, 64> blake2b_512_keyed(std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> data) {
  // Checked first because `digest` starts uninitialised and the call below would leave it unfilled
  // for a longer key.
  if (key.size() > crypto_generichash_KEYBYTES_MAX)
    throw std::length_error("a BLAKE2b key is at most 64 bytes");
  std::array<std::uint8_t, 64> digest;
  ensure_sodium();
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), key.data(),
                     key.size());
  return digest;
}

std::vector<std::uint8_t> blake2b(std::span<const std::uint8_t> data, std::size_t digest_len,
                                  std::span<const std::uint8_t> key) {
  // The lengths are checked before the vector is sized, so an absurd `digest_len` causes no huge
  // allocation. 1 and 64 pass; 0 and 65 give the empty vector.
  if (digest_len == 0 || digest_len > crypto_generichash_BYTES_MAX ||
      key.size() > crypto_generichash_KEYBYTES_MAX)
    return {};
  std::vector<std::uint8_t> digest(digest_len);
  ensure_sodium();
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), key.data(),
                     key.size());
  return digest;
}

namespace {

// Starts one AES-256-GCM message in either direction and feeds it the associated data, then
// `in` into `out` (as long as `in`). Nothing when the library fails.
CipherCtx gcm_run(bool encrypt, std::span<const std::uint8_t, 32> key,
                  std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> in, std::uint8_t* out) {
  const EVP_CIPHER* cipher = aes256gcm_cipher();
  if (cipher == nullptr) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The default nonce length of GCM in OpenSSL is 12 bytes, the size of `nonce`, so no length has
  // to be set first.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), encrypt ? 1 : 0,
                                 nullptr) != 1)
    return nullptr;
  int written = 0;
  for (std::size_t at = 0; at < aad.size(); at += kCipherPiece) {
    int n = static_cast<int>(std::min(kCipherPiece, aad.size() - at));
    // A null output pointer marks the bytes as associated data: authenticated, but producing no
    // output. All of it has to go in before the first byte of text.
    if (EVP_CipherUpdate(ctx.get(), nullptr, &written, aad.data() + at, n) != 1) return nullptr;
  }
  // GCM writes as many bytes as it reads, so one offset serves both buffers. A text of 2.5 GiB
  // goes in as pieces of 1, 1 and 0.5 GiB; an empty one makes no call.
  for (std::size_t at = 0; at < in.size(); at += kCipherPiece) {
    int n = static_cast<int>(std::min(kCipherPiece, in.size() - at));
    if (EVP_CipherUpdate(ctx.get(), out + at, &written, in.data() + at, n) != 1) return nullptr;
  }
  return ctx;
}

}  // namespace

Result<std::vector<std::uint8_t>, CryptoError> aes256gcm_encrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  // One buffer holds both parts: 20 bytes of plaintext give 36, with the tag at offset 20.
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagBytes);
  CipherCtx ctx = gcm_run(true, key, nonce, aad, plaintext, out.data());
  std::uint8_t* tag = out.data() + plaintext.size();
  int written = 0;
  // The tag can be read only after the final step, so the order of these two calls matters. For
  // GCM the final step itself writes no bytes to `tag`.
  if (!ctx || EVP_CipherFinal_ex(ctx.get(), tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagBytes, tag) != 1)
    return fail(CryptoError{"AES-256-GCM encryption failed"});
  return out;
}

Result<std::vector<std::uint8_t>, CryptoError> aes256gcm_decrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag, std::span<const std::uint8_t> aad) {
  // Keeps the subtraction below from wrapping; exactly 16 bytes are accepted, as the tag of an
  // empty text.
  if (ciphertext_and_tag.size() < kGcmTagBytes)
    return fail(CryptoError{"ciphertext is shorter than the authentication tag"});
  const std::size_t length = ciphertext_and_tag.size() - kGcmTagBytes;
  std::vector<std::uint8_t> out(length);
  CipherCtx ctx = gcm_run(false, key, nonce, aad, ciphertext_and_tag.first(length), out.data());
  if (!ctx) return fail(CryptoError{"AES-256-GCM decryption failed"});
  std::array<std::uint8_t, kGcmTagBytes> tag;
  std::copy_n(ciphertext_and_tag.data() + length, kGcmTagBytes, tag.begin());
  int written = 0;
  // The expected tag must be set before the final step, which does the comparison. Until that
  // succeeds, `out` holds unverified plaintext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagBytes, tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), nullptr, &written) != 1) {
    // Plaintext that failed authentication is not handed out, nor left lying in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(CryptoError{"authentication failed"});
  }
  return out;
}

std::array<std::uint8_t, 32> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  Pkey key = ed25519_private(seed);
  std::array<std::uint8_t, 32> public_key;
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1)
    throw std::bad_alloc();
  return public_key;
}

std::array<std::uint8_t, 64> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                          std::span<const std::uint8_t> message) {
  Pkey key = ed25519_private(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature;
  std::size_t length = signature.size();
  // No digest is named because Ed25519 does its own hashing of the message, which is also why the
  // message is signed in one call and not through updates.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, non_null(message), message.size()) != 1)
    throw std::bad_alloc();
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(),
                                          public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                      nullptr) != 1)
    return false;
  // The library can answer a negative value for an error, which would convert to true; only 1
  // means a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), non_null(message),
                          message.size()) == 1;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty spans may hold null pointers, so they are answered without reaching the library.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void os_random(std::span<std::uint8_t> out) { os_random_bytes(std::as_writable_bytes(out)); }

namespace {
ChaChaRng& thread_generator() {
  // No two threads share this object, so drawing needs no lock; the reference must stay on the
  // thread that asked for it.
  thread_local ChaChaRng generator = ChaChaRng::from_os();
  return generator;
}
}  // namespace

std::uint64_t random_u64() { return thread_generator().next_u64(); }
std::uint32_t random_u32() { return thread_generator().next_u32(); }

}  // namespace quorvel::platform::crypto

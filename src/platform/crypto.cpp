#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <memory>

#include "platform/random.hpp"

namespace quorvel::platform::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr std::size_t kTagSize = 16;

// Lets libsodium pick its fastest BLAKE2b for this processor; idempotent.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> blake2b_256(std::span<const std::uint8_t> data) {
  ensure_sodium();
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

std::array<std::uint8_t, 64> blake2b_512_keyed(std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> data) {
  ensure_sodium();
  std::array<std::uint8_t, 64> out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), key.data(), key.size());
  return out;
}

std::vector<std::uint8_t> blake2b(std::span<const std::uint8_t> data, std::size_t digest_len,
                                  std::span<const std::uint8_t> key) {
  ensure_sodium();
  std::vector<std::uint8_t> out(digest_len);
  crypto_generichash(out.data(), out.size(), data.data(), data.size(),
                     key.empty() ? nullptr : key.data(), key.size());
  return out;
}

Result<std::vector<std::uint8_t>, CryptoError> aes256gcm_encrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(CryptoError{"cipher context allocation failed"});
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    return fail(CryptoError{"aead::Error"});
  }
  return out;
}

Result<std::vector<std::uint8_t>, CryptoError> aes256gcm_decrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag, std::span<const std::uint8_t> aad) {
  if (ciphertext_and_tag.size() < kTagSize) return fail(CryptoError{"aead::Error"});
  const std::size_t body = ciphertext_and_tag.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(CryptoError{"cipher context allocation failed"});
  std::vector<std::uint8_t> out(body);
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(body),
            ciphertext_and_tag.end(), tag.begin());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext_and_tag.data(),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return fail(CryptoError{"aead::Error"});
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void os_random(std::span<std::uint8_t> out) { os_random_bytes(std::as_writable_bytes(out)); }

std::uint64_t random_u64() { return os_random_u64(); }

std::uint32_t random_u32() { return static_cast<std::uint32_t>(os_random_u64()); }

}  // namespace quorvel::platform::crypto

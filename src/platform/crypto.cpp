/*
 * Computes SHA-256 through OpenSSL's digest interface, in one call or over a context that the
 * constructor prepares, `update` feeds and `finish` reads out. A failed library call ends the
 * process, so callers have no error to handle.
 */
#include "platform/crypto.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/hex.hpp"

namespace quorvel::platform::crypto {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Fails only when the library cannot allocate, which no caller could recover from.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    std::abort();
  return digest;
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    std::abort();
}

// Defaulted here, where `State` is complete, because unique_ptr must see the whole type to delete
// it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The context is not initialised again afterwards, so nothing may be fed to it once this has
  // run.
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1) std::abort();
  return digest;
}

std::string sha256_text(std::span<const std::uint8_t> data) { return sha256_text(sha256(data)); }

std::string sha256_text(const Sha256Digest& digest) {
  return "sha256:" + hex_encode(std::span<const std::uint8_t>(digest));
}

}  // namespace quorvel::platform::crypto

#pragma once

// The vault's one error type and its access levels.
//
// `VaultError` carries a kind and one text; its message is the kind's fixed lower-case prefix,
// ": " and the text. No text the vault builds ever holds a secret's value: errors name the
// secret, the requester or the failing step only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorvel::tensor_vault {

class VaultError {
 public:
  enum class Kind : std::uint8_t {
    AccessDenied,
    SecretNotFound,
    CryptoError,
    KeyDerivationError,
    StorageError,
    GraphError,
    InvalidKey,
    InsufficientPermission,
    RateLimited,
    SecretExpired,
    ShamirError,
    TokenExpired,
    TokenConsumed,
    Sealed,
    QuotaExceeded,
    EngineNotFound,
    CyclicDependency,
  };

  VaultError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "{prefix}: {text}", e.g. "access denied: only helm can create new secrets".
  std::string message() const;

  friend bool operator==(const VaultError&, const VaultError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The kind's prefix: "access denied", "secret not found", ..., "cyclic dependency".
std::string_view prefix(VaultError::Kind kind);

template <typename T>
using Result = platform::Result<T, VaultError>;
using platform::fail;

// Access levels, ordered Read < Write < Admin.
enum class Permission : std::uint8_t { Read, Write, Admin };

// "READ", "WRITE", "ADMIN".
std::string_view display(Permission permission);
// "Read", "Write", "Admin".
std::string_view debug_name(Permission permission);

}  // namespace quorvel::tensor_vault

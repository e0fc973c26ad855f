/*
 * Gives each error kind and access level its text, and joins a kind's prefix, a colon and the
 * error's own text into the message.
 */
#include "tensor_vault/error.hpp"

#include <array>

namespace quorvel::tensor_vault {

std::string_view prefix(VaultError::Kind kind) {
  // Indexed by the kind's numeric value, so the order must match the enum: CryptoError is 2 and
  // gives the third entry. A new kind needs its entry at the same position and a larger array
  // size.
  static constexpr std::array<std::string_view, 17> kPrefixes = {
      "access denied",
      "secret not found",
      "crypto error",
      "key derivation error",
      "storage error",
      "graph error",
      "invalid key",
      "insufficient permission",
      "rate limited",
      "secret expired",
      "shamir error",
      "wrapping token expired",
      "wrapping token consumed",
      "vault sealed",
      "quota exceeded",
      "engine not found",
      "cyclic dependency",
  };
  return kPrefixes[static_cast<std::size_t>(kind)];
}

std::string VaultError::message() const {
  std::string out(prefix(kind_));
  out += ": ";
  out += text_;
  return out;
}

std::string_view display(Permission permission) {
  switch (permission) {
    case Permission::Read:
      return "READ";
    case Permission::Write:
      return "WRITE";
    case Permission::Admin:
      return "ADMIN";
  }
  // A value outside the three levels falls back to the name of the lowest one.
  return "READ";
}

std::string_view debug_name(Permission permission) {
  switch (permission) {
    case Permission::Read:
      return "Read";
    case Permission::Write:
      return "Write";
    case Permission::Admin:
      return "Admin";
  }
  return "Read";
}

}  // namespace quorvel::tensor_vault

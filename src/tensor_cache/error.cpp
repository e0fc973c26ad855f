/*
 * Turns a CacheError into its text, choosing the wording by kind and filling it from detail_ or,
 * for a dimension mismatch and a full cache, from the two numbers.
 */
#include "tensor_cache/error.hpp"

#include <fmt/format.h>

namespace quorvel::tensor_cache {

std::string CacheError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("cache entry not found: {}", detail_);
    case Kind::DimensionMismatch:
      return fmt::format("embedding dimension mismatch: expected {}, got {}", first_, second_);
    case Kind::StorageError:
      return fmt::format("storage error: {}", detail_);
    case Kind::SerializationError:
      return fmt::format("serialization error: {}", detail_);
    case Kind::TokenizerError:
      return fmt::format("tokenizer error: {}", detail_);
    case Kind::CacheFull:
      return fmt::format("cache full: {} entries >= {} capacity", first_, second_);
    case Kind::InvalidConfig:
      return fmt::format("invalid configuration: {}", detail_);
    case Kind::Cancelled:
      return fmt::format("operation cancelled: {}", detail_);
    case Kind::LockPoisoned:
      return fmt::format("lock poisoned: {}", detail_);
  }
  // Reached only if kind_ matches no case. The switch has no default, so compilers can warn when a
  // new kind lacks one.
  return {};
}

}  // namespace quorvel::tensor_cache

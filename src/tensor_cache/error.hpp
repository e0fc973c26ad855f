#pragma once

// The cache's one error type. `message()` renders the exact text of each kind.

#include <cstdint>
#include <string>

namespace quorvel::tensor_cache {

class CacheError {
 public:
  enum class Kind {
    NotFound,            // "cache entry not found: {}"
    DimensionMismatch,   // "embedding dimension mismatch: expected {}, got {}"
    StorageError,        // "storage error: {}"
    SerializationError,  // "serialization error: {}"
    TokenizerError,      // "tokenizer error: {}"
    CacheFull,           // "cache full: {} entries >= {} capacity"
    InvalidConfig,       // "invalid configuration: {}"
    Cancelled,           // "operation cancelled: {}"
    LockPoisoned,        // "lock poisoned: {}"
  };

  static CacheError not_found(std::string key) { return {Kind::NotFound, std::move(key)}; }
  static CacheError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    return {Kind::DimensionMismatch, {}, expected, got};
  }
  static CacheError storage(std::string detail) { return {Kind::StorageError, std::move(detail)}; }
  static CacheError serialization(std::string detail) {
    return {Kind::SerializationError, std::move(detail)};
  }
  static CacheError tokenizer(std::string detail) {
    return {Kind::TokenizerError, std::move(detail)};
  }
  static CacheError full(std::uint64_t entries, std::uint64_t capacity) {
    return {Kind::CacheFull, {}, entries, capacity};
  }
  static CacheError invalid_config(std::string detail) {
    return {Kind::InvalidConfig, std::move(detail)};
  }
  static CacheError cancelled(std::string detail) { return {Kind::Cancelled, std::move(detail)}; }
  static CacheError lock_poisoned(std::string detail) {
    return {Kind::LockPoisoned, std::move(detail)};
  }

  Kind kind() const { return kind_; }
  // The text of the kinds that carry one.
  const std::string& detail() const { return detail_; }
  // DimensionMismatch: expected and got; CacheFull: entries and capacity.
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }
  std::string message() const;

  friend bool operator==(const CacheError&, const CacheError&) = default;

 private:
  CacheError(Kind kind, std::string detail, std::uint64_t first = 0, std::uint64_t second = 0)
      : kind_(kind), detail_(std::move(detail)), first_(first), second_(second) {}

  Kind kind_;
  std::string detail_;
  std::uint64_t first_;
  std::uint64_t second_;
};

}  // namespace quorvel::tensor_cache

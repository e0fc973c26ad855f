#pragma once

// `VectorError`: the vector engine's one error type. A plain, cheaply copied value; its
// `message()` is the error's text wherever it is shown, and callers in other components wrap
// it by that text.

#include <cstdint>
#include <string>

namespace quorvel::vector_engine {

class VectorError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    DimensionMismatch,
    EmptyVector,
    InvalidTopK,
    StorageError,
    BatchValidationError,
    BatchOperationError,
    ConfigurationError,
    CollectionExists,
    CollectionNotFound,
    IoError,
    SerializationError,
    SearchTimeout,
    // A collection name or entity key that would reach records it does not name.
    InvalidName,
    // A sparse vector whose dense form an operation would have to lay out, of a dimension
    // above the largest it lays out.
    DimensionTooLarge,
  };

  // "Embedding not found: {text}"
  static VectorError not_found(std::string text);
  // "Dimension mismatch: expected {expected}, got {got}"
  static VectorError dimension_mismatch(std::uint64_t expected, std::uint64_t got);
  static VectorError empty_vector();
  static VectorError invalid_top_k();
  // `text` is the store error's own message.
  static VectorError storage(std::string text);
  static VectorError batch_validation(std::uint64_t index, std::string text);
  static VectorError batch_operation(std::uint64_t index, std::string text);
  static VectorError configuration(std::string text);
  static VectorError collection_exists(std::string name);
  static VectorError collection_not_found(std::string name);
  static VectorError io(std::string text);
  static VectorError serialization(std::string text);
  // "search timeout: {operation} exceeded {milliseconds}ms"
  static VectorError search_timeout(std::string operation, std::uint64_t milliseconds);
  // "Invalid collection name '{name}': contains reserved character ':'"
  static VectorError collection_name_with_colon(std::string name);
  // "Invalid entity key '{key}': names a record reserved for the system"
  static VectorError reserved_entity_key(std::string key);
  // "Sparse vector too large to expand: {what} has dimension {dimension}, above the limit of
  // {limit}"
  static VectorError dimension_too_large(std::string what, std::uint64_t dimension,
                                         std::uint64_t limit);

  Kind kind() const { return kind_; }
  std::string message() const;

  // NotFound, StorageError and the other texts: the text; InvalidName: the name;
  // SearchTimeout: the operation.
  const std::string& text() const { return text_; }
  // DimensionMismatch: expected and got; DimensionTooLarge: the dimension and the limit;
  // batch errors: the index (first); SearchTimeout: the milliseconds (first).
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }

  friend bool operator==(const VectorError&, const VectorError&) = default;

 private:
  explicit VectorError(Kind kind, std::string text = {}, std::uint64_t first = 0,
                       std::uint64_t second = 0)
      : kind_(kind), text_(std::move(text)), first_(first), second_(second) {}

  Kind kind_;
  std::string text_;
  std::uint64_t first_;
  std::uint64_t second_;
  // InvalidName: whether the name is an entity key rather than a collection name.
  bool entity_key_ = false;
};

}  // namespace quorvel::vector_engine

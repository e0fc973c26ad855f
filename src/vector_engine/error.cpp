/*
 * Builds each error as a value through named constructors and turns it into text only when asked.
 * A constructor stores the kind plus raw parts: one string and up to two numbers, whose meaning
 * depends on the kind. `message()` switches on the kind and puts those parts into the matching
 * template, so a constructor and its case must agree on which slot holds what.
 */
#include "vector_engine/error.hpp"

#include <utility>

#include <fmt/format.h>

namespace quorvel::vector_engine {
namespace {

// Placeholders are filled by position, so their order must match the arguments given in
// `message()`, not the order of the constructor's parameters.
constexpr const char* kNotFound = "Embedding not found: {}";
constexpr const char* kDimensionMismatch = "Dimension mismatch: expected {}, got {}";
constexpr const char* kEmptyVector = "Empty vector provided";
constexpr const char* kInvalidTopK = "Invalid top_k value (must be > 0)";
constexpr const char* kStorageError = "Storage error: {}";
constexpr const char* kBatchValidation = "Batch validation error at index {}: {}";
constexpr const char* kBatchOperation = "Batch operation error at index {}: {}";
constexpr const char* kConfiguration = "Configuration error: {}";
constexpr const char* kCollectionExists = "Collection already exists: {}";
constexpr const char* kCollectionNotFound = "Collection not found: {}";
constexpr const char* kIo = "IO error: {}";
constexpr const char* kSerialization = "Serialization error: {}";
constexpr const char* kSearchTimeout = "search timeout: {} exceeded {}ms";
constexpr const char* kCollectionNameWithColon =
    "Invalid collection name '{}': contains reserved character ':'";
constexpr const char* kReservedEntityKey =
    "Invalid entity key '{}': names a record reserved for the system";
constexpr const char* kDimensionTooLarge =
    "Sparse vector too large to expand: {} has dimension {}, above the limit of {}";

}  // namespace

VectorError VectorError::not_found(std::string text) {
  return VectorError(Kind::NotFound, std::move(text));
}
// The empty string only fills the text slot so that the numbers land in `first_` and `second_`.
// With expected 3 and got 4 the message reads "Dimension mismatch: expected 3, got 4"; swapped
// arguments would compile and report the reverse.
VectorError VectorError::dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
  return VectorError(Kind::DimensionMismatch, {}, expected, got);
}
VectorError VectorError::empty_vector() { return VectorError(Kind::EmptyVector); }
VectorError VectorError::invalid_top_k() { return VectorError(Kind::InvalidTopK); }
VectorError VectorError::storage(std::string text) {
  return VectorError(Kind::StorageError, std::move(text));
}
// The index is the first parameter but goes into the numeric slot after the text; `message()`
// prints it ahead of the text again.
VectorError VectorError::batch_validation(std::uint64_t index, std::string text) {
  return VectorError(Kind::BatchValidationError, std::move(text), index);
}
VectorError VectorError::batch_operation(std::uint64_t index, std::string text) {
  return VectorError(Kind::BatchOperationError, std::move(text), index);
}
VectorError VectorError::configuration(std::string text) {
  return VectorError(Kind::ConfigurationError, std::move(text));
}
VectorError VectorError::collection_exists(std::string name) {
  return VectorError(Kind::CollectionExists, std::move(name));
}
VectorError VectorError::collection_not_found(std::string name) {
  return VectorError(Kind::CollectionNotFound, std::move(name));
}
VectorError VectorError::io(std::string text) {
  return VectorError(Kind::IoError, std::move(text));
}
VectorError VectorError::serialization(std::string text) {
  return VectorError(Kind::SerializationError, std::move(text));
}
VectorError VectorError::search_timeout(std::string operation, std::uint64_t milliseconds) {
  return VectorError(Kind::SearchTimeout, std::move(operation), milliseconds);
}
// Shares its kind with `reserved_entity_key` and leaves `entity_key_` false, which selects the
// colon wording. The name is stored as given; nothing is checked here.
VectorError VectorError::collection_name_with_colon(std::string name) {
  return VectorError(Kind::InvalidName, std::move(name));
}
// The private constructor takes no flag, so it is set on the finished value. Equality compares it
// too: the same text as a collection name and as an entity key gives two unequal errors.
VectorError VectorError::reserved_entity_key(std::string key) {
  VectorError error(Kind::InvalidName, std::move(key));
  error.entity_key_ = true;
  return error;
}
VectorError VectorError::dimension_too_large(std::string what, std::uint64_t dimension,
                                             std::uint64_t limit) {
  return VectorError(Kind::DimensionTooLarge, std::move(what), dimension, limit);
}

// Formats a new string on each call. The texts of EmptyVector and InvalidTopK have no placeholders
// and are returned as they are.
std::string VectorError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format(kNotFound, text_);
    case Kind::DimensionMismatch:
      return fmt::format(kDimensionMismatch, first_, second_);
    case Kind::EmptyVector:
      return kEmptyVector;
    case Kind::InvalidTopK:
      return kInvalidTopK;
    case Kind::StorageError:
      return fmt::format(kStorageError, text_);
    case Kind::BatchValidationError:
      return fmt::format(kBatchValidation, first_, text_);
    case Kind::BatchOperationError:
      return fmt::format(kBatchOperation, first_, text_);
    case Kind::ConfigurationError:
      return fmt::format(kConfiguration, text_);
    case Kind::CollectionExists:
      return fmt::format(kCollectionExists, text_);
    case Kind::CollectionNotFound:
      return fmt::format(kCollectionNotFound, text_);
    case Kind::IoError:
      return fmt::format(kIo, text_);
    case Kind::SerializationError:
      return fmt::format(kSerialization, text_);
    case Kind::SearchTimeout:
      return fmt::format(kSearchTimeout, text_, first_);
    case Kind::InvalidName:
      // The kind alone cannot tell the two wordings apart, so the flag decides.
      if (entity_key_) return fmt::format(kReservedEntityKey, text_);
      return fmt::format(kCollectionNameWithColon, text_);
    case Kind::DimensionTooLarge:
      return fmt::format(kDimensionTooLarge, text_, first_, second_);
  }
  // Every enumerator returns above; this line serves only a value outside the enumeration and
  // gives an empty string.
  return {};
}

}  // namespace quorvel::vector_engine

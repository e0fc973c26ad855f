/*
 * Builds the readable text of an error from its kind and stored detail. The detail is kept without
 * a prefix, which message() adds on each call, so an error wrapped in another shows both: a batch
 * failure can read "Batch operation failed at index 1 (key: node:1): Invalid operation: ...".
 */
#include "tensor_unified/error.hpp"

#include <fmt/format.h>

namespace quorvel::tensor_unified {
namespace {

constexpr const char* kRelationalError = "Relational error: {}";
constexpr const char* kGraphError = "Graph error: {}";
constexpr const char* kVectorError = "Vector error: {}";
constexpr const char* kNotFound = "Entity not found: {}";
constexpr const char* kInvalidOperation = "Invalid operation: {}";
constexpr const char* kBatchOperationFailed = "Batch operation failed at index {} (key: {}): {}";

}  // namespace

// The position and key are set only for this kind, on top of the text; message() uses them for no
// other.
UnifiedError UnifiedError::batch_operation_failed(std::uint64_t index, std::string key,
                                                  std::string error) {
  UnifiedError e(Kind::BatchOperationFailed, std::move(error));
  e.index_ = index;
  e.key_ = std::move(key);
  return e;
}

std::string UnifiedError::message() const {
  switch (kind_) {
    case Kind::RelationalError:
      return fmt::format(kRelationalError, text_);
    case Kind::GraphError:
      return fmt::format(kGraphError, text_);
    case Kind::VectorError:
      return fmt::format(kVectorError, text_);
    case Kind::NotFound:
      return fmt::format(kNotFound, text_);
    case Kind::InvalidOperation:
      return fmt::format(kInvalidOperation, text_);
    case Kind::BatchOperationFailed:
      return fmt::format(kBatchOperationFailed, index_, key_, text_);
  }
  // Reached only if kind_ holds none of the values above; the bare text is then returned without a
  // prefix.
  return text_;
}

}  // namespace quorvel::tensor_unified

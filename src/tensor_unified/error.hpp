#pragma once

// `UnifiedError`: the error of every operation of the unified entity layer.
//
// The layer reports an engine's failure by its message alone: a relational failure travels as
// RelationalError, a graph failure as GraphError, and a failure of the vector engine or of the
// store as VectorError, each holding the failing component's own message. The rendered text is
// the variant's prefix followed by that message ("Graph error: Node not found: 4").
//
// A plain value: copies share nothing and it may move between threads.

#include <cstdint>
#include <string>

#include "graph_engine/error.hpp"
#include "relational_engine/error.hpp"
#include "vector_engine/error.hpp"

namespace quorvel::tensor_unified {

class UnifiedError {
 public:
  enum class Kind : std::uint8_t {
    RelationalError,
    GraphError,
    VectorError,
    NotFound,
    InvalidOperation,
    BatchOperationFailed,
  };

  // "Relational error: {text}"
  static UnifiedError relational(std::string text) {
    return {Kind::RelationalError, std::move(text)};
  }
  // "Graph error: {text}"
  static UnifiedError graph(std::string text) { return {Kind::GraphError, std::move(text)}; }
  // "Vector error: {text}"; store failures are reported this way as well.
  static UnifiedError vector(std::string text) { return {Kind::VectorError, std::move(text)}; }
  // "Entity not found: {text}"
  static UnifiedError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  // "Invalid operation: {text}"
  static UnifiedError invalid_operation(std::string text) {
    return {Kind::InvalidOperation, std::move(text)};
  }
  // "Batch operation failed at index {index} (key: {key}): {error}"
  static UnifiedError batch_operation_failed(std::uint64_t index, std::string key,
                                             std::string error);

  // An engine's failure, carrying its message, so that QUORVEL_RETURN_IF_ERROR passes it up.
  UnifiedError(const relational_engine::RelationalError& error)  // NOLINT: converts implicitly
      : UnifiedError(Kind::RelationalError, error.message()) {}
  UnifiedError(const graph_engine::GraphError& error)  // NOLINT: converts implicitly
      : UnifiedError(Kind::GraphError, error.message()) {}
  // Whatever the vector engine's kind: a missing embedding is "Vector error: Embedding not
  // found: {key}", never NotFound.
  UnifiedError(const vector_engine::VectorError& error)  // NOLINT: converts implicitly
      : UnifiedError(Kind::VectorError, error.message()) {}

  Kind kind() const { return kind_; }
  // The detail of variants 0 to 4, the error text of BatchOperationFailed.
  const std::string& text() const { return text_; }
  // The failing position and key of BatchOperationFailed (0 and empty otherwise).
  std::uint64_t index() const { return index_; }
  const std::string& key() const { return key_; }

  std::string message() const;

  friend bool operator==(const UnifiedError&, const UnifiedError&) = default;

 private:
  UnifiedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t index_ = 0;
  std::string key_;
};

}  // namespace quorvel::tensor_unified

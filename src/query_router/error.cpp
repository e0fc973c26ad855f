#include "query_router/error.hpp"

#include <fmt/format.h>

#include "graph_engine/error.hpp"
#include "relational_engine/error.hpp"
#include "tensor_unified/error.hpp"
#include "vector_engine/error.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kUnifiedNotFound = "Not found: {}";
constexpr std::string_view kUnifiedBatchFailed = "Batch operation failed at index {} (key: {}): {}";

constexpr std::string_view kAuthenticationRequired =
    "Authentication required: call SET IDENTITY before vault operations";

// Indexed by `RouterError::Kind`; every template ends where the payload goes.
constexpr std::string_view kPrefixes[] = {
    "Parse error: ",      "Unknown command: ",     "Relational error: ", "Graph error: ",
    "Vector error: ",     "Vault error: ",         "Cache error: ",      "Blob error: ",
    "Checkpoint error: ", "Chain error: ",         "Invalid argument: ", "Missing argument: ",
    "Type mismatch: ",    kAuthenticationRequired, "Not found: ",        "Cursor error: ",
};

}  // namespace

RouterError::RouterError(const relational_engine::RelationalError& error)
    : RouterError(Kind::RelationalError, error.message()) {}

RouterError::RouterError(const graph_engine::GraphError& error)
    : RouterError(Kind::GraphError, error.message()) {}

RouterError::RouterError(const vector_engine::VectorError& error)
    : RouterError(Kind::VectorError, error.message()) {}

RouterError RouterError::from_unified(const tensor_unified::UnifiedError& error) {
  using Unified = tensor_unified::UnifiedError::Kind;
  switch (error.kind()) {
    case Unified::RelationalError:
      return relational_error(error.text());
    case Unified::GraphError:
      return graph_error(error.text());
    case Unified::VectorError:
      return vector_error(error.text());
    case Unified::NotFound:
      return vector_error(fmt::format(kUnifiedNotFound, error.text()));
    case Unified::InvalidOperation:
      return invalid_argument(error.text());
    case Unified::BatchOperationFailed:
      return vector_error(
          fmt::format(kUnifiedBatchFailed, error.index(), error.key(), error.text()));
  }
  return vector_error(error.message());
}

std::string RouterError::message() const {
  if (kind_ == Kind::AuthenticationRequired) return std::string(kAuthenticationRequired);
  std::string out(kPrefixes[static_cast<std::size_t>(kind_)]);
  out += text_;
  return out;
}

}  // namespace quorvel::query_router

#include "query_router/error.hpp"

#include "graph_engine/error.hpp"
#include "relational_engine/error.hpp"

namespace quorvel::query_router {
namespace {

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

std::string RouterError::message() const {
  if (kind_ == Kind::AuthenticationRequired) return std::string(kAuthenticationRequired);
  std::string out(kPrefixes[static_cast<std::size_t>(kind_)]);
  out += text_;
  return out;
}

}  // namespace quorvel::query_router

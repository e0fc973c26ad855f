#pragma once

// `RouterError`: the router's one error. Every router operation answers a `QueryResult` or one
// `RouterError`; nothing is thrown across the router's boundary. `message()` is the only text
// form, shown to Python callers and recorded for failed shards.
//
// Payloads quote the statement (a name, a condition, a whole first word), and a statement may
// be megabytes long, so `message()` quotes at most kQuoteLimit characters of any line of the
// payload and at most kQuoteLines lines: a line cut short ends in "…" and the number of
// characters left out, so a reader can tell how much is missing.
//
// Payloads quote what a user wrote, and a character a reader cannot see (U+FEFF ZERO WIDTH
// NO-BREAK SPACE before a command, U+200B ZERO WIDTH SPACE after a name) would leave the
// quoted text looking like another: `message()` names each such character it shows by code
// point and name, at the end of its first line ("Unknown command: \u{FEFF}INSERT (holds U+FEFF
// ZERO WIDTH NO-BREAK SPACE, which shows nothing)"), at most kUnseenNamed of them and how many
// more, unless the message names it already.
//
// Errors of the engines convert implicitly, keeping the engine's whole message as the payload,
// so `QUORVEL_ASSIGN_OR_RETURN` passes an engine failure up from router code unchanged:
//
//   QUORVEL_ASSIGN_OR_RETURN(auto rows, relational_->select(table, condition));
//
// A plain value: cheap to move, safe to hand between threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace quorvel::relational_engine {
class RelationalError;
}
namespace quorvel::graph_engine {
class GraphError;
}
namespace quorvel::vector_engine {
class VectorError;
}
namespace quorvel::tensor_unified {
class UnifiedError;
}
namespace quorvel::vector_engine {
class VectorError;
}

namespace quorvel::query_router {

inline constexpr std::size_t kQuoteLimit = 300;
inline constexpr std::size_t kQuoteLines = 8;
inline constexpr std::size_t kUnseenNamed = 4;

// Where `text` stands `count` characters after `pos` (its end at most), and before `pos` (its
// start at most). A byte that starts no character counts as a character of its own.
std::size_t chars_forward(std::string_view text, std::size_t pos, std::size_t count);
std::size_t chars_back(std::string_view text, std::size_t pos, std::size_t count);
// The characters of `text` that start in [from, to), counted the same way.
std::size_t chars_between(std::string_view text, std::size_t from, std::size_t to);

class RouterError {
 public:
  enum class Kind : std::uint8_t {
    ParseError,
    UnknownCommand,
    RelationalError,
    GraphError,
    VectorError,
    VaultError,
    CacheError,
    BlobError,
    CheckpointError,
    ChainError,
    InvalidArgument,
    MissingArgument,
    TypeMismatch,
    AuthenticationRequired,
    NotFound,
    CursorError,
  };

  // A kind with its payload text (ignored for AuthenticationRequired, which carries none).
  RouterError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    if (kind_ == Kind::AuthenticationRequired) text_.clear();
  }

  static RouterError parse_error(std::string text) { return {Kind::ParseError, std::move(text)}; }
  static RouterError unknown_command(std::string text) {
    return {Kind::UnknownCommand, std::move(text)};
  }
  static RouterError relational_error(std::string text) {
    return {Kind::RelationalError, std::move(text)};
  }
  static RouterError graph_error(std::string text) { return {Kind::GraphError, std::move(text)}; }
  static RouterError vector_error(std::string text) { return {Kind::VectorError, std::move(text)}; }
  static RouterError vault_error(std::string text) { return {Kind::VaultError, std::move(text)}; }
  static RouterError cache_error(std::string text) { return {Kind::CacheError, std::move(text)}; }
  static RouterError blob_error(std::string text) { return {Kind::BlobError, std::move(text)}; }
  static RouterError checkpoint_error(std::string text) {
    return {Kind::CheckpointError, std::move(text)};
  }
  static RouterError chain_error(std::string text) { return {Kind::ChainError, std::move(text)}; }
  static RouterError invalid_argument(std::string text) {
    return {Kind::InvalidArgument, std::move(text)};
  }
  static RouterError missing_argument(std::string text) {
    return {Kind::MissingArgument, std::move(text)};
  }
  static RouterError type_mismatch(std::string text) {
    return {Kind::TypeMismatch, std::move(text)};
  }
  static RouterError authentication_required() { return {Kind::AuthenticationRequired, {}}; }
  static RouterError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static RouterError cursor_error(std::string text) { return {Kind::CursorError, std::move(text)}; }

  // Engine failures, carrying the engine's message as the payload.
  RouterError(const relational_engine::RelationalError& error);  // NOLINT: converts implicitly
  RouterError(const graph_engine::GraphError& error);            // NOLINT: converts implicitly
  RouterError(const vector_engine::VectorError& error);          // NOLINT: converts implicitly

  // A unified-layer failure by its kind: the engine kinds keep their detail text under the
  // router's kind of the same name; NotFound becomes VectorError "Not found: {key}",
  // InvalidOperation becomes InvalidArgument, BatchOperationFailed becomes VectorError
  // "Batch operation failed at index {} (key: {}): {}". Explicit, because most unified paths
  // choose the router's kind by the path instead and keep the whole message.
  static RouterError from_unified(const tensor_unified::UnifiedError& error);

  Kind kind() const { return kind_; }
  // The payload text; empty for AuthenticationRequired.
  const std::string& text() const { return text_; }
  // The kind's template with the payload in place: "Relational error: {}", "Parse error: " for
  // an empty parse payload, and the fixed text of AuthenticationRequired. The payload is
  // quoted whole unless it is too long (see the top of this file).
  std::string message() const;

  friend bool operator==(const RouterError&, const RouterError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

template <typename T>
using Result = platform::Result<T, RouterError>;

// Payloads that send a C++ host to calls of its own router: the BlobError of BLOB INIT while
// no blob store is attached, and the InvalidArgument of CLUSTER CONNECT with the address in
// place of the braces. A host that offers its callers no such calls (the Python module) knows
// them by these texts and says what holds for its callers instead.
inline constexpr std::string_view kUseInitBlob =
    "Use router.init_blob() to initialize blob storage";
inline constexpr std::string_view kClusterConnect =
    "CLUSTER CONNECT '{}' requires shell support. Use the shell command or call "
    "router.init_cluster() from code.";

}  // namespace quorvel::query_router

#include "query_router/error.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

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

constexpr std::string_view kCharactersLeft = "\u2026 ({} more characters)";
constexpr std::string_view kLinesLeft = "\u2026 ({} more lines)";

// `payload` with each line cut at kQuoteLimit characters and the lines after kQuoteLines left
// out, each cut marked.
void append_quoted(std::string& out, std::string_view payload) {
  for (std::size_t line = 0; !payload.empty(); ++line) {
    if (line == kQuoteLines) {
      std::size_t lines = 1;
      for (char c : payload) lines += c == '\n' ? 1 : 0;
      out += fmt::format(kLinesLeft, lines);
      return;
    }
    const std::size_t feed = payload.find('\n');
    const std::string_view text = payload.substr(0, feed);
    const std::size_t kept = chars_forward(text, 0, kQuoteLimit);
    out += text.substr(0, kept);
    if (kept < text.size())
      out += fmt::format(kCharactersLeft, chars_between(text, kept, text.size()));
    if (feed == std::string_view::npos) return;
    out += '\n';
    payload.remove_prefix(feed + 1);
  }
}

}  // namespace

std::size_t chars_forward(std::string_view text, std::size_t pos, std::size_t count) {
  for (; count > 0 && pos < text.size(); --count) pos += platform::utf8::length_at(text, pos);
  return std::min(pos, text.size());
}

std::size_t chars_between(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t count = 0;
  for (std::size_t pos = from; pos < to; pos = chars_forward(text, pos, 1)) ++count;
  return count;
}

std::size_t chars_back(std::string_view text, std::size_t pos, std::size_t count) {
  pos = std::min(pos, text.size());
  for (; count > 0 && pos > 0; --count) {
    // A character is at most four bytes; a stray continuation byte counts alone.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && !platform::utf8::is_char_boundary(text, start)) --start;
    if (start + platform::utf8::length_at(text, start) != pos) start = pos - 1;
    pos = start;
  }
  return pos;
}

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
  // Short payloads, nearly all of them, need no cutting.
  if (text_.size() <= kQuoteLimit) {
    out += text_;
  } else {
    append_quoted(out, text_);
  }
  return out;
}

}  // namespace quorvel::query_router

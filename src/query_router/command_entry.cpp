// The entry for command texts: the first word picks the road.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/logging.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "query_router/command_text.hpp"
#include "query_router/query_router.hpp"
#include "query_router/vector_ops.hpp"

namespace quorvel::query_router {
namespace {

// Takes one command text, reads its first word in upper case and hands the trimmed text to the
// member function the table pairs with that word. Handlers receive the whole command, first word
// included, so those defined here cut it again and skip piece 0. Vector texts in storing and
// similarity commands go through one shared parser. Failures travel back as error results, and the
// first one ends the command. Two further members let a destructive operation be stopped by
// turning a cancellation into an error.
constexpr std::string_view kLogTarget = "query_router";
constexpr std::string_view kExecuteSpan = "execute";
constexpr std::string_view kEmptyCommand = "Empty command";
// The placeholder receives the trimmed piece between two commas, not the whole vector text.
constexpr std::string_view kInvalidFloat = "Invalid float: {}";
constexpr std::string_view kCancelled = "Operation cancelled by user";
constexpr std::string_view kKeyAndVector = "key and vector";
constexpr std::string_view kKeyOrVector = "key or vector";
constexpr std::string_view kInvalidTop = "Invalid TOP value";
constexpr std::string_view kTop = "TOP";
constexpr std::uint64_t kDefaultTop = 10;

using Handler = Result<QueryResult> (QueryRouter::*)(std::string_view) const;

// One entry of the dispatch table. The word must be in upper case, because the lookup compares it
// exactly with an upper-cased input.
struct Road {
  std::string_view word;
  Handler handler;
};

// Words are unique, so their order does not affect which handler runs; with a duplicate, the
// earlier entry would win.
constexpr std::array kRoads = {
    Road{"SELECT", &QueryRouter::execute_select},
    Road{"INSERT", &QueryRouter::execute_insert},
    Road{"UPDATE", &QueryRouter::execute_update},
    Road{"DELETE", &QueryRouter::execute_delete},
    Road{"CREATE", &QueryRouter::execute_create},
    Road{"DROP", &QueryRouter::execute_drop},
    Road{"NODE", &QueryRouter::execute_node},
    Road{"EDGE", &QueryRouter::execute_edge},
    Road{"PATH", &QueryRouter::execute_path},
    Road{"NEIGHBORS", &QueryRouter::execute_neighbors},
    Road{"EMBED", &QueryRouter::execute_embed},
    Road{"SIMILAR", &QueryRouter::execute_similar},
    Road{"ENTITY", &QueryRouter::execute_parsed},
    Road{"COMMIT", &QueryRouter::execute_parsed},
    Road{"FIND", &QueryRouter::execute_parsed},
    Road{"SHOW", &QueryRouter::execute_parsed},
    Road{"BLOB", &QueryRouter::execute_parsed},
    Road{"GRAPH", &QueryRouter::execute_parsed},
    Road{"BATCH", &QueryRouter::execute_parsed},
    Road{"VAULT", &QueryRouter::execute_parsed},
    Road{"CACHE", &QueryRouter::execute_parsed},
    Road{"CHAIN", &QueryRouter::execute_parsed},
    Road{"MATCH", &QueryRouter::execute_parsed},
    Road{"BEGIN", &QueryRouter::execute_parsed},
    Road{"CLUSTER", &QueryRouter::execute_parsed},
    Road{"ROLLBACK", &QueryRouter::execute_parsed},
    Road{"AGGREGATE", &QueryRouter::execute_parsed},
    Road{"CONSTRAINT", &QueryRouter::execute_parsed},
    Road{"CHECKPOINT", &QueryRouter::execute_parsed},
};

// The returned pointer refers to the static table, so it outlives the command text; nullptr means
// no entry matches.
const Road* find_road(std::string_view word) {
  for (const Road& road : kRoads) {
    if (road.word == word) return &road;
  }
  return nullptr;
}

// Removes every `c` at the start, then every `c` at the end.
std::string_view strip_all(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<QueryResult> QueryRouter::execute(std::string_view command) const {
  std::string_view trimmed = command_text::trim(command);
  std::string word;
  const Road* road = nullptr;
  if (!trimmed.empty()) {
    // Trimming first guarantees that the front piece is not empty. The limit of 2 stops cutting
    // after the first word: "select * from t" gives "SELECT", with the rest left in one piece.
    word = platform::unicode::to_upper(command_text::split_pieces(trimmed, 2).front());
    road = find_road(word);
  }
  // Statements may carry secrets, so the span names only a known command word and the length.
  platform::log::Span span(
      kExecuteSpan, kLogTarget,
      {{"command", road != nullptr ? road->word : std::string_view()}, {"length", command.size()}});
  // Both refusals wait until the span exists, so empty and unknown commands fall within it too.
  if (trimmed.empty()) return platform::fail(RouterError::parse_error(std::string(kEmptyCommand)));
  // Moving the word out is fine here: the span was given the table's own word or an empty view,
  // never a view into this string.
  if (road == nullptr) return platform::fail(RouterError::unknown_command(std::move(word)));
  return (this->*road->handler)(trimmed);
}

Result<QueryResult> QueryRouter::execute_embed(std::string_view text) const {
  // With a limit of 3 the vector keeps its inner spaces: "EMBED doc1 [0.1, 0.2]" gives "EMBED",
  // "doc1" and "[0.1, 0.2]".
  std::vector<std::string_view> pieces = command_text::split_pieces(text, 3);
  if (pieces.size() < 3) {
    return platform::fail(RouterError::missing_argument(std::string(kKeyAndVector)));
  }
  // Parsing comes before storing, so a bad number returns without touching the store.
  QUORVEL_ASSIGN_OR_RETURN(std::vector<float> vector, parse_vector(pieces[2]));
  QUORVEL_RETURN_IF_ERROR(vector_->store_embedding(pieces[1], std::move(vector)));
  return QueryResult::empty();
}

Result<QueryResult> QueryRouter::execute_similar(std::string_view text) const {
  std::vector<std::string_view> pieces = command_text::split_pieces(text, 2);
  if (pieces.size() < 2) {
    return platform::fail(RouterError::missing_argument(std::string(kKeyOrVector)));
  }
  std::string_view rest = command_text::trim(pieces[1]);
  std::uint64_t top = kDefaultTop;
  // TOP counts only with white space on both sides and outside quotes. "doc1 TOP 5" is cut into
  // "doc1" and "5", while "TOP 5" alone has nothing before the keyword and stays a key.
  if (std::optional<command_text::Cut> cut = command_text::cut_at_keyword(rest, kTop)) {
    // Everything behind TOP must parse as one number; any failure refuses the command instead of
    // falling back to the default.
    auto n = platform::text::parse_u64(command_text::trim(cut->after));
    if (!n) return platform::fail(RouterError::invalid_argument(std::string(kInvalidTop)));
    top = *n;
    rest = command_text::trim(cut->before);
  }
  std::vector<float> query;
  // The leading bracket alone decides between a literal vector and a stored key, so a key
  // beginning with "[" cannot be looked up here.
  if (rest.starts_with('[')) {
    QUORVEL_ASSIGN_OR_RETURN(query, parse_vector(rest));
  } else {
    QUORVEL_ASSIGN_OR_RETURN(query,
                             vector_->get_embedding(strip_all(command_text::trim(rest), '"')));
  }
  // Both branches take the same query and limit; the index pair is used whenever it is present.
  auto hits = hnsw_index_
                  ? vector_->search_with_hnsw(hnsw_index_->first, hnsw_index_->second, query, top)
                  : vector_->search_similar(query, top);
  if (!hits) return platform::fail(RouterError(hits.error()));
  return QueryResult::similar(to_similar_results(std::move(*hits)));
}

Result<std::vector<float>> QueryRouter::parse_vector(std::string_view text) {
  // Brackets are optional, and repeated ones at the ends are dropped too: "[1, 2]", "1, 2" and
  // "[[1, 2]]" all leave "1, 2".
  text = strip_all(strip_all(command_text::trim(text), '['), ']');
  std::vector<float> vector;
  while (true) {
    std::size_t comma = text.find(',');
    // Without a comma, find yields npos and substr takes the whole rest, which makes this the last
    // piece.
    std::string_view piece = command_text::trim(text.substr(0, comma));
    auto value = platform::text::parse_f32(piece);
    if (!value) {
      return platform::fail(RouterError::invalid_argument(fmt::format(kInvalidFloat, piece)));
    }
    vector.push_back(*value);
    // The value is appended before this check, so a successful result holds at least one number.
    if (comma == std::string_view::npos) return vector;
    text.remove_prefix(comma + 1);
  }
}

// The result answers whether the operation was cancelled, so true means stop.
Result<bool> QueryRouter::protect_destructive_op(std::string_view /*command*/,
                                                 tensor_checkpoint::DestructiveOp /*op*/,
                                                 std::vector<std::string> /*samples*/) const {
  // Nothing attaches a checkpoint manager and its runtime to a router, so there is nothing to
  // preview, confirm or save, and the operation goes ahead.
  return false;
}

// Folds a cancellation and a failure of the check into one error result, so a caller has only
// success or error to tell apart.
Result<void> QueryRouter::guard_destructive_op(std::string_view command,
                                               tensor_checkpoint::DestructiveOp op,
                                               std::vector<std::string> samples) const {
  QUORVEL_ASSIGN_OR_RETURN(bool cancelled,
                           protect_destructive_op(command, std::move(op), std::move(samples)));
  if (cancelled) return platform::fail(RouterError::checkpoint_error(std::string(kCancelled)));
  return {};
}

}  // namespace quorvel::query_router

// The vector text commands: EMBED and SIMILAR, and the vector literal they read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "query_router/command_text.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/similar_results.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/vector_ops.hpp"
#include "query_router/text_commands/text_commands.hpp"
#include "quorvel_parser/lexer.hpp"

namespace quorvel::query_router::text_commands {
namespace {

constexpr std::string_view kInvalidFloat = "Invalid float: {}";
constexpr std::string_view kUnbalancedBrackets = "Unbalanced brackets in vector: {}";
constexpr std::string_view kKeyAndVector = "key and vector";
constexpr std::string_view kKeyOrVector = "key or vector";
constexpr std::string_view kInvalidTop = "Invalid TOP value";
constexpr std::string_view kTop = "TOP";
constexpr std::uint64_t kDefaultTop = 10;
// The words after EMBED that open the query language's EMBED statements, which execute does not
// run: taken for a key, `EMBED BUILD [1, 0]` would store an embedding named BUILD.
constexpr std::array<std::string_view, 5> kQueryLanguageForms = {"STORE", "GET", "DELETE", "BUILD",
                                                                 "BATCH"};
constexpr std::string_view kQueryLanguageForm =
    "EMBED {0} runs only as a statement of the query language, on a C++ host's execute_parsed; "
    "execute reads EMBED key [x, ...] and takes no key named {0}";

// The blanks a vector written as the statements write one holds between its parts.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The vector and where its reading stopped: just past its closing bracket.
struct PlainVector {
  std::vector<float> vector;
  std::size_t end = 0;
};

// The vector that `text` starts with when it is written plainly: "[", then numbers with their
// signs, as the statements write them, between commas, then "]", with ASCII blanks between the
// parts. One pass reads it, each number where it stands. Nothing for any other text (nested or
// missing brackets, an empty vector, a word, a number no finite 32-bit float holds), which
// parse_vector reads or refuses naming what it could not read.
std::optional<PlainVector> read_plain_vector(std::string_view text) {
  if (!text.starts_with('[')) return std::nullopt;
  PlainVector plain;
  const std::size_t n = text.size();
  std::size_t i = 1;
  while (true) {
    while (i < n && is_blank(text[i])) ++i;
    const bool negative = i < n && text[i] == '-';
    if (i < n && (negative || text[i] == '+')) ++i;
    const quorvel_parser::ScannedNumber number =
        quorvel_parser::scan_number(text.substr(i), negative);
    if (number.length == 0 || !number.value) return std::nullopt;
    const std::optional<float> component = to_finite_f32(*number.value);
    if (!component) return std::nullopt;
    plain.vector.push_back(*component);
    i += number.length;
    while (i < n && is_blank(text[i])) ++i;
    if (i == n) return std::nullopt;
    if (text[i] == ']') {
      plain.end = i + 1;
      return plain;
    }
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
}

// One component of a vector, `piece` trimmed: a number as the statements write one, with its
// sign, as the nearest finite 32-bit float; parse_vector's refusals.
Result<float> read_component(std::string_view piece) {
  const auto number = quorvel_parser::read_number(piece);
  if (!number) {
    using quorvel_parser::NumberFault;
    using quorvel_parser::NumberPlace;
    if (number.error() == NumberFault::NotANumber) {
      return platform::fail(RouterError::invalid_argument(fmt::format(kInvalidFloat, piece)));
    }
    // A float past the largest double is past the largest float too, and named so; a bare
    // point or an integer past 64 bits is refused as in any other value.
    if (number.error() == NumberFault::OutOfRange &&
        piece.find_first_of(".eE") != std::string_view::npos) {
      return platform::fail(f32_out_of_range(piece));
    }
    return platform::fail(RouterError::parse_error(
        quorvel_parser::number_refusal(number.error(), piece, NumberPlace::Component)));
  }
  const std::optional<float> component = to_finite_f32(*number);
  if (!component) return platform::fail(f32_out_of_range(piece));
  return *component;
}

// Removes every `c` at the start, then every `c` at the end.
std::string_view strip_all(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Where the "[" that `text` starts with is closed: just past the "]" that pairs with it, or
// npos when none does.
std::size_t past_closing_bracket(std::string_view text) {
  std::size_t open = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') {
      ++open;
    } else if (text[i] == ']' && --open == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The vector that `rest`, a part of the command `text`, holds. A vector written in brackets
// ends with them: it runs to the "]" that closes its first "[", or, when none does, to the end,
// where parse_vector refuses it. Its components are read first, so that a bad one is named
// whatever follows; then words after the brackets are refused as words the command does not
// read, never taken into the last component.
Result<std::vector<float>> vector_then_nothing(std::string_view text, std::string_view rest) {
  if (std::optional<PlainVector> plain = read_plain_vector(rest)) {
    QUORVEL_RETURN_IF_ERROR(no_words_after(text, rest.substr(plain->end)));
    return std::move(plain->vector);
  }
  const std::size_t end =
      rest.starts_with('[') ? past_closing_bracket(rest) : std::string_view::npos;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<float> vector, parse_vector(rest.substr(0, end)));
  if (end != std::string_view::npos) {
    QUORVEL_RETURN_IF_ERROR(no_words_after(text, rest.substr(end)));
  }
  return vector;
}

}  // namespace

Result<QueryResult> embed_command(const QueryRouter& router, std::string_view text) {
  const std::optional<std::string_view> after_command = cut_name(text).rest;
  const NameCut key = cut_name(after_command.value_or(std::string_view()));
  if (!after_command || !key.rest) {
    return platform::fail(RouterError::missing_argument(std::string(kKeyAndVector)));
  }
  for (const std::string_view form : kQueryLanguageForms) {
    if (command_text::ascii_iequals(key.name, form)) {
      return platform::fail(RouterError::parse_error(fmt::format(kQueryLanguageForm, key.name)));
    }
  }
  QUORVEL_RETURN_IF_ERROR(name_characters(key.name));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<float> vector,
                           vector_then_nothing(text, command_text::trim(*key.rest)));
  QUORVEL_RETURN_IF_ERROR(router.vector()->store_embedding(key.name, std::move(vector)));
  return QueryResult::empty();
}

Result<QueryResult> similar_command(const QueryRouter& router, std::string_view text) {
  std::vector<std::string_view> pieces = command_text::split_pieces(text, 2);
  if (pieces.size() < 2) {
    return platform::fail(RouterError::missing_argument(std::string(kKeyOrVector)));
  }
  std::string_view rest = command_text::trim(pieces[1]);
  std::uint64_t top = kDefaultTop;
  if (std::optional<command_text::Cut> cut = command_text::cut_at_keyword(rest, kTop)) {
    auto n = platform::text::parse_u64(command_text::trim(cut->after));
    if (!n) return platform::fail(RouterError::invalid_argument(std::string(kInvalidTop)));
    top = *n;
    rest = command_text::trim(cut->before);
  }
  const vector_engine::VectorEngine& engine = *router.vector();
  vector_engine::StoredVector query;
  if (rest.starts_with('[')) {
    QUORVEL_ASSIGN_OR_RETURN(query, vector_then_nothing(text, rest));
  } else {
    QUORVEL_RETURN_IF_ERROR(name_characters(rest));
    QUORVEL_ASSIGN_OR_RETURN(query, engine.read_embedding(rest));
  }
  const auto& hnsw = router.hnsw_index();
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<vector_engine::SearchResult> hits,
      similar_hits(engine, std::nullopt, query,
                   hnsw ? engine.search_with_hnsw(hnsw->first, hnsw->second, query, top)
                        : engine.search_similar(query, top)));
  return QueryResult::similar(to_similar_results(std::move(hits)));
}

Result<std::vector<float>> parse_vector(std::string_view text) {
  text = command_text::trim(text);
  // The brackets are stripped below without being paired, so an unclosed "[" would otherwise
  // be read as if it had been closed, as an unclosed quote would be read as a value.
  if (!command_text::brackets_balance(text)) {
    return platform::fail(RouterError::parse_error(fmt::format(kUnbalancedBrackets, text)));
  }
  text = strip_all(strip_all(text, '['), ']');
  std::vector<float> vector;
  while (true) {
    std::size_t comma = text.find(',');
    // A component is a number as the statements write one, so nan and inf are no numbers, and
    // one that no finite 32-bit float holds is refused as the parsed road refuses it.
    QUORVEL_ASSIGN_OR_RETURN(float component,
                             read_component(command_text::trim(text.substr(0, comma))));
    vector.push_back(component);
    if (comma == std::string_view::npos) return vector;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace quorvel::query_router::text_commands

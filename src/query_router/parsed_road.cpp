// The parsed road: statement text in, parsed once, answered from the result cache when it
// can be, otherwise dispatched by kind.

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "query_router/command_text.hpp"
#include "query_router/dispatch.hpp"
#include "query_router/distributed.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/result_json.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "quorvel_parser/error.hpp"
#include "quorvel_parser/lexer.hpp"
#include "quorvel_parser/parser.hpp"
#include "tensor_cache/cache.hpp"

namespace quorvel::query_router {
namespace {

using platform::fail;
using quorvel_parser::TokenKind;

constexpr std::string_view kPromptPrefix = "query:";
// The model the result cache's entries are written with: only they answer statements, and only
// they go stale when stored data changes.
constexpr std::string_view kResultModel = "query";

// Characters of a long source line shown before and after the error's column.
constexpr std::size_t kContextBefore = 60;
constexpr std::size_t kContextAfter = 100;
constexpr std::string_view kEllipsis = "\u2026";

// The parser's rendering, whose source line is the whole line of the statement: a line longer
// than the window is shown as the part around the error, each cut end marked "…", with the
// carets under the same characters and the line and column of the whole text.
std::string render_parse_error(const quorvel_parser::ParseError& error, std::string_view text) {
  const std::size_t start = std::min<std::size_t>(error.span().start.offset, text.size());
  const std::string_view line = quorvel_parser::get_line(text, start);
  if (line.size() <= kContextBefore + kContextAfter) return error.format_with_source(text);

  const std::size_t line_start = static_cast<std::size_t>(line.data() - text.data());
  std::size_t line_number = 1;
  for (std::size_t pos = 0; pos < line_start; ++pos) line_number += text[pos] == '\n' ? 1 : 0;
  const std::size_t at = start - line_start;
  const std::size_t characters_before = chars_between(line, 0, at);

  const std::size_t from = chars_back(line, at, kContextBefore);
  const std::size_t to = chars_forward(line, at, kContextAfter);
  const std::size_t span_end =
      std::clamp<std::size_t>(error.span().end.offset, start, line_start + to) - line_start;
  std::size_t indent = chars_between(line, from, at);
  const std::size_t carets = chars_between(line, at, span_end);

  std::string shown;
  if (from > 0) {
    shown += kEllipsis;
    ++indent;
  }
  shown += line.substr(from, to - from);
  if (to < line.size()) shown += kEllipsis;

  std::string out =
      fmt::format("error: {}\n  --> line {}:{}\n   |\n{:>3} | {}\n   | {}{}\n", error.message(),
                  line_number, characters_before + 1, line_number, shown, std::string(indent, ' '),
                  std::string(std::max<std::size_t>(carets, 1), '^'));
  if (error.help()) out += fmt::format("   = help: {}\n", *error.help());
  return out;
}

RouterError rendered(const quorvel_parser::ParseError& error, std::string_view text) {
  return RouterError::parse_error(render_parse_error(error, text));
}

// Whether the last token before `offset` is a ";" (white space and comments apart).
bool semicolon_before(std::string_view text, std::size_t offset) {
  auto lexer = quorvel_parser::Lexer::create(text.substr(0, std::min(offset, text.size())));
  if (!lexer) return false;
  TokenKind last = TokenKind::Eof;
  for (quorvel_parser::Token token = lexer->next_token(); token.kind() != TokenKind::Eof;
       token = lexer->next_token()) {
    last = token.kind();
  }
  return last == TokenKind::Semicolon;
}

// The one statement in `text`. The parser stops after the statement and one ";"; anything
// after that is refused at its first token: another statement after a ";", or a clause the
// statement does not read (or read in another order), which was most likely meant to count
// ("DELETE FROM t WHRE id = 1" must not delete every row, "FIND NODE LIMIT 1 WHERE ..." must
// not answer every node).
Result<quorvel_parser::Statement> parse_statement(std::string_view text) {
  auto parsed = quorvel_parser::parse_with_next(text);
  if (!parsed) return fail(rendered(parsed.error(), text));
  const quorvel_parser::Token& next = parsed->next;
  if (next.kind() != TokenKind::Eof) {
    if (semicolon_before(text, next.span().start.offset)) {
      return fail(RouterError::parse_error(std::string(command_text::kOneStatement)));
    }
    return fail(rendered(quorvel_parser::ParseError::after_statement(next), text));
  }
  return std::move(parsed->statement);
}

// The key of a statement's cached result. Only the surrounding white space is dropped: table,
// column and label names are case-sensitive, and so are string literals, so two texts that
// differ in case may ask different questions.
std::string result_cache_prompt(std::string_view text) {
  return std::string(kPromptPrefix) + std::string(command_text::trim(text));
}

// A write to stored data makes earlier read results stale. Service statements write only to
// their own services, apart from ROLLBACK TO, which puts back a whole earlier store.
bool clears_result_cache(const quorvel_parser::StatementKind& kind) {
  if (!statement_writes(kind)) return false;
  const auto tag = kind.tag();
  return statement_family(tag) != StatementFamily::Service ||
         tag == quorvel_parser::StatementKind::Tag::Rollback;
}

}  // namespace

Result<QueryResult> QueryRouter::execute_parsed(std::string_view text) const {
  const auto turn = hold_turn();
  // Across the shards only with the planner, the node and its runtime all attached.
  if (query_planner_ && cluster_ && cluster_runtime_) {
    const QueryPlan plan = query_planner_->plan(text);
    if (!std::holds_alternative<QueryPlan::Local>(plan.value)) return execute_distributed(plan);
  }
  QUORVEL_ASSIGN_OR_RETURN(quorvel_parser::Statement statement, parse_statement(text));
  const auto tag = statement.kind.tag();
  if (statement_is_cached(tag)) {
    if (auto cached = try_cache_get(text)) return std::move(*cached);
  }
  const StatementTextScope quoted(text);
  QUORVEL_ASSIGN_OR_RETURN(QueryResult result, execute_statement(statement));
  if (statement_is_cached(tag)) try_cache_put(text, result);
  if (clears_result_cache(statement.kind)) invalidate_result_cache();
  return result;
}

Result<QueryResult> QueryRouter::execute_parsed_local(std::string_view text) const {
  const auto turn = hold_turn();
  QUORVEL_ASSIGN_OR_RETURN(quorvel_parser::Statement statement, parse_statement(text));
  const StatementTextScope quoted(text);
  return execute_statement(statement);
}

std::optional<QueryResult> QueryRouter::try_cache_get(std::string_view text) const {
  if (!cache_) return std::nullopt;
  auto stored = cache_->get_simple(result_cache_prompt(text), kResultModel);
  if (!stored) return std::nullopt;
  // Text that no longer reads back as a result is a miss; the statement runs and is kept again.
  auto result = query_result_from_json(*stored);
  if (!result) return std::nullopt;
  return std::move(*result);
}

void QueryRouter::try_cache_put(std::string_view text, const QueryResult& result) const {
  if (!cache_) return;
  // A full cache or a store failure only means the result is not kept.
  (void)cache_->put_simple(result_cache_prompt(text), to_json(result), kResultModel);
}

void QueryRouter::invalidate_result_cache() const {
  if (cache_) cache_->remove_model(kResultModel);
}

}  // namespace quorvel::query_router

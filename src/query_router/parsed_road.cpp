// The parsed road: statement text in, parsed once, answered from the result cache when it
// can be, otherwise dispatched by kind.

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "query_router/dispatch.hpp"
#include "query_router/distributed.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/result_json.hpp"
#include "query_router/text_commands/command_text.hpp"
#include "quorvel_parser/parser.hpp"
#include "tensor_cache/cache.hpp"

namespace quorvel::query_router {
namespace {

using platform::fail;
using quorvel_parser::TokenKind;

constexpr std::string_view kEndOfStatement = "end of statement";
constexpr std::string_view kPromptPrefix = "query:";

RouterError rendered(const quorvel_parser::ParseError& error, std::string_view text) {
  return RouterError::parse_error(error.format_with_source(text));
}

// The statement in `text`. The parser stops after the statement and one ";"; for a
// statement that writes, anything after that is refused at its first token, because it is
// most likely a clause the statement was meant to have ("DELETE FROM t WHRE id = 1" must not
// delete every row).
Result<quorvel_parser::Statement> parse_statement(std::string_view text) {
  auto parsed = quorvel_parser::parse_with_next(text);
  if (!parsed) return fail(rendered(parsed.error(), text));
  const quorvel_parser::Token& next = parsed->next;
  if (next.kind() != TokenKind::Eof && statement_writes(parsed->statement.kind)) {
    return fail(rendered(
        quorvel_parser::ParseError::unexpected(next, next.span(), std::string(kEndOfStatement)),
        text));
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
  QUORVEL_ASSIGN_OR_RETURN(QueryResult result, execute_statement(statement));
  if (statement_is_cached(tag)) try_cache_put(text, result);
  if (clears_result_cache(statement.kind)) invalidate_result_cache();
  return result;
}

Result<QueryResult> QueryRouter::execute_parsed_local(std::string_view text) const {
  const auto turn = hold_turn();
  QUORVEL_ASSIGN_OR_RETURN(quorvel_parser::Statement statement, parse_statement(text));
  return execute_statement(statement);
}

std::optional<QueryResult> QueryRouter::try_cache_get(std::string_view text) const {
  if (!cache_) return std::nullopt;
  auto stored = cache_->get_simple(result_cache_prompt(text));
  if (!stored) return std::nullopt;
  // Text that no longer reads back as a result is a miss; the statement runs and is kept again.
  auto result = query_result_from_json(*stored);
  if (!result) return std::nullopt;
  return std::move(*result);
}

void QueryRouter::try_cache_put(std::string_view text, const QueryResult& result) const {
  if (!cache_) return;
  // A full cache or a store failure only means the result is not kept.
  (void)cache_->put_simple(result_cache_prompt(text), to_json(result));
}

void QueryRouter::invalidate_result_cache() const {
  if (cache_) cache_->clear();
}

}  // namespace quorvel::query_router

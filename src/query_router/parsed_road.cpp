// The parsed road: statement text in, parsed once, answered from the result cache when it
// can be, otherwise dispatched by kind.

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "query_router/dispatch.hpp"
#include "query_router/distributed.hpp"
#include "query_router/query_router.hpp"
#include "quorvel_parser/parser.hpp"

namespace quorvel::query_router {
namespace {

using platform::fail;
using quorvel_parser::TokenKind;

constexpr std::string_view kEndOfStatement = "end of statement";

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

}  // namespace

Result<QueryResult> QueryRouter::execute_parsed(std::string_view text) const {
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
  return result;
}

Result<QueryResult> QueryRouter::execute_parsed_local(std::string_view text) const {
  QUORVEL_ASSIGN_OR_RETURN(quorvel_parser::Statement statement, parse_statement(text));
  return execute_statement(statement);
}

// The result cache lives in the cache service's exact layer; with no cache service that a
// host can attach in this build, every lookup misses and nothing is kept, which is always a
// correct answer for a cache (and leaves nothing stale for a write to clear).
std::optional<QueryResult> QueryRouter::try_cache_get(std::string_view) const {
  return std::nullopt;
}

void QueryRouter::try_cache_put(std::string_view, const QueryResult&) const {}

}  // namespace quorvel::query_router

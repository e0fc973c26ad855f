// AGGREGATE statements: one aggregate of a node or edge property.

#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

constexpr std::string_view kAggregateTargets = "NODE or EDGE";
constexpr std::string_view kAggregateFunctions = "SUM, AVG, MIN, MAX, or COUNT";

}  // namespace

// Builds one of two results, `NodeProperty` or `EdgeProperty`, from the same run of clauses. The
// function word is required; BY and WHERE may each be left out, and their optionals then stay
// empty.
ParseResult<StatementKind> Parser::parse_aggregate_stmt() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Aggregate));
  // Kept before `bump` replaces the current token: the word required after BY and the form of the
  // result both depend on it.
  const TokenKind target = current_.kind();
  if (target != TokenKind::Node && target != TokenKind::Edge) {
    return fail(refusal(kAggregateTargets));
  }
  bump();
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Property));
  // A soft keyword works as a property name and arrives in lower case, so Status becomes status.
  // COUNT is not one and is refused here.
  QUORVEL_ASSIGN_OR_RETURN(Ident property, expect_ident_or_keyword());
  QUORVEL_ASSIGN_OR_RETURN(GraphAggregateFunction function, parse_aggregate_function());
  // Nodes are narrowed by label, edges by type.
  std::optional<Ident> narrowed_to;
  // BY is tried once, ahead of WHERE. A BY behind the filter is left as the current token, and no
  // narrowing is recorded.
  if (eat(TokenKind::By)) {
    QUORVEL_RETURN_IF_ERROR(expect(target == TokenKind::Node ? TokenKind::Label : TokenKind::Type));
    QUORVEL_ASSIGN_OR_RETURN(narrowed_to, expect_ident_or_keyword());
  }
  std::optional<Expr> filter;
  if (eat(TokenKind::Where)) {
    QUORVEL_ASSIGN_OR_RETURN(filter, parse_expr());
  }
  if (target == TokenKind::Node) {
    return StatementKind{GraphAggregateOp{GraphAggregateOp::NodeProperty{
        std::move(property), function, std::move(narrowed_to), std::move(filter)}}};
  }
  return StatementKind{GraphAggregateOp{GraphAggregateOp::EdgeProperty{
      std::move(property), function, std::move(narrowed_to), std::move(filter)}}};
}

// Reads the function's word and steps past it. `bump` runs only after a match, so on failure the
// refused token is still current and gives the error its position.
ParseResult<GraphAggregateFunction> Parser::parse_aggregate_function() {
  GraphAggregateFunction function;
  switch (current_.kind()) {
    case TokenKind::Sum:
      function = GraphAggregateFunction::Sum;
      break;
    case TokenKind::Avg:
      function = GraphAggregateFunction::Avg;
      break;
    case TokenKind::Min:
      function = GraphAggregateFunction::Min;
      break;
    case TokenKind::Max:
      function = GraphAggregateFunction::Max;
      break;
    case TokenKind::Count:
      function = GraphAggregateFunction::Count;
      break;
    default:
      return fail(refusal(kAggregateFunctions));
  }
  bump();
  return function;
}

}  // namespace quorvel::quorvel_parser

// FIND: graph nodes, graph edges or the rows of a table, with an optional condition, result
// items and limit.

#include <optional>
#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {

ParseResult<std::optional<Ident>> Parser::parse_find_name() {
  switch (current_.kind()) {
    case TokenKind::Where:
    case TokenKind::Limit:
    case TokenKind::Return:
    case TokenKind::Eof:
      return std::nullopt;
    default:
      // Not even ";" ends the name: "FIND NODE;" asks for one.
      return expect_ident();
  }
}

ParseResult<StatementKind> Parser::parse_find() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Find));
  StatementKind::Find find;
  switch (current_.kind()) {
    case TokenKind::Node:
    case TokenKind::Vertex: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(std::optional<Ident> label, parse_find_name());
      find.pattern.value = FindPattern::Nodes{std::move(label)};
      break;
    }
    case TokenKind::Edge: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(std::optional<Ident> edge_type, parse_find_name());
      find.pattern.value = FindPattern::Edges{std::move(edge_type)};
      break;
    }
    case TokenKind::Rows: {
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::From));
      QUORVEL_ASSIGN_OR_RETURN(Ident table, expect_ident());
      find.pattern.value = FindPattern::Rows{std::move(table)};
      break;
    }
    default:
      // Nothing named: every node, and the word at hand belongs to the clauses.
      find.pattern.value = FindPattern::Nodes{};
      break;
  }
  if (eat(TokenKind::Where)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(find.where_clause));
  if (eat(TokenKind::Return)) QUORVEL_RETURN_IF_ERROR(parse_select_list(find.return_items));
  if (eat(TokenKind::Limit)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(find.limit));
  return StatementKind{std::move(find)};
}

}  // namespace quorvel::quorvel_parser

// Statements on single graph records: NODE, EDGE, PATH and NEIGHBORS.

#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

constexpr std::string_view kNodeOperations = "expected CREATE, GET, DELETE, or LIST after NODE";
constexpr std::string_view kEdgeOperations = "expected CREATE, GET, DELETE, or LIST after EDGE";

}  // namespace

ParseResult<StatementKind> Parser::parse_node() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Node));
  switch (current_.kind()) {
    case TokenKind::Create: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Ident label, expect_ident());
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Property> properties, parse_properties());
      return StatementKind{NodeOp{NodeOp::Create{std::move(label), std::move(properties)}}};
    }
    case TokenKind::Get: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      return StatementKind{NodeOp{NodeOp::Get{std::move(id)}}};
    }
    case TokenKind::Delete: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      return StatementKind{NodeOp{NodeOp::Delete{std::move(id)}}};
    }
    case TokenKind::List: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(NodeOp::List list, parse_record_listing());
      return StatementKind{NodeOp{std::move(list)}};
    }
    default:
      return fail(ParseError::invalid_syntax(std::string(kNodeOperations), current_.span()));
  }
}

ParseResult<StatementKind> Parser::parse_edge() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Edge));
  switch (current_.kind()) {
    case TokenKind::Create: {
      bump();
      // "->" and ":" are no expression operators, so they end the two operands.
      QUORVEL_ASSIGN_OR_RETURN(Expr from, parse_expr());
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Arrow));
      QUORVEL_ASSIGN_OR_RETURN(Expr to, parse_expr());
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Colon));
      QUORVEL_ASSIGN_OR_RETURN(Ident edge_type, expect_ident());
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Property> properties, parse_properties());
      return StatementKind{EdgeOp{EdgeOp::Create{std::move(from), std::move(to),
                                                 std::move(edge_type), std::move(properties)}}};
    }
    case TokenKind::Get: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      return StatementKind{EdgeOp{EdgeOp::Get{std::move(id)}}};
    }
    case TokenKind::Delete: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      return StatementKind{EdgeOp{EdgeOp::Delete{std::move(id)}}};
    }
    case TokenKind::List: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(NodeOp::List list, parse_record_listing());
      return StatementKind{EdgeOp{
          EdgeOp::List{std::move(list.label), std::move(list.limit), std::move(list.offset)}}};
    }
    default:
      return fail(ParseError::invalid_syntax(std::string(kEdgeOperations), current_.span()));
  }
}

ParseResult<NodeOp::List> Parser::parse_record_listing() {
  NodeOp::List list;
  switch (current_.kind()) {
    case TokenKind::Limit:
    case TokenKind::Offset:
    case TokenKind::Semicolon:
    case TokenKind::Eof:
      break;
    default: {
      QUORVEL_ASSIGN_OR_RETURN(list.label, expect_ident());
    }
  }
  if (eat(TokenKind::Limit)) {
    QUORVEL_ASSIGN_OR_RETURN(list.limit, parse_expr());
  }
  if (eat(TokenKind::Offset)) {
    QUORVEL_ASSIGN_OR_RETURN(list.offset, parse_expr());
  }
  return list;
}

ParseResult<StatementKind> Parser::parse_path() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Path));
  eat(TokenKind::Shortest);
  QUORVEL_ASSIGN_OR_RETURN(Expr from, parse_expr());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::To));
  QUORVEL_ASSIGN_OR_RETURN(Expr to, parse_expr());
  StatementKind::Path path{std::move(from), std::move(to), std::nullopt};
  if (eat(TokenKind::Limit)) {
    QUORVEL_ASSIGN_OR_RETURN(path.limit, parse_expr());
  }
  return StatementKind{std::move(path)};
}

ParseResult<StatementKind> Parser::parse_neighbors() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Neighbors));
  StatementKind::Neighbors neighbors;
  QUORVEL_ASSIGN_OR_RETURN(neighbors.node, parse_expr());
  switch (current_.kind()) {
    case TokenKind::Outgoing:
    case TokenKind::Incoming:
    case TokenKind::Both: {
      QUORVEL_ASSIGN_OR_RETURN(neighbors.direction, parse_direction());
      break;
    }
    default:
      break;  // the direction word is optional here
  }
  if (eat(TokenKind::Colon)) {
    QUORVEL_ASSIGN_OR_RETURN(neighbors.edge_type, expect_ident());
  }
  if (eat(TokenKind::By)) {
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Similar));
    QUORVEL_ASSIGN_OR_RETURN(neighbors.similar_to, parse_expr_list());
  }
  if (eat(TokenKind::Limit)) {
    QUORVEL_ASSIGN_OR_RETURN(neighbors.limit, parse_expr());
  }
  return StatementKind{std::move(neighbors)};
}

}  // namespace quorvel::quorvel_parser

// Statements on single graph records: NODE, EDGE, PATH and NEIGHBORS.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// Message of the syntax error that parse_record_op raises when the word after NODE names no
// operation. It is paired with the span of that word, so "NODE FETCH 1" reports 5..10.
constexpr std::string_view kNodeOperations = "expected CREATE, GET, DELETE, or LIST after NODE";
constexpr std::string_view kEdgeOperations = "expected CREATE, GET, DELETE, or LIST after EDGE";

}  // namespace

ParseResult<StatementKind> Parser::parse_node() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Node));
  // The member pointer is passed uncalled: parse_record_op calls it only once it has seen and
  // consumed CREATE.
  return parse_record_op<NodeOp>(&Parser::parse_node_create, kNodeOperations);
}

ParseResult<StatementKind> Parser::parse_edge() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Edge));
  return parse_record_op<EdgeOp>(&Parser::parse_edge_create, kEdgeOperations);
}

// The body stands in this source file and not in the header, so a use from another source file
// would find no definition to instantiate.
template <typename Op>
ParseResult<StatementKind> Parser::parse_record_op(
    ParseResult<typename Op::Create> (Parser::*create)(), std::string_view operations) {
  switch (current_.kind()) {
    case TokenKind::Create: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(typename Op::Create created, (this->*create)());
      return StatementKind{Op{std::move(created)}};
    }
    case TokenKind::Get: {
      bump();
      // The id is a whole expression, not just a literal: "node get 1 + 1" stores (Add 1 1).
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      return StatementKind{Op{typename Op::Get{std::move(id)}}};
    }
    case TokenKind::Delete: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      return StatementKind{Op{typename Op::Delete{std::move(id)}}};
    }
    case TokenKind::List: {
      bump();
      // The name (a label or an edge type) is absent only where nothing else could follow.
      std::optional<Ident> name;
      // These four are tested first because expect_ident would refuse them. Any other keyword does
      // reach it, so "NODE LIST WHERE" is an error at WHERE.
      switch (current_.kind()) {
        case TokenKind::Limit:
        case TokenKind::Offset:
        case TokenKind::Semicolon:
        case TokenKind::Eof:
          break;
        default: {
          QUORVEL_ASSIGN_OR_RETURN(name, expect_ident());
        }
      }
      // LIMIT is tried before OFFSET and each once, so "NODE LIST OFFSET 5 LIMIT 10" keeps the
      // offset and stops with LIMIT as the current token.
      std::optional<Expr> limit;
      if (eat(TokenKind::Limit)) {
        QUORVEL_ASSIGN_OR_RETURN(limit, parse_expr());
      }
      std::optional<Expr> offset;
      if (eat(TokenKind::Offset)) {
        QUORVEL_ASSIGN_OR_RETURN(offset, parse_expr());
      }
      return StatementKind{
          Op{typename Op::List{std::move(name), std::move(limit), std::move(offset)}}};
    }
    default:
      // Nothing has been consumed here, so the span is that of the refused word, or empty at the
      // end of input: "NODE" alone gives 4..4.
      return fail(ParseError::invalid_syntax(std::string(operations), current_.span()));
  }
}

ParseResult<NodeOp::Create> Parser::parse_node_create() {
  // A label must be a plain identifier, while property keys may also be soft keywords: "NODE
  // CREATE Status" is refused, "NODE CREATE t {type: 'x'}" is not.
  QUORVEL_ASSIGN_OR_RETURN(Ident label, expect_ident());
  // Without a "{" this gives an empty list and consumes nothing, so "person" and "person {}" build
  // the same record.
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Property> properties, parse_properties());
  return NodeOp::Create{std::move(label), std::move(properties)};
}

ParseResult<EdgeOp::Create> Parser::parse_edge_create() {
  // "->" and ":" are no expression operators, so they end the two operands.
  QUORVEL_ASSIGN_OR_RETURN(Expr from, parse_expr());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Arrow));
  QUORVEL_ASSIGN_OR_RETURN(Expr to, parse_expr());
  // The edge type is required here, whereas parse_neighbors treats its ":" and type as optional.
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Colon));
  QUORVEL_ASSIGN_OR_RETURN(Ident edge_type, expect_ident());
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Property> properties, parse_properties());
  return EdgeOp::Create{std::move(from), std::move(to), std::move(edge_type),
                        std::move(properties)};
}

ParseResult<StatementKind> Parser::parse_path() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Path));
  // The result of eat is dropped: with or without SHORTEST the same Path is built. A second
  // SHORTEST reaches parse_expr and is refused there.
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
  // parse_direction refuses any other token, so it is entered only on one of its three words;
  // otherwise the member keeps its default.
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
  // From here each clause is tried once, in this order. In "NEIGHBORS 7 : knows OUTGOING" the
  // place for a direction has passed, so OUTGOING is left as the current token.
  if (eat(TokenKind::Colon)) {
    QUORVEL_ASSIGN_OR_RETURN(neighbors.edge_type, expect_ident());
  }
  if (eat(TokenKind::By)) {
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Similar));
    // After BY both SIMILAR and a bracketed list are required. "[]" is accepted and gives a list
    // that is present but empty, unlike a statement without BY.
    QUORVEL_ASSIGN_OR_RETURN(neighbors.similar_to, parse_vector_list());
  }
  if (eat(TokenKind::Limit)) {
    QUORVEL_ASSIGN_OR_RETURN(neighbors.limit, parse_expr());
  }
  return StatementKind{std::move(neighbors)};
}

}  // namespace quorvel::quorvel_parser

// Catalogue statements: SHOW, COUNT EMBEDDINGS and DESCRIBE.

#include <string>
#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

constexpr std::string_view kShowTargets = "TABLES, EMBEDDINGS, VECTOR INDEX, or CODEBOOK";
constexpr std::string_view kCodebookScopes = "GLOBAL or LOCAL";
constexpr std::string_view kCountTargets = "EMBEDDINGS";
constexpr std::string_view kDescribeTargets = "TABLE, NODE, or EDGE";

}  // namespace

// Most targets become StatementKind alternatives, but the two CODEBOOK forms are returned as
// ChainOp, so a consumer finds them among the chain operations.
ParseResult<StatementKind> Parser::parse_show() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Show));
  switch (current_.kind()) {
    case TokenKind::Tables:
      bump();
      return StatementKind{StatementKind::ShowTables{}};
    case TokenKind::Embeddings: {
      bump();
      StatementKind::ShowEmbeddings show;
      // Only LIMIT continues the statement: "SHOW EMBEDDINGS 5" succeeds without a limit and
      // leaves the 5 unread.
      if (eat(TokenKind::Limit)) {
        QUORVEL_ASSIGN_OR_RETURN(show.limit, parse_expr());
      }
      return StatementKind{std::move(show)};
    }
    case TokenKind::Vector:
      bump();
      // expect() words the end of input differently from refusal(): "SHOW VECTOR" gives
      // "unexpected end of input", while "SHOW CODEBOOK" gives "unexpected EOF".
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Index));
      return StatementKind{StatementKind::ShowVectorIndex{}};
    case TokenKind::Codebook:
      bump();
      if (eat(TokenKind::Global)) return StatementKind{ChainOp{ChainOp::ShowCodebookGlobal{}}};
      if (eat(TokenKind::Local)) {
        QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
        return StatementKind{ChainOp{ChainOp::ShowCodebookLocal{std::move(key)}}};
      }
      return fail(refusal(kCodebookScopes));
    default:
      return fail(refusal(kShowTargets));
  }
}

ParseResult<StatementKind> Parser::parse_count() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Count));
  if (!eat(TokenKind::Embeddings)) return fail(refusal(kCountTargets));
  return StatementKind{StatementKind::CountEmbeddings{}};
}

ParseResult<StatementKind> Parser::parse_describe() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Describe));
  // Has no initial value: each accepted case assigns it, and the default returns before it is
  // read.
  DescribeTarget target;
  switch (current_.kind()) {
    case TokenKind::Table:
      target = DescribeTarget::Table;
      break;
    case TokenKind::Node:
      target = DescribeTarget::Node;
      break;
    case TokenKind::Edge:
      target = DescribeTarget::Edge;
      break;
    default:
      return fail(refusal(kDescribeTargets));
  }
  // One bump() serves all three cases and comes after the switch, so the default still has the
  // refused word in current_.
  bump();
  // Keywords are not accepted as names here, unlike in CONSTRAINT: "DESCRIBE TABLE status" is
  // refused at STATUS.
  QUORVEL_ASSIGN_OR_RETURN(Ident name, expect_ident());
  return StatementKind{StatementKind::Describe{target, std::move(name)}};
}

}  // namespace quorvel::quorvel_parser

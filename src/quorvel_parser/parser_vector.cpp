// Vector statements: EMBED and SIMILAR.

#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// A complete message, handed on unchanged. It has to be kept in step with the cases in
// parse_embed_op, and the tests compare it word for word.
constexpr std::string_view kEmbedOperations =
    "expected STORE, GET, DELETE, BUILD INDEX, or BATCH after EMBED";

}  // namespace

// INTO is read here, once, after whichever operation came before, so all of them accept it, BUILD
// INDEX and BATCH included.
ParseResult<StatementKind> Parser::parse_embed() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Embed));
  QUORVEL_ASSIGN_OR_RETURN(EmbedOp op, parse_embed_op());
  QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> collection, parse_into_collection());
  return StatementKind{StatementKind::Embed{std::move(op), std::move(collection)}};
}

// Expects EMBED to be consumed already and current_ to be the operation word. It stops after the
// operands and leaves a following INTO to parse_embed.
ParseResult<EmbedOp> Parser::parse_embed_op() {
  switch (current_.kind()) {
    case TokenKind::Store: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      // The "[" ends the key expression instead of indexing it: "EMBED STORE k [1]" gives the key
      // k and the vector [1].
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Expr> vector, parse_vector_list());
      return EmbedOp{EmbedOp::Store{std::move(key), std::move(vector)}};
    }
    case TokenKind::Get: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      return EmbedOp{EmbedOp::Get{std::move(key)}};
    }
    case TokenKind::Delete: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      return EmbedOp{EmbedOp::Delete{std::move(key)}};
    }
    case TokenKind::Build:
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Index));
      return EmbedOp{EmbedOp::BuildIndex{}};
    case TokenKind::Batch: {
      bump();
      // Each item is "(" key "," vector ")".
      QUORVEL_ASSIGN_OR_RETURN(auto items,
                               parse_bracketed([this]() { return parse_embed_batch_item(); }));
      return EmbedOp{EmbedOp::Batch{std::move(items)}};
    }
    default:
      // The word is not consumed, so the error covers it: 6..9 for "EMBED FOO", and the empty
      // range 5..5 when the input ends after EMBED.
      return fail(ParseError::invalid_syntax(std::string(kEmbedOperations), current_.span()));
  }
}

ParseResult<std::pair<Expr, std::vector<Expr>>> Parser::parse_embed_batch_item() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::LParen));
  QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
  // Unlike in STORE, a comma is required between key and vector: "('a' [1])" is refused at the
  // "[".
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Comma));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Expr> vector, parse_vector_list());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  return std::pair{std::move(key), std::move(vector)};
}

// A missing INTO is a success with no value and consumes nothing. Once INTO has been read, a plain
// identifier must follow, so a string or a keyword such as status is an error.
ParseResult<std::optional<std::string>> Parser::parse_into_collection() {
  if (!eat(TokenKind::Into)) return std::optional<std::string>();
  QUORVEL_ASSIGN_OR_RETURN(Ident name, expect_ident());
  return std::optional<std::string>(std::move(name.name));
}

// Only the target is required. A clause that is not written leaves its field of the query unset.
ParseResult<StatementKind> Parser::parse_similar() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Similar));
  SimilarQuery query;
  // A bracketed list is always the vector form, never an array expression as the key.
  if (current_.kind() == TokenKind::LBracket) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Expr> elements, parse_vector_list());
    query.target.value = SimilarTarget::Vector{std::move(elements)};
  } else {
    QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
    query.target.value = SimilarTarget::Key{std::move(key)};
  }
  // The clauses in their one order; one written out of it ends the statement.
  if (eat(TokenKind::Connected)) {
    // CONNECTED commits to the clause, so a missing TO is an error and not the end of the
    // statement.
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::To));
    QUORVEL_ASSIGN_OR_RETURN(query.connected_to, parse_expr());
  }
  if (eat(TokenKind::Limit)) {
    QUORVEL_ASSIGN_OR_RETURN(query.limit, parse_expr());
  }
  // At most one metric word is taken. After "COSINE EUCLIDEAN" the metric is Cosine and EUCLIDEAN
  // is left unread; with no such word the metric stays unset, and no default is chosen here.
  switch (current_.kind()) {
    case TokenKind::Cosine:
      query.metric = SimilarMetric::Cosine;
      bump();
      break;
    case TokenKind::Euclidean:
      query.metric = SimilarMetric::Euclidean;
      bump();
      break;
    case TokenKind::DotProduct:
      query.metric = SimilarMetric::DotProduct;
      bump();
      break;
    default:
      break;
  }
  QUORVEL_ASSIGN_OR_RETURN(query.collection, parse_into_collection());
  // The filter comes last, so "WHERE a > 1 LIMIT 2" ends the statement at LIMIT.
  if (eat(TokenKind::Where)) {
    QUORVEL_ASSIGN_OR_RETURN(query.filter, parse_expr());
  }
  return StatementKind{std::move(query)};
}

}  // namespace quorvel::quorvel_parser

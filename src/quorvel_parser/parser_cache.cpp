// CACHE: the response cache's exact and semantic entries, statistics and eviction.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

constexpr std::string_view kCacheOperations =
    "CACHE operation (INIT, STATS, CLEAR, EVICT, GET, PUT, SEMANTIC)";
// A complete message, "expected" included, because it goes to invalid_syntax() as it stands.
// kCacheOperations is only the tail that refusal() puts after "expected".
constexpr std::string_view kSemanticOperations = "expected GET or PUT after CACHE SEMANTIC";

}  // namespace

// Reads CACHE and dispatches on the next token. INIT, STATS and CLEAR take no operands, so words
// after them stay unread for the caller. SEMANTIC must be consumed here, since
// parse_cache_semantic() starts by looking at the word that follows it.
ParseResult<StatementKind> Parser::parse_cache() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Cache));
  switch (current_.kind()) {
    case TokenKind::Init:
      bump();
      return StatementKind{CacheOp{CacheOp::Init{}}};
    case TokenKind::Stats:
      bump();
      return StatementKind{CacheOp{CacheOp::Stats{}}};
    case TokenKind::Clear:
      bump();
      return StatementKind{CacheOp{CacheOp::Clear{}}};
    case TokenKind::Evict: {
      bump();
      // "CACHE EVICT" and "CACHE EVICT;" give no count. Any other token has to begin an
      // expression, so a stray word is taken as the count or refused, not left unread.
      QUORVEL_ASSIGN_OR_RETURN(std::optional<Expr> count, parse_expr_unless_statement_end());
      return StatementKind{CacheOp{CacheOp::Evict{std::move(count)}}};
    }
    case TokenKind::Get: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      return StatementKind{CacheOp{CacheOp::Get{std::move(key)}}};
    }
    case TokenKind::Put: {
      bump();
      // Key and value stand side by side with no separator; the key ends where its expression can
      // go no further.
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
      return StatementKind{CacheOp{CacheOp::Put{std::move(key), std::move(value)}}};
    }
    case TokenKind::Semantic:
      bump();
      return parse_cache_semantic();
    default:
      return fail(refusal(kCacheOperations));
  }
}

// Chooses between the semantic lookup and store. GET needs just a query, with an optional
// THRESHOLD; PUT needs a query, a response and an embedding, all mandatory and in that order.
ParseResult<StatementKind> Parser::parse_cache_semantic() {
  switch (current_.kind()) {
    case TokenKind::Get: {
      bump();
      CacheOp::SemanticGet get;
      QUORVEL_ASSIGN_OR_RETURN(get.query, parse_expr());
      if (eat(TokenKind::Threshold)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(get.threshold));
      return StatementKind{CacheOp{std::move(get)}};
    }
    case TokenKind::Put: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr query, parse_expr());
      QUORVEL_ASSIGN_OR_RETURN(Expr response, parse_expr());
      // The keyword marks where the response ends and the vector begins, and it cannot be omitted:
      // PUT without EMBEDDING is an error.
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Embedding));
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Expr> embedding, parse_vector_list());
      return StatementKind{CacheOp{
          CacheOp::SemanticPut{std::move(query), std::move(response), std::move(embedding)}}};
    }
    default:
      // Built directly instead of through refusal(), so the message does not name the word found;
      // the span of the current token shows where it is.
      return fail(ParseError::invalid_syntax(std::string(kSemanticOperations), current_.span()));
  }
}

}  // namespace quorvel::quorvel_parser

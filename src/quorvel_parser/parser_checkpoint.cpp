// CHECKPOINT and CHECKPOINTS: take a checkpoint of the whole store, and list them. Going back
// to one is ROLLBACK TO, read with the chain's rollback.

#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {

ParseResult<StatementKind> Parser::parse_checkpoint() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Checkpoint));
  StatementKind::Checkpoint checkpoint;
  // Only a string literal starts a name; "CHECKPOINT nightly" takes an unnamed checkpoint and
  // leaves the word unread.
  if (current_.kind() == TokenKind::StringLiteral) {
    QUORVEL_RETURN_IF_ERROR(parse_expr_into(checkpoint.name));
  }
  return StatementKind{std::move(checkpoint)};
}

ParseResult<StatementKind> Parser::parse_checkpoints() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Checkpoints));
  StatementKind::Checkpoints checkpoints;
  if (eat(TokenKind::Limit)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(checkpoints.limit));
  return StatementKind{std::move(checkpoints)};
}

}  // namespace quorvel::quorvel_parser

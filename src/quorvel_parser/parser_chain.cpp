// Chain statements: transactions on the chain (BEGIN, COMMIT, ROLLBACK CHAIN), its blocks and
// history (CHAIN ...) and the codebook's transitions (ANALYZE). ROLLBACK without CHAIN goes
// back to a checkpoint, so it is read here too.

#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// Follows "expected" in the refusal of an unknown word after CHAIN; keep it in step with the cases
// of parse_chain().
constexpr std::string_view kChainOperations =
    "HISTORY, SIMILAR, DRIFT, HEIGHT, TIP, BLOCK, or VERIFY";

}  // namespace

// CHAIN is mandatory after BEGIN, so a plain "BEGIN" is an error.
ParseResult<StatementKind> Parser::parse_begin_chain() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Begin));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Chain));
  // A filler word: "BEGIN CHAIN" and "BEGIN CHAIN TRANSACTION" give the same operation, so the
  // result of eat() is not needed.
  eat(TokenKind::Transaction);
  return StatementKind{ChainOp{ChainOp::BeginTransaction{}}};
}

ParseResult<StatementKind> Parser::parse_commit_chain() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Commit));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Chain));
  return StatementKind{ChainOp{ChainOp::Commit{}}};
}

// Reads both rollbacks, which differ only in the optional CHAIN. "ROLLBACK CHAIN TO x" becomes
// ChainOp::RollbackTo and "ROLLBACK TO x" becomes StatementKind::Rollback, two separate
// alternatives for whoever runs them.
ParseResult<StatementKind> Parser::parse_rollback_or_chain_rollback() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Rollback));
  // Remembered until the target has been read, since the TO and the expression are common to both
  // forms. When CHAIN is absent, a wrong word is reported by the expect() below, which names only
  // TO.
  const bool chain = eat(TokenKind::Chain);
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::To));
  QUORVEL_ASSIGN_OR_RETURN(Expr target, parse_expr());
  if (chain) return StatementKind{ChainOp{ChainOp::RollbackTo{std::move(target)}}};
  return StatementKind{StatementKind::Rollback{std::move(target)}};
}

// All three words are required and there are no operands, so the statement carries no data.
ParseResult<StatementKind> Parser::parse_analyze() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Analyze));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Codebook));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Transitions));
  return StatementKind{ChainOp{ChainOp::AnalyzeTransitions{}}};
}

// Reads CHAIN and dispatches on the next token. HEIGHT, TIP and VERIFY stand alone, so unlike BLOB
// VERIFY this VERIFY leaves a following expression unread. The remaining operations return an
// error if their operand is missing.
ParseResult<StatementKind> Parser::parse_chain() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Chain));
  switch (current_.kind()) {
    case TokenKind::History: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      return StatementKind{ChainOp{ChainOp::History{std::move(key)}}};
    }
    case TokenKind::Similar: {
      bump();
      ChainOp::Similar similar;
      // The embedding must be a vector list, not an arbitrary expression, and LIMIT is looked for
      // only after the whole list has been read.
      QUORVEL_ASSIGN_OR_RETURN(similar.embedding, parse_vector_list());
      if (eat(TokenKind::Limit)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(similar.limit));
      return StatementKind{ChainOp{std::move(similar)}};
    }
    case TokenKind::Drift: {
      bump();
      // FROM and TO are both required and in this order; "CHAIN DRIFT TO b FROM a" fails at TO.
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::From));
      QUORVEL_ASSIGN_OR_RETURN(Expr from, parse_expr());
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::To));
      QUORVEL_ASSIGN_OR_RETURN(Expr to, parse_expr());
      return StatementKind{ChainOp{ChainOp::Drift{std::move(from), std::move(to)}}};
    }
    case TokenKind::Height:
      bump();
      return StatementKind{ChainOp{ChainOp::Height{}}};
    case TokenKind::Tip:
      bump();
      return StatementKind{ChainOp{ChainOp::Tip{}}};
    case TokenKind::Block: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr height, parse_expr());
      return StatementKind{ChainOp{ChainOp::Block{std::move(height)}}};
    }
    case TokenKind::Verify:
      bump();
      return StatementKind{ChainOp{ChainOp::Verify{}}};
    default:
      return fail(refusal(kChainOperations));
  }
}

}  // namespace quorvel::quorvel_parser

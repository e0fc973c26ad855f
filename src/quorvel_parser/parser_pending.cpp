// Statement forms whose grammar is not built yet. Each refuses its statement with an
// InvalidSyntax error at its keyword instead of guessing at a grammar; a routine moves out
// of this file into its own when its form is written.

#include <string>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

ParseError not_supported(const Token& at, std::string_view what) {
  return ParseError::invalid_syntax(std::string(what) + " not supported yet", at.span());
}

// "<KEYWORD> statements are not supported yet", at the statement keyword.
ParseResult<StatementKind> statement_pending(const Token& keyword) {
  return platform::fail(not_supported(keyword, std::string(as_str(keyword.kind())) + " statements are"));
}

}  // namespace

ParseResult<StatementKind> Parser::parse_blob() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_find() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_entity() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_vault() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_cache() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_checkpoint() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_checkpoints() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_rollback_or_chain_rollback() {
  return statement_pending(current_);
}
ParseResult<StatementKind> Parser::parse_chain() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_begin_chain() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_commit_chain() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_analyze() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_cluster() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_blobs() { return statement_pending(current_); }

}  // namespace quorvel::quorvel_parser

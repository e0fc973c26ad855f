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

ParseResult<StatementKind> Parser::parse_constraint() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_show() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_describe() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_count() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_node() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_edge() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_neighbors() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_path() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_embed() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_similar() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_batch() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_aggregate_stmt() { return statement_pending(current_); }
ParseResult<StatementKind> Parser::parse_graph() { return statement_pending(current_); }

}  // namespace quorvel::quorvel_parser

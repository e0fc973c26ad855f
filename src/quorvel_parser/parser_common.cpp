// Pieces that several statement families read the same way: property lists, direction
// words, an expression that may be left out at the end of a statement, and the refusal at a
// choice point.

#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

constexpr std::string_view kDirectionWords = "OUTGOING, INCOMING, or BOTH";

}  // namespace

ParseError Parser::refusal(std::string_view expected) const {
  if (is_refused_number(current_)) return unexpected_error(expected);
  return ParseError::unexpected(current_, current_.span(), std::string(expected));
}

ParseResult<std::vector<Property>> Parser::parse_properties() {
  std::vector<Property> properties;
  if (current_.kind() != TokenKind::LBrace) return properties;
  QUORVEL_RETURN_IF_ERROR(
      parse_braced_entries(&Parser::expect_ident_or_keyword, [&](Ident key) -> ParseResult<void> {
        QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
        properties.push_back(Property{std::move(key), std::move(value)});
        return {};
      }));
  return properties;
}

ParseResult<EdgeDirection> Parser::parse_direction() {
  EdgeDirection direction;
  switch (current_.kind()) {
    case TokenKind::Outgoing:
      direction = EdgeDirection::Outgoing;
      break;
    case TokenKind::Incoming:
      direction = EdgeDirection::Incoming;
      break;
    case TokenKind::Both:
      direction = EdgeDirection::Both;
      break;
    default:
      return fail(refusal(kDirectionWords));
  }
  bump();
  return direction;
}

ParseResult<std::optional<Expr>> Parser::parse_expr_unless_statement_end() {
  switch (current_.kind()) {
    case TokenKind::Semicolon:
    case TokenKind::Eof:
      return std::nullopt;
    default:
      return parse_expr();
  }
}

}  // namespace quorvel::quorvel_parser

// VAULT: set, read, delete, list and rotate secrets, and grant or revoke an entity's access.

#include <optional>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// Names the seven operations that parse_vault switches on. A new case there needs its word here
// too, or the refusal will leave it out.
constexpr std::string_view kVaultOperations =
    "VAULT operation (SET, GET, DELETE, LIST, ROTATE, GRANT, REVOKE)";

}  // namespace

ParseResult<StatementKind> Parser::parse_vault() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Vault));
  // Kept in a local because bump() moves current_ on, and the cases shared by two operations still
  // have to tell them apart after reading their operands.
  const TokenKind operation = current_.kind();
  switch (operation) {
    case TokenKind::Set:
    case TokenKind::Rotate: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      // No separator stands between key and value: the key ends at the first token that cannot
      // continue its expression, and the value starts there.
      QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
      if (operation == TokenKind::Set) {
        return StatementKind{VaultOp{VaultOp::Set{std::move(key), std::move(value)}}};
      }
      return StatementKind{VaultOp{VaultOp::Rotate{std::move(key), std::move(value)}}};
    }
    case TokenKind::Get:
    case TokenKind::Delete: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      if (operation == TokenKind::Get) return StatementKind{VaultOp{VaultOp::Get{std::move(key)}}};
      return StatementKind{VaultOp{VaultOp::Delete{std::move(key)}}};
    }
    case TokenKind::List: {
      bump();
      // The pattern is optional, so a bare VAULT LIST succeeds and holds no pattern.
      QUORVEL_ASSIGN_OR_RETURN(std::optional<Expr> pattern, parse_expr_unless_statement_end());
      return StatementKind{VaultOp{VaultOp::List{std::move(pattern)}}};
    }
    case TokenKind::Grant:
    case TokenKind::Revoke: {
      bump();
      // The entity comes before ON and the key after it, for both GRANT and REVOKE.
      QUORVEL_ASSIGN_OR_RETURN(Expr entity, parse_expr());
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::On));
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      if (operation == TokenKind::Grant) {
        return StatementKind{VaultOp{VaultOp::Grant{std::move(entity), std::move(key)}}};
      }
      return StatementKind{VaultOp{VaultOp::Revoke{std::move(entity), std::move(key)}}};
    }
    default:
      // Nothing has been consumed since VAULT, so current_ is still the word being refused.
      return fail(refusal(kVaultOperations));
  }
}

}  // namespace quorvel::quorvel_parser

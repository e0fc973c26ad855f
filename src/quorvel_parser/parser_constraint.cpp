// CONSTRAINT statements: named uniqueness, existence and type constraints on graph records.

#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// These three texts follow "expected" in the refusals at the three choice points: the operation,
// the record kind and the constraint kind.
constexpr std::string_view kConstraintOperations = "CREATE, DROP, LIST, or GET";
constexpr std::string_view kConstraintTargets = "NODE or EDGE";
constexpr std::string_view kConstraintKinds = "UNIQUE, EXISTS, or TYPE";

}  // namespace

// Reads CONSTRAINT and dispatches on the next token. CREATE has a grammar of its own and is handed
// on after its keyword is consumed; the result is wrapped here so that all four operations come
// back as ConstraintOp.
ParseResult<StatementKind> Parser::parse_constraint() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Constraint));
  switch (current_.kind()) {
    case TokenKind::Create: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(ConstraintOp::Create create, parse_constraint_create());
      return StatementKind{ConstraintOp{std::move(create)}};
    }
    case TokenKind::Drop: {
      bump();
      // Uses the reader that also admits certain keywords, as CREATE does, so a constraint created
      // under such a name can be dropped again.
      QUORVEL_ASSIGN_OR_RETURN(Ident name, expect_ident_or_keyword());
      return StatementKind{ConstraintOp{ConstraintOp::Drop{std::move(name)}}};
    }
    case TokenKind::List:
      bump();
      return StatementKind{ConstraintOp{ConstraintOp::List{}}};
    case TokenKind::Get: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Ident name, expect_ident_or_keyword());
      return StatementKind{ConstraintOp{ConstraintOp::Get{std::move(name)}}};
    }
    default:
      return fail(refusal(kConstraintOperations));
  }
}

// Reads what follows CREATE: name, ON, NODE or EDGE, optional label, PROPERTY, property name,
// kind. "c ON NODE Person PROPERTY email UNIQUE" gives name c, label Person, property email and
// kind Unique.
ParseResult<ConstraintOp::Create> Parser::parse_constraint_create() {
  ConstraintOp::Create create;
  QUORVEL_ASSIGN_OR_RETURN(create.name, expect_ident_or_keyword());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::On));
  // eat() consumes only on a match, so when both attempts fail current_ still holds the refused
  // word for the message.
  if (eat(TokenKind::Node)) {
    create.on = ConstraintOn::Node;
  } else if (eat(TokenKind::Edge)) {
    create.on = ConstraintOn::Edge;
  } else {
    return fail(refusal(kConstraintTargets));
  }
  // Without a label or edge type the constraint holds for every node or every edge.
  if (current_.kind() != TokenKind::Property) {
    // PROPERTY at this point always means that the label was left out, so it can never be read as
    // a label: "ON NODE PROPERTY email EXISTS" leaves label unset.
    QUORVEL_ASSIGN_OR_RETURN(create.label, expect_ident_or_keyword());
  }
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Property));
  QUORVEL_ASSIGN_OR_RETURN(create.property, expect_ident_or_keyword());
  switch (current_.kind()) {
    case TokenKind::Unique:
      bump();
      create.kind.value = ConstraintKind::Unique{};
      break;
    case TokenKind::Exists:
      bump();
      create.kind.value = ConstraintKind::Exists{};
      break;
    case TokenKind::Type: {
      bump();
      // Any accepted identifier passes as the type name; it is stored as an Ident and not compared
      // with known types here.
      QUORVEL_ASSIGN_OR_RETURN(Ident type, expect_ident_or_keyword());
      create.kind.value = ConstraintKind::Type{std::move(type)};
      break;
    }
    default:
      return fail(refusal(kConstraintKinds));
  }
  return create;
}

}  // namespace quorvel::quorvel_parser

// CREATE TABLE, CREATE INDEX, DROP TABLE and DROP INDEX, with the column definitions and
// table constraints inside CREATE TABLE.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

// Shared by parse_create and parse_drop, so both refuse an unknown object with the same words.
constexpr std::string_view kTableOrIndex = "TABLE or INDEX";
constexpr std::string_view kTableConstraint = "table constraint";

// The words that open a table constraint, so no column can be named by one of them.
bool starts_table_constraint(TokenKind kind) {
  // Keep these words in step with the switch in parse_table_constraint: one handled there but not
  // listed here would be read by parse_create_table as a column name.
  switch (kind) {
    case TokenKind::Primary:
    case TokenKind::Foreign:
    case TokenKind::Unique:
    case TokenKind::Check:
    case TokenKind::Constraint:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Each branch consumes the words that pick the statement, so the routine it calls starts at IF NOT
// EXISTS or at the name.
ParseResult<StatementKind> Parser::parse_create() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Create));
  if (eat(TokenKind::Table)) return parse_create_table();
  // UNIQUE commits to an index: CREATE UNIQUE TABLE is refused at TABLE, with INDEX expected.
  if (eat(TokenKind::Unique)) {
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Index));
    return parse_create_index(/*unique=*/true);
  }
  if (eat(TokenKind::Index)) return parse_create_index(/*unique=*/false);
  return platform::fail(refusal(kTableOrIndex));
}

// False means that no IF stood here and nothing was consumed. Once IF is eaten there is no way
// back, so IF without NOT EXISTS is an error and not a false.
ParseResult<bool> Parser::parse_if_not_exists() {
  if (!eat(TokenKind::If)) return false;
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Not));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Exists));
  return true;
}

// Works like parse_if_not_exists, but for DROP: IF must be followed by EXISTS directly.
ParseResult<bool> Parser::parse_if_exists() {
  if (!eat(TokenKind::If)) return false;
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Exists));
  return true;
}

// Columns and table constraints may come in any order; each list keeps its own.
ParseResult<StatementKind> Parser::parse_create_table() {
  CreateTableStmt create;
  QUORVEL_ASSIGN_OR_RETURN(create.if_not_exists, parse_if_not_exists());
  QUORVEL_ASSIGN_OR_RETURN(create.name, expect_ident());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::LParen));
  // The body runs before the comma is tested, so an empty list is refused, and so is a comma right
  // before the closing parenthesis.
  do {
    // One token decides between the two lists, without looking further ahead.
    if (starts_table_constraint(current_.kind())) {
      QUORVEL_ASSIGN_OR_RETURN(TableConstraint constraint, parse_table_constraint());
      create.constraints.push_back(std::move(constraint));
    } else {
      QUORVEL_ASSIGN_OR_RETURN(ColumnDef column, parse_column_def());
      create.columns.push_back(std::move(column));
    }
  } while (eat(TokenKind::Comma));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  return StatementKind{std::move(create)};
}

ParseResult<ColumnDef> Parser::parse_column_def() {
  ColumnDef column;
  // A column may bear a keyword as its name where the table name above, read by expect_ident, may
  // not.
  QUORVEL_ASSIGN_OR_RETURN(column.name, expect_ident_or_keyword());
  QUORVEL_ASSIGN_OR_RETURN(column.data_type, parse_data_type());
  // Constraints are gathered in the order written, with no limit on number or repeats: NOT NULL
  // NOT NULL gives two entries. The loop ends at the first token that opens no constraint.
  for (;;) {
    ColumnConstraint constraint;
    switch (current_.kind()) {
      case TokenKind::Not:
        advance();
        QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Null));
        constraint.value = ColumnConstraint::NotNull{};
        break;
      case TokenKind::Null:
        advance();
        constraint.value = ColumnConstraint::Null{};
        break;
      case TokenKind::Unique:
        advance();
        constraint.value = ColumnConstraint::Unique{};
        break;
      case TokenKind::Primary:
        advance();
        QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Key));
        constraint.value = ColumnConstraint::PrimaryKey{};
        break;
      case TokenKind::Default: {
        advance();
        // The expression ends by itself before the next constraint. In DEFAULT 0 NOT NULL,
        // postfix_expr sees NOT, finds NULL behind it and not IN, LIKE or BETWEEN, and leaves NOT
        // for this loop.
        QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
        constraint.value = ColumnConstraint::Default{std::move(value)};
        break;
      }
      case TokenKind::Check: {
        advance();
        QUORVEL_ASSIGN_OR_RETURN(Expr check, parse_check_body());
        constraint.value = ColumnConstraint::Check{std::move(check)};
        break;
      }
      case TokenKind::References: {
        advance();
        // The alternative is built in place and filled through the reference, which holds only
        // while constraint.value is not assigned again.
        auto& references = constraint.value.emplace<ColumnConstraint::References>();
        QUORVEL_ASSIGN_OR_RETURN(references.table, expect_ident());
        QUORVEL_ASSIGN_OR_RETURN(references.column, parse_referenced_column());
        break;
      }
      default:
        // The token is left unread; parse_create_table then expects a comma or the closing
        // parenthesis.
        return column;
    }
    column.constraints.push_back(std::move(constraint));
  }
}

// "(" expression ")", after CHECK.
ParseResult<Expr> Parser::parse_check_body() {
  // The parentheses are read here and not by parse_expr, so CHECK a > 0 is refused at a, and CHECK
  // (a, b) at the comma instead of becoming a tuple.
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::LParen));
  QUORVEL_ASSIGN_OR_RETURN(Expr check, parse_expr());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  return check;
}

// The one column a reference may name: "(" column ")", or nothing when no "(" follows.
ParseResult<std::optional<Ident>> Parser::parse_referenced_column() {
  // An empty result means that the reference names a table alone. With a parenthesis, exactly one
  // column must follow: (a, b) is refused at the comma.
  if (!eat(TokenKind::LParen)) return std::nullopt;
  QUORVEL_ASSIGN_OR_RETURN(Ident column, expect_ident());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  return column;
}

// A constraint's name is read and not kept.
ParseResult<TableConstraint> Parser::parse_table_constraint() {
  // CONSTRAINT is optional, but once it is read a name must follow, and then one of the four forms
  // below.
  if (eat(TokenKind::Constraint)) QUORVEL_RETURN_IF_ERROR(expect_ident());
  TableConstraint constraint;
  switch (current_.kind()) {
    case TokenKind::Primary: {
      advance();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Key));
      // parse_column_list reads its own parentheses, so none are expected here.
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Ident> columns, parse_column_list());
      constraint.value = TableConstraint::PrimaryKey{std::move(columns)};
      break;
    }
    case TokenKind::Unique: {
      advance();
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Ident> columns, parse_column_list());
      constraint.value = TableConstraint::Unique{std::move(columns)};
      break;
    }
    case TokenKind::Foreign: {
      advance();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Key));
      // Filled in place like a column's REFERENCES. The referencing side takes a list of columns,
      // while the referenced side goes through parse_referenced_column and takes one at most.
      auto& foreign = constraint.value.emplace<TableConstraint::ForeignKey>();
      QUORVEL_ASSIGN_OR_RETURN(foreign.columns, parse_column_list());
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::References));
      QUORVEL_ASSIGN_OR_RETURN(foreign.ref_table, expect_ident());
      QUORVEL_ASSIGN_OR_RETURN(foreign.ref_column, parse_referenced_column());
      break;
    }
    case TokenKind::Check: {
      advance();
      QUORVEL_ASSIGN_OR_RETURN(Expr check, parse_check_body());
      constraint.value = TableConstraint::Check{std::move(check)};
      break;
    }
    default:
      // Coming from parse_create_table, this is reached only after CONSTRAINT and a name, because
      // starts_table_constraint has already let in nothing but the opening words.
      return platform::fail(refusal(kTableConstraint));
  }
  return constraint;
}

// The caller has consumed INDEX, and UNIQUE if it was there, so that fact arrives as an argument.
// The index name is required and ON must follow it.
ParseResult<StatementKind> Parser::parse_create_index(bool unique) {
  CreateIndexStmt create;
  create.unique = unique;
  QUORVEL_ASSIGN_OR_RETURN(create.if_not_exists, parse_if_not_exists());
  QUORVEL_ASSIGN_OR_RETURN(create.name, expect_ident());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::On));
  QUORVEL_ASSIGN_OR_RETURN(create.table, expect_ident());
  QUORVEL_ASSIGN_OR_RETURN(create.columns, parse_column_list());
  return StatementKind{std::move(create)};
}

ParseResult<StatementKind> Parser::parse_drop() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Drop));
  if (eat(TokenKind::Table)) {
    DropTableStmt drop;
    QUORVEL_ASSIGN_OR_RETURN(drop.if_exists, parse_if_exists());
    QUORVEL_ASSIGN_OR_RETURN(drop.name, expect_ident());
    // CASCADE is an optional last word whose presence is the flag. The index forms below do not
    // read it.
    drop.cascade = eat(TokenKind::Cascade);
    return StatementKind{std::move(drop)};
  }
  if (!eat(TokenKind::Index)) return platform::fail(refusal(kTableOrIndex));
  DropIndexStmt drop;
  QUORVEL_ASSIGN_OR_RETURN(drop.if_exists, parse_if_exists());
  // An index is dropped either by its name or by the table and single column it covers. DROP INDEX
  // ON t (c) sets table and column and leaves name as it was built; DROP INDEX i sets only name.
  if (eat(TokenKind::On)) {
    QUORVEL_ASSIGN_OR_RETURN(drop.table, expect_ident());
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::LParen));
    QUORVEL_ASSIGN_OR_RETURN(drop.column, expect_ident());
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  } else {
    QUORVEL_ASSIGN_OR_RETURN(drop.name, expect_ident());
  }
  return StatementKind{std::move(drop)};
}

}  // namespace quorvel::quorvel_parser

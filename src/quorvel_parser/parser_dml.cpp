// INSERT, UPDATE and DELETE. Table and column names are plain identifiers: keywords and
// qualified names are refused where a name stands.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

// Used when the token after the table, or after its column list, is neither SELECT nor VALUES.
constexpr std::string_view kInsertWithoutSource = "INSERT requires VALUES or SELECT clause";

}  // namespace

ParseResult<StatementKind> Parser::parse_insert() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Insert));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Into));
  InsertStmt insert;
  QUORVEL_ASSIGN_OR_RETURN(insert.table, expect_ident());
  // The column list is optional. The parenthesis is only looked at here, because parse_column_list
  // consumes it.
  if (current_.kind() == TokenKind::LParen) {
    QUORVEL_ASSIGN_OR_RETURN(insert.columns, parse_column_list());
    // Names are checked before the source is read, so in (a, b, a) the repeated a is reported
    // ahead of any error in the rows.
    NamedOnce columns(&ParseError::duplicate_column);
    for (const Ident& column : *insert.columns) QUORVEL_RETURN_IF_ERROR(columns.take(column));
  }
  if (eat(TokenKind::Select)) {
    // select_body starts behind the SELECT keyword, which eat has just consumed. Only the select
    // is kept from the Query.
    QUORVEL_ASSIGN_OR_RETURN(Query && query, select_body(false));
    insert.source.value = InsertSource::Select{std::move(query.select)};
  } else if (eat(TokenKind::Values)) {
    auto& rows = insert.source.value.emplace<InsertSource::Values>().rows;
    // At least one row is needed, and a comma after a row demands another opening parenthesis.
    do {
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::LParen));
      QUORVEL_RETURN_IF_ERROR(parse_comma_separated_exprs(rows.emplace_back()));
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
    } while (eat(TokenKind::Comma));
  } else {
    return platform::fail(
        ParseError::invalid_syntax(std::string(kInsertWithoutSource), current_.span()));
  }
  return StatementKind{std::move(insert)};
}

ParseResult<StatementKind> Parser::parse_update() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Update));
  UpdateStmt update;
  QUORVEL_ASSIGN_OR_RETURN(update.table, expect_ident());
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Set));
  // Lives outside the loop so that it remembers the columns of earlier assignments.
  NamedOnce columns(&ParseError::duplicate_column);
  do {
    // The reference is good for this round only, as the next emplace_back may move the elements.
    Assignment& assignment = update.assignments.emplace_back();
    QUORVEL_ASSIGN_OR_RETURN(assignment.column, expect_ident());
    QUORVEL_RETURN_IF_ERROR(columns.take(assignment.column));
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Eq));
    // The first equals sign belongs to the assignment and later ones to the value: SET a = b = 1
    // assigns the comparison b = 1.
    QUORVEL_ASSIGN_OR_RETURN(assignment.value, parse_expr());
  } while (eat(TokenKind::Comma));
  // Without WHERE the clause is left unset, and the statement still parses.
  if (eat(TokenKind::Where)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(update.where_clause));
  return StatementKind{std::move(update)};
}

ParseResult<StatementKind> Parser::parse_delete() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Delete));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::From));
  DeleteStmt del;
  QUORVEL_ASSIGN_OR_RETURN(del.table, expect_ident());
  if (eat(TokenKind::Where)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(del.where_clause));
  return StatementKind{std::move(del)};
}

}  // namespace quorvel::quorvel_parser

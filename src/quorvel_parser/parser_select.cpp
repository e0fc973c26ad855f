// The SELECT query: its clauses in their fixed order, table references and joins. A clause
// out of its place is not part of the query; the statement-level rule decides what happens
// to the tokens left over.

#include <optional>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {

// Builds a SelectStmt by recursive descent, deciding each step from the current token.
// parse_select_clauses walks the clauses and has each one written straight into the statement,
// while table references and joins are read under parse_from. An optional part is recognised by
// its leading token and consumes nothing when absent; once that token is taken, what must follow
// it is required. The first error returns at once and leaves the output partly filled, so the
// output counts only on success.
ParseResult<StatementKind> Parser::parse_select() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Select));
  QUORVEL_ASSIGN_OR_RETURN(SelectStmt select, parse_select_body());
  return StatementKind{std::move(select)};
}

// Each clause is read by a routine of its own, so that this frame, which every nested query
// repeats, holds little.
ParseResult<void> Parser::parse_select_clauses(SelectStmt& select) {
  if (eat(TokenKind::Distinct)) {
    select.distinct = true;
  } else {
    // ALL is the default, so it is only consumed and distinct keeps its initial value.
    eat(TokenKind::All);
  }
  QUORVEL_RETURN_IF_ERROR(parse_select_list(select.columns));
  if (eat(TokenKind::From)) QUORVEL_RETURN_IF_ERROR(parse_from(select.from.emplace()));
  if (eat(TokenKind::Where)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(select.where_clause));
  if (eat(TokenKind::Group)) {
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::By));
    QUORVEL_RETURN_IF_ERROR(parse_comma_separated_exprs(select.group_by));
  }
  if (eat(TokenKind::Having)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(select.having));
  if (eat(TokenKind::Order)) {
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::By));
    QUORVEL_RETURN_IF_ERROR(parse_order_by(select.order_by));
  }
  if (eat(TokenKind::Limit)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(select.limit));
  // LIMIT is tested before OFFSET: LIMIT 5 OFFSET 2 fills both, while OFFSET 2 LIMIT 5 fills only
  // offset and stops with LIMIT as the current token.
  if (eat(TokenKind::Offset)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(select.offset));
  return {};
}

// At least one item is required, and each comma taken demands another, so the list cannot end on a
// trailing comma.
ParseResult<void> Parser::parse_select_list(std::vector<SelectItem>& items) {
  do {
    QUORVEL_ASSIGN_OR_RETURN(SelectItem item, parse_select_item());
    items.push_back(std::move(item));
  } while (eat(TokenKind::Comma));
  return {};
}

ParseResult<void> Parser::parse_expr_into(std::optional<Expr>& slot) {
  QUORVEL_ASSIGN_OR_RETURN(slot, parse_expr());
  return {};
}

ParseResult<void> Parser::parse_comma_separated_exprs(std::vector<Expr>& exprs) {
  do {
    QUORVEL_ASSIGN_OR_RETURN(Expr expr, parse_expr());
    exprs.push_back(std::move(expr));
  } while (eat(TokenKind::Comma));
  return {};
}

ParseResult<SelectItem> Parser::parse_select_item() {
  QUORVEL_ASSIGN_OR_RETURN(Expr expr, parse_expr());
  QUORVEL_ASSIGN_OR_RETURN(std::optional<Ident> alias, parse_alias());
  return SelectItem{std::move(expr), std::move(alias)};
}

// A bare identifier is an alias too: a b and a AS b both give b. Clause and join keywords have
// token kinds of their own, so in t WHERE the alias is absent and nothing is consumed. After AS an
// identifier is mandatory.
ParseResult<std::optional<Ident>> Parser::parse_alias() {
  if (current_.kind() == TokenKind::Ident) return expect_ident();
  if (!eat(TokenKind::As)) return std::nullopt;
  return expect_ident();
}

ParseResult<void> Parser::parse_from(FromClause& from) {
  QUORVEL_RETURN_IF_ERROR(parse_table_ref(from.table));
  // Joins are collected left to right: for a JOIN b JOIN c, table is a and joins holds b, then c.
  // A comma is not a join keyword, so FROM a, b ends here with the comma unread.
  for (;;) {
    const Span start = current_.span();
    QUORVEL_ASSIGN_OR_RETURN(const std::optional<JoinKind> kind, parse_join_keywords());
    if (!kind) return {};
    // The reference holds while a subquery is parsed, since that query fills a FromClause of its
    // own and this vector grows only on the next round.
    Join& join = from.joins.emplace_back();
    join.kind = *kind;
    QUORVEL_RETURN_IF_ERROR(parse_table_ref(join.table));
    if (eat(TokenKind::On)) {
      QUORVEL_ASSIGN_OR_RETURN(Expr condition, parse_expr());
      join.condition = JoinCondition{JoinCondition::On{std::move(condition)}};
    } else if (eat(TokenKind::Using)) {
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Ident> columns, parse_column_list());
      join.condition = JoinCondition{JoinCondition::Using{std::move(columns)}};
    }
    join.span = start.merge(current_.span());
  }
}

ParseResult<void> Parser::parse_table_ref(TableRef& ref) {
  ref.span = current_.span();
  // A parenthesis opens a subquery only; a parenthesised table name or join fails where SELECT is
  // expected.
  if (eat(TokenKind::LParen)) {
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Select));
    QUORVEL_ASSIGN_OR_RETURN(Query && query, select_body());
    ref.kind.value = TableRefKind::Subquery{std::move(query.select)};
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  } else {
    QUORVEL_ASSIGN_OR_RETURN(Ident name, expect_ident());
    ref.kind.value = TableRefKind::Table{std::move(name)};
  }
  QUORVEL_ASSIGN_OR_RETURN(ref.alias, parse_alias());
  if (ref.alias) ref.span = ref.span.merge(ref.alias->span);
  return {};
}

// OUTER may follow LEFT, RIGHT and FULL only; every other join keyword is followed by JOIN
// directly.
ParseResult<std::optional<JoinKind>> Parser::parse_join_keywords() {
  JoinKind kind = JoinKind::Inner;
  switch (current_.kind()) {
    case TokenKind::Join:
      // JOIN is complete by itself. The other keywords are consumed after the switch, and from
      // then on a missing JOIN is an error, not the end of the join list.
      advance();
      return JoinKind::Inner;
    case TokenKind::Cross:
      kind = JoinKind::Cross;
      break;
    case TokenKind::Natural:
      kind = JoinKind::Natural;
      break;
    case TokenKind::Inner:
      kind = JoinKind::Inner;
      break;
    case TokenKind::Left:
      kind = JoinKind::Left;
      break;
    case TokenKind::Right:
      kind = JoinKind::Right;
      break;
    case TokenKind::Full:
      kind = JoinKind::Full;
      break;
    default:
      return std::nullopt;
  }
  const bool outer = kind == JoinKind::Left || kind == JoinKind::Right || kind == JoinKind::Full;
  advance();
  if (outer) eat(TokenKind::Outer);
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Join));
  return kind;
}

ParseResult<std::vector<Ident>> Parser::parse_column_list() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::LParen));
  std::vector<Ident> columns;
  do {
    QUORVEL_ASSIGN_OR_RETURN(Ident column, expect_ident());
    columns.push_back(std::move(column));
  } while (eat(TokenKind::Comma));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  return columns;
}

// Direction and nulls keep their defaults unless written: x DESC NULLS LAST sets both, x ASC sets
// neither. NULLS without FIRST or LAST fails, and the error asks for LAST.
ParseResult<void> Parser::parse_order_by(std::vector<OrderByItem>& items) {
  do {
    OrderByItem& item = items.emplace_back();
    QUORVEL_ASSIGN_OR_RETURN(item.expr, parse_expr());
    if (eat(TokenKind::Desc)) {
      item.direction = SortDirection::Desc;
    } else {
      eat(TokenKind::Asc);
    }
    if (eat(TokenKind::Nulls)) {
      if (eat(TokenKind::First)) {
        item.nulls = NullsOrder::First;
      } else {
        QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Last));
        item.nulls = NullsOrder::Last;
      }
    }
  } while (eat(TokenKind::Comma));
  return {};
}

}  // namespace quorvel::quorvel_parser

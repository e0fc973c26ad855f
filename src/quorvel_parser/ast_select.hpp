/*
 * Models a SELECT query as a tree of owned values, together with debug() methods that write each
 * piece as text. A SelectStmt holds its select items, an optional FromClause with its chain of
 * joins, and the filter, grouping, ordering and paging expressions; a derived table leads back to
 * another SelectStmt through a Box, so queries can nest. Types with several forms pair a variant
 * with a Tag enum, and static assertions keep the two in the same order.
 */
#pragma once

// Queries of the syntax tree: `SelectStmt` and its companions (select items, FROM with its
// joins, ORDER BY items).

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel_parser/ast_expr.hpp"
#include "quorvel_parser/span.hpp"

namespace quorvel::quorvel_parser {

struct SelectItem {
  Expr expr;  // any expression, * and t.* included
  std::optional<Ident> alias;

  std::string debug() const;
};

struct TableRefKind {
  struct Table {
    Ident name;
  };
  struct Subquery {
    // Boxed because SelectStmt is still incomplete here and contains this type through FromClause,
    // so it cannot be held by value.
    Box<SelectStmt> query;
  };
  enum class Tag { Table, Subquery };

  std::variant<Table, Subquery> value;

  // The cast works only while the enumerators stand in the order of the variant alternatives:
  // index 1 is Subquery in both.
  Tag tag() const { return static_cast<Tag>(value.index()); }
  std::string debug() const;
};

// Stops the build if a form is reordered on one side only; the size check catches an alternative
// appended without a tag.
static_assert(
    kTagNamesAlternative<TableRefKind, TableRefKind::Tag::Table, TableRefKind::Table> &&
    kTagNamesAlternative<TableRefKind, TableRefKind::Tag::Subquery, TableRefKind::Subquery> &&
    std::variant_size_v<decltype(TableRefKind::value)> == 2);

struct TableRef {
  TableRefKind kind;
  std::optional<Ident> alias;
  Span span;  // the first token's span merged with the alias's

  std::string debug() const;
};

enum class JoinKind { Inner, Left, Right, Full, Cross, Natural };
std::string_view debug(JoinKind kind);

struct JoinCondition {
  struct On {
    Expr expr;
  };
  struct Using {
    std::vector<Ident> columns;  // at least one
  };
  enum class Tag { On, Using };

  std::variant<On, Using> value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  std::string debug() const;
};

static_assert(
    kTagNamesAlternative<JoinCondition, JoinCondition::Tag::On, JoinCondition::On> &&
    kTagNamesAlternative<JoinCondition, JoinCondition::Tag::Using, JoinCondition::Using> &&
    std::variant_size_v<decltype(JoinCondition::value)> == 2);

struct Join {
  JoinKind kind = JoinKind::Inner;
  TableRef table;
  std::optional<JoinCondition> condition;
  Span span;

  std::string debug() const;
};

struct FromClause {
  TableRef table;
  std::vector<Join> joins;

  std::string debug() const;
};

enum class SortDirection { Asc, Desc };
enum class NullsOrder { First, Last };
std::string_view debug(SortDirection direction);
std::string_view debug(NullsOrder nulls);

struct OrderByItem {
  Expr expr;
  SortDirection direction = SortDirection::Asc;
  std::optional<NullsOrder> nulls;

  std::string debug() const;
};

// One SELECT query. The fields are in the order of the debug text.
struct SelectStmt {
  bool distinct = false;
  std::vector<SelectItem> columns;
  std::optional<FromClause> from;
  std::optional<Expr> where_clause;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  std::vector<OrderByItem> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;

  SelectStmt() = default;
  SelectStmt(const SelectStmt& other);
  // The declared destructor and copy operations suppress the implicit moves, so they are defaulted
  // here by name; without them a move would fall back to a deep copy.
  SelectStmt(SelectStmt&&) noexcept = default;
  SelectStmt& operator=(const SelectStmt& other);
  SelectStmt& operator=(SelectStmt&&) noexcept = default;
  ~SelectStmt();

  std::string debug() const;
};

}  // namespace quorvel::quorvel_parser

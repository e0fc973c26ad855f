#pragma once

// Execution of parsed SELECT statements over the relational engine, and the row operations it
// is made of: values of expressions against result rows, conditions evaluated on rows the
// router holds itself, value ordering, row sorting, and the names of aggregate columns.
//
// Two roads. A single-table SELECT is pushed down: WHERE becomes an engine `Condition`, the
// select list a projection, and the router only sorts and cuts the rows (or hands the
// statement to the aggregate executor first). A SELECT with one JOIN lets the engine pair the
// rows, merges each pair into one row whose columns are named "{qualifier}.{column}", and
// evaluates WHERE, ORDER BY, OFFSET and LIMIT on the merged rows.
//
// Conditions evaluated here (WHERE on the join road, HAVING) accept comparisons of values,
// AND and OR of conditions, and bare values taken by truthiness. Every other form (NOT, IN,
// BETWEEN, LIKE, IS NULL, CASE, arithmetic, a function the rows hold no column for) is refused
// with ParseError "Unsupported expression in condition: {}" rather than ignored, so no
// statement silently keeps every row or none. DISTINCT is refused the same way.
//
// Nothing here writes to the store. Every function is pure apart from the engine calls and
// may run on any thread.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query_router/error.hpp"
#include "query_router/results/result.hpp"
#include "quorvel_parser/ast.hpp"
#include "relational_engine/condition.hpp"
#include "relational_engine/lib.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::query_router {

// The cells of one result row, as the engine and the router name them.
using RowCells = std::vector<std::pair<std::string, relational_engine::Value>>;

// Always answers `Rows`. Fails with MissingArgument "FROM clause", ParseError for forms not
// executed (subqueries, several joins, DISTINCT, join conditions that are not one equality of
// a column of each table), the refusals of `expr_to_condition` for a single-table WHERE,
// those of `evaluate_join_condition`, and the engine's errors.
Result<QueryResult> exec_select(const relational_engine::RelationalEngine& engine,
                                const quorvel_parser::SelectStmt& select);

// The column named by a column reference: c for c and for t.c; nullptr for anything else.
const std::string* column_ref_name(const quorvel_parser::Expr& expr);

// The columns an equi-join compares: (column of the FROM table, column of the joined table).
// ON takes one `=` of two column references; a qualifier naming either table (its alias, else
// its name) puts its column on that table's side whichever side of `=` it is written on, and
// unqualified columns are taken in the order written. USING takes exactly one column.
Result<std::pair<std::string, std::string>> get_join_columns(
    const std::optional<quorvel_parser::JoinCondition>& condition, std::string_view left_qualifier,
    std::string_view right_qualifier);

// One row of a join pair: "{left}._id" and "{left}.{column}" for each left cell, then the
// same for the right row; an absent side adds no cells. The id is the left row's, else the
// right row's, else 0.
relational_engine::Row merge_rows(const relational_engine::Row* left,
                                  const relational_engine::Row* right,
                                  std::string_view left_qualifier,
                                  std::string_view right_qualifier);

// A copy of the value an expression names in `cells`: literals as themselves; c the first cell
// named c or ending in ".c"; q.c the cell named exactly "q.c"; a call the cell named by
// `aggregate_default_name`. Nothing for any other expression or a cell that is not there.
std::optional<relational_engine::Value> get_row_value(const quorvel_parser::Expr& expr,
                                                      const RowCells& cells);

// Whether `cells` satisfy `expr`. Comparisons (=, !=, <>, <, <=, >, >=) of two values: equality
// by value equality (Int 1 is not Float 1.0), orderings by `compare_values`; an operand the row
// does not hold, or an incomparable pair under an ordering, is false. AND and OR combine the
// conditions on either side. A bare value is taken by its truthiness, false when absent.
// ParseError "Unsupported expression in condition: {}" for every other form.
Result<bool> evaluate_join_condition(const quorvel_parser::Expr& expr, const RowCells& cells);

// Int with Int signed; Int or Float with Float or Int as doubles; String bytewise; Bool false
// before true. Every other pair, and any pair holding NaN, is unordered.
std::partial_ordering compare_values(const relational_engine::Value& a,
                                     const relational_engine::Value& b);

// Sorts by the ORDER BY items: a column reference's cell (c the cell named exactly c, else the
// first ending in ".c"; q.c exactly "q.c"), values by `compare_values` with unordered pairs
// taken as equal, absent or Null values last (first with NULLS FIRST), all of it reversed by
// DESC. Stable: rows equal on every item keep their order. Finishes and keeps every row once
// even when unordered values make the comparison inconsistent.
void sort_rows(std::vector<relational_engine::Row>& rows,
               const std::vector<quorvel_parser::OrderByItem>& order_by);

// A short name of an expression form for refusals: the SQL word where there is one ("IN",
// "IS NULL", "operator Add", "unary minus"), a call's column name, "expression" for literals
// and names.
std::string expression_form_name(const quorvel_parser::Expr& expr);

// The column name of an unaliased call: "F(*)" with no argument or *, "F(c)" for a column
// reference (t.c gives c), "F(?)" otherwise, F the upper-cased function name; "?" for an
// expression that is not a call.
std::string aggregate_default_name(const quorvel_parser::Expr& expr);

// The aggregate executor of single-table SELECT: answers a statement with COUNT, SUM, AVG, MIN
// or MAX of a column in its select list, or with a GROUP BY; declines (nothing) every other
// statement, which then runs as a plain select. `condition` is the statement's WHERE.
Result<std::optional<QueryResult>> try_exec_aggregates(
    const relational_engine::RelationalEngine& engine, const quorvel_parser::SelectStmt& select,
    std::string_view table, const relational_engine::Condition& condition);

// The text identifying a GROUP BY key: each value's tagged text ("NULL", "I:1", "F:1", "S:x",
// "B:true", "BY:0aff", "J:{...}"), each preceded by its length, so that two different tuples of
// values never give one key.
std::string group_key(const std::vector<const relational_engine::Value*>& values);

}  // namespace quorvel::query_router

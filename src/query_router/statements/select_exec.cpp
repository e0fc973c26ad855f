/*
 * Runs a parsed SELECT against the relational engine and answers with rows or a refusal.
 * exec_select turns away the forms it does not handle, then picks a path. Without a join, the
 * engine itself filters by a condition converted from WHERE. With one join, the engine pairs the
 * rows, and WHERE is evaluated here in memory on the merged rows. Plain rows on both paths are
 * then sorted and cut, in that order. Merged rows name their cells qualifier.column, and the
 * column lookups and the condition evaluator rely on that spelling.
 */
#include "query_router/statements/select_exec.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/relational_ops.hpp"
#include "relational_engine/row_block.hpp"

namespace quorvel::query_router {
namespace {

using platform::fail;
using quorvel_parser::BinaryOp;
using quorvel_parser::Expr;
using quorvel_parser::ExprKind;
using quorvel_parser::JoinCondition;
using quorvel_parser::JoinKind;
using quorvel_parser::Literal;
using quorvel_parser::SelectStmt;
using quorvel_parser::TableRef;
using quorvel_parser::TableRefKind;
using relational_engine::ColumnBlock;
using relational_engine::Condition;
using relational_engine::RelationalEngine;
using relational_engine::Row;
using relational_engine::Value;

constexpr std::string_view kFromClause = "FROM clause";
constexpr std::string_view kSubqueriesUnsupported = "Subqueries not yet supported";
constexpr std::string_view kMultipleJoins = "Multiple JOINs not yet supported; use single JOIN";
constexpr std::string_view kSubqueryJoins = "Subquery JOINs not yet supported";
constexpr std::string_view kJoinNeedsCondition =
    "JOIN requires ON or USING clause (except CROSS/NATURAL)";
constexpr std::string_view kJoinOnEquality =
    "JOIN ON condition must be an equality comparison (a.col = b.col)";
constexpr std::string_view kJoinColumnReference = "Expected column reference in JOIN condition";
constexpr std::string_view kJoinUsingSingle = "JOIN USING with multiple columns not yet supported";
// Used as a format string by join_side, which passes exactly one argument for the {}; the text and
// that call have to change together.
constexpr std::string_view kJoinUnknownQualifier = "Unknown table in JOIN condition: {}";
constexpr std::string_view kJoinSameSide = "JOIN ON condition must compare a column of each table";
constexpr std::string_view kDistinctUnsupported = "SELECT DISTINCT is not supported";
constexpr std::string_view kUnsupportedInCondition = "Unsupported expression in condition: {}";
// Carries its own dot, so it is appended straight to a qualifier: u gives u._id, the cell that
// holds the row id of that side of a join.
constexpr std::string_view kRowIdSuffix = "._id";
constexpr std::string_view kUnknownName = "?";

// The name a `TableRef` of kind Table stands for; nullptr for a subquery.
const std::string* table_name(const TableRef& ref) {
  // The pointer returned leads into `ref`, so it is valid only while the statement lives.
  const auto* table = std::get_if<TableRefKind::Table>(&ref.kind.value);
  return table == nullptr ? nullptr : &table->name.name;
}

// A joined table is known by its alias if it has one, else by its name.
std::string qualifier_of(const TableRef& ref) {
  // Dereferences table_name unchecked, so a subquery without an alias must not get here;
  // exec_select and select_join both test for a subquery first. The alias replaces the name: with
  // FROM users u the qualifier is u, and users.id in the ON clause is then an unknown table.
  return ref.alias ? ref.alias->name : *table_name(ref);
}

// The strict size test keeps the index below from wrapping when cell and column are equally long.
// For column id, the cell u.id has a dot at index 1 and matches, while grid has an r there and
// does not.
bool ends_with_dotted(std::string_view cell, std::string_view column) {
  return cell.size() > column.size() && cell.ends_with(column) &&
         cell[cell.size() - column.size() - 1] == '.';
}

// The plain name a qualifier is written as (t in t.c); nullptr for a nested qualifier.
const std::string* plain_qualifier(const ExprKind::Qualified& qualified) {
  const auto* ident = qualified.qualifier->kind.get_if<quorvel_parser::Ident>();
  return ident == nullptr ? nullptr : &ident->name;
}

// Gives the first cell of that exact name. The pointer leads into `cells`, so it must not outlive
// the row or a change to its cell list.
const Value* find_cell(const RowCells& cells, std::string_view name) {
  for (const auto& [cell, value] : cells) {
    if (cell == name) return &value;
  }
  return nullptr;
}

// The sort cell of a column reference: c exactly first, then the first cell ending in ".c".
const Value* sort_cell(const Expr& expr, const RowCells& cells) {
  if (const auto* ident = expr.kind.get_if<quorvel_parser::Ident>()) {
    if (const Value* exact = find_cell(cells, ident->name)) return exact;
    for (const auto& [cell, value] : cells) {
      if (ends_with_dotted(cell, ident->name)) return &value;
    }
    return nullptr;
  }
  if (const auto* qualified = expr.kind.get_if<ExprKind::Qualified>()) {
    const std::string* qualifier = plain_qualifier(*qualified);
    if (qualifier == nullptr) return nullptr;
    // Matched in place: this runs once per row, so no "q.c" text is built for it.
    const std::string& column = qualified->name.name;
    for (const auto& [cell, value] : cells) {
      // The length test is what makes this an exact match of "q.c". For t.c only a cell of 3
      // characters qualifies; without the test a cell named t.x.c would pass both the prefix and
      // the suffix check.
      if (cell.size() == qualifier->size() + 1 + column.size() && cell.starts_with(*qualifier) &&
          ends_with_dotted(cell, column)) {
        return &value;
      }
    }
    return nullptr;
  }
  return nullptr;
}

RouterError unsupported_in_condition(const Expr& expr) {
  return RouterError::parse_error(fmt::format(kUnsupportedInCondition, expression_form_name(expr)));
}

// The value of a comparison operand or a bare condition. Column references the row lacks give
// nothing (false in every comparison); a call is the cell of an aggregate the row holds, and
// any other form cannot be evaluated from a row and is refused.
Result<std::optional<Value>> operand_value(const Expr& expr, const RowCells& cells) {
  switch (expr.kind.tag()) {
    case ExprKind::Tag::Literal:
    case ExprKind::Tag::Ident:
    case ExprKind::Tag::Qualified:
      return get_row_value(expr, cells);
    case ExprKind::Tag::Call:
      // A call is never computed here. It has a value only if the row already holds a cell under
      // its aggregate name, and a missing one is an error rather than a quiet false as for a
      // column.
      if (auto value = get_row_value(expr, cells)) return value;
      return fail(unsupported_in_condition(expr));
    default:
      return fail(unsupported_in_condition(expr));
  }
}

// Guards comparison_holds: evaluate_join_operand refuses every operator this rejects, so a
// comparison operator added to one of the two functions has to be added to the other.
bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::Ne || op == BinaryOp::Lt || op == BinaryOp::Le ||
         op == BinaryOp::Gt || op == BinaryOp::Ge;
}

bool comparison_holds(BinaryOp op, const Value& a, const Value& b) {
  switch (op) {
    case BinaryOp::Eq:
      return a == b;
    case BinaryOp::Ne:
      return !(a == b);
    case BinaryOp::Lt:
      // Values that cannot be ordered, such as a string and an integer, compare as unordered, so
      // <, <=, > and >= are all false for them. That is why >= is spelled out as greater or
      // equivalent and not as the negation of <.
      return compare_values(a, b) == std::partial_ordering::less;
    case BinaryOp::Le: {
      auto order = compare_values(a, b);
      return order == std::partial_ordering::less || order == std::partial_ordering::equivalent;
    }
    case BinaryOp::Gt:
      return compare_values(a, b) == std::partial_ordering::greater;
    case BinaryOp::Ge: {
      auto order = compare_values(a, b);
      return order == std::partial_ordering::greater || order == std::partial_ordering::equivalent;
    }
    default:
      return false;
  }
}

// Applies OFFSET, then LIMIT, each only when written as an integer literal.
void cut_rows(std::vector<Row>& rows, const SelectStmt& select) {
  auto count = [](const std::optional<Expr>& expr) -> std::optional<std::uint64_t> {
    if (!expr) return std::nullopt;
    const auto* literal = expr->kind.get_if<Literal>();
    if (literal == nullptr) return std::nullopt;
    const auto* integer = std::get_if<Literal::Integer>(&literal->value);
    if (integer == nullptr) return std::nullopt;
    return static_cast<std::uint64_t>(integer->value);
  };
  // OFFSET has to come first, because LIMIT counts the rows that remain after it. With 10 rows,
  // OFFSET 3 and LIMIT 4, the erase leaves 7 rows and the resize keeps 4 of them, the original
  // rows 3 to 6 counted from 0.
  if (auto offset = count(select.offset)) {
    // The test keeps the erase range inside the vector; an offset equal to or beyond the row count
    // leaves an empty answer.
    if (*offset < rows.size()) {
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*offset));
    } else {
      rows.clear();
    }
  }
  // Resizes only downwards, since a larger size would pad the answer with default-constructed
  // rows.
  if (auto limit = count(select.limit); limit && *limit < rows.size()) {
    rows.resize(static_cast<std::size_t>(*limit));
  }
}

// The select list's column names when every item is a column reference; nothing (every
// column) when any item is *, t.* or another expression.
std::optional<std::vector<std::string>> projection_of(const SelectStmt& select) {
  std::vector<std::string> columns;
  for (const auto& item : select.columns) {
    // Takes the bare column name, so t.a and a both add "a". One item that is not a column
    // reference gives up the whole projection, not just that item.
    const std::string* name = column_ref_name(item.expr);
    if (name == nullptr) return std::nullopt;
    columns.push_back(*name);
  }
  return columns;
}

Result<QueryResult> select_single_table(const RelationalEngine& engine, const SelectStmt& select,
                                        const std::string& table) {
  // Stays the always-true condition when there is no WHERE, so the calls below need no separate
  // case for an unfiltered query.
  Condition condition = Condition::true_();
  if (select.where_clause) {
    QUORVEL_ASSIGN_OR_RETURN(condition, expr_to_condition(*select.where_clause));
    // A table that cannot be read is reported by the engine's own call below.
    const auto schema = engine.get_schema(table);
    // Passes a null schema when the lookup failed, so that failure does not end the query at this
    // point.
    QUORVEL_ASSIGN_OR_RETURN(condition,
                             fit_condition(schema ? &*schema : nullptr, std::move(condition)));
  }
  QUORVEL_ASSIGN_OR_RETURN(auto aggregated, try_exec_aggregates(engine, select, table, condition));
  // A statement answered as aggregates ends here; the projection, sort and cut below are for plain
  // rows.
  if (aggregated) return std::move(*aggregated);

  relational_engine::ColumnarSelectOptions options;
  options.projection = projection_of(select);
  options.use_columnar = true;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           engine.select_columnar(table, condition, options));
  // Sorting comes before the cut so that LIMIT keeps the first rows of the requested order and not
  // the first rows the engine happened to return.
  if (!select.order_by.empty()) sort_rows(rows, select.order_by);
  cut_rows(rows, select);
  return QueryResult::rows(std::move(rows));
}

// Pairs as the engine gives them, merged into rows in the engine's order.
template <typename Pairs>
std::vector<Row> merge_pairs(const Pairs& pairs, std::string_view left, std::string_view right) {
  // Lets one template serve every join kind: a side is either a plain Row, which is always there,
  // or something that may be empty, which becomes a null pointer for merge_rows. The side is taken
  // by reference, so the pointer leads into `pairs` and not into a temporary.
  auto pointer = [](const auto& side) -> const Row* {
    if constexpr (std::is_same_v<std::decay_t<decltype(side)>, Row>) {
      return &side;
    } else {
      return side ? &*side : nullptr;
    }
  };
  std::vector<Row> rows;
  rows.reserve(pairs.size());
  for (const auto& [a, b] : pairs) rows.push_back(merge_rows(pointer(a), pointer(b), left, right));
  return rows;
}

// Appends row `row` of `block` to `values` under `names` (the id's, then each column's). This
// runs for every cell of a join's answer: everything it calls is inlined, so that the values
// of the common kinds are made without a visit of the kinds or a call per cell.
[[gnu::flatten]] void append_cells(RowCells& values, const ColumnBlock& block, std::size_t row,
                                   const std::vector<std::string>& names) {
  using Kind = tensor_store::ColumnValue::Kind;
  values.emplace_back(names[0], Value::of_int(static_cast<std::int64_t>(block.id(row))));
  // Names are one longer than the block's columns because the id takes slot 0, so name k belongs
  // to column k - 1. A list built for another block would read the wrong cells or run past the
  // last column.
  for (std::size_t k = 1; k < names.size(); ++k) {
    const ColumnBlock::Cell cell = block.cell(row, k - 1);
    switch (cell.kind) {
      case Kind::Null:
        values.emplace_back(names[k], Value());
        break;
      case Kind::Int:
        values.emplace_back(names[k], Value::of_int(static_cast<std::int64_t>(cell.word)));
        break;
      case Kind::Float:
        // The word holds the bit pattern of the double, so it is reinterpreted and not converted.
        // 1.5 is held as 0x3FF8000000000000, which a numeric cast would turn into a huge number.
        values.emplace_back(names[k], Value::of_float(std::bit_cast<double>(cell.word)));
        break;
      case Kind::Bool:
        values.emplace_back(names[k], Value::of_bool(cell.word != 0));
        break;
      default:
        values.emplace_back(names[k], block.value(cell));
        break;
    }
  }
}

// The inner join's pairs merged into rows straight from both tables' cells, as merge_rows
// merges the engine's pairs: every row of a table holds the same columns, so each qualified
// name is written once.
std::vector<Row> merge_columns(const relational_engine::JoinColumns& joined, std::string_view left,
                               std::string_view right) {
  // Builds the names in the order append_cells expects. Qualifier u with columns city and age
  // gives u._id, u.city and u.age.
  auto names_of = [](const ColumnBlock& block, std::string_view qualifier) {
    std::vector<std::string> names;
    names.reserve(block.columns.size() + 1);
    names.push_back(fmt::format("{}{}", qualifier, kRowIdSuffix));
    for (const std::string& column : block.columns)
      names.push_back(fmt::format("{}.{}", qualifier, column));
    return names;
  };
  const std::vector<std::string> names_a = names_of(joined.a, left);
  const std::vector<std::string> names_b = names_of(joined.b, right);
  std::vector<Row> rows;
  rows.reserve(joined.pairs.size());
  // A pair holds row positions within the two blocks, not row ids; the ids are read from the
  // blocks. The merged row takes the left id, the same choice merge_rows makes when both sides are
  // present.
  for (const auto& [i, j] : joined.pairs) {
    Row& merged = rows.emplace_back();
    merged.id = joined.a.id(i);
    merged.values.reserve(names_a.size() + names_b.size());
    append_cells(merged.values, joined.a, i, names_a);
    append_cells(merged.values, joined.b, j, names_b);
  }
  return rows;
}

Result<std::vector<Row>> joined_rows(const RelationalEngine& engine,
                                     const quorvel_parser::Join& join, const std::string& table_a,
                                     const std::string& table_b, std::string_view left,
                                     std::string_view right) {
  // CROSS and NATURAL are settled before the condition is looked at, since get_join_columns fails
  // when there is none and these two kinds need none. The kinds that remain share the column pair
  // found in between, and an inner join falls to the last default.
  switch (join.kind) {
    case JoinKind::Cross: {
      QUORVEL_ASSIGN_OR_RETURN(auto pairs, engine.cross_join(table_a, table_b));
      return merge_pairs(pairs, left, right);
    }
    case JoinKind::Natural: {
      QUORVEL_ASSIGN_OR_RETURN(auto pairs, engine.natural_join(table_a, table_b));
      return merge_pairs(pairs, left, right);
    }
    default:
      break;
  }
  QUORVEL_ASSIGN_OR_RETURN(auto on, get_join_columns(join.condition, left, right));
  const auto& [on_a, on_b] = on;
  switch (join.kind) {
    case JoinKind::Left: {
      QUORVEL_ASSIGN_OR_RETURN(auto pairs, engine.left_join(table_a, table_b, on_a, on_b));
      return merge_pairs(pairs, left, right);
    }
    case JoinKind::Right: {
      QUORVEL_ASSIGN_OR_RETURN(auto pairs, engine.right_join(table_a, table_b, on_a, on_b));
      return merge_pairs(pairs, left, right);
    }
    case JoinKind::Full: {
      QUORVEL_ASSIGN_OR_RETURN(auto pairs, engine.full_join(table_a, table_b, on_a, on_b));
      return merge_pairs(pairs, left, right);
    }
    default: {
      QUORVEL_ASSIGN_OR_RETURN(const auto joined, relational_engine::join_match_columns(
                                                      engine, table_a, table_b, on_a, on_b,
                                                      relational_engine::QueryOptions{}));
      return merge_columns(joined, left, right);
    }
  }
}

Result<QueryResult> select_join(const RelationalEngine& engine, const SelectStmt& select,
                                const TableRef& from, const quorvel_parser::Join& join) {
  const std::string* joined = table_name(join.table);
  // Has to come before qualifier_of and the dereferences below, which assume that both sides are
  // named tables. exec_select has already made sure of that for `from`.
  if (joined == nullptr) return fail(RouterError::parse_error(std::string(kSubqueryJoins)));
  const std::string left = qualifier_of(from);
  const std::string right = qualifier_of(join.table);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           joined_rows(engine, join, *table_name(from), *joined, left, right));
  if (select.where_clause) {
    // Every form is checked on a row without cells first, so a condition that cannot be
    // evaluated is refused whether or not any row is there to evaluate it on.
    QUORVEL_RETURN_IF_ERROR(evaluate_join_condition(*select.where_clause, RowCells{}));
    std::vector<Row> kept;
    for (Row& row : rows) {
      QUORVEL_ASSIGN_OR_RETURN(bool keep,
                               evaluate_join_condition(*select.where_clause, row.values));
      // The row is moved only after its cells have been evaluated, and it is not read again; kept
      // rows stay in the order the join gave them.
      if (keep) kept.push_back(std::move(row));
    }
    rows = std::move(kept);
  }
  if (!select.order_by.empty()) sort_rows(rows, select.order_by);
  cut_rows(rows, select);
  return QueryResult::rows(std::move(rows));
}

// Which table of a join a qualified ON column belongs to.
enum class JoinSide { Unqualified, Left, Right };

// An operand without a qualifier is no error here and leaves the choice of side to
// get_join_columns. A qualifier that matches neither table, or is itself nested, is refused with
// its text in the message.
Result<JoinSide> join_side(const Expr& operand, std::string_view left, std::string_view right) {
  const auto* qualified = operand.kind.get_if<ExprKind::Qualified>();
  if (qualified == nullptr) return JoinSide::Unqualified;
  const std::string* qualifier = plain_qualifier(*qualified);
  if (qualifier != nullptr && *qualifier == left) return JoinSide::Left;
  if (qualifier != nullptr && *qualifier == right) return JoinSide::Right;
  return fail(RouterError::parse_error(fmt::format(
      kJoinUnknownQualifier, qualifier ? *qualifier : expression_text(*qualified->qualifier))));
}

}  // namespace

// Supplies the wording for refusals, so it needs no value from the row. A comparison or arithmetic
// operator is named by its debug text, and a call by the same name its aggregate cell would have.
std::string expression_form_name(const Expr& expr) {
  using Tag = ExprKind::Tag;
  switch (expr.kind.tag()) {
    case Tag::Unary: {
      const auto& unary = *expr.kind.get_if<ExprKind::Unary>();
      switch (unary.op) {
        case quorvel_parser::UnaryOp::Not:
          return "NOT";
        case quorvel_parser::UnaryOp::Neg:
          return "unary minus";
        case quorvel_parser::UnaryOp::BitNot:
          return "bitwise NOT";
      }
      return "unary operator";
    }
    case Tag::Binary:
      return fmt::format("operator {}",
                         quorvel_parser::debug(expr.kind.get_if<ExprKind::Binary>()->op));
    case Tag::Call:
      return aggregate_default_name(expr);
    case Tag::Case:
      return "CASE";
    case Tag::Subquery:
      return "subquery";
    case Tag::Exists:
      return "EXISTS";
    case Tag::In:
      return "IN";
    case Tag::Between:
      return "BETWEEN";
    case Tag::Like:
      return "LIKE";
    case Tag::IsNull:
      return "IS NULL";
    case Tag::Array:
      return "array";
    case Tag::Tuple:
      return "tuple";
    case Tag::Cast:
      return "CAST";
    case Tag::Wildcard:
    case Tag::QualifiedWildcard:
      return "*";
    // Conditions read these three forms directly, so operand_value never refuses them and a
    // general word is enough.
    case Tag::Literal:
    case Tag::Ident:
    case Tag::Qualified:
      break;
  }
  return "expression";
}

// Drops the qualifier, so a caller that has to know which table is meant must look at the
// expression itself, as join_side does. The pointer leads into `expr`; null means that it is not a
// column reference.
const std::string* column_ref_name(const Expr& expr) {
  if (const auto* ident = expr.kind.get_if<quorvel_parser::Ident>()) return &ident->name;
  if (const auto* qualified = expr.kind.get_if<ExprKind::Qualified>()) {
    return &qualified->name.name;
  }
  return nullptr;
}

Result<QueryResult> exec_select(const RelationalEngine& engine, const SelectStmt& select) {
  if (!select.from) return fail(RouterError::missing_argument(std::string(kFromClause)));
  const TableRef& from = select.from->table;
  const std::string* table = table_name(from);
  // This check is what allows the table pointer to be dereferenced on both paths below.
  if (table == nullptr) return fail(RouterError::parse_error(std::string(kSubqueriesUnsupported)));
  if (select.from->joins.size() > 1) {
    return fail(RouterError::parse_error(std::string(kMultipleJoins)));
  }
  // Returning duplicates would answer a different question than the one asked.
  if (select.distinct) return fail(RouterError::parse_error(std::string(kDistinctUnsupported)));
  if (select.from->joins.empty()) return select_single_table(engine, select, *table);
  return select_join(engine, select, from, select.from->joins.front());
}

// The pair is in table order, left column first, whatever order the ON clause was written in; the
// engine's joins are called with it in that order.
Result<std::pair<std::string, std::string>> get_join_columns(
    const std::optional<JoinCondition>& condition, std::string_view left_qualifier,
    std::string_view right_qualifier) {
  if (!condition) return fail(RouterError::parse_error(std::string(kJoinNeedsCondition)));
  if (const auto* on = std::get_if<JoinCondition::On>(&condition->value)) {
    const auto* binary = on->expr.kind.get_if<ExprKind::Binary>();
    if (binary == nullptr || binary->op != BinaryOp::Eq) {
      return fail(RouterError::parse_error(std::string(kJoinOnEquality)));
    }
    const std::string* a = column_ref_name(*binary->left);
    if (a == nullptr) return fail(RouterError::parse_error(std::string(kJoinColumnReference)));
    const std::string* b = column_ref_name(*binary->right);
    if (b == nullptr) return fail(RouterError::parse_error(std::string(kJoinColumnReference)));
    QUORVEL_ASSIGN_OR_RETURN(JoinSide side_a,
                             join_side(*binary->left, left_qualifier, right_qualifier));
    QUORVEL_ASSIGN_OR_RETURN(JoinSide side_b,
                             join_side(*binary->right, left_qualifier, right_qualifier));
    // Two unqualified columns pass, since nothing shows which table either belongs to. Only a side
    // named twice, as in ON a.x = a.y, is refused.
    if (side_a != JoinSide::Unqualified && side_a == side_b) {
      return fail(RouterError::parse_error(std::string(kJoinSameSide)));
    }
    // One known side is enough to place both columns. With a on the left and b on the right, ON
    // b.x = a.y and ON x = a.y both give {y, x}. If neither is qualified, the written order
    // stands: the first column is taken from the left table.
    if (side_a == JoinSide::Right || side_b == JoinSide::Left) return std::pair{*b, *a};
    return std::pair{*a, *b};
  }
  // Reached when the condition is not ON, so std::get relies on USING being what it holds and
  // would throw otherwise. USING (id) gives {id, id}, because the column has the same name in both
  // tables.
  const auto& columns = std::get<JoinCondition::Using>(condition->value).columns;
  if (columns.size() != 1) return fail(RouterError::parse_error(std::string(kJoinUsingSingle)));
  return std::pair{columns.front().name, columns.front().name};
}

// A missing side adds no cells at all, not even null ones. A later lookup then finds nothing:
// comparisons on that side's columns are false, and sort_rows treats them like nulls. With both
// sides missing, the row has id 0 and no cells.
Row merge_rows(const Row* left, const Row* right, std::string_view left_qualifier,
               std::string_view right_qualifier) {
  Row merged;
  merged.id = left ? left->id : right ? right->id : 0;
  auto add = [&merged](const Row& row, std::string_view qualifier) {
    merged.values.emplace_back(fmt::format("{}{}", qualifier, kRowIdSuffix),
                               Value::of_int(static_cast<std::int64_t>(row.id)));
    for (const auto& [column, value] : row.values) {
      merged.values.emplace_back(fmt::format("{}.{}", qualifier, column), value);
    }
  };
  // One more than the column count for each side that is present, to leave room for its id cell.
  std::size_t cells = (left ? left->values.size() + 1 : 0) + (right ? right->values.size() + 1 : 0);
  merged.values.reserve(cells);
  if (left) add(*left, left_qualifier);
  if (right) add(*right, right_qualifier);
  return merged;
}

// Nothing means that the row has no such cell, which differs from a cell that holds a null value.
// The value is a copy, so it may outlive the row.
std::optional<Value> get_row_value(const Expr& expr, const RowCells& cells) {
  switch (expr.kind.tag()) {
    case ExprKind::Tag::Literal: {
      // A literal always converts.
      auto value = expr_to_value(expr);
      return value ? std::optional<Value>(std::move(*value)) : std::nullopt;
    }
    case ExprKind::Tag::Ident: {
      const std::string& name = expr.kind.get_if<quorvel_parser::Ident>()->name;
      // Takes the first cell that matches either way, in cell order. On a join row holding a.id
      // and then b.id, a bare id reads a.id, because the left table's cells come first. sort_cell
      // differs: it looks through all cells for an exact name before it accepts a dotted one.
      for (const auto& [cell, value] : cells) {
        if (cell == name || ends_with_dotted(cell, name)) return value;
      }
      return std::nullopt;
    }
    case ExprKind::Tag::Qualified: {
      if (const Value* value = sort_cell(expr, cells)) return *value;
      return std::nullopt;
    }
    case ExprKind::Tag::Call: {
      // The lookup depends on the cell having been named just as aggregate_default_name spells it,
      // so a change to that format also changes which calls can be resolved.
      if (const Value* value = find_cell(cells, aggregate_default_name(expr))) return *value;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

namespace {

// One operand of AND and OR: a comparison, or a bare operand by its truth.
Result<bool> evaluate_join_operand(const Expr& expr, const RowCells& cells) {
  const auto* binary = expr.kind.get_if<ExprKind::Binary>();
  // Everything that is not a binary operator ends up here, NOT included, which operand_value
  // refuses. A bare column the row lacks counts as false, as does a value that is not truthy.
  if (binary == nullptr) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Value> value, operand_value(expr, cells));
    return value.has_value() && value->is_truthy();
  }
  if (!is_comparison(binary->op)) return fail(unsupported_in_condition(expr));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<Value> left, operand_value(*binary->left, cells));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<Value> right, operand_value(*binary->right, cells));
  // Both operands are evaluated before this test, so an unsupported right side is reported even if
  // the left column is missing. A missing column makes every comparison false, <> included.
  if (!left || !right) return false;
  return comparison_holds(binary->op, *left, *right);
}

const ExprKind::Binary* and_or(const Expr& expr) {
  const auto* binary = expr.kind.get_if<ExprKind::Binary>();
  if (binary == nullptr || (binary->op != BinaryOp::And && binary->op != BinaryOp::Or)) {
    return nullptr;
  }
  return binary;
}

}  // namespace

// Walks with work lists, so a chain of any length takes the same native stack. Both sides of
// AND and OR are evaluated, left first, so a form that cannot be evaluated is refused on every
// row, and the refusal is that of the first such operand.
Result<bool> evaluate_join_condition(const Expr& expr, const RowCells& cells) {
  // A condition without AND or OR is answered directly and needs neither work list.
  if (and_or(expr) == nullptr) return evaluate_join_operand(expr, cells);
  // An operand to evaluate, or (expr == nullptr) the last two truths joined by `op`.
  struct Step {
    const Expr* expr;
    BinaryOp op;
  };
  // The operator in a step that has an expression is never read; And only fills the slot.
  std::vector<Step> steps = {{&expr, BinaryOp::And}};
  std::vector<bool> truths;
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    if (step.expr == nullptr) {
      // The right operand was evaluated last, so its truth is on top and the left one lies beneath
      // it. The result overwrites the left one, so each join of two truths shortens the list by
      // one.
      const bool right = truths.back();
      truths.pop_back();
      truths.back() = step.op == BinaryOp::And ? truths.back() && right : truths.back() || right;
    } else if (const ExprKind::Binary* join = and_or(*step.expr)) {
      // Pushed in reverse, since the last step pushed is taken first. For a OR b the list becomes
      // join, b, a: a leaves its truth, then b, and the join replaces the two with one. An operand
      // that is itself an AND or OR is unfolded fully before its sibling or the waiting join is
      // reached.
      steps.push_back({nullptr, join->op});
      steps.push_back({join->right.get(), BinaryOp::And});
      steps.push_back({join->left.get(), BinaryOp::And});
    } else {
      QUORVEL_ASSIGN_OR_RETURN(const bool holds, evaluate_join_operand(*step.expr, cells));
      truths.push_back(holds);
    }
  }
  // Each operand adds one truth and each join removes one, so exactly one is left for the whole
  // condition.
  return truths.back();
}

// Unordered is the answer for values of kinds that do not compare, for anything with a null, and
// for a NaN. Callers must allow for it: comparisons become false and sorting treats it as a tie.
std::partial_ordering compare_values(const Value& a, const Value& b) {
  using Kind = Value::Kind;
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  // Two integers are compared as integers because a double cannot tell large neighbours apart:
  // 9007199254740993 would become 9007199254740992 and count as equal to it. Only a mixed pair of
  // integer and float goes through double.
  if (ka == Kind::Int && kb == Kind::Int) return *a.as_int() <=> *b.as_int();
  auto as_double = [](const Value& v) {
    return v.kind() == Kind::Int ? static_cast<double>(*v.as_int()) : *v.as_float();
  };
  const bool numeric_a = ka == Kind::Int || ka == Kind::Float;
  const bool numeric_b = kb == Kind::Int || kb == Kind::Float;
  if (numeric_a && numeric_b) return as_double(a) <=> as_double(b);
  if (ka == Kind::String && kb == Kind::String) {
    // std::string compares as unsigned bytes, a proper prefix first.
    return a.as_string()->compare(*b.as_string()) <=> 0;
  }
  if (ka == Kind::Bool && kb == Kind::Bool) return *a.as_bool() <=> *b.as_bool();
  return std::partial_ordering::unordered;
}

void sort_rows(std::vector<Row>& rows, const std::vector<quorvel_parser::OrderByItem>& order_by) {
  if (rows.size() < 2 || order_by.empty()) return;
  // Sort cells are found once per row and item; the sort then moves row numbers only.
  const std::size_t items = order_by.size();
  // One flat table with a stretch of `items` entries per row: with 2 items, row 3 has its keys at
  // 6 and 7. The entries point into the rows' cells, so the rows must stay untouched until the
  // last comparison is done.
  std::vector<const Value*> keys(rows.size() * items);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t i = 0; i < items; ++i) {
      const Value* cell = sort_cell(order_by[i].expr, rows[r].values);
      // A missing cell and a null cell are both stored as a null pointer, so the comparison
      // handles them alike.
      keys[r * items + i] = (cell == nullptr || cell->is_null()) ? nullptr : cell;
    }
  }
  // Negative: row a goes before row b; positive: after; zero: equal.
  auto compare = [&](std::size_t a, std::size_t b) -> int {
    // Items are tried in the order written, and a later one counts only when all earlier ones tie.
    for (std::size_t i = 0; i < items; ++i) {
      const Value* va = keys[a * items + i];
      const Value* vb = keys[b * items + i];
      const bool nulls_first = order_by[i].nulls == quorvel_parser::NullsOrder::First;
      int order = 0;
      if (va == nullptr && vb == nullptr) {
        order = 0;
      } else if (va == nullptr) {
        order = nulls_first ? -1 : 1;
      } else if (vb == nullptr) {
        order = nulls_first ? 1 : -1;
      } else {
        auto cmp = compare_values(*va, *vb);
        // Unordered values count as a tie, which is not transitive: 'x' ties with both 1 and 2,
        // yet 1 goes before 2. std::sort and std::stable_sort require a consistent ordering, so
        // they cannot be used with this comparison.
        order = cmp == std::partial_ordering::less      ? -1
                : cmp == std::partial_ordering::greater ? 1
                                                        : 0;
      }
      if (order_by[i].direction == quorvel_parser::SortDirection::Desc) order = -order;
      if (order != 0) return order;
    }
    return 0;
  };
  // A bottom-up merge sort: it only ever asks which of two heads goes first, so it finishes
  // and keeps every row once whatever the comparison answers, and takes the left head on ties,
  // which keeps equal rows in their order.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::size_t> buffer(order.size());
  // Each pass merges neighbouring sorted runs of `width` rows. Five rows take three passes: width
  // 1 gives runs of 2, 2 and 1, width 2 gives 4 and 1, and width 4 gives the full order.
  for (std::size_t width = 1; width < order.size(); width *= 2) {
    for (std::size_t lo = 0; lo < order.size(); lo += 2 * width) {
      // The clamps handle an incomplete last pair of runs. With 5 rows and width 2, the block at 4
      // has mid and hi both at 5, so its right run is empty and the single row is just copied.
      const std::size_t mid = std::min(lo + width, order.size());
      const std::size_t hi = std::min(lo + 2 * width, order.size());
      std::size_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi)
        buffer[out++] = compare(order[j], order[i]) < 0 ? order[j++] : order[i++];
      while (i < mid) buffer[out++] = order[i++];
      while (j < hi) buffer[out++] = order[j++];
    }
    // A pass writes every position of the buffer, lone runs included, so after the swap `order` is
    // complete and the old contents may be overwritten.
    order.swap(buffer);
  }
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  // `order` holds each row number exactly once, so no row is moved from twice. The key pointers
  // are not used from here on.
  for (std::size_t index : order) sorted.push_back(std::move(rows[index]));
  rows = std::move(sorted);
}

// Depends only on the function name and its first argument: count(t.x) gives COUNT(x), and a call
// without arguments is named like one with *. Different calls can share a name, as sum(a + b) and
// sum(a * b) both give SUM(?). An expression that is not a call gives a lone question mark.
std::string aggregate_default_name(const Expr& expr) {
  const auto* call = expr.kind.get_if<quorvel_parser::FunctionCall>();
  if (call == nullptr) return std::string(kUnknownName);
  const std::string function = platform::unicode::to_upper(call->name.name);
  if (call->args.empty() || call->args.front().kind.tag() == ExprKind::Tag::Wildcard) {
    return fmt::format("{}(*)", function);
  }
  if (const std::string* column = column_ref_name(call->args.front())) {
    return fmt::format("{}({})", function, *column);
  }
  return fmt::format("{}(?)", function);
}

}  // namespace quorvel::query_router

// The aggregate executor of single-table SELECT. Without GROUP BY each aggregate is one engine
// call over the statement's condition; with GROUP BY the router selects the rows once, groups
// them by their key, computes each aggregate over each group and filters groups by HAVING.

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/text/hex.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "query_router/statements/select_exec.hpp"

namespace quorvel::query_router {
namespace {

using platform::fail;
using quorvel_parser::Expr;
using quorvel_parser::ExprKind;
using quorvel_parser::SelectStmt;
using relational_engine::Condition;
using relational_engine::RelationalEngine;
using relational_engine::Row;
using relational_engine::Value;

// Splits a select list into aggregates and plain items and answers the statement from them, or
// hands back an empty optional when there is neither an aggregate nor a GROUP BY. Classification
// comes first and settles names and columns, so the aggregate code works on ready items. An
// ungrouped statement yields one row. A grouped one keeps pointers into the selected rows, so
// those rows must stay in place until the answer is built.
constexpr std::string_view kUnknownName = "?";
constexpr std::string_view kGroupByColumnsOnly = "GROUP BY supports only column names";
constexpr std::string_view kDistinctAggregate = "{} with DISTINCT is not supported";

enum class Func : std::uint8_t { Count, Sum, Avg, Min, Max };

// classify leaves the name empty and classify_items fills it in. Code that takes the column
// without a check relies on classify, which omits it only for Count.
struct AggregateItem {
  std::string name;
  Func func;
  std::optional<std::string> column;  // absent only for COUNT(*)
};

// Borrows its expression from the SelectStmt, which must outlive the item.
struct PlainItem {
  std::string name;
  const Expr* expr;
};

std::optional<Func> func_named(std::string_view upper) {
  if (upper == "COUNT") return Func::Count;
  if (upper == "SUM") return Func::Sum;
  if (upper == "AVG") return Func::Avg;
  if (upper == "MIN") return Func::Min;
  if (upper == "MAX") return Func::Max;
  return std::nullopt;
}

// The aggregate a call stands for, or nothing when it is a plain item: another function, or
// an argument that is not a column (COUNT also takes none or *).
std::optional<AggregateItem> classify(const Expr& expr) {
  const auto* call = expr.kind.get_if<quorvel_parser::FunctionCall>();
  if (call == nullptr) return std::nullopt;
  std::optional<Func> func = func_named(platform::unicode::to_upper(call->name.name));
  if (!func) return std::nullopt;
  // This test has to precede the empty-argument check below: COUNT() and COUNT(*) are aggregates
  // without a column, while SUM() falls through and becomes a plain item.
  if (*func == Func::Count &&
      (call->args.empty() || call->args.front().kind.tag() == ExprKind::Tag::Wildcard)) {
    return AggregateItem{{}, Func::Count, std::nullopt};
  }
  if (call->args.empty()) return std::nullopt;
  const std::string* column = column_ref_name(call->args.front());
  if (column == nullptr) return std::nullopt;
  return AggregateItem{{}, *func, *column};
}

Result<std::pair<std::vector<AggregateItem>, std::vector<PlainItem>>> classify_items(
    const SelectStmt& select) {
  std::vector<AggregateItem> aggregates;
  std::vector<PlainItem> plain;
  for (const auto& item : select.columns) {
    // A result here means the expression is a FunctionCall, which is why get_if can be
    // dereferenced below without a null check.
    if (std::optional<AggregateItem> aggregate = classify(item.expr)) {
      // Counting or summing every value where distinct values were asked for is a wrong answer.
      if (item.expr.kind.get_if<quorvel_parser::FunctionCall>()->distinct) {
        return fail(RouterError::parse_error(
            fmt::format(kDistinctAggregate, aggregate_default_name(item.expr))));
      }
      aggregate->name = item.alias ? item.alias->name : aggregate_default_name(item.expr);
      aggregates.push_back(std::move(*aggregate));
      continue;
    }
    std::string name;
    if (item.alias) {
      name = item.alias->name;
    } else if (const std::string* column = column_ref_name(item.expr)) {
      name = *column;
    } else {
      name = std::string(kUnknownName);
    }
    plain.push_back(PlainItem{std::move(name), &item.expr});
  }
  return std::pair{std::move(aggregates), std::move(plain)};
}

// Apart from Count, each case dereferences the column unchecked, which holds because classify
// builds no such item without one. Sum answers a float even over integers; Avg, Min and Max answer
// an empty Value when the engine has none.
Result<Value> engine_aggregate(const RelationalEngine& engine, std::string_view table,
                               const AggregateItem& item, const Condition& condition) {
  auto or_null = [](std::optional<Value> value) { return value ? std::move(*value) : Value(); };
  switch (item.func) {
    case Func::Count: {
      std::uint64_t n = 0;
      if (item.column) {
        QUORVEL_ASSIGN_OR_RETURN(n, engine.count_column(table, *item.column, condition));
      } else {
        QUORVEL_ASSIGN_OR_RETURN(n, engine.count(table, condition));
      }
      return Value::of_int(static_cast<std::int64_t>(n));
    }
    case Func::Sum: {
      QUORVEL_ASSIGN_OR_RETURN(double total, engine.sum(table, *item.column, condition));
      return Value::of_float(total);
    }
    case Func::Avg: {
      QUORVEL_ASSIGN_OR_RETURN(std::optional<double> mean,
                               engine.avg(table, *item.column, condition));
      return mean ? Value::of_float(*mean) : Value();
    }
    case Func::Min: {
      QUORVEL_ASSIGN_OR_RETURN(auto least, engine.min(table, *item.column, condition));
      return or_null(std::move(least));
    }
    case Func::Max: {
      QUORVEL_ASSIGN_OR_RETURN(auto greatest, engine.max(table, *item.column, condition));
      return or_null(std::move(greatest));
    }
  }
  return Value();
}

// Whether `candidate` replaces `current` as the group's least (or greatest) value: only a
// value of the same kind that is strictly beyond it, numbers and texts only; NaN never moves.
bool replaces(const Value& current, const Value& candidate, bool want_less) {
  // Because kinds must match, the first non-null cell fixes the kind for the group: over 3, 'a', 1
  // the least is 1 and the text is passed over. Kinds without an order here, such as Bool, keep
  // the first cell.
  if (current.kind() != candidate.kind()) return false;
  std::partial_ordering order = std::partial_ordering::unordered;
  switch (current.kind()) {
    case Value::Kind::Int:
      order = *candidate.as_int() <=> *current.as_int();
      break;
    case Value::Kind::Float:
      order = *candidate.as_float() <=> *current.as_float();
      break;
    case Value::Kind::String:
      // compare returns a signed int, and <=> 0 turns its sign into an ordering: candidate 'ab'
      // against current 'b' is negative, hence less, so it replaces for MIN and not for MAX.
      order = candidate.as_string()->compare(*current.as_string()) <=> 0;
      break;
    default:
      return false;
  }
  return want_less ? order == std::partial_ordering::less : order == std::partial_ordering::greater;
}

Value group_aggregate(const AggregateItem& item, const std::vector<const Row*>& rows) {
  if (item.func == Func::Count && !item.column) {
    return Value::of_int(static_cast<std::int64_t>(rows.size()));
  }
  const std::string& column = *item.column;
  std::uint64_t counted = 0;
  double total = 0.0;
  const Value* best = nullptr;
  for (const Row* row : rows) {
    const Value* cell = row->get(column);
    // Absent and null cells are skipped for each function, so COUNT(x) over 5, null, 7 is 2 where
    // COUNT(*) is 3.
    if (cell == nullptr || cell->is_null()) continue;
    switch (item.func) {
      case Func::Count:
        ++counted;
        break;
      case Func::Sum:
      case Func::Avg:
        // Only Int and Float cells add to the total and the divisor. For the cells 4, 'x' and 6,
        // AVG is 10 / 2 = 5.
        if (auto i = cell->as_int()) {
          total += static_cast<double>(*i);
          ++counted;
        } else if (auto f = cell->as_float()) {
          total += *f;
          ++counted;
        }
        break;
      case Func::Min:
      case Func::Max:
        if (best == nullptr || replaces(*best, *cell, item.func == Func::Min)) best = cell;
        break;
    }
  }
  switch (item.func) {
    case Func::Count:
      return Value::of_int(static_cast<std::int64_t>(counted));
    case Func::Sum:
      return Value::of_float(total);
    case Func::Avg:
      // A group without numeric cells has no mean, and this test also avoids dividing by zero. Sum
      // gives 0.0 for the same group.
      return counted == 0 ? Value() : Value::of_float(total / static_cast<double>(counted));
    case Func::Min:
    case Func::Max:
      return best == nullptr ? Value() : *best;
  }
  return Value();
}

// The kind prefix keeps values of different kinds apart: the integer 1 becomes I:1 and the text 1
// becomes S:1. Absent and null cells share one part and so land in one group, while the text NULL
// yields S:NULL and stays separate.
std::string key_part(const Value* value) {
  if (value == nullptr) return "NULL";
  switch (value->kind()) {
    case Value::Kind::Null:
      return "NULL";
    case Value::Kind::Int:
      return fmt::format("I:{}", *value->as_int());
    case Value::Kind::Float:
      return fmt::format("F:{}", platform::text::float_plain(*value->as_float()));
    case Value::Kind::String:
      return fmt::format("S:{}", *value->as_string());
    case Value::Kind::Bool:
      return fmt::format("B:{}", *value->as_bool());
    case Value::Kind::Bytes:
      return fmt::format("BY:{}", platform::hex_encode(*value->as_bytes()));
    case Value::Kind::Json:
      return fmt::format("J:{}", value->as_json()->compact_text());
  }
  return "NULL";
}

// Validates the keys and HAVING before it reads rows, so a refused statement costs no scan. An
// empty selection gives an empty answer, not a row of zero counts.
Result<QueryResult> grouped(const RelationalEngine& engine, const SelectStmt& select,
                            std::string_view table, const Condition& condition,
                            const std::vector<AggregateItem>& aggregates,
                            const std::vector<PlainItem>& plain) {
  std::vector<std::string> columns;
  for (const Expr& expr : select.group_by) {
    const std::string* column = column_ref_name(expr);
    // Dropping the expression would merge groups the statement keeps apart.
    if (column == nullptr) return fail(RouterError::parse_error(std::string(kGroupByColumnsOnly)));
    columns.push_back(*column);
  }
  if (select.having) {
    // Group rows all have these cells; checking HAVING on them refuses a condition that
    // cannot be evaluated even when no group comes about.
    RowCells shape;
    for (const PlainItem& item : plain) shape.emplace_back(item.name, Value());
    for (const AggregateItem& item : aggregates) shape.emplace_back(item.name, Value());
    QUORVEL_RETURN_IF_ERROR(evaluate_join_condition(*select.having, shape));
  }
  relational_engine::ColumnarSelectOptions options;
  options.use_columnar = true;
  // groups holds pointers into this vector, so it must not grow, shrink or be reordered until the
  // answer is complete.
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           engine.select_columnar(table, condition, options));

  // Groups in the order their first rows came, so equal statements answer alike.
  std::vector<std::vector<const Row*>> groups;
  // Maps a key to an index, since references into groups would break when that vector grows.
  absl::flat_hash_map<std::string, std::size_t> group_of;
  std::vector<const Value*> key_values(columns.size());
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) key_values[i] = row.get(columns[i]);
    // groups.size() is the index a new group is about to get, and a known key keeps its old one.
    // Rows with keys a, b, a give indices 0, 1, 0, so the first group holds rows 0 and 2.
    auto [it, added] = group_of.try_emplace(group_key(key_values), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&row);
  }

  std::vector<Row> answer;
  for (const auto& members : groups) {
    Row out;
    out.values.reserve(plain.size() + aggregates.size());
    for (const PlainItem& item : plain) {
      // The first row exists because a group is created together with its first member. An item
      // that is not part of the key shows that row's value.
      std::optional<Value> value = get_row_value(*item.expr, members.front()->values);
      out.values.emplace_back(item.name, value ? std::move(*value) : Value());
    }
    for (const AggregateItem& item : aggregates) {
      out.values.emplace_back(item.name, group_aggregate(item, members));
    }
    // HAVING reads the finished cells by name, so it has to run after both loops. A group that
    // fails it is dropped, and an evaluation error ends the statement.
    if (select.having) {
      QUORVEL_ASSIGN_OR_RETURN(bool keep, evaluate_join_condition(*select.having, out.values));
      if (!keep) continue;
    }
    answer.push_back(std::move(out));
  }
  return QueryResult::rows(std::move(answer));
}

}  // namespace

// Each part is preceded by its length, which keeps neighbouring cells from running together.
// Without it the texts 'aS:b', 'c' and 'a', 'bS:c' would both read S:aS:bS:c; with it they are
// 6:S:aS:b3:S:c and 3:S:a6:S:bS:c. A null pointer is accepted and counts as a null cell.
std::string group_key(const std::vector<const Value*>& values) {
  std::string key;
  for (const Value* value : values) {
    std::string part = key_part(value);
    fmt::format_to(std::back_inserter(key), "{}:{}", part.size(), part);
  }
  return key;
}

// An empty optional is no failure: it tells the caller that the statement has neither GROUP BY nor
// an aggregate and was not answered here. GROUP BY alone is enough to be answered, even with no
// aggregate.
Result<std::optional<QueryResult>> try_exec_aggregates(const RelationalEngine& engine,
                                                       const SelectStmt& select,
                                                       std::string_view table,
                                                       const Condition& condition) {
  QUORVEL_ASSIGN_OR_RETURN(auto items, classify_items(select));
  const auto& [aggregates, plain] = items;
  if (!select.group_by.empty()) {
    QUORVEL_ASSIGN_OR_RETURN(QueryResult result,
                             grouped(engine, select, table, condition, aggregates, plain));
    return std::optional<QueryResult>(std::move(result));
  }
  if (aggregates.empty()) return std::optional<QueryResult>();
  Row row;
  row.values.reserve(aggregates.size());
  for (const AggregateItem& item : aggregates) {
    QUORVEL_ASSIGN_OR_RETURN(Value value, engine_aggregate(engine, table, item, condition));
    row.values.emplace_back(item.name, std::move(value));
  }
  std::vector<Row> rows;
  rows.push_back(std::move(row));
  return std::optional<QueryResult>(QueryResult::rows(std::move(rows)));
}

}  // namespace quorvel::query_router

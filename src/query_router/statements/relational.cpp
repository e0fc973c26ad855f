// The relational statements: SELECT (select_exec.hpp), INSERT, UPDATE, DELETE, CREATE and DROP
// of tables and indexes, SHOW TABLES and DESCRIBE.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/dispatch.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/text_format.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/relational_ops.hpp"
#include "query_router/statements/select_exec.hpp"
#include "query_router/statements/statements.hpp"
#include "relational_engine/schema.hpp"
#include "tensor_checkpoint/destructive_op.hpp"

namespace quorvel::query_router {
namespace {

namespace qp = quorvel_parser;
using platform::fail;
using relational_engine::Column;
using relational_engine::ColumnType;
using relational_engine::Condition;
using relational_engine::Row;
using relational_engine::Schema;
using relational_engine::Value;
using relational_engine::ValueMap;
using tensor_checkpoint::DestructiveOp;

constexpr std::string_view kInsertSelectNoRows = "INSERT ... SELECT query did not return rows";
constexpr std::string_view kTooManyValues = "INSERT has {} values for {} columns";
constexpr std::string_view kUnsupportedDataType = "Unsupported data type: {}";
constexpr std::string_view kNamedIndexUnsupported =
    "Named index '{}' not supported. Use: DROP INDEX ON table(column)";
constexpr std::string_view kInvalidDropIndex = "Invalid DROP INDEX syntax";
constexpr std::string_view kDeleteCommand = "DELETE FROM {}{}";
constexpr std::string_view kWhereSuffix = " WHERE ...";
constexpr std::string_view kDropTableCommand = "DROP TABLE {}";
constexpr std::string_view kDropIndexCommand = "DROP INDEX ON {}({})";
constexpr std::string_view kIndexSample = "index on {}.{}";
constexpr std::string_view kTooManyComparisons = "Condition holds more than {} comparisons";
// The positional arguments let the integer appear twice, the second time with .0 appended. For
// 9007199254740993 the hint reads "write 9007199254740993.0", a literal that is already a float
// and so passes with rounding.
constexpr std::string_view kInexactFloat =
    "Float column {0} cannot hold {1} exactly (write {1}.0 to take it rounded)";
constexpr std::string_view kDescribeTable = "Table: {}\n";
constexpr std::string_view kDescribeColumns = "Columns:\n";
constexpr std::string_view kDescribeColumn = "  {} {}{}\n";
constexpr std::string_view kNotNull = " NOT NULL";
constexpr std::string_view kDescribeNode =
    "Node label '{}': Use NODE LIST {} to see nodes. Total nodes in graph: {}";
constexpr std::string_view kDescribeEdge =
    "Edge type '{}': Use EDGE LIST {} to see edges. Total edges in graph: {}";

// The WHERE clause as a condition fitted to the table (relational_ops.hpp); True without one.
Result<Condition> where_condition(const std::optional<qp::Expr>& where,
                                  const std::optional<Schema>& schema) {
  // With no WHERE there is nothing to fit or count, so the condition that matches each row is
  // returned directly.
  if (!where) return Condition::true_();
  QUORVEL_ASSIGN_OR_RETURN(Condition condition, expr_to_condition(*where));
  // An unread schema goes on as null. fit_condition then still enforces the limit on comparisons,
  // but leaves column names and value types to the engine.
  return fit_condition(schema ? &*schema : nullptr, std::move(condition));
}

// The table's schema, or nothing when it cannot be read (the engine call then reports why).
std::optional<Schema> schema_of(const relational_engine::RelationalEngine& engine,
                                std::string_view table) {
  auto schema = engine.get_schema(table);
  if (!schema) return std::nullopt;
  return std::move(*schema);
}

// Only the tag decides, so the integer spellings share one engine type and the decimal ones become
// Float, held as a double. Nothing else that the type carries reaches the schema. A tag outside
// the cases is refused with its debug text.
Result<ColumnType> column_type(const qp::DataType& type) {
  using Tag = qp::DataType::Tag;
  switch (type.tag()) {
    case Tag::Int:
    case Tag::Integer:
    case Tag::Bigint:
    case Tag::Smallint:
      return ColumnType::Int;
    case Tag::Float:
    case Tag::Double:
    case Tag::Real:
    case Tag::Decimal:
    case Tag::Numeric:
      return ColumnType::Float;
    case Tag::Varchar:
    case Tag::Char:
    case Tag::Text:
      return ColumnType::String;
    case Tag::Boolean:
      return ColumnType::Bool;
    default:
      return fail(RouterError::parse_error(fmt::format(kUnsupportedDataType, type.debug())));
  }
}

// The columns an INSERT names, each once (refuse_named_again), before any row is read: a row
// may give fewer values than there are columns, so its own values would not show a column
// named twice.
Result<std::vector<std::string>> names_of(const std::vector<qp::Ident>& idents) {
  // Used as a set: the values are placeholders, and a ValueMap is taken because that is what
  // refuse_named_again searches. The vector beside it keeps the written order, which pairs names
  // with values by position.
  ValueMap named;
  std::vector<std::string> names;
  names.reserve(idents.size());
  for (const auto& ident : idents) {
    // The test must come before the name is added, or each name would be found as its own
    // duplicate.
    QUORVEL_RETURN_IF_ERROR(refuse_named_again(named, ident.name));
    named.emplace(ident.name, Value());
    names.push_back(ident.name);
  }
  return names;
}

std::vector<std::string> schema_columns(const Schema& schema) {
  std::vector<std::string> names;
  names.reserve(schema.columns.size());
  for (const Column& column : schema.columns) names.push_back(column.name);
  return names;
}

// INSERT ... VALUES: each row's values paired with the named columns, or with the table's
// columns in order; a row may give fewer values than there are columns (the rest are Null),
// never more, and every named column must exist, since the engine would drop a value it has no
// column for while the insert reports success. Both are checked before any row is inserted.
// Rows are inserted one by one, so a refused row keeps the rows before it.
Result<QueryResult> insert_values(const relational_engine::RelationalEngine& engine,
                                  const qp::InsertStmt& insert,
                                  const qp::InsertSource::Values& values) {
  const std::string& table = insert.table.name;
  // With no rows the result is an empty id list, and neither the named columns nor the table is
  // looked at.
  if (values.rows.empty()) return QueryResult::ids({});
  std::optional<Schema> schema;
  std::vector<std::string> columns;
  // With named columns the pairing works without the schema, so a failed read is tolerated here
  // and left for the insert to report. Without them the schema is the only source of column names,
  // so a failed read ends the statement at once.
  if (insert.columns) {
    QUORVEL_ASSIGN_OR_RETURN(columns, names_of(*insert.columns));
    schema = schema_of(engine, table);
  } else {
    // Read once for every row: inserting rows never changes a table's columns.
    QUORVEL_ASSIGN_OR_RETURN(schema, engine.get_schema(table));
    columns = schema_columns(*schema);
  }
  // A separate pass over all rows, so that a third row with 3 values for 2 columns is refused
  // before the first row is stored. It also keeps columns[i] in range in the loop below.
  for (const auto& exprs : values.rows) {
    if (exprs.size() > columns.size()) {
      return fail(
          RouterError::parse_error(fmt::format(kTooManyValues, exprs.size(), columns.size())));
    }
  }
  // Points into the local optional, which must not be reassigned while rows are being inserted. It
  // is null when the schema could not be read, and fit_values then passes rows through unchanged.
  const Schema* known = schema ? &*schema : nullptr;
  std::vector<std::uint64_t> ids;
  for (const auto& exprs : values.rows) {
    ValueMap row;
    // The loop runs over the values, not the columns, so trailing columns without a value are
    // simply absent from the row handed to the engine.
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      QUORVEL_ASSIGN_OR_RETURN(Value value, expr_to_value(exprs[i]));
      row.insert_or_assign(columns[i], std::move(value));
    }
    QUORVEL_ASSIGN_OR_RETURN(row, fit_values(known, std::move(row)));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, engine.insert(table, row));
    ids.push_back(id);
  }
  return QueryResult::ids(std::move(ids));
}

}  // namespace

// Tests only and adds nothing: the caller must put the name into the map after each successful
// check, or a later repeat goes unseen. The wording comes from twice, whose message is rewrapped
// as a parse error.
Result<void> refuse_named_again(const ValueMap& given, std::string_view name, NamedTwice twice) {
  if (!given.contains(name)) return {};
  return fail(RouterError::parse_error(twice(std::string(name), {}).message()));
}

// Turns an integer meant for a Float column into a float when that loses nothing, as 5 becomes
// 5.0. In every other case, including a null schema, an unknown column or a value that is no
// integer, the value comes back as it was. It reports no error itself, so callers that must refuse
// an inexact integer follow it with held_exactly.
Value fit_to_column(const Schema* schema, std::string_view column, Value value) {
  if (schema == nullptr) return value;
  const relational_engine::Column* found = schema->find_column(column);
  const std::optional<std::int64_t> n = value.as_int();
  if (found == nullptr || found->column_type != ColumnType::Float || !n) return value;
  // The conversion rounds to a nearby double. 9007199254740993 becomes 9007199254740992, fails the
  // comparison and stays an integer. The largest 64-bit integer rounds up to 2^63, and casting
  // that back would be undefined behaviour.
  const double x = static_cast<double>(*n);
  // 2^63 itself is past the integers, so the check back is only made below it.
  if (x >= 9223372036854775808.0 || static_cast<std::int64_t>(x) != *n) return value;
  return Value::of_float(x);
}

namespace {

// Refuses an integer that `column`, a Float column, meets and that fit_to_column left an
// integer because no double holds it exactly. Rounding it unasked would store or compare
// another number than the one written, and the engine's bare type mismatch would not say why
// an integer is refused where integers are taken.
Result<void> held_exactly(const Column& column, const Value& value) {
  // Meaningful only after fit_to_column has run. By then an integer on a Float column can only be
  // one that did not convert exactly, whereas before it a plain 5 would be refused too.
  const std::optional<std::int64_t> n = value.as_int();
  if (column.column_type != ColumnType::Float || !n) return {};
  return fail(RouterError::relational_error(fmt::format(kInexactFloat, column.name, *n)));
}

// The comparison `leaf` with its value fitted to its column.
Condition fitted_leaf(const Schema& schema, const Condition& leaf) {
  // Expects a comparison, never True, And or Or, because fit_tree sorts those out first. The
  // default branch stands for greater-or-equal, so a comparison kind added later needs its own
  // case here.
  Value value = fit_to_column(&schema, leaf.column(), leaf.value());
  switch (leaf.kind()) {
    case Condition::Kind::Eq:
      return Condition::eq(leaf.column(), std::move(value));
    case Condition::Kind::Ne:
      return Condition::ne(leaf.column(), std::move(value));
    case Condition::Kind::Lt:
      return Condition::lt(leaf.column(), std::move(value));
    case Condition::Kind::Le:
      return Condition::le(leaf.column(), std::move(value));
    case Condition::Kind::Gt:
      return Condition::gt(leaf.column(), std::move(value));
    default:
      return Condition::ge(leaf.column(), std::move(value));
  }
}

// The tree rebuilt with every comparison fitted, post-order on an explicit stack.
Condition fit_tree(const Schema& schema, const Condition& root) {
  // Each entry is a node and whether its operands are already in built. Keeping the stack on the
  // heap means a long chain of ANDs does not deepen the call stack.
  std::vector<std::pair<const Condition*, bool>> pending = {{&root, false}};
  std::vector<Condition> built;
  while (!pending.empty()) {
    // The pair is copied out, since pop_back would leave a reference into the vector dangling and
    // the pushes below may move its storage.
    auto [node, operands_built] = pending.back();
    pending.pop_back();
    const Condition::Kind kind = node->kind();
    if (kind == Condition::Kind::True) {
      built.push_back(Condition::true_());
    } else if (kind != Condition::Kind::And && kind != Condition::Kind::Or) {
      built.push_back(fitted_leaf(schema, *node));
    } else if (!operands_built) {
      // The node goes back first, marked as ready, with its operands above it. Left is pushed last
      // and so is handled first. For a AND b, built receives a, then b, and then the marked node
      // joins them.
      pending.push_back({node, true});
      pending.push_back({node->right(), false});
      pending.push_back({node->left(), false});
    } else {
      // Operands come off in reverse: the right one was built last and lies on top. Swapping the
      // two pops would turn a AND b into b AND a.
      Condition right = std::move(built.back());
      built.pop_back();
      Condition left = std::move(built.back());
      built.pop_back();
      built.push_back(kind == Condition::Kind::And ? std::move(left).and_(std::move(right))
                                                   : std::move(left).or_(std::move(right)));
    }
  }
  // A leaf adds one condition and a joining node replaces two with one, so exactly the rebuilt
  // root remains.
  return std::move(built.back());
}

}  // namespace

// Checks size first, then each comparison against the schema, and rebuilds the tree only if some
// value changed kind. A condition it returns therefore has known columns and matching types,
// provided a schema was given.
Result<Condition> fit_condition(const Schema* schema, Condition condition) {
  // Returning false ends the walk, so counting stops one past the limit however large the
  // condition is. Exactly kMaxConditionComparisons still passes. This comes before the schema test
  // because the limit holds for unread tables too.
  std::size_t comparisons = 0;
  condition.for_each_comparison(
      [&](const Condition&) { return ++comparisons <= kMaxConditionComparisons; });
  if (comparisons > kMaxConditionComparisons) {
    return fail(
        RouterError::relational_error(fmt::format(kTooManyComparisons, kMaxConditionComparisons)));
  }
  if (schema == nullptr) return condition;
  // The callback can only say continue or stop, so the reason for stopping is carried out of it
  // here.
  std::optional<RouterError> refused;
  bool refit = false;
  condition.for_each_comparison([&](const Condition& leaf) {
    // The row id is not looked up among the schema's columns, so a comparison on it is neither
    // refused as unknown nor fitted.
    if (leaf.column() == relational_engine::kRowIdColumn) return true;
    const Column* column = schema->find_column(leaf.column());
    if (column == nullptr) {
      refused = RouterError(relational_engine::RelationalError::column_not_found(leaf.column()));
      return false;
    }
    const Value value = fit_to_column(schema, leaf.column(), leaf.value());
    // Must precede the type check, which would also reject an integer on a Float column but with
    // the less helpful type mismatch.
    if (auto held = held_exactly(*column, value); !held) {
      refused = std::move(held.error());
      return false;
    }
    // Null is let through for every column type. Any other value must have the column's type once
    // fitted, so a string compared with an Int column is refused here.
    if (!value.is_null() && !relational_engine::value_has_type(value, column->column_type)) {
      refused = RouterError(
          relational_engine::RelationalError::type_mismatch(column->name, column->column_type));
      return false;
    }
    // Fitting changes a value only by turning Int into Float, so comparing kinds is enough to
    // notice it. Comparing a Float column with 5 sets the flag, while comparing it with 5.0 does
    // not.
    refit = refit || value.kind() != leaf.value().kind();
    return true;
  });
  if (refused) return fail(std::move(*refused));
  if (!refit) return condition;
  return fit_tree(*schema, condition);
}

// Fits a row or a set of assignments before the engine sees it. Unlike fit_condition it refuses
// only unknown columns and inexact integers. Other type mismatches travel on to the engine. With a
// null schema even the column names go unchecked.
Result<ValueMap> fit_values(const Schema* schema, ValueMap values) {
  if (schema == nullptr) return values;
  for (auto& [column, value] : values) {
    const Column* found = schema->find_column(column);
    if (found == nullptr) {
      return fail(RouterError(relational_engine::RelationalError::column_not_found(column)));
    }
    // Only the mapped value is replaced, never a key, so changing the map during the loop leaves
    // the iteration valid.
    value = fit_to_column(schema, column, std::move(value));
    QUORVEL_RETURN_IF_ERROR(held_exactly(*found, value));
  }
  return values;
}

Result<QueryResult> run_select(const QueryRouter& router, const qp::SelectStmt& select) {
  // The engine pointer is dereferenced without a test, here and in the other statements, so the
  // router must hold a relational engine before any of them runs.
  return exec_select(*router.relational(), select);
}

Result<QueryResult> run_insert(const QueryRouter& router, const qp::InsertStmt& insert) {
  const relational_engine::RelationalEngine& engine = *router.relational();
  const std::string& table = insert.table.name;
  if (const auto* values = std::get_if<qp::InsertSource::Values>(&insert.source.value)) {
    return insert_values(engine, insert, *values);
  }
  // Past the VALUES branch the source must be a SELECT, since std::get throws on any other
  // alternative.
  const auto& query = *std::get<qp::InsertSource::Select>(insert.source.value).query;
  std::vector<std::string> columns;
  if (insert.columns) {
    // Done before the query runs, so a column named twice is refused without the cost of the
    // SELECT.
    QUORVEL_ASSIGN_OR_RETURN(columns, names_of(*insert.columns));
  }
  // The query finishes and its rows are held before the first insert, so selecting from the table
  // being filled does not pick up the rows this statement adds.
  QUORVEL_ASSIGN_OR_RETURN(QueryResult selected, exec_select(engine, query));
  // Points into selected, which must therefore outlive the insert loop.
  const auto* rows = selected.get<QueryResult::Kind::Rows>();
  if (rows == nullptr) {
    return fail(RouterError::parse_error(std::string(kInsertSelectNoRows)));
  }
  if (rows->empty()) return QueryResult::ids({});
  QUORVEL_ASSIGN_OR_RETURN(Schema schema, engine.get_schema(table));
  if (!insert.columns) columns = schema_columns(schema);
  std::vector<std::uint64_t> ids;
  for (const Row& source : *rows) {
    ValueMap row;
    for (const std::string& column : columns) {
      // Pairing is by column name, not by position. A target column that the source row lacks is
      // left out of the new row, and a source column that is not a target is ignored.
      if (const Value* value = source.get(column)) row.insert_or_assign(column, *value);
    }
    QUORVEL_ASSIGN_OR_RETURN(row, fit_values(&schema, std::move(row)));
    // As with VALUES, rows go in one at a time, so an error here or in fitting leaves the earlier
    // ones stored.
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, engine.insert(table, row));
    ids.push_back(id);
  }
  return QueryResult::ids(std::move(ids));
}

Result<QueryResult> run_update(const QueryRouter& router, const qp::UpdateStmt& update) {
  const relational_engine::RelationalEngine& engine = *router.relational();
  // Read once and used for both the WHERE clause and the assigned values. If it cannot be read,
  // both go to the engine unfitted and the update reports the failure.
  const std::optional<Schema> schema = schema_of(engine, update.table.name);
  QUORVEL_ASSIGN_OR_RETURN(Condition condition, where_condition(update.where_clause, schema));
  ValueMap values;
  for (const auto& assignment : update.assignments) {
    // Without this check emplace would silently keep the first of two assignments to the same
    // column.
    QUORVEL_RETURN_IF_ERROR(refuse_named_again(values, assignment.column.name));
    QUORVEL_ASSIGN_OR_RETURN(Value value, expr_to_value(assignment.value));
    values.emplace(assignment.column.name, std::move(value));
  }
  QUORVEL_ASSIGN_OR_RETURN(values, fit_values(schema ? &*schema : nullptr, std::move(values)));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t changed,
                           engine.update(update.table.name, condition, values));
  return QueryResult::count(changed);
}

Result<QueryResult> run_delete(const QueryRouter& router, const qp::DeleteStmt& del) {
  const relational_engine::RelationalEngine& engine = *router.relational();
  const std::string& table = del.table.name;
  // The same fitted condition serves the preview and the deletion, so both compare against the
  // same values.
  QUORVEL_ASSIGN_OR_RETURN(Condition condition,
                           where_condition(del.where_clause, schema_of(engine, table)));
  // The guard sees what would go; a preview that fails or finds nothing leaves it out, and
  // the deletion itself reports any failure.
  QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&]() -> std::optional<DestructivePreview> {
    auto rows = engine.select(table, condition);
    if (!rows || rows->empty()) return std::nullopt;
    // The command text shows only that a WHERE clause exists, as in "DELETE FROM users WHERE ...".
    // The extent of the deletion is conveyed by the row count and the samples.
    return DestructivePreview{
        fmt::format(kDeleteCommand, table, del.where_clause ? kWhereSuffix : ""),
        DestructiveOp{DestructiveOp::Delete{table, rows->size()}}, preview_samples(*rows)};
  }));
  // Reached only when the guard lets the statement through. The reported count is the engine's
  // own, not the size of the preview.
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t deleted, engine.delete_rows(table, condition));
  return QueryResult::count(deleted);
}

Result<QueryResult> run_create_table(const QueryRouter& router, const qp::CreateTableStmt& create) {
  Schema schema;
  for (const auto& definition : create.columns) {
    // An unsupported type ends the statement before create_table is called, so no partial table is
    // left behind.
    QUORVEL_ASSIGN_OR_RETURN(ColumnType type, column_type(definition.data_type));
    // A column accepts nulls unless NOT NULL stands among its constraints, wherever in the list it
    // appears.
    bool nullable = true;
    for (const auto& constraint : definition.constraints) {
      if (std::holds_alternative<qp::ColumnConstraint::NotNull>(constraint.value)) {
        nullable = false;
      }
    }
    // Columns keep their written order, which is the order in which an INSERT without column names
    // assigns its values.
    schema.columns.push_back(Column{definition.name.name, type, nullable});
  }
  QUORVEL_RETURN_IF_ERROR(router.relational()->create_table(create.name.name, std::move(schema)));
  return QueryResult::empty();
}

Result<QueryResult> run_drop_table(const QueryRouter& router, const qp::DropTableStmt& drop) {
  const std::string& table = drop.name.name;
  QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
    // A table that cannot be read is announced with no rows; the drop reports why.
    std::uint64_t count = 0;
    std::vector<std::string> samples;
    // Selects every row to obtain the count and the samples. Unlike DELETE, a preview is built
    // even for an empty table, because the table itself is lost.
    if (auto rows = router.relational()->select(table, Condition::true_())) {
      count = rows->size();
      samples = preview_samples(*rows);
    }
    return DestructivePreview{fmt::format(kDropTableCommand, table),
                              DestructiveOp{DestructiveOp::DropTable{table, count}},
                              std::move(samples)};
  }));
  QUORVEL_RETURN_IF_ERROR(router.relational()->drop_table(table));
  return QueryResult::empty();
}

Result<QueryResult> run_create_index(const QueryRouter& router, const qp::CreateIndexStmt& create) {
  if (!create.columns.empty()) {
    QUORVEL_RETURN_IF_ERROR(
        router.relational()->create_index(create.table.name, create.columns.front().name));
  }
  return QueryResult::empty();
}

Result<QueryResult> run_drop_index(const QueryRouter& router, const qp::DropIndexStmt& drop) {
  // An index is identified by its table and column together. If either is missing, a given name
  // earns the message showing the accepted form, and otherwise the syntax is reported as invalid.
  if (!drop.table || !drop.column) {
    if (drop.name) {
      return fail(RouterError::parse_error(fmt::format(kNamedIndexUnsupported, drop.name->name)));
    }
    return fail(RouterError::parse_error(std::string(kInvalidDropIndex)));
  }
  const relational_engine::RelationalEngine& engine = *router.relational();
  // Tested ahead of the guard, so IF EXISTS on a missing index succeeds without announcing a
  // destructive operation. Without IF EXISTS the statement goes on to the guard and then to the
  // engine.
  if (drop.if_exists && !engine.has_index(drop.table->name, drop.column->name)) {
    return QueryResult::empty();
  }
  const std::string& table = drop.table->name;
  const std::string& column = drop.column->name;
  // The preview needs no engine read: for column email of table users it announces "DROP INDEX ON
  // users(email)" with the single sample "index on users.email".
  QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
    return DestructivePreview{fmt::format(kDropIndexCommand, table, column),
                              DestructiveOp{DestructiveOp::DropIndex{table, column}},
                              {fmt::format(kIndexSample, table, column)}};
  }));
  QUORVEL_RETURN_IF_ERROR(engine.drop_index(table, column));
  return QueryResult::empty();
}

Result<QueryResult> run_show_tables(const QueryRouter& router,
                                    const qp::StatementKind::ShowTables&) {
  return QueryResult::table_list(router.relational()->list_tables());
}

Result<QueryResult> run_describe(const QueryRouter& router,
                                 const qp::StatementKind::Describe& describe) {
  const std::string& name = describe.name.name;
  switch (describe.target) {
    case qp::DescribeTarget::Table: {
      // A table that cannot be read returns the engine's error here, before any text is built.
      QUORVEL_ASSIGN_OR_RETURN(Schema schema, router.relational()->get_schema(name));
      std::string text = fmt::format(kDescribeTable, name);
      text += kDescribeColumns;
      for (const Column& column : schema.columns) {
        text += fmt::format(kDescribeColumn, column.name,
                            relational_engine::column_type_name(column.column_type),
                            column.nullable ? "" : kNotNull);
      }
      return QueryResult::value(std::move(text));
    }
    // The name is only placed in the text and not looked up, so an unused label gets the same
    // answer. The count covers the whole graph, not that label. The edge case below works the same
    // way.
    case qp::DescribeTarget::Node:
      return QueryResult::value(
          fmt::format(kDescribeNode, name, name, router.graph()->node_count()));
    case qp::DescribeTarget::Edge:
      return QueryResult::value(
          fmt::format(kDescribeEdge, name, name, router.graph()->edge_count()));
  }
  // Each case above returns, so only a target value outside those three arrives here.
  return fail(unsupported_statement(qp::StatementKind::Tag::Describe));
}

}  // namespace quorvel::query_router

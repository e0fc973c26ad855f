/*
 * Keeps each relational error as plain data, a kind plus positional lists of texts, numbers and
 * column names, and turns it into a sentence only when the text is asked for. The named factories
 * fix which argument goes to which position and hand the lists to one shared builder; the renderer
 * then reads the same positions back by index. The two halves share no field names, so an argument
 * order changed in a factory must be changed in the matching case too. Nothing alters the fields
 * between building and rendering, and rendering may be repeated.
 */
#include "relational_engine/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvel::relational_engine {

using Texts = std::vector<std::string>;
using Numbers = std::vector<std::uint64_t>;

// The constructor sets the kind alone, so the three lists start empty and are filled here. They
// come in by value and are moved on, so the error owns its fields and doesn't depend on the
// caller's strings. The column list defaults to empty in the declaration, and just the two
// duplicate-value kinds pass one.
RelationalError RelationalError::make(Kind kind, Texts texts, Numbers numbers, Texts columns) {
  RelationalError e(kind);
  e.texts_ = std::move(texts);
  e.numbers_ = std::move(numbers);
  e.columns_ = std::move(columns);
  return e;
}

RelationalError RelationalError::table_not_found(std::string table) {
  return make(Kind::TableNotFound, Texts{std::move(table)}, Numbers{});
}
RelationalError RelationalError::table_already_exists(std::string table) {
  return make(Kind::TableAlreadyExists, Texts{std::move(table)}, Numbers{});
}
RelationalError RelationalError::column_not_found(std::string column) {
  return make(Kind::ColumnNotFound, Texts{std::move(column)}, Numbers{});
}
// The expected type is stored as its name, not as the enum, because the text list holds strings
// only. `ColumnType::Float` becomes "Float" in the second text, and comparing two such errors
// compares those names.
RelationalError RelationalError::type_mismatch(std::string column, ColumnType expected) {
  return make(Kind::TypeMismatch, Texts{std::move(column), std::string(column_type_name(expected))},
              Numbers{});
}
RelationalError RelationalError::null_not_allowed(std::string column) {
  return make(Kind::NullNotAllowed, Texts{std::move(column)}, Numbers{});
}
RelationalError RelationalError::index_already_exists(std::string table, std::string column) {
  return make(Kind::IndexAlreadyExists, Texts{std::move(table), std::move(column)}, Numbers{});
}
RelationalError RelationalError::index_not_found(std::string table, std::string column) {
  return make(Kind::IndexNotFound, Texts{std::move(table), std::move(column)}, Numbers{});
}
RelationalError RelationalError::storage_error(std::string text) {
  return make(Kind::StorageError, Texts{std::move(text)}, Numbers{});
}
// The text is a whole reason, not the rejected name alone: "Table name cannot be empty" is
// rendered after the "Invalid name: " prefix.
RelationalError RelationalError::invalid_name(std::string text) {
  return make(Kind::InvalidName, Texts{std::move(text)}, Numbers{});
}
RelationalError RelationalError::transaction_not_found(std::uint64_t tx) {
  // The braces matter: `Numbers{tx}` is a list holding the id, while `Numbers(tx)` would be a list
  // of `tx` zeros. For transaction 9 that is one element, 9, against nine zeros.
  return make(Kind::TransactionNotFound, Texts{}, Numbers{tx});
}
RelationalError RelationalError::transaction_not_active(std::uint64_t tx) {
  return make(Kind::TransactionNotActive, Texts{}, Numbers{tx});
}
RelationalError RelationalError::lock_conflict(std::uint64_t tx, std::uint64_t blocker,
                                               std::string table, std::uint64_t row) {
  return make(Kind::LockConflict, Texts{std::move(table)}, Numbers{tx, blocker, row});
}
RelationalError RelationalError::lock_timeout(std::uint64_t tx, std::uint64_t rows,
                                              std::string table) {
  return make(Kind::LockTimeout, Texts{std::move(table)}, Numbers{tx, rows});
}
RelationalError RelationalError::rollback_failed(std::uint64_t tx, std::string text) {
  return make(Kind::RollbackFailed, Texts{std::move(text)}, Numbers{tx});
}
// Both counts have the same type, so swapping them would still compile and only the sentence would
// be wrong: the actual size must come first. `btree_index_add` passes the size it would have
// reached, so a limit of 100 already met is reported as 101 against 100.
RelationalError RelationalError::result_too_large(std::string operation, std::uint64_t actual,
                                                  std::uint64_t maximum) {
  return make(Kind::ResultTooLarge, Texts{std::move(operation)}, Numbers{actual, maximum});
}
// `tensor_to_id_list` supplies the detail, for instance that an id list has 12 bytes where a
// multiple of 8 was expected.
RelationalError RelationalError::index_corrupted(std::string text) {
  return make(Kind::IndexCorrupted, Texts{std::move(text)}, Numbers{});
}
RelationalError RelationalError::schema_corrupted(std::string table, std::string text) {
  return make(Kind::SchemaCorrupted, Texts{std::move(table), std::move(text)}, Numbers{});
}
RelationalError RelationalError::too_many_tables(std::uint64_t count, std::uint64_t maximum) {
  return make(Kind::TooManyTables, Texts{}, Numbers{count, maximum});
}
// `check_index_limit` passes the number of indexes already present and refuses at count >=
// maximum, so equal numbers, such as 2 and 2, are a normal report.
RelationalError RelationalError::too_many_indexes(std::string table, std::uint64_t count,
                                                  std::uint64_t maximum) {
  return make(Kind::TooManyIndexes, Texts{std::move(table)}, Numbers{count, maximum});
}
RelationalError RelationalError::query_timeout(std::string operation, std::uint64_t timeout_ms) {
  return make(Kind::QueryTimeout, Texts{std::move(operation)}, Numbers{timeout_ms});
}
// The column names travel in their own list because their number varies; kept among the texts they
// would shift the position of the value. The value therefore follows the name directly, as the
// second text, although it is the last argument.
RelationalError RelationalError::primary_key_violation(std::string name,
                                                       std::vector<std::string> columns,
                                                       std::string value) {
  return make(Kind::PrimaryKeyViolation, Texts{std::move(name), std::move(value)}, Numbers{},
              std::move(columns));
}
RelationalError RelationalError::unique_violation(std::string name,
                                                  std::vector<std::string> columns,
                                                  std::string value) {
  return make(Kind::UniqueViolation, Texts{std::move(name), std::move(value)}, Numbers{},
              std::move(columns));
}
RelationalError RelationalError::foreign_key_violation(std::string name, std::string from,
                                                       std::string to) {
  return make(Kind::ForeignKeyViolation, Texts{std::move(name), std::move(from), std::move(to)},
              Numbers{});
}
// The row count goes to the numbers, which leaves name, from and to at the same text positions as
// in `foreign_key_violation`.
RelationalError RelationalError::foreign_key_restrict(std::string name, std::uint64_t rows,
                                                      std::string from, std::string to) {
  return make(Kind::ForeignKeyRestrict, Texts{std::move(name), std::move(from), std::move(to)},
              Numbers{rows});
}
RelationalError RelationalError::constraint_not_found(std::string name, std::string table) {
  return make(Kind::ConstraintNotFound, Texts{std::move(name), std::move(table)}, Numbers{});
}
RelationalError RelationalError::constraint_already_exists(std::string name, std::string table) {
  return make(Kind::ConstraintAlreadyExists, Texts{std::move(name), std::move(table)}, Numbers{});
}
// The column comes first here, whereas the two constraint factories above put the constraint name
// first. All are strings, so the compiler can't catch a mix-up.
RelationalError RelationalError::column_has_constraint(std::string column, std::string name) {
  return make(Kind::ColumnHasConstraint, Texts{std::move(column), std::move(name)}, Numbers{});
}
RelationalError RelationalError::cannot_add_column(std::string column, std::string text) {
  return make(Kind::CannotAddColumn, Texts{std::move(column), std::move(text)}, Numbers{});
}
RelationalError RelationalError::column_already_exists(std::string column, std::string table) {
  return make(Kind::ColumnAlreadyExists, Texts{std::move(column), std::move(table)}, Numbers{});
}
// Only the limit is kept; the depth the condition actually reached is not part of the error.
RelationalError RelationalError::condition_too_deep(std::uint64_t maximum) {
  return make(Kind::ConditionTooDeep, Texts{}, Numbers{maximum});
}

// The indexing below is unchecked: a case may read only positions that its factory fills, or the
// access is out of bounds. An empty string still occupies its position, so an empty table name
// gives "Table not found: " with nothing after it.
std::string RelationalError::message() const {
  const auto& t = texts_;
  const auto& n = numbers_;
  switch (kind_) {
    case Kind::TableNotFound:
      return fmt::format("Table not found: {}", t[0]);
    case Kind::TableAlreadyExists:
      return fmt::format("Table already exists: {}", t[0]);
    case Kind::ColumnNotFound:
      return fmt::format("Column not found: {}", t[0]);
    case Kind::TypeMismatch:
      return fmt::format("Type mismatch for column {}: expected {}", t[0], t[1]);
    case Kind::NullNotAllowed:
      return fmt::format("Null not allowed for column: {}", t[0]);
    case Kind::IndexAlreadyExists:
      return fmt::format("Index already exists on {}.{}", t[0], t[1]);
    case Kind::IndexNotFound:
      return fmt::format("Index not found on {}.{}", t[0], t[1]);
    case Kind::StorageError:
      return fmt::format("Storage error: {}", t[0]);
    case Kind::InvalidName:
      return fmt::format("Invalid name: {}", t[0]);
    case Kind::TransactionNotFound:
      return fmt::format("Transaction not found: {}", n[0]);
    case Kind::TransactionNotActive:
      return fmt::format("Transaction not active: {}", n[0]);
    case Kind::LockConflict:
      // Texts and numbers are separate lists, so the row is the third number even though the table
      // is printed before it. Numbers 1, 2, 3 with text "t" give "tx 1 blocked by tx 2 on t.3".
      return fmt::format("Lock conflict: tx {} blocked by tx {} on {}.{}", n[0], n[1], t[0], n[2]);
    case Kind::LockTimeout:
      return fmt::format("Lock timeout: tx {} waiting for {} rows in {}", n[0], n[1], t[0]);
    case Kind::RollbackFailed:
      return fmt::format("Rollback failed for tx {}: {}", n[0], t[0]);
    case Kind::ResultTooLarge:
      return fmt::format("{} result too large: {} rows exceeds maximum of {}", t[0], n[0], n[1]);
    case Kind::IndexCorrupted:
      return fmt::format("Index data corrupted: {}", t[0]);
    case Kind::SchemaCorrupted:
      return fmt::format("Schema corrupted for table '{}': {}", t[0], t[1]);
    case Kind::TooManyTables:
      return fmt::format("Too many tables: {} tables exceeds maximum of {}", n[0], n[1]);
    case Kind::TooManyIndexes:
      return fmt::format("Too many indexes on table '{}': {} indexes exceeds maximum of {}", t[0],
                         n[0], n[1]);
    case Kind::QueryTimeout:
      return fmt::format("Query timeout: {} exceeded {}ms", t[0], n[0]);
    case Kind::PrimaryKeyViolation:
      // The join puts the separator only between names: a and b give [a, b], a single column gives
      // [a], and an empty list gives [].
      return fmt::format("Primary key violation on '{}' columns [{}]: duplicate value '{}'", t[0],
                         fmt::join(columns_, ", "), t[1]);
    case Kind::UniqueViolation:
      return fmt::format("Unique constraint '{}' violation on columns [{}]: duplicate value '{}'",
                         t[0], fmt::join(columns_, ", "), t[1]);
    case Kind::ForeignKeyViolation:
      return fmt::format("Foreign key constraint '{}' violation: value in '{}' not found in '{}'",
                         t[0], t[1], t[2]);
    case Kind::ForeignKeyRestrict:
      return fmt::format(
          "Foreign key constraint '{}' restricts operation: {} row(s) in '{}' reference '{}'", t[0],
          n[0], t[1], t[2]);
    case Kind::ConstraintNotFound:
      return fmt::format("Constraint '{}' not found on table '{}'", t[0], t[1]);
    case Kind::ConstraintAlreadyExists:
      return fmt::format("Constraint '{}' already exists on table '{}'", t[0], t[1]);
    case Kind::ColumnHasConstraint:
      return fmt::format("Column '{}' is part of constraint '{}'", t[0], t[1]);
    case Kind::CannotAddColumn:
      return fmt::format("Cannot add column '{}': {}", t[0], t[1]);
    case Kind::ColumnAlreadyExists:
      return fmt::format("Column '{}' already exists in table '{}'", t[0], t[1]);
    case Kind::ConditionTooDeep:
      return fmt::format("Condition nesting exceeds maximum depth of {}", n[0]);
  }
  // Each named kind returns inside the switch, so this is reached only by a value outside the
  // enum. There is no default label, which lets compilers that check enum switches point out a
  // newly added kind without a case; until it has one, its message would be empty.
  return {};
}

}  // namespace quorvel::relational_engine

#pragma once

// The relational engine's error: one kind per failure, each rendered by `message()` with its
// fields. Callers branch on `kind()`; the router keeps `message()` as its own error's text.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "relational_engine/schema.hpp"

namespace quorvel::relational_engine {

class RelationalError {
 public:
  enum class Kind : std::uint8_t {
    TableNotFound,
    TableAlreadyExists,
    ColumnNotFound,
    TypeMismatch,
    NullNotAllowed,
    IndexAlreadyExists,
    IndexNotFound,
    StorageError,
    InvalidName,
    TransactionNotFound,
    TransactionNotActive,
    LockConflict,
    LockTimeout,
    RollbackFailed,
    ResultTooLarge,
    IndexCorrupted,
    SchemaCorrupted,
    TooManyTables,
    TooManyIndexes,
    QueryTimeout,
    PrimaryKeyViolation,
    UniqueViolation,
    ForeignKeyViolation,
    ForeignKeyRestrict,
    ConstraintNotFound,
    ConstraintAlreadyExists,
    ColumnHasConstraint,
    CannotAddColumn,
    ColumnAlreadyExists,
    ConditionTooDeep,
  };

  // "Table not found: {table}"
  static RelationalError table_not_found(std::string table);
  // "Table already exists: {table}"
  static RelationalError table_already_exists(std::string table);
  // "Column not found: {column}"
  static RelationalError column_not_found(std::string column);
  // "Type mismatch for column {column}: expected {Int|Float|String|Bool|Bytes|Json}"
  static RelationalError type_mismatch(std::string column, ColumnType expected);
  // "Null not allowed for column: {column}"
  static RelationalError null_not_allowed(std::string column);
  // "Index already exists on {table}.{column}"
  static RelationalError index_already_exists(std::string table, std::string column);
  // "Index not found on {table}.{column}"
  static RelationalError index_not_found(std::string table, std::string column);
  // "Storage error: {text}"
  static RelationalError storage_error(std::string text);
  // "Invalid name: {text}"
  static RelationalError invalid_name(std::string text);
  // "Transaction not found: {tx}"
  static RelationalError transaction_not_found(std::uint64_t tx);
  // "Transaction not active: {tx}"
  static RelationalError transaction_not_active(std::uint64_t tx);
  // "Lock conflict: tx {tx} blocked by tx {blocker} on {table}.{row}"
  static RelationalError lock_conflict(std::uint64_t tx, std::uint64_t blocker, std::string table,
                                       std::uint64_t row);
  // "Lock timeout: tx {tx} waiting for {rows} rows in {table}"
  static RelationalError lock_timeout(std::uint64_t tx, std::uint64_t rows, std::string table);
  // "Rollback failed for tx {tx}: {text}"
  static RelationalError rollback_failed(std::uint64_t tx, std::string text);
  // "{operation} result too large: {actual} rows exceeds maximum of {maximum}"
  static RelationalError result_too_large(std::string operation, std::uint64_t actual,
                                          std::uint64_t maximum);
  // "Index data corrupted: {text}"
  static RelationalError index_corrupted(std::string text);
  // "Schema corrupted for table '{table}': {text}"
  static RelationalError schema_corrupted(std::string table, std::string text);
  // "Too many tables: {count} tables exceeds maximum of {maximum}"
  static RelationalError too_many_tables(std::uint64_t count, std::uint64_t maximum);
  // "Too many indexes on table '{table}': {count} indexes exceeds maximum of {maximum}"
  static RelationalError too_many_indexes(std::string table, std::uint64_t count,
                                          std::uint64_t maximum);
  // "Query timeout: {operation} exceeded {timeout_ms}ms"
  static RelationalError query_timeout(std::string operation, std::uint64_t timeout_ms);
  // "Primary key violation on '{name}' columns [{a, b}]: duplicate value '{value}'"
  static RelationalError primary_key_violation(std::string name, std::vector<std::string> columns,
                                               std::string value);
  // "Unique constraint '{name}' violation on columns [{a, b}]: duplicate value '{value}'"
  static RelationalError unique_violation(std::string name, std::vector<std::string> columns,
                                          std::string value);
  // "Foreign key constraint '{name}' violation: value in '{from}' not found in '{to}'"
  static RelationalError foreign_key_violation(std::string name, std::string from, std::string to);
  // "Foreign key constraint '{name}' restricts operation: {rows} row(s) in '{from}' reference
  // '{to}'"
  static RelationalError foreign_key_restrict(std::string name, std::uint64_t rows,
                                              std::string from, std::string to);
  // "Constraint '{name}' not found on table '{table}'"
  static RelationalError constraint_not_found(std::string name, std::string table);
  // "Constraint '{name}' already exists on table '{table}'"
  static RelationalError constraint_already_exists(std::string name, std::string table);
  // "Column '{column}' is part of constraint '{name}'"
  static RelationalError column_has_constraint(std::string column, std::string name);
  // "Cannot add column '{column}': {text}"
  static RelationalError cannot_add_column(std::string column, std::string text);
  // "Column '{column}' already exists in table '{table}'"
  static RelationalError column_already_exists(std::string column, std::string table);
  // "Condition nesting exceeds maximum depth of {maximum}"
  static RelationalError condition_too_deep(std::uint64_t maximum);

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const RelationalError&, const RelationalError&) = default;

 private:
  explicit RelationalError(Kind kind) : kind_(kind) {}
  static RelationalError make(Kind kind, std::vector<std::string> texts,
                              std::vector<std::uint64_t> numbers,
                              std::vector<std::string> columns = {});

  Kind kind_;
  // The fields of the kind, in message order: texts first-come in `texts_`, numbers in
  // `numbers_`, and the column list of the two duplicate-value kinds.
  std::vector<std::string> texts_;
  std::vector<std::uint64_t> numbers_;
  std::vector<std::string> columns_;
};

}  // namespace quorvel::relational_engine

/*
 * Checks the error factories against the exact text they produce. One table pairs a freshly built
 * error with its expected kind and full sentence, and a single loop compares both. Since factories
 * and renderer agree only by position, these comparisons are what ties an argument to its place in
 * the sentence.
 */
#include "relational_engine/error.hpp"

#include <gtest/gtest.h>

namespace quorvel::relational_engine {
namespace {

// The table has a row for each kind, but nothing enforces that: a kind added later goes untested
// until it gets a row. Where arguments share a type, different values expose a swap:
// `lock_conflict(1, 2, "t", 3)` would read differently if any two of its numbers changed places.
TEST(RelationalErrorMessages, EveryKind) {
  using E = RelationalError;
  using K = RelationalError::Kind;
  struct Case {
    // The error has no default constructor, so each row must build it through a factory as the
    // table is initialised.
    E error;
    K kind;
    const char* message;
  } cases[] = {
      {E::table_not_found("t"), K::TableNotFound, "Table not found: t"},
      {E::table_already_exists("t"), K::TableAlreadyExists, "Table already exists: t"},
      {E::column_not_found("c"), K::ColumnNotFound, "Column not found: c"},
      {E::type_mismatch("c", ColumnType::Float), K::TypeMismatch,
       "Type mismatch for column c: expected Float"},
      {E::null_not_allowed("c"), K::NullNotAllowed, "Null not allowed for column: c"},
      {E::index_already_exists("t", "c"), K::IndexAlreadyExists, "Index already exists on t.c"},
      {E::index_not_found("t", "c"), K::IndexNotFound, "Index not found on t.c"},
      {E::storage_error("boom"), K::StorageError, "Storage error: boom"},
      {E::invalid_name("Table name cannot be empty"), K::InvalidName,
       "Invalid name: Table name cannot be empty"},
      {E::transaction_not_found(9), K::TransactionNotFound, "Transaction not found: 9"},
      {E::transaction_not_active(9), K::TransactionNotActive, "Transaction not active: 9"},
      {E::lock_conflict(1, 2, "t", 3), K::LockConflict,
       "Lock conflict: tx 1 blocked by tx 2 on t.3"},
      {E::lock_timeout(1, 4, "t"), K::LockTimeout, "Lock timeout: tx 1 waiting for 4 rows in t"},
      {E::rollback_failed(5, "x"), K::RollbackFailed, "Rollback failed for tx 5: x"},
      {E::result_too_large("select", 3, 2), K::ResultTooLarge,
       "select result too large: 3 rows exceeds maximum of 2"},
      {E::index_corrupted("bad"), K::IndexCorrupted, "Index data corrupted: bad"},
      {E::schema_corrupted("t", "why"), K::SchemaCorrupted, "Schema corrupted for table 't': why"},
      {E::too_many_tables(2, 2), K::TooManyTables,
       "Too many tables: 2 tables exceeds maximum of 2"},
      {E::too_many_indexes("t", 2, 2), K::TooManyIndexes,
       "Too many indexes on table 't': 2 indexes exceeds maximum of 2"},
      {E::query_timeout("select", 300000), K::QueryTimeout,
       "Query timeout: select exceeded 300000ms"},
      {E::primary_key_violation("pk", {"a", "b"}, "1"), K::PrimaryKeyViolation,
       "Primary key violation on 'pk' columns [a, b]: duplicate value '1'"},
      {E::unique_violation("u", {"a"}, "x"), K::UniqueViolation,
       "Unique constraint 'u' violation on columns [a]: duplicate value 'x'"},
      {E::foreign_key_violation("fk", "orders", "users"), K::ForeignKeyViolation,
       "Foreign key constraint 'fk' violation: value in 'orders' not found in 'users'"},
      {E::foreign_key_restrict("fk", 2, "orders", "users"), K::ForeignKeyRestrict,
       "Foreign key constraint 'fk' restricts operation: 2 row(s) in 'orders' reference 'users'"},
      {E::constraint_not_found("c", "t"), K::ConstraintNotFound,
       "Constraint 'c' not found on table 't'"},
      {E::constraint_already_exists("c", "t"), K::ConstraintAlreadyExists,
       "Constraint 'c' already exists on table 't'"},
      {E::column_has_constraint("col", "c"), K::ColumnHasConstraint,
       "Column 'col' is part of constraint 'c'"},
      {E::cannot_add_column("col", "why"), K::CannotAddColumn, "Cannot add column 'col': why"},
      {E::column_already_exists("col", "t"), K::ColumnAlreadyExists,
       "Column 'col' already exists in table 't'"},
      {E::condition_too_deep(64), K::ConditionTooDeep,
       "Condition nesting exceeds maximum depth of 64"},
  };
  // The expectations don't stop the test, so one run reports every row that differs.
  for (const auto& c : cases) {
    // The expected sentence is added to the failure output because a bare enum value would not
    // tell which row failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    // The left side is a `std::string`, so this compares characters, not pointers, and punctuation
    // and spacing count as well.
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace quorvel::relational_engine

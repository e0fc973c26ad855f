// Row operations and the transaction steps they are made of: insert, select, update and delete
// as auto-commit transactions with undo logs and row locks.

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "relational_engine/column_value.hpp"
#include "relational_engine/engine_state.hpp"
#include "relational_engine/row_block.hpp"
#include "relational_engine/simd.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;
using tensor_store::ColumnValue;
using tensor_store::SlabRow;
using State = RelationalEngine::State;

namespace {

// The operation name that insert_checked hands to log_slow_query.
constexpr std::string_view kInsertOperation = "insert";

// WARN events of a rollback that failed after a failed write.
constexpr std::string_view kInsertRollbackFailed = "Rollback failed after insert error";
constexpr std::string_view kUpdateRollbackFailed = "Rollback failed after update error";
constexpr std::string_view kDeleteRollbackFailed = "Rollback failed after delete error";

// ---- checks ------------------------------------------------------------------------------

// Every schema column, in order: Null (given or not) only where nullable, any other value of
// exactly the column's type.
Result<void> check_row_values(const Schema& schema, const ValueMap& values) {
  // The walk follows the schema, so with several bad values the first column in schema order
  // decides the error.
  for (const Column& column : schema.columns) {
    auto given = values.find(column.name);
    if (given == values.end() || given->second.is_null()) {
      if (!column.nullable) return platform::fail(RelationalError::null_not_allowed(column.name));
    } else if (!value_has_type(given->second, column.column_type)) {
      return platform::fail(RelationalError::type_mismatch(column.name, column.column_type));
    }
  }
  return {};
}

// Every pair of an update list: a schema column, a value of its type, Null only where
// nullable.
Result<void> check_update_values(const Schema& schema, const ValueMap& updates) {
  // Only the columns named in the update are checked; the others keep what they hold. update_rows
  // relies on this check when it turns each name into a schema position without testing for a
  // missing column.
  for (const auto& [name, value] : updates) {
    const Column* column = schema.find_column(name);
    if (column == nullptr) return platform::fail(RelationalError::column_not_found(name));
    if (value.is_null()) {
      if (!column->nullable) return platform::fail(RelationalError::null_not_allowed(name));
    } else if (!value_has_type(value, column->column_type)) {
      return platform::fail(RelationalError::type_mismatch(name, column->column_type));
    }
  }
  return {};
}

// Splits the refusal in two: an id the manager doesn't know is not found, while one it knows in
// another phase is not active. Callers run it before they touch a table, so a refused call changes
// nothing.
Result<void> require_active(const TransactionManager& transactions, std::uint64_t tx) {
  if (transactions.is_active(tx)) return {};
  if (!transactions.get(tx)) return platform::fail(RelationalError::transaction_not_found(tx));
  return platform::fail(RelationalError::transaction_not_active(tx));
}

// ---- rows --------------------------------------------------------------------------------

std::uint64_t row_id_of(std::uint64_t slot) { return slot + 1; }
// Reverses row_id_of, so id 7 is slot 6. Id 0 is mapped to slot 0 because 0 - 1 would wrap to the
// largest unsigned number.
std::uint64_t slot_of(std::uint64_t row_id) { return row_id == 0 ? 0 : row_id - 1; }

// Drops the names and keeps the order. For rows built by row_from_cells, that makes index i the
// value of schema column i, which the constraint checks and the position-based updates depend on.
std::vector<Value> values_of(const Row& row) {
  std::vector<Value> values;
  values.reserve(row.values.size());
  for (const auto& [name, value] : row.values) values.push_back(value);
  return values;
}

// A row that satisfied a condition, with its cells as stored (kept only for writes, which
// need them for their undo entries).
struct Match {
  // Counted from 0 as the slab does, while row.id is one higher.
  std::uint64_t slot = 0;
  Row row;
  std::vector<ColumnValue> cells;
};

// Keeps the rows of `fetched` that satisfy `condition`, in the order given.
Result<std::vector<Match>> keep_matching(const Schema& schema, std::vector<SlabRow> fetched,
                                         const Condition& condition, std::size_t max_depth,
                                         bool keep_cells) {
  std::vector<Match> kept;
  // Every row is kept when nothing is asked of it; growing the list would move each row again.
  if (condition.kind() == Condition::Kind::True) kept.reserve(fetched.size());
  for (SlabRow& stored : fetched) {
    std::vector<ColumnValue> cells;
    // A copy, taken first because the next line moves the stored values into the row. Reads pass
    // keep_cells as false and are spared it.
    if (keep_cells) cells = stored.values;
    Row row = row_from_cells(schema, stored.row_id, std::move(stored.values));
    // An evaluation error, for instance from a condition nested beyond max_depth, ends the whole
    // call; the rows kept so far are not returned.
    QUORVEL_ASSIGN_OR_RETURN(const bool holds, condition.evaluate_with_depth(row, 0, max_depth));
    if (holds) kept.push_back(Match{stored.row_id, std::move(row), std::move(cells)});
  }
  return kept;
}

// Moves each row out of its match, so the list passed in is used up.
std::vector<Row> rows_of(std::vector<Match> matched) {
  std::vector<Row> rows;
  rows.reserve(matched.size());
  for (Match& match : matched) rows.push_back(std::move(match.row));
  return rows;
}

// ---- indexes -----------------------------------------------------------------------------

// The table's indexed columns: hash indexes, then ordered ones.
struct IndexedColumns {
  // Pairing each kind with its columns lets the loops below treat both kinds with one body, always
  // in the same order.
  std::array<std::pair<IndexKind, std::vector<std::string>>, 2> kinds;
};

// The write steps call this once per statement and reuse the answer for each row. The nested
// braces open the struct, the std::array, its inner array and the first pair.
IndexedColumns indexed_columns_of(const RelationalEngine& engine, std::string_view table) {
  return {{{{IndexKind::Hash, engine.get_indexed_columns(table)},
            {IndexKind::Btree, engine.get_btree_indexed_columns(table)}}}};
}

// The one place that picks the index to add to: Hash goes to the hash index, and any other kind to
// the ordered one.
Result<void> index_file(const RelationalEngine& engine, IndexKind kind, std::string_view table,
                        const std::string& column, const Value& value, std::uint64_t row_id) {
  return kind == IndexKind::Hash ? engine.index_add(table, column, value, row_id)
                                 : engine.btree_index_add(table, column, value, row_id);
}

// Callers pass the value the row was filed under, which in an update is the old value and not the
// new one.
Result<void> index_unfile(const RelationalEngine& engine, IndexKind kind, std::string_view table,
                          const std::string& column, const Value& value, std::uint64_t row_id) {
  return kind == IndexKind::Hash ? engine.index_remove(table, column, value, row_id)
                                 : engine.btree_index_remove(table, column, value, row_id);
}

// The entries a row has in the table's indexes: "_id" under its id, every other column under
// the row's value of it (a column the row lacks has none).
std::vector<IndexEntry> index_entries_of(const IndexedColumns& indexed, const Row& row) {
  std::vector<IndexEntry> entries;
  for (const auto& [kind, columns] : indexed.kinds) {
    for (const std::string& column : columns) {
      // The id lives in row.id rather than among the named values, so it is turned into an Int
      // value here.
      if (column == kRowIdColumn) {
        entries.push_back({kind, column, Value::of_int(static_cast<std::int64_t>(row.id))});
      } else if (const Value* value = row.get(column)) {
        entries.push_back({kind, column, *value});
      }
    }
  }
  return entries;
}

// ---- the write steps ---------------------------------------------------------------------

// Each step runs inside `tx`, which its caller has found active, on values its caller has
// checked against `schema`.

Result<std::uint64_t> insert_row(const RelationalEngine& engine, State& state, std::uint64_t tx,
                                 std::string_view table, const Schema& schema,
                                 const ValueMap& values) {
  log::Span span("tx_insert", kLogTarget, {{"tx_id", tx}, {"table", table}});
  // Two lists in step, both in schema order: `ordered` for the constraint check and `cells` for
  // the slab. A column that was not given becomes Null in both, which check_row_values has already
  // refused for columns that are not nullable.
  std::vector<Value> ordered;
  std::vector<ColumnValue> cells;
  ordered.reserve(schema.columns.size());
  cells.reserve(schema.columns.size());
  for (const Column& column : schema.columns) {
    auto given = values.find(column.name);
    ordered.push_back(given == values.end() ? Value::null() : given->second);
    cells.push_back(to_column_value(ordered.back()));
  }
  // Runs before the slab is touched, so a refused row leaves nothing to take back. There is no row
  // id to pass yet, as the id follows from the slot that the insert below hands out.
  QUORVEL_RETURN_IF_ERROR(engine.check_row_constraints(table, schema, ordered, std::nullopt));

  auto slot = state.slab().insert(table, std::move(cells));
  if (!slot) return platform::fail(storage_error(slot.error()));
  const std::uint64_t row_id = row_id_of(*slot);

  const IndexedColumns indexed = indexed_columns_of(engine, table);
  std::vector<IndexEntry> entries;
  for (const auto& [kind, columns] : indexed.kinds) {
    for (const std::string& column : columns) {
      // An indexed column without a given value is filed under Null. With an index on `age` and
      // only `name` given, the entry is {kind, age, Null}, which matches what index_entries_of
      // later finds in the stored row, where `age` reads as Null.
      Value value = Value::null();
      if (column == kRowIdColumn) {
        value = Value::of_int(static_cast<std::int64_t>(row_id));
      } else if (auto given = values.find(column); given != values.end()) {
        value = given->second;
      }
      entries.push_back({kind, column, std::move(value)});
    }
  }
  // Recorded as soon as the slot is known and before the first index entry is filed. If filing
  // fails half-way, a rollback can still delete the row and walk the full list of entries. The
  // list is copied, because the loop below still needs it.
  state.tx_manager.record_undo(tx,
                               UndoEntry{std::string(table), *slot, row_id, InsertedRow{entries}});
  for (const IndexEntry& entry : entries) {
    QUORVEL_RETURN_IF_ERROR(
        index_file(engine, entry.kind, table, entry.column, entry.value, row_id));
  }
  return row_id;
}

// The rows satisfying `condition`, locked for `tx` and read again under their locks; rows
// that changed meanwhile and no longer satisfy it are left out. Slab order.
Result<std::vector<Match>> lock_matching_rows(const RelationalEngine& engine, State& state,
                                              std::uint64_t tx, std::string_view table,
                                              const Schema& schema, const Condition& condition) {
  const std::size_t max_depth = state.config.max_condition_depth;
  // No deadline is passed, so a write meets no checkpoint once it is under way. Slab order also
  // removes duplicates, so each row is locked and later written once.
  QUORVEL_ASSIGN_OR_RETURN(CandidateRows candidates,
                           candidate_rows(engine, table, condition, nullptr, true));
  // This first pass only finds out which rows to lock. Their cells are not kept, since the read
  // under the locks replaces them.
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Match> matched,
      keep_matching(schema, std::move(candidates.rows), condition, max_depth, false));
  // Without a match there is nothing to lock, and the second read is skipped.
  if (matched.empty()) return matched;

  // The same rows in two forms: lock keys carry the row id, which starts at 1, and the slab wants
  // the slot, which starts at 0.
  std::vector<RowKey> keys;
  std::vector<std::uint64_t> slots;
  keys.reserve(matched.size());
  slots.reserve(matched.size());
  for (const Match& match : matched) {
    keys.emplace_back(std::string(table), match.row.id);
    slots.push_back(match.slot);
  }
  // A conflict fails the step here without a retry, and the error names the transaction holding
  // the row. Locks that are granted stay with `tx` until commit or rollback releases them, even
  // for a row that the second read leaves out.
  if (auto locked = state.tx_manager.lock_manager().try_lock(tx, keys); !locked) {
    const RowLockConflict& conflict = locked.error();
    return platform::fail(
        RelationalError::lock_conflict(tx, conflict.holder, conflict.table, conflict.row_id));
  }
  // Another transaction may have changed a row between the first read and the lock. If the
  // condition is age > 30 and a row read as 31 has become 29 by now, it is dropped here. The cells
  // kept this time are the ones the undo entries will restore.
  auto fresh = state.slab().get_rows_by_indices(table, slots);
  if (!fresh) return platform::fail(storage_error(fresh.error()));
  return keep_matching(schema, std::move(*fresh), condition, max_depth, true);
}

// Locks the matching rows, then finishes them one by one: checks, undo entry, index changes, slab
// write. An error part-way leaves the earlier rows changed, with their undo entries recorded, and
// it is up to the owner of `tx` to roll back. update_with_options does that itself; a caller of
// tx_update has to call rollback.
Result<std::uint64_t> update_rows(const RelationalEngine& engine, State& state, std::uint64_t tx,
                                  std::string_view table, const Schema& schema,
                                  const Condition& condition, const ValueMap& updates) {
  log::Span span("tx_update", kLogTarget, {{"tx_id", tx}, {"table", table}});
  const IndexedColumns indexed = indexed_columns_of(engine, table);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Match> matched,
                           lock_matching_rows(engine, state, tx, table, schema, condition));

  // Built once and used for each matched row, as an update writes the same new values to all of
  // them.
  std::vector<std::pair<std::string, ColumnValue>> cell_updates;
  std::vector<std::pair<std::size_t, const Value*>> positions;  // schema position, new value
  for (const auto& [name, value] : updates) {
    cell_updates.emplace_back(name, to_column_value(value));
    // The distance from the schema's first column is the position, so the third column gives 2.
    // This needs a name that exists, which check_update_values has made sure of. The stored
    // pointer refers into `updates`, which must stay unchanged during the loop.
    positions.emplace_back(schema.find_column(name) - schema.columns.data(), &value);
  }

  for (Match& match : matched) {
    const std::uint64_t row_id = match.row.id;
    const std::vector<Value> old_values = values_of(match.row);
    // The constraints are checked on the complete row as it will be, so the old values are copied
    // and only the updated positions replaced.
    std::vector<Value> new_values = old_values;
    for (const auto& [position, value] : positions) new_values[position] = *value;
    // Both checks come before the undo entry and the first change, so a row that is refused has
    // not been touched. The row's own id goes along here because, unlike in insert_row, the row
    // already exists.
    QUORVEL_RETURN_IF_ERROR(engine.check_row_constraints(table, schema, new_values, row_id));
    QUORVEL_RETURN_IF_ERROR(
        engine.check_referencing_rows(table, schema, row_id, old_values, new_values));

    std::vector<IndexChange> changes;
    for (const auto& [kind, columns] : indexed.kinds) {
      for (const std::string& column : columns) {
        auto updated = updates.find(column);
        const Value* current = match.row.get(column);
        // An index on a column that the update doesn't name keeps its entry. With a hash index on
        // `name` and an ordered one on `age`, an update of `name` alone yields a single change.
        if (updated == updates.end() || current == nullptr) continue;
        changes.push_back({kind, column, *current, updated->second});
      }
    }
    // Holds the whole row as it was stored, not just the updated cells, and is recorded before any
    // index or slab change so that a failure in either can be undone. The cells are moved away,
    // while `changes` is copied for the loop below.
    state.tx_manager.record_undo(tx, UndoEntry{std::string(table), match.slot, row_id,
                                               UpdatedRow{std::move(match.cells), changes}});
    // The old entry goes before the new one is added. If an update sets a column to the value it
    // already has, the other order would end by removing the entry just filed.
    for (const IndexChange& change : changes) {
      QUORVEL_RETURN_IF_ERROR(
          index_unfile(engine, change.kind, table, change.column, change.old_value, row_id));
      QUORVEL_RETURN_IF_ERROR(
          index_file(engine, change.kind, table, change.column, change.new_value, row_id));
    }
    // The slab is written last, once the index entries have moved. If it fails, the undo entry
    // covers both.
    if (auto written = state.slab().update_row(table, match.slot, cell_updates); !written)
      return platform::fail(storage_error(written.error()));
  }
  // Counts the rows that were matched and written, including those whose new values equal the old
  // ones.
  return matched.size();
}

// Works like update_rows: the rows are locked and read again, and each one gets its undo entry
// before its first change. After an error the rows already deleted stay so until `tx` is rolled
// back.
Result<std::uint64_t> delete_matching(const RelationalEngine& engine, State& state,
                                      std::uint64_t tx, std::string_view table,
                                      const Schema& schema, const Condition& condition) {
  log::Span span("tx_delete", kLogTarget, {{"tx_id", tx}, {"table", table}});
  const IndexedColumns indexed = indexed_columns_of(engine, table);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Match> matched,
                           lock_matching_rows(engine, state, tx, table, schema, condition));
  for (Match& match : matched) {
    const std::uint64_t row_id = match.row.id;
    // Passing no new values tells the check that the row goes away altogether. It runs first, so a
    // row that may not be deleted still has its index entries.
    QUORVEL_RETURN_IF_ERROR(
        engine.check_referencing_rows(table, schema, row_id, values_of(match.row), std::nullopt));
    // Worked out from the row as read under its lock, so the values are those it is filed under
    // now.
    std::vector<IndexEntry> entries = index_entries_of(indexed, match.row);
    // The cells and the slot together are what UndoWalk needs to put the row back in its old
    // place. The entries are copied, as the loop below removes them from the indexes.
    state.tx_manager.record_undo(tx, UndoEntry{std::string(table), match.slot, row_id,
                                               DeletedRow{std::move(match.cells), entries}});
    for (const IndexEntry& entry : entries) {
      QUORVEL_RETURN_IF_ERROR(
          index_unfile(engine, entry.kind, table, entry.column, entry.value, row_id));
    }
    if (auto deleted = state.slab().delete_row(table, match.slot); !deleted)
      return platform::fail(storage_error(deleted.error()));
  }
  return matched.size();
}

// ---- rollback ----------------------------------------------------------------------------

// Takes one change back. Every failed step adds its message to `errors`; the walk goes on.
class UndoWalk {
 public:
  // Keeps references only, so the engine and its state must outlive the walk; rollback uses it as
  // a local object.
  UndoWalk(const RelationalEngine& engine, State& state) : engine_(engine), state_(state) {}

  // Picks one of the private overloads by the type of change the entry holds. A new type of change
  // without an overload of its own would not compile here.
  void undo(const UndoEntry& entry) {
    std::visit([&](const auto& change) { undo(entry, change); }, entry.change);
  }

  // Moves the messages out, so it is meant to be called once, after the last entry has been
  // undone.
  std::vector<std::string> take_errors() { return std::move(errors_); }

 private:
  // Takes an insert back: the row leaves the slab, then its index entries go. A failed delete is
  // noted and the entries are still removed.
  void undo(const UndoEntry& entry, const InsertedRow& change) {
    if (auto deleted = state_.slab().delete_row(entry.table, entry.slab_row); !deleted) {
      errors_.push_back(fmt::format("Failed to delete row {} from table '{}': {}", entry.row_id,
                                    entry.table, deleted.error().message()));
    }
    for (const IndexEntry& index : change.index_entries) {
      note(index_unfile(engine_, index.kind, entry.table, index.column, index.value, entry.row_id),
           index.kind == IndexKind::Hash ? "remove index entry" : "remove btree index entry",
           entry.table, index.column);
    }
  }

  // Takes an update back by writing the complete old cells over the row, then moving the changed
  // index entries back.
  void undo(const UndoEntry& entry, const UpdatedRow& change) {
    if (auto restored = state_.slab().restore_row(entry.table, entry.slab_row, change.old_cells);
        !restored) {
      errors_.push_back(fmt::format("Failed to restore row {} in table '{}': {}", entry.row_id,
                                    entry.table, restored.error().message()));
    }
    // The mirror of update_rows: after a change of `age` from 30 to 31, the entry under 31 is
    // removed and the one under 30 added again.
    for (const IndexChange& index : change.index_changes) {
      const bool hash = index.kind == IndexKind::Hash;
      note(index_unfile(engine_, index.kind, entry.table, index.column, index.new_value,
                        entry.row_id),
           hash ? "remove index entry" : "remove btree index", entry.table, index.column);
      note(
          index_file(engine_, index.kind, entry.table, index.column, index.old_value, entry.row_id),
          hash ? "add index entry" : "add btree index", entry.table, index.column);
    }
  }

  // Puts a deleted row back into the slot it had. As the id is the slot plus one, the row returns
  // under its old id, and the index entries can be filed with it again.
  void undo(const UndoEntry& entry, const DeletedRow& change) {
    if (auto restored =
            state_.slab().restore_deleted_row(entry.table, entry.slab_row, change.old_cells);
        !restored) {
      errors_.push_back(fmt::format("Failed to restore deleted row {} in table '{}': {}",
                                    entry.row_id, entry.table, restored.error().message()));
    }
    for (const IndexEntry& index : change.index_entries) {
      note(index_file(engine_, index.kind, entry.table, index.column, index.value, entry.row_id),
           index.kind == IndexKind::Hash ? "add index entry" : "add btree index entry", entry.table,
           index.column);
    }
  }

  // "Failed to {what} for {table}.{column}: {error}" for a failed index step.
  void note(const Result<void>& step, std::string_view what, const std::string& table,
            const std::string& column) {
    if (!step) {
      // The failure is turned into text and the step's error goes no further, which is what lets
      // the walk carry on.
      errors_.push_back(
          fmt::format("Failed to {} for {}.{}: {}", what, table, column, step.error().message()));
    }
  }

  const RelationalEngine& engine_;
  State& state_;
  std::vector<std::string> errors_;
};

// Rolls back a failed auto-commit write; a rollback that fails is only reported.
void roll_back_after(const RelationalEngine& engine, std::uint64_t tx, std::string_view warning) {
  // The caller goes on to return the error of the write itself. A rollback error would hide that
  // one, so it goes to the log under `warning` instead.
  if (auto rolled = engine.rollback(tx); !rolled) {
    const std::string error = rolled.error().message();
    log::warn(kLogTarget, warning, {{"tx_id", tx}, {"error", error}});
  }
}

// ---- blocks ------------------------------------------------------------------------------

// Orders packed rows by slot, as select orders rows by id; rows of one slot keep their order.
void sort_by_slot(tensor_store::PackedRows& packed) {
  // Rows from a scan are normally in order already and are left as they are, without copying any
  // cell.
  if (std::is_sorted(packed.slots.begin(), packed.slots.end())) return;
  std::vector<std::size_t> order(packed.slots.size());
  // Sorts row numbers rather than rows, because the cells of all rows lie in one flat list. Slots
  // {7, 2, 5} give the order {1, 2, 0}.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return packed.slots[a] < packed.slots[b]; });
  std::vector<std::uint64_t> slots;
  std::vector<tensor_store::PackedRows::Cell> cells;
  slots.reserve(order.size());
  cells.reserve(packed.cells.size());
  for (std::size_t i : order) {
    slots.push_back(packed.slots[i]);
    // Row i starts at i * width, so with a width of 3 row 2 takes cells 6 to 8.
    const auto first = packed.cells.begin() + static_cast<std::ptrdiff_t>(i * packed.width);
    cells.insert(cells.end(), first, first + static_cast<std::ptrdiff_t>(packed.width));
  }
  // The payload bytes need no reordering: each cell holds the offset of its own text, which moving
  // the cell doesn't change.
  packed.slots = std::move(slots);
  packed.cells = std::move(cells);
}

// Appends the cell of a value that a row has read: a Json document as its compact text.
void pack_value(tensor_store::PackedRows& packed, const Value& value) {
  using Kind = ColumnValue::Kind;
  // The cell is built before the payload is appended, because the present end of `bytes` is where
  // the payload will start. With 10 bytes held and a payload of 4, the cell is {10, 4} and the
  // buffer grows to 14.
  auto text = [&](Kind kind, std::string_view payload) {
    packed.cells.push_back({packed.bytes.size(), payload.size(), kind});
    packed.bytes.append(payload);
  };
  switch (value.kind()) {
    case Value::Kind::Null:
      packed.cells.push_back({});
      return;
    case Value::Kind::Int:
      // A signed number is kept as its unsigned 64-bit pattern, so -1 becomes the largest word.
      // packed_value casts it back.
      packed.cells.push_back({static_cast<std::uint64_t>(*value.as_int()), 0, Kind::Int});
      return;
    case Value::Kind::Float:
      // Copies the bits rather than converting the number, so fractions, negative zero and NaN
      // come back exactly as they were.
      packed.cells.push_back({std::bit_cast<std::uint64_t>(*value.as_float()), 0, Kind::Float});
      return;
    case Value::Kind::String:
      text(Kind::String, *value.as_string());
      return;
    case Value::Kind::Bool:
      packed.cells.push_back({*value.as_bool() ? 1u : 0u, 0, Kind::Bool});
      return;
    case Value::Kind::Bytes: {
      const std::vector<std::uint8_t>& bytes = *value.as_bytes();
      // The length travels in the cell, so zero bytes inside the payload are kept.
      text(Kind::Bytes,
           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return;
    }
    case Value::Kind::Json:
      text(Kind::Json, value.as_json()->compact_text());
      return;
  }
}

// Gives each Json cell the text select shows for it.
void compact_json_cells(tensor_store::PackedRows& packed) {
  // The call below may append to packed.bytes but never to packed.cells, so the reference to the
  // cell stays valid during the loop.
  for (tensor_store::PackedRows::Cell& cell : packed.cells) {
    if (cell.kind == ColumnValue::Kind::Json)
      compact_json_payload(packed.bytes, cell.word, cell.size);
  }
}

}  // namespace

// ---- row reading -------------------------------------------------------------------------

void compact_json_payload(std::string& bytes, std::uint64_t& word, std::uint64_t& size) {
  // Reads the document at [word, word + size) and, if its compact text differs, appends that text
  // and points the caller's cell at it. A document of 8 bytes at offset 0 of a 20-byte buffer,
  // with a compact text of 7 bytes, ends as word 20 and size 7 in a buffer of 27. The old text
  // stays where it is, since removing it would shift the offsets of other cells.
  const std::string stored = bytes.substr(word, size);
  const Value value = from_column_value(ColumnValue::of_json(stored));
  const std::string& compact = value.as_json()->compact_text();
  // Text that is compact already keeps its place, so the buffer doesn't grow for it.
  if (compact == stored) return;
  // Both fields are set before the append, while the size of the buffer is still the start of the
  // new text.
  word = bytes.size();
  size = compact.size();
  bytes.append(compact);
}

// Carries over the message of the slab's error but not its kind: callers see a StorageError
// whatever went wrong below.
RelationalError storage_error(const tensor_store::RelationalError& error) {
  return RelationalError::storage_error(error.message());
}

// Gives one value for each schema column, in schema order, whatever the number of cells. values_of
// and the packing in select_block count on that.
Row row_from_cells(const Schema& schema, std::uint64_t slot, std::vector<ColumnValue> cells) {
  Row row{row_id_of(slot), {}};
  row.values.reserve(schema.columns.size());
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    // A stored row may hold fewer cells than the schema has columns. With four columns and three
    // cells, the fourth reads as Null.
    row.values.emplace_back(schema.columns[i].name, i < cells.size()
                                                        ? from_column_value(std::move(cells[i]))
                                                        : Value::null());
  }
  return row;
}

namespace {

// A packed cell as `select` answers it; `bytes` holds the payloads of its block.
Value packed_value(const tensor_store::PackedRows::Cell& cell, std::string_view bytes) {
  using Kind = ColumnValue::Kind;
  // Evaluated only for the kinds that have a payload. In an Int or Float cell the word is the
  // value itself, and substr would throw if that were taken as an offset past the end of the
  // buffer.
  const auto text = [&] { return bytes.substr(cell.word, cell.size); };
  switch (cell.kind) {
    case Kind::Null:
      break;
    case Kind::Int:
      return Value::of_int(static_cast<std::int64_t>(cell.word));
    case Kind::Float:
      return Value::of_float(std::bit_cast<double>(cell.word));
    case Kind::String:
      return Value::of_string(std::string(text()));
    case Kind::Bool:
      return Value::of_bool(cell.word != 0);
    case Kind::Bytes: {
      const std::string_view payload = text();
      return Value::of_bytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    }
    case Kind::Json:
      // Takes the same conversion as row_from_cells, so a document read from a block equals the
      // one in a selected row.
      return from_column_value(ColumnValue::of_json(std::string(text())));
  }
  return Value::null();
}

}  // namespace

// A column beyond the packed width reaches the shared Null cell of RowBlock::cell and so comes out
// as Null.
Value RowBlock::value(std::size_t row, std::size_t column) const {
  return packed_value(cell(row, column), cells.bytes);
}

// The cell has to come from this block, because its offset is only meaningful within this block's
// bytes.
Value ColumnBlock::value(const Cell& cell) const { return packed_value(cell, cells.bytes); }

// Goes by the number of column names rather than the packed width, so a row with fewer cells is
// filled up with Null as row_from_cells does it. Names and payloads are copied, and the block
// stays as it was.
Row RowBlock::row(std::size_t row) const {
  Row out{id(row), {}};
  out.values.reserve(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j)
    out.values.emplace_back(columns[j], value(row, j));
  return out;
}

// The deadline is checked first, so a query that has run out of time logs no index miss for a scan
// that never starts.
Result<void> before_full_scan(const Deadline& deadline, std::string_view table) {
  QUORVEL_RETURN_IF_ERROR(deadline.check(checkpoint::kSelectBeforeScan));
  log::debug(kLogTarget, kIndexMiss, {{"table", table}});
  return {};
}

// Tries the cheapest source first: an index, then a filter over whole columns, then no list at
// all. `indexed` is true for the first only, and it decides which checkpoints and which slow
// report the callers use. A null `deadline` skips the checkpoints and the index-miss event.
Result<CandidateSlots> candidate_slots(const RelationalEngine& engine, std::string_view table,
                                       const Condition& condition, const Deadline* deadline,
                                       bool slab_order) {
  // An empty list of ids is an answer too: the index covers the condition and no row fits, so no
  // scan follows. Only a missing list leads on to the scan.
  QUORVEL_ASSIGN_OR_RETURN(auto ids, engine.try_index_lookup(table, condition));
  if (ids) {
    if (deadline) QUORVEL_RETURN_IF_ERROR(deadline->check(checkpoint::kSelectIndexLookup));
    std::vector<std::uint64_t> slots;
    slots.reserve(ids->size());
    for (std::uint64_t id : *ids) slots.push_back(slot_of(id));
    // std::unique drops only neighbouring duplicates, so the sort has to come first: 9, 2, 9
    // becomes 2, 9. Without slab_order the slots keep the order the index gave.
    if (slab_order) {
      std::sort(slots.begin(), slots.end());
      slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    }
    return CandidateSlots{std::move(slots), true};
  }
  if (deadline) QUORVEL_RETURN_IF_ERROR(before_full_scan(*deadline, table));
  // Comparisons that whole columns can answer leave only the rows they select to be read (in
  // slot order, as a scan reads them); callers still hold each row to the condition.
  if (auto bitmap = engine.apply_slab_vectorized_filter(table, condition)) {
    // Marked as not indexed although it is a list of slots, because finding them meant going
    // through whole columns. The time-out check after the scan therefore still applies.
    return CandidateSlots{simd::selected_indices(bitmap->words, bitmap->slot_count), false};
  }
  // A missing list means every row of the table, unlike an empty one, which means none.
  return CandidateSlots{std::nullopt, false};
}

// Reads the rows that candidate_slots points to. They are candidates only: nothing here holds them
// to the condition, so callers pass them through keep_matching or evaluate it themselves.
Result<CandidateRows> candidate_rows(const RelationalEngine& engine, std::string_view table,
                                     const Condition& condition, const Deadline* deadline,
                                     bool slab_order) {
  auto& slab = engine.store().router().relational();
  QUORVEL_ASSIGN_OR_RETURN(CandidateSlots where,
                           candidate_slots(engine, table, condition, deadline, slab_order));
  auto rows = where.slots ? slab.get_rows_by_indices(table, *where.slots) : slab.scan_all(table);
  if (!rows) return platform::fail(storage_error(rows.error()));
  // An index lookup has already had its own checkpoint in candidate_slots, so this one is for
  // scans alone.
  if (deadline && !where.indexed) {
    QUORVEL_RETURN_IF_ERROR(deadline->check(checkpoint::kSelectAfterScan));
  }
  return CandidateRows{std::move(*rows), where.indexed};
}

// The plain read: no deadline, no limit on the number of rows and no slow report. The rows come in
// the order the candidates had, which after an index lookup need not be id order.
Result<std::vector<Row>> matching_rows(const RelationalEngine& engine, std::string_view table,
                                       const Schema& schema, const Condition& condition) {
  QUORVEL_ASSIGN_OR_RETURN(CandidateRows candidates,
                           candidate_rows(engine, table, condition, nullptr, false));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Match> matched,
                           keep_matching(schema, std::move(candidates.rows), condition,
                                         engine.config().max_condition_depth, false));
  return rows_of(std::move(matched));
}

// ---- transactions ------------------------------------------------------------------------

TransactionManager& RelationalEngine::transactions() const { return state_->tx_manager; }

std::uint64_t RelationalEngine::begin_transaction() const {
  log::Span span("begin_transaction", kLogTarget);
  return state_->tx_manager.begin();
}

// The rows and index entries were already written by the single steps, so committing only ends the
// transaction and frees its locks.
Result<void> RelationalEngine::commit(std::uint64_t tx) const {
  log::Span span("commit", kLogTarget, {{"tx_id", tx}});
  TransactionManager& transactions = state_->tx_manager;
  QUORVEL_RETURN_IF_ERROR(require_active(transactions, tx));
  // The phase leaves the active state before the locks go, so no further step is accepted for a
  // transaction that no longer protects its rows.
  transactions.set_phase(tx, TxPhase::Committing);
  transactions.release_locks(tx);
  transactions.set_phase(tx, TxPhase::Committed);
  transactions.remove(tx);
  return {};
}

// Takes back what the transaction recorded and ends it in any case. Even if single steps fail, the
// locks are released and the transaction is removed, so a failed rollback can't be tried again
// under the same id.
Result<void> RelationalEngine::rollback(std::uint64_t tx) const {
  log::Span span("rollback", kLogTarget, {{"tx_id", tx}});
  TransactionManager& transactions = state_->tx_manager;
  QUORVEL_RETURN_IF_ERROR(require_active(transactions, tx));
  transactions.set_phase(tx, TxPhase::Aborting);
  const std::vector<UndoEntry> undo_log =
      transactions.get_undo_log(tx).value_or(std::vector<UndoEntry>{});
  UndoWalk walk(*this, *state_);
  // Newest change first, because each entry restores the state just before it. If a cell went from
  // 1 to 2 and then to 3, this gives 2 and then 1; the other direction would stop at 2.
  for (auto entry = undo_log.rbegin(); entry != undo_log.rend(); ++entry) walk.undo(*entry);
  // Held until the last entry is undone, so that no other transaction can lock a row that is only
  // half restored.
  transactions.release_locks(tx);
  transactions.set_phase(tx, TxPhase::Aborted);
  transactions.remove(tx);
  const std::vector<std::string> errors = walk.take_errors();
  // The error lists all the failed steps, joined with "; " and headed by their number, as in "2
  // error(s) during rollback: ...".
  if (errors.empty()) return {};
  return platform::fail(RelationalError::rollback_failed(
      tx, fmt::format("{} error(s) during rollback: {}", errors.size(), fmt::join(errors, "; "))));
}

// Inserts within a transaction the caller opened. A failure is returned without a rollback, so the
// caller decides whether to roll back or go on; the undo entries recorded so far remain. The tx_
// functions also have no deadline and no slow report.
Result<std::uint64_t> RelationalEngine::tx_insert(std::uint64_t tx, std::string_view table,
                                                  const ValueMap& values) const {
  QUORVEL_RETURN_IF_ERROR(require_active(state_->tx_manager, tx));
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  QUORVEL_RETURN_IF_ERROR(check_row_values(schema, values));
  return insert_row(*this, *state_, tx, table, schema, values);
}

Result<std::uint64_t> RelationalEngine::tx_update(std::uint64_t tx, std::string_view table,
                                                  const Condition& condition,
                                                  const ValueMap& updates) const {
  QUORVEL_RETURN_IF_ERROR(require_active(state_->tx_manager, tx));
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  // Has to come before update_rows, which takes for granted that each name is a column of the
  // schema.
  QUORVEL_RETURN_IF_ERROR(check_update_values(schema, updates));
  return update_rows(*this, *state_, tx, table, schema, condition, updates);
}

Result<std::uint64_t> RelationalEngine::tx_delete(std::uint64_t tx, std::string_view table,
                                                  const Condition& condition) const {
  QUORVEL_RETURN_IF_ERROR(require_active(state_->tx_manager, tx));
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  return delete_matching(*this, *state_, tx, table, schema, condition);
}

// ---- row operations ----------------------------------------------------------------------

Result<std::uint64_t> RelationalEngine::insert(std::string_view table,
                                               const ValueMap& values) const {
  log::Span span("insert", kLogTarget, {{"table", table}});
  // Taken before the schema is looked up, so that a slow lookup counts towards the reported time.
  const std::uint64_t start = now_nanos();
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  return insert_checked(table, schema, values, start);
}

// For callers that already hold the schema, which saves the lookup. It has to be the table's
// current one, since both the value checks and the order of the stored cells follow it.
Result<std::uint64_t> RelationalEngine::insert(std::string_view table, const Schema& schema,
                                               const ValueMap& values) const {
  log::Span span("insert", kLogTarget, {{"table", table}});
  return insert_checked(table, schema, values, now_nanos());
}

// One insert as a transaction of its own. The values are checked before the transaction begins, so
// a bad value needs no rollback.
Result<std::uint64_t> RelationalEngine::insert_checked(std::string_view table, const Schema& schema,
                                                       const ValueMap& values,
                                                       std::uint64_t start) const {
  QUORVEL_RETURN_IF_ERROR(check_row_values(schema, values));
  const std::uint64_t tx = begin_transaction();
  auto inserted = insert_row(*this, *state_, tx, table, schema, values);
  // Whatever becomes of the rollback, the caller gets the error of the insert.
  if (!inserted) {
    roll_back_after(*this, tx, kInsertRollbackFailed);
    return inserted;
  }
  QUORVEL_RETURN_IF_ERROR(commit(tx));
  // Reached only after a successful commit, so failed inserts are not reported as slow.
  log_slow_query(table, kInsertOperation, start, 1);
  return inserted;
}

// Runs inside the span of select_with_options, so a plain select logs two spans, its own being the
// outer one.
Result<std::vector<Row>> RelationalEngine::select(std::string_view table,
                                                  const Condition& condition) const {
  log::Span span("select", kLogTarget, {{"table", table}});
  return select_with_options(table, condition, QueryOptions{});
}

Result<std::vector<Row>> RelationalEngine::select_with_options(std::string_view table,
                                                               const Condition& condition,
                                                               const QueryOptions& options) const {
  log::Span span("select_with_options", kLogTarget, {{"table", table}});
  const std::uint64_t start = now_nanos();
  const Deadline limit = deadline(start, options);
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  // The first checkpoint, placed before any row is read; a time-out of 0 ends the query here.
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelect));
  // Slab order isn't asked for, because the rows are sorted by id further down anyway.
  QUORVEL_ASSIGN_OR_RETURN(CandidateRows candidates,
                           candidate_rows(*this, table, condition, &limit, false));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Match> matched,
                           keep_matching(schema, std::move(candidates.rows), condition,
                                         state_->config.max_condition_depth, false));
  std::vector<Row> rows = rows_of(std::move(matched));
  // Scans give rows in id order already; index lookups need not.
  const auto by_id = [](const Row& a, const Row& b) { return a.id < b.id; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_id))
    std::stable_sort(rows.begin(), rows.end(), by_id);
  // The limit applies to the rows that satisfied the condition, not to those read. Going over it
  // is an error rather than a cut-off answer: with a maximum of 100, 100 rows pass and 101 fail.
  if (const auto& max = state_->config.max_query_result_rows; max && rows.size() > *max) {
    return platform::fail(
        RelationalError::result_too_large(std::string(kSelectOperation), rows.size(), *max));
  }
  // Rows found by the column filter count as a scan here, since only an index lookup sets
  // `indexed`.
  report_slow(candidates.indexed ? slow_report::kIndexedSelect : slow_report::kScanSelect, start,
              {{"table", table}}, {{"row_count", rows.size()}});
  return rows;
}

Result<RowBlock> RelationalEngine::select_block(std::string_view table,
                                                const Condition& condition) const {
  // The spans and steps of select(), so that the two are told apart by nothing but the form
  // of the answer.
  log::Span outer("select", kLogTarget, {{"table", table}});
  log::Span span("select_with_options", kLogTarget, {{"table", table}});
  const std::uint64_t start = now_nanos();
  const Deadline limit = deadline(start, QueryOptions{});
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelect));
  RowBlock block;
  block.columns.reserve(schema.columns.size());
  for (const Column& column : schema.columns) block.columns.push_back(column.name);
  bool indexed = false;
  if (condition.kind() == Condition::Kind::True) {
    // Every candidate is kept, so the cells go from the slab to the block unread by anyone.
    QUORVEL_ASSIGN_OR_RETURN(CandidateSlots where,
                             candidate_slots(*this, table, condition, &limit, false));
    auto& slab = state_->slab();
    // A missing slot list packs the whole table; an empty one gives a block without rows.
    auto packed =
        where.slots ? slab.pack_rows_by_indices(table, *where.slots) : slab.pack_all(table);
    if (!packed) return platform::fail(storage_error(packed.error()));
    // candidate_rows makes this check itself, so it is spelled out only in this branch, which
    // doesn't call it.
    if (!where.indexed) QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelectAfterScan));
    block.cells = std::move(*packed);
    // Cells straight from the slab still hold each document as it was stored. The other branch
    // needs no such pass, because pack_value writes the compact text from the start.
    compact_json_cells(block.cells);
    indexed = where.indexed;
  } else {
    QUORVEL_ASSIGN_OR_RETURN(CandidateRows candidates,
                             candidate_rows(*this, table, condition, &limit, false));
    indexed = candidates.indexed;
    tensor_store::PackedRows& packed = block.cells;
    // Must be set by hand here, as the slab did not do the packing. RowBlock::cell and
    // sort_by_slot find a row's cells by multiplying with it.
    packed.width = schema.columns.size();
    const std::size_t max_depth = state_->config.max_condition_depth;
    for (SlabRow& stored : candidates.rows) {
      // Each row is built, tested and packed in turn, so no second list of finished rows is held.
      // The condition needs a Row, which is why this branch can't copy packed cells directly.
      Row row = row_from_cells(schema, stored.row_id, std::move(stored.values));
      QUORVEL_ASSIGN_OR_RETURN(const bool holds, condition.evaluate_with_depth(row, 0, max_depth));
      if (!holds) continue;
      // The slot is stored as it is; RowBlock::id adds the one that makes it a row id.
      packed.slots.push_back(stored.row_id);
      for (const auto& [name, value] : row.values) pack_value(packed, value);
    }
  }
  // Index lookups may give slots in another order, and both branches can be fed by one, so the
  // sort comes after them.
  sort_by_slot(block.cells);
  if (const auto& max = state_->config.max_query_result_rows; max && block.row_count() > *max) {
    return platform::fail(
        RelationalError::result_too_large(std::string(kSelectOperation), block.row_count(), *max));
  }
  report_slow(indexed ? slow_report::kIndexedSelect : slow_report::kScanSelect, start,
              {{"table", table}}, {{"row_count", block.row_count()}});
  return block;
}

Result<std::vector<Row>> RelationalEngine::select_with_projection(
    std::string_view table, const Condition& condition,
    const std::optional<std::vector<std::string>>& columns) const {
  log::Span span("select_with_projection", kLogTarget, {{"table", table}});
  // The full select runs first, so the time-out, the row limit and the slow report are those of
  // the unprojected query.
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, select(table, condition));
  if (!columns) return rows;
  for (Row& row : rows) {
    std::vector<std::pair<std::string, Value>> kept;
    kept.reserve(columns->size());
    // The values follow the order of the request, not of the schema. A name the row doesn't have
    // is left out without an error, and an empty list leaves rows with nothing but their ids.
    for (const std::string& name : *columns) {
      // Copied rather than moved, because a name may be asked for twice.
      if (const Value* value = row.get(name)) kept.emplace_back(name, *value);
    }
    row.values = std::move(kept);
  }
  return rows;
}

Result<std::uint64_t> RelationalEngine::update(std::string_view table, const Condition& condition,
                                               const ValueMap& updates) const {
  log::Span span("update", kLogTarget, {{"table", table}});
  return update_with_options(table, condition, updates, QueryOptions{});
}

Result<std::uint64_t> RelationalEngine::update_with_options(std::string_view table,
                                                            const Condition& condition,
                                                            const ValueMap& updates,
                                                            const QueryOptions& options) const {
  log::Span span("update_with_options", kLogTarget, {{"table", table}});
  const std::uint64_t start = now_nanos();
  const Deadline limit = deadline(start, options);
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  QUORVEL_RETURN_IF_ERROR(check_update_values(schema, updates));
  // The only checkpoint of an update. It stands before the transaction begins, so a time-out never
  // interrupts rows that are being written.
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kUpdate));
  const std::uint64_t tx = begin_transaction();
  auto updated = update_rows(*this, *state_, tx, table, schema, condition, updates);
  if (updated) {
    QUORVEL_RETURN_IF_ERROR(commit(tx));
  } else {
    // Undoes the rows changed before the failure, so the update applies to all matching rows or to
    // none as long as the rollback succeeds. The original error is still in `updated` and is
    // returned below.
    roll_back_after(*this, tx, kUpdateRollbackFailed);
  }
  // Failed updates are reported as well, with 0 rows, and the time then includes the rollback.
  report_slow(slow_report::kUpdate, start, {{"table", table}},
              {{"rows_updated", updated.value_or(0)}});
  return updated;
}

Result<std::uint64_t> RelationalEngine::delete_rows(std::string_view table,
                                                    const Condition& condition) const {
  log::Span span("delete_rows", kLogTarget, {{"table", table}});
  return delete_rows_with_options(table, condition, QueryOptions{});
}

Result<std::uint64_t> RelationalEngine::delete_rows_with_options(
    std::string_view table, const Condition& condition, const QueryOptions& options) const {
  log::Span span("delete_rows_with_options", kLogTarget, {{"table", table}});
  const std::uint64_t start = now_nanos();
  const Deadline limit = deadline(start, options);
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  // As in an update, time can run out only before the transaction begins, never between two
  // deleted rows.
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kDelete));
  const std::uint64_t tx = begin_transaction();
  auto deleted = delete_matching(*this, *state_, tx, table, schema, condition);
  if (deleted) {
    QUORVEL_RETURN_IF_ERROR(commit(tx));
  } else {
    roll_back_after(*this, tx, kDeleteRollbackFailed);
  }
  // A delete that failed and was rolled back counts as 0 rows here, although some may have been
  // removed for a time.
  report_slow(slow_report::kDelete, start, {{"table", table}},
              {{"rows_deleted", deleted.value_or(0)}});
  return deleted;
}

Result<std::uint64_t> RelationalEngine::row_count(std::string_view table) const {
  log::Span span("row_count", kLogTarget, {{"table", table}});
  // The schema itself isn't used. Looking it up first makes an unknown table fail with the same
  // error as in the other operations, rather than with a storage error from the slab.
  QUORVEL_RETURN_IF_ERROR(get_schema(table));
  auto count = state_->slab().row_count(table);
  if (!count) return platform::fail(storage_error(count.error()));
  return *count;
}

}  // namespace quorvel::relational_engine

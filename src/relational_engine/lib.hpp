#pragma once

// `RelationalEngine`: the relational database of the system, over the shared store.
//
// The engine keeps no data of its own. A table's schema is the record "_meta:table:{name}" in
// the store, its index records live under "_idx:{table}:" and "_btree:{table}:", and its rows
// live in the store's columnar relational slab. An engine can therefore be dropped and built
// again over the same store at any time; it loses only its table count and the work in flight.
//
// An engine is a cheap handle: copies share one engine (its locks, counters and settings), and
// every operation may be called from any thread at once. Table creation and removal exclude
// each other through the engine's schema-change lock; reads of the catalogue take no engine
// lock and see each stored record either whole or not at all.
//
// Errors are `RelationalError` values; a store or slab failure becomes StorageError carrying
// the underlying message. Operations log INFO spans named after themselves under the target
// "relational_engine"; slow operations are reported as WARN events.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/error.hpp"
#include "platform/logging.hpp"
#include "relational_engine/condition.hpp"
#include "relational_engine/error.hpp"
#include "relational_engine/schema.hpp"
#include "relational_engine/value.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::relational_engine {

template <typename T>
using Result = platform::Result<T, RelationalError>;

// The engine's settings, copied in at construction; the defaults are those of every engine the
// system builds.
struct RelationalConfig {
  std::optional<std::uint64_t> max_tables;             // none: no limit
  std::optional<std::uint64_t> max_indexes_per_table;  // none: no limit
  std::optional<std::uint64_t> default_query_timeout_ms = 30'000;
  std::optional<std::uint64_t> max_query_timeout_ms = 300'000;
  std::optional<std::uint64_t> max_query_result_rows;  // none: no limit
  std::uint64_t max_btree_entries = 10'000'000;
  std::uint64_t slow_query_threshold_ms = 100;
  std::uint64_t transaction_timeout_secs = 60;
  std::uint64_t lock_timeout_secs = 30;
  std::uint64_t max_condition_depth = 64;
};

// The per-call options of reads and writes.
struct QueryOptions {
  std::optional<std::uint64_t> timeout_ms;  // none: the configured default
};

// When a query must give up. The time-out is the call's own or else the configured default,
// lowered to the configured maximum; with neither there is no deadline. Checkpoints compare the
// monotonic clock with it and stop work that has not started yet; nothing is interrupted.
class Deadline {
 public:
  // A deadline counted from `start_nanos` on the monotonic clock of `env`, which checkpoints
  // read; `env` must outlive the deadline.
  static Deadline from(platform::Env& env, std::uint64_t start_nanos,
                       const RelationalConfig& config, const QueryOptions& options);

  // The effective time-out, if any.
  std::optional<std::uint64_t> timeout_ms() const { return timeout_ms_; }

  // QueryTimeout naming `operation` and the effective time-out once the clock is at or past
  // the deadline.
  Result<void> check(std::string_view operation) const;

 private:
  platform::Env* env_ = nullptr;
  std::optional<std::uint64_t> timeout_ms_;
  std::uint64_t deadline_nanos_ = 0;
};

// Cells by column name, as inserts and updates name what they set.
using ValueMap = std::map<std::string, Value, std::less<>>;

class TransactionManager;
struct RowBlock;

// The options of a columnar select.
struct ColumnarSelectOptions {
  // Each result row holds only these columns (in table order); none: every column.
  std::optional<std::vector<std::string>> projection;
  // False sends the select straight to the row road.
  bool use_columnar = false;
};

// One bit per row slot of a table: bit j (bit j mod 64 of word j / 64) stands for slot j, the
// row with id j + 1. `words` holds ceil(slot_count / 64) words; bits past slot_count are 0.
struct SelectionBitmap {
  std::vector<std::uint64_t> words;
  std::uint64_t slot_count = 0;

  friend bool operator==(const SelectionBitmap&, const SelectionBitmap&) = default;
};

// Pairs of whole rows, as the joins give them (an absent side: no partner in an outer join).
using JoinedRows = std::vector<std::pair<Row, Row>>;
using LeftJoinedRows = std::vector<std::pair<Row, std::optional<Row>>>;
using RightJoinedRows = std::vector<std::pair<std::optional<Row>, Row>>;
using FullJoinedRows = std::vector<std::pair<std::optional<Row>, std::optional<Row>>>;

// The inner join without its pairs of rows: both tables' rows as the join reads them, and the
// positions (in rows_a, in rows_b) of each pair, in the join's order.
struct JoinMatches {
  std::vector<Row> rows_a;
  std::vector<Row> rows_b;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
};

// The comparison of a range lookup in an ordered index.
enum class RangeOp : std::uint8_t { Lt, Le, Gt, Ge };

// The naming rule for tables and columns: not empty, at most 255 bytes, no leading "_", no ":"
// and no ",", tested in that order. The first failure is InvalidName with the text
// "{kind} name cannot be empty" (and so on); `kind` is "Table" or "Column".
Result<void> validate_name(std::string_view name, std::string_view kind);

class RelationalEngine {
 public:
  static RelationalEngine with_store(tensor_store::TensorStore store);
  static RelationalEngine with_store_and_config(tensor_store::TensorStore store,
                                                RelationalConfig config);

  const RelationalConfig& config() const;
  tensor_store::TensorStore& store() const;

  // ---- catalogue ----------------------------------------------------------------------------

  // Creates table `name` with `schema`: names checked first (table, then each column), then the
  // table limit, then, under the schema-change lock, the limit again and the table's absence.
  // Also refused: a constraint naming a column the table lacks (ColumnNotFound) and two
  // constraints of one name (ConstraintAlreadyExists). Nothing is written on failure, except
  // that a failed record write leaves the slab table, as the store left it.
  Result<void> create_table(std::string_view name, Schema schema) const;

  // The schema read from the table's record: TableNotFound when there is none (or it has no
  // "_columns" text), SchemaCorrupted naming what is wrong with it.
  Result<Schema> get_schema(std::string_view table) const;

  // Every table with a schema record, readable or not, in no particular order.
  std::vector<std::string> list_tables() const;

  // Removes the table's rows, its "_idx:{table}:" and "_btree:{table}:" records and its schema
  // record, in that order, and nothing of any other table. TableNotFound (and nothing changed)
  // when there is no schema record; the first failed deletion is returned as it is.
  Result<void> drop_table(std::string_view table) const;

  // ---- constraints ----------------------------------------------------------------------------
  //
  // Declared table constraints are kept, not only stored. The row operations call these before
  // they write, with the table's current rows in the slab (earlier rows of the same statement
  // already written), and write nothing when one fails.

  // Whether `values` (one per schema column, in schema order) may become a row of `table`:
  // NotNull and primary-key columns hold no Null (NullNotAllowed); no other live row, except the
  // row `own_id` that is being rewritten, holds the same primary key (PrimaryKeyViolation) or
  // the same non-Null unique values (UniqueViolation); every foreign key without a Null has a
  // live row with those values in the referenced table (ForeignKeyViolation).
  Result<void> check_row_constraints(std::string_view table, const Schema& schema,
                                     std::span<const Value> values,
                                     std::optional<std::uint64_t> own_id) const;

  // Whether the live row `row_id` of `table`, holding `old_values`, may be deleted (`new_values`
  // absent) or rewritten to `new_values`: ForeignKeyRestrict when other rows (of any table
  // whose foreign key references this one) still hold its referenced values and the write would
  // take them away. Every referential action is kept as a restriction: nothing cascades.
  Result<void> check_referencing_rows(std::string_view table, const Schema& schema,
                                      std::uint64_t row_id, std::span<const Value> old_values,
                                      std::optional<std::span<const Value>> new_values) const;

  // ---- hash indexes -------------------------------------------------------------------------
  //
  // A hash index on a column is the record "_idx:{table}:{column}" (it exists while that record
  // does) and one entry record "_idx:{table}:{column}:{hash key}" per distinct value, whose
  // field "ids" holds the row ids as little-endian u64s in the order added. Entry records are
  // read and rewritten under one of 64 stripes chosen by the key; readers take no lock.

  // Creates the index and files every live row under its cell's hash key (the pseudo-column
  // "_id" files each row under its id). Fails before writing anything on a bad column name, a
  // missing table or column, the per-table index limit, or an existing index. A back-fill that
  // fails removes what it wrote (the index record and its entries) before the error returns.
  Result<void> create_index(std::string_view table, std::string_view column) const;
  // Removes the index record and every entry; IndexNotFound when there is none.
  Result<void> drop_index(std::string_view table, std::string_view column) const;
  bool has_index(std::string_view table, std::string_view column) const;
  // The columns of `table` that have a hash index, each once, in no particular order. Costs
  // in proportion to the table's indexes, not to their entries.
  std::vector<std::string> get_indexed_columns(std::string_view table) const;

  // Files `row_id` under `value` (nothing written when the entry's newest ids hold it already;
  // lookups answer an id once however often it was filed), and takes it out again, every time
  // it was filed (the entry is deleted with its last id; an absent entry is no error). Filing
  // and taking out cost the same, over many calls, however many rows share the value.
  // IndexCorrupted for an entry whose ids do not decode; the record is left as it was.
  Result<void> index_add(std::string_view table, std::string_view column, const Value& value,
                         std::uint64_t row_id) const;
  Result<void> index_remove(std::string_view table, std::string_view column, const Value& value,
                            std::uint64_t row_id) const;

  // The ids of an entry record: "ids" as Bytes (8 bytes an id), or the legacy list of floats
  // (each truncated; NaN and negatives give 0, values beyond u64 its maximum); no "ids" is the
  // empty list. IndexCorrupted otherwise.
  static Result<std::vector<std::uint64_t>> tensor_to_id_list(
      const tensor_store::TensorData& record);

  // TooManyIndexes when the table already has as many hash and ordered indexes as allowed.
  Result<void> check_index_limit(std::string_view table) const;

  // The stripe that guards the entry record `key` and its chunks, unlocked; writers lock it
  // exclusively for one read-modify-write, readers of an entry of chunks shared, and neither
  // holds another stripe meanwhile.
  std::shared_mutex& acquire_index_lock(std::string_view key) const;

  // ---- ordered (B-tree) indexes ------------------------------------------------------------
  //
  // An ordered index on a column is the record "_btree:{table}:{column}" with entry records
  // "_btree:{table}:{column}:{sortable key}" holding ids like hash entries (their chunks under
  // "_btree:{table}:{column},:{sortable key}#{n}", out of the entries' listing), and an in-memory
  // map from OrderedKey to row ids that answers range lookups. The distinct keys of all maps are
  // bounded by `max_btree_entries`. A column's map is built from its entry records the first
  // time it is touched (so an engine over a loaded store answers from the stored entries), then
  // kept in step with them.

  bool has_btree_index(std::string_view table, std::string_view column) const;
  // The columns of `table` that have an ordered index.
  std::vector<std::string> get_btree_indexed_columns(std::string_view table) const;

  // As index_add and index_remove, for the map and the entry records. A new key beyond the
  // budget fails with ResultTooLarge ("btree_index_add", keys held + 1, budget) and changes
  // nothing. An error of the entry record comes after the map has changed.
  Result<void> btree_index_add(std::string_view table, std::string_view column, const Value& value,
                               std::uint64_t row_id) const;
  Result<void> btree_index_remove(std::string_view table, std::string_view column,
                                  const Value& value, std::uint64_t row_id) const;

  // The ids under the keys the comparison selects, ascending by key; keys of other kinds are
  // selected by the kind order (Lt on an Int also selects Null and Bool keys). Nothing when the
  // column has no ordered index.
  std::optional<std::vector<std::uint64_t>> btree_range_lookup(std::string_view table,
                                                               std::string_view column,
                                                               const Value& value,
                                                               RangeOp op) const;

  // Candidate row ids for `condition`, or nothing when no index applies and the caller must
  // scan. Eq uses a hash index, ranges an ordered index, And the first side that gives a list;
  // Ne, Or and True give nothing. Candidates may include rows that do not satisfy the condition:
  // callers evaluate it on each. Walks no deeper than `max_condition_depth`. Fails only with
  // IndexCorrupted.
  Result<std::optional<std::vector<std::uint64_t>>> try_index_lookup(
      std::string_view table, const Condition& condition) const;

  // The distinct keys held by all in-memory ordered maps.
  std::uint64_t btree_entry_count() const;
  // Drops every in-memory ordered map, for every handle of this engine, so that each is built
  // again from its entry records when next touched: the store's contents were replaced
  // underneath the engine (a rollback).
  void forget_cached_indexes() const;

  // ---- row operations -----------------------------------------------------------------------
  //
  // Every write is one auto-commit transaction: it either commits whole or is rolled back,
  // so a write that fails part-way leaves nothing of itself behind (a rollback that fails in
  // turn is logged as a WARN event and the write's own error is returned). Values are checked
  // against the schema before the transaction begins: a Null only in a nullable column, any
  // other value of exactly the column's type (an Int never fills a Float column). Declared
  // table constraints are checked for each row before it is written. Reads take no lock and
  // see every write as soon as it is made.

  // Appends a row and returns its id (1 for the first row of a table; ids are never reused).
  // Columns not given are Null; names that are no column are ignored.
  Result<std::uint64_t> insert(std::string_view table, const ValueMap& values) const;
  // The same with `schema` as get_schema(table) answered the caller just before, so that a
  // caller that needed the schema itself does not have it read twice.
  Result<std::uint64_t> insert(std::string_view table, const Schema& schema,
                               const ValueMap& values) const;

  // The rows satisfying `condition`, ascending by row id, each holding every column in schema
  // order. An index narrows the candidates where one answers the condition; otherwise every
  // live row is read. Fails with QueryTimeout at a checkpoint past the deadline,
  // ResultTooLarge beyond `max_query_result_rows`, ConditionTooDeep from evaluation.
  Result<std::vector<Row>> select(std::string_view table, const Condition& condition) const;
  Result<std::vector<Row>> select_with_options(std::string_view table, const Condition& condition,
                                               const QueryOptions& options) const;
  // The rows `select` answers, as one block (row_block.hpp), with the same checks, errors and
  // events.
  Result<RowBlock> select_block(std::string_view table, const Condition& condition) const;
  // As select; with `columns`, each row keeps its id and, per listed name in list order, a
  // copy of its value of that name ("_id" and names it lacks add nothing).
  Result<std::vector<Row>> select_with_projection(
      std::string_view table, const Condition& condition,
      const std::optional<std::vector<std::string>>& columns) const;

  // Sets the named cells of every row satisfying `condition` and returns how many rows
  // changed. Each such row is locked first (LockConflict, nothing changed, when another live
  // transaction holds one) and read again under its lock; a row that no longer satisfies the
  // condition is left alone. ColumnNotFound, TypeMismatch or NullNotAllowed for a bad update
  // list before anything happens; QueryTimeout only before the transaction begins.
  Result<std::uint64_t> update(std::string_view table, const Condition& condition,
                               const ValueMap& updates) const;
  Result<std::uint64_t> update_with_options(std::string_view table, const Condition& condition,
                                            const ValueMap& updates,
                                            const QueryOptions& options) const;
  // Deletes every row satisfying `condition`, locked and read again as for update, and returns
  // how many rows went.
  Result<std::uint64_t> delete_rows(std::string_view table, const Condition& condition) const;
  Result<std::uint64_t> delete_rows_with_options(std::string_view table, const Condition& condition,
                                                 const QueryOptions& options) const;

  // The number of live rows.
  Result<std::uint64_t> row_count(std::string_view table) const;

  // ---- transactions -------------------------------------------------------------------------
  //
  // The steps the row operations are made of. A transaction is a unit of undo: its changes are
  // in place and visible at once, and `rollback` walks its undo log backwards to take them out
  // again. TransactionNotFound for an id the engine does not know (also one already committed
  // or rolled back), TransactionNotActive for one that is ending.

  std::uint64_t begin_transaction() const;
  // Releases the transaction's row locks and forgets it; its changes stay.
  Result<void> commit(std::uint64_t tx) const;
  // Undoes every change of the transaction, newest first, releases its locks and forgets it.
  // A step that fails does not stop the others: RollbackFailed then lists every failure.
  Result<void> rollback(std::uint64_t tx) const;

  // The writes of insert, update and delete_rows inside transaction `tx`, which must be
  // active. Each records its undo entries before it changes a row; a failure is returned at
  // once and what came before it stays until the transaction is rolled back.
  Result<std::uint64_t> tx_insert(std::uint64_t tx, std::string_view table,
                                  const ValueMap& values) const;
  Result<std::uint64_t> tx_update(std::uint64_t tx, std::string_view table,
                                  const Condition& condition, const ValueMap& updates) const;
  Result<std::uint64_t> tx_delete(std::uint64_t tx, std::string_view table,
                                  const Condition& condition) const;

  // The engine's transactions and row-lock table.
  TransactionManager& transactions() const;

  // ---- joins --------------------------------------------------------------------------------
  //
  // Every join reads both tables whole (table_a first) through `select` and pairs copies of
  // whole rows. The equi-joins are hash joins on the columns `on_a` and `on_b`: two rows meet
  // when both hold a value there (the name "_id" gives the row id as an Int) and the values
  // are equal with the same hash key, so Null meets Null, Int 1 never meets Float 1.0, and
  // neither NaN nor 0.0 against -0.0 meets anything. A join column no row holds is no error.

  // Pairs in table_a's order, then table_b's. Probes in parallel from 1000 rows of table_a,
  // with the same result. QueryTimeout at its checkpoints; a slow join is reported.
  Result<JoinedRows> join(std::string_view table_a, std::string_view table_b, std::string_view on_a,
                          std::string_view on_b) const;
  Result<JoinedRows> join_with_options(std::string_view table_a, std::string_view table_b,
                                       std::string_view on_a, std::string_view on_b,
                                       const QueryOptions& options) const;
  // The same join, its checkpoints and slow report, for callers that build their own rows from
  // the matches instead of copying whole rows into pairs.
  Result<JoinMatches> join_matches(std::string_view table_a, std::string_view table_b,
                                   std::string_view on_a, std::string_view on_b,
                                   const QueryOptions& options) const;
  // Every row of table_a, paired with each match or once with none; table_a's order.
  Result<LeftJoinedRows> left_join(std::string_view table_a, std::string_view table_b,
                                   std::string_view on_a, std::string_view on_b) const;
  // Every row of table_b, paired with each match or once with none; table_b's order.
  Result<RightJoinedRows> right_join(std::string_view table_a, std::string_view table_b,
                                     std::string_view on_a, std::string_view on_b) const;
  // The left join, then every row of table_b that matched nothing, paired with none.
  Result<FullJoinedRows> full_join(std::string_view table_a, std::string_view table_b,
                                   std::string_view on_a, std::string_view on_b) const;
  // Joins on every column name the two tables share; without one, the cross join.
  Result<JoinedRows> natural_join(std::string_view table_a, std::string_view table_b) const;
  // Every pair, table_a's order first. ResultTooLarge ("CROSS JOIN") above 1,000,000 pairs,
  // before any pair is built.
  Result<JoinedRows> cross_join(std::string_view table_a, std::string_view table_b) const;

  // ---- columnar select ----------------------------------------------------------------------

  // The rows satisfying `condition`, ascending by id. When every comparison names an integer
  // or float column and a literal of its kind (and options ask for it), whole columns are
  // compared into row bits and only the selected rows are read; a projection then keeps the
  // listed columns in table order. Anything else, or anything that stops that road, answers
  // through select_with_projection, with its result or error.
  Result<std::vector<Row>> select_columnar(std::string_view table, const Condition& condition,
                                           const ColumnarSelectOptions& options) const;
  // Whether the slab holds the table with a column of that name.
  bool has_columnar_data(std::string_view table, std::string_view column) const;
  // The live, non-Null-compared slots satisfying `condition`, or nothing when the condition
  // has a comparison the columns cannot answer (a float not-equal, at-most or at-least; a
  // literal that is neither Int nor Float, or not of its column's kind; a missing column).
  std::optional<SelectionBitmap> apply_slab_vectorized_filter(std::string_view table,
                                                              const Condition& condition) const;

  // ---- aggregates ---------------------------------------------------------------------------
  //
  // Over the rows satisfying `condition`. The folds of sum, avg, min and max run on the
  // data-parallel pool from 1000 rows; in order below that.

  Result<std::uint64_t> count(std::string_view table, const Condition& condition) const;
  // Rows whose value of `column` is not Null; ColumnNotFound for a name that is no column.
  Result<std::uint64_t> count_column(std::string_view table, std::string_view column,
                                     const Condition& condition) const;
  // The total of the column's Int (as floats) and Float values; other values add nothing.
  Result<double> sum(std::string_view table, std::string_view column,
                     const Condition& condition) const;
  // That total over the number of Int and Float values; nothing when there are none.
  Result<std::optional<double>> avg(std::string_view table, std::string_view column,
                                    const Condition& condition) const;
  // The least or greatest non-Null value by partial order; in order the first of equal or
  // incomparable values stays, on the pool the later one wins. Nothing when all are Null.
  Result<std::optional<Value>> min(std::string_view table, std::string_view column,
                                   const Condition& condition) const;
  Result<std::optional<Value>> max(std::string_view table, std::string_view column,
                                   const Condition& condition) const;

  // ---- frame --------------------------------------------------------------------------------

  // The monotonic clock of the store's environment, in nanoseconds.
  std::uint64_t now_nanos() const;
  // The deadline of an operation that started at `start_nanos` (`now_nanos`).
  Deadline deadline(std::uint64_t start_nanos, const QueryOptions& options) const;

  // Writes or removes a schema or index record; through the store's durable forms while the
  // durable switch is on. A store failure is StorageError with the store's message.
  Result<void> put_maybe_durable(std::string_view key, tensor_store::TensorData record) const;
  Result<void> delete_maybe_durable(std::string_view key) const;

  // The durable switch; off in a new engine.
  void set_durable(bool durable) const;
  bool durable() const;

  // Reports an insert that took longer than the slow-query threshold ("slow query detected").
  void log_slow_query(std::string_view table, std::string_view operation, std::uint64_t start_nanos,
                      std::uint64_t row_count) const;

  // The WARN event of every slow-operation report: emitted only when the milliseconds since
  // `start_nanos` exceed the threshold, with the fields `lead`, then `elapsed_ms` and
  // `threshold_ms`, then `tail`.
  void report_slow(std::string_view message, std::uint64_t start_nanos,
                   std::initializer_list<platform::log::Field> lead,
                   std::initializer_list<platform::log::Field> tail) const;

  // Tables created and not dropped by this engine (never below zero).
  std::uint64_t table_count() const;

  // The state all copies share; defined and used inside the component only.
  struct State;

 private:
  explicit RelationalEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // insert() from its check of the values on, `start_nanos` when it began.
  Result<std::uint64_t> insert_checked(std::string_view table, const Schema& schema,
                                       const ValueMap& values, std::uint64_t start_nanos) const;

  std::shared_ptr<State> state_;
};

// Milliseconds on the monotonic clock of `env` since `start_nanos`, truncated.
std::uint64_t elapsed_ms_since(platform::Env& env, std::uint64_t start_nanos);

}  // namespace quorvel::relational_engine

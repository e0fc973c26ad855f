#pragma once

// The state every copy of one RelationalEngine shares, and the names the engine's sources
// share. Internal to the component.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "relational_engine/lib.hpp"
#include "relational_engine/transaction.hpp"
#include "tensor_store/slabs/relational_slab.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::relational_engine {

inline constexpr std::string_view kLogTarget = "relational_engine";

// The field naming the kind of a schema or index record.
inline constexpr std::string_view kTypeField = "_type";

// A record field holding a text.
inline tensor_store::TensorValue text_value(std::string_view text) {
  return tensor_store::TensorValue::of_scalar(
      tensor_store::ScalarValue::of_string(std::string(text)));
}

// Key prefixes of the engine's records.
inline constexpr std::string_view kSchemaPrefix = "_meta:table:";
inline constexpr std::string_view kHashIndexPrefix = "_idx:";
inline constexpr std::string_view kBtreeIndexPrefix = "_btree:";

// The checkpoints at which queries compare the clock with their deadline; a QueryTimeout names
// the checkpoint it failed at.
namespace checkpoint {
inline constexpr std::string_view kSelect = "select";
inline constexpr std::string_view kSelectIndexLookup = "select (index lookup)";
inline constexpr std::string_view kSelectBeforeScan = "select (before scan)";
inline constexpr std::string_view kSelectAfterScan = "select (after scan)";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kJoin = "join";
inline constexpr std::string_view kJoinAfterTableA = "join (after table_a)";
inline constexpr std::string_view kJoinAfterTableB = "join (after table_b)";
inline constexpr std::string_view kJoinAfterHashBuild = "join (after hash build)";
}  // namespace checkpoint

// The messages of the slow-operation reports (RelationalEngine::report_slow).
namespace slow_report {
inline constexpr std::string_view kQuery = "slow query detected";
inline constexpr std::string_view kIndexedSelect = "slow query detected (indexed)";
inline constexpr std::string_view kScanSelect = "slow query detected (full scan)";
inline constexpr std::string_view kUpdate = "slow update detected";
inline constexpr std::string_view kDelete = "slow delete detected";
inline constexpr std::string_view kJoin = "slow join detected";
}  // namespace slow_report

// The row ids under one key of an ordered index, each once, in the order they were filed.
// Filing and removing an id cost the same however many ids the key holds: past a few ids each
// id's place is kept in a hash map, and a removed id leaves a hole in the list that is swept
// out once the holes outnumber the ids left.
class FiledIds {
 public:
  // False, and nothing changes, when `id` is held already.
  bool add(std::uint64_t id);
  // Takes `id` out; an id not held is no error.
  void remove(std::uint64_t id);
  bool empty() const { return ids_.size() == holes(); }
  // Appends the ids held to `out`, in filing order.
  void append_to(std::vector<std::uint64_t>& out) const;

 private:
  struct Places {
    absl::flat_hash_map<std::uint64_t, std::size_t> at;
    std::vector<bool> hole;
    std::size_t holes = 0;
  };
  std::size_t holes() const { return places_ ? places_->holes : 0; }
  void index_places();
  void sweep();

  std::vector<std::uint64_t> ids_;
  std::unique_ptr<Places> places_;  // only for lists too long to scan
};

struct RelationalEngine::State {
  State(tensor_store::TensorStore s, RelationalConfig c)
      : config(std::move(c)),
        store(std::move(s)),
        tx_manager(std::chrono::seconds(config.transaction_timeout_secs),
                   std::chrono::seconds(config.lock_timeout_secs), store.env()) {}

  tensor_store::RelationalSlab& slab() { return store.router().relational(); }

  const RelationalConfig config;
  tensor_store::TensorStore store;
  TransactionManager tx_manager;
  // Held exclusively by table and index creation and removal.
  std::shared_mutex schema_change;
  // Guard the read-modify-write of index entry records, by key.
  std::array<std::shared_mutex, 64> index_stripes;

  // The in-memory ordered indexes, by (table, column); `btree_loaded` names the maps that have
  // been built from their entry records.
  using BtreeMap = absl::btree_map<OrderedKey, FiledIds>;
  std::shared_mutex btree_lock;
  absl::flat_hash_map<std::pair<std::string, std::string>, BtreeMap> btrees;
  absl::flat_hash_set<std::pair<std::string, std::string>> btree_loaded;
  std::atomic<std::uint64_t> btree_count{0};
  std::atomic<std::uint64_t> table_count{0};
  std::atomic<bool> durable{false};
};

// ---- column filters shared by selects and folds --------------------------------------------

// The whole integer and float columns one filter read, each read once however many comparisons
// name it, so that its caller can fold a column the filter already holds without reading it
// again.
class ColumnReads {
 public:
  // The column read from `slab` on first asking, nullptr when the table has no column of that
  // name and kind. References stay valid while the reads live.
  const tensor_store::ColumnSlice<std::int64_t>* ints(const tensor_store::RelationalSlab& slab,
                                                      std::string_view table,
                                                      std::string_view column);
  const tensor_store::ColumnSlice<double>* floats(const tensor_store::RelationalSlab& slab,
                                                  std::string_view table, std::string_view column);
  // Hands over a read column, if one was read.
  std::optional<tensor_store::ColumnSlice<std::int64_t>> take_ints(std::string_view column);
  std::optional<tensor_store::ColumnSlice<double>> take_floats(std::string_view column);

 private:
  std::deque<std::pair<std::string, tensor_store::ColumnSlice<std::int64_t>>> ints_;
  std::deque<std::pair<std::string, tensor_store::ColumnSlice<double>>> floats_;
};

// RelationalEngine::apply_slab_vectorized_filter with its column reads left in `reads`.
std::optional<SelectionBitmap> slab_vectorized_filter(const tensor_store::RelationalSlab& slab,
                                                      std::string_view table,
                                                      const Condition& condition,
                                                      std::size_t max_depth, ColumnReads& reads);

// ---- row reading shared by the engine's sources -------------------------------------------

// The operation a result limit names when a select, or a table read for a join, exceeds it.
inline constexpr std::string_view kSelectOperation = "select";

RelationalError storage_error(const tensor_store::RelationalError& error);

// A stored row as the engine hands it out: id slot + 1, the schema's column names paired with
// the cells (Null for cells the row lacks).
Row row_from_cells(const Schema& schema, std::uint64_t slot,
                   std::vector<tensor_store::ColumnValue> cells);

// Points the payload of a packed Json cell (offset `word` and length `size` in `bytes`) at the
// text select shows for it: the compact text of the document read from the stored text (a
// stored text that does not parse is read, and reported, as select reads it). The compact
// text is appended to `bytes` when it differs.
void compact_json_payload(std::string& bytes, std::uint64_t& word, std::uint64_t& size);

// A select's steps before it scans the whole table: the deadline check "select (before scan)"
// and the DEBUG event "index miss: falling back to full table scan".
inline constexpr std::string_view kIndexMiss = "index miss: falling back to full table scan";
Result<void> before_full_scan(const Deadline& deadline, std::string_view table);

// The stored rows that may satisfy `condition`: those an index names when one answers it
// (`indexed`), else every live row. `slab_order` sorts the named rows by slot and drops
// repeats; otherwise they come in the index's order. With a deadline (select's), the select
// checkpoints are taken and a full scan emits the DEBUG event "index miss: falling back to full
// table scan".
// Where those rows are: the slots an index or the column filter names (`slots`), or every
// live row (nothing). The same checkpoints and events, except "select (after scan)", which
// the reader of the rows takes.
struct CandidateSlots {
  std::optional<std::vector<std::uint64_t>> slots;
  bool indexed = false;
};
Result<CandidateSlots> candidate_slots(const RelationalEngine& engine, std::string_view table,
                                       const Condition& condition, const Deadline* deadline,
                                       bool slab_order);
struct CandidateRows {
  std::vector<tensor_store::SlabRow> rows;
  bool indexed = false;
};
Result<CandidateRows> candidate_rows(const RelationalEngine& engine, std::string_view table,
                                     const Condition& condition, const Deadline* deadline,
                                     bool slab_order);

// The rows satisfying `condition` among the candidates, in the order fetched; the first
// evaluation error is returned.
Result<std::vector<Row>> matching_rows(const RelationalEngine& engine, std::string_view table,
                                       const Schema& schema, const Condition& condition);

// Drops the in-memory ordered maps of `table` and their keys from the budget, so that a table
// created again under the name starts from its own entry records.
void forget_btree_maps(RelationalEngine::State& state, std::string_view table);

}  // namespace quorvel::relational_engine

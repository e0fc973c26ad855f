// Joins of two tables: inner, left, right and full hash equi-joins, the natural join on shared
// column names, and the cross join.

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <oneapi/tbb/global_control.h>

#include "platform/parallel.hpp"
#include "relational_engine/column_value.hpp"
#include "relational_engine/engine_state.hpp"
#include "relational_engine/row_block.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;
using tensor_store::ColumnValue;

namespace {

constexpr std::string_view kCrossJoinOperation = "CROSS JOIN";
constexpr std::uint64_t kMaxCrossJoinPairs = 1'000'000;
// From this many rows of table_a the inner join probes on the data-parallel pool.
constexpr std::size_t kParallelProbeRows = 1000;
constexpr std::size_t kProbeChunk = 1024;

// A row's value of a join column: its own value of that name, else for "_id" its id (capped at
// the largest Int), made in `scratch`; nullptr when it has none.
const Value* join_value(const Row& row, std::string_view column, Value& scratch) {
  if (const Value* value = row.get(column)) return value;
  if (column != kRowIdColumn) return nullptr;
  const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  scratch = Value::of_int(static_cast<std::int64_t>(std::min(row.id, cap)));
  return &scratch;
}

// join_value over the rows of one table, which share one layout: the column's place in the
// first row is tried before a search.
class JoinColumn {
 public:
  JoinColumn(const std::vector<Row>& rows, std::string_view column) : rows_(rows), column_(column) {
    if (rows.empty()) return;
    const auto& values = rows.front().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i].first == column) {
        place_ = i;
        break;
      }
    }
  }

  std::size_t size() const { return rows_.size(); }

  // The join value of the row at `position`.
  const Value* of(std::size_t position, Value& scratch) const {
    const Row& row = rows_[position];
    // The first pair of the name only: an earlier one would be found by the search.
    if (place_ < row.values.size() && row.values[place_].first == column_ &&
        (place_ == 0 || row.values[place_ - 1].first != column_)) {
      return &row.values[place_].second;
    }
    return join_value(row, column_, scratch);
  }

 private:
  const std::vector<Row>& rows_;
  std::string_view column_;
  std::size_t place_ = static_cast<std::size_t>(-1);
};

// join_value over the rows of a column block, which hold every column of the schema: the cell
// under the column, else for "_id" the row's id.
class BlockColumn {
 public:
  BlockColumn(const ColumnBlock& block, std::string_view column) : block_(block) {
    const auto found = std::find(block.columns.begin(), block.columns.end(), column);
    if (found != block.columns.end()) {
      place_ = static_cast<std::size_t>(found - block.columns.begin());
    } else {
      by_id_ = column == kRowIdColumn;
    }
  }

  std::size_t size() const { return block_.row_count(); }

  // Ints, nearly every key, without a Value: true with the number when the join value is one.
  bool int_of(std::size_t position, std::int64_t& number) const {
    if (place_ != kNone) {
      const ColumnBlock::Cell cell = block_.cell(position, place_);
      number = static_cast<std::int64_t>(cell.word);
      return cell.kind == ColumnValue::Kind::Int;
    }
    if (!by_id_) return false;
    const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    number = static_cast<std::int64_t>(std::min(block_.id(position), cap));
    return true;
  }

  const Value* of(std::size_t position, Value& scratch) const {
    std::int64_t number = 0;
    if (int_of(position, number)) {
      scratch = Value::of_int(number);
      return &scratch;
    }
    if (place_ == kNone) return nullptr;
    scratch = block_.value(block_.cell(position, place_));
    return &scratch;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const ColumnBlock& block_;
  std::size_t place_ = kNone;
  bool by_id_ = false;
};

// The join value of `position` in `column`: Int when it is an Int (then in `number`), Other
// when it is another value (then in `value`), None when the row has none.
enum class KeyKind : std::uint8_t { None, Int, Other };
template <typename Column>
KeyKind key_of(const Column& column, std::size_t position, Value& scratch, std::int64_t& number,
               const Value*& value) {
  if constexpr (requires { column.int_of(position, number); }) {
    if (column.int_of(position, number)) return KeyKind::Int;
  }
  value = column.of(position, scratch);
  if (value == nullptr) return KeyKind::None;
  if (const auto* n = std::get_if<1>(&value->payload())) {
    number = *n;
    return KeyKind::Int;
  }
  return KeyKind::Other;
}

// The positions of `rows` by the hash key of their join value, ascending under each key; rows
// without a join value are not filed. An Int's key ("i:" and its decimal) is kept as the
// number: the same equality of keys, without writing out the text. Ints that fill most of
// their range are looked up by their offset from the least of them instead of hashed.
template <typename Column>
class HashTable {
 public:
  explicit HashTable(Column column) : column_(std::move(column)), next_(column_.size(), kNone) {
    // Filed from the last row up, so that each key's chain runs in ascending position.
    Value scratch;
    std::int64_t number = 0;
    const Value* value = nullptr;
    for (std::size_t i = column_.size(); i-- > 0;) {
      switch (key_of(column_, i, scratch, number, value)) {
        case KeyKind::Int:
          file(ints_, number, i);
          break;
        case KeyKind::Other:
          file(texts_, value->hash_key(), i);
          break;
        case KeyKind::None:
          break;
      }
    }
    make_dense();
  }

  // Calls `emit(position)` for every row whose join value is the Int `number`, in order.
  template <typename Emit>
  void matches_int(std::int64_t number, Emit&& emit) const {
    std::size_t position = kNone;
    if (!dense_.empty()) {
      const std::uint64_t offset =
          static_cast<std::uint64_t>(number) - static_cast<std::uint64_t>(dense_least_);
      if (offset >= dense_.size()) return;
      position = dense_[offset];
    } else {
      const auto found = ints_.find(number);
      if (found == ints_.end()) return;
      position = found->second;
    }
    // Ints of one key are equal numbers: every row filed there matches.
    for (; position != kNone; position = next_[position]) emit(position);
  }

  // Calls `emit(position)` for every row equal to `probe` on the join column, in order.
  template <typename Emit>
  void matches(const Value& probe, Emit&& emit) const {
    if (const auto* n = std::get_if<1>(&probe.payload())) return matches_int(*n, emit);
    const auto found = texts_.find(probe.hash_key());
    if (found == texts_.end()) return;
    Value scratch;
    for (std::size_t position = found->second; position != kNone; position = next_[position]) {
      const Value* value = column_.of(position, scratch);
      if (value != nullptr && *value == probe) emit(position);
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  template <typename Map, typename Key>
  void file(Map& map, Key&& key, std::size_t i) {
    auto [at, fresh] = map.try_emplace(std::forward<Key>(key), i);
    if (!fresh) {
      next_[i] = at->second;
      at->second = i;
    }
  }

  // Moves the Int keys into dense_ when their range is at most twice their count.
  void make_dense() {
    if (ints_.empty()) return;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    std::int64_t most = std::numeric_limits<std::int64_t>::min();
    for (const auto& [key, first] : ints_) {
      least = std::min(least, key);
      most = std::max(most, key);
    }
    const std::uint64_t span = static_cast<std::uint64_t>(most) - static_cast<std::uint64_t>(least);
    if (span >= 2 * ints_.size()) return;
    dense_.assign(span + 1, kNone);
    for (const auto& [key, first] : ints_)
      dense_[static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(least)] = first;
    dense_least_ = least;
    ints_ = {};
  }

  Column column_;
  absl::flat_hash_map<std::int64_t, std::size_t> ints_;
  std::vector<std::size_t> dense_;
  std::int64_t dense_least_ = 0;
  absl::flat_hash_map<std::string, std::size_t> texts_;
  std::vector<std::size_t> next_;
};

// The positions of the rows of table_b matching each row of `rows_a` in [begin, end), as
// (position in a, position in b) pairs in table_a's order, then table_b's.
using Matches = std::vector<std::pair<std::size_t, std::size_t>>;
template <typename Column>
Matches probe_rows(std::size_t begin, std::size_t end, const Column& on_a,
                   const HashTable<Column>& table_b) {
  Matches out;
  out.reserve(end - begin);
  Value scratch;
  std::int64_t number = 0;
  const Value* value = nullptr;
  std::size_t i = begin;
  auto emit = [&](std::size_t j) { out.emplace_back(i, j); };
  for (; i < end; ++i) {
    switch (key_of(on_a, i, scratch, number, value)) {
      case KeyKind::Int:
        table_b.matches_int(number, emit);
        break;
      case KeyKind::Other:
        table_b.matches(*value, emit);
        break;
      case KeyKind::None:
        break;
    }
  }
  return out;
}

// The pairs of matches [begin, end), built in place. A row of table_a meets its matches one
// after another, so the last of them takes the row itself and the others copies.
void pair_rows(std::vector<Row>& rows_a, const std::vector<Row>& rows_b, const Matches& matches,
               std::size_t begin, std::size_t end, JoinedRows& out) {
  for (std::size_t m = begin; m < end; ++m) {
    const auto [i, j] = matches[m];
    auto& [a, b] = out[m];
    if (m + 1 < matches.size() && matches[m + 1].first == i) {
      a = rows_a[i];
    } else {
      a = std::move(rows_a[i]);
    }
    b = rows_b[j];
  }
}

// A whole table as select(table, True) gives it, with select's spans, deadline checks, index-miss
// event and slow report, read straight from the slab without holding each row to the condition.
// Nothing when select itself must answer: under a result limit, which it enforces.
Result<std::optional<std::vector<Row>>> whole_table(const RelationalEngine& engine,
                                                    std::string_view table) {
  using Answer = std::optional<std::vector<Row>>;
  if (engine.config().max_query_result_rows) return Answer();
  // The spans select would log.
  log::Span span("select", kLogTarget, {{"table", table}});
  log::Span inner("select_with_options", kLogTarget, {{"table", table}});
  const std::uint64_t start = engine.now_nanos();
  const Deadline limit = engine.deadline(start, QueryOptions{});
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, engine.get_schema(table));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelect));
  QUORVEL_RETURN_IF_ERROR(before_full_scan(limit, table));
  auto stored = engine.store().router().relational().scan_all(table);
  if (!stored) return platform::fail(storage_error(stored.error()));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelectAfterScan));
  std::vector<Row> rows;
  rows.reserve(stored->size());
  for (tensor_store::SlabRow& row : *stored)
    rows.push_back(row_from_cells(schema, row.row_id, std::move(row.values)));
  engine.report_slow(slow_report::kScanSelect, start, {{"table", table}},
                     {{"row_count", rows.size()}});
  return Answer(std::move(rows));
}

Result<std::vector<Row>> all_rows(const RelationalEngine& engine, std::string_view table) {
  QUORVEL_ASSIGN_OR_RETURN(auto rows, whole_table(engine, table));
  if (rows) return std::move(*rows);
  return engine.select(table, Condition::true_());
}

// Gives each Json cell the text select shows for it, as select_block does. Cells are visited
// row by row, as select reads them.
void compact_json_cells(tensor_store::PackedColumns& packed) {
  std::vector<tensor_store::PackedColumns::Column*> texts;
  for (auto& column : packed.columns) {
    if (!column.sizes.empty()) texts.push_back(&column);
  }
  if (texts.empty()) return;
  for (std::size_t row = 0; row < packed.row_count(); ++row) {
    for (tensor_store::PackedColumns::Column* column : texts) {
      if (column->kinds[row] != ColumnValue::Kind::Json) continue;
      compact_json_payload(packed.bytes, column->words[row], column->sizes[row]);
    }
  }
}

// A whole table as select_block(table, True) gives it (its spans, checkpoints, events, result
// limit and slow report), read column by column.
Result<ColumnBlock> select_columns(const RelationalEngine& engine, std::string_view table) {
  log::Span outer("select", kLogTarget, {{"table", table}});
  log::Span span("select_with_options", kLogTarget, {{"table", table}});
  const std::uint64_t start = engine.now_nanos();
  const Deadline limit = engine.deadline(start, QueryOptions{});
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, engine.get_schema(table));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelect));
  ColumnBlock block;
  block.columns.reserve(schema.columns.size());
  for (const Column& column : schema.columns) block.columns.push_back(column.name);
  QUORVEL_ASSIGN_OR_RETURN(CandidateSlots where,
                           candidate_slots(engine, table, Condition::true_(), &limit, false));
  const auto& slab = engine.store().router().relational();
  // Slot order, as select orders rows by id; a slot named twice is read twice.
  if (where.slots) std::sort(where.slots->begin(), where.slots->end());
  auto packed = where.slots ? slab.pack_columns_by_indices(table, *where.slots)
                            : slab.pack_all_columns(table);
  if (!packed) return platform::fail(storage_error(packed.error()));
  if (!where.indexed) QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelectAfterScan));
  block.cells = std::move(*packed);
  compact_json_cells(block.cells);
  if (const auto& max = engine.config().max_query_result_rows; max && block.row_count() > *max) {
    return platform::fail(
        RelationalError::result_too_large(std::string(kSelectOperation), block.row_count(), *max));
  }
  engine.report_slow(where.indexed ? slow_report::kIndexedSelect : slow_report::kScanSelect, start,
                     {{"table", table}}, {{"row_count", block.row_count()}});
  return block;
}

// Probes `hashed` with every row of `probe` in order: `pair(i, j)` for each match of row i,
// `alone(i)` for a row that met nothing.
template <typename Pair, typename Alone>
void probe_outer(const std::vector<Row>& probe, std::string_view on,
                 const HashTable<JoinColumn>& hashed, Pair pair, Alone alone) {
  const JoinColumn column(probe, on);
  Value scratch;
  for (std::size_t i = 0; i < probe.size(); ++i) {
    bool matched = false;
    if (const Value* value = column.of(i, scratch)) {
      hashed.matches(*value, [&](std::size_t j) {
        pair(i, j);
        matched = true;
      });
    }
    if (!matched) alone(i);
  }
}

struct BothTables {
  std::vector<Row> a;
  std::vector<Row> b;
};

// Both schemas read (the first error returned), then both tables selected whole, a first.
Result<BothTables> read_both(const RelationalEngine& engine, std::string_view table_a,
                             std::string_view table_b) {
  QUORVEL_RETURN_IF_ERROR(engine.get_schema(table_a));
  QUORVEL_RETURN_IF_ERROR(engine.get_schema(table_b));
  BothTables rows;
  QUORVEL_ASSIGN_OR_RETURN(rows.a, engine.select(table_a, Condition::true_()));
  QUORVEL_ASSIGN_OR_RETURN(rows.b, engine.select(table_b, Condition::true_()));
  return rows;
}

// Every row of `column`'s table probed against `hashed`, as (position, match) pairs in the
// probe's order, then the match's. Each chunk finds its own matches; laid out in chunk order
// they are the matches of the one-thread probe.
template <typename Column>
Matches probe_all(const Column& column, const HashTable<Column>& hashed) {
  const std::size_t rows = column.size();
  const std::size_t chunks = rows < kParallelProbeRows ? 1 : (rows + kProbeChunk - 1) / kProbeChunk;
  const std::size_t chunk = (rows + chunks - 1) / chunks;
  // With the pool held to one thread the chunks would only be copied together afterwards.
  const bool one_thread = oneapi::tbb::global_control::active_value(
                              oneapi::tbb::global_control::max_allowed_parallelism) <= 1;
  if (chunks == 1 || one_thread) return probe_rows(0, rows, column, hashed);
  std::vector<Matches> parts = platform::parallel::map_indexed(chunks, [&](std::size_t c) {
    return probe_rows(c * chunk, std::min(rows, (c + 1) * chunk), column, hashed);
  });
  std::size_t total = 0;
  for (const Matches& part : parts) total += part.size();
  Matches all;
  all.reserve(total);
  for (const Matches& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The inner join's steps, checkpoints and slow report over both tables as `read` gives them
// (rows or blocks), joined on the columns `Column` reads from them. `Joined` holds the two
// tables and the pairs, in that order.
template <typename Column, typename Joined, typename Read>
Result<Joined> match_tables(const RelationalEngine& engine, std::string_view table_a,
                            std::string_view table_b, std::string_view on_a, std::string_view on_b,
                            const QueryOptions& options, Read read) {
  log::Span span("join_matches", kLogTarget,
                 {{"table_a", table_a}, {"table_b", table_b}, {"on_a", on_a}, {"on_b", on_b}});
  const std::uint64_t start = engine.now_nanos();
  const Deadline limit = engine.deadline(start, options);
  QUORVEL_RETURN_IF_ERROR(engine.get_schema(table_a));
  QUORVEL_RETURN_IF_ERROR(engine.get_schema(table_b));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoin));
  Joined joined;
  auto& [side_a, side_b, pairs] = joined;
  QUORVEL_ASSIGN_OR_RETURN(side_a, read(table_a));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterTableA));
  QUORVEL_ASSIGN_OR_RETURN(side_b, read(table_b));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterTableB));
  const HashTable hashed(Column(side_b, on_b));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterHashBuild));
  pairs = probe_all(Column(side_a, on_a), hashed);
  engine.report_slow(slow_report::kJoin, start, {{"table_a", table_a}, {"table_b", table_b}},
                     {{"result_count", pairs.size()}});
  return joined;
}

}  // namespace

Result<JoinedRows> RelationalEngine::join(std::string_view table_a, std::string_view table_b,
                                          std::string_view on_a, std::string_view on_b) const {
  log::Span span("join", kLogTarget,
                 {{"table_a", table_a}, {"table_b", table_b}, {"on_a", on_a}, {"on_b", on_b}});
  return join_with_options(table_a, table_b, on_a, on_b, QueryOptions{});
}

Result<JoinedRows> RelationalEngine::join_with_options(std::string_view table_a,
                                                       std::string_view table_b,
                                                       std::string_view on_a, std::string_view on_b,
                                                       const QueryOptions& options) const {
  log::Span span("join_with_options", kLogTarget,
                 {{"table_a", table_a}, {"table_b", table_b}, {"on_a", on_a}, {"on_b", on_b}});
  QUORVEL_ASSIGN_OR_RETURN(JoinMatches joined, join_matches(table_a, table_b, on_a, on_b, options));
  // Pairs are built in place, in runs that end where a row of table_a does, so that each run
  // alone knows the last pair of each of its rows.
  const auto& matches = joined.pairs;
  std::vector<std::size_t> starts = {0};
  while (starts.back() < matches.size()) {
    std::size_t end = std::min(matches.size(), starts.back() + kProbeChunk);
    while (end < matches.size() && matches[end].first == matches[end - 1].first) ++end;
    starts.push_back(end);
  }
  JoinedRows pairs(matches.size());
  platform::parallel::for_each_index(starts.size() - 1, [&](std::size_t c) {
    pair_rows(joined.rows_a, joined.rows_b, matches, starts[c], starts[c + 1], pairs);
  });
  return pairs;
}

Result<JoinMatches> RelationalEngine::join_matches(std::string_view table_a,
                                                   std::string_view table_b, std::string_view on_a,
                                                   std::string_view on_b,
                                                   const QueryOptions& options) const {
  return match_tables<JoinColumn, JoinMatches>(
      *this, table_a, table_b, on_a, on_b, options,
      [this](std::string_view table) { return all_rows(*this, table); });
}

Result<JoinColumns> join_match_columns(const RelationalEngine& engine, std::string_view table_a,
                                       std::string_view table_b, std::string_view on_a,
                                       std::string_view on_b, const QueryOptions& options) {
  return match_tables<BlockColumn, JoinColumns>(
      engine, table_a, table_b, on_a, on_b, options,
      [&engine](std::string_view table) { return select_columns(engine, table); });
}

Result<LeftJoinedRows> RelationalEngine::left_join(std::string_view table_a,
                                                   std::string_view table_b, std::string_view on_a,
                                                   std::string_view on_b) const {
  log::Span span("left_join", kLogTarget,
                 {{"table_a", table_a}, {"table_b", table_b}, {"on_a", on_a}, {"on_b", on_b}});
  QUORVEL_ASSIGN_OR_RETURN(const BothTables rows, read_both(*this, table_a, table_b));
  const HashTable hashed(JoinColumn(rows.b, on_b));
  LeftJoinedRows pairs;
  pairs.reserve(rows.a.size());
  probe_outer(
      rows.a, on_a, hashed,
      [&](std::size_t i, std::size_t j) { pairs.emplace_back(rows.a[i], rows.b[j]); },
      [&](std::size_t i) { pairs.emplace_back(rows.a[i], std::nullopt); });
  return pairs;
}

Result<RightJoinedRows> RelationalEngine::right_join(std::string_view table_a,
                                                     std::string_view table_b,
                                                     std::string_view on_a,
                                                     std::string_view on_b) const {
  log::Span span("right_join", kLogTarget,
                 {{"table_a", table_a}, {"table_b", table_b}, {"on_a", on_a}, {"on_b", on_b}});
  QUORVEL_ASSIGN_OR_RETURN(const BothTables rows, read_both(*this, table_a, table_b));
  const HashTable hashed(JoinColumn(rows.a, on_a));
  RightJoinedRows pairs;
  pairs.reserve(rows.b.size());
  probe_outer(
      rows.b, on_b, hashed,
      [&](std::size_t j, std::size_t i) { pairs.emplace_back(rows.a[i], rows.b[j]); },
      [&](std::size_t j) { pairs.emplace_back(std::nullopt, rows.b[j]); });
  return pairs;
}

Result<FullJoinedRows> RelationalEngine::full_join(std::string_view table_a,
                                                   std::string_view table_b, std::string_view on_a,
                                                   std::string_view on_b) const {
  log::Span span("full_join", kLogTarget,
                 {{"table_a", table_a}, {"table_b", table_b}, {"on_a", on_a}, {"on_b", on_b}});
  QUORVEL_ASSIGN_OR_RETURN(const BothTables rows, read_both(*this, table_a, table_b));
  const HashTable hashed(JoinColumn(rows.b, on_b));
  FullJoinedRows pairs;
  pairs.reserve(rows.a.size() + rows.b.size());
  std::vector<bool> b_matched(rows.b.size(), false);
  probe_outer(
      rows.a, on_a, hashed,
      [&](std::size_t i, std::size_t j) {
        pairs.emplace_back(rows.a[i], rows.b[j]);
        b_matched[j] = true;
      },
      [&](std::size_t i) { pairs.emplace_back(rows.a[i], std::nullopt); });
  for (std::size_t j = 0; j < rows.b.size(); ++j) {
    if (!b_matched[j]) pairs.emplace_back(std::nullopt, rows.b[j]);
  }
  return pairs;
}

Result<JoinedRows> RelationalEngine::natural_join(std::string_view table_a,
                                                  std::string_view table_b) const {
  log::Span span("natural_join", kLogTarget, {{"table_a", table_a}, {"table_b", table_b}});
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema_a, get_schema(table_a));
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema_b, get_schema(table_b));
  absl::flat_hash_set<std::string_view> names_b;
  for (const Column& column : schema_b.columns) names_b.insert(column.name);
  std::vector<std::string> shared;
  for (const Column& column : schema_a.columns) {
    if (names_b.contains(column.name) &&
        std::find(shared.begin(), shared.end(), column.name) == shared.end())
      shared.push_back(column.name);
  }
  if (shared.empty()) return cross_join(table_a, table_b);

  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows_a, select(table_a, Condition::true_()));
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows_b, select(table_b, Condition::true_()));
  // A composite key: each shared column's hash key and a NUL; a column the row lacks adds
  // nothing.
  auto key_of = [&](const Row& row) {
    std::string key;
    for (const std::string& column : shared) {
      if (const Value* value = row.get(column)) {
        key += value->hash_key();
        key.push_back('\0');
      }
    }
    return key;
  };
  absl::flat_hash_map<std::string, std::vector<std::size_t>> filed;
  filed.reserve(rows_b.size());
  for (std::size_t j = 0; j < rows_b.size(); ++j) filed[key_of(rows_b[j])].push_back(j);

  JoinedRows pairs;
  for (const Row& row : rows_a) {
    if (!std::all_of(shared.begin(), shared.end(),
                     [&](const std::string& c) { return row.get(c) != nullptr; }))
      continue;
    auto found = filed.find(key_of(row));
    if (found == filed.end()) continue;
    for (std::size_t j : found->second) {
      const Row& other = rows_b[j];
      const bool same = std::all_of(shared.begin(), shared.end(), [&](const std::string& c) {
        const Value* x = row.get(c);
        const Value* y = other.get(c);
        return (x == nullptr && y == nullptr) || (x != nullptr && y != nullptr && *x == *y);
      });
      if (same) pairs.emplace_back(row, other);
    }
  }
  return pairs;
}

Result<JoinedRows> RelationalEngine::cross_join(std::string_view table_a,
                                                std::string_view table_b) const {
  log::Span span("cross_join", kLogTarget, {{"table_a", table_a}, {"table_b", table_b}});
  QUORVEL_ASSIGN_OR_RETURN(const BothTables rows, read_both(*this, table_a, table_b));
  const std::uint64_t a = rows.a.size();
  const std::uint64_t b = rows.b.size();
  const std::uint64_t size =
      a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? UINT64_MAX : a * b;
  if (size > kMaxCrossJoinPairs) {
    return platform::fail(RelationalError::result_too_large(std::string(kCrossJoinOperation), size,
                                                            kMaxCrossJoinPairs));
  }
  JoinedRows pairs;
  pairs.reserve(size);
  for (const Row& x : rows.a) {
    for (const Row& y : rows.b) pairs.emplace_back(x, y);
  }
  return pairs;
}

}  // namespace quorvel::relational_engine

// Joins of two tables: inner, left, right and full hash equi-joins, the natural join on shared
// column names, and the cross join.

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "platform/parallel.hpp"
#include "relational_engine/engine_state.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;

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
  JoinColumn(const std::vector<Row>& rows, std::string_view column) : column_(column) {
    if (rows.empty()) return;
    const auto& values = rows.front().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i].first == column) {
        place_ = i;
        break;
      }
    }
  }

  const Value* of(const Row& row, Value& scratch) const {
    // The first pair of the name only: an earlier one would be found by the search.
    if (place_ < row.values.size() && row.values[place_].first == column_ &&
        (place_ == 0 || row.values[place_ - 1].first != column_)) {
      return &row.values[place_].second;
    }
    return join_value(row, column_, scratch);
  }

 private:
  std::string_view column_;
  std::size_t place_ = static_cast<std::size_t>(-1);
};

// The positions of `rows` by the hash key of their join value, ascending under each key; rows
// without a join value are not filed. An Int's key ("i:" and its decimal) is kept as the
// number: the same equality of keys, without writing out the text.
class HashTable {
 public:
  HashTable(const std::vector<Row>& rows, std::string_view column)
      : rows_(rows), column_(rows, column), next_(rows.size(), kNone) {
    // Filed from the last row up, so that each key's chain runs in ascending position.
    Value scratch;
    for (std::size_t i = rows.size(); i-- > 0;) {
      if (const Value* value = column_.of(rows[i], scratch)) {
        if (const auto* n = std::get_if<1>(&value->payload())) {
          file(ints_, *n, i);
        } else {
          file(texts_, value->hash_key(), i);
        }
      }
    }
  }

  // Calls `emit(position)` for every row equal to `probe` on the join column, in order.
  template <typename Emit>
  void matches(const Value& probe, Emit&& emit) const {
    std::size_t position = kNone;
    if (const auto* n = std::get_if<1>(&probe.payload())) {
      // Ints of one key are equal numbers: every row filed there matches.
      const auto found = ints_.find(*n);
      if (found == ints_.end()) return;
      for (position = found->second; position != kNone; position = next_[position]) {
        emit(position);
      }
      return;
    }
    const auto found = texts_.find(probe.hash_key());
    if (found == texts_.end()) return;
    Value scratch;
    for (position = found->second; position != kNone; position = next_[position]) {
      const Value* value = column_.of(rows_[position], scratch);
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

  const std::vector<Row>& rows_;
  JoinColumn column_;
  absl::flat_hash_map<std::int64_t, std::size_t> ints_;
  absl::flat_hash_map<std::string, std::size_t> texts_;
  std::vector<std::size_t> next_;
};

// The positions of the rows of table_b matching each row of `rows_a` in [begin, end), as
// (position in a, position in b) pairs in table_a's order, then table_b's.
using Matches = std::vector<std::pair<std::size_t, std::size_t>>;
Matches probe_rows(const std::vector<Row>& rows_a, std::size_t begin, std::size_t end,
                   const JoinColumn& on_a, const HashTable& table_b) {
  Matches out;
  Value scratch;
  for (std::size_t i = begin; i < end; ++i) {
    const Value* value = on_a.of(rows_a[i], scratch);
    if (value == nullptr) continue;
    table_b.matches(*value, [&](std::size_t j) { out.emplace_back(i, j); });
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

// Probes `hashed` with every row of `probe` in order: `pair(i, j)` for each match of row i,
// `alone(i)` for a row that met nothing.
template <typename Pair, typename Alone>
void probe_outer(const std::vector<Row>& probe, std::string_view on, const HashTable& hashed,
                 Pair pair, Alone alone) {
  const JoinColumn column(probe, on);
  Value scratch;
  for (std::size_t i = 0; i < probe.size(); ++i) {
    bool matched = false;
    if (const Value* value = column.of(probe[i], scratch)) {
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
  log::Span span("join_matches", kLogTarget,
                 {{"table_a", table_a}, {"table_b", table_b}, {"on_a", on_a}, {"on_b", on_b}});
  const std::uint64_t start = now_nanos();
  const Deadline limit = deadline(start, options);
  QUORVEL_RETURN_IF_ERROR(get_schema(table_a));
  QUORVEL_RETURN_IF_ERROR(get_schema(table_b));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoin));
  JoinMatches joined;
  QUORVEL_ASSIGN_OR_RETURN(joined.rows_a, all_rows(*this, table_a));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterTableA));
  QUORVEL_ASSIGN_OR_RETURN(joined.rows_b, all_rows(*this, table_b));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterTableB));
  const auto& rows_a = joined.rows_a;
  const HashTable hashed(joined.rows_b, on_b);
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterHashBuild));

  // Each chunk of table_a finds its own matches; laid out in chunk order they are the matches
  // of the one-thread probe.
  const std::size_t chunks =
      rows_a.size() < kParallelProbeRows ? 1 : (rows_a.size() + kProbeChunk - 1) / kProbeChunk;
  const std::size_t chunk = (rows_a.size() + chunks - 1) / chunks;
  const JoinColumn column_a(rows_a, on_a);
  std::vector<Matches> parts = platform::parallel::map_indexed(chunks, [&](std::size_t c) {
    return probe_rows(rows_a, c * chunk, std::min(rows_a.size(), (c + 1) * chunk), column_a,
                      hashed);
  });
  std::size_t total = 0;
  for (const Matches& part : parts) total += part.size();
  joined.pairs.reserve(total);
  for (const Matches& part : parts)
    joined.pairs.insert(joined.pairs.end(), part.begin(), part.end());
  report_slow(slow_report::kJoin, start, {{"table_a", table_a}, {"table_b", table_b}},
              {{"result_count", joined.pairs.size()}});
  return joined;
}

Result<LeftJoinedRows> RelationalEngine::left_join(std::string_view table_a,
                                                   std::string_view table_b, std::string_view on_a,
                                                   std::string_view on_b) const {
  log::Span span("left_join", kLogTarget,
                 {{"table_a", table_a}, {"table_b", table_b}, {"on_a", on_a}, {"on_b", on_b}});
  QUORVEL_ASSIGN_OR_RETURN(const BothTables rows, read_both(*this, table_a, table_b));
  const HashTable hashed(rows.b, on_b);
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
  const HashTable hashed(rows.a, on_a);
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
  const HashTable hashed(rows.b, on_b);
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

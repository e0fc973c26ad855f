// Joins of two tables: inner, left, right and full hash equi-joins, the natural join on shared
// column names, and the cross join.

#include <algorithm>
#include <limits>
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

// The hash key of a value, with an Int's key ("i:" and its decimal) kept as the number: the
// same equality of keys, without writing out the text.
using JoinKey = std::variant<std::int64_t, std::string>;
JoinKey join_key(const Value& value) {
  if (const auto n = value.as_int()) return *n;
  return value.hash_key();
}

// The positions of `rows` by the hash key of their join value, ascending under each key; rows
// without a join value are not filed.
class HashTable {
 public:
  HashTable(const std::vector<Row>& rows, std::string_view column)
      : rows_(rows), column_(column), next_(rows.size(), kNone) {
    first_.reserve(rows.size());
    // Filed from the last row up, so that each key's chain runs in ascending position.
    Value scratch;
    for (std::size_t i = rows.size(); i-- > 0;) {
      if (const Value* value = join_value(rows[i], column, scratch)) {
        auto [at, fresh] = first_.try_emplace(join_key(*value), i);
        if (!fresh) {
          next_[i] = at->second;
          at->second = i;
        }
      }
    }
  }

  // Calls `emit(position)` for every row equal to `probe` on the join column, in order.
  template <typename Emit>
  void matches(const Value& probe, Emit&& emit) const {
    auto found = first_.find(join_key(probe));
    if (found == first_.end()) return;
    Value scratch;
    for (std::size_t position = found->second; position != kNone; position = next_[position]) {
      const Value* value = join_value(rows_[position], column_, scratch);
      if (value != nullptr && *value == probe) emit(position);
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::vector<Row>& rows_;
  std::string_view column_;
  absl::flat_hash_map<JoinKey, std::size_t> first_;
  std::vector<std::size_t> next_;
};

// The rows of table_b matching each row of `rows_a`, as (position in a, position in b) pairs in
// table_a's order, then table_b's.
void probe_rows(const std::vector<Row>& rows_a, std::size_t begin, std::size_t end,
                std::string_view on_a, const HashTable& table_b, const std::vector<Row>& rows_b,
                JoinedRows& out) {
  Value scratch;
  for (std::size_t i = begin; i < end; ++i) {
    const Value* value = join_value(rows_a[i], on_a, scratch);
    if (value == nullptr) continue;
    table_b.matches(*value, [&](std::size_t j) { out.emplace_back(rows_a[i], rows_b[j]); });
  }
}

// Probes `hashed` with every row of `probe` in order: `pair(i, j)` for each match of row i,
// `alone(i)` for a row that met nothing.
template <typename Pair, typename Alone>
void probe_outer(const std::vector<Row>& probe, std::string_view on, const HashTable& hashed,
                 Pair pair, Alone alone) {
  Value scratch;
  for (std::size_t i = 0; i < probe.size(); ++i) {
    bool matched = false;
    if (const Value* value = join_value(probe[i], on, scratch)) {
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
  const std::uint64_t start = now_nanos();
  const Deadline limit = deadline(start, options);
  QUORVEL_RETURN_IF_ERROR(get_schema(table_a));
  QUORVEL_RETURN_IF_ERROR(get_schema(table_b));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoin));
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows_a, select(table_a, Condition::true_()));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterTableA));
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows_b, select(table_b, Condition::true_()));
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterTableB));
  const HashTable hashed(rows_b, on_b);
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kJoinAfterHashBuild));

  JoinedRows pairs;
  pairs.reserve(std::min(rows_a.size(), rows_b.size()));
  if (rows_a.size() < kParallelProbeRows) {
    probe_rows(rows_a, 0, rows_a.size(), on_a, hashed, rows_b, pairs);
  } else {
    // Each chunk of table_a yields its own pairs; joined in chunk order they are the pairs of
    // the one-thread probe.
    const std::size_t chunks = (rows_a.size() + kProbeChunk - 1) / kProbeChunk;
    auto parts = platform::parallel::map_indexed(chunks, [&](std::size_t c) {
      JoinedRows part;
      probe_rows(rows_a, c * kProbeChunk, std::min(rows_a.size(), (c + 1) * kProbeChunk), on_a,
                 hashed, rows_b, part);
      return part;
    });
    for (JoinedRows& part : parts) std::move(part.begin(), part.end(), std::back_inserter(pairs));
  }
  report_slow(slow_report::kJoin, start, {{"table_a", table_a}, {"table_b", table_b}},
              {{"result_count", pairs.size()}});
  return pairs;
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

// Counts, sums, averages, minima and maxima over the rows that satisfy a condition.

#include <algorithm>

#include "platform/parallel.hpp"
#include "relational_engine/engine_state.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;

namespace {

// From this many rows the folds run on the data-parallel pool, in contiguous runs.
constexpr std::size_t kParallelFoldRows = 1000;
constexpr std::size_t kFoldRun = 4096;

// A numeric total and how many numeric values made it.
struct Total {
  double sum = 0.0;
  std::uint64_t count = 0;
};

Total total_of(const std::vector<Row>& rows, std::size_t begin, std::size_t end,
               std::string_view column) {
  Total total;
  for (std::size_t i = begin; i < end; ++i) {
    const Value* value = rows[i].get(column);
    if (value == nullptr) continue;
    if (const auto n = value->kind() == Value::Kind::Int ? value->as_int() : std::nullopt) {
      total.sum += static_cast<double>(*n);
      ++total.count;
    } else if (const auto x = value->as_float()) {
      total.sum += *x;
      ++total.count;
    }
  }
  return total;
}

Total total(const std::vector<Row>& rows, std::string_view column) {
  if (rows.size() < kParallelFoldRows) return total_of(rows, 0, rows.size(), column);
  return platform::parallel::chunked_map_reduce(
      rows.size(), kFoldRun, Total{},
      [&](std::size_t begin, std::size_t end) { return total_of(rows, begin, end, column); },
      [](Total a, Total b) { return Total{a.sum + b.sum, a.count + b.count}; });
}

// The least (`want` less) or greatest (`want` greater) value. In order, a value replaces the
// result only when it orders `want` against it, so the first of equal or incomparable values
// stays; on the pool a value replaces it unless the result orders `want` against the value,
// so the later one wins.
std::optional<Value> extreme(const std::vector<Row>& rows, std::string_view column,
                             std::partial_ordering want) {
  auto fold = [&](std::size_t begin, std::size_t end, bool later_wins) {
    const Value* best = nullptr;
    for (std::size_t i = begin; i < end; ++i) {
      const Value* value = rows[i].get(column);
      if (value == nullptr || value->is_null()) continue;
      if (best == nullptr || (later_wins ? best->partial_cmp_value(*value) != want
                                         : value->partial_cmp_value(*best) == want)) {
        best = value;
      }
    }
    return best;
  };
  const Value* best = nullptr;
  if (rows.size() < kParallelFoldRows) {
    best = fold(0, rows.size(), false);
  } else {
    best = platform::parallel::chunked_map_reduce(
        rows.size(), kFoldRun, static_cast<const Value*>(nullptr),
        [&](std::size_t begin, std::size_t end) { return fold(begin, end, true); },
        [&](const Value* earlier, const Value* later) {
          if (earlier == nullptr) return later;
          if (later == nullptr) return earlier;
          return earlier->partial_cmp_value(*later) == want ? earlier : later;
        });
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace

Result<std::uint64_t> RelationalEngine::count(std::string_view table,
                                              const Condition& condition) const {
  log::Span span("count", kLogTarget, {{"table", table}});
  if (condition.kind() == Condition::Kind::True) return row_count(table);
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows,
                           matching_rows(*this, table, schema, condition));
  return rows.size();
}

Result<std::uint64_t> RelationalEngine::count_column(std::string_view table,
                                                     std::string_view column,
                                                     const Condition& condition) const {
  log::Span span("count_column", kLogTarget, {{"table", table}, {"column", column}});
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  const Column* found = schema.find_column(column);
  if (found == nullptr)
    return platform::fail(RelationalError::column_not_found(std::string(column)));
  if (condition.kind() == Condition::Kind::True) {
    auto rows = state_->slab().scan_all(table);
    if (!rows) return platform::fail(storage_error(rows.error()));
    const std::size_t position = static_cast<std::size_t>(found - schema.columns.data());
    return static_cast<std::uint64_t>(std::count_if(rows->begin(), rows->end(), [&](const auto& r) {
      return position < r.values.size() && !r.values[position].is_null();
    }));
  }
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows,
                           matching_rows(*this, table, schema, condition));
  return static_cast<std::uint64_t>(std::count_if(rows.begin(), rows.end(), [&](const Row& r) {
    const Value* value = r.get(column);
    return value != nullptr && !value->is_null();
  }));
}

Result<double> RelationalEngine::sum(std::string_view table, std::string_view column,
                                     const Condition& condition) const {
  log::Span span("sum", kLogTarget, {{"table", table}, {"column", column}});
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows, select(table, condition));
  return total(rows, column).sum;
}

Result<std::optional<double>> RelationalEngine::avg(std::string_view table, std::string_view column,
                                                    const Condition& condition) const {
  log::Span span("avg", kLogTarget, {{"table", table}, {"column", column}});
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows, select(table, condition));
  const Total t = total(rows, column);
  if (t.count == 0) return std::optional<double>();
  return std::optional<double>(t.sum / static_cast<double>(t.count));
}

Result<std::optional<Value>> RelationalEngine::min(std::string_view table, std::string_view column,
                                                   const Condition& condition) const {
  log::Span span("min", kLogTarget, {{"table", table}, {"column", column}});
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows, select(table, condition));
  return extreme(rows, column, std::partial_ordering::less);
}

Result<std::optional<Value>> RelationalEngine::max(std::string_view table, std::string_view column,
                                                   const Condition& condition) const {
  log::Span span("max", kLogTarget, {{"table", table}, {"column", column}});
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows, select(table, condition));
  return extreme(rows, column, std::partial_ordering::greater);
}

}  // namespace quorvel::relational_engine

// Counts, sums, averages, minima and maxima over the rows that satisfy a condition.

#include <algorithm>
#include <bit>

#include "platform/clock.hpp"
#include "platform/parallel.hpp"
#include "relational_engine/engine_state.hpp"
#include "relational_engine/simd.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;

namespace {

// From this many rows the folds run on the data-parallel pool, in contiguous runs.
constexpr std::size_t kParallelFoldRows = 1000;
constexpr std::size_t kFoldRun = 4096;

// A value's number for sums and averages: Int as the nearest float, Float as it is.
std::optional<double> number_of(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto n = value->as_int()) return static_cast<double>(*n);
  return value->as_float();
}
std::optional<double> number_of(const std::int64_t* n) {
  return n ? std::optional<double>(static_cast<double>(*n)) : std::nullopt;
}
std::optional<double> number_of(const double* x) {
  return x ? std::optional<double>(*x) : std::nullopt;
}

// The partial order of the values of one kind, as Value::partial_cmp_value orders them.
std::partial_ordering order(const Value& a, const Value& b) { return a.partial_cmp_value(b); }
std::partial_ordering order(std::int64_t a, std::int64_t b) { return a <=> b; }
std::partial_ordering order(double a, double b) { return a <=> b; }

Value to_value(const Value& v) { return v; }
Value to_value(std::int64_t n) { return Value::of_int(n); }
Value to_value(double x) { return Value::of_float(x); }

// A numeric total and how many numeric values made it.
struct Total {
  double sum = 0.0;
  std::uint64_t count = 0;
};

// The folds walk n rows through `each(begin, end, f)`, which calls f with each of the rows
// [begin, end) in order: a pointer to the row's value, nullptr when it has none or a Null.

// The total of the numbers among the values.
template <typename T, typename Each>
Total total_over(std::size_t n, Each each) {
  auto run = [&](std::size_t begin, std::size_t end) {
    Total total;
    each(begin, end, [&](const T* value) {
      if (const std::optional<double> x = number_of(value)) {
        total.sum += *x;
        ++total.count;
      }
    });
    return total;
  };
  if (n < kParallelFoldRows) return run(0, n);
  return platform::parallel::chunked_map_reduce(n, kFoldRun, Total{}, run, [](Total a, Total b) {
    return Total{a.sum + b.sum, a.count + b.count};
  });
}

// The least (`want` less) or greatest (`want` greater) value. In order a value replaces the
// result only when it orders `want` against it, so the first of equal or incomparable values
// stays; on the pool a value replaces it unless the result orders `want` against the value, so
// the later one wins, within runs and between them.
template <typename T, typename Each>
const T* extreme_over(std::size_t n, Each each, std::partial_ordering want) {
  auto run = [&](std::size_t begin, std::size_t end, bool later_wins) {
    const T* best = nullptr;
    each(begin, end, [&](const T* value) {
      if (value == nullptr) return;
      if (best == nullptr ||
          (later_wins ? order(*best, *value) != want : order(*value, *best) == want)) {
        best = value;
      }
    });
    return best;
  };
  if (n < kParallelFoldRows) return run(0, n, false);
  return platform::parallel::chunked_map_reduce(
      n, kFoldRun, static_cast<const T*>(nullptr),
      [&](std::size_t begin, std::size_t end) { return run(begin, end, true); },
      [&](const T* earlier, const T* later) {
        if (earlier == nullptr) return later;
        if (later == nullptr) return earlier;
        return order(*earlier, *later) == want ? earlier : later;
      });
}

// ---- the row road: the rows of a select --------------------------------------------------

struct SelectedRows {
  using value_type = Value;
  const std::vector<Row>& rows;
  std::string_view column;

  std::size_t size() const { return rows.size(); }
  template <typename F>
  void each(std::size_t begin, std::size_t end, F f) const {
    for (std::size_t i = begin; i < end; ++i) {
      const Value* value = rows[i].get(column);
      f(value != nullptr && !value->is_null() ? value : nullptr);
    }
  }
};

// ---- the column road ---------------------------------------------------------------------
//
// Where the column is an integer or float column of the slab and the condition is True or one
// the column filters answer, the folds read the column's cells at the selected slots instead of
// building rows: the same rows, in the same (slot, hence id) order, with the same values, split
// into the same runs.

template <typename T>
struct ColumnRows {
  using value_type = T;
  tensor_store::ColumnSlice<T> column;
  std::vector<std::uint64_t> selected;  // one bit per slot
  std::vector<std::uint64_t> before;    // selected rows before each word

  std::size_t size() const {
    return before.empty() ? 0 : before.back() + std::popcount(selected.back());
  }
  template <typename F>
  void each(std::size_t begin, std::size_t end, F f) const {
    std::size_t w = static_cast<std::size_t>(std::upper_bound(before.begin(), before.end(), begin) -
                                             before.begin());
    if (w == 0) return;
    std::size_t index = before[--w];
    for (; w < selected.size() && index < end; ++w) {
      const std::uint64_t nulls = w < column.null_words.size() ? column.null_words[w] : 0;
      for (std::uint64_t bits = selected[w]; bits != 0 && index < end; bits &= bits - 1, ++index) {
        if (index < begin) continue;
        const int bit = std::countr_zero(bits);
        f(((nulls >> bit) & 1) != 0 ? nullptr : &column.cells[w * 64 + bit]);
      }
    }
  }
};

using AnyColumnRows = std::variant<ColumnRows<std::int64_t>, ColumnRows<double>>;

// The column's cells at the selected slots. The bitmap is masked with the column's own live
// bits, so a slot deleted or added between the two reads is never folded.
template <typename T>
ColumnRows<T> column_rows(tensor_store::ColumnSlice<T> column,
                          std::optional<std::vector<std::uint64_t>> selected) {
  std::vector<std::uint64_t> words = column.live_words;
  words.resize((column.cells.size() + 63) / 64, 0);
  if (selected) {
    for (std::size_t w = 0; w < words.size(); ++w)
      words[w] &= w < selected->size() ? (*selected)[w] : 0;
  }
  std::vector<std::uint64_t> before(words.size());
  std::uint64_t count = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    before[w] = count;
    count += std::popcount(words[w]);
  }
  return ColumnRows<T>{std::move(column), std::move(words), std::move(before)};
}

// The rows a select would give, read from the column; nothing when only the select can say.
// The select's own refusals stay with it: a table without a readable schema, a result limit
// the rows could pass, and the rows an index names. Like the select's scan, the road takes the
// select's deadline checks and emits its index-miss event; `start` is for its slow report.
Result<std::optional<AnyColumnRows>> fold_by_column(const RelationalEngine& engine,
                                                    std::string_view table, std::string_view column,
                                                    const Condition& condition,
                                                    std::uint64_t start) {
  using Answer = std::optional<AnyColumnRows>;
  if (engine.config().max_query_result_rows || !engine.get_schema(table)) return Answer();
  auto& slab = engine.store().router().relational();
  auto ints = slab.get_int_column(table, column);
  std::optional<tensor_store::ColumnSlice<double>> floats;
  if (!ints) {
    auto read = slab.get_float_column(table, column);
    if (!read) return Answer();
    floats = std::move(*read);
  }
  const Deadline limit = engine.deadline(start, QueryOptions{});
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelect));
  QUORVEL_ASSIGN_OR_RETURN(const auto ids, engine.try_index_lookup(table, condition));
  if (ids) return Answer();
  QUORVEL_RETURN_IF_ERROR(before_full_scan(limit, table));
  std::optional<std::vector<std::uint64_t>> selected;
  if (condition.kind() != Condition::Kind::True) {
    auto bitmap = engine.apply_slab_vectorized_filter(table, condition);
    if (!bitmap) return Answer();
    selected = std::move(bitmap->words);
  }
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelectAfterScan));
  if (ints) return Answer(column_rows<std::int64_t>(std::move(*ints), std::move(selected)));
  return Answer(column_rows<double>(std::move(*floats), std::move(selected)));
}

template <typename Rows>
Total total_of(const Rows& rows) {
  return total_over<typename Rows::value_type>(
      rows.size(), [&](std::size_t begin, std::size_t end, auto f) { rows.each(begin, end, f); });
}

template <typename Rows>
std::optional<Value> extreme_of(const Rows& rows, std::partial_ordering want) {
  const auto* best = extreme_over<typename Rows::value_type>(
      rows.size(), [&](std::size_t begin, std::size_t end, auto f) { rows.each(begin, end, f); },
      want);
  if (best == nullptr) return std::nullopt;
  return to_value(*best);
}

}  // namespace

namespace {

// The fold of the column road when it answers, else of the select's rows. The column road
// reports a slow fold as the select's scan would.
template <typename Fold>
auto fold(const RelationalEngine& engine, std::string_view table, std::string_view column,
          const Condition& condition, Fold fold_rows)
    -> Result<decltype(fold_rows(std::declval<SelectedRows>()))> {
  const std::uint64_t start = platform::clock::monotonic_nanos();
  QUORVEL_ASSIGN_OR_RETURN(auto by_column, fold_by_column(engine, table, column, condition, start));
  if (by_column) {
    auto folded = std::visit(fold_rows, *by_column);
    const std::size_t row_count = std::visit([](const auto& r) { return r.size(); }, *by_column);
    engine.report_slow(slow_report::kScanSelect, start, {{"table", table}},
                       {{"row_count", row_count}});
    return folded;
  }
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<Row> rows, engine.select(table, condition));
  return fold_rows(SelectedRows{rows, column});
}

Result<Total> total(const RelationalEngine& engine, std::string_view table, std::string_view column,
                    const Condition& condition) {
  return fold(engine, table, column, condition, [](const auto& r) { return total_of(r); });
}

Result<std::optional<Value>> extreme(const RelationalEngine& engine, std::string_view table,
                                     std::string_view column, const Condition& condition,
                                     std::partial_ordering want) {
  return fold(engine, table, column, condition, [&](const auto& r) { return extreme_of(r, want); });
}

}  // namespace

Result<std::uint64_t> RelationalEngine::count(std::string_view table,
                                              const Condition& condition) const {
  log::Span span("count", kLogTarget, {{"table", table}});
  if (condition.kind() == Condition::Kind::True) return row_count(table);
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  // The rows the column filters select are the rows the condition holds for.
  if (auto bitmap = apply_slab_vectorized_filter(table, condition)) {
    std::uint64_t selected = 0;
    for (std::uint64_t word : bitmap->words) selected += std::popcount(word);
    return selected;
  }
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
  QUORVEL_ASSIGN_OR_RETURN(const Total t, total(*this, table, column, condition));
  return t.sum;
}

Result<std::optional<double>> RelationalEngine::avg(std::string_view table, std::string_view column,
                                                    const Condition& condition) const {
  log::Span span("avg", kLogTarget, {{"table", table}, {"column", column}});
  QUORVEL_ASSIGN_OR_RETURN(const Total t, total(*this, table, column, condition));
  if (t.count == 0) return std::optional<double>();
  return std::optional<double>(t.sum / static_cast<double>(t.count));
}

Result<std::optional<Value>> RelationalEngine::min(std::string_view table, std::string_view column,
                                                   const Condition& condition) const {
  log::Span span("min", kLogTarget, {{"table", table}, {"column", column}});
  return extreme(*this, table, column, condition, std::partial_ordering::less);
}

Result<std::optional<Value>> RelationalEngine::max(std::string_view table, std::string_view column,
                                                   const Condition& condition) const {
  log::Span span("max", kLogTarget, {{"table", table}, {"column", column}});
  return extreme(*this, table, column, condition, std::partial_ordering::greater);
}

}  // namespace quorvel::relational_engine

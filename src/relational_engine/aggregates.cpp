// Counts, sums, averages, minima and maxima over the rows that satisfy a condition.

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <type_traits>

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

// The partial order of the values of one kind, as Value::partial_cmp_value orders them.
std::partial_ordering order(const Value& a, const Value& b) { return a.partial_cmp_value(b); }
std::partial_ordering order(std::int64_t a, std::int64_t b) { return a <=> b; }
std::partial_ordering order(double a, double b) { return a <=> b; }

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
  // A column the filter read is folded from that read; any other is read after the filter's
  // reads are freed, so the road holds one copy of a column at a time.
  const auto stored = slab.get_schema(table);
  if (!stored) return Answer();
  const auto found = std::find_if(stored->columns.begin(), stored->columns.end(),
                                  [&](const auto& c) { return c.name == column; });
  using tensor_store::SlabColumnType;
  if (found == stored->columns.end() ||
      (found->column_type != SlabColumnType::Int && found->column_type != SlabColumnType::Float)) {
    return Answer();
  }
  const Deadline limit = engine.deadline(start, QueryOptions{});
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelect));
  QUORVEL_ASSIGN_OR_RETURN(const auto ids, engine.try_index_lookup(table, condition));
  if (ids) return Answer();
  QUORVEL_RETURN_IF_ERROR(before_full_scan(limit, table));
  std::optional<std::vector<std::uint64_t>> selected;
  Answer rows;
  {
    ColumnReads reads;
    if (condition.kind() != Condition::Kind::True) {
      auto bitmap = slab_vectorized_filter(slab, table, condition,
                                           engine.config().max_condition_depth, reads);
      if (!bitmap) return Answer();
      selected = std::move(bitmap->words);
    }
    if (found->column_type == SlabColumnType::Int) {
      if (auto read = reads.take_ints(column))
        rows = column_rows<std::int64_t>(std::move(*read), std::move(selected));
    } else if (auto read = reads.take_floats(column)) {
      rows = column_rows<double>(std::move(*read), std::move(selected));
    }
  }
  if (!rows && found->column_type == SlabColumnType::Int) {
    auto read = slab.get_int_column(table, column);
    if (!read) return Answer();
    rows = column_rows<std::int64_t>(std::move(*read), std::move(selected));
  } else if (!rows) {
    auto read = slab.get_float_column(table, column);
    if (!read) return Answer();
    rows = column_rows<double>(std::move(*read), std::move(selected));
  }
  QUORVEL_RETURN_IF_ERROR(limit.check(checkpoint::kSelectAfterScan));
  return rows;
}

// ---- the column road's folds ---------------------------------------------------------------
//
// The same runs of kFoldRun rows as the generic folds, but each run's values are first packed
// into a buffer (nulls dropped), where plain loops over one type replace the per-row calls.

// Packs the values of rows [begin, end) that are not Null into `out`, which must have room
// for end - begin + 64 values; returns how many there were.
template <typename T>
std::size_t pack_run(const ColumnRows<T>& rows, std::size_t begin, std::size_t end, T* out) {
  const auto& before = rows.before;
  std::size_t w = static_cast<std::size_t>(std::upper_bound(before.begin(), before.end(), begin) -
                                           before.begin()) -
                  1;
  std::size_t index = before[w];
  std::size_t packed = 0;
  const T* cells = rows.column.cells.data();
  const auto& nulls = rows.column.null_words;
  for (; w < rows.selected.size() && index < end; ++w) {
    std::uint64_t bits = rows.selected[w];
    if (bits == 0) continue;
    // The run may start or end inside this word: drop the rows before `begin`, keep only the
    // rows before `end`.
    for (; index < begin; ++index) bits &= bits - 1;
    const std::size_t count = static_cast<std::size_t>(std::popcount(bits));
    if (index + count > end) {
      std::uint64_t kept = 0;
      for (std::size_t left = end - index; left > 0; --left) {
        kept |= bits & (~bits + 1);
        bits &= bits - 1;
      }
      bits = kept;
    }
    index += count;
    const std::uint64_t values = bits & ~(w < nulls.size() ? nulls[w] : 0);
    if constexpr (std::is_same_v<T, std::int64_t>) {
      packed += simd::pack_i64(cells + w * 64, values, out + packed);
    } else {
      packed += simd::pack_f64(cells + w * 64, values, out + packed);
    }
  }
  return packed;
}

// Room for one run's packed values and the packing's slack.
constexpr std::size_t kRunRoom = kFoldRun + 64;

// The values of rows [begin, end) that are not Null: straight from the column when those rows
// are whole words of slots without Nulls, else packed into `buffer` (kRunRoom values).
template <typename T>
std::span<const T> run_values(const ColumnRows<T>& rows, std::size_t begin, std::size_t end,
                              T* buffer) {
  const auto& before = rows.before;
  const std::size_t w = static_cast<std::size_t>(
      std::upper_bound(before.begin(), before.end(), begin) - before.begin() - 1);
  const std::size_t n = end - begin;
  const std::size_t words = (n + 63) / 64;
  const auto& nulls = rows.column.null_words;
  bool whole = before[w] == begin && w + words <= rows.selected.size();
  for (std::size_t k = 0; whole && k < words; ++k) {
    const std::size_t bits = k + 1 < words || n % 64 == 0 ? 64 : n % 64;
    const std::uint64_t want = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    const std::uint64_t null = w + k < nulls.size() ? nulls[w + k] : 0;
    whole = (rows.selected[w + k] & ~null & want) == want;
  }
  if (whole) return {rows.column.cells.data() + w * 64, n};
  return {buffer, pack_run(rows, begin, end, buffer)};
}

// The in-order double total of packed integers. When no partial sum can pass 2^53 in
// magnitude every addition is exact, so the integer total converted once is the same double.
Total int_total(const std::int64_t* values, std::size_t n) {
  const simd::IntSummary summary = simd::summarise_i64({values, n});
  const std::int64_t bound = n == 0 ? 0 : (std::int64_t{1} << 53) / static_cast<std::int64_t>(n);
  Total total{0.0, n};
  if (summary.low >= -bound && summary.high <= bound) {
    total.sum = static_cast<double>(static_cast<std::int64_t>(summary.sum));
  } else {
    for (std::size_t i = 0; i < n; ++i) total.sum += static_cast<double>(values[i]);
  }
  return total;
}

// Float runs are summed side by side, a step of every run of a group at a time as long as all
// have values, then the rest of each alone. Each run's additions stay in row order; only the
// additions of different runs overlap.
constexpr std::size_t kGroupRuns = 8;

template <typename T>
std::array<Total, kGroupRuns> group_totals(const ColumnRows<T>& rows, std::size_t begin,
                                           std::size_t end) {
  thread_local std::vector<T> buffer;
  std::array<Total, kGroupRuns> totals{};
  if constexpr (std::is_same_v<T, std::int64_t>) {
    buffer.resize(kRunRoom);
    for (std::size_t r = 0; begin + r * kFoldRun < end; ++r) {
      const std::size_t from = begin + r * kFoldRun;
      const auto values = run_values(rows, from, std::min(end, from + kFoldRun), buffer.data());
      totals[r] = int_total(values.data(), values.size());
    }
  } else {
    buffer.resize(kRunRoom * kGroupRuns);
    std::array<std::span<const double>, kGroupRuns> runs{};
    std::size_t shortest = kFoldRun;
    for (std::size_t r = 0; r < kGroupRuns; ++r) {
      const std::size_t from = begin + r * kFoldRun;
      if (from < end) {
        runs[r] =
            run_values(rows, from, std::min(end, from + kFoldRun), buffer.data() + r * kRunRoom);
      }
      totals[r].count = runs[r].size();
      shortest = std::min(shortest, runs[r].size());
    }
    double sums[kGroupRuns] = {};
    for (std::size_t i = 0; i < shortest; ++i) {
      for (std::size_t r = 0; r < kGroupRuns; ++r) sums[r] += runs[r][i];
    }
    for (std::size_t r = 0; r < kGroupRuns; ++r) {
      for (std::size_t i = shortest; i < runs[r].size(); ++i) sums[r] += runs[r][i];
      totals[r].sum = sums[r];
    }
  }
  return totals;
}

template <typename T>
Total total_of(const ColumnRows<T>& rows) {
  const std::size_t n = rows.size();
  if (n < kParallelFoldRows) return group_totals(rows, 0, n)[0];
  const std::size_t group = kFoldRun * kGroupRuns;
  return platform::parallel::chunked_map_reduce(
      n, group, Total{},
      [&](std::size_t begin, std::size_t end) { return group_totals(rows, begin, end); },
      [&](Total total, const std::array<Total, kGroupRuns>& runs) {
        for (const Total& run : runs) total = Total{total.sum + run.sum, total.count + run.count};
        return total;
      });
}

Total total_of(const SelectedRows& rows) {
  return total_over<Value>(
      rows.size(), [&](std::size_t begin, std::size_t end, auto f) { rows.each(begin, end, f); });
}

// The result of extreme_over's pool fold over one run of packed values. Integers have no
// incomparable values and equal ones are alike. Among floats without NaN the later of equal
// values wins, so the answer is the last value equal to the least (greatest); a run holding a
// NaN takes the row-by-row rule.
template <typename T>
std::optional<T> run_extreme(const T* values, std::size_t n, std::partial_ordering want) {
  if (n == 0) return std::nullopt;
  const bool less = want == std::partial_ordering::less;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    const simd::IntSummary summary = simd::summarise_i64({values, n});
    return less ? summary.low : summary.high;
  } else {
    const simd::FloatExtreme extreme = simd::extreme_f64({values, n}, less);
    if (!extreme.unordered) {
      std::size_t last = n;
      while (values[--last] != extreme.best) {
      }
      return values[last];
    }
    const double* found = values;
    for (std::size_t i = 1; i < n; ++i) {
      if (order(*found, values[i]) != want) found = values + i;
    }
    return *found;
  }
}

template <typename T>
std::optional<Value> extreme_of(const ColumnRows<T>& rows, std::partial_ordering want) {
  const std::size_t n = rows.size();
  if (n < kParallelFoldRows) {
    const T* best = extreme_over<T>(
        n, [&](std::size_t begin, std::size_t end, auto f) { rows.each(begin, end, f); }, want);
    if (best == nullptr) return std::nullopt;
    return to_value(*best);
  }
  const auto best = platform::parallel::chunked_map_reduce(
      n, kFoldRun, std::optional<T>(),
      [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<T> buffer;
        buffer.resize(kRunRoom);
        const auto values = run_values(rows, begin, end, buffer.data());
        return run_extreme(values.data(), values.size(), want);
      },
      [&](const std::optional<T>& earlier, const std::optional<T>& later) {
        if (!earlier) return later;
        if (!later) return earlier;
        return order(*earlier, *later) == want ? earlier : later;
      });
  if (!best) return std::nullopt;
  return to_value(*best);
}

std::optional<Value> extreme_of(const SelectedRows& rows, std::partial_ordering want) {
  const Value* best = extreme_over<Value>(
      rows.size(), [&](std::size_t begin, std::size_t end, auto f) { rows.each(begin, end, f); },
      want);
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace

namespace {

// The fold of the column road when it answers, else of the select's rows. The column road
// reports a slow fold as the select's scan would.
template <typename Fold>
auto fold(const RelationalEngine& engine, std::string_view table, std::string_view column,
          const Condition& condition, Fold fold_rows)
    -> Result<decltype(fold_rows(std::declval<SelectedRows>()))> {
  const std::uint64_t start = engine.now_nanos();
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

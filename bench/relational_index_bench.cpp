// Index maintenance and lookups on the relational engine's write and read paths: every insert
// asks which columns are indexed and files the row in each index; an equality select asks the
// index for its candidates. The ordered-index and delete cases run the same work over a column
// with few values and over a unique one: their times should differ by a constant, not grow with
// the number of rows that share a value.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "relational_engine/column_value.hpp"
#include "relational_engine/lib.hpp"

namespace {

using quorvel::relational_engine::Column;
using quorvel::relational_engine::ColumnType;
using quorvel::relational_engine::Condition;
using quorvel::relational_engine::RelationalEngine;
using quorvel::relational_engine::Schema;
using quorvel::relational_engine::Value;
using quorvel::relational_engine::ValueMap;

constexpr std::int64_t kRows = 1'000'000;

std::vector<Value> row(std::int64_t i) {
  return {Value::of_int(i), Value::of_string("user" + std::to_string(i) + "@example.com"),
          Value::of_int(i % 100)};
}

// What an insert does to the indexes: one row into the slab, then its id into every index.
void insert(const RelationalEngine& engine, std::int64_t i) {
  const auto values = row(i);
  std::vector<quorvel::tensor_store::ColumnValue> cells;
  for (const Value& v : values) cells.push_back(quorvel::relational_engine::to_column_value(v));
  const std::uint64_t id =
      engine.store().router().relational().insert("users", std::move(cells)).value() + 1;
  for (const std::string& column : engine.get_indexed_columns("users")) {
    const Value& value = column == "id" ? values[0] : values[1];
    (void)engine.index_add("users", column, value, id);
  }
}

RelationalEngine engine_with_indexes() {
  auto engine = RelationalEngine::with_store(quorvel::tensor_store::TensorStore());
  (void)engine.create_table("users", Schema{{Column{"id", ColumnType::Int, false},
                                             Column{"email", ColumnType::String, false},
                                             Column{"age", ColumnType::Int, true}},
                                            {}});
  (void)engine.create_index("users", "id");
  (void)engine.create_index("users", "email");
  return engine;
}

void BM_InsertWithTwoHashIndexes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = engine_with_indexes();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kRows; ++i) insert(engine, i);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertWithTwoHashIndexes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PointLookupThroughHashIndex(benchmark::State& state) {
  static const RelationalEngine engine = [] {
    auto e = engine_with_indexes();
    for (std::int64_t i = 0; i < kRows; ++i) insert(e, i);
    return e;
  }();
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto condition =
        Condition::eq("email", row(static_cast<std::int64_t>((i++ * 7919) % kRows))[1]);
    auto ids = engine.try_index_lookup("users", condition);
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_PointLookupThroughHashIndex);

// A table t(k, c) whose rows are k = i, c = i % `values` (every row its own value when
// `values` is 0), with an ordered index on `column` and, when `hash` is set, a hash index too.
RelationalEngine engine_for(std::string_view column, bool hash) {
  auto engine = RelationalEngine::with_store(quorvel::tensor_store::TensorStore());
  (void)engine.create_table(
      "t", Schema{{Column{"k", ColumnType::Int, false}, Column{"c", ColumnType::Int, false}}, {}});
  // Nothing creates an ordered index but its record: one put where a statement would be.
  (void)engine.store().put("_btree:t:" + std::string(column), {});
  if (hash) (void)engine.create_index("t", column);
  return engine;
}

void fill(const RelationalEngine& engine, std::int64_t rows, std::int64_t values) {
  for (std::int64_t i = 0; i < rows; ++i) {
    (void)engine.insert(
        "t", ValueMap{{"k", Value::of_int(i)}, {"c", Value::of_int(values == 0 ? i : i % values)}});
  }
}

// Argument: the number of values of the indexed column, 0 for a unique column.
void BM_InsertWithOrderedIndex(benchmark::State& state) {
  const auto rows = static_cast<std::int64_t>(quorvel::bench::env_or("QUORVEL_INDEX_ROWS", kRows));
  const std::int64_t values = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = engine_for(values == 0 ? "k" : "c", false);
    state.ResumeTiming();
    fill(engine, rows, values);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_InsertWithOrderedIndex)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One DELETE taking N rows out of hash and ordered indexes: all N rows of one value of a
// two-value column (`one_value`), against N rows of N values of a unique column. Argument: N.
void BM_DeleteRows(benchmark::State& state, bool one_value) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = engine_for(one_value ? "c" : "k", true);
    fill(engine, 2 * n, one_value ? 2 : 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine.delete_rows("t", one_value
                                                         ? Condition::eq("c", Value::of_int(0))
                                                         : Condition::lt("k", Value::of_int(n))));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_CAPTURE(BM_DeleteRows, OfOneValue, true)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeleteRows, OfUniqueValues, false)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The relational engine's main road at a million rows: single-row inserts (each its own
// transaction), equality selects answered by a hash index, range selects by a full scan and by
// an ordered index, and an update of 1% of the rows found through an index.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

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
constexpr std::int64_t kOnePercent = kRows / 100;

ValueMap row(std::int64_t i) {
  return {{"id", Value::of_int(i)},
          {"name", Value::of_string("user" + std::to_string(i))},
          {"grp", Value::of_int(i % 100)},
          {"score", Value::of_float(static_cast<double>(i) * 0.5)}};
}

enum Setup { kPlain = 0, kIndexed = 1, kPrimaryKey = 2 };

// Table t. Indexed adds a hash index on id and marks an ordered index on id, as a loaded
// store may hold one (no operation creates one), which every write then keeps. Primary key
// declares id the primary key, checked on every insert through a hash index on id.
RelationalEngine engine_with_table(Setup setup) {
  auto engine = RelationalEngine::with_store(quorvel::tensor_store::TensorStore());
  std::vector<quorvel::relational_engine::Constraint> constraints;
  if (setup == kPrimaryKey)
    constraints.push_back(quorvel::relational_engine::PrimaryKeyConstraint{"pk", {"id"}});
  (void)engine.create_table(
      "t", Schema{{Column{"id", ColumnType::Int, false}, Column{"name", ColumnType::String, true},
                   Column{"grp", ColumnType::Int, true}, Column{"score", ColumnType::Float, true}},
                  std::move(constraints)});
  if (setup != kPlain) (void)engine.create_index("t", "id");
  if (setup == kIndexed)
    (void)engine.store().put("_btree:t:id", quorvel::tensor_store::TensorData());
  return engine;
}

const RelationalEngine& loaded() {
  static const RelationalEngine engine = [] {
    auto e = engine_with_table(kIndexed);
    for (std::int64_t i = 0; i < kRows; ++i) (void)e.insert("t", row(i));
    return e;
  }();
  return engine;
}

void BM_InsertMillionRows(benchmark::State& state) {
  const auto setup = static_cast<Setup>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = engine_with_table(setup);
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kRows; ++i) benchmark::DoNotOptimize(engine.insert("t", row(i)));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertMillionRows)
    ->ArgName("setup")
    ->Arg(kPlain)
    ->Arg(kIndexed)
    ->Arg(kPrimaryKey)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_SelectIndexedEquality(benchmark::State& state) {
  const RelationalEngine& engine = loaded();
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto id = static_cast<std::int64_t>((i++ * 7919) % kRows);
    benchmark::DoNotOptimize(engine.select("t", Condition::eq("id", Value::of_int(id))));
  }
}
BENCHMARK(BM_SelectIndexedEquality);

// score < 5,000.0 over 1,000,000 rows (no index on score): 1% of the table selected.
void BM_SelectRangeFullScan(benchmark::State& state) {
  const RelationalEngine& engine = loaded();
  for (auto _ : state) {
    auto rows = engine.select("t", Condition::lt("score", Value::of_float(kOnePercent * 0.5)));
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SelectRangeFullScan)->Unit(benchmark::kMillisecond);

// id < 10,000 through the ordered index: the same 1%.
void BM_SelectRangeOrderedIndex(benchmark::State& state) {
  const RelationalEngine& engine = loaded();
  for (auto _ : state) {
    auto rows = engine.select("t", Condition::lt("id", Value::of_int(kOnePercent)));
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SelectRangeOrderedIndex)->Unit(benchmark::kMillisecond);

// 10,000 rows (1%) found through the ordered index on id, each locked, read again and written.
void BM_UpdateOnePercentByIndex(benchmark::State& state) {
  const RelationalEngine& engine = loaded();
  double score = 0;
  for (auto _ : state) {
    auto updated = engine.update("t", Condition::lt("id", Value::of_int(kOnePercent)),
                                 {{"score", Value::of_float(score += 1)}});
    benchmark::DoNotOptimize(updated);
  }
  state.SetItemsProcessed(state.iterations() * kOnePercent);
}
BENCHMARK(BM_UpdateOnePercentByIndex)->Unit(benchmark::kMillisecond);

}  // namespace

// Hash-index maintenance and lookups on the relational engine's write and read paths: every
// insert asks which columns are indexed and files the row in each index; an equality select
// asks the index for its candidates.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "relational_engine/column_value.hpp"
#include "relational_engine/lib.hpp"

namespace {

using quorvel::relational_engine::Column;
using quorvel::relational_engine::ColumnType;
using quorvel::relational_engine::Condition;
using quorvel::relational_engine::RelationalEngine;
using quorvel::relational_engine::Schema;
using quorvel::relational_engine::Value;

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

}  // namespace

// The relational slab on the relational engine's hot paths: appending rows, and handing a
// whole column to the vectorised filters.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tensor_store/slabs/relational_slab.hpp"

namespace {

using quorvel::tensor_store::ColumnDef;
using quorvel::tensor_store::ColumnValue;
using quorvel::tensor_store::RelationalSlab;
using quorvel::tensor_store::SlabColumnType;
using quorvel::tensor_store::TableSchema;

constexpr std::int64_t kRows = 1'000'000;

TableSchema four_columns() {
  return TableSchema{{ColumnDef::make("id", SlabColumnType::Int, false),
                      ColumnDef::make("score", SlabColumnType::Float, true),
                      ColumnDef::make("name", SlabColumnType::String, true),
                      ColumnDef::make("active", SlabColumnType::Bool, true)},
                     std::nullopt};
}

std::vector<ColumnValue> row(std::int64_t i) {
  return {ColumnValue::of_int(i),
          i % 10 == 0 ? ColumnValue::of_null() : ColumnValue::of_float(i * 0.25),
          ColumnValue::of_string("user"), ColumnValue::of_bool(i % 2 == 0)};
}

void fill(RelationalSlab& slab) {
  (void)slab.create_table("t", four_columns());
  for (std::int64_t i = 0; i < kRows; ++i) (void)slab.insert("t", row(i));
}

// One million rows of four columns into a new table, building each row's values as a caller
// would.
void BM_InsertMillionRows(benchmark::State& state) {
  for (auto _ : state) {
    RelationalSlab slab;
    fill(slab);
    benchmark::DoNotOptimize(slab.row_count("t"));
    state.PauseTiming();
    slab.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertMillionRows)->Unit(benchmark::kMillisecond);

struct Filled {
  RelationalSlab slab;
  Filled() { fill(slab); }
};

Filled& filled() {
  static Filled instance;
  return instance;
}

// A whole integer column of one million cells with its live and null words.
void BM_ReadIntColumn(benchmark::State& state) {
  RelationalSlab& slab = filled().slab;
  for (auto _ : state) benchmark::DoNotOptimize(slab.get_int_column("t", "id"));
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * kRows * sizeof(std::int64_t));
}
BENCHMARK(BM_ReadIntColumn)->Unit(benchmark::kMicrosecond);

void BM_ReadFloatColumn(benchmark::State& state) {
  RelationalSlab& slab = filled().slab;
  for (auto _ : state) benchmark::DoNotOptimize(slab.get_float_column("t", "score"));
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * kRows * sizeof(double));
}
BENCHMARK(BM_ReadFloatColumn)->Unit(benchmark::kMicrosecond);

// Every live row of the table, materialised as values.
void BM_ScanAll(benchmark::State& state) {
  RelationalSlab& slab = filled().slab;
  for (auto _ : state) benchmark::DoNotOptimize(slab.scan_all("t"));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanAll)->Unit(benchmark::kMillisecond);

}  // namespace

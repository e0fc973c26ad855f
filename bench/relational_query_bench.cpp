// Relational queries at scale: a column filter over a million integers (the kernel alone, the
// slab filter with its column read, and the whole columnar select), a hash join of a million by
// a hundred thousand rows, and each aggregate over a million rows on one thread and on the
// pool, without a condition and under one selecting about half the rows.
// bench/relational_peers.py runs the same work in peer engines and prints the ratios.
//
// Data, shared with the peer script: table big(k Int, v Int, x Float) with rows i = 0..999999
// holding k = i % 100000, v = (i * 7919) % 1000003 and x = v / 8.0; table small(k Int, w Int)
// with rows j = 0..99999 holding k = j and w = j * 3.

#include <benchmark/benchmark.h>

#include <oneapi/tbb/global_control.h>

#include <cstdint>
#include <vector>

#include "query_router/query_router.hpp"
#include "relational_engine/lib.hpp"
#include "relational_engine/simd.hpp"

namespace {

namespace simd = quorvel::relational_engine::simd;
using quorvel::relational_engine::Column;
using quorvel::relational_engine::ColumnarSelectOptions;
using quorvel::relational_engine::ColumnType;
using quorvel::relational_engine::Condition;
using quorvel::relational_engine::RelationalEngine;
using quorvel::relational_engine::Schema;
using quorvel::relational_engine::Value;

constexpr std::int64_t kBig = 1'000'000;
constexpr std::int64_t kSmall = 100'000;
// v < kCut selects about 1% of big.
constexpr std::int64_t kCut = 10'000;

std::int64_t v_of(std::int64_t i) { return (i * 7919) % 1'000'003; }

const RelationalEngine& engine() {
  static const RelationalEngine e = [] {
    auto engine = RelationalEngine::with_store(quorvel::tensor_store::TensorStore());
    (void)engine.create_table(
        "big", Schema{{Column{"k", ColumnType::Int, false}, Column{"v", ColumnType::Int, false},
                       Column{"x", ColumnType::Float, false}},
                      {}});
    (void)engine.create_table(
        "small",
        Schema{{Column{"k", ColumnType::Int, false}, Column{"w", ColumnType::Int, false}}, {}});
    for (std::int64_t i = 0; i < kBig; ++i) {
      (void)engine.insert("big", {{"k", Value::of_int(i % kSmall)},
                                  {"v", Value::of_int(v_of(i))},
                                  {"x", Value::of_float(static_cast<double>(v_of(i)) / 8.0)}});
    }
    for (std::int64_t j = 0; j < kSmall; ++j) {
      (void)engine.insert("small", {{"k", Value::of_int(j)}, {"w", Value::of_int(j * 3)}});
    }
    return engine;
  }();
  return e;
}

void BM_FilterKernelMillionInts(benchmark::State& state) {
  std::vector<std::int64_t> values(kBig);
  for (std::int64_t i = 0; i < kBig; ++i) values[i] = v_of(i);
  std::vector<std::uint64_t> words((kBig + 63) / 64);
  for (auto _ : state) {
    std::fill(words.begin(), words.end(), 0);
    simd::filter_lt_i64(values, kCut, words);
    benchmark::DoNotOptimize(words.data());
  }
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_FilterKernelMillionInts)->Unit(benchmark::kMicrosecond);

void BM_SlabFilterMillionInts(benchmark::State& state) {
  engine();  // built before the clock runs, as in every benchmark below
  const auto condition = Condition::lt("v", Value::of_int(kCut));
  for (auto _ : state)
    benchmark::DoNotOptimize(engine().apply_slab_vectorized_filter("big", condition));
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_SlabFilterMillionInts)->Unit(benchmark::kMicrosecond);

void BM_ColumnarSelectOnePercent(benchmark::State& state) {
  engine();
  const auto condition = Condition::lt("v", Value::of_int(kCut));
  const ColumnarSelectOptions options{std::nullopt, true};
  for (auto _ : state)
    benchmark::DoNotOptimize(engine().select_columnar("big", condition, options));
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_ColumnarSelectOnePercent)->Unit(benchmark::kMillisecond);

void BM_RowRoadSelectOnePercent(benchmark::State& state) {
  engine();
  const auto condition = Condition::lt("v", Value::of_int(kCut));
  for (auto _ : state) benchmark::DoNotOptimize(engine().select("big", condition));
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_RowRoadSelectOnePercent)->Unit(benchmark::kMillisecond);

// What every join reads first: the whole of big as rows.
void BM_SelectWholeMillionRows(benchmark::State& state) {
  engine();
  for (auto _ : state) benchmark::DoNotOptimize(engine().select("big", Condition::true_()));
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_SelectWholeMillionRows)->Unit(benchmark::kMillisecond);

// Threads 1 caps the pool at one thread; 0 leaves it whole.
void BM_HashJoinMillionByHundredThousand(benchmark::State& state) {
  engine();
  std::optional<oneapi::tbb::global_control> cap;
  if (state.range(0) == 1) cap.emplace(oneapi::tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) benchmark::DoNotOptimize(engine().join("big", "small", "k", "k"));
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_HashJoinMillionByHundredThousand)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The same join as a statement: parsed, joined and merged into rows of qualified cells.
void BM_ParsedHashJoinMillionByHundredThousand(benchmark::State& state) {
  static const auto router =
      quorvel::query_router::QueryRouter::with_shared_store(engine().store());
  std::optional<oneapi::tbb::global_control> cap;
  if (state.range(0) == 1) cap.emplace(oneapi::tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(router.execute_parsed(
        "SELECT big.k, big.v, big.x, small.k, small.w FROM big JOIN small ON big.k = small.k"));
  }
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_ParsedHashJoinMillionByHundredThousand)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

template <typename Aggregate>
void aggregate(benchmark::State& state, Aggregate run) {
  engine();
  std::optional<oneapi::tbb::global_control> cap;
  if (state.range(0) == 1) cap.emplace(oneapi::tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) benchmark::DoNotOptimize(run(engine()));
  state.SetItemsProcessed(state.iterations() * kBig);
}

void BM_Count(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) {
    return e.count("big", Condition::lt("v", Value::of_int(kCut)));
  });
}
void BM_Sum(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.sum("big", "v", Condition::true_()); });
}
void BM_Avg(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.avg("big", "x", Condition::true_()); });
}
void BM_Min(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.min("big", "v", Condition::true_()); });
}
void BM_Max(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.max("big", "x", Condition::true_()); });
}
// The same folds over the rows a column filter selects, about half of big.
constexpr std::int64_t kHalf = 500'000;
Condition half() { return Condition::lt("v", Value::of_int(kHalf)); }
void BM_CountHalf(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.count("big", half()); });
}
void BM_SumHalf(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.sum("big", "v", half()); });
}
void BM_AvgHalf(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.avg("big", "x", half()); });
}
void BM_MinHalf(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.min("big", "v", half()); });
}
void BM_MaxHalf(benchmark::State& state) {
  aggregate(state, [](const RelationalEngine& e) { return e.max("big", "x", half()); });
}
BENCHMARK(BM_Count)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sum)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Avg)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Min)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Max)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountHalf)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumHalf)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvgHalf)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinHalf)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxHalf)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

// Exhaustive top-10 cosine search (VectorEngine::search_similar) over 100,000 stored
// embeddings of 384 floats, on the calling thread and on the shared pool. The data come from
// splitmix64 so that bench/vector_search_peers.py can time numpy's matrix product on the same
// vectors: draw d (from seed 42) gives the float (d >> 40) * 2^-23 - 1, row-major, key
// "v{row}"; the queries continue the same stream after the data.
//
// QUORVEL_VECTOR_BENCH_N sets the number of embeddings. Storing them is not timed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tensor_store/tensor_store.hpp"
#include "vector_engine/vector_engine.hpp"

namespace {

using quorvel::vector_engine::VectorEngine;
using quorvel::vector_engine::VectorEngineConfig;

constexpr std::size_t kDim = 384;
constexpr std::size_t kQueries = 16;
constexpr std::uint64_t kTopK = 10;

using quorvel::bench::env_or;

const std::uint64_t kEmbeddings = env_or("QUORVEL_VECTOR_BENCH_N", 100'000);

using quorvel::bench::splitmix64;

std::vector<float> draw_row(std::uint64_t& state) {
  std::vector<float> row(kDim);
  for (float& x : row) x = static_cast<float>(splitmix64(state) >> 40) * 0x1p-23f - 1.0f;
  return row;
}

struct Data {
  quorvel::tensor_store::TensorStore store;
  std::vector<std::vector<float>> queries;
};

Data& data() {
  static Data* made = [] {
    auto* d = new Data();
    const VectorEngine engine = VectorEngine::with_store(d->store);
    std::uint64_t state = 42;
    for (std::uint64_t i = 0; i < kEmbeddings; ++i)
      (void)engine.store_embedding("v" + std::to_string(i), draw_row(state));
    for (std::size_t q = 0; q < kQueries; ++q) d->queries.push_back(draw_row(state));
    return d;
  }();
  return *made;
}

void search(benchmark::State& state, std::uint64_t parallel_threshold) {
  Data& d = data();
  VectorEngineConfig config;
  config.parallel_threshold = parallel_threshold;
  const VectorEngine engine = VectorEngine::with_config(d.store, config);
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = engine.search_similar(d.queries[q++ % kQueries], kTopK);
    benchmark::DoNotOptimize(hits);
  }
  // The first query's best keys, to compare with the peer script's.
  const auto first = engine.search_similar(d.queries[0], 3);
  std::string label;
  for (const auto& hit : *first) label += hit.key + " ";
  state.SetLabel(label);
  state.counters["embeddings"] = static_cast<double>(kEmbeddings);
}

void BM_SearchSimilarOneThread(benchmark::State& state) {
  search(state, std::numeric_limits<std::uint64_t>::max());
}
void BM_SearchSimilarParallel(benchmark::State& state) { search(state, 5000); }

BENCHMARK(BM_SearchSimilarOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchSimilarParallel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// The graph tensor's batch fold of pending edges into its CSR arrays, and the blob log's
// segment reservation.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdint>
#include <fstream>
#include <random>

#include "tensor_store/slabs/blob_log.hpp"
#include "tensor_store/slabs/graph_tensor.hpp"

namespace {

using quorvel::tensor_store::BlobLog;
using quorvel::tensor_store::GraphTensor;

constexpr std::uint64_t kEdges = 1'000'000;
constexpr std::uint64_t kNodes = 100'000;

// One million edges between random nodes, pending, then one merge into an empty CSR
// (state.range(0) == 0) or into a CSR that already holds one million edges.
void BM_MergeMillionEdges(benchmark::State& state) {
  const bool onto_existing = state.range(0) != 0;
  std::mt19937_64 random(42);
  for (auto _ : state) {
    state.PauseTiming();
    GraphTensor tensor = GraphTensor::with_merge_threshold(~std::uint64_t{0});
    for (int round = 0; round < (onto_existing ? 2 : 1); ++round) {
      if (round == 1) tensor.merge();
      for (std::uint64_t i = 0; i < kEdges; ++i)
        tensor.add_edge(random() % kNodes, random() % kNodes, "default", i & 1);
    }
    state.ResumeTiming();
    tensor.merge();
    benchmark::DoNotOptimize(tensor.pending_count());
  }
  state.SetItemsProcessed(state.iterations() * kEdges);
}
BENCHMARK(BM_MergeMillionEdges)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("onto_existing")
    ->Unit(benchmark::kMillisecond);

// Adding one million edges at the store's threshold, merges included.
void BM_AddMillionEdges(benchmark::State& state) {
  std::mt19937_64 random(42);
  for (auto _ : state) {
    GraphTensor tensor = GraphTensor::with_merge_threshold(GraphTensor::kDefaultMergeThreshold);
    for (std::uint64_t i = 0; i < kEdges; ++i)
      tensor.add_edge(random() % kNodes, random() % kNodes, "default", false);
    benchmark::DoNotOptimize(tensor.pending_count());
  }
  state.SetItemsProcessed(state.iterations() * kEdges);
}
BENCHMARK(BM_AddMillionEdges)->Unit(benchmark::kMillisecond);

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A new log and a clear each reserve the 64 MiB active segment; the resident set should not
// grow by it, since no page of the reservation is touched.
void BM_BlobLogReserve(benchmark::State& state) {
  std::int64_t growth = 0;
  for (auto _ : state) {
    const std::int64_t before = resident_bytes();
    BlobLog log(BlobLog::kDefaultSegmentSize);
    log.clear();
    growth = std::max(growth, resident_bytes() - before);
    benchmark::DoNotOptimize(log.active_reserved());
  }
  state.counters["reserved_bytes"] = static_cast<double>(BlobLog::kDefaultSegmentSize);
  state.counters["max_resident_growth_bytes"] = static_cast<double>(growth);
}
BENCHMARK(BM_BlobLogReserve)->Unit(benchmark::kMicrosecond);

}  // namespace

// PageRank, sampled betweenness and Louvain over a random graph built through the graph
// engine: 100,000 nodes and 1,000,000 directed edges unless QUORVEL_BENCH_GRAPH_NODES and
// QUORVEL_BENCH_GRAPH_EDGES say otherwise. bench/graph_algorithms_peers.py draws the same
// graph (splitmix64 from seed 42, two draws per edge) for the peer libraries.
//
// Each timed call includes the engine's reading of the graph from the store, which the
// peers' figures do not: their graphs are built before timing starts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "graph_engine/graph_engine.hpp"

namespace {

using quorvel::graph_engine::CentralityConfig;
using quorvel::graph_engine::GraphEngine;

using quorvel::bench::env_or;

const std::uint64_t kNodes = env_or("QUORVEL_BENCH_GRAPH_NODES", 100'000);
const std::uint64_t kEdges = env_or("QUORVEL_BENCH_GRAPH_EDGES", 1'000'000);
constexpr std::uint64_t kSampledSources = 100;

using quorvel::bench::splitmix64;

// Built once per process: node i of the draw is engine node i + 1.
GraphEngine& random_graph() {
  static GraphEngine engine = [] {
    const auto start = std::chrono::steady_clock::now();
    GraphEngine g = GraphEngine::with_store(quorvel::tensor_store::TensorStore{});
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      if (!g.create_node("N", {})) std::abort();
    }
    std::uint64_t state = 42;
    for (std::uint64_t i = 0; i < kEdges; ++i) {
      const std::uint64_t from = splitmix64(state) % kNodes + 1;
      const std::uint64_t to = splitmix64(state) % kNodes + 1;
      if (!g.create_edge(from, to, "link", {}, true)) std::abort();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "graph of %llu nodes and %llu edges built through the engine in %.1f s\n",
                 static_cast<unsigned long long>(kNodes), static_cast<unsigned long long>(kEdges),
                 took.count());
    return g;
  }();
  return engine;
}

void BM_PageRank(benchmark::State& state) {
  GraphEngine& g = random_graph();
  for (auto _ : state) {
    auto result = g.pagerank();
    if (!result || result->scores.size() != kNodes) state.SkipWithError("pagerank failed");
    state.counters["iterations"] = static_cast<double>(result->iterations);
  }
}
BENCHMARK(BM_PageRank)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sources sampled at a ratio that gives 100 of them, edges read both ways.
void BM_BetweennessSampled(benchmark::State& state) {
  GraphEngine& g = random_graph();
  CentralityConfig config;
  config.sampling_ratio = static_cast<double>(kSampledSources) / static_cast<double>(kNodes);
  for (auto _ : state) {
    auto result = g.betweenness_centrality(config);
    if (!result || !result->sample_count) state.SkipWithError("betweenness failed");
    state.counters["sources"] = static_cast<double>(*result->sample_count);
  }
}
BENCHMARK(BM_BetweennessSampled)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Louvain(benchmark::State& state) {
  GraphEngine& g = random_graph();
  for (auto _ : state) {
    auto result = g.louvain_communities();
    if (!result || !result->modularity) state.SkipWithError("louvain failed");
    state.counters["passes"] = static_cast<double>(*result->passes);
    state.counters["communities"] = static_cast<double>(result->community_count);
    state.counters["modularity"] = *result->modularity;
  }
}
BENCHMARK(BM_Louvain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

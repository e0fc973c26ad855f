// The response cache: exact get and put on one thread, and semantic get over 100,000 cached
// prompts of 384 floats through the HNSW index, with the recall@10 of the index's search
// against an exact scan reported as a counter.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "tensor_cache/cache.hpp"
#include "tensor_store/slabs/slab_router.hpp"

namespace {

using quorvel::tensor_cache::Cache;
using quorvel::tensor_cache::CacheConfig;
using quorvel::tensor_cache::DistanceMetric;
using quorvel::tensor_store::SlabRouter;
using quorvel::tensor_store::SlabRouterConfig;
using quorvel::tensor_store::TensorStore;

constexpr std::size_t kDim = 384;
constexpr std::size_t kSemanticEntries = 100'000;
constexpr std::size_t kExactEntries = 10'000;
constexpr std::size_t kLatent = 16;

TensorStore store_for(std::uint64_t entries) {
  SlabRouterConfig config;
  config.cache_capacity = entries;
  return TensorStore(std::make_shared<SlabRouter>(config));
}

std::string prompt(std::size_t i) {
  return fmt::format("What is the status of order {} placed by customer account {}?", i, i * 7);
}

void BM_ExactGet(benchmark::State& state) {
  CacheConfig config;
  config.exact_capacity = kExactEntries;
  Cache cache(store_for(2 * kExactEntries), config);
  for (std::size_t i = 0; i < kExactEntries; ++i) {
    if (!cache.put_simple(prompt(i), fmt::format("{{\"rows\": [{}]}}", i))) {
      state.SkipWithError("put failed");
      return;
    }
  }
  std::vector<std::string> prompts;
  for (std::size_t i = 0; i < 1024; ++i) prompts.push_back(prompt(i * 9 % kExactEntries));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(prompts[i++ & 1023], std::nullopt));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExactGet);

void BM_ExactPut(benchmark::State& state) {
  CacheConfig config;
  config.exact_capacity = kExactEntries;
  Cache cache(store_for(2 * kExactEntries), config);
  std::vector<std::string> prompts;
  for (std::size_t i = 0; i < 1024; ++i) prompts.push_back(prompt(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.put_simple(prompts[i++ & 1023], "{\"rows\": [1, 2, 3]}"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExactPut);

struct SemanticSetup {
  std::unique_ptr<Cache> cache;
  std::vector<std::vector<float>> stored;
  std::vector<std::vector<float>> queries;
};

SemanticSetup& semantic_setup() {
  static SemanticSetup setup = [] {
    SemanticSetup s;
    CacheConfig config;
    config.embedding_dim = kDim;
    config.exact_capacity = kSemanticEntries;
    config.semantic_capacity = kSemanticEntries;
    config.auto_select_metric = false;
    config.similarity_threshold = 0.0f;
    s.cache = std::make_unique<Cache>(store_for(3 * kSemanticEntries), config);
    // Embeddings of real prompts have far fewer degrees of freedom than components: each
    // vector here is a fixed random map of 16 latent coordinates, plus a little noise.
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> map(kLatent, std::vector<float>(kDim));
    for (auto& row : map) {
      for (float& x : row) x = normal(rng);
    }
    std::normal_distribution<float> noise(0.0f, 0.05f);
    auto sample = [&] {
      std::vector<float> v(kDim, 0.0f);
      for (std::size_t l = 0; l < kLatent; ++l) {
        float z = normal(rng);
        for (std::size_t d = 0; d < kDim; ++d) v[d] += z * map[l][d];
      }
      for (float& x : v) x += noise(rng);
      return v;
    };
    for (std::size_t i = 0; i < kSemanticEntries; ++i) {
      s.stored.push_back(sample());
      (void)s.cache->put(prompt(i), s.stored.back(), "response", "bench");
    }
    for (int q = 0; q < 200; ++q) s.queries.push_back(sample());
    return s;
  }();
  return setup;
}

void BM_SemanticGet(benchmark::State& state) {
  SemanticSetup& s = semantic_setup();
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto hit = s.cache->get("a prompt never stored", s.queries[i++ % s.queries.size()]);
    hits += hit.has_value();
  }
  if (hits == 0) state.SkipWithError("no semantic hit");

  // Recall@10 of the index's search against an exact scan under the same cosine measure.
  double found = 0;
  for (const auto& q : s.queries) {
    auto results = s.cache->index().search_with_metric(
        q, 10, DistanceMetric(DistanceMetric::Kind::Cosine), -1.0f);
    std::vector<std::pair<float, std::size_t>> exact;
    double qq = 0;
    for (float x : q) qq += static_cast<double>(x) * x;
    for (std::size_t j = 0; j < s.stored.size(); ++j) {
      double dot = 0, ss = 0;
      for (std::size_t d = 0; d < kDim; ++d) {
        dot += static_cast<double>(q[d]) * s.stored[j][d];
        ss += static_cast<double>(s.stored[j][d]) * s.stored[j][d];
      }
      exact.emplace_back(static_cast<float>(-dot / std::sqrt(qq * ss)), j);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::vector<float> truth;
    for (int r = 0; r < 10; ++r) truth.push_back(-exact[r].first);
    // Matches by cosine value (keys are UUIDs): a result counts when it is at least as close
    // as the exact scan's tenth.
    float tenth = truth.back();
    for (const auto& r : *results) {
      double cosine = 2.0 * r.similarity - 1.0;
      found += cosine >= tenth - 1e-4;
    }
  }
  state.counters["recall@10"] = found / (10.0 * s.queries.size());
}
BENCHMARK(BM_SemanticGet)->Unit(benchmark::kMicrosecond);

}  // namespace

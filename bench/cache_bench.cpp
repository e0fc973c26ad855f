// The response cache: exact get and put on one thread, and semantic get over 100,000 cached
// prompts of 384 floats through the HNSW index, with the recall@10 of the index's search
// against an exact scan reported as a counter. Two sets of embeddings:
//   latent     a fixed random map of 16 latent coordinates, plus a little noise;
//   clustered  tight clusters: 100 centres uniform in the unit cube, each embedding a random
//              centre plus Gaussian noise of deviation 0.05; the queries come from the same
//              clusters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "tensor_cache/cache.hpp"
#include "tensor_store/slabs/slab_router.hpp"

namespace {

using quorvel::tensor_cache::Cache;
using quorvel::tensor_cache::CacheConfig;
using quorvel::tensor_cache::DistanceMetric;
using quorvel::tensor_cache::kFieldResponse;
using quorvel::tensor_store::SlabRouter;
using quorvel::tensor_store::SlabRouterConfig;
using quorvel::tensor_store::TensorStore;

constexpr std::size_t kDim = 384;
// QUORVEL_CACHE_BENCH_ENTRIES sets the number of semantic entries (default 100,000).
const std::size_t kSemanticEntries = quorvel::bench::env_or("QUORVEL_CACHE_BENCH_ENTRIES", 100'000);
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

constexpr std::size_t kClusters = 100;

enum class Embeddings { Latent, Clustered };

struct SemanticSetup {
  // The cache's store, shared, to read entries back by key.
  std::optional<TensorStore> store;
  std::unique_ptr<Cache> cache;
  std::vector<std::vector<float>> stored;
  std::vector<std::vector<float>> queries;
};

// Draws embeddings of one kind; the same map or centres for every draw.
class EmbeddingSource {
 public:
  explicit EmbeddingSource(Embeddings kind) : kind_(kind) {
    if (kind_ == Embeddings::Latent) {
      // Embeddings of real prompts have far fewer degrees of freedom than components: each
      // vector here is a fixed random map of 16 latent coordinates, plus a little noise.
      basis_.assign(kLatent, std::vector<float>(kDim));
      for (auto& row : basis_)
        for (float& x : row) x = normal_(rng_);
    } else {
      std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
      basis_.assign(kClusters, std::vector<float>(kDim));
      for (auto& centre : basis_)
        for (float& x : centre) x = uniform(rng_);
    }
  }

  std::vector<float> next() {
    std::vector<float> v(kDim, 0.0f);
    if (kind_ == Embeddings::Latent) {
      for (std::size_t l = 0; l < kLatent; ++l) {
        float z = normal_(rng_);
        for (std::size_t d = 0; d < kDim; ++d) v[d] += z * basis_[l][d];
      }
    } else {
      v = basis_[rng_() % kClusters];
    }
    for (float& x : v) x += noise_(rng_);
    return v;
  }

 private:
  Embeddings kind_;
  std::mt19937 rng_{7};
  std::normal_distribution<float> normal_;
  std::normal_distribution<float> noise_{0.0f, 0.05f};
  std::vector<std::vector<float>> basis_;
};

SemanticSetup& semantic_setup(Embeddings kind) {
  static std::map<Embeddings, SemanticSetup> made;
  SemanticSetup& s = made[kind];
  if (s.cache) return s;
  CacheConfig config;
  config.embedding_dim = kDim;
  config.exact_capacity = kSemanticEntries;
  config.semantic_capacity = kSemanticEntries;
  config.auto_select_metric = false;
  config.similarity_threshold = 0.0f;
  s.store = store_for(3 * kSemanticEntries);
  s.cache = std::make_unique<Cache>(*s.store, config);
  EmbeddingSource source(kind);
  for (std::size_t i = 0; i < kSemanticEntries; ++i) {
    s.stored.push_back(source.next());
    // The response names the entry, so that a semantic match can be told by its number.
    (void)s.cache->put(prompt(i), s.stored.back(), std::to_string(i), "bench");
  }
  for (int q = 0; q < 200; ++q) s.queries.push_back(source.next());
  return s;
}

void BM_SemanticGet(benchmark::State& state, Embeddings kind) {
  SemanticSetup& s = semantic_setup(kind);
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto hit = s.cache->get("a prompt never stored", s.queries[i++ % s.queries.size()]);
    hits += hit.has_value();
  }
  if (hits == 0) state.SkipWithError("no semantic hit");

  // Recall@10 of the index's search against an exact scan under the same cosine measure:
  // the share of each query's exact ten nearest entries that the search returns.
  double found = 0;
  for (const auto& q : s.queries) {
    auto results = s.cache->index().search_with_metric(
        q, 10, DistanceMetric(DistanceMetric::Kind::Cosine), -1.0f);
    if (!results) {
      state.SkipWithError("semantic search failed");
      return;
    }
    std::vector<std::pair<double, std::size_t>> exact;
    double qq = 0;
    for (float x : q) qq += static_cast<double>(x) * x;
    for (std::size_t j = 0; j < s.stored.size(); ++j) {
      double dot = 0, ss = 0;
      for (std::size_t d = 0; d < kDim; ++d) {
        dot += static_cast<double>(q[d]) * s.stored[j][d];
        ss += static_cast<double>(s.stored[j][d]) * s.stored[j][d];
      }
      exact.emplace_back(-dot / std::sqrt(qq * ss), j);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<std::string> truth;
    for (int r = 0; r < 10; ++r) truth.insert(std::to_string(exact[r].second));
    for (const auto& r : *results) {
      auto entry = s.store->get(r.key);
      const auto* response = entry ? entry->get(kFieldResponse) : nullptr;
      const auto* scalar = response ? response->as_scalar() : nullptr;
      const auto* text = scalar ? scalar->as_string() : nullptr;
      found += text != nullptr && truth.count(*text) > 0 ? 1 : 0;
    }
  }
  state.counters["recall@10"] = found / (10.0 * s.queries.size());
}
BENCHMARK_CAPTURE(BM_SemanticGet, latent, Embeddings::Latent)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SemanticGet, clustered, Embeddings::Clustered)->Unit(benchmark::kMicrosecond);

}  // namespace

// The vector index side by side with hnswlib on the same random vectors and settings:
// single-threaded build time, then recall@10 against exact search and queries per second for
// several ef. Both indexes use Euclidean distance (hnswlib's squared L2 ranks the same), the
// same M (layer 0 keeps 2M), ef_construction and level factor 1 / ln M.
//
// QUORVEL_HNSW_BENCH_N sets the number of vectors (default 100,000), QUORVEL_HNSW_BENCH_QUERIES
// the number of queries (default 1,000), QUORVEL_HNSW_BENCH_CLUSTERS the number of clusters the
// vectors and queries are drawn around (default 0: uniform in the unit cube; otherwise each
// vector is a uniform cluster centre plus Gaussian noise of deviation 0.05). The data, exact
// answers and both indexes are built once, on first use. Build times are the building
// thread's processor time, so that other work on a shared machine does not count; the query
// rates are per processor second too (Google Benchmark's default).
//
// The ef values run up to where the plain closest-neighbour graph, whose lists are not thinned
// for diversity, reaches recall@10 0.9 on uniform data, so that both can be compared there.

#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "tensor_store/vector_index/hnsw.hpp"
#include "tensor_store/vector_index/simd.hpp"

namespace {

namespace ts = quorvel::tensor_store;

constexpr std::size_t kDim = 128;
constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;

std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

// Uniform rows, or rows around `clusters` uniform centres (the same centres for every seed).
std::vector<float> random_rows(std::size_t rows, std::uint32_t seed, std::size_t clusters) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<float> out(rows * kDim);
  if (clusters == 0) {
    for (float& x : out) x = uniform(gen);
    return out;
  }
  std::mt19937 centre_gen(7);
  std::vector<float> centres(clusters * kDim);
  for (float& x : centres) x = uniform(centre_gen);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* centre = centres.data() + pick(gen) * kDim;
    for (std::size_t j = 0; j < kDim; ++j) out[r * kDim + j] = centre[j] + noise(gen);
  }
  return out;
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Fixture {
  std::size_t n = setting("QUORVEL_HNSW_BENCH_N", 100000);
  std::size_t queries = setting("QUORVEL_HNSW_BENCH_QUERIES", 1000);
  std::size_t clusters = setting("QUORVEL_HNSW_BENCH_CLUSTERS", 0);
  std::vector<float> data = random_rows(n, 1, clusters);
  std::vector<float> query_rows = random_rows(queries, 2, clusters);
  std::vector<std::set<std::uint64_t>> truth;
  std::unique_ptr<ts::HNSWIndex> ours;
  double ours_build_seconds = 0;
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;
  double peer_build_seconds = 0;

  const float* row(std::size_t i) const { return data.data() + i * kDim; }
  std::span<const float> query(std::size_t i) const { return {query_rows.data() + i * kDim, kDim}; }

  void exact_answers() {
    truth.resize(queries);
    std::vector<std::pair<float, std::uint64_t>> all(n);
    for (std::size_t q = 0; q < queries; ++q) {
      for (std::size_t i = 0; i < n; ++i)
        all[i] = {*ts::simd::euclidean_distance(query(q), {row(i), kDim}), i};
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      for (std::size_t j = 0; j < kK; ++j) truth[q].insert(all[j].second);
    }
  }

  void build_ours() {
    ts::HNSWConfig config;
    config.m = kM;
    config.m0 = 2 * kM;
    config.ef_construction = kEfConstruction;
    config.ml = 1.0 / std::log(static_cast<double>(kM));
    config.metric = ts::kMetricEuclidean;
    ours = std::make_unique<ts::HNSWIndex>(config);
    const double start = thread_seconds();
    for (std::size_t i = 0; i < n; ++i)
      (void)ours->insert(std::vector<float>(row(i), row(i) + kDim));
    ours_build_seconds = thread_seconds() - start;
  }

  void build_peer() {
    space = std::make_unique<hnswlib::L2Space>(kDim);
    peer =
        std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), n, kM, kEfConstruction, 100);
    const double start = thread_seconds();
    for (std::size_t i = 0; i < n; ++i) peer->addPoint(row(i), i);
    peer_build_seconds = thread_seconds() - start;
  }
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    made->exact_answers();
    return made;
  }();
  return *f;
}

// Builds one index per run and reports its build time.
template <typename Build>
void build_benchmark(benchmark::State& state, Build build) {
  Fixture& f = fixture();
  double seconds = 0;
  for (auto _ : state) {
    seconds = build(f);
    state.SetIterationTime(seconds);
  }
  state.counters["vectors"] = static_cast<double>(f.n);
  state.counters["build_s"] = seconds;
}

// One iteration answers every query; recall is over all of them. `search` adds a query's
// hits to the count of those among the exact ten.
template <typename Search>
void query_benchmark(benchmark::State& state, Search search) {
  Fixture& f = fixture();
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (std::size_t q = 0; q < f.queries; ++q) hits += search(f, q);
  }
  state.counters["recall@10"] = static_cast<double>(hits) / static_cast<double>(f.queries * kK);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(f.queries),
                                             benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BuildQuorvel(benchmark::State& state) {
  build_benchmark(state, [](Fixture& f) {
    f.build_ours();
    return f.ours_build_seconds;
  });
}

void BM_BuildHnswlib(benchmark::State& state) {
  build_benchmark(state, [](Fixture& f) {
    f.build_peer();
    return f.peer_build_seconds;
  });
}

void BM_QueryQuorvel(benchmark::State& state) {
  if (!fixture().ours) fixture().build_ours();
  const auto ef = static_cast<std::uint64_t>(state.range(0));
  query_benchmark(state, [ef](const Fixture& f, std::size_t q) {
    std::size_t hits = 0;
    const auto found = f.ours->search_with_ef(f.query(q), kK, ef);
    for (const auto& [id, score] : *found) hits += f.truth[q].count(id);
    return hits;
  });
}

void BM_QueryHnswlib(benchmark::State& state) {
  if (!fixture().peer) fixture().build_peer();
  fixture().peer->setEf(static_cast<std::size_t>(state.range(0)));
  query_benchmark(state, [](const Fixture& f, std::size_t q) {
    std::size_t hits = 0;
    for (auto found = f.peer->searchKnn(f.query(q).data(), kK); !found.empty(); found.pop())
      hits += f.truth[q].count(found.top().second);
    return hits;
  });
}

BENCHMARK(BM_BuildQuorvel)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BuildHnswlib)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_QueryQuorvel)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Arg(768)
    ->Arg(896)
    ->Arg(1024)
    ->Arg(1536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryHnswlib)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Arg(768)
    ->Arg(896)
    ->Arg(1024)
    ->Arg(1536)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The vector index side by side with hnswlib on the same vectors and settings: single-threaded
// build time, then recall@10 against exact search and queries per second for several ef. Both
// indexes use Euclidean distance (hnswlib's squared L2 ranks the same), the same M (layer 0
// keeps 2M), ef_construction and level factor 1 / ln M.
//
// Two data sets of 128 dimensions, each made on first use (BM_DataSet makes it alone):
//   normal     every component drawn from N(0, 1);
//   clustered  100 centres uniform in the unit cube, each vector a random centre plus
//              Gaussian noise of deviation 0.05; the queries come from the same clusters.
// The benchmarks name their data set: BM_QueryQuorvel/clustered/32 is ef 32 on the clustered
// set.
//
// QUORVEL_HNSW_BENCH_N sets the number of vectors (default 100,000), QUORVEL_HNSW_BENCH_QUERIES
// the number of queries (default 1,000). QUORVEL_HNSW_BENCH_DUMP names a folder into which each
// data set is written as it is made, so that another program can index the very same bytes:
// {set}.base.f32 and {set}.query.f32 (rows of 128 little-endian floats) and {set}.truth.u32
// (the exact ten nearest ids of each query, ascending by distance). vector_search_peers.py
// uses it to set the Python hnswlib beside this program.
//
// Build times are the building thread's processor time, so that other work on a shared
// machine does not count; the query rates are per processor second too (Google Benchmark's
// default), the median of five passes over all queries, each ef measured for both indexes one
// right after the other.

#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tensor_store/vector_index/hnsw.hpp"
#include "tensor_store/vector_index/simd.hpp"

namespace {

namespace ts = quorvel::tensor_store;
using quorvel::bench::env_or;

constexpr std::size_t kDim = 128;
constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kClusters = 100;
constexpr float kClusterSigma = 0.05f;

enum class DataSet { Normal, Clustered };

const char* name_of(DataSet set) { return set == DataSet::Normal ? "normal" : "clustered"; }

std::vector<float> random_rows(DataSet set, std::size_t rows, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> out(rows * kDim);
  if (set == DataSet::Normal) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& x : out) x = normal(gen);
    return out;
  }
  // The same centres for the data and the queries.
  std::mt19937 centre_gen(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<float> centres(kClusters * kDim);
  for (float& x : centres) x = uniform(centre_gen);
  std::normal_distribution<float> noise(0.0f, kClusterSigma);
  std::uniform_int_distribution<std::size_t> pick(0, kClusters - 1);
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

template <typename T>
void write_file(const std::string& path, const std::vector<T>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
}

struct Fixture {
  explicit Fixture(DataSet s) : set(s) {
    exact_answers();
    if (const char* dump = std::getenv("QUORVEL_HNSW_BENCH_DUMP")) {
      const std::string prefix = std::string(dump) + "/" + name_of(set);
      write_file(prefix + ".base.f32", data);
      write_file(prefix + ".query.f32", query_rows);
      std::vector<std::uint32_t> ids;
      for (const auto& nearest : truth) ids.insert(ids.end(), nearest.begin(), nearest.end());
      write_file(prefix + ".truth.u32", ids);
    }
  }

  DataSet set;
  std::size_t n = env_or("QUORVEL_HNSW_BENCH_N", 100000);
  std::size_t queries = env_or("QUORVEL_HNSW_BENCH_QUERIES", 1000);
  std::vector<float> data = random_rows(set, n, 1);
  std::vector<float> query_rows = random_rows(set, queries, 2);
  // Each query's exact ten, nearest first, and the same as a set.
  std::vector<std::vector<std::uint32_t>> truth;
  std::vector<std::set<std::uint64_t>> truth_sets;
  std::unique_ptr<ts::HNSWIndex> ours;
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;

  const float* row(std::size_t i) const { return data.data() + i * kDim; }
  std::span<const float> query(std::size_t i) const { return {query_rows.data() + i * kDim, kDim}; }

  void exact_answers() {
    truth.resize(queries);
    truth_sets.resize(queries);
    std::vector<std::pair<float, std::uint32_t>> all(n);
    for (std::size_t q = 0; q < queries; ++q) {
      for (std::size_t i = 0; i < n; ++i)
        all[i] = {*ts::simd::euclidean_distance(query(q), {row(i), kDim}),
                  static_cast<std::uint32_t>(i)};
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      for (std::size_t j = 0; j < kK; ++j) {
        truth[q].push_back(all[j].second);
        truth_sets[q].insert(all[j].second);
      }
    }
  }

  double build_ours() {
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
    return thread_seconds() - start;
  }

  double build_peer() {
    space = std::make_unique<hnswlib::L2Space>(kDim);
    peer =
        std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), n, kM, kEfConstruction, 100);
    const double start = thread_seconds();
    for (std::size_t i = 0; i < n; ++i) peer->addPoint(row(i), i);
    return thread_seconds() - start;
  }
};

Fixture& fixture(DataSet set) {
  static std::map<DataSet, std::unique_ptr<Fixture>> made;
  auto& f = made[set];
  if (!f) f = std::make_unique<Fixture>(set);
  return *f;
}

// Builds one index per run and reports its build time.
template <typename Build>
void build_benchmark(benchmark::State& state, DataSet set, Build build) {
  Fixture& f = fixture(set);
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
void query_benchmark(benchmark::State& state, const Fixture& f, Search search) {
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (std::size_t q = 0; q < f.queries; ++q) hits += search(q);
  }
  state.counters["recall@10"] = static_cast<double>(hits) / static_cast<double>(f.queries * kK);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(f.queries),
                                             benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BuildQuorvel(benchmark::State& state, DataSet set) {
  build_benchmark(state, set, [](Fixture& f) { return f.build_ours(); });
}

void BM_BuildHnswlib(benchmark::State& state, DataSet set) {
  build_benchmark(state, set, [](Fixture& f) { return f.build_peer(); });
}

void BM_QueryQuorvel(benchmark::State& state, DataSet set) {
  Fixture& f = fixture(set);
  if (!f.ours) f.build_ours();
  const auto ef = static_cast<std::uint64_t>(state.range(0));
  query_benchmark(state, f, [&f, ef](std::size_t q) {
    std::size_t hits = 0;
    const auto found = f.ours->search_with_ef(f.query(q), kK, ef);
    for (const auto& [id, score] : *found) hits += f.truth_sets[q].count(id);
    return hits;
  });
}

void BM_QueryHnswlib(benchmark::State& state, DataSet set) {
  Fixture& f = fixture(set);
  if (!f.peer) f.build_peer();
  f.peer->setEf(static_cast<std::size_t>(state.range(0)));
  query_benchmark(state, f, [&f](std::size_t q) {
    std::size_t hits = 0;
    for (auto found = f.peer->searchKnn(f.query(q).data(), kK); !found.empty(); found.pop())
      hits += f.truth_sets[q].count(found.top().second);
    return hits;
  });
}

// Makes the data set (and writes it out when asked), so that a peer can index it first.
void BM_DataSet(benchmark::State& state, DataSet set) {
  Fixture& f = fixture(set);
  for (auto _ : state) benchmark::DoNotOptimize(f.data.data());
  state.counters["vectors"] = static_cast<double>(f.n);
}

// Per data set: the data, both builds, then each ef for both indexes one right after the
// other, so that a change in the machine's load between them weighs on both alike. The ef
// values reach recall@10 0.95 on both sets for both indexes.
int register_benchmarks() {
  for (DataSet set : {DataSet::Normal, DataSet::Clustered}) {
    const std::string name = name_of(set);
    benchmark::RegisterBenchmark(("BM_DataSet/" + name).c_str(), BM_DataSet, set)->Iterations(1);
    benchmark::RegisterBenchmark(("BM_BuildQuorvel/" + name).c_str(), BM_BuildQuorvel, set)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark(("BM_BuildHnswlib/" + name).c_str(), BM_BuildHnswlib, set)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    for (int ef : {10, 16, 32, 64, 128, 256, 512, 1024, 1536, 2048}) {
      for (auto* query : {&BM_QueryQuorvel, &BM_QueryHnswlib}) {
        const std::string side =
            query == &BM_QueryQuorvel ? "BM_QueryQuorvel/" : "BM_QueryHnswlib/";
        benchmark::RegisterBenchmark((side + name).c_str(), query, set)
            ->Arg(ef)
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return 0;
}

const int kRegistered = register_benchmarks();

}  // namespace

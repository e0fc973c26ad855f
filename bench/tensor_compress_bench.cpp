// Tensor-train throughput on embedding-sized vectors: decomposition, reconstruction, and the
// snapshot writer's per-vector choice (decompose, rebuild, compare), each over 10,000 vectors.
// Random vectors are the common case for real embeddings (full rank under the rank limit);
// rank-one vectors are the case the compact form is kept for.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tensor_compress/format.hpp"
#include "tensor_compress/tensor_train.hpp"
#include "tensor_compress/testing.hpp"

namespace {

namespace tc = quorvel::tensor_compress;

// Batch size of one benchmark iteration: the reported time covers all 10,000 vectors, while the
// item rate counts single vectors.
constexpr int kVectors = 10'000;

// The rank-one branch multiplies exactly three factors, so optimal_shape(dim) must give at least
// three, and their product must be dim for both branches to yield vectors of equal length.
std::vector<std::vector<float>> make_vectors(std::uint64_t dim, bool rank_one) {
  const std::vector<std::uint64_t> shape = tc::optimal_shape(dim);
  std::vector<std::vector<float>> vectors;
  vectors.reserve(kVectors);
  for (int i = 0; i < kVectors; ++i) {
    if (rank_one) {
      // The steps of three keep the second arguments distinct across the batch: vector 0 uses 0, 1
      // and 2, vector 1 uses 3, 4 and 5.
      vectors.push_back(tc::test::outer(tc::test::random_vector(shape[0], 3 * i),
                                        tc::test::random_vector(shape[1], 3 * i + 1),
                                        tc::test::random_vector(shape[2], 3 * i + 2)));
    } else {
      vectors.push_back(tc::test::random_vector(dim, i));
    }
  }
  return vectors;
}

void BM_Decompose(benchmark::State& state) {
  const auto dim = static_cast<std::uint64_t>(state.range(0));
  // Inputs and config are built before the state loop, so their cost stays out of the measured
  // time.
  const auto vectors = make_vectors(dim, state.range(1) != 0);
  const tc::TTConfig config = tc::TTConfig::for_dim(dim).value();
  for (auto _ : state) {
    for (const auto& v : vectors) benchmark::DoNotOptimize(tc::tt_decompose(v, config));
  }
  // Three iterations, for example, count as 30,000 items.
  state.SetItemsProcessed(state.iterations() * kVectors);
}

void BM_Reconstruct(benchmark::State& state) {
  const auto dim = static_cast<std::uint64_t>(state.range(0));
  const auto vectors = make_vectors(dim, state.range(1) != 0);
  const tc::TTConfig config = tc::TTConfig::for_dim(dim).value();
  std::vector<tc::TTVector> trains;
  trains.reserve(vectors.size());
  // Decomposing here, ahead of the loop, leaves only tt_reconstruct in the timing.
  for (const auto& v : vectors) trains.push_back(tc::tt_decompose(v, config).value());
  for (auto _ : state) {
    for (const auto& t : trains) benchmark::DoNotOptimize(tc::tt_reconstruct(t));
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}

void BM_CompressVector(benchmark::State& state) {
  const auto dim = static_cast<std::uint64_t>(state.range(0));
  const auto vectors = make_vectors(dim, state.range(1) != 0);
  const tc::CompressionConfig config = tc::CompressionConfig::balanced(dim).value();
  for (auto _ : state) {
    for (const auto& v : vectors) {
      // Every vector passes the same key and field name, so only the vector's contents vary
      // between calls.
      benchmark::DoNotOptimize(tc::format::compress_vector(v, "emb:bench", "_embedding", config));
    }
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}

// Arguments: dimension, rank-one (1) or random (0).
#define QUORVEL_TT_ARGS \
  ArgNames({"dim", "rank_one"})->ArgsProduct({{384, 768}, {0, 1}})->Unit(benchmark::kMillisecond)
// The argument product gives four runs, dim 384 and 768 each with rank_one 0 and 1; the order must
// match range(0) and range(1) in the functions.
BENCHMARK(BM_Decompose)->QUORVEL_TT_ARGS;
BENCHMARK(BM_Reconstruct)->QUORVEL_TT_ARGS;
BENCHMARK(BM_CompressVector)->QUORVEL_TT_ARGS;

}  // namespace

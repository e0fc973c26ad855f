// The entity index under bulk creation of embedding keys and under lookups of keys it holds,
// and the store's cache ring churning at capacity.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tensor_store/slabs/cache_ring.hpp"
#include "tensor_store/slabs/entity_index.hpp"

namespace {

using quorvel::tensor_store::CacheRing;
using quorvel::tensor_store::EntityIndex;
using quorvel::tensor_store::EvictionStrategy;
using quorvel::tensor_store::ScalarValue;
using quorvel::tensor_store::TensorData;
using quorvel::tensor_store::TensorValue;

constexpr int kKeys = 1'000'000;
constexpr std::uint64_t kStoreLimit = 100'000'000;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kKeys);
    for (int n = 0; n < kKeys; ++n) out.push_back(fmt::format("emb:document:{}", n));
    return out;
  }();
  return all;
}

// One iteration creates all 1,000,000 keys in a fresh index, as a bulk load of embeddings
// does.
void BM_CreateMillionKeys(benchmark::State& state) {
  const auto& all = keys();
  for (auto _ : state) {
    EntityIndex index(kStoreLimit);
    for (const auto& key : all) benchmark::DoNotOptimize(index.try_get_or_create(key));
    state.PauseTiming();
    if (index.count() != kKeys) state.SkipWithError("not every key was created");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_CreateMillionKeys)->Unit(benchmark::kMillisecond);

// Get-or-create of keys the index already holds, walking the million keys in order.
void BM_GetOrCreateExisting(benchmark::State& state) {
  static const auto index = [] {
    auto filled = std::make_unique<EntityIndex>(kStoreLimit);
    for (const auto& key : keys()) (void)filled->try_get_or_create(key);
    return filled;
  }();
  const auto& all = keys();
  std::size_t n = static_cast<std::size_t>(state.thread_index()) * 250'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index->try_get_or_create(all[n]));
    if (++n == all.size()) n = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetOrCreateExisting)->Threads(1)->Threads(4)->UseRealTime();

TensorData cached_response(int n) {
  TensorData record;
  record.set("response",
             TensorValue::of_scalar(ScalarValue::of_string(fmt::format("answer {}", n))));
  record.set("tokens", TensorValue::of_scalar(ScalarValue::of_int(n)));
  return record;
}

// The store's ring (10,000 slots, Hybrid 40/30/30) kept full: every put of a new key scores
// all entries to pick its victim, and every other operation reads a recent key.
void BM_CacheRingPutGetUnderEviction(benchmark::State& state) {
  constexpr int kCapacity = 10'000;
  CacheRing<TensorData> ring(kCapacity, EvictionStrategy::hybrid(40, 30, 30));
  std::vector<std::string> ring_keys;
  for (int n = 0; n < 4 * kCapacity; ++n) ring_keys.push_back(fmt::format("_cache:query:{}", n));
  for (int n = 0; n < kCapacity; ++n) ring.put(ring_keys[n], cached_response(n), 1.0, 200);
  const TensorData record = cached_response(7);
  std::size_t next = kCapacity;
  for (auto _ : state) {
    ring.put(ring_keys[next % ring_keys.size()], record, 1.0, 200);
    benchmark::DoNotOptimize(ring.get(ring_keys[(next + ring_keys.size() - 3) % ring_keys.size()]));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheRingPutGetUnderEviction);

// `evict` of 100 entries from a full ring of 10,000, then the ring is filled again.
void BM_CacheRingEvict(benchmark::State& state) {
  constexpr int kCapacity = 10'000;
  CacheRing<TensorData> ring(kCapacity, EvictionStrategy::hybrid(40, 30, 30));
  const TensorData record = cached_response(1);
  int n = 0;
  for (; n < kCapacity; ++n) ring.put(fmt::format("_cache:{}", n), record, 1.0, 200);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.evict(100));
    state.PauseTiming();
    for (int k = 0; k < 100; ++k, ++n) ring.put(fmt::format("_cache:{}", n), record, 1.0, 200);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CacheRingEvict)->Unit(benchmark::kMicrosecond);

}  // namespace

// The metadata slab on the store's hot paths: point reads and writes and a prefix scan, over
// a slab of 1,000,000 keys spread across all 16 shards.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tensor_store/metadata_slab.hpp"

namespace {

using quorvel::tensor_store::MetadataSlab;
using quorvel::tensor_store::ScalarValue;
using quorvel::tensor_store::TensorData;
using quorvel::tensor_store::TensorValue;

constexpr int kGroups = 1000;
constexpr int kPerGroup = 1000;
// First bytes 0x60..0x6F: one per shard.
constexpr std::string_view kFirstBytes = "`abcdefghijklmno";

std::string group_prefix(int group) {
  return fmt::format("{}{:03}:", kFirstBytes[group % 16], group);
}

TensorData make_record(std::int64_t id) {
  TensorData record;
  record.set("_id", TensorValue::of_scalar(ScalarValue::of_int(id)));
  record.set("name", TensorValue::of_scalar(ScalarValue::of_string(fmt::format("user-{}", id))));
  return record;
}

struct Fixture {
  MetadataSlab slab;
  std::vector<std::string> shuffled;  // every key, scattered; lookups read it front to back

  Fixture() {
    std::vector<std::string> keys;
    keys.reserve(kGroups * kPerGroup);
    for (int g = 0; g < kGroups; ++g) {
      for (int i = 0; i < kPerGroup; ++i) keys.push_back(group_prefix(g) + fmt::format("{:03}", i));
    }
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    shuffled.reserve(keys.size());
    for (std::size_t k : order) shuffled.push_back(keys[k]);
    // Inserted in scattered order, as a store fills up, not in the order a bulk load would.
    std::int64_t id = 0;
    for (const auto& key : shuffled) slab.set(key, make_record(id++));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A present key chosen at random among the 1,000,000 each time: the tree walk misses the
// caches at almost every level, so this measures memory latency more than code.
void BM_Get(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t index = static_cast<std::size_t>(state.thread_index()) * 250'000;
  for (auto _ : state) {
    auto record = f.slab.get(f.shuffled[index]);
    benchmark::DoNotOptimize(record);
    if (++index == f.shuffled.size()) index = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Threads(1)->Threads(4)->UseRealTime();

// The same lookups cycling over 1,000 keys spread across every shard, so the upper levels of
// the trees and most of those keys' paths and records stay in the caches.
void BM_GetCached(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t index = 0;
  for (auto _ : state) {
    auto record = f.slab.get(f.shuffled[index]);
    benchmark::DoNotOptimize(record);
    if (++index == 1000) index = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCached);

void BM_GetAbsent(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t index = 0;
  for (auto _ : state) {
    auto record = f.slab.get(f.shuffled[index] + "x");
    benchmark::DoNotOptimize(record);
    if (++index == f.shuffled.size()) index = 0;
  }
}
BENCHMARK(BM_GetAbsent);

void BM_SetReplace(benchmark::State& state) {
  Fixture& f = fixture();
  const TensorData record = make_record(7);
  std::size_t index = 0;
  for (auto _ : state) {
    f.slab.set(f.shuffled[index], record);
    if (++index == f.shuffled.size()) index = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetReplace);

constexpr int kInserts = 1'000'000;

void BM_SetInsert(benchmark::State& state) {
  Fixture& f = fixture();
  const TensorData record = make_record(7);
  std::vector<std::string> fresh;
  fresh.reserve(kInserts);
  for (int n = 0; n < kInserts; ++n)
    fresh.push_back(group_prefix(n % kGroups) + fmt::format("new:{}", n));
  std::size_t n = 0;
  for (auto _ : state) f.slab.set(fresh[n++], record);
  state.SetItemsProcessed(state.iterations());
  // Leave the slab as the other benchmarks expect it.
  for (std::size_t k = 0; k < n; ++k) f.slab.remove(fresh[k]);
}
BENCHMARK(BM_SetInsert)->Iterations(kInserts);

// 1,000 consecutive keys of one shard out of 1,000,000, copied out with their records.
void BM_ScanPrefix(benchmark::State& state) {
  Fixture& f = fixture();
  int group = 0;
  for (auto _ : state) {
    auto entries = f.slab.scan(group_prefix(group));
    if (entries.size() != kPerGroup) state.SkipWithError("scan returned the wrong number of keys");
    benchmark::DoNotOptimize(entries);
    group = (group + 389) % kGroups;
  }
  state.SetItemsProcessed(state.iterations() * kPerGroup);
}
BENCHMARK(BM_ScanPrefix);

}  // namespace

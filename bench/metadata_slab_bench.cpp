// The metadata slab on the store's hot paths: point reads and writes, seeks and a prefix scan,
// over a slab of 1,000,000 keys spread across all 16 shards; and the graph's pattern, in-place
// changes of adjacency records among 300,000 keys that all share one shard, with the memory
// each such entry takes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "tensor_store/slabs/metadata_slab.hpp"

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

// Seeks to a random point of the slab, as an index walk does when it skips a group of keys.
void BM_FirstKeyFrom(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t index = 0;
  for (auto _ : state) {
    const std::string& key = f.shuffled[index];
    auto found = f.slab.first_key_from(std::string_view(key).substr(0, 5), key + "0");
    benchmark::DoNotOptimize(found);
    if (++index == f.shuffled.size()) index = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstKeyFrom);

constexpr int kGraphNodes = 100'000;

// The adjacency records of a graph: "node:<id>", "node:<id>:out" and "node:<id>:in", all in
// one shard, as the graph engine files them.
std::vector<std::string> node_keys() {
  std::vector<std::string> keys;
  keys.reserve(3 * kGraphNodes);
  for (int id = 1; id <= kGraphNodes; ++id) {
    keys.push_back(fmt::format("node:{}", id));
    keys.push_back(fmt::format("node:{}:out", id));
    keys.push_back(fmt::format("node:{}:in", id));
  }
  return keys;
}

struct GraphFixture {
  MetadataSlab slab;
  std::vector<std::string> lists;  // the ":out" and ":in" keys, scattered

  GraphFixture() {
    for (const auto& key : node_keys()) slab.set(key, make_record(1));
    for (int id = 1; id <= kGraphNodes; ++id) {
      lists.push_back(fmt::format("node:{}:out", id));
      lists.push_back(fmt::format("node:{}:in", id));
    }
    std::shuffle(lists.begin(), lists.end(), std::mt19937_64(7));
  }
};

GraphFixture& graph_fixture() {
  static GraphFixture f;
  return f;
}

// One in-place change of a random adjacency record, as every edge creation makes twice.
void BM_UpdateOneShard(benchmark::State& state) {
  GraphFixture& f = graph_fixture();
  std::size_t index = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    f.slab.update(f.lists[index], [&](TensorData& record) {
      record.set("_id", TensorValue::of_scalar(ScalarValue::of_int(++n)));
    });
    if (++index == f.lists.size()) index = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateOneShard);

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // large blocks are mapped apart and counted apart
}

// Filling an empty slab with the graph's keys, in the order the graph creates them, and the
// heap each entry then takes: all of it with the record, and the slab's own part (what is
// left after taking off what the same records take on their own).
void BM_FillOneShard(benchmark::State& state) {
  const std::vector<std::string> keys = node_keys();
  const TensorData record = make_record(1);
  std::size_t records_only = 0;
  {
    const std::size_t before = heap_in_use();
    std::vector<TensorData> records(keys.size(), record);
    records_only = heap_in_use() - before - records.size() * sizeof(TensorData);
  }
  std::size_t with_slab = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto slab = std::make_unique<MetadataSlab>();
    for (const auto& key : keys) slab->set(key, record);
    state.PauseTiming();
    with_slab = heap_in_use() - before;
    slab.reset();
    state.ResumeTiming();
  }
  const double entries = static_cast<double>(keys.size());
  state.SetItemsProcessed(state.iterations() * keys.size());
  state.counters["bytes_per_entry"] = static_cast<double>(with_slab) / entries;
  state.counters["slab_bytes_per_entry"] = static_cast<double>(with_slab - records_only) / entries;
}
BENCHMARK(BM_FillOneShard)->Unit(benchmark::kMillisecond);

// Restoring and taking a snapshot of 1,000,000 keys of one shard, as a graph's store holds them.
struct SnapshotFixture {
  quorvel::tensor_store::MetadataSlabSnapshot entries;

  SnapshotFixture() {
    for (int id = 0; id < 1'000'000; ++id)
      entries.emplace(fmt::format("node:{}", id), make_record(id));
  }
};

const SnapshotFixture& snapshot_fixture() {
  static SnapshotFixture f;
  return f;
}

void BM_Restore(benchmark::State& state) {
  const SnapshotFixture& f = snapshot_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    quorvel::tensor_store::MetadataSlabSnapshot copy = f.entries;
    state.ResumeTiming();
    auto slab = std::make_unique<MetadataSlab>(std::move(copy));
    benchmark::DoNotOptimize(slab);
    state.PauseTiming();
    slab.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * f.entries.size());
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  const MetadataSlab slab(snapshot_fixture().entries);
  for (auto _ : state) {
    auto entries = slab.snapshot();
    benchmark::DoNotOptimize(entries);
    state.PauseTiming();
    entries.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * slab.len());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

}  // namespace

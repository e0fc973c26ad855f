// The store end to end: puts, gets and prefix scans over 1,000,000 keys spread across the key
// families (so across the metadata shards, the entity index, the embedding slab and a full
// cache ring), on one thread and on eight; and durable puts under each sync policy of the
// write-ahead log, on a real file.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/env/env.hpp"
#include "tensor_store/durability/wal.hpp"
#include "tensor_store/slabs/cache_ring.hpp"
#include "tensor_store/slabs/entity_index.hpp"
#include "tensor_store/slabs/slab_router.hpp"
#include "tensor_store/tensor_store.hpp"

namespace {

using quorvel::tensor_store::ScalarValue;
using quorvel::tensor_store::SlabRouter;
using quorvel::tensor_store::SlabRouterConfig;
using quorvel::tensor_store::TensorData;
using quorvel::tensor_store::TensorStore;
using quorvel::tensor_store::TensorValue;
using quorvel::tensor_store::TensorWal;
using quorvel::tensor_store::WalConfig;
using quorvel::tensor_store::WalSyncMode;

constexpr int kKeys = 1'000'000;
// Short vectors keep a million records in memory; the routing work does not depend on length.
constexpr std::uint64_t kDimension = 16;

TensorData make_record(std::int64_t id, bool embedding) {
  TensorData record;
  record.set("_id", TensorValue::of_scalar(ScalarValue::of_int(id)));
  record.set("name", TensorValue::of_scalar(ScalarValue::of_string(fmt::format("entity-{}", id))));
  if (embedding)
    record.set("_embedding", TensorValue::of_vector(std::vector<float>(kDimension, 0.25f)));
  return record;
}

// Key i's family, by share: node 40%, edge 30%, emb 10%, table 10%, _meta 9%, _cache 1%.
std::string key_of(int i) {
  const int bucket = i % 100;
  const char* family = bucket < 40   ? "node:"
                       : bucket < 70 ? "edge:"
                       : bucket < 80 ? "emb:"
                       : bucket < 90 ? "table:"
                       : bucket < 99 ? "_meta:"
                                     : "_cache:";
  return fmt::format("{}{}", family, i);
}

struct Fixture {
  TensorStore store{std::make_shared<SlabRouter>(SlabRouterConfig{.embedding_dim = kDimension})};
  std::vector<std::string> shuffled;

  Fixture() {
    shuffled.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) shuffled.push_back(key_of(i));
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(42));
    std::int64_t id = 0;
    for (const auto& key : shuffled)
      (void)store.put(key, make_record(id++, key.starts_with("emb:")));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Put(benchmark::State& state) {
  Fixture& f = fixture();
  TensorStore store = f.store;
  const TensorData plain = make_record(7, false);
  const TensorData embedded = make_record(7, true);
  std::size_t index = static_cast<std::size_t>(state.thread_index()) * 125'000;
  for (auto _ : state) {
    const std::string& key = f.shuffled[index];
    (void)store.put(key, key.starts_with("emb:") ? embedded : plain);
    if (++index == f.shuffled.size()) index = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put)->Threads(1)->Threads(8)->UseRealTime();

void BM_Get(benchmark::State& state) {
  Fixture& f = fixture();
  TensorStore store = f.store;
  std::size_t index = static_cast<std::size_t>(state.thread_index()) * 125'000;
  for (auto _ : state) {
    auto record = store.get(f.shuffled[index]);
    benchmark::DoNotOptimize(record);
    if (++index == f.shuffled.size()) index = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Threads(1)->Threads(8)->UseRealTime();

// A scan that lists about 100 keys of one family ("node:1234" matches node:1234, node:12340
// ... node:123499 where present).
void BM_ScanNarrow(benchmark::State& state) {
  Fixture& f = fixture();
  TensorStore store = f.store;
  int n = 1000 + state.thread_index() * 97;
  std::uint64_t listed = 0;
  for (auto _ : state) {
    listed += store.scan(fmt::format("node:{}", n)).size();
    if (++n == 9999) n = 1000;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(listed));
}
BENCHMARK(BM_ScanNarrow)->Threads(1)->Threads(8)->UseRealTime();

// What the same narrow scan would cost on top if the cache ring's 10,000 slots and the
// entity index's key list were walked for every prefix, as a scan that does not look at the
// prefix first would do.
void BM_ScanSkippedSlabsCost(benchmark::State& state) {
  Fixture& f = fixture();
  SlabRouter& router = f.store.router();
  int n = 1000;
  for (auto _ : state) {
    const std::string prefix = fmt::format("node:{}", n);
    benchmark::DoNotOptimize(router.entity_index().scan_prefix(prefix));
    benchmark::DoNotOptimize(router.cache().scan_prefix(prefix));
    if (++n == 9999) n = 1000;
  }
}
BENCHMARK(BM_ScanSkippedSlabsCost);

// A family scan through the entity index and the metadata slab: every embedding key.
void BM_ScanEmbeddingFamily(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store.scan("emb:"));
  state.SetItemsProcessed(state.iterations() * kKeys / 10);
}
BENCHMARK(BM_ScanEmbeddingFamily)->Unit(benchmark::kMillisecond);

// Durable puts into a store with a log on a real file, one policy per run: 0 Always,
// 1 Batched(64), 2 Never.
void BM_PutDurable(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-wal-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const WalSyncMode modes[] = {WalSyncMode::always(), WalSyncMode::batched(64),
                               WalSyncMode::never()};
  {
    TensorStore store;
    auto wal =
        TensorWal::open(quorvel::platform::Env::posix(), dir / "wal.log",
                        WalConfig{.sync_mode = modes[state.range(0)], .max_bytes = 1ULL << 40});
    if (!wal) {
      state.SkipWithError(wal.error().message().c_str());
      return;
    }
    store.router().attach_wal(std::move(*wal));
    const TensorData record = make_record(7, false);
    int i = 0;
    for (auto _ : state) {
      if (!store.put_durable(fmt::format("node:{}", i++ % 100'000), record))
        state.SkipWithError("put failed");
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutDurable)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

// The blob store's data path and maintenance, and checkpoints, each beside its natural bound.
//
//   sha256/N                  in-process SHA-256 over N bytes: the hashing ceiling of put
//   put/N, get/N              one artifact of N bytes (1 MiB chunks) into a fresh store, and back
//   put_small                 many distinct 4 KiB artifacts into one store (artifacts per second)
//   stats, gc_full, repair    over 100,000 chunks (one 64-byte chunk per artifact)
//   by_tag_index/_scan        1,000 of 100,000 artifacts carry the tag
//   save/load                 the v3 file of a store (what the Python class's uncompressed save
//                             writes), synced, beside checkpoint create/rollback of that store
//   restore_bytes             the store's in-memory restore alone, which ends every rollback

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/crypto/crypto.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_checkpoint/manager.hpp"
#include "tensor_store/tensor_store.hpp"

namespace {

namespace ts = quorvel::tensor_store;
namespace tb = quorvel::tensor_blob;
namespace tc = quorvel::tensor_checkpoint;

// Fills whole 8-byte words only, so a remainder of n % 8 bytes stays zero: n = 20 would give 16
// random bytes and 4 zeros. The sizes used here are all multiples of 8. The same seed gives the
// same bytes on each run.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

// Takes the store by value: `{}` gives the blob store a new default one, while the checkpoint
// benchmarks pass the store they are about to checkpoint. The chunk size decides how an artifact
// is cut, so 64 MiB at 1 MiB a chunk makes 64 chunks.
std::shared_ptr<tb::BlobStore> make_blob(ts::TensorStore store, std::size_t chunk_size) {
  tb::BlobConfig config;
  config.chunk_size = chunk_size;
  return tb::BlobStore::create(std::move(store), config).value();
}

void sha256(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
  // Nothing else reads the digest; DoNotOptimize keeps the compiler from dropping the work.
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::platform::crypto::sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sha256)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void put(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)), 2);
  for (auto _ : state) {
    state.PauseTiming();
    // The extra unique_ptr lets the loop body choose when its handle to the store goes away. A
    // plain local would be released at the closing brace, after timing has resumed, and the
    // teardown would be counted as part of put.
    auto blob = std::make_unique<std::shared_ptr<tb::BlobStore>>(make_blob({}, 1 << 20));
    state.ResumeTiming();
    if (!(*blob)->put("f", data)) state.SkipWithError("put failed");
    state.PauseTiming();
    blob.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(put)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void get(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)), 3);
  auto blob = make_blob({}, 1 << 20);
  // The artifact is stored once, before the loop, and is read back by the id that put returned.
  // The check in the loop compares sizes only, which keeps a byte-by-byte comparison out of the
  // measured time.
  const std::string id = blob->put("f", data).value();
  for (auto _ : state) {
    auto bytes = blob->get(id);
    if (!bytes || bytes->size() != data.size()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(get)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void put_small(benchmark::State& state) {
  auto blob = make_blob({}, 1 << 20);
  auto data = random_bytes(4096, 4);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Only the first 8 bytes change; the other 4,088 are the same in each artifact.
    std::memcpy(data.data(), &n, sizeof n);  // every artifact distinct
    ++n;
    if (!blob->put("f", data)) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// The store grows with each iteration, so the count is fixed: left to the library, it would vary
// between runs and the average would cover stores of different final sizes.
BENCHMARK(put_small)->Iterations(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100,000 one-chunk artifacts, 1,000 of them tagged "hot".
std::shared_ptr<tb::BlobStore>& many_artifacts() {
  // Built on the first call and then shared by the maintenance and tag benchmarks, which call this
  // before their loops so that the build is not timed. They depend on one another leaving the
  // store as it was made.
  static std::shared_ptr<tb::BlobStore> blob = [] {
    auto made = make_blob({}, 64);
    auto data = random_bytes(64, 5);
    for (std::uint64_t i = 0; i < 100'000; ++i) {
      // The counter makes each 64-byte payload distinct, and the payload is exactly one chunk
      // long, so 100,000 puts give 100,000 different chunks.
      std::memcpy(data.data(), &i, sizeof i);
      tb::PutOptions options;
      // Tags i = 0, 100, 200 and so on up to 99,900, which is the 1,000 artifacts that both tag
      // benchmarks expect to find.
      if (i % 100 == 0) options.tags.push_back("hot");
      (void)made->put("f", data, std::move(options));
    }
    return made;
  }();
  return blob;
}

void stats(benchmark::State& state) {
  auto& blob = many_artifacts();
  for (auto _ : state) benchmark::DoNotOptimize(blob->stats());
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(stats)->Unit(benchmark::kMillisecond)->UseRealTime();

void gc_full(benchmark::State& state) {
  auto& blob = many_artifacts();
  for (auto _ : state) {
    // Each chunk still belongs to an artifact, so a full collection must delete nothing. A
    // deletion would also change the store for the benchmarks that run after this one.
    if (blob->gc(true).chunks_deleted != 0) state.SkipWithError("collected a listed chunk");
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(gc_full)->Unit(benchmark::kMillisecond)->UseRealTime();

void repair(benchmark::State& state) {
  auto& blob = many_artifacts();
  for (auto _ : state) {
    auto result = blob->repair();
    // Counts as failed both when repair returns an error and when it reports a corrected reference
    // count, since the shared store should need no correction.
    if (!result || result->refs_fixed != 0) state.SkipWithError("repair changed a sound store");
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(repair)->Unit(benchmark::kMillisecond)->UseRealTime();

void by_tag_index(benchmark::State& state) {
  auto& blob = many_artifacts();
  for (auto _ : state) {
    if (blob->by_tag("hot").size() != 1000) state.SkipWithError("wrong answer");
  }
}
BENCHMARK(by_tag_index)->Unit(benchmark::kMillisecond)->UseRealTime();

// Asks for the same 1,000 artifacts as by_tag_index, on the same store, so the two times can be
// compared directly.
void by_tag_scan(benchmark::State& state) {
  auto& blob = many_artifacts();
  for (auto _ : state) {
    if (blob->by_tag_scan("hot").size() != 1000) state.SkipWithError("wrong answer");
  }
}
BENCHMARK(by_tag_scan)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- checkpoints ------------------------------------------------------------------------

struct TempDir {
  // The process id in the name keeps two benchmark processes running at once out of each other's
  // files. This initialiser runs before the constructor's body, which needs the finished path to
  // create the directory.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("quorvel-blob-bench-{}", ::getpid());
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The directory is created on first use, so a run that selects no save or load benchmark makes
// none. Being a static, it is removed when the program exits normally.
TempDir& temp_dir() {
  static TempDir dir;
  return dir;
}

// A store of `megabytes` MB in 1 KiB byte records.
ts::TensorStore store_of(std::int64_t megabytes) {
  ts::TensorStore store;
  const auto payload = random_bytes(1024, 6);
  auto record_bytes = payload;
  // There are 1,024 records to the megabyte, so 10 MB is 10,240 records. The size counts the byte
  // field alone, leaving out the keys and the integer field.
  for (std::int64_t i = 0; i < megabytes * 1024; ++i) {
    std::memcpy(record_bytes.data(), &i, sizeof i);
    ts::TensorData record;
    record.set("data", ts::TensorValue::of_scalar(ts::ScalarValue::of_bytes(record_bytes)));
    record.set("n", ts::TensorValue::of_scalar(ts::ScalarValue::of_int(i)));
    (void)store.put(fmt::format("rec:{}", i), std::move(record));
  }
  return store;
}

void save(benchmark::State& state) {
  ts::TensorStore store = store_of(state.range(0));
  const auto path = temp_dir().path / "save.qvs";
  for (auto _ : state) {
    if (!store.save_snapshot(path)) state.SkipWithError("save failed");
  }
  // Multiplication binds tighter than the shift, so this is (iterations * megabytes) << 20: 5
  // iterations at 10 MB give 50 << 20, or 52,428,800 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0) << 20);
}
BENCHMARK(save)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void load(benchmark::State& state) {
  ts::TensorStore store = store_of(state.range(0));
  const auto path = temp_dir().path / "load.qvs";
  // The file is written once, ahead of the loop, so the loop times only the reading.
  if (!store.save_snapshot(path)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = ts::TensorStore::load_snapshot(path);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) << 20);
}
BENCHMARK(load)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's own in-memory restore, which every rollback ends with: the part of a rollback
// that is not the checkpoint's.
void restore_bytes(benchmark::State& state) {
  ts::TensorStore store = store_of(state.range(0));
  const auto bytes = store.snapshot_bytes().value();
  for (auto _ : state) {
    // The bytes were taken from this same store, so each iteration restores the contents it
    // already holds and the next one starts from the same state.
    if (!store.restore_from_bytes(bytes)) state.SkipWithError("restore failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) << 20);
}
BENCHMARK(restore_bytes)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void checkpoint_create(benchmark::State& state) {
  ts::TensorStore store = store_of(state.range(0));
  tc::CheckpointConfig config;
  config.max_checkpoints = 1;  // each run's checkpoint replaces the last
  auto made = tc::CheckpointManager::with_store(make_blob(store, 1 << 20), store, config);
  // Returning without entering the loop is accepted only because the error is set first; the
  // library otherwise expects a benchmark to run its loop to the end.
  if (!made) return state.SkipWithError("no manager");
  tc::CheckpointManager& manager = **made;
  for (auto _ : state) {
    if (!manager.create("c")) state.SkipWithError("create failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) << 20);
}
BENCHMARK(checkpoint_create)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void checkpoint_rollback(benchmark::State& state) {
  ts::TensorStore store = store_of(state.range(0));
  // The default configuration is enough here, because each rollback takes away the checkpoint made
  // just before it and they do not pile up.
  auto made = tc::CheckpointManager::with_store(make_blob(store, 1 << 20), store);
  if (!made) return state.SkipWithError("no manager");
  tc::CheckpointManager& manager = **made;
  for (auto _ : state) {
    state.PauseTiming();
    // A rollback removes its target: take a fresh one each time, untimed.
    if (!manager.create("c")) state.SkipWithError("create failed");
    // From here only the rollback is timed. Creating its checkpoint has a benchmark of its own
    // above.
    state.ResumeTiming();
    if (!manager.rollback("c")) state.SkipWithError("rollback failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) << 20);
}
BENCHMARK(checkpoint_rollback)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

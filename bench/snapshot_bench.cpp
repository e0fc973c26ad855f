// Saving and loading whole stores in every snapshot form, next to zstd at level 3 over the
// same bytes. Two stores: 1,000,000 small records (an int and a short string each), and
// 100,000 embedding keys with 384-float vectors. Throughput is the encoded router record
// (the v3 body before compression) per second, so the forms compare on one measure; files
// go to a temporary folder on the real file system, synced as every save syncs.
//
//   zstd -3 compress/decompress   the bound: one zstd call over the encoded body
//   v3 save/load                  encode + zstd + write + sync; read + zstd + decode + restore
//   memory bytes/restore          snapshot_bytes; restore_from_bytes into a live store
//   compressed save/load          the compressed file (vectors as tensor trains where faithful)
//
// `save` beside `save_uncompressed`, as the Python class runs them (the smaller of the two
// forms, and the v3 form alone), over 100,000 normalised random 384-float vectors stored as
// EMBED stores them: no compact form fits such vectors, so `save` writes the v3 form too, and
// its time over save_uncompressed's is the cost of finding that out (the goal is at most 1.1).
//
//   taskset -c 2,3 build-bench/bench/snapshot_bench --benchmark_filter='Save/'
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "_native/persistence.hpp"
#include "binary_codec/binary_codec.hpp"
#include "tensor_compress/testing.hpp"
#include "tensor_store/durability/snapshot.hpp"
#include "tensor_store/tensor_store.hpp"

namespace {

namespace ts = quorvel::tensor_store;
namespace tc = quorvel::tensor_compress;

enum StoreKind { kRecords = 0, kEmbeddings = 1, kNormalised = 2 };
constexpr int kRecordCount = 1'000'000;
constexpr int kEmbeddingCount = 100'000;
constexpr std::uint64_t kDim = 384;

struct Fixture {
  ts::TensorStore store;
  std::vector<std::uint8_t> body;  // the encoded router record
  std::filesystem::path dir;
};

// The files of a run go when the program ends.
struct TempDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("quorvel-bench-{}", ::getpid());
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

Fixture& fixture(int kind) {
  static TempDir temp;
  static Fixture* fixtures[3] = {nullptr, nullptr, nullptr};
  if (fixtures[kind] != nullptr) return *fixtures[kind];
  auto* f = new Fixture;
  if (kind == kRecords) {
    for (int i = 0; i < kRecordCount; ++i) {
      ts::TensorData record;
      record.set("_id", ts::TensorValue::of_scalar(ts::ScalarValue::of_int(i)));
      record.set("name", ts::TensorValue::of_scalar(
                             ts::ScalarValue::of_string(fmt::format("entity-{}", i))));
      (void)f->store.put(fmt::format("node:{}", i), std::move(record));
    }
  } else if (kind == kEmbeddings) {
    for (int i = 0; i < kEmbeddingCount; ++i) {
      ts::TensorData record;
      record.set("_embedding", ts::TensorValue::of_vector(tc::test::random_vector(kDim, i)));
      (void)f->store.put(fmt::format("emb:{}", i), std::move(record));
    }
  } else {
    for (int i = 0; i < kEmbeddingCount; ++i) {
      std::vector<float> v = tc::test::random_vector(kDim, i);
      double squares = 0;
      for (float x : v) squares += double(x) * x;
      for (float& x : v) x = static_cast<float>(x / std::sqrt(squares));
      ts::TensorData record;
      record.set("vector", ts::TensorValue::of_vector(std::move(v)));
      (void)f->store.put(fmt::format("emb:v{}", i), std::move(record));
    }
  }
  f->body = quorvel::binary_codec::encode(f->store.router().snapshot()).value();
  f->dir = temp.path;
  fixtures[kind] = f;
  return *f;
}

const char* name_of(int kind) {
  switch (kind) {
    case kRecords:
      return "1M records";
    case kEmbeddings:
      return "100k x 384 floats";
  }
  return "100k x 384 normalised";
}

void report(benchmark::State& state, const Fixture& f, std::uint64_t file_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body.size()));
  state.counters["body_MB"] = static_cast<double>(f.body.size()) / 1e6;
  state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_ZstdCompress(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(ZSTD_compressBound(f.body.size()));
  std::size_t n = 0;
  for (auto _ : state) {
    n = ZSTD_compress(out.data(), out.size(), f.body.data(), f.body.size(), 3);
    benchmark::DoNotOptimize(n);
  }
  report(state, f, n);
}

void BM_ZstdDecompress(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> frame(ZSTD_compressBound(f.body.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), f.body.data(), f.body.size(), 3));
  std::vector<std::uint8_t> out(f.body.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
  }
  report(state, f, frame.size());
}

void BM_V3Save(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  const auto path = f.dir / "v3.snap";
  for (auto _ : state) {
    if (auto saved = f.store.save_snapshot(path); !saved) state.SkipWithError("save failed");
  }
  report(state, f, std::filesystem::file_size(path));
}

void BM_V3Load(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  const auto path = f.dir / "v3-load.snap";
  if (!f.store.save_snapshot(path)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = ts::TensorStore::load_snapshot(path);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  report(state, f, std::filesystem::file_size(path));
}

void BM_MemoryBytes(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = f.store.snapshot_bytes();
    if (!bytes) state.SkipWithError("snapshot failed");
    size = bytes->size();
  }
  report(state, f, size);
}

void BM_MemoryRestore(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  const std::vector<std::uint8_t> bytes = f.store.snapshot_bytes().value();
  ts::TensorStore live;
  for (auto _ : state) {
    if (!live.restore_from_bytes(bytes)) state.SkipWithError("restore failed");
  }
  report(state, f, bytes.size());
}

tc::CompressionConfig config() { return tc::CompressionConfig::balanced(kDim).value(); }

void BM_CompressedSave(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  const auto path = f.dir / "c.snap";
  for (auto _ : state) {
    if (!f.store.save_snapshot_compressed(path, config())) state.SkipWithError("save failed");
  }
  report(state, f, std::filesystem::file_size(path));
}

void BM_CompressedLoad(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  const auto path = f.dir / "c-load.snap";
  if (!f.store.save_snapshot_compressed(path, config())) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = ts::TensorStore::load_snapshot_compressed(path);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  report(state, f, std::filesystem::file_size(path));
}

// The Python class's two saves: the smaller of the two forms, and the v3 form.
void BM_Save(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  const auto path = f.dir / "save.db";
  for (auto _ : state) {
    if (!quorvel::native::save_compressed_or_whole(f.store, path))
      state.SkipWithError("save failed");
  }
  report(state, f, std::filesystem::file_size(path));
}

void BM_SaveUncompressed(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  const auto path = f.dir / "save_uncompressed.db";
  for (auto _ : state) {
    if (!f.store.save_snapshot(path)) state.SkipWithError("save failed");
  }
  report(state, f, std::filesystem::file_size(path));
}

BENCHMARK(BM_Save)->Arg(kNormalised)->Arg(kRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SaveUncompressed)
    ->Arg(kNormalised)
    ->Arg(kRecords)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

#define SNAPSHOT_BENCH(fn) \
  BENCHMARK(fn)->Arg(kRecords)->Arg(kEmbeddings)->Unit(benchmark::kMillisecond)->MinTime(1.0)

SNAPSHOT_BENCH(BM_ZstdCompress);
SNAPSHOT_BENCH(BM_ZstdDecompress);
SNAPSHOT_BENCH(BM_V3Save);
SNAPSHOT_BENCH(BM_V3Load);
SNAPSHOT_BENCH(BM_MemoryBytes);
SNAPSHOT_BENCH(BM_MemoryRestore);
SNAPSHOT_BENCH(BM_CompressedSave);
SNAPSHOT_BENCH(BM_CompressedLoad);

}  // namespace

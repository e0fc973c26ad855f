// Throughput of the binary codec on a list of 100,000 records with mixed scalar fields and
// 384-float vectors, next to a plain memcpy of the same payload.

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "binary_codec/binary_codec.hpp"

namespace {

// The fields mix fixed-width numbers, a string, an optional and a float vector. Both the Shape
// list below and the sum in payload_bytes() name the members by hand, so a new member has to be
// added in each.
struct BenchRecord {
  std::uint64_t id = 0;
  std::string name;
  double score = 0;
  std::int64_t delta = 0;
  std::uint32_t rank = 0;
  bool active = false;
  std::optional<std::uint64_t> parent;
  std::vector<float> embedding;
};

}  // namespace

namespace quorvel::binary_codec {
// A specialisation has to be declared in a namespace enclosing its template, so the unnamed
// namespace is closed and reopened around it. It must also come before the first use of encode or
// decode on BenchRecord.
template <>
struct Shape<BenchRecord> : Fields<&BenchRecord::id, &BenchRecord::name, &BenchRecord::score,
                                   &BenchRecord::delta, &BenchRecord::rank, &BenchRecord::active,
                                   &BenchRecord::parent, &BenchRecord::embedding> {};
}  // namespace quorvel::binary_codec

namespace {

constexpr std::size_t kRecords = 100'000;
constexpr std::size_t kDimension = 384;

const std::vector<BenchRecord>& records() {
  static const std::vector<BenchRecord> kData = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<BenchRecord> out(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      BenchRecord& r = out[i];
      r.id = i + 1;
      r.name = "entity:" + std::to_string(rng() % 1'000'000);
      r.score = static_cast<double>(rng() % 100'000) / 977.0;
      // The cast comes before the subtraction because the draw is unsigned: a remainder of 0 to
      // 2000 becomes -1000 to 1000 instead of wrapping around.
      r.delta = static_cast<std::int64_t>(rng() % 2001) - 1000;
      r.rank = static_cast<std::uint32_t>(rng() % 5000);
      r.active = rng() & 1;
      // About one record in three keeps an empty parent, so both states of the optional are
      // encoded.
      if (rng() % 3 != 0) r.parent = rng() % kRecords;
      r.embedding.resize(kDimension);
      for (float& x : r.embedding) x = gauss(rng);
    }
    return out;
  }();
  return kData;
}

// The bytes of the records' own data: what a flat copy would move.
std::size_t payload_bytes() {
  std::size_t total = 0;
  for (const BenchRecord& r : records()) {
    // The parent counts as 8 bytes even when empty. With a one-byte bool, a record has 37 fixed
    // bytes, 1,536 of vector and a name of 8 to 13, so 1,581 to 1,586 in all.
    total += sizeof r.id + r.name.size() + sizeof r.score + sizeof r.delta + sizeof r.rank +
             sizeof r.active + sizeof(std::uint64_t) + r.embedding.size() * sizeof(float);
  }
  return total;
}

void BM_Encode(benchmark::State& state) {
  const auto& data = records();
  for (auto _ : state) {
    auto bytes = quorvel::binary_codec::encode(data);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes()));
  state.counters["encoded_MB"] =
      static_cast<double>(quorvel::binary_codec::encode(data).value().size()) / 1e6;
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decode(benchmark::State& state) {
  const auto bytes = quorvel::binary_codec::encode(records()).value();
  for (auto _ : state) {
    auto back = quorvel::binary_codec::decode<std::vector<BenchRecord>>(bytes);
    if (!back) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const std::size_t n = payload_bytes();
  std::vector<std::uint8_t> source(n, 1);
  for (auto _ : state) {
    // A fresh destination each time, as the codec's output is.
    std::vector<std::uint8_t> copy(n);
    // The vector's constructor has already zeroed these n bytes inside the timed loop, so the
    // result covers the allocation, that fill and the copy.
    std::memcpy(copy.data(), source.data(), n);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

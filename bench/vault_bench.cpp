// Vault get and set of a 256-byte secret by an identity holding one signed grant edge, beside
// the floor every such operation pays: AES-256-GCM of the padded bucket (256 bytes pad to
// 1024) and the keyed BLAKE2b-512 MAC of one audit record. Compare the medians: the goal is
// each operation within five times the floor.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "tensor_vault/vault.hpp"

namespace {

using namespace quorvel;
using tensor_vault::Vault;

constexpr std::string_view kReader = "user:bench";
constexpr std::string_view kSecret = "bench/secret";
const std::string kValue(256, 'v');

tensor_vault::Key32 key_of(std::uint8_t seed) {
  tensor_vault::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

std::unique_ptr<Vault> make_vault() {
  tensor_store::TensorStore store;
  tensor_vault::VaultConfig config;
  config.keys = {key_of(0), key_of(32), key_of(64), key_of(96), key_of(128)};
  config.max_versions = 3;
  auto vault =
      std::make_unique<Vault>(store, graph_engine::GraphEngine::with_store(store), config, nullptr);
  if (!vault->set(vault->helm_identity(), kSecret, kValue) ||
      !vault->grant(vault->helm_identity(), kReader, kSecret)) {
    return nullptr;
  }
  return vault;
}

void BM_VaultGet(benchmark::State& state) {
  auto vault = make_vault();
  if (!vault) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto value = vault->get(kReader, kSecret);
    if (!value) return state.SkipWithError(value.error().message().c_str());
    benchmark::DoNotOptimize(value);
  }
}

void BM_VaultSet(benchmark::State& state) {
  auto vault = make_vault();
  if (!vault) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto done = vault->set(kReader, kSecret, kValue);
    if (!done) return state.SkipWithError(done.error().message().c_str());
  }
}

// AES-256-GCM of one 1024-byte bucket plus the audit MAC over a record's message.
void BM_Floor(benchmark::State& state) {
  const tensor_vault::Key32 key = key_of(0);
  std::array<std::uint8_t, 12> nonce{};
  const std::vector<std::uint8_t> bucket(1024, 7);
  const std::string audit_message = std::string(kReader) + '\0' +
                                    "0123456789abcdef0123456789abcdef" + '\0' + "get" + '\0' +
                                    "12345678";
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(audit_message.data()), audit_message.size());
  for (auto _ : state) {
    nonce[0]++;
    auto sealed = platform::crypto::aes256gcm_encrypt(key, nonce, bucket);
    auto mac = platform::crypto::blake2b_512_keyed(key, message);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(mac);
  }
}

}  // namespace

BENCHMARK(BM_Floor)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_VaultGet)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_VaultSet)->Repetitions(5)->ReportAggregatesOnly(true);

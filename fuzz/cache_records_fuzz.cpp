// Damages one stored record of a response cache (damaged_record.hpp: the input picks the
// record and what becomes of it) and then runs every operation of the cache over the store:
// the lookups of every layer and metric, then a second cache over the same store (whose
// ledgers take the records as they are) and its lookups, then the writes of both with their
// capacities full, eviction and clearing. Nothing may crash, hang, leak or allocate beyond
// what the records can justify; a damaged entry is a miss.
//
// The records: an exact entry written without an embedding, the exact and semantic entries
// of a dense embedding, and the exact and semantic entries of a sparse one with an expiry.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "damaged_record.hpp"
#include "platform/env/mem_env.hpp"
#include "small_store.hpp"
#include "tensor_cache/cache.hpp"
#include "tensor_store/tensor_store.hpp"

namespace {

namespace tc = quorvel::tensor_cache;
using quorvel::tensor_store::TensorStore;
using Metric = tc::DistanceMetric;

constexpr std::string_view kFieldNames[] = {
    "_layer",       "_response",      "_input_tokens", "_output_tokens",
    "_model",       "_created_at",    "_expires_at",   "_access_count",
    "_last_access", "_embedding_dim", "_embedding",    "_prompt_sha256",
};

constexpr std::int64_t kNow = 1'700'000'000'000;

const std::vector<float> kDense = {0.5f, 0.25f, 1.0f, 0.75f};
const std::vector<float> kSparse = {0.0f, 1.0f, 0.0f, 0.0f};

tc::CacheConfig config() {
  tc::CacheConfig config;
  config.embedding_dim = 4;
  config.exact_capacity = 4;
  config.semantic_capacity = 2;
  config.similarity_threshold = 0.5f;
  return config;
}

// Every input runs at the same moment, so that an entry's expiry reads the same each time.
quorvel::platform::MemEnv& fixed_env() {
  static quorvel::platform::MemEnv* env = [] {
    auto* made = new quorvel::platform::MemEnv();
    made->set_now_millis(kNow);
    return made;
  }();
  return *env;
}

struct Fixture {
  TensorStore store = quorvel::fuzzing::small_store(fixed_env());
  tc::Cache cache{store, config()};
  std::vector<std::string> roles;

  Fixture() {
    (void)cache.put_simple("alpha", "A");
    (void)cache.put("beta", kDense, "B", "model");
    (void)cache.put("gamma", kSparse, "G", "model", tc::Duration{60, 0});
    for (std::string_view prompt : {"alpha", "beta", "gamma"})
      roles.push_back(tc::exact_key(prompt));
    // Semantic keys are random: named by the response they hold, so a role means the same
    // record on every run.
    for (std::string_view response : {"B", "G"}) {
      for (std::string& key : store.scan(tc::kSemanticPrefix)) {
        auto record = store.get(key);
        const auto* value = record ? record->get(tc::kFieldResponse) : nullptr;
        const auto* text = value && value->as_scalar() ? value->as_scalar()->as_string() : nullptr;
        if (text && *text == response) roles.push_back(std::move(key));
      }
    }
  }

  tc::Cache& first() { return cache; }
  std::unique_ptr<tc::Cache> second() { return std::make_unique<tc::Cache>(store, config()); }

  static void read(const tc::Cache& cache) {
    for (std::string_view prompt : {"alpha", "beta", "gamma", "delta"}) {
      (void)cache.get_simple(prompt);
      (void)cache.get(prompt, std::nullopt);
      (void)cache.get(prompt, kDense);
      (void)cache.get(prompt, kSparse);
    }
    for (auto kind :
         {Metric::Kind::Cosine, Metric::Kind::Angular, Metric::Kind::Jaccard, Metric::Kind::Overlap,
          Metric::Kind::WeightedJaccard, Metric::Kind::Euclidean, Metric::Kind::Manhattan}) {
      (void)cache.get_with_metric("delta", kDense, Metric(kind), 0.0f);
    }
  }

  static void write(tc::Cache& cache) {
    (void)cache.put_simple("delta", "D");
    (void)cache.put_simple("epsilon", "E");
    (void)cache.put("beta", kSparse, "B2", "model");
    (void)cache.put("zeta", kDense, "Z", "model", tc::Duration{0, 0});
    read(cache);
    (void)cache.evict(1);
    (void)cache.put("eta", kDense, "H", "model");
    cache.clear();
    (void)cache.put("alpha", kDense, "A2", "model");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quorvel::fuzzing::run_service_target<Fixture>({data, size}, kFieldNames);
}

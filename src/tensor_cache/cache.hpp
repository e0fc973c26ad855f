#pragma once

// Cache: responses stored under the prompt that produced them, in the shared TensorStore,
// found again in two layers. The exact layer is keyed by a hash of the prompt text
// ("_cache:exact:" and 16 hex digits); the semantic layer ("_cache:sem:" and a UUID) is found
// through the prompt's embedding and a similarity search (CacheIndex). Every hit reports the
// cl100k_base tokens it saved; entries expire after a time to live; each layer is capped by
// a count of the entries it holds; per-layer counters are kept in CacheStats.
//
// An exact entry also records the SHA-256 of its prompt, and a lookup whose prompt does not
// match it is a miss: the 64-bit key is public and collisions can be built on purpose.
//
// Capacity counts entries present: overwriting a prompt, expiry, eviction and replacement
// free room. Expired entries are removed only when a full layer needs room. Times are read
// from the wall clock of the store's environment.
//
// Entries carry the model that produced them, so that one producer's entries can be dropped
// without touching the others' (the router drops its kept query results after every write,
// and leaves what users put by hand).
//
// Thread safety: every operation may run on any thread at once. Lookups take no lock of the
// cache's own; writes to one layer are serialised by that layer's lock, so a capacity is
// never overshot. Store records are guarded by the store, the index by its own locks.
//
// Errors: lookups never fail (a missing, expired, malformed or unreadable record is a miss).
// Writes fail with CacheFull, StorageError (carrying the store's message) or the index's
// DimensionMismatch / LockPoisoned.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "platform/error.hpp"
#include "tensor_cache/cache_index.hpp"
#include "tensor_cache/error.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_cache {

inline constexpr std::string_view kExactPrefix = "_cache:exact:";
inline constexpr std::string_view kSemanticPrefix = "_cache:sem:";
inline constexpr std::string_view kEmbeddingPrefix = "_cache:emb:";

// Field names of an entry record.
inline constexpr std::string_view kFieldLayer = "_layer";
inline constexpr std::string_view kFieldResponse = "_response";
inline constexpr std::string_view kFieldInputTokens = "_input_tokens";
inline constexpr std::string_view kFieldOutputTokens = "_output_tokens";
inline constexpr std::string_view kFieldModel = "_model";
inline constexpr std::string_view kFieldCreatedAt = "_created_at";
inline constexpr std::string_view kFieldExpiresAt = "_expires_at";
inline constexpr std::string_view kFieldAccessCount = "_access_count";
inline constexpr std::string_view kFieldLastAccess = "_last_access";
inline constexpr std::string_view kFieldEmbeddingDim = "_embedding_dim";
inline constexpr std::string_view kFieldEmbedding = "_embedding";
// Exact entries only: the 32-byte SHA-256 of the prompt.
inline constexpr std::string_view kFieldPromptDigest = "_prompt_sha256";

enum class CacheLayer : std::uint8_t { Exact = 0, Semantic = 1, Embedding = 2 };

// "Exact", "Semantic", "Embedding".
std::string_view layer_name(CacheLayer layer);

// A duration as whole seconds and nanoseconds, so that any time to live can be given; its
// milliseconds saturate at 2^63 - 1.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  std::int64_t millis() const;
};

// Counters, each an atomic 64-bit count, read one at a time.
class CacheStats {
 public:
  std::uint64_t hits(CacheLayer layer) const { return hits_[index(layer)].load(); }
  std::uint64_t misses(CacheLayer layer) const { return misses_[index(layer)].load(); }
  // (input tokens saved, output tokens saved)
  std::pair<std::uint64_t, std::uint64_t> tokens_saved() const {
    return {input_saved_.load(), output_saved_.load()};
  }
  std::uint64_t evictions() const { return evictions_.load(); }
  // Successful writes to the layer since the last clear (overwrites count again).
  std::uint64_t entries(CacheLayer layer) const { return entries_[index(layer)].load(); }
  std::uint64_t total_entries() const;

 private:
  friend class Cache;
  static std::size_t index(CacheLayer layer) { return static_cast<std::size_t>(layer); }

  std::atomic<std::uint64_t> hits_[3]{};
  std::atomic<std::uint64_t> misses_[3]{};
  std::atomic<std::uint64_t> input_saved_{0};
  std::atomic<std::uint64_t> output_saved_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> entries_[3]{};
};

struct CacheHit {
  std::string response;
  CacheLayer layer = CacheLayer::Exact;
  std::optional<float> similarity;            // semantic hits only
  std::optional<DistanceMetric> metric_used;  // semantic hits only
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct CacheConfig {
  Duration default_entry_ttl{3600, 0};
  std::uint64_t exact_capacity = 10'000;
  std::uint64_t semantic_capacity = 5'000;
  float similarity_threshold = 0.92f;
  bool auto_select_metric = true;
  float sparsity_threshold = 0.7f;
  DistanceMetric default_metric{DistanceMetric::Kind::Cosine};
  std::uint64_t embedding_dim = 384;
  // The graph's settings; vectors are always inserted dense, as re-scoring reads them back.
  tensor_store::HNSWConfig hnsw{};
};

// The 64-bit hash of exact keys: SipHash-1-3 with zero keys over the text and a byte 0xFF.
std::uint64_t hash_content(std::string_view text);
// "_cache:exact:" followed by hash_content(prompt) as 16 lower-case hex digits.
std::string exact_key(std::string_view prompt);

// One entry record. The embedding, when given, is stored sparse when at least half of it is
// near zero (length >= 2 x components above 1e-6 in magnitude), dense otherwise.
tensor_store::TensorData build_entry(std::string_view response, std::string_view model,
                                     std::optional<std::span<const float>> embedding,
                                     std::uint64_t input_tokens, std::uint64_t output_tokens,
                                     std::int64_t created_at, std::int64_t expires_at,
                                     CacheLayer layer);

class Cache {
 public:
  // A cache over `store`. Entries already in the store count toward the capacities; semantic
  // entries from an earlier process are not searchable (the index lives in memory).
  explicit Cache(tensor_store::TensorStore store, CacheConfig config = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The exact layer's response for `prompt`, or none; counts nothing. With `model`, only an
  // entry written with that model answers.
  std::optional<std::string> get_simple(std::string_view prompt) const;
  std::optional<std::string> get_simple(std::string_view prompt, std::string_view model) const;
  // Writes the exact layer only: model "cli" (or `model`), token counts 0, the default time to
  // live.
  platform::Result<void, CacheError> put_simple(std::string_view prompt, std::string_view response);
  platform::Result<void, CacheError> put_simple(std::string_view prompt, std::string_view response,
                                                std::string_view model);

  std::optional<CacheHit> get(std::string_view prompt,
                              std::optional<std::span<const float>> embedding) const {
    return get_with_metric(prompt, embedding, std::nullopt);
  }
  // The exact layer first, then (with an embedding) the semantic layer under `metric`, or the
  // automatically chosen / default metric, with `threshold` or the configured one.
  std::optional<CacheHit> get_with_metric(std::string_view prompt,
                                          std::optional<std::span<const float>> embedding,
                                          std::optional<DistanceMetric> metric,
                                          std::optional<float> threshold = std::nullopt) const;
  // The same with a sparse embedding, laid out for the semantic layer only at the index's own
  // length and up to SparseVector::kMaxDenseDimension: its declared dimension decides no other
  // allocation, and the semantic layer misses, as it does for any embedding of another length.
  std::optional<CacheHit> get_with_metric(std::string_view prompt,
                                          const tensor_store::SparseVector& embedding,
                                          std::optional<DistanceMetric> metric,
                                          std::optional<float> threshold = std::nullopt) const;
  // Writes the exact entry, then the semantic entry. A full semantic layer fails after the
  // exact entry is written and kept.
  platform::Result<void, CacheError> put(std::string_view prompt, std::span<const float> embedding,
                                         std::string_view response, std::string_view model,
                                         std::optional<Duration> ttl = std::nullopt);

  // Deletes every cache record and empties the index; hit, miss, token and eviction counters
  // are kept, entry counters zeroed.
  void clear();
  // Deletes the entries of both layers written with `model` and answers how many went; the
  // layers' entry counters go down by as many.
  std::uint64_t remove_model(std::string_view model);
  // Takes up what the store holds now, after its contents were replaced wholesale (a
  // rollback): both layers' entries, and the semantic index rebuilt from the semantic
  // entries' embeddings. Entry counters become the entries held; other counters are kept.
  void reload();
  // Asks the store to evict `count` records from its cache ring; returns how many went.
  std::uint64_t evict(std::uint64_t count);

  const CacheStats& stats() const { return stats_; }
  const CacheConfig& config() const { return config_; }
  const CacheIndex& index() const { return index_; }

 private:
  // What a layer holds, for its capacity: key -> expiry (0 never) and model. Exact entries
  // also name the semantic entry written with them, which a newer put of the prompt replaces.
  struct Slot {
    std::int64_t expires_at = 0;
    std::string semantic;
    std::string model;
  };
  struct Ledger {
    std::mutex mutex;
    absl::flat_hash_map<std::string, Slot> entries;
  };

  // Wall-clock milliseconds of the store's environment.
  std::int64_t now() const;
  // Fills an empty ledger from the records under `prefix`. Holds ledger.mutex.
  void seed(Ledger& ledger, std::string_view prefix);
  // Makes room for a key not yet present: drops entries that expired or that the store no
  // longer holds. Holds ledger.mutex.
  void reclaim(Ledger& ledger, std::int64_t now);
  platform::Result<void, CacheError> write_exact(std::string_view prompt, std::string_view key,
                                                 tensor_store::TensorData entry, Slot slot,
                                                 std::string* replaced_semantic);
  // Writes the semantic record and indexes it, within the layer's capacity; `replaced` is
  // the entry it will replace.
  platform::Result<void, CacheError> write_semantic(const std::string& key,
                                                    const std::string& replaced,
                                                    std::span<const float> embedding,
                                                    tensor_store::TensorData entry, Slot slot);
  // Forgets a semantic entry everywhere: index, store, ledger.
  void drop_semantic(const std::string& key);
  std::optional<tensor_store::TensorData> read_exact(std::string_view prompt) const;

  tensor_store::TensorStore store_;
  const CacheConfig config_;
  mutable CacheIndex index_;  // lookups drop nodes whose record the store evicted
  mutable CacheStats stats_;  // lookups count
  Ledger exact_;
  Ledger semantic_;
};

}  // namespace quorvel::tensor_cache

#pragma once

// CacheIndex: the semantic layer's search structure. One embedding per semantic cache key in
// an HNSW graph; a search takes the graph's nearest candidates by the graph's own metric,
// re-scores them under the metric the caller chose, turns every metric into a similarity
// where higher is better, and keeps those at or above a threshold.
//
// Removed keys (a replaced or evicted entry) are marked dead: their nodes stay in the graph
// but are never returned, and once dead nodes outnumber live ones the graph is rebuilt from
// the live ones, so the graph stays within twice the live count.
//
// Thread safety: every operation may run on any thread. The graph sits behind a
// readers-writer lock (insert and search shared, clear and rebuild exclusive); the key maps
// behind their own lock, only ever taken after the graph lock or alone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "platform/error.hpp"
#include "tensor_cache/error.hpp"
#include "tensor_store/vector_index/distance.hpp"
#include "tensor_store/vector_index/hnsw.hpp"

namespace quorvel::tensor_cache {

using tensor_store::DistanceMetric;

// One match of a search.
struct IndexSearchResult {
  std::string key;
  DistanceMetric metric{DistanceMetric::Kind::Cosine};
  float similarity = 0.0f;
};

class CacheIndex {
 public:
  // The text a poisoned graph lock reports.
  static constexpr std::string_view kReadLockText = "HNSW index read lock";

  CacheIndex(tensor_store::HNSWConfig config, std::uint64_t embedding_dim);

  // Adds `embedding` under `key`; a key already present is replaced (its old node marked
  // dead). DimensionMismatch for a length other than `embedding_dim`, LockPoisoned when the
  // graph lock is poisoned; nothing changes on either.
  platform::Result<std::uint64_t, CacheError> insert(std::string_view key,
                                                     std::span<const float> embedding);

  // Takes `key` out of every later search; false when it was not indexed.
  bool remove(std::string_view key);

  // Up to k keys whose similarity to `query` under `metric` is at least `threshold`, highest
  // first (ties keep the graph's order); a similarity that is not a number is never kept.
  // The graph is asked for candidate_count(k) candidates. DimensionMismatch for a query of
  // another length (even on an empty index), LockPoisoned as for insert.
  platform::Result<std::vector<IndexSearchResult>, CacheError> search_with_metric(
      std::span<const float> query, std::uint64_t k, const DistanceMetric& metric,
      float threshold) const;

  // How many candidates a search for k results re-scores: 3k, but at least 10.
  static std::uint64_t candidate_count(std::uint64_t k) { return 3 * k >= 11 ? 3 * k : 10; }

  // The similarity of a raw `metric` value: cosine (raw + 1) / 2, angles 1 - raw / pi,
  // distances 1 / (1 + raw), the set and weighted measures as they are.
  static float similarity(const DistanceMetric& metric, float raw);

  // Empties the graph (a new one with the same configuration) and both maps. A poisoned
  // graph is left as it is, but the maps are still emptied.
  void clear();

  std::uint64_t embedding_dim() const { return embedding_dim_; }
  // Keys that searches can return.
  std::uint64_t live_count() const;
  // Nodes in the graph, dead ones included.
  std::uint64_t node_count() const;

  // Marks the graph lock poisoned, as a failure while holding it would.
  void TEST_poison() { poisoned_.store(true); }

 private:
  // Rebuilds the graph from the live keys when dead nodes outnumber them. Takes both locks.
  void compact_if_sparse();

  const tensor_store::HNSWConfig config_;
  const std::uint64_t embedding_dim_;

  mutable std::shared_mutex graph_mutex_;
  std::unique_ptr<tensor_store::HNSWIndex> graph_;  // guarded by graph_mutex_
  std::atomic<bool> poisoned_{false};

  mutable std::shared_mutex maps_mutex_;
  absl::flat_hash_map<std::string, std::uint64_t> key_to_node_;  // guarded by maps_mutex_
  absl::flat_hash_map<std::uint64_t, std::string> node_to_key_;  // guarded by maps_mutex_
  std::uint64_t dead_ = 0;                                       // guarded by maps_mutex_
};

}  // namespace quorvel::tensor_cache

/*
 * Keeps one embedding per key in an approximate nearest-neighbour graph and ranks search
 * candidates by a second, exact scoring pass. The graph knows only node numbers; two mirrored maps
 * tie them to keys, and a node absent from the maps is invisible to searches. Inserts and removals
 * leave such nodes behind and then trigger a rebuild once they outnumber the live keys. Graph
 * operations check a poison flag, set when an exception escapes a graph update and reset by no
 * method here.
 */
#include "tensor_cache/cache_index.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_cache {

using tensor_store::EmbeddingStorage;
using tensor_store::SparseVector;

namespace {

// The stored vector in sparse form; none when it has neither a dense nor a sparse form.
std::optional<SparseVector> sparse_form(const EmbeddingStorage& stored) {
  if (const auto* dense = std::get_if<std::vector<float>>(&stored.payload())) {
    return SparseVector::from_dense(*dense);
  }
  if (const auto* sparse = std::get_if<SparseVector>(&stored.payload())) return *sparse;
  // Any other payload form goes through a dense copy, which can fail; the search then skips that
  // candidate.
  auto dense = stored.try_to_dense();
  if (!dense) return std::nullopt;
  return SparseVector::from_dense(*dense);
}

}  // namespace

CacheIndex::CacheIndex(tensor_store::HNSWConfig config, std::uint64_t embedding_dim)
    : config_(config),
      embedding_dim_(embedding_dim),
      graph_(std::make_unique<tensor_store::HNSWIndex>(config)) {}

// Puts different measures on one rising scale so a single threshold and sort serve them all.
// Cosine -1, 0 and 1 become 0, 0.5 and 1; an angle of pi/2 becomes 0.5; a distance of 3 becomes
// 0.25.
float CacheIndex::similarity(const DistanceMetric& metric, float raw) {
  using Kind = DistanceMetric::Kind;
  switch (metric.kind()) {
    case Kind::Cosine:
      return static_cast<float>((static_cast<double>(raw) + 1.0) * 0.5);
    case Kind::Angular:
    case Kind::Geodesic:
      return 1.0f - raw / 3.1415927f;
    case Kind::Euclidean:
    case Kind::Manhattan:
      return 1.0f / (1.0f + raw);
    case Kind::Jaccard:
    case Kind::Overlap:
    case Kind::WeightedJaccard:
    case Kind::Composite:
      return raw;
  }
  return raw;
}

platform::Result<std::uint64_t, CacheError> CacheIndex::insert(std::string_view key,
                                                               std::span<const float> embedding) {
  if (embedding.size() != embedding_dim_) {
    return platform::fail(CacheError::dimension_mismatch(embedding_dim_, embedding.size()));
  }
  std::uint64_t node = 0;
  {
    // The graph lock is held until the maps name the node, so a rebuild (which renumbers
    // nodes) cannot come between the two.
    std::shared_lock graph_lock(graph_mutex_);
    if (poisoned_.load())
      return platform::fail(CacheError::lock_poisoned(std::string(kReadLockText)));
    try {
      auto inserted = graph_->insert(std::vector<float>(embedding.begin(), embedding.end()));
      if (!inserted) return platform::fail(CacheError::storage(inserted.error().message()));
      node = *inserted;
    } catch (...) {
      poisoned_.store(true);
      return platform::fail(CacheError::lock_poisoned(std::string(kReadLockText)));
    }
    std::unique_lock maps_lock(maps_mutex_);
    auto [it, fresh] = key_to_node_.try_emplace(std::string(key), node);
    if (!fresh) {
      // The old node loses its key before the forward entry is overwritten, since that entry holds
      // the only record of its number.
      node_to_key_.erase(it->second);
      ++dead_;
      it->second = node;
    }
    node_to_key_[node] = it->first;
  }
  // Called only after both locks are released: the rebuild takes the graph lock exclusively, and
  // would deadlock against this thread's own shared hold.
  compact_if_sparse();
  return node;
}

bool CacheIndex::remove(std::string_view key) {
  {
    std::unique_lock maps_lock(maps_mutex_);
    auto it = key_to_node_.find(std::string(key));
    if (it == key_to_node_.end()) return false;
    node_to_key_.erase(it->second);
    key_to_node_.erase(it);
    ++dead_;
  }
  compact_if_sparse();
  return true;
}

void CacheIndex::compact_if_sparse() {
  {
    std::shared_lock maps_lock(maps_mutex_);
    // With one live key, the first replacement gives 1 dead against 1 live and nothing happens;
    // the second gives 2 against 1 and rebuilds. Removing the last key gives 1 against 0, so it
    // rebuilds to an empty graph.
    if (dead_ <= key_to_node_.size()) return;
  }
  // The maps lock was dropped first to keep the order graph, then maps; the count may have changed
  // meanwhile, so it is tested again below.
  std::unique_lock graph_lock(graph_mutex_);
  if (poisoned_.load()) return;
  std::unique_lock maps_lock(maps_mutex_);
  if (dead_ <= key_to_node_.size()) return;  // another thread rebuilt first
  // Live nodes go in again in their old order, so equal histories give equal graphs.
  std::vector<std::pair<std::uint64_t, std::string>> live;
  live.reserve(node_to_key_.size());
  for (const auto& [node, key] : node_to_key_) live.emplace_back(node, key);
  std::sort(live.begin(), live.end());
  try {
    auto fresh = std::make_unique<tensor_store::HNSWIndex>(config_);
    absl::flat_hash_map<std::string, std::uint64_t> key_to_node;
    absl::flat_hash_map<std::uint64_t, std::string> node_to_key;
    for (auto& [old_node, key] : live) {
      auto stored = graph_->get_embedding(old_node);
      // An entry whose vector cannot be read back or inserted is left out of the new maps too, so
      // its key stops being indexed.
      if (!stored) continue;
      auto dense = stored->try_to_dense();
      if (!dense) continue;
      auto node = fresh->insert(std::move(*dense));
      if (!node) continue;
      // The key is copied here and moved on the next line; swapping the two would store an empty
      // key.
      node_to_key.emplace(*node, key);
      key_to_node.emplace(std::move(key), *node);
    }
    // Members are replaced only once the new graph is complete, so an exception while building
    // leaves the old graph and maps in place, though poisoned.
    graph_ = std::move(fresh);
    key_to_node_ = std::move(key_to_node);
    node_to_key_ = std::move(node_to_key);
    dead_ = 0;
  } catch (...) {
    poisoned_.store(true);
  }
}

platform::Result<std::vector<IndexSearchResult>, CacheError> CacheIndex::search_with_metric(
    std::span<const float> query, std::uint64_t k, const DistanceMetric& metric,
    float threshold) const {
  if (query.size() != embedding_dim_) {
    return platform::fail(CacheError::dimension_mismatch(embedding_dim_, query.size()));
  }
  // The graph lock stays shared through re-scoring: node ids are only stable while no
  // rebuild can run.
  std::shared_lock graph_lock(graph_mutex_);
  if (poisoned_.load())
    return platform::fail(CacheError::lock_poisoned(std::string(kReadLockText)));
  std::vector<IndexSearchResult> kept;
  if (graph_->is_empty() || k == 0) return kept;
  // Asking for more than k leaves room for dead nodes and for candidates that the chosen metric
  // scores below the threshold: k = 2 asks for 10, k = 4 for 12.
  auto candidates = graph_->search(query, candidate_count(k));
  if (!candidates) return platform::fail(CacheError::storage(candidates.error().message()));

  SparseVector sparse_query = SparseVector::from_dense(query);
  for (const auto& [node, score] : *candidates) {
    std::string key;
    {
      // Locked per candidate, so writers can get in between; a key removed after this copy may
      // still be returned.
      std::shared_lock maps_lock(maps_mutex_);
      auto it = node_to_key_.find(node);
      if (it == node_to_key_.end()) continue;  // dead, or not yet mapped
      key = it->second;
    }
    auto stored = graph_->get_embedding(node);
    if (!stored) continue;
    auto sparse = sparse_form(*stored);
    if (!sparse) continue;
    float sim = similarity(metric, metric.compute(sparse_query, *sparse));
    if (!(sim >= threshold)) continue;  // NaN fails every comparison, so is never kept
    kept.push_back({std::move(key), metric, sim});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.similarity > b.similarity; });
  // Cut only after sorting, because the chosen metric can rank candidates differently from the
  // graph.
  if (kept.size() > k) kept.resize(k);
  return kept;
}

void CacheIndex::clear() {
  {
    std::unique_lock graph_lock(graph_mutex_);
    if (!poisoned_.load()) graph_ = std::make_unique<tensor_store::HNSWIndex>(config_);
  }
  std::unique_lock maps_lock(maps_mutex_);
  key_to_node_.clear();
  node_to_key_.clear();
  dead_ = 0;
}

std::uint64_t CacheIndex::live_count() const {
  std::shared_lock maps_lock(maps_mutex_);
  return key_to_node_.size();
}

std::uint64_t CacheIndex::node_count() const {
  std::shared_lock graph_lock(graph_mutex_);
  return graph_->size();
}

}  // namespace quorvel::tensor_cache

#pragma once

// HNSWIndex: an approximate nearest-neighbour index over stored vector forms, a layered
// proximity graph searched greedily from its top layer down.
//
// Nodes are only appended; a node's id is its position, so ids are dense, start at 0 and never
// change. Each node keeps its stored form and one neighbour list per layer from 0 to its
// level, each list holding ascending ids.
//
// Neighbours: an inserted node's candidates, and a list's ids when it grows past its layer's
// maximum, are thinned for diversity. Taken closest first, a candidate is kept only when it is
// strictly closer to the list's owner than to every candidate kept before it; when fewer than
// the maximum pass, the closest of the rest fill the list up. Plain closest neighbours would
// all sit in the owner's own cluster, and clustered data would fall apart into islands that
// no search can cross.
//
// Layout: Dense vectors sit row after row in one array and every layer-0 list in one array of
// fixed-size slots (the upper layers in another), so a search step reads a slot and rows at
// computed places instead of following a pointer per node. A slot holds up to its layer's
// maximum of 32-bit ids, 4 * (maximum + 2) bytes, about what a compressed list with its inline
// buffer took. Ids are held in 32 bits: 2^32 nodes would take far more memory than a machine has.
// Beside each slot, read only by inserts, sit notes on its last thinning (its ids nearest
// first, their distances to the owner and which of them passed), 4 * (2 * maximum + 2)
// bytes more, so that adding one id to a full list measures only what that id can change
// rather than every pair in the list.
//
// Determinism: levels come from a 64-bit xorshift generator started at 42, so inserting the
// same vectors in the same order into two new indexes with one configuration gives the same
// levels, neighbour lists and search results.
//
// Dimension: the first inserted vector fixes the index's dimension (the length of its dense
// form). Later inserts and searches of another length are refused with DimensionMismatch
// rather than measured against vectors of another length.
//
// Thread safety: every operation may run concurrently with every other. Inserts take the node
// list exclusively only to append (when the arrays may move); linking and searching hold its
// shared side. Each neighbour list is guarded by a sequence word: a writer holds it alone
// while it rewrites the list, a reader copies the list and retries if the word moved, so
// searches write nothing shared. Searches that overlap an insert may or may not see its links.

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "tensor_store/vector_index/embedding_storage.hpp"

namespace quorvel::tensor_store {

// The index's settings, fixed at construction.
struct HNSWConfig {
  // Most neighbours a node keeps in each layer from 1 up.
  std::uint64_t m = 16;
  // Most neighbours a node keeps in layer 0.
  std::uint64_t m0 = 32;
  // Candidate list size of each layer search during insertion.
  std::uint64_t ef_construction = 200;
  // Candidate list size of `search` (raised to k when k is larger).
  std::uint64_t ef_search = 64;
  // Level factor: a node's level is floor(-ln U * ml) for U uniform in (0, 1), at most 32.
  double ml = 0.36067376022224085;  // 1 / ln(16)
  // Node limit; 0 means none.
  std::uint64_t max_nodes = 0;
  // 0 cosine distance, 1 Euclidean distance, any other value the negated dot product.
  std::uint8_t metric = kMetricCosine;
};

// Search statistics, shared by whoever wants to read them while the index counts.
struct HNSWStats {
  std::atomic<std::uint64_t> searches{0};
  std::atomic<std::uint64_t> base_layer_searches{0};
  std::atomic<std::uint64_t> greedy_layers{0};
  std::atomic<std::uint64_t> queries{0};
  // ef x m per search: an estimate of the distances a search computes.
  std::atomic<std::uint64_t> distance_estimate{0};
  // Counted by nothing in the index; kept for hosts that add their own figures.
  std::atomic<std::uint64_t> host_counter_a{0};
  std::atomic<std::uint64_t> host_counter_b{0};
};

// Why `insert` or `insert_embedding` refused a vector.
class HNSWInsertError {
 public:
  enum class Kind {
    // "HNSW index at capacity: {count} nodes (limit: {limit})"
    CapacityExceeded,
    // "Delta vectors require archetype registry. Convert to Dense first."
    DeltaNotSupported,
    // "Insert failed: {reason}"
    InsertFailed,
  };

  explicit HNSWInsertError(const EmbeddingStorageError& refusal);

  Kind kind() const { return kind_; }
  std::string message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// One neighbour list in its compressed form: ascending ids kept as compress_ids bytes; empty
// bytes, no neighbours. Lists of up to kInlineBytes bytes (32 ids with gaps below 2^21) live
// inside the object.
class CompressedNeighbors {
 public:
  CompressedNeighbors() = default;
  CompressedNeighbors(const CompressedNeighbors&) = delete;
  CompressedNeighbors& operator=(const CompressedNeighbors&) = delete;

  // Replaces the list by `ids`, sorted ascending (duplicates stay).
  void set(std::span<const std::uint64_t> ids);
  std::vector<std::uint64_t> ids() const;
  // Appends the ids to `out` instead of allocating a list.
  void decode_into(std::vector<std::uint64_t>& out) const;
  std::span<const std::uint8_t> data() const {
    return {size_ <= kInlineBytes ? inline_.data() : heap_.get(), size_};
  }

 private:
  static constexpr std::size_t kInlineBytes = 100;

  std::uint32_t size_ = 0;
  std::array<std::uint8_t, kInlineBytes> inline_{};
  std::unique_ptr<std::uint8_t[]> heap_;
};

class HNSWIndex {
 public:
  // A (node id, value) pair: a distance inside the index, a score in search results.
  using Hit = std::pair<std::uint64_t, float>;
  using Refusal = EmbeddingStorageError;

  explicit HNSWIndex(HNSWConfig config, std::shared_ptr<HNSWStats> stats = nullptr);
  ~HNSWIndex();
  HNSWIndex(const HNSWIndex&) = delete;
  HNSWIndex& operator=(const HNSWIndex&) = delete;

  // Inserts a dense vector; returns its node id. Fails only when the index is full or the
  // vector's length differs from the index's dimension.
  platform::Result<std::uint64_t, HNSWInsertError> insert(std::vector<float> vector);
  // Inserts a stored form; the refusals of try_insert_embedding as messages.
  platform::Result<std::uint64_t, HNSWInsertError> insert_embedding(EmbeddingStorage form);
  // Inserts a stored form and returns its node id. Refused, with nothing changed, for a Delta
  // form (DeltaNotSupported), a form without a dense form (try_to_dense's error), a dense
  // length other than the index's dimension (DimensionMismatch) and a full index
  // (CapacityExceeded).
  platform::Result<std::uint64_t, Refusal> try_insert_embedding(EmbeddingStorage form);

  // The k nearest nodes found with `ef_search` candidates, as (node id, score), best first.
  // Scores: 1 - distance for cosine, 1 / (1 + distance) for Euclidean, the dot product
  // otherwise, with distances measured as distance.hpp's dense measures, so that finite
  // vectors give finite scores (a Euclidean distance past the float range scores from the
  // node's vector in 64 bits; a dot product past it is held at the largest float). An empty
  // index or k = 0 gives an empty list; a query whose length differs from the index's
  // dimension is refused with DimensionMismatch.
  platform::Result<std::vector<Hit>, Refusal> search(std::span<const float> query,
                                                     std::uint64_t k) const;
  // The same with max(ef, k) candidates.
  platform::Result<std::vector<Hit>, Refusal> search_with_ef(std::span<const float> query,
                                                             std::uint64_t k,
                                                             std::uint64_t ef) const;

  // A copy of the node's stored form; none when id is not below the node count.
  std::optional<EmbeddingStorage> get_embedding(std::uint64_t id) const;
  bool is_empty() const;
  // The length of the index's vectors, set by the first insert; none before.
  std::optional<std::uint64_t> dimension() const;
  std::uint64_t size() const;
  const HNSWConfig& config() const { return config_; }

  // For tests: the entry point (none while empty), the highest level, a node's level and its
  // neighbour list in a layer.
  std::optional<std::uint64_t> TEST_entry_point() const;
  std::uint64_t TEST_max_level() const { return max_level_.load(); }
  std::optional<std::uint64_t> TEST_level(std::uint64_t id) const;
  std::vector<std::uint8_t> TEST_neighbor_bytes(std::uint64_t id, std::uint64_t layer) const;
  std::vector<std::uint64_t> TEST_neighbors(std::uint64_t id, std::uint64_t layer) const;
  // The distances search uses from every node to a query, and pruning from one node to every
  // node: they must equal each node's distance_dense and try_distance_embeddings (1.0 where
  // that fails).
  std::vector<float> TEST_distances(std::span<const float> query) const;
  std::vector<float> TEST_pair_distances(std::uint64_t id) const;

 private:
  struct Graph;
  struct Query;

  // The up to ef closest nodes of one layer found from `entry`, ascending by distance, into
  // `out`.
  void search_layer(const Graph& graph, const Query& q, std::uint64_t entry, std::uint64_t ef,
                    std::uint64_t layer, std::vector<Hit>& out) const;
  std::uint64_t search_layer_greedy(const Graph& graph, const Query& q, std::uint64_t entry,
                                    std::uint64_t layer) const;
  // Adds `ids` to `owner`'s list for `layer` (ids already there stay once), thinning it back
  // to `max_ids` for diversity. Concurrent insertions may link into a node before its own selection
  // is written, so every write to a list goes through here and keeps the bound.
  void add_links(Graph& graph, std::uint64_t owner, std::span<const std::uint64_t> ids,
                 std::uint64_t layer, std::uint64_t max_ids) const;
  // Writes a new node's selection for `layer` (the first `passed` of `chosen` passed the
  // diversity test) into its list while the list is still empty, with the notes that spare
  // later thinnings work when the candidates were `ranked_in_order` (no NaN among them);
  // false, with nothing written, when links came first.
  bool link_new_node(Graph& graph, std::uint64_t id, std::uint64_t layer,
                     std::span<const std::uint32_t> chosen, std::span<const float> distances,
                     std::size_t passed, bool ranked_in_order) const;
  std::uint64_t draw_level();

  // The node list's readers-writer lock. A waiting writer goes before new readers, so a
  // stream of searches cannot keep inserts out; that is safe only because no thread ever
  // takes its shared side twice.
  class NodesLock {
   public:
    NodesLock();
    ~NodesLock();
    NodesLock(const NodesLock&) = delete;
    NodesLock& operator=(const NodesLock&) = delete;
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

   private:
    pthread_rwlock_t lock_;
  };

  const HNSWConfig config_;
  mutable NodesLock nodes_mutex_;
  // The nodes, their vectors and lists; the dimension is set by the first insertion.
  std::unique_ptr<Graph> graph_;
  std::optional<std::uint64_t> dimension_;  // guarded by nodes_mutex_
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::atomic<std::uint64_t> entry_point_{kNone};
  std::atomic<std::uint64_t> max_level_{0};
  std::atomic<std::uint64_t> rng_state_{42};
  // Decides the first-node case and the raise of the entry point as one step each.
  std::mutex entry_mutex_;
  std::shared_ptr<HNSWStats> stats_;
};

}  // namespace quorvel::tensor_store

#pragma once

// The graph tensor: an edge store in compressed sparse row (CSR) form.
//
// Edges arrive in a pending list and are folded into the CSR arrays in batches: when the
// pending list reaches the merge threshold, and before every snapshot. Node ids need no
// registration; they are the CSR's row numbers, so the arrays have one row per id up to the
// highest one seen and callers keep ids dense. Edge ids count from 0 and are never reused.
// Edge types are names that an `EdgeTypeRegistry` numbers in order of first use, "default"
// being 0. A property store of records by key travels with the tensor in snapshots.
//
// A restore renumbers the saved edges 0, 1, 2, ... in snapshot order (ascending source, then
// position within the row) and then resumes both counters at their saved values.
//
// Thread safety: any thread may call any operation. The pending list, the removal set, the
// incoming lists, the registry and the CSR each have their own lock; `add_edge` holds at
// most one at a time, and merges run one at a time, building the new arrays outside the
// CSR's lock. A snapshot reads the registry, the CSR and the counters one after another, so
// edges added meanwhile may be counted but missing. No operation fails.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "platform/text/bit_vector.hpp"
#include "tensor_store/slabs/metadata_slab.hpp"

namespace quorvel::tensor_store {

// One edge: its id, source and target node, type id, and a flag the tensor only keeps.
struct PendingEdge {
  std::uint64_t id = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint32_t type_id = 0;
  bool edge_flag = false;

  friend bool operator==(const PendingEdge&, const PendingEdge&) = default;
};

// The snapshot form of one edge has the same five fields.
using GraphEdgeSnapshot = PendingEdge;

// Edge type names numbered by position. Not thread-safe; the tensor guards it.
class EdgeTypeRegistry {
 public:
  static constexpr std::string_view kDefaultType = "default";

  EdgeTypeRegistry() { register_name(kDefaultType); }
  // A registry holding `names`, each with its position as id. Precondition: no name twice.
  static EdgeTypeRegistry from_names(std::vector<std::string> names);

  const std::uint32_t* find(std::string_view name) const;
  // Gives a new name the next id. Precondition: the name is not registered.
  std::uint32_t register_name(std::string_view name);
  const std::vector<std::string>& names() const { return names_; }

 private:
  EdgeTypeRegistry(std::vector<std::string> names,
                   absl::flat_hash_map<std::string, std::uint32_t> ids)
      : names_(std::move(names)), ids_(std::move(ids)) {}

  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, std::uint32_t> ids_;
};

// The merged edges with node ids as row numbers. For rows 0 .. N − 1, `row_offsets` has
// N + 1 entries from 0, and the edges leaving node r occupy positions row_offsets[r] up to
// row_offsets[r + 1] − 1 of the four per-edge lists. Empty when there are no edges.
struct CsrGraph {
  std::vector<std::uint32_t> row_offsets;
  std::vector<std::uint64_t> targets;
  std::vector<std::uint64_t> edge_ids;
  std::vector<std::uint32_t> type_ids;
  platform::BitVector flags;
  // The highest node id when the arrays were built (0 when there are no edges).
  std::uint64_t max_node = 0;

  std::size_t edge_count() const { return targets.size(); }
  std::size_t row_count() const { return row_offsets.empty() ? 0 : row_offsets.size() - 1; }

  friend bool operator==(const CsrGraph&, const CsrGraph&) = default;
};

// What a snapshot holds of a tensor.
struct GraphTensorSnapshot {
  // Every merged edge in CSR order: by source ascending, then by position within the row.
  std::vector<GraphEdgeSnapshot> edges;
  // The registry's names, position = type id.
  std::vector<std::string> edge_type_names;
  std::uint64_t next_edge_id = 0;
  std::uint64_t max_node_id = 0;
  MetadataSlabSnapshot properties;

  // Whether a tensor restored from this snapshot holds it without loss and within memory in
  // proportion to it: the edge count fits the CSR's 32-bit offsets; every edge names a
  // registered type and nodes up to `max_node_id`, and `next_edge_id` is past the edges'
  // new ids; type names are distinct; and `max_node_id` + 1 rows neither overflow nor
  // exceed kNodeRowsFree plus kNodeRowsPerEdge per edge.
  bool consistent() const;
  static constexpr std::uint64_t kNodeRowsFree = 1 << 16;
  static constexpr std::uint64_t kNodeRowsPerEdge = 64;

  friend bool operator==(const GraphTensorSnapshot&, const GraphTensorSnapshot&) = default;
};

class GraphTensor {
 public:
  // The threshold a restored tensor merges at, and the store's own.
  static constexpr std::uint64_t kDefaultMergeThreshold = 10'000;

  // An empty tensor whose registry holds "default" as type 0, with both counters at 0.
  static GraphTensor with_merge_threshold(std::uint64_t merge_threshold) {
    return GraphTensor(merge_threshold);
  }
  // A tensor holding the snapshot's edges (renumbered), types, counters and properties,
  // merging at kDefaultMergeThreshold. Precondition: snapshot.consistent(), which decoding
  // a snapshot ensures.
  static GraphTensor restore(GraphTensorSnapshot snapshot) {
    return GraphTensor(std::move(snapshot));
  }

  GraphTensor(const GraphTensor&) = delete;
  GraphTensor& operator=(const GraphTensor&) = delete;

  // Adds an edge, registering `type` when it is new, and returns the edge's id. Merges when
  // the pending list reaches the threshold.
  std::uint64_t add_edge(std::uint64_t from, std::uint64_t to, std::string_view type,
                         bool edge_flag);
  // Folds the pending edges into the CSR: every row keeps its edges in their old order,
  // followed by its new edges in order of addition. Nothing pending, nothing to do.
  void merge();
  // Empties the tensor and resets both counters; the registry keeps its names and the
  // threshold is unchanged.
  void clear();
  // Merges, then copies the tensor.
  GraphTensorSnapshot snapshot();

  // Copies of the state, for callers that inspect the tensor.
  CsrGraph csr() const;
  std::size_t pending_count() const;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> incoming(std::uint64_t target) const;
  std::uint64_t next_edge_id() const { return next_edge_id_.load(); }
  std::uint64_t max_node_id() const { return max_node_id_.load(); }
  const MetadataSlab& properties() const { return properties_; }

  // Marks an edge for the next merge to leave out; only tests remove edges.
  void TEST_remove_edge(std::uint64_t edge_id);

 private:
  explicit GraphTensor(std::uint64_t merge_threshold) : merge_threshold_(merge_threshold) {}
  explicit GraphTensor(GraphTensorSnapshot&& snapshot);

  std::uint32_t type_id_of(std::string_view type);
  std::uint64_t add_typed_edge(std::uint64_t from, std::uint64_t to, std::uint32_t type_id,
                               bool edge_flag);

  mutable std::mutex pending_mutex_;
  std::vector<PendingEdge> pending_;
  std::mutex removed_mutex_;
  absl::btree_set<std::uint64_t> removed_edges_;
  // Every added edge as (source, edge id) under its target, in order of addition.
  mutable std::shared_mutex incoming_mutex_;
  absl::btree_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> incoming_;
  MetadataSlab properties_;
  mutable std::shared_mutex registry_mutex_;
  EdgeTypeRegistry registry_;
  mutable std::shared_mutex csr_mutex_;
  CsrGraph csr_;
  std::atomic<std::uint64_t> next_edge_id_{0};
  std::atomic<std::uint64_t> max_node_id_{0};
  const std::uint64_t merge_threshold_;
  std::mutex merge_mutex_;
};

}  // namespace quorvel::tensor_store

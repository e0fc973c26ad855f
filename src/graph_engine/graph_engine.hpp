#pragma once

// `GraphEngine`: the property graph over the shared store.
//
// The graph lives entirely in the store as node, edge and adjacency records (records.hpp);
// the engine keeps in memory only what it can rebuild from the store: its id counters, the
// flags of its built-in indexes, its locks and a block of limits. Two engines built one
// after the other over the same store therefore see the same graph, and dropping an engine
// writes nothing.
//
// `GraphEngine` is a handle: copies are cheap and share one engine, which lives until its
// last copy is dropped. Every operation may be called from any thread on any copy; ids come
// from lock-free counters, so concurrent creations never receive the same id, and each
// adjacency record is changed under a lock of its own stripe, so concurrent creations and
// deletions of edges never lose an edge id.
//
// There are no transactions: a write is a sequence of single-record store writes, and after
// a store failure the writes before it stay. Reads are forgiving: listings and traversals
// pass over records that are missing or cannot be read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph_engine/algorithms.hpp"
#include "graph_engine/error.hpp"
#include "graph_engine/property_value.hpp"
#include "graph_engine/records.hpp"
#include "graph_engine/traversal.hpp"
#include "platform/error.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::graph_engine {

template <typename T>
using Result = platform::Result<T, GraphError>;

// The store's error as the engine reports it: GraphError::StorageError with its message.
GraphError storage_error(const tensor_store::TensorStoreError& error);

// Milliseconds since the Unix epoch by the wall clock; 0 for a clock set before the epoch.
std::uint64_t current_timestamp_millis();

// Built-in values the engine is given at start.
struct GraphEngineLimits {
  // Matches a pattern search stops at when the pattern sets no limit.
  std::uint64_t default_match_limit = 1000;
  // From this many start nodes a pattern search works on them in parallel.
  std::uint64_t match_parallel_threshold = 100;
  // From this many nodes the ranking and centrality algorithms work in parallel.
  std::uint64_t algorithm_parallel_threshold = 100;
};

class GraphEngine {
 public:
  // An engine over `store` (a handle sharing the caller's data). Its id counters start at
  // the largest node and edge ids found in the store's keys (0 when there are none) and its
  // index flags at whether the markers of the label and edge-type indexes are stored. Never
  // fails: keys that do not parse are passed over.
  static GraphEngine with_store(tensor_store::TensorStore store);

  // Node keys "node:{x}" whose x holds no ":" (adjacency records are not counted). Reads
  // keys only; never fails. `count_nodes` is the same count.
  std::uint64_t node_count() const;
  std::uint64_t count_nodes() const { return node_count(); }
  // Edge keys "edge:{x}" whose x is an id. `count_edges` is the same count.
  std::uint64_t edge_count() const;
  std::uint64_t count_edges() const { return edge_count(); }

  // Hand out the next id, or a block of `count` consecutive ids (the first is returned).
  // Ids start at 1, are never 0 and never reused while the engine lives. Fails with
  // GraphError::IdSpaceExhausted ("node" or "edge") rather than wrap past 2^64 - 1; the
  // counter is then unchanged.
  Result<std::uint64_t> allocate_node_id() { return allocate_node_ids(1); }
  Result<std::uint64_t> allocate_edge_id() { return allocate_edge_ids(1); }
  Result<std::uint64_t> allocate_node_ids(std::uint64_t count);
  Result<std::uint64_t> allocate_edge_ids(std::uint64_t count);

  // The largest id handed out or found at start.
  std::uint64_t node_id_counter() const;
  std::uint64_t edge_id_counter() const;

  bool label_index_initialized() const;
  bool edge_type_index_initialized() const;

  // ---- Nodes and edges ----

  // Creates a node with one label / with `labels` in that order and returns its new id.
  // The node record and its two empty adjacency records are written. Fails with
  // ReservedPropertyName before any id is used, or StorageError (the records written before
  // the failure stay and the id is used up).
  Result<std::uint64_t> create_node(std::string label, PropertyMap properties);
  Result<std::uint64_t> create_node_with_labels(std::vector<std::string> labels,
                                                PropertyMap properties);
  // Writes the records of a node whose id the caller has reserved; no counter change.
  Result<void> create_node_internal(std::uint64_t id, const std::vector<std::string>& labels,
                                    const PropertyMap& properties);

  // Creates an edge and lists it in its endpoints' adjacency records (a directed edge in
  // the source's out and the target's in record, an undirected one in all four). Fails with
  // NodeNotFound for the source, else the target, and uses no id then; ReservedPropertyName;
  // StorageError.
  Result<std::uint64_t> create_edge(std::uint64_t from, std::uint64_t to, std::string edge_type,
                                    PropertyMap properties, bool directed);

  // NodeNotFound when the record is absent or cannot be read.
  Result<Node> get_node(std::uint64_t id) const;
  // EdgeNotFound when the record is absent; CorruptedEdge when "_from" or "_to" is bad.
  Result<Edge> get_edge(std::uint64_t id) const;
  // Tests the node key without reading the record.
  bool node_exists(std::uint64_t id) const;

  // Replaces the labels when `labels` is given and sets each given property (Null deletes
  // it); other properties stay. Stamps "_updated_at". Fails with NodeNotFound,
  // ReservedPropertyName or StorageError; on failure the record is unchanged.
  Result<void> update_node(std::uint64_t id, std::optional<std::vector<std::string>> labels,
                           PropertyMap properties);

  // Removes the edge from its endpoints' adjacency records, then its record. EdgeNotFound
  // and CorruptedEdge come from reading it; StorageError ends the operation at once.
  Result<void> delete_edge(std::uint64_t id);

  // Deletes the node's edges (on the shared pool from 100 distinct edge ids), then the node
  // record and its adjacency records. An edge id whose record is already gone counts as
  // removed, and so does an adjacency record that is already gone. A corrupted edge record
  // is kept: the node then stays complete and the call fails with PartialDeletion naming
  // it, as it does for edges a store failure kept on the parallel path. On the sequential
  // path a store failure ends the call at once with StorageError, before the node is
  // touched. Edges removed before a failure stay removed.
  Result<void> delete_node(std::uint64_t id);

  // Every node / edge, ascending by id, at most 100,000; past that a WARN event is emitted
  // and the rest left out. Records that cannot be read are left out silently.
  std::vector<Node> all_nodes() const;
  std::vector<Edge> all_edges() const;

  // The edge ids of the adjacency record under `key`, in list order; empty when it is
  // absent.
  std::vector<std::uint64_t> get_edge_list(std::string_view key) const;
  // The ids of an adjacency record: its "_edges" list (texts that are not ids left out), or
  // for an older record every field named "e..." holding an Int, in field order.
  static std::vector<std::uint64_t> extract_edge_ids(const tensor_store::TensorData& record);
  // Appends `edge_id` unless listed, rewriting the record in the current form (a missing
  // record is created). StorageError when the write fails.
  Result<void> add_edge_to_list(std::string_view key, std::uint64_t edge_id);
  // Drops `edge_id` from the record, which keeps its form. A missing record is left alone.
  // StorageError when the write fails.
  Result<void> remove_edge_from_list(std::string_view key, std::uint64_t edge_id);

  // ---- Neighbours and paths ----

  // The nodes joined to `node_id` by an edge of the lists `direction` names, each once,
  // ascending by id, never the node itself. Only edges of `edge_type` (when given) whose
  // properties pass the filter's edge conditions are followed, and only nodes passing its
  // node conditions are kept. NodeNotFound when the node does not exist; dangling edge ids
  // and neighbours without a record are passed over.
  Result<std::vector<Node>> neighbors(std::uint64_t node_id,
                                      std::optional<std::string_view> edge_type,
                                      Direction direction,
                                      const NeighborFilter* filter = nullptr) const;
  // The neighbour ids reached as `neighbors` does, following an undirected edge both ways,
  // with edge conditions only, in no defined order. No existence test and no node reads.
  std::vector<std::uint64_t> get_neighbor_ids_filtered(std::uint64_t node_id,
                                                       std::optional<std::string_view> edge_type,
                                                       Direction direction,
                                                       const NeighborFilter* filter) const;
  // The node's distinct edges in the lists `direction` names, ascending by id. An id whose
  // record cannot be read is reported with a WARN event and left out. NodeNotFound when the
  // node does not exist.
  Result<std::vector<Edge>> edges_of(std::uint64_t node_id, Direction direction) const;
  // A path with the fewest edges, walking every edge both ways; among equally short paths
  // the first found breadth-first in adjacency-list order. NodeNotFound for `from`, then
  // `to`; PathNotFound when the target cannot be reached.
  Result<Path> find_path(std::uint64_t from, std::uint64_t to,
                         const NeighborFilter* filter = nullptr) const;

  // ---- Graph algorithms (algorithms.hpp) ----
  //
  // Each reads the graph once at the start of the call, scores every stored node and
  // never fails; the result-or-error form matches the other operations. Results do not
  // depend on thread scheduling: from `algorithm_parallel_threshold` nodes the parallel
  // parts run on the shared pool and give the sequential results bit for bit. A neighbour
  // id without a node record is followed by closeness and skipped by the others.

  // PageRank by power iteration over the links the configured direction and type select.
  Result<PageRankScores> pagerank(const std::optional<PageRankConfig>& config = {}) const;
  // Per node: the sum of 1 / hops over the nodes it reaches, divided by (node count - 1).
  Result<CentralityScores> closeness_centrality(
      const std::optional<CentralityConfig>& config = {}) const;
  // Brandes' dependencies summed over all nodes, or over a seeded sample of them scaled up,
  // then halved. A sampling ratio of 0 or below searches nothing and scores every node 0.
  Result<CentralityScores> betweenness_centrality(
      const std::optional<CentralityConfig>& config = {}) const;
  // Power iteration of neighbour score sums, normalised to unit Euclidean length.
  Result<CentralityScores> eigenvector_centrality(
      const std::optional<CentralityConfig>& config = {}) const;
  // Hop distances from `start` to every node it reaches (itself at 0), following every
  // neighbour id whether or not its node exists.
  std::map<std::uint64_t, std::uint64_t> algo_bfs_distances(
      std::uint64_t start, Direction direction, std::optional<std::string_view> edge_type) const;
  // Every id of `node_ids` -> its dependency on `source` by Brandes' accumulation over
  // shortest paths that stay inside `node_ids`.
  ScoreMap brandes_single_source(std::uint64_t source, const std::vector<std::uint64_t>& node_ids,
                                 Direction direction,
                                 std::optional<std::string_view> edge_type) const;
  // Local moving of nodes between neighbour communities by edge weight, passes in seeded
  // orders; communities are never merged into aggregate nodes.
  Result<CommunityResult> louvain_communities(
      const std::optional<CommunityConfig>& config = {}) const;
  // Each node, in one seeded order per pass, takes its neighbours' most common label.
  Result<CommunityResult> label_propagation(
      const std::optional<CommunityConfig>& config = {}) const;

  const GraphEngineLimits& limits() const;
  // A handle to the store the engine works on.
  tensor_store::TensorStore& store() const;

  // Replaces the limits; not safe while other operations run.
  void TEST_set_limits(const GraphEngineLimits& limits);

 private:
  struct State;
  struct EdgeRemoval;

  Result<void> write_node_records(std::uint64_t id, const std::vector<std::string>& labels,
                                  const PropertyMap& properties);
  EdgeRemoval remove_edge_of_deleted_node(std::uint64_t node_id, std::uint64_t edge_id);
  Result<void> remove_node_edges(std::uint64_t node_id, const std::vector<std::uint64_t>& edges);
  // Reads the edge ids of the lists `direction` names into `out`, out list first.
  void collect_edge_ids(std::uint64_t node_id, Direction direction,
                        std::vector<std::uint64_t>& out) const;

  explicit GraphEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::graph_engine

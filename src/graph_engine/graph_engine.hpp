#pragma once

// `GraphEngine`: the property graph over the shared store.
//
// The graph lives entirely in the store as node, edge and adjacency records (records.hpp);
// the engine keeps in memory only what it can rebuild from the store: its id counters, its
// property indexes (rebuilt from their marker records), its constraints (read back from
// their records), the graph's structure, through which every walk reads a node's edges
// (adjacency.hpp; read again whenever the store's change counts show a change of the graph's
// records the engine did not make), its locks and a block of limits. Two engines built one
// after the other over the same store therefore see the same graph, and dropping an engine
// writes nothing.
//
// The engine is a front over those parts: the adjacency with the records it follows, the
// indexes, the constraints, and the graph algorithms (algorithms.hpp), which run over a
// snapshot of the adjacency.
//
// `GraphEngine` is a handle: copies are cheap and share one engine, which lives until its
// last copy is dropped. Every operation may be called from any thread on any copy; ids come
// from lock-free counters, so concurrent creations never receive the same id, and every
// write of a node, edge or adjacency record is one step of the adjacency under its exclusive
// lock, so concurrent creations and deletions of edges never lose an edge id.
//
// There are no transactions: a write is a sequence of single-record store writes, and after
// a store failure the writes before it stay. Reads are forgiving: listings and traversals
// pass over records that are missing or cannot be read.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "graph_engine/aggregation.hpp"
#include "graph_engine/algorithms.hpp"
#include "graph_engine/batch.hpp"
#include "graph_engine/constraints.hpp"
#include "graph_engine/error.hpp"
#include "graph_engine/indexes.hpp"
#include "graph_engine/pattern.hpp"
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
  // the largest node and edge ids found in the store's keys (0 when there are none); every
  // index whose marker is stored is rebuilt from the records, and every readable constraint
  // record is loaded. Never fails: keys, markers and records that do not parse are passed
  // over.
  static GraphEngine with_store(tensor_store::TensorStore store);
  // Sets the id counters, indexes and constraints again from the store, as `with_store` does,
  // for every handle of this engine: the store's contents were replaced underneath it (a
  // rollback) and what was kept in memory describes records that are gone.
  void reload_from_store() const;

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
  // The node record and its two empty adjacency records are written, then the node is filed
  // in the label index and in the indexes of its properties. Fails with ReservedPropertyName
  // or ConstraintViolation before any id is used, or StorageError (the records written
  // before the failure stay and the id is used up).
  Result<std::uint64_t> create_node(std::string label, PropertyMap properties);
  Result<std::uint64_t> create_node_with_labels(std::vector<std::string> labels,
                                                PropertyMap properties);
  // Writes and indexes a node whose id the caller has reserved and whose constraints it has
  // checked; no counter change.
  Result<void> create_node_internal(std::uint64_t id, const std::vector<std::string>& labels,
                                    const PropertyMap& properties);

  // Creates an edge and lists it in its endpoints' adjacency records (a directed edge in
  // the source's out and the target's in record, an undirected one in all four). Fails with
  // NodeNotFound for the source, else the target, and uses no id then; ReservedPropertyName;
  // ConstraintViolation; StorageError. The edge-type index is created on the first call,
  // even one that fails.
  Result<std::uint64_t> create_edge(std::uint64_t from, std::uint64_t to, std::string edge_type,
                                    PropertyMap properties, bool directed);

  // NodeNotFound when the record is absent or cannot be read.
  Result<Node> get_node(std::uint64_t id) const;
  // EdgeNotFound when the record is absent; CorruptedEdge when "_from" or "_to" is bad.
  Result<Edge> get_edge(std::uint64_t id) const;
  // Tests the node key without reading the record.
  bool node_exists(std::uint64_t id) const;
  // Whether the node's record can be read and carries `label`, as `get_node(id)` and
  // `Node::has_label` would answer, reading only the record's label fields in place.
  bool node_has_label(std::uint64_t id, std::string_view label) const;

  // Replaces the labels when `labels` is given and sets each given property (Null deletes
  // it); other properties stay. Stamps "_updated_at". The constraints are checked against
  // the node as it will be (stored properties with the given ones laid over them). The
  // record is written before the index entries change, so on failure the record and its
  // index entries are both as they were. Fails with NodeNotFound, ReservedPropertyName,
  // ConstraintViolation or StorageError.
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

  // Every node that can be read and, when `label` is given, carries it, in the store's scan
  // order and without a cap: the listing the text command NODE LIST shows.
  std::vector<Node> list_nodes(std::optional<std::string_view> label) const;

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
  // The nodes `neighbors` answers without a type or a filter, reached only over the edges for
  // which `follows` answers true: each edge's record is read once and handed to it, and an
  // edge whose record no longer reads is not followed. For tests of an edge that an edge type
  // and property conditions cannot say. NodeNotFound when the node does not exist.
  Result<std::vector<Node>> neighbors_along(std::uint64_t node_id, Direction direction,
                                            absl::FunctionRef<bool(const Edge&)> follows) const;
  // The ids of the nodes `neighbors` answers without a filter, ascending; only the
  // neighbours' existence is read, not their records.
  Result<std::vector<std::uint64_t>> neighbor_ids(std::uint64_t node_id,
                                                  std::optional<std::string_view> edge_type,
                                                  Direction direction) const;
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
  // The same answer as two lists in node id order.
  Result<PageRankList> pagerank_list(const std::optional<PageRankConfig>& config = {}) const;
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
  // The centrality of `type` as the function above answers it, as two lists in node id order.
  Result<CentralityList> centrality_list(CentralityType type,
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
  // The two splits above as lists in node id order.
  Result<CommunityList> louvain_list(const std::optional<CommunityConfig>& config = {}) const;
  Result<CommunityList> label_propagation_list(
      const std::optional<CommunityConfig>& config = {}) const;
  // ---- Indexes ----
  //
  // An index maps the values of one property (or the labels, or the edge types) to the ids
  // of the nodes or edges holding them, in memory, and is rebuilt from the records at every
  // start. Writes keep the indexes current; lookups through an index return only entities
  // whose stored value still files under the value looked up.

  // The entries of one index: value key to ids, in the order they were filed.
  using IndexEntries = std::map<OrderedPropertyValue, std::vector<std::uint64_t>>;
  using PropertyIndexMap = std::map<std::pair<IndexTarget, std::string>, IndexEntries>;

  // The name is held to check_governed_property (the empty name, ":", a "_" start, and what
  // no statement text could write, are refused: an index on any of them would stay empty or be
  // one no statement could name); else as create_property_index. Indexes on such names that a
  // stored file holds still load, and drop.
  Result<void> create_node_property_index(std::string_view property);
  Result<void> create_edge_property_index(std::string_view property);
  Result<void> create_label_index();
  Result<void> create_edge_type_index();
  // Registers the index, fills it from the stored records and writes its marker. Writes
  // made while it fills reach it. IndexAlreadyExists when it exists (a repeated create
  // leaves the existing index as it is); StorageError when the marker cannot be written,
  // and the index is then not registered.
  Result<void> create_property_index(IndexTarget target, std::string_view property);
  // Create the label / edge-type index once per engine; errors are discarded.
  void ensure_label_index();
  void ensure_edge_type_index();
  // Removes the index, then its marker. IndexNotFound; StorageError when the marker cannot
  // be deleted (the index is gone already).
  Result<void> drop_node_index(std::string_view property);
  Result<void> drop_edge_index(std::string_view property);
  Result<void> drop_property_index(IndexTarget target, std::string_view property);
  bool has_index(IndexTarget target, std::string_view property) const;

  // Files / unfiles `id` under `key`; nothing when the index does not exist. A key whose
  // list empties is removed.
  void index_add(IndexTarget target, std::string_view property, const OrderedPropertyValue& key,
                 std::uint64_t id);
  void index_remove(IndexTarget target, std::string_view property, const OrderedPropertyValue& key,
                    std::uint64_t id);
  void index_node_properties(std::uint64_t id, const std::vector<std::string>& labels,
                             const PropertyMap& properties);
  void index_edge_properties(std::uint64_t id, std::string_view edge_type,
                             const PropertyMap& properties);
  void unindex_edge_properties(std::uint64_t id, std::string_view edge_type,
                               const PropertyMap& properties);
  // Every index whose marker "_graph_idx:{node|edge}:{property}" is stored, filled from the
  // records. Malformed markers and unreadable records are passed over.
  static PropertyIndexMap rebuild_indexes_from_store(const tensor_store::TensorStore& store);

  // The nodes / edges whose property equals `value`, ascending by id, each once. Through an
  // index when one exists (NaN finds NaN, maps match by their JSON text), else by reading
  // every record (NaN finds nothing, maps match by content). Never fails; entities that do
  // not load are passed over.
  Result<std::vector<Node>> find_nodes_by_property(std::string_view property,
                                                   const PropertyValue& value) const;
  Result<std::vector<Edge>> find_edges_by_property(std::string_view property,
                                                   const PropertyValue& value) const;
  Result<std::vector<Node>> find_nodes_by_label(std::string_view label) const;
  Result<std::vector<Edge>> find_edges_by_type(std::string_view edge_type) const;
  Result<std::uint64_t> count_nodes_by_label(std::string_view label) const;
  Result<std::uint64_t> count_edges_by_type(std::string_view edge_type) const;
  // The property names with a node / edge index ("_label" and "_edge_type" included).
  std::vector<std::string> get_indexed_node_properties() const;
  std::vector<std::string> get_indexed_edge_properties() const;

  // ---- Constraints ----

  // Checks the stored entities the constraint governs (every one of them, for Unique and
  // Exists), then writes its record and adds it. A Unique constraint that passes the check
  // creates the property index it looks values up in; a refused one leaves none behind.
  // ConstraintAlreadyExists when a record of that name is stored (readable or not);
  // check_governed_property's refusal of the property's name (one beginning with "_", which no
  // write can give, among them); ConstraintViolation naming the first
  // offending entities; StorageError. Such constraints that a stored file holds still load,
  // and drop.
  Result<void> create_constraint(Constraint constraint);
  // Deletes the record and forgets the constraint; its index stays. ConstraintNotFound when
  // no record of that name is stored; StorageError.
  Result<void> drop_constraint(std::string_view name);
  std::optional<Constraint> get_constraint(std::string_view name) const;
  // Ascending by name.
  std::vector<Constraint> list_constraints() const;
  // Every constraint record that reads, by its "name" field; others are passed over.
  static std::map<std::string, Constraint, std::less<>> load_constraints_from_store(
      const tensor_store::TensorStore& store);

  // Whether a node with `labels` and `properties` (its whole property map) satisfies every
  // constraint governing it; the node `exclude` does not count as a duplicate of itself.
  // A Unique constraint on a label looks for duplicates among the nodes with that label.
  // ConstraintViolation with the first failing constraint in name order.
  Result<void> validate_node_constraints(const std::vector<std::string>& labels,
                                         const PropertyMap& properties,
                                         std::optional<std::uint64_t> exclude) const;
  Result<void> validate_edge_constraints(std::string_view edge_type, const PropertyMap& properties,
                                         std::optional<std::uint64_t> exclude) const;
  bool has_any_unique_node_constraint() const;
  bool has_any_unique_edge_constraint() const;

  // ---- Pattern matching ----

  // Every way the pattern lays onto the graph, up to its limit (the default match limit
  // when it sets none), in the order found: start nodes ascending by id (from the label
  // index when the first step has a label, else from a property lookup on its first Eq
  // condition, else every node), then depth first. From the match parallel threshold of
  // start nodes on, they are matched on the pool; the matches are the same, only the
  // counters may be larger. Ill-formed patterns match nothing. Never fails in practice.
  Result<PatternMatchResult> match_pattern(const Pattern& pattern);
  // Whether the path matches at least once (the pattern's limit is ignored).
  Result<bool> pattern_exists(const Pattern& pattern);
  // Every match of the path, without a limit.
  Result<std::uint64_t> count_pattern_matches(const Pattern& pattern);
  // The (node, edge) pairs one edge step reaches from `node_id`: the out list, then the in
  // list, with the step's type and conditions on the edge; a node reached through the in
  // list is left out when the out list reached it already. Unreadable records are passed
  // over.
  std::vector<std::pair<Node, Edge>> get_pattern_neighbors(std::uint64_t node_id,
                                                           const EdgePattern& pattern) const;

  // ---- Batches ----
  //
  // Creations and updates check every input (names, constraints, Unique values repeated
  // within the batch) before writing anything and fail with BatchValidationFailed naming
  // the first bad input; nothing is rolled back after that. Creations take one block of
  // consecutive ids.

  // The checks the creations below make before they write, for a caller that must know
  // before its first write that a set of nodes and the edges between them will be taken:
  // names, the constraints against what is stored, and Unique values repeated among the
  // inputs. BatchValidationFailed naming the first bad input; writes nothing. Edges whose ends
  // are yet to be made (EdgeEnds::NotYetMade) are checked without looking their ends up.
  enum class EdgeEnds : std::uint8_t { Stored, NotYetMade };
  Result<void> check_node_inputs(const std::vector<NodeInput>& inputs) const;
  Result<void> check_edge_inputs(const std::vector<EdgeInput>& inputs, EdgeEnds ends) const;

  // Inputs are written on the pool from 100 on. BatchCreationFailed names the lowest input
  // that failed to be written; the others stay written.
  Result<BatchCreateResult> batch_create_nodes(std::vector<NodeInput> inputs);
  // Written in order; the first write failure is returned as it is, the edges before it
  // stay written.
  Result<BatchCreateResult> batch_create_edges(std::vector<EdgeInput> inputs);
  // Best effort: every id is tried and each failure listed. Never fails.
  Result<BatchDeleteResult> batch_delete_nodes(std::vector<std::uint64_t> ids);
  Result<BatchDeleteResult> batch_delete_edges(std::vector<std::uint64_t> ids);
  // After the validation, each item is applied with update_node; items failing then are
  // listed with their errors.
  Result<BatchUpdateResult> batch_update_nodes(std::vector<NodeUpdate> items);

  // ---- Aggregation ----

  // The summary of `property` over every stored node / edge, or the nodes of a label / the
  // edges of a type. The sum is split across the pool from 1000 numeric values. A name that
  // check_governed_property refuses, which nothing could hold or no statement could name, is
  // refused.
  Result<PropertyAggregation> aggregate_node_property(std::string_view property) const;
  Result<PropertyAggregation> aggregate_edge_property(std::string_view property) const;
  Result<PropertyAggregation> aggregate_node_property_by_label(std::string_view label,
                                                               std::string_view property) const;
  Result<PropertyAggregation> aggregate_edge_property_by_type(std::string_view edge_type,
                                                              std::string_view property) const;

  const GraphEngineLimits& limits() const;
  // A handle to the store the engine works on.
  tensor_store::TensorStore& store() const;

  // Replaces the limits; not safe while other operations run.
  void TEST_set_limits(const GraphEngineLimits& limits);

  // Makes every later engine write (put or delete) of a key for which `refuse` answers true
  // fail with StorageError, as a failing store would. For tests.
  void TEST_refuse_writes(std::function<bool(std::string_view)> refuse);
  // A copy of one index's entries; empty when there is no such index. For tests.
  IndexEntries TEST_index_entries(IndexTarget target, std::string_view property) const;

  // The shared state behind the handles; defined inside the engine's sources.
  struct State;

 private:
  struct EdgeRemoval;

  Result<void> write_node_records(std::uint64_t id, const std::vector<std::string>& labels,
                                  const PropertyMap& properties);
  EdgeRemoval remove_edge_of_deleted_node(std::uint64_t node_id, std::uint64_t edge_id);
  Result<void> remove_node_edges(std::uint64_t node_id, const std::vector<std::uint64_t>& edges);
  void index_entity(IndexTarget target, std::string_view special, std::uint64_t id,
                    const std::vector<std::string>& names, const PropertyMap& properties, bool add);
  Result<void> write_edge(std::uint64_t id, std::uint64_t from, std::uint64_t to,
                          const std::string& edge_type, const PropertyMap& properties,
                          bool directed);
  Result<void> check_stored_entities(const Constraint& constraint) const;
  // Copies of the Unique constraints on nodes / on edges.
  std::vector<Constraint> unique_constraints(bool nodes) const;
  Result<void> validate(const std::vector<std::string>* labels, std::string_view edge_type,
                        const PropertyMap& properties, std::optional<std::uint64_t> exclude,
                        const PropertyMap* given) const;
  std::optional<std::uint64_t> node_conflict(const Constraint& c, const PropertyValue& value,
                                             std::optional<std::uint64_t> exclude) const;
  std::optional<std::uint64_t> edge_conflict(const Constraint& c, const PropertyValue& value,
                                             std::optional<std::uint64_t> exclude) const;
  explicit GraphEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::graph_engine

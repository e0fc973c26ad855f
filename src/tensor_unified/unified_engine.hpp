#pragma once

// `UnifiedEngine`: the entity layer over the shared store and its relational, graph and vector
// engines. It lists graph nodes and edges and relational rows as `UnifiedItem`s, filters nodes
// and edges with the relational engine's `Condition`, answers FIND, keeps entities, and ranks
// an entity's graph neighbours by the similarity of their embeddings.
//
// An entity is named by a text key and has up to three parts, each kept by another component:
// its record in the store under the key itself (its fields as texts, and the vector engine's
// "_embedding" once an embedding is set), the vector engine's "emb:{key}" record with its
// metadata (read, updated and deleted here, never created), and its entity node, a graph node
// labelled "UnifiedEntity" whose String property "entity_key" holds the key, made the first
// time the entity is connected. Entity keys beginning with "_" or with a prefix of another
// subsystem's records ("node:", "edge:", "emb:", "coll:", "chain:", "vault_secret:"), and field
// names beginning with "_", are refused with InvalidOperation before anything is touched.
//
// An engine is a cheap handle: it holds a clone of the store and handles to the engines, which
// share their state with the router's, and adds no state, cache or lock of its own. Every
// operation may be called from any thread; each store and engine call it makes is atomic as its
// component makes it, and a sequence of them is not. Finding and creating an entity node are
// two separate graph calls, so one node per key holds only while callers serialise the
// operations that create entity nodes (the router does).
//
// The operations are plain synchronous functions: none of them waits on anything.
//
// Errors are `UnifiedError` values carrying the failing component's message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "platform/error.hpp"
#include "relational_engine/condition.hpp"
#include "relational_engine/lib.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_unified/error.hpp"
#include "tensor_unified/find_pattern.hpp"
#include "tensor_unified/unified_item.hpp"
#include "vector_engine/vector_engine.hpp"

namespace quorvel::tensor_unified {

template <typename T>
using Result = platform::Result<T, UnifiedError>;

// The graph node that stands for an entity: label "UnifiedEntity", the entity's key in the
// String property "entity_key", nothing else at creation.
inline constexpr std::string_view kEntityLabel = "UnifiedEntity";
inline constexpr std::string_view kEntityKeyProperty = "entity_key";

// What `find` answers for a path pattern that names no end and no edge type.
inline constexpr std::string_view kPathQueryNeedsEnd =
    "Path query requires 'from' or 'to' specification";

// An entity's fields: names to text values. Their order carries no meaning.
using EntityFields = std::unordered_map<std::string, std::string>;

// One entity of a batch creation.
struct EntityDefinition {
  std::string key;
  EntityFields fields;
  std::optional<std::vector<float>> embedding;
};

class UnifiedEngine {
 public:
  // An engine over `store` and the engines built over it (handles sharing the caller's).
  static UnifiedEngine with_engines(tensor_store::TensorStore store,
                                    relational_engine::RelationalEngine relational,
                                    graph_engine::GraphEngine graph,
                                    vector_engine::VectorEngine vector);

  tensor_store::TensorStore& store() const { return store_; }
  relational_engine::RelationalEngine& relational() const { return relational_; }
  graph_engine::GraphEngine& graph() const { return graph_; }
  vector_engine::VectorEngine& vector() const { return vector_; }

  // ---- Graph scans and references ----

  // Every node with a readable record under "node:{id}" (adjacency records and keys whose
  // rest is no id are passed over), carrying `label` exactly when one is given; ascending by
  // id, each node once. Never fails.
  std::vector<graph_engine::Node> scan_nodes(std::optional<std::string_view> label) const;
  // The same for edges under "edge:{id}", of type `edge_type` exactly when one is given.
  std::vector<graph_engine::Edge> scan_edges(std::optional<std::string_view> edge_type) const;

  // A node reference as a user writes it, unchanged: a text that reads as an id (digits, an
  // optional "+") names that node, NotFound "Node {id} not found" when it does not exist, and
  // is never taken for a label; any other text is a label, giving every node that carries it
  // in ascending id, NotFound "No nodes with label '{label}'" when none does. GraphError
  // when the label lookup fails.
  Result<std::vector<std::uint64_t>> resolve_node_id(std::string_view reference) const;

  // ---- Entity nodes ----

  // The entity node of `key`: the lowest-id node whose "entity_key" property is the String
  // `key`, or nothing. The node index on "entity_key" is created first when the graph has
  // none. GraphError when the lookup itself fails; nothing is created.
  Result<std::optional<std::uint64_t>> find_entity_node(std::string_view key) const;
  // The same answer without creating the index (every node is read when there is none): the
  // lookup of a check, which must leave nothing behind when the statement is then refused.
  Result<std::optional<std::uint64_t>> lookup_entity_node(std::string_view key) const;
  // The entity node of `key`, created when the lookup succeeded and found none. A failed
  // lookup or creation is GraphError; no node is created after a failed lookup.
  Result<std::uint64_t> get_or_create_entity_node(std::string_view key) const;
  // The keys of the entities whose nodes share an edge (either direction) with the entity
  // node of `key`: each key once, in the order of its first edge by ascending edge id; the
  // entity's own key when an edge joins its node to itself. Neighbours without a String
  // "entity_key" are passed over. Never fails: without an entity node, or when a read fails,
  // the list is shorter (empty at worst).
  std::vector<std::string> get_entity_neighbors(std::string_view key) const;

  // ---- Conditions ----
  //
  // Whether a node or an edge satisfies a relational condition. And and Or short-circuit
  // left to right. Built-in columns name fields of the target: "id" and "label" of a node;
  // "id", "from", "to", "type" and "edge_type" of an edge. On them Eq compares the field
  // ("id" with an Int, or with a String that equals the id in decimal exactly; "label" with a
  // String the node carries; "from"/"to" with an Int; "type"/"edge_type" with a String), Ne
  // is the negation of Eq, and Lt/Le/Gt/Ge compare the ids ("id", "from", "to") numerically
  // with an Int or Float and are false otherwise. Any other column names a property, and a
  // missing property compares as a Null one, as a row's Null cell does: Eq matches Null with
  // Null, Int with Int, String with String, Bool with Bool, and Float with Float when they
  // differ by less than 2^-52 (absolutely); Ne is the negation of Eq, so `!= NULL` leaves out
  // a missing property and `!= 25` takes it in; the orderings compare Int and Float
  // numerically (Int converted to float against a Float) and nothing else, so never a Null.
  // Never fail; any tree depth.

  static bool node_matches_condition(const graph_engine::Node& node,
                                     const relational_engine::Condition& condition);
  static bool edge_matches_condition(const graph_engine::Edge& edge,
                                     const relational_engine::Condition& condition);
  // Refuses a condition that compares a column beginning with "_": no node or edge holds a
  // property so named (graph_engine::check_property_reference), so the comparison could never
  // hold, or would hold for every node whatever its properties. GraphError "Condition on '{}'
  // can never match: ...", naming the first such column depth first.
  static Result<void> check_graph_condition(const relational_engine::Condition& condition);

  // ---- Queries ----

  // Every node of `scan_nodes(label)` that satisfies `condition` (every one when it is null)
  // as an item: source "graph", the id in decimal, "label" holding the labels joined with
  // ":" (empty without labels), then one entry per property in its text form, so that a
  // property named "label" replaces the labels. Never fails.
  std::vector<UnifiedItem> find_nodes(std::optional<std::string_view> label,
                                      const relational_engine::Condition* condition) const;
  // Every edge of `scan_edges(edge_type)` that satisfies `condition` as an item: source
  // "graph", the id in decimal, "from" and "to" (node ids in decimal), "type", then the
  // properties, which replace those entries when named alike. Never fails.
  std::vector<UnifiedItem> find_edges(std::optional<std::string_view> edge_type,
                                      const relational_engine::Condition* condition) const;

  // The rows of `table` that satisfy `condition` (every row when it is null), in the order the
  // relational engine selects them, as items made by `as_unified`. RelationalError carrying
  // the relational engine's message when the select fails (a table that does not exist).
  Result<std::vector<UnifiedItem>> find_rows(std::string_view table,
                                             const relational_engine::Condition* condition) const;

  // ---- FIND ----

  // Executes one FIND. The description counts every item found; `limit` then cuts the list
  // (to nothing for 0). Nodes, edges and rows come from the queries above without a
  // condition: "Found {n} node(s)" (with " with label '{label}'"), "Found {n} edge(s)" (with
  // " of type '{type}'"), "Found {n} row(s) in table '{table}'".
  //
  // A path pattern collects at most the path cap of items: the limit below 1000, 1000 for a
  // larger limit, 100 without one.
  // - `from` and `to`: a breadth-first path for each pair of resolved start and end nodes,
  //   in resolution order, each found path kept when every edge is of type `via` (when
  //   given), as the items "path:0", "path:1", ...; pairs without a path add nothing. At
  //   most ten pairs per item of the cap are tried. "Found {n} path(s) from '{from}' to
  //   '{to}'" or "... from '{from}' via '{via}' to '{to}'".
  // - `from` alone: each resolved node's outgoing neighbours (by edges of type `via` when
  //   given), ascending, as the connection items "path:{from}:{to}" holding "from", "to" and
  //   "length" 1. "Found {n} connection(s) from '{from}'" or "Found {n} '{via}'
  //   connection(s) from '{from}'".
  // - `to` alone: the same over incoming neighbours, each item running from the neighbour to
  //   the resolved node. "Found {n} connection(s) to '{to}'" or "Found {n} '{via}'
  //   connection(s) to '{to}'".
  // - `via` alone: the edges of that type, without the cap. "Found {n} '{via}' edge(s)".
  // - nothing: InvalidOperation with `kPathQueryNeedsEnd`.
  // The descriptions name the pattern's own texts. A reference that does not resolve ends
  // the search with resolve_node_id's error; so does a failed neighbour lookup, as GraphError;
  // a failed rows query with its RelationalError.
  Result<UnifiedResult> find(const FindPattern& pattern, std::optional<std::uint64_t> limit) const;

  // ---- Entities ----
  //
  // Each operation is a sequence of separate store and engine calls in the order given; a
  // failure part-way leaves the earlier steps done. Failures of the vector engine and of the
  // store are VectorError, of the graph engine GraphError, each carrying that message.

  // The entity as an item of source "unified" with the key as id: one data entry per field of
  // its record (system fields such as "_embedding" included) holding the value's diagnostic
  // text (Scalar(String("Ann")), Vector([0.5, 1.0]), ...), and its embedding when one can be
  // read. NotFound with the key when the record has no field and there is no embedding.
  Result<UnifiedItem> get_entity(std::string_view key) const;
  // Stores the embedding first (when given), then sets each field as a text in the record,
  // creating the record when there is none; fields not named and an embedding not given stay
  // as they were. A refused embedding writes nothing; a failed record write leaves the
  // embedding stored. No entity node is made.
  Result<void> create_entity(std::string_view key, EntityFields fields,
                             std::optional<std::vector<float>> embedding) const;
  // NotFound with the key (and nothing written) unless the entity has a record, an "emb:"
  // record or an embedding. Then: the fields into the record (when there are any), the fields
  // as metadata of the "emb:" record (when it exists), the embedding (when given), and the
  // fields as String properties of the entity node (when it has one, labels unchanged). A
  // refusal of any step is returned, and the two records are put back as they were; the
  // index on "entity_key" is made only once the update has gone through.
  Result<void> update_entity(std::string_view key, EntityFields fields,
                             std::optional<std::vector<float>> embedding) const;
  // Deletes the entity node with its edges (a failure is returned at once, with nothing else
  // removed), then the "emb:" record and the record. NotFound with the key when there was no
  // node, no "emb:" record and no record, with nothing made (the index on "entity_key" is made
  // only once something was deleted).
  Result<void> delete_entity(std::string_view key) const;
  // A new directed edge of `edge_type`, without properties, from the entity node of `from_key`
  // to that of `to_key`, creating either node when there is none; the edge's id. Each call
  // adds another edge. The graph's constraints on each node to be made and on the edge are
  // checked before anything is made, so that a refused connection leaves no node and no index
  // behind; only a failure of the store part way keeps the nodes made before it.
  Result<std::uint64_t> connect_entities(std::string_view from_key, std::string_view to_key,
                                         std::string_view edge_type) const;

  // Creates every definition as create_entity does, in order. Every definition is checked
  // before anything is written: an empty key fails with "empty key", a refused key or field
  // name with its InvalidOperation message, an empty embedding with "empty embedding vector".
  // Then the first definition that fails to be created ends the batch; those before it stay.
  // Every failure is BatchOperationFailed naming the definition's index and key.
  Result<BatchResult> create_entities_batch(std::vector<EntityDefinition> entities) const;

  // ---- Similarity ----

  // The entity neighbours of `key` whose embedding has the query's length, as items of
  // source "graph+vector" scored by cosine similarity with `query`, best first (equal scores
  // in neighbour order), at most `top_k`. Neighbours without a usable embedding are left out.
  // Never fails.
  std::vector<UnifiedItem> find_neighbors_by_similarity(std::string_view key,
                                                        std::span<const float> query,
                                                        std::uint64_t top_k) const;
  // The candidates (or, when none are given, the 2 x top_k entities most similar to the
  // embedding of `query_key`, by an exact search) that are entity neighbours of
  // `connected_to`: the first `top_k` of them in candidate order, as items of source
  // "vector+graph" with the candidate's score, then best first. Without candidates, a missing
  // query embedding or a refused search is VectorError.
  Result<std::vector<UnifiedItem>> find_similar_connected_with_hnsw(
      std::string_view query_key, std::string_view connected_to, std::uint64_t top_k,
      std::optional<std::vector<vector_engine::SearchResult>> candidates) const;

  // ---- Text forms ----

  // The text of a graph property value in an item's data: `graph_engine::property_to_string`
  // in the field form ("<bytes:{n}>", "({lat}, {lon})").
  static std::string property_to_string(const graph_engine::PropertyValue& value) {
    return graph_engine::property_to_string(value, graph_engine::PropertyTextForm::Field);
  }

  // A graph path as the item "path:{number}" of source "graph:path": "nodes" and "edges" the
  // ids joined with ",", "length" the number of edges, and "from"/"to" the first and last
  // node when the path has nodes.
  static UnifiedItem path_to_unified_item(const graph_engine::Path& path, std::uint64_t number);

 private:
  // Creates the node index on "entity_key" when the graph has none; losing a race to create it
  // is no failure.
  void ensure_entity_index() const;
  // What the graph would refuse of connect_entities, asked before it makes anything: the
  // constraints on each entity node it would create, and on the edge.
  Result<void> check_connection(std::string_view from_key, std::string_view to_key,
                                std::string_view edge_type) const;
  // Whether every edge of `path` can be read and is of type `via`.
  bool path_follows(const graph_engine::Path& path, std::string_view via) const;
  Result<std::vector<UnifiedItem>> find_paths(const FindPattern::Path& pattern,
                                              std::uint64_t cap) const;
  Result<std::vector<UnifiedItem>> find_connections(std::string_view reference,
                                                    std::optional<std::string_view> via,
                                                    graph_engine::Direction direction,
                                                    std::uint64_t cap) const;

  static Result<void> check_entity_key(std::string_view key);
  static Result<void> check_entity_fields(const EntityFields& fields);
  // Sets each field as a text in the entity record and writes it back.
  Result<void> write_fields(std::string_view key, const EntityFields& fields) const;

  UnifiedEngine(tensor_store::TensorStore store, relational_engine::RelationalEngine relational,
                graph_engine::GraphEngine graph, vector_engine::VectorEngine vector)
      : store_(std::move(store)),
        relational_(std::move(relational)),
        graph_(std::move(graph)),
        vector_(std::move(vector)) {}

  // Handles: writing through them changes the shared data, never the engine record.
  mutable tensor_store::TensorStore store_;
  mutable relational_engine::RelationalEngine relational_;
  mutable graph_engine::GraphEngine graph_;
  mutable vector_engine::VectorEngine vector_;
};

}  // namespace quorvel::tensor_unified

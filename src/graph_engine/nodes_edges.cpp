// Single-item writes and reads of nodes and edges, and the adjacency records that tie edges
// to their endpoints.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_engine.hpp"
#include "platform/logging.hpp"
#include "platform/parallel.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

constexpr std::string_view kLogTarget = "graph_engine";
// Counts the entities collected, not the keys scanned. It applies to all_nodes() and all_edges();
// list_nodes() has no such cap.
constexpr std::size_t kListingLimit = 100000;
// 99 edges are removed one after another and 100 in parallel; the two paths in remove_node_edges
// also treat a store failure differently.
constexpr std::size_t kParallelRemovalThreshold = 100;
constexpr std::string_view kAllNodesLimitMessage =
    "all_nodes() hit safety limit, use all_nodes_paginated() for large graphs";
constexpr std::string_view kAllEdgesLimitMessage =
    "all_edges() hit safety limit, use all_edges_paginated() for large graphs";

TensorValue scalar(ScalarValue value) { return TensorValue::of_scalar(std::move(value)); }
// The store holds signed integers, so ids and times are cast here; extract_edge_ids casts back to
// unsigned.
TensorValue int_scalar(std::uint64_t value) {
  return scalar(ScalarValue::of_int(static_cast<std::int64_t>(value)));
}

// System fields first, then the properties; names were checked not to clash.
void set_properties(TensorData& record, const PropertyMap& properties) {
  // The scalar form can be narrower than the property's type: a datetime of -5 is stored as the
  // integer -5 and reads back as an integer.
  for (const auto& [name, value] : properties) record.set(name, scalar(value.to_scalar()));
}

// Emits the safety-limit event once the listing is full and another key comes up.
bool listing_full(std::size_t collected, bool& warned, std::string_view message) {
  // The callers ask before they parse the key, so a listing of exactly 100000 nodes still warns
  // when one more key follows, even if it is an adjacency record.
  if (collected < kListingLimit) return false;
  if (!warned) {
    platform::log::warn(kLogTarget, message,
                        {{"message", message}, {"limit", std::uint64_t{kListingLimit}}});
    warned = true;
  }
  return true;
}

// Tells a node's own key from its adjacency keys, which share the prefix: "node:1" gives 1, while
// "node:1:out" leaves "1:out" and is refused for its colon. "node:x" fails in parse_id. The key
// must begin with the prefix.
std::optional<std::uint64_t> id_after(std::string_view key, std::string_view prefix) {
  std::string_view rest = key.substr(prefix.size());
  if (rest.find(':') != std::string_view::npos) return std::nullopt;
  return parse_id(rest);
}

}  // namespace

// ---- Creation ----

Result<void> GraphEngine::write_node_records(std::uint64_t id,
                                             const std::vector<std::string>& labels,
                                             const PropertyMap& properties) {
  TensorData record;
  // Four system fields are set below, ahead of the properties.
  record.reserve(4 + properties.size());
  // In name order, so each field goes on the end of the record.
  record.set(kFieldCreatedAt, int_scalar(state_->store.env().now_millis()));
  record.set(kFieldId, int_scalar(id));
  record.set(kFieldLabels, TensorValue::of_pointers(labels));
  record.set(kFieldType, scalar(ScalarValue::of_string(std::string(kNodeTypeText))));
  set_properties(record, properties);
  QUORVEL_RETURN_IF_ERROR(state_->put(node_key(id), std::move(record)));
  // A new node starts with both of its adjacency records present and empty.
  QUORVEL_RETURN_IF_ERROR(state_->put(node_out_key(id), TensorData()));
  QUORVEL_RETURN_IF_ERROR(state_->put(node_in_key(id), TensorData()));
  // Reached once the three puts have succeeded, so a failed write adds no index entry.
  index_node_properties(id, labels, properties);
  return {};
}

// Delegates with a single label, so one call opens two nested spans, create_node and then
// create_node_with_labels.
Result<std::uint64_t> GraphEngine::create_node(std::string label, PropertyMap properties) {
  platform::log::Span span("create_node", kLogTarget);
  return create_node_with_labels({std::move(label)}, std::move(properties));
}

Result<std::uint64_t> GraphEngine::create_node_with_labels(std::vector<std::string> labels,
                                                           PropertyMap properties) {
  platform::log::Span span("create_node_with_labels", kLogTarget);
  QUORVEL_RETURN_IF_ERROR(check_property_names(properties));
  // Taken before the constraints are checked and held until the records and index entries are
  // written. Otherwise two writers could both find a unique value free and both store it.
  UniqueWriteGuard guard(state_->unique_write_lock,
                         [this] { return has_any_unique_node_constraint(); });
  // There is no node of this id yet to name, hence nullopt where update_node passes the id.
  QUORVEL_RETURN_IF_ERROR(validate_node_constraints(labels, properties, std::nullopt));
  ensure_label_index();
  // Allocated after the checks, so a refused creation uses up no id: with node 1 stored, a refused
  // create_node is followed by node 2, not 3.
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, allocate_node_id());
  QUORVEL_RETURN_IF_ERROR(write_node_records(id, labels, properties));
  return id;
}

// Writes a node under an id the caller has chosen. Property names are checked, but constraints,
// the unique-write guard and ensure_label_index are left out, so a caller that needs them has to
// see to them first.
Result<void> GraphEngine::create_node_internal(std::uint64_t id,
                                               const std::vector<std::string>& labels,
                                               const PropertyMap& properties) {
  QUORVEL_RETURN_IF_ERROR(check_property_names(properties));
  return write_node_records(id, labels, properties);
}

Result<std::uint64_t> GraphEngine::create_edge(std::uint64_t from, std::uint64_t to,
                                               std::string edge_type, PropertyMap properties,
                                               bool directed) {
  platform::log::Span span("create_edge", kLogTarget,
                           {{"directed", directed}, {"from", from}, {"to", to}});
  UniqueWriteGuard guard(state_->unique_write_lock,
                         [this] { return has_any_unique_edge_constraint(); });
  ensure_edge_type_index();
  // The source is checked before the target: with nodes 8 and 9 both missing, an edge from 8 to 9
  // is refused with "Node not found: 8".
  QUORVEL_RETURN_IF_ERROR(require_nodes(state_->adjacency, from, to));
  QUORVEL_RETURN_IF_ERROR(check_property_names(properties));
  QUORVEL_RETURN_IF_ERROR(validate_edge_constraints(edge_type, properties, std::nullopt));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, allocate_edge_id());
  QUORVEL_RETURN_IF_ERROR(write_edge(id, from, to, edge_type, properties, directed));
  return id;
}

Result<void> GraphEngine::write_edge(std::uint64_t id, std::uint64_t from, std::uint64_t to,
                                     const std::string& edge_type, const PropertyMap& properties,
                                     bool directed) {
  TensorData record;
  // Seven system fields, then the properties.
  record.reserve(7 + properties.size());
  // In name order, so each field goes on the end of the record.
  record.set(kFieldCreatedAt, int_scalar(state_->store.env().now_millis()));
  record.set(kFieldDirected, scalar(ScalarValue::of_bool(directed)));
  record.set(kFieldEdgeType, scalar(ScalarValue::of_string(edge_type)));
  record.set(kFieldFrom, int_scalar(from));
  record.set(kFieldId, int_scalar(id));
  record.set(kFieldTo, int_scalar(to));
  record.set(kFieldType, scalar(ScalarValue::of_string(std::string(kEdgeTypeText))));
  set_properties(record, properties);
  // The adjacency takes the record along with the link, since it keeps both the edge and the
  // endpoint lists. A directed edge is listed in the out list of `from` and the in list of `to`;
  // an undirected one also in the out list of `to` and the in list of `from`.
  QUORVEL_RETURN_IF_ERROR(state_->adjacency.add_edge(id, EdgeLink{from, to, 0, directed}, edge_type,
                                                     std::move(record)));
  index_edge_properties(id, edge_type, properties);
  return {};
}

// ---- Reads ----

Result<Node> GraphEngine::get_node(std::uint64_t id) const {
  platform::log::Span span("get_node", kLogTarget, {{"id", id}, {"node_id", id}});
  auto record = state_->store.get(node_key(id));
  if (!record) return platform::fail(GraphError::node_not_found(id));
  return node_from_record(id, *record);
}

Result<Edge> GraphEngine::get_edge(std::uint64_t id) const {
  auto record = state_->store.get(edge_key(id));
  if (!record) return platform::fail(GraphError::edge_not_found(id));
  // A record without a usable `_from` or `_to` fails here although the edge exists. delete_edge
  // then returns that error, and all_edges passes over the edge.
  return edge_from_record(id, *record);
}

bool GraphEngine::node_has_label(std::uint64_t id, std::string_view label) const {
  // A cheap way out before the store is touched: false settles the question, while true just means
  // that the record has to be looked at.
  if (!state_->adjacency.label_may_be_stored(label)) return false;
  // Stays false if the callback does not run.
  bool carries = false;
  state_->store.read(node_key(id),
                     [&](const TensorData& record) { carries = record_has_label(record, label); });
  return carries;
}

bool GraphEngine::node_exists(std::uint64_t id) const {
  // Answered from the in-memory graph, without decoding the node's record.
  return state_->adjacency.read([id](const AdjacencyGraph& graph) { return graph.has_node(id); });
}

std::vector<Node> GraphEngine::all_nodes() const {
  std::vector<Node> nodes;
  bool warned = false;
  for (const std::string& key : state_->store.scan(kNodePrefix)) {
    if (listing_full(nodes.size(), warned, kAllNodesLimitMessage)) break;
    auto id = id_after(key, kNodePrefix);
    if (!id) continue;
    // A node that is unreadable, or deleted since the scan, is left out without an error.
    if (auto node = get_node(*id)) nodes.push_back(std::move(*node));
  }
  // Sorting comes after the cut, so a listing stopped at the limit holds the first nodes in scan
  // order, which need not be those with the lowest ids.
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
  return nodes;
}

// Without a label it returns all readable nodes. The result is in scan order, so callers that need
// id order must sort it themselves.
std::vector<Node> GraphEngine::list_nodes(std::optional<std::string_view> label) const {
  std::vector<Node> nodes;
  for (const std::string& key : state_->store.scan(kNodePrefix)) {
    auto id = id_after(key, kNodePrefix);
    if (!id) continue;
    auto node = get_node(*id);
    if (!node || (label && !node->has_label(*label))) continue;
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::vector<Edge> GraphEngine::all_edges() const {
  std::vector<Edge> edges;
  bool warned = false;
  for (const std::string& key : state_->store.scan(kEdgePrefix)) {
    if (listing_full(edges.size(), warned, kAllEdgesLimitMessage)) break;
    // No colon check is needed as for nodes: "edge:1:extra" leaves "1:extra", which parse_id
    // refuses.
    auto id = parse_id(std::string_view(key).substr(kEdgePrefix.size()));
    if (!id) continue;
    if (auto edge = get_edge(*id)) edges.push_back(std::move(*edge));
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.id < b.id; });
  return edges;
}

// ---- Update ----

Result<void> GraphEngine::update_node(std::uint64_t id,
                                      std::optional<std::vector<std::string>> labels,
                                      PropertyMap properties) {
  QUORVEL_RETURN_IF_ERROR(check_property_names(properties));
  // Taken before the record is read, so that the values checked and the values replaced come from
  // the same guarded stretch.
  UniqueWriteGuard guard(state_->unique_write_lock,
                         [this] { return has_any_unique_node_constraint(); });
  auto record = state_->store.get(node_key(id));
  if (!record) return platform::fail(GraphError::node_not_found(id));
  const Node current = node_from_record(id, *record);
  // Constraints are judged on what the node will hold afterwards, not on the given properties
  // alone. With {keep: 1, drop: 2} stored and {drop: null, new: [true]} given, merged is {keep: 1,
  // new: [true]}.
  const PropertyMap merged = merge_update(current.properties, properties);
  QUORVEL_RETURN_IF_ERROR(
      validate(labels ? &*labels : &current.labels, {}, merged, id, &properties));

  // The old values as the index filed them: read from the record's raw fields.
  PropertyMap old_values;
  // Covers just the names in this update; the index entries of other properties stay untouched. In
  // the example above old_values is {drop: 2} and new_values {new: [true]}.
  for (const auto& [name, value] : properties) {
    const TensorValue* field = record->get(name);
    if (field != nullptr && field->as_scalar() != nullptr) {
      old_values.emplace(name, PropertyValue::from_scalar(*field->as_scalar()));
    }
  }
  // A given list replaces the labels whole, even when it is empty; without one the stored field is
  // left alone.
  if (labels) record->set(kFieldLabels, TensorValue::of_pointers(*labels));
  PropertyMap new_values;
  for (const auto& [name, value] : properties) {
    if (value.is_null()) {
      record->remove(name);
    } else {
      record->set(name, scalar(value.to_scalar()));
      new_values.emplace(name, value);
    }
  }
  record->set(kFieldUpdatedAt, int_scalar(state_->store.env().now_millis()));
  // Written before the index entries change: a failed write leaves both as they were.
  QUORVEL_RETURN_IF_ERROR(state_->put(node_key(id), std::move(*record)));

  // Stands in for the labels when the update gives none, so that neither call below touches the
  // label entries.
  static const std::vector<std::string> kNoLabels;
  // Old entries go before new ones are added. The other way round, relabelling from A to A and B
  // would add A and then take it out again.
  index_entity(IndexTarget::Node, kLabelIndexProperty, id, labels ? current.labels : kNoLabels,
               old_values, /*add=*/false);
  index_entity(IndexTarget::Node, kLabelIndexProperty, id, labels ? *labels : kNoLabels, new_values,
               /*add=*/true);
  return {};
}

// Null means delete, and is harmless for a name that is not stored. Neither argument is changed.
PropertyMap merge_update(const PropertyMap& stored, const PropertyMap& given) {
  PropertyMap merged = stored;
  for (const auto& [name, value] : given) {
    if (value.is_null()) {
      merged.erase(name);
    } else {
      merged.insert_or_assign(name, value);
    }
  }
  return merged;
}

// ---- Deletion ----

// An edge leaves its indexes only once its record is gone, so a failed deletion leaves it
// findable.
Result<void> GraphEngine::delete_edge(std::uint64_t id) {
  // Read first, because the endpoints and properties needed for the lists and indexes are known
  // from the record alone.
  QUORVEL_ASSIGN_OR_RETURN(Edge edge, get_edge(id));
  QUORVEL_RETURN_IF_ERROR(remove_edge_from_list(node_out_key(edge.from), id));
  QUORVEL_RETURN_IF_ERROR(remove_edge_from_list(node_in_key(edge.to), id));
  // An undirected edge is listed in both directions at both ends. For a self-loop these two calls
  // repeat the ones above, which is fine because removing an unlisted id succeeds.
  if (!edge.directed) {
    QUORVEL_RETURN_IF_ERROR(remove_edge_from_list(node_out_key(edge.to), id));
    QUORVEL_RETURN_IF_ERROR(remove_edge_from_list(node_in_key(edge.from), id));
  }
  QUORVEL_RETURN_IF_ERROR(state_->remove(edge_key(id)));
  unindex_edge_properties(id, edge.edge_type, edge.properties);
  return {};
}

// What became of one edge of a node being deleted.
struct GraphEngine::EdgeRemoval {
  // Removed also covers a record that was already gone. Kept means that the record could not be
  // read and was left in place; its error is filled in too.
  enum class Outcome { Removed, Kept, Failed } outcome = Outcome::Removed;
  std::optional<GraphError> error;  // the store failure of a Failed removal
};

GraphEngine::EdgeRemoval GraphEngine::remove_edge_of_deleted_node(std::uint64_t node_id,
                                                                  std::uint64_t edge_id) {
  using Outcome = EdgeRemoval::Outcome;
  auto& store = state_->store;
  auto record = store.get(edge_key(edge_id));
  // An edge whose record is already gone counts as removed; nothing is left that tells
  // which other lists still name it, and the readers pass over such ids.
  if (!record) return {};
  auto edge = edge_from_record(edge_id, *record);
  // Without its endpoints the edge cannot be taken out of the other node's lists; deleting
  // the record would leave them naming nothing, so it stays for someone to look at.
  if (!edge) return {Outcome::Kept, edge.error()};

  auto failed = [](const GraphError& error) { return EdgeRemoval{Outcome::Failed, error}; };
  const bool is_source = edge->from == node_id;
  const std::uint64_t other = is_source ? edge->to : edge->from;
  // Traced for node 1: a directed edge 1 to 2 leaves the in list of 2, and a directed edge 2 to 1
  // leaves the out list of 2. Node 1's own lists are touched just for self-loops, since
  // delete_node drops both of those records whole.
  if (is_source) {
    if (auto r = remove_edge_from_list(node_in_key(edge->to), edge_id); !r)
      return failed(r.error());
  }
  if (edge->to == node_id) {
    if (auto r = remove_edge_from_list(node_out_key(other), edge_id); !r) return failed(r.error());
  }
  // An undirected edge sits in both lists of the other node. One of the two removals repeats an
  // earlier one and finds nothing to do.
  if (!edge->directed && other != node_id) {
    if (auto r = remove_edge_from_list(node_out_key(other), edge_id); !r) return failed(r.error());
    if (auto r = remove_edge_from_list(node_in_key(other), edge_id); !r) return failed(r.error());
  }
  // Another deletion may have removed the record since it was read above, and that is no failure.
  if (auto r = state_->remove(edge_key(edge_id), /*missing_ok=*/true); !r) return failed(r.error());
  unindex_edge_properties(edge_id, edge->edge_type, edge->properties);
  return {};
}

Result<void> GraphEngine::remove_node_edges(std::uint64_t node_id,
                                            const std::vector<std::uint64_t>& edges) {
  using Outcome = EdgeRemoval::Outcome;
  std::vector<std::uint64_t> kept;
  if (edges.size() < kParallelRemovalThreshold) {
    for (std::uint64_t edge_id : edges) {
      EdgeRemoval removal = remove_edge_of_deleted_node(node_id, edge_id);
      // The sequential path stops at the first store failure and returns that error itself; edges
      // handled earlier stay deleted.
      if (removal.outcome == Outcome::Failed) return platform::fail(std::move(*removal.error));
      if (removal.outcome == Outcome::Kept) kept.push_back(edge_id);
    }
  } else {
    std::mutex kept_mutex;
    platform::parallel::for_each_index(edges.size(), [&](std::size_t i) {
      EdgeRemoval removal = remove_edge_of_deleted_node(node_id, edges[i]);
      // Here a store failure does not stop the others: its edge id joins the unreadable ones in
      // kept and is reported with them.
      if (removal.outcome == Outcome::Removed) return;
      std::lock_guard lock(kept_mutex);
      kept.push_back(edges[i]);
    });
  }
  // One edge left behind is enough to stop delete_node before it touches the node's record. Of
  // five edges with one unreadable, four are deleted, the node stays and the error names the
  // fifth.
  if (!kept.empty()) return platform::fail(GraphError::partial_deletion(node_id, std::move(kept)));
  return {};
}

Result<void> GraphEngine::delete_node(std::uint64_t id) {
  QUORVEL_ASSIGN_OR_RETURN(Node node, get_node(id));
  // The ids are copied out, so the removals that follow, which change the adjacency, do not run
  // inside this read.
  const std::vector<std::uint64_t> edges = state_->adjacency.read(
      [id](const AdjacencyGraph& graph) { return graph.edge_ids(id, Direction::Both); });
  // Edges go before the node's record, so after a failure the node can still be found and its
  // deletion tried again.
  QUORVEL_RETURN_IF_ERROR(remove_node_edges(id, edges));
  // The node leaves its indexes once its record is gone, so a failed deletion leaves it
  // findable.
  QUORVEL_RETURN_IF_ERROR(state_->remove(node_key(id)));
  index_entity(IndexTarget::Node, kLabelIndexProperty, id, node.labels, node.properties,
               /*add=*/false);
  // Either adjacency record may be missing already without failing the deletion.
  QUORVEL_RETURN_IF_ERROR(state_->remove(node_out_key(id), /*missing_ok=*/true));
  return state_->remove(node_in_key(id), /*missing_ok=*/true);
}

// ---- Adjacency records ----

std::vector<std::uint64_t> GraphEngine::extract_edge_ids(const TensorData& record) {
  // Reads both forms of adjacency record: a list under `_edges`, or one integer field per edge.
  // Order and duplicates are kept and unparsable entries dropped, so "3", "x", "+5", "-1", "3"
  // gives 3, 5, 3.
  std::vector<std::uint64_t> ids;
  const TensorValue* list = record.get(kFieldEdges);
  if (list != nullptr && list->as_pointers() != nullptr) {
    for (const std::string& text : *list->as_pointers()) {
      if (auto id = parse_id(text)) ids.push_back(*id);
    }
    // When the list is there, even empty, per-edge fields in the same record are ignored.
    return ids;
  }
  for (const auto& [name, value] : record) {
    if (!name.starts_with('e')) continue;
    const ScalarValue* s = value.as_scalar();
    // The id is the field's value, not its name: "e4" holding 4 gives 4, while "eleven" holding
    // the string "11" is skipped.
    if (s != nullptr && s->as_int()) ids.push_back(static_cast<std::uint64_t>(*s->as_int()));
  }
  return ids;
}

std::vector<std::uint64_t> GraphEngine::get_edge_list(std::string_view key) const {
  // Keys that name a node's list are answered from the in-memory graph; others are read from the
  // store, where a missing record gives an empty list.
  if (const auto list = adjacency_of(key)) {
    return state_->adjacency.read(
        [&](const AdjacencyGraph& graph) { return graph.list(list->first, list->second); });
  }
  auto record = state_->store.get(key);
  if (!record) return {};
  return extract_edge_ids(*record);
}

Result<void> GraphEngine::add_edge_to_list(std::string_view key, std::uint64_t edge_id) {
  // An id already listed is not added twice. A record in the per-edge form is rewritten as an
  // `_edges` list: e4 and e9 plus a new 11 become "4", "9", "11".
  return state_->adjacency.append_to_list(key, edge_id);
}

Result<void> GraphEngine::remove_edge_from_list(std::string_view key, std::uint64_t edge_id) {
  // Succeeds when the id or the whole record is absent, and creates no record then; the deletions
  // above rely on this when they remove an id twice.
  return state_->adjacency.remove_from_list(key, edge_id);
}

}  // namespace quorvel::graph_engine

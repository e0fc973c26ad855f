/*
 * Finds graph records by scanning the store, resolves references to node ids, and maps entity keys
 * to graph nodes. An entity is a node that carries its key as a property; the lookups, the
 * creation step and the neighbour list all go through that property. Scans take ids from the
 * store's keys but load each record through the graph engine, so a key without a readable record
 * is skipped. The finding and creating paths make sure of an index first, while reading neighbours
 * does not.
 */
#include "tensor_unified/unified_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/text/text.hpp"

namespace quorvel::tensor_unified {
namespace {

using graph_engine::PropertyValue;

constexpr const char* kNodeNotFound = "Node {} not found";
constexpr const char* kNoNodesWithLabel = "No nodes with label '{}'";
constexpr std::string_view kPathSource = "graph:path";
constexpr const char* kPathId = "path:{}";

// The ids of the records under `prefix` whose rest is an id, ascending and each once: the
// store lists keys in no order, and "node:+7" names node 7 as "node:7" does.
std::vector<std::uint64_t> ids_under(const tensor_store::TensorStore& store,
                                     std::string_view prefix, bool skip_adjacency) {
  std::vector<std::uint64_t> ids;
  for (const std::string& key : store.scan(prefix)) {
    // Adjacency records share the node prefix and are told apart by their suffixes. Edge scans
    // have no need of this test and switch it off.
    if (skip_adjacency && (key.find(graph_engine::kOutSuffix) != std::string::npos ||
                           key.find(graph_engine::kInSuffix) != std::string::npos)) {
      continue;
    }
    // What follows the prefix must parse as an id; other keys are left out without an error.
    if (auto id = graph_engine::parse_id(std::string_view(key).substr(prefix.size()))) {
      ids.push_back(*id);
    }
  }
  // Sorting must come first, because unique removes only neighbouring duplicates: 7, 3, 7 becomes
  // 3, 7, 7 and then 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Puts commas between ids, so {1, 2, 3} gives "1,2,3" and an empty list gives an empty string.
std::string join_ids(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

}  // namespace

// Takes its arguments by value and moves them on, so a caller that passes named engines keeps its
// own objects.
UnifiedEngine UnifiedEngine::with_engines(tensor_store::TensorStore store,
                                          relational_engine::RelationalEngine relational,
                                          graph_engine::GraphEngine graph,
                                          vector_engine::VectorEngine vector) {
  return UnifiedEngine(std::move(store), std::move(relational), std::move(graph),
                       std::move(vector));
}

// Returns nodes in ascending id order, which callers and their tests rely on. Without a label
// every readable node is returned.
std::vector<graph_engine::Node> UnifiedEngine::scan_nodes(
    std::optional<std::string_view> label) const {
  std::vector<graph_engine::Node> nodes;
  for (std::uint64_t id : ids_under(store_, graph_engine::kNodePrefix, true)) {
    auto node = graph_.get_node(id);
    if (!node || (label && !node->has_label(*label))) continue;
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::vector<graph_engine::Edge> UnifiedEngine::scan_edges(
    std::optional<std::string_view> edge_type) const {
  std::vector<graph_engine::Edge> edges;
  for (std::uint64_t id : ids_under(store_, graph_engine::kEdgePrefix, false)) {
    auto edge = graph_.get_edge(id);
    // The edge type must match exactly. An id whose edge cannot be loaded is skipped rather than
    // failing the whole scan.
    if (!edge || (edge_type && edge->edge_type != *edge_type)) continue;
    edges.push_back(std::move(*edge));
  }
  return edges;
}

// Accepts an id or a label. Anything that parses as an id is treated as one, so a label such as
// "42" is never looked up here: the result is node 42 or a not-found error.
Result<std::vector<std::uint64_t>> UnifiedEngine::resolve_node_id(
    std::string_view reference) const {
  if (auto id = graph_engine::parse_id(reference)) {
    if (!graph_.node_exists(*id)) {
      return platform::fail(UnifiedError::not_found(fmt::format(kNodeNotFound, *id)));
    }
    return std::vector<std::uint64_t>{*id};
  }
  // A label can stand for several nodes, which is why the result is a list. An error from the
  // graph engine is returned as such, separate from the not-found error for an empty match.
  QUORVEL_ASSIGN_OR_RETURN(auto nodes, graph_.find_nodes_by_label(reference));
  if (nodes.empty()) {
    return platform::fail(UnifiedError::not_found(fmt::format(kNoNodesWithLabel, reference)));
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& node : nodes) ids.push_back(node.id);
  return ids;
}

void UnifiedEngine::ensure_entity_index() const {
  if (!graph_.has_index(graph_engine::IndexTarget::Node, kEntityKeyProperty)) {
    // Losing a race to create it is no failure, and without the index the lookup reads every
    // node instead: either way the answer is the same.
    (void)graph_.create_node_property_index(kEntityKeyProperty);
  }
}

// Tries to have the index in place before looking up, so this const method may still write to the
// graph engine. Use the plain lookup where a read must leave no trace.
Result<std::optional<std::uint64_t>> UnifiedEngine::find_entity_node(std::string_view key) const {
  ensure_entity_index();
  return lookup_entity_node(key);
}

Result<std::optional<std::uint64_t>> UnifiedEngine::lookup_entity_node(std::string_view key) const {
  QUORVEL_ASSIGN_OR_RETURN(
      auto nodes, graph_.find_nodes_by_property(kEntityKeyProperty,
                                                PropertyValue::of_string(std::string(key))));
  // No match is a success holding an empty optional; an error means that the lookup itself failed.
  // Callers have to test both levels.
  if (nodes.empty()) return std::optional<std::uint64_t>{};
  // If several nodes carry the same key, the first one returned is used.
  return std::optional<std::uint64_t>{nodes.front().id};
}

// The key is stored as a string property under the same name that the lookup searches, so the next
// call with this key finds the node instead of creating another.
Result<std::uint64_t> UnifiedEngine::get_or_create_entity_node(std::string_view key) const {
  QUORVEL_ASSIGN_OR_RETURN(auto found, find_entity_node(key));
  if (found) return *found;
  graph_engine::PropertyMap properties;
  properties.emplace(kEntityKeyProperty, PropertyValue::of_string(std::string(key)));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id,
                           graph_.create_node(std::string(kEntityLabel), std::move(properties)));
  return id;
}

// Lists the keys of entities joined to this one by an edge in either direction, in the order first
// met. Failed lookups and unknown keys give an empty list, so callers cannot tell them apart from
// an entity without neighbours.
std::vector<std::string> UnifiedEngine::get_entity_neighbors(std::string_view key) const {
  std::vector<std::string> keys;
  // A read makes no index.
  auto node = lookup_entity_node(key);
  if (!node || !*node) return keys;
  const std::uint64_t own = **node;
  auto edges = graph_.edges_of(own, graph_engine::Direction::Both);
  if (!edges) return keys;
  for (const graph_engine::Edge& edge : *edges) {
    // Picks the end that is not this node. For an edge from the node to itself both ends are
    // equal, so the entity becomes its own neighbour.
    auto neighbour = graph_.get_node(edge.from == own ? edge.to : edge.from);
    if (!neighbour) continue;
    auto property = neighbour->properties.find(kEntityKeyProperty);
    // Plain graph nodes may be linked to entities too. Without a key, or with one that is not a
    // string, they cannot be named and are left out.
    if (property == neighbour->properties.end()) continue;
    const std::string* text = property->second.as_string();
    if (text == nullptr) continue;
    // Two entities can be joined by several edges, so a key already listed is not added again.
    if (std::find(keys.begin(), keys.end(), *text) == keys.end()) keys.push_back(*text);
  }
  return keys;
}

// Node and edge ids become comma-separated text, and the length counts edges. Nodes 1, 2, 3 joined
// by edges 7, 8 give "1,2,3", "7,8", length "2", from "1" and to "3".
UnifiedItem UnifiedEngine::path_to_unified_item(const graph_engine::Path& path,
                                                std::uint64_t number) {
  UnifiedItem item = UnifiedItem::create(std::string(kPathSource), fmt::format(kPathId, number));
  item.set("nodes", join_ids(path.nodes));
  item.set("edges", join_ids(path.edges));
  item.set("length", std::to_string(path.edges.size()));
  // Taking the front or back of an empty vector is undefined, so a path without nodes has no
  // "from" or "to" entry.
  if (!path.nodes.empty()) {
    item.set("from", std::to_string(path.nodes.front()));
    item.set("to", std::to_string(path.nodes.back()));
  }
  return item;
}

}  // namespace quorvel::tensor_unified

// The writing Cypher-style statements: CREATE, MERGE and [DETACH] DELETE.
//
// Each gathers every write it would make and has all of them checked (the vault's rules, the
// graph's constraints against what is stored and among the statement's own new nodes, edges
// and values, as the graph's batches check theirs) before it makes the first, so that a refused
// statement changes nothing and a retried one does not make twice what a refusal left. Nodes
// and edges are then made one at a time, as single writes are, rather than on the pool as
// batches are: a statement's writes are few, and a busy pool would only delay them.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "query_router/statements/cypher.hpp"
#include "query_router/vault_graph_guard.hpp"

namespace quorvel::query_router::cypher {
namespace {

namespace ast = quorvel_parser;
using graph_engine::Direction;
using graph_engine::GraphEngine;
using graph_engine::PropertyMap;
using Element = ast::CypherElement;

constexpr std::string_view kDefaultNodeLabel = "Node";
constexpr std::string_view kDefaultEdgeType = "RELATED";
constexpr std::string_view kNodeNotBound = "Node not bound";
constexpr std::string_view kMergeNullProperty =
    "MERGE cannot match or create property {} with a NULL value";
constexpr std::string_view kMergeShape =
    "MERGE takes one path: a node, then relationships each followed by a node";
constexpr std::string_view kMergeNodeAgain =
    "MERGE gives node {} its labels and properties where it first appears, not again";
constexpr std::string_view kMergeTypes = "MERGE creates a relationship of one type, not {} ({})";
constexpr std::string_view kMergeLength = "MERGE cannot create a relationship of variable length";
constexpr std::string_view kMergeSetTarget =
    "MERGE sets properties of the nodes of its pattern only: {} names none";
constexpr std::string_view kMergeSetValue = "MERGE sets a property to a literal value only: {}";
constexpr std::string_view kNoPropertyTarget = "a SET target that is no v.p";

constexpr std::string_view kPartWay =
    "{} (the statement stopped part way: what it wrote before this stays)";

// A failure once the statement has begun to write, of the store or of a writer that came in
// between its checks and its writes: what it wrote stays, and the answer says so.
RouterError part_way(const RouterError& error) {
  return RouterError(error.kind(), fmt::format(kPartWay, error.text()));
}

// The refusal of one of many inputs checked together, as the statement shows it: the input's
// own refusal, as a write of it alone would answer.
RouterError input_refusal(const graph_engine::GraphError& error) {
  const graph_engine::GraphError* inner = error.inner();
  const bool validation = error.kind() == graph_engine::GraphError::Kind::BatchValidationFailed;
  return validation && inner != nullptr ? RouterError(*inner) : RouterError(error);
}

// The properties of a pattern element, every one a literal: check_create and check_patterns
// refuse any other value before this is asked.
PropertyMap literal_properties(const std::vector<ast::Property>& properties) {
  PropertyMap map;
  for (const ast::Property& property : properties) {
    if (const auto* literal = property.value.kind.get_if<ast::Literal>()) {
      map.insert_or_assign(property.key.name, literal_value(*literal));
    }
  }
  return map;
}

// Every label of the element ("Node" when it gives none), so that the node matches the pattern
// that made it.
std::vector<std::string> node_labels(const Element::Node& element) {
  std::vector<std::string> labels;
  for (const ast::Ident& label : element.labels) labels.push_back(label.name);
  if (labels.empty()) labels.emplace_back(kDefaultNodeLabel);
  return labels;
}

// What a CREATE, or a MERGE that matched nothing, makes: per pattern its new nodes in element
// order, a variable bound before reusing its node, then the edges between the nodes of each
// node, relationship, node run. Nothing is made until the whole of it has been checked.
struct Creation {
  std::vector<graph_engine::NodeInput> nodes;
  // Their ends are positions among `nodes` until those are made.
  std::vector<graph_engine::EdgeInput> edges;
  // Per pattern, how many of the nodes and of the edges it makes: the answer lists each
  // pattern's new nodes, then its new edges.
  std::vector<std::pair<std::size_t, std::size_t>> made_by_pattern;
  // The position among `nodes` of the node each variable names.
  std::map<std::string, std::size_t, std::less<>> variables;
};

Result<Creation> plan_creation(std::span<const ast::CypherPattern> patterns) {
  Creation creation;
  for (const ast::CypherPattern& pattern : patterns) {
    const std::size_t nodes_before = creation.nodes.size();
    const std::size_t edges_before = creation.edges.size();
    const std::vector<Element>& elements = pattern.elements;
    for (const Element& element : elements) {
      const auto* node = std::get_if<Element::Node>(&element.value);
      if (node == nullptr) continue;
      if (node->variable &&
          !creation.variables.emplace(node->variable->name, creation.nodes.size()).second) {
        continue;
      }
      creation.nodes.push_back({node_labels(*node), literal_properties(node->properties)});
    }
    const auto position = [&](const Element::Node& node) -> std::optional<std::size_t> {
      if (!node.variable) return std::nullopt;
      auto bound = creation.variables.find(node.variable->name);
      if (bound == creation.variables.end()) return std::nullopt;
      return bound->second;
    };
    for (std::size_t i = 0; i + 2 < elements.size(); ++i) {
      const auto* left = std::get_if<Element::Node>(&elements[i].value);
      const auto* hop = std::get_if<Element::Relationship>(&elements[i + 1].value);
      const auto* right = std::get_if<Element::Node>(&elements[i + 2].value);
      if (left == nullptr || hop == nullptr || right == nullptr) continue;
      const std::optional<std::size_t> left_at = position(*left);
      const std::optional<std::size_t> right_at = position(*right);
      if (!left_at || !right_at) {
        return platform::fail(RouterError::invalid_argument(std::string(kNodeNotBound)));
      }
      const bool incoming = hop->direction == ast::EdgeDirection::Incoming;
      creation.edges.push_back(
          {incoming ? *right_at : *left_at, incoming ? *left_at : *right_at,
           hop->types.empty() ? std::string(kDefaultEdgeType) : hop->types.front().name,
           literal_properties(hop->properties), /*directed=*/true});
    }
    creation.made_by_pattern.emplace_back(creation.nodes.size() - nodes_before,
                                          creation.edges.size() - edges_before);
  }
  return creation;
}

// What the graph would refuse of any node or edge of `creation`, asked before the first is
// made: the vault's label, and the constraints against what is stored and among the new nodes
// and edges themselves. An edge of a creation ends at new nodes, which never belong to the
// vault's access graph.
Result<void> check_creation(const GraphEngine& graph, const Creation& creation) {
  for (const graph_engine::NodeInput& node : creation.nodes) {
    QUORVEL_RETURN_IF_ERROR(refuse_vault_label(node.labels));
  }
  if (auto checked = graph.check_node_inputs(creation.nodes); !checked) {
    return platform::fail(input_refusal(checked.error()));
  }
  if (auto checked = graph.check_edge_inputs(creation.edges, GraphEngine::EdgeEnds::NotYetMade);
      !checked) {
    return platform::fail(input_refusal(checked.error()));
  }
  return {};
}

// Makes what check_creation has passed, one node and one edge at a time; the new ids, each
// pattern's nodes then its edges. A refusal of the first write (another writer's node came in
// between) leaves nothing; a failure of the store may leave part of the node it was writing.
Result<std::vector<std::uint64_t>> make_creation(GraphEngine& graph, Creation creation) {
  std::vector<std::uint64_t> node_ids;
  node_ids.reserve(creation.nodes.size());
  const auto failed = [&node_ids](const graph_engine::GraphError& error) {
    const bool wrote =
        !node_ids.empty() || error.kind() == graph_engine::GraphError::Kind::StorageError;
    return platform::fail(wrote ? part_way(error) : RouterError(error));
  };
  for (graph_engine::NodeInput& node : creation.nodes) {
    auto made = graph.create_node_with_labels(std::move(node.labels), std::move(node.properties));
    if (!made) return failed(made.error());
    node_ids.push_back(*made);
  }
  std::vector<std::uint64_t> edge_ids;
  edge_ids.reserve(creation.edges.size());
  for (graph_engine::EdgeInput& edge : creation.edges) {
    auto made = graph.create_edge(node_ids[edge.from], node_ids[edge.to], std::move(edge.edge_type),
                                  std::move(edge.properties), edge.directed);
    if (!made) return failed(made.error());
    edge_ids.push_back(*made);
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(node_ids.size() + edge_ids.size());
  auto next_node = node_ids.begin();
  auto next_edge = edge_ids.begin();
  for (const auto& [nodes, edges] : creation.made_by_pattern) {
    ids.insert(ids.end(), next_node, next_node + static_cast<std::ptrdiff_t>(nodes));
    ids.insert(ids.end(), next_edge, next_edge + static_cast<std::ptrdiff_t>(edges));
    next_node += static_cast<std::ptrdiff_t>(nodes);
    next_edge += static_cast<std::ptrdiff_t>(edges);
  }
  return ids;
}

// The target `v.p` of a SET item, `v` a bare name.
struct SetTarget {
  std::string_view variable;
  std::string_view property;
};

std::optional<SetTarget> set_target(const ast::CypherSetItem& item) {
  const auto* target = item.property.kind.get_if<ast::ExprKind::Qualified>();
  if (target == nullptr || !target->qualifier) return std::nullopt;
  const auto* variable = target->qualifier->kind.get_if<ast::Ident>();
  if (variable == nullptr) return std::nullopt;
  return SetTarget{variable->name, target->name.name};
}

// What MERGE matches it must be able to create, what it creates must match it again, and every
// item it sets must be set, so nothing of the statement is passed over.
Result<void> check_merge(const ast::StatementKind::CypherMerge& merge) {
  QUORVEL_ASSIGN_OR_RETURN(const PatternVariables variables,
                           check_patterns(std::span(&merge.pattern, 1)));
  const std::vector<Element>& elements = merge.pattern.elements;
  auto refuse = [](std::string message) {
    return platform::fail(RouterError::invalid_argument(std::move(message)));
  };
  // An empty pattern matches once, binding nothing; other shapes need a node at each end.
  if (!elements.empty() && elements.size() % 2 == 0) return refuse(std::string(kMergeShape));
  std::set<std::string_view> named;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto* hop = std::get_if<Element::Relationship>(&elements[i].value);
    if ((hop != nullptr) != (i % 2 == 1)) return refuse(std::string(kMergeShape));
    const auto* node = std::get_if<Element::Node>(&elements[i].value);
    // A node met again is the one created where it first appears, with what it is given there:
    // labels or properties given again would never match what MERGE creates.
    if (node != nullptr && node->variable && !named.insert(node->variable->name).second &&
        (!node->labels.empty() || !node->properties.empty())) {
      return refuse(fmt::format(kMergeNodeAgain, node->variable->name));
    }
    const std::vector<ast::Property>& properties =
        hop != nullptr ? hop->properties : node->properties;
    for (const ast::Property& property : properties) {
      const auto* literal = property.value.kind.get_if<ast::Literal>();
      if (literal != nullptr && literal->tag() == ast::Literal::Tag::Null) {
        return refuse(fmt::format(kMergeNullProperty, property.key.name));
      }
    }
    if (hop == nullptr) continue;
    if (hop->types.size() > 1) {
      std::vector<std::string_view> names;
      for (const ast::Ident& type : hop->types) names.push_back(type.name);
      return refuse(fmt::format(kMergeTypes, names.size(), fmt::join(names, "|")));
    }
    if (hop->length) return refuse(std::string(kMergeLength));
  }
  for (const auto* items : {&merge.on_create, &merge.on_match}) {
    std::set<std::string> targets;
    for (const ast::CypherSetItem& item : *items) {
      const std::optional<SetTarget> target = set_target(item);
      const std::string text = target ? fmt::format("{}.{}", target->variable, target->property)
                                      : std::string(kNoPropertyTarget);
      if (!target || !variables.nodes.contains(target->variable)) {
        return refuse(fmt::format(kMergeSetTarget, text));
      }
      if (item.value.kind.get_if<ast::Literal>() == nullptr) {
        return refuse(fmt::format(kMergeSetValue, text));
      }
      if (!targets.insert(text).second) {
        return refuse(ast::ParseError::duplicate_key(text, item.property.span).message());
      }
      QUORVEL_RETURN_IF_ERROR(graph_engine::check_property_name(target->property));
    }
  }
  return {};
}

// Every property map of a CREATE, checked before its first write.
Result<void> check_create(const ast::StatementKind::CypherCreate& create) {
  for (const ast::CypherPattern& pattern : create.patterns) {
    for (const Element& element : pattern.elements) {
      const auto* node = std::get_if<Element::Node>(&element.value);
      const std::vector<ast::Property>& properties =
          node != nullptr ? node->properties
                          : std::get<Element::Relationship>(element.value).properties;
      QUORVEL_RETURN_IF_ERROR(check_pattern_properties(properties, PropertyUse::Write));
    }
  }
  return {};
}

// The value a SET item gives its property; `check_merge` has refused every item other than
// `v.p = literal`.
std::optional<std::pair<SetTarget, graph_engine::PropertyValue>> set_value(
    const ast::CypherSetItem& item) {
  const std::optional<SetTarget> target = set_target(item);
  const auto* literal = item.value.kind.get_if<ast::Literal>();
  if (!target || literal == nullptr) return std::nullopt;
  return std::pair{*target, literal_value(*literal)};
}

// ON MATCH: every item over every match, gathered into one update per node (a NULL value
// removes the property), all of them checked before the first is applied.
Result<void> update_matches(GraphEngine& graph, const std::vector<ast::CypherSetItem>& items,
                            const std::vector<BindingContext>& matches) {
  std::vector<graph_engine::NodeUpdate> updates;
  std::map<std::uint64_t, std::size_t> update_of;
  for (const BindingContext& context : matches) {
    for (const ast::CypherSetItem& item : items) {
      auto value = set_value(item);
      if (!value) continue;
      auto bound = context.nodes.find(value->first.variable);
      if (bound == context.nodes.end()) continue;
      auto [at, added] = update_of.emplace(bound->second, updates.size());
      if (added) updates.push_back({bound->second, std::nullopt, {}});
      updates[at->second].properties.insert_or_assign(std::string(value->first.property),
                                                      std::move(value->second));
    }
  }
  if (updates.empty()) return {};
  std::vector<std::uint64_t> ids;
  for (const graph_engine::NodeUpdate& update : updates) ids.push_back(update.id);
  QUORVEL_RETURN_IF_ERROR(refuse_vault_nodes(graph, ids));
  auto updated = graph.batch_update_nodes(std::move(updates));
  if (!updated) return platform::fail(input_refusal(updated.error()));
  if (updated->failed.empty()) return {};
  const RouterError failure = RouterError::graph_error(updated->failed.front().message);
  return platform::fail(updated->updated_ids.empty() ? failure : part_way(failure));
}

// ON CREATE: the items laid over the properties the pattern gives its new nodes, so that each
// is made as it will stand, and checked so.
void apply_on_create(const std::vector<ast::CypherSetItem>& items, Creation& creation) {
  for (const ast::CypherSetItem& item : items) {
    auto value = set_value(item);
    if (!value) continue;
    auto position = creation.variables.find(value->first.variable);
    if (position == creation.variables.end()) continue;
    PropertyMap& properties = creation.nodes[position->second].properties;
    if (value->second.is_null()) {
      properties.erase(std::string(value->first.property));
    } else {
      properties.insert_or_assign(std::string(value->first.property), std::move(value->second));
    }
  }
}

// A DELETE item names a node by an identifier that is an unsigned decimal number of 64 bits,
// with at most one leading "+".
std::optional<std::uint64_t> node_id_item(const ast::Expr& item) {
  const auto* name = item.kind.get_if<ast::Ident>();
  if (name == nullptr) return std::nullopt;
  std::string_view text = name->name;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

Result<QueryResult> exec_cypher_create(GraphEngine& graph,
                                       const ast::StatementKind::CypherCreate& create) {
  QUORVEL_RETURN_IF_ERROR(check_create(create));
  QUORVEL_ASSIGN_OR_RETURN(Creation creation, plan_creation(create.patterns));
  QUORVEL_RETURN_IF_ERROR(check_creation(graph, creation));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids,
                           make_creation(graph, std::move(creation)));
  return QueryResult::ids(std::move(ids));
}

Result<QueryResult> exec_cypher_merge(GraphEngine& graph,
                                      const ast::StatementKind::CypherMerge& merge) {
  QUORVEL_RETURN_IF_ERROR(check_merge(merge));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<BindingContext> matches,
                           match_pattern(graph, merge.pattern.elements, {BindingContext{}}));
  if (!matches.empty()) {
    QUORVEL_RETURN_IF_ERROR(update_matches(graph, merge.on_match, matches));
    std::vector<std::uint64_t> ids;
    for (const BindingContext& context : matches) {
      for (const auto& [name, id] : context.nodes) ids.push_back(id);
    }
    return QueryResult::ids(std::move(ids));
  }
  QUORVEL_ASSIGN_OR_RETURN(Creation creation, plan_creation(std::span(&merge.pattern, 1)));
  apply_on_create(merge.on_create, creation);
  QUORVEL_RETURN_IF_ERROR(check_creation(graph, creation));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids,
                           make_creation(graph, std::move(creation)));
  return QueryResult::ids(std::move(ids));
}

Result<std::vector<std::uint64_t>> nodes_to_delete(const GraphEngine& graph,
                                                   const ast::StatementKind::CypherDelete& del) {
  std::vector<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> named;
  for (const ast::Expr& item : del.items) {
    const std::optional<std::uint64_t> id = node_id_item(item);
    if (!id || !named.insert(*id).second) continue;
    if (!graph.node_exists(*id)) {
      return platform::fail(RouterError(graph_engine::GraphError::node_not_found(*id)));
    }
    ids.push_back(*id);
  }
  QUORVEL_RETURN_IF_ERROR(refuse_vault_node_removal(graph, ids));
  return ids;
}

Result<QueryResult> delete_nodes(GraphEngine& graph, std::span<const std::uint64_t> ids,
                                 bool detach) {
  // A deletion that fails may have removed part of what it deletes (a node's edges go before
  // the node), so every failure of one is a stop part way.
  std::uint64_t count = 0;
  if (detach) {
    // Each distinct edge once, however many adjacency lists, and nodes, name it.
    std::vector<std::uint64_t> edges;
    std::unordered_set<std::uint64_t> listed;
    for (std::uint64_t id : ids) {
      auto found = graph.edges_of(id, Direction::Both);
      if (!found) return platform::fail(RouterError(found.error()));
      for (const graph_engine::Edge& edge : *found) {
        if (listed.insert(edge.id).second) edges.push_back(edge.id);
      }
    }
    for (std::uint64_t edge : edges) {
      if (auto deleted = graph.delete_edge(edge); !deleted) {
        return platform::fail(part_way(deleted.error()));
      }
      ++count;
    }
  }
  for (std::uint64_t id : ids) {
    if (auto deleted = graph.delete_node(id); !deleted) {
      return platform::fail(part_way(deleted.error()));
    }
    ++count;
  }
  return QueryResult::count(count);
}

Result<QueryResult> exec_cypher_delete(GraphEngine& graph,
                                       const ast::StatementKind::CypherDelete& del) {
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> ids, nodes_to_delete(graph, del));
  return delete_nodes(graph, ids, del.detach);
}

}  // namespace quorvel::query_router::cypher

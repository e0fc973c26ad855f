// The writing Cypher-style statements: CREATE, MERGE and [DETACH] DELETE.

#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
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

// One change of the graph made by a Cypher statement.
struct GraphWrite {
  struct CreateNode {
    std::vector<std::string> labels;
    PropertyMap properties;
  };
  struct CreateEdge {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string edge_type;
    PropertyMap properties;
  };
  struct UpdateNode {
    std::uint64_t id = 0;
    PropertyMap properties;  // laid over the stored ones; Null removes
  };
  struct DeleteEdge {
    std::uint64_t id = 0;
  };
  struct DeleteNode {
    std::uint64_t id = 0;
  };
  std::variant<CreateNode, CreateEdge, UpdateNode, DeleteEdge, DeleteNode> op;
};

// Every node and edge write of the Cypher statements passes through here, so that a rule on
// which records a statement may change has one place to sit. Answers the id of what was
// created, or 0.
Result<std::uint64_t> write_graph(GraphEngine& graph, GraphWrite write) {
  if (auto* node = std::get_if<GraphWrite::CreateNode>(&write.op)) {
    QUORVEL_RETURN_IF_ERROR(refuse_vault_label(node->labels));
    return graph.create_node_with_labels(std::move(node->labels), std::move(node->properties));
  }
  if (auto* edge = std::get_if<GraphWrite::CreateEdge>(&write.op)) {
    const std::uint64_t ends[] = {edge->from, edge->to};
    QUORVEL_RETURN_IF_ERROR(refuse_vault_nodes(graph, ends));
    return graph.create_edge(edge->from, edge->to, std::move(edge->edge_type),
                             std::move(edge->properties), /*directed=*/true);
  }
  if (auto* update = std::get_if<GraphWrite::UpdateNode>(&write.op)) {
    QUORVEL_RETURN_IF_ERROR(refuse_vault_nodes(graph, std::span(&update->id, 1)));
    QUORVEL_RETURN_IF_ERROR(
        graph.update_node(update->id, std::nullopt, std::move(update->properties)));
    return 0;
  }
  if (const auto* edge = std::get_if<GraphWrite::DeleteEdge>(&write.op)) {
    QUORVEL_RETURN_IF_ERROR(refuse_vault_edges(graph, std::span(&edge->id, 1)));
    QUORVEL_RETURN_IF_ERROR(graph.delete_edge(edge->id));
    return 0;
  }
  const std::uint64_t id = std::get<GraphWrite::DeleteNode>(write.op).id;
  QUORVEL_RETURN_IF_ERROR(refuse_vault_node_removal(graph, std::span(&id, 1)));
  QUORVEL_RETURN_IF_ERROR(graph.delete_node(id));
  return 0;
}

// The literal-valued properties of a pattern element; others are left out.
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

Result<std::uint64_t> create_node(GraphEngine& graph, const Element::Node& element) {
  return write_graph(graph, {GraphWrite::CreateNode{node_labels(element),
                                                    literal_properties(element.properties)}});
}

std::optional<std::uint64_t> bound_node(const Element::Node& element,
                                        const BindingContext& context) {
  if (!element.variable) return std::nullopt;
  auto bound = context.nodes.find(element.variable->name);
  if (bound == context.nodes.end()) return std::nullopt;
  return bound->second;
}

// What create_pattern's writes would refuse, asked before the first of them, so that a refused
// statement makes nothing: a node of the vault's label, a relationship whose end names no
// variable (create_pattern could bind none to it), and the graph's constraints on each node and
// relationship as the graph stands before the statement. `bound` holds the variables bound by
// the patterns before, and takes those this one binds.
Result<void> check_creatable(const GraphEngine& graph, const std::vector<Element>& elements,
                             std::set<std::string, std::less<>>& bound) {
  for (const Element& element : elements) {
    const auto* node = std::get_if<Element::Node>(&element.value);
    if (node == nullptr || (node->variable && bound.contains(node->variable->name))) continue;
    const std::vector<std::string> labels = node_labels(*node);
    QUORVEL_RETURN_IF_ERROR(refuse_vault_label(labels));
    QUORVEL_RETURN_IF_ERROR(graph.validate_node_constraints(
        labels, literal_properties(node->properties), std::nullopt));
    if (node->variable) bound.insert(node->variable->name);
  }
  for (std::size_t i = 0; i + 2 < elements.size(); ++i) {
    const auto* left = std::get_if<Element::Node>(&elements[i].value);
    const auto* hop = std::get_if<Element::Relationship>(&elements[i + 1].value);
    const auto* right = std::get_if<Element::Node>(&elements[i + 2].value);
    if (left == nullptr || hop == nullptr || right == nullptr) continue;
    if (!left->variable || !right->variable) {
      return platform::fail(RouterError::invalid_argument(std::string(kNodeNotBound)));
    }
    QUORVEL_RETURN_IF_ERROR(graph.validate_edge_constraints(
        hop->types.empty() ? kDefaultEdgeType : std::string_view(hop->types.front().name),
        literal_properties(hop->properties), std::nullopt));
  }
  return {};
}

// Nodes first, in element order, then the edges between them; a variable already bound is
// reused.
Result<void> create_pattern(GraphEngine& graph, const std::vector<Element>& elements,
                            BindingContext& context, std::vector<std::uint64_t>& ids) {
  for (const Element& element : elements) {
    const auto* node = std::get_if<Element::Node>(&element.value);
    if (node == nullptr || bound_node(*node, context)) continue;
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, create_node(graph, *node));
    if (node->variable) context.nodes.emplace(node->variable->name, id);
    ids.push_back(id);
  }
  for (std::size_t i = 0; i + 2 < elements.size(); ++i) {
    const auto* left = std::get_if<Element::Node>(&elements[i].value);
    const auto* hop = std::get_if<Element::Relationship>(&elements[i + 1].value);
    const auto* right = std::get_if<Element::Node>(&elements[i + 2].value);
    if (left == nullptr || hop == nullptr || right == nullptr) continue;
    const std::optional<std::uint64_t> left_id = bound_node(*left, context);
    const std::optional<std::uint64_t> right_id = bound_node(*right, context);
    if (!left_id || !right_id) {
      return platform::fail(RouterError::invalid_argument(std::string(kNodeNotBound)));
    }
    const bool incoming = hop->direction == ast::EdgeDirection::Incoming;
    GraphWrite::CreateEdge edge{
        incoming ? *right_id : *left_id, incoming ? *left_id : *right_id,
        hop->types.empty() ? std::string(kDefaultEdgeType) : hop->types.front().name,
        literal_properties(hop->properties)};
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, write_graph(graph, {std::move(edge)}));
    ids.push_back(id);
    if (hop->variable) context.edges.insert_or_assign(hop->variable->name, id);
  }
  return {};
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

// `v.p = literal` with `v` bound sets the property (Null removes it); `check_merge` has refused
// every other item.
Result<void> apply_set_item(GraphEngine& graph, const ast::CypherSetItem& item,
                            const BindingContext& context) {
  const std::optional<SetTarget> target = set_target(item);
  const auto* literal = item.value.kind.get_if<ast::Literal>();
  if (!target || literal == nullptr) return {};
  auto bound = context.nodes.find(target->variable);
  if (bound == context.nodes.end()) return {};
  QUORVEL_ASSIGN_OR_RETURN(graph_engine::Node node, graph.get_node(bound->second));
  PropertyMap properties = std::move(node.properties);
  properties.insert_or_assign(std::string(target->property), literal_value(*literal));
  QUORVEL_RETURN_IF_ERROR(
      write_graph(graph, {GraphWrite::UpdateNode{node.id, std::move(properties)}}));
  return {};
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
  std::set<std::string, std::less<>> bound;
  for (const ast::CypherPattern& pattern : create.patterns) {
    QUORVEL_RETURN_IF_ERROR(check_creatable(graph, pattern.elements, bound));
  }
  BindingContext context;
  std::vector<std::uint64_t> ids;
  for (const ast::CypherPattern& pattern : create.patterns) {
    QUORVEL_RETURN_IF_ERROR(create_pattern(graph, pattern.elements, context, ids));
  }
  return QueryResult::ids(std::move(ids));
}

Result<QueryResult> exec_cypher_merge(GraphEngine& graph,
                                      const ast::StatementKind::CypherMerge& merge) {
  QUORVEL_RETURN_IF_ERROR(check_merge(merge));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<BindingContext> matches,
                           match_pattern(graph, merge.pattern.elements, {BindingContext{}}));
  std::vector<std::uint64_t> ids;
  if (!matches.empty()) {
    for (const BindingContext& context : matches) {
      for (const ast::CypherSetItem& item : merge.on_match) {
        QUORVEL_RETURN_IF_ERROR(apply_set_item(graph, item, context));
      }
      for (const auto& [name, id] : context.nodes) ids.push_back(id);
    }
    return QueryResult::ids(std::move(ids));
  }
  std::set<std::string, std::less<>> bound;
  QUORVEL_RETURN_IF_ERROR(check_creatable(graph, merge.pattern.elements, bound));
  BindingContext context;
  QUORVEL_RETURN_IF_ERROR(create_pattern(graph, merge.pattern.elements, context, ids));
  for (const ast::CypherSetItem& item : merge.on_create) {
    QUORVEL_RETURN_IF_ERROR(apply_set_item(graph, item, context));
  }
  return QueryResult::ids(std::move(ids));
}

std::vector<std::uint64_t> delete_node_ids(const ast::StatementKind::CypherDelete& del) {
  std::vector<std::uint64_t> ids;
  for (const ast::Expr& item : del.items) {
    if (const std::optional<std::uint64_t> id = node_id_item(item)) ids.push_back(*id);
  }
  return ids;
}

Result<QueryResult> exec_cypher_delete(GraphEngine& graph,
                                       const ast::StatementKind::CypherDelete& del) {
  std::uint64_t count = 0;
  for (const ast::Expr& item : del.items) {
    const std::optional<std::uint64_t> id = node_id_item(item);
    if (!id) continue;
    if (del.detach) {
      // Each distinct edge once, however many adjacency lists name it; only the edges whose
      // deletion succeeded are counted.
      QUORVEL_ASSIGN_OR_RETURN(std::vector<graph_engine::Edge> edges,
                               graph.edges_of(*id, Direction::Both));
      for (const graph_engine::Edge& edge : edges) {
        if (write_graph(graph, {GraphWrite::DeleteEdge{edge.id}})) ++count;
      }
    }
    QUORVEL_RETURN_IF_ERROR(write_graph(graph, {GraphWrite::DeleteNode{*id}}));
    ++count;
  }
  return QueryResult::count(count);
}

}  // namespace quorvel::query_router::cypher

// The read side of the Cypher-style statements: MATCH, and the matching that MERGE reuses.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "query_router/results/text_format.hpp"
#include "query_router/statements/cypher.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/select_exec.hpp"
#include "quorvel_parser/ast_children.hpp"

namespace quorvel::query_router::cypher {
namespace {

namespace ast = quorvel_parser;
using graph_engine::Direction;
using graph_engine::GraphEngine;
using graph_engine::Node;
using graph_engine::PropertyValue;
using Element = ast::CypherElement;

constexpr std::string_view kUnsupportedWhere = "Unsupported expression in WHERE clause: {}";
constexpr std::string_view kUnsupportedReturn = "Unsupported expression in RETURN clause: {}";
constexpr std::string_view kUnsupportedPatternValue =
    "Unsupported value of pattern property {}: {}; a pattern {} literals only";
constexpr std::string_view kCompares = "compares";
constexpr std::string_view kWrites = "writes";
constexpr std::string_view kNotANodeVariable =
    "WHERE and RETURN read node variables only; {} names no node of the pattern";
constexpr std::string_view kRelationshipTwice =
    "Relationship variable {} is given twice; each relationship of a pattern needs its own";
constexpr std::string_view kVariableOfBothKinds =
    "Variable {} names both a node and a relationship";
constexpr std::string_view kOrderByUnsupported =
    "MATCH does not sort its answer: ORDER BY is not supported";
constexpr std::string_view kCountNotInteger = "MATCH takes {} as an integer literal only, not {}";
constexpr std::string_view kSkipClause = "SKIP";
constexpr std::string_view kLimitClause = "LIMIT";

// A relationship without a length range is exactly one hop; a range leaves open at most this.
constexpr std::uint32_t kDefaultMaxHops = 10;

static_assert(static_cast<int>(ast::EdgeDirection::Outgoing) ==
                      static_cast<int>(Direction::Outgoing) &&
                  static_cast<int>(ast::EdgeDirection::Incoming) ==
                      static_cast<int>(Direction::Incoming) &&
                  static_cast<int>(ast::EdgeDirection::Both) == static_cast<int>(Direction::Both),
              "a pattern's direction is handed to the engine unchanged");

// A property of the start node that WHERE requires to equal a literal: start candidates
// failing it are left out before their relationships are followed, and the conjunct of WHERE
// that asks for it need not be evaluated again.
struct StartFilter {
  std::string_view property;
  PropertyValue value;
  const ast::Expr* conjunct = nullptr;
};

// `v.p` with `v` a bare name.
struct PropertyRef {
  std::string_view variable;
  std::string_view property;
};

std::optional<PropertyRef> property_ref(const ast::Expr& expr) {
  const auto* qualified = expr.kind.get_if<ast::ExprKind::Qualified>();
  if (qualified == nullptr || !qualified->qualifier) return std::nullopt;
  const auto* base = qualified->qualifier->kind.get_if<ast::Ident>();
  if (base == nullptr) return std::nullopt;
  return PropertyRef{base->name, qualified->name.name};
}

const Element::Node* node_element(const Element& element) {
  return std::get_if<Element::Node>(&element.value);
}

const Element::Relationship* relationship_element(const Element& element) {
  return std::get_if<Element::Relationship>(&element.value);
}

bool is_comparison(ast::BinaryOp op) {
  switch (op) {
    case ast::BinaryOp::Eq:
    case ast::BinaryOp::Ne:
    case ast::BinaryOp::Lt:
    case ast::BinaryOp::Le:
    case ast::BinaryOp::Gt:
    case ast::BinaryOp::Ge:
      return true;
    default:
      return false;
  }
}

// How the refusal of a WHERE expression names what it met.
std::string expr_kind_text(const ast::Expr& expr) {
  switch (expr.kind.tag()) {
    case ast::ExprKind::Tag::Literal:
      return "literal";
    case ast::ExprKind::Tag::Ident:
      return "bare name";
    case ast::ExprKind::Tag::Qualified:
      return "qualified name";
    default:
      return expression_form_name(expr);
  }
}

RouterError unsupported_where(const ast::Expr& expr) {
  return RouterError::invalid_argument(fmt::format(kUnsupportedWhere, expr_kind_text(expr)));
}

// Relationship variables are bound to no edge (0), and a path variable to nothing, so only a
// node variable has anything to read.
Result<void> check_node_variable(std::string_view name, const PatternVariables& variables) {
  if (variables.nodes.contains(name)) return {};
  return platform::fail(RouterError::invalid_argument(fmt::format(kNotANodeVariable, name)));
}

// Every `v.p` within `expr`, however deep (arithmetic, signs, calls, sub-queries), with p a
// property that no node holds: the engine's own fields are never properties, so it would read
// as NULL for every node. The first such name in the order of the text is refused. A work list
// rather than recursion, as a host's tree may be of any depth.
Result<void> check_named_properties(const ast::Expr& expr) {
  using Item = std::variant<const ast::Expr*, const ast::SelectStmt*>;
  std::vector<Item> pending{&expr};
  std::vector<Item> children;
  const auto collect = [&](const auto& child) { children.push_back(&child); };
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    children.clear();
    if (const auto* const* node = std::get_if<const ast::Expr*>(&item)) {
      if (const std::optional<PropertyRef> ref = property_ref(**node)) {
        QUORVEL_RETURN_IF_ERROR(graph_engine::check_property_reference(ref->property));
      }
      ast::for_each_child(**node, collect);
    } else {
      ast::for_each_child(*std::get<const ast::SelectStmt*>(item), collect);
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return {};
}

// The integer a count is written as: an integer literal, or a minus sign before one.
std::optional<std::int64_t> integer_count(const ast::Expr& expr) {
  if (const auto* integer = literal_of<ast::Literal::Integer>(expr)) return integer->value;
  const auto* unary = expr.kind.get_if<ast::ExprKind::Unary>();
  if (unary == nullptr || unary->op != ast::UnaryOp::Neg || !unary->operand) return std::nullopt;
  if (const auto* integer = literal_of<ast::Literal::Integer>(*unary->operand)) {
    // Past zero every negative count reads alike, so the one negation that does not fit is
    // read as the least integer rather than refused.
    if (integer->value == std::numeric_limits<std::int64_t>::min()) return integer->value;
    return -integer->value;
  }
  return std::nullopt;
}

// What a count that is no integer is, as its refusal names it.
std::string count_form(const ast::Expr& expr) {
  const auto* literal = expr.kind.get_if<ast::Literal>();
  if (literal == nullptr) return expr_kind_text(expr);
  switch (literal->tag()) {
    case ast::Literal::Tag::Float:
      return "a float";
    case ast::Literal::Tag::String:
      return "a text";
    case ast::Literal::Tag::Boolean:
      return "a boolean";
    case ast::Literal::Tag::Null:
      return "NULL";
    case ast::Literal::Tag::Integer:
      break;
  }
  return expr_kind_text(expr);
}

// SKIP or LIMIT as MATCH applies one: an integer, a negative one counting as 0. Any other it
// could only pass over, answering every result, so it is refused by what it is; a property of
// the engine's named within it is refused by that name first.
Result<std::optional<std::uint64_t>> result_count(std::string_view clause,
                                                  const std::optional<ast::Expr>& count) {
  if (!count) return std::nullopt;
  QUORVEL_RETURN_IF_ERROR(check_named_properties(*count));
  if (const std::optional<std::int64_t> n = integer_count(*count))
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  return platform::fail(
      RouterError::invalid_argument(fmt::format(kCountNotInteger, clause, count_form(*count))));
}

// What a comparison reads: a literal, a node variable or `v.p` of one.
Result<void> check_where_operand(const ast::Expr& expr, const PatternVariables& variables) {
  if (expr.kind.get_if<ast::Literal>() != nullptr) return {};
  if (const auto* name = expr.kind.get_if<ast::Ident>()) {
    return check_node_variable(name->name, variables);
  }
  if (const std::optional<PropertyRef> ref = property_ref(expr)) {
    QUORVEL_RETURN_IF_ERROR(check_node_variable(ref->variable, variables));
    return check_named_properties(expr);
  }
  QUORVEL_RETURN_IF_ERROR(check_named_properties(expr));
  return platform::fail(unsupported_where(expr));
}

// What RETURN projects: a node variable (the whole node) or `v.p` of one.
Result<void> check_return_item(const ast::Expr& item, const PatternVariables& variables) {
  if (const auto* name = item.kind.get_if<ast::Ident>()) {
    return check_node_variable(name->name, variables);
  }
  if (const std::optional<PropertyRef> ref = property_ref(item)) {
    QUORVEL_RETURN_IF_ERROR(check_node_variable(ref->variable, variables));
    return check_named_properties(item);
  }
  QUORVEL_RETURN_IF_ERROR(check_named_properties(item));
  return platform::fail(
      RouterError::invalid_argument(fmt::format(kUnsupportedReturn, expr_kind_text(item))));
}

// Every property of a pattern element holds for `stored`: the stored value equals the literal
// (same kind, equal payload), a property it lacks counting as NULL, as it does in WHERE. A value
// that is no literal never holds; `check_patterns` refuses it before anything is matched.
bool properties_match(const graph_engine::PropertyMap& stored,
                      const std::vector<ast::Property>& wanted) {
  static const PropertyValue kMissing = PropertyValue::of_null();
  for (const ast::Property& property : wanted) {
    const auto* literal = property.value.kind.get_if<ast::Literal>();
    if (literal == nullptr) return false;
    auto found = stored.find(property.key.name);
    const PropertyValue& value = found == stored.end() ? kMissing : found->second;
    if (!(value == literal_value(*literal))) return false;
  }
  return true;
}

// The edge has one of the relationship's types (any type when it names none) and its
// properties.
bool relationship_matches_pattern(const graph_engine::Edge& edge,
                                  const Element::Relationship& relationship) {
  const bool typed = relationship.types.empty() ||
                     std::ranges::any_of(relationship.types, [&](const ast::Ident& type) {
                       return type.name == edge.edge_type;
                     });
  return typed && properties_match(edge.properties, relationship.properties);
}

// Strings byte-wise, numbers by value (an Int beside a Float as a 64-bit float); any other
// pair, and NaN, are unordered.
std::partial_ordering order_values(const PropertyValue& a, const PropertyValue& b) {
  if (const std::string* left = a.as_string()) {
    const std::string* right = b.as_string();
    if (right == nullptr) return std::partial_ordering::unordered;
    return left->compare(*right) <=> 0;
  }
  auto number = [](const PropertyValue& v) -> std::optional<double> {
    if (const std::int64_t* i = v.as_int()) return static_cast<double>(*i);
    if (const double* f = v.as_float()) return *f;
    return std::nullopt;
  };
  if (a.as_int() != nullptr && b.as_int() != nullptr) return *a.as_int() <=> *b.as_int();
  const std::optional<double> left = number(a);
  const std::optional<double> right = number(b);
  if (!left || !right) return std::partial_ordering::unordered;
  return *left <=> *right;
}

bool compare(ast::BinaryOp op, const PropertyValue& a, const PropertyValue& b) {
  if (op == ast::BinaryOp::Eq) return a == b;
  if (op == ast::BinaryOp::Ne) return !(a == b);
  const std::partial_ordering order = order_values(a, b);
  switch (op) {
    case ast::BinaryOp::Lt:
      return order < 0;
    case ast::BinaryOp::Le:
      return order <= 0;
    case ast::BinaryOp::Gt:
      return order > 0;
    case ast::BinaryOp::Ge:
      return order >= 0;
    default:
      return false;
  }
}

// A node as MATCH answers it: labelled by its first label only.
NodeResult labelled_result(const Node& node) {
  return NodeResult{node.id, node.labels.empty() ? std::string() : node.labels.front(), {}};
}

NodeResult whole_node_result(const Node& node) {
  NodeResult result = labelled_result(node);
  for (const auto& [name, value] : node.properties) {
    result.properties.emplace(name, property_to_string(value));
  }
  return result;
}

// Appends at most one result for one RETURN item over one context.
void project(const GraphEngine& graph, const ast::Expr& item, const BindingContext& context,
             std::vector<NodeResult>& out) {
  if (const auto* name = item.kind.get_if<ast::Ident>()) {
    auto bound = context.nodes.find(name->name);
    if (bound == context.nodes.end()) return;
    if (auto node = graph.get_node(bound->second)) out.push_back(whole_node_result(*node));
    return;
  }
  const std::optional<PropertyRef> ref = property_ref(item);
  if (!ref) return;
  auto bound = context.nodes.find(ref->variable);
  if (bound == context.nodes.end()) return;
  auto node = graph.get_node(bound->second);
  if (!node) return;
  // A property the node lacks reads as NULL, as it does in WHERE.
  static const PropertyValue kMissing = PropertyValue::of_null();
  auto property = node->properties.find(ref->property);
  NodeResult result = labelled_result(*node);
  result.properties.emplace(
      std::string(ref->property),
      property_to_string(property == node->properties.end() ? kMissing : property->second));
  out.push_back(std::move(result));
}

// The nodes one relationship of a pattern reaches from `start`, in the order they are found,
// as `read` keeps them.
Result<std::vector<const Node*>> reach(const GraphEngine& graph, std::uint64_t start,
                                       const Element::Relationship& hop,
                                       std::deque<std::vector<Node>>& read) {
  // A hop of at most one type and without properties is answered by the adjacency alone; any
  // other reads each edge it might follow. Along a range every edge must match.
  const bool plain = hop.types.size() <= 1 && hop.properties.empty();
  std::optional<std::string_view> type;
  if (plain && !hop.types.empty()) type = hop.types.front().name;
  const auto follows = [&hop](const graph_engine::Edge& edge) {
    return relationship_matches_pattern(edge, hop);
  };
  std::uint32_t min_hops = 1;
  std::uint32_t max_hops = 1;
  if (hop.length) {
    min_hops = hop.length->min.value_or(1);
    max_hops = hop.length->max.value_or(kDefaultMaxHops);
  }
  const auto direction = static_cast<Direction>(hop.direction);

  // Depth first, last pushed popped first, so a node's neighbours are found in descending id
  // order; a node reached along several paths is found once per path. The neighbour lists
  // stay in `read`, so each node is read only once here.
  struct Entry {
    std::uint64_t id;
    std::uint32_t depth;
    const Node* node;
  };
  std::vector<Entry> stack{{start, 0, nullptr}};
  std::unordered_set<std::uint64_t> expanded;
  std::vector<const Node*> found;
  // A range from 0 hops finds the start itself, once, before what its edges reach.
  if (min_hops == 0) {
    if (auto node = graph.get_node(start)) {
      read.push_back({std::move(*node)});
      found.push_back(&read.back().front());
    }
  }
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    if (entry.id != start && entry.depth >= min_hops && entry.depth <= max_hops) {
      found.push_back(entry.node);
    }
    if (entry.depth < max_hops && expanded.insert(entry.id).second) {
      auto neighbours = plain ? graph.neighbors(entry.id, type, direction)
                              : graph.neighbors_along(entry.id, direction, follows);
      if (!neighbours) return platform::fail(RouterError(neighbours.error()));
      read.push_back(std::move(*neighbours));
      for (const Node& node : read.back()) stack.push_back({node.id, entry.depth + 1, &node});
    }
  }
  return found;
}

// Appends the extensions of `context` along `elements`, which begin with the relationship that
// leaves `start`: every way along them, depth first, in the order the hops find their nodes.
// A work list rather than recursion, as a host's pattern may be of any length.
Result<void> match_relationship_chain(const GraphEngine& graph, std::uint64_t start,
                                      std::span<const Element> elements,
                                      const BindingContext& context,
                                      std::vector<BindingContext>& out) {
  // A context matched up to the node at `at`, which is bound to `start`, still to be extended.
  struct Pending {
    std::uint64_t start;
    std::size_t at;
    BindingContext context;
  };
  std::vector<Pending> pending;
  Pending current;
  std::uint64_t from = start;
  std::size_t at = 0;
  const BindingContext* matched = &context;
  while (true) {
    const std::span<const Element> rest = elements.subspan(at);
    const Element::Relationship* hop = rest.size() < 2 ? nullptr : relationship_element(rest[0]);
    const Element::Node* target = rest.size() < 2 ? nullptr : node_element(rest[1]);
    if (rest.size() < 2) {
      out.push_back(*matched);
    } else if (hop != nullptr && target != nullptr) {
      std::deque<std::vector<Node>> read;
      QUORVEL_ASSIGN_OR_RETURN(const std::vector<const Node*> found,
                               reach(graph, from, *hop, read));
      // A variable bound before, in this pattern or an earlier one, names that node only.
      std::optional<std::uint64_t> bound_target;
      if (target->variable) {
        auto bound = matched->nodes.find(target->variable->name);
        if (bound != matched->nodes.end()) bound_target = bound->second;
      }
      const auto holds = [&](const Node& node) {
        return (!bound_target || node.id == *bound_target) && node_matches_pattern(node, *target);
      };
      // `next` is a copy of the matched context; it takes the hop's bindings.
      const auto bind = [&](BindingContext& next, const Node& node) {
        if (hop->variable) next.edges.insert_or_assign(hop->variable->name, 0);
        if (target->variable) next.nodes.insert_or_assign(target->variable->name, node.id);
      };
      if (rest.size() - 2 < 2) {
        // The last hop: what it finds is matched, in the order found.
        for (const Node* node : found) {
          if (!holds(*node)) continue;
          out.push_back(*matched);
          bind(out.back(), *node);
        }
      } else {
        // Pushed last found first, so the first found is extended first.
        for (auto node = found.rbegin(); node != found.rend(); ++node) {
          if (!holds(**node)) continue;
          pending.push_back({(*node)->id, at + 2, *matched});
          bind(pending.back().context, **node);
        }
      }
    }
    if (pending.empty()) return {};
    current = std::move(pending.back());
    pending.pop_back();
    from = current.start;
    at = current.at;
    matched = &current.context;
  }
}

// The start candidates of a pattern for one context, in ascending id order.
Result<std::vector<Node>> start_candidates(const GraphEngine& graph, const Element::Node& first,
                                           const BindingContext& context,
                                           const StartFilter* filter) {
  std::vector<Node> candidates;
  if (first.variable) {
    auto bound = context.nodes.find(first.variable->name);
    if (bound != context.nodes.end()) {
      auto node = graph.get_node(bound->second);
      if (node && node_matches_pattern(*node, first)) candidates.push_back(std::move(*node));
      return candidates;
    }
  }

  std::vector<Node> listed;
  if (filter != nullptr && graph.has_index(graph_engine::IndexTarget::Node, filter->property)) {
    QUORVEL_ASSIGN_OR_RETURN(listed, graph.find_nodes_by_property(filter->property, filter->value));
  } else if (!first.labels.empty()) {
    QUORVEL_ASSIGN_OR_RETURN(listed, graph.find_nodes_by_label(first.labels.front().name));
  } else {
    // Without a label to look up, every node is a candidate.
    listed = graph.list_nodes(std::nullopt);
    std::ranges::sort(listed, {}, &Node::id);
  }
  for (Node& node : listed) {
    if (!node_matches_pattern(node, first)) continue;
    if (filter != nullptr) {
      auto property = node.properties.find(filter->property);
      if (property == node.properties.end() || !(property->second == filter->value)) continue;
    }
    candidates.push_back(std::move(node));
  }
  return candidates;
}

Result<std::vector<BindingContext>> match_pattern_filtered(const GraphEngine& graph,
                                                           std::span<const Element> elements,
                                                           std::vector<BindingContext> contexts,
                                                           const StartFilter* filter) {
  if (contexts.empty() || elements.empty()) return contexts;
  const Element::Node* first = node_element(elements[0]);
  if (first == nullptr) return std::vector<BindingContext>();

  std::vector<BindingContext> out;
  for (const BindingContext& context : contexts) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Node> candidates,
                             start_candidates(graph, *first, context, filter));
    for (const Node& candidate : candidates) {
      BindingContext extended = context;
      if (first->variable) extended.nodes.insert_or_assign(first->variable->name, candidate.id);
      if (elements.size() == 1) {
        out.push_back(std::move(extended));
      } else {
        QUORVEL_RETURN_IF_ERROR(
            match_relationship_chain(graph, candidate.id, elements.subspan(1), extended, out));
      }
    }
  }
  return out;
}

// The operands of AND or OR, when `expr` is one with both.
const ast::ExprKind::Binary* logical_join(const ast::Expr& expr) {
  const auto* binary = expr.kind.get_if<ast::ExprKind::Binary>();
  if (binary == nullptr || !binary->left || !binary->right) return nullptr;
  if (binary->op != ast::BinaryOp::And && binary->op != ast::BinaryOp::Or) return nullptr;
  return binary;
}

// The operand of NOT, when `expr` is one with it.
const ast::Expr* negated(const ast::Expr& expr) {
  const auto* unary = expr.kind.get_if<ast::ExprKind::Unary>();
  if (unary == nullptr || unary->op != ast::UnaryOp::Not || !unary->operand) return nullptr;
  return unary->operand.get();
}

// The conjuncts of a chain of ANDs, left to right. A work list, as every walk of a WHERE here:
// a host's tree may be of any depth.
std::vector<const ast::Expr*> conjuncts(const ast::Expr& expr) {
  const ast::ExprKind::Binary* top = logical_join(expr);
  if (top == nullptr || top->op != ast::BinaryOp::And) return {&expr};
  std::vector<const ast::Expr*> out;
  std::vector<const ast::Expr*> pending{&expr};
  while (!pending.empty()) {
    const ast::Expr* next = pending.back();
    pending.pop_back();
    const ast::ExprKind::Binary* join = logical_join(*next);
    if (join != nullptr && join->op == ast::BinaryOp::And) {
      pending.push_back(join->right.get());
      pending.push_back(join->left.get());
    } else {
      out.push_back(next);
    }
  }
  return out;
}

// A conjunct `v.p = literal` of WHERE (among `terms`, its conjuncts) on the variable of the first
// pattern's first node, looked up by label: every match binds that variable to a start node, so
// leaving out the start nodes that fail the conjunct cannot change the answer. Float and null
// literals are not used: their equality differs from the index's.
std::optional<StartFilter> start_filter(const ast::StatementKind::CypherMatch& match,
                                        std::span<const ast::Expr* const> terms) {
  if (terms.empty() || match.patterns.empty()) return std::nullopt;
  const auto& elements = match.patterns.front().elements;
  if (elements.empty()) return std::nullopt;
  const Element::Node* first = node_element(elements.front());
  if (first == nullptr || !first->variable || first->labels.empty()) return std::nullopt;
  const std::string_view variable = first->variable->name;
  for (const ast::Expr* term : terms) {
    const auto* binary = term->kind.get_if<ast::ExprKind::Binary>();
    if (binary == nullptr || binary->op != ast::BinaryOp::Eq) continue;
    for (const auto& [side, other] :
         {std::pair{&binary->left, &binary->right}, std::pair{&binary->right, &binary->left}}) {
      const std::optional<PropertyRef> ref = property_ref(**side);
      const auto* literal = (*other)->kind.get_if<ast::Literal>();
      if (!ref || ref->variable != variable || literal == nullptr) continue;
      const auto tag = literal->tag();
      if (tag == ast::Literal::Tag::Integer || tag == ast::Literal::Tag::String ||
          tag == ast::Literal::Tag::Boolean) {
        return StartFilter{ref->property, literal_value(*literal), term};
      }
    }
  }
  return std::nullopt;
}

RouterError unsupported_pattern_value(const ast::Property& property, PropertyUse use) {
  return RouterError::invalid_argument(
      fmt::format(kUnsupportedPatternValue, property.key.name, expr_kind_text(property.value),
                  use == PropertyUse::Write ? kWrites : kCompares));
}

}  // namespace

PropertyValue literal_value(const ast::Literal& literal) {
  switch (literal.tag()) {
    case ast::Literal::Tag::Null:
      return PropertyValue::of_null();
    case ast::Literal::Tag::Boolean:
      return PropertyValue::of_bool(std::get<ast::Literal::Boolean>(literal.value).value);
    case ast::Literal::Tag::Integer:
      return PropertyValue::of_int(std::get<ast::Literal::Integer>(literal.value).value);
    case ast::Literal::Tag::Float:
      return PropertyValue::of_float(std::get<ast::Literal::Float>(literal.value).value);
    case ast::Literal::Tag::String:
      return PropertyValue::of_string(std::get<ast::Literal::String>(literal.value).value);
  }
  return PropertyValue::of_null();
}

Result<PropertyValue> pattern_property_value(const ast::Property& property) {
  if (const auto* literal = property.value.kind.get_if<ast::Literal>()) {
    return literal_value(*literal);
  }
  return platform::fail(unsupported_pattern_value(property, PropertyUse::Match));
}

bool node_matches_pattern(const Node& node, const Element::Node& element) {
  for (const ast::Ident& label : element.labels) {
    if (!node.has_label(label.name)) return false;
  }
  return properties_match(node.properties, element.properties);
}

Result<void> check_pattern_properties(const std::vector<ast::Property>& properties,
                                      PropertyUse use) {
  std::set<std::string_view> keys;
  for (const ast::Property& property : properties) {
    const std::string& key = property.key.name;
    if (!keys.insert(key).second) {
      return platform::fail(RouterError::invalid_argument(
          ast::ParseError::duplicate_key(key, property.key.span).message()));
    }
    QUORVEL_RETURN_IF_ERROR(use == PropertyUse::Write
                                ? graph_engine::check_property_name(key)
                                : graph_engine::check_property_reference(key));
  }
  for (const ast::Property& property : properties) {
    if (property.value.kind.get_if<ast::Literal>() == nullptr) {
      return platform::fail(unsupported_pattern_value(property, use));
    }
  }
  return {};
}

Result<PatternVariables> check_patterns(std::span<const ast::CypherPattern> patterns) {
  PatternVariables variables;
  auto check_values = [](const std::vector<ast::Property>& properties) {
    return check_pattern_properties(properties, PropertyUse::Match);
  };
  auto both_kinds = [](std::string_view name) {
    return platform::fail(RouterError::invalid_argument(fmt::format(kVariableOfBothKinds, name)));
  };
  for (const ast::CypherPattern& pattern : patterns) {
    for (const Element& element : pattern.elements) {
      if (const Element::Node* node = node_element(element)) {
        QUORVEL_RETURN_IF_ERROR(check_values(node->properties));
        if (!node->variable) continue;
        if (variables.relationships.contains(node->variable->name)) {
          return both_kinds(node->variable->name);
        }
        variables.nodes.insert(node->variable->name);
        continue;
      }
      const Element::Relationship& hop = *relationship_element(element);
      QUORVEL_RETURN_IF_ERROR(check_values(hop.properties));
      if (!hop.variable) continue;
      if (variables.nodes.contains(hop.variable->name)) return both_kinds(hop.variable->name);
      if (!variables.relationships.insert(hop.variable->name).second) {
        return platform::fail(
            RouterError::invalid_argument(fmt::format(kRelationshipTwice, hop.variable->name)));
      }
    }
  }
  return variables;
}

Result<void> check_where_clause(const ast::Expr& expr, const PatternVariables& variables) {
  // Left before right, so the refusal is of the first part the text shows.
  std::vector<const ast::Expr*> pending{&expr};
  while (!pending.empty()) {
    const ast::Expr& next = *pending.back();
    pending.pop_back();
    if (const ast::ExprKind::Binary* join = logical_join(next)) {
      pending.push_back(join->right.get());
      pending.push_back(join->left.get());
      continue;
    }
    if (const ast::Expr* operand = negated(next)) {
      pending.push_back(operand);
      continue;
    }
    if (const auto* binary = next.kind.get_if<ast::ExprKind::Binary>()) {
      if (!binary->left || !binary->right || !is_comparison(binary->op)) {
        return platform::fail(unsupported_where(next));
      }
      QUORVEL_RETURN_IF_ERROR(check_where_operand(*binary->left, variables));
      QUORVEL_RETURN_IF_ERROR(check_where_operand(*binary->right, variables));
      continue;
    }
    QUORVEL_RETURN_IF_ERROR(check_named_properties(next));
    return platform::fail(unsupported_where(next));
  }
  return {};
}

bool evaluate_where_clause(const GraphEngine& graph, const ast::Expr& expr,
                           const BindingContext& context) {
  // The joins and negations above the operand being evaluated, innermost last; a join whose
  // left side decides it is passed over with that side's truth, otherwise its right side's
  // truth becomes its own.
  struct Open {
    const ast::Expr* expr;
    bool right_side;
  };
  std::vector<Open> open;
  const ast::Expr* current = &expr;
  while (true) {
    while (true) {
      if (const ast::ExprKind::Binary* join = logical_join(*current)) {
        open.push_back({current, false});
        current = join->left.get();
      } else if (const ast::Expr* operand = negated(*current)) {
        open.push_back({current, false});
        current = operand;
      } else {
        break;
      }
    }
    const auto* binary = current->kind.get_if<ast::ExprKind::Binary>();
    bool truth = binary != nullptr && binary->left && binary->right &&
                 compare(binary->op, eval_expr_value(graph, *binary->left, context),
                         eval_expr_value(graph, *binary->right, context));
    current = nullptr;
    while (current == nullptr) {
      if (open.empty()) return truth;
      Open& parent = open.back();
      const ast::ExprKind::Binary* join = logical_join(*parent.expr);
      if (join == nullptr) {
        truth = !truth;
        open.pop_back();
      } else if (parent.right_side || truth == (join->op == ast::BinaryOp::Or)) {
        open.pop_back();
      } else {
        parent.right_side = true;
        current = join->right.get();
      }
    }
  }
}

PropertyValue eval_expr_value(const GraphEngine& graph, const ast::Expr& expr,
                              const BindingContext& context) {
  if (const auto* literal = expr.kind.get_if<ast::Literal>()) return literal_value(*literal);
  if (const auto* name = expr.kind.get_if<ast::Ident>()) {
    auto bound = context.nodes.find(name->name);
    if (bound == context.nodes.end()) return PropertyValue::of_null();
    return PropertyValue::of_int(static_cast<std::int64_t>(bound->second));
  }
  const std::optional<PropertyRef> ref = property_ref(expr);
  if (!ref) return PropertyValue::of_null();
  auto bound = context.nodes.find(ref->variable);
  if (bound == context.nodes.end()) return PropertyValue::of_null();
  auto node = graph.get_node(bound->second);
  if (!node) return PropertyValue::of_null();
  auto property = node->properties.find(ref->property);
  if (property == node->properties.end()) return PropertyValue::of_null();
  return property->second;
}

Result<std::vector<BindingContext>> match_pattern(const GraphEngine& graph,
                                                  std::span<const Element> elements,
                                                  std::vector<BindingContext> contexts) {
  return match_pattern_filtered(graph, elements, std::move(contexts), nullptr);
}

Result<QueryResult> exec_cypher_match(const GraphEngine& graph,
                                      const ast::StatementKind::CypherMatch& match) {
  // Everything the statement gives is checked before anything is read, so that a part it
  // cannot apply is refused rather than passed over.
  QUORVEL_ASSIGN_OR_RETURN(const PatternVariables variables, check_patterns(match.patterns));
  if (match.where_clause) {
    QUORVEL_RETURN_IF_ERROR(check_where_clause(*match.where_clause, variables));
  }
  for (const ast::CypherReturnItem& item : match.return_clause.items) {
    QUORVEL_RETURN_IF_ERROR(check_return_item(item.expr, variables));
  }
  // ORDER BY, refused below, is held to the names the other places take, so that its refusal
  // says what is wrong with the name.
  for (const ast::OrderByItem& item : match.order_by) {
    QUORVEL_RETURN_IF_ERROR(check_named_properties(item.expr));
  }
  QUORVEL_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> skip,
                           result_count(kSkipClause, match.skip));
  QUORVEL_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> limit,
                           result_count(kLimitClause, match.limit));
  if (!match.order_by.empty()) {
    return platform::fail(RouterError::invalid_argument(std::string(kOrderByUnsupported)));
  }

  // The conjuncts of WHERE: every one must hold of a match.
  std::vector<const ast::Expr*> terms;
  if (match.where_clause) terms = conjuncts(*match.where_clause);
  const std::optional<StartFilter> filter = start_filter(match, terms);
  std::vector<BindingContext> contexts(1);
  for (std::size_t i = 0; i < match.patterns.size(); ++i) {
    const StartFilter* first_filter = (i == 0 && filter) ? &*filter : nullptr;
    QUORVEL_ASSIGN_OR_RETURN(contexts, match_pattern_filtered(graph, match.patterns[i].elements,
                                                              std::move(contexts), first_filter));
  }
  if (!terms.empty()) {
    // The conjunct the start filter asked for holds already, since nothing binds its variable
    // again.
    if (filter) std::erase(terms, filter->conjunct);
    std::erase_if(contexts, [&](const BindingContext& context) {
      return !std::ranges::all_of(terms, [&](const ast::Expr* term) {
        return evaluate_where_clause(graph, *term, context);
      });
    });
  }

  std::vector<NodeResult> results;
  for (const BindingContext& context : contexts) {
    for (const ast::CypherReturnItem& item : match.return_clause.items) {
      project(graph, item.expr, context, results);
    }
  }
  if (match.return_clause.distinct) {
    std::unordered_set<std::uint64_t> seen;
    std::vector<NodeResult> kept;
    for (NodeResult& result : results) {
      if (seen.insert(result.id).second) kept.push_back(std::move(result));
    }
    results = std::move(kept);
  }
  if (skip) {
    results.erase(results.begin(),
                  results.begin() +
                      static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(*skip, results.size())));
  }
  if (limit && *limit < results.size()) results.resize(*limit);
  return QueryResult::nodes(std::move(results));
}

}  // namespace quorvel::query_router::cypher

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

using graph_engine::PropertyMap;
using graph_engine::PropertyValue;
using relational_engine::Condition;
using relational_engine::Value;
using Kind = Condition::Kind;

// Built-in columns: fields of the node or edge rather than properties.
constexpr std::string_view kColumnId = "id";
constexpr std::string_view kColumnLabel = "label";
constexpr std::string_view kColumnFrom = "from";
constexpr std::string_view kColumnTo = "to";
constexpr std::string_view kColumnType = "type";
constexpr std::string_view kColumnEdgeType = "edge_type";

// Float equality is absolute, so tiny rounding differences match and large values only match
// themselves; a NaN difference is never below it.
constexpr double kFloatTolerance = std::numeric_limits<double>::epsilon();

// A comparison's answer from the order of the left side to the right side.
bool ordering_holds(Kind kind, bool less, bool equal) {
  switch (kind) {
    case Kind::Lt:
      return less;
    case Kind::Le:
      return less || equal;
    case Kind::Gt:
      return !less && !equal;
    case Kind::Ge:
      return !less;
    default:
      return false;
  }
}

bool float_ordering(Kind kind, double left, double right) {
  if (std::isnan(left) || std::isnan(right)) return false;
  return ordering_holds(kind, left < right, left == right);
}

bool property_equals(const PropertyValue& p, const Value& v) {
  if (p.is_null()) return v.is_null();
  if (const auto* i = p.as_int()) return v.as_int() == *i;
  if (const auto* f = p.as_float()) {
    auto value = v.as_float();
    return value && std::fabs(*f - *value) < kFloatTolerance;
  }
  if (const auto* s = p.as_string()) return v.as_string() != nullptr && *v.as_string() == *s;
  if (const auto* b = p.as_bool()) return v.as_bool() == *b;
  return false;
}

bool property_ordering(Kind kind, const PropertyValue& p, const Value& v) {
  if (const auto* i = p.as_int()) {
    if (auto value = v.as_int()) return ordering_holds(kind, *i < *value, *i == *value);
    if (auto value = v.as_float()) return float_ordering(kind, static_cast<double>(*i), *value);
    return false;
  }
  if (const auto* f = p.as_float()) {
    if (auto value = v.as_int()) return float_ordering(kind, *f, static_cast<double>(*value));
    if (auto value = v.as_float()) return float_ordering(kind, *f, *value);
  }
  return false;
}

// A property the node or edge lacks compares as NULL, as a row's empty cell does: `= NULL`
// and `!=` any other value match it, `!= NULL` and the orderings do not.
bool compare_property(const PropertyMap& properties, Kind kind, const Condition& leaf) {
  static const PropertyValue kMissing = PropertyValue::of_null();
  auto found = properties.find(leaf.column());
  const PropertyValue& stored = found == properties.end() ? kMissing : found->second;
  switch (kind) {
    case Kind::Eq:
      return property_equals(stored, leaf.value());
    case Kind::Ne:
      return !property_equals(stored, leaf.value());
    default:
      return property_ordering(kind, stored, leaf.value());
  }
}

// Eq on an id field: an Int equal to it, or a String that is exactly its decimal text.
bool id_equals(std::uint64_t id, const Value& v, bool text_allowed) {
  if (auto value = v.as_int()) return *value >= 0 && static_cast<std::uint64_t>(*value) == id;
  return text_allowed && v.as_string() != nullptr && *v.as_string() == std::to_string(id);
}

// An id field against an Int or a Float, numerically; an id beyond the signed range stays
// above every Int.
bool id_ordering(Kind kind, std::uint64_t id, const Value& v) {
  if (auto value = v.as_int()) {
    if (*value < 0) return ordering_holds(kind, false, false);
    const auto right = static_cast<std::uint64_t>(*value);
    return ordering_holds(kind, id < right, id == right);
  }
  if (auto value = v.as_float()) return float_ordering(kind, static_cast<double>(id), *value);
  return false;
}

// A comparison on an id field: Eq as `equals` says, Ne its negation, orderings numeric.
bool compare_id(Kind kind, std::uint64_t id, const Value& v, bool text_allowed) {
  switch (kind) {
    case Kind::Eq:
      return id_equals(id, v, text_allowed);
    case Kind::Ne:
      return !id_equals(id, v, text_allowed);
    default:
      return id_ordering(kind, id, v);
  }
}

// A comparison on a text field: Eq by `equals`, Ne its negation; texts have no order here.
template <typename Equals>
bool compare_text_field(Kind kind, const Value& v, Equals equals) {
  const std::string* text = v.as_string();
  const bool equal = text != nullptr && equals(*text);
  if (kind == Kind::Eq) return equal;
  if (kind == Kind::Ne) return !equal;
  return false;
}

bool node_leaf(const graph_engine::Node& node, const Condition& leaf) {
  const Kind kind = leaf.kind();
  if (kind == Kind::True) return true;
  const std::string& column = leaf.column();
  if (column == kColumnId) return compare_id(kind, node.id, leaf.value(), true);
  if (column == kColumnLabel) {
    return compare_text_field(kind, leaf.value(),
                              [&](const std::string& text) { return node.has_label(text); });
  }
  return compare_property(node.properties, kind, leaf);
}

bool edge_leaf(const graph_engine::Edge& edge, const Condition& leaf) {
  const Kind kind = leaf.kind();
  if (kind == Kind::True) return true;
  const std::string& column = leaf.column();
  if (column == kColumnId) return compare_id(kind, edge.id, leaf.value(), true);
  if (column == kColumnFrom) return compare_id(kind, edge.from, leaf.value(), false);
  if (column == kColumnTo) return compare_id(kind, edge.to, leaf.value(), false);
  if (column == kColumnType || column == kColumnEdgeType) {
    return compare_text_field(kind, leaf.value(),
                              [&](const std::string& text) { return edge.edge_type == text; });
  }
  return compare_property(edge.properties, kind, leaf);
}

// Walks the tree without recursion, so that a long chain of And/Or (a WHERE clause of many
// terms nests one level per term) cannot exhaust the stack. `pending` holds the And/Or nodes
// whose left side is being evaluated; when their right side is needed, its value becomes
// theirs.
template <typename Leaf>
bool evaluate(const Condition& root, Leaf leaf) {
  std::vector<const Condition*> pending;
  const Condition* current = &root;
  while (true) {
    while (current->kind() == Kind::And || current->kind() == Kind::Or) {
      pending.push_back(current);
      current = current->left();
    }
    bool value = leaf(*current);
    while (true) {
      if (pending.empty()) return value;
      const Condition* parent = pending.back();
      pending.pop_back();
      const bool decided = parent->kind() == Kind::And ? !value : value;
      if (!decided) {
        current = parent->right();
        break;
      }
    }
  }
}

}  // namespace

bool UnifiedEngine::node_matches_condition(const graph_engine::Node& node,
                                           const Condition& condition) {
  return evaluate(condition, [&](const Condition& leaf) { return node_leaf(node, leaf); });
}

Result<void> UnifiedEngine::check_graph_condition(const Condition& condition) {
  Result<void> checked;
  condition.for_each_comparison([&](const Condition& leaf) {
    if (auto named = graph_engine::check_property_reference(leaf.column()); !named) {
      checked = platform::fail(UnifiedError(named.error()));
    }
    return checked.has_value();
  });
  return checked;
}

bool UnifiedEngine::edge_matches_condition(const graph_engine::Edge& edge,
                                           const Condition& condition) {
  return evaluate(condition, [&](const Condition& leaf) { return edge_leaf(edge, leaf); });
}

}  // namespace quorvel::tensor_unified

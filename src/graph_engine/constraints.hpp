#pragma once

// Named constraints on the properties of graph nodes and edges, and their stored form.
//
// A constraint requires a property to be unique, present and not Null, or of one value type,
// on the nodes carrying a label, on every node, on the edges of a type or on every edge. The
// engine keeps them in memory and as one record each under "_graph_constraint:{name}" with
// the scalar String fields "_type" ("constraint"), "name", "target", "property" and
// "constraint_type"; target and type are written in their compact JSON forms below.
// Everything here is a plain value or a pure function.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph_engine/property_value.hpp"

namespace quorvel::graph_engine {

// Which entities a constraint governs.
struct ConstraintTarget {
  enum class Kind : std::uint8_t { NodeLabel, EdgeType, AllNodes, AllEdges };

  static ConstraintTarget node_label(std::string label) {
    return {Kind::NodeLabel, std::move(label)};
  }
  static ConstraintTarget edge_type(std::string type) { return {Kind::EdgeType, std::move(type)}; }
  static ConstraintTarget all_nodes() { return {Kind::AllNodes, {}}; }
  static ConstraintTarget all_edges() { return {Kind::AllEdges, {}}; }

  bool is_node_target() const { return kind == Kind::NodeLabel || kind == Kind::AllNodes; }

  Kind kind = Kind::AllNodes;
  std::string name;  // the label or edge type; empty for the other kinds

  friend bool operator==(const ConstraintTarget&, const ConstraintTarget&) = default;
};

// What a constraint requires of its property.
struct ConstraintType {
  enum class Kind : std::uint8_t { Unique, Exists, PropertyType };

  static ConstraintType unique() { return {Kind::Unique, {}}; }
  static ConstraintType exists() { return {Kind::Exists, {}}; }
  static ConstraintType property_type(PropertyValueType type) { return {Kind::PropertyType, type}; }

  Kind kind = Kind::Unique;
  PropertyValueType type = PropertyValueType::Null;  // the required type of PropertyType

  friend bool operator==(const ConstraintType&, const ConstraintType&) = default;
};

struct Constraint {
  std::string name;
  ConstraintTarget target;
  std::string property;
  ConstraintType constraint_type;

  friend bool operator==(const Constraint&, const Constraint&) = default;
};

// Compact JSON: "AllNodes", "AllEdges", {"NodeLabel":"..."}, {"EdgeType":"..."}; "Unique",
// "Exists", {"PropertyType":"Int"}.
std::string to_json(const ConstraintTarget& target);
std::string to_json(const ConstraintType& type);

// Read the JSON forms; whitespace between tokens is allowed and a unit variant may also be
// written as {"AllNodes":null}. Nothing: the text is not exactly one such value (a payload
// variant without its payload, an unknown name, text after the value).
std::optional<ConstraintTarget> constraint_target_from_json(std::string_view text);
std::optional<ConstraintType> constraint_type_from_json(std::string_view text);

}  // namespace quorvel::graph_engine

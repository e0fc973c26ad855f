#pragma once

// Linear path patterns and their matches: a start node step followed by alternating edge
// and node steps, each step optionally naming a variable, and what a match binds to those
// variables. Plain values; safe from any thread. `GraphEngine::match_pattern` lays them onto
// the stored graph (graph_engine.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph_engine/records.hpp"
#include "graph_engine/traversal.hpp"

namespace quorvel::graph_engine {

struct NodePattern {
  std::optional<std::string> variable;  // binds the matched node
  std::optional<std::string> label;     // the node must carry it
  std::vector<PropertyCondition> conditions;

  NodePattern with_variable(std::string name) && {
    variable = std::move(name);
    return std::move(*this);
  }
  NodePattern with_label(std::string name) && {
    label = std::move(name);
    return std::move(*this);
  }
};

// A range of hops, both bounds included.
struct HopRange {
  std::uint64_t min_hops = 1;
  std::uint64_t max_hops = 1;
};

struct EdgePattern {
  std::optional<std::string> variable;   // binds the edge, or the path of a range
  std::optional<std::string> edge_type;  // the edge's type must equal it
  Direction direction = Direction::Outgoing;
  std::optional<HopRange> variable_length;
  std::vector<PropertyCondition> conditions;

  EdgePattern with_variable(std::string name) && {
    variable = std::move(name);
    return std::move(*this);
  }
  EdgePattern with_edge_type(std::string type) && {
    edge_type = std::move(type);
    return std::move(*this);
  }
};

using PatternElement = std::variant<NodePattern, EdgePattern>;

// Well-formed when it alternates node, edge, node, ... and begins and ends with a node;
// other shapes match nothing.
struct PathPattern {
  std::vector<PatternElement> elements;

  static PathPattern make(NodePattern start, EdgePattern edge, NodePattern end) {
    PathPattern path;
    path.elements = {std::move(start), std::move(edge), std::move(end)};
    return path;
  }
  PathPattern extend(EdgePattern edge, NodePattern node) && {
    elements.emplace_back(std::move(edge));
    elements.emplace_back(std::move(node));
    return std::move(*this);
  }
};

struct Pattern {
  PathPattern path;
  std::optional<std::uint64_t> limit;  // the engine's default match limit when absent
};

// What a variable is bound to: a node, an edge, or the path a range walked.
using Binding = std::variant<Node, Edge, Path>;

struct PatternMatch {
  std::map<std::string, Binding> bindings;

  friend bool operator==(const PatternMatch&, const PatternMatch&) = default;
};

struct PatternMatchStats {
  std::uint64_t matches_found = 0;
  // Start nodes examined plus candidate nodes that passed a node step.
  std::uint64_t nodes_evaluated = 0;
  // (node, edge) candidates examined by edge steps.
  std::uint64_t edges_evaluated = 0;
  // The limit was reached while start nodes remained unexamined.
  bool truncated = false;
};

struct PatternMatchResult {
  std::vector<PatternMatch> matches;  // in the order found
  PatternMatchStats stats;
};

}  // namespace quorvel::graph_engine

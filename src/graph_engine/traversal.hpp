#pragma once

// Property tests and neighbour filters shared by traversal and pattern matching, and the
// path that a path search returns. Plain values; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_engine/property_value.hpp"

namespace quorvel::graph_engine {

enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// One test of one property: the stored value is the left operand, so Lt holds when the
// stored value is less than `value`.
struct PropertyCondition {
  std::string property;
  CompareOp op = CompareOp::Eq;
  PropertyValue value;

  // Whether `properties` pass the test. Never fails. A missing property compares as a Null
  // one: Eq with Null holds for it, Ne with Null does not, and Ne with any other value does;
  // Null orders with nothing, not even Null. A stored value of a kind the condition cannot
  // compare with satisfies Ne only. Ints and floats compare with each other as 64-bit
  // floats, and floats are Eq when they differ by less than 2^-52; NaN compares with
  // nothing. Texts compare byte-wise; Bools support only Eq and Ne; DateTime, List, Map,
  // Bytes and Point conditions never hold except as Ne.
  bool evaluate_properties(const PropertyMap& properties) const;
};

// All conditions of a list must hold; an empty list lets everything through.
struct NeighborFilter {
  std::vector<PropertyCondition> node_conditions;
  std::vector<PropertyCondition> edge_conditions;
};

// Whether every condition holds for `properties`.
bool all_hold(const std::vector<PropertyCondition>& conditions, const PropertyMap& properties);

// A path from its first node to its last: `edges[i]` joins `nodes[i]` and `nodes[i + 1]`.
struct Path {
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> edges;

  friend bool operator==(const Path&, const Path&) = default;
};

class AdjacencyGraph;

// The unfiltered path search over the adjacency, in its two forms; `find_path` picks one. Here
// so that tests can hold the two side by side.
namespace path_search {

// The walk `find_path` promises: breadth first from `from`, each node's out list before its in
// list, every edge walked both ways, the first discovery of a node fixing its parent. None when
// `to` is never reached; the one-node path when `from` is `to`.
std::optional<Path> breadth_first(const AdjacencyGraph& graph, std::uint64_t from,
                                  std::uint64_t to);

// The same path as `breadth_first`, found by searching from both ends and then replaying that
// walk over the nodes of shortest paths only. Only exact while `graph.one_sided_edges()` is
// zero.
std::optional<Path> from_both_ends(const AdjacencyGraph& graph, std::uint64_t from,
                                   std::uint64_t to);

}  // namespace path_search

}  // namespace quorvel::graph_engine

// Property conditions, neighbours, edge listings, pattern steps and paths: read-only walks
// over the adjacency, with the records read only for what it does not hold (properties, and
// the nodes and edges handed out).

#include "graph_engine/traversal.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph_engine/adjacency.hpp"
#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_engine.hpp"
#include "platform/logging.hpp"
#include "platform/text/text.hpp"

namespace quorvel::graph_engine {
namespace {

constexpr std::string_view kLogTarget = "graph_engine";
constexpr std::string_view kOrphanedEdgeMessage = "orphaned edge ID in edge list";
constexpr double kFloatEqualityBound = std::numeric_limits<double>::epsilon();

// The outcome of comparing a stored value with a condition's: an order, or no comparison
// (a kind mismatch or NaN), which satisfies Ne only.
enum class Cmp { Less, Equal, Greater, Unordered };

template <typename T>
Cmp order(const T& a, const T& b) {
  return a < b ? Cmp::Less : b < a ? Cmp::Greater : Cmp::Equal;
}

bool holds(CompareOp op, Cmp c) {
  if (c == Cmp::Unordered) return op == CompareOp::Ne;
  switch (op) {
    case CompareOp::Eq:
      return c == Cmp::Equal;
    case CompareOp::Ne:
      return c != Cmp::Equal;
    case CompareOp::Lt:
      return c == Cmp::Less;
    case CompareOp::Le:
      return c != Cmp::Greater;
    case CompareOp::Gt:
      return c == Cmp::Greater;
    case CompareOp::Ge:
      return c != Cmp::Less;
  }
  return false;
}

// Floats are equal within an absolute bound; the order comparisons stay exact.
bool float_holds(CompareOp op, double s, double v) {
  if (std::isnan(s) || std::isnan(v)) return op == CompareOp::Ne;
  switch (op) {
    case CompareOp::Eq:
      return std::fabs(s - v) < kFloatEqualityBound;
    case CompareOp::Ne:
      return std::fabs(s - v) >= kFloatEqualityBound;
    case CompareOp::Lt:
      return s < v;
    case CompareOp::Le:
      return s <= v;
    case CompareOp::Gt:
      return s > v;
    case CompareOp::Ge:
      return s >= v;
  }
  return false;
}

std::string debug_edge_type(std::optional<std::string_view> edge_type) {
  if (!edge_type) return "None";
  return "Some(" + platform::text::debug_quote(*edge_type) + ")";
}

}  // namespace

bool PropertyCondition::evaluate_properties(const PropertyMap& properties) const {
  static const PropertyValue kMissing = PropertyValue::of_null();
  auto found = properties.find(property);
  const PropertyValue& s = found == properties.end() ? kMissing : found->second;
  const PropertyValue& v = value;
  using K = PropertyValueType;
  switch (v.kind()) {
    case K::Null:
      // Null is a value of its own that nothing orders with, itself included.
      if (op == CompareOp::Eq) return s.is_null();
      if (op == CompareOp::Ne) return !s.is_null();
      return false;
    case K::Int:
      if (s.as_int()) return holds(op, order(*s.as_int(), *v.as_int()));
      if (s.as_float()) return float_holds(op, *s.as_float(), static_cast<double>(*v.as_int()));
      return holds(op, Cmp::Unordered);
    case K::Float:
      if (s.as_int()) return float_holds(op, static_cast<double>(*s.as_int()), *v.as_float());
      if (s.as_float()) return float_holds(op, *s.as_float(), *v.as_float());
      return holds(op, Cmp::Unordered);
    case K::String:
      if (!s.as_string()) return holds(op, Cmp::Unordered);
      return holds(op, order(std::string_view(*s.as_string()), std::string_view(*v.as_string())));
    case K::Bool:
      if (!s.as_bool()) return holds(op, Cmp::Unordered);
      if (op == CompareOp::Eq) return *s.as_bool() == *v.as_bool();
      if (op == CompareOp::Ne) return *s.as_bool() != *v.as_bool();
      return false;
    case K::DateTime:
    case K::List:
    case K::Map:
    case K::Bytes:
    case K::Point:
      return holds(op, Cmp::Unordered);
  }
  return false;
}

bool all_hold(const std::vector<PropertyCondition>& conditions, const PropertyMap& properties) {
  return std::all_of(conditions.begin(), conditions.end(),
                     [&](const PropertyCondition& c) { return c.evaluate_properties(properties); });
}

namespace {

// node -> (the node it was reached from, the edge it was reached by)
using Parents = absl::flat_hash_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>;

// The path from `from` to `to` that the recorded parents trace back.
Path path_back(const Parents& parent, std::uint64_t from, std::uint64_t to) {
  Path path;
  for (std::uint64_t at = to; at != from; at = parent.at(at).first) {
    path.nodes.push_back(at);
    path.edges.push_back(parent.at(at).second);
  }
  path.nodes.push_back(from);
  std::reverse(path.nodes.begin(), path.nodes.end());
  std::reverse(path.edges.begin(), path.edges.end());
  return path;
}

// Calls `visit(other, edge_id)` for each edge of `at`'s lists in walking order (out list
// first), with the end the edge leads to from `at`, until `visit` answers true: the walk of
// every path search, which goes over every edge both ways.
template <typename Visit>
bool for_each_link(const AdjacencyGraph& graph, std::uint64_t at, Visit&& visit) {
  return graph.walk(at, Direction::Both, Follow::Joined, EdgeTypeTest(),
                    [&](std::uint64_t edge, std::uint64_t other) { return visit(other, edge); });
}

// The walk `find_path` promises, taking only the nodes `admit` lets in (the start is in
// already). An edge listed twice leads to a node already reached the second time, so the
// lists need no deduplication.
template <typename Admit>
std::optional<Path> walk_breadth_first(const AdjacencyGraph& graph, std::uint64_t from,
                                       std::uint64_t to, Admit&& admit) {
  Parents parent;
  parent.emplace(from, std::pair<std::uint64_t, std::uint64_t>{from, 0});
  std::vector<std::uint64_t> queue = {from};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t current = queue[head];
    const bool found = for_each_link(graph, current, [&](std::uint64_t other, std::uint64_t id) {
      if (!admit(other) || !parent.try_emplace(other, current, id).second) return false;
      if (other == to) return true;
      queue.push_back(other);
      return false;
    });
    if (found) return path_back(parent, from, to);
  }
  return std::nullopt;
}

// node -> its distance from one end of the search
using Depths = absl::flat_hash_map<std::uint64_t, std::uint32_t>;

// One end of a search from both ends: the depth of every node found so far, and the nodes
// of the last complete level, the deepest whose depths are all known.
struct SearchEnd {
  explicit SearchEnd(std::uint64_t start) : depth_of{{start, 0}}, level{start} {}
  Depths depth_of;
  std::vector<std::uint64_t> level;
  std::uint32_t depth = 0;
};

// The nodes of `end` that lie on shortest paths, given those of its last level: each level
// below holds the nodes one step short of a node already taken.
void take_shortest_path_nodes(const AdjacencyGraph& graph, const SearchEnd& end,
                              const std::vector<std::uint64_t>& last,
                              absl::flat_hash_set<std::uint64_t>& taken) {
  std::vector<std::uint64_t> level;
  for (std::uint64_t id : last) {
    if (taken.insert(id).second) level.push_back(id);
  }
  for (std::uint32_t depth = end.depth; depth > 0; --depth) {
    std::vector<std::uint64_t> below;
    for (std::uint64_t id : level) {
      for_each_link(graph, id, [&](std::uint64_t other, std::uint64_t) {
        auto found = end.depth_of.find(other);
        if (found != end.depth_of.end() && found->second == depth - 1 &&
            taken.insert(other).second) {
          below.push_back(other);
        }
        return false;
      });
    }
    level = std::move(below);
  }
}

}  // namespace

namespace path_search {

std::optional<Path> breadth_first(const AdjacencyGraph& graph, std::uint64_t from,
                                  std::uint64_t to) {
  if (from == to) return Path{{from}, {}};
  return walk_breadth_first(graph, from, to, [](std::uint64_t) { return true; });
}

// With every listing two-sided, each node's lists lead to every node that leads to it, so a
// search from `to` over the same lists finds distances to `to`. The two ends grow a level
// at a time, the smaller first, until a level of one reaches the other's last level. The
// promised walk, replayed over the nodes of shortest paths alone, then makes every choice
// the full walk makes: the node that first reaches a node of a shortest path lies on one
// itself (it is one step nearer to both ends), so the nodes the replay leaves out never
// reach, nor come before, any node that the path can pass through.
std::optional<Path> from_both_ends(const AdjacencyGraph& graph, std::uint64_t from,
                                   std::uint64_t to) {
  if (from == to) return Path{{from}, {}};
  SearchEnd ends[2] = {SearchEnd(from), SearchEnd(to)};
  std::vector<std::uint64_t> meeting[2];
  while (meeting[0].empty()) {
    if (ends[0].level.empty() || ends[1].level.empty()) return std::nullopt;
    const int near = ends[1].level.size() < ends[0].level.size() ? 1 : 0;
    SearchEnd& grown = ends[near];
    const SearchEnd& other = ends[1 - near];
    std::vector<std::uint64_t> next;
    for (std::uint64_t id : grown.level) {
      for_each_link(graph, id, [&](std::uint64_t reached, std::uint64_t) {
        if (other.depth_of.contains(reached)) {
          // Only nodes of the other end's last level can be one step away: anything nearer
          // would have met an earlier level.
          meeting[near].push_back(id);
          meeting[1 - near].push_back(reached);
        } else if (meeting[near].empty() &&
                   grown.depth_of.try_emplace(reached, grown.depth + 1).second) {
          next.push_back(reached);
        }
        return false;
      });
    }
    if (!meeting[near].empty()) break;
    grown.level = std::move(next);
    ++grown.depth;
  }
  absl::flat_hash_set<std::uint64_t> on_path;
  take_shortest_path_nodes(graph, ends[0], meeting[0], on_path);
  take_shortest_path_nodes(graph, ends[1], meeting[1], on_path);
  return walk_breadth_first(graph, from, to,
                            [&](std::uint64_t id) { return on_path.contains(id); });
}

}  // namespace path_search

namespace {

// One step of a walk: the edge taken and the node it leads to.
struct Step {
  std::uint64_t edge;
  std::uint64_t node;
};

// The steps a walk from `node` takes over the lists `direction` names under `follow`, over
// edges of `edge_type` when one is given, in walking order; NodeNotFound first when
// `must_exist` and the node has no record. Every walk of the engine below starts here.
Result<std::vector<Step>> steps_from(const Adjacency& adjacency, std::uint64_t node,
                                     Direction direction, Follow follow,
                                     std::optional<std::string_view> edge_type, bool must_exist) {
  return adjacency.read([&](const AdjacencyGraph& graph) -> Result<std::vector<Step>> {
    if (must_exist && !graph.has_node(node)) {
      return platform::fail(GraphError::node_not_found(node));
    }
    std::vector<Step> steps;
    graph.walk(node, direction, follow, EdgeTypeTest(graph, edge_type),
               [&](std::uint64_t edge, std::uint64_t to) {
                 steps.push_back({edge, to});
                 return false;
               });
    return steps;
  });
}

std::vector<std::uint64_t> distinct_ascending(const std::vector<Step>& steps) {
  std::vector<std::uint64_t> ids;
  ids.reserve(steps.size());
  for (const Step& step : steps) ids.push_back(step.node);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Drops the steps over edges that `passes` refuses, reading each edge record once; an edge
// whose record no longer reads is dropped too.
void keep_passing_edges(const GraphEngine& graph, std::vector<Step>& steps,
                        absl::FunctionRef<bool(const Edge&)> passes) {
  absl::flat_hash_map<std::uint64_t, bool> known;
  std::erase_if(steps, [&](const Step& step) {
    auto [found, added] = known.try_emplace(step.edge, false);
    if (added) {
      auto edge = graph.get_edge(step.edge);
      found->second = edge && passes(*edge);
    }
    return !found->second;
  });
}

// Drops the steps over edges whose properties fail the filter's edge conditions.
void keep_passing_edges(const GraphEngine& graph, std::vector<Step>& steps,
                        const NeighborFilter* filter) {
  if (filter == nullptr || filter->edge_conditions.empty()) return;
  keep_passing_edges(graph, steps, [&](const Edge& edge) {
    return all_hold(filter->edge_conditions, edge.properties);
  });
}

// The nodes at the far ends of `steps`, each once, ascending by id, those without a record
// and those failing the filter's node conditions left out.
std::vector<Node> nodes_reached(const GraphEngine& graph, const std::vector<Step>& steps,
                                const NeighborFilter* filter) {
  std::vector<Node> nodes;
  for (std::uint64_t id : distinct_ascending(steps)) {
    auto node = graph.get_node(id);
    if (!node) continue;
    if (filter != nullptr && !all_hold(filter->node_conditions, node->properties)) continue;
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

}  // namespace

Result<std::vector<std::uint64_t>> GraphEngine::neighbor_ids(
    std::uint64_t node_id, std::optional<std::string_view> edge_type, Direction direction) const {
  // The answer of a NEIGHBORS statement: read in one hold of the adjacency, which also knows
  // which neighbours have a record.
  return state_->adjacency.read(
      [&](const AdjacencyGraph& graph) -> Result<std::vector<std::uint64_t>> {
        if (!graph.has_node(node_id)) return platform::fail(GraphError::node_not_found(node_id));
        std::vector<std::uint64_t> ids;
        graph.walk(node_id, direction, Follow::Joined, EdgeTypeTest(graph, edge_type),
                   [&](std::uint64_t, std::uint64_t to) {
                     if (graph.has_node(to)) ids.push_back(to);
                     return false;
                   });
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
      });
}

Result<std::vector<Node>> GraphEngine::neighbors(std::uint64_t node_id,
                                                 std::optional<std::string_view> edge_type,
                                                 Direction direction,
                                                 const NeighborFilter* filter) const {
  std::string type_field;
  if (platform::log::enabled(platform::log::Level::Info)) type_field = debug_edge_type(edge_type);
  platform::log::Span span(
      "neighbors", kLogTarget,
      {{"edge_type", type_field}, {"direction", direction_name(direction)}, {"node_id", node_id}});
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Step> steps,
      steps_from(state_->adjacency, node_id, direction, Follow::Joined, edge_type, true));
  keep_passing_edges(*this, steps, filter);
  return nodes_reached(*this, steps, filter);
}

Result<std::vector<Node>> GraphEngine::neighbors_along(
    std::uint64_t node_id, Direction direction,
    absl::FunctionRef<bool(const Edge&)> follows) const {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Step> steps,
      steps_from(state_->adjacency, node_id, direction, Follow::Joined, std::nullopt, true));
  keep_passing_edges(*this, steps, follows);
  return nodes_reached(*this, steps, nullptr);
}

std::vector<std::uint64_t> GraphEngine::get_neighbor_ids_filtered(
    std::uint64_t node_id, std::optional<std::string_view> edge_type, Direction direction,
    const NeighborFilter* filter) const {
  auto steps = steps_from(state_->adjacency, node_id, direction, Follow::Along, edge_type, false);
  keep_passing_edges(*this, *steps, filter);
  return distinct_ascending(*steps);
}

Result<std::vector<Edge>> GraphEngine::edges_of(std::uint64_t node_id, Direction direction) const {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<std::uint64_t> edge_ids,
      state_->adjacency.read(
          [&](const AdjacencyGraph& graph) -> Result<std::vector<std::uint64_t>> {
            if (!graph.has_node(node_id))
              return platform::fail(GraphError::node_not_found(node_id));
            return graph.edge_ids(node_id, direction);
          }));
  std::vector<Edge> edges;
  for (std::uint64_t edge_id : edge_ids) {
    auto edge = get_edge(edge_id);
    if (!edge) {
      platform::log::warn(kLogTarget, kOrphanedEdgeMessage, {{"edge_id", edge_id}});
      continue;
    }
    edges.push_back(std::move(*edge));
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.id < b.id; });
  return edges;
}

std::vector<std::pair<Node, Edge>> GraphEngine::get_pattern_neighbors(
    std::uint64_t node_id, const EdgePattern& pattern) const {
  std::vector<std::pair<Node, Edge>> pairs;
  for (bool out_list : {true, false}) {
    if (out_list ? pattern.direction == Direction::Incoming
                 : pattern.direction == Direction::Outgoing) {
      continue;
    }
    auto steps =
        steps_from(state_->adjacency, node_id, out_list ? Direction::Outgoing : Direction::Incoming,
                   Follow::ByList, pattern.edge_type, false);
    for (const Step& step : *steps) {
      auto edge = get_edge(step.edge);
      if (!edge || !all_hold(pattern.conditions, edge->properties)) continue;
      auto node = get_node(step.node);
      if (!node) continue;
      // A node the out list reached already is not reached again over the in list.
      if (!out_list && std::any_of(pairs.begin(), pairs.end(),
                                   [&](const auto& pair) { return pair.first.id == step.node; })) {
        continue;
      }
      pairs.emplace_back(std::move(*node), std::move(*edge));
    }
  }
  return pairs;
}

Result<Path> GraphEngine::find_path(std::uint64_t from, std::uint64_t to,
                                    const NeighborFilter* filter) const {
  QUORVEL_RETURN_IF_ERROR(require_nodes(state_->adjacency, from, to));
  if (from == to) return Path{{from}, {}};
  if (filter == nullptr) {
    auto path = state_->adjacency.read([&](const AdjacencyGraph& graph) {
      if (graph.one_sided_edges() == 0) return path_search::from_both_ends(graph, from, to);
      return path_search::breadth_first(graph, from, to);
    });
    if (!path) return platform::fail(GraphError::path_not_found());
    return std::move(*path);
  }

  // With conditions every step reads records, so the walk goes a node at a time.
  absl::flat_hash_set<std::uint64_t> visited = {from};
  Parents parent;
  std::deque<std::uint64_t> queue = {from};
  while (!queue.empty()) {
    std::uint64_t current = queue.front();
    queue.pop_front();
    auto steps = steps_from(state_->adjacency, current, Direction::Both, Follow::Joined,
                            std::nullopt, false);
    keep_passing_edges(*this, *steps, filter);
    for (const Step& step : *steps) {
      // The target is never held to the node conditions, nor is a node without a record.
      if (step.node != to) {
        auto node = get_node(step.node);
        if (node && !all_hold(filter->node_conditions, node->properties)) continue;
      }
      if (!visited.insert(step.node).second) continue;
      parent[step.node] = {current, step.edge};
      if (step.node != to) {
        queue.push_back(step.node);
        continue;
      }
      return path_back(parent, from, to);
    }
  }
  return platform::fail(GraphError::path_not_found());
}

}  // namespace quorvel::graph_engine

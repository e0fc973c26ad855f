// Property conditions, neighbours and paths: read-only walks over the adjacency records.

#include "graph_engine/traversal.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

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
  auto found = properties.find(property);
  if (found == properties.end()) return op == CompareOp::Ne;
  const PropertyValue& s = found->second;
  const PropertyValue& v = value;
  using K = PropertyValueType;
  switch (v.kind()) {
    case K::Null:
      return holds(op, s.is_null() ? Cmp::Equal : Cmp::Unordered);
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

// The edge passes the type test and the filter's edge conditions.
bool edge_passes(const Edge& edge, std::optional<std::string_view> edge_type,
                 const NeighborFilter* filter) {
  if (edge_type && edge.edge_type != *edge_type) return false;
  return filter == nullptr || all_hold(filter->edge_conditions, edge.properties);
}

}  // namespace

namespace {

// node -> (the node it was reached from, the edge it was reached by)
using Parents = absl::flat_hash_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>;

// The end of an edge from `from` to `to` reached from `at`, walking it either way; none when
// the edge does not touch `at`.
std::optional<std::uint64_t> other_end(std::uint64_t from, std::uint64_t to, std::uint64_t at) {
  if (from == at) return to;
  if (to == at) return from;
  return std::nullopt;
}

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
// first), with the end the edge leads to from `at`, until `visit` answers true. Ids without
// a readable edge, and edges that do not touch `at`, lead nowhere.
template <typename Visit>
bool for_each_link(const LinkCache& links, std::uint64_t at, Visit&& visit) {
  for (bool out : {true, false}) {
    const ListedEdges list = links.listed(at, out);
    for (std::size_t k = 0; k < list.ids.size(); ++k) {
      if (!list.ends[k].away && visit(list.ends[k].node, list.ids[k])) return true;
    }
  }
  return false;
}

// The walk `find_path` promises, taking only the nodes `admit` lets in (the start is in
// already). An edge listed twice leads to a node already reached the second time, so the
// lists need no deduplication.
template <typename Admit>
std::optional<Path> walk_breadth_first(const LinkCache& links, std::uint64_t from, std::uint64_t to,
                                       Admit&& admit) {
  Parents parent;
  parent.emplace(from, std::pair<std::uint64_t, std::uint64_t>{from, 0});
  std::vector<std::uint64_t> queue = {from};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t current = queue[head];
    const bool found = for_each_link(links, current, [&](std::uint64_t other, std::uint64_t id) {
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
void take_shortest_path_nodes(const LinkCache& links, const SearchEnd& end,
                              const std::vector<std::uint64_t>& last,
                              absl::flat_hash_set<std::uint64_t>& taken) {
  std::vector<std::uint64_t> level;
  for (std::uint64_t id : last) {
    if (taken.insert(id).second) level.push_back(id);
  }
  for (std::uint32_t depth = end.depth; depth > 0; --depth) {
    std::vector<std::uint64_t> below;
    for (std::uint64_t id : level) {
      for_each_link(links, id, [&](std::uint64_t other, std::uint64_t) {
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

std::optional<Path> breadth_first(const LinkCache& links, std::uint64_t from, std::uint64_t to) {
  if (from == to) return Path{{from}, {}};
  return walk_breadth_first(links, from, to, [](std::uint64_t) { return true; });
}

// With every listing two-sided, each node's lists lead to every node that leads to it, so a
// search from `to` over the same lists finds distances to `to`. The two ends grow a level
// at a time, the smaller first, until a level of one reaches the other's last level. The
// promised walk, replayed over the nodes of shortest paths alone, then makes every choice
// the full walk makes: the node that first reaches a node of a shortest path lies on one
// itself (it is one step nearer to both ends), so the nodes the replay leaves out never
// reach, nor come before, any node that the path can pass through.
std::optional<Path> from_both_ends(const LinkCache& links, std::uint64_t from, std::uint64_t to) {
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
      for_each_link(links, id, [&](std::uint64_t reached, std::uint64_t) {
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
  take_shortest_path_nodes(links, ends[0], meeting[0], on_path);
  take_shortest_path_nodes(links, ends[1], meeting[1], on_path);
  return walk_breadth_first(links, from, to,
                            [&](std::uint64_t id) { return on_path.contains(id); });
}

}  // namespace path_search

std::vector<std::uint64_t> GraphEngine::linked_ids(std::uint64_t node_id,
                                                   std::optional<std::string_view> edge_type,
                                                   Direction direction) const {
  return state_->read_links([&](const LinkCache& links) {
    std::vector<std::uint64_t> ids;
    const EdgeTypeTest type(links, edge_type);
    auto walk = [&](bool outgoing) {
      for (std::uint64_t edge_id : links.list(node_id, outgoing)) {
        const EdgeLink* edge = links.edge(edge_id);
        if (edge == nullptr || !type.passes(edge->type)) continue;
        if (edge->from == node_id && edge->to != node_id) ids.push_back(edge->to);
        if (edge->from != node_id && edge->to == node_id) ids.push_back(edge->from);
      }
    };
    if (direction != Direction::Incoming) walk(true);
    if (direction != Direction::Outgoing) walk(false);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  });
}

Result<std::vector<std::uint64_t>> GraphEngine::neighbor_ids(
    std::uint64_t node_id, std::optional<std::string_view> edge_type, Direction direction) const {
  if (!node_exists(node_id)) return platform::fail(GraphError::node_not_found(node_id));
  std::vector<std::uint64_t> ids = linked_ids(node_id, edge_type, direction);
  state_->read_links([&](const LinkCache& links) {
    return std::erase_if(ids, [&](std::uint64_t id) { return !links.has_node(id); });
  });
  return ids;
}

void GraphEngine::collect_edge_ids(std::uint64_t node_id, Direction direction,
                                   std::vector<std::uint64_t>& out) const {
  absl::flat_hash_set<std::uint64_t> seen;
  auto take = [&](std::string_view key) {
    for (std::uint64_t id : get_edge_list(key)) {
      if (seen.insert(id).second) out.push_back(id);
    }
  };
  if (direction != Direction::Incoming) take(node_out_key(node_id));
  if (direction != Direction::Outgoing) take(node_in_key(node_id));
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
  if (!node_exists(node_id)) return platform::fail(GraphError::node_not_found(node_id));
  if (filter == nullptr || filter->edge_conditions.empty()) {
    std::vector<Node> nodes;
    for (std::uint64_t id : linked_ids(node_id, edge_type, direction)) {
      auto node = get_node(id);
      if (!node) continue;
      if (filter != nullptr && !all_hold(filter->node_conditions, node->properties)) continue;
      nodes.push_back(std::move(*node));
    }
    return nodes;
  }

  std::vector<std::uint64_t> edge_ids;
  collect_edge_ids(node_id, direction, edge_ids);
  absl::flat_hash_set<std::uint64_t> candidates;
  for (std::uint64_t edge_id : edge_ids) {
    auto edge = get_edge(edge_id);
    if (!edge || !edge_passes(*edge, edge_type, filter)) continue;
    if (edge->from == node_id && edge->to != node_id) candidates.insert(edge->to);
    if (edge->from != node_id && edge->to == node_id) candidates.insert(edge->from);
  }
  std::vector<Node> nodes;
  for (std::uint64_t id : candidates) {
    auto node = get_node(id);
    if (!node) continue;
    if (filter != nullptr && !all_hold(filter->node_conditions, node->properties)) continue;
    nodes.push_back(std::move(*node));
  }
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
  return nodes;
}

std::vector<std::uint64_t> GraphEngine::get_neighbor_ids_filtered(
    std::uint64_t node_id, std::optional<std::string_view> edge_type, Direction direction,
    const NeighborFilter* filter) const {
  if (filter == nullptr || filter->edge_conditions.empty()) {
    return state_->read_links([&](const LinkCache& links) {
      std::vector<std::uint64_t> ids;
      const EdgeTypeTest type(links, edge_type);
      auto walk = [&](bool outgoing) {
        for (std::uint64_t edge_id : links.list(node_id, outgoing)) {
          const EdgeLink* edge = links.edge(edge_id);
          if (edge == nullptr || !type.passes(edge->type)) continue;
          std::uint64_t near = outgoing ? edge->from : edge->to;
          std::uint64_t far = outgoing ? edge->to : edge->from;
          if (near == node_id && far != node_id) ids.push_back(far);
          if (far == node_id && near != node_id && !edge->directed) ids.push_back(near);
        }
      };
      if (direction != Direction::Incoming) walk(true);
      if (direction != Direction::Outgoing) walk(false);
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      return ids;
    });
  }
  absl::flat_hash_set<std::uint64_t> ids;
  // `outgoing` tells which list the edge came from: an edge followed against its direction
  // only counts when it is undirected.
  auto walk = [&](std::string_view key, bool outgoing) {
    for (std::uint64_t edge_id : get_edge_list(key)) {
      auto edge = get_edge(edge_id);
      if (!edge || !edge_passes(*edge, edge_type, filter)) continue;
      std::uint64_t near = outgoing ? edge->from : edge->to;
      std::uint64_t far = outgoing ? edge->to : edge->from;
      if (near == node_id) ids.insert(far);
      if (far == node_id && !edge->directed) ids.insert(near);
    }
  };
  if (direction != Direction::Incoming) walk(node_out_key(node_id), true);
  if (direction != Direction::Outgoing) walk(node_in_key(node_id), false);
  ids.erase(node_id);
  return {ids.begin(), ids.end()};
}

Result<std::vector<Edge>> GraphEngine::edges_of(std::uint64_t node_id, Direction direction) const {
  if (!node_exists(node_id)) return platform::fail(GraphError::node_not_found(node_id));
  std::vector<std::uint64_t> edge_ids;
  collect_edge_ids(node_id, direction, edge_ids);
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

Result<Path> GraphEngine::find_path(std::uint64_t from, std::uint64_t to,
                                    const NeighborFilter* filter) const {
  if (!node_exists(from)) return platform::fail(GraphError::node_not_found(from));
  if (!node_exists(to)) return platform::fail(GraphError::node_not_found(to));
  if (from == to) return Path{{from}, {}};
  if (filter == nullptr) {
    auto path = state_->read_links([&](const LinkCache& links) {
      if (links.one_sided_edges() == 0) return path_search::from_both_ends(links, from, to);
      return path_search::breadth_first(links, from, to);
    });
    if (!path) return platform::fail(GraphError::path_not_found());
    return std::move(*path);
  }

  absl::flat_hash_set<std::uint64_t> visited = {from};
  Parents parent;
  std::deque<std::uint64_t> queue = {from};
  while (!queue.empty()) {
    std::uint64_t current = queue.front();
    queue.pop_front();
    // Every edge is walked both ways, whatever its direction.
    std::vector<std::uint64_t> edge_ids;
    collect_edge_ids(current, Direction::Both, edge_ids);
    for (std::uint64_t edge_id : edge_ids) {
      auto edge = get_edge(edge_id);
      if (!edge) continue;
      if (filter != nullptr && !all_hold(filter->edge_conditions, edge->properties)) continue;
      auto end = other_end(edge->from, edge->to, current);
      if (!end) continue;
      const std::uint64_t other = *end;
      // The target is never held to the node conditions, nor is a node without a record.
      if (other != to && filter != nullptr) {
        auto node = get_node(other);
        if (node && !all_hold(filter->node_conditions, node->properties)) continue;
      }
      if (!visited.insert(other).second) continue;
      parent[other] = {current, edge_id};
      if (other != to) {
        queue.push_back(other);
        continue;
      }
      return path_back(parent, from, to);
    }
  }
  return platform::fail(GraphError::path_not_found());
}

}  // namespace quorvel::graph_engine

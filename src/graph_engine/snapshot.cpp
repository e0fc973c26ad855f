#include "graph_engine/snapshot.hpp"

#include <algorithm>

#include "graph_engine/engine_state.hpp"
#include "platform/logging.hpp"

namespace quorvel::graph_engine {
namespace internal {
namespace {

// The adjacency lists a snapshot reads of one node.
struct NodeLists {
  ListedEdges out;
  ListedEdges in;
};

// Writes to `to` the ids the algorithms' neighbour rule reaches over one list of `node` by
// edges that pass `type`. Answers how many were written.
std::size_t reach(const AdjacencyGraph& graph, const ListedEdges& list, bool outgoing,
                  std::uint64_t node, const EdgeTypeTest& type, std::uint64_t* to) {
  std::size_t written = 0;
  for (std::size_t k = 0; k < list.ends.size(); ++k) {
    if (!type.passes(list.ends[k].type)) continue;
    if (auto reached = graph.reached(node, list.ids[k], list.ends[k], outgoing, Follow::Along)) {
      to[written++] = *reached;
    }
  }
  return written;
}

// The lists one node's ranked edges are read from: the direction's list, and for Both the
// incoming one too.
struct RankedLists {
  ListedEdges first;
  ListedEdges second;
};

// Calls `visit(id, end)` for the node's distinct edges ascending by id, as `edges_of` lists
// them, `id` pointing at the edge's id. Lists written by the engine are already ascending and
// are read as they stand, their ids untouched unless a visit reads one.
template <typename Visit>
void for_each_distinct_edge(const RankedLists& lists, Visit&& visit) {
  if (lists.second.ids.empty() && lists.first.ascending) {
    for (std::size_t k = 0; k < lists.first.ends.size(); ++k)
      visit(&lists.first.ids[k], lists.first.ends[k]);
    return;
  }
  // One id has one end for a given node, in whichever of its lists it appears.
  thread_local std::vector<std::pair<const std::uint64_t*, const EdgeEnd*>> merged;
  merged.clear();
  for (const ListedEdges* list : {&lists.first, &lists.second}) {
    for (std::size_t k = 0; k < list->ids.size(); ++k)
      merged.emplace_back(&list->ids[k], &list->ends[k]);
  }
  std::sort(merged.begin(), merged.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (std::size_t k = 0; k < merged.size(); ++k) {
    if (k > 0 && *merged[k].first == *merged[k - 1].first) continue;
    visit(merged[k].first, *merged[k].second);
  }
}

}  // namespace

Positions positions_of(const std::vector<std::uint64_t>& ids) {
  Positions positions;
  positions.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    positions.emplace(ids[i], static_cast<std::uint32_t>(i));
  }
  return positions;
}

NodePositions::NodePositions(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
  first_ = *low;
  const std::uint64_t span = *high - first_;
  if (span / 4 > ids.size()) {
    dense_ = false;
    hashed_ = positions_of(ids);
    return;
  }
  table_.assign(static_cast<std::size_t>(span) + 1, kNone);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::uint32_t& slot = table_[ids[i] - first_];
    if (slot == kNone) slot = static_cast<std::uint32_t>(i);
  }
}

std::vector<std::uint64_t> node_ids(const GraphEngine::State& state) {
  std::vector<std::uint64_t> ids = state.adjacency.read([](const AdjacencyGraph& graph) {
    return graph.node_ids().value_or(std::vector<std::uint64_t>());
  });
  if (ids.empty()) ids = stored_ids(state.store, IndexTarget::Node);
  return ids;
}

NeighborSnapshot read_neighbors(const Adjacency& adjacency, std::vector<std::uint64_t> node_ids,
                                std::optional<std::string_view> edge_type, Direction direction,
                                bool follow_unlisted, bool parallel) {
  NeighborSnapshot g;
  g.listed = node_ids.size();
  g.ids = std::move(node_ids);
  const NodePositions listed(g.ids);
  Positions added;  // ids met as neighbours that the list does not hold, when followed
  auto position = [&](std::uint64_t id) {
    const std::uint32_t at = listed.find(id);
    if (at != NodePositions::kNone || added.empty()) return at;
    auto found = added.find(id);
    return found == added.end() ? NodePositions::kNone : found->second;
  };

  // Each node's distinct neighbour ids ascending, node after node.
  std::vector<std::uint64_t> found;
  std::vector<std::size_t> found_start(1, 0);
  const bool out = direction != Direction::Incoming;
  const bool in = direction != Direction::Outgoing;
  adjacency.read([&](const AdjacencyGraph& graph) {
    const EdgeTypeTest type(graph, edge_type);
    // Waves: the listed nodes, then the nodes the previous wave met first.
    std::size_t read = 0;
    while (read < g.ids.size()) {
      const std::size_t wave = g.ids.size() - read;
      std::vector<NodeLists> lists(wave);
      std::vector<std::size_t> bound(wave + 1, 0);
      for (std::size_t k = 0; k < wave; ++k) {
        if (k + kLookAhead < wave) graph.prefetch(g.ids[read + k + kLookAhead]);
        if (out) lists[k].out = graph.listed(g.ids[read + k], true);
        if (in) lists[k].in = graph.listed(g.ids[read + k], false);
        bound[k + 1] = bound[k] + lists[k].out.ends.size() + lists[k].in.ends.size();
      }
      std::vector<std::uint64_t> reached(bound[wave]);
      std::vector<std::size_t> count(wave);
      for_each_node(wave, parallel, [&](std::size_t k) {
        if (k + kLookAhead < wave) {
          __builtin_prefetch(lists[k + kLookAhead].out.ends.data());
          __builtin_prefetch(lists[k + kLookAhead].in.ends.data());
        }
        const std::uint64_t node = g.ids[read + k];
        std::uint64_t* begin = reached.data() + bound[k];
        std::uint64_t* end = begin + reach(graph, lists[k].out, true, node, type, begin);
        end += reach(graph, lists[k].in, false, node, type, end);
        std::sort(begin, end);
        count[k] = static_cast<std::size_t>(std::unique(begin, end) - begin);
      });
      for (std::size_t k = 0; k < wave; ++k) {
        const std::size_t from = found.size();
        found.insert(found.end(), reached.begin() + static_cast<std::ptrdiff_t>(bound[k]),
                     reached.begin() + static_cast<std::ptrdiff_t>(bound[k] + count[k]));
        found_start.push_back(found.size());
        if (!follow_unlisted) continue;
        for (std::size_t j = from; j < found.size(); ++j) {
          if (position(found[j]) != NodePositions::kNone) continue;
          added.emplace(found[j], static_cast<std::uint32_t>(g.ids.size()));
          g.ids.push_back(found[j]);
        }
      }
      read += wave;
    }
    return 0;
  });

  // Each neighbour's index, or none for a neighbour the snapshot does not hold.
  std::vector<std::uint32_t> index(found.size());
  std::vector<std::size_t> kept(g.ids.size());
  for_each_node(g.ids.size(), parallel, [&](std::size_t i) {
    std::size_t held = 0;
    for (std::size_t j = found_start[i]; j < found_start[i + 1]; ++j) {
      index[j] = position(found[j]);
      if (index[j] != NodePositions::kNone) ++held;
    }
    kept[i] = held;
  });
  g.offsets.assign(g.ids.size() + 1, 0);
  for (std::size_t i = 0; i < g.ids.size(); ++i) g.offsets[i + 1] = g.offsets[i] + kept[i];
  g.targets.resize(g.offsets.back());
  for_each_node(g.ids.size(), parallel, [&](std::size_t i) {
    std::size_t at = g.offsets[i];
    for (std::size_t j = found_start[i]; j < found_start[i + 1]; ++j) {
      if (index[j] != NodePositions::kNone) g.targets[at++] = index[j];
    }
  });
  return g;
}

RankingSnapshot read_ranking(const Adjacency& adjacency, const std::vector<std::uint64_t>& nodes,
                             const PageRankConfig& config, bool parallel) {
  const std::size_t n = nodes.size();
  const NodePositions position(nodes);

  // Per node: how many edges it follows, and the positions those edges lead to, written into
  // the node's own stretch of `targets`; an edge to a node outside the list counts in the
  // degree but carries its score nowhere.
  std::vector<std::uint64_t> degree(n, 0);
  std::vector<std::uint32_t> kept(n, 0);
  std::vector<std::size_t> start(n + 1, 0);
  std::vector<std::uint32_t> targets;
  const bool both = config.direction == Direction::Both;
  const bool out = config.direction != Direction::Incoming;
  adjacency.read([&](const AdjacencyGraph& graph) {
    const EdgeTypeTest type(graph, config.edge_type);
    std::vector<RankedLists> lists(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kLookAhead < n) graph.prefetch(nodes[i + kLookAhead]);
      RankedLists& l = lists[i];
      l.first = graph.listed(nodes[i], out);
      if (both) l.second = graph.listed(nodes[i], false);
      start[i + 1] = start[i] + l.first.ids.size() + l.second.ids.size();
    }
    targets.resize(start[n]);
    for_each_node(n, parallel, [&](std::size_t i) {
      if (i + kLookAhead < n) {
        const RankedLists& ahead = lists[i + kLookAhead];
        __builtin_prefetch(ahead.first.ends.data());
        if (!ahead.first.ascending || both) {
          __builtin_prefetch(ahead.first.ids.data());
          __builtin_prefetch(ahead.second.ids.data());
          __builtin_prefetch(ahead.second.ends.data());
        }
      }
      std::uint32_t* to = targets.data() + start[i];
      std::uint64_t followed = 0;
      std::uint32_t listed = 0;
      for_each_distinct_edge(lists[i], [&](const std::uint64_t* id, const EdgeEnd& end) {
        if (!end.present) {
          platform::log::warn("graph_engine", "orphaned edge ID in edge list", {{"edge_id", *id}});
          return;
        }
        if (!type.passes(end.type)) return;
        ++followed;
        const auto reached = graph.reached(nodes[i], *id, end, out, Follow::OtherEnd);
        const std::uint32_t w = position.find(*reached);
        if (w != NodePositions::kNone) to[listed++] = w;
      });
      degree[i] = followed;
      kept[i] = listed;
    });
    return 0;
  });

  RankingSnapshot links;
  links.out_degree.resize(n);
  links.in_offsets.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    links.out_degree[i] = static_cast<double>(degree[i]);
    for (std::size_t k = start[i]; k < start[i] + kept[i]; ++k) ++links.in_offsets[targets[k] + 1];
  }
  for (std::size_t i = 0; i < n; ++i) links.in_offsets[i + 1] += links.in_offsets[i];
  links.in_sources.resize(links.in_offsets[n]);
  std::vector<std::size_t> fill(links.in_offsets.begin(), links.in_offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = start[i]; k < start[i] + kept[i]; ++k)
      links.in_sources[fill[targets[k]]++] = static_cast<std::uint32_t>(i);
  }
  return links;
}

WeightedSnapshot read_weights(const Adjacency& adjacency, std::vector<std::uint64_t> nodes,
                              std::optional<std::string_view> edge_type) {
  WeightedSnapshot g;
  g.listed = nodes.size();
  g.ids = std::move(nodes);
  const NodePositions listed(g.ids);
  Positions added;  // endpoints without a node record, in the order met
  auto position_of = [&](std::uint64_t id) {
    const std::uint32_t at = listed.find(id);
    if (at != NodePositions::kNone) return at;
    auto [it, fresh] = added.emplace(id, static_cast<std::uint32_t>(g.ids.size()));
    if (fresh) g.ids.push_back(id);
    return it->second;
  };

  // Every readable edge record, ascending by id, as a scan of the edge keys finds them; only
  // the two endpoints of each kept edge are held.
  struct Kept {
    bool directed = true;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::vector<Kept> edges = adjacency.read([&](const AdjacencyGraph& graph) {
    const EdgeTypeTest type(graph, edge_type);
    std::vector<Kept> kept;
    for (const auto& [id, edge] : graph.edges_by_id()) {
      if (type.passes(edge.type)) kept.push_back({edge.directed, edge.from, edge.to});
    }
    return kept;
  });

  // Each kept edge gives weight 1.0 from `from` to `to`, and back when undirected.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> arcs;
  for (const Kept& edge : edges) {
    ++g.kept_edges;
    const std::uint32_t from = position_of(edge.from);
    const std::uint32_t to = position_of(edge.to);
    arcs.emplace_back(from, to);
    if (!edge.directed) arcs.emplace_back(to, from);
  }
  std::sort(arcs.begin(), arcs.end());
  g.offsets.assign(g.ids.size() + 1, 0);
  for (std::size_t a = 0; a < arcs.size();) {
    std::size_t b = a;
    while (b < arcs.size() && arcs[b] == arcs[a]) ++b;
    g.neighbor.push_back(arcs[a].second);
    g.weight.push_back(static_cast<double>(b - a));  // exact: a sum of that many 1.0s
    ++g.offsets[arcs[a].first + 1];
    a = b;
  }
  for (std::size_t i = 0; i < g.ids.size(); ++i) g.offsets[i + 1] += g.offsets[i];
  return g;
}

}  // namespace internal

void GraphEngine::TEST_set_limits(const GraphEngineLimits& limits) { state_->limits = limits; }

}  // namespace quorvel::graph_engine

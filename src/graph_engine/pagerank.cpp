// PageRank by power iteration over an in-memory copy of the links, gathered once per call.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "graph_engine/algorithm_support.hpp"
#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_engine.hpp"
#include "platform/logging.hpp"

namespace quorvel::graph_engine {
namespace {

// The links of the node list: each node's count of followed edges, and for each node the
// list positions of the nodes passing score to it, one per edge, in the order the edges
// were met (source position first, then the source's edge order).
struct LinkGraph {
  std::vector<double> out_degree;
  std::vector<std::size_t> in_offsets;
  std::vector<std::uint32_t> in_sources;
};

// The lists one node's links are read from: the direction's list, and for Both the
// incoming one too.
struct NodeLists {
  ListedEdges first;
  ListedEdges second;
};

// Calls `visit(id, end)` for the node's distinct edges ascending by id, as `edges_of` lists
// them, `id` pointing at the edge's id. Lists written by the engine are already ascending
// and are read as they stand, their ids untouched unless a visit reads one.
template <typename Visit>
void for_each_distinct_edge(const NodeLists& lists, Visit&& visit) {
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

LinkGraph gather_links(GraphEngine::State& state, const std::vector<std::uint64_t>& nodes,
                       const PageRankConfig& config, bool parallel) {
  const std::size_t n = nodes.size();
  const internal::NodePositions position(nodes);

  // Per node: how many edges it follows, and the positions those edges lead to, written
  // into the node's own stretch of `targets`; an edge to a node outside the list counts in
  // the degree but carries its score nowhere.
  std::vector<std::uint64_t> degree(n, 0);
  std::vector<std::uint32_t> kept(n, 0);
  std::vector<std::size_t> start(n + 1, 0);
  std::vector<std::uint32_t> targets;
  const bool both = config.direction == Direction::Both;
  const bool out = config.direction != Direction::Incoming;
  state.adjacency.read([&](const AdjacencyGraph& cache) {
    const EdgeTypeTest type(cache, config.edge_type);
    std::vector<NodeLists> lists(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + internal::kLookAhead < n) cache.prefetch(nodes[i + internal::kLookAhead]);
      NodeLists& l = lists[i];
      l.first = cache.listed(nodes[i], out);
      if (both) l.second = cache.listed(nodes[i], false);
      start[i + 1] = start[i] + l.first.ids.size() + l.second.ids.size();
    }
    targets.resize(start[n]);
    internal::for_each_node(n, parallel, [&](std::size_t i) {
      if (i + internal::kLookAhead < n) {
        const NodeLists& ahead = lists[i + internal::kLookAhead];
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
        const std::uint32_t w = position.find(end.node);
        if (w != internal::NodePositions::kNone) to[listed++] = w;
      });
      degree[i] = followed;
      kept[i] = listed;
    });
    return 0;
  });

  LinkGraph links;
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

}  // namespace

Result<PageRankList> GraphEngine::pagerank_list(
    const std::optional<PageRankConfig>& options) const {
  const PageRankConfig config = options.value_or(PageRankConfig{});
  PageRankList result;
  std::vector<std::uint64_t> nodes = internal::node_ids(*state_);
  const std::size_t n = nodes.size();
  if (n == 0) {
    result.converged = true;
    return result;
  }
  const bool parallel = internal::parallel_for_size(*this, n);
  const LinkGraph links = gather_links(*state_, nodes, config, parallel);

  const double count = static_cast<double>(n);
  const double d = config.damping;
  const double teleport = (1.0 - d) / count;
  std::vector<double> current(n, 1.0 / count);
  std::vector<double> next(n);
  // Score each node passes along one of its edges: its score over its degree (a node
  // without followed edges divides by 1). The same quotient serves every edge of a source.
  std::vector<double> passed(n);

  result.convergence = std::numeric_limits<double>::max();
  for (std::uint64_t k = 1; k <= config.max_iterations; ++k) {
    double dangling = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double degree = links.out_degree[i];
      if (degree == 0.0) dangling += current[i];
      passed[i] = current[i] / (degree == 0.0 ? 1.0 : degree);
    }
    const double base = teleport + dangling * d / count;
    internal::for_each_node(n, parallel, [&](std::size_t v) {
      double link_sum = 0.0;
      for (std::size_t e = links.in_offsets[v]; e < links.in_offsets[v + 1]; ++e) {
        link_sum += passed[links.in_sources[e]];
      }
      next[v] = std::fma(d, link_sum, base);
    });
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) change += std::fabs(next[i] - current[i]);
    current.swap(next);
    result.iterations = k;
    result.convergence = change;
    if (change < config.tolerance) {
      result.converged = true;
      break;
    }
  }
  result.node_ids = std::move(nodes);
  result.scores = std::move(current);
  return result;
}

Result<PageRankScores> GraphEngine::pagerank(const std::optional<PageRankConfig>& options) const {
  QUORVEL_ASSIGN_OR_RETURN(PageRankList list, pagerank_list(options));
  PageRankScores result;
  for (std::size_t i = 0; i < list.node_ids.size(); ++i)
    result.scores.emplace_hint(result.scores.end(), list.node_ids[i], list.scores[i]);
  result.iterations = list.iterations;
  result.convergence = list.convergence;
  result.converged = list.converged;
  return result;
}

}  // namespace quorvel::graph_engine

// PageRank by power iteration over an in-memory copy of the links, gathered once per call.

#include <algorithm>
#include <cmath>
#include <limits>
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

LinkGraph gather_links(GraphEngine::State& state, const std::vector<std::uint64_t>& nodes,
                       const PageRankConfig& config, bool parallel) {
  const std::size_t n = nodes.size();
  const internal::Positions position = internal::positions_of(nodes);

  // Per node: how many edges it follows, and the positions those edges lead to; an edge to
  // a node outside the list counts in the degree but carries its score nowhere.
  struct Followed {
    std::uint64_t degree = 0;
    std::vector<std::uint32_t> targets;
  };
  std::vector<Followed> followed(n);
  const bool both = config.direction == Direction::Both;
  const bool out = config.direction != Direction::Incoming;
  state.read_links([&](const LinkCache& cache) {
    const EdgeTypeTest type(cache, config.edge_type);
    internal::for_each_node(n, parallel, [&](std::size_t i) {
      const std::uint64_t v = nodes[i];
      // The node's distinct edges ascending by id, as `edges_of` lists them.
      std::vector<std::uint64_t> ids = cache.list(v, out);
      if (both) {
        const std::vector<std::uint64_t>& in = cache.list(v, false);
        ids.insert(ids.end(), in.begin(), in.end());
      }
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      Followed& f = followed[i];
      for (std::uint64_t id : ids) {
        const EdgeLink* edge = cache.edge(id);
        if (edge == nullptr) {
          platform::log::warn("graph_engine", "orphaned edge ID in edge list", {{"edge_id", id}});
          continue;
        }
        if (!type.passes(edge->type)) continue;
        ++f.degree;
        const std::uint64_t w = edge->from == v ? edge->to : edge->from;
        auto found = position.find(w);
        if (found != position.end()) f.targets.push_back(found->second);
      }
    });
    return 0;
  });

  LinkGraph links;
  links.out_degree.resize(n);
  links.in_offsets.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    links.out_degree[i] = static_cast<double>(followed[i].degree);
    for (std::uint32_t w : followed[i].targets) ++links.in_offsets[w + 1];
  }
  for (std::size_t i = 0; i < n; ++i) links.in_offsets[i + 1] += links.in_offsets[i];
  links.in_sources.resize(links.in_offsets[n]);
  std::vector<std::size_t> fill(links.in_offsets.begin(), links.in_offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t w : followed[i].targets)
      links.in_sources[fill[w]++] = static_cast<std::uint32_t>(i);
  }
  return links;
}

}  // namespace

Result<PageRankScores> GraphEngine::pagerank(const std::optional<PageRankConfig>& options) const {
  const PageRankConfig config = options.value_or(PageRankConfig{});
  PageRankScores result;
  std::vector<std::uint64_t> nodes = state_->read_links([](const LinkCache& links) {
    return links.node_ids().value_or(std::vector<std::uint64_t>());
  });
  if (nodes.empty()) nodes = stored_ids(store(), IndexTarget::Node);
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
  for (std::size_t i = 0; i < n; ++i)
    result.scores.emplace_hint(result.scores.end(), nodes[i], current[i]);
  return result;
}

}  // namespace quorvel::graph_engine

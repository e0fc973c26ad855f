// PageRank by power iteration over a ranking snapshot of the adjacency.

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "graph_engine/graph_algorithms.hpp"

namespace quorvel::graph_engine::algorithms {

PageRankList pagerank(std::vector<std::uint64_t> nodes, const internal::RankingSnapshot& links,
                      const PageRankConfig& config, bool parallel) {
  PageRankList result;
  const std::size_t n = nodes.size();
  if (n == 0) {
    result.converged = true;
    return result;
  }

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

}  // namespace quorvel::graph_engine::algorithms

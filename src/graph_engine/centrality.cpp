// Closeness, betweenness and eigenvector centrality over a neighbour snapshot of the
// adjacency.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include "graph_engine/graph_algorithms.hpp"
#include "platform/crypto/siphash.hpp"

namespace quorvel::graph_engine::algorithms {
namespace {

using internal::NeighborSnapshot;

// Dependencies computed in parallel are held until they are added in source order; this
// bounds how many doubles wait at once.
constexpr std::size_t kPendingDependencyBudget = std::size_t{1} << 22;

// Per-thread scratch space of the searches, sized for the whole snapshot once and reset
// after each search over just the nodes it reached, so a search costs what it visits and
// not the size of the graph.
struct SearchSpace {
  static constexpr std::int64_t kUnreached = -1;

  explicit SearchSpace(std::size_t n) : distance(n, kUnreached), sigma(n, 0.0), delta(n, 0.0) {}

  void reset() {
    for (std::uint32_t v : order) {
      distance[v] = kUnreached;
      sigma[v] = 0.0;
      delta[v] = 0.0;
    }
    order.clear();
    found.clear();
  }

  std::vector<std::int64_t> distance;
  std::vector<double> sigma;
  std::vector<double> delta;
  // Nodes in the order they leave the queue: the queue itself, then the visit stack.
  std::vector<std::uint32_t> order;
  // (w, v) for every predecessor v of w, in the order they were found.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> predecessors;
};

class SearchSpaces {
 public:
  explicit SearchSpaces(std::size_t n) : spaces_([n] { return SearchSpace(n); }) {}
  SearchSpace& local() { return spaces_.local(); }

 private:
  oneapi::tbb::enumerable_thread_specific<SearchSpace> spaces_;
};

// Sum of 1 / hops over every node reached from `start` but itself, in visiting order.
double inverse_distance_sum(const NeighborSnapshot& g, std::uint32_t start, SearchSpace& space) {
  space.order.push_back(start);
  space.distance[start] = 0;
  double sum = 0.0;
  for (std::size_t head = 0; head < space.order.size(); ++head) {
    const std::uint32_t v = space.order[head];
    if (v != start) sum += 1.0 / static_cast<double>(space.distance[v]);
    auto [begin, end] = g.neighbors(v);
    for (const std::uint32_t* w = begin; w != end; ++w) {
      if (space.distance[*w] != SearchSpace::kUnreached) continue;
      space.distance[*w] = space.distance[v] + 1;
      space.order.push_back(*w);
    }
  }
  space.reset();
  return sum;
}

// The dependencies on one source of the nodes its search reached, as (position, value);
// every other node depends on it by 0.
using Dependencies = std::vector<std::pair<std::uint32_t, double>>;

// Brandes' accumulation from `source`. A listed-only snapshot keeps the search inside the
// node list.
Dependencies dependencies(const NeighborSnapshot& g, std::uint32_t source, SearchSpace& space) {
  auto& [distance, sigma, delta, order, found, start, predecessors] = space;
  sigma[source] = 1.0;
  distance[source] = 0;
  order.push_back(source);
  for (std::size_t head = 0; head < order.size(); ++head) {
    const std::uint32_t v = order[head];
    auto [begin, end] = g.neighbors(v);
    for (const std::uint32_t* it = begin; it != end; ++it) {
      const std::uint32_t w = *it;
      if (distance[w] < 0) {
        distance[w] = distance[v] + 1;
        order.push_back(w);
      }
      if (distance[w] == distance[v] + 1) {
        sigma[w] += sigma[v];
        found.emplace_back(w, v);
      }
    }
  }

  // Predecessor lists by visit position, each in the order its entries were found. The
  // distance slots are free for the positions: every reached node has been expanded.
  const std::size_t reached = order.size();
  for (std::size_t i = 0; i < reached; ++i) distance[order[i]] = static_cast<std::int64_t>(i);
  start.assign(reached + 1, 0);
  for (const auto& [w, v] : found) ++start[distance[w] + 1];
  for (std::size_t i = 0; i < reached; ++i) start[i + 1] += start[i];
  predecessors.resize(found.size());
  for (const auto& [w, v] : found) predecessors[start[distance[w]]++] = v;
  // `start[i]` now ends list i; the list begins where list i - 1 ends.

  for (std::size_t i = reached; i-- > 0;) {
    const std::uint32_t w = order[i];
    if (!(sigma[w] > 0.0)) continue;
    for (std::size_t p = i == 0 ? 0 : start[i - 1]; p < start[i]; ++p) {
      const std::uint32_t v = predecessors[p];
      delta[v] += (sigma[v] / sigma[w]) * (1.0 + delta[w]);
    }
  }
  Dependencies out;
  out.reserve(reached);
  for (std::uint32_t v : order) out.emplace_back(v, delta[v]);
  space.reset();
  return out;
}

// ceil(ratio * n) as a count: 0 for a negative or NaN product, the largest count above it.
std::uint64_t sample_size(double ratio, std::size_t n) {
  const double wanted = std::ceil(ratio * static_cast<double>(n));
  if (!(wanted > 0.0)) return 0;
  if (wanted >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(wanted);
}

// The list positions searched from: a prefix of the positions shuffled from a seed that
// depends on the ratio alone, so a ratio always picks the same sources from a list.
std::vector<std::uint32_t> sample_sources(double ratio, std::size_t n, std::uint64_t k) {
  std::vector<std::uint32_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::uint32_t>(i);
  platform::SipHasher13 hasher;
  hasher.write_u64_le(std::bit_cast<std::uint64_t>(ratio));
  internal::seeded_shuffle(positions, hasher.finish());
  positions.resize(k);
  return positions;
}

}  // namespace

std::vector<double> dependencies_on(const NeighborSnapshot& graph, std::uint32_t source) {
  SearchSpace space(graph.size());
  std::vector<double> delta(graph.size(), 0.0);
  for (const auto& [v, value] : dependencies(graph, source, space)) delta[v] = value;
  return delta;
}

CentralityList closeness(const NeighborSnapshot& g, bool parallel) {
  CentralityList result;
  result.centrality_type = CentralityType::Closeness;
  const std::size_t n = g.listed;
  if (n == 0) return result;
  const double divisor = n == 1 ? 1.0 : static_cast<double>(n - 1);
  std::vector<double> scores(n);
  SearchSpaces spaces(g.size());
  internal::for_each_node(
      n, parallel,
      [&](std::size_t v) {
        scores[v] =
            inverse_distance_sum(g, static_cast<std::uint32_t>(v), spaces.local()) / divisor;
      },
      /*grain=*/1);
  result.node_ids.assign(g.ids.begin(), g.ids.begin() + static_cast<std::ptrdiff_t>(n));
  result.scores = std::move(scores);
  return result;
}

CentralityList betweenness(const NeighborSnapshot& g, double sampling_ratio, bool parallel) {
  CentralityList result;
  result.centrality_type = CentralityType::Betweenness;
  const std::size_t n = g.listed;
  if (n == 0) return result;

  const double ratio = sampling_ratio;
  const std::uint64_t k = sample_size(ratio, n);
  std::vector<std::uint32_t> sources;
  if (ratio < 1.0 && k < n) {
    sources = sample_sources(ratio, n, k);
  } else {
    sources.resize(n);
    for (std::size_t i = 0; i < n; ++i) sources[i] = static_cast<std::uint32_t>(i);
  }

  std::vector<double> scores(n, 0.0);
  SearchSpaces spaces(g.size());
  // Sources are searched a block at a time and their dependencies added in source order,
  // so the sums are the sequential ones whatever the pool does.
  const std::size_t block =
      parallel ? std::max<std::size_t>(1, kPendingDependencyBudget / n) : std::size_t{1};
  for (std::size_t first = 0; first < sources.size(); first += block) {
    const std::size_t count = std::min(block, sources.size() - first);
    std::vector<Dependencies> pending(count);
    internal::for_each_node(
        count, parallel && count > 1,
        [&](std::size_t j) { pending[j] = dependencies(g, sources[first + j], spaces.local()); },
        /*grain=*/1);
    // A node the search did not reach depends on the source by 0, which adds nothing.
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t s = sources[first + j];
      for (const auto& [v, value] : pending[j]) {
        if (v != s) scores[v] += value;
      }
    }
  }

  // With no source searched there is nothing to scale; N / 0 would turn the zeros to NaN.
  if (ratio < 1.0 && k > 0) {
    const double factor = static_cast<double>(n) / static_cast<double>(k);
    for (double& score : scores) score *= factor;
  }
  for (double& score : scores) score *= 0.5;
  result.node_ids = g.ids;
  result.scores = std::move(scores);
  result.sample_count = sources.size();
  return result;
}

CentralityList eigenvector(const NeighborSnapshot& g, const CentralityConfig& config,
                           bool parallel) {
  CentralityList result;
  result.centrality_type = CentralityType::Eigenvector;
  const std::size_t n = g.listed;
  if (n == 0) return result;

  std::vector<double> current(n, 1.0 / static_cast<double>(n));
  std::vector<double> next(n);
  result.iterations = 0;
  result.converged = false;
  for (std::uint64_t k = 1; k <= config.max_iterations; ++k) {
    internal::for_each_node(n, parallel, [&](std::size_t v) {
      double raw = 0.0;
      auto [begin, end] = g.neighbors(v);
      for (const std::uint32_t* w = begin; w != end; ++w) raw += current[*w];
      next[v] = raw;
    });
    double squares = 0.0;
    for (double raw : next) squares += raw * raw;
    const double norm = squares > 0.0 ? std::sqrt(squares) : 1.0;
    double change = 0.0;
    for (std::size_t v = 0; v < n; ++v) {
      next[v] /= norm;
      change += std::fabs(next[v] - current[v]);
    }
    current.swap(next);
    result.iterations = k;
    if (change < config.tolerance) {
      result.converged = true;
      break;
    }
  }
  result.node_ids = g.ids;
  result.scores = std::move(current);
  return result;
}

}  // namespace quorvel::graph_engine::algorithms

// Louvain-style local moving and label propagation. Both visit nodes in seeded orders and
// break ties towards the smallest community id, so a graph and its options always give the
// same split.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "graph_engine/graph_algorithms.hpp"

namespace quorvel::graph_engine::algorithms {
namespace {

using internal::WeightedSnapshot;

constexpr std::uint32_t kNone = ~std::uint32_t{0};

// Fills the node and community ids, `members` and `community_count` from the community of
// each listed node, given as a list position.
void fill_split(CommunityList& result, const std::vector<std::uint64_t>& ids,
                const std::vector<std::uint32_t>& community) {
  result.node_ids.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(community.size()));
  result.community_ids.resize(community.size());
  for (std::size_t i = 0; i < community.size(); ++i) {
    const std::uint64_t named = ids[community[i]];
    result.community_ids[i] = named;
    result.members[named].push_back(ids[i]);
  }
  result.community_count = result.members.size();
}

std::vector<std::uint32_t> own_positions(std::size_t n) {
  std::vector<std::uint32_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::uint32_t>(i);
  return positions;
}

// Sums per community of one node's links, gathered in a dense array and read back in
// ascending community position (= ascending community id), so ties resolve the same way
// on every run.
class CommunityTally {
 public:
  explicit CommunityTally(std::size_t n) : total_(n, 0.0), seen_(n, false) {}

  void add(std::uint32_t community, double weight) {
    if (!seen_[community]) {
      seen_[community] = true;
      touched_.push_back(community);
    }
    total_[community] += weight;
  }
  bool empty() const { return touched_.empty(); }
  double total(std::uint32_t community) const { return total_[community]; }
  // The touched communities, ascending; call once per node, before `clear`.
  const std::vector<std::uint32_t>& sorted() {
    std::sort(touched_.begin(), touched_.end());
    return touched_;
  }
  void clear() {
    for (std::uint32_t c : touched_) {
      total_[c] = 0.0;
      seen_[c] = false;
    }
    touched_.clear();
  }

 private:
  std::vector<double> total_;
  std::vector<bool> seen_;
  std::vector<std::uint32_t> touched_;
};

// Pairs joined by weight inside one community, less what their degrees predict, over 2m.
// A position outside the list is a community of its own.
double modularity(const WeightedSnapshot& g, const std::vector<std::uint32_t>& community) {
  const std::size_t total = g.ids.size();
  std::vector<double> degree(total, 0.0);
  for (std::size_t i = 0; i < total; ++i) {
    for (std::size_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) degree[i] += g.weight[e];
  }
  auto community_of = [&](std::uint32_t i) { return i < g.listed ? community[i] : i; };
  const double two_m = 2.0 * static_cast<double>(g.kept_edges);
  double sum = 0.0;
  for (std::uint32_t i = 0; i < total; ++i) {
    for (std::size_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
      const std::uint32_t j = g.neighbor[e];
      if (community_of(j) != community_of(i)) continue;
      sum += g.weight[e] - (degree[j] * degree[i]) / two_m;
    }
  }
  return sum / two_m;
}

}  // namespace

CommunityList louvain(const WeightedSnapshot& g, const CommunityConfig& config) {
  CommunityList result;
  const std::size_t n = g.listed;
  if (n == 0) return result;

  std::vector<std::uint32_t> community = own_positions(n);
  if (g.kept_edges == 0) {
    fill_split(result, g.ids, community);
    result.modularity = 0.0;
    result.passes = 0;
    return result;
  }

  const std::uint64_t seed = config.seed.value_or(internal::kDefaultCommunitySeed);
  CommunityTally tally(n);
  std::uint64_t passes = 0;
  for (std::uint64_t p = 1; p <= config.max_passes; ++p) {
    passes = p;
    std::vector<std::uint32_t> order = own_positions(n);
    internal::seeded_shuffle(order, seed + (p - 1));
    bool moved = false;
    for (std::uint32_t v : order) {
      for (std::size_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
        const std::uint32_t u = g.neighbor[e];
        if (u < n) tally.add(community[u], g.weight[e]);
      }
      if (tally.empty()) continue;
      const std::uint32_t own = community[v];
      const double own_weight = tally.total(own);
      std::uint32_t best = own;
      double best_gain = 0.0;
      for (std::uint32_t c : tally.sorted()) {
        if (c == own) continue;
        const double gain = (tally.total(c) - own_weight) * config.resolution;
        if (gain > best_gain) {
          best = c;
          best_gain = gain;
        }
      }
      tally.clear();
      if (best != own) {
        community[v] = best;
        moved = true;
      }
    }
    if (!moved) break;
  }

  fill_split(result, g.ids, community);
  result.modularity = modularity(g, community);
  result.passes = passes;
  return result;
}

CommunityList label_propagation(const internal::NeighborSnapshot& g,
                                const CommunityConfig& config) {
  CommunityList result;
  const std::size_t n = g.listed;
  if (n == 0) return result;

  std::vector<std::uint32_t> label = own_positions(n);
  std::vector<std::uint32_t> order = own_positions(n);
  internal::seeded_shuffle(order, config.seed.value_or(internal::kDefaultCommunitySeed));
  CommunityTally tally(n);
  std::uint64_t iterations = 0;
  for (std::uint64_t p = 1; p <= config.max_iterations; ++p) {
    iterations = p;
    bool changed = false;
    for (std::uint32_t v : order) {
      auto [begin, end] = g.neighbors(v);
      if (begin == end) continue;
      for (const std::uint32_t* u = begin; u != end; ++u) tally.add(label[*u], 1.0);
      std::uint32_t best = kNone;
      for (std::uint32_t l : tally.sorted()) {
        if (best == kNone || tally.total(l) > tally.total(best)) best = l;
      }
      tally.clear();
      if (best != label[v]) {
        label[v] = best;
        changed = true;
      }
    }
    if (!changed) break;
  }

  fill_split(result, g.ids, label);
  result.iterations = iterations;
  return result;
}

}  // namespace quorvel::graph_engine::algorithms

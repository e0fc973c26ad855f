// The engine's algorithm operations: each takes the node list and the snapshot its algorithm
// reads from the adjacency, then runs the algorithm (graph_algorithms.hpp) on them; the map
// forms are the list forms turned into maps.

#include <algorithm>
#include <deque>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_algorithms.hpp"
#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

using internal::NeighborSnapshot;

// Runs over the scores, so `ids` may be longer than them, which `brandes_single_source` uses to
// leave off its added source. The hint at the end makes insertion cheap for ascending ids; other
// orders still give a correct map.
ScoreMap to_score_map(const std::vector<std::uint64_t>& ids, const std::vector<double>& scores) {
  ScoreMap out;
  for (std::size_t i = 0; i < scores.size(); ++i) out.emplace_hint(out.end(), ids[i], scores[i]);
  return out;
}

// Hands an error on unchanged. The optional fields are copied as they are, so what an algorithm
// left absent stays absent in the map form.
Result<CentralityScores> as_scores(Result<CentralityList> list) {
  if (!list) return platform::fail(std::move(list.error()));
  CentralityScores result;
  result.scores = to_score_map(list->node_ids, list->scores);
  result.centrality_type = list->centrality_type;
  result.iterations = list->iterations;
  result.converged = list->converged;
  result.sample_count = list->sample_count;
  return result;
}

// The same conversion for communities: an error passes through, the two parallel lists become one
// map, and `members` is moved because the list is not needed afterwards.
Result<CommunityResult> as_split(Result<CommunityList> list) {
  if (!list) return platform::fail(std::move(list.error()));
  CommunityResult result;
  for (std::size_t i = 0; i < list->node_ids.size(); ++i)
    result.communities.emplace_hint(result.communities.end(), list->node_ids[i],
                                    list->community_ids[i]);
  result.members = std::move(list->members);
  result.community_count = list->community_count;
  result.modularity = list->modularity;
  result.passes = list->passes;
  result.iterations = list->iterations;
  return result;
}

}  // namespace

Result<PageRankList> GraphEngine::pagerank_list(
    const std::optional<PageRankConfig>& options) const {
  const PageRankConfig config = options.value_or(PageRankConfig{});
  // The node list is read once and used for both the links and the scores, so their indexes agree.
  std::vector<std::uint64_t> nodes = internal::node_ids(*state_);
  const bool parallel = internal::parallel_for_size(*this, nodes.size());
  // Takes `nodes` before the return statement moves it away; the two steps cannot be swapped.
  const internal::RankingSnapshot links =
      internal::read_ranking(state_->adjacency, nodes, config, parallel);
  return algorithms::pagerank(std::move(nodes), links, config, parallel);
}

Result<PageRankScores> GraphEngine::pagerank(const std::optional<PageRankConfig>& options) const {
  // Leaves with the error if the list form failed; the rest only repacks its answer.
  QUORVEL_ASSIGN_OR_RETURN(PageRankList list, pagerank_list(options));
  PageRankScores result;
  result.scores = to_score_map(list.node_ids, list.scores);
  result.iterations = list.iterations;
  result.convergence = list.convergence;
  result.converged = list.converged;
  return result;
}

Result<CentralityList> GraphEngine::centrality_list(
    CentralityType type, const std::optional<CentralityConfig>& options) const {
  const CentralityConfig config = options.value_or(CentralityConfig{});
  std::vector<std::uint64_t> nodes = internal::node_ids(*state_);
  // Must come before the snapshot, which takes the node list by move.
  const bool parallel = internal::parallel_for_size(*this, nodes.size());
  // Closeness follows neighbours that are not listed; the others keep to the list.
  const NeighborSnapshot graph =
      internal::read_neighbors(state_->adjacency, std::move(nodes), config.edge_type,
                               config.direction, type == CentralityType::Closeness, parallel);
  switch (type) {
    case CentralityType::Closeness:
      return algorithms::closeness(graph, parallel);
    case CentralityType::Betweenness:
      return algorithms::betweenness(graph, config.sampling_ratio, parallel);
    case CentralityType::Eigenvector:
      // Leaves the switch for the return below it, so the function ends with a return whatever the
      // type.
      break;
  }
  return algorithms::eigenvector(graph, config, parallel);
}

Result<CentralityScores> GraphEngine::closeness_centrality(
    const std::optional<CentralityConfig>& options) const {
  return as_scores(centrality_list(CentralityType::Closeness, options));
}

Result<CentralityScores> GraphEngine::betweenness_centrality(
    const std::optional<CentralityConfig>& options) const {
  return as_scores(centrality_list(CentralityType::Betweenness, options));
}

Result<CentralityScores> GraphEngine::eigenvector_centrality(
    const std::optional<CentralityConfig>& options) const {
  return as_scores(centrality_list(CentralityType::Eigenvector, options));
}

std::map<std::uint64_t, std::uint64_t> GraphEngine::algo_bfs_distances(
    std::uint64_t start, Direction direction, std::optional<std::string_view> edge_type) const {
  // Doubles as the visited set. The start is in the answer at 0 even when it has no neighbours.
  std::map<std::uint64_t, std::uint64_t> hops = {{start, 0}};
  std::deque<std::uint64_t> queue = {start};
  while (!queue.empty()) {
    const std::uint64_t v = queue.front();
    queue.pop_front();
    const std::uint64_t next = hops[v] + 1;
    // Reads the neighbours node by node instead of from a snapshot, so ids without a node record
    // are walked through as well.
    for (std::uint64_t w : get_neighbor_ids_filtered(v, edge_type, direction, nullptr)) {
      // The insertion succeeds only the first time an id is met. The queue hands out nodes by
      // rising distance, so that first distance is the shortest and no node is queued twice.
      if (hops.emplace(w, next).second) queue.push_back(w);
    }
  }
  return hops;
}

ScoreMap GraphEngine::brandes_single_source(std::uint64_t source,
                                            const std::vector<std::uint64_t>& node_ids,
                                            Direction direction,
                                            std::optional<std::string_view> edge_type) const {
  // A source outside the list still starts the search; listing it after the others
  // changes no dependency of theirs, since no shortest path returns to it.
  std::vector<std::uint64_t> ids;
  absl::flat_hash_set<std::uint64_t> seen;
  for (std::uint64_t id : node_ids) {
    // Repeated ids are dropped, keeping the first, so each node has one index in the snapshot.
    if (seen.insert(id).second) ids.push_back(id);
  }
  // Counted before the source may be appended; the cut below relies on it.
  const std::size_t listed = ids.size();
  if (!seen.contains(source)) ids.push_back(source);
  // The search cannot miss, since the source was in the list or has just been added.
  const auto at =
      static_cast<std::uint32_t>(std::find(ids.begin(), ids.end(), source) - ids.begin());
  // Neighbours outside `ids` are left out, so paths run only through the given nodes and the
  // source.
  const NeighborSnapshot graph = internal::read_neighbors(
      state_->adjacency, ids, edge_type, direction, /*follow_unlisted=*/false,
      internal::parallel_for_size(*this, listed));
  std::vector<double> delta = algorithms::dependencies_on(graph, at);
  // Removes the entry of an appended source. For the list {2, 4} and source 1 the ids are {2, 4,
  // 1}, three values come back and the last is cut; a listed source loses nothing.
  delta.resize(listed);
  return to_score_map(ids, delta);
}

Result<CommunityList> GraphEngine::louvain_list(
    const std::optional<CommunityConfig>& options) const {
  const CommunityConfig config = options.value_or(CommunityConfig{});
  std::vector<std::uint64_t> nodes = internal::node_ids(*state_);
  // An empty graph answers with modularity and passes absent, unlike a graph that has nodes but no
  // edges, which reports 0 for both.
  if (nodes.empty()) return CommunityList{};
  return algorithms::louvain(
      internal::read_weights(state_->adjacency, std::move(nodes), config.edge_type), config);
}

Result<CommunityList> GraphEngine::label_propagation_list(
    const std::optional<CommunityConfig>& options) const {
  const CommunityConfig config = options.value_or(CommunityConfig{});
  std::vector<std::uint64_t> nodes = internal::node_ids(*state_);
  // Applies to reading the snapshot only; the propagation itself is not given the flag.
  const bool parallel = internal::parallel_for_size(*this, nodes.size());
  // There is no early return for an empty graph here: the algorithm gets an empty snapshot.
  return algorithms::label_propagation(
      internal::read_neighbors(state_->adjacency, std::move(nodes), config.edge_type,
                               config.direction, /*follow_unlisted=*/false, parallel),
      config);
}

Result<CommunityResult> GraphEngine::louvain_communities(
    const std::optional<CommunityConfig>& config) const {
  return as_split(louvain_list(config));
}

Result<CommunityResult> GraphEngine::label_propagation(
    const std::optional<CommunityConfig>& config) const {
  return as_split(label_propagation_list(config));
}

}  // namespace quorvel::graph_engine

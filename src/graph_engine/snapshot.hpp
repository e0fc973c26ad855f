#pragma once

// Read snapshots of the adjacency for the graph algorithms. Each holds what one kind of
// algorithm reads of the graph, copied out of the adjacency in one hold of its lock and
// laid out for the algorithm's loops: nodes as positions in a node list, links as flat arrays.
// The algorithms (graph_algorithms.hpp) are free functions over these snapshots; they never
// touch the adjacency, so the graph may change while they run. Also here: what the
// algorithms share besides (the node listing they start from, the seeded shuffle that fixes
// their visiting orders, the switch between the shared pool and the calling thread). Internal
// to the graph engine's sources.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/task_arena.h>

#include "graph_engine/adjacency.hpp"
#include "graph_engine/algorithms.hpp"
#include "graph_engine/graph_engine.hpp"
#include "platform/parallel.hpp"

namespace quorvel::graph_engine::internal {

inline constexpr std::uint64_t kDefaultCommunitySeed = 42;

// Shuffles `items` in place by the engine's one generator, starting at `state`: for i from
// n down to 2, state = state * 6364136223846793005 + 1 (mod 2^64), swap(i - 1, state mod i).
template <typename T>
void seeded_shuffle(std::vector<T>& items, std::uint64_t state) {
  for (std::size_t i = items.size(); i >= 2; --i) {
    state = state * 6364136223846793005ULL + 1;
    std::swap(items[i - 1], items[state % i]);
  }
}

// Id -> position in `ids`, for ids that are distinct.
using Positions = absl::flat_hash_map<std::uint64_t, std::uint32_t>;
Positions positions_of(const std::vector<std::uint64_t>& ids);

// Id -> position of its first occurrence in a list of ids, as `positions_of` answers. Ids are
// handed out by a counter, so they nearly always fill a range not much wider than the list,
// which a plain table covers at a fraction of a hash lookup's cost; scattered ids fall back
// to the hash map.
class NodePositions {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  explicit NodePositions(const std::vector<std::uint64_t>& ids);

  std::uint32_t find(std::uint64_t id) const {
    if (dense_) {
      const std::uint64_t at = id - first_;  // ids below the first wrap past the table
      return at < table_.size() ? table_[at] : kNone;
    }
    auto found = hashed_.find(id);
    return found == hashed_.end() ? kNone : found->second;
  }

 private:
  bool dense_ = true;
  std::uint64_t first_ = 0;
  std::vector<std::uint32_t> table_;
  Positions hashed_;
};

// How far ahead of the node being read its successors' adjacency lists are asked for: the
// lists lie scattered over the heap, and a walk that waits for each in turn spends most of
// its time waiting.
inline constexpr std::size_t kLookAhead = 8;

// Calls `body(i)` for every i below n: on the shared pool when `parallel`, else in order
// on the calling thread. Bodies write only their own slot of index-addressed output. A
// body that runs a whole search is worth a task of its own (`grain` 1); cheap bodies are
// batched. The calling thread waits in isolation: while it holds the adjacency's lock (shared,
// or exclusive after reading the records) it must not pick up unrelated work of the pool, which
// could wait for that lock.
inline constexpr std::size_t kCheapGrain = 64;
template <typename Body>
void for_each_node(std::size_t n, bool parallel, Body&& body, std::size_t grain = kCheapGrain) {
  if (parallel) {
    platform::parallel::arena().execute([&] {
      oneapi::tbb::this_task_arena::isolate([&] {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                                      body(i);
                                  });
      });
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
}

// Whether a list of `n` nodes is worked on the shared pool.
inline bool parallel_for_size(const GraphEngine& engine, std::size_t n) {
  return n >= engine.limits().algorithm_parallel_threshold;
}

// The ids of the stored nodes ascending: every algorithm's node list.
std::vector<std::uint64_t> node_ids(const GraphEngine::State& state);

// The neighbours of a set of nodes as the algorithms' neighbour rule (`Follow::Along`) finds
// them over the edges of a type, held as compact index lists. Index i < `listed` is the i-th id
// of the node list; indices from `listed` on are ids met as neighbours that the list does not
// hold (only when the snapshot was asked to follow them). Each node's neighbours are ascending
// by id, which fixes the order of every sum taken over them.
struct NeighborSnapshot {
  std::vector<std::uint64_t> ids;
  std::size_t listed = 0;
  std::vector<std::size_t> offsets;  // ids.size() + 1 entries
  std::vector<std::uint32_t> targets;

  std::size_t size() const { return ids.size(); }
  std::pair<const std::uint32_t*, const std::uint32_t*> neighbors(std::size_t i) const {
    return {targets.data() + offsets[i], targets.data() + offsets[i + 1]};
  }
};

// Reads the neighbours of every id of `node_ids` (distinct ids). With `follow_unlisted` every
// id met is added and read in turn until none is new; without it, neighbours outside the list
// are dropped.
NeighborSnapshot read_neighbors(const Adjacency& adjacency, std::vector<std::uint64_t> node_ids,
                                std::optional<std::string_view> edge_type, Direction direction,
                                bool follow_unlisted, bool parallel);

// What PageRank reads: for each listed node, how many of its distinct edges it passes score
// along (edges of the type in the direction's lists, by the `Follow::OtherEnd` rule, those to
// unlisted nodes included), and for each node the positions of the nodes passing to it, one per
// edge, in the order the edges were met (source position first, then the source's edges by id).
struct RankingSnapshot {
  std::vector<double> out_degree;
  std::vector<std::size_t> in_offsets;
  std::vector<std::uint32_t> in_sources;
};

RankingSnapshot read_ranking(const Adjacency& adjacency, const std::vector<std::uint64_t>& nodes,
                             const PageRankConfig& config, bool parallel);

// What Louvain reads: edge weights between nodes as rows of (neighbour position, weight), from
// every readable edge of the type in ascending id, 1.0 from its `from` to its `to` and back when
// undirected. Positions below `listed` are the node list; later ones are endpoints without a
// node record, in the order met.
struct WeightedSnapshot {
  std::vector<std::uint64_t> ids;
  std::size_t listed = 0;
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> neighbor;
  std::vector<double> weight;
  std::uint64_t kept_edges = 0;
};

WeightedSnapshot read_weights(const Adjacency& adjacency, std::vector<std::uint64_t> nodes,
                              std::optional<std::string_view> edge_type);

}  // namespace quorvel::graph_engine::internal

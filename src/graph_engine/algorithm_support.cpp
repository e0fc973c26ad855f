/*
 * Turns the adjacency into the index-based neighbour graph that the algorithms run on. Node ids
 * are mapped to their places in a list, by table or by hash, and the snapshot is then built in two
 * stages: distinct neighbour ids are collected while the adjacency is being read, and afterwards
 * translated to indexes and packed behind offsets. The translation has to come second, because
 * following unlisted neighbours can still add nodes during the first stage.
 */
#include "graph_engine/algorithm_support.hpp"

#include <algorithm>

#include "graph_engine/engine_state.hpp"

namespace quorvel::graph_engine {
namespace internal {
namespace {

// The adjacency lists a snapshot reads of one node.
struct NodeLists {
  // A side the direction does not ask for stays empty and adds nothing.
  ListedEdges out;
  ListedEdges in;
};

// Writes to `to` the ids `get_neighbor_ids_filtered` reaches over one list of `node`:
// the far end of every edge of the type that the node and another node share, when the
// walk goes along it (or the edge is undirected). Answers how many were written.
std::size_t reach(const ListedEdges& list, bool outgoing, std::uint64_t node,
                  const EdgeTypeTest& type, std::uint64_t* to) {
  std::size_t written = 0;
  for (const EdgeEnd& end : list.ends) {
    // Skipping ends at the node itself keeps self-loops out, so a node is not its own neighbour.
    if (end.away || end.node == node || !type.passes(end.type)) continue;
    // A directed edge counts in the outgoing list only if it leaves the node, and in the incoming
    // list only if it does not.
    if (end.directed && end.leaves != outgoing) continue;
    // `to` needs room for as many ids as the list has ends.
    to[written++] = end.node;
  }
  return written;
}

}  // namespace

Positions positions_of(const std::vector<std::uint64_t>& ids) {
  Positions positions;
  positions.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // `emplace` keeps the first place of a repeated id: {7, 9, 7} maps 7 to 0. Places must fit 32
    // bits.
    positions.emplace(ids[i], static_cast<std::uint32_t>(i));
  }
  return positions;
}

NodePositions::NodePositions(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
  first_ = *low;
  const std::uint64_t span = *high - first_;
  // A table is used while it needs at most about four slots per id, else a hash map. With 100 ids
  // a span of 403 gives 403 / 4 = 100 and a table; 404 gives 101 and the hash. Dividing the span
  // avoids overflow from multiplying.
  if (span / 4 > ids.size()) {
    dense_ = false;
    hashed_ = positions_of(ids);
    return;
  }
  table_.assign(static_cast<std::size_t>(span) + 1, kNone);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::uint32_t& slot = table_[ids[i] - first_];
    // The first place wins, as in `positions_of`, so both forms answer alike for repeated ids.
    if (slot == kNone) slot = static_cast<std::uint32_t>(i);
  }
}

std::vector<std::uint64_t> node_ids(GraphEngine::State& state) {
  std::vector<std::uint64_t> ids = state.adjacency.read([](const AdjacencyGraph& links) {
    return links.node_ids().value_or(std::vector<std::uint64_t>());
  });
  // An adjacency with no answer and one with no nodes look the same here; both fall back to the
  // store's records.
  if (ids.empty()) ids = stored_ids(state.store, IndexTarget::Node);
  return ids;
}

NeighborSnapshot read_neighbors(GraphEngine::State& state, std::vector<std::uint64_t> node_ids,
                                std::optional<std::string_view> edge_type, Direction direction,
                                bool follow_unlisted, bool parallel) {
  NeighborSnapshot g;
  // Taken before the move below empties the argument.
  g.listed = node_ids.size();
  g.ids = std::move(node_ids);
  const NodePositions listed(g.ids);
  Positions added;  // ids met as neighbours that the list does not hold, when followed
  auto position = [&](std::uint64_t id) {
    const std::uint32_t at = listed.find(id);
    // Until a neighbour has been added, the hash lookup is skipped.
    if (at != NodePositions::kNone || added.empty()) return at;
    auto found = added.find(id);
    return found == added.end() ? NodePositions::kNone : found->second;
  };

  // Each node's distinct neighbour ids ascending, node after node.
  std::vector<std::uint64_t> found;
  std::vector<std::size_t> found_start(1, 0);
  const bool out = direction != Direction::Incoming;
  const bool in = direction != Direction::Outgoing;
  state.adjacency.read([&](const AdjacencyGraph& cache) {
    const EdgeTypeTest type(cache, edge_type);
    // Waves: the listed nodes, then the nodes the previous wave met first.
    std::size_t read = 0;
    while (read < g.ids.size()) {
      // Fixed before the merge below appends to `g.ids`, so added nodes wait for the next wave.
      // Without following there is one wave.
      const std::size_t wave = g.ids.size() - read;
      std::vector<NodeLists> lists(wave);
      std::vector<std::size_t> bound(wave + 1, 0);
      // The running sum of list sizes gives each node its own slice of `reached`, so the parallel
      // loop can write without locks.
      for (std::size_t k = 0; k < wave; ++k) {
        if (k + kLookAhead < wave) cache.prefetch(g.ids[read + k + kLookAhead]);
        if (out) lists[k].out = cache.listed(g.ids[read + k], true);
        if (in) lists[k].in = cache.listed(g.ids[read + k], false);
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
        std::uint64_t* end = begin + reach(lists[k].out, true, node, type, begin);
        end += reach(lists[k].in, false, node, type, end);
        // Sorting and dropping repeats makes a neighbour met through parallel edges, or through
        // both lists, count once.
        std::sort(begin, end);
        count[k] = static_cast<std::size_t>(std::unique(begin, end) - begin);
      });
      // Merged in sequence, so added nodes get the same indexes however the parallel loop was
      // scheduled.
      for (std::size_t k = 0; k < wave; ++k) {
        const std::size_t from = found.size();
        found.insert(found.end(), reached.begin() + static_cast<std::ptrdiff_t>(bound[k]),
                     reached.begin() + static_cast<std::ptrdiff_t>(bound[k] + count[k]));
        found_start.push_back(found.size());
        if (!follow_unlisted) continue;
        for (std::size_t j = from; j < found.size(); ++j) {
          if (position(found[j]) != NodePositions::kNone) continue;
          // The index is the size before the append, so these two lines must keep their order.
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
  // The kept counts become offsets: counts 2, 0, 1 give 0, 2, 2, 3. Each node then fills its own
  // range, again in parallel.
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

}  // namespace internal

// Replaces the whole set, so a caller changing one limit starts from a copy of the current ones.
void GraphEngine::TEST_set_limits(const GraphEngineLimits& limits) { state_->limits = limits; }

}  // namespace quorvel::graph_engine

#include "graph_engine/algorithm_support.hpp"

#include <algorithm>

#include "graph_engine/engine_state.hpp"

namespace quorvel::graph_engine {
namespace internal {

Positions positions_of(const std::vector<std::uint64_t>& ids) {
  Positions positions;
  positions.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    positions.emplace(ids[i], static_cast<std::uint32_t>(i));
  }
  return positions;
}

NeighborSnapshot read_neighbors(const GraphEngine& engine, std::vector<std::uint64_t> node_ids,
                                std::optional<std::string_view> edge_type, Direction direction,
                                bool follow_unlisted, bool parallel) {
  NeighborSnapshot g;
  g.listed = node_ids.size();
  g.ids = std::move(node_ids);
  Positions index = positions_of(g.ids);

  // Adjacency reads dominate the cost, so each wave of nodes is read on the pool into
  // index-addressed slots; indices are then assigned on this thread in slot order.
  std::vector<std::vector<std::uint64_t>> lists;
  std::size_t read = 0;
  while (read < g.ids.size()) {
    std::size_t wave = g.ids.size() - read;
    lists.resize(g.ids.size());
    for_each_node(wave, parallel, [&](std::size_t k) {
      std::vector<std::uint64_t> ids =
          engine.get_neighbor_ids_filtered(g.ids[read + k], edge_type, direction, nullptr);
      std::sort(ids.begin(), ids.end());
      lists[read + k] = std::move(ids);
    });
    std::size_t end = g.ids.size();
    for (std::size_t i = read; i < end; ++i) {
      for (std::uint64_t id : lists[i]) {
        if (!follow_unlisted || index.contains(id)) continue;
        index.emplace(id, static_cast<std::uint32_t>(g.ids.size()));
        g.ids.push_back(id);
      }
    }
    read = end;
  }

  g.offsets.assign(g.ids.size() + 1, 0);
  for (std::size_t i = 0; i < g.ids.size(); ++i) {
    std::size_t kept = 0;
    for (std::uint64_t id : lists[i]) kept += index.contains(id) ? 1 : 0;
    g.offsets[i + 1] = g.offsets[i] + kept;
  }
  g.targets.resize(g.offsets.back());
  for_each_node(g.ids.size(), parallel, [&](std::size_t i) {
    std::size_t at = g.offsets[i];
    for (std::uint64_t id : lists[i]) {
      auto found = index.find(id);
      if (found != index.end()) g.targets[at++] = found->second;
    }
  });
  return g;
}

}  // namespace internal

void GraphEngine::TEST_set_limits(const GraphEngineLimits& limits) { state_->limits = limits; }

}  // namespace quorvel::graph_engine

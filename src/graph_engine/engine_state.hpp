#pragma once

// The state one engine's handles share. Internal to the graph engine's sources.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {

struct GraphEngine::State {
  static constexpr std::size_t kAdjacencyStripes = 64;

  explicit State(tensor_store::TensorStore s) : store(std::move(s)) {}

  // Adjacency records are changed by read, change and write; one stripe per record key
  // keeps two such changes of one record from overwriting each other.
  std::mutex& adjacency_lock(std::string_view key) {
    return adjacency_locks[std::hash<std::string_view>{}(key) % kAdjacencyStripes];
  }

  tensor_store::TensorStore store;
  std::atomic<std::uint64_t> node_id_counter{0};
  std::atomic<std::uint64_t> edge_id_counter{0};
  std::atomic<bool> label_index_initialized{false};
  std::atomic<bool> edge_type_index_initialized{false};
  GraphEngineLimits limits;
  std::array<std::mutex, kAdjacencyStripes> adjacency_locks;
};

}  // namespace quorvel::graph_engine

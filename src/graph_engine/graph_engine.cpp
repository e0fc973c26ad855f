#include "graph_engine/graph_engine.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "graph_engine/engine_state.hpp"
#include "platform/clock.hpp"

namespace quorvel::graph_engine {
namespace {

constexpr std::string_view kIndexMarkerPrefix = "_graph_idx:";
constexpr std::string_view kNodeTargetWord = "node";
constexpr std::string_view kEdgeTargetWord = "edge";
constexpr std::string_view kLabelIndexProperty = "_label";
constexpr std::string_view kEdgeTypeIndexProperty = "_edge_type";
constexpr std::string_view kNodeIdSpace = "node";
constexpr std::string_view kEdgeIdSpace = "edge";

std::uint64_t largest_node_id(const tensor_store::TensorStore& store) {
  std::uint64_t largest = 0;
  for (const std::string& key : store.scan(kNodePrefix)) {
    if (key.find(kOutSuffix) != std::string::npos || key.find(kInSuffix) != std::string::npos) {
      continue;
    }
    if (auto id = parse_id(std::string_view(key).substr(kNodePrefix.size()))) {
      largest = std::max(largest, *id);
    }
  }
  return largest;
}

// Edge ids are read from the text after the last ":", so keys under the edge prefix that
// carry a suffix of their own still count by their id.
std::uint64_t largest_edge_id(const tensor_store::TensorStore& store) {
  std::uint64_t largest = 0;
  for (const std::string& key : store.scan(kEdgePrefix)) {
    std::string_view rest = std::string_view(key).substr(kEdgePrefix.size());
    if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
      rest.remove_prefix(colon + 1);
    }
    if (auto id = parse_id(rest)) largest = std::max(largest, *id);
  }
  return largest;
}

// A marker key is "_graph_idx:{target word}:{property}"; pieces after the third are ignored.
bool has_index_marker(const tensor_store::TensorStore& store, std::string_view target_word,
                      std::string_view property) {
  for (const std::string& key : store.scan(kIndexMarkerPrefix)) {
    std::string_view rest = std::string_view(key).substr(kIndexMarkerPrefix.size());
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.substr(0, colon) != target_word) continue;
    std::string_view name = rest.substr(colon + 1);
    name = name.substr(0, name.find(':'));
    if (name == property) return true;
  }
  return false;
}

}  // namespace

GraphError storage_error(const tensor_store::TensorStoreError& error) {
  return GraphError::storage(error.message());
}

std::uint64_t current_timestamp_millis() { return platform::clock::now_millis(); }

GraphEngine GraphEngine::with_store(tensor_store::TensorStore store) {
  auto state = std::make_shared<State>(std::move(store));
  state->node_id_counter.store(largest_node_id(state->store), std::memory_order_relaxed);
  state->edge_id_counter.store(largest_edge_id(state->store), std::memory_order_relaxed);
  state->label_index_initialized.store(
      has_index_marker(state->store, kNodeTargetWord, kLabelIndexProperty),
      std::memory_order_relaxed);
  state->edge_type_index_initialized.store(
      has_index_marker(state->store, kEdgeTargetWord, kEdgeTypeIndexProperty),
      std::memory_order_relaxed);
  return GraphEngine(std::move(state));
}

std::uint64_t GraphEngine::node_count() const {
  std::uint64_t count = 0;
  for (const std::string& key : state_->store.scan(kNodePrefix)) {
    if (std::string_view(key).substr(kNodePrefix.size()).find(':') == std::string_view::npos) {
      ++count;
    }
  }
  return count;
}

std::uint64_t GraphEngine::edge_count() const {
  std::uint64_t count = 0;
  for (const std::string& key : state_->store.scan(kEdgePrefix)) {
    if (parse_id(std::string_view(key).substr(kEdgePrefix.size()))) ++count;
  }
  return count;
}

namespace {

// Reserves `count` ids after the counter's value in one step, refusing to pass the end of
// the id space; a failed reservation leaves the counter as it was.
Result<std::uint64_t> reserve_ids(std::atomic<std::uint64_t>& counter, std::uint64_t count,
                                  std::string_view id_space) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<std::uint64_t>::max() ||
        count > std::numeric_limits<std::uint64_t>::max() - current) {
      return platform::fail(GraphError::id_space_exhausted(std::string(id_space)));
    }
  } while (!counter.compare_exchange_weak(current, current + count, std::memory_order_relaxed));
  return current + 1;
}

}  // namespace

Result<std::uint64_t> GraphEngine::allocate_node_ids(std::uint64_t count) {
  return reserve_ids(state_->node_id_counter, count, kNodeIdSpace);
}

Result<std::uint64_t> GraphEngine::allocate_edge_ids(std::uint64_t count) {
  return reserve_ids(state_->edge_id_counter, count, kEdgeIdSpace);
}

std::uint64_t GraphEngine::node_id_counter() const {
  return state_->node_id_counter.load(std::memory_order_relaxed);
}

std::uint64_t GraphEngine::edge_id_counter() const {
  return state_->edge_id_counter.load(std::memory_order_relaxed);
}

bool GraphEngine::label_index_initialized() const {
  return state_->label_index_initialized.load(std::memory_order_relaxed);
}

bool GraphEngine::edge_type_index_initialized() const {
  return state_->edge_type_index_initialized.load(std::memory_order_relaxed);
}

const GraphEngineLimits& GraphEngine::limits() const { return state_->limits; }

tensor_store::TensorStore& GraphEngine::store() const { return state_->store; }

}  // namespace quorvel::graph_engine

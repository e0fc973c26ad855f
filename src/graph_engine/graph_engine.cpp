/*
 * Brings up the engine's in-memory state from the store, hands out ids, counts nodes and edges by
 * their keys, and routes record writes. `with_store` builds the shared state and fills it through
 * `reload_from_store`, which sets the id counters first, then swaps in indexes and constraints
 * under their own locks, and reads the adjacency last. Id allocation then advances the counters
 * atomically without a lock. Writes and removals go through `State`, which sends node and edge
 * family keys to the adjacency and other keys straight to the store.
 */
#include "graph_engine/graph_engine.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "graph_engine/engine_state.hpp"

namespace quorvel::graph_engine {
namespace {

constexpr std::string_view kNodeIdSpace = "node";
constexpr std::string_view kEdgeIdSpace = "edge";

// Scans keys only and answers 0 when none holds an id, which makes 1 the first id allocated.
std::uint64_t largest_node_id(const tensor_store::TensorStore& store) {
  std::uint64_t largest = 0;
  for (const std::string& key : store.scan(kNodePrefix)) {
    // Adjacency records share the node prefix, so they are passed over before the id is parsed.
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
    // For "edge:x:9" the rest is "x:9" and the id read is 9, whereas `edge_count` parses the whole
    // rest and so does not count that key.
    if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
      rest.remove_prefix(colon + 1);
    }
    if (auto id = parse_id(rest)) largest = std::max(largest, *id);
  }
  return largest;
}

}  // namespace

GraphError storage_error(const tensor_store::TensorStoreError& error) {
  return GraphError::storage(error.message());
}

GraphEngine GraphEngine::with_store(tensor_store::TensorStore store) {
  GraphEngine engine(std::make_shared<State>(std::move(store)));
  engine.reload_from_store();
  return engine;
}

void GraphEngine::reload_from_store() const {
  State& state = *state_;
  // The counter holds the last id in use, not the next free one: with 5 as the largest stored node
  // id, the next allocation answers 6.
  state.node_id_counter.store(largest_node_id(state.store), std::memory_order_relaxed);
  state.edge_id_counter.store(largest_edge_id(state.store), std::memory_order_relaxed);
  // The new indexes, and the constraints below, are built in locals before any lock is taken, so
  // the store scans do not hold up threads that need those locks.
  std::map<IndexSlot, std::shared_ptr<PropertyIndex>, IndexKeyLess> indexes;
  for (auto& [slot, entries] : rebuild_indexes_from_store(state.store)) {
    auto index = std::make_shared<PropertyIndex>();
    index->entries = std::move(entries);
    indexes.emplace(slot, std::move(index));
  }
  auto constraints = load_constraints_from_store(state.store);
  {
    // The map and its two flags change under one exclusive hold, so a thread holding this mutex
    // sees flags that agree with the indexes.
    platform::WriterLock hold(state.property_indexes_mutex);
    state.property_indexes = std::move(indexes);
    state.label_index_initialized.store(
        state.property_indexes.contains(IndexSlotView{IndexTarget::Node, kLabelIndexProperty}),
        std::memory_order_relaxed);
    state.edge_type_index_initialized.store(
        state.property_indexes.contains(IndexSlotView{IndexTarget::Edge, kEdgeTypeIndexProperty}),
        std::memory_order_relaxed);
  }
  {
    platform::WriterLock hold(state.constraints_mutex);
    state.constraints = std::move(constraints);
    // Set after the map is in place; release order lets a thread that reads the new value with
    // acquire order see the map behind it too.
    state.no_constraints.store(state.constraints.empty(), std::memory_order_release);
  }
  // The adjacency is read now, while nothing waits on it; the engine's writes keep it current.
  state.adjacency.reload();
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
  // Relaxed order is enough because the counter publishes no other data; the atomic exchange alone
  // keeps two callers from getting overlapping blocks.
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    // Comparing `count` with the room left avoids computing a sum that could wrap. A failed
    // exchange reloads `current`, so this test runs again on the fresh value before each attempt.
    // A counter already at the maximum is refused even for a `count` of 0, as `current + 1` below
    // would wrap to 0.
    if (current == std::numeric_limits<std::uint64_t>::max() ||
        count > std::numeric_limits<std::uint64_t>::max() - current) {
      return platform::fail(GraphError::id_space_exhausted(std::string(id_space)));
    }
  } while (!counter.compare_exchange_weak(current, current + count, std::memory_order_relaxed));
  // The first id of the block: with the counter at 7 and a `count` of 3, the counter becomes 10
  // and 8 is returned, for ids 8 to 10.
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

namespace {

bool is_graph_record(std::string_view key) {
  const tensor_store::KeyFamily family = tensor_store::key_family(key);
  return family == tensor_store::KeyFamily::Node || family == tensor_store::KeyFamily::Edge;
}

}  // namespace

Result<void> GraphEngine::State::put(std::string_view key, tensor_store::TensorData record) {
  // Going through the adjacency keeps the structure held in memory in step with the record;
  // writing such a key directly to the store would bypass it.
  if (is_graph_record(key)) return adjacency.put(key, std::move(record));
  // Tested before the store is touched, so a refused write leaves the old record in place.
  QUORVEL_RETURN_IF_ERROR(check_refusal(refuse_write, key));
  auto put = store.put(key, std::move(record));
  if (!put) return platform::fail(storage_error(put.error()));
  return {};
}

Result<void> GraphEngine::State::remove(std::string_view key, bool missing_ok) {
  if (is_graph_record(key)) return adjacency.remove(key, missing_ok);
  QUORVEL_RETURN_IF_ERROR(check_refusal(refuse_write, key));
  auto removed = store.remove(key);
  // `missing_ok` forgives only a missing key; other store failures are still reported as
  // StorageError.
  if (!removed && !(missing_ok && removed.error().is_not_found())) {
    return platform::fail(storage_error(removed.error()));
  }
  return {};
}

// The predicate sits in the shared state, so it applies to every copy of this handle. It is
// replaced without a lock, so set it while no other operation runs.
void GraphEngine::TEST_refuse_writes(std::function<bool(std::string_view)> refuse) {
  state_->refuse_write = std::move(refuse);
}

const GraphEngineLimits& GraphEngine::limits() const { return state_->limits; }

// The reference points into the shared state and stays valid only while some handle of this engine
// lives.
tensor_store::TensorStore& GraphEngine::store() const { return state_->store; }

}  // namespace quorvel::graph_engine

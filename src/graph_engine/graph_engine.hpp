#pragma once

// `GraphEngine`: the property graph over the shared store.
//
// The graph lives entirely in the store as node, edge and adjacency records (records.hpp);
// the engine keeps in memory only what it can rebuild from the store: its id counters, the
// flags of its built-in indexes, its locks and a block of limits. Two engines built one
// after the other over the same store therefore see the same graph, and dropping an engine
// writes nothing.
//
// `GraphEngine` is a handle: copies are cheap and share one engine, which lives until its
// last copy is dropped. Every operation may be called from any thread on any copy; ids come
// from lock-free counters, so concurrent creations never receive the same id.

#include <atomic>
#include <cstdint>
#include <memory>

#include "graph_engine/error.hpp"
#include "graph_engine/property_value.hpp"
#include "graph_engine/records.hpp"
#include "platform/error.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::graph_engine {

template <typename T>
using Result = platform::Result<T, GraphError>;

// The store's error as the engine reports it: GraphError::StorageError with its message.
GraphError storage_error(const tensor_store::TensorStoreError& error);

// Milliseconds since the Unix epoch by the wall clock; 0 for a clock set before the epoch.
std::uint64_t current_timestamp_millis();

// Built-in values the engine is given at start.
struct GraphEngineLimits {
  // Matches a pattern search stops at when the pattern sets no limit.
  std::uint64_t default_match_limit = 1000;
  // From this many start nodes a pattern search works on them in parallel.
  std::uint64_t match_parallel_threshold = 100;
  // From this many nodes the ranking and centrality algorithms work in parallel.
  std::uint64_t algorithm_parallel_threshold = 100;
};

class GraphEngine {
 public:
  // An engine over `store` (a handle sharing the caller's data). Its id counters start at
  // the largest node and edge ids found in the store's keys (0 when there are none) and its
  // index flags at whether the markers of the label and edge-type indexes are stored. Never
  // fails: keys that do not parse are passed over.
  static GraphEngine with_store(tensor_store::TensorStore store);

  // Node keys "node:{x}" whose x holds no ":" (adjacency records are not counted). Reads
  // keys only; never fails. `count_nodes` is the same count.
  std::uint64_t node_count() const;
  std::uint64_t count_nodes() const { return node_count(); }
  // Edge keys "edge:{x}" whose x is an id. `count_edges` is the same count.
  std::uint64_t edge_count() const;
  std::uint64_t count_edges() const { return edge_count(); }

  // Hand out the next id, or a block of `count` consecutive ids (the first is returned).
  // Ids start at 1, are never 0 and never reused while the engine lives. Fails with
  // GraphError::IdSpaceExhausted ("node" or "edge") rather than wrap past 2^64 - 1; the
  // counter is then unchanged.
  Result<std::uint64_t> allocate_node_id() { return allocate_node_ids(1); }
  Result<std::uint64_t> allocate_edge_id() { return allocate_edge_ids(1); }
  Result<std::uint64_t> allocate_node_ids(std::uint64_t count);
  Result<std::uint64_t> allocate_edge_ids(std::uint64_t count);

  // The largest id handed out or found at start.
  std::uint64_t node_id_counter() const;
  std::uint64_t edge_id_counter() const;

  bool label_index_initialized() const;
  bool edge_type_index_initialized() const;

  const GraphEngineLimits& limits() const;
  // A handle to the store the engine works on.
  tensor_store::TensorStore& store() const;

 private:
  struct State;
  explicit GraphEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::graph_engine

#pragma once

// The state one engine's handles share. Internal to the graph engine's sources.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph_engine/adjacency.hpp"
#include "graph_engine/graph_engine.hpp"
#include "platform/mutex.hpp"

namespace quorvel::graph_engine {

// One property index as the engine holds it.
struct PropertyIndex {
  GraphEngine::IndexEntries entries;
  // Set while a new index is being back-filled from the store. Writes already reach it, but
  // lookups scan instead until the back-filled entries have been merged in.
  bool filling = false;
  // Ids whose entries changed while filling: their live entries are newer than anything the
  // back-fill read, so the back-fill's entries for them are dropped at the merge.
  absl::flat_hash_set<std::uint64_t> touched;
};

// Orders index keys and finds them by a borrowed property name.
struct IndexKeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};

using IndexSlot = std::pair<IndexTarget, std::string>;
using IndexSlotView = std::pair<IndexTarget, std::string_view>;

struct GraphEngine::State {
  static constexpr std::size_t kIndexStripes = 64;

  explicit State(tensor_store::TensorStore s)
      : store(std::move(s)), adjacency(store, refuse_write) {}

  platform::SharedMutex& index_lock(std::uint64_t id) { return index_locks[id % kIndexStripes]; }

  // Every write of the engine goes through these two, so a test can make them fail; records
  // of the graph's own key families go through the adjacency, which follows them. A store
  // failure becomes StorageError; `remove` with `missing_ok` also succeeds when the key is
  // already gone.
  Result<void> put(std::string_view key, tensor_store::TensorData record);
  Result<void> remove(std::string_view key, bool missing_ok = false);

  tensor_store::TensorStore store;
  std::atomic<std::uint64_t> node_id_counter{0};
  std::atomic<std::uint64_t> edge_id_counter{0};
  std::atomic<bool> label_index_initialized{false};
  std::atomic<bool> edge_type_index_initialized{false};
  GraphEngineLimits limits;
  WriteRefusal refuse_write;  // test seam
  // The graph's structure: the one reader of a node's edges, and the writer of the graph's
  // records.
  Adjacency adjacency;

  // Taken, by the id's stripe, around each change of an id's index entries, before the map's
  // lock.
  std::array<platform::SharedMutex, kIndexStripes> index_locks;
  mutable platform::SharedMutex property_indexes_mutex;
  std::map<IndexSlot, std::shared_ptr<PropertyIndex>, IndexKeyLess> property_indexes
      GUARDED_BY(property_indexes_mutex);

  mutable platform::SharedMutex constraints_mutex;
  std::map<std::string, Constraint, std::less<>> constraints GUARDED_BY(constraints_mutex);
  // Whether `constraints` is empty, set under the exclusive lock by each change of it, so a
  // write on an engine without constraints checks none without taking the lock.
  std::atomic<bool> no_constraints{true};

  // Held shared by every node and edge creation and update, and exclusively by those that
  // a uniqueness constraint governs and by constraint creation: a uniqueness check and the
  // write it allows are one step, and a new constraint's check of the stored data sees no
  // write still in flight. It guards no data.
  platform::SharedMutex unique_write_lock;
};

// Holds `unique_write_lock` for one write: exclusively while `exclusive()` answers true,
// shared otherwise. The answer is asked again once the shared lock is held, since a
// uniqueness constraint created in between (under the exclusive lock) changes it. The lock
// guards no data, and the analysis cannot follow a lock taken in a mode chosen at run time.
class UniqueWriteGuard {
 public:
  template <typename NeedsExclusive>
  UniqueWriteGuard(platform::SharedMutex& lock,
                   NeedsExclusive&& exclusive) NO_THREAD_SAFETY_ANALYSIS : lock_(lock) {
    while (true) {
      if (exclusive()) {
        lock_.lock();
        exclusive_ = true;
        return;
      }
      lock_.lock_shared();
      if (!exclusive()) return;
      lock_.unlock_shared();
    }
  }
  ~UniqueWriteGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (exclusive_) {
      lock_.unlock();
    } else {
      lock_.unlock_shared();
    }
  }
  UniqueWriteGuard(const UniqueWriteGuard&) = delete;
  UniqueWriteGuard& operator=(const UniqueWriteGuard&) = delete;

 private:
  platform::SharedMutex& lock_;
  bool exclusive_ = false;
};

// NodeNotFound for the first of `from` and `to` that has no node record.
inline Result<void> require_nodes(const Adjacency& adjacency, std::uint64_t from,
                                  std::uint64_t to) {
  const auto missing =
      adjacency.read([&](const AdjacencyGraph& graph) -> std::optional<std::uint64_t> {
        if (!graph.has_node(from)) return from;
        if (!graph.has_node(to)) return to;
        return std::nullopt;
      });
  if (missing) return platform::fail(GraphError::node_not_found(*missing));
  return {};
}

// The ids of the stored nodes or edges, ascending, each once: keys under the entity prefix
// whose rest is an id.
std::vector<std::uint64_t> stored_ids(const tensor_store::TensorStore& store, IndexTarget target);

// Whether `c` governs a node with `labels` (when given) or else an edge of `edge_type`.
bool governs(const Constraint& c, const std::vector<std::string>* labels,
             std::string_view edge_type);

// The properties a node will hold after an update gives `given`: Null removes.
PropertyMap merge_update(const PropertyMap& stored, const PropertyMap& given);

}  // namespace quorvel::graph_engine

#pragma once

// The state one engine's handles share. Internal to the graph engine's sources.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph_engine/graph_engine.hpp"
#include "graph_engine/link_cache.hpp"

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
  static constexpr std::size_t kAdjacencyStripes = 64;
  static constexpr std::size_t kIndexStripes = 64;

  explicit State(tensor_store::TensorStore s) : store(std::move(s)) {}

  // Adjacency records are changed by read, change and write; one stripe per record key
  // keeps two such changes of one record from overwriting each other.
  std::mutex& adjacency_lock(std::string_view key) {
    return adjacency_locks[std::hash<std::string_view>{}(key) % kAdjacencyStripes];
  }
  std::shared_mutex& index_lock(std::uint64_t id) { return index_locks[id % kIndexStripes]; }

  // Every write of the engine goes through these two, so a test can make them fail. A
  // store failure becomes StorageError; `remove` with `missing_ok` also succeeds when the
  // key is already gone.
  Result<void> put(std::string_view key, tensor_store::TensorData record);
  Result<void> remove(std::string_view key, bool missing_ok = false);
  // Lists `edge_id` in the adjacency record under `key` unless it is listed already, leaving
  // the record in the engine's form (every id under "_edges" as `std::to_string` writes it; a
  // missing record is created). A list known to be in that form (see `foreign_lists`) is
  // appended to in place; any other is read and rewritten whole, which puts it in that form.
  Result<void> add_to_list(std::string_view key, std::uint64_t edge_id);
  // Writes a new edge's `record` under its key and appends `id` to the lists of its ends
  // (both lists of both ends when undirected) as `put` and `add_to_list` would, one after
  // the other. While the cache is current and those lists are in the engine's form, the
  // writes are made under the ends' adjacency locks and one hold of the exclusive cache
  // lock, and the cache is brought along once for all of them.
  Result<void> write_new_edge(std::uint64_t id, const EdgeLink& link, std::string_view type,
                              tensor_store::TensorData record);

  tensor_store::TensorStore store;
  std::atomic<std::uint64_t> node_id_counter{0};
  std::atomic<std::uint64_t> edge_id_counter{0};
  std::atomic<bool> label_index_initialized{false};
  std::atomic<bool> edge_type_index_initialized{false};
  GraphEngineLimits limits;
  std::array<std::mutex, kAdjacencyStripes> adjacency_locks;

  std::array<std::shared_mutex, kIndexStripes> index_locks;
  mutable std::shared_mutex property_indexes_mutex;
  std::map<IndexSlot, std::shared_ptr<PropertyIndex>, IndexKeyLess> property_indexes;

  mutable std::shared_mutex constraints_mutex;
  std::map<std::string, Constraint, std::less<>> constraints;
  // Whether `constraints` is empty, set under the exclusive lock by each change of it, so a
  // write on an engine without constraints checks none without taking the lock.
  std::atomic<bool> no_constraints{true};

  // Held shared by every node and edge creation and update, and exclusively by those that
  // a uniqueness constraint governs and by constraint creation: a uniqueness check and the
  // write it allows are one step, and a new constraint's check of the stored data sees no
  // write still in flight.
  std::shared_mutex unique_write_lock;

  std::function<bool(std::string_view)> refuse_write;  // test seam

  // Calls `read(links)` with the link cache current and held shared, and returns its answer.
  // The cache is trusted while the store's count of link writes equals the count it has
  // seen: the engine's own link writes move both together (under the exclusive lock), so a
  // difference means someone changed a link record behind the engine, or swapped or
  // cleared the store, and the cache is read again from the records first.
  template <typename Read>
  decltype(auto) read_links(Read&& read) {
    while (true) {
      {
        std::shared_lock lock(links_mutex);
        if (links_current()) return read(std::as_const(links));
      }
      std::unique_lock lock(links_mutex);
      if (!links_current()) {
        links_seen = record_changes();
        const bool node_keys = links.rebuild(store);
        links_valid = true;
        forget_record_facts();
        // Without a record under the node prefix both facts hold with nothing in them, and
        // the engine's writes keep them from here.
        if (!node_keys) lists_checked = labels_checked = true;
      }
    }
  }

  // How many changes the store has applied to records of the graph's own key families (nodes
  // with their adjacency lists, and edges).
  std::uint64_t record_changes() const {
    return store.router().change_count(tensor_store::KeyFamily::Node) +
           store.router().change_count(tensor_store::KeyFamily::Edge);
  }
  // Whether `key` names a record of those families.
  static bool is_record_key(std::string_view key) {
    const tensor_store::KeyFamily family = tensor_store::key_family(key);
    return family == tensor_store::KeyFamily::Node || family == tensor_store::KeyFamily::Edge;
  }

  std::shared_mutex links_mutex;
  LinkCache links;
  bool links_valid = false;
  std::uint64_t links_seen = 0;
  // Once `lists_checked`, the adjacency lists, as (node, out), that may not be in the
  // engine's own form; every other list holds exactly the texts of its cached ids, so an id
  // can be appended to it in place. The engine's writes keep lists in that form; a list
  // written behind its back is found by the check that follows the next reading of the
  // cache. Guarded by links_mutex.
  bool lists_checked = false;
  absl::flat_hash_set<std::pair<std::uint64_t, bool>> foreign_lists;
  // Once `labels_checked`, every label a node record carried at the check and every label
  // the engine has written since: a label not in it is on no node. Guarded by links_mutex.
  bool labels_checked = false;
  absl::flat_hash_set<std::string> node_labels;
  // What the two facts above rest on is gone: they are gathered again when next wanted.
  void forget_record_facts() {
    lists_checked = false;
    foreign_lists.clear();
    labels_checked = false;
    node_labels.clear();
  }
  // Whether any node might carry `label`: false only when no node record does.
  bool label_may_be_stored(std::string_view label);

 private:
  bool links_current() const { return links_valid && links_seen == record_changes(); }
  // Reads every adjacency record and notes those not in the engine's form.
  void check_list_forms();
  // Reads every node record and notes its labels.
  void check_labels();
  void note_labels(const tensor_store::TensorData& record);
  // Appends `edge_id`'s text to the "_edges" list of the record under `key` in place (a
  // missing record or field is created), for a list known to be in the engine's form.
  tensor_store::TensorStore::Result<void> append_listed(std::string_view key,
                                                        std::uint64_t edge_id);
  // StorageError when the test seam refuses writes of `key`.
  Result<void> check_refused(std::string_view key) const;
  // Brings the cache along after one store write of a link key, made under the exclusive
  // lock: `change` is applied when that write is the only one since the cache was current,
  // and the cache stops being trusted when another came in between. Whether it was applied.
  bool note_link_write(LinkChange change);
  // Runs one store write of a link key under the exclusive lock and brings the cache along.
  template <typename Write>
  Result<void> write_link(std::string_view key, const tensor_store::TensorData* record,
                          Write&& write);
};

// Holds `unique_write_lock` for one write: exclusively while `exclusive()` answers true,
// shared otherwise. The answer is asked again once the shared lock is held, since a
// uniqueness constraint created in between (under the exclusive lock) changes it.
class UniqueWriteGuard {
 public:
  template <typename NeedsExclusive>
  UniqueWriteGuard(std::shared_mutex& lock, NeedsExclusive&& exclusive) {
    while (true) {
      if (exclusive()) {
        exclusive_ = std::unique_lock(lock);
        return;
      }
      shared_ = std::shared_lock(lock);
      if (!exclusive()) return;
      shared_.unlock();
    }
  }

 private:
  std::unique_lock<std::shared_mutex> exclusive_;
  std::shared_lock<std::shared_mutex> shared_;
};

// The ids of the stored nodes or edges, ascending, each once: keys under the entity prefix
// whose rest is an id.
std::vector<std::uint64_t> stored_ids(const tensor_store::TensorStore& store, IndexTarget target);

// Whether `c` governs a node with `labels` (when given) or else an edge of `edge_type`.
bool governs(const Constraint& c, const std::vector<std::string>* labels,
             std::string_view edge_type);

// The properties a node will hold after an update gives `given`: Null removes.
PropertyMap merge_update(const PropertyMap& stored, const PropertyMap& given);

}  // namespace quorvel::graph_engine

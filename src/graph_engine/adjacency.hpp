#pragma once

// The graph's structure in memory, and the one reader of a node's edges.
//
// The records stay the graph's persistence: node records, edge records and the two adjacency
// records of each node (records.hpp). `AdjacencyGraph` is what a walk needs of them, derived
// by the same reads the engine makes of the store: which node records exist, each adjacency
// list's edge ids in list order, each edge record's endpoints, type and direction, and beside
// each listed id what its record says of it as seen from the list's node. A walk over it
// therefore answers as a walk over the records would, without reading a record.
//
// `Adjacency` keeps one `AdjacencyGraph` in step with the store it was given. It reads it from
// the records at first use, and again whenever the store's change counts for the graph's key
// families (tensor_store/slabs/key_families.hpp) say that someone other than this adjacency changed
// those records (another engine, a restore, a clear); the engine's own writes of those
// records go through it and bring it along. Neighbours, paths, pattern steps, edge listings,
// node deletion, the graph algorithms and the callers built on them all read a node's edges
// through it.
//
// Thread safety: `Adjacency` may be used from any thread. Reads run under its shared lock, or
// under its exclusive lock when they read the graph from the records first; writes (each store
// write of a graph record together with the change it makes here) run under its exclusive lock,
// so the engine's writes of graph records are serialised and a reader sees the graph between
// two of them. A graph read from the records is the graph they held at one instant, however
// other writers of the store change them meanwhile, and its reading ends however long they
// keep writing (see `Adjacency::rebuild`). `AdjacencyGraph` is not synchronised.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph_engine/error.hpp"
#include "graph_engine/id_table.hpp"
#include "graph_engine/records.hpp"
#include "platform/error.hpp"
#include "platform/mutex.hpp"
#include "tensor_store/slabs/metadata_slab.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::graph_engine {

// One readable edge record: what a walk needs of it.
struct EdgeLink {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint32_t type = 0;  // position in the graph's type names
  bool directed = true;
};

// One entry of an adjacency list read through the edge record it names. `node` is the far
// endpoint seen from the list's node: the edge's `to` when that node is its `from` (then
// `leaves` is set), else its `from`. `present` is false when the record is absent or does not
// read as an edge (then the other fields but `away` mean nothing). `away` is set when the
// list's node is neither endpoint, or the edge is not present.
struct EdgeEnd {
  std::uint64_t node = 0;
  std::uint32_t type = 0;
  bool present = false;
  bool away = true;
  bool leaves = false;
  bool directed = true;

  friend bool operator==(const EdgeEnd&, const EdgeEnd&) = default;
};

// One adjacency list as the graph holds it: the edge ids in list order, an end for each, and
// whether the ids rise strictly, as the engine's own appends leave them.
struct ListedEdges {
  std::span<const std::uint64_t> ids;
  std::span<const EdgeEnd> ends;
  bool ascending = true;
};

// How a walk goes from a list's node over one entry to the node at its other end. Each of the
// engine's walks is one of these:
enum class Follow : std::uint8_t {
  // Any edge that joins the node to another node, whichever list names it (neighbours,
  // paths). Self-loops and edges the node is not on lead nowhere.
  Joined,
  // As `Joined`, and a directed edge only from its `from` over the out list or from its `to`
  // over the in list (the algorithms' neighbour ids).
  Along,
  // The edge's other end as its list names it: over the out list its `to` when its `from` is
  // the node, else its `from`; over the in list its `from` when its `to` is the node, else its
  // `to`. A self-loop leads to the node itself (pattern steps).
  ByList,
  // The edge's `to` when its `from` is the node, else its `from`, whatever the list (the
  // ranking's edges).
  OtherEnd,
};

// What one write of a graph record does to the graph, worked out from the record before the
// record is handed to the store.
struct AdjacencyChange {
  // Node: a node record under the key `node_key` writes; OddNode: one under another spelling
  // of its id ("node:+5", "node:05"), which listings of ids count but lookups by id never
  // reach. Appended: an adjacency record now holding the list the graph has plus the ids in
  // `edges` at its end, which spares a long list being copied and compared whole.
  enum class Kind : std::uint8_t {
    None,
    Node,
    OddNode,
    Adjacency,
    Appended,
    Edge
  } kind = Kind::None;
  std::uint64_t id = 0;
  std::string key;                   // OddNode
  bool out = true;                   // Adjacency, Appended: which list of the node
  bool removed = false;              // the record is deleted
  std::vector<std::uint64_t> edges;  // Adjacency: the list as read back
  // Adjacency: whether the record holds nothing but its "_edges" list with every id written
  // as the engine writes it, so that an id can be appended to it in place.
  bool engine_form = true;
  std::optional<EdgeLink> link;  // Edge: absent when the record does not read as an edge
  std::string type;              // Edge: its type name
};

struct EdgeTypeTest;

class AdjacencyGraph {
 public:
  // The change a put of `record` under `key` (or, without a record, its removal) makes.
  // Keys the engine never reads (not written as the engine writes ids) change nothing.
  static AdjacencyChange change_for(std::string_view key, const tensor_store::TensorData* record);
  void apply(AdjacencyChange change);

  // One adjacency list, as (node, true for out).
  using ListRef = std::pair<std::uint64_t, bool>;
  // Whether no edge record under `id` is held and no list names it: then writing its record
  // and appending it to lists changes no other entry, and leaves it listed at both of its ends
  // whenever it is appended to `from`'s out list and `to`'s in list.
  bool fresh_edge(std::uint64_t id) const { return !edges_.contains(id) && !away_.contains(id); }
  // `apply` of a put of edge `id` reading as `link` (its `type` aside) of type `type`, then of
  // one append of `id` to each of `appended` in order. A fresh edge (see `fresh_edge`) whose
  // `appended` names each list once and includes both of its ends' lists takes one lookup of
  // the edge and one of each list; the count of one-sided edges stays as it was.
  void add_edge(std::uint64_t id, EdgeLink link, std::string_view type,
                std::span<const ListRef> appended);

  // Empties the graph and reads every edge and adjacency record of `store`, one record after
  // another as the store's reads find them. Whether the store held any key under the node
  // prefix.
  bool rebuild(const tensor_store::TensorStore& store);
  // The same over the records of `slab` as they stood at one instant: its writers of those
  // records wait until the graph has taken them (MetadataSlab::read_prefixes).
  bool rebuild_at_once(const tensor_store::MetadataSlab& slab);

  bool has_node(std::uint64_t id) const { return nodes_.contains(id); }
  // The ids of the node records ascending, as a listing of the store's node keys finds them;
  // none when a record is stored under an odd spelling of its id, which only such a listing
  // reads right.
  std::optional<std::vector<std::uint64_t>> node_ids() const;

  // The edge ids of one adjacency list, empty when the record is absent.
  const std::vector<std::uint64_t>& list(std::uint64_t node, bool out) const;
  // Whether one adjacency list names `edge`; a search of a list whose ids rise, as the engine's
  // appends leave them, reads a handful of them however long the list is.
  bool lists(std::uint64_t node, bool out, std::uint64_t edge) const;
  // Whether either list of the node names `edge`.
  bool lists_either(std::uint64_t node, std::uint64_t edge) const;
  // The same list with its entries as the edge records read now.
  ListedEdges listed(std::uint64_t node, bool out) const;
  // Whether the list's record is in the engine's own form (see `AdjacencyChange`); an absent
  // record is.
  bool in_engine_form(std::uint64_t node, bool out) const;
  // Starts loading where a node's lists are found, for a walk that reads them soon.
  void prefetch(std::uint64_t node) const { lists_.prefetch(node); }
  // Starts loading the end of one list, where an append writes; best once `prefetch` of its
  // node has had time to land.
  void prefetch_end(std::uint64_t node, bool out) const;
  // The edge, or null when its record is absent or does not read as an edge.
  const EdgeLink* edge(std::uint64_t id) const { return edges_.find(id); }
  // Every edge `edge` finds, with its id, ascending by id.
  std::vector<std::pair<std::uint64_t, EdgeLink>> edges_by_id() const;
  // The position of a type name, or none when no edge held here ever had it.
  std::optional<std::uint32_t> type_of(std::string_view name) const;

  // The number of edges (self-loops aside) listed at one of their ends but not at the other.
  // While it is zero, the lists of a node name every edge by which a walk arrives at it, so a
  // walk can be run backwards over them.
  std::size_t one_sided_edges() const { return one_sided_; }

  // ---- The walk ----

  // The node that the entry `end` of edge `edge`, in the out list (`outgoing`) or the in list
  // of `node`, leads to under `follow`; none when it leads nowhere. An entry whose edge record
  // is not present leads nowhere under every rule.
  std::optional<std::uint64_t> reached(std::uint64_t node, std::uint64_t edge, const EdgeEnd& end,
                                       bool outgoing, Follow follow) const;

  // Calls `visit(edge, reached)` for each entry of the lists of `node` that `direction` names
  // (the out list first, each in its order) whose edge passes `type` and that leads somewhere
  // under `follow`, until `visit` answers true; whether it did. Entries are not deduplicated:
  // an edge listed twice is visited twice.
  template <typename Visit>
  bool walk(std::uint64_t node, Direction direction, Follow follow, const EdgeTypeTest& type,
            Visit&& visit) const;

  // The edge ids of the lists `direction` names, out list first, each once, in the order
  // first met.
  std::vector<std::uint64_t> edge_ids(std::uint64_t node, Direction direction) const;

 private:
  struct List {
    std::vector<std::uint64_t> ids;
    std::vector<EdgeEnd> ends;
    bool ascending = true;
    bool engine_form = true;
    bool names(std::uint64_t edge) const;
  };
  struct Lists {
    List out;
    List in;
  };
  std::uint32_t intern(std::string_view name);
  EdgeEnd resolve(std::uint64_t node, std::uint64_t edge) const;
  void set_list(std::uint64_t node, bool out, std::vector<std::uint64_t> ids, bool engine_form);
  // Empties the graph, before it is read from the records.
  void reset();
  // What a reading of the records takes of the record under `key`: of a node record no more
  // than that it is there.
  void take(std::string_view key, const tensor_store::TensorData& record);
  // `set_list` with the list as it is and `edge`, read as `end`, after it.
  void append(std::uint64_t node, bool out, std::uint64_t edge, const EdgeEnd& end);
  void edge_changed(std::uint64_t edge, const std::optional<EdgeLink>& before);
  void forget_away(std::uint64_t edge, std::uint64_t node);
  // `apply` without keeping `one_sided_` in step.
  void apply_unbalanced(AdjacencyChange change);
  std::size_t count_one_sided() const;

  struct Present {};
  internal::IdTable<Present> nodes_;
  absl::flat_hash_set<std::string> odd_node_keys_;
  internal::IdTable<Lists> lists_;
  internal::IdTable<EdgeLink> edges_;
  // Edge id -> the nodes whose lists name it while away from it, once per such entry. An entry
  // that is not away sits in a list of one of its edge's endpoints, so together these find
  // every entry an edge's change touches.
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint64_t>> away_;
  // Type name -> its position, positions handed out in the order the names were first met.
  absl::flat_hash_map<std::string, std::uint32_t> type_ids_;
  std::size_t one_sided_ = 0;
};

// An edge-type test over the graph's type positions: every type passes when none is wanted,
// and nothing when no edge held has the wanted one.
struct EdgeTypeTest {
  // Every type passes.
  EdgeTypeTest() = default;
  EdgeTypeTest(const AdjacencyGraph& graph, std::optional<std::string_view> name) {
    if (!name) return;
    any = false;
    if (auto found = graph.type_of(*name)) {
      type = *found;
    } else {
      none = true;
    }
  }
  bool passes(std::uint32_t t) const { return any || (!none && t == type); }

  bool any = true;
  bool none = false;
  std::uint32_t type = 0;
};

inline std::optional<std::uint64_t> AdjacencyGraph::reached(std::uint64_t node, std::uint64_t edge,
                                                            const EdgeEnd& end, bool outgoing,
                                                            Follow follow) const {
  if (!end.present) return std::nullopt;
  switch (follow) {
    case Follow::Along:
      if (end.directed && end.leaves != outgoing) return std::nullopt;
      [[fallthrough]];
    case Follow::Joined:
      if (end.away || end.node == node) return std::nullopt;
      return end.node;
    case Follow::ByList:
      // The end names the edge's `from` whenever the node is not that; over the in list an
      // edge the node is not on gives its `to` instead.
      if (!outgoing && end.away) return edges_.find(edge)->to;
      return end.node;
    case Follow::OtherEnd:
      return end.node;
  }
  return std::nullopt;
}

template <typename Visit>
bool AdjacencyGraph::walk(std::uint64_t node, Direction direction, Follow follow,
                          const EdgeTypeTest& type, Visit&& visit) const {
  for (bool outgoing : {true, false}) {
    if (outgoing ? direction == Direction::Incoming : direction == Direction::Outgoing) continue;
    const ListedEdges list = listed(node, outgoing);
    for (std::size_t k = 0; k < list.ids.size(); ++k) {
      if (!type.passes(list.ends[k].type)) continue;
      const auto to = reached(node, list.ids[k], list.ends[k], outgoing, follow);
      if (to && visit(list.ids[k], *to)) return true;
    }
  }
  return false;
}

// Answers whether a write of a key must fail as a failing store would; a test seam.
using WriteRefusal = std::function<bool(std::string_view)>;

// StorageError ("write refused: {key}") when `refusal` is set and refuses `key`.
platform::Result<void, GraphError> check_refusal(const WriteRefusal& refusal, std::string_view key);

class Adjacency {
 public:
  template <typename T>
  using Result = platform::Result<T, GraphError>;

  // The adjacency of the graph kept in `store`; it reads the records at its first use. Each of
  // its writes first asks `refusal` (which must outlive it) when that is set.
  Adjacency(tensor_store::TensorStore store, const WriteRefusal& refusal);
  Adjacency(const Adjacency&) = delete;
  Adjacency& operator=(const Adjacency&) = delete;

  // Calls `read(graph)` and returns its answer: over the current graph held shared, or, when
  // the graph was never read or someone changed the records behind it, over the graph read
  // from them first (`rebuild`), held exclusive. `read` may read the store but must not write
  // records of the graph's families, nor call back into this adjacency.
  template <typename Read>
  decltype(auto) read(Read&& read) const EXCLUDES(mutex_) {
    {
      platform::ReaderLock hold(mutex_);
      if (current()) return read(std::as_const(graph_));
    }
    platform::WriterLock hold(mutex_);
    if (!current()) rebuild();
    return read(std::as_const(graph_));
  }

  // Reads the records again now: what was read describes records that were replaced.
  void reload() EXCLUDES(mutex_);

  // ---- Writes of graph records ----
  //
  // Each writes one record of the graph's families to the store (puts, appends to and
  // removals from adjacency lists, removals) and brings the graph along, in one step under the
  // exclusive lock. A store failure is GraphError::StorageError; the graph then follows the
  // store as it is.

  Result<void> put(std::string_view key, tensor_store::TensorData record) EXCLUDES(mutex_);
  // `missing_ok`: a key that is already gone is no failure.
  Result<void> remove(std::string_view key, bool missing_ok) EXCLUDES(mutex_);
  // Lists `edge_id` in the adjacency record under `key` unless it is listed already, leaving
  // the record in the engine's form (a missing record is created). A list in that form is
  // appended to in place; any other is read and rewritten whole, which puts it in that form.
  Result<void> append_to_list(std::string_view key, std::uint64_t edge_id) EXCLUDES(mutex_);
  // Drops `edge_id` from the adjacency record under `key`, which keeps its form. A missing
  // record is left alone.
  Result<void> remove_from_list(std::string_view key, std::uint64_t edge_id) EXCLUDES(mutex_);
  // Writes a new edge's `record` under its key and lists `id` at its ends (both lists of both
  // ends when undirected), as `put` and `append_to_list` would one after the other, under one
  // hold of the exclusive lock. When the graph is current the ends' lists are known, and they
  // are appended to without being read.
  Result<void> add_edge(std::uint64_t id, const EdgeLink& link, std::string_view type,
                        tensor_store::TensorData record) EXCLUDES(mutex_);

  // Whether any node record might carry `label`: false only when none does. Every label of
  // the node records is gathered at the first ask after the graph is read, and the engine's
  // writes of node records add theirs.
  bool label_may_be_stored(std::string_view label) const EXCLUDES(mutex_);

 private:
  // How many times `rebuild` reads the records one after another, each time in vain when some
  // change of them was under way while it read, before it reads them at once.
  static constexpr int kReadingsBesideWriters = 2;

  // How many changes the store has applied to records of the graph's families, and how many
  // it has begun (SlabRouter::changes_begun).
  std::uint64_t record_changes() const;
  std::uint64_t record_changes_begun() const;
  bool current() const REQUIRES_SHARED(mutex_) { return valid_ && seen_ == record_changes(); }
  // Reads the graph from the records as they stood at one instant. A reading one record after
  // another, beside the store's writers, stands when no change of the records was under way
  // while it read; after `kReadingsBesideWriters` readings that did not, the records are read
  // at once, holding off their writers for that reading alone. A writer behind the engine
  // that never stops therefore delays a read by a bounded number of readings, and a reading
  // that mixed records from before and after a change is never answered from.
  void rebuild() const REQUIRES(mutex_);
  // Brings the graph along after one store write of a graph record, made under the exclusive
  // lock: `change` is applied when the write succeeded and was the only change since the
  // graph was current, and the graph stops being trusted when another came in between.
  void note_write(AdjacencyChange change, bool written) const REQUIRES(mutex_);
  // The bookkeeping of `note_write` for `writes` store writes made under the exclusive lock:
  // whether they succeeded and were the only changes since the graph was current, so that the
  // caller brings the graph along by them; else the graph stops being trusted when anything
  // changed.
  bool settle_writes(bool written, std::uint64_t writes) const REQUIRES(mutex_);
  Result<void> put_locked(std::string_view key, tensor_store::TensorData record) REQUIRES(mutex_);
  // Appends `edge_id`'s text to the "_edges" list of the record under `key` in place (a
  // missing record or field is created), for a list in the engine's form.
  tensor_store::TensorStore::Result<void> append_listed(std::string_view key, std::uint64_t edge_id)
      REQUIRES(mutex_);
  Result<void> append_locked(std::string_view key, std::uint64_t edge_id) REQUIRES(mutex_);
  void note_labels(const tensor_store::TensorData& record) const REQUIRES(mutex_);

  tensor_store::TensorStore store_;
  const WriteRefusal& refusal_;
  mutable platform::SharedMutex mutex_;
  // The graph is read again from the records inside `read`, a const operation.
  mutable AdjacencyGraph graph_ GUARDED_BY(mutex_);
  mutable bool valid_ GUARDED_BY(mutex_) = false;
  mutable std::uint64_t seen_ GUARDED_BY(mutex_) = 0;
  // Once `labels_known`, every label a node record carried when they were gathered and every
  // label the engine has written since: a label not in it is on no node.
  mutable bool labels_known_ GUARDED_BY(mutex_) = false;
  mutable absl::flat_hash_set<std::string> node_labels_ GUARDED_BY(mutex_);
};

}  // namespace quorvel::graph_engine

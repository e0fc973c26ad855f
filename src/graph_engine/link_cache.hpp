#pragma once

// The graph's structure held in memory beside its records: which node records exist, each
// adjacency record's edge ids in list order, and each edge record's endpoints, type and
// direction; beside each listed edge id, what its record says of it as seen from the
// list's node, so a walk over a whole list reads no edge by id. Everything in it is
// derived from the records by the same reads the engine makes of the store, so a walk over
// it answers as a walk over the records would; it is filled from the store when an engine
// starts and kept in step by the engine's own writes (engine_state.hpp says when it is
// trusted). Not synchronised: the engine guards it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph_engine/id_table.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::graph_engine {

// One readable edge record: what a walk needs of it.
struct EdgeLink {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint32_t type = 0;  // position in the cache's type names
  bool directed = true;
};

// One entry of an adjacency list read through the edge record it names. `node` is the far
// endpoint seen from the list's node: the edge's `to` when that node is its `from` (then
// `leaves` is set), else its `from`. `present` is false when the record is absent or does
// not read as an edge (then the other fields but `away` mean nothing). `away` is set when
// the list's node is neither endpoint, or the edge is not present.
struct EdgeEnd {
  std::uint64_t node = 0;
  std::uint32_t type = 0;
  bool present = false;
  bool away = true;
  bool leaves = false;
  bool directed = true;

  friend bool operator==(const EdgeEnd&, const EdgeEnd&) = default;
};

// One adjacency list as the cache holds it: the edge ids in list order, an end for each, and
// whether the ids rise strictly, as the engine's own appends leave them.
struct ListedEdges {
  std::span<const std::uint64_t> ids;
  std::span<const EdgeEnd> ends;
  bool ascending = true;
};

// What one write of a link key does to the cache, worked out from the record before the
// record is handed to the store.
struct LinkChange {
  // Node: a node record under the key `node_key` writes; OddNode: one under another
  // spelling of its id ("node:+5", "node:05"), which listings of ids count but lookups by id
  // never reach. Appended: an adjacency record now holding the list the cache has plus the
  // one id in `edges` at its end, which spares a long list being copied and compared whole.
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
  std::optional<EdgeLink> link;      // Edge: absent when the record does not read as an edge
  std::string type;                  // Edge: its type name
};

class LinkCache {
 public:
  // The change a put of `record` under `key` (or, without a record, its removal) makes.
  // Keys the engine never reads (not written as the engine writes ids) change nothing.
  static LinkChange change_for(std::string_view key, const tensor_store::TensorData* record);
  void apply(LinkChange change);

  // One adjacency list, as (node, true for out).
  using ListRef = std::pair<std::uint64_t, bool>;
  // Whether no edge record under `id` is cached and no list names it: then writing its
  // record and appending it to lists changes no other entry, and leaves it listed at both of
  // its ends whenever it is appended to `from`'s out list and `to`'s in list.
  bool fresh_edge(std::uint64_t id) const { return !edges_.contains(id) && !away_.contains(id); }
  // `apply` of a put of edge `id` reading as `link` (its `type` aside) of type `type`, then
  // of one append of `id` to each of `appended` in order. A fresh edge (see `fresh_edge`)
  // whose `appended` names each list once and includes both of its ends' lists takes one
  // lookup of the edge and one of each list; the count of one-sided edges stays as it was.
  void add_edge(std::uint64_t id, EdgeLink link, std::string_view type,
                std::span<const ListRef> appended);

  // Empties the cache and reads every edge and adjacency record of `store`. Whether the
  // store held any key under the node prefix.
  bool rebuild(const tensor_store::TensorStore& store);

  bool has_node(std::uint64_t id) const { return nodes_.contains(id); }
  // The ids of the node records ascending, as a listing of the store's node keys finds
  // them; none when a record is stored under an odd spelling of its id, which only such a
  // listing reads right.
  std::optional<std::vector<std::uint64_t>> node_ids() const;

  // The edge ids of one adjacency list, empty when the record is absent.
  const std::vector<std::uint64_t>& list(std::uint64_t node, bool out) const;
  // Whether one adjacency list names `edge`; a search of a list whose ids rise, as the
  // engine's appends leave them, reads a handful of them however long the list is.
  bool lists(std::uint64_t node, bool out, std::uint64_t edge) const;
  // Whether either list of the node names `edge`.
  bool lists_either(std::uint64_t node, std::uint64_t edge) const;
  // The same list with its entries as the edge records read now.
  ListedEdges listed(std::uint64_t node, bool out) const;
  // Starts loading where a node's lists are found, for a walk that reads them soon.
  void prefetch(std::uint64_t node) const { lists_.prefetch(node); }
  // Starts loading the end of one list, where an append writes; best after `prefetch` of
  // its node has had time to land.
  void prefetch_end(std::uint64_t node, bool out) const;
  // The edge, or null when its record is absent or does not read as an edge.
  const EdgeLink* edge(std::uint64_t id) const { return edges_.find(id); }
  // Every edge `edge` finds, with its id, ascending by id.
  std::vector<std::pair<std::uint64_t, EdgeLink>> edges_by_id() const;
  std::string_view type_name(std::uint32_t type) const { return types_[type]; }
  // The position of a type name, or none when no cached edge ever had it.
  std::optional<std::uint32_t> type_of(std::string_view name) const;

  // The number of edges (self-loops aside) listed at one of their ends but not at the
  // other. While it is zero, the lists of a node name every edge by which a walk arrives at
  // it, so a walk can be run backwards over them.
  std::size_t one_sided_edges() const { return one_sided_; }

 private:
  struct List {
    std::vector<std::uint64_t> ids;
    std::vector<EdgeEnd> ends;
    bool ascending = true;
    bool names(std::uint64_t edge) const;
  };
  struct Lists {
    List out;
    List in;
  };
  std::uint32_t intern(std::string_view name);
  EdgeEnd resolve(std::uint64_t node, std::uint64_t edge) const;
  void set_list(std::uint64_t node, bool out, std::vector<std::uint64_t> ids);
  // `set_list` with the list as it is and `edge`, read as `end`, after it.
  void append(std::uint64_t node, bool out, std::uint64_t edge, const EdgeEnd& end);
  void edge_changed(std::uint64_t edge, const std::optional<EdgeLink>& before);
  void forget_away(std::uint64_t edge, std::uint64_t node);
  // `apply` without keeping `one_sided_` in step.
  void apply_unbalanced(LinkChange change);
  std::size_t count_one_sided() const;

  struct Present {};
  internal::IdTable<Present> nodes_;
  absl::flat_hash_set<std::string> odd_node_keys_;
  internal::IdTable<Lists> lists_;
  internal::IdTable<EdgeLink> edges_;
  // Edge id -> the nodes whose lists name it while away from it, once per such entry. An
  // entry that is not away sits in a list of one of its edge's endpoints, so together these
  // find every entry an edge's change touches.
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint64_t>> away_;
  std::vector<std::string> types_;
  absl::flat_hash_map<std::string, std::uint32_t> type_ids_;
  std::size_t one_sided_ = 0;
};

// An edge-type test over the cache's type positions: every type passes when none is wanted,
// and nothing when no cached edge has the wanted one.
struct EdgeTypeTest {
  EdgeTypeTest(const LinkCache& links, std::optional<std::string_view> name) {
    if (!name) return;
    any = false;
    if (auto found = links.type_of(*name)) {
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

}  // namespace quorvel::graph_engine

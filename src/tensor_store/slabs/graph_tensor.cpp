/*
 * Stores typed edges in compressed rows, with recent additions in a pending list beside them.
 * Adding an edge draws an id, raises the highest node id, appends to the pending list and records
 * the edge under its target; a full list triggers a merge. The merge builds new arrays from the
 * old ones, the pending edges and the removal set, then swaps them in. A snapshot merges first and
 * then reads the rows, and restoring adds its edges through the same path as new ones.
 */
#include "tensor_store/slabs/graph_tensor.hpp"

#include <limits>

#include <absl/container/flat_hash_set.h>
#include <absl/strings/string_view.h>

namespace quorvel::tensor_store {
namespace {

absl::string_view lookup_key(std::string_view key) {
  return absl::string_view(key.data(), key.size());
}

void raise_to(std::atomic<std::uint64_t>& maximum, std::uint64_t value) {
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored
  // enough: raising 5 to 9 stops if the value has meanwhile become 12.
  std::uint64_t seen = maximum.load();
  while (seen < value && !maximum.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

// ---- EdgeTypeRegistry ---------------------------------------------------------------------

EdgeTypeRegistry EdgeTypeRegistry::from_names(std::vector<std::string> names) {
  absl::flat_hash_map<std::string, std::uint32_t> ids;
  ids.reserve(names.size());
  // A name's position is its id. The names are copied into the map because the vector itself is
  // moved on afterwards, and emplace keeps the first position of a repeated name.
  for (std::size_t i = 0; i < names.size(); ++i)
    ids.emplace(names[i], static_cast<std::uint32_t>(i));
  return EdgeTypeRegistry(std::move(names), std::move(ids));
}

// The pointer leads into the map and may dangle after the next registration, so callers copy the
// id while they hold the lock.
const std::uint32_t* EdgeTypeRegistry::find(std::string_view name) const {
  auto it = ids_.find(lookup_key(name));
  return it == ids_.end() ? nullptr : &it->second;
}

// Does not look for an existing entry; the caller must have found the name absent under the same
// exclusive lock.
std::uint32_t EdgeTypeRegistry::register_name(std::string_view name) {
  const auto id = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(name, id);
  return id;
}

// ---- GraphTensorSnapshot ------------------------------------------------------------------

bool GraphTensorSnapshot::consistent() const {
  // Merging counts and places edges with 32-bit positions.
  if (edges.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  // A smaller counter would hand out ids again that the restored edges already use.
  if (next_edge_id < edges.size()) return false;
  // A merge allocates a row for each node up to the highest id, so this ties that memory to the
  // number of edges and keeps one huge id from demanding a huge array.
  if (max_node_id >= kNodeRowsFree + kNodeRowsPerEdge * edges.size()) return false;
  for (const GraphEdgeSnapshot& edge : edges) {
    // Type ids are positions in the name list, so an id equal to its size is already out of range.
    if (edge.from > max_node_id || edge.to > max_node_id || edge.type_id >= edge_type_names.size())
      return false;
  }
  // With a repeated name, lookups would yield only its first position while edges could carry the
  // second.
  absl::flat_hash_set<std::string_view> distinct(edge_type_names.begin(), edge_type_names.end());
  return distinct.size() == edge_type_names.size();
}

// ---- GraphTensor --------------------------------------------------------------------------

GraphTensor::GraphTensor(GraphTensorSnapshot&& snapshot)
    : properties_(std::move(snapshot.properties)),
      registry_(EdgeTypeRegistry::from_names(std::move(snapshot.edge_type_names))),
      merge_threshold_(kDefaultMergeThreshold) {
  // Names are distinct, so an edge's type id is the id its name would be looked up as.
  for (const GraphEdgeSnapshot& edge : snapshot.edges)
    add_typed_edge(edge.from, edge.to, edge.type_id, edge.edge_flag);
  // Stored after the loop, because adding the edges moves both counters itself.
  next_edge_id_.store(snapshot.next_edge_id);
  max_node_id_.store(snapshot.max_node_id);
}

std::uint32_t GraphTensor::type_id_of(std::string_view type) {
  {
    std::shared_lock lock(registry_mutex_);
    if (const std::uint32_t* id = registry_.find(type)) return *id;
  }
  std::unique_lock lock(registry_mutex_);
  // Another thread may have registered the name between the two locks; without this second look it
  // would get two ids.
  if (const std::uint32_t* id = registry_.find(type)) return *id;
  return registry_.register_name(type);
}

std::uint64_t GraphTensor::add_edge(std::uint64_t from, std::uint64_t to, std::string_view type,
                                    bool edge_flag) {
  return add_typed_edge(from, to, type_id_of(type), edge_flag);
}

std::uint64_t GraphTensor::add_typed_edge(std::uint64_t from, std::uint64_t to,
                                          std::uint32_t type_id, bool edge_flag) {
  // The fetch and the increment are one step, so concurrent callers draw different ids.
  const std::uint64_t id = next_edge_id_.fetch_add(1);
  // Raised before the edge becomes pending: a merge takes the pending list first and reads the
  // maximum later, so it finds rows for the edges it took.
  raise_to(max_node_id_, from);
  raise_to(max_node_id_, to);
  bool full;
  {
    std::lock_guard lock(pending_mutex_);
    pending_.push_back({id, from, to, type_id, edge_flag});
    full = pending_.size() >= merge_threshold_;
  }
  {
    std::unique_lock lock(incoming_mutex_);
    incoming_[to].emplace_back(from, id);
  }
  // Called with no lock held, since merge takes pending_mutex_ itself. Several threads may see a
  // full list; a later one may find nothing left and return early.
  if (full) merge();
  return id;
}

void GraphTensor::merge() {
  // One merge at a time: two built from the same old arrays would each lack the other's edges, and
  // the later swap would lose some.
  std::lock_guard merging(merge_mutex_);
  std::vector<PendingEdge> added;
  absl::btree_set<std::uint64_t> removed;
  {
    std::lock_guard lock(pending_mutex_);
    // Takes the whole list in one step; edges added from now on wait for the next merge.
    added.swap(pending_);
  }
  {
    std::lock_guard lock(removed_mutex_);
    removed.swap(removed_edges_);
  }
  if (added.empty() && removed.empty()) return;
  const auto kept = [&removed](std::uint64_t id) {
    return removed.empty() || !removed.contains(id);
  };

  CsrGraph next;
  {
    std::shared_lock lock(csr_mutex_);
    const CsrGraph& old = csr_;
    const std::uint64_t max_node = max_node_id_.load();
    // Wraps to no rows at all for the one id whose row count has no 64-bit value; restored
    // snapshots never name it.
    const std::uint64_t rows = max_node + 1;

    // Counting pass: row_offsets[r + 1] holds the edges of row r, then becomes the running sum.
    next.row_offsets.assign(rows + 1, 0);
    // The old arrays have fewer rows when newer edges named higher nodes.
    const std::uint64_t old_rows = std::min<std::uint64_t>(old.row_count(), rows);
    for (std::uint64_t r = 0; r < old_rows; ++r) {
      for (std::uint32_t p = old.row_offsets[r]; p < old.row_offsets[r + 1]; ++p) {
        if (kept(old.edge_ids[p])) ++next.row_offsets[r + 1];
      }
    }
    for (const PendingEdge& edge : added) {
      if (edge.from < rows && kept(edge.id)) ++next.row_offsets[edge.from + 1];
    }
    // Edges from rows 0, 0 and 2 give counts 0, 2, 0, 1 and running sums 0, 2, 2, 3: row 0 spans 0
    // to 2, row 1 is empty, row 2 spans 2 to 3.
    for (std::uint64_t r = 0; r < rows; ++r) next.row_offsets[r + 1] += next.row_offsets[r];
    const std::uint32_t total = next.row_offsets[rows];
    if (total == 0) {
      next = CsrGraph();
    } else {
      next.targets.assign(total, 0);
      next.edge_ids.assign(total, 0);
      next.type_ids.assign(total, 0);
      next.flags = platform::BitVector(total);
      next.max_node = max_node;

      // Placing pass: each row's old edges first, in their order, then its new ones.
      std::vector<std::uint32_t> cursor(next.row_offsets.begin(), next.row_offsets.end() - 1);
      const auto place = [&next, &cursor](std::uint64_t row, std::uint64_t target, std::uint64_t id,
                                          std::uint32_t type_id, bool flag) {
        const std::uint32_t at = cursor[row]++;
        next.targets[at] = target;
        next.edge_ids[at] = id;
        next.type_ids[at] = type_id;
        if (flag) next.flags.set(at, true);
      };
      for (std::uint64_t r = 0; r < old_rows; ++r) {
        for (std::uint32_t p = old.row_offsets[r]; p < old.row_offsets[r + 1]; ++p) {
          if (kept(old.edge_ids[p]))
            place(r, old.targets[p], old.edge_ids[p], old.type_ids[p], old.flags.get(p));
        }
      }
      for (const PendingEdge& edge : added) {
        if (edge.from < rows && kept(edge.id))
          place(edge.from, edge.to, edge.id, edge.type_id, edge.edge_flag);
      }
    }
  }
  // The old arrays are freed after the lock is released, so readers do not wait on that.
  CsrGraph replaced;
  {
    // The shared lock is released by now; the exclusive one covers only the exchange, not the
    // building.
    std::unique_lock lock(csr_mutex_);
    replaced = std::exchange(csr_, std::move(next));
  }
}

// Takes the locks one after another, never two together. The edge type names stay registered, so
// their ids remain the same, while edge ids start again at 0.
void GraphTensor::clear() {
  {
    std::unique_lock lock(csr_mutex_);
    csr_ = CsrGraph();
  }
  {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
  }
  {
    std::lock_guard lock(removed_mutex_);
    removed_edges_.clear();
  }
  {
    std::unique_lock lock(incoming_mutex_);
    incoming_.clear();
  }
  properties_.clear();
  next_edge_id_.store(0);
  max_node_id_.store(0);
}

GraphTensorSnapshot GraphTensor::snapshot() {
  // Moves the pending edges into the rows, which are the only place the edge list below is read
  // from.
  merge();
  GraphTensorSnapshot snapshot;
  {
    std::shared_lock lock(registry_mutex_);
    snapshot.edge_type_names = registry_.names();
  }
  {
    std::shared_lock lock(csr_mutex_);
    snapshot.edges.reserve(csr_.edge_count());
    // The arrays hold no source node, so the row number supplies it; the list comes out in
    // ascending order of source.
    for (std::uint64_t r = 0; r < csr_.row_count(); ++r) {
      for (std::uint32_t p = csr_.row_offsets[r]; p < csr_.row_offsets[r + 1]; ++p) {
        snapshot.edges.push_back(
            {csr_.edge_ids[p], r, csr_.targets[p], csr_.type_ids[p], csr_.flags.get(p)});
      }
    }
  }
  snapshot.next_edge_id = next_edge_id_.load();
  snapshot.max_node_id = max_node_id_.load();
  snapshot.properties = properties_.snapshot();
  return snapshot;
}

// Returns a copy, so the caller can read it without a lock while merges go on.
CsrGraph GraphTensor::csr() const {
  std::shared_lock lock(csr_mutex_);
  return csr_;
}

std::size_t GraphTensor::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> GraphTensor::incoming(
    std::uint64_t target) const {
  std::shared_lock lock(incoming_mutex_);
  auto it = incoming_.find(target);
  // A target without recorded edges gives an empty list. Otherwise the pairs are (source, edge
  // id), entered when the edge is added and not when it is merged.
  if (it == incoming_.end()) return {};
  return it->second;
}

// Only notes the id; the edge leaves the rows at the next merge, which this call does not start.
void GraphTensor::TEST_remove_edge(std::uint64_t edge_id) {
  std::lock_guard lock(removed_mutex_);
  removed_edges_.insert(edge_id);
}

}  // namespace quorvel::tensor_store

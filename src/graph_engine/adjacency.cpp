#include "graph_engine/adjacency.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <absl/strings/string_view.h>

#include "graph_engine/graph_engine.hpp"
#include "graph_engine/records.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::TensorData;
using tensor_store::TensorValue;

// The system's absl has its own string_view type, which its string sets and maps take for
// lookups without building a std::string.
absl::string_view absl_text(std::string_view text) { return {text.data(), text.size()}; }

// The ids of an adjacency record, as `GraphEngine::extract_edge_ids` reads them, and in
// `engine_form` whether the record is in the engine's own form: nothing but an "_edges" list
// whose every id is written as `std::to_string` writes it (or no field at all). Reading such a
// record, adding an id and writing it whole gives the bytes that appending the id's text gives.
std::vector<std::uint64_t> list_ids(const TensorData& record, bool& engine_form) {
  const TensorValue* list = record.get(kFieldEdges);
  const std::vector<std::string>* texts = list != nullptr ? list->as_pointers() : nullptr;
  if (texts == nullptr) {
    engine_form = record.size() == 0;
    return GraphEngine::extract_edge_ids(record);
  }
  engine_form = record.size() == 1;
  std::vector<std::uint64_t> ids;
  ids.reserve(texts->size());
  for (const std::string& text : *texts) {
    if (auto id = canonical_id(text)) {
      ids.push_back(*id);
    } else {
      engine_form = false;
      if (auto parsed = parse_id(text)) ids.push_back(*parsed);
    }
  }
  return ids;
}

// The change a put of edge `id` reading as `link` (its `type` aside) of type `type` makes.
AdjacencyChange edge_put(std::uint64_t id, const EdgeLink& link, std::string_view type) {
  AdjacencyChange change;
  change.kind = AdjacencyChange::Kind::Edge;
  change.id = id;
  change.link = link;
  change.type = std::string(type);
  return change;
}

// The change an append of `edge` to one list of `node` makes.
AdjacencyChange appended_to(std::uint64_t node, bool out, std::uint64_t edge) {
  AdjacencyChange change;
  change.kind = AdjacencyChange::Kind::Appended;
  change.id = node;
  change.out = out;
  change.edges.push_back(edge);
  return change;
}

}  // namespace

AdjacencyChange AdjacencyGraph::change_for(std::string_view key,
                                           const tensor_store::TensorData* record) {
  AdjacencyChange change;
  change.removed = record == nullptr;
  if (key.starts_with(kEdgePrefix)) {
    auto id = canonical_id(key.substr(kEdgePrefix.size()));
    if (!id) return change;
    change.kind = AdjacencyChange::Kind::Edge;
    change.id = *id;
    if (record == nullptr) return change;
    if (auto edge = edge_structure_from_record(*id, *record)) {
      change.link = EdgeLink{edge->from, edge->to, 0, edge->directed};
      change.type = std::move(edge->edge_type);
    }
    return change;
  }
  if (!key.starts_with(kNodePrefix)) return change;
  std::string_view rest = key.substr(kNodePrefix.size());
  bool out = rest.ends_with(kOutSuffix);
  if (!out && !rest.ends_with(kInSuffix)) {
    auto id = parse_id(rest);
    if (!id) return change;
    change.id = *id;
    if (canonical_id(rest)) {
      change.kind = AdjacencyChange::Kind::Node;
    } else {
      change.kind = AdjacencyChange::Kind::OddNode;
      change.key = std::string(key);
    }
    return change;
  }
  rest.remove_suffix(out ? kOutSuffix.size() : kInSuffix.size());
  auto id = canonical_id(rest);
  if (!id) return change;
  change.kind = AdjacencyChange::Kind::Adjacency;
  change.id = *id;
  change.out = out;
  if (record != nullptr) change.edges = list_ids(*record, change.engine_form);
  return change;
}

void AdjacencyGraph::apply_unbalanced(AdjacencyChange change) {
  switch (change.kind) {
    case AdjacencyChange::Kind::None:
      return;
    case AdjacencyChange::Kind::Node:
      if (change.removed) {
        nodes_.erase(change.id);
      } else {
        nodes_.emplace(change.id, Present{});
      }
      return;
    case AdjacencyChange::Kind::OddNode:
      if (change.removed) {
        odd_node_keys_.erase(change.key);
      } else {
        odd_node_keys_.insert(std::move(change.key));
      }
      return;
    case AdjacencyChange::Kind::Edge: {
      std::optional<EdgeLink> before;
      if (const EdgeLink* found = edges_.find(change.id)) before = *found;
      if (change.link) {
        change.link->type = intern(change.type);
        edges_.insert_or_assign(change.id, *change.link);
      } else {
        edges_.erase(change.id);
      }
      edge_changed(change.id, before);
      return;
    }
    case AdjacencyChange::Kind::Adjacency:
      if (change.removed) {
        change.edges.clear();
        change.engine_form = true;
      }
      set_list(change.id, change.out, std::move(change.edges), change.engine_form);
      return;
    case AdjacencyChange::Kind::Appended:
      for (std::uint64_t edge : change.edges) {
        append(change.id, change.out, edge, resolve(change.id, edge));
      }
      return;
  }
}

namespace {

// The entry of an edge reading as `link` in a list of `node`.
EdgeEnd end_of(const EdgeLink& link, std::uint64_t node) {
  return EdgeEnd{link.from == node ? link.to : link.from, link.type,         true,
                 link.from != node && link.to != node,    link.from == node, link.directed};
}

}  // namespace

EdgeEnd AdjacencyGraph::resolve(std::uint64_t node, std::uint64_t edge) const {
  const EdgeLink* link = this->edge(edge);
  return link == nullptr ? EdgeEnd{} : end_of(*link, node);
}

void AdjacencyGraph::set_list(std::uint64_t node, bool out, std::vector<std::uint64_t> ids,
                              bool engine_form) {
  Lists* found = lists_.find(node);
  List* old = nullptr;
  if (found != nullptr) old = out ? &found->out : &found->in;
  if (old != nullptr) {
    for (std::size_t k = 0; k < old->ids.size(); ++k) {
      if (old->ends[k].away) forget_away(old->ids[k], node);
    }
  }
  if (ids.empty()) {
    if (old == nullptr) {
      if (!engine_form) (out ? lists_[node].out : lists_[node].in).engine_form = false;
      return;
    }
    old->ids.clear();
    old->ends.clear();
    old->ascending = true;
    old->engine_form = engine_form;
    if (found->out.ids.empty() && found->in.ids.empty() && found->out.engine_form &&
        found->in.engine_form) {
      lists_.erase(node);
    }
    return;
  }
  // A list is nearly always rewritten with one id added or taken out, so the entries before
  // the first difference are still exact and are kept instead of being looked up again.
  std::vector<EdgeEnd> ends;
  if (old != nullptr) {
    std::size_t kept = 0;
    while (kept < ids.size() && kept < old->ids.size() && ids[kept] == old->ids[kept]) ++kept;
    ends = std::move(old->ends);
    ends.resize(kept);
  } else {
    ends.reserve(ids.size());
  }
  for (std::size_t k = ends.size(); k < ids.size(); ++k) ends.push_back(resolve(node, ids[k]));
  bool ascending = true;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (ends[k].away) away_[ids[k]].push_back(node);
    if (k > 0 && ids[k - 1] >= ids[k]) ascending = false;
  }
  Lists& lists = found != nullptr ? *found : lists_[node];
  List& list = out ? lists.out : lists.in;
  list.ids = std::move(ids);
  list.ends = std::move(ends);
  list.ascending = ascending;
  list.engine_form = engine_form;
}

void AdjacencyGraph::append(std::uint64_t node, bool out, std::uint64_t edge, const EdgeEnd& end) {
  Lists& lists = lists_[node];
  List& list = out ? lists.out : lists.in;
  if (end.away) away_[edge].push_back(node);
  if (!list.ids.empty() && list.ids.back() >= edge) list.ascending = false;
  list.ids.push_back(edge);
  list.ends.push_back(end);
}

// Every entry naming the edge is in a list of one of its former endpoints or registered as
// away, so those lists are all that is read again.
void AdjacencyGraph::edge_changed(std::uint64_t edge, const std::optional<EdgeLink>& before) {
  const EdgeLink* after = this->edge(edge);
  if (before && after && before->from == after->from && before->to == after->to &&
      before->type == after->type && before->directed == after->directed) {
    return;
  }
  std::vector<std::uint64_t> nodes;
  if (auto found = away_.find(edge); found != away_.end()) {
    nodes = std::move(found->second);
    away_.erase(found);
  }
  if (before) {
    nodes.push_back(before->from);
    nodes.push_back(before->to);
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (std::uint64_t node : nodes) {
    Lists* found = lists_.find(node);
    if (found == nullptr) continue;
    for (List* list : {&found->out, &found->in}) {
      for (std::size_t k = 0; k < list->ids.size(); ++k) {
        if (list->ids[k] != edge) continue;
        list->ends[k] = resolve(node, edge);
        if (list->ends[k].away) away_[edge].push_back(node);
      }
    }
  }
}

void AdjacencyGraph::forget_away(std::uint64_t edge, std::uint64_t node) {
  auto found = away_.find(edge);
  if (found == away_.end()) return;
  std::vector<std::uint64_t>& nodes = found->second;
  auto at = std::find(nodes.begin(), nodes.end(), node);
  if (at != nodes.end()) nodes.erase(at);
  if (nodes.empty()) away_.erase(found);
}

void AdjacencyGraph::reset() {
  nodes_.clear();
  odd_node_keys_.clear();
  lists_.clear();
  edges_.clear();
  away_.clear();
}

namespace {

bool is_list_key(std::string_view key) {
  return key.ends_with(kOutSuffix) || key.ends_with(kInSuffix);
}

}  // namespace

void AdjacencyGraph::take(std::string_view key, const TensorData& record) {
  // A node record's presence is all that is kept of it.
  static const TensorData kPresent;
  const bool node = key.starts_with(kNodePrefix) && !is_list_key(key);
  apply_unbalanced(change_for(key, node ? &kPresent : &record));
}

// The edges are read first, so that each list's entries find the edge records they name.
bool AdjacencyGraph::rebuild(const tensor_store::TensorStore& store) {
  reset();
  for (const std::string& key : store.scan(kEdgePrefix)) {
    auto record = store.get(key);
    if (record) take(key, *record);
  }
  const std::vector<std::string> node_keys = store.scan(kNodePrefix);
  for (const std::string& key : node_keys) {
    if (!is_list_key(key)) {
      if (store.exists(key)) take(key, TensorData());
      continue;
    }
    auto record = store.get(key);
    if (record) take(key, *record);
  }
  one_sided_ = count_one_sided();
  return !node_keys.empty();
}

bool AdjacencyGraph::rebuild_at_once(const tensor_store::MetadataSlab& slab) {
  reset();
  static constexpr std::array<std::string_view, 2> kPrefixes = {kEdgePrefix, kNodePrefix};
  bool node_keys = false;
  slab.read_prefixes(kPrefixes, [&](std::string_view key, const TensorData& record) {
    node_keys = node_keys || key.starts_with(kNodePrefix);
    take(key, record);
  });
  one_sided_ = count_one_sided();
  return node_keys;
}

const std::vector<std::uint64_t>& AdjacencyGraph::list(std::uint64_t node, bool out) const {
  static const std::vector<std::uint64_t> kNone;
  const Lists* found = lists_.find(node);
  if (found == nullptr) return kNone;
  return out ? found->out.ids : found->in.ids;
}

void AdjacencyGraph::prefetch_end(std::uint64_t node, bool out) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return;
  const List& list = out ? found->out : found->in;
  if (list.ids.empty()) return;
  __builtin_prefetch(&list.ids.back(), /*rw=*/1);
  __builtin_prefetch(&list.ends.back(), /*rw=*/1);
}

bool AdjacencyGraph::List::names(std::uint64_t edge) const {
  if (ascending) return std::binary_search(ids.begin(), ids.end(), edge);
  return std::find(ids.begin(), ids.end(), edge) != ids.end();
}

bool AdjacencyGraph::lists(std::uint64_t node, bool out, std::uint64_t edge) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return false;
  return (out ? found->out : found->in).names(edge);
}

bool AdjacencyGraph::lists_either(std::uint64_t node, std::uint64_t edge) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return false;
  return found->out.names(edge) || found->in.names(edge);
}

ListedEdges AdjacencyGraph::listed(std::uint64_t node, bool out) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return {};
  const List& list = out ? found->out : found->in;
  return ListedEdges{list.ids, list.ends, list.ascending};
}

bool AdjacencyGraph::in_engine_form(std::uint64_t node, bool out) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return true;
  return (out ? found->out : found->in).engine_form;
}

std::vector<std::uint64_t> AdjacencyGraph::edge_ids(std::uint64_t node, Direction direction) const {
  std::vector<std::uint64_t> ids;
  const std::vector<std::uint64_t>& out = list(node, true);
  const std::vector<std::uint64_t>& in = list(node, false);
  if (direction != Direction::Incoming) ids = out;
  if (direction != Direction::Outgoing) ids.insert(ids.end(), in.begin(), in.end());
  // Only a node with many edges is worth a set; a short list is searched.
  constexpr std::size_t kSearchLimit = 32;
  std::size_t kept = 0;
  if (ids.size() <= kSearchLimit) {
    for (std::uint64_t id : ids) {
      if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept), id) ==
          ids.begin() + static_cast<std::ptrdiff_t>(kept)) {
        ids[kept++] = id;
      }
    }
  } else {
    absl::flat_hash_set<std::uint64_t> seen;
    seen.reserve(ids.size());
    for (std::uint64_t id : ids) {
      if (seen.insert(id).second) ids[kept++] = id;
    }
  }
  ids.resize(kept);
  return ids;
}

std::optional<std::vector<std::uint64_t>> AdjacencyGraph::node_ids() const {
  if (!odd_node_keys_.empty()) return std::nullopt;
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes_.size());
  nodes_.for_each([&](std::uint64_t id, Present) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::pair<std::uint64_t, EdgeLink>> AdjacencyGraph::edges_by_id() const {
  std::vector<std::pair<std::uint64_t, EdgeLink>> edges;
  edges.reserve(edges_.size());
  edges_.for_each([&](std::uint64_t id, const EdgeLink& link) { edges.emplace_back(id, link); });
  std::sort(edges.begin(), edges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return edges;
}

std::optional<std::uint32_t> AdjacencyGraph::type_of(std::string_view name) const {
  auto found = type_ids_.find(absl_text(name));
  if (found == type_ids_.end()) return std::nullopt;
  return found->second;
}

std::uint32_t AdjacencyGraph::intern(std::string_view name) {
  auto found = type_ids_.find(absl_text(name));
  if (found != type_ids_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(type_ids_.size());
  type_ids_.emplace(std::string(name), id);
  return id;
}

namespace {

// The edges whose listing at one node a change can move (and perhaps a few more): for an
// adjacency record, the ids between the part the old and the new list begin with alike and
// the part they end with alike, which for the engine's own writes is the one id added or
// removed; for an edge record, that edge.
std::vector<std::uint64_t> edges_moved_by(const AdjacencyGraph& links,
                                          const AdjacencyChange& change) {
  if (change.kind == AdjacencyChange::Kind::Edge) return {change.id};
  if (change.kind == AdjacencyChange::Kind::Appended) {
    std::vector<std::uint64_t> moved = change.edges;
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    return moved;
  }
  if (change.kind != AdjacencyChange::Kind::Adjacency) return {};
  static const std::vector<std::uint64_t> kNone;
  const std::vector<std::uint64_t>& before = links.list(change.id, change.out);
  const std::vector<std::uint64_t>& after = change.removed ? kNone : change.edges;
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  std::vector<std::uint64_t> moved(before.begin() + static_cast<std::ptrdiff_t>(head),
                                   before.end() - static_cast<std::ptrdiff_t>(tail));
  moved.insert(moved.end(), after.begin() + static_cast<std::ptrdiff_t>(head),
               after.end() - static_cast<std::ptrdiff_t>(tail));
  std::sort(moved.begin(), moved.end());
  moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  return moved;
}

// How many of `edges` are listed at exactly one of their two ends. The lists of a node with
// many edges are searched through a set: one change can move all of its edges.
std::size_t one_sided_among(const AdjacencyGraph& links, const std::vector<std::uint64_t>& edges) {
  constexpr std::size_t kScanLimit = 32;
  absl::flat_hash_map<std::uint64_t, absl::flat_hash_set<std::uint64_t>> large;
  auto listed_at = [&](std::uint64_t node, std::uint64_t edge_id) {
    if (edges.size() == 1) return links.lists_either(node, edge_id);
    const auto& out = links.list(node, true);
    const auto& in = links.list(node, false);
    if (out.size() + in.size() <= kScanLimit) {
      return std::find(out.begin(), out.end(), edge_id) != out.end() ||
             std::find(in.begin(), in.end(), edge_id) != in.end();
    }
    auto [found, added] = large.try_emplace(node);
    if (added) {
      found->second.insert(out.begin(), out.end());
      found->second.insert(in.begin(), in.end());
    }
    return found->second.contains(edge_id);
  };
  std::size_t count = 0;
  for (std::uint64_t id : edges) {
    const EdgeLink* edge = links.edge(id);
    if (edge == nullptr || edge->from == edge->to) continue;
    if (listed_at(edge->from, id) != listed_at(edge->to, id)) ++count;
  }
  return count;
}

}  // namespace

void AdjacencyGraph::apply(AdjacencyChange change) {
  const std::vector<std::uint64_t> moved = edges_moved_by(*this, change);
  one_sided_ -= one_sided_among(*this, moved);
  apply_unbalanced(std::move(change));
  one_sided_ += one_sided_among(*this, moved);
}

void AdjacencyGraph::add_edge(std::uint64_t id, EdgeLink link, std::string_view type,
                              std::span<const ListRef> appended) {
  const bool from_listed =
      std::find(appended.begin(), appended.end(), ListRef{link.from, true}) != appended.end();
  const bool to_listed =
      std::find(appended.begin(), appended.end(), ListRef{link.to, false}) != appended.end();
  if (!fresh_edge(id) || !from_listed || !to_listed) {
    apply(edge_put(id, link, type));
    for (const auto& [node, out] : appended) apply(appended_to(node, out, id));
    return;
  }
  // No list named the edge before and its record was not cached, so it was counted nowhere;
  // afterwards both of its ends list it, so it is not one-sided, and no other edge's
  // listing moved.
  link.type = intern(type);
  edges_.emplace(id, link);
  for (const auto& [node, out] : appended) append(node, out, id, end_of(link, node));
}

std::size_t AdjacencyGraph::count_one_sided() const {
  // Which ends list each edge: bit 1 its start, bit 2 its end.
  absl::flat_hash_map<std::uint64_t, std::uint8_t> ends;
  lists_.for_each([&](std::uint64_t node, const Lists& lists) {
    for (const auto* list : {&lists.out, &lists.in}) {
      for (std::uint64_t id : list->ids) {
        const EdgeLink* found = edge(id);
        if (found == nullptr || found->from == found->to) continue;
        if (found->from == node) ends[id] |= 1;
        if (found->to == node) ends[id] |= 2;
      }
    }
  });
  return static_cast<std::size_t>(
      std::count_if(ends.begin(), ends.end(), [](const auto& e) { return e.second != 3; }));
}

// ---- Adjacency ----

namespace {

using tensor_store::KeyFamily;
using tensor_store::ScalarValue;

bool is_older_edge_field(std::string_view name) {
  return name.starts_with('e') && parse_id(name.substr(1)).has_value();
}

// Appends `text` to the "_edges" list of an adjacency record in the engine's form (an empty
// record gains the list).
void append_text(TensorData& record, const std::string& text) {
  TensorValue* field = record.get(kFieldEdges);
  if (std::vector<std::string>* texts = field != nullptr ? field->as_pointers() : nullptr) {
    texts->push_back(text);
  } else {
    record.set(kFieldEdges, TensorValue::of_pointers({text}));
  }
}

bool is_node_record(const AdjacencyChange& change) {
  return change.kind == AdjacencyChange::Kind::Node ||
         change.kind == AdjacencyChange::Kind::OddNode;
}

}  // namespace

Adjacency::Adjacency(tensor_store::TensorStore store, const WriteRefusal& refusal)
    : store_(std::move(store)), refusal_(refusal) {}

std::uint64_t Adjacency::record_changes() const {
  const tensor_store::SlabRouter& router = store_.router();
  return router.change_count(KeyFamily::Node) + router.change_count(KeyFamily::Edge);
}

std::uint64_t Adjacency::record_changes_begun() const {
  const tensor_store::SlabRouter& router = store_.router();
  return router.changes_begun(KeyFamily::Node) + router.changes_begun(KeyFamily::Edge);
}

// No family's changes begun ever fall behind its changes made, so the sums agree only when
// each family's do: when every change begun by the end of a reading was made before it began.
void Adjacency::rebuild() const {
  bool node_keys = false;
  bool read = false;
  for (int reading = 0; reading < kReadingsBesideWriters && !read; ++reading) {
    seen_ = record_changes();
    // A change under way already would spoil the reading.
    if (record_changes_begun() != seen_) continue;
    node_keys = graph_.rebuild(store_);
    read = record_changes_begun() == seen_;
  }
  if (!read) {
    // Counted before the slabs are pinned, so that a swap of the slab set counted here is one
    // whose new set is read.
    seen_ = record_changes();
    const std::shared_ptr<const tensor_store::SlabSet> slabs = store_.router().pin();
    node_keys = graph_.rebuild_at_once(*slabs->metadata);
  }
  valid_ = true;
  // Without a record under the node prefix no node carries a label, and the engine's writes
  // keep that fact from here.
  labels_known_ = !node_keys;
  node_labels_.clear();
}

void Adjacency::reload() {
  platform::WriterLock hold(mutex_);
  rebuild();
}

bool Adjacency::settle_writes(bool written, std::uint64_t writes) const {
  const std::uint64_t changes = record_changes();
  if (written && valid_ && changes == seen_ + writes) {
    seen_ = changes;
    return true;
  }
  if (changes != seen_) {
    // A write failed part way, or another writer's change came in between: read it all again.
    valid_ = false;
    labels_known_ = false;
  }
  return false;
}

void Adjacency::note_write(AdjacencyChange change, bool written) const {
  if (settle_writes(written, 1)) graph_.apply(std::move(change));
}

platform::Result<void, GraphError> check_refusal(const WriteRefusal& refusal,
                                                 std::string_view key) {
  if (refusal && refusal(key)) {
    return platform::fail(storage_error(tensor_store::TensorStoreError(
        tensor_store::TensorStoreError::Kind::Failed, "write refused: " + std::string(key))));
  }
  return {};
}

Adjacency::Result<void> Adjacency::put_locked(std::string_view key, TensorData record) {
  QUORVEL_RETURN_IF_ERROR(check_refusal(refusal_, key));
  AdjacencyChange change = AdjacencyGraph::change_for(key, &record);
  // The labels are known before a reader can find the record.
  if (labels_known_ && is_node_record(change)) note_labels(record);
  auto put = store_.put(key, std::move(record));
  note_write(std::move(change), put.has_value());
  if (!put) return platform::fail(storage_error(put.error()));
  return {};
}

Adjacency::Result<void> Adjacency::put(std::string_view key, TensorData record) {
  platform::WriterLock hold(mutex_);
  return put_locked(key, std::move(record));
}

Adjacency::Result<void> Adjacency::remove(std::string_view key, bool missing_ok) {
  QUORVEL_RETURN_IF_ERROR(check_refusal(refusal_, key));
  AdjacencyChange change = AdjacencyGraph::change_for(key, nullptr);
  platform::WriterLock hold(mutex_);
  auto removed = store_.remove(key);
  note_write(std::move(change), removed.has_value());
  if (!removed && !(missing_ok && removed.error().is_not_found())) {
    return platform::fail(storage_error(removed.error()));
  }
  return {};
}

tensor_store::TensorStore::Result<void> Adjacency::append_listed(std::string_view key,
                                                                 std::uint64_t edge_id) {
  const std::string text = std::to_string(edge_id);
  return store_.update(key, [&](TensorData& record) { append_text(record, text); });
}

Adjacency::Result<void> Adjacency::append_to_list(std::string_view key, std::uint64_t edge_id) {
  platform::WriterLock hold(mutex_);
  return append_locked(key, edge_id);
}

Adjacency::Result<void> Adjacency::append_locked(std::string_view key, std::uint64_t edge_id) {
  QUORVEL_RETURN_IF_ERROR(check_refusal(refusal_, key));
  const auto list = adjacency_of(key);
  if (list && current() && graph_.in_engine_form(list->first, list->second)) {
    // Listed already (the second end of an undirected self-loop): rewriting the record would
    // store the same bytes.
    if (graph_.lists(list->first, list->second, edge_id)) return {};
    auto updated = append_listed(key, edge_id);
    note_write(appended_to(list->first, list->second, edge_id), updated.has_value());
    if (!updated) return platform::fail(storage_error(updated.error()));
    return {};
  }

  TensorData record = store_.get(key).value_or(TensorData());
  std::vector<std::uint64_t> ids = GraphEngine::extract_edge_ids(record);
  if (std::find(ids.begin(), ids.end(), edge_id) == ids.end()) ids.push_back(edge_id);
  std::vector<std::string> older;
  for (const auto& [name, value] : record) {
    if (is_older_edge_field(name)) older.push_back(name);
  }
  for (const std::string& name : older) record.remove(name);
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (std::uint64_t id : ids) texts.push_back(std::to_string(id));
  record.set(kFieldEdges, TensorValue::of_pointers(std::move(texts)));
  AdjacencyChange change = AdjacencyGraph::change_for(key, &record);
  auto put = store_.put(key, std::move(record));
  note_write(std::move(change), put.has_value());
  if (!put) return platform::fail(storage_error(put.error()));
  return {};
}

Adjacency::Result<void> Adjacency::remove_from_list(std::string_view key, std::uint64_t edge_id) {
  platform::WriterLock hold(mutex_);
  auto record = store_.get(key);
  if (!record) return {};
  const std::string text = std::to_string(edge_id);
  const TensorValue* list = record->get(kFieldEdges);
  if (list != nullptr && list->as_pointers() != nullptr) {
    std::vector<std::string> rest = *list->as_pointers();
    std::erase(rest, text);
    record->set(kFieldEdges, TensorValue::of_pointers(std::move(rest)));
  }
  record->remove("e" + text);
  return put_locked(key, std::move(*record));
}

Adjacency::Result<void> Adjacency::add_edge(std::uint64_t id, const EdgeLink& link,
                                            std::string_view type, TensorData record) {
  using ListRef = AdjacencyGraph::ListRef;
  const std::array<ListRef, 4> all_lists = {ListRef{link.from, true}, ListRef{link.to, false},
                                            ListRef{link.to, true}, ListRef{link.from, false}};
  const std::span<const ListRef> lists(all_lists.data(), link.directed ? 2 : 4);
  auto key_of = [](const ListRef& list) {
    return list.second ? node_out_key(list.first) : node_in_key(list.first);
  };

  platform::WriterLock hold(mutex_);
  if (refusal_ || !current()) {
    QUORVEL_RETURN_IF_ERROR(put_locked(edge_key(id), std::move(record)));
    for (const ListRef& list : lists) QUORVEL_RETURN_IF_ERROR(append_locked(key_of(list), id));
    return {};
  }
  // The ends' lists, here and in the store, lie far apart in memory: their loads start now,
  // to land while the store takes the edge's record.
  graph_.prefetch(link.from);
  graph_.prefetch(link.to);
  std::array<std::string, 4> keys;
  std::array<std::string_view, 4> key_views;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    keys[i] = key_of(lists[i]);
    key_views[i] = keys[i];
  }
  store_.prefetch(std::span(key_views.data(), lists.size()));
  if (auto put = store_.put(edge_key(id), std::move(record)); !put) {
    note_write(AdjacencyChange{}, false);
    return platform::fail(storage_error(put.error()));
  }
  bool in_place = true;
  for (const ListRef& list : lists) {
    in_place = in_place && graph_.in_engine_form(list.first, list.second);
  }
  if (!in_place) {
    note_write(edge_put(id, link, type), true);
    for (const ListRef& list : lists) QUORVEL_RETURN_IF_ERROR(append_locked(key_of(list), id));
    return {};
  }

  // The lists to append to, each once: the second end of an undirected self-loop is listed
  // already, as is an id some list named before the engine reached it.
  const bool fresh = graph_.fresh_edge(id);
  std::array<ListRef, 4> appended;
  std::array<std::string_view, 4> appended_keys;
  std::size_t count = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto end = appended.begin() + static_cast<std::ptrdiff_t>(count);
    if (std::find(appended.begin(), end, lists[i]) != end) continue;
    if (!fresh && graph_.lists(lists[i].first, lists[i].second, id)) continue;
    appended[count] = lists[i];
    appended_keys[count] = key_views[i];
    ++count;
  }
  // By now the lists' homes have landed; the appends to them come after the store's.
  for (std::size_t i = 0; i < count; ++i)
    graph_.prefetch_end(appended[i].first, appended[i].second);
  const std::string text = std::to_string(id);
  auto updated =
      store_.update_each(std::span(appended_keys.data(), count),
                         [&](std::size_t, TensorData& list) { append_text(list, text); });
  // The record and the appends are the only changes when the count moved by that many.
  if (settle_writes(updated.has_value(), 1 + count)) {
    graph_.add_edge(id, link, type, std::span<const ListRef>(appended.data(), count));
  }
  if (!updated) return platform::fail(storage_error(updated.error()));
  return {};
}

namespace {

// Adds every label a node stored as `record` carries to `labels`.
void collect_labels(const TensorData& record, absl::flat_hash_set<std::string>& labels) {
  if (const TensorValue* names = record.get(kFieldLabels); names != nullptr) {
    if (const std::vector<std::string>* list = names->as_pointers()) {
      for (const std::string& name : *list) labels.emplace(name);
    }
  }
  if (const TensorValue* label = record.get(kFieldLabel); label != nullptr) {
    const ScalarValue* scalar = label->as_scalar();
    if (scalar != nullptr && scalar->as_string() != nullptr) labels.emplace(*scalar->as_string());
  }
}

}  // namespace

void Adjacency::note_labels(const TensorData& record) const {
  collect_labels(record, node_labels_);
}

bool Adjacency::label_may_be_stored(std::string_view label) const {
  {
    platform::ReaderLock hold(mutex_);
    if (current() && labels_known_) return node_labels_.contains(absl_text(label));
  }
  platform::WriterLock hold(mutex_);
  if (!current()) return true;
  if (!labels_known_) {
    absl::flat_hash_set<std::string> labels;
    for (const std::string& key : store_.scan(kNodePrefix)) {
      if (adjacency_of(key)) continue;
      store_.read(key, [&](const TensorData& record) { collect_labels(record, labels); });
    }
    node_labels_ = std::move(labels);
    labels_known_ = true;
  }
  return node_labels_.contains(absl_text(label));
}

}  // namespace quorvel::graph_engine

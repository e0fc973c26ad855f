/*
 * Keeps the graph's structure in memory: which nodes exist, each edge's endpoints and type, and
 * each node's outgoing and incoming lists. A store key and record are turned into a LinkChange,
 * which is then applied to the maps; a rebuild replays the whole store the same way. List entries
 * carry a copy of what their edge says, so a changed edge must be carried into the lists naming
 * it, and away_ records the lists that its endpoints do not lead to. The class also keeps a
 * running count of edges listed at just one of their two ends, which apply adjusts around each
 * change.
 */
#include "graph_engine/link_cache.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "graph_engine/graph_engine.hpp"
#include "graph_engine/records.hpp"

namespace quorvel::graph_engine {
// Reads the key and record without touching the cache's state. A null record means the key was
// removed. A key that is not an edge, node or adjacency key comes back with no kind set, and
// applying it does nothing.
LinkChange LinkCache::change_for(std::string_view key, const tensor_store::TensorData* record) {
  LinkChange change;
  change.removed = record == nullptr;
  if (key.starts_with(kEdgePrefix)) {
    auto id = canonical_id(key.substr(kEdgePrefix.size()));
    if (!id) return change;
    change.kind = LinkChange::Kind::Edge;
    change.id = *id;
    if (record == nullptr) return change;
    // An edge record that cannot be read leaves the link unset, which apply_unbalanced treats like
    // a removal. The type number stays 0 here because numbers are handed out only when the change
    // is applied.
    if (auto edge = edge_structure_from_record(*id, *record)) {
      change.link = EdgeLink{edge->from, edge->to, 0, edge->directed};
      change.type = std::move(edge->edge_type);
    }
    return change;
  }
  if (!key.starts_with(kNodePrefix)) return change;
  std::string_view rest = key.substr(kNodePrefix.size());
  bool out = rest.ends_with(kOutSuffix);
  // With neither suffix the key can only be a node record. A key that parses as an id without
  // being its canonical spelling is kept whole as an odd key, so that removing it later does not
  // remove the node stored under the canonical key.
  if (!out && !rest.ends_with(kInSuffix)) {
    auto id = parse_id(rest);
    if (!id) return change;
    change.id = *id;
    if (canonical_id(rest)) {
      change.kind = LinkChange::Kind::Node;
    } else {
      change.kind = LinkChange::Kind::OddNode;
      change.key = std::string(key);
    }
    return change;
  }
  rest.remove_suffix(out ? kOutSuffix.size() : kInSuffix.size());
  auto id = canonical_id(rest);
  if (!id) return change;
  change.kind = LinkChange::Kind::Adjacency;
  change.id = *id;
  change.out = out;
  if (record != nullptr) change.edges = GraphEngine::extract_edge_ids(*record);
  return change;
}

// Updates the maps but leaves one_sided_ alone. Callers must correct the count themselves, as
// apply does around the call and rebuild does once at the end.
void LinkCache::apply_unbalanced(LinkChange change) {
  switch (change.kind) {
    case LinkChange::Kind::None:
      return;
    case LinkChange::Kind::Node:
      if (change.removed) {
        nodes_.erase(change.id);
      } else {
        nodes_.emplace(change.id, Present{});
      }
      return;
    case LinkChange::Kind::OddNode:
      if (change.removed) {
        odd_node_keys_.erase(change.key);
      } else {
        odd_node_keys_.insert(std::move(change.key));
      }
      return;
    case LinkChange::Kind::Edge: {
      std::optional<EdgeLink> before;
      // The old link is copied because the next step overwrites or erases it, and edge_changed
      // needs the former endpoints to find the lists to refresh.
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
    case LinkChange::Kind::Adjacency:
      if (change.removed) change.edges.clear();
      set_list(change.id, change.out, std::move(change.edges));
      return;
    case LinkChange::Kind::Appended:
      // This kind comes from add_edge, not from change_for. The ids go on the end of the list
      // without a check for duplicates.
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

// An id with no cached edge gets a default entry, so a list may name an edge whose record is
// absent.
EdgeEnd LinkCache::resolve(std::uint64_t node, std::uint64_t edge) const {
  const EdgeLink* link = this->edge(edge);
  return link == nullptr ? EdgeEnd{} : end_of(*link, node);
}

void LinkCache::set_list(std::uint64_t node, bool out, std::vector<std::uint64_t> ids) {
  Lists* found = lists_.find(node);
  List* old = nullptr;
  if (found != nullptr) old = out ? &found->out : &found->in;
  if (old != nullptr) {
    // Every away registration of the old list is withdrawn first, including those of entries that
    // will be kept; the loop near the end registers the new list from scratch.
    for (std::size_t k = 0; k < old->ids.size(); ++k) {
      if (old->ends[k].away) forget_away(old->ids[k], node);
    }
  }
  if (ids.empty()) {
    if (old == nullptr) return;
    old->ids.clear();
    old->ends.clear();
    old->ascending = true;
    // A node whose lists are both empty is dropped from the map. The pointers into it are dead
    // after this, hence the immediate return.
    if (found->out.ids.empty() && found->in.ids.empty()) lists_.erase(node);
    return;
  }
  // A list is nearly always rewritten with one id added or taken out, so the entries before
  // the first difference are still exact and are kept instead of being looked up again.
  std::vector<EdgeEnd> ends;
  if (old != nullptr) {
    // Going from 4, 7, 9 to 4, 7, 9, 12 keeps three entries and looks up only 12. Reuse is sound
    // because edge_changed keeps existing entries up to date.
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
    // Ascending means strictly so: a repeated id clears the flag just as a smaller one does.
    if (k > 0 && ids[k - 1] >= ids[k]) ascending = false;
  }
  Lists& lists = found != nullptr ? *found : lists_[node];
  List& list = out ? lists.out : lists.in;
  list.ids = std::move(ids);
  list.ends = std::move(ends);
  list.ascending = ascending;
}

// The caller supplies the resolved entry, so no edge is looked up here. Appending can clear the
// ascending flag but not restore it; only set_list works it out anew.
void LinkCache::append(std::uint64_t node, bool out, std::uint64_t edge, const EdgeEnd& end) {
  Lists& lists = lists_[node];
  List& list = out ? lists.out : lists.in;
  if (end.away) away_[edge].push_back(node);
  if (!list.ids.empty() && list.ids.back() >= edge) list.ascending = false;
  list.ids.push_back(edge);
  list.ends.push_back(end);
}

// Every entry naming the edge is in a list of one of its former endpoints or registered as
// away, so those lists are all that is read again.
void LinkCache::edge_changed(std::uint64_t edge, const std::optional<EdgeLink>& before) {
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
  // A node may be both a former endpoint and registered as away, or registered more than once.
  // Visiting it twice would register its away entries twice.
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

// Withdraws a single registration, because away_ holds one for each away entry and a list may name
// the same edge twice.
void LinkCache::forget_away(std::uint64_t edge, std::uint64_t node) {
  auto found = away_.find(edge);
  if (found == away_.end()) return;
  std::vector<std::uint64_t>& nodes = found->second;
  auto at = std::find(nodes.begin(), nodes.end(), node);
  if (at != nodes.end()) nodes.erase(at);
  if (nodes.empty()) away_.erase(found);
}

// Refills the cache from the store and returns whether any key under the node prefix was found,
// adjacency keys included. Type numbers are not reset, so those handed out earlier keep their
// meaning.
bool LinkCache::rebuild(const tensor_store::TensorStore& store) {
  nodes_.clear();
  odd_node_keys_.clear();
  lists_.clear();
  edges_.clear();
  away_.clear();
  // Edges are read before the lists so that each list entry can be resolved as soon as it is read.
  // A record gone between the scan and the read is skipped.
  for (const std::string& key : store.scan(kEdgePrefix)) {
    auto record = store.get(key);
    if (record) apply_unbalanced(change_for(key, &*record));
  }
  // A node record's presence is all that is kept of it.
  static const tensor_store::TensorData kPresent;
  const std::vector<std::string> node_keys = store.scan(kNodePrefix);
  for (const std::string& key : node_keys) {
    if (!key.ends_with(kOutSuffix) && !key.ends_with(kInSuffix)) {
      if (store.exists(key)) apply_unbalanced(change_for(key, &kPresent));
      continue;
    }
    auto record = store.get(key);
    if (record) apply_unbalanced(change_for(key, &*record));
  }
  // The replay did no counting, so the total is worked out once over the finished lists.
  one_sided_ = count_one_sided();
  return !node_keys.empty();
}

// The result refers to the cache's own list, so it must not be kept across a change to the cache.
const std::vector<std::uint64_t>& LinkCache::list(std::uint64_t node, bool out) const {
  static const std::vector<std::uint64_t> kNone;
  const Lists* found = lists_.find(node);
  if (found == nullptr) return kNone;
  return out ? found->out.ids : found->in.ids;
}

// Touches the tail because that is where append compares and writes. It is only a hint to the
// processor and changes no result.
void LinkCache::prefetch_end(std::uint64_t node, bool out) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return;
  const List& list = out ? found->out : found->in;
  if (list.ids.empty()) return;
  __builtin_prefetch(&list.ids.back());
  __builtin_prefetch(&list.ends.back());
}

// Binary search is valid only while the ids ascend; otherwise the whole list is searched.
bool LinkCache::List::names(std::uint64_t edge) const {
  if (ascending) return std::binary_search(ids.begin(), ids.end(), edge);
  return std::find(ids.begin(), ids.end(), edge) != ids.end();
}

bool LinkCache::lists(std::uint64_t node, bool out, std::uint64_t edge) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return false;
  return (out ? found->out : found->in).names(edge);
}

bool LinkCache::lists_either(std::uint64_t node, std::uint64_t edge) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return false;
  return found->out.names(edge) || found->in.names(edge);
}

ListedEdges LinkCache::listed(std::uint64_t node, bool out) const {
  const Lists* found = lists_.find(node);
  if (found == nullptr) return {};
  const List& list = out ? found->out : found->in;
  return ListedEdges{list.ids, list.ends, list.ascending};
}

// Gives no answer while odd keys exist, since nodes_ does not hold their ids and the list could be
// incomplete. An empty graph gives an empty list instead.
std::optional<std::vector<std::uint64_t>> LinkCache::node_ids() const {
  if (!odd_node_keys_.empty()) return std::nullopt;
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes_.size());
  nodes_.for_each([&](std::uint64_t id, Present) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::pair<std::uint64_t, EdgeLink>> LinkCache::edges_by_id() const {
  std::vector<std::pair<std::uint64_t, EdgeLink>> edges;
  edges.reserve(edges_.size());
  edges_.for_each([&](std::uint64_t id, const EdgeLink& link) { edges.emplace_back(id, link); });
  std::sort(edges.begin(), edges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return edges;
}

// Looks a type up without adding it; no value means that no edge of that type has been interned.
std::optional<std::uint32_t> LinkCache::type_of(std::string_view name) const {
  auto found = type_ids_.find(std::string(name));
  if (found == type_ids_.end()) return std::nullopt;
  return found->second;
}

std::uint32_t LinkCache::intern(std::string_view name) {
  auto found = type_ids_.find(std::string(name));
  if (found != type_ids_.end()) return found->second;
  // The number is the name's position in types_, so the first type gets 0. Names are only ever
  // added, which keeps numbers stored in links and list entries valid.
  const auto id = static_cast<std::uint32_t>(types_.size());
  types_.emplace_back(name);
  type_ids_.emplace(std::string(name), id);
  return id;
}

namespace {

// The edges whose listing at one node a change can move (and perhaps a few more): for an
// adjacency record, the ids between the part the old and the new list begin with alike and
// the part they end with alike, which for the engine's own writes is the one id added or
// removed; for an edge record, that edge.
std::vector<std::uint64_t> edges_moved_by(const LinkCache& links, const LinkChange& change) {
  if (change.kind == LinkChange::Kind::Edge) return {change.id};
  if (change.kind == LinkChange::Kind::Appended) {
    std::vector<std::uint64_t> moved = change.edges;
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    return moved;
  }
  if (change.kind != LinkChange::Kind::Adjacency) return {};
  static const std::vector<std::uint64_t> kNone;
  const std::vector<std::uint64_t>& before = links.list(change.id, change.out);
  const std::vector<std::uint64_t>& after = change.removed ? kNone : change.edges;
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  // The tail may not reach into the head, or repeated ids would be lost: from 5 to 5, 5 the head
  // takes one, nothing is left of the old list for a tail, and the added 5 is reported. From 1, 2,
  // 3, 4 to 1, 2, 4 only 3 is.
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
std::size_t one_sided_among(const LinkCache& links, const std::vector<std::uint64_t>& edges) {
  constexpr std::size_t kScanLimit = 32;
  absl::flat_hash_map<std::uint64_t, absl::flat_hash_set<std::uint64_t>> large;
  auto listed_at = [&](std::uint64_t node, std::uint64_t edge_id) {
    // For a single edge, building a set would cost more than one search, which can also be binary
    // when the list ascends.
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
    // An edge without a cached record has no known ends, and a self-loop has only one, so neither
    // can be one-sided.
    if (edge == nullptr || edge->from == edge->to) continue;
    if (listed_at(edge->from, id) != listed_at(edge->to, id)) ++count;
  }
  return count;
}

}  // namespace

// Takes the affected edges out of the count as they stand, makes the change, and adds them back as
// they now stand. The same ids must be used both times, which is why they are collected
// beforehand.
void LinkCache::apply(LinkChange change) {
  const std::vector<std::uint64_t> moved = edges_moved_by(*this, change);
  one_sided_ -= one_sided_among(*this, moved);
  apply_unbalanced(std::move(change));
  one_sided_ += one_sided_among(*this, moved);
}

void LinkCache::add_edge(std::uint64_t id, EdgeLink link, std::string_view type,
                         std::span<const ListRef> appended) {
  // The shortcut needs the start's outgoing list and the end's incoming list among the appended
  // ones. If either is absent, or the edge is not new, the change goes through apply so that the
  // count stays right.
  const bool from_listed =
      std::find(appended.begin(), appended.end(), ListRef{link.from, true}) != appended.end();
  const bool to_listed =
      std::find(appended.begin(), appended.end(), ListRef{link.to, false}) != appended.end();
  if (!fresh_edge(id) || !from_listed || !to_listed) {
    LinkChange edge;
    edge.kind = LinkChange::Kind::Edge;
    edge.id = id;
    edge.link = link;
    edge.type = std::string(type);
    apply(std::move(edge));
    for (const auto& [node, out] : appended) {
      LinkChange change;
      change.kind = LinkChange::Kind::Appended;
      change.id = node;
      change.out = out;
      change.edges.push_back(id);
      apply(std::move(change));
    }
    return;
  }
  // No list named the edge before and its record was not cached, so it was counted nowhere;
  // afterwards both of its ends list it, so it is not one-sided, and no other edge's
  // listing moved.
  link.type = intern(type);
  // The type number has to be set by now, because the cached link and every entry made by end_of
  // copy it.
  edges_.emplace(id, link);
  for (const auto& [node, out] : appended) append(node, out, id, end_of(link, node));
}

// Counts from scratch what apply keeps up to date, and must agree with one_sided_among on what
// counts.
std::size_t LinkCache::count_one_sided() const {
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
  // An edge listed only at its start has 1 and counts; one listed at both ends has 3 and does not.
  // An edge listed at neither end gets no entry, so it is not counted either.
  return static_cast<std::size_t>(
      std::count_if(ends.begin(), ends.end(), [](const auto& e) { return e.second != 3; }));
}

}  // namespace quorvel::graph_engine

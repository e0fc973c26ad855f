/*
 * Signs access edges and answers two questions over the property graph: whether one key can reach
 * another, and what permission signed grants give it. Both searches take keys from a breadth-first
 * queue, turn each into its entity node and read that node's outgoing edges. The plain search
 * walks access and membership edges alike. The verified one walks membership edges only and treats
 * an access edge as a possible grant on its direct target, checked against the signer and capped
 * by depth and capacity.
 */
#include "tensor_vault/access.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "platform/crypto/crypto.hpp"

namespace quorvel::tensor_vault {
namespace crypto = platform::crypto;
using graph_engine::Direction;
using graph_engine::GraphEngine;
using graph_engine::PropertyValue;

namespace {

// The zero bytes keep field borders apart: without them "ab" + "c" and "a" + "bc" would sign
// alike. The 11 extra bytes reserved are the three separators plus the eight timestamp bytes.
// Changing this layout invalidates stored signatures of both forms, since both are computed over
// it.
std::vector<std::uint8_t> edge_message(std::string_view source, std::string_view target,
                                       std::string_view edge_type, std::int64_t ts) {
  std::vector<std::uint8_t> message;
  message.reserve(source.size() + target.size() + edge_type.size() + 11);
  message.insert(message.end(), source.begin(), source.end());
  message.push_back(0);
  message.insert(message.end(), target.begin(), target.end());
  message.push_back(0);
  message.insert(message.end(), edge_type.begin(), edge_type.end());
  message.push_back(0);
  const auto ts_bytes = le_bytes(static_cast<std::uint64_t>(ts));
  message.insert(message.end(), ts_bytes.begin(), ts_bytes.end());
  return message;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Depth lowers a level but does not remove it. With admin_depth 1 and write_depth 2, an ADMIN edge
// gives Admin at depth 0, Write at depth 1 and Read from depth 2 on. A type with none of the known
// endings gives nothing, and the caller skips the edge.
std::optional<Permission> level_of(std::string_view edge_type, std::uint64_t depth,
                                   const AccessDepthLimits& limits) {
  if (ends_with(edge_type, "_READ")) return Permission::Read;
  if (ends_with(edge_type, "_WRITE")) {
    return depth < limits.write_depth ? Permission::Write : Permission::Read;
  }
  if (ends_with(edge_type, "_ADMIN") || edge_type == kAccessPrefix) {
    if (depth < limits.admin_depth) return Permission::Admin;
    return depth < limits.write_depth ? Permission::Write : Permission::Read;
  }
  return std::nullopt;
}

// The breadth-first frontier of both searches: every key is queued once, at the smallest depth
// it is reached at, and taken oldest first.
class Frontier {
 public:
  explicit Frontier(std::string_view source) { push(std::string(source), 0); }
  bool empty() const { return queue_.empty(); }
  // Must not be called on an empty queue. The entry is moved out first because pop_front destroys
  // it.
  std::pair<std::string, std::uint64_t> pop() {
    auto front = std::move(queue_.front());
    queue_.pop_front();
    return front;
  }
  void push(std::string key, std::uint64_t depth) {
    // The set takes a copy, so the key can still be moved into the queue. Keys stay in the set
    // after they are popped, which is what ends the search on a membership cycle.
    if (visited_.insert(key).second) queue_.emplace_back(std::move(key), depth);
  }

 private:
  std::deque<std::pair<std::string, std::uint64_t>> queue_;
  std::unordered_set<std::string> visited_;
};

}  // namespace

Digest32 EdgeSigner::compute_mac(std::string_view source, std::string_view target,
                                 std::string_view edge_type, std::int64_t ts) const {
  const auto full = crypto::blake2b_512_keyed(key_, edge_message(source, target, edge_type, ts));
  Digest32 out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

bool EdgeSigner::verify_edge(std::string_view source, std::string_view target,
                             std::string_view edge_type, std::int64_t ts,
                             std::span<const std::uint8_t> stored) const {
  // Both signature forms are 32 bytes long, so a stored value of another length can match neither.
  if (stored.size() != 32) return false;
  if (crypto::constant_time_equal(stored, compute_mac(source, target, edge_type, ts))) return true;
  // Reached only when the current form does not match. It covers the same message, so an edge
  // signed this way is bound to the same source, target, type and timestamp.
  const Digest32 legacy = hmac_hash(key_, edge_message(source, target, edge_type, ts), "");
  return crypto::constant_time_equal(stored, legacy);
}

// Uses the same endings as level_of; a new access type has to be added to both, or its edges carry
// no capacity or give no level.
std::optional<std::int64_t> capacity_for(std::string_view edge_type) {
  if (ends_with(edge_type, "_READ")) return 1;
  if (ends_with(edge_type, "_WRITE")) return 2;
  if (ends_with(edge_type, "_ADMIN") || edge_type == kAccessPrefix) return 3;
  return std::nullopt;
}

std::optional<std::uint64_t> lookup_entity_node(const GraphEngine& graph, std::string_view key) {
  auto nodes =
      graph.find_nodes_by_property(kEntityKeyProperty, PropertyValue::of_string(std::string(key)));
  // A failed query counts as no node, so the key then appears to have no edges.
  if (!nodes) return std::nullopt;
  // Ascending by id: the first entity node is the lowest.
  for (const auto& node : *nodes) {
    if (node.has_label(kEntityLabel)) return node.id;
  }
  return std::nullopt;
}

std::optional<std::string> node_entity_key(const GraphEngine& graph, std::uint64_t node_id) {
  auto node = graph.get_node(node_id);
  if (!node || !node->has_label(kEntityLabel)) return std::nullopt;
  const auto it = node->properties.find(kEntityKeyProperty);
  if (it == node->properties.end()) return std::nullopt;
  const std::string* text = it->second.as_string();
  if (text == nullptr) return std::nullopt;
  return *text;
}

// Edges whose far end is not an entity node are left out. A property that is absent or of the
// wrong type leaves its field unset; the verified search then skips an edge without signature or
// timestamp, while a missing capacity just sets no cap.
std::vector<EdgeInfo> get_outgoing_edges_full(const GraphEngine& graph, std::string_view key) {
  std::vector<EdgeInfo> out;
  const auto node = lookup_entity_node(graph, key);
  if (!node) return out;
  auto edges = graph.edges_of(*node, Direction::Outgoing);
  if (!edges) return out;
  out.reserve(edges->size());
  for (auto& edge : *edges) {
    auto to = node_entity_key(graph, edge.to);
    if (!to) continue;
    EdgeInfo info;
    info.to = std::move(*to);
    info.from = std::string(key);
    info.edge_type = std::move(edge.edge_type);
    const auto& props = edge.properties;
    if (auto it = props.find(kSigTsProperty); it != props.end() && it->second.as_int()) {
      info.sig_ts = *it->second.as_int();
    }
    if (auto it = props.find(kCapacityProperty); it != props.end() && it->second.as_int()) {
      info.capacity = *it->second.as_int();
    }
    if (auto it = props.find(kSigProperty); it != props.end() && it->second.as_bytes()) {
      info.signature = *it->second.as_bytes();
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> get_outgoing_edges(const GraphEngine& graph,
                                                                    std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& info : get_outgoing_edges_full(graph, key)) {
    out.emplace_back(std::move(info.to), std::move(info.edge_type));
  }
  return out;
}

bool AccessController::check_path(const GraphEngine& graph, std::string_view source,
                                  std::string_view target) {
  if (source == target) return true;
  // A node at depth 31 is still expanded, and its edges are the 32nd of a route. Nodes at depth 32
  // are queued but dropped when popped.
  constexpr std::uint64_t kMaxExpandDepth = 31;
  Frontier frontier(source);
  while (!frontier.empty()) {
    auto [key, depth] = frontier.pop();
    if (depth > kMaxExpandDepth) continue;
    for (auto& [to, edge_type] : get_outgoing_edges(graph, key)) {
      if (!edge_type.starts_with(kAccessPrefix) && !edge_type.starts_with(kMemberPrefix)) continue;
      // Tested before queueing, so a target at the end of the 32nd edge is found although it would
      // not be expanded.
      if (to == target) return true;
      frontier.push(std::move(to), depth + 1);
    }
  }
  return false;
}

std::optional<Permission> AccessController::get_permission_level_verified(
    const GraphEngine& graph, std::string_view source, std::string_view target,
    const EdgeSigner& signer, const AccessDepthLimits& limits) {
  // A key holds Admin on itself, whatever the limits and even if it has no node.
  if (source == target) return Permission::Admin;
  std::optional<Permission> best;
  Frontier frontier(source);
  while (!frontier.empty()) {
    auto [key, depth] = frontier.pop();
    if (depth >= limits.max_depth) continue;
    for (auto& edge : get_outgoing_edges_full(graph, key)) {
      if (edge.edge_type.starts_with(kAccessPrefix)) {
        // An access edge is never followed further: a grant on some other node passes on nothing
        // that this node holds.
        if (edge.to != target) continue;
        if (!edge.signature || !edge.sig_ts) continue;
        if (!signer.verify_edge(edge.from, edge.to, edge.edge_type, *edge.sig_ts,
                                *edge.signature)) {
          continue;
        }
        auto level = level_of(edge.edge_type, depth, limits);
        if (!level) continue;
        // Capacity can only lower the level: an ADMIN edge with capacity 2 gives Write at most,
        // and a READ edge with capacity 3 stays Read. The min here and the comparison below rely
        // on Permission rising from Read over Write to Admin.
        if (edge.capacity == 1) {
          level = Permission::Read;
        } else if (edge.capacity == 2) {
          level = std::min(*level, Permission::Write);
        }
        // No early return, because a longer route can give more: a direct READ edge may be
        // followed by an ADMIN edge found through a team at depth 1.
        if (!best || *level > *best) best = level;
      } else if (edge.edge_type.starts_with(kMemberPrefix)) {
        // Queueing a key only at its smallest depth loses nothing, as the limits allow the most
        // there.
        frontier.push(std::move(edge.to), depth + 1);
      }
    }
  }
  return best;
}

}  // namespace quorvel::tensor_vault

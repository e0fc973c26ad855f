#pragma once

// Access control over the property graph.
//
// Every identity and every secret is an entity node: a node labelled "VaultEntity" whose only
// property "entity_key" holds the identity or the secret's "vault_secret:" key. A grant is an
// edge "VAULT_ACCESS_{READ,WRITE,ADMIN}" from an identity's node to a secret's node, signed
// with the edge key; an access edge whose signature does not verify grants nothing. Edges
// whose type begins with "MEMBER" (written by the host) make an identity inherit what the
// edge's target holds, up to the depth limits.
//
// Entity lookups consider only nodes labelled "VaultEntity", in both directions (a key's node,
// and the key at an edge's far end): a node of another label that carries an "entity_key"
// (one anybody can create through a graph statement) never stands for an identity.
//
// The searches only read the graph, hold no lock and keep their queues per call. A graph
// error while searching counts as an empty edge list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "tensor_vault/cipher.hpp"
#include "tensor_vault/error.hpp"

namespace quorvel::tensor_vault {

inline constexpr std::string_view kEntityLabel = "VaultEntity";
inline constexpr std::string_view kEntityKeyProperty = "entity_key";
inline constexpr std::string_view kSigProperty = "vault_sig";
inline constexpr std::string_view kSigTsProperty = "vault_sig_ts";
inline constexpr std::string_view kCapacityProperty = "vault_capacity";
inline constexpr std::string_view kAccessPrefix = "VAULT_ACCESS";
inline constexpr std::string_view kMemberPrefix = "MEMBER";

// Depth caps of the signature-checking search. The requester's node has depth 0; a node first
// reached through k membership edges has depth k.
struct AccessDepthLimits {
  std::uint64_t admin_depth = 0;  // an ADMIN-class edge grants Admin only below this depth
  std::uint64_t write_depth = 0;  // Write only below this depth
  std::uint64_t max_depth = 0;    // nodes at this depth or deeper are not expanded
};

// Signs and checks access edges with the edge key.
class EdgeSigner {
 public:
  explicit EdgeSigner(const Key32& key) : key_(key) {}

  // First 32 bytes of keyed BLAKE2b-512 over source 0 target 0 type 0 ts (8 bytes LE).
  Digest32 compute_mac(std::string_view source, std::string_view target, std::string_view edge_type,
                       std::int64_t ts) const;
  // The current form, else the legacy keyed-hash form; both compared in constant time.
  bool verify_edge(std::string_view source, std::string_view target, std::string_view edge_type,
                   std::int64_t ts, std::span<const std::uint8_t> stored) const;

 private:
  Key32 key_;
};

// One outgoing edge of an entity node as the access search sees it.
struct EdgeInfo {
  std::optional<std::int64_t> sig_ts;
  std::optional<std::int64_t> capacity;
  std::string to;    // entity key of the edge's target
  std::string from;  // entity key of the node whose edges were asked for
  std::string edge_type;
  std::optional<std::vector<std::uint8_t>> signature;
};

// The lowest-id "VaultEntity" node whose "entity_key" is `key`. Makes nothing, the index of the
// lookup included: an access check that refuses must leave the graph as it was. The vault
// makes the index when it writes its first entity node.
std::optional<std::uint64_t> lookup_entity_node(const graph_engine::GraphEngine& graph,
                                                std::string_view key);
// The node's "entity_key" when the node exists, is labelled "VaultEntity" and the property is
// a string.
std::optional<std::string> node_entity_key(const graph_engine::GraphEngine& graph,
                                           std::uint64_t node_id);
std::vector<EdgeInfo> get_outgoing_edges_full(const graph_engine::GraphEngine& graph,
                                              std::string_view key);
// (target key, edge type) of each outgoing edge.
std::vector<std::pair<std::string, std::string>> get_outgoing_edges(
    const graph_engine::GraphEngine& graph, std::string_view key);

class AccessController {
 public:
  // True when `target` is reachable from `source` over access and membership edges (routes of
  // up to 32 edges); signatures are not looked at.
  static bool check_path(const graph_engine::GraphEngine& graph, std::string_view source,
                         std::string_view target);
  // The best level over every route whose final edge is a verified access edge to `target`.
  static std::optional<Permission> get_permission_level_verified(
      const graph_engine::GraphEngine& graph, std::string_view source, std::string_view target,
      const EdgeSigner& signer, const AccessDepthLimits& limits);
};

// The "vault_capacity" an edge of `edge_type` carries (1 READ, 2 WRITE, 3 ADMIN or the bare
// "VAULT_ACCESS"), nothing for other types.
std::optional<std::int64_t> capacity_for(std::string_view edge_type);

}  // namespace quorvel::tensor_vault

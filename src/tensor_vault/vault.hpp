#pragma once

// `Vault`: secrets kept encrypted in the shared store, with access granted along signed edges
// of the property graph.
//
// Records (all in the shared `TensorStore`):
//   "_vk:{32 hex}"          a secret's metadata: its name encrypted, creator and times
//                           encrypted, the current version's "_vs:" key and nonce, the kept
//                           versions (oldest first) and an optional expiry
//   "_vs:{24 hex}"          one encrypted, padded value version
//   "vault_secret:{32 hex}" marks the secret as existing; holds its name, and is the secret's
//                           entity key in the access graph
//   "_va:{ms}:{n}"          audit records; "_vusage:{ns}" usage; "_vault_ttl_grants" grant
//                           expiries
// The 32 hex digits are the first 16 bytes of the keyed name hash, so names stand in the clear
// only in the index record and the grant-expiry record, and values never do.
//
// Every operation takes the requester's identity. The helm identity passes every access check,
// is never rate limited and alone creates secrets. Every access check first removes the grants
// that have expired, so an expired grant never counts. Each operation runs its checks in a fixed
// order (sealed, expired-grant cleanup, rate limit, permission), writes its records one at a
// time (nothing is undone when a later step fails), and ends with one audit record and an
// anomaly check. Auxiliary failures (pruning, cleanup, audit writes) never fail an operation;
// they reach the event handler.
//
// Thread safety: every operation may be called from any thread. Writers of one secret
// serialise on its version lock; the companions guard their own maps. Creating entity nodes
// is a search followed by a creation, so a host calling from several threads must serialise
// secret creation and grants (the router runs one statement at a time).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_vault/access.hpp"
#include "tensor_vault/audit.hpp"
#include "tensor_vault/cipher.hpp"
#include "tensor_vault/error.hpp"
#include "tensor_vault/events.hpp"
#include "tensor_vault/limits.hpp"

namespace quorvel::tensor_vault {

// The five keys, each used for one purpose. They must stay fixed for the life of the stored
// data: another name-hash key makes every secret unreachable, another value key every value
// undecryptable.
struct VaultKeys {
  Key32 value_key{};
  Key32 name_hash_key{};
  Key32 metadata_key{};
  Key32 edge_key{};
  Key32 audit_key{};
};

// The host's choices; the defaults are starting points, not part of any stored form.
struct VaultConfig {
  VaultKeys keys;
  std::string helm_identity = "node:helm";
  std::size_t max_versions = 5;  // at least 1
  std::size_t max_value_size = kMaxPaddedPlaintext;
  AccessDepthLimits depth_limits{1, 2, 8};
  std::optional<RateLimitConfig> rate_limits;  // none: nothing is rate limited
  AnomalyConfig anomaly;
};

inline constexpr std::string_view kMetadataPrefix = "_vk:";
inline constexpr std::string_view kIndexPrefix = "vault_secret:";

class Vault {
 public:
  // `handler` receives every event; null installs one that drops them. Grant expiries that an
  // earlier vault persisted in the store are tracked again.
  Vault(tensor_store::TensorStore store, graph_engine::GraphEngine graph, VaultConfig config,
        std::shared_ptr<VaultEventHandler> handler);
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // ---- Operations ----

  // The current value. Errors in check order: Sealed; RateLimited; AccessDenied or
  // InsufficientPermission; SecretNotFound; SecretExpired; SecretNotFound (no current
  // version); CryptoError.
  Result<std::string> get(std::string_view requester, std::string_view name);
  // Creates (helm identity only) or updates a secret; `set` is `set_inner` without a
  // time-to-live. An update without one makes the secret permanent.
  Result<void> set(std::string_view requester, std::string_view name, std::string_view value);
  Result<void> set_inner(std::string_view requester, std::string_view name, std::string_view value,
                         std::optional<std::chrono::nanoseconds> ttl);
  // The reachable, unexpired names matching `pattern`: empty or "*" for all, "p*" for a
  // prefix, anything else for that one name.
  Result<std::vector<std::string>> list(std::string_view requester, std::string_view pattern);
  // An ADMIN grant.
  Result<void> grant(std::string_view requester, std::string_view grantee, std::string_view name);
  Result<void> grant_with_permission(std::string_view requester, std::string_view grantee,
                                     std::string_view name, Permission permission);
  // Deletes a secret with every version, its entity node, every edge into it and its grant
  // expiries. (`delete` is a keyword, hence the name.)
  Result<void> remove(std::string_view requester, std::string_view name);
  // Removes every access edge from `grantee` to the secret; succeeds when there is none.
  Result<void> revoke(std::string_view requester, std::string_view grantee, std::string_view name);
  // A new value under the same expiry. Checked for size and quota like `set`.
  Result<void> rotate(std::string_view requester, std::string_view name,
                      std::string_view new_value);

  // ---- Access ----

  bool has_access(std::string_view requester, std::string_view name);
  Result<void> check_access_with_permission(std::string_view requester, std::string_view name,
                                            Permission required);

  // ---- Records and keys ----

  std::string vault_key(std::string_view name) const;
  std::string secret_node_key(std::string_view name) const;
  Result<void> store_blob(std::string_view storage_key, std::span<const std::uint8_t> ciphertext,
                          const Nonce& nonce, std::int64_t timestamp);
  Result<tensor_store::TensorData> create_secret_metadata(std::string_view name,
                                                          std::string_view creator,
                                                          std::int64_t created) const;
  std::optional<std::string> decrypt_key_name(const tensor_store::TensorData& record) const;
  static std::vector<std::string> get_version_blobs(const tensor_store::TensorData& record);

  // ---- Graph bookkeeping ----

  std::uint64_t get_or_create_entity_node(std::string_view entity_key);
  std::optional<std::uint64_t> find_entity_node(std::string_view entity_key) const;
  Result<std::uint64_t> add_entity_graph_edge(std::string_view source, std::string_view target,
                                              std::string_view edge_type);
  // (target key, edge id, edge type) of each outgoing edge whose target is an entity.
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> get_entity_outgoing_edges(
      std::string_view entity_key) const;
  Result<void> delete_graph_edge(std::uint64_t edge_id);

  // ---- Monitoring and limits ----

  std::uint64_t cleanup_expired_grants();
  void log_operation(std::string_view requester, std::string_view name,
                     const AuditOperation& operation);

  void set_sealed(bool sealed) { sealed_->store(sealed); }
  bool is_sealed() const { return sealed_->load(); }
  const std::string& helm_identity() const { return config_.helm_identity; }
  QuotaManager& quota_manager() { return quota_; }
  GrantTTLTracker& ttl_tracker() { return ttl_; }
  AnomalyMonitor& anomaly_monitor() { return anomaly_; }

  // The secret's version lock, created on first use.
  struct VersionLock {
    std::mutex mutex;
    bool poisoned = false;
  };
  std::shared_ptr<VersionLock> version_lock(std::string_view metadata_key);

  // Makes every audit write fail as a refusing store would.
  void TEST_refuse_audit_writes(bool refuse) { refuse_audit_writes_ = refuse; }

 private:
  class LockGuard;
  // A secret's id and the record keys derived from it, hashed once per operation.
  struct SecretKeys {
    std::string id;        // 32 hex digits
    std::string metadata;  // "_vk:" + id
    std::string index;     // "vault_secret:" + id
  };
  SecretKeys keys_of(std::string_view name) const;
  Result<void> check_access(std::string_view requester, std::string_view name,
                            const std::string& index_key, Permission required);
  void audit(std::string_view requester, const std::string& secret_id,
             const AuditOperation& operation);

  Result<void> check_sealed() const;
  Result<void> check_rate(std::string_view requester, RateLimitOp op);
  bool is_helm(std::string_view requester) const { return requester == config_.helm_identity; }
  void emit(VaultEvent event);
  Result<void> check_size(std::string_view value) const;
  // Encrypts and stores a new version; returns its storage key and nonce.
  Result<std::pair<std::string, Nonce>> write_version(std::string_view name,
                                                      std::string_view metadata_key,
                                                      std::string_view value, std::int64_t now);
  void append_and_prune(std::vector<std::string>& versions, std::string storage_key,
                        std::string_view context);
  std::uint64_t stored_size(std::string_view metadata_key) const;
  void set_stored_size(std::string_view metadata_key, std::optional<std::uint64_t> size);

  tensor_store::TensorStore store_;
  mutable graph_engine::GraphEngine graph_;
  VaultConfig config_;
  std::shared_ptr<std::atomic<bool>> sealed_;
  std::shared_ptr<VaultEventHandler> handler_;
  Cipher cipher_;
  Obfuscator obfuscator_;
  EdgeSigner signer_;
  std::unique_ptr<RateLimiter> rate_limiter_;
  QuotaManager quota_;
  GrantTTLTracker ttl_;
  AnomalyMonitor anomaly_;

  std::atomic<bool> refuse_audit_writes_{false};
  std::mutex version_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<VersionLock>> version_locks_;
  // Value sizes of the secrets written since start, by metadata key, so that updates,
  // rotations and deletes keep the quota's byte count equal to what is stored.
  mutable std::mutex sizes_mutex_;
  std::unordered_map<std::string, std::uint64_t> stored_sizes_;
};

}  // namespace quorvel::tensor_vault

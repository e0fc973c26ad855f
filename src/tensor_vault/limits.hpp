#pragma once

// The vault's companions that bound and watch its use:
//   RateLimiter     sliding-window call limits per identity and operation kind
//   QuotaManager    per-namespace limits on secrets, stored bytes and operations per hour,
//                   with usage records "_vusage:{namespace}"
//   GrantTTLTracker grants that end at a point in time, persisted as "_vault_ttl_grants"
//   AnomalyMonitor  a behaviour profile per identity that reports unusual activity
//
// Every map is split into shards with a mutex each, so different identities and namespaces
// rarely contend. Per-identity state is dropped once idle (a rate window whose calls have all
// left the window; a profile unseen for `profile_idle_ms`), so identities chosen by callers
// cannot grow memory without bound. Each reads the clocks of the environment it is given
// (the store's, in a vault), which must outlive it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_vault/audit.hpp"
#include "tensor_vault/error.hpp"
#include "tensor_vault/events.hpp"

namespace quorvel::tensor_vault {

enum class RateLimitOp : std::uint8_t { Get, List, Set, Grant, BreakGlass, Wrap, DynamicGenerate };
// "get", "list", "set", "grant", "break_glass", "wrap", "dynamic_generate".
std::string_view rate_op_name(RateLimitOp op);

inline constexpr std::uint32_t kNoRateLimit = 4294967295u;

struct RateLimitConfig {
  std::chrono::nanoseconds window{std::chrono::seconds(60)};
  // Indexed by RateLimitOp; kNoRateLimit disables a kind.
  std::array<std::uint32_t, 7> limits{kNoRateLimit, kNoRateLimit, kNoRateLimit, kNoRateLimit,
                                      kNoRateLimit, kNoRateLimit, kNoRateLimit};
};

class RateLimiter {
 public:
  // Windows are timed by the monotonic clock of `env`.
  RateLimiter(RateLimitConfig config, platform::Env& env);
  ~RateLimiter();

  // Nothing when accepted (the call is recorded), else "Rate limit exceeded for {identity}:
  // {count} {kind} calls in {window} (max {limit})". A refused call is not recorded.
  std::optional<std::string> check_and_record(std::string_view identity, RateLimitOp op);

  // Windows held in memory (for tests of idle eviction).
  std::size_t tracked_windows() const;

 private:
  struct Shards;
  RateLimitConfig config_;
  platform::Env& env_;
  std::unique_ptr<Shards> shards_;
};

struct NamespaceQuota {
  std::uint64_t max_secrets = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_ops_per_hour = 0;
};

struct ResourceUsage {
  std::uint64_t secrets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t ops = 0;
  std::int64_t reset = 0;  // start of the current hour, ms since the Unix epoch
  friend bool operator==(const ResourceUsage&, const ResourceUsage&) = default;
};

class QuotaManager {
 public:
  // Hours are counted by the wall clock of `env`.
  explicit QuotaManager(platform::Env& env);
  ~QuotaManager();

  void set_quota(std::string_view ns, NamespaceQuota quota);
  ResourceUsage usage(std::string_view ns) const;

  // Nothing, or QuotaExceeded with the first limit the change would pass (secrets, bytes,
  // operations in this hour). Reserves nothing.
  platform::Result<void, VaultError> check_quota(std::string_view ns, std::uint64_t add_secrets,
                                                 std::uint64_t add_bytes) const;

  // Each updates the usage and writes its record; never fails (a store error is dropped).
  void record_operation(tensor_store::TensorStore& store, std::string_view ns);
  void record_secret_added(tensor_store::TensorStore& store, std::string_view ns,
                           std::uint64_t bytes);
  void record_secret_removed(tensor_store::TensorStore& store, std::string_view ns,
                             std::uint64_t bytes);
  // An update or rotation that replaced a value of `old_bytes` by one of `new_bytes`.
  void record_secret_resized(tensor_store::TensorStore& store, std::string_view ns,
                             std::uint64_t old_bytes, std::uint64_t new_bytes);
  static void persist_usage(tensor_store::TensorStore& store, std::string_view ns,
                            const ResourceUsage& usage);

 private:
  struct Shards;
  // Wall-clock milliseconds since the Unix epoch.
  std::int64_t now_ms() const;

  platform::Env& env_;
  std::unique_ptr<Shards> shards_;
};

struct PersistedGrant {
  std::uint64_t expires_at_ms = 0;
  std::string entity;
  std::string secret_key;
};

inline constexpr std::string_view kTtlGrantsKey = "_vault_ttl_grants";

class GrantTTLTracker {
 public:
  // Expiries are instants of the monotonic clock of `env`; its wall clock places them in
  // records.
  explicit GrantTTLTracker(platform::Env& env);

  // A grant of `entity` on the secret named `secret_key` that ends at the monotonic instant
  // `expires_at` (nanoseconds).
  void add(std::string entity, std::string secret_key, std::uint64_t expires_at);
  // Removes and returns (entity, secret name) of every entry whose expiry has come, earliest
  // first.
  std::vector<std::pair<std::string, std::string>> get_expired();
  // Removes every entry of the pair; true when one was removed.
  bool remove(std::string_view entity, std::string_view secret_key);
  // Writes the JSON record, or deletes it when no entry is tracked.
  platform::Result<void, VaultError> persist(tensor_store::TensorStore& store) const;
  // Adds the entries of a record written by `persist` (at an earlier start), each expiring
  // at the same wall-clock time. A record or entry that does not read is passed over; returns
  // how many entries were added.
  std::size_t restore(const tensor_store::TensorStore& store);
  std::int64_t instant_to_unix_ms(std::uint64_t instant) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Entry {
    std::string entity;
    std::string secret_key;
    std::uint64_t expires_at = 0;
  };
  platform::Env& env_;
  mutable std::mutex mutex_;
  std::vector<Entry> heap_;  // earliest expiry on top
};

struct AnomalyConfig {
  std::uint64_t burst_limit = 100;
  std::int64_t burst_window_ms = 60'000;
  std::uint64_t access_count_threshold = 1000;
  std::int64_t dormancy_ms = 7LL * 24 * 3600 * 1000;
  // A profile unseen this long is dropped; the identity then counts as new.
  std::int64_t profile_idle_ms = 30LL * 24 * 3600 * 1000;
};

class AnomalyMonitor {
 public:
  explicit AnomalyMonitor(AnomalyConfig config);
  ~AnomalyMonitor();

  // The anomalies of one operation, in the order inactivity, unfamiliar secret, burst,
  // access count.
  std::vector<AnomalyEvent> check(std::string_view identity, std::string_view secret_id,
                                  const AuditOperation& operation, std::int64_t now_ms);

  std::size_t tracked_profiles() const;

 private:
  struct Shards;
  AnomalyConfig config_;
  std::unique_ptr<Shards> shards_;
};

}  // namespace quorvel::tensor_vault

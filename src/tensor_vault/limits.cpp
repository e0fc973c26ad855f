/*
 * Decides whether vault operations fit their limits and keeps track of what they used, in maps
 * hashed into shards that each have a mutex. Rate windows and behaviour profiles are swept inside
 * the calls that use them, with no background thread; quotas and usage have no such sweep. A quota
 * check only reads, and the separate record calls change the usage and then write it to the store.
 * Grant expiries sit in one heap on the monotonic clock, which `persist` turns into wall-clock
 * times and `restore` turns back, because monotonic instants do not carry over to another start.
 */
#include "tensor_vault/limits.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/env/duration.hpp"
#include "tensor_vault/cipher.hpp"

namespace quorvel::tensor_vault {
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

namespace {

constexpr std::size_t kShardCount = 16;
// A shard looks for idle entries once it has seen as many calls as it holds entries (and at
// least this many), which keeps the sweeping cost constant per call.
constexpr std::uint64_t kMinSweepInterval = 64;
constexpr std::int64_t kHourMs = 3'600'000;
// Restored expiries further ahead than this (about 292 years) are held at it, so the
// nanosecond arithmetic cannot overflow.
constexpr std::uint64_t kMaxEpochMillis = 9'000'000'000'000;

// With `is_transparent` here and `std::equal_to<>` in the map, `find` accepts a string_view
// without building a std::string first.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The mutex guards the two sweep counters as well as the map, so `sweep_due` and `swept` must run
// under the same lock as the map access.
template <typename V>
struct Shard {
  mutable std::mutex mutex;
  std::unordered_map<std::string, V, StringHash, std::equal_to<>> map;
  std::uint64_t since_sweep = 0;
  std::uint64_t sweep_interval = kMinSweepInterval;

  // True once per sweep interval, which is the shard's size after its last sweep; the caller
  // holds `mutex` and sweeps, then calls `swept`.
  bool sweep_due() { return ++since_sweep >= sweep_interval; }
  // Must follow the erasure, since the next interval comes from what is left: 1000 survivors give
  // 1000 calls until the next sweep, 10 survivors give the minimum of 64.
  void swept() {
    since_sweep = 0;
    sweep_interval = std::max<std::uint64_t>(kMinSweepInterval, map.size());
  }
};

// A key hashes to the same shard each time, so one mutex covers everything held for that key.
template <typename V>
struct ShardSet {
  std::array<Shard<V>, kShardCount> shards;
  Shard<V>& of(std::string_view key) { return shards[StringHash{}(key) % kShardCount]; }
  const Shard<V>& of(std::string_view key) const { return shards[StringHash{}(key) % kShardCount]; }
  // Locks one shard after another, so under concurrent use the total may match no single moment.
  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& shard : shards) {
      std::lock_guard lock(shard.mutex);
      total += shard.map.size();
    }
    return total;
  }
};

TensorValue int_value(std::int64_t value) {
  return TensorValue::of_scalar(ScalarValue::of_int(value));
}

}  // namespace

std::string_view rate_op_name(RateLimitOp op) {
  // The order must follow the enumerators of RateLimitOp, because the enum value is the index. A
  // new kind needs an entry here and in `RateLimitConfig::limits`.
  static constexpr std::array<std::string_view, 7> kNames = {
      "get", "list", "set", "grant", "break_glass", "wrap", "dynamic_generate"};
  return kNames[static_cast<std::size_t>(op)];
}

// ---- RateLimiter ----

struct RateLimiter::Shards : ShardSet<std::deque<std::uint64_t>> {};

RateLimiter::RateLimiter(RateLimitConfig config, platform::Env& env)
    : config_(config), env_(env), shards_(std::make_unique<Shards>()) {}
RateLimiter::~RateLimiter() = default;

// Keeps one queue of call times per identity and kind, oldest first. Times before the cutoff are
// dropped from the front, and the length of what remains is the number of calls in the window.
std::optional<std::string> RateLimiter::check_and_record(std::string_view identity,
                                                         RateLimitOp op) {
  const std::uint32_t limit = config_.limits[static_cast<std::size_t>(op)];
  // Leaves before any state is touched, so kinds without a limit take up no memory.
  if (limit == kNoRateLimit) return std::nullopt;
  const std::uint64_t now = env_.monotonic_nanos();
  // A negative window is treated as zero.
  const auto window = static_cast<std::uint64_t>(std::max<std::int64_t>(config_.window.count(), 0));
  // Before the clock has run one window nothing can have left it.
  const std::uint64_t cutoff = now > window ? now - window : 0;
  const std::string_view op_name = rate_op_name(op);
  // The zero byte keeps the identity apart from the kind, so the end of one cannot run into the
  // start of the other.
  std::string key;
  key.reserve(identity.size() + op_name.size() + 1);
  key.append(identity).push_back('\0');
  key.append(op_name);

  auto& shard = shards_->of(key);
  std::lock_guard lock(shard.mutex);
  if (shard.sweep_due()) {
    // The back is the newest call, so if it is older than the cutoff the whole queue is. Empty
    // queues are left by refused calls, for example when the limit is 0.
    std::erase_if(shard.map, [&](const auto& item) {
      return item.second.empty() || item.second.back() < cutoff;
    });
    shard.swept();
  }
  // Taken after the sweep, which could otherwise erase the entry this reference points to.
  auto& queue = shard.map[key];
  while (!queue.empty() && queue.front() < cutoff) queue.pop_front();
  // The present call is not in the queue yet, hence `>=`: with a limit of 3, the fourth call finds
  // three entries and is refused. A limit of 0 refuses even on an empty queue.
  if (queue.size() >= limit) {
    return fmt::format(
        "Rate limit exceeded for {}: {} {} calls in {} (max {})", identity, queue.size(), op_name,
        platform::duration_text(platform::Duration::from_nanos(
            static_cast<std::uint64_t>(std::max<std::int64_t>(config_.window.count(), 0)))),
        limit);
  }
  queue.push_back(now);
  return std::nullopt;
}

std::size_t RateLimiter::tracked_windows() const { return shards_->size(); }

// ---- QuotaManager ----

struct QuotaManager::Shards {
  // Limits and usage are separate sets because a namespace can have usage without having a quota.
  ShardSet<NamespaceQuota> limits;
  ShardSet<ResourceUsage> usage;
};

QuotaManager::QuotaManager(platform::Env& env) : env_(env), shards_(std::make_unique<Shards>()) {}
QuotaManager::~QuotaManager() = default;

std::int64_t QuotaManager::now_ms() const { return current_millis(env_); }

void QuotaManager::set_quota(std::string_view ns, NamespaceQuota quota) {
  auto& shard = shards_->limits.of(ns);
  std::lock_guard lock(shard.mutex);
  shard.map.insert_or_assign(std::string(ns), quota);
}

// Returns a copy taken under the lock; a namespace with no recorded use reads as all zeros.
ResourceUsage QuotaManager::usage(std::string_view ns) const {
  const auto& shard = shards_->usage.of(ns);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.map.find(ns);
  return it == shard.map.end() ? ResourceUsage{} : it->second;
}

// Copies the quota under its lock and releases it before `usage` takes the other one, so the two
// locks are never nested. The answer rests on a snapshot that other threads may already have moved
// past.
platform::Result<void, VaultError> QuotaManager::check_quota(std::string_view ns,
                                                             std::uint64_t add_secrets,
                                                             std::uint64_t add_bytes) const {
  NamespaceQuota quota;
  {
    const auto& shard = shards_->limits.of(ns);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.map.find(ns);
    // A namespace for which no quota was set is unlimited.
    if (it == shard.map.end()) return {};
    quota = it->second;
  }
  ResourceUsage current = usage(ns);
  // Only the local copy is zeroed. The stored counter starts its new hour at the next
  // `count_hourly`.
  if (now_ms() - current.reset >= kHourMs) current.ops = 0;
  auto exceeded = [](std::string text) {
    return platform::fail(VaultError(VaultError::Kind::QuotaExceeded, std::move(text)));
  };
  if (current.secrets + add_secrets > quota.max_secrets) {
    return exceeded(fmt::format("namespace '{}': would exceed max secrets ({} + {} > {})", ns,
                                current.secrets, add_secrets, quota.max_secrets));
  }
  if (current.bytes + add_bytes > quota.max_bytes) {
    return exceeded(fmt::format("namespace '{}': would exceed max storage", ns));
  }
  // The extra 1 stands for the operation being checked: with a maximum of 2 and two already
  // counted, 2 + 1 > 2 refuses the third.
  if (current.ops + 1 > quota.max_ops_per_hour) {
    return exceeded(
        fmt::format("namespace '{}': exceeded ops per hour ({})", ns, quota.max_ops_per_hour));
  }
  return {};
}

namespace {

// Counts one operation in the current hour, starting a new hour when the last began an hour
// or more ago.
void count_hourly(ResourceUsage& usage, std::int64_t now) {
  // A new entry has `reset` 0, so under a present-day clock its first operation takes the other
  // branch and starts the hour at `now`. If the clock steps back, the difference is negative and
  // the current hour goes on.
  if (now - usage.reset < kHourMs) {
    usage.ops += 1;
  } else {
    usage.ops = 1;
    usage.reset = now;
  }
}

// Applies `change` under the shard lock and copies the result, then writes the copy with the lock
// released, so a slow store does not hold up other namespaces in the shard.
template <typename Change>
void update_usage(ShardSet<ResourceUsage>& set, TensorStore& store, std::string_view ns,
                  Change&& change) {
  auto& shard = set.of(ns);
  ResourceUsage snapshot;
  {
    std::lock_guard lock(shard.mutex);
    auto& usage = shard.map[std::string(ns)];
    change(usage);
    snapshot = usage;
  }
  QuotaManager::persist_usage(store, ns, snapshot);
}

}  // namespace

void QuotaManager::record_operation(TensorStore& store, std::string_view ns) {
  const std::int64_t now = now_ms();
  update_usage(shards_->usage, store, ns, [&](ResourceUsage& u) { count_hourly(u, now); });
}

void QuotaManager::record_secret_added(TensorStore& store, std::string_view ns,
                                       std::uint64_t bytes) {
  const std::int64_t now = now_ms();
  update_usage(shards_->usage, store, ns, [&](ResourceUsage& u) {
    count_hourly(u, now);
    u.secrets += 1;
    u.bytes += bytes;
  });
}

void QuotaManager::record_secret_removed(TensorStore& store, std::string_view ns,
                                         std::uint64_t bytes) {
  update_usage(shards_->usage, store, ns, [&](ResourceUsage& u) {
    // Both subtractions stop at 0, since unsigned counters would otherwise wrap to huge values:
    // removing 10 bytes from a usage of 4 leaves 0.
    u.secrets = u.secrets > 0 ? u.secrets - 1 : 0;
    u.bytes = u.bytes > bytes ? u.bytes - bytes : 0;
    u.ops += 1;
  });
}

void QuotaManager::record_secret_resized(TensorStore& store, std::string_view ns,
                                         std::uint64_t old_bytes, std::uint64_t new_bytes) {
  const std::int64_t now = now_ms();
  update_usage(shards_->usage, store, ns, [&](ResourceUsage& u) {
    count_hourly(u, now);
    // Subtracts before adding, with the same floor: 100 held, old 40 and new 70 gives 130. If less
    // is held than the old size, the result is just the new size.
    u.bytes = (u.bytes > old_bytes ? u.bytes - old_bytes : 0) + new_bytes;
  });
}

void QuotaManager::persist_usage(TensorStore& store, std::string_view ns,
                                 const ResourceUsage& usage) {
  TensorData record;
  // The counters are unsigned while the store's integers are signed, hence the conversion. `reset`
  // is signed already.
  record.set("_secrets", int_value(platform::saturating_int64(usage.secrets)));
  record.set("_bytes", int_value(platform::saturating_int64(usage.bytes)));
  record.set("_ops", int_value(platform::saturating_int64(usage.ops)));
  record.set("_reset", int_value(usage.reset));
  (void)store.put("_vusage:" + std::string(ns), std::move(record));
}

// ---- GrantTTLTracker ----

namespace {
// Orders the heap so that the earliest expiry is on top; an entry moves up only when it
// expires strictly earlier than its parent.
struct LaterExpiry {
  template <typename E>
  bool operator()(const E& a, const E& b) const {
    // The standard heap functions put the greatest element on top, so the comparison is reversed
    // to bring up the smallest expiry.
    return a.expires_at > b.expires_at;
  }
};
}  // namespace

GrantTTLTracker::GrantTTLTracker(platform::Env& env) : env_(env) {}

// Does not look for an existing entry of the pair. Adding it twice keeps both, each with its own
// expiry.
void GrantTTLTracker::add(std::string entity, std::string secret_key, std::uint64_t expires_at) {
  std::lock_guard lock(mutex_);
  heap_.push_back(Entry{std::move(entity), std::move(secret_key), expires_at});
  std::push_heap(heap_.begin(), heap_.end(), LaterExpiry{});
}

std::vector<std::pair<std::string, std::string>> GrantTTLTracker::get_expired() {
  const std::uint64_t now = env_.monotonic_nanos();
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(mutex_);
  // An expiry equal to `now` counts as come. The top is the earliest, so the loop can stop at the
  // first entry still in the future.
  while (!heap_.empty() && heap_.front().expires_at <= now) {
    // Moves the top to the back of the vector and repairs the heap in front of it; the strings can
    // then be moved out before the back is dropped.
    std::pop_heap(heap_.begin(), heap_.end(), LaterExpiry{});
    out.emplace_back(std::move(heap_.back().entity), std::move(heap_.back().secret_key));
    heap_.pop_back();
  }
  return out;
}

// Matches may sit anywhere in the heap, and erasing from the middle would break its order. So the
// heap is emptied and the entries that stay are pushed again one by one, in time linear to n log
// n.
bool GrantTTLTracker::remove(std::string_view entity, std::string_view secret_key) {
  std::lock_guard lock(mutex_);
  std::vector<Entry> taken = std::move(heap_);
  heap_.clear();
  for (auto& entry : taken) {
    if (entry.entity != entity || entry.secret_key != secret_key) {
      heap_.push_back(std::move(entry));
      std::push_heap(heap_.begin(), heap_.end(), LaterExpiry{});
    }
  }
  // `taken` keeps its original length although entries were moved out of it, so a shorter heap
  // means something was removed.
  return heap_.size() < taken.size();
}

std::size_t GrantTTLTracker::size() const {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

// Measures the distance from the monotonic present and applies it to the wall clock. Each branch
// subtracts the smaller from the larger to keep the unsigned difference from wrapping. With the
// clock at 50 s, an instant of 52 s becomes wall time plus 2000 ms; fractions of a millisecond are
// cut off.
std::int64_t GrantTTLTracker::instant_to_unix_ms(std::uint64_t instant) const {
  const std::int64_t wall = current_millis(env_);
  const std::uint64_t now = env_.monotonic_nanos();
  if (instant > now) return wall + static_cast<std::int64_t>((instant - now) / 1'000'000);
  return wall - static_cast<std::int64_t>((now - instant) / 1'000'000);
}

// Copies the entries under the lock, then serializes and stores them without it.
platform::Result<void, VaultError> GrantTTLTracker::persist(TensorStore& store) const {
  std::vector<PersistedGrant> grants;
  {
    std::lock_guard lock(mutex_);
    grants.reserve(heap_.size());
    // Entries are written in heap order, which beyond the first need not be sorted. `restore`
    // pushes each through `add`, so the order does not matter.
    for (const auto& entry : heap_) {
      const std::int64_t ms = instant_to_unix_ms(entry.expires_at);
      // The record's field is unsigned, so a time before the epoch is written as 0.
      grants.push_back(PersistedGrant{static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)),
                                      entry.entity, entry.secret_key});
    }
  }
  // Deleting the record keeps a later `restore` from bringing back grants that are gone. The
  // result of the removal is ignored.
  if (grants.empty()) {
    (void)store.remove(kTtlGrantsKey);
    return {};
  }
  std::string text;
  try {
    // The ordered variant writes the keys in the order they are set; the plain json type would
    // sort them.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& grant : grants) {
      nlohmann::ordered_json object;
      object["expires_at_ms"] = grant.expires_at_ms;
      object["entity"] = grant.entity;
      object["secret_key"] = grant.secret_key;
      array.push_back(std::move(object));
    }
    // `dump` throws when a string is not valid UTF-8, which an entity or secret name could cause.
    text = array.dump();
  } catch (const nlohmann::json::exception& error) {
    return platform::fail(
        VaultError(VaultError::Kind::CryptoError,
                   fmt::format("Failed to serialize TTL grants: {}", error.what())));
  }
  TensorData record;
  record.set("_data", TensorValue::of_scalar(ScalarValue::of_bytes({text.begin(), text.end()})));
  if (auto put = store.put(kTtlGrantsKey, std::move(record)); !put) {
    return platform::fail(
        VaultError(VaultError::Kind::CryptoError,
                   fmt::format("Failed to persist TTL grants: {}", put.error().message())));
  }
  return {};
}

// Adds to what the tracker already holds and clears nothing, so restoring twice tracks each entry
// twice.
std::size_t GrantTTLTracker::restore(const TensorStore& store) {
  auto record = store.get(kTtlGrantsKey);
  if (!record) return 0;
  const TensorValue* data = record->get("_data");
  const auto* bytes = data && data->as_scalar() ? data->as_scalar()->as_bytes() : nullptr;
  if (bytes == nullptr) return 0;
  // With exceptions turned off, malformed text yields a discarded value, which fails the array
  // test below.
  const auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!json.is_array()) return 0;
  const std::int64_t wall = current_millis(env_);
  const std::uint64_t now = env_.monotonic_nanos();
  std::size_t added = 0;
  for (const auto& item : json) {
    if (!item.is_object()) continue;
    const auto expires = item.find("expires_at_ms");
    const auto entity = item.find("entity");
    const auto secret = item.find("secret_key");
    // Negative and fractional expiries fail the unsigned test, so the entry is skipped while the
    // others are still read.
    if (expires == item.end() || !expires->is_number_unsigned() || entity == item.end() ||
        !entity->is_string() || secret == item.end() || !secret->is_string()) {
      continue;
    }
    const auto at_ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>(expires->get<std::uint64_t>(), kMaxEpochMillis));
    // A grant whose time has passed expires at the next cleanup.
    const std::uint64_t ahead_ns =
        at_ms > wall ? static_cast<std::uint64_t>(at_ms - wall) * 1'000'000 : 0;
    // With the wall clock 3000 ms before the stored time and the monotonic clock at 100 s, the
    // entry expires at 103 s. `add` takes the lock itself, so it must not be held here.
    add(entity->get<std::string>(), secret->get<std::string>(), now + ahead_ns);
    ++added;
  }
  return added;
}

// ---- AnomalyMonitor ----

namespace {
struct AgentProfile {
  // Operation times within the burst window, oldest first, as (ms, operations in that ms):
  // at most one entry per millisecond of the window, however busy the identity.
  std::deque<std::pair<std::int64_t, std::uint64_t>> recent_ops;
  // Equals the sum of the second members of `recent_ops`; every change to the queue must adjust it
  // too.
  std::uint64_t recent_count = 0;
  std::unordered_set<std::string> known_secrets;
  std::unordered_map<std::string, std::uint64_t> access_counts;
  // 0 marks a profile that has not been seen yet.
  std::int64_t last_seen_ms = 0;
  std::uint64_t total_ops = 0;
};
}  // namespace

struct AnomalyMonitor::Shards : ShardSet<AgentProfile> {};

AnomalyMonitor::AnomalyMonitor(AnomalyConfig config)
    : config_(config), shards_(std::make_unique<Shards>()) {}
AnomalyMonitor::~AnomalyMonitor() = default;

// The profile is changed in place under its shard's lock rather than copied out and put back:
// the same reports, without copying a busy identity's history on every operation and without
// losing concurrent updates of one identity.
std::vector<AnomalyEvent> AnomalyMonitor::check(std::string_view identity,
                                                std::string_view secret_id,
                                                const AuditOperation& operation,
                                                std::int64_t now_ms) {
  auto& shard = shards_->of(identity);
  std::lock_guard lock(shard.mutex);
  if (shard.sweep_due()) {
    // Runs before the lookup, so it may drop the caller's own stale profile. The identity then
    // starts anew and no inactivity gap is reported.
    std::erase_if(shard.map, [&](const auto& item) {
      return now_ms - item.second.last_seen_ms > config_.profile_idle_ms;
    });
    shard.swept();
  }
  auto it = shard.map.find(identity);
  if (it == shard.map.end()) it = shard.map.emplace(std::string(identity), AgentProfile{}).first;
  AgentProfile& profile = it->second;

  std::vector<AnomalyEvent> events;
  // The first test keeps a new profile, whose last time is 0, from reporting a gap back to the
  // epoch.
  if (profile.last_seen_ms > 0 && now_ms - profile.last_seen_ms > config_.dormancy_ms) {
    events.push_back({AnomalyEvent::InactivityGap{it->first, now_ms - profile.last_seen_ms}});
  }
  // `emplace` reports true only when the id was not yet known, and it also records the id. For a
  // List the left side is false, so its id is never added.
  if (operation.kind() != AuditOperation::Kind::List &&
      profile.known_secrets.emplace(secret_id).second) {
    events.push_back({AnomalyEvent::UnfamiliarSecret{it->first, std::string(secret_id)}});
  }
  // An entry exactly `burst_window_ms` old stays; only older ones go, taking their operations off
  // the running count.
  while (!profile.recent_ops.empty() &&
         profile.recent_ops.front().first < now_ms - config_.burst_window_ms) {
    profile.recent_count -= profile.recent_ops.front().second;
    profile.recent_ops.pop_front();
  }
  if (!profile.recent_ops.empty() && profile.recent_ops.back().first == now_ms) {
    profile.recent_ops.back().second += 1;
  } else {
    profile.recent_ops.emplace_back(now_ms, 1);
  }
  profile.recent_count += 1;
  // The present operation is already counted. Every operation above the limit reports a burst, not
  // just the first.
  if (profile.recent_count > config_.burst_limit) {
    events.push_back({AnomalyEvent::Burst{it->first, profile.recent_count, config_.burst_limit}});
  }
  const std::uint64_t count = ++profile.access_counts[std::string(secret_id)];
  // Equality makes this a single report per secret while the profile lives: with a threshold of 3,
  // the third access reports and the fourth does not. List operations are counted here too, under
  // the id they pass.
  if (count == config_.access_count_threshold) {
    events.push_back(
        {AnomalyEvent::AccessCountReached{it->first, count, config_.access_count_threshold}});
  }
  profile.total_ops += 1;
  // Set only now because the gap above is measured from the previous value.
  profile.last_seen_ms = now_ms;
  return events;
}

std::size_t AnomalyMonitor::tracked_profiles() const { return shards_->size(); }

}  // namespace quorvel::tensor_vault

#pragma once

// A bounded cache of keyed values: a fixed number of slots and a scored eviction rule.
//
// While a slot is free, a new key takes the lowest-numbered free slot. Once every slot is
// taken, a new key evicts the entry of lowest score (the lowest-numbered of equal scores;
// an entry whose score is not a number is never chosen while another is). The store keeps
// every "_cache:" record in its ring and nowhere else, so an evicted record is gone.
//
// Scores follow the ring's EvictionStrategy from each entry's age (time since it was last
// written or read), access count (1 when written, plus 1 per read hit and per update),
// cost and size (as given by the last put); lower scores are evicted first.
//
// Keys are indexed by their 64-bit hash (`hash_key`, shared with the entity index). Two
// keys with one hash cannot both be held: putting the second replaces the first in its
// slot, as an eviction.
//
// Thread safety: any thread may call any operation. One readers-writer lock guards the
// slots and the index together; `get` takes it exclusively, since a hit updates the entry,
// while `contains`, `scan_prefix` and `snapshot` share it. Each put, including the choice
// of its slot, is one step for other callers, so a key is never stored twice.
//
// The ring owns its entries; `get` and `snapshot` hand out copies. V needs only to be
// copyable.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "binary_codec/shape.hpp"
#include "platform/env/env.hpp"
#include "tensor_store/slabs/entity_index.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_store {

// How a ring scores its entries; lower scores are evicted first.
//   LeastRecentlyUsed    minus the age in seconds
//   LeastFrequentlyUsed  the access count
//   CostBased            cost / size, 0 when the size is 0
//   Hybrid               a weighted sum of recency 1 / (age / 60 + 1), frequency
//                        log2(access count + 1) and cost, each weight divided by the sum
//                        of the three; not a number when all three weights are 0
struct EvictionStrategy {
  enum class Kind : std::uint8_t { LeastRecentlyUsed, LeastFrequentlyUsed, CostBased, Hybrid };

  Kind kind = Kind::LeastRecentlyUsed;
  // Used by Hybrid only.
  std::uint8_t recency_weight = 0;
  std::uint8_t frequency_weight = 0;
  std::uint8_t cost_weight = 0;

  static constexpr EvictionStrategy least_recently_used() { return {Kind::LeastRecentlyUsed}; }
  static constexpr EvictionStrategy least_frequently_used() { return {Kind::LeastFrequentlyUsed}; }
  static constexpr EvictionStrategy cost_based() { return {Kind::CostBased}; }
  static constexpr EvictionStrategy hybrid(std::uint8_t recency, std::uint8_t frequency,
                                           std::uint8_t cost) {
    return {Kind::Hybrid, recency, frequency, cost};
  }

  // The score of an entry `age_secs` old (never negative).
  double score(double age_secs, std::uint64_t access_count, double cost, std::uint64_t size) const;

  friend bool operator==(const EvictionStrategy&, const EvictionStrategy&) = default;
};

// One saved entry; the access count is saved but a restored entry starts again at 1.
template <typename V>
struct CacheEntrySnapshot {
  std::string key;
  V value{};
  std::uint64_t access_count = 0;
  double cost = 0;
  std::uint64_t size = 0;

  friend bool operator==(const CacheEntrySnapshot&, const CacheEntrySnapshot&) = default;
};

// The ring's record in a store snapshot: the entries in slot order, the capacity and the
// strategy.
template <typename V>
struct CacheRingSnapshot {
  std::vector<CacheEntrySnapshot<V>> entries;
  std::uint64_t capacity = 0;
  EvictionStrategy strategy;

  friend bool operator==(const CacheRingSnapshot&, const CacheRingSnapshot&) = default;
};

namespace cache_ring_internal {

using Clock = std::chrono::steady_clock;

// What scoring needs of one slot, kept apart from the entries so that a full scan for a
// victim reads one compact array.
struct SlotStats {
  Clock::time_point last_access;
  std::uint64_t access_count = 0;
  double frequency = 0;  // frequency_of(access_count), so a scan takes no logarithm
  double cost = 0;
  std::uint64_t size = 0;
  bool occupied = false;
};

double frequency_of(std::uint64_t access_count);

// The occupied slot of lowest score in `slots` (all occupied); slot 0 when no score is
// below the largest finite double.
std::size_t pick_victim(std::span<const SlotStats> slots, const EvictionStrategy& strategy,
                        Clock::time_point now);
// The occupied slots ordered by ascending score, equal scores (and any score that is not a
// number, which equals every other) in slot order.
std::vector<std::size_t> eviction_order(std::span<const SlotStats> slots,
                                        const EvictionStrategy& strategy, Clock::time_point now);

}  // namespace cache_ring_internal

template <typename V>
class CacheRing {
 public:
  using Clock = cache_ring_internal::Clock;

  // An empty ring of `capacity` slots. A ring of capacity 0 keeps nothing: every put is
  // evicted at once. Entries are stamped and aged by the monotonic clock of `env`, which
  // must outlive the ring.
  CacheRing(std::uint64_t capacity, EvictionStrategy strategy,
            platform::Env& env = platform::Env::posix());
  // An empty ring with the snapshot's capacity and strategy, into which each saved entry is
  // put in the saved order with its key, value, cost and size.
  explicit CacheRing(CacheRingSnapshot<V> snapshot, platform::Env& env = platform::Env::posix());
  static CacheRing restore(CacheRingSnapshot<V> snapshot,
                           platform::Env& env = platform::Env::posix()) {
    return CacheRing(std::move(snapshot), env);
  }

  CacheRing(const CacheRing&) = delete;
  CacheRing& operator=(const CacheRing&) = delete;

  static std::uint64_t hash_key(std::string_view key) { return tensor_store::hash_key(key); }

  // Stores `value` under `key`. A key already held keeps its slot and is updated in place
  // (one more access); a new key takes the first free slot, or evicts one entry when the
  // ring is full.
  void put(std::string_view key, V value, double cost, std::uint64_t size);
  // A copy of the key's value, counted as a hit (and an access of the entry), or nothing,
  // counted as a miss.
  std::optional<V> get(std::string_view key);
  // Whether the key is held; changes no counter and no entry.
  bool contains(std::string_view key) const;
  // Removes the key's entry; false when it was not held.
  bool remove(std::string_view key);

  // The keys beginning with `prefix` (compared as bytes; the empty prefix matches every
  // key), in slot order.
  std::vector<std::string> scan_prefix(std::string_view prefix) const;

  // Removes up to `n` entries, lowest scores first, and returns how many it removed.
  std::uint64_t evict(std::uint64_t n);

  // Empties every slot and zeroes the counters.
  void clear();

  std::uint64_t capacity() const { return capacity_; }
  const EvictionStrategy& strategy() const { return strategy_; }
  std::uint64_t len() const { return count_.load(std::memory_order_relaxed); }
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

  CacheRingSnapshot<V> snapshot() const;

 private:
  struct Entry {
    std::string key;
    V value;
    std::uint64_t key_hash;
  };

  // Both under the exclusive lock.
  std::optional<std::size_t> free_slot() const;
  void empty_slot(std::size_t slot);
  Clock::time_point monotonic_now() const {
    return Clock::time_point(std::chrono::nanoseconds(env_.monotonic_nanos()));
  }

  const std::uint64_t capacity_;
  const EvictionStrategy strategy_;
  platform::Env& env_;

  mutable std::shared_mutex mutex_;
  // Slots at and past the end of these two parallel lists are free; they grow towards the
  // capacity as keys arrive, so a ring restored with a huge capacity costs only its entries.
  std::vector<std::optional<Entry>> entries_;
  std::vector<cache_ring_internal::SlotStats> stats_;
  absl::btree_set<std::size_t> holes_;                     // free slots below the end
  absl::flat_hash_map<std::uint64_t, std::size_t> index_;  // key hash -> slot

  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

// ---- implementation -------------------------------------------------------------------------

template <typename V>
CacheRing<V>::CacheRing(std::uint64_t capacity, EvictionStrategy strategy, platform::Env& env)
    : capacity_(capacity), strategy_(strategy), env_(env) {
  // Room for the router's 10,000 slots at once; larger rings grow as they fill.
  constexpr std::uint64_t kEagerSlots = 1 << 16;
  entries_.reserve(static_cast<std::size_t>(std::min(capacity, kEagerSlots)));
  stats_.reserve(entries_.capacity());
}

template <typename V>
CacheRing<V>::CacheRing(CacheRingSnapshot<V> snapshot, platform::Env& env)
    : CacheRing(snapshot.capacity, snapshot.strategy, env) {
  for (auto& entry : snapshot.entries)
    put(entry.key, std::move(entry.value), entry.cost, entry.size);
}

template <typename V>
std::optional<std::size_t> CacheRing<V>::free_slot() const {
  if (!holes_.empty()) return *holes_.begin();
  if (entries_.size() < capacity_) return entries_.size();
  return std::nullopt;
}

template <typename V>
void CacheRing<V>::empty_slot(std::size_t slot) {
  index_.erase(entries_[slot]->key_hash);
  entries_[slot].reset();
  stats_[slot] = {};
  holes_.insert(slot);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

template <typename V>
void CacheRing<V>::put(std::string_view key, V value, double cost, std::uint64_t size) {
  const std::uint64_t hash = hash_key(key);
  std::unique_lock lock(mutex_);
  const auto now = monotonic_now();
  if (auto it = index_.find(hash); it != index_.end()) {
    const std::size_t slot = it->second;
    Entry& entry = *entries_[slot];
    cache_ring_internal::SlotStats& stats = stats_[slot];
    if (entry.key == key) {
      ++stats.access_count;
    } else {
      entry.key.assign(key);
      stats.access_count = 1;
    }
    stats.frequency = cache_ring_internal::frequency_of(stats.access_count);
    entry.value = std::move(value);
    stats.last_access = now;
    stats.cost = cost;
    stats.size = size;
    return;
  }

  std::size_t slot;
  if (auto free = free_slot()) {
    slot = *free;
    if (slot == entries_.size()) {
      entries_.emplace_back();
      stats_.emplace_back();
    } else {
      holes_.erase(slot);
    }
    count_.fetch_add(1, std::memory_order_relaxed);
  } else if (capacity_ == 0) {
    return;
  } else {
    slot = cache_ring_internal::pick_victim(stats_, strategy_, now);
    index_.erase(entries_[slot]->key_hash);
  }
  entries_[slot].emplace(Entry{std::string(key), std::move(value), hash});
  stats_[slot] = {now, 1, cache_ring_internal::frequency_of(1), cost, size, true};
  index_.emplace(hash, slot);
}

template <typename V>
std::optional<V> CacheRing<V>::get(std::string_view key) {
  const std::uint64_t hash = hash_key(key);
  std::unique_lock lock(mutex_);
  auto it = index_.find(hash);
  if (it == index_.end() || entries_[it->second]->key != key) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  cache_ring_internal::SlotStats& stats = stats_[it->second];
  stats.last_access = monotonic_now();
  ++stats.access_count;
  stats.frequency = cache_ring_internal::frequency_of(stats.access_count);
  hits_.fetch_add(1, std::memory_order_relaxed);
  return entries_[it->second]->value;
}

template <typename V>
bool CacheRing<V>::contains(std::string_view key) const {
  const std::uint64_t hash = hash_key(key);
  std::shared_lock lock(mutex_);
  auto it = index_.find(hash);
  return it != index_.end() && entries_[it->second]->key == key;
}

template <typename V>
bool CacheRing<V>::remove(std::string_view key) {
  const std::uint64_t hash = hash_key(key);
  std::unique_lock lock(mutex_);
  auto it = index_.find(hash);
  if (it == index_.end() || entries_[it->second]->key != key) return false;
  empty_slot(it->second);
  return true;
}

template <typename V>
std::vector<std::string> CacheRing<V>::scan_prefix(std::string_view prefix) const {
  std::vector<std::string> keys;
  std::shared_lock lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry && entry->key.starts_with(prefix)) keys.push_back(entry->key);
  }
  return keys;
}

template <typename V>
std::uint64_t CacheRing<V>::evict(std::uint64_t n) {
  if (n == 0) return 0;
  std::unique_lock lock(mutex_);
  const std::vector<std::size_t> order =
      cache_ring_internal::eviction_order(stats_, strategy_, monotonic_now());
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, order.size()));
  for (std::size_t k = 0; k < take; ++k) empty_slot(order[k]);
  return take;
}

template <typename V>
void CacheRing<V>::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
  stats_.clear();
  holes_.clear();
  index_.clear();
  count_.store(0, std::memory_order_relaxed);
  hits_.store(0, std::memory_order_relaxed);
  misses_.store(0, std::memory_order_relaxed);
}

template <typename V>
CacheRingSnapshot<V> CacheRing<V>::snapshot() const {
  CacheRingSnapshot<V> out;
  out.capacity = capacity_;
  out.strategy = strategy_;
  std::shared_lock lock(mutex_);
  out.entries.reserve(count_.load(std::memory_order_relaxed));
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if (!entries_[slot]) continue;
    const auto& stats = stats_[slot];
    out.entries.push_back(
        {entries_[slot]->key, entries_[slot]->value, stats.access_count, stats.cost, stats.size});
  }
  return out;
}

// The store's ring is built once, in cache_ring.cpp.
extern template class CacheRing<TensorData>;

}  // namespace quorvel::tensor_store

namespace quorvel::tensor_store::cache_ring_internal {

// The strategy's stored form: its kind as an enumeration, Hybrid carrying its three weights.
using StrategyForm = std::variant<std::monostate, std::monostate, std::monostate,
                                  std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>>;
StrategyForm strategy_form(const EvictionStrategy& strategy);
EvictionStrategy strategy_from_form(StrategyForm&& form);

}  // namespace quorvel::tensor_store::cache_ring_internal

namespace quorvel::binary_codec {

template <>
struct Shape<tensor_store::EvictionStrategy>
    : Via<tensor_store::EvictionStrategy, tensor_store::cache_ring_internal::StrategyForm,
          &tensor_store::cache_ring_internal::strategy_form,
          &tensor_store::cache_ring_internal::strategy_from_form> {};

template <typename V>
struct Shape<tensor_store::CacheEntrySnapshot<V>>
    : Fields<&tensor_store::CacheEntrySnapshot<V>::key, &tensor_store::CacheEntrySnapshot<V>::value,
             &tensor_store::CacheEntrySnapshot<V>::access_count,
             &tensor_store::CacheEntrySnapshot<V>::cost,
             &tensor_store::CacheEntrySnapshot<V>::size> {};

template <typename V>
struct Shape<tensor_store::CacheRingSnapshot<V>>
    : Fields<&tensor_store::CacheRingSnapshot<V>::entries,
             &tensor_store::CacheRingSnapshot<V>::capacity,
             &tensor_store::CacheRingSnapshot<V>::strategy> {};

}  // namespace quorvel::binary_codec

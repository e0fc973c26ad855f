#include "tensor_store/slabs/metadata_slab.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <absl/container/btree_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

namespace quorvel::tensor_store {
namespace {

struct Entry {
  std::string key;
  TensorData record;
};

// A shard's entries, in chunks that never move, so that the hash table and the ordered index
// can refer to an entry while others come and go. Freed places are handed out again before
// new ones; the first chunks are small so that a shard of a few keys stays small.
class Arena {
 public:
  // Places stay below this, so that a place plus one is never all ones.
  static constexpr std::uint32_t kLimit = 0xFFFF'FFF0;

  std::uint32_t allocate() {
    if (!free_.empty()) {
      const std::uint32_t index = free_.back();
      free_.pop_back();
      return index;
    }
    if (used_ == capacity_) {
      const std::uint32_t size =
          chunks_.size() < kGrowingChunks ? kFirstChunk << chunks_.size() : kLastChunk;
      if (capacity_ > kLimit - size) throw std::length_error("a metadata slab shard is full");
      chunks_.push_back(std::make_unique<Entry[]>(size));
      capacity_ += size;
    }
    return used_++;
  }

  // Empties the entry's place for reuse; its key and record are freed now.
  void release(std::uint32_t index) {
    Entry& entry = at(index);
    std::string().swap(entry.key);
    entry.record = TensorData();
    free_.push_back(index);
  }

  // Places handed out and since freed.
  std::size_t freed() const { return free_.size(); }

  Entry& at(std::uint32_t index) const {
    if (index < kGrowingTotal) {
      const auto chunk = static_cast<std::uint32_t>(std::bit_width(index / kFirstChunk + 1) - 1);
      return chunks_[chunk][index - kFirstChunk * ((1u << chunk) - 1)];
    }
    const std::uint32_t rest = index - kGrowingTotal;
    return chunks_[kGrowingChunks + rest / kLastChunk][rest % kLastChunk];
  }

 private:
  // Chunks of 16, 32, ..., 4096 entries, then of 4096 each.
  static constexpr std::uint32_t kFirstChunk = 16;
  static constexpr std::uint32_t kGrowingChunks = 9;
  static constexpr std::uint32_t kLastChunk = kFirstChunk << (kGrowingChunks - 1);
  static constexpr std::uint32_t kGrowingTotal = kFirstChunk * ((1u << kGrowingChunks) - 1);

  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::vector<std::uint32_t> free_;
  std::uint32_t used_ = 0;
  std::uint32_t capacity_ = 0;
};

std::uint32_t hash_of(std::string_view key) {
  const std::uint64_t h =
      absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size()));
  return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h);
}

// The point index: open addressing with linear probing over one array of 8-byte slots, each
// the key's 32-bit hash beside its entry's place plus one, so that a lookup reads one line of
// the table and then the entry, and growing the table reads no entry. Removed slots become
// tombstones unless nothing probes past them.
class PointTable {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFF'FFFF;

  // The place of the entry under `key`, or kAbsent.
  std::uint32_t find(std::string_view key, std::uint32_t hash, const Arena& arena) const {
    if (slots_.empty()) return kAbsent;
    for (std::size_t pos = home(hash);; pos = (pos + 1) & mask()) {
      const std::uint64_t slot = slots_[pos];
      if (slot == kEmpty) return kAbsent;
      if (slot != kTombstone && static_cast<std::uint32_t>(slot >> 32) == hash) {
        const auto index = static_cast<std::uint32_t>(slot) - 1;
        if (arena.at(index).key == key) return index;
      }
    }
  }

  // Grows the table, or clears it of tombstones, when one more entry would fill it past 70 %.
  void make_room() {
    if ((live_ + dead_ + 1) * 10 > slots_.size() * 7)
      rehash(std::max<std::size_t>(16, std::bit_ceil((live_ + 1) * 2)));
  }

  // Files `index` under `hash`; the key must be absent. Allocates nothing after `make_room`.
  void insert(std::uint32_t hash, std::uint32_t index) {
    make_room();
    std::size_t pos = home(hash);
    while (slots_[pos] != kEmpty && slots_[pos] != kTombstone) pos = (pos + 1) & mask();
    if (slots_[pos] == kTombstone) --dead_;
    slots_[pos] = (static_cast<std::uint64_t>(hash) << 32) | (index + 1);
    ++live_;
  }

  // Unfiles `index`, which must be filed under `hash`.
  void erase(std::uint32_t hash, std::uint32_t index) {
    const std::uint64_t want = (static_cast<std::uint64_t>(hash) << 32) | (index + 1);
    std::size_t pos = home(hash);
    while (slots_[pos] != want) pos = (pos + 1) & mask();
    if (slots_[(pos + 1) & mask()] == kEmpty) {
      slots_[pos] = kEmpty;
    } else {
      slots_[pos] = kTombstone;
      ++dead_;
    }
    --live_;
  }

  // Brings the line where `hash` starts probing towards the cache ahead of an `insert`.
  void prefetch(std::uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)], /*rw=*/1);
  }

  // The place of the entry filed in the first slot `hash` probes when that slot bears `hash`,
  // or kAbsent: the likely entry of a key, found without reading any entry.
  std::uint32_t likely(std::uint32_t hash) const {
    if (slots_.empty()) return kAbsent;
    const std::uint64_t slot = slots_[home(hash)];
    if (slot == kEmpty || slot == kTombstone || static_cast<std::uint32_t>(slot >> 32) != hash) {
      return kAbsent;
    }
    return static_cast<std::uint32_t>(slot) - 1;
  }

  // Room for `count` entries without growing.
  void reserve(std::size_t count) {
    if (count * 10 > slots_.size() * 7) rehash(std::max<std::size_t>(16, std::bit_ceil(count * 2)));
  }

 private:
  static constexpr std::uint64_t kEmpty = 0;
  static constexpr std::uint64_t kTombstone = ~std::uint64_t{0};

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(std::uint32_t hash) const { return hash >> shift_; }

  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> old(capacity, kEmpty);
    old.swap(slots_);
    shift_ = 32 - std::countr_zero(capacity);
    dead_ = 0;
    // The new slots are visited at random; fetching a few ahead overlaps the misses.
    constexpr std::size_t kAhead = 16;
    for (std::size_t k = 0; k < old.size(); ++k) {
      if (k + kAhead < old.size()) prefetch(static_cast<std::uint32_t>(old[k + kAhead] >> 32));
      const std::uint64_t slot = old[k];
      if (slot == kEmpty || slot == kTombstone) continue;
      std::size_t pos = home(static_cast<std::uint32_t>(slot >> 32));
      while (slots_[pos] != kEmpty) pos = (pos + 1) & mask();
      slots_[pos] = slot;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t live_ = 0;
  std::size_t dead_ = 0;
  int shift_ = 32;
};

// A key's first bytes as two integers that order as the bytes do, so that most comparisons in
// the ordered index read neither the entry nor the key's heap copy. Bytes 0-14 are the key's
// first 15 bytes padded with zeros; byte 15 is the key's length up to 15. Two keys whose heads
// differ order as their heads; equal heads with a length byte below 15 are the same key;
// otherwise both are at least 15 bytes long and agree on them, and the rest decides.
constexpr std::size_t kHeadBytes = 15;

struct Head {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  explicit Head(std::string_view key) {
    unsigned char bytes[16] = {};
    const std::size_t n = std::min(key.size(), kHeadBytes);
    std::memcpy(bytes, key.data(), n);
    bytes[15] = static_cast<unsigned char>(n);
    std::memcpy(&high, bytes, 8);
    std::memcpy(&low, bytes + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      high = __builtin_bswap64(high);
      low = __builtin_bswap64(low);
    }
  }
  bool whole() const { return (low & 0xFF) < kHeadBytes; }
};

// One entry of the ordered index.
struct Ordered {
  Head head;
  // Changed in place when the arena is packed; the order depends on the head and key only.
  mutable Entry* entry;
  std::string_view key() const { return entry->key; }
};

// A key being looked for in the ordered index.
struct Probe {
  Head head;
  std::string_view key;
};

std::string_view key_of(const Ordered& o) { return o.key(); }
std::string_view key_of(const Probe& p) { return p.key; }

// Byte-wise unsigned order of the keys, as std::string compares them.
struct KeyOrder {
  using is_transparent = void;

  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if (a.head.high != b.head.high) return a.head.high < b.head.high;
    if (a.head.low != b.head.low) return a.head.low < b.head.low;
    if (a.head.whole()) return false;
    return key_of(a).substr(kHeadBytes) < key_of(b).substr(kHeadBytes);
  }
};

Probe probe_of(std::string_view key) { return Probe{Head(key), key}; }

}  // namespace
}  // namespace quorvel::tensor_store

// In builds with assertions, the tree wraps its comparison in a checker that calls it three
// times for each step of a search. The order is checked against std::map by the slab's tests,
// so the ordered index compares directly, as the tree does for plain string keys.
template <>
struct absl::container_internal::key_compare_adapter<quorvel::tensor_store::KeyOrder,
                                                     quorvel::tensor_store::Ordered> {
  using type = quorvel::tensor_store::KeyOrder;
};

namespace quorvel::tensor_store {

struct MetadataSlab::Entries {
  // The standard btree_set in all but the size of its nodes: wide nodes keep the walk from
  // the root of a shard of a few hundred thousand keys to four or five nodes.
  using Order = absl::container_internal::btree_set_container<absl::container_internal::btree<
      absl::container_internal::set_params<Ordered, KeyOrder, std::allocator<Ordered>,
                                           /*TargetNodeSize=*/1024, /*IsMulti=*/false>>>;

  static constexpr std::size_t kPackAfter = 1024;

  Arena arena;
  PointTable table;
  Order order;

  Entry* find(std::string_view key) const {
    const std::uint32_t index = table.find(key, hash_of(key), arena);
    return index == PointTable::kAbsent ? nullptr : &arena.at(index);
  }

  // The entry under `key`, made with an empty record when absent; whether it was made.
  std::pair<Entry*, bool> find_or_insert(std::string_view key) {
    const std::uint32_t hash = hash_of(key);
    std::uint32_t index = table.find(key, hash, arena);
    if (index != PointTable::kAbsent) return {&arena.at(index), false};
    return {add(key, hash), true};
  }

  // Files a new entry under the absent `key`. The steps that may fail to allocate come first,
  // so that a failure leaves the table and the order agreeing.
  Entry* add(std::string_view key, std::uint32_t hash) {
    table.make_room();
    const std::uint32_t index = place(key, /*at_end=*/false);
    table.insert(hash, index);
    return &arena.at(index);
  }

  // A new entry under `key` in the arena and the order but not yet in the table; `at_end` says
  // that `key` follows every key held.
  std::uint32_t place(std::string_view key, bool at_end) {
    const std::uint32_t index = arena.allocate();
    Entry* entry = &arena.at(index);
    entry->key.assign(key);
    if (at_end) {
      order.insert(order.end(), Ordered{Head(key), entry});
    } else {
      order.insert(Ordered{Head(key), entry});
    }
    return index;
  }

  // Takes the entry under `key` out and hands back its record; nothing when absent.
  std::optional<TensorData> take(std::string_view key) {
    const std::uint32_t hash = hash_of(key);
    const std::uint32_t index = table.find(key, hash, arena);
    if (index == PointTable::kAbsent) return std::nullopt;
    TensorData record = std::move(arena.at(index).record);
    order.erase(probe_of(key));
    table.erase(hash, index);
    arena.release(index);
    if (order.empty()) {
      arena = Arena();
      table = PointTable();
    } else if (arena.freed() >= kPackAfter && arena.freed() > order.size()) {
      pack();
    }
    return record;
  }

  // Moves the entries, in key order, into an arena without freed places and files them in a
  // table without tombstones, so that a shard that shrank gives its memory back. Called once
  // freed places outnumber the entries, so its cost spread over the removals that freed them
  // stays constant per removal, though the one removal that calls it holds the shard longer.
  void pack() {
    Arena packed;
    PointTable filed;
    filed.reserve(order.size());
    for (const Ordered& o : order) {
      const std::uint32_t index = packed.allocate();
      Entry& moved = packed.at(index);
      moved = std::move(*o.entry);
      filed.insert(hash_of(moved.key), index);
      o.entry = &moved;
    }
    arena = std::move(packed);
    table = std::move(filed);
  }

  Order::const_iterator seek(std::string_view key) const {
    return order.lower_bound(probe_of(key));
  }

  // Entries appended in ascending key order and not yet filed in the table: each one's hash
  // and place.
  using Unfiled = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  // Adds an entry under `key`, which must follow every key held, to the arena and the end of
  // the order; `file` later files it in the table.
  void append(std::string_view key, TensorData&& record, Unfiled& unfiled) {
    const std::uint32_t index = place(key, /*at_end=*/true);
    arena.at(index).record = std::move(record);
    unfiled.emplace_back(hash_of(key), index);
  }

  // Files the appended entries in the table, each slot's line fetched a few entries ahead: a
  // table's slots are visited at random, and one miss at a time would cost more than all the
  // rest of a bulk load.
  void file(const Unfiled& unfiled) {
    constexpr std::size_t kAhead = 16;
    table.reserve(order.size());
    for (std::size_t k = 0; k < unfiled.size(); ++k) {
      if (k + kAhead < unfiled.size()) table.prefetch(unfiled[k + kAhead].first);
      table.insert(unfiled[k].first, unfiled[k].second);
    }
  }
};

MetadataSlab::Shard::Shard() : entries(std::make_unique<Entries>()) {}
MetadataSlab::Shard::~Shard() = default;

std::optional<std::string> next_prefix(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

MetadataSlab::MetadataSlab() = default;

MetadataSlab::MetadataSlab(MetadataSlabSnapshot snapshot) {
  // The entries go into the arenas and orders first and only then into the tables.
  std::array<Entries::Unfiled, kShardCount> unfiled;
  for (auto& [key, record] : snapshot) {
    // The snapshot is in ascending key order, so each shard's entries arrive in order too.
    const std::size_t s = shard_of(key);
    shards_[s].entries->append(key, std::move(record), unfiled[s]);
  }
  for (std::size_t s = 0; s < kShardCount; ++s) shards_[s].entries->file(unfiled[s]);
  count_.store(snapshot.size(), std::memory_order_relaxed);
}

std::optional<TensorData> MetadataSlab::get(std::string_view key) const {
  const Shard& shard = shards_[shard_of(key)];
  platform::ReaderLock lock(shard.mutex);
  const Entry* entry = shard.entries->find(key);
  if (entry == nullptr) return std::nullopt;
  return entry->record;
}

bool MetadataSlab::contains(std::string_view key) const {
  const Shard& shard = shards_[shard_of(key)];
  platform::ReaderLock lock(shard.mutex);
  return shard.entries->find(key) != nullptr;
}

bool MetadataSlab::read(std::string_view key,
                        absl::FunctionRef<void(const TensorData&)> read) const {
  const Shard& shard = shards_[shard_of(key)];
  platform::ReaderLock lock(shard.mutex);
  const Entry* entry = shard.entries->find(key);
  if (entry == nullptr) return false;
  read(entry->record);
  return true;
}

void MetadataSlab::prefetch(std::span<const std::string_view> keys) const {
  for (std::string_view key : keys) {
    const Shard& shard = shards_[shard_of(key)];
    platform::ReaderLock lock(shard.mutex);
    shard.entries->table.prefetch(hash_of(key));
  }
}

// The lookups of a run are done in stages, each stage's loads started for every key before
// any is waited for: the slots, the entries they name, then the records' fields. A key's
// lookup is a chain of dependent misses, and a run's chains so overlap instead of queueing.
void MetadataSlab::update_each(std::span<const std::string_view> keys,
                               absl::FunctionRef<void(std::size_t, TensorData&)> change) {
  constexpr std::size_t kRun = 8;
  std::array<std::uint32_t, kRun> hashes;
  std::array<Entry*, kRun> entries;
  for (std::size_t first = 0; first < keys.size();) {
    const std::size_t s = shard_of(keys[first]);
    std::size_t end = first + 1;
    while (end < keys.size() && end - first < kRun && shard_of(keys[end]) == s) ++end;
    Shard& shard = shards_[s];
    platform::WriterLock lock(shard.mutex);
    Entries& held = *shard.entries;
    for (std::size_t k = first; k < end; ++k) {
      hashes[k - first] = hash_of(keys[k]);
      held.table.prefetch(hashes[k - first]);
    }
    for (std::size_t k = first; k < end; ++k) {
      const std::uint32_t likely = held.table.likely(hashes[k - first]);
      if (likely != PointTable::kAbsent) __builtin_prefetch(&held.arena.at(likely));
    }
    for (std::size_t k = first; k < end; ++k) {
      auto [entry, inserted] = held.find_or_insert(keys[k]);
      if (inserted) count_.fetch_add(1, std::memory_order_relaxed);
      if (!entry->record.empty()) __builtin_prefetch(&*entry->record.begin());
      entries[k - first] = entry;
    }
    for (std::size_t k = first; k < end; ++k) change(k, entries[k - first]->record);
    first = end;
  }
}

void MetadataSlab::update(std::string_view key, absl::FunctionRef<void(TensorData&)> change) {
  Shard& shard = shards_[shard_of(key)];
  platform::WriterLock lock(shard.mutex);
  auto [entry, inserted] = shard.entries->find_or_insert(key);
  if (inserted) count_.fetch_add(1, std::memory_order_relaxed);
  change(entry->record);
}

// The count changes under the shard's lock, in step with the entries. Adjusted after the
// lock is released, a remove could overtake the set of the same key and wrap the count
// below zero for a while, and a clear could zero it after a concurrent set had already
// counted an entry in a cleared shard, leaving it wrong for good.
void MetadataSlab::set(std::string_view key, TensorData record) {
  Shard& shard = shards_[shard_of(key)];
  platform::WriterLock lock(shard.mutex);
  auto [entry, inserted] = shard.entries->find_or_insert(key);
  if (inserted) count_.fetch_add(1, std::memory_order_relaxed);
  entry->record = std::move(record);
}

std::optional<TensorData> MetadataSlab::remove(std::string_view key) {
  Shard& shard = shards_[shard_of(key)];
  platform::WriterLock lock(shard.mutex);
  std::optional<TensorData> record = shard.entries->take(key);
  if (record) count_.fetch_sub(1, std::memory_order_relaxed);
  return record;
}

std::vector<std::pair<std::string, TensorData>> MetadataSlab::scan(std::string_view prefix) const {
  if (prefix.empty()) return scan_all_ordered();
  const std::optional<std::string> bound = next_prefix(prefix);
  std::vector<std::pair<std::string, TensorData>> out;
  const Shard& shard = shards_[shard_of(prefix)];
  platform::ReaderLock lock(shard.mutex);
  const Entries& entries = *shard.entries;
  auto it = entries.seek(prefix);
  auto end = bound ? entries.seek(*bound) : entries.order.end();
  for (; it != end; ++it) out.emplace_back(it->entry->key, it->entry->record);
  return out;
}

std::vector<std::string> MetadataSlab::scan_keys(std::string_view prefix) const {
  std::vector<std::string> out;
  if (prefix.empty()) {
    for (const Shard& shard : shards_) {
      platform::ReaderLock lock(shard.mutex);
      for (const Ordered& o : shard.entries->order) out.emplace_back(o.key());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::optional<std::string> bound = next_prefix(prefix);
  const Shard& shard = shards_[shard_of(prefix)];
  platform::ReaderLock lock(shard.mutex);
  const Entries& entries = *shard.entries;
  auto it = entries.seek(prefix);
  auto end = bound ? entries.seek(*bound) : entries.order.end();
  for (; it != end; ++it) out.emplace_back(it->key());
  return out;
}

// The set of shards held depends on the prefixes, which the thread-safety analysis cannot
// follow: it is switched off here. The shards are taken in rising order, as `split_off` takes
// them, so that two holders of several shards never wait for each other in a cycle.
void MetadataSlab::read_prefixes(std::span<const std::string_view> prefixes,
                                 absl::FunctionRef<void(std::string_view, const TensorData&)> visit)
    const NO_THREAD_SAFETY_ANALYSIS {
  std::array<bool, kShardCount> wanted{};
  for (std::string_view prefix : prefixes) {
    if (!prefix.empty()) wanted[shard_of(prefix)] = true;
  }
  struct HoldWanted {
    const std::array<Shard, kShardCount>& shards;
    const std::array<bool, kShardCount>& wanted;
    HoldWanted(const std::array<Shard, kShardCount>& held, const std::array<bool, kShardCount>& w)
        : shards(held), wanted(w) {
      for (std::size_t s = 0; s < kShardCount; ++s) {
        if (wanted[s]) shards[s].mutex.lock_shared();
      }
    }
    ~HoldWanted() {
      for (std::size_t s = kShardCount; s-- > 0;) {
        if (wanted[s]) shards[s].mutex.unlock_shared();
      }
    }
    HoldWanted(const HoldWanted&) = delete;
    HoldWanted& operator=(const HoldWanted&) = delete;
  } hold(shards_, wanted);

  for (std::string_view prefix : prefixes) {
    if (prefix.empty()) continue;
    const std::optional<std::string> bound = next_prefix(prefix);
    const Entries& entries = *shards_[shard_of(prefix)].entries;
    auto it = entries.seek(prefix);
    auto end = bound ? entries.seek(*bound) : entries.order.end();
    for (; it != end; ++it) visit(it->key(), it->entry->record);
  }
}

std::optional<std::string> MetadataSlab::first_key_from(std::string_view prefix,
                                                        std::string_view from) const {
  const Shard& shard = shards_[shard_of(prefix)];
  platform::ReaderLock lock(shard.mutex);
  const Entries& entries = *shard.entries;
  auto it = entries.seek(std::max(prefix, from));
  if (it == entries.order.end() || !it->key().starts_with(prefix)) return std::nullopt;
  return std::string(it->key());
}

std::vector<std::pair<std::string, TensorData>> MetadataSlab::scan_all_ordered() const {
  std::vector<std::pair<std::string, TensorData>> out;
  for (const Shard& shard : shards_) {
    platform::ReaderLock lock(shard.mutex);
    for (const Ordered& o : shard.entries->order) out.emplace_back(o.entry->key, o.entry->record);
  }
  // Each shard's run is ordered already; only the runs are interleaved.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void MetadataSlab::clear() {
  for (Shard& shard : shards_) {
    Entries taken;
    {
      platform::WriterLock lock(shard.mutex);
      std::swap(taken, *shard.entries);
      count_.fetch_sub(taken.order.size(), std::memory_order_relaxed);
    }
    // The records are freed after the lock is released.
  }
}

// Every shard is held for the whole split, which the thread-safety analysis cannot follow over
// an array of locks: it is switched off here, and the holder below takes and releases them all.
std::unique_ptr<MetadataSlab> MetadataSlab::split_off(std::span<const std::string_view> held_back)
    NO_THREAD_SAFETY_ANALYSIS {
  const auto held = [&](std::string_view key) {
    return std::any_of(held_back.begin(), held_back.end(),
                       [&](std::string_view prefix) { return key.starts_with(prefix); });
  };
  auto out = std::make_unique<MetadataSlab>();
  enum class Fate { Stays, Moves, Splits };
  std::array<Fate, kShardCount> fates;
  // The halves kept here; the emptied entries take their places and are freed at the end, once
  // the shards are released.
  std::array<std::unique_ptr<Entries>, kShardCount> kept;
  // Not an array of std::unique_lock: its destructor, once emitted out of line for the array,
  // was called out of line by the point operations too, and they measurably slowed.
  struct HoldAll {
    std::array<Shard, kShardCount>& shards;
    explicit HoldAll(std::array<Shard, kShardCount>& held) : shards(held) {
      for (Shard& shard : shards) shard.mutex.lock();
    }
    ~HoldAll() {
      for (Shard& shard : shards) shard.mutex.unlock();
    }
    HoldAll(const HoldAll&) = delete;
    HoldAll& operator=(const HoldAll&) = delete;
  } hold(shards_);

  // First everything that allocates, while this slab is untouched: the two halves of each shard
  // that holds keys of both kinds, with copies of the keys and records still to come.
  for (std::size_t s = 0; s < kShardCount; ++s) {
    const Entries& entries = *shards_[s].entries;
    fates[s] = Fate::Moves;
    if (entries.order.empty()) {
      fates[s] = Fate::Stays;
      continue;
    }
    const std::string_view first = entries.order.begin()->key();
    const std::string_view last = std::prev(entries.order.end())->key();
    for (std::string_view prefix : held_back) {
      // A held-back prefix's keys are a run of the order, in the prefix's shard.
      if (prefix.empty() || (first.starts_with(prefix) && last.starts_with(prefix))) {
        fates[s] = Fate::Stays;
        break;
      }
      if (shard_of(prefix) != s) continue;
      const auto it = entries.seek(prefix);
      if (it != entries.order.end() && it->key().starts_with(prefix)) fates[s] = Fate::Splits;
    }
    if (fates[s] != Fate::Splits) continue;
    kept[s] = std::make_unique<Entries>();
    Entries& moved = *out->shards_[s].entries;
    Entries::Unfiled kept_unfiled;
    Entries::Unfiled moved_unfiled;
    for (const Ordered& o : entries.order) {
      if (held(o.key())) {
        kept[s]->append(o.key(), TensorData(), kept_unfiled);
      } else {
        moved.append(o.key(), TensorData(), moved_unfiled);
      }
    }
    kept[s]->file(kept_unfiled);
    moved.file(moved_unfiled);
  }

  // Then only moves, which cannot fail.
  std::uint64_t count = 0;
  for (std::size_t s = 0; s < kShardCount; ++s) {
    std::unique_ptr<Entries>& entries = shards_[s].entries;
    Entries& moved = *out->shards_[s].entries;
    if (fates[s] == Fate::Moves) {
      count += entries->order.size();
      std::swap(entries, out->shards_[s].entries);
    } else if (fates[s] == Fate::Splits) {
      // Both halves hold their keys in the order they had here.
      auto k = kept[s]->order.begin();
      auto m = moved.order.begin();
      for (const Ordered& o : entries->order) {
        auto& to = held(o.key()) ? k : m;
        to->entry->record = std::move(o.entry->record);
        ++to;
      }
      count += moved.order.size();
      std::swap(entries, kept[s]);
    }
  }
  count_.fetch_sub(count, std::memory_order_relaxed);
  out->count_.store(count, std::memory_order_relaxed);
  return out;
}

MetadataSlabSnapshot MetadataSlab::snapshot() const {
  MetadataSlabSnapshot out;
  for (const Shard& shard : shards_) {
    platform::ReaderLock lock(shard.mutex);
    for (const Ordered& o : shard.entries->order) out.emplace(o.entry->key, o.entry->record);
  }
  return out;
}

MetadataSlabSnapshot MetadataSlab::snapshot(
    const std::function<bool(std::string_view)>& keep) const {
  MetadataSlabSnapshot out;
  for (const Shard& shard : shards_) {
    platform::ReaderLock lock(shard.mutex);
    for (const Ordered& o : shard.entries->order) {
      if (keep(o.key())) out.emplace(o.entry->key, o.entry->record);
    }
  }
  return out;
}

}  // namespace quorvel::tensor_store

#pragma once

// The general record table of the store: records under string keys, spread over 16 ordered
// shards so that a prefix scan touches one shard only and writers of keys in different
// shards do not block each other.
//
// A key's shard is the low four bits of its first byte (the empty key goes to shard 0), so
// all keys sharing a first byte, and hence all keys beginning with any non-empty prefix,
// share a shard. Key families whose first bytes agree in those four bits share a shard too,
// and their writers do block each other: every family beginning with "_" lands in shard 15,
// and "edge:" and "emb:" both land in shard 5. Within a shard keys are ordered by their raw bytes,
// compared unsigned; a key that is a proper prefix of another sorts first. Keys need not be valid
// UTF-8.
//
// A point operation (`get`, `contains`, `read`, `set`, `update`, `remove`) finds its key by
// hash, so its cost does not grow with the shard; an insert or removal also keeps the shard's
// ordered index in step, which the ordered operations walk. A removal that leaves a shard with
// more freed room than entries repacks the shard's entries, holding its lock for a time in
// proportion to them.
//
// Thread safety: any thread may call any operation. Each shard has its own readers-writer
// lock; `get`, `set`, `remove` and a prefix `scan` lock one shard, while `scan_all_ordered`,
// `snapshot` and `clear` lock the shards one at a time in shard order and so do not see one
// atomic picture of the slab; `read_prefixes` holds the shards of its prefixes together. Waiting
// for a lock has no time-out.
//
// The slab owns its keys and records; reads hand out copies, so no lock is held while the
// caller uses them.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/functional/function_ref.h>

#include "platform/mutex.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_store {

// Every entry of a slab in ascending key order: what `snapshot` gives and `restore` takes.
using MetadataSlabSnapshot = absl::btree_map<std::string, TensorData>;

// The exclusive upper bound of the keys that begin with `prefix`: the prefix without its
// trailing 0xFF bytes, its last byte increased by one. Nothing for the empty prefix or one
// made only of 0xFF bytes, since then no key after the prefix fails to begin with it. The
// bound is compared byte-wise and need not be valid UTF-8.
std::optional<std::string> next_prefix(std::string_view prefix);

class MetadataSlab {
 public:
  static constexpr std::size_t kShardCount = 16;

  MetadataSlab();
  // A slab holding the snapshot's entries, each in its key's shard.
  explicit MetadataSlab(MetadataSlabSnapshot snapshot);
  static MetadataSlab restore(MetadataSlabSnapshot snapshot) {
    return MetadataSlab(std::move(snapshot));
  }

  MetadataSlab(const MetadataSlab&) = delete;
  MetadataSlab& operator=(const MetadataSlab&) = delete;

  // The shard that holds `key`.
  static std::size_t shard_of(std::string_view key) {
    return key.empty() ? 0 : static_cast<unsigned char>(key.front()) & 0x0F;
  }

  // A copy of the record under `key`, or nothing.
  std::optional<TensorData> get(std::string_view key) const;
  // Whether `key` is held; copies nothing.
  bool contains(std::string_view key) const;
  // Calls `read` with the record under `key` while the shard is held shared, copying
  // nothing; false (and no call) when the key is absent. `read` must not call back into
  // the slab.
  bool read(std::string_view key, absl::FunctionRef<void(const TensorData&)> read) const;
  // Inserts or replaces the record under `key`.
  void set(std::string_view key, TensorData record);
  // Changes the record under `key` in place while the shard is held exclusively, as a
  // `get`, a change and a `set` would, but without copying the record twice. An absent key
  // is first stored as an empty record. `change` must not call back into the slab.
  void update(std::string_view key, absl::FunctionRef<void(TensorData&)> change);
  // Starts loading where the lookups of `keys` begin, for operations on them that follow
  // shortly; changes nothing.
  void prefetch(std::span<const std::string_view> keys) const;
  // `update` of each of `keys` in turn, `change(i, record)` changing the record of `keys[i]`.
  // A run of keys in one shard is changed under one hold of its lock, with their lookups
  // overlapped, so a few keys cost little more than one. `change` must not call back into the
  // slab.
  void update_each(std::span<const std::string_view> keys,
                   absl::FunctionRef<void(std::size_t, TensorData&)> change);
  // Removes the entry and hands back its record; nothing when the key is absent.
  std::optional<TensorData> remove(std::string_view key);

  // Copies of the entries whose keys begin with `prefix`, in ascending key order. The empty
  // prefix gives `scan_all_ordered`.
  std::vector<std::pair<std::string, TensorData>> scan(std::string_view prefix) const;
  // The keys `scan(prefix)` would give, without copying their records.
  std::vector<std::string> scan_keys(std::string_view prefix) const;
  // Copies of every entry, in ascending key order.
  std::vector<std::pair<std::string, TensorData>> scan_all_ordered() const;
  // Calls `visit(key, record)` for every entry whose key begins with one of `prefixes` (each
  // not empty), prefix by prefix in the order given, each prefix's keys in ascending order,
  // while the shards of all of them are held shared at once, taken in shard order: the entries
  // as they stood at one instant, copying nothing. Writers of those shards wait until the last
  // call returns, so `visit` should be brief; it must not call back into the slab.
  void read_prefixes(std::span<const std::string_view> prefixes,
                     absl::FunctionRef<void(std::string_view, const TensorData&)> visit) const;
  // The least key at or after `from` that begins with `prefix` (not empty), or nothing. Lets a
  // caller walk a key family by seeking past whole groups of keys instead of listing them.
  std::optional<std::string> first_key_from(std::string_view prefix, std::string_view from) const;

  void clear();

  // Moves every entry whose key begins with none of `held_back` into a new slab and hands it
  // back; this slab keeps the others. A shard without held-back keys moves whole, in constant
  // time; any other is rebuilt in one walk over its entries in order, its records moved, its
  // keys copied. Holds every shard exclusively meanwhile. Should memory run out, nothing moves.
  std::unique_ptr<MetadataSlab> split_off(std::span<const std::string_view> held_back);

  // The number of entries. Writers update it while they hold their shard's lock, so it
  // always equals the sum of the shards' sizes as last released by a writer: a concurrent
  // reader may miss writes in flight, but the count never drifts from the entries.
  std::uint64_t len() const { return count_.load(std::memory_order_relaxed); }

  MetadataSlabSnapshot snapshot() const;
  // The entries whose keys `keep` accepts; the others are not copied.
  MetadataSlabSnapshot snapshot(const std::function<bool(std::string_view)>& keep) const;

 private:
  // A shard's entries: a hash table that owns the records, for point operations, and an
  // ordered index over the same entries, for scans and seeks. Defined in the source, so that
  // the containers' templates stay out of the header's users.
  struct Entries;

  // Aligned apart so the locks of neighbouring shards do not share a cache line.
  struct alignas(64) Shard {
    Shard();
    ~Shard();
    mutable platform::SharedMutex mutex;
    std::unique_ptr<Entries> entries GUARDED_BY(mutex) PT_GUARDED_BY(mutex);
  };

  std::array<Shard, kShardCount> shards_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace quorvel::tensor_store

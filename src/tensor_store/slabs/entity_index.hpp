#pragma once

// Dense numeric ids for the keys of the embedding family, under which the embedding slab
// keeps their vectors.
//
// Ids are handed out as 0, 1, 2, ... in order of creation and are never reused while the
// index lives: removing a key only marks its id, and a key created again after its removal
// receives a new id. `clear` starts the id space again at 0. A snapshot restores the id
// space exactly, removal marks and limit included.
//
// The snapshot carries the list of (key hash, id) pairs sorted by hash, newest id first
// among equal hashes, and a restored index finds its keys through the hashes it was given,
// never recomputing them; so `hash_key` is part of the snapshot format and must not change.
//
// Thread safety: any thread may call any operation. One readers-writer lock guards the
// index: lookups, scans and snapshots share it, creation, removal and clear take it alone,
// so concurrent creators of one key obtain the same id and every operation sees the index
// whole.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "binary_codec/shape.hpp"
#include "platform/error.hpp"

namespace quorvel::tensor_store {

using EntityId = std::uint64_t;

// The 64-bit hash of a key's bytes shared by the entity index and the cache ring. Fixed
// bit for bit: snapshots store it.
std::uint64_t hash_key(std::string_view key);

class EntityIndexError {
 public:
  enum class Kind { CapacityExceeded };

  EntityIndexError(std::uint64_t limit, std::uint64_t current) : limit_(limit), current_(current) {}

  Kind kind() const { return Kind::CapacityExceeded; }
  // The limit in force and the number of ids handed out (removed ones included).
  std::uint64_t limit() const { return limit_; }
  std::uint64_t current() const { return current_; }

  // "entity index capacity exceeded: limit 2, current 2"
  std::string message() const;

  friend bool operator==(const EntityIndexError&, const EntityIndexError&) = default;

 private:
  std::uint64_t limit_;
  std::uint64_t current_;
};

// The index's record in a store snapshot; encoded as the tuple of its fields in this order.
struct EntityIndexSnapshot {
  std::vector<std::string> keys;                                    // position = id
  std::vector<std::pair<std::uint64_t, std::uint32_t>> key_hashes;  // (hash, id), by hash
  std::vector<std::uint64_t> removed;                               // bit (id % 64) of word id / 64
  std::uint64_t count = 0;                                          // live ids
  std::uint64_t max_entities = 0;                                   // 0: no limit of its own

  friend bool operator==(const EntityIndexSnapshot&, const EntityIndexSnapshot&) = default;
};

class EntityIndex {
 public:
  // Ids are stored in 32 bits, so no index holds more keys than this, whatever its limit.
  static constexpr std::uint64_t kMaxIds = std::uint64_t{1} << 32;

  // An empty index that hands out at most `max_entities` ids (0: up to kMaxIds).
  explicit EntityIndex(std::uint64_t max_entities);
  // An index holding the snapshot's state as it stands, its limit included. Nothing is
  // checked against the keys: a pair naming an id beyond the key list is dropped, and a key
  // whose stored hash is wrong cannot be found.
  explicit EntityIndex(EntityIndexSnapshot snapshot);
  static EntityIndex restore(EntityIndexSnapshot snapshot) {
    return EntityIndex(std::move(snapshot));
  }

  EntityIndex(const EntityIndex&) = delete;
  EntityIndex& operator=(const EntityIndex&) = delete;

  // Fails when an index with this limit that has handed out `current` ids may not hand out
  // another one. The error names the limit in force: `max_entities`, or kMaxIds when that
  // is 0 or larger.
  static platform::Result<void, EntityIndexError> check_capacity(std::uint64_t max_entities,
                                                                 std::uint64_t current);

  // The key's live id; nothing when the key was never created or its id is removed.
  std::optional<EntityId> get(std::string_view key) const;
  // The key's live id, created when there is none. Fails with the capacity error, leaving
  // the index unchanged, when a new id would exceed the limit.
  platform::Result<EntityId, EntityIndexError> try_get_or_create(std::string_view key);
  // Marks the key's live id as removed and returns it; nothing (and no change) when the key
  // has no live id.
  std::optional<EntityId> remove(std::string_view key);

  // (key, id) of every live key beginning with `prefix` (compared as bytes; the empty prefix
  // matches every key), in ascending id order.
  std::vector<std::pair<std::string, EntityId>> scan_prefix(std::string_view prefix) const;

  // Removes every key; ids restart at 0 and the limit stays.
  void clear();

  // The number of live ids.
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  std::uint64_t max_entities() const { return max_entities_; }

  // A copy of the whole state.
  EntityIndexSnapshot snapshot() const;

 private:
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

  // One (hash, id) pair and the next older pair of the same hash. The hash table holds the
  // newest pair of each hash; pairs displaced by a newer id of their hash go to `older_`.
  // The snapshot's sorted list is produced from these chains, so creating a key costs no
  // shift of a sorted list.
  struct Link {
    std::uint32_t id;
    std::uint32_t older;  // index into `older_`, or kNoEntry
  };

  // Under the held lock: the live id of `key` in the chain from `head`, where
  // `stop_at_removed` ends the walk at the first removed id of the key; and the same for the
  // chain of `hash`, if there is one.
  std::optional<EntityId> find_live(const Link& head, std::string_view key,
                                    bool stop_at_removed) const;
  std::optional<EntityId> find_live(std::uint64_t hash, std::string_view key) const;
  bool is_removed_locked(EntityId id) const;

  // Every operation needs the key list, the hash table and the marks together, so one lock
  // guards all three: a lookup pays for one shared acquisition, and a removal or a clear is
  // one step for every other caller.
  mutable std::shared_mutex mutex_;
  std::vector<std::string> keys_;
  absl::flat_hash_map<std::uint64_t, Link> newest_;
  std::vector<Link> older_;
  std::vector<std::uint64_t> removed_;
  // Changed under the exclusive lock, in step with the lists; read without it.
  std::atomic<std::uint64_t> count_{0};
  std::uint64_t max_entities_;
};

}  // namespace quorvel::tensor_store

namespace quorvel::binary_codec {

template <>
struct Shape<tensor_store::EntityIndexSnapshot>
    : Fields<&tensor_store::EntityIndexSnapshot::keys,
             &tensor_store::EntityIndexSnapshot::key_hashes,
             &tensor_store::EntityIndexSnapshot::removed, &tensor_store::EntityIndexSnapshot::count,
             &tensor_store::EntityIndexSnapshot::max_entities> {};

}  // namespace quorvel::binary_codec

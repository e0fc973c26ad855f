#pragma once

// The slab router owns every slab of one store and decides, by the family of each key
// (key_families.hpp), which slabs a store operation touches:
//
//   placement   families                slabs
//   Embedding   "emb:"                  entity index, embedding slab and a full copy in the
//                                       metadata slab
//   CacheRing   "_cache:"               cache ring only
//   Metadata    every other family,     metadata slab
//               and keys of no family
//
// It counts, per family, the changes it applies (`change_count`), so that a component that
// keeps something derived from its family's records in memory can tell when another writer
// changed them, and the changes it has begun (`changes_begun`), so that a reader of many of
// them can tell that none was under way while it read.
//
// Thread safety: any thread may call any operation. The router adds no lock of its own: each
// slab guards itself, so an operation touching several slabs (an embedding put, a delete, a
// scan) is not atomic with respect to other threads. The one exception is the write-ahead
// log: a durable operation holds the log's mutex from its first appended entry until its
// change has reached the slabs, so the order of the log is the order of the changes.
//
// The seven slabs are held as one set behind one pointer. Each operation works on the set it
// found when it began, so `replace_slabs` swaps in a whole new content at once: an operation
// sees either the old set or the new one, never a mixture, and the old set lives until the
// last operation using it ends. References from the slab accessors (`metadata()`, ...) point
// into the set current when they were taken; a caller that keeps one across a replacement
// works on the replaced set, so callers that must follow replacements take `pin()` anew.
//
// Errors: `get` and `delete` of an absent key fail with `SlabRouterError::NotFound`; the
// durable operations fail with `SlabRouterError::Wal` when the log refuses an entry, and then
// change nothing.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/error.hpp"
#include "platform/mutex.hpp"
#include "tensor_store/slabs/cache_ring.hpp"
#include "tensor_store/slabs/key_families.hpp"
#include "tensor_store/slabs/metadata_slab.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_store {

class ChangeLog;
class BlobLog;
class SnapshotFormatError;
struct SlabRouterSnapshot;
class EmbeddingSlab;
class EntityIndex;
class GraphTensor;
class RelationalSlab;
class VectorColumn;

// A snapshot file as the byte pieces written one after the other.
using SnapshotFileParts = std::vector<std::vector<std::uint8_t>>;

// The construction settings of a router; the defaults are those of every store the system
// builds.
struct SlabRouterConfig {
  std::uint64_t embedding_dim = 384;
  std::uint64_t cache_capacity = 10'000;
  std::uint64_t blob_segment_size = 64ULL * 1024 * 1024;
  std::uint64_t graph_merge_threshold = 10'000;
  EvictionStrategy eviction_strategy = EvictionStrategy::hybrid(40, 30, 30);
  // How many entity ids the entity index hands out, removed ones included. Every store the
  // system builds keeps the default; tests lower it to reach the limit.
  std::uint64_t max_entities = 100'000'000;
};

class SlabRouterError {
 public:
  enum class Kind { NotFound, Embedding, Graph, Relational, Wal };

  SlabRouterError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The key for NotFound, the failure's own text for the other kinds.
  const std::string& detail() const { return detail_; }
  std::string message() const;

  friend bool operator==(const SlabRouterError&, const SlabRouterError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The prefixes of the families kept outside the metadata slab or beside it (embedding and
// cache keys): a key beginning with none of them is stored in the metadata slab alone.
std::span<const std::string_view> shared_family_prefixes();

// Every slab of one router, each whole; what a router is built from when it is restored.
struct SlabSet {
  std::unique_ptr<EntityIndex> entity_index;
  std::unique_ptr<EmbeddingSlab> embeddings;
  std::unique_ptr<GraphTensor> graph;
  std::unique_ptr<RelationalSlab> relational;
  std::unique_ptr<MetadataSlab> metadata;
  std::unique_ptr<CacheRing<TensorData>> cache;
  std::unique_ptr<BlobLog> blobs;
  // The embedding records' "vector" fields laid side by side (built by its first reader); a
  // router built without it makes an empty one.
  std::unique_ptr<VectorColumn> vectors;

  // Empty slabs with the settings of `config`; the cache ring keeps time by `env`.
  static SlabSet empty(const SlabRouterConfig& config, platform::Env& env = platform::Env::posix());
  SlabSet();
  SlabSet(SlabSet&&) noexcept;
  SlabSet& operator=(SlabSet&&) noexcept;
  ~SlabSet();
};

class SlabRouter {
 public:
  template <typename T>
  using Result = platform::Result<T, SlabRouterError>;

  // `env` is the environment of the store and of every engine over it: the clocks they read
  // and the files they touch. It must outlive the router.
  SlabRouter();
  explicit SlabRouter(const SlabRouterConfig& config, platform::Env& env = platform::Env::posix());
  // A router over `slabs`, every one of which must be present but the vector column;
  // `config` records the settings they were built with.
  SlabRouter(const SlabRouterConfig& config, SlabSet slabs,
             platform::Env& env = platform::Env::posix());
  static std::unique_ptr<SlabRouter> with_config(const SlabRouterConfig& config,
                                                 platform::Env& env = platform::Env::posix()) {
    return std::make_unique<SlabRouter>(config, env);
  }
  ~SlabRouter();

  SlabRouter(const SlabRouter&) = delete;
  SlabRouter& operator=(const SlabRouter&) = delete;

  const SlabRouterConfig& config() const { return config_; }
  platform::Env& env() const { return env_; }

  // How many changes of keys of `family` the router has applied (each `put`, `update` and
  // `remove`, durable or not, that reached the slabs), with every `clear` and slab-set swap
  // counted once for every family. Counted after the change is visible, so a reader that finds
  // the same count before and after using something derived from the family's records knows
  // none of them changed under it. Evictions from the cache ring are not counted.
  std::uint64_t change_count(KeyFamily family) const {
    return changes_[static_cast<std::size_t>(family)].value.load(std::memory_order_acquire);
  }
  // How many of those changes the router has begun: each is counted here before any slab
  // holds it, and in `change_count` once it is visible. A reader that finds `changes_begun`
  // after reading records of the family equal to `change_count` before it knows that no change
  // of them was under way at any time in between, so it read them as they stood at one instant.
  std::uint64_t changes_begun(KeyFamily family) const {
    return changes_[static_cast<std::size_t>(family)].begun.load(std::memory_order_acquire);
  }

  // Stores `record` under `key`, replacing any earlier record.
  Result<void> put(std::string_view key, TensorData record);
  // A copy of the record under `key`, or NotFound.
  Result<TensorData> get(std::string_view key) const;
  // Calls `read` with the record `get` would give, without copying it where the record lives
  // in the metadata slab alone; false (and no call) when the key is absent. `read` must not
  // call back into the store.
  bool read(std::string_view key, absl::FunctionRef<void(const TensorData&)> read) const;
  bool exists(std::string_view key) const;
  // Changes the record under `key` (an empty one when absent) as a `get`, a change and a
  // `put` would. Records of the metadata slab alone are changed in place under their shard's
  // lock, so a long record costs only what `change` does to it; embedding and cache keys
  // take the copying way. `change` must not call back into the store.
  Result<void> update(std::string_view key, absl::FunctionRef<void(TensorData&)> change);
  // Starts loading where the records of `keys` are looked up (those kept in the metadata slab
  // alone), for operations on them that follow shortly; changes nothing.
  void prefetch(std::span<const std::string_view> keys) const;
  // `update` of each of `keys` in turn, `change(i, record)` changing the record of `keys[i]`;
  // the records of the metadata slab alone are changed a run at a time (MetadataSlab's
  // `update_each`). Each key's change counts for its family.
  Result<void> update_each(std::span<const std::string_view> keys,
                           absl::FunctionRef<void(std::size_t, TensorData&)> change);
  // Removes `key` from every slab that holds it, or fails with NotFound when none does.
  Result<void> remove(std::string_view key);

  // Like `put` and `remove`, but when a write-ahead log is attached the change is first
  // appended to it (and synced as its policy says); a log failure fails the operation with
  // `SlabRouterError::Wal` and leaves the store unchanged. Cache keys are never logged.
  Result<void> put_durable(std::string_view key, TensorData record);
  Result<void> remove_durable(std::string_view key);

  // Every key beginning with `prefix`, each once, in no particular order.
  std::vector<std::string> scan(std::string_view prefix) const;
  // The number of records: metadata records (embedding keys among them) plus cache entries.
  std::uint64_t len() const;
  // Evicts up to `n` cache entries by the cache ring's rule; returns how many went.
  std::uint64_t evict_cache(std::uint64_t n);
  // Empties every slab, keeping their settings. An attached log is left as it is.
  void clear();

  // Attaches `wal`, the write-ahead log (durability/wal.hpp; nothing detaches), and hands back
  // the log attached before, if any. From then on the durable operations log their changes to
  // it.
  std::unique_ptr<ChangeLog> attach_wal(std::unique_ptr<ChangeLog> wal);
  bool has_wal() const;

  // The slabs, for the engines and snapshots that work on them directly. Each guards itself.
  MetadataSlab& metadata() const { return *pin()->metadata; }
  EntityIndex& entity_index() const { return *pin()->entity_index; }
  EmbeddingSlab& embeddings() const { return *pin()->embeddings; }
  CacheRing<TensorData>& cache() const { return *pin()->cache; }
  RelationalSlab& relational() const { return *pin()->relational; }
  GraphTensor& graph() const { return *pin()->graph; }
  BlobLog& blobs() const { return *pin()->blobs; }

  // The current set of slabs, kept alive for as long as the caller holds it.
  std::shared_ptr<const SlabSet> pin() const EXCLUDES(slabs_mutex_) {
    platform::ReaderLock lock(slabs_mutex_);
    return slabs_;
  }

  // Takes over every slab of `source` in one step, keeping this router's settings and log;
  // `source` is left without slabs and may only be destroyed. Operations already running
  // finish on the replaced slabs.
  void replace_slabs(SlabRouter&& source);

  // Snapshots (snapshot.hpp). `snapshot` copies each slab under its own locks, one slab after
  // another. `restore` builds a router from a snapshot; the limits the snapshot carries (entity
  // limit, cache capacity and strategy, embedding dimension, blob segment size) replace the
  // defaults. `to_bytes` and `from_bytes` are the in-memory form; `load_from_file` reads a v3
  // or v2 file.
  SlabRouterSnapshot snapshot() const;
  // As `snapshot`, copying only the metadata records whose keys `keep_metadata` accepts.
  SlabRouterSnapshot snapshot(const std::function<bool(std::string_view)>& keep_metadata) const;
  static std::unique_ptr<SlabRouter> restore(SlabRouterSnapshot snapshot,
                                             platform::Env& env = platform::Env::posix());
  platform::Result<std::vector<std::uint8_t>, SnapshotFormatError> to_bytes() const;
  static platform::Result<std::unique_ptr<SlabRouter>, SnapshotFormatError> from_bytes(
      std::span<const std::uint8_t> bytes, platform::Env& env = platform::Env::posix());
  static platform::Result<std::unique_ptr<SlabRouter>, SnapshotFormatError> load_from_file(
      const std::filesystem::path& path, platform::Env& fs = platform::Env::posix());

 private:
  SlabRouterConfig config_;
  platform::Env& env_;
  // Held shared while a pin is copied, exclusively while the set is swapped.
  mutable platform::SharedMutex slabs_mutex_;
  std::shared_ptr<const SlabSet> slabs_ GUARDED_BY(slabs_mutex_);
  // One line each, so that writers of different families do not contend on one.
  struct alignas(64) ChangeCount {
    std::atomic<std::uint64_t> begun{0};
    std::atomic<std::uint64_t> value{0};
  };
  std::array<ChangeCount, kKeyFamilyCount> changes_;
  void begin_change(KeyFamily family) {
    changes_[static_cast<std::size_t>(family)].begun.fetch_add(1, std::memory_order_acq_rel);
  }
  void count_change(KeyFamily family) {
    changes_[static_cast<std::size_t>(family)].value.fetch_add(1, std::memory_order_acq_rel);
  }
  void begin_change_of_every_family();
  void count_change_of_every_family();
  // Counts one change of a family as begun when made and as visible when it goes, however the
  // change ends; made once nothing can refuse the change any more.
  class CountedChange {
   public:
    CountedChange(SlabRouter& router, KeyFamily family) : router_(router), family_(family) {
      router_.begin_change(family_);
    }
    ~CountedChange() { router_.count_change(family_); }
    CountedChange(const CountedChange&) = delete;
    CountedChange& operator=(const CountedChange&) = delete;

   private:
    SlabRouter& router_;
    KeyFamily family_;
  };

  // Held from a durable operation's first appended entry until its change is applied.
  mutable platform::Mutex wal_mutex_;
  std::unique_ptr<ChangeLog> wal_ GUARDED_BY(wal_mutex_) PT_GUARDED_BY(wal_mutex_);
};

}  // namespace quorvel::tensor_store

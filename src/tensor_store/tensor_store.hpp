#pragma once

// The handle through which every subsystem reads and writes the shared store.
//
// A `TensorStore` is a cheap value: copying it copies three shared references (the slab
// router, an optional bloom filter and optional access instrumentation), and every copy sees
// one store, which ends when its last copy is dropped. The handle forwards each operation to
// the router (slab_router.hpp) and turns the router's errors into `TensorStoreError`.
//
// Thread safety: the handle holds no lock; every shared member guards itself, so any thread
// may use any copy. Operations touching several slabs are not atomic (see slab_router.hpp).
//
// Errors: every failure reads "Key not found: {}". `get` of an absent key carries the key;
// `remove` of an absent key carries the router's "not found: {key}"; a failed write carries
// the router's message (a log failure, or the entity index's capacity failure). The kind
// tells an absent key (`NotFound`) from a write that could not be done (`Failed`), whose
// texts are alike.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/error.hpp"
#include "tensor_compress/lib.hpp"
#include "tensor_store/slabs/instrumentation.hpp"
#include "tensor_store/slabs/slab_router.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_compress::format {
struct CompressedSnapshot;
}  // namespace quorvel::tensor_compress::format

namespace quorvel::tensor_store {

class TensorStoreError {
 public:
  enum class Kind {
    NotFound,  // no slab holds the key
    Failed,    // the store refused or could not record the change
  };

  TensorStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static TensorStoreError not_found(std::string detail) {
    return {Kind::NotFound, std::move(detail)};
  }
  // The store's error for a router failure: NotFound stays NotFound, anything else Failed;
  // the router's whole message is carried.
  static TensorStoreError from_router(const SlabRouterError& error);

  Kind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == Kind::NotFound; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  friend bool operator==(const TensorStoreError&, const TensorStoreError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The error of the snapshot operations. Io: a file could not be read or written ("I/O
// error: {}"); Serialization: bytes or content that the form cannot carry or that do not
// decode ("Serialization error: {}"). The v3 file and in-memory operations report every
// failure, file-system failures included, as Serialization around the snapshot module's own
// message ("Serialization error: io error: ...").
class SnapshotError {
 public:
  enum class Kind { Io, Serialization };

  SnapshotError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static SnapshotError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static SnapshotError serialization(std::string detail) {
    return {Kind::Serialization, std::move(detail)};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The compressed snapshot file of a store before it is encoded (see
// TensorStore::compressed_snapshot_draft). Owns copies of the records; keeps no lock.
class CompressedSnapshotDraft {
 public:
  CompressedSnapshotDraft(CompressedSnapshotDraft&&) noexcept;
  CompressedSnapshotDraft& operator=(CompressedSnapshotDraft&&) noexcept;
  ~CompressedSnapshotDraft();

  // No encoding of the draft is shorter: the floats of the vectors it keeps dense, four bytes
  // each, and the bytes of its keys are all in the file as they stand.
  std::uint64_t size_floor() const { return size_floor_; }
  // The file's bytes, or Serialization when the records cannot be encoded.
  platform::Result<std::vector<std::uint8_t>, SnapshotError> encode() const;

 private:
  friend class TensorStore;
  CompressedSnapshotDraft();

  std::unique_ptr<tensor_compress::format::CompressedSnapshot> snapshot_;
  std::uint64_t size_floor_ = 0;
};

class TensorStore {
 public:
  template <typename T>
  using SnapshotResult = platform::Result<T, SnapshotError>;

  template <typename T>
  using Result = platform::Result<T, TensorStoreError>;

  // A store over a router with the default settings, without filter or instrumentation; the
  // router's environment is `env` (by default the operating system's).
  TensorStore();
  explicit TensorStore(platform::Env& env);
  // A store over `router`, without filter or instrumentation (for loaders).
  explicit TensorStore(std::shared_ptr<SlabRouter> router);

  // A copy sharing this store that also passes through `filter` / `instrumentation`.
  TensorStore with_bloom_filter(std::shared_ptr<BloomFilter> filter) const;
  TensorStore with_instrumentation(std::shared_ptr<AccessInstrumentation> instrumentation) const;

  // Stores `record` under `key`, replacing any earlier record.
  Result<void> put(std::string_view key, TensorData record);
  // As `put`, but logged first when the router has a write-ahead log.
  Result<void> put_durable(std::string_view key, TensorData record);
  // A copy of the record under `key`; NotFound carrying the key when absent.
  Result<TensorData> get(std::string_view key) const;
  // Calls `read` with the record `get` would give, copying it only where the router must
  // (slab_router.hpp); false (and no call) when absent. `read` must not call back into the
  // store.
  bool read(std::string_view key, absl::FunctionRef<void(const TensorData&)> read) const;
  bool exists(std::string_view key) const;
  // Changes the record under `key` (an empty one when absent) as a `get`, a change and a
  // `put` would, in place where the router can (slab_router.hpp). Counted as one write.
  Result<void> update(std::string_view key, absl::FunctionRef<void(TensorData&)> change);
  // A hint: starts loading where the records of `keys` are looked up, for operations on them
  // that follow shortly. Changes and counts nothing.
  void prefetch(std::span<const std::string_view> keys) const { router_->prefetch(keys); }
  // `update` of each of `keys` in turn, `change(i, record)` changing the record of `keys[i]`,
  // with the lookups of keys kept together overlapped (slab_router.hpp). Each counts as one
  // write. Stops at the first failure.
  Result<void> update_each(std::span<const std::string_view> keys,
                           absl::FunctionRef<void(std::size_t, TensorData&)> change);
  // Removes `key`; NotFound ("not found: {key}" inside) when no slab holds it.
  Result<void> remove(std::string_view key);
  Result<void> remove_durable(std::string_view key);

  // Every key beginning with `prefix`, each once, in no particular order.
  std::vector<std::string> scan(std::string_view prefix) const;
  std::uint64_t scan_count(std::string_view prefix) const;
  std::uint64_t len() const;
  // Evicts up to `n` cache entries by the cache ring's rule; returns how many went.
  std::uint64_t evict_cache(std::uint64_t n);
  // Empties every slab.
  void clear();

  static std::uint64_t shard_for_key(std::string_view key) {
    return tensor_store::shard_for_key(key);
  }

  // Snapshots. Each reads the store while other threads may write: every slab is copied
  // under its own locks, one after another, so a snapshot taken during writes may hold a
  // write in one slab and not yet in another. Saves write a temporary file beside the target
  // and rename it over the target only when complete and synced: on any failure the target
  // keeps its old content.
  //
  // `save_snapshot` writes every slab as a v3 file; `load_snapshot` reads a v3 or legacy v2
  // file into a new store without filter or instrumentation.
  SnapshotResult<void> save_snapshot(const std::filesystem::path& path,
                                     platform::Env& fs = platform::Env::posix()) const;
  static SnapshotResult<TensorStore> load_snapshot(const std::filesystem::path& path,
                                                   platform::Env& fs = platform::Env::posix());

  // The file `save_snapshot` writes, as its pieces in order, and the write of such pieces as
  // `save_snapshot` does it; so a caller may weigh one form of file against another first.
  // Every save writes its file through `write_snapshot_file`, so a file that cannot be
  // written is SnapshotError::Io, in whichever form it was to be saved.
  SnapshotResult<SnapshotFileParts> snapshot_file() const;
  static SnapshotResult<void> write_snapshot_file(const SnapshotFileParts& parts,
                                                  const std::filesystem::path& path,
                                                  platform::Env& fs = platform::Env::posix());
  static SnapshotResult<void> write_snapshot_file(std::span<const std::uint8_t> file,
                                                  const std::filesystem::path& path,
                                                  platform::Env& fs = platform::Env::posix());
  // The file `save_snapshot_compressed` writes, refused as that save refuses.
  SnapshotResult<std::vector<std::uint8_t>> compressed_snapshot_file(
      tensor_compress::CompressionConfig config) const;
  // The same file with its records converted but not yet encoded, so a caller weighing it
  // against another form can learn that it would come out larger before paying for its
  // encoding. Refused as `compressed_snapshot_file` is.
  SnapshotResult<CompressedSnapshotDraft> compressed_snapshot_draft(
      tensor_compress::CompressionConfig config) const;
  // The same over the records of `keys` alone, in that order (keys that vanished skipped):
  // with every key `scan("")` lists, the draft above; with some of them, a sample of it.
  SnapshotResult<CompressedSnapshotDraft> compressed_snapshot_draft(
      tensor_compress::CompressionConfig config, std::span<const std::string> keys) const;

  // The whole store in the in-memory form, and the way back. `restore_from_bytes` decodes the
  // bytes and builds the complete new content aside (the snapshot's relational tables, graph
  // tensor and blob log whole; every keyed record put again, so embedding keys receive fresh
  // entity ids); only then does it replace the content of the shared router in one step, so
  // every copy of this store and every reader sees the old content or the new, never part of
  // either. A record the new content refuses is skipped with a warning. On failure the store
  // is as it was. The router's settings and write-ahead log stay; nothing is logged. Answers
  // the keys of the records that were skipped.
  SnapshotResult<std::vector<std::uint8_t>> snapshot_bytes() const;
  SnapshotResult<std::vector<std::string>> restore_from_bytes(std::span<const std::uint8_t> bytes);
  // As `snapshot_bytes`, without the metadata records whose keys `keep` refuses (they are not
  // even copied) and with the records of `replace` in place of those stored under their keys:
  // for owners of records that a snapshot of the store must not hold as they are.
  SnapshotResult<std::vector<std::uint8_t>> snapshot_bytes_with(
      const std::function<bool(std::string_view)>& keep,
      std::vector<std::pair<std::string, TensorData>> replace) const;

  // The compressed file: the keyed records only (metadata records, embedding keys with their
  // vectors, cache entries), vectors in the forms `config` allows. A store holding anything
  // that file cannot carry (relational tables, graph edges or properties, blob-log content,
  // byte values, sparse vectors too long to expand) is refused with Serialization naming it,
  // and nothing is written. `load_snapshot_compressed` builds a new store; a record it cannot
  // rebuild or put is skipped with a warning.
  SnapshotResult<void> save_snapshot_compressed(const std::filesystem::path& path,
                                                tensor_compress::CompressionConfig config,
                                                platform::Env& fs = platform::Env::posix()) const;
  static SnapshotResult<TensorStore> load_snapshot_compressed(
      const std::filesystem::path& path, platform::Env& fs = platform::Env::posix());
  // The same load over a file's bytes already in memory. A loaded store's environment is the
  // one it was read through.
  static SnapshotResult<TensorStore> load_compressed_bytes(
      std::span<const std::uint8_t> file, platform::Env& env = platform::Env::posix());

  // The shared router, for the engines that work on its slabs directly.
  SlabRouter& router() const { return *router_; }
  // The environment of the store and of every engine over it.
  platform::Env& env() const { return router_->env(); }
  const std::shared_ptr<SlabRouter>& router_handle() const { return router_; }
  const std::shared_ptr<BloomFilter>& bloom_filter() const { return bloom_filter_; }
  const std::shared_ptr<AccessInstrumentation>& instrumentation() const { return instrumentation_; }

 private:
  void record_read(std::string_view key) const {
    if (instrumentation_) instrumentation_->record_read(key);
  }
  void record_write(std::string_view key) const {
    if (instrumentation_) instrumentation_->record_write(key);
  }
  bool filtered_out(std::string_view key) const {
    return bloom_filter_ && !bloom_filter_->might_contain(key);
  }

  std::shared_ptr<SlabRouter> router_;
  std::shared_ptr<BloomFilter> bloom_filter_;
  std::shared_ptr<AccessInstrumentation> instrumentation_;
};

}  // namespace quorvel::tensor_store

#pragma once

// `BlobStore`: artifacts (byte strings with metadata) kept as ordinary records of the shared
// `TensorStore` (see records.hpp for the key space). Artifacts are cut into fixed-size chunks
// from offset 0; each chunk is stored once under the SHA-256 of its bytes and shared, by
// reference count, between every artifact that contains it.
//
// Thread safety: every operation takes the store's lock for its whole run, so operations on
// one blob store never interleave. None of them waits on anything but that lock and the
// shared store's own locks, so a plain mutex serves: a caller on a runtime thread holds it
// only while the operation runs. A caller that needs several operations to run as one (the
// checkpoint manager) holds `lock()` across them; the lock is recursive for that reason.
// Other handles of the same `TensorStore` that bypass the blob store see records written one
// at a time (chunks before the artifact record, the record before its index entries).
//
// Writes are not transactional: a failure undoes nothing already written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tensor_blob/error.hpp"
#include "tensor_blob/gc.hpp"
#include "tensor_blob/integrity.hpp"
#include "tensor_blob/metadata.hpp"
#include "tensor_blob/streaming.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_blob {

struct BlobConfig {
  // Bytes per chunk; at least 1.
  std::size_t chunk_size = std::size_t{1} << 20;
  // The largest artifact put accepts; none means no limit.
  std::optional<std::uint64_t> max_artifact_size;
  std::string default_content_type = "application/octet-stream";
  // Normal collections: the most chunk keys one run examines, and the age in seconds below
  // which an unreferenced chunk is kept.
  std::size_t gc_batch_size = 1000;
  std::uint64_t gc_min_age_secs = 3600;
  // When set, a background task runs a normal collection at this interval for as long as the
  // blob store lives.
  std::optional<std::chrono::milliseconds> gc_interval;
};

struct BlobStats {
  std::uint64_t artifact_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t total_bytes = 0;   // sum of the artifacts' sizes
  std::uint64_t unique_bytes = 0;  // sum of the chunk records' sizes
  // 1 - unique / total; 0 without artifact bytes. Negative when chunk records hold more bytes
  // than the artifacts (unreferenced chunks waiting for collection).
  double dedup_ratio = 0.0;
  std::uint64_t orphaned_chunks = 0;  // chunk records whose count is 0 or absent

  friend bool operator==(const BlobStats&, const BlobStats&) = default;
};

struct SimilarArtifact {
  std::string id;
  std::string filename;
  float score = 0.0f;

  friend bool operator==(const SimilarArtifact&, const SimilarArtifact&) = default;
};

class BlobStore {
 public:
  // A blob store over `store` (a handle sharing its records). A chunk size of 0 is refused
  // with InvalidConfig: no data could ever be cut into chunks of it.
  static BlobResult<std::shared_ptr<BlobStore>> create(tensor_store::TensorStore store,
                                                       BlobConfig config = {});

  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;
  ~BlobStore();

  // Holds the store's lock until the returned guard goes; operations called meanwhile from
  // the same thread run inside it.
  std::unique_lock<std::recursive_mutex> lock() const;

  const tensor_store::TensorStore& store() const { return store_; }
  const BlobConfig& config() const { return config_; }

  // ---- writing and reading --------------------------------------------------------------

  // Stores `data` as a new artifact and answers its id, a fresh random UUID. EmptyData for
  // empty data (checked first); InvalidConfig "data size {} exceeds max {}" above the
  // maximum size; Storage when a write fails (chunks already stored stay).
  BlobResult<std::string> put(std::string_view filename, std::span<const std::uint8_t> data,
                              PutOptions options = {});
  // The artifact's bytes as its chunk records hold them; neither checksum nor size is checked
  // (that is `verify`). NotFound(id); NotFound("chunks for {id}"); ChunkMissing(chunk key).
  BlobResult<std::vector<std::uint8_t>> get(std::string_view id) const;
  // The view of the artifact record; NotFound(id) when there is none.
  BlobResult<ArtifactMetadata> metadata(std::string_view id) const;

  // ---- tags, links and custom fields ----------------------------------------------------

  BlobResult<void> tag(std::string_view id, std::string_view tag);
  BlobResult<void> untag(std::string_view id, std::string_view tag);
  BlobResult<void> link(std::string_view id, std::string_view target);
  BlobResult<void> unlink(std::string_view id, std::string_view target);
  // "_linked_to" in stored order; empty when the artifact has none.
  BlobResult<std::vector<std::string>> links(std::string_view id) const;
  // The custom field "_meta:{key}" when it is a text.
  BlobResult<std::optional<std::string>> get_meta(std::string_view id, std::string_view key) const;
  // Sets "_meta:{key}" and "_modified".
  BlobResult<void> set_meta(std::string_view id, std::string_view key, std::string value);

  // ---- deletion, verification, repair, collection and statistics ------------------------

  // `delete_artifact` (integrity.hpp) on the store.
  BlobResult<void> remove(std::string_view id);
  BlobResult<bool> verify(std::string_view id) const;
  BlobResult<RepairResult> repair();
  // A normal collection, or with `full` a full one; never fails.
  GcStats gc(bool full);
  // Counts over every artifact and chunk record; nothing is written and nothing fails.
  BlobStats stats() const;

  // ---- queries --------------------------------------------------------------------------
  //
  // Ids come in the order of the underlying key scan, which is not defined; none is sorted
  // or made unique. The index queries answer from the index entries when at least one entry
  // names an existing artifact, else from a scan of every artifact record. Only an entry
  // whose rest after the value and ":" is a bare id (no ":") naming an existing artifact
  // counts, so the entries of tag "a:b" never answer for tag "a".

  std::vector<std::string> by_tag(std::string_view tag) const;
  std::vector<std::string> by_content_type(std::string_view content_type) const;
  // Artifacts linked to `entity`.
  std::vector<std::string> artifacts_for(std::string_view entity) const;
  std::vector<std::string> by_tag_scan(std::string_view tag) const;
  std::vector<std::string> by_content_type_scan(std::string_view content_type) const;
  std::vector<std::string> artifacts_for_scan(std::string_view entity) const;
  // Every artifact id, or those beginning with `prefix`.
  std::vector<std::string> list(std::optional<std::string_view> prefix = std::nullopt) const;
  // The k artifacts whose embeddings are most like the given artifact's (cosine similarity,
  // highest first, ties in scan order), the artifact itself never among them. Only
  // embeddings of the same length are compared. NotFound(id); NotFound("embedding for {id}").
  BlobResult<std::vector<SimilarArtifact>> similar(std::string_view id, std::size_t k) const;

 private:
  BlobStore(tensor_store::TensorStore store, BlobConfig config);

  std::vector<std::string> index_query(std::string_view prefix, std::string_view value) const;

  tensor_store::TensorStore store_;
  BlobConfig config_;
  // Shared with the background collection task; its lock is this store's lock.
  std::shared_ptr<GarbageCollector> collector_;
  // Stopped and joined when the store goes (a run in progress finishes its batch first).
  std::jthread collector_task_;
};

}  // namespace quorvel::tensor_blob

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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_blob/error.hpp"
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

 private:
  BlobStore(tensor_store::TensorStore store, BlobConfig config);

  tensor_store::TensorStore store_;
  BlobConfig config_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace quorvel::tensor_blob

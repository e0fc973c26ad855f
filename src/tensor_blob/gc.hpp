#pragma once

// Chunk reference counts and the collection of chunks that no artifact needs any more.
//
// Deleting an artifact only lowers the counts of its chunks; the chunk records go later, by a
// normal collection (unreferenced chunks older than a minimum age, a bounded batch per run),
// a full collection (every chunk that no artifact lists) or `repair` (integrity.hpp).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "tensor_blob/streaming.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_blob {

struct GcStats {
  std::uint64_t chunks_deleted = 0;
  std::uint64_t bytes_freed = 0;

  friend bool operator==(const GcStats&, const GcStats&) = default;
};

// Lowers the chunk's "_refs" by one, not below 0 (an absent count becomes 0). A missing chunk
// record counts as success; a failed write is Storage.
BlobResult<void> decrement_chunk_refs(tensor_store::TensorStore& store, std::string_view key);

// The collector's record, shared by the blob store and its background collection task. Its
// lock is the blob store's lock: every collection holds it for the whole run, so a collection
// never interleaves with a put that is adding a reference to a chunk it examines.
struct GarbageCollector {
  tensor_store::TensorStore store;
  // The most chunk keys one normal collection examines.
  std::size_t batch_size = 1000;
  // A normal collection deletes only chunks created at least this long ago.
  std::uint64_t min_age_secs = 3600;
  mutable std::recursive_mutex lock;

  // Examines the first `batch_size` chunk keys of a scan and deletes those whose count is 0 or
  // absent and whose "_created" lies strictly before now - `min_age_secs`. Never fails.
  GcStats collect();
  // Deletes every chunk record that no artifact lists, whatever its count or age.
  GcStats collect_full();
};

}  // namespace quorvel::tensor_blob

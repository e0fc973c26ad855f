/*
 * Lowers chunk reference counts and deletes chunk records by two different tests. The normal
 * collection goes by the stored count and the age; the full one ignores both and works from the
 * chunk lists in the artifact records. Both hold the lock for the whole run, while the decrement
 * takes none itself.
 */
#include "tensor_blob/gc.hpp"

#include <absl/container/flat_hash_set.h>

#include <string>

#include "tensor_blob/records.hpp"

namespace quorvel::tensor_blob {

using tensor_store::TensorStore;

BlobResult<void> decrement_chunk_refs(TensorStore& store, std::string_view key) {
  auto record = store.get(key);
  if (!record) return {};
  const std::int64_t refs = get_int(*record, field::kRefs).value_or(0);
  // A count of 3 becomes 2; 0 or a negative count becomes 0.
  record->set(field::kRefs, int_value(refs > 0 ? refs - 1 : 0));
  if (auto put = store.put(key, std::move(*record)); !put)
    return platform::fail(BlobError::from_store(put.error()));
  return {};
}

GcStats GarbageCollector::collect() {
  std::lock_guard guard(lock);
  GcStats stats;
  const std::uint64_t now = current_timestamp(store);
  // The guard stops unsigned wraparound: with now 100 and a minimum age of 3600 the cutoff is 0,
  // so nothing is old enough. With now 10000 it is 6400: a chunk created at 6399 may go, one at
  // 6400 stays.
  const std::uint64_t cutoff = now > min_age_secs ? now - min_age_secs : 0;
  std::vector<std::string> keys = store.scan(kChunkPrefix);
  const std::size_t examined = std::min(batch_size, keys.size());
  for (std::size_t i = 0; i < examined; ++i) {
    auto record = store.get(keys[i]);
    if (!record) continue;
    if (const auto refs = get_int(*record, field::kRefs); refs && *refs != 0) continue;
    if (get_count(*record, field::kCreated) >= cutoff) continue;
    const std::uint64_t size = get_count(*record, field::kSize);
    if (store.remove(keys[i])) {
      ++stats.chunks_deleted;
      stats.bytes_freed += size;
    }
  }
  return stats;
}

GcStats GarbageCollector::collect_full() {
  std::lock_guard guard(lock);
  GcStats stats;
  // Must be complete before the chunk scan below, since a key absent from it is deleted.
  absl::flat_hash_set<std::string> referenced;
  for (const std::string& key : store.scan(kMetaPrefix)) {
    auto record = store.get(key);
    if (!record) continue;
    if (const auto* chunks = pointers_field(*record, field::kChunks))
      referenced.insert(chunks->begin(), chunks->end());
  }
  for (const std::string& key : store.scan(kChunkPrefix)) {
    if (referenced.contains(key)) continue;
    auto record = store.get(key);
    if (!record) continue;
    const std::uint64_t size = get_count(*record, field::kSize);
    if (store.remove(key)) {
      ++stats.chunks_deleted;
      stats.bytes_freed += size;
    }
  }
  return stats;
}

}  // namespace quorvel::tensor_blob

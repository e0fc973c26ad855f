/*
 * Edits, deletes, verifies and repairs artifact records together with the index entries and chunk
 * counts that depend on them. Tag and link changes share one add and one remove helper, which
 * differ only in the list field, entry text and index key passed in. Deletion lowers counts
 * through the collector's decrement, while repair recomputes them from the artifacts' chunk lists,
 * so both must count a chunk once per listing.
 */
#include "tensor_blob/integrity.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tensor_blob/gc.hpp"
#include "tensor_blob/records.hpp"

namespace quorvel::tensor_blob {

using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

namespace {

BlobResult<void> put_record(TensorStore& store, std::string_view key, TensorData record) {
  if (auto put = store.put(key, std::move(record)); !put)
    return platform::fail(BlobError::from_store(put.error()));
  return {};
}

// Shared by tags and links. A record without the list field starts from an empty list, and an
// entry already present returns before anything is written.
BlobResult<void> add_entry(TensorStore& store, std::string_view id, std::string_view list_field,
                           std::string entry, const std::string& index_key) {
  QUORVEL_ASSIGN_OR_RETURN(TensorData record, read_artifact(store, id));
  std::vector<std::string> list =
      get_pointers(record, list_field).value_or(std::vector<std::string>{});
  if (std::find(list.begin(), list.end(), entry) != list.end()) return {};
  list.push_back(std::move(entry));
  record.set(list_field, TensorValue::of_pointers(std::move(list)));
  // The record is written before the index entry, so a failed write here leaves no new index entry
  // for a tag or link the artifact doesn't carry.
  QUORVEL_RETURN_IF_ERROR(put_record(store, meta_key(id), std::move(record)));
  // The index record has no fields; its key alone carries the information.
  return put_record(store, index_key, TensorData());
}

BlobResult<void> remove_entry(TensorStore& store, std::string_view id, std::string_view list_field,
                              const std::string& entry, const std::string& index_key) {
  QUORVEL_ASSIGN_OR_RETURN(TensorData record, read_artifact(store, id));
  auto list = get_pointers(record, list_field);
  if (!list) return {};
  // Drops every equal entry, so duplicates go in one call. If none matches, the list is still
  // written back and the index entry still removed.
  std::erase(*list, entry);
  record.set(list_field, TensorValue::of_pointers(std::move(*list)));
  QUORVEL_RETURN_IF_ERROR(put_record(store, meta_key(id), std::move(record)));
  (void)store.remove(index_key);  // a missing or undeletable entry is not the caller's concern
  return {};
}

}  // namespace

BlobResult<void> add_artifact_tag(TensorStore& store, std::string_view id, std::string_view tag) {
  // The list holds the prefixed form, such as "tag:blue", while the index key is built from the
  // bare tag. Removal must build both the same way to find them.
  return add_entry(store, id, field::kTags, std::string(kTagPointerPrefix) + std::string(tag),
                   tag_index_key(tag, id));
}

BlobResult<void> remove_artifact_tag(TensorStore& store, std::string_view id,
                                     std::string_view tag) {
  return remove_entry(store, id, field::kTags, std::string(kTagPointerPrefix) + std::string(tag),
                      tag_index_key(tag, id));
}

BlobResult<void> add_artifact_link(TensorStore& store, std::string_view id,
                                   std::string_view target) {
  return add_entry(store, id, field::kLinkedTo, std::string(target), link_index_key(target, id));
}

BlobResult<void> remove_artifact_link(TensorStore& store, std::string_view id,
                                      std::string_view target) {
  return remove_entry(store, id, field::kLinkedTo, std::string(target), link_index_key(target, id));
}

BlobResult<void> update_artifact_field(TensorStore& store, std::string_view id,
                                       std::string_view name, TensorValue value) {
  QUORVEL_ASSIGN_OR_RETURN(TensorData record, read_artifact(store, id));
  record.set(name, std::move(value));
  // Set after the caller's field, so a call that names the modified field itself still ends with
  // the current time.
  record.set(field::kModified, count_value(current_timestamp(store)));
  return put_record(store, meta_key(id), std::move(record));
}

BlobResult<void> delete_artifact(TensorStore& store, std::string_view id) {
  const std::string key = meta_key(id);
  // Read before the removal because the index keys and the chunk list come from this copy once the
  // stored record is gone.
  QUORVEL_ASSIGN_OR_RETURN(TensorData record, read_artifact(store, id));
  if (auto removed = store.remove(key); !removed)
    return platform::fail(BlobError::from_store(removed.error()));
  // Index entries that are already gone are no concern of the caller's.
  for (const std::string& index : artifact_index_keys(record, id)) (void)store.remove(index);
  if (const auto* chunks = pointers_field(record, field::kChunks)) {
    // A chunk listed twice is lowered twice. A chunk record that no longer exists counts as
    // success, so only a failed write stops the loop.
    for (const std::string& chunk : *chunks)
      QUORVEL_RETURN_IF_ERROR(decrement_chunk_refs(store, chunk));
  }
  return {};
}

BlobResult<bool> verify_artifact(const TensorStore& store, std::string_view id) {
  QUORVEL_ASSIGN_OR_RETURN(TensorData record, read_artifact(store, id));
  const std::string* checksum = string_field(record, field::kChecksum);
  if (checksum == nullptr)
    return platform::fail(BlobError::not_found("checksum for " + std::string(id)));
  const auto* chunks = pointers_field(record, field::kChunks);
  if (chunks == nullptr)
    return platform::fail(BlobError::not_found("chunks for " + std::string(id)));
  // Chunks are fed in list order, one at a time, so the whole artifact is never assembled in
  // memory.
  StreamingHasher hasher;
  for (const std::string& key : *chunks) {
    auto chunk = store.get(key);
    const std::vector<std::uint8_t>* data = chunk ? bytes_field(*chunk, field::kData) : nullptr;
    if (data == nullptr) return platform::fail(BlobError::chunk_missing(key));
    hasher.update(*data);
  }
  // A mismatch is a successful result holding false; errors are kept for a missing artifact, field
  // or chunk.
  return hasher.finalize() == *checksum;
}

BlobResult<RepairResult> repair(TensorStore& store) {
  RepairResult result;
  absl::flat_hash_map<std::string, std::int64_t> expected;
  for (const std::string& key : store.scan(kMetaPrefix)) {
    ++result.artifacts_checked;
    auto record = store.get(key);
    if (!record) continue;
    if (const auto* chunks = pointers_field(*record, field::kChunks)) {
      // Counts listings, not artifacts: one artifact listing a chunk twice and another listing it
      // once give 3. A new key starts at 0.
      for (const std::string& chunk : *chunks) ++expected[chunk];
    }
  }
  std::vector<std::string> orphans;
  for (const std::string& key : store.scan(kChunkPrefix)) {
    ++result.chunks_checked;
    auto record = store.get(key);
    if (!record) continue;
    // An absent count reads as 0, so an unlisted chunk without one is not rewritten or counted as
    // fixed.
    const std::int64_t current = get_int(*record, field::kRefs).value_or(0);
    const auto found = expected.find(key);
    const std::int64_t wanted = found == expected.end() ? 0 : found->second;
    if (current != wanted) {
      record->set(field::kRefs, int_value(wanted));
      if (auto put = store.put(key, std::move(*record)); !put)
        return platform::fail(BlobError::from_store(put.error()));
      ++result.refs_fixed;
    }
    // Collected here and deleted after the scan. An orphan with a stored count of 2 is first
    // rewritten to 0, so it can add to both refs_fixed and orphans_deleted.
    if (wanted == 0) orphans.push_back(key);
  }
  for (const std::string& key : orphans) {
    if (store.remove(key)) ++result.orphans_deleted;
  }
  return result;
}

}  // namespace quorvel::tensor_blob

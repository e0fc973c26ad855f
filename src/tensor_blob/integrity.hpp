#pragma once

// Record-level changes to one stored artifact: its tags, its links and any one field.
//
// Each operation reads the whole artifact record, changes it and writes it back, keeping the
// tag and link index entries in step. None takes a lock; the caller holds the blob store's
// lock. A missing artifact record fails with NotFound carrying the id and writes nothing.

#include <cstdint>
#include <string_view>

#include "tensor_blob/streaming.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_blob {

// Adds "tag:{tag}" to "_tags" and the tag's index entry; a tag already carried changes
// nothing. "_modified" is left as it was.
BlobResult<void> add_artifact_tag(tensor_store::TensorStore& store, std::string_view id,
                                  std::string_view tag);
// Removes every "tag:{tag}" from "_tags" (the field stays, possibly empty) and the tag's index
// entry; whether that entry could be deleted is not reported. An artifact without a "_tags"
// list is left untouched.
BlobResult<void> remove_artifact_tag(tensor_store::TensorStore& store, std::string_view id,
                                     std::string_view tag);
// As the tag operations, on "_linked_to" with the bare target.
BlobResult<void> add_artifact_link(tensor_store::TensorStore& store, std::string_view id,
                                   std::string_view target);
BlobResult<void> remove_artifact_link(tensor_store::TensorStore& store, std::string_view id,
                                      std::string_view target);
// Sets any one field and "_modified" to the current time; touches no index entry.
BlobResult<void> update_artifact_field(tensor_store::TensorStore& store, std::string_view id,
                                       std::string_view name, tensor_store::TensorValue value);

// ---- deletion, verification and repair ------------------------------------------------

struct RepairResult {
  std::uint64_t artifacts_checked = 0;
  std::uint64_t chunks_checked = 0;
  std::uint64_t refs_fixed = 0;
  std::uint64_t orphans_deleted = 0;

  friend bool operator==(const RepairResult&, const RepairResult&) = default;
};

// Removes the artifact record, then its index entries, then lowers the count of every chunk
// it lists (once per occurrence). The record goes first so that a repeated or concurrent
// deletion finds no artifact (NotFound(id)) and cannot lower the counts twice. A failed
// record delete is Storage with nothing changed; failed index deletes are ignored; a failed
// count update ends the call with Storage, leaving later counts too high (never too low),
// which `repair` sets right. Chunk records are never deleted here.
BlobResult<void> delete_artifact(tensor_store::TensorStore& store, std::string_view id);

// Whether the artifact's chunk bytes, in order, hash to its "_checksum". NotFound(id);
// NotFound("checksum for {id}"); NotFound("chunks for {id}"); ChunkMissing(chunk key) for a
// chunk record that is missing or holds no bytes. Writes nothing.
BlobResult<bool> verify_artifact(const tensor_store::TensorStore& store, std::string_view id);

// Recounts every chunk's references from the artifacts' chunk lists, rewrites the counts that
// differ, then deletes the chunks that no artifact lists (at any age). A failed count rewrite
// ends the repair with Storage before any chunk is deleted; failed deletes are skipped.
BlobResult<RepairResult> repair(tensor_store::TensorStore& store);

}  // namespace quorvel::tensor_blob

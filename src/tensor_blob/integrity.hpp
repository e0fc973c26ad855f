#pragma once

// Record-level changes to one stored artifact: its tags, its links and any one field.
//
// Each operation reads the whole artifact record, changes it and writes it back, keeping the
// tag and link index entries in step. None takes a lock; the caller holds the blob store's
// lock. A missing artifact record fails with NotFound carrying the id and writes nothing.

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

}  // namespace quorvel::tensor_blob

/*
 * Converts between the pending state of a write and the stored artifact record, in both
 * directions. Building a record turns tags into prefixed pointers and custom fields into prefixed
 * field names; reading a view strips those prefixes again. Optional parts are left out of the
 * record when empty, and the reader turns their absence back into defaults. Neither direction
 * touches the store, so saving the record and writing its index entries is up to the caller.
 */
#include "tensor_blob/metadata.hpp"

#include <cmath>

#include "tensor_blob/records.hpp"

namespace quorvel::tensor_blob {

using tensor_store::SparseVector;
using tensor_store::TensorData;
using tensor_store::TensorValue;

ArtifactMetadata metadata_view(const TensorData& record) {
  ArtifactMetadata view;
  // The list is borrowed from the record, not copied. Pointers without the tag prefix are skipped,
  // so "tag:red" yields "red" and "node:1" yields nothing.
  if (const auto* pointers = pointers_field(record, field::kTags)) {
    for (const std::string& pointer : *pointers) {
      if (pointer.starts_with(kTagPointerPrefix))
        view.tags.push_back(pointer.substr(kTagPointerPrefix.size()));
    }
  }
  // Custom fields have no list of their own; they are found by their name prefix among all fields
  // of the record. A value that is not text is dropped from the view without an error.
  for (const auto& [name, value] : record) {
    if (!name.starts_with(kCustomFieldPrefix)) continue;
    const auto* scalar = value.as_scalar();
    const std::string* text = scalar == nullptr ? nullptr : scalar->as_string();
    if (text != nullptr)
      view.custom.insert_or_assign(name.substr(kCustomFieldPrefix.size()), *text);
  }
  view.id = get_string(record, field::kId).value_or("");
  view.filename = get_string(record, field::kFilename).value_or("");
  view.content_type = get_string(record, field::kContentType).value_or("");
  view.size = get_count(record, field::kSize);
  view.checksum = get_string(record, field::kChecksum).value_or("");
  view.chunk_count = get_count(record, field::kChunkCount);
  view.chunk_size = get_count(record, field::kChunkSize);
  view.created = get_count(record, field::kCreated);
  view.modified = get_count(record, field::kModified);
  view.created_by = get_string(record, field::kCreatedBy).value_or("");
  view.linked_to = get_pointers(record, field::kLinkedTo).value_or(std::vector<std::string>{});
  // Stays optional, so a record without a model can be told from one whose model name is empty.
  view.embedded_model = get_string(record, field::kEmbeddedModel);
  // Tests only that the field is present. A value of an unexpected type still counts here, so code
  // that needs the vector must check its type itself.
  view.has_embedding = record.has(field::kEmbedding);
  return view;
}

TensorValue embedding_value(const std::vector<float>& embedding) {
  return TensorValue::of_embedding(embedding, 0.5f);
}

TensorData build_metadata_tensor(WriteState state, std::vector<std::string> chunks,
                                 std::uint64_t total_size, std::uint64_t chunk_size,
                                 std::string checksum, std::uint64_t now) {
  TensorData record;
  // Room for the 12 fields written every time, up to 4 optional ones (links, tags, embedding and
  // its model), and one for each custom field.
  record.reserve(16 + state.meta.size());
  record.set(field::kType, string_value(std::string(kArtifactType)));
  record.set(field::kId, string_value(std::move(state.id)));
  record.set(field::kFilename, string_value(std::move(state.filename)));
  record.set(field::kContentType, string_value(std::move(state.content_type)));
  record.set(field::kSize, count_value(total_size));
  record.set(field::kChecksum, string_value(std::move(checksum)));
  record.set(field::kChunkSize, count_value(chunk_size));
  // The count must be taken before the next statement moves the list away; afterwards `chunks` has
  // no dependable size. The list itself is stored even when empty, unlike links and tags, because
  // verification reports a record without one as an error.
  record.set(field::kChunkCount, count_value(chunks.size()));
  record.set(field::kChunks, TensorValue::of_pointers(std::move(chunks)));
  record.set(field::kCreated, count_value(now));
  record.set(field::kModified, count_value(now));
  record.set(field::kCreatedBy, string_value(std::move(state.created_by)));
  if (!state.linked_to.empty())
    record.set(field::kLinkedTo, TensorValue::of_pointers(std::move(state.linked_to)));
  if (!state.tags.empty()) {
    std::vector<std::string> pointers;
    pointers.reserve(state.tags.size());
    for (const std::string& tag : state.tags)
      pointers.push_back(std::string(kTagPointerPrefix) + tag);
    record.set(field::kTags, TensorValue::of_pointers(std::move(pointers)));
  }
  // The prefix keeps a custom key from replacing a fixed field of the same name. Map keys are
  // const, so the key is copied while the value can be moved.
  for (auto& [key, value] : state.meta)
    record.set(std::string(kCustomFieldPrefix) + key, string_value(std::move(value)));
  // The vector and its model are written together or not at all, so a built record never has one
  // without the other.
  if (state.embedding) {
    record.set(field::kEmbedding, embedding_value(state.embedding->first));
    record.set(field::kEmbeddedModel, string_value(std::move(state.embedding->second)));
  }
  return record;
}

}  // namespace quorvel::tensor_blob

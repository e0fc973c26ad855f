#include "tensor_blob/integrity.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tensor_blob/records.hpp"

namespace quorvel::tensor_blob {

using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

namespace {

BlobResult<TensorData> read_artifact(const TensorStore& store, std::string_view id) {
  auto record = store.get(meta_key(id));
  if (!record) return platform::fail(BlobError::not_found(std::string(id)));
  return std::move(*record);
}

BlobResult<void> put_record(TensorStore& store, std::string_view key, TensorData record) {
  if (auto put = store.put(key, std::move(record)); !put)
    return platform::fail(BlobError::from_store(put.error()));
  return {};
}

BlobResult<void> add_entry(TensorStore& store, std::string_view id, std::string_view list_field,
                           std::string entry, const std::string& index_key) {
  QUORVEL_ASSIGN_OR_RETURN(TensorData record, read_artifact(store, id));
  std::vector<std::string> list =
      get_pointers(record, list_field).value_or(std::vector<std::string>{});
  if (std::find(list.begin(), list.end(), entry) != list.end()) return {};
  list.push_back(std::move(entry));
  record.set(list_field, TensorValue::of_pointers(std::move(list)));
  QUORVEL_RETURN_IF_ERROR(put_record(store, meta_key(id), std::move(record)));
  return put_record(store, index_key, TensorData());
}

BlobResult<void> remove_entry(TensorStore& store, std::string_view id, std::string_view list_field,
                              const std::string& entry, const std::string& index_key) {
  QUORVEL_ASSIGN_OR_RETURN(TensorData record, read_artifact(store, id));
  auto list = get_pointers(record, list_field);
  if (!list) return {};
  std::erase(*list, entry);
  record.set(list_field, TensorValue::of_pointers(std::move(*list)));
  QUORVEL_RETURN_IF_ERROR(put_record(store, meta_key(id), std::move(record)));
  (void)store.remove(index_key);  // a missing or undeletable entry is not the caller's concern
  return {};
}

}  // namespace

BlobResult<void> add_artifact_tag(TensorStore& store, std::string_view id, std::string_view tag) {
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
  record.set(field::kModified, count_value(current_timestamp()));
  return put_record(store, meta_key(id), std::move(record));
}

}  // namespace quorvel::tensor_blob

#include "tensor_blob/blob_store.hpp"

#include <fmt/format.h>

#include "platform/uuid.hpp"
#include "tensor_blob/integrity.hpp"
#include "tensor_blob/records.hpp"

namespace quorvel::tensor_blob {

using tensor_store::TensorStore;

BlobResult<std::shared_ptr<BlobStore>> BlobStore::create(TensorStore store, BlobConfig config) {
  if (config.chunk_size == 0)
    return platform::fail(BlobError::invalid_config("chunk size must be at least 1"));
  return std::shared_ptr<BlobStore>(new BlobStore(std::move(store), std::move(config)));
}

BlobStore::BlobStore(TensorStore store, BlobConfig config)
    : store_(std::move(store)), config_(std::move(config)) {}

BlobStore::~BlobStore() = default;

std::unique_lock<std::recursive_mutex> BlobStore::lock() const {
  return std::unique_lock<std::recursive_mutex>(mutex_);
}

BlobResult<std::string> BlobStore::put(std::string_view filename,
                                       std::span<const std::uint8_t> data, PutOptions options) {
  if (data.empty()) return platform::fail(BlobError::empty_data());
  if (config_.max_artifact_size && data.size() > *config_.max_artifact_size) {
    return platform::fail(BlobError::invalid_config(
        fmt::format("data size {} exceeds max {}", data.size(), *config_.max_artifact_size)));
  }
  auto guard = lock();
  BlobWriter writer(store_, platform::uuid_v4(), std::string(filename), config_.chunk_size,
                    std::move(options), config_.default_content_type);
  QUORVEL_RETURN_IF_ERROR(writer.write(data));
  return writer.finish();
}

BlobResult<std::vector<std::uint8_t>> BlobStore::get(std::string_view id) const {
  auto guard = lock();
  QUORVEL_ASSIGN_OR_RETURN(BlobReader reader, BlobReader::make(store_, id));
  return reader.read_all();
}

BlobResult<ArtifactMetadata> BlobStore::metadata(std::string_view id) const {
  auto guard = lock();
  auto record = store_.get(meta_key(id));
  if (!record) return platform::fail(BlobError::not_found(std::string(id)));
  return metadata_view(*record);
}

BlobResult<void> BlobStore::tag(std::string_view id, std::string_view tag) {
  auto guard = lock();
  return add_artifact_tag(store_, id, tag);
}

BlobResult<void> BlobStore::untag(std::string_view id, std::string_view tag) {
  auto guard = lock();
  return remove_artifact_tag(store_, id, tag);
}

BlobResult<void> BlobStore::link(std::string_view id, std::string_view target) {
  auto guard = lock();
  return add_artifact_link(store_, id, target);
}

BlobResult<void> BlobStore::unlink(std::string_view id, std::string_view target) {
  auto guard = lock();
  return remove_artifact_link(store_, id, target);
}

BlobResult<std::vector<std::string>> BlobStore::links(std::string_view id) const {
  auto guard = lock();
  auto record = store_.get(meta_key(id));
  if (!record) return platform::fail(BlobError::not_found(std::string(id)));
  return get_pointers(*record, field::kLinkedTo).value_or(std::vector<std::string>{});
}

BlobResult<std::optional<std::string>> BlobStore::get_meta(std::string_view id,
                                                           std::string_view key) const {
  auto guard = lock();
  auto record = store_.get(meta_key(id));
  if (!record) return platform::fail(BlobError::not_found(std::string(id)));
  return get_string(*record, std::string(kCustomFieldPrefix) + std::string(key));
}

BlobResult<void> BlobStore::set_meta(std::string_view id, std::string_view key, std::string value) {
  auto guard = lock();
  return update_artifact_field(store_, id, std::string(kCustomFieldPrefix) + std::string(key),
                               string_value(std::move(value)));
}

}  // namespace quorvel::tensor_blob

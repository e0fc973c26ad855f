#pragma once

// What callers say about a new artifact (`PutOptions`), what readers get back about a stored
// one (`ArtifactMetadata`), and the building of the artifact record from a finished write.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_blob {

struct PutOptions {
  std::vector<std::string> linked_to;
  std::vector<std::string> tags;
  std::optional<std::string> content_type;  // none: the store's default
  std::optional<std::string> created_by;    // none: the empty text
  // The vector and the name of the model that made it.
  std::optional<std::pair<std::vector<float>, std::string>> embedding;
  std::map<std::string, std::string> meta;  // custom fields

  static PutOptions make() { return {}; }

  PutOptions with_tag(std::string tag) && {
    tags.push_back(std::move(tag));
    return std::move(*this);
  }
  PutOptions with_meta(std::string key, std::string value) && {
    meta.insert_or_assign(std::move(key), std::move(value));
    return std::move(*this);
  }
  PutOptions with_content_type(std::string text) && {
    content_type = std::move(text);
    return std::move(*this);
  }
  PutOptions with_created_by(std::string text) && {
    created_by = std::move(text);
    return std::move(*this);
  }
};

// The view of one artifact record. Absent or ill-typed fields take their defaults: the empty
// text, 0, an empty list, no model.
struct ArtifactMetadata {
  std::string id;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string checksum;
  std::uint64_t chunk_count = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::string created_by;
  std::vector<std::string> tags;  // bare tags, from the "tag:" pointers only
  std::vector<std::string> linked_to;
  std::map<std::string, std::string> custom;
  std::optional<std::string> embedded_model;
  bool has_embedding = false;

  friend bool operator==(const ArtifactMetadata&, const ArtifactMetadata&) = default;
};

// The view of an artifact record as found in the store.
ArtifactMetadata metadata_view(const tensor_store::TensorData& record);

// The pending metadata of one artifact being written: the options with the content type and
// creator already resolved.
struct WriteState {
  std::string id;
  std::string filename;
  std::string content_type;
  std::string created_by;
  std::vector<std::string> linked_to;
  std::vector<std::string> tags;
  std::optional<std::pair<std::vector<float>, std::string>> embedding;
  std::map<std::string, std::string> meta;
};

// The stored form of an embedding: TensorValue::of_embedding with half of the components zeros
// (a Vector when more than half exceed 1e-6 in magnitude, or it has none).
tensor_store::TensorValue embedding_value(const std::vector<float>& embedding);

// The artifact record of a finished write; "_created" and "_modified" are `now`.
tensor_store::TensorData build_metadata_tensor(WriteState state, std::vector<std::string> chunks,
                                               std::uint64_t total_size, std::uint64_t chunk_size,
                                               std::string checksum, std::uint64_t now);

}  // namespace quorvel::tensor_blob

#pragma once

// The key space of the blob store and the typed readers every blob operation uses.
//
// Every artifact is a set of ordinary records of the shared store:
//
//   "_blob:meta:{id}"                   the artifact record
//   "_blob:chunk:{hash}"                one chunk, keyed by the hash text of its bytes
//   "_blob:idx:ct:{content type}:{id}"  empty record: the artifact has this content type
//   "_blob:idx:tag:{tag}:{id}"          empty record: the artifact carries this tag
//   "_blob:idx:link:{target}:{id}"      empty record: the artifact is linked to this target
//
// Keys are plain concatenations; nothing is escaped. A hash text is "sha256:" and the 64
// lower-case hexadecimal digits of a SHA-256 digest.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_store {
class TensorStore;
}  // namespace quorvel::tensor_store

namespace quorvel::tensor_blob {

inline constexpr std::string_view kMetaPrefix = "_blob:meta:";
inline constexpr std::string_view kChunkPrefix = "_blob:chunk:";
inline constexpr std::string_view kContentTypeIndexPrefix = "_blob:idx:ct:";
inline constexpr std::string_view kTagIndexPrefix = "_blob:idx:tag:";
inline constexpr std::string_view kLinkIndexPrefix = "_blob:idx:link:";
inline constexpr std::string_view kTagPointerPrefix = "tag:";
inline constexpr std::string_view kCustomFieldPrefix = "_meta:";

// Field names of the artifact and chunk records.
namespace field {
inline constexpr std::string_view kType = "_type";
inline constexpr std::string_view kId = "_id";
inline constexpr std::string_view kFilename = "_filename";
inline constexpr std::string_view kContentType = "_content_type";
inline constexpr std::string_view kSize = "_size";
inline constexpr std::string_view kChecksum = "_checksum";
inline constexpr std::string_view kChunkSize = "_chunk_size";
inline constexpr std::string_view kChunkCount = "_chunk_count";
inline constexpr std::string_view kChunks = "_chunks";
inline constexpr std::string_view kCreated = "_created";
inline constexpr std::string_view kModified = "_modified";
inline constexpr std::string_view kCreatedBy = "_created_by";
inline constexpr std::string_view kLinkedTo = "_linked_to";
inline constexpr std::string_view kTags = "_tags";
inline constexpr std::string_view kEmbedding = "_embedding";
inline constexpr std::string_view kEmbeddedModel = "_embedded_model";
inline constexpr std::string_view kData = "_data";
inline constexpr std::string_view kRefs = "_refs";
}  // namespace field

inline constexpr std::string_view kArtifactType = "blob_artifact";
inline constexpr std::string_view kChunkType = "blob_chunk";

std::string meta_key(std::string_view id);
std::string chunk_key(std::string_view hash_text);
std::string content_type_index_key(std::string_view content_type, std::string_view id);
std::string tag_index_key(std::string_view tag, std::string_view id);
std::string link_index_key(std::string_view target, std::string_view id);

// The index entry keys that an artifact record implies: its content type's, each link
// target's and each tag pointer's ("tag:" and the tag), in that order.
std::vector<std::string> artifact_index_keys(const tensor_store::TensorData& record,
                                             std::string_view id);

// Typed field readers: the value when the record has the field with the expected kind; a
// field of another kind counts as absent.
std::optional<std::string> get_string(const tensor_store::TensorData& record,
                                      std::string_view name);
std::optional<std::int64_t> get_int(const tensor_store::TensorData& record, std::string_view name);
std::optional<std::vector<std::uint8_t>> get_bytes(const tensor_store::TensorData& record,
                                                   std::string_view name);
// A Pointers list; a single Pointer does not count.
std::optional<std::vector<std::string>> get_pointers(const tensor_store::TensorData& record,
                                                     std::string_view name);
// The same value as SparseVector::from_dense of that list would give it, without making the
// dense form of a Sparse value (its canonical form); a Vector converted.
std::optional<tensor_store::SparseVector> get_sparse(const tensor_store::TensorData& record,
                                                     std::string_view name);

// Borrowing forms of the readers, for the hot paths that need no copy. Valid until the
// record changes.
const std::string* string_field(const tensor_store::TensorData& record, std::string_view name);
const std::vector<std::uint8_t>* bytes_field(const tensor_store::TensorData& record,
                                             std::string_view name);
const std::vector<std::string>* pointers_field(const tensor_store::TensorData& record,
                                               std::string_view name);

// 0 for n <= 0, else n.
inline std::uint64_t i64_to_usize(std::int64_t n) {
  return n <= 0 ? 0 : static_cast<std::uint64_t>(n);
}
// A size, count or time field: absent, ill-typed or negative reads as 0.
inline std::uint64_t get_count(const tensor_store::TensorData& record, std::string_view name) {
  return i64_to_usize(get_int(record, name).value_or(0));
}

// Current Unix time in whole seconds by the wall clock of `store`'s environment; 0 when the
// clock reads before the epoch.
std::uint64_t current_timestamp(const tensor_store::TensorStore& store);

// The hash text of `bytes`: "sha256:" and 64 lower-case hexadecimal digits.
std::string compute_hash(std::span<const std::uint8_t> bytes);

// Values as the records hold them.
tensor_store::TensorValue string_value(std::string text);
tensor_store::TensorValue int_value(std::int64_t n);
// A count or time as a record Int, saturating at the largest Int.
tensor_store::TensorValue count_value(std::uint64_t n);

}  // namespace quorvel::tensor_blob

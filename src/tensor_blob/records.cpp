/*
 * Defines the key layout of the blob records and the typed access to their fields. Keys are plain
 * concatenations of a prefix and the given texts, and the index keys of an artifact can be derived
 * again from its record. Field readers come in two forms: the `_field` ones lend a pointer into
 * the record, and the `get_` ones return their own copy. Both treat a missing field and one of the
 * wrong type alike, as nothing. The value makers at the end wrap plain values for storing.
 */
#include "tensor_blob/records.hpp"

#include <limits>

#include "platform/crypto/crypto.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_blob {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

namespace {

std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// The value is not escaped, so keys can overlap: tag "a:b" with id "x" ends in "a:b:x", which also
// lies under the prefix for tag "a". Whoever scans by prefix has to check that the rest is really
// a bare id.
std::string index_key(std::string_view prefix, std::string_view value, std::string_view id) {
  std::string out;
  out.reserve(prefix.size() + value.size() + 1 + id.size());
  out.append(prefix);
  out.append(value);
  out.push_back(':');
  out.append(id);
  return out;
}

// The result points into `record`, so it must not outlive the record or be kept across a change to
// it. The lending readers below pass this rule on.
const ScalarValue* scalar_field(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  return value == nullptr ? nullptr : value->as_scalar();
}

}  // namespace

std::string meta_key(std::string_view id) { return joined(kMetaPrefix, id); }
std::string chunk_key(std::string_view hash_text) { return joined(kChunkPrefix, hash_text); }
std::string content_type_index_key(std::string_view content_type, std::string_view id) {
  return index_key(kContentTypeIndexPrefix, content_type, id);
}
std::string tag_index_key(std::string_view tag, std::string_view id) {
  return index_key(kTagIndexPrefix, tag, id);
}
std::string link_index_key(std::string_view target, std::string_view id) {
  return index_key(kLinkIndexPrefix, target, id);
}

// Works from the stored record, so it gives the keys that match what was saved rather than what a
// caller remembers. The id comes from the argument, not from the record. A target listed twice
// gives the same key twice, so users of the list must accept repeats.
std::vector<std::string> artifact_index_keys(const TensorData& record, std::string_view id) {
  std::vector<std::string> keys;
  if (const std::string* content_type = string_field(record, field::kContentType))
    keys.push_back(content_type_index_key(*content_type, id));
  if (const auto* targets = pointers_field(record, field::kLinkedTo)) {
    for (const std::string& target : *targets) keys.push_back(link_index_key(target, id));
  }
  if (const auto* tags = pointers_field(record, field::kTags)) {
    // An empty tag is stored as the bare pointer "tag:" and still gets a key, with nothing between
    // the prefix and the colon. Pointers of other kinds are passed over.
    for (const std::string& pointer : *tags) {
      if (pointer.starts_with(kTagPointerPrefix))
        keys.push_back(
            tag_index_key(std::string_view(pointer).substr(kTagPointerPrefix.size()), id));
    }
  }
  return keys;
}

const std::string* string_field(const TensorData& record, std::string_view name) {
  const ScalarValue* scalar = scalar_field(record, name);
  return scalar == nullptr ? nullptr : scalar->as_string();
}

const std::vector<std::uint8_t>* bytes_field(const TensorData& record, std::string_view name) {
  const ScalarValue* scalar = scalar_field(record, name);
  return scalar == nullptr ? nullptr : scalar->as_bytes();
}

const std::vector<std::string>* pointers_field(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  return value == nullptr ? nullptr : value->as_pointers();
}

std::optional<std::string> get_string(const TensorData& record, std::string_view name) {
  const std::string* text = string_field(record, name);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<std::int64_t> get_int(const TensorData& record, std::string_view name) {
  const ScalarValue* scalar = scalar_field(record, name);
  // The kind is compared first because as_int() returns a plain number, which could not signal a
  // mismatch the way the null pointers of the other readers do. A count field holding the text "x"
  // therefore reads as none.
  if (scalar == nullptr || scalar->kind() != ScalarValue::Kind::Int) return std::nullopt;
  return scalar->as_int();
}

std::optional<std::vector<std::uint8_t>> get_bytes(const TensorData& record,
                                                   std::string_view name) {
  const std::vector<std::uint8_t>* bytes = bytes_field(record, name);
  if (bytes == nullptr) return std::nullopt;
  return *bytes;
}

std::optional<std::vector<std::string>> get_pointers(const TensorData& record,
                                                     std::string_view name) {
  const std::vector<std::string>* pointers = pointers_field(record, name);
  if (pointers == nullptr) return std::nullopt;
  return *pointers;
}

std::optional<tensor_store::SparseVector> get_sparse(const TensorData& record,
                                                     std::string_view name) {
  const TensorValue* value = record.get(name);
  if (value == nullptr) return std::nullopt;
  // A dense vector is converted to its sparse form, so callers compare one representation
  // whichever way the embedding was stored.
  if (const auto* dense = value->as_vector()) return tensor_store::SparseVector::from_dense(*dense);
  // Stored parts may be out of order or repeat a position. Positions {9, 5, 9} with values {7, 1,
  // 1} count as 1 at 5 and 1 at 9, the later entry winning.
  if (const auto* sparse = value->as_sparse()) return sparse->canonical();
  return std::nullopt;
}

// Whole seconds from the clock of the store's environment, so record times and age checks made
// through this function agree with each other.
std::uint64_t current_timestamp(const TensorStore& store) { return store.env().now_secs(); }

std::string compute_hash(std::span<const std::uint8_t> bytes) {
  return platform::crypto::sha256_text(bytes);
}

TensorValue string_value(std::string text) {
  return TensorValue::of_scalar(ScalarValue::of_string(std::move(text)));
}

TensorValue int_value(std::int64_t n) { return TensorValue::of_scalar(ScalarValue::of_int(n)); }

TensorValue count_value(std::uint64_t n) {
  // Records hold signed integers, so a larger count is stored as the greatest signed value: 2^63
  // becomes 2^63 - 1. A plain cast would turn it into a negative number, and readers would see a
  // nonsensical size.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return int_value(static_cast<std::int64_t>(n > kMax ? kMax : n));
}

}  // namespace quorvel::tensor_blob

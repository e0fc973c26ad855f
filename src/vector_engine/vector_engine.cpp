/*
 * Turns calls about embeddings into reads and writes of records in a shared key-value store. A
 * write checks names and lengths first, then builds the vector field, puts the record and finally
 * drops the cached index that answered for the old contents. A read goes through one shared lookup
 * that yields the vector in its stored form, and a second step lays it out as a dense list when
 * the caller wants one. Copies of an engine share collection settings, the index cache and the
 * locks, each guarded by its own mutex.
 */
#include "vector_engine/vector_engine.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/logging.hpp"
#include "vector_engine/engine_state.hpp"

namespace quorvel::vector_engine {

using tensor_store::SparseVector;
using tensor_store::TensorData;
using tensor_store::TensorValue;

namespace {

// Entity keys beginning with one of these name records other subsystems keep.
constexpr std::string_view kReservedEntityPrefixes[] = {
    "_", "node:", "edge:", "emb:", "coll:", "chain:", "vault_secret:", "table:"};

// Keeps only the store's message. Failed puts and removes are mapped through here, while a failed
// get is reported as NotFound by its caller.
VectorError storage_error(const tensor_store::TensorStoreError& error) {
  return VectorError::storage(error.message());
}

// A stored vector field as the record holds it; nothing for a missing field or one of another
// kind.
std::optional<StoredVector> stored_field(const TensorData& record, std::string_view field) {
  // Both a missing field and a value that is neither dense nor sparse end as nullopt, so callers
  // cannot tell the two apart. The result owns its vector and does not depend on the record's
  // lifetime.
  const TensorValue* value = record.get(field);
  if (value == nullptr) return std::nullopt;
  if (const auto* dense = value->as_vector()) return StoredVector(*dense);
  if (const auto* sparse = value->as_sparse()) return StoredVector(*sparse);
  return std::nullopt;
}

}  // namespace

std::string_view metric_name(SimilarityMetric metric) {
  switch (metric) {
    case SimilarityMetric::Cosine:
      return "Cosine";
    case SimilarityMetric::Euclidean:
      return "Euclidean";
    case SimilarityMetric::DotProduct:
      return "DotProduct";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer; it
  // reads as the default metric.
  return "Cosine";
}

std::string plain_key(std::string_view key) { return fmt::format("{}{}", kPlainPrefix, key); }

// For the collection "docs" this gives "coll:docs:emb:", to which callers append the key as it is.
// The key comes last, so it may itself contain ':' and still stay under the collection's prefix.
std::string collection_prefix(std::string_view collection) {
  return fmt::format(kCollectionPrefixFormat, collection);
}

// Without this check a collection "a:emb:b" would get the prefix "coll:a:emb:b:emb:", which begins
// with "coll:a:emb:", so a scan of collection "a" would pick up its records.
Result<void> check_collection_name(std::string_view collection) {
  if (collection.find(':') != std::string_view::npos)
    return platform::fail(VectorError::collection_name_with_colon(std::string(collection)));
  return {};
}

// The same key always picks the same mutex, but different keys may share one. A thread must
// therefore not hold the lock of one key while taking another's: both could be the same
// non-recursive mutex.
std::mutex& VectorEngine::Shared::key_lock(std::string_view key) {
  return key_locks[std::hash<std::string_view>{}(key) % key_locks.size()];
}

// Each construction makes a fresh Shared, so only copies of an engine see each other's locks,
// settings and cached indexes. Two engines built separately over one store share its records and
// nothing else.
VectorEngine::VectorEngine(tensor_store::TensorStore store, VectorEngineConfig config)
    : config_(std::move(config)), store_(std::move(store)), shared_(std::make_shared<Shared>()) {}

VectorEngine VectorEngine::with_store(tensor_store::TensorStore store) {
  return VectorEngine(std::move(store), VectorEngineConfig{});
}

VectorEngine VectorEngine::with_config(tensor_store::TensorStore store, VectorEngineConfig config) {
  return VectorEngine(std::move(store), std::move(config));
}

// The order decides which error is reported. With a collection dimension of 3 and a maximum of 2,
// four components give a mismatch of (3, 4), while three components pass the collection's check
// and then give (2, 3).
Result<void> VectorEngine::check_vector(std::span<const float> vector,
                                        std::optional<std::uint64_t> collection_dimension) const {
  if (vector.empty()) return platform::fail(VectorError::empty_vector());
  if (collection_dimension && *collection_dimension != vector.size())
    return platform::fail(VectorError::dimension_mismatch(*collection_dimension, vector.size()));
  if (config_.max_dimension && vector.size() > *config_.max_dimension)
    return platform::fail(VectorError::dimension_mismatch(*config_.max_dimension, vector.size()));
  return {};
}

Result<void> VectorEngine::check_embedding(std::optional<std::string_view> collection,
                                           std::span<const float> vector) const {
  if (!collection) return check_vector(vector, std::nullopt);
  QUORVEL_RETURN_IF_ERROR(check_collection_name(*collection));
  const std::optional<CollectionConfig> settings = collection_config(*collection);
  // Settings may be absent, or present without a dimension; either way the collection sets no
  // length and only max_dimension applies.
  return check_vector(vector, settings ? settings->dimension : std::optional<std::uint64_t>{});
}

// Returns a copy made under the shared lock, so the caller can use the settings after the lock is
// released, even if another thread replaces them meanwhile.
std::optional<CollectionConfig> VectorEngine::collection_config(std::string_view collection) const {
  std::shared_lock hold(shared_->collections_mutex);
  const auto found = shared_->collections.find(std::string(collection));
  if (found == shared_->collections.end()) return std::nullopt;
  return found->second;
}

Result<StoredVector> VectorEngine::read_stored(const std::string& store_key, std::string_view field,
                                               std::string not_found_text) const {
  auto record = store_.get(store_key);
  // The text is moved here or in the check below, never in both, because each of them returns.
  if (!record) return platform::fail(VectorError::not_found(std::move(not_found_text)));
  std::optional<StoredVector> vector = stored_field(*record, field);
  if (!vector) return platform::fail(VectorError::not_found(std::move(not_found_text)));
  return std::move(*vector);
}

namespace {

// The dense list of a stored vector, for an answer that shows it whole. A sparse vector is laid
// out only up to the largest dense dimension: its dimension is a stored number, not a size.
Result<std::vector<float>> shown_whole(Result<StoredVector> stored, std::string_view name) {
  if (!stored) return platform::fail(std::move(stored.error()));
  // The pointer is null when the variant holds the sparse form, so past this line std::get of a
  // SparseVector cannot throw.
  if (auto* dense = std::get_if<std::vector<float>>(&*stored)) return std::move(*dense);
  const SparseVector& sparse = std::get<SparseVector>(*stored);
  if (sparse.dimension() > SparseVector::kMaxDenseDimension) {
    return platform::fail(VectorError::dimension_too_large(
        fmt::format("embedding {}", name), sparse.dimension(), SparseVector::kMaxDenseDimension));
  }
  return sparse.to_dense();
}

}  // namespace

Result<void> VectorEngine::store_embedding(std::string_view key, std::vector<float> vector) const {
  platform::log::Span span("store_embedding", kLogTarget,
                           {{"key", key}, {"vector_dim", vector.size()}});
  // Runs before the vector is moved into the record, and a refusal leaves both the store and the
  // cached index as they were.
  QUORVEL_RETURN_IF_ERROR(check_embedding(std::nullopt, vector));
  TensorData record;
  record.set(kVectorField,
             TensorValue::of_embedding(std::move(vector), config_.sparsity_threshold));
  if (auto put = store_.put(plain_key(key), std::move(record)); !put)
    return platform::fail(storage_error(put.error()));
  // Comes after the put has succeeded: the cached index does not know the new vector and would
  // keep answering with the old one. A failed put returns earlier and leaves the index in place.
  invalidate_hnsw_cache(kDefaultCacheName);
  return {};
}

Result<std::vector<float>> VectorEngine::get_embedding(std::string_view key) const {
  platform::log::Span span("get_embedding", kLogTarget, {{"key", key}});
  return shown_whole(read_stored(plain_key(key), kVectorField, std::string(key)), key);
}

Result<StoredVector> VectorEngine::read_embedding(std::string_view key) const {
  platform::log::Span span("get_embedding", kLogTarget, {{"key", key}});
  return read_stored(plain_key(key), kVectorField, std::string(key));
}

Result<void> VectorEngine::delete_embedding(std::string_view key) const {
  platform::log::Span span("delete_embedding", kLogTarget, {{"key", key}});
  // Held across the existence check and the removal. Of two threads deleting the same key through
  // copies of one engine, the second finds the record gone and reports NotFound.
  std::unique_lock hold(shared_->delete_mutex);
  const std::string store_key = plain_key(key);
  if (!store_.exists(store_key)) return platform::fail(VectorError::not_found(std::string(key)));
  if (auto removed = store_.remove(store_key); !removed)
    return platform::fail(storage_error(removed.error()));
  invalidate_hnsw_cache(kDefaultCacheName);
  return {};
}

Result<void> VectorEngine::update_metadata(std::string_view key, const Metadata& metadata) const {
  platform::log::Span span("update_metadata", kLogTarget, {{"key", key}});
  const std::string store_key = plain_key(key);
  // The put writes back the whole record, so the lock must cover everything from the get to the
  // put. Otherwise two updates could start from the same record, and the later put would drop the
  // names set by the earlier one.
  std::lock_guard hold(shared_->key_lock(store_key));
  auto record = store_.get(store_key);
  if (!record || !record->has(kVectorField))
    return platform::fail(VectorError::not_found(std::string(key)));
  // The prefix keeps an entry named "vector" apart from the vector field, as it becomes
  // "meta:vector". The vector itself is unchanged, so the cached index is not dropped.
  for (const auto& [name, value] : metadata)
    record->set(fmt::format("{}{}", kMetaPrefix, name), value);
  if (auto put = store_.put(store_key, std::move(*record)); !put)
    return platform::fail(storage_error(put.error()));
  return {};
}

Result<Metadata> VectorEngine::get_metadata(std::string_view key) const {
  platform::log::Span span("get_metadata", kLogTarget, {{"key", key}});
  auto record = store_.get(plain_key(key));
  if (!record) return platform::fail(VectorError::not_found(std::string(key)));
  Metadata metadata;
  for (const auto& [name, value] : *record) {
    // A field "meta:color" comes back as "color", and fields without the prefix are skipped. A
    // record with no metadata gives an empty map, not an error.
    if (name.starts_with(kMetaPrefix)) metadata.emplace(name.substr(kMetaPrefix.size()), value);
  }
  return metadata;
}

std::vector<std::string> VectorEngine::list_keys_bounded() const {
  // The scan collects every matching key before the cap cuts the list, so the cap bounds the
  // answer and not the work of scanning. Which keys survive depends on the scan's order.
  std::vector<std::string> keys = store_.scan(kPlainPrefix);
  if (config_.max_keys_per_scan && keys.size() > *config_.max_keys_per_scan)
    keys.resize(*config_.max_keys_per_scan);
  for (std::string& key : keys) key.erase(0, kPlainPrefix.size());
  return keys;
}

std::vector<std::string> VectorEngine::list_keys() const {
  platform::log::Span span("list_keys", kLogTarget);
  return list_keys_bounded();
}

std::uint64_t VectorEngine::count() const {
  platform::log::Span span("count", kLogTarget);
  // Counts in the store instead of measuring the listed keys: with ten embeddings and a cap of
  // three, list_keys gives three keys and this gives ten.
  return store_.scan_count(kPlainPrefix);
}

Result<void> VectorEngine::store_in_collection(std::string_view collection, std::string_view key,
                                               std::vector<float> vector) const {
  platform::log::Span span(
      "store_in_collection", kLogTarget,
      {{"collection", collection}, {"key", key}, {"vector_dim", vector.size()}});
  // The empty metadata matters: the record is replaced as a whole, so entries stored earlier under
  // this key disappear.
  return store_in_collection_with_metadata(collection, key, std::move(vector), {});
}

Result<void> VectorEngine::store_in_collection_with_metadata(std::string_view collection,
                                                             std::string_view key,
                                                             std::vector<float> vector,
                                                             const Metadata& metadata) const {
  platform::log::Span span(
      "store_in_collection_with_metadata", kLogTarget,
      {{"collection", collection}, {"key", key}, {"vector_dim", vector.size()}});
  // Checks the name before the lengths, so a name with ':' is refused as such even when the vector
  // is empty too.
  QUORVEL_RETURN_IF_ERROR(check_embedding(collection, vector));
  TensorData record;
  record.set(kVectorField,
             TensorValue::of_embedding(std::move(vector), config_.sparsity_threshold));
  for (const auto& [name, value] : metadata)
    record.set(fmt::format("{}{}", kMetaPrefix, name), value);
  if (auto put = store_.put(collection_prefix(collection) + std::string(key), std::move(record));
      !put)
    return platform::fail(storage_error(put.error()));
  // Drops only this collection's index; those cached under other names stay valid, since their
  // records were not touched.
  invalidate_hnsw_cache(collection);
  return {};
}

Result<std::vector<float>> VectorEngine::get_from_collection(std::string_view collection,
                                                             std::string_view key) const {
  return shown_whole(read_from_collection(collection, key),
                     fmt::format(kCollectionKeyText, collection, key));
}

Result<StoredVector> VectorEngine::read_from_collection(std::string_view collection,
                                                        std::string_view key) const {
  QUORVEL_RETURN_IF_ERROR(check_collection_name(collection));
  return read_stored(collection_prefix(collection) + std::string(key), kVectorField,
                     fmt::format(kCollectionKeyText, collection, key));
}

Result<void> VectorEngine::delete_from_collection(std::string_view collection,
                                                  std::string_view key) const {
  QUORVEL_RETURN_IF_ERROR(check_collection_name(collection));
  const std::string store_key = collection_prefix(collection) + std::string(key);
  if (!store_.exists(store_key))
    return platform::fail(VectorError::not_found(fmt::format(kCollectionKeyText, collection, key)));
  if (auto removed = store_.remove(store_key); !removed)
    return platform::fail(storage_error(removed.error()));
  invalidate_hnsw_cache(collection);
  return {};
}

Result<void> check_entity_key(std::string_view key) {
  // Entity keys are used in the store without a prefix of their own, so this check keeps them off
  // other records. "emb:1" and "_x" are refused; "user:1" and "embassy" pass, the latter because
  // the reserved prefix includes the colon.
  for (std::string_view prefix : kReservedEntityPrefixes) {
    if (key.starts_with(prefix))
      return platform::fail(VectorError::reserved_entity_key(std::string(key)));
  }
  return {};
}

Result<void> VectorEngine::set_entity_embedding(std::string_view entity_key,
                                                std::vector<float> vector) const {
  platform::log::Span span(
      "set_entity_embedding", kLogTarget,
      {{"entity_key", entity_key}, {"key", entity_key}, {"vector_dim", vector.size()}});
  QUORVEL_RETURN_IF_ERROR(check_vector(vector, std::nullopt));
  QUORVEL_RETURN_IF_ERROR(check_entity_key(entity_key));
  std::lock_guard hold(shared_->key_lock(entity_key));
  // A missing record becomes an empty one, which is how the entity gets created. An existing
  // record keeps its other fields, and the key's lock, held until after the put, stops two calls
  // from overwriting each other's result.
  TensorData record = store_.get(entity_key).value_or(TensorData{});
  record.set(kEntityField,
             TensorValue::of_embedding(std::move(vector), config_.sparsity_threshold));
  if (auto put = store_.put(entity_key, std::move(record)); !put)
    return platform::fail(storage_error(put.error()));
  return {};
}

Result<std::vector<float>> VectorEngine::get_entity_embedding(std::string_view entity_key) const {
  return shown_whole(read_entity_embedding(entity_key), entity_key);
}

Result<StoredVector> VectorEngine::read_entity_embedding(std::string_view entity_key) const {
  // Refused before the lookup, so a reserved key gives InvalidName whether or not a record exists
  // under it.
  QUORVEL_RETURN_IF_ERROR(check_entity_key(entity_key));
  return read_stored(std::string(entity_key), kEntityField, std::string(entity_key));
}

// A name with no cached index is not an error; the erase then does nothing.
void VectorEngine::invalidate_hnsw_cache(std::string_view name) const {
  std::unique_lock hold(shared_->cache_mutex);
  shared_->cache.erase(std::string(name));
}

void VectorEngine::invalidate_all_hnsw_caches() const {
  std::unique_lock hold(shared_->cache_mutex);
  shared_->cache.clear();
}

// Replaces any earlier settings of that name for all copies of the engine. Vectors already stored
// are not checked against the new dimension.
void VectorEngine::TEST_set_collection_config(std::string name, CollectionConfig config) const {
  std::unique_lock hold(shared_->collections_mutex);
  shared_->collections[std::move(name)] = config;
}

void VectorEngine::TEST_cache_index(std::string name,
                                    std::shared_ptr<tensor_store::HNSWIndex> index,
                                    std::vector<std::string> keys) const {
  std::unique_lock hold(shared_->cache_mutex);
  // Replaces an earlier entry under the name. The keys must be in the order of the index's nodes,
  // since a hit is turned into a key by its node number.
  shared_->cache[std::move(name)] = CachedIndex{std::move(index), std::move(keys)};
}

bool VectorEngine::TEST_has_cached_index(std::string_view name) const {
  std::shared_lock hold(shared_->cache_mutex);
  return shared_->cache.contains(std::string(name));
}

}  // namespace quorvel::vector_engine

#include "tensor_store/slabs/slab_router.hpp"

#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "platform/logging.hpp"
#include "tensor_store/durability/wal.hpp"
#include "tensor_store/slabs/blob_log.hpp"
#include "tensor_store/slabs/embedding_slab.hpp"
#include "tensor_store/slabs/entity_index.hpp"
#include "tensor_store/slabs/graph_tensor.hpp"
#include "tensor_store/slabs/relational_slab.hpp"
#include "tensor_store/slabs/vector_column.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr std::string_view kTarget = "tensor_store::slab_router";
constexpr std::string_view kEmbeddingPrefix = "emb:";
constexpr std::string_view kCachePrefix = "_cache:";
constexpr std::string_view kGraphOrTablePrefixes[] = {"node:", "edge:", "table:"};
constexpr std::string_view kEmbeddingField = "_embedding";
// The field in which the vector engine keeps a plain embedding's vector.
constexpr std::string_view kVectorField = "vector";

constexpr const char* kFailedToLogPut = "Failed to log put: {}";
constexpr const char* kFailedToLogEmbedding = "Failed to log embedding: {}";
constexpr const char* kFailedToLogDelete = "Failed to log delete: {}";
constexpr const char* kFailedToLogEmbeddingDelete = "Failed to log embedding delete: {}";
constexpr const char* kFailedToLogEntityRemove = "Failed to log entity remove: {}";

// Appends one entry and syncs as the log's policy says; a failure is reported in the
// router's words, `failure` naming what was being logged.
platform::Result<void, SlabRouterError> append_entry(TensorWal& wal, const WalEntry& entry,
                                                     const char* failure) {
  auto appended = wal.write_entry_no_sync(entry);
  if (appended) appended = wal.sync_if_due();
  if (!appended) {
    return platform::fail(
        SlabRouterError(SlabRouterError::Kind::Wal,
                        fmt::format(fmt::runtime(failure), appended.error().message())));
  }
  return {};
}

bool has_dense_embedding(const TensorData& record) {
  const TensorValue* value = record.get(kEmbeddingField);
  return value != nullptr && value->as_vector() != nullptr;
}

SlabRouterError not_found(std::string_view key) {
  return SlabRouterError(SlabRouterError::Kind::NotFound, std::string(key));
}

// Whether some key of the family beginning with `family_prefix` can begin with `prefix`.
bool may_hold(std::string_view prefix, std::string_view family_prefix) {
  return prefix.starts_with(family_prefix) || family_prefix.starts_with(prefix);
}

// Whether `slabs` holds `key`, whose family is `family`.
bool holds(const SlabSet& slabs, KeyFamily family, std::string_view key) {
  switch (family) {
    case KeyFamily::Embedding:
      return slabs.entity_index->get(key).has_value() || slabs.metadata->contains(key);
    case KeyFamily::Cache:
      return slabs.cache->contains(key);
    case KeyFamily::GraphOrTable:
    case KeyFamily::Other:
      return slabs.metadata->contains(key);
  }
  return false;
}

// The column is built from the metadata slab by its first reader.
std::unique_ptr<VectorColumn> empty_vector_column() {
  return std::make_unique<VectorColumn>(std::string(kEmbeddingPrefix), std::string(kVectorField));
}

// The embedding slab is sized for this many vectors up front.
constexpr std::uint64_t kExpectedEmbeddings = 1000;

// What the cache ring is told a record costs to keep.
constexpr double kCacheCost = 1.0;
constexpr std::uint64_t kCacheBytesPerField = 100;

}  // namespace

std::string SlabRouterError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("not found: {}", detail_);
    case Kind::Embedding:
      return fmt::format("embedding error: {}", detail_);
    case Kind::Graph:
      return fmt::format("graph error: {}", detail_);
    case Kind::Relational:
      return fmt::format("relational error: {}", detail_);
    case Kind::Wal:
      return fmt::format("WAL error: {}", detail_);
  }
  return detail_;
}

KeyFamily key_family(std::string_view key) {
  if (key.starts_with(kEmbeddingPrefix)) return KeyFamily::Embedding;
  for (std::string_view prefix : kGraphOrTablePrefixes) {
    if (key.starts_with(prefix)) return KeyFamily::GraphOrTable;
  }
  if (key.starts_with(kCachePrefix)) return KeyFamily::Cache;
  return KeyFamily::Other;
}

std::span<const std::string_view> shared_family_prefixes() {
  static constexpr std::string_view kPrefixes[] = {kEmbeddingPrefix, kCachePrefix};
  return kPrefixes;
}

bool is_graph_key(std::string_view key) {
  return key.starts_with("node:") || key.starts_with("edge:");
}

SlabRouter::SlabRouter() : SlabRouter(SlabRouterConfig{}) {}

SlabSet::SlabSet() = default;
SlabSet::SlabSet(SlabSet&&) noexcept = default;
SlabSet& SlabSet::operator=(SlabSet&&) noexcept = default;
SlabSet::~SlabSet() = default;

SlabSet SlabSet::empty(const SlabRouterConfig& config, platform::Env& env) {
  SlabSet slabs;
  slabs.entity_index = std::make_unique<EntityIndex>(config.max_entities);
  slabs.embeddings = std::make_unique<EmbeddingSlab>(config.embedding_dim, kExpectedEmbeddings);
  slabs.graph.reset(
      new GraphTensor(GraphTensor::with_merge_threshold(config.graph_merge_threshold)));
  slabs.relational = std::make_unique<RelationalSlab>();
  slabs.metadata = std::make_unique<MetadataSlab>();
  slabs.cache =
      std::make_unique<CacheRing<TensorData>>(config.cache_capacity, config.eviction_strategy, env);
  slabs.blobs = std::make_unique<BlobLog>(config.blob_segment_size);
  slabs.vectors = empty_vector_column();
  return slabs;
}

SlabRouter::SlabRouter(const SlabRouterConfig& config, platform::Env& env)
    : SlabRouter(config, SlabSet::empty(config, env), env) {}

SlabRouter::SlabRouter(const SlabRouterConfig& config, SlabSet slabs, platform::Env& env)
    : config_(config), env_(env) {
  if (!slabs.vectors) slabs.vectors = empty_vector_column();
  slabs_ = std::make_shared<const SlabSet>(std::move(slabs));
}

void SlabRouter::replace_slabs(SlabRouter&& source) {
  std::shared_ptr<const SlabSet> incoming;
  {
    std::unique_lock lock(source.slabs_mutex_);
    incoming.swap(source.slabs_);
  }
  {
    std::unique_lock lock(slabs_mutex_);
    slabs_.swap(incoming);
  }
  graph_writes_.fetch_add(1, std::memory_order_acq_rel);
  // `incoming` now holds the replaced set: it is freed here, outside the lock, or by the last
  // operation still working on it.
}

SlabRouter::~SlabRouter() = default;

SlabRouter::Result<void> SlabRouter::put(std::string_view key, TensorData record) {
  const std::shared_ptr<const SlabSet> slabs = pin();
  platform::log::Span span("put", kTarget, {{"key", key}});
  switch (key_family(key)) {
    case KeyFamily::Embedding: {
      // One writer over the entity index, the embedding slab, the column and the record, so
      // that a put and a remove of one key never interleave: the key then lives in all of
      // them or in none, and the column never keeps a vector the slab has replaced.
      VectorColumn::Writer column = slabs->vectors->write();
      auto id = slabs->entity_index->try_get_or_create(key);
      if (!id) {
        return platform::fail(
            SlabRouterError(SlabRouterError::Kind::Embedding, id.error().message()));
      }
      // A vector of the wrong length stays out of the slab; the record keeps it.
      if (const TensorValue* value = record.get(kEmbeddingField)) {
        if (const std::vector<float>* vector = value->as_vector())
          (void)slabs->embeddings->set(*id, *vector);
      }
      column.set(key, record);
      slabs->metadata->set(key, std::move(record));
      return {};
    }
    case KeyFamily::Cache: {
      const std::uint64_t size = kCacheBytesPerField * record.size();
      slabs->cache->put(key, std::move(record), kCacheCost, size);
      return {};
    }
    case KeyFamily::GraphOrTable:
    case KeyFamily::Other:
      slabs->metadata->set(key, std::move(record));
      if (is_graph_key(key)) graph_writes_.fetch_add(1, std::memory_order_acq_rel);
      return {};
  }
  return {};
}

SlabRouter::Result<TensorData> SlabRouter::get(std::string_view key) const {
  const std::shared_ptr<const SlabSet> slabs = pin();
  platform::log::Span span("get", kTarget, {{"key", key}});
  std::optional<TensorData> record;
  switch (key_family(key)) {
    case KeyFamily::Embedding:
      if (auto id = slabs->entity_index->get(key)) {
        if (auto vector = slabs->embeddings->get(*id)) {
          TensorData overlaid = slabs->metadata->get(key).value_or(TensorData());
          overlaid.set(kEmbeddingField, TensorValue::of_vector(std::move(*vector)));
          return overlaid;
        }
      }
      record = slabs->metadata->get(key);
      break;
    case KeyFamily::Cache:
      record = slabs->cache->get(key);
      break;
    case KeyFamily::GraphOrTable:
    case KeyFamily::Other:
      record = slabs->metadata->get(key);
      break;
  }
  if (!record) return platform::fail(not_found(key));
  return std::move(*record);
}

bool SlabRouter::exists(std::string_view key) const { return holds(*pin(), key_family(key), key); }

bool SlabRouter::read(std::string_view key, absl::FunctionRef<void(const TensorData&)> read) const {
  const KeyFamily family = key_family(key);
  if (family == KeyFamily::Embedding || family == KeyFamily::Cache) {
    auto record = get(key);
    if (!record) return false;
    read(*record);
    return true;
  }
  return pin()->metadata->read(key, read);
}

SlabRouter::Result<void> SlabRouter::update(std::string_view key,
                                            absl::FunctionRef<void(TensorData&)> change) {
  const KeyFamily family = key_family(key);
  if (family == KeyFamily::Embedding || family == KeyFamily::Cache) {
    TensorData record = get(key).value_or(TensorData());
    change(record);
    return put(key, std::move(record));
  }
  pin()->metadata->update(key, change);
  if (is_graph_key(key)) graph_writes_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

SlabRouter::Result<void> SlabRouter::remove(std::string_view key) {
  const std::shared_ptr<const SlabSet> slabs = pin();
  const KeyFamily family = key_family(key);
  if (family == KeyFamily::Embedding) {
    // Under the writer that puts take, as there.
    VectorColumn::Writer column = slabs->vectors->write();
    if (!holds(*slabs, family, key)) return platform::fail(not_found(key));
    if (auto id = slabs->entity_index->get(key)) slabs->embeddings->remove(*id);
    slabs->entity_index->remove(key);
    column.remove(key);
    slabs->metadata->remove(key);
    return {};
  }
  if (!holds(*slabs, family, key)) return platform::fail(not_found(key));
  if (family == KeyFamily::Cache) {
    slabs->cache->remove(key);
    return {};
  }
  slabs->metadata->remove(key);
  if (is_graph_key(key)) graph_writes_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

std::unique_ptr<TensorWal> SlabRouter::attach_wal(std::unique_ptr<TensorWal> wal) {
  std::lock_guard lock(wal_mutex_);
  std::swap(wal_, wal);
  return wal;
}

bool SlabRouter::has_wal() const {
  std::lock_guard lock(wal_mutex_);
  return wal_ != nullptr;
}

// The change is applied while the log's mutex is still held, so the log lists concurrent
// durable changes in the order they reached the slabs, and replaying it rebuilds this store.
// The whole record is logged under its key, embedding keys included, because an entity id
// and a vector alone could not be replayed into a record.
SlabRouter::Result<void> SlabRouter::put_durable(std::string_view key, TensorData record) {
  const std::shared_ptr<const SlabSet> slabs = pin();
  if (key_family(key) == KeyFamily::Cache) return put(key, std::move(record));
  std::lock_guard lock(wal_mutex_);
  if (!wal_) return put(key, std::move(record));
  // A new embedding key must receive its entity id before anything is logged, so that a
  // full index refuses the put without a trace in the log.
  bool created_id = false;
  if (key_family(key) == KeyFamily::Embedding && !slabs->entity_index->get(key)) {
    auto id = slabs->entity_index->try_get_or_create(key);
    if (!id)
      return platform::fail(
          SlabRouterError(SlabRouterError::Kind::Embedding, id.error().message()));
    created_id = true;
  }
  const TensorWal::Mark mark = wal_->mark();
  const auto failure = has_dense_embedding(record) ? kFailedToLogEmbedding : kFailedToLogPut;
  if (auto logged = append_entry(*wal_, WalPut{std::string(key), record}, failure); !logged) {
    wal_->roll_back(mark);
    // An id left behind would make the key exist without a record.
    if (created_id) slabs->entity_index->remove(key);
    return logged;
  }
  return put(key, std::move(record));
}

SlabRouter::Result<void> SlabRouter::remove_durable(std::string_view key) {
  const std::shared_ptr<const SlabSet> slabs = pin();
  if (key_family(key) == KeyFamily::Cache) return remove(key);
  std::lock_guard lock(wal_mutex_);
  if (!wal_) return remove(key);
  const TensorWal::Mark mark = wal_->mark();
  Result<void> logged;
  if (auto id = slabs->entity_index->get(key)) {
    logged = append_entry(*wal_, WalEntry(std::in_place_index<3>, WalEmbeddingDelete{*id}),
                          kFailedToLogEmbeddingDelete);
    if (logged)
      logged = append_entry(*wal_, WalEntityRemove{std::string(key)}, kFailedToLogEntityRemove);
  }
  if (logged) logged = append_entry(*wal_, WalDelete{std::string(key)}, kFailedToLogDelete);
  if (!logged) {
    // A delete that is not applied leaves no entry behind, or a replay would apply it.
    wal_->roll_back(mark);
    return logged;
  }
  return remove(key);
}

// Only the metadata slab can hold keys of every family; the entity index and the cache ring
// are asked only when the prefix can match their family, which keeps the scan of any other
// prefix off the ring's slots and the index's key list.
std::vector<std::string> SlabRouter::scan(std::string_view prefix) const {
  const std::shared_ptr<const SlabSet> slabs = pin();
  std::vector<std::string> keys = slabs->metadata->scan_keys(prefix);
  std::vector<std::string> extra;
  if (may_hold(prefix, kEmbeddingPrefix)) {
    for (auto& [key, id] : slabs->entity_index->scan_prefix(prefix))
      extra.push_back(std::move(key));
  }
  if (may_hold(prefix, kCachePrefix)) {
    for (std::string& key : slabs->cache->scan_prefix(prefix)) extra.push_back(std::move(key));
  }
  if (extra.empty()) return keys;
  absl::flat_hash_set<std::string> seen(keys.begin(), keys.end());
  for (std::string& key : extra) {
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

std::uint64_t SlabRouter::len() const {
  const std::shared_ptr<const SlabSet> slabs = pin();
  return slabs->metadata->len() + slabs->cache->len();
}

std::uint64_t SlabRouter::evict_cache(std::uint64_t n) { return pin()->cache->evict(n); }

void SlabRouter::clear() {
  const std::shared_ptr<const SlabSet> slabs = pin();
  slabs->entity_index->clear();
  slabs->embeddings->clear();
  slabs->graph->clear();
  slabs->relational->clear();
  slabs->cache->clear();
  slabs->blobs->clear();
  VectorColumn::Writer column = slabs->vectors->write();
  column.clear();
  slabs->metadata->clear();
  graph_writes_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace quorvel::tensor_store

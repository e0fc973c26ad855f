#include "tensor_store/slabs/slab_router.hpp"

#include <utility>

#include <absl/cleanup/cleanup.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "platform/logging.hpp"
#include "tensor_store/slabs/blob_log.hpp"
#include "tensor_store/slabs/change_log.hpp"
#include "tensor_store/slabs/embedding_slab.hpp"
#include "tensor_store/slabs/entity_index.hpp"
#include "tensor_store/slabs/graph_tensor.hpp"
#include "tensor_store/slabs/relational_slab.hpp"
#include "tensor_store/slabs/vector_column.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr std::string_view kTarget = "tensor_store::slab_router";
constexpr std::string_view kEmbeddingPrefix = family_prefix(KeyFamily::Embedding);
constexpr std::string_view kCachePrefix = family_prefix(KeyFamily::Cache);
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
platform::Result<void, SlabRouterError> append_entry(ChangeLog& wal, LoggedChange change,
                                                     const char* failure) {
  if (auto appended = wal.append_change(std::move(change)); !appended) {
    return platform::fail(SlabRouterError(SlabRouterError::Kind::Wal,
                                          fmt::format(fmt::runtime(failure), appended.error())));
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

// Whether `slabs` holds `key`, kept as `placement` says.
bool holds(const SlabSet& slabs, Placement placement, std::string_view key) {
  switch (placement) {
    case Placement::Embedding:
      return slabs.entity_index->get(key).has_value() || slabs.metadata->contains(key);
    case Placement::CacheRing:
      return slabs.cache->contains(key);
    case Placement::Metadata:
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

std::span<const std::string_view> shared_family_prefixes() {
  static const std::vector<std::string_view> kPrefixes = [] {
    std::vector<std::string_view> prefixes;
    for (const KeyFamilyInfo& family : kKeyFamilies) {
      if (family.placement != Placement::Metadata) prefixes.push_back(family.prefix);
    }
    return prefixes;
  }();
  return kPrefixes;
}

void SlabRouter::begin_change_of_every_family() {
  for (ChangeCount& count : changes_) count.begun.fetch_add(1, std::memory_order_acq_rel);
}

void SlabRouter::count_change_of_every_family() {
  for (ChangeCount& count : changes_) count.value.fetch_add(1, std::memory_order_acq_rel);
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
    platform::WriterLock lock(source.slabs_mutex_);
    incoming.swap(source.slabs_);
  }
  begin_change_of_every_family();
  {
    platform::WriterLock lock(slabs_mutex_);
    slabs_.swap(incoming);
  }
  count_change_of_every_family();
  // `incoming` now holds the replaced set: it is freed here, outside the lock, or by the last
  // operation still working on it.
}

SlabRouter::~SlabRouter() = default;

SlabRouter::Result<void> SlabRouter::put(std::string_view key, TensorData record) {
  const std::shared_ptr<const SlabSet> slabs = pin();
  platform::log::Span span("put", kTarget, {{"key", key}});
  const KeyFamily family = key_family(key);
  switch (family_info(family).placement) {
    case Placement::Embedding: {
      // One writer over the entity index, the embedding slab, the column and the record, so
      // that a put and a remove of one key never interleave: the key then lives in all of
      // them or in none, and the column never keeps a vector the slab has replaced.
      VectorColumn::Writer column = slabs->vectors->write();
      auto id = slabs->entity_index->try_get_or_create(key);
      if (!id) {
        return platform::fail(
            SlabRouterError(SlabRouterError::Kind::Embedding, id.error().message()));
      }
      const CountedChange counted(*this, family);
      // A vector of the wrong length stays out of the slab; the record keeps it.
      if (const TensorValue* value = record.get(kEmbeddingField)) {
        if (const std::vector<float>* vector = value->as_vector())
          (void)slabs->embeddings->set(*id, *vector);
      }
      column.set(key, record);
      slabs->metadata->set(key, std::move(record));
      break;
    }
    case Placement::CacheRing: {
      const CountedChange counted(*this, family);
      const std::uint64_t size = kCacheBytesPerField * record.size();
      slabs->cache->put(key, std::move(record), kCacheCost, size);
      break;
    }
    case Placement::Metadata: {
      const CountedChange counted(*this, family);
      slabs->metadata->set(key, std::move(record));
      break;
    }
  }
  return {};
}

SlabRouter::Result<TensorData> SlabRouter::get(std::string_view key) const {
  const std::shared_ptr<const SlabSet> slabs = pin();
  platform::log::Span span("get", kTarget, {{"key", key}});
  std::optional<TensorData> record;
  switch (placement_of(key)) {
    case Placement::Embedding:
      if (auto id = slabs->entity_index->get(key)) {
        if (auto vector = slabs->embeddings->get(*id)) {
          TensorData overlaid = slabs->metadata->get(key).value_or(TensorData());
          overlaid.set(kEmbeddingField, TensorValue::of_vector(std::move(*vector)));
          return overlaid;
        }
      }
      record = slabs->metadata->get(key);
      break;
    case Placement::CacheRing:
      record = slabs->cache->get(key);
      break;
    case Placement::Metadata:
      record = slabs->metadata->get(key);
      break;
  }
  if (!record) return platform::fail(not_found(key));
  return std::move(*record);
}

bool SlabRouter::exists(std::string_view key) const {
  return holds(*pin(), placement_of(key), key);
}

bool SlabRouter::read(std::string_view key, absl::FunctionRef<void(const TensorData&)> read) const {
  if (placement_of(key) != Placement::Metadata) {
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
  if (family_info(family).placement != Placement::Metadata) {
    TensorData record = get(key).value_or(TensorData());
    change(record);
    return put(key, std::move(record));
  }
  const CountedChange counted(*this, family);
  pin()->metadata->update(key, change);
  return {};
}

void SlabRouter::prefetch(std::span<const std::string_view> keys) const {
  for (std::string_view key : keys) {
    if (placement_of(key) != Placement::Metadata) return;
  }
  pin()->metadata->prefetch(keys);
}

SlabRouter::Result<void> SlabRouter::update_each(
    std::span<const std::string_view> keys,
    absl::FunctionRef<void(std::size_t, TensorData&)> change) {
  bool in_metadata_alone = true;
  for (std::string_view key : keys) {
    if (placement_of(key) != Placement::Metadata) in_metadata_alone = false;
  }
  if (!in_metadata_alone) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      QUORVEL_RETURN_IF_ERROR(update(keys[i], [&](TensorData& record) { change(i, record); }));
    }
    return {};
  }
  for (std::string_view key : keys) begin_change(key_family(key));
  const absl::Cleanup counted = [&] {
    for (std::string_view key : keys) count_change(key_family(key));
  };
  pin()->metadata->update_each(keys, change);
  return {};
}

SlabRouter::Result<void> SlabRouter::remove(std::string_view key) {
  const std::shared_ptr<const SlabSet> slabs = pin();
  const KeyFamily family = key_family(key);
  const Placement placement = family_info(family).placement;
  if (placement == Placement::Embedding) {
    // Under the writer that puts take, as there.
    VectorColumn::Writer column = slabs->vectors->write();
    if (!holds(*slabs, placement, key)) return platform::fail(not_found(key));
    const CountedChange counted(*this, family);
    if (auto id = slabs->entity_index->get(key)) slabs->embeddings->remove(*id);
    slabs->entity_index->remove(key);
    column.remove(key);
    slabs->metadata->remove(key);
  } else {
    if (!holds(*slabs, placement, key)) return platform::fail(not_found(key));
    const CountedChange counted(*this, family);
    if (placement == Placement::CacheRing) {
      slabs->cache->remove(key);
    } else {
      slabs->metadata->remove(key);
    }
  }
  return {};
}

std::unique_ptr<ChangeLog> SlabRouter::attach_wal(std::unique_ptr<ChangeLog> wal) {
  platform::MutexLock lock(wal_mutex_);
  std::swap(wal_, wal);
  return wal;
}

bool SlabRouter::has_wal() const {
  platform::MutexLock lock(wal_mutex_);
  return wal_ != nullptr;
}

// The change is applied while the log's mutex is still held, so the log lists concurrent
// durable changes in the order they reached the slabs, and replaying it rebuilds this store.
// The whole record is logged under its key, embedding keys included, because an entity id
// and a vector alone could not be replayed into a record.
SlabRouter::Result<void> SlabRouter::put_durable(std::string_view key, TensorData record) {
  const std::shared_ptr<const SlabSet> slabs = pin();
  if (placement_of(key) == Placement::CacheRing) return put(key, std::move(record));
  platform::MutexLock lock(wal_mutex_);
  if (!wal_) return put(key, std::move(record));
  // A new embedding key must receive its entity id before anything is logged, so that a
  // full index refuses the put without a trace in the log.
  bool created_id = false;
  if (placement_of(key) == Placement::Embedding && !slabs->entity_index->get(key)) {
    auto id = slabs->entity_index->try_get_or_create(key);
    if (!id)
      return platform::fail(
          SlabRouterError(SlabRouterError::Kind::Embedding, id.error().message()));
    created_id = true;
  }
  const ChangeLog::Mark mark = wal_->mark();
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
  if (placement_of(key) == Placement::CacheRing) return remove(key);
  platform::MutexLock lock(wal_mutex_);
  if (!wal_) return remove(key);
  const ChangeLog::Mark mark = wal_->mark();
  Result<void> logged;
  if (auto id = slabs->entity_index->get(key)) {
    logged = append_entry(*wal_, WalEmbeddingDelete{*id}, kFailedToLogEmbeddingDelete);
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
  begin_change_of_every_family();
  slabs->entity_index->clear();
  slabs->embeddings->clear();
  slabs->graph->clear();
  slabs->relational->clear();
  slabs->cache->clear();
  slabs->blobs->clear();
  VectorColumn::Writer column = slabs->vectors->write();
  column.clear();
  slabs->metadata->clear();
  count_change_of_every_family();
}

}  // namespace quorvel::tensor_store

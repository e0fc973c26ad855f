#include "tensor_store/slab_router.hpp"

#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "platform/logging.hpp"
#include "tensor_store/wal.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr std::string_view kTarget = "tensor_store::slab_router";
constexpr std::string_view kEmbeddingPrefix = "emb:";
constexpr std::string_view kCachePrefix = "_cache:";
constexpr std::string_view kGraphOrTablePrefixes[] = {"node:", "edge:", "table:"};
constexpr std::string_view kEmbeddingField = "_embedding";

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

SlabRouter::SlabRouter() : SlabRouter(SlabRouterConfig{}) {}

SlabRouter::SlabRouter(const SlabRouterConfig& config) : config_(config) {}

SlabRouter::~SlabRouter() = default;

SlabRouter::Result<void> SlabRouter::put(std::string_view key, TensorData record) {
  platform::log::Span span("put", kTarget, {{"key", key}});
  metadata_.set(key, std::move(record));
  return {};
}

SlabRouter::Result<TensorData> SlabRouter::get(std::string_view key) const {
  platform::log::Span span("get", kTarget, {{"key", key}});
  std::optional<TensorData> record = metadata_.get(key);
  if (!record)
    return platform::fail(SlabRouterError(SlabRouterError::Kind::NotFound, std::string(key)));
  return std::move(*record);
}

bool SlabRouter::exists(std::string_view key) const { return metadata_.contains(key); }

SlabRouter::Result<void> SlabRouter::remove(std::string_view key) {
  if (!metadata_.remove(key)) {
    return platform::fail(SlabRouterError(SlabRouterError::Kind::NotFound, std::string(key)));
  }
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
  if (key_family(key) == KeyFamily::Cache) return put(key, std::move(record));
  std::lock_guard lock(wal_mutex_);
  if (!wal_) return put(key, std::move(record));
  const TensorWal::Mark mark = wal_->mark();
  const auto failure = has_dense_embedding(record) ? kFailedToLogEmbedding : kFailedToLogPut;
  if (auto logged = append_entry(*wal_, WalPut{std::string(key), record}, failure); !logged) {
    wal_->roll_back(mark);
    return logged;
  }
  return put(key, std::move(record));
}

SlabRouter::Result<void> SlabRouter::remove_durable(std::string_view key) {
  if (key_family(key) == KeyFamily::Cache) return remove(key);
  std::lock_guard lock(wal_mutex_);
  if (!wal_) return remove(key);
  const TensorWal::Mark mark = wal_->mark();
  auto logged = append_entry(*wal_, WalDelete{std::string(key)}, kFailedToLogDelete);
  if (!logged) {
    // A delete that is not applied leaves no entry behind, or a replay would apply it.
    wal_->roll_back(mark);
    return logged;
  }
  return remove(key);
}

std::vector<std::string> SlabRouter::scan(std::string_view prefix) const {
  return metadata_.scan_keys(prefix);
}

std::uint64_t SlabRouter::len() const { return metadata_.len(); }

std::uint64_t SlabRouter::evict_cache(std::uint64_t) { return 0; }

void SlabRouter::clear() { metadata_.clear(); }

}  // namespace quorvel::tensor_store

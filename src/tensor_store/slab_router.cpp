#include "tensor_store/slab_router.hpp"

#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "platform/logging.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr std::string_view kTarget = "tensor_store::slab_router";
constexpr std::string_view kEmbeddingPrefix = "emb:";
constexpr std::string_view kCachePrefix = "_cache:";
constexpr std::string_view kGraphOrTablePrefixes[] = {"node:", "edge:", "table:"};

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

SlabRouter::Result<void> SlabRouter::put_durable(std::string_view key, TensorData record) {
  return put(key, std::move(record));
}

SlabRouter::Result<void> SlabRouter::remove_durable(std::string_view key) { return remove(key); }

std::vector<std::string> SlabRouter::scan(std::string_view prefix) const {
  return metadata_.scan_keys(prefix);
}

std::uint64_t SlabRouter::len() const { return metadata_.len(); }

std::uint64_t SlabRouter::evict_cache(std::uint64_t) { return 0; }

void SlabRouter::clear() { metadata_.clear(); }

}  // namespace quorvel::tensor_store

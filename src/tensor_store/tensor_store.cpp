/*
 * Forwards store operations to the shared router, with an optional filter and access counting in
 * front. Single-key reads ask the filter first and count only if it lets the key through; writes
 * that may create a record add the key to the filter before the router sees it. Scans, sizes,
 * eviction and clearing go straight to the router.
 */
#include "tensor_store/tensor_store.hpp"

#include <utility>

#include <fmt/format.h>

namespace quorvel::tensor_store {
namespace {

platform::Result<void, TensorStoreError> from_router(
    platform::Result<void, SlabRouterError> result) {
  if (!result) return platform::fail(TensorStoreError::from_router(result.error()));
  return {};
}

}  // namespace

TensorStoreError TensorStoreError::from_router(const SlabRouterError& error) {
  return {error.kind() == SlabRouterError::Kind::NotFound ? Kind::NotFound : Kind::Failed,
          error.message()};
}

std::string SnapshotError::message() const {
  if (kind_ == Kind::Io) return fmt::format("I/O error: {}", detail_);
  return fmt::format("Serialization error: {}", detail_);
}

// The kind does not show in the text: a router graph error "g" reads "Key not found: graph error:
// g", so callers must test kind() to tell failures apart.
std::string TensorStoreError::message() const { return fmt::format("Key not found: {}", detail_); }

TensorStore::TensorStore() : router_(std::make_shared<SlabRouter>()) {}

TensorStore::TensorStore(platform::Env& env)
    : router_(std::make_shared<SlabRouter>(SlabRouterConfig{}, env)) {}

TensorStore::TensorStore(std::shared_ptr<SlabRouter> router) : router_(std::move(router)) {}

// Keys already stored are not added to the filter, so this handle may report them absent until
// they are written through it. A null filter turns filtering off.
TensorStore TensorStore::with_bloom_filter(std::shared_ptr<BloomFilter> filter) const {
  TensorStore copy = *this;
  copy.bloom_filter_ = std::move(filter);
  return copy;
}

TensorStore TensorStore::with_instrumentation(
    std::shared_ptr<AccessInstrumentation> instrumentation) const {
  TensorStore copy = *this;
  copy.instrumentation_ = std::move(instrumentation);
  return copy;
}

TensorStore::Result<void> TensorStore::put(std::string_view key, TensorData record) {
  // Added before the store changes, so a reader sharing the filter cannot find a stored key ruled
  // out. If the put fails the key stays in the filter, which costs only a needless lookup.
  if (bloom_filter_) bloom_filter_->add(key);
  record_write(key);
  return from_router(router_->put(key, std::move(record)));
}

TensorStore::Result<void> TensorStore::put_durable(std::string_view key, TensorData record) {
  if (bloom_filter_) bloom_filter_->add(key);
  record_write(key);
  return from_router(router_->put_durable(key, std::move(record)));
}

TensorStore::Result<TensorData> TensorStore::get(std::string_view key) const {
  if (filtered_out(key)) return platform::fail(TensorStoreError::not_found(std::string(key)));
  record_read(key);
  auto record = router_->get(key);
  // Built from the key itself, so it reads "Key not found: node:2", without the second "not
  // found:" that a failed remove carries.
  if (!record) return platform::fail(TensorStoreError::not_found(std::string(key)));
  return std::move(*record);
}

bool TensorStore::read(std::string_view key,
                       absl::FunctionRef<void(const TensorData&)> read) const {
  if (filtered_out(key)) return false;
  record_read(key);
  return router_->read(key, read);
}

TensorStore::Result<void> TensorStore::update(std::string_view key,
                                              absl::FunctionRef<void(TensorData&)> change) {
  // An update of an absent key creates its record, so the filter must learn the key as for a put.
  if (bloom_filter_) bloom_filter_->add(key);
  record_write(key);
  return from_router(router_->update(key, change));
}

TensorStore::Result<void> TensorStore::update_each(
    std::span<const std::string_view> keys,
    absl::FunctionRef<void(std::size_t, TensorData&)> change) {
  // All keys are added and counted before the router starts, so those after a failure stay counted
  // though unchanged.
  for (std::string_view key : keys) {
    if (bloom_filter_) bloom_filter_->add(key);
    record_write(key);
  }
  return from_router(router_->update_each(keys, change));
}

bool TensorStore::exists(std::string_view key) const {
  if (filtered_out(key)) return false;
  record_read(key);
  return router_->exists(key);
}

// The key stays in the filter, whose bits other keys may share; later reads of it reach the router
// and miss there. An absent key still counts as a write.
TensorStore::Result<void> TensorStore::remove(std::string_view key) {
  record_write(key);
  return from_router(router_->remove(key));
}

TensorStore::Result<void> TensorStore::remove_durable(std::string_view key) {
  record_write(key);
  return from_router(router_->remove_durable(key));
}

std::vector<std::string> TensorStore::scan(std::string_view prefix) const {
  return router_->scan(prefix);
}

std::uint64_t TensorStore::scan_count(std::string_view prefix) const {
  // Builds the whole key list just to count it, so it costs as much as a scan.
  return router_->scan(prefix).size();
}

std::uint64_t TensorStore::len() const { return router_->len(); }

std::uint64_t TensorStore::evict_cache(std::uint64_t n) { return router_->evict_cache(n); }

void TensorStore::clear() { router_->clear(); }

}  // namespace quorvel::tensor_store

/*
 * Runs the artifact operations of a blob store over one shared `TensorStore` handle. An operation
 * takes the recursive mutex that lives in the garbage collector, then leaves the record work to
 * the writer, the reader or the free functions of records and integrity. Lookups by tag, content
 * type or link try index keys first and fall back to reading artifact records. The fallback
 * methods take the lock again while the caller holds it, so the mutex has to stay recursive.
 * `create` validates the configuration before the constructor wires up the collector and, when an
 * interval is set, its thread.
 */
#include "tensor_blob/blob_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "platform/crypto/uuid.hpp"
#include "tensor_blob/integrity.hpp"
#include "tensor_blob/records.hpp"

namespace quorvel::tensor_blob {

using tensor_store::TensorStore;

BlobResult<std::shared_ptr<BlobStore>> BlobStore::create(TensorStore store, BlobConfig config) {
  if (config.chunk_size == 0)
    return platform::fail(BlobError::invalid_config("chunk size must be at least 1"));
  // The constructor is private, so `std::make_shared` cannot reach it and the object is built with
  // plain `new`.
  return std::shared_ptr<BlobStore>(new BlobStore(std::move(store), std::move(config)));
}

// The collector is filled in completely before the thread starts, because the thread may read its
// fields from then on.
BlobStore::BlobStore(TensorStore store, BlobConfig config)
    : store_(std::move(store)),
      config_(std::move(config)),
      collector_(std::make_shared<GarbageCollector>()) {
  collector_->store = store_;
  collector_->batch_size = config_.gc_batch_size;
  collector_->min_age_secs = config_.gc_min_age_secs;
  if (config_.gc_interval) {
    // The task keeps its own share of the collector and ends when the store asks it to.
    collector_task_ = std::jthread(
        [collector = collector_, interval = *config_.gc_interval](std::stop_token stop) {
          // This mutex is local to the task and guards no data; `wait_for` needs a lock to sleep
          // on. The store's own lock is therefore free between runs.
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock sleeping(mutex);
          while (true) {
            // The predicate is always false, so a spurious wakeup goes back to sleep and only the
            // timeout or a stop request ends the wait. The first collection comes one whole
            // interval after construction.
            wake.wait_for(sleeping, stop, interval, [] { return false; });
            // A stop request also ends the wait, so it must be told apart from a timeout before
            // another run begins.
            if (stop.stop_requested()) return;
            (void)collector->collect();
          }
        });
  }
}

// Members are destroyed in reverse order of declaration, so the thread is stopped and joined
// before the collector, the configuration and the store handle go.
BlobStore::~BlobStore() = default;

std::unique_lock<std::recursive_mutex> BlobStore::lock() const {
  return std::unique_lock<std::recursive_mutex>(collector_->lock);
}

BlobResult<std::string> BlobStore::put(std::string_view filename,
                                       std::span<const std::uint8_t> data, PutOptions options) {
  // Both refusals come before the lock and before the writer exists, so refused data leaves no
  // record behind.
  if (data.empty()) return platform::fail(BlobError::empty_data());
  // The limit is inclusive: with a maximum of 5, five bytes pass and six are refused.
  if (config_.max_artifact_size && data.size() > *config_.max_artifact_size) {
    return platform::fail(BlobError::invalid_config(
        fmt::format("data size {} exceeds max {}", data.size(), *config_.max_artifact_size)));
  }
  auto guard = lock();
  BlobWriter writer(store_, platform::uuid_v4(), std::string(filename), config_.chunk_size,
                    std::move(options), config_.default_content_type);
  // A failed write returns here and `finish` is never called.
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
  QUORVEL_ASSIGN_OR_RETURN(tensor_store::TensorData record, read_artifact(store_, id));
  return metadata_view(record);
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
  QUORVEL_ASSIGN_OR_RETURN(tensor_store::TensorData record, read_artifact(store_, id));
  // An artifact without a link list answers an empty vector; only a failed read of the record is
  // an error.
  return get_pointers(record, field::kLinkedTo).value_or(std::vector<std::string>{});
}

BlobResult<std::optional<std::string>> BlobStore::get_meta(std::string_view id,
                                                           std::string_view key) const {
  auto guard = lock();
  QUORVEL_ASSIGN_OR_RETURN(tensor_store::TensorData record, read_artifact(store_, id));
  // An absent field and one that is not a text both come back as an empty optional, so callers
  // cannot tell them apart.
  return get_string(record, std::string(kCustomFieldPrefix) + std::string(key));
}

BlobResult<void> BlobStore::set_meta(std::string_view id, std::string_view key, std::string value) {
  auto guard = lock();
  return update_artifact_field(store_, id, std::string(kCustomFieldPrefix) + std::string(key),
                               string_value(std::move(value)));
}

BlobResult<void> BlobStore::remove(std::string_view id) {
  auto guard = lock();
  return delete_artifact(store_, id);
}

BlobResult<bool> BlobStore::verify(std::string_view id) const {
  auto guard = lock();
  return verify_artifact(store_, id);
}

BlobResult<RepairResult> BlobStore::repair() {
  auto guard = lock();
  return tensor_blob::repair(store_);
}

GcStats BlobStore::gc(bool full) {
  // Manual runs use the same collector as the background task, with the batch size and minimum age
  // set in the constructor.
  return full ? collector_->collect_full() : collector_->collect();
}

BlobStats BlobStore::stats() const {
  auto guard = lock();
  BlobStats stats;
  const std::vector<std::string> artifacts = store_.scan(kMetaPrefix);
  stats.artifact_count = artifacts.size();
  for (const std::string& key : artifacts) {
    // Another handle of the store may remove a record between the scan and this read. Such a key
    // stays in `artifact_count` but adds no bytes.
    if (auto record = store_.get(key)) stats.total_bytes += get_count(*record, field::kSize);
  }
  const std::vector<std::string> chunks = store_.scan(kChunkPrefix);
  stats.chunk_count = chunks.size();
  for (const std::string& key : chunks) {
    auto record = store_.get(key);
    if (!record) continue;
    stats.unique_bytes += get_count(*record, field::kSize);
    // A count that is absent or not an integer marks the chunk as orphaned, just as 0 does.
    const auto refs = get_int(*record, field::kRefs);
    if (!refs || *refs == 0) ++stats.orphaned_chunks;
  }
  // Avoids dividing by zero. Example: two 8-byte artifacts sharing the same two 4-byte chunks give
  // total 16 and unique 8, so the ratio is 0.5.
  if (stats.total_bytes != 0) {
    stats.dedup_ratio =
        1.0 - static_cast<double>(stats.unique_bytes) / static_cast<double>(stats.total_bytes);
  }
  return stats;
}

// ---- queries --------------------------------------------------------------------------------

namespace {

// Every readable artifact record, in scan order.
template <typename Visit>
void for_each_artifact(const TensorStore& store, Visit&& visit) {
  for (const std::string& key : store.scan(kMetaPrefix)) {
    if (auto record = store.get(key)) visit(*record);
  }
}

// Collects the ids of matching records. A record that matches but has no text id is left out,
// since there is nothing to name it by.
template <typename Match>
std::vector<std::string> scan_matching(const TensorStore& store, Match&& match) {
  std::vector<std::string> ids;
  for_each_artifact(store, [&](const tensor_store::TensorData& record) {
    if (!match(record)) return;
    if (const std::string* id = string_field(record, field::kId)) ids.push_back(*id);
  });
  return ids;
}

// Compares whole entries, not prefixes. A field that is absent or not a pointer list holds
// nothing.
bool list_holds(const tensor_store::TensorData& record, std::string_view name,
                std::string_view entry) {
  const auto* list = pointers_field(record, name);
  return list != nullptr && std::find(list->begin(), list->end(), entry) != list->end();
}

}  // namespace

// Scans for prefix, value and ":" and takes what follows as the id. For tag "a", a key ending in
// "a:b:ID" leaves "b:ID"; the inner ":" shows that it belongs to tag "a:b", so it is skipped. The
// existence check drops entries whose artifact record is gone.
std::vector<std::string> BlobStore::index_query(std::string_view prefix,
                                                std::string_view value) const {
  std::string full(prefix);
  full.append(value);
  full.push_back(':');
  std::vector<std::string> ids;
  for (const std::string& key : store_.scan(full)) {
    std::string rest = key.substr(full.size());
    if (rest.find(':') != std::string::npos || !store_.exists(meta_key(rest))) continue;
    ids.push_back(std::move(rest));
  }
  return ids;
}

std::vector<std::string> BlobStore::by_tag(std::string_view tag) const {
  auto guard = lock();
  std::vector<std::string> ids = index_query(kTagIndexPrefix, tag);
  // One live index entry is enough to skip the scan, so the two sources are never merged.
  return ids.empty() ? by_tag_scan(tag) : ids;
}

std::vector<std::string> BlobStore::by_content_type(std::string_view content_type) const {
  auto guard = lock();
  std::vector<std::string> ids = index_query(kContentTypeIndexPrefix, content_type);
  return ids.empty() ? by_content_type_scan(content_type) : ids;
}

std::vector<std::string> BlobStore::artifacts_for(std::string_view entity) const {
  auto guard = lock();
  std::vector<std::string> ids = index_query(kLinkIndexPrefix, entity);
  return ids.empty() ? artifacts_for_scan(entity) : ids;
}

std::vector<std::string> BlobStore::by_tag_scan(std::string_view tag) const {
  auto guard = lock();
  // Records keep tags with a pointer prefix while index keys hold the bare tag, so the prefix is
  // added before comparing. Links are stored bare and need no such step.
  const std::string pointer = std::string(kTagPointerPrefix) + std::string(tag);
  return scan_matching(
      store_, [&](const auto& record) { return list_holds(record, field::kTags, pointer); });
}

std::vector<std::string> BlobStore::by_content_type_scan(std::string_view content_type) const {
  auto guard = lock();
  return scan_matching(store_, [&](const auto& record) {
    const std::string* stored = string_field(record, field::kContentType);
    return stored != nullptr && *stored == content_type;
  });
}

std::vector<std::string> BlobStore::artifacts_for_scan(std::string_view entity) const {
  auto guard = lock();
  return scan_matching(
      store_, [&](const auto& record) { return list_holds(record, field::kLinkedTo, entity); });
}

std::vector<std::string> BlobStore::list(std::optional<std::string_view> prefix) const {
  auto guard = lock();
  return scan_matching(store_, [&](const auto& record) {
    const std::string* id = string_field(record, field::kId);
    return id != nullptr && (!prefix || id->starts_with(*prefix));
  });
}

BlobResult<std::vector<SimilarArtifact>> BlobStore::similar(std::string_view id,
                                                            std::size_t k) const {
  auto guard = lock();
  QUORVEL_ASSIGN_OR_RETURN(tensor_store::TensorData record, read_artifact(store_, id));
  // Embeddings are compared in sparse form, so a stored sparse one is never expanded to the
  // dimension it declares.
  const auto query = get_sparse(record, field::kEmbedding);
  if (!query) return platform::fail(BlobError::not_found("embedding for " + std::string(id)));
  std::vector<SimilarArtifact> scored;
  for_each_artifact(store_, [&](const tensor_store::TensorData& candidate) {
    const auto vector = get_sparse(candidate, field::kEmbedding);
    // Embeddings of another length are passed over without an error, so the answer may hold fewer
    // than k entries.
    if (!vector || vector->dimension() != query->dimension()) return;
    const float score = query->cosine_similarity(*vector);
    scored.push_back({get_string(candidate, field::kId).value_or(""),
                      get_string(candidate, field::kFilename).value_or(""), score});
  });
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  // Keeps one entry more than asked, because the artifact itself may be among the best. With k = 2
  // and five scored, three stay; erasing the artifact leaves two, and if it was not there the last
  // resize cuts to two. Since k is below the size here, `k + 1` cannot overflow.
  if (scored.size() > k && scored.size() - k > 1) scored.resize(k + 1);
  std::erase_if(scored, [&](const SimilarArtifact& s) { return s.id == id; });
  if (scored.size() > k) scored.resize(k);
  return scored;
}

}  // namespace quorvel::tensor_blob

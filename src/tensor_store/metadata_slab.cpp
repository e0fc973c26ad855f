/*
 * Keeps tensor records in ordered maps split across shards, each guarded by its own lock. Point
 * operations lock the one shard that shard_of picks for the key. A scan with a non-empty prefix
 * also reads one shard, so it relies on shard_of sending keys with that prefix to the same place
 * as the prefix itself. Whole-store operations lock the shards one after another, so with
 * concurrent writers their result need not match the store at a single moment. An atomic count
 * follows insertions and removals.
 */
#include "tensor_store/metadata_slab.hpp"

#include <algorithm>
#include <mutex>

#include <absl/strings/string_view.h>

namespace quorvel::tensor_store {
namespace {

// The system's absl has its own string_view type, which its string-keyed maps take for
// lookups without building a std::string.
absl::string_view lookup_key(std::string_view key) {
  return absl::string_view(key.data(), key.size());
}

}  // namespace

// Gives the smallest string above all strings that start with prefix, so a scan can cover the
// half-open range from prefix to this bound. "ab" gives "ac", and "a" followed by byte 0xFF loses
// that byte and gives "b". An empty prefix, or one of 0xFF bytes alone, has no such bound; the
// scans take nullopt as the end of the map.
std::optional<std::string> next_prefix(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  // The loop has left a last byte below 0xFF, so adding one cannot wrap to zero.
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

MetadataSlab::MetadataSlab() = default;

MetadataSlab::MetadataSlab(MetadataSlabSnapshot snapshot) {
  std::uint64_t count = 0;
  for (auto& [key, record] : snapshot) {
    auto& entries = shards_[shard_of(key)].entries;
    // The snapshot is in ascending key order, so each shard's entries arrive in order too.
    entries.emplace_hint(entries.end(), key, std::move(record));
    ++count;
  }
  count_.store(count, std::memory_order_relaxed);
}

std::optional<TensorData> MetadataSlab::get(std::string_view key) const {
  const Shard& shard = shards_[shard_of(key)];
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(lookup_key(key));
  if (it == shard.entries.end()) return std::nullopt;
  // The record is copied while the lock is held, so the caller keeps no reference into the map.
  return it->second;
}

bool MetadataSlab::contains(std::string_view key) const {
  const Shard& shard = shards_[shard_of(key)];
  std::shared_lock lock(shard.mutex);
  return shard.entries.contains(lookup_key(key));
}

// Lends the record to the callback without copying it. The reference is good only during the call,
// since a writer may change or erase the entry once the lock is released, and the callback must
// not call back into this slab while its shard is locked.
bool MetadataSlab::read(std::string_view key,
                        absl::FunctionRef<void(const TensorData&)> read) const {
  const Shard& shard = shards_[shard_of(key)];
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(lookup_key(key));
  if (it == shard.entries.end()) return false;
  read(it->second);
  return true;
}

// Changes a record in place under the exclusive lock, so no other writer can come between reading
// the old value and storing the new one. A missing key first gets a default record, which is
// counted before the callback sees it.
void MetadataSlab::update(std::string_view key, absl::FunctionRef<void(TensorData&)> change) {
  Shard& shard = shards_[shard_of(key)];
  std::unique_lock lock(shard.mutex);
  auto it = shard.entries.lower_bound(lookup_key(key));
  if (it == shard.entries.end() || it->first != key) {
    it = shard.entries.emplace_hint(it, std::string(key), TensorData());
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  change(it->second);
}

// The count changes under the shard's lock, in step with the entries. Adjusted after the
// lock is released, a remove could overtake the set of the same key and wrap the count
// below zero for a while, and a clear could zero it after a concurrent set had already
// counted an entry in a cleared shard, leaving it wrong for good.
void MetadataSlab::set(std::string_view key, TensorData record) {
  Shard& shard = shards_[shard_of(key)];
  std::unique_lock lock(shard.mutex);
  // lower_bound finds either the key or the spot where it belongs, so the insertion below can use
  // it as a hint instead of searching again.
  auto it = shard.entries.lower_bound(lookup_key(key));
  if (it != shard.entries.end() && it->first == key) {
    it->second = std::move(record);
    return;
  }
  shard.entries.emplace_hint(it, std::string(key), std::move(record));
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<TensorData> MetadataSlab::remove(std::string_view key) {
  Shard& shard = shards_[shard_of(key)];
  std::unique_lock lock(shard.mutex);
  auto it = shard.entries.find(lookup_key(key));
  if (it == shard.entries.end()) return std::nullopt;
  // The record is moved out first because erase destroys the entry that holds it.
  TensorData record = std::move(it->second);
  shard.entries.erase(it);
  count_.fetch_sub(1, std::memory_order_relaxed);
  return record;
}

std::vector<std::pair<std::string, TensorData>> MetadataSlab::scan(std::string_view prefix) const {
  if (prefix.empty()) return scan_all_ordered();
  const std::optional<std::string> bound = next_prefix(prefix);
  std::vector<std::pair<std::string, TensorData>> out;
  const Shard& shard = shards_[shard_of(prefix)];
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.lower_bound(lookup_key(prefix));
  auto end = bound ? shard.entries.lower_bound(lookup_key(*bound)) : shard.entries.end();
  for (; it != end; ++it) out.emplace_back(it->first, it->second);
  return out;
}

std::vector<std::string> MetadataSlab::scan_keys(std::string_view prefix) const {
  std::vector<std::string> out;
  if (prefix.empty()) {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& entry : shard.entries) out.push_back(entry.first);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::optional<std::string> bound = next_prefix(prefix);
  const Shard& shard = shards_[shard_of(prefix)];
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.lower_bound(lookup_key(prefix));
  auto end = bound ? shard.entries.lower_bound(lookup_key(*bound)) : shard.entries.end();
  for (; it != end; ++it) out.push_back(it->first);
  return out;
}

std::optional<std::string> MetadataSlab::first_key_from(std::string_view prefix,
                                                        std::string_view from) const {
  const Shard& shard = shards_[shard_of(prefix)];
  std::shared_lock lock(shard.mutex);
  // Starting at the larger of the two strings skips keys below the prefix. With prefix "a:" and
  // from "a:5" the search starts at "a:5"; with from "Z" it starts at "a:". The first key found is
  // then checked, as it may lie beyond the prefix.
  auto it = shard.entries.lower_bound(lookup_key(std::max(prefix, from)));
  if (it == shard.entries.end() || !std::string_view(it->first).starts_with(prefix))
    return std::nullopt;
  return it->first;
}

std::vector<std::pair<std::string, TensorData>> MetadataSlab::scan_all_ordered() const {
  std::vector<std::pair<std::string, TensorData>> out;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, record] : shard.entries) out.emplace_back(key, record);
  }
  // Each shard's run is ordered already; only the runs are interleaved.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void MetadataSlab::clear() {
  for (Shard& shard : shards_) {
    Entries taken;
    {
      std::unique_lock lock(shard.mutex);
      // Swapping keeps the exclusive lock short however many entries there are. A set that reaches
      // an already cleared shard survives the clear, and subtracting just the taken entries keeps
      // it counted.
      taken.swap(shard.entries);
      count_.fetch_sub(taken.size(), std::memory_order_relaxed);
    }
    // The records are freed after the lock is released.
  }
}

MetadataSlabSnapshot MetadataSlab::snapshot() const {
  MetadataSlabSnapshot out;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, record] : shard.entries) out.emplace(key, record);
  }
  return out;
}

MetadataSlabSnapshot MetadataSlab::snapshot(
    const std::function<bool(std::string_view)>& keep) const {
  MetadataSlabSnapshot out;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, record] : shard.entries) {
      // The filter runs under the shard's shared lock, so a slow one holds up writers to that
      // shard.
      if (keep(key)) out.emplace(key, record);
    }
  }
  return out;
}

}  // namespace quorvel::tensor_store

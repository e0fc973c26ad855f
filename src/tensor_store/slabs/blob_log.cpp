#include "tensor_store/slabs/blob_log.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include <absl/container/flat_hash_map.h>

namespace quorvel::tensor_store {
namespace {

// Reserving asks only for address space, which the system hands out without backing pages
// until bytes are written. The reservation is a head start, not a promise: a segment larger
// than this (a restored snapshot may name any size) grows its buffer as it is written, so a
// size no process could reserve cannot fail a clear.
constexpr std::uint64_t kMaxReservation = std::uint64_t{1} << 30;

LogSegment empty_segment(std::uint64_t segment_size) {
  LogSegment segment{0, {}, segment_size};
  if (segment_size <= kMaxReservation) {
    try {
      segment.data.reserve(static_cast<std::size_t>(segment_size));
    } catch (const std::bad_alloc&) {
    }
  }
  return segment;
}

}  // namespace

bool BlobLogSnapshot::consistent() const {
  constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();
  // The written size of each segment id (the largest, should an id occur twice).
  absl::flat_hash_map<std::uint64_t, std::uint64_t> written;
  written.reserve(segments.size() + 1);
  written[active.id] = active.data.size();
  for (const LogSegment& segment : segments) {
    std::uint64_t& size = written[segment.id];
    size = std::max<std::uint64_t>(size, segment.data.size());
  }
  const auto fits = [](const LogSegment& segment) {
    return segment.id != kLastId && segment.data.size() <= segment.capacity;
  };
  if (!fits(active) || !std::all_of(segments.begin(), segments.end(), fits)) return false;
  std::uint64_t total = 0;
  for (const auto& [id, chunk] : chunks) {
    const auto segment = written.find(chunk.segment_id);
    if (segment == written.end() || chunk.offset > segment->second ||
        chunk.length > segment->second - chunk.offset || chunk.length > kLastId - total) {
      return false;
    }
    total += chunk.length;
  }
  return true;
}

BlobLog::BlobLog(std::uint64_t segment_size)
    : active_(empty_segment(segment_size)), segment_size_(segment_size) {}

BlobLog::BlobLog(BlobLogSnapshot snapshot)
    : segments_(std::move(snapshot.segments)),
      chunks_(std::move(snapshot.chunks)),
      active_(std::move(snapshot.active)),
      segment_size_(snapshot.segment_size) {
  std::uint64_t last_id = active_.id;
  for (const LogSegment& segment : segments_) last_id = std::max(last_id, segment.id);
  std::uint64_t total = 0;
  for (const auto& [id, chunk] : chunks_) total += chunk.length;
  next_segment_id_.store(last_id + 1);
  total_bytes_.store(total);
  chunk_count_.store(chunks_.size());
}

void BlobLog::clear() {
  LogSegment fresh = empty_segment(segment_size_.load());
  // What is dropped is freed after the locks are released, so readers do not wait on that.
  std::vector<LogSegment> sealed;
  absl::btree_map<std::uint64_t, ChunkLocation> index;
  {
    std::lock_guard lock(active_mutex_);
    std::swap(active_, fresh);
  }
  {
    std::unique_lock lock(segments_mutex_);
    sealed.swap(segments_);
  }
  {
    std::unique_lock lock(chunks_mutex_);
    index.swap(chunks_);
  }
  {
    std::lock_guard lock(marked_mutex_);
    marked_chunks_.clear();
  }
  next_segment_id_.store(1);
  total_bytes_.store(0);
  chunk_count_.store(0);
}

BlobLogSnapshot BlobLog::snapshot() const {
  BlobLogSnapshot snapshot;
  {
    std::lock_guard lock(active_mutex_);
    snapshot.active = active_;  // a copy holds exactly the written bytes
  }
  {
    std::shared_lock lock(segments_mutex_);
    snapshot.segments = segments_;
  }
  {
    std::shared_lock lock(chunks_mutex_);
    snapshot.chunks = chunks_;
  }
  snapshot.segment_size = segment_size_.load();
  return snapshot;
}

std::size_t BlobLog::active_reserved() const {
  std::lock_guard lock(active_mutex_);
  return active_.data.capacity();
}

}  // namespace quorvel::tensor_store

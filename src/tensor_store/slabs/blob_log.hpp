#pragma once

// The blob log: the store's slab for large binary chunks in a segmented log, with one active
// segment that receives bytes, a list of sealed segments, and an index from chunk id to the
// place where each chunk lies.
//
// The log is kept, cleared, saved and restored with the rest of the store. A new or cleared
// log holds one empty active segment numbered 0, whose buffer is reserved for the full
// segment size without touching its pages (sizes above 1 GiB, which only a restored
// snapshot can bring, are not reserved and grow as written). A restore reproduces the saved
// segments and index exactly, takes the saved segment size, and derives the next segment id and the
// byte and chunk totals from them.
//
// Thread safety: any thread may call any operation. The active segment and the marked set
// have mutexes, the sealed segments and the index readers-writer locks; `clear` and
// `snapshot` take them one at a time, so a snapshot taken during a clear may combine parts
// from before and after it. No operation fails.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

namespace quorvel::tensor_store {

struct LogSegment {
  std::uint64_t id = 0;
  // The bytes written so far.
  std::vector<std::uint8_t> data;
  // The segment's size limit in bytes.
  std::uint64_t capacity = 0;

  friend bool operator==(const LogSegment&, const LogSegment&) = default;
};

// Where one chunk lies: `length` bytes from `offset` of segment `segment_id`.
struct ChunkLocation {
  std::uint64_t segment_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;
};

// What a snapshot holds of a log.
struct BlobLogSnapshot {
  LogSegment active;
  std::vector<LogSegment> segments;
  absl::btree_map<std::uint64_t, ChunkLocation> chunks;
  std::uint64_t segment_size = 0;

  // Whether a log restored from this snapshot can derive its counters without wrapping and
  // finds every chunk within data it holds: no segment id is 2^64 − 1, no segment holds more
  // bytes than its capacity, every chunk lies within the written bytes of a segment it names,
  // and the chunk lengths add up within 64 bits.
  bool consistent() const;

  friend bool operator==(const BlobLogSnapshot&, const BlobLogSnapshot&) = default;
};

class BlobLog {
 public:
  // The store's segment size, 64 MiB.
  static constexpr std::uint64_t kDefaultSegmentSize = 64ull << 20;

  // An empty log whose active segment has room reserved for `segment_size` bytes.
  explicit BlobLog(std::uint64_t segment_size);
  // A log holding the snapshot as it stands, its active buffer only as large as its bytes.
  // Precondition: snapshot.consistent(), which decoding a snapshot ensures.
  static BlobLog restore(BlobLogSnapshot snapshot) { return BlobLog(std::move(snapshot)); }

  BlobLog(const BlobLog&) = delete;
  BlobLog& operator=(const BlobLog&) = delete;

  // Back to a new log of the same segment size.
  void clear();
  BlobLogSnapshot snapshot() const;

  std::uint64_t segment_size() const { return segment_size_.load(); }
  std::uint64_t next_segment_id() const { return next_segment_id_.load(); }
  std::uint64_t total_bytes() const { return total_bytes_.load(); }
  std::uint64_t chunk_count() const { return chunk_count_.load(); }
  // The bytes the active segment can take before its buffer grows.
  std::size_t active_reserved() const;

 private:
  explicit BlobLog(BlobLogSnapshot snapshot);

  mutable std::shared_mutex segments_mutex_;
  std::vector<LogSegment> segments_;
  mutable std::shared_mutex chunks_mutex_;
  absl::btree_map<std::uint64_t, ChunkLocation> chunks_;
  std::mutex marked_mutex_;
  absl::btree_set<std::uint64_t> marked_chunks_;
  mutable std::mutex active_mutex_;
  LogSegment active_;
  std::atomic<std::uint64_t> segment_size_;
  std::atomic<std::uint64_t> next_segment_id_{1};
  std::atomic<std::uint64_t> total_bytes_{0};
  std::atomic<std::uint64_t> chunk_count_{0};
};

}  // namespace quorvel::tensor_store

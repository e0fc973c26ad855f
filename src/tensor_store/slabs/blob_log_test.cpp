/*
 * Takes a blob log through building, snapshot, restore and clear, comparing whole snapshots along
 * with the derived counters and the reserved room. Bytes and chunks come in only through
 * hand-built snapshots handed to restore. A separate table damages one consistent snapshot in a
 * different way per case and expects the consistency check to refuse each.
 */
#include "tensor_store/slabs/blob_log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quorvel::tensor_store {
namespace {

constexpr std::uint64_t kSize = BlobLog::kDefaultSegmentSize;

// Snapshot equality compares ids, bytes and limits but not reserved buffer room, so the tests
// check active_reserved on its own.
BlobLogSnapshot new_log_snapshot(std::uint64_t segment_size) {
  return BlobLogSnapshot{LogSegment{0, {}, segment_size}, {}, {}, segment_size};
}

TEST(BlobLogTest, ANewLogReservesItsActiveSegment) {
  BlobLog log(kSize);
  EXPECT_EQ(log.snapshot(), new_log_snapshot(67'108'864));
  EXPECT_GE(log.active_reserved(), kSize);
  EXPECT_EQ(log.next_segment_id(), 1u);

  BlobLog restored = BlobLog::restore(log.snapshot());
  EXPECT_EQ(restored.next_segment_id(), 1u);
  EXPECT_EQ(restored.total_bytes(), 0u);
  EXPECT_EQ(restored.chunk_count(), 0u);
  EXPECT_EQ(restored.active_reserved(), 0u) << "a restored buffer is only as large as its bytes";
}

TEST(BlobLogTest, RestoreDerivesTheCountersAndClearStartsAgain) {
  // The highest id, 7, is on a sealed segment, not the active one, so the next id is 8. The total
  // sums chunk lengths, 10 + 32 = 42, although the chunks share bytes 8 and 9 of a 40-byte
  // segment.
  const BlobLogSnapshot saved{
      LogSegment{5, {1, 2, 3}, 100},
      {LogSegment{3, std::vector<std::uint8_t>(40, 9), 100}, LogSegment{7, {}, 100}},
      {{1, ChunkLocation{3, 0, 10}}, {4, ChunkLocation{3, 8, 32}}},
      100,
  };
  ASSERT_TRUE(saved.consistent());
  BlobLog log = BlobLog::restore(saved);
  EXPECT_EQ(log.next_segment_id(), 8u);
  EXPECT_EQ(log.total_bytes(), 42u);
  EXPECT_EQ(log.chunk_count(), 2u);
  EXPECT_EQ(log.snapshot(), saved);
  EXPECT_EQ(log.active_reserved(), 3u);

  log.clear();
  EXPECT_EQ(log.snapshot(), new_log_snapshot(100)) << "the saved segment size is kept";
  EXPECT_EQ(log.next_segment_id(), 1u);
  EXPECT_EQ(log.total_bytes(), 0u);
  EXPECT_EQ(log.chunk_count(), 0u);
  EXPECT_GE(log.active_reserved(), 100u);
}

TEST(BlobLogTest, ASegmentSizeBeyondMemoryIsKeptWithoutAReservation) {
  // Above the 1 GiB reservation limit, so clear skips the reserve.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  BlobLog log = BlobLog::restore(new_log_snapshot(huge));
  log.clear();
  EXPECT_EQ(log.snapshot(), new_log_snapshot(huge));
  EXPECT_LT(log.active_reserved(), huge);
}

TEST(BlobLogSnapshotTest, ConsistencyTable) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Chunk 0 ends exactly at the 4 written bytes (1 + 3), so one more byte of length is already too
  // many, whatever the capacity of 8.
  const BlobLogSnapshot good{LogSegment{0, {1, 2, 3, 4}, 8},
                             {LogSegment{1, {5}, 8}},
                             {{0, ChunkLocation{0, 1, 3}}, {1, ChunkLocation{1, 0, 1}}},
                             8};
  ASSERT_TRUE(good.consistent());
  struct Case {
    const char* why;
    std::function<void(BlobLogSnapshot&)> damage;
  };
  // With offset 5 and length 0 only the offset test can refuse, as 4 - 5 would wrap to a huge
  // remainder.
  const Case cases[] = {
      {"a chunk past the written bytes", [](auto& s) { s.chunks[0].length = 4; }},
      {"a chunk offset past the written bytes",
       [](auto& s) { s.chunks[0] = ChunkLocation{0, 5, 0}; }},
      {"a chunk whose end wraps", [](auto& s) { s.chunks[0] = ChunkLocation{0, 2, kLast}; }},
      {"a chunk in no segment", [](auto& s) { s.chunks[0].segment_id = 9; }},
      {"an active id with no successor", [](auto& s) { s.active.id = kLast; }},
      {"a sealed id with no successor", [](auto& s) { s.segments[0].id = kLast; }},
      {"more bytes than the capacity", [](auto& s) { s.segments[0].capacity = 0; }},
  };
  for (const Case& c : cases) {
    BlobLogSnapshot damaged = good;
    c.damage(damaged);
    EXPECT_FALSE(damaged.consistent()) << c.why;
  }
}

}  // namespace
}  // namespace quorvel::tensor_store

/*
 * Exercises deletion, checksum verification, garbage collection, repair and statistics of a blob
 * store, mostly over artifacts cut into four-byte chunks. Tests put small artifacts whose texts
 * share chunks, then check the reference counts, the remaining records and the numbers each
 * operation returns. States that a normal put does not leave behind, such as negative counts,
 * missing fields or old creation times, are made by writing records straight into the underlying
 * store. The last test runs the background collector against puts and deletions, to show that the
 * lock keeps the two apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tensor_blob/blob_store.hpp"
#include "tensor_blob/gc.hpp"
#include "tensor_blob/integrity.hpp"
#include "tensor_blob/records.hpp"
#include "tensor_blob/testing.hpp"

namespace quorvel::tensor_blob {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using testing::bytes_of;
using testing::chunks_of;
using testing::config_of;
using testing::record;
using testing::refs_of;
using testing::tiny_store;

// The chunk size is fixed at 4 bytes, so "abcdefgh" becomes the two chunks "abcd" and "efgh". A
// minimum age of 0 lets a test collect a chunk without waiting.
BlobConfig collecting(std::size_t batch_size, std::uint64_t min_age_secs) {
  BlobConfig config = config_of(4);
  config.gc_batch_size = batch_size;
  config.gc_min_age_secs = min_age_secs;
  return config;
}

// Writes a chunk record directly, as an interrupted write or an old deletion leaves it.
void put_chunk(TensorStore store, const std::string& key, std::optional<std::int64_t> refs,
               std::optional<std::int64_t> created, std::int64_t size = 4) {
  // The size field is set apart from the four stored bytes, so a test can pick any number for the
  // byte totals of collection and statistics. An absent `refs` or `created` leaves its field out
  // altogether, which is a different case from storing 0. A failed assertion here ends only this
  // helper, not the test that called it.
  TensorData chunk;
  chunk.set(field::kData, TensorValue::of_scalar(ScalarValue::of_bytes(bytes_of("abcd"))));
  chunk.set(field::kSize, int_value(size));
  if (refs) chunk.set(field::kRefs, int_value(*refs));
  if (created) chunk.set(field::kCreated, int_value(*created));
  ASSERT_TRUE(store.put(key, chunk));
}

void set_field(TensorStore store, const std::string& key, std::string_view name,
               TensorValue value) {
  // Reads the whole record, replaces one field and writes it back, so the other fields survive.
  // The record must exist already, because value() is taken unchecked. Nothing locks the read and
  // the write together; a test with a running collector has to hold the store's lock around the
  // call.
  TensorData data = store.get(key).value();
  data.set(name, std::move(value));
  ASSERT_TRUE(store.put(key, data));
}

TEST(BlobDeleteTest, DeletingOneOfTwoEqualArtifactsKeepsTheOther) {
  // Both artifacts list the same two chunks, so each count goes 1, 2 and then back to 1 when the
  // first artifact is removed. Even with a minimum age of 0, the collection below must find
  // nothing, since a count of 1 still protects a chunk.
  auto blob = tiny_store({}, collecting(100, 0));
  const std::string first =
      blob->put("a", bytes_of("abcdefgh"),
                PutOptions::make().with_tag("t").with_tag("").with_content_type("c"))
          .value();
  PutOptions linked;
  // The link gives the second artifact an index entry of another kind, so the empty index scan at
  // the end covers link entries as well as content types.
  linked.linked_to = {"node:1"};
  const std::string second = blob->put("b", bytes_of("abcdefgh"), linked).value();
  ASSERT_TRUE(blob->remove(first));
  for (const std::string& chunk : chunks_of(*blob, second)) EXPECT_EQ(refs_of(*blob, chunk), 1);
  EXPECT_EQ(blob->get(second).value(), bytes_of("abcdefgh"));
  EXPECT_TRUE(blob->verify(second).value());
  EXPECT_EQ(blob->gc(false), GcStats{});
  EXPECT_FALSE(blob->store().exists(meta_key(first)));
  EXPECT_FALSE(blob->store().exists(tag_index_key("t", first)));
  EXPECT_FALSE(blob->store().exists(tag_index_key("", first)));  // the bare pointer "tag:"
  EXPECT_FALSE(blob->store().exists(content_type_index_key("c", first)));

  ASSERT_TRUE(blob->remove(second));
  EXPECT_TRUE(blob->store().scan("_blob:idx:").empty());
  EXPECT_EQ(blob->store().scan(kChunkPrefix).size(), 2u);  // collection removes chunks, not delete
}

// A second deletion of the same id finds no artifact and must not lower the counts again:
// otherwise a chunk still listed by another artifact could reach 0 and be collected.
TEST(BlobDeleteTest, RepeatedDeletionNeverLowersCountsTwice) {
  // The two equal artifacts share one chunk with count 2. The unknown id must leave that chunk's
  // record unchanged in every field, the first removal brings the count to 1, and the repeated one
  // has to fail without touching it.
  auto blob = tiny_store();
  const std::string first = blob->put("a", bytes_of("abcd")).value();
  const std::string second = blob->put("b", bytes_of("abcd")).value();
  const std::string chunk = chunks_of(*blob, second)[0];
  const TensorData before_ghost = record(*blob, chunk);

  auto ghost = blob->remove("ghost");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().message(), "artifact not found: ghost");
  EXPECT_EQ(record(*blob, chunk), before_ghost);

  ASSERT_TRUE(blob->remove(first));
  auto again = blob->remove(first);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "artifact not found: " + first);
  EXPECT_EQ(refs_of(*blob, chunk), 1);

  // Deletions racing from several threads lower the count exactly once in all.
  const std::string third = blob->put("c", bytes_of("abcd")).value();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)blob->remove(third); });
  // Clearing the vector destroys the jthreads, which joins them, so the count is read only after
  // all four removals have ended. The third put raised the count from 1 to 2; one removal brings
  // it back to 1, while a second would make it 0.
  threads.clear();
  EXPECT_EQ(refs_of(*blob, chunk), 1);
}

TEST(BlobDeleteTest, MissingChunksAndOddCountsAreTolerated) {
  auto blob = tiny_store();
  auto store = blob->store();
  const std::string id = blob->put("a", bytes_of("abcdefgh")).value();
  const auto chunks = chunks_of(*blob, id);
  // One listed chunk is gone and the other already has count 0. Removal must still succeed, and
  // the count must stop at 0 instead of becoming -1.
  ASSERT_TRUE(store.remove(chunks[0]));
  set_field(store, chunks[1], field::kRefs, int_value(0));
  ASSERT_TRUE(blob->remove(id));
  EXPECT_EQ(refs_of(*blob, chunks[1]), 0);

  // A chunk without a count field is treated like one at 0, and a chunk with no record at all is
  // not an error.
  put_chunk(store, "_blob:chunk:none", std::nullopt, 1);
  ASSERT_TRUE(decrement_chunk_refs(store, "_blob:chunk:none"));
  EXPECT_EQ(refs_of(*blob, "_blob:chunk:none"), 0);
  EXPECT_TRUE(decrement_chunk_refs(store, "_blob:chunk:absent"));
}

TEST(BlobVerifyTest, ChecksTheBytesAgainstTheChecksum) {
  auto blob = tiny_store();
  auto store = blob->store();
  const std::string id = blob->put("a", bytes_of("abcdefgh")).value();
  EXPECT_TRUE(blob->verify(id).value());

  const auto chunks = chunks_of(*blob, id);
  // The stored bytes now read "abcdEFGH" while the artifact's checksum still belongs to
  // "abcdefgh". A mismatch is a successful answer of false; errors are kept for artifacts that
  // cannot be checked, as in the cases below.
  set_field(store, chunks[1], field::kData,
            TensorValue::of_scalar(ScalarValue::of_bytes(bytes_of("EFGH"))));
  EXPECT_FALSE(blob->verify(id).value());

  ASSERT_TRUE(store.remove(chunks[1]));
  EXPECT_EQ(blob->verify(id).error().message(), "chunk missing: " + chunks[1]);

  EXPECT_EQ(blob->verify("ghost").error().message(), "artifact not found: ghost");
  TensorData bare;
  // An empty chunk list is present here, so the missing checksum is the only thing to report. The
  // record after it is the reverse: a checksum without a chunk list.
  bare.set(field::kChunks, TensorValue::of_pointers({}));
  ASSERT_TRUE(store.put(meta_key("bare"), bare));
  EXPECT_EQ(blob->verify("bare").error().message(), "artifact not found: checksum for bare");
  TensorData no_chunks;
  no_chunks.set(field::kChecksum, string_value("x"));
  ASSERT_TRUE(store.put(meta_key("nochunks"), no_chunks));
  EXPECT_EQ(blob->verify("nochunks").error().message(), "artifact not found: chunks for nochunks");
}

TEST(BlobGcTest, NormalCollectionWorksInBatches) {
  // Each run deletes at most four chunks, so ten chunks of 10 bytes go as 4, 4 and 2, with 40, 40
  // and 20 bytes, and a fourth run finds none. A batch size of 0 deletes nothing, even when a
  // chunk is ready.
  auto blob = tiny_store({}, collecting(4, 0));
  for (int i = 0; i < 10; ++i)
    put_chunk(blob->store(), "_blob:chunk:" + std::to_string(i), 0, 1, 10);
  const std::vector<GcStats> expected = {{4, 40}, {4, 40}, {2, 20}, {0, 0}};
  for (const GcStats& stats : expected) EXPECT_EQ(blob->gc(false), stats);

  auto none = tiny_store({}, collecting(0, 0));
  put_chunk(none->store(), "_blob:chunk:x", 0, 1);
  EXPECT_EQ(none->gc(false), GcStats{});

  // A minimum age beyond the current time gives the cutoff 0: nothing is old enough.
  auto young = tiny_store({}, collecting(10, std::uint64_t{1} << 62));
  // Even a chunk without a creation time has to stay when the cutoff is 0, although the next test
  // shows such a chunk being collected under an ordinary cutoff.
  put_chunk(young->store(), "_blob:chunk:x", 0, std::nullopt);
  EXPECT_EQ(young->gc(false), GcStats{});
}

TEST(BlobGcTest, NormalCollectionKeepsReferencedAndRecentChunks) {
  auto blob = tiny_store({}, collecting(100, 1000));
  // Time is read from the store's own clock, so the "recent" chunk is dated by the clock that
  // collection uses. With a minimum age of 1000 seconds it is too young, although its count is 0.
  const std::int64_t now = static_cast<std::int64_t>(current_timestamp(blob->store()));
  auto store = blob->store();
  put_chunk(store, "_blob:chunk:referenced", 1, 1);
  put_chunk(store, "_blob:chunk:negative", -1, 1);
  put_chunk(store, "_blob:chunk:recent", 0, now);
  put_chunk(store, "_blob:chunk:undated", std::nullopt, std::nullopt, 7);
  // Only the undated chunk goes, with its 7 bytes: a missing count reads as unreferenced and a
  // missing time as old. A count of -1 is not 0, so normal collection leaves that chunk alone.
  EXPECT_EQ(blob->gc(false), (GcStats{1, 7}));
  EXPECT_FALSE(store.exists("_blob:chunk:undated"));
  EXPECT_EQ(store.scan(kChunkPrefix).size(), 3u);
  EXPECT_EQ(blob->stats().orphaned_chunks, 1u);  // "recent"; -1 does not count
}

TEST(BlobGcTest, FullCollectionFollowsTheChunkLists) {
  auto blob = tiny_store();
  auto store = blob->store();
  const std::string id = blob->put("a", bytes_of("abcd")).value();
  const std::string listed = chunks_of(*blob, id)[0];
  // The stored counts are made to contradict the chunk lists. The listed chunk must survive its
  // count of 0, while the unlisted one goes despite its 5 and the negative one goes too: 2 chunks
  // and 9 + 1 bytes.
  set_field(store, listed, field::kRefs, int_value(0));
  put_chunk(store, "_blob:chunk:unlisted", 5, std::nullopt, 9);
  put_chunk(store, "_blob:chunk:negative", -1, 1, 1);
  EXPECT_EQ(blob->gc(true), (GcStats{2, 10}));
  EXPECT_TRUE(store.exists(listed));

  auto empty = tiny_store();
  // With no artifacts, nothing is listed, so a count of 1 does not save any of the three chunks.
  for (int i = 0; i < 3; ++i) put_chunk(empty->store(), "_blob:chunk:" + std::to_string(i), 1, 1);
  EXPECT_EQ(empty->gc(true).chunks_deleted, 3u);
}

TEST(BlobRepairTest, RecountsAndDeletesOrphans) {
  auto blob = tiny_store();
  auto store = blob->store();
  // "abcd" is listed twice by the first artifact and once by the second, so its right count is 3:
  // repeats within one artifact count separately. "wxyz" is listed once.
  const std::string a = blob->put("a", bytes_of("abcdabcd")).value();
  const std::string b = blob->put("b", bytes_of("abcdwxyz")).value();
  const auto chunks = chunks_of(*blob, b);
  EXPECT_EQ(blob->repair().value(), (RepairResult{2, 2, 0, 0}));

  set_field(store, chunks[0], field::kRefs, int_value(0));
  // A count of the wrong type must be replaced like a wrong number. Together with the zeroed count
  // and the two unlisted chunks, that makes four wrong counts among four chunks, and the two
  // unlisted chunks are deleted.
  set_field(store, chunks[1], field::kRefs, TensorValue::of_scalar(ScalarValue::of_string("x")));
  put_chunk(store, "_blob:chunk:orphan", 3, 1);
  put_chunk(store, "_blob:chunk:negative", -1, 1);
  EXPECT_EQ(blob->repair().value(), (RepairResult{2, 4, 4, 2}));
  EXPECT_EQ(refs_of(*blob, chunks[0]), 3);
  EXPECT_EQ(refs_of(*blob, chunks[1]), 1);
  EXPECT_FALSE(store.exists("_blob:chunk:orphan"));
  EXPECT_TRUE(blob->verify(a).value());
}

TEST(BlobStatsTest, CountsBytesAndDeduplication) {
  // A chunk size of 128 keeps the 100 bytes in a single chunk. Two equal artifacts make 200 bytes
  // in total but 100 stored, so the ratio is 1 - 100/200 = 0.5.
  auto blob = tiny_store({}, config_of(128));
  EXPECT_EQ(blob->stats(), BlobStats{});
  const std::vector<std::uint8_t> hundred(100, 7);
  ASSERT_TRUE(blob->put("a", hundred));
  ASSERT_TRUE(blob->put("b", hundred));
  const BlobStats stats = blob->stats();
  EXPECT_EQ(stats.artifact_count, 2u);
  EXPECT_EQ(stats.chunk_count, 1u);
  EXPECT_EQ(stats.total_bytes, 200u);
  EXPECT_EQ(stats.unique_bytes, 100u);
  EXPECT_DOUBLE_EQ(stats.dedup_ratio, 0.5);
  EXPECT_EQ(stats.orphaned_chunks, 0u);

  // Chunks waiting for collection can hold more bytes than the artifacts.
  put_chunk(blob->store(), "_blob:chunk:extra", 0, 1, 300);
  // The extra chunk raises the stored bytes to 400 against 200 in artifacts: 1 - 400/200 = -1. The
  // ratio is not clamped at 0.
  EXPECT_DOUBLE_EQ(blob->stats().dedup_ratio, -1.0);
}

// The background collector takes the store's lock for each run, so a chunk that a put has just
// referenced again is never collected under it.
TEST(BlobGcTest, BackgroundCollectionNeverTakesAChunkBackFromAPut) {
  BlobConfig config = collecting(1000, 0);
  config.gc_interval = std::chrono::milliseconds(1);
  auto blob = tiny_store({}, config);
  auto store = blob->store();
  for (int round = 0; round < 300; ++round) {
    const std::string id = blob->put("a", bytes_of("abcd")).value();
    {
      // The guard keeps the collector out between changing the date and removing the artifact. The
      // chunk key is read before the removal, because the chunk list goes with the artifact
      // record.
      auto guard = blob->lock();
      // Make the chunk old and unreferenced, then reference it again at once.
      const std::string chunk = chunks_of(*blob, id)[0];
      set_field(store, chunk, field::kCreated, int_value(0));
      ASSERT_TRUE(blob->remove(id));
    }
    // The lock is free again, so the collector may run before or after this put. Either it deletes
    // the chunk first and the put writes it anew, or the put raises the count first and the chunk
    // stays; the get must succeed both ways.
    const std::string again = blob->put("b", bytes_of("abcd")).value();
    ASSERT_TRUE(blob->get(again).has_value()) << round;
    ASSERT_TRUE(blob->remove(again));
  }
}

}  // namespace
}  // namespace quorvel::tensor_blob

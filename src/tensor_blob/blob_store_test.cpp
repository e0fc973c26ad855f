/*
 * Exercises the blob store and its writer on small stores, mostly with 4-byte chunks so that chunk
 * boundaries can be read off the test strings. Many tests go around the blob store: they copy the
 * handle from `blob->store()`, which shares the same records, and write odd or altered records
 * through it to see how later operations read them. Expected chunk keys are computed from the
 * content with `compute_hash` and `chunk_key` rather than copied from the store. The last test
 * feeds a `BlobWriter` directly and compares it with one whole `put`.
 */
#include "tensor_blob/blob_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor_blob/integrity.hpp"
#include "tensor_blob/records.hpp"
#include "tensor_blob/testing.hpp"

namespace quorvel::tensor_blob {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;
using testing::bytes_of;
using testing::chunks_of;
using testing::record;
using testing::refs_of;
using testing::sorted;
using testing::tiny_store;

// Pins the full text of each message, prefix included. The last case shows that a not-found error
// of the underlying store turns into a storage error, and does not read as a missing artifact.
TEST(BlobErrorTest, EveryKindRendersItsMessage) {
  const struct {
    BlobError error;
    const char* text;
  } cases[] = {
      {BlobError::not_found("x"), "artifact not found: x"},
      {BlobError::chunk_missing("k"), "chunk missing: k"},
      {BlobError::checksum_mismatch("a", "b"), "checksum mismatch: expected a, got b"},
      {BlobError::storage("s"), "storage error: s"},
      {BlobError::graph("g"), "graph error: g"},
      {BlobError::vector("v"), "vector error: v"},
      {BlobError::invalid_artifact_id("i"), "invalid artifact id: i"},
      {BlobError::invalid_config("c"), "invalid config: c"},
      {BlobError::io("o"), "io error: o"},
      {BlobError::gc("g"), "gc error: g"},
      {BlobError::already_exists("e"), "artifact already exists: e"},
      {BlobError::empty_data(), "empty data provided"},
      {BlobError::dimension_mismatch(3, 4), "dimension mismatch: expected 3, got 4"},
      {BlobError::from_store(tensor_store::TensorStoreError::not_found("k1")),
       "storage error: Key not found: k1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// The refusal comes back as an error value from `create`, so no blob store object exists
// afterwards.
TEST(BlobStoreTest, ChunkSizeZeroIsRefused) {
  auto blob = BlobStore::create({}, testing::config_of(0));
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().kind(), BlobError::Kind::InvalidConfig);
}

// The "sha256:" prefix belongs to the hash text and so becomes part of every chunk key. A change
// of prefix or letter case would make existing chunks unreachable under newly computed keys.
TEST(BlobStoreTest, HashTextIsSha256InLowerHex) {
  EXPECT_EQ(compute_hash(bytes_of("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Chunks are cut from offset 0: every chunk is full except possibly the last.
TEST(BlobStoreTest, ChunkBoundaries) {
  const struct {
    std::string data;
    std::vector<std::string> pieces;
  } cases[] = {
      {"abc", {"abc"}},
      {"abcd", {"abcd"}},
      {"abcdefgh", {"abcd", "efgh"}},
      {"abcdefghi", {"abcd", "efgh", "i"}},
  };
  // Nine bytes with chunk size 4 give pieces of 4, 4 and 1, so the recorded chunk count is 3 and
  // the size is 9.
  for (const auto& c : cases) {
    auto blob = tiny_store();
    const std::string id = blob->put("f.txt", bytes_of(c.data)).value();
    std::vector<std::string> expected;
    for (const auto& piece : c.pieces) expected.push_back(chunk_key(compute_hash(bytes_of(piece))));
    EXPECT_EQ(chunks_of(*blob, id), expected) << c.data;
    const TensorData meta = record(*blob, meta_key(id));
    EXPECT_EQ(get_int(meta, field::kChunkCount), static_cast<std::int64_t>(c.pieces.size()));
    EXPECT_EQ(get_int(meta, field::kSize), static_cast<std::int64_t>(c.data.size()));
    // The record keeps the configured chunk size, not the length of a piece: "abc" still records 4
    // although its only chunk holds 3 bytes.
    EXPECT_EQ(get_int(meta, field::kChunkSize), 4);
    EXPECT_EQ(get_string(meta, field::kChecksum), compute_hash(bytes_of(c.data)));
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const TensorData chunk = record(*blob, expected[i]);
      EXPECT_EQ(get_bytes(chunk, field::kData), bytes_of(c.pieces[i]));
      EXPECT_EQ(get_int(chunk, field::kSize), static_cast<std::int64_t>(c.pieces[i].size()));
      EXPECT_EQ(get_string(chunk, field::kType), "blob_chunk");
    }
    EXPECT_EQ(blob->get(id).value(), bytes_of(c.data));
  }
}

// Large writes hash their chunks side by side with the running hash; the result must be the
// same as for a small store.
TEST(BlobStoreTest, LargeArtifactRoundTripsWithItsChecksum) {
  auto blob = tiny_store({}, testing::config_of(1000));
  std::vector<std::uint8_t> data(3'000'123);
  // Without the `i / 991` term the bytes would repeat every 256 positions and the same 1000-byte
  // chunk would return every 32 chunks, which could hide chunks stored in the wrong order.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 991);
  const std::string id = blob->put("big", data).value();
  EXPECT_EQ(blob->get(id).value(), data);
  EXPECT_EQ(blob->metadata(id)->checksum, compute_hash(data));
  // 3,000,123 bytes make 3000 full chunks and a tail of 123 bytes, hence 3001.
  EXPECT_EQ(blob->metadata(id)->chunk_count, 3001u);
  const auto chunks = chunks_of(*blob, id);
  // Chunk 5 covers bytes 5000 to 5999. Checking one chunk in the middle and the tail catches
  // shifted cuts that a round trip alone would not show.
  EXPECT_EQ(chunks[5], chunk_key(compute_hash(std::span(data).subspan(5000, 1000))));
  EXPECT_EQ(chunks.back(), chunk_key(compute_hash(std::span(data).subspan(3'000'000))));
}

// Large writes build their chunk records side by side; repeats inside one write and chunks
// stored before must still be counted once per occurrence.
TEST(BlobStoreTest, LargeWritesCountRepeatedChunks) {
  auto blob = tiny_store({}, testing::config_of(1000));
  const std::vector<std::uint8_t> same(1000, 9);
  // Stores the repeated chunk beforehand, so the large write has to add to an existing count and
  // not start from nothing.
  ASSERT_TRUE(blob->put("one", same));
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 2100; ++i) data.insert(data.end(), same.begin(), same.end());
  data.resize(data.size() + 10, 1);  // a short tail of its own
  const std::string id = blob->put("many", data).value();
  const auto chunks = chunks_of(*blob, id);
  ASSERT_EQ(chunks.size(), 2101u);
  // One reference from "one" and 2100 from "many" give 2101. The list above also has 2101 entries,
  // but for another reason: 2100 repeats plus the tail.
  EXPECT_EQ(refs_of(*blob, chunks[0]), 2101);
  EXPECT_EQ(refs_of(*blob, chunks.back()), 1);
  EXPECT_EQ(blob->store().scan(kChunkPrefix).size(), 2u);
  EXPECT_EQ(blob->get(id).value(), data);
  // Repair finds no count to fix, so the counts kept during the writes agree with the chunk lists
  // of the artifacts.
  EXPECT_EQ(blob->repair().value().refs_fixed, 0u);
}

TEST(BlobStoreTest, EqualContentSharesChunksCountedPerOccurrence) {
  auto blob = tiny_store();
  const std::string first = blob->put("a", bytes_of("abcdefgh")).value();
  const std::string chunk = chunks_of(*blob, first)[0];
  // Gives the chunk a creation time that no fresh record would carry. If the second put rebuilt
  // the record instead of raising its count, the 5 would be lost.
  TensorData aged = record(*blob, chunk);
  aged.set(field::kCreated, int_value(5));
  ASSERT_TRUE(blob->store().get(chunk).has_value());
  // `store()` answers a const reference; the copy is a writable handle on the same records.
  auto store = blob->store();
  ASSERT_TRUE(store.put(chunk, aged));

  const std::string second = blob->put("b", bytes_of("abcdefgh")).value();
  EXPECT_NE(first, second);
  EXPECT_EQ(chunks_of(*blob, first), chunks_of(*blob, second));
  EXPECT_EQ(refs_of(*blob, chunk), 2);
  EXPECT_EQ(get_int(record(*blob, chunk), field::kCreated), 5);

  // Two equal halves: one chunk record, listed twice.
  auto halves = tiny_store();
  const std::string id = halves->put("h", bytes_of("abcdabcd")).value();
  const auto listed = chunks_of(*halves, id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], listed[1]);
  // References count occurrences, not artifacts: one artifact that lists the chunk twice holds two
  // references, so deleting it has to release two.
  EXPECT_EQ(refs_of(*halves, listed[0]), 2);
  EXPECT_EQ(halves->store().scan(kChunkPrefix).size(), 1u);
}

TEST(BlobStoreTest, IllTypedRefsBecomeOneOnTheNextReference) {
  auto blob = tiny_store();
  const std::string id = blob->put("a", bytes_of("wxyz")).value();
  const std::string chunk = chunks_of(*blob, id)[0];
  TensorData bad = record(*blob, chunk);
  // Replaces the count with a text, which cannot be incremented.
  bad.set(field::kRefs, TensorValue::of_scalar(ScalarValue::of_string("many")));
  auto store = blob->store();
  ASSERT_TRUE(store.put(chunk, bad));
  ASSERT_TRUE(blob->put("b", bytes_of("wxyz")));
  // Two artifacts now list the chunk, yet the count is 1: the unreadable value is treated as no
  // count at all and counting begins again with this reference.
  EXPECT_EQ(refs_of(*blob, chunk), 1);
}

TEST(BlobStoreTest, SizeChecksComeInOrder) {
  auto limited = tiny_store({}, testing::config_of(4, 5));
  EXPECT_TRUE(limited->put("ok", bytes_of("12345")));
  auto over = limited->put("big", bytes_of("123456"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "invalid config: data size 6 exceeds max 5");

  // With a maximum of 0 any non-empty data is too large, and empty data must still be reported as
  // empty. This fixes the order of the two checks.
  auto zero = tiny_store({}, testing::config_of(4, 0));
  auto empty = zero->put("e", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty data provided");
  // The refusal happens before any write, so not even a chunk is left under the common prefix.
  EXPECT_TRUE(zero->store().scan("_blob:").empty());
  EXPECT_EQ(limited->store().scan(kMetaPrefix).size(), 1u);
}

TEST(BlobStoreTest, ArtifactRecordHoldsEveryField) {
  auto blob = tiny_store();
  // The tag is given twice on purpose: the record keeps both pointers, while the index can hold
  // one entry, because both lead to the same key.
  PutOptions options = PutOptions::make()
                           .with_tag("red")
                           .with_tag("red")
                           .with_meta("k", "v")
                           .with_content_type("text/plain")
                           .with_created_by("ann");
  options.linked_to = {"user:1", "user:2"};
  options.embedding = std::pair(std::vector<float>{0.5f, 0.25f, 0.0f}, std::string("m1"));
  const std::string id = blob->put("notes.txt", bytes_of("hello"), options).value();
  // The text form of a UUID has 36 characters, and the character at index 14 is the version digit,
  // 4 for a random one.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  const TensorData meta = record(*blob, meta_key(id));
  EXPECT_EQ(get_string(meta, field::kType), "blob_artifact");
  EXPECT_EQ(get_string(meta, field::kId), id);
  EXPECT_EQ(get_string(meta, field::kFilename), "notes.txt");
  EXPECT_EQ(get_string(meta, field::kContentType), "text/plain");
  EXPECT_EQ(get_string(meta, field::kCreatedBy), "ann");
  // Both times must be equal on a new artifact, so a later difference means that the record was
  // modified.
  EXPECT_EQ(get_int(meta, field::kCreated), get_int(meta, field::kModified));
  EXPECT_EQ(get_pointers(meta, field::kTags), (std::vector<std::string>{"tag:red", "tag:red"}));
  EXPECT_EQ(get_pointers(meta, field::kLinkedTo), (std::vector<std::string>{"user:1", "user:2"}));
  EXPECT_EQ(get_string(meta, "_meta:k"), "v");
  EXPECT_EQ(get_string(meta, field::kEmbeddedModel), "m1");
  EXPECT_EQ(get_sparse(meta, field::kEmbedding),
            tensor_store::SparseVector::from_dense(std::vector<float>{0.5f, 0.25f, 0.0f}));

  // The order of a scan is not defined, so both sides are sorted. One content type, two links and
  // one distinct tag make four entries.
  EXPECT_EQ(sorted(blob->store().scan("_blob:idx:")),
            sorted({"_blob:idx:ct:text/plain:" + id, "_blob:idx:link:user:1:" + id,
                    "_blob:idx:link:user:2:" + id, "_blob:idx:tag:red:" + id}));
  // An index entry carries its whole meaning in its key; the record under it has no fields.
  EXPECT_TRUE(record(*blob, "_blob:idx:tag:red:" + id).empty());

  // Without options: the default content type, no lists, no embedding.
  const std::string plain = blob->put("", bytes_of("x")).value();
  const TensorData bare = record(*blob, meta_key(plain));
  EXPECT_EQ(get_string(bare, field::kContentType), "application/octet-stream");
  EXPECT_EQ(get_string(bare, field::kCreatedBy), "");
  EXPECT_EQ(get_string(bare, field::kFilename), "");
  // Unused options leave their fields out altogether instead of storing empty lists. Untagging
  // relies on that difference to know when there is nothing to write.
  EXPECT_FALSE(bare.has(field::kTags));
  EXPECT_FALSE(bare.has(field::kLinkedTo));
  EXPECT_FALSE(bare.has(field::kEmbedding));
  EXPECT_FALSE(bare.has(field::kEmbeddedModel));
}

TEST(BlobStoreTest, EmptyContentTypeWritesNoIndexEntry) {
  auto blob = tiny_store({}, testing::config_of(4, std::nullopt, ""));
  const std::string id = blob->put("a", bytes_of("abc")).value();
  // The content type field is still written to the record; only the index entry is left out.
  EXPECT_EQ(get_string(record(*blob, meta_key(id)), field::kContentType), "");
  EXPECT_TRUE(blob->store().scan(kContentTypeIndexPrefix).empty());
}

// Half of the components being zero is enough for the sparse form, a quarter is not, and an empty
// embedding stays a plain vector. In the last case the tiny second component keeps its position,
// so choosing the sparse form loses no value.
TEST(BlobStoreTest, EmbeddingFormFollowsTheShareOfLargeComponents) {
  const struct {
    std::vector<float> embedding;
    TensorValue::Kind kind;
    std::vector<std::uint32_t> positions;  // for Sparse
  } cases[] = {
      {{}, TensorValue::Kind::Vector, {}},
      {{0.5f, 0.5f, 0.0f, 0.0f}, TensorValue::Kind::Sparse, {0, 1}},
      {{0.5f, 0.5f, 0.5f, 0.0f}, TensorValue::Kind::Vector, {}},
      // The threshold picks the form; the sparse form keeps every non-zero component.
      {{0.5f, 0.0000005f, 0.0f, 0.0f}, TensorValue::Kind::Sparse, {0, 1}},
  };
  for (const auto& c : cases) {
    const TensorValue value = embedding_value(c.embedding);
    ASSERT_EQ(value.kind(), c.kind);
    if (c.kind == TensorValue::Kind::Sparse) {
      EXPECT_EQ(value.as_sparse()->positions(), c.positions);
      // The sparse form remembers the full length, 4 here and not the 2 stored positions.
      // `similar` depends on this, as it compares only embeddings of equal dimension.
      EXPECT_EQ(value.as_sparse()->dimension(), c.embedding.size());
    } else {
      EXPECT_EQ(*value.as_vector(), c.embedding);
    }
  }
}

TEST(BlobStoreTest, MetadataViewReadsFieldsByKind) {
  auto blob = tiny_store();
  // Builds a record whose fields have unexpected kinds or values, to show that the view falls back
  // to defaults and does not fail.
  TensorData odd;
  odd.set(field::kTags, TensorValue::of_pointers({"tag:a", "b", "tag:"}));
  odd.set("_meta:", string_value("empty key"));
  odd.set("_meta:n", int_value(3));
  odd.set(field::kSize, int_value(-5));
  odd.set(field::kChunkCount, TensorValue::of_scalar(ScalarValue::of_float(2.0)));
  odd.set(field::kFilename, int_value(1));
  odd.set(field::kEmbedding, TensorValue::of_pointer("x"));
  auto store = blob->store();
  ASSERT_TRUE(store.put(meta_key("odd"), odd));

  const ArtifactMetadata view = blob->metadata("odd").value();
  // The id comes from the record's own field, not from the key it was asked for, so it is empty
  // here.
  EXPECT_EQ(view.id, "");
  EXPECT_EQ(view.filename, "");
  // "tag:a" becomes "a" and "tag:" becomes an empty tag, while "b" is dropped for lack of the
  // prefix.
  EXPECT_EQ(view.tags, (std::vector<std::string>{"a", ""}));
  // Only text fields count as custom ones, so the integer under "_meta:n" does not appear.
  EXPECT_EQ(view.custom, (std::map<std::string, std::string>{{"", "empty key"}}));
  // A negative size and a chunk count stored as a float both read as 0.
  EXPECT_EQ(view.size, 0u);
  EXPECT_EQ(view.chunk_count, 0u);
  // The presence of the field decides, whatever its kind; a pointer is enough.
  EXPECT_TRUE(view.has_embedding);
  EXPECT_FALSE(view.embedded_model.has_value());

  auto missing = blob->metadata("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "artifact not found: nope");
}

TEST(BlobStoreTest, GetReportsWhatIsMissingAndReturnsAlteredBytesUnchecked) {
  auto blob = tiny_store();
  auto store = blob->store();
  EXPECT_EQ(blob->get("ghost").error().message(), "artifact not found: ghost");

  // An artifact record without a chunk list is reported differently from one that does not exist,
  // although both errors are of the not-found kind.
  ASSERT_TRUE(store.put(meta_key("nochunks"), TensorData()));
  EXPECT_EQ(blob->get("nochunks").error().message(), "artifact not found: chunks for nochunks");

  const std::string id = blob->put("a", bytes_of("abcdefgh")).value();
  const std::string second = chunks_of(*blob, id)[1];
  TensorData altered = record(*blob, second);
  // Changes the bytes under an unchanged key, so the content no longer matches the hash in the
  // key. `get` returns it as stored.
  altered.set(field::kData, TensorValue::of_scalar(ScalarValue::of_bytes(bytes_of("EFGH"))));
  ASSERT_TRUE(store.put(second, altered));
  EXPECT_EQ(blob->get(id).value(), bytes_of("abcdEFGH"));

  // A recorded size is no measure of the room the bytes need: only the chunks' content is.
  for (const std::int64_t claimed : {std::int64_t{1} << 40, std::int64_t{2}, std::int64_t{-1}}) {
    TensorData lying = record(*blob, meta_key(id));
    lying.set(field::kSize, int_value(claimed));
    ASSERT_TRUE(store.put(meta_key(id), lying));
    const std::vector<std::uint8_t> bytes = blob->get(id).value();
    EXPECT_EQ(bytes, bytes_of("abcdEFGH")) << claimed;
    // Equal capacity and size show that the buffer was allocated for exactly the bytes the chunks
    // hold.
    EXPECT_EQ(bytes.capacity(), bytes.size()) << claimed;
  }

  ASSERT_TRUE(store.remove(second));
  auto lost = blob->get(id);
  ASSERT_FALSE(lost.has_value());
  // The message names the key of the missing chunk, not the artifact that was being read.
  EXPECT_EQ(lost.error().message(), "chunk missing: " + second);
  EXPECT_TRUE(second.starts_with("_blob:chunk:sha256:"));
}

TEST(BlobStoreTest, TagsAreNeverDuplicatedAndRemovedAllAtOnce) {
  auto blob = tiny_store();
  const std::string id =
      blob->put("a", bytes_of("abc"), PutOptions::make().with_tag("x").with_tag("x")).value();
  const std::string other =
      blob->put("b", bytes_of("abd"), PutOptions::make().with_tag("x")).value();
  // A snapshot of a second artifact with the same tag, compared at the end to show that untagging
  // one artifact leaves the other's record and index entry alone.
  const TensorData other_before = record(*blob, meta_key(other));

  ASSERT_TRUE(blob->tag(id, "y"));
  const TensorData after_first = record(*blob, meta_key(id));
  ASSERT_TRUE(blob->tag(id, "y"));
  // Tagging again with the same tag leaves the record identical. Duplicates given at creation
  // stay, as the two "x" below show.
  EXPECT_EQ(record(*blob, meta_key(id)), after_first);
  EXPECT_EQ(blob->metadata(id)->tags, (std::vector<std::string>{"x", "x", "y"}));
  EXPECT_EQ(blob->store().scan("_blob:idx:tag:y:").size(), 1u);

  // Removal drops every equal pointer; tags leave "_modified" alone.
  ASSERT_TRUE(blob->untag(id, "x"));
  EXPECT_EQ(blob->metadata(id)->tags, (std::vector<std::string>{"y"}));
  EXPECT_FALSE(blob->store().exists(tag_index_key("x", id)));
  EXPECT_EQ(get_int(record(*blob, meta_key(id)), field::kModified),
            get_int(after_first, field::kModified));

  // Removing a tag that the artifact does not have succeeds, so callers need not check first.
  ASSERT_TRUE(blob->untag(id, "never"));
  ASSERT_TRUE(blob->untag(id, "y"));
  // Removing the last tag leaves an empty list in the record and does not drop the field, unlike
  // an artifact that never had a tag.
  EXPECT_EQ(get_pointers(record(*blob, meta_key(id)), field::kTags), std::vector<std::string>{});
  EXPECT_TRUE(blob->metadata(id)->tags.empty());

  // A tag that itself begins with "tag:" shows as given.
  ASSERT_TRUE(blob->tag(id, "tag:z"));
  // The prefix is added even when the tag already begins with it, and the view strips it once.
  // Storing the tag unprefixed would show "z" here.
  EXPECT_EQ(blob->metadata(id)->tags, (std::vector<std::string>{"tag:z"}));

  EXPECT_EQ(record(*blob, meta_key(other)), other_before);
  EXPECT_TRUE(blob->store().exists(tag_index_key("x", other)));
}

TEST(BlobStoreTest, UntagWithoutTagListWritesNothing) {
  auto blob = tiny_store();
  const std::string id = blob->put("a", bytes_of("abc")).value();
  const TensorData before = record(*blob, meta_key(id));
  ASSERT_TRUE(blob->untag(id, "x"));
  // Without a tag list there is nothing to remove, and the comparison of whole records shows that
  // no empty list was created either.
  EXPECT_EQ(record(*blob, meta_key(id)), before);
  EXPECT_FALSE(record(*blob, meta_key(id)).has(field::kTags));
}

TEST(BlobStoreTest, LinksFollowTheSameRules) {
  auto blob = tiny_store();
  const std::string id = blob->put("a", bytes_of("abc")).value();
  // An artifact without links answers an empty list, whereas a missing artifact is an error.
  EXPECT_EQ(blob->links(id).value(), std::vector<std::string>{});
  ASSERT_TRUE(blob->link(id, "node:1"));
  ASSERT_TRUE(blob->link(id, "node:1"));
  // The second `link` with the same target adds nothing, so a single `unlink` clears both the list
  // and the index entry.
  EXPECT_EQ(blob->links(id).value(), std::vector<std::string>{"node:1"});
  EXPECT_TRUE(blob->store().exists(link_index_key("node:1", id)));
  ASSERT_TRUE(blob->unlink(id, "node:1"));
  EXPECT_EQ(blob->links(id).value(), std::vector<std::string>{});
  EXPECT_FALSE(blob->store().exists(link_index_key("node:1", id)));
}

TEST(BlobStoreTest, CustomFields) {
  auto blob = tiny_store();
  const std::string id = blob->put("a", bytes_of("abc")).value();
  const std::uint64_t before = blob->metadata(id)->modified;
  EXPECT_EQ(blob->get_meta(id, "k").value(), std::nullopt);
  ASSERT_TRUE(blob->set_meta(id, "k", "v"));
  EXPECT_EQ(blob->get_meta(id, "k").value(), "v");
  EXPECT_EQ(blob->metadata(id)->custom.at("k"), "v");
  // Equality is allowed because the clock may not have advanced between the two writes.
  EXPECT_GE(blob->metadata(id)->modified, before);

  auto store = blob->store();
  // Writes an integer into a custom field directly, which `set_meta` cannot do since it takes only
  // text. `get_meta` then answers nothing instead of converting the number.
  ASSERT_TRUE(update_artifact_field(store, id, "_meta:n", int_value(1)));
  EXPECT_EQ(blob->get_meta(id, "n").value(), std::nullopt);
}

TEST(BlobStoreTest, OperationsOnAMissingArtifactFailAndWriteNothing) {
  auto blob = tiny_store();
  const std::string expected = "artifact not found: ghost";
  EXPECT_EQ(blob->tag("ghost", "t").error().message(), expected);
  EXPECT_EQ(blob->untag("ghost", "t").error().message(), expected);
  EXPECT_EQ(blob->link("ghost", "t").error().message(), expected);
  EXPECT_EQ(blob->unlink("ghost", "t").error().message(), expected);
  EXPECT_EQ(blob->links("ghost").error().message(), expected);
  EXPECT_EQ(blob->get_meta("ghost", "k").error().message(), expected);
  EXPECT_EQ(blob->set_meta("ghost", "k", "v").error().message(), expected);
  // The store is still wholly empty after all the calls, so no failed operation left an index
  // entry or a partial record behind.
  EXPECT_EQ(blob->store().len(), 0u);
}

}  // namespace
}  // namespace quorvel::tensor_blob

namespace quorvel::tensor_blob {
namespace {

// A writer fed in pieces of any sizes stores the same chunks and checksum as one whole write.
TEST(BlobWriterTest, PiecewiseWritesCutTheSameChunks) {
  const std::string data = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Each split adds up to 36 bytes, or nine chunks of 4. {3, 1, 32} fills the first chunk exactly
  // with its second write, {5, 0, 31} leaves one byte over and then writes nothing, and {35, 1}
  // completes the last chunk with a single byte.
  const std::vector<std::vector<std::size_t>> splits = {
      {36}, {1, 35}, {3, 1, 32}, {4, 4, 28}, {2, 2, 2, 30}, {5, 0, 31}, {35, 1}};
  auto reference = testing::tiny_store();
  const std::string whole = reference->put("w", testing::bytes_of(data)).value();
  const auto expected_chunks = testing::chunks_of(*reference, whole);
  for (const auto& split : splits) {
    // Every split gets a new store, so chunks left by an earlier split cannot stand in for ones
    // this writer failed to store.
    tensor_store::TensorStore store;
    BlobWriter writer(store, "id", "f", 4, {}, "");
    std::size_t at = 0;
    for (std::size_t n : split) {
      ASSERT_TRUE(
          writer.write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n)));
      at += n;
    }
    // `finish` answers the id given to the writer; the writer does not make one up.
    ASSERT_EQ(writer.finish().value(), "id");
    const auto meta = store.get(meta_key("id")).value();
    // Chunk keys depend only on content, so lists from different stores can be compared directly.
    // On failure the number of pieces is printed to help find the split.
    EXPECT_EQ(get_pointers(meta, field::kChunks), expected_chunks) << split.size();
    EXPECT_EQ(get_string(meta, field::kChecksum), compute_hash(testing::bytes_of(data)));
    EXPECT_EQ(get_int(meta, field::kSize), 36);
  }
}

}  // namespace
}  // namespace quorvel::tensor_blob

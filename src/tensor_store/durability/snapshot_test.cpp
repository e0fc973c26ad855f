/*
 * Round-trip, damage and fault tests for the forms a tensor store is saved in: the v3 file with
 * its 20-byte header, the same snapshot as bytes in memory, the older headerless map, and the
 * checksummed compressed file. Small builders fill stores with known records, a save or an encode
 * turns them into bytes, and expect_same_content compares what a load gives back with the source.
 * Keyed records and the unkeyed slabs are filled by separate helpers, because the compressed form
 * carries only the former. Files live in an in-memory environment that can also fail a chosen
 * call; the test that kills a child process uses the real file system instead. Several tests
 * damage, cut or hand-build the bytes between the save and the load.
 */
#include "tensor_store/durability/snapshot.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/crc32.hpp"
#include "platform/env/mem_env.hpp"
#include "platform/logging.hpp"
#include "tensor_compress/codec_shapes.hpp"
#include "tensor_compress/format.hpp"
#include "tensor_compress/testing.hpp"
#include "tensor_store/slabs/blob_log.hpp"
#include "tensor_store/slabs/graph_tensor.hpp"
#include "tensor_store/slabs/relational_slab.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_store {
namespace {

namespace tc = tensor_compress;
using Bytes = std::vector<std::uint8_t>;

// Truncate makes a second put to the same path replace the first, which the damage loops rely on
// when they reuse one name. A failed ASSERT here returns from this helper only, so the calling
// test carries on.
void put_file(platform::MemEnv& fs, const std::string& path, const Bytes& bytes) {
  ASSERT_TRUE(fs.open_writable(path, platform::Env::OpenMode::Truncate).value()->append(bytes));
}

TensorValue scalar(ScalarValue value) { return TensorValue::of_scalar(std::move(value)); }

// One record holding every value kind the keyed slabs store, bytes excepted.
TensorData every_kind_record(std::int64_t n) {
  // Most values depend on n, so a record that lands under the wrong key shows up in a comparison.
  // For n = 3 the record holds false, -3, 3.5, "s3" and a vector ending in 3; the halves are exact
  // in binary, so plain equality works.
  TensorData record;
  record.set("null", scalar(ScalarValue::of_null()));
  record.set("bool", scalar(ScalarValue::of_bool(n % 2 == 0)));
  record.set("int", scalar(ScalarValue::of_int(-n)));
  record.set("float", scalar(ScalarValue::of_float(0.5 + static_cast<double>(n))));
  record.set("string", scalar(ScalarValue::of_string(fmt::format("s{}", n))));
  record.set("vector", TensorValue::of_vector({1.5f, -2.0f, static_cast<float>(n)}));
  record.set("pointer", TensorValue::of_pointer("node:1"));
  record.set("pointers", TensorValue::of_pointers({"a", "b"}));
  return record;
}

// The same seed and length must give the same vector each time, since tests rebuild an expected
// embedding instead of keeping the one they stored.
std::vector<float> embedding(std::uint64_t seed, std::size_t dim = 8) {
  return tc::test::random_vector(dim, seed);
}

// The "_embedding" field under an "emb:" key is what the tests expect the entity index to pick up;
// the label ties the record to its seed.
TensorData embedding_record(std::uint64_t seed) {
  TensorData record;
  record.set("_embedding", TensorValue::of_vector(embedding(seed)));
  record.set("label", scalar(ScalarValue::of_string(fmt::format("e{}", seed))));
  return record;
}

// A store with records of every value kind, embeddings and cache entries: what every form
// carries.
void fill_keyed(TensorStore& store, int n = 5) {
  // Each round adds exactly three keys, so a store filled this way holds 3 * n of them; the test
  // of racing saves uses this to recognise a complete file. Cache records start at 100 so that
  // they differ from the "doc:" record of the same i.
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(store.put(fmt::format("doc:{}", i), every_kind_record(i)));
    ASSERT_TRUE(store.put(fmt::format("emb:{}", i), embedding_record(i)));
    ASSERT_TRUE(store.put(fmt::format("_cache:{}", i), every_kind_record(100 + i)));
  }
}

// Adds what only the v3 and in-memory forms carry: a byte value, a sparse vector, a
// relational table with rows (one deleted), graph edges and a property, and blob-log content.
void fill_unkeyed(TensorStore& store) {
  TensorData bytes;
  bytes.set("ids", scalar(ScalarValue::of_bytes({1, 0, 0, 0, 0, 0, 0, 0})));
  // Dimension 10 with entries at 2 and 7 leaves gaps before, between and after the stored values.
  bytes.set("sparse", TensorValue::of_sparse(SparseVector::from_parts(10, {2, 7}, {1.0f, -3.0f})));
  ASSERT_TRUE(store.put("_idx:t:c:1", bytes));

  RelationalSlab& tables = store.router().relational();
  TableSchema schema;
  schema.columns = {ColumnDef::make("id", SlabColumnType::Int, false),
                    ColumnDef::make("name", SlabColumnType::String, true)};
  ASSERT_TRUE(tables.create_table("users", schema));
  // Row 1 gets a null name, so the snapshot has to carry a null in a column as well as strings.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tables.insert(
        "users", {ColumnValue::of_int(i), i == 1 ? ColumnValue::of_null()
                                                 : ColumnValue::of_string(fmt::format("u{}", i))}));
  }
  // Deleting after the inserts leaves a table that has lost a row, a state that a copy of the live
  // rows alone might not reproduce.
  ASSERT_TRUE(tables.delete_row("users", 2));

  // The two edges differ in their last argument, so both settings of it pass through a snapshot.
  store.router().graph().add_edge(1, 2, "knows", false);
  store.router().graph().add_edge(2, 3, "likes", true);
}

// A store over a router whose blob log holds one chunk; the log has no writer of its own, so
// content reaches it only through a restore.
TensorStore store_with_blobs() {
  // Starts from the snapshot of an empty router, so that everything but the blob part is valid and
  // empty.
  SlabRouterSnapshot snapshot = SlabRouter().snapshot();
  snapshot.blobs = BlobLogSnapshot{LogSegment{0, {1, 2, 3, 4}, 8}, {}, {{7, {0, 0, 4}}}, 8};
  return TensorStore(std::shared_ptr<SlabRouter>(SlabRouter::restore(std::move(snapshot))));
}

TensorStore full_store() {
  // The blob store has to come first: restoring builds a new router, so records added earlier to
  // another store would not be in it. The fills then add to that router.
  TensorStore store = store_with_blobs();
  fill_keyed(store);
  fill_unkeyed(store);
  return store;
}

std::vector<std::string> sorted_keys(const TensorStore& store) {
  // An empty prefix matches every key. Sorting takes the scan's own order out of the comparison.
  std::vector<std::string> keys = store.scan("");
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Equal content as a user sees it: every key with its record, and the unkeyed slabs whole.
// Entity ids may differ (a restore hands out fresh ones).
void expect_same_content(const TensorStore& got, const TensorStore& want) {
  const auto keys = sorted_keys(want);
  // Must stay an ASSERT and come before the loop: it returns from the helper when a key is
  // missing, so the value() calls below are not made on an absent record.
  ASSERT_EQ(sorted_keys(got), keys);
  for (const std::string& key : keys) EXPECT_EQ(got.get(key).value(), want.get(key).value()) << key;
  // These slabs have no keys in the scan, so their snapshots are compared whole; that also covers
  // details such as deleted rows.
  EXPECT_EQ(got.router().relational().snapshot(), want.router().relational().snapshot());
  EXPECT_EQ(got.router().graph().snapshot(), want.router().graph().snapshot());
  EXPECT_EQ(got.router().blobs().snapshot(), want.router().blobs().snapshot());
}

TEST(SnapshotHeader, RawBytesAreLittleEndianFields) {
  // The count has eight different bytes, so a swapped or shifted byte shows. The layout is 4 bytes
  // of magic, 4 of version, 4 of flags and 8 of count, 20 in all; 0x0102030405060708 is written as
  // 8, 7, 6 down to 1.
  const SnapshotHeader header{kSnapshotMagic, 3, 1, 0x0102030405060708};
  const std::array<std::uint8_t, 20> want = {0x51, 0x55, 0x4F, 0x52, 3, 0, 0, 0, 1, 0,
                                             0,    0,    8,    7,    6, 5, 4, 3, 2, 1};
  EXPECT_EQ(header.to_raw_bytes(), want);
  EXPECT_EQ(SnapshotHeader::from_raw_bytes(want), header);
}

TEST(SnapshotFile, EmptyStoreFileLayouts) {
  platform::MemEnv fs;
  TensorStore store;
  ASSERT_TRUE(store.save_snapshot("data.snap", fs));
  const Bytes file = *fs.contents("data.snap");
  // Magic, then version 3, flags 1 for a compressed body and an entry count of 0, each with its
  // low byte first.
  const Bytes head = {0x51, 0x55, 0x4F, 0x52, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Guards the iterator ranges below, which reach byte 24: the 20-byte header and the four bytes
  // that open the frame.
  ASSERT_GT(file.size(), 24u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 20), head);
  EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 24), (Bytes{0x28, 0xB5, 0x2F, 0xFD}))
      << "the body is one zstd frame";
  EXPECT_EQ(fs.paths(), std::vector<std::string>{"data.snap"}) << "no temporary file remains";

  // Uncompressed, the body is exactly the encoded router record.
  ASSERT_TRUE(save_v3_with_compression(store.router(), "plain", false, fs));
  const Bytes plain = *fs.contents("plain");
  // Flags follow 4 bytes of magic and 4 of version, and their low byte comes first, so bit 0 sits
  // in byte 8.
  EXPECT_EQ(plain[8], 0) << "flag bit 0 clear";
  EXPECT_EQ(Bytes(plain.begin() + 20, plain.end()),
            binary_codec::encode(store.router().snapshot()).value());
  EXPECT_EQ(sorted_keys(TensorStore::load_snapshot("plain", fs).value()).size(), 0u);

  // In memory: the encoded V3Snapshot with flags 0, ending in the two absent index snapshots.
  const Bytes memory = store.snapshot_bytes().value();
  // A default V3Snapshot already has the right magic, version 3, flags 0 and count 0, so only the
  // router needs filling; the header check on the decoded value below confirms it.
  V3Snapshot want;
  want.router = store.router().snapshot();
  EXPECT_EQ(memory, binary_codec::encode(want).value());
  // Keeps end() - 2 inside the buffer. Each absent optional is encoded as a single zero byte,
  // hence the two zeros at the end.
  ASSERT_GE(memory.size(), 2u);
  EXPECT_EQ(Bytes(memory.end() - 2, memory.end()), (Bytes{0, 0}));
  const V3Snapshot decoded = decode_v3_snapshot(memory).value();
  EXPECT_EQ(decoded.header, (SnapshotHeader{kSnapshotMagic, 3, 0, 0}));
  EXPECT_FALSE(decoded.hnsw || decoded.voronoi);
}

TEST(SnapshotFile, EveryFormBringsItsContentBack) {
  platform::MemEnv fs;
  const TensorStore store = full_store();

  ASSERT_TRUE(store.save_snapshot("db.snap", fs));
  expect_same_content(TensorStore::load_snapshot("db.snap", fs).value(), store);

  TensorStore target;
  // A key the source does not have: the restore must replace the content, and a merge would leave
  // "stale" behind and fail the key comparison.
  ASSERT_TRUE(target.put("stale", every_kind_record(9)));
  ASSERT_TRUE(target.restore_from_bytes(store.snapshot_bytes().value()));
  expect_same_content(target, store);

  // The compressed file carries the keyed records; with no tensor-train form every vector
  // comes back exactly.
  TensorStore keyed;
  // Only keyed content goes in here, because a compressed save refuses tables, edges, blobs and
  // byte values with an error.
  fill_keyed(keyed);
  ASSERT_TRUE(keyed.save_snapshot_compressed("db.cq", tc::CompressionConfig{}, fs));
  expect_same_content(TensorStore::load_snapshot_compressed("db.cq", fs).value(), keyed);
}

TEST(SnapshotFile, CompressedFormKeepsEmbeddingsCloseAndSparseAsDense) {
  platform::MemEnv fs;
  TensorStore store;
  // Length 64 equals the dimension given to balanced(64) below, so this vector is the one that
  // takes the lossy tensor-train form.
  const std::vector<float> wide = embedding(42, 64);
  TensorData record;
  record.set("_embedding", TensorValue::of_vector(wide));
  record.set("sparse", TensorValue::of_sparse(SparseVector::from_parts(10, {3}, {2.0f})));
  record.set("ids", TensorValue::of_vector({1, 5, 9}));
  ASSERT_TRUE(store.put("emb:x", record));
  ASSERT_TRUE(store.put("emb:short", embedding_record(1))) << "length 8, not the configured 64";

  ASSERT_TRUE(store.save_snapshot_compressed("c", tc::CompressionConfig::balanced(64).value(), fs));
  // The encoded snapshot, then the CRC-32 of it, little-endian; the magic and the version
  // are the first six bytes.
  const Bytes file = *fs.contents("c");
  // Six leading bytes and four trailing ones are examined below; more than ten means that they do
  // not overlap.
  ASSERT_GT(file.size(), 10u);
  // Leaves out the last four bytes, since the checksum covers the encoded snapshot but not itself.
  const std::span<const std::uint8_t> encoded(file.data(), file.size() - 4);
  const std::uint32_t crc = platform::crc32(encoded);
  // Each cast keeps the low eight bits of the shifted value, so 0x11223344 would be expected as
  // 0x44, 0x33, 0x22, 0x11.
  EXPECT_EQ(Bytes(file.end() - 4, file.end()),
            (Bytes{std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16),
                   std::uint8_t(crc >> 24)}));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'Q', 'U', 'O', 'R', 4, 0}));
  const auto decoded = binary_codec::decode<tc::format::CompressedSnapshot>(encoded).value();
  EXPECT_EQ(decoded.header.version, 4);
  EXPECT_EQ(decoded.header.entry_count, 2u);
  EXPECT_EQ(decoded.header.config, tc::CompressionConfig::balanced(64).value());

  const TensorStore loaded = TensorStore::load_snapshot_compressed("c", fs).value();
  const TensorData x = loaded.get("emb:x").value();
  // The train is an approximation, so this vector is checked by relative error, while the vectors
  // around it that stay out of the train are compared exactly.
  EXPECT_LT(tc::test::relative_error(*x.get("_embedding")->as_vector(), wide), 1e-3);
  // The sparse vector of dimension 10 with 2.0 at index 3 comes back as ten dense floats: the
  // values survive, the sparse kind does not.
  EXPECT_EQ(*x.get("sparse")->as_vector(), (std::vector<float>{0, 0, 0, 2.0f, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*x.get("ids")->as_vector(), (std::vector<float>{1, 5, 9}));
  EXPECT_EQ(loaded.get("emb:short").value(), embedding_record(1))
      << "a vector the train cannot take stays dense";
}

// Loading refuses what is not a snapshot with the loader's message, wrapped by the store.
TEST(SnapshotFile, LoadErrorsTable) {
  // Builds a v3 file from a chosen version, flags and body, so each case can spoil one part and
  // keep the rest valid. The entry count is 0, which fits the empty router used as the body.
  const auto with_header = [](std::uint32_t version, std::uint32_t flags, Bytes body) {
    const auto raw = SnapshotHeader{kSnapshotMagic, version, flags, 0}.to_raw_bytes();
    Bytes file(raw.begin(), raw.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
  };
  const Bytes body = binary_codec::encode(SlabRouter().snapshot()).value();
  SlabRouterSnapshot vast = SlabRouter().snapshot();
  // 1 << 40 is 1099511627776, the number the expected message names. The record itself decodes, so
  // this reaches the check on the dimension and not the one on the shape.
  vast.embeddings.dimension = std::uint64_t{1} << 40;
  const Bytes vast_body = binary_codec::encode(vast).value();
  Bytes trailing = body;
  trailing.push_back(0);
  Bytes frame(ZSTD_compressBound(body.size()));
  // The buffer starts at the largest size zstd could need, so compression cannot run out of room,
  // and is then cut to the length actually written.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), body.data(), body.size(), 3));
  const Bytes cut_frame(frame.begin(), frame.end() - 1);
  // A small frame declares its size in the byte after its descriptor: one less than it holds.
  Bytes understated = frame;
  // Bytes 0 to 3 are the frame's magic and byte 4 its descriptor, so byte 5 is the size. This
  // holds only while the size fits one byte; the assertion below fails if the empty router's
  // encoding outgrows that.
  understated[5] = static_cast<std::uint8_t>(understated[5] - 1);
  ASSERT_EQ(ZSTD_getFrameContentSize(understated.data(), understated.size()), body.size() - 1);
  const std::string serialization =
      "Serialization error: serialization error: data does not match its declared shape";
  // A file without the magic is tried as a legacy map, so this message has to explain both
  // failures: the wrong start and the failed legacy decoding.
  const std::string not_a_snapshot =
      "Serialization error: serialization error: not a snapshot: the file does not begin with "
      "\"QUOR\" and does not decode as a legacy snapshot (data does not match its declared "
      "shape)";
  const std::string damaged = "Serialization error: snapshot is damaged or truncated: ";
  struct Case {
    const char* why;
    Bytes file;
    std::string message;  // empty: loads
  };
  // The magic selects the loader. With it, the header length, version and body are checked;
  // without it, the bytes are read as a legacy map, which is why an empty file fails while a
  // single zero byte, a map of no entries, loads. The version 0x8003 is 32768 + 3 = 32771, as its
  // message says.
  const Case cases[] = {
      {"version 4", with_header(4, 1, body),
       "Serialization error: unsupported version: 4 (the file is damaged, or was written by a "
       "newer build)"},
      {"a version field with a flipped bit", with_header(0x8003, 1, body),
       "Serialization error: unsupported version: 32771 (the file is damaged, or was written by "
       "a newer build)"},
      {"version 2 in a header no build wrote", with_header(2, 1, body),
       "Serialization error: unsupported version: 2"},
      {"magic and 10 bytes", Bytes{'Q', 'U', 'O', 'R', 3, 0, 0, 0, 1, 0},
       damaged + "10 bytes, fewer than the 20-byte header"},
      {"empty file is v2", Bytes{}, not_a_snapshot},
      {"three bytes are v2", Bytes{'Q', 'U', 'O'}, not_a_snapshot},
      {"an empty v2 map", Bytes{0}, ""},
      {"flag clear, plain body", with_header(3, 0, body), ""},
      {"bytes after the record", with_header(3, 0, trailing), serialization},
      {"an embedding dimension no slab can lay out", with_header(3, 0, vast_body),
       "Serialization error: serialization error: embedding dimension 1099511627776 exceeds"},
      {"broken zstd frame", with_header(3, 1, {0x28, 0xB5, 0x2F, 0xFD, 0, 0}),
       damaged + "zstd frame does not declare its content size"},
      {"frame claiming far more than it can hold",
       with_header(3, 1, {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0, 0, 0, 1, 0, 0, 0}),
       damaged + "zstd frame declares"},
      {"frame cut short", with_header(3, 1, cut_frame),
       damaged + "zstd frame: Src size is incorrect"},
      {"frame that declares less than it holds", with_header(3, 1, understated),
       damaged + "zstd frame: Destination buffer is too small"},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case, so no file from an earlier one can be loaded by mistake.
    platform::MemEnv fs;
    put_file(fs, "f", c.file);
    auto loaded = TensorStore::load_snapshot("f", fs);
    if (c.message.empty()) {
      EXPECT_TRUE(loaded) << c.why << ": " << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded) << c.why;
    EXPECT_EQ(loaded.error().kind(), SnapshotError::Kind::Serialization) << c.why;
    // Only the start is compared, so an expected message may stop before details such as sizes, as
    // "zstd frame declares" does.
    EXPECT_TRUE(loaded.error().message().starts_with(c.message))
        << c.why << ": " << loaded.error().message();
  }
  platform::MemEnv fs;
  // This loader words a failed read as a serialization error around an io error, whereas the
  // compressed loader reports the kind Io for an absent file.
  EXPECT_TRUE(TensorStore::load_snapshot("absent", fs)
                  .error()
                  .message()
                  .starts_with("Serialization error: io error: "));
}

// The v3 frame carries zstd's content checksum: damage anywhere in the body fails the load
// instead of bringing back changed values (a flip of a bit that the decoder never reads
// changes nothing), and frames written without one still load.
TEST(SnapshotFile, DamagedBodiesFailToLoadAndUncheckedFramesStillLoad) {
  platform::MemEnv fs;
  const TensorStore store = full_store();
  ASSERT_TRUE(store.save_snapshot("db", fs));
  const Bytes file = *fs.contents("db");
  // Starts at 20, just past the header, which the frame's checksum does not cover. One bit is
  // flipped per byte and the bit moves along with the position: byte 20 loses or gains bit 4, byte
  // 21 bit 5.
  for (std::size_t at = 20; at < file.size(); ++at) {
    Bytes damaged = file;
    damaged[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    put_file(fs, "damaged", damaged);
    // A load that succeeds is allowed only if the content is unchanged, so the test need not know
    // which bits the decoder ignores.
    if (auto loaded = TensorStore::load_snapshot("damaged", fs)) {
      SCOPED_TRACE(at);
      expect_same_content(*loaded, store);
    }
  }

  const Bytes body = binary_codec::encode(store.router().snapshot()).value();
  Bytes frame(ZSTD_compressBound(body.size()));
  // ZSTD_compress with default settings adds no content checksum, which gives the unchecked kind
  // of frame this half needs.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), body.data(), body.size(), 3));
  // Flag 1 marks the body as compressed. The count is 0 although the store is full, and the load
  // must still bring everything back, so the count cannot decide how much is read.
  const auto raw = SnapshotHeader{kSnapshotMagic, 3, 1, 0}.to_raw_bytes();
  Bytes unchecked(raw.begin(), raw.end());
  unchecked.insert(unchecked.end(), frame.begin(), frame.end());
  put_file(fs, "unchecked", unchecked);
  expect_same_content(TensorStore::load_snapshot("unchecked", fs).value(), store);
}

// A body large enough that a second thread readies its pages while zstd fills them loads
// bit for bit, and a damaged frame of that size is still refused.
TEST(SnapshotFile, LargeBodiesLoadWhole) {
  platform::MemEnv fs;
  TensorStore store;
  std::uint32_t state = 5;
  // 12,000 vectors of 768 four-byte floats come to 36,864,000 bytes, enough to reach the path for
  // large bodies.
  for (int k = 0; k < 12'000; ++k) {
    std::vector<float> v(768);
    for (float& x : v) {
      // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. The noisy
      // values also keep zstd from shrinking the body to almost nothing.
      state = state * 1664525u + 1013904223u;
      // The shift leaves 24 bits, which a float holds exactly, and dividing by 2^24 = 16777216
      // puts the value in [0, 1) without rounding.
      x = static_cast<float>(state >> 8) / 16777216.0f;
    }
    ASSERT_TRUE(store.put(fmt::format("emb:{}", k),
                          TensorData::from_fields({{"vector", TensorValue::of_vector(v)}})));
  }
  ASSERT_TRUE(store.save_snapshot("db", fs));
  const TensorStore loaded = TensorStore::load_snapshot("db", fs).value();
  // Comparing encoded bytes covers every float bit for bit and avoids thousands of separate record
  // comparisons.
  EXPECT_EQ(loaded.snapshot_bytes().value(), store.snapshot_bytes().value());

  Bytes damaged = *fs.contents("db");
  // The middle of the file is far from the header and the frame's ends, so the flipped bit damages
  // compressed data.
  damaged[damaged.size() / 2] ^= 0x10;
  put_file(fs, "damaged", damaged);
  EXPECT_FALSE(TensorStore::load_snapshot("damaged", fs));
}

// Decoding a body's keyed records in two halves gives what one plain decoding gives, the
// same snapshot (compared by its bytes) or a failure, for whole, cut and damaged bodies,
// wherever the halves meet. Damage that makes two keys equal checks that the later record
// wins across the halves.
TEST(SnapshotBody, SplitDecodingMatchesPlainDecoding) {
  TensorStore store = full_store();
  // The "a" keys sort near the front and the "z" keys at the very end, so a one-letter change can
  // later make two keys equal across the halves. Vector lengths run from 3 to 8, so the records
  // also differ in size.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store.put(fmt::format("a{}", i), every_kind_record(i)));
    TensorData sparse;
    sparse.set("s", TensorValue::of_sparse(SparseVector::from_parts(6, {1, 4}, {0.5f, -1.0f})));
    sparse.set("v", TensorValue::of_vector(embedding(40 + i, 3 + i)));
    ASSERT_TRUE(store.put(fmt::format("z{}", i), sparse));
  }
  const Bytes body = binary_codec::encode(store.router().snapshot()).value();
  // Turns a result into something comparable: the encoded bytes, or nothing on failure. Two
  // failures count as equal whatever their messages, so only the fact of failing has to match.
  const auto encoded = [](const auto& decoded) -> std::optional<Bytes> {
    if (!decoded) return std::nullopt;
    return binary_codec::encode(*decoded).value();
  };
  std::vector<Bytes> bodies{body};
  // Covers every proper prefix, from no bytes at all to one byte short, so a cut falls inside each
  // field once.
  for (std::size_t cut = 0; cut < body.size(); ++cut)
    bodies.emplace_back(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
  for (std::size_t at = 0; at < body.size(); ++at) {
    Bytes damaged = body;
    damaged[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    bodies.push_back(std::move(damaged));
  }
  // Key "z3" read as "a3", and so on: the map then holds a key twice, once among the first
  // records and once among the last.
  for (std::size_t at = 0; at + 1 < body.size(); ++at) {
    // The digit after the letter limits the change to likely key positions. A hit elsewhere does
    // no harm, since both decoders are given the same bytes.
    if (body[at] == 'z' && body[at + 1] >= '0' && body[at + 1] <= '5') {
      Bytes twice = body;
      twice[at] = 'a';
      bodies.push_back(std::move(twice));
    }
  }
  for (const Bytes& bytes : bodies) {
    const auto plain = encoded(binary_codec::decode<SlabRouterSnapshot>(bytes));
    // The store is filled with 28 keys, so 1 and 2 are at the low end, 7 lies within the records
    // and 1,000 is above their number.
    for (std::uint64_t split_from :
         {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{7}, std::uint64_t{1'000}}) {
      SCOPED_TRACE(fmt::format("{} bytes, halves from {}", bytes.size(), split_from));
      // The plain decoding is the reference; it is computed once per body, outside this loop.
      EXPECT_EQ(encoded(decode_router_body(bytes, split_from)), plain);
    }
  }
}

TEST(SnapshotFile, LegacyMapLoadsThroughPuts) {
  // The legacy file is nothing but this encoded map, with no header before it, so the loader has
  // to recognise it by the missing magic.
  MetadataSlabSnapshot entries;
  entries.emplace("emb:a", embedding_record(3));
  entries.emplace("doc", every_kind_record(1));
  entries.emplace("_cache:c", every_kind_record(2));
  platform::MemEnv fs;
  put_file(fs, "old", binary_codec::encode(entries).value());
  const TensorStore store = TensorStore::load_snapshot("old", fs).value();
  EXPECT_EQ(sorted_keys(store), (std::vector<std::string>{"_cache:c", "doc", "emb:a"}));
  EXPECT_EQ(store.get("emb:a").value(), embedding_record(3));
  // The record was given no entity id in the file. Id 0, the first one handed out, shows that
  // loading went through a put and registered the embedding.
  EXPECT_EQ(store.router().entity_index().get("emb:a"), EntityId{0});
}

TEST(SnapshotBytes, FromBytesRefusesOtherIdentities) {
  const auto bytes_with = [](std::array<std::uint8_t, 4> magic, std::uint32_t version) {
    // Changes only the identity fields and leaves an otherwise valid empty snapshot, so a refusal
    // can come only from them.
    V3Snapshot snapshot;
    snapshot.header.magic = magic;
    snapshot.header.version = version;
    return binary_codec::encode(snapshot).value();
  };
  // The router's message has no "Serialization error: " in front; the store adds that when it
  // wraps the error.
  EXPECT_EQ(SlabRouter::from_bytes(bytes_with(kSnapshotMagic, 2)).error().message(),
            "unsupported version: 2");
  EXPECT_EQ(SlabRouter::from_bytes(bytes_with({'Q', 'U', 'O', 'X'}, 3)).error().message(),
            "invalid magic bytes");

  // Index snapshots that other writers put in are decoded and dropped.
  V3Snapshot carrying;
  // Both index snapshots are filled with nested, non-empty lists, so the decoder has to read
  // through them correctly before it can drop them.
  carrying.hnsw = HNSWSnapshot{16, 32, 200, 0, 1, {{"emb:a", 0, {{1, 2}}}}};
  carrying.voronoi = VoronoiSnapshot{{"v", 1, 2, true, 3},
                                     {{"r", {"r", {1.0f}, 0.5f, 1}}},
                                     {{"emb:a", 0}},
                                     {{1.0f}},
                                     true,
                                     {{0, 1}}};
  EXPECT_TRUE(SlabRouter::from_bytes(binary_codec::encode(carrying).value()));
}

TEST(SnapshotBytes, RestoreReplacesContentAndRenumbersEmbeddings) {
  TensorStore source = full_store();
  ASSERT_TRUE(source.remove("emb:0"));  // leaves a hole in the source's entity ids
  const Bytes bytes = source.snapshot_bytes().value();

  TensorStore live;
  // Copies of a store share one router, so this copy must see the restored content too. Checking
  // through it fails if a restore merely gives the live store a new router.
  TensorStore other_copy = live;
  // Eight rounds against the source's five leave keys such as "_cache:7" that exist only here and
  // must be gone afterwards.
  fill_keyed(live, 8);
  live.router().graph().add_edge(5, 6, "later", false);
  TableSchema schema;
  ASSERT_TRUE(live.router().relational().create_table("later", schema));

  // Collects log output while the restore runs; the sink is in force until the guard leaves scope.
  platform::log::ScopedSink guard(std::make_shared<platform::log::CaptureSink>());
  ASSERT_TRUE(live.restore_from_bytes(bytes));
  expect_same_content(other_copy, source);
  EXPECT_FALSE(live.router().relational().get_schema("later"));
  EXPECT_FALSE(live.exists("_cache:7"));
  // Five embeddings were filled in and "emb:0" was removed, so four ids must be in use; ids left
  // from the eight embeddings in the live store would raise the count.
  EXPECT_EQ(live.router().entity_index().count(), 4u);
  for (int i = 1; i < 5; ++i)
    EXPECT_TRUE(live.router().entity_index().get(fmt::format("emb:{}", i)));
}

// A restore must end as a put of every key the source lists, in the order it lists them, into
// slabs with the live settings would: the same records in the same slabs, the same entity ids,
// cache order and skipped keys. The sources mix every key family in shared shards, with strays
// a put would never leave: embeddings without a record, and records under embedding and cache
// keys that neither the entity index nor the cache knows.
TEST(SnapshotBytes, RestoreMatchesPuttingEveryListedKey) {
  static const char* const kFamilies[] = {
      "doc:", "node:", "edge:", "emb:", "_cache:", "_meta:", "e", "x"};
  // Fixed seeds make a failure repeatable, and the trace names the seed that caused it.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    TensorStore source;
    // 400 puts draw from 8 families of 100 numbers, 800 possible keys, so some keys are put more
    // than once and the later record replaces the earlier.
    for (int n = 0; n < 400; ++n) {
      const std::string family = kFamilies[rng() % std::size(kFamilies)];
      const std::string key = family + std::to_string(rng() % 100);
      ASSERT_TRUE(source.put(key, family == "emb:" ? embedding_record(n) : every_kind_record(n)));
    }
    SlabRouterSnapshot snapshot = source.router().snapshot();
    // lower_bound finds the first key not below "emb:", which could belong to another family; the
    // assertion makes sure it is an embedding key before it is erased.
    auto embedded = snapshot.metadata.lower_bound("emb:");
    ASSERT_TRUE(embedded != snapshot.metadata.end() && embedded->first.starts_with("emb:"));
    // Only the metadata record goes. The entity index and the embedding stay in the snapshot,
    // which makes the embedding without a record.
    snapshot.metadata.erase(embedded);
    // Put straight into the metadata map, so neither the entity index nor the cache hears of these
    // keys.
    snapshot.metadata.emplace("emb:stray", every_kind_record(-1));
    snapshot.metadata.emplace("_cache:stray", every_kind_record(-2));
    V3Snapshot v3;
    v3.router = std::move(snapshot);
    v3.header.flags = 0;
    // Counted after the edits above, so the header agrees with the content that is actually
    // encoded.
    v3.header.entry_count = v3.router.entry_count();
    const Bytes bytes = binary_codec::encode(v3).value();

    SlabRouterConfig config;
    // Allows 21 to 24 entities, fewer than the embedding keys these seeds produce, so some puts
    // must be refused. The cache limit of 6 likewise forces evictions, whose order is then
    // compared.
    config.max_entities = 20 + seed;
    config.cache_capacity = 6;
    // Embeddings here have length 8, so even seeds match the configured dimension and odd seeds do
    // not.
    config.embedding_dim = seed % 2 == 0 ? 8 : 384;
    const auto listed = SlabRouter::from_bytes(bytes).value();
    SlabRouter want(config);
    std::vector<std::string> want_skipped;
    // The order of this scan must not be changed by sorting: it decides which embedding gets which
    // id, which keys are refused once the entities run out, and what the cache still holds.
    for (const std::string& key : listed->scan("")) {
      auto record = listed->get(key);
      // A key can be listed without having a record; there is nothing to put for it, and it does
      // not count as skipped.
      if (!record) continue;
      if (!want.put(key, std::move(*record))) want_skipped.push_back(key);
    }

    TensorStore live(std::shared_ptr<SlabRouter>(SlabRouter::with_config(config)));
    // Existing content makes the restore clear the entity index and cache as well; leftovers would
    // shift the ids or take up room under the limits.
    fill_keyed(live, 3);
    platform::log::ScopedSink guard(std::make_shared<platform::log::CaptureSink>());
    auto skipped = live.restore_from_bytes(bytes);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, want_skipped);
    // Without this the comparison above could pass with two empty lists and prove nothing about
    // refused keys.
    EXPECT_FALSE(want_skipped.empty());
    const SlabRouter& got = live.router();
    // The slabs are compared one by one, since a record stored in the wrong slab could still be
    // found by a lookup through the router.
    EXPECT_EQ(got.metadata().scan_all_ordered(), want.metadata().scan_all_ordered());
    EXPECT_EQ(got.metadata().len(), want.metadata().len());
    EXPECT_EQ(got.cache().scan_prefix(""), want.cache().scan_prefix(""));
    const auto ids = want.entity_index().scan_prefix("");
    ASSERT_EQ(got.entity_index().scan_prefix(""), ids);
    // The index was just found equal, so the ids from the expected router are valid for looking up
    // the embeddings in both.
    for (const auto& [key, id] : ids)
      EXPECT_EQ(got.embeddings().get(id), want.embeddings().get(id)) << key;
    EXPECT_EQ(got.len(), want.len());
  }
}

TEST(SnapshotBytes, FailedRestoreLeavesTheStoreAsItWas) {
  TensorStore live;
  fill_keyed(live);
  const Bytes before = live.snapshot_bytes().value();
  Bytes damaged = full_store().snapshot_bytes().value();
  // Half of a valid snapshot starts correctly and breaks off later, so decoding gets well under
  // way before it fails.
  damaged.resize(damaged.size() / 2);
  for (const Bytes& bad : {damaged, Bytes{}, Bytes{1, 2, 3}}) {
    auto restored = live.restore_from_bytes(bad);
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().message().starts_with("Serialization error: serialization error"));
    // Comparing the encoded snapshot after each bad input shows that a failed restore changed
    // nothing, not even in part.
    EXPECT_EQ(live.snapshot_bytes().value(), before);
  }
}

// Readers racing restores see one whole content each time: a scan lists every key of one
// content and none of the other.
TEST(SnapshotBytes, ReadersNeverSeeAHalfRestoredStore) {
  // Each content has 200 plain keys and 200 embedding keys, 400 in all, and the family letter in
  // each key tells the two contents apart.
  const auto content = [](char family) {
    TensorStore store;
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(store.put(fmt::format("{}:{}", family, i), every_kind_record(i)));
      EXPECT_TRUE(store.put(fmt::format("emb:{}{}", family, i), embedding_record(i)));
    }
    return store.snapshot_bytes().value();
  };
  const Bytes a = content('a');
  const Bytes b = content('b');
  TensorStore live;
  // Filled before the readers start, so no scan can see the empty store, which would count as
  // mixed.
  ASSERT_TRUE(live.restore_from_bytes(a));

  std::atomic<int> mixed{0};
  // Lets the test wait until at least 20 scans have run; without it the restores could finish
  // before a reader was ever scheduled.
  std::atomic<int> scans{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const std::vector<std::string> keys = live.scan("");
        const auto from_a = std::count_if(keys.begin(), keys.end(), [](const std::string& k) {
          return k.starts_with("a:") || k.starts_with("emb:a");
        });
        // A whole content has exactly 400 keys, with all or none of them from a. A half-done
        // restore could show 300 keys, or 400 of which 150 come from a; either is counted.
        if (keys.size() != 400 || (from_a != 0 && from_a != 400)) mixed.fetch_add(1);
        scans.fetch_add(1);
      }
    });
  }
  // Starts with b, since the store already holds a, so each round really swaps the content.
  for (int round = 0; round < 30; ++round) ASSERT_TRUE(live.restore_from_bytes(round % 2 ? a : b));
  while (scans.load() < 20) std::this_thread::yield();
  // Destroying each jthread requests its stop and joins it, so no reader is still counting when
  // mixed is checked.
  readers.clear();
  EXPECT_EQ(mixed.load(), 0);
}

TEST(CompressedSnapshot, RefusesContentItCannotCarry) {
  // Surrounds the refused item with ordinary keyed content, so the save fails because of that item
  // and not because the store is empty.
  const auto with = [](auto add) {
    TensorStore store;
    fill_keyed(store, 1);
    add(store);
    return store;
  };
  struct Case {
    const char* why;
    TensorStore store;
    const char* named;
  };
  TableSchema schema;
  TensorData bytes;
  bytes.set("ids", scalar(ScalarValue::of_bytes({1})));
  TensorData huge;
  huge.set("s", TensorValue::of_sparse(SparseVector(1ull << 32)));
  const Case cases[] = {
      {"a table",
       with([&](TensorStore& s) { (void)s.router().relational().create_table("t", schema); }),
       "relational tables (1)"},
      {"an edge", with([](TensorStore& s) { s.router().graph().add_edge(1, 2, "e", false); }),
       "graph tensor edges"},
      {"blob content", store_with_blobs(), "blob log content"},
      {"a byte value", with([&](TensorStore& s) { (void)s.put("_idx:t:c:h", bytes); }),
       "a byte value, field \"ids\" of \"_idx:t:c:h\""},
      {"a vast sparse vector", with([&](TensorStore& s) { (void)s.put("k", huge); }),
       "a sparse vector of dimension 4294967295"},
  };
  for (const Case& c : cases) {
    platform::MemEnv fs;
    // A good file exists before the refused save, so the checks below can tell a target left alone
    // from one that was emptied or replaced.
    TensorStore previous;
    fill_keyed(previous, 2);
    ASSERT_TRUE(previous.save_snapshot_compressed("db", tc::CompressionConfig{}, fs));
    const Bytes old = *fs.contents("db");
    auto saved = c.store.save_snapshot_compressed("db", tc::CompressionConfig{}, fs);
    ASSERT_FALSE(saved) << c.why;
    EXPECT_EQ(saved.error().kind(), SnapshotError::Kind::Serialization);
    // The message only has to contain the name of the offending content; its other wording is left
    // free.
    EXPECT_NE(saved.error().message().find(c.named), std::string::npos)
        << c.why << ": " << saved.error().message();
    EXPECT_EQ(*fs.contents("db"), old) << c.why;
    // A refused save must also leave no temporary file beside the target.
    EXPECT_EQ(fs.paths(), std::vector<std::string>{"db"}) << c.why;
  }
}

TEST(CompressedSnapshot, LoadChecksIdentityAndSkipsEntriesItCannotRebuild) {
  using tc::format::CompressedEntry;
  using tc::format::CompressedSnapshot;
  // Writes files as the real encoder does: with a trailing checksum for the present version, and
  // for the older ones as the bare encoding, which the loop below checks.
  const auto file_of = [](CompressedSnapshot snapshot) {
    return tc::format::encode_file(snapshot).value();
  };
  const auto refusal = [](const Bytes& file) {
    return TensorStore::load_compressed_bytes(file).error().message();
  };
  const std::string damaged = "Serialization error: compressed snapshot is damaged or truncated: ";
  CompressedSnapshot versioned;
  versioned.header.version = 5;
  // A later version and a damaged version field look alike.
  EXPECT_EQ(refusal(file_of(versioned)),
            "Serialization error: unsupported version: 5 (the file is damaged, or was written by "
            "a newer build)");
  // Older versions carry no checksum and load as they stand.
  for (const std::uint16_t older : {0, 2, 3}) {
    versioned.header.version = older;
    EXPECT_TRUE(TensorStore::load_compressed_bytes(file_of(versioned))) << older;
    EXPECT_EQ(file_of(versioned), binary_codec::encode(versioned).value()) << older;
  }
  // The present version must end with the checksum of its content.
  versioned.header.version = 4;
  const Bytes checked = file_of(versioned);
  ASSERT_TRUE(TensorStore::load_compressed_bytes(checked));
  // With no checksum appended, the last four bytes of the content are taken for one and do not
  // match. Cutting a byte or adding one moves that window and fails in the same way.
  EXPECT_EQ(refusal(binary_codec::encode(versioned).value()), damaged + "checksum mismatch");
  EXPECT_EQ(refusal(Bytes(checked.begin(), checked.end() - 1)), damaged + "checksum mismatch");
  Bytes longer = checked;
  longer.push_back(0);
  EXPECT_EQ(refusal(longer), damaged + "checksum mismatch");
  CompressedSnapshot magic;
  magic.header.magic = {'Q', 'U', 'O', 'X'};
  EXPECT_EQ(refusal(file_of(magic)), "Serialization error: invalid magic bytes");
  // Two bytes are too short to decode, so the error concerns the shape and not the checksum.
  EXPECT_EQ(refusal(Bytes{1, 2}), damaged + "data does not match its declared shape");
  platform::MemEnv fs;
  EXPECT_EQ(TensorStore::load_snapshot_compressed("absent", fs).error().kind(),
            SnapshotError::Kind::Io);

  // Entries that no store value can hold are skipped with a warning; the others load.
  const auto entry = [](std::string key, tc::CompressedValue value) {
    return CompressedEntry{std::move(key), {{"f", std::move(value)}}};
  };
  CompressedSnapshot mixed;
  // Runs {7, -2} with lengths {2, 1} expand to 7, 7, -2. The bad entries are a run of 4294967295
  // values, index 9 in a vector of dimension 4, and a train with a single core for the shape {2,
  // 4} whose 1 x 2 x 1 core holds one value where two are needed.
  mixed.entries = {
      entry("a", tc::CompressedValue::of_run_length({{7, -2}, {2, 1}})),
      entry("bad-runs", tc::CompressedValue::of_run_length({{1}, {0xFFFFFFFFu}})),
      entry("bad-sparse", tc::CompressedValue::of_sparse({4, {9}, {1.0f}})),
      entry("b", tc::CompressedValue::of_sparse({4, {2}, {5.0f}})),
      entry("bad-train", tc::CompressedValue::of_tensor_train(
                             tc::TTVector{{tc::TTCore{{1.0f}, {1, 2, 1}}}, 8, {2, 4}, {1, 1, 1}})),
  };
  // The sink is kept in a variable as well as given to the guard, so its entries can be read after
  // the load.
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink guard(sink);
  const TensorStore loaded = TensorStore::load_compressed_bytes(file_of(mixed)).value();
  EXPECT_EQ(sorted_keys(loaded), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*loaded.get("a").value().get("f")->as_vector(), (std::vector<float>{7, 7, -2}));
  EXPECT_EQ(loaded.get("b").value().get("f")->as_sparse()->to_dense(),
            (std::vector<float>{0, 0, 5, 0}));
  std::vector<std::string> skipped;
  for (const auto& e : sink->entries()) {
    if (e.message == "Failed to restore entry during snapshot load")
      skipped.push_back(std::get<std::string>(*e.field("key")));
  }
  // Names every bad entry in file order, so a skipped entry can be neither silent nor reported
  // twice.
  EXPECT_EQ(skipped, (std::vector<std::string>{"bad-runs", "bad-sparse", "bad-train"}));
}

// Every step of a save fails in turn: the failure is reported, no temporary file is left,
// and the target still loads as the previous content (or, when only the final directory
// sync failed, as the complete new one).
TEST(SnapshotFaults, EveryFailingSaveStepKeepsTheTargetLoadable) {
  TensorStore previous;
  fill_keyed(previous, 2);
  TensorStore next;
  fill_keyed(next, 4);
  using Save = std::function<bool(const TensorStore&, platform::Env&)>;
  using Load = std::function<TensorStore(platform::Env&)>;
  struct Form {
    const char* name;
    Save save;
    Load load;
  };
  // Both forms go through the same steps below, so they have to keep the same promise about the
  // target when a save fails.
  const Form forms[] = {
      {"v3",
       [](const TensorStore& s, platform::Env& fs) {
         return s.save_snapshot("d/db.snap", fs).has_value();
       },
       [](platform::Env& fs) { return TensorStore::load_snapshot("d/db.snap", fs).value(); }},
      {"compressed",
       [](const TensorStore& s, platform::Env& fs) {
         return s.save_snapshot_compressed("d/db.snap", tc::CompressionConfig{}, fs).has_value();
       },
       [](platform::Env& fs) {
         return TensorStore::load_snapshot_compressed("d/db.snap", fs).value();
       }},
  };
  for (const Form& form : forms) {
    platform::MemEnv fs;
    ASSERT_TRUE(form.save(previous, fs));
    fs.reset_calls();
    // A trial run without faults that counts the environment calls of one save. It replaces an
    // existing file just as the failing runs do, so its step numbers apply to them.
    ASSERT_TRUE(form.save(next, fs));
    const std::uint64_t steps = fs.calls();
    ASSERT_GE(steps, 5u) << "create, write, sync, rename, directory sync";
    for (std::uint64_t step = 1; step <= steps; ++step) {
      // Puts the previous content back, since the last step of a round may have left the new one.
      // It has to come before reset_calls, or its own calls would shift the step numbers.
      ASSERT_TRUE(form.save(previous, fs));
      fs.reset_calls();
      fs.fail_call(step, /*keep_bytes=*/7);
      EXPECT_FALSE(form.save(next, fs)) << form.name << " step " << step;
      // Faults are cleared before the checks, so that the load below reads through a working
      // environment.
      fs.clear_faults();
      EXPECT_EQ(fs.paths(), std::vector<std::string>{"d/db.snap"}) << form.name << " step " << step;
      const TensorStore loaded = form.load(fs);
      // The last call is the directory sync, which follows the rename: the save reports a failure,
      // yet the new file is already in place. At any earlier step the old file must still be
      // there.
      const bool renamed = step == steps;
      expect_same_content(loaded, renamed ? next : previous);
    }
  }
}

// A file that cannot be written is an I/O failure, worded alike whichever form the save
// writes, and a save to no path at all says so.
TEST(SnapshotFaults, BothFormsWordAFileTheyCannotWriteAlike) {
  TensorStore store;
  fill_keyed(store, 2);
  // What a save answered: its error's message, or "saved".
  using Save = std::function<std::string(const std::filesystem::path&, platform::Env&)>;
  const auto answer = [](const TensorStore::SnapshotResult<void>& saved) {
    return saved ? std::string("saved") : saved.error().message();
  };
  const Save saves[] = {
      [&](const auto& path, platform::Env& fs) { return answer(store.save_snapshot(path, fs)); },
      [&](const auto& path, platform::Env& fs) {
        return answer(store.save_snapshot_compressed(path, tc::CompressionConfig{}, fs));
      },
  };
  for (const Save& save : saves) {
    platform::MemEnv fs;
    // No fault is set yet, so this message comes from a check of the path itself.
    EXPECT_EQ(save("", fs), "I/O error: cannot save to an empty path");
    // Sticky keeps every later call failing too, so a save cannot get through by trying again.
    fs.fail_call(1, 0, /*sticky=*/true);
    EXPECT_EQ(save("db", fs), "I/O error: injected failure");
    fs.clear_faults();
    EXPECT_TRUE(fs.paths().empty());
  }
}

// Saves never write through a name another save or file could hold: a file named like the
// classic temporary path stays as it was, and saves racing to one target each complete.
TEST(SnapshotFaults, SavesUseTemporaryFilesOfTheirOwn) {
  platform::MemEnv fs;
  const Bytes bystander = {1, 2, 3};
  // "db.tmp" is what adding ".tmp" to the compressed target "db" would give, so a save using that
  // fixed name would overwrite these bytes.
  put_file(fs, "db.tmp", bystander);
  // The count constructor builds four separate stores. Copies of one store would share a router,
  // and all the savers would then write the same content.
  std::vector<TensorStore> stores(4);
  for (int t = 0; t < 4; ++t) fill_keyed(stores[t], t + 1);
  std::atomic<int> failures{0};
  std::vector<std::jthread> savers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes it while the threads are running.
    savers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        if (!stores[t].save_snapshot("db.snap", fs)) failures.fetch_add(1);
        if (!stores[t].save_snapshot_compressed("db", tc::CompressionConfig{}, fs))
          failures.fetch_add(1);
      }
    });
  }
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(failures.load(), 0);
  // With all savers joined, only the two targets and the bystander may remain; a temporary name
  // from any save would show up here.
  EXPECT_EQ(fs.paths(), (std::vector<std::string>{"db", "db.snap", "db.tmp"}));
  EXPECT_EQ(*fs.contents("db.tmp"), bystander);
  const std::size_t keys = TensorStore::load_snapshot("db.snap", fs).value().scan("").size();
  // Whichever save came last, its store holds 3, 6, 9 or 12 keys, so a complete file has a
  // multiple of three.
  EXPECT_EQ(keys % 3, 0u);
  EXPECT_TRUE(TensorStore::load_snapshot_compressed("db", fs));
}

// A child saving a large store in a loop is killed at some point of its save; the target
// then holds one complete snapshot.
TEST(SnapshotFaults, KilledSaveLeavesACompleteFile) {
  // A real directory is needed because the child is a separate process: writes to an in-memory
  // environment there would not be seen here. The process id keeps concurrent runs apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("quorvel-snap-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::filesystem::path target = dir / "db.snap";
  TensorStore store;
  for (int i = 0; i < 20000; ++i)
    ASSERT_TRUE(store.put(fmt::format("doc:{}", i), every_kind_record(i)));
  // A complete file must exist before the first kill, since a child stopped early may never reach
  // its own rename.
  ASSERT_TRUE(store.save_snapshot(target));

  // Different delays let the kill fall at different points of a save.
  for (int delay_ms : {1, 5, 20}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the test; the kill
      // is what ends it.
      for (;;) (void)store.save_snapshot(target);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone, and can no longer touch the target, before the
    // file is loaded.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto loaded = TensorStore::load_snapshot(target);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Parent and child save the same store, so the count is 20,000 whether the old file survived
    // or a new one replaced it.
    EXPECT_EQ(loaded->len(), 20000u);
  }
  // Removes the whole directory, since a killed save may have left a temporary file beside the
  // target.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::tensor_store

/*
 * Checks a write-ahead log at the byte level, then the store that logs through it. The helpers at
 * the top open a log on an in-memory file system, parse the raw file back into entries and copy a
 * router into a comparable map. The log tests cover record framing, size limits, rotation, batched
 * syncing and repair of a damaged end. The router tests then check that a durable change is logged
 * before it is applied, that a failed log write changes nothing, and that replay rebuilds the same
 * contents. Buffered entries reach the file on a sync, a rotation or destruction of the log, so
 * many tests close a scope before reading the file.
 */
#include "tensor_store/durability/wal.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binary_codec/binary_codec.hpp"
#include "platform/env/mem_env.hpp"
#include "tensor_store/slabs/slab_router.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_store {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::MemEnv;

// Tests can share this path because each of them builds its own MemEnv.
constexpr const char* kLog = "/db/wal.log";

// The number makes records distinguishable, so a stale or misplaced value shows up in a
// comparison. With zero padding the "pad" field is absent rather than empty.
TensorData record_of(std::int64_t n, std::size_t padding = 0) {
  TensorData record;
  record.set("n", TensorValue::of_scalar(ScalarValue::of_int(n)));
  if (padding > 0)
    record.set("pad", TensorValue::of_scalar(ScalarValue::of_string(std::string(padding, 'p'))));
  return record;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one.
std::unique_ptr<TensorWal> open_log(MemEnv& fs, WalConfig config = {}, const char* path = kLog) {
  auto wal = TensorWal::open(fs, path, config);
  EXPECT_TRUE(wal) << wal.error().message();
  return std::move(*wal);
}

// Parses what has reached the file, without asking the TensorWal, so entries still in its buffer
// do not appear. A missing file gives an empty list; callers that expect entries must check the
// size.
std::vector<WalEntry> entries_in(MemEnv& fs, const std::string& path, bool checksums = true) {
  auto bytes = fs.contents(path);
  if (!bytes) return {};
  WalScan scan = read_wal(*bytes, checksums);
  // The streamed text is evaluated only when the check fails, so `damage` is not dereferenced
  // while it is empty.
  EXPECT_FALSE(scan.damage) << path << ": " << scan.damage->message();
  return scan.entries;
}

// Copying into an ordered map lets two routers be compared with == whatever order their scans list
// the keys in. A key that is listed but cannot be read fails the test and is skipped, so the
// remaining keys are still compared.
std::map<std::string, TensorData> contents_of(const SlabRouter& router) {
  std::map<std::string, TensorData> out;
  for (const std::string& key : router.scan("")) {
    auto record = router.get(key);
    if (!record) {
      ADD_FAILURE() << "listed but absent: " << key;
      continue;
    }
    out.emplace(key, std::move(*record));
  }
  return out;
}

// The encoded size of a delete entry for a key of `n` bytes.
std::size_t delete_size(std::size_t n) {
  // Measures the entry alone, without the 8 header bytes of a record: the one-byte key gives 3,
  // the bytes 01 01 6B spelled out in RecordLayout.
  return binary_codec::encode(WalEntry(WalDelete{std::string(n, 'k')}))->size();
}

// A key whose delete entry encodes to exactly `size` bytes.
std::string key_encoding_to(std::size_t size) {
  // Searches for the length instead of subtracting a fixed overhead, so the size tests do not
  // depend on how the codec encodes lengths. Some sizes may be unreachable; then the test fails
  // here and gets an empty key.
  for (std::size_t n = 0; n < 4 * size; ++n) {
    if (delete_size(n) == size) return std::string(n, 'k');
  }
  ADD_FAILURE() << "no key encodes to " << size;
  return {};
}

// Pins the exact texts. Checksums print as lowercase hex without padding, so zero is 0x0. The
// entry size 4294967296 is 2^32, the smallest that a four-byte length field cannot hold.
TEST(WalError, Messages) {
  struct Case {
    WalError error;
    std::string message;
  } cases[] = {
      {WalError::io("disk full"), "I/O error: disk full"},
      {WalError::serialization(binary_codec::CodecError{}),
       std::string("Serialization error: ") + binary_codec::kCodecErrorMessage},
      {WalError::checksum_mismatch(3, 0x1f, 0),
       "Checksum mismatch at entry 3: expected 0x1f, got 0x0"},
      {WalError::checksum_mismatch(0, 0xDEADBEEF, 0xA),
       "Checksum mismatch at entry 0: expected 0xdeadbeef, got 0xa"},
      {WalError::size_limit_exceeded(101, 100), "WAL size limit exceeded: 101 >= 100"},
      {WalError::no_active_transaction(), "No active transaction"},
      {WalError::transaction_already_active(7), "Transaction already active: 7"},
      {WalError::entry_too_large(4294967296), "Entry too large: 4294967296 bytes exceeds u32::MAX"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// Records hand-assembled: length, CRC-32 (zlib's, of the entry bytes only) and the entry.
// delete "k" encodes as 01 | 01 6B, embedding delete 5 as 03 | 06 05.
TEST(TensorWal, RecordLayout) {
  for (bool checksums : {true, false}) {
    MemEnv fs;
    {
      auto wal = open_log(fs, {.checksums = checksums});
      ASSERT_TRUE(wal->write_entry_no_sync(WalDelete{"k"}));
      // The alternative is chosen by its index in the variant, which is also the first byte of the
      // encoded entry: 03 here, 01 for the delete above.
      ASSERT_TRUE(
          wal->write_entry_no_sync(WalEntry(std::in_place_index<3>, WalEmbeddingDelete{5})));
      EXPECT_EQ(wal->entries_in_file(), 2u);
      // Two records of 4 length bytes, 4 checksum bytes and 3 entry bytes: 2 * 11 = 22. The
      // counter includes buffered bytes, which is why it is ahead of the still empty file.
      EXPECT_EQ(wal->bytes_in_file(), 22u);
      EXPECT_EQ(*fs.contents(kLog), Bytes{});  // buffered until a sync
      ASSERT_TRUE(wal->sync());
    }
    // Length and checksum are little-endian. Turning checksums off keeps the field and fills it
    // with zeros, so record offsets are the same in both modes.
    const Bytes want = checksums ? Bytes{0x03, 0, 0, 0, 0xb4, 0x3a, 0xf8, 0x3d, 0x01, 0x01, 0x6b,
                                         0x03, 0, 0, 0, 0x42, 0x34, 0x37, 0xdb, 0x03, 0x06, 0x05}
                                 : Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x6b,
                                         0x03, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x06, 0x05};
    EXPECT_EQ(*fs.contents(kLog), want) << checksums;
  }
}

TEST(TensorWal, EveryEntryKindRoundTrips) {
  std::vector<WalEntry> entries = {
      WalPut{"emb:a", record_of(1)},
      WalDelete{""},
      WalEmbeddingSet{7, {0.5f, -1.0f}},
      WalEntry(std::in_place_index<3>, WalEmbeddingDelete{7}),
      WalEntry(std::in_place_index<4>, std::tuple<std::string, std::uint64_t>{"x", 9}),
      WalEntityRemove{"emb:a"},
      WalEntry(std::in_place_index<6>, 6u),
      WalEntry(std::in_place_index<9>, 9u),
  };
  MemEnv fs;
  {
    auto wal = open_log(fs);
    for (const auto& entry : entries) ASSERT_TRUE(wal->write_entry_no_sync(entry));
  }  // dropping the log flushes it
  const auto read = entries_in(fs, kLog);
  // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Comparing the index separately tells an entry decoded as the wrong kind from one with the
    // wrong payload.
    EXPECT_EQ(read[i].index(), entries[i].index());
    EXPECT_TRUE(read[i] == entries[i]) << i;
  }
}

TEST(TensorWal, SizeLimitRefusesOrRotates) {
  const std::string fill = key_encoding_to(52);  // 52 + 8 header bytes = 60
  for (bool rotate : {false, true}) {
    MemEnv fs;
    auto wal = open_log(fs, {.max_bytes = 100, .rotate_when_full = rotate});
    ASSERT_TRUE(wal->write_entry_no_sync(WalDelete{fill}));
    ASSERT_EQ(wal->bytes_in_file(), 60u);

    // A second log shows that the limit is inclusive: a record that brings the file to exactly 100
    // bytes is accepted without refusal or rotation.
    auto fits = open_log(fs, {.max_bytes = 100, .rotate_when_full = rotate}, "/db/other");
    ASSERT_TRUE(fits->write_entry_no_sync(WalDelete{fill}));
    ASSERT_TRUE(fits->write_entry_no_sync(WalDelete{key_encoding_to(32)}));  // 60 + 32 + 8 = 100
    EXPECT_EQ(fits->bytes_in_file(), 100u);

    // One byte more than the case above: 60 + 33 + 8 = 101.
    auto over = wal->write_entry_no_sync(WalDelete{key_encoding_to(33)});
    if (!rotate) {
      ASSERT_FALSE(over);
      // The error reports the size the file would have had, 101, not its present 60. The counters
      // checked next must not include the refused entry.
      EXPECT_EQ(over.error().message(), "WAL size limit exceeded: 101 >= 100");
      EXPECT_EQ(wal->bytes_in_file(), 60u);
      EXPECT_EQ(wal->entries_in_file(), 1u);
    } else {
      ASSERT_TRUE(over);
      // The new file holds just the entry that did not fit, 33 + 8 = 41 bytes. The 60 bytes before
      // it are found in rotated file 1 although the test never synced, because rotating flushes
      // the buffer first.
      EXPECT_EQ(wal->bytes_in_file(), 41u);
      EXPECT_EQ(wal->entries_in_file(), 1u);
      EXPECT_EQ(fs.contents(TensorWal::rotated_path(kLog, 1))->size(), 60u);
    }
  }
  // After a rotation an entry larger than the limit still goes in.
  MemEnv fs;
  // The record takes 40 + 8 = 48 bytes against a limit of 10. The limit therefore decides when to
  // start a new file and is no upper bound on a file's size; an oversized entry would otherwise
  // fit nowhere.
  auto wal = open_log(fs, {.max_bytes = 10});
  ASSERT_TRUE(wal->write_entry_no_sync(WalDelete{key_encoding_to(40)}));
  EXPECT_EQ(wal->bytes_in_file(), 48u);
}

// Number 1 is the newest rotated file and higher numbers are older. Keeping 3 after rotating r1 to
// r5 leaves r5, r4 and r3, while r2 and r1 drop off the end. Keeping 0 still leaves r5 in file 1,
// since a rotation must put the current file somewhere.
TEST(TensorWal, RotationKeepsTheNewestFiles) {
  struct Case {
    std::uint64_t kept;
    std::vector<std::string> rotated;  // keys in rotated files 1, 2, ...
  } cases[] = {
      {3, {"r5", "r4", "r3"}},
      {1, {"r5"}},
      {0, {"r5"}},
  };
  for (const auto& c : cases) {
    MemEnv fs;
    // A leftover file 0 is removed first when no rotated files are kept.
    {
      (void)fs.open_writable(TensorWal::rotated_path(kLog, 0), platform::Env::OpenMode::Truncate);
    }
    auto wal = open_log(fs, {.max_rotated_files = c.kept});
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(wal->write_entry_no_sync(WalDelete{fmt::format("r{}", i)}));
      ASSERT_TRUE(wal->rotate());
      EXPECT_EQ(wal->entries_in_file(), 0u);
      EXPECT_EQ(wal->bytes_in_file(), 0u);
    }
    // The full directory listing is compared, so a rotated file that should have been deleted
    // fails the test as surely as a missing one. The live log is listed too, because rotating
    // creates it afresh and empty.
    std::vector<std::string> want_paths = {kLog};
    if (c.kept > 0)
      want_paths.push_back(TensorWal::rotated_path(kLog, 0).string());  // not in the way
    for (std::size_t n = 1; n <= c.rotated.size(); ++n) {
      const auto path = TensorWal::rotated_path(kLog, n).string();
      want_paths.push_back(path);
      const auto entries = entries_in(fs, path);
      ASSERT_EQ(entries.size(), 1u) << path;
      EXPECT_EQ(std::get<WalDelete>(entries[0]).key, c.rotated[n - 1]) << path;
    }
    std::sort(want_paths.begin(), want_paths.end());
    EXPECT_EQ(fs.paths(), want_paths) << c.kept;
    EXPECT_EQ(*fs.contents(kLog), Bytes{});
  }
}

// The number is appended to the whole file name, keeping its extension and directory.
TEST(TensorWal, RotatedPaths) {
  struct Case {
    std::string path;
    std::uint64_t n;
    std::string want;
  } cases[] = {
      {"wal.log", 12, "wal.log.12"},
      {"/var/lib/store/wal.log", 1, "/var/lib/store/wal.log.1"},
      {"dir/w\xffl", 2, "dir/w\xef\xbf\xbdl.2"},  // invalid UTF-8 becomes U+FFFD
      {"w\xe2\x82", 3, "w\xef\xbf\xbd.3"},        // one replacement for a cut sequence
      {"", 4, ".4"},                              // no final component
  };
  for (const auto& c : cases)
    EXPECT_EQ(TensorWal::rotated_path(c.path, c.n).string(), c.want) << c.path;
}

// With a batch of 3 the count runs 1, 2, then 0 at the third entry. The rotation after k4 leaves
// it at 1, so k6 completes the next batch and k7 starts another.
TEST(TensorWal, BatchedSyncCountsAcrossRotation) {
  MemEnv fs;
  auto wal = open_log(fs, {.sync_mode = WalSyncMode::batched(3)});
  std::vector<std::uint64_t> since;
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(wal->write_entry_no_sync(WalDelete{fmt::format("k{}", i)}));
    // Writing an entry does not sync by itself here; this call applies the configured mode,
    // syncing once the batch is full.
    ASSERT_TRUE(wal->sync_if_due());
    since.push_back(wal->entries_since_sync());
    if (i == 4) {
      ASSERT_TRUE(wal->rotate());  // flushes and syncs, but keeps the count
    }
  }
  EXPECT_EQ(since, (std::vector<std::uint64_t>{1, 2, 0, 1, 2, 0, 1}));
  // Entry 7 was never synced: a crash loses it, and only it.
  fs.drop_unsynced();
  EXPECT_EQ(entries_in(fs, kLog).size(), 2u);  // k5 and k6
  // k1 to k4, with k4 made durable by the rotation rather than by a full batch. The log is still
  // open during these checks, so its destructor cannot have flushed k7.
  EXPECT_EQ(entries_in(fs, TensorWal::rotated_path(kLog, 1).string()).size(), 4u);
}

// A log whose last record is torn or corrupt keeps the records before it; opening cuts the
// damage off so that new records follow the last good one.
TEST(TensorWal, DamagedTailIsCutOffOnOpen) {
  MemEnv fs;
  {
    auto wal = open_log(fs);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(wal->write_entry_no_sync(WalPut{fmt::format("k{}", i), record_of(i)}));
  }
  const Bytes whole = *fs.contents(kLog);
  // Removing one byte tears the third record, so the scan's valid length is the offset where that
  // record starts.
  const std::size_t two_records = read_wal(Bytes(whole.begin(), whole.end() - 1), true).valid_bytes;
  ASSERT_LT(two_records, whole.size());

  struct Damage {
    std::string name;
    Bytes bytes;
    std::string message;  // empty: any torn-record message
  };
  std::vector<Damage> damages;
  // Starts one byte past the boundary, because a cut exactly at it leaves a clean two-record log
  // with no damage to report. The cuts pass through the length, the checksum and the entry of the
  // last record.
  for (std::size_t cut = two_records + 1; cut < whole.size(); ++cut) {
    damages.push_back(
        {fmt::format("cut at {}", cut), Bytes(whole.begin(), whole.begin() + cut), ""});
  }
  Bytes flipped = whole;
  // Changes the entry but not its stored checksum, so the length still fits and only the checksum
  // can reveal the damage.
  flipped.back() ^= 0x01;
  // The stored checksum follows the 4 length bytes. The top byte is widened to unsigned before its
  // shift, since shifting it as an int could reach the sign bit.
  const std::uint32_t stored = flipped[two_records + 4] | flipped[two_records + 5] << 8 |
                               flipped[two_records + 6] << 16 |
                               static_cast<std::uint32_t>(flipped[two_records + 7]) << 24;
  const auto entry_span = std::span<const std::uint8_t>(flipped).subspan(two_records + 8);
  const std::uint32_t found =
      static_cast<std::uint32_t>(::crc32(0, entry_span.data(), entry_span.size()));
  damages.push_back(
      {"flipped bit", flipped,
       fmt::format("Checksum mismatch at entry 2: expected {:#x}, got {:#x}", stored, found)});

  for (const auto& damage : damages) {
    MemEnv damaged;
    {
      (void)(*damaged.open_writable(kLog, platform::Env::OpenMode::Truncate))->append(damage.bytes);
    }
    const WalScan scan = read_wal(damage.bytes, true);
    EXPECT_EQ(scan.entries.size(), 2u) << damage.name;
    EXPECT_EQ(scan.valid_bytes, two_records) << damage.name;
    ASSERT_TRUE(scan.damage) << damage.name;
    if (!damage.message.empty()) {
      EXPECT_EQ(scan.damage->message(), damage.message);
    }

    // The counters must start from the two surviving records, not the damaged file's size, as
    // later size checks build on them.
    auto wal = open_log(damaged);
    EXPECT_EQ(wal->entries_in_file(), 2u);
    EXPECT_EQ(wal->bytes_in_file(), two_records);
    // Were the damaged bytes still in place, a scan would stop at them and this record could not
    // be read back.
    ASSERT_TRUE(wal->write_entry_no_sync(WalDelete{"k0"}));
    ASSERT_TRUE(wal->sync());
    const auto entries = entries_in(damaged, kLog);
    ASSERT_EQ(entries.size(), 3u) << damage.name;
    EXPECT_TRUE(std::holds_alternative<WalDelete>(entries[2]));
  }
}

TEST(SlabRouterWal, DurableChangesLandInTheLogBeforeTheSlabs) {
  MemEnv fs;
  TensorStore store;
  store.router().attach_wal(open_log(fs));

  ASSERT_TRUE(store.put_durable("a", record_of(1)));
  ASSERT_TRUE(store.put("b", record_of(2)));                 // plain puts are not logged
  ASSERT_TRUE(store.put_durable("_cache:x", record_of(3)));  // nor are cache keys
  ASSERT_TRUE(store.remove_durable("a"));
  // The key is missing and the call fails, yet the delete was already logged, so WalDelete{"zz"}
  // appears in the expected entries. Replaying it is harmless because there is nothing to remove.
  EXPECT_EQ(store.remove_durable("zz").error().message(), "Key not found: not found: zz");
  TensorData embedded = record_of(4);
  embedded.set("_embedding", TensorValue::of_vector({1.0f}));
  ASSERT_TRUE(store.put_durable("emb:e", embedded));  // the whole record, not only the vector
  // Removing an embedding key writes three entries: the embedding delete, which carries an id
  // instead of the key, then the entity remove, then the delete of the record.
  ASSERT_TRUE(store.remove_durable("emb:e"));

  const auto entries = entries_in(fs, kLog);  // synced after each entry by default
  const std::vector<WalEntry> want = {
      WalPut{"a", record_of(1)},
      WalDelete{"a"},
      WalDelete{"zz"},
      WalPut{"emb:e", embedded},
      WalEntry(std::in_place_index<3>, WalEmbeddingDelete{0}),
      WalEntityRemove{"emb:e"},
      WalDelete{"emb:e"},
  };
  ASSERT_EQ(entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(entries[i] == want[i]) << i;
  EXPECT_FALSE(store.exists("a"));
  EXPECT_TRUE(store.exists("b"));
}

TEST(SlabRouterWal, FailedLoggingChangesNothing) {
  // Must outlive the case table, as one of the lambdas holds it by reference.
  TensorData with_vector = record_of(1);
  with_vector.set("_embedding", TensorValue::of_vector({1.0f, 2.0f}));
  struct Case {
    std::string name;
    std::function<TensorStore::Result<void>(TensorStore&)> op;
    std::string message;
    // The number of the call that syncs the entry under test; its append is the call before. The
    // second entry of an embedding delete thus fails at calls 3 and 4, the third at calls 5 and 6.
    std::uint64_t calls = 2;  // an append and a sync per entry
  } cases[] = {
      {"put", [](TensorStore& s) { return s.put_durable("k", record_of(9)); },
       "Key not found: WAL error: Failed to log put: I/O error: injected failure"},
      {"put with a vector", [&](TensorStore& s) { return s.put_durable("v", with_vector); },
       "Key not found: WAL error: Failed to log embedding: I/O error: injected failure"},
      {"put of a new embedding key",
       [](TensorStore& s) { return s.put_durable("emb:new", record_of(9)); },
       "Key not found: WAL error: Failed to log put: I/O error: injected failure"},
      {"delete", [](TensorStore& s) { return s.remove_durable("k"); },
       "Key not found: WAL error: Failed to log delete: I/O error: injected failure"},
      {"delete of an embedding key", [](TensorStore& s) { return s.remove_durable("emb:k"); },
       "Key not found: WAL error: Failed to log embedding delete: I/O error: injected failure"},
      {"delete of an embedding key, second entry",
       [](TensorStore& s) { return s.remove_durable("emb:k"); },
       "Key not found: WAL error: Failed to log entity remove: I/O error: injected failure", 4},
      {"delete of an embedding key, last entry",
       [](TensorStore& s) { return s.remove_durable("emb:k"); },
       "Key not found: WAL error: Failed to log delete: I/O error: injected failure", 6},
  };
  for (const auto& c : cases) {
    for (std::uint64_t failing_call :
         {c.calls - 1, c.calls}) {  // the entry's append, then its sync
      MemEnv fs;
      TensorStore store;
      store.router().attach_wal(open_log(fs));
      ASSERT_TRUE(store.put_durable("k", record_of(1)));
      ASSERT_TRUE(store.put_durable("emb:k", record_of(2)));
      // Taken after the two setup puts, so that file and store can both be compared with their
      // state just before the failing operation.
      const Bytes before = *fs.contents(kLog);
      const auto model = contents_of(store.router());

      // Restarts the numbering, so that call 1 is the first append of the operation under test and
      // not one from the setup.
      fs.reset_calls();
      // A failing append still leaves 3 bytes in the file.
      fs.fail_call(failing_call, 3);
      auto result = c.op(store);
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(result.error().kind(), TensorStoreError::Kind::Failed);
      EXPECT_EQ(contents_of(store.router()), model) << c.name;
      EXPECT_FALSE(store.exists("emb:new"));
      // Just "emb:k" from the setup: a failed put of "emb:new" must not leave its key in the
      // entity index.
      EXPECT_EQ(store.router().entity_index().count(), 1u);
      // The log must be cut back to where the operation began. That covers the partly written
      // record and also, in the later steps of an embedding delete, entries that had already been
      // synced.
      EXPECT_EQ(*fs.contents(kLog), before) << c.name << " " << failing_call;
    }
  }
}

// A store rebuilt by replaying the log equals the store that wrote it.
TEST(SlabRouterWal, ReplayRebuildsTheStore) {
  for (WalSyncMode mode : {WalSyncMode::always(), WalSyncMode::batched(4), WalSyncMode::never()}) {
    MemEnv fs;
    TensorStore store;
    store.router().attach_wal(open_log(fs, {.sync_mode = mode}));
    // Seeded inside the loop, so each sync mode runs the same workload.
    std::mt19937 rng(7);
    // Leaves out the "_cache:" prefix, whose keys are not logged and so could not be rebuilt. Six
    // prefixes with 40 numbers give 240 keys, few enough for 600 operations to overwrite and
    // remove existing ones.
    const std::string families[] = {"node:", "edge:", "emb:", "table:", "", "_meta:"};
    for (int op = 0; op < 600; ++op) {
      const std::string key = fmt::format("{}{}", families[rng() % 6], rng() % 40);
      if (rng() % 3 == 0) {
        (void)store.remove_durable(key);
      } else {
        ASSERT_TRUE(store.put_durable(key, record_of(op, rng() % 64)));
      }
    }
    // Has to be copied before the store is replaced on the next line.
    const auto written = contents_of(store.router());
    store = TensorStore();  // drops the log, which flushes it

    SlabRouter rebuilt;
    auto replay = replay_wal(fs, kLog, rebuilt);
    ASSERT_TRUE(replay);
    EXPECT_FALSE(replay->damage);
    // One per operation: removes of absent keys count as well, while the extra entries of an
    // embedding delete do not add to the number.
    EXPECT_EQ(replay->applied, 600u);
    EXPECT_EQ(contents_of(rebuilt), written);
  }
  SlabRouter empty;
  MemEnv fs;
  // A missing log replays as an empty one and is not an error.
  EXPECT_EQ(replay_wal(fs, "/nowhere", empty)->applied, 0u);
}

// The same over real files: a torn last record is reported and the records before it are
// applied; reopening cuts it off and appends after the last good record.
TEST(SlabRouterWal, RealFilesReplayUpToATornTail) {
  // mkdtemp needs the six trailing X characters and overwrites them in place, hence a mutable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-wal-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const auto path = dir / "wal.log";
  auto& fs = platform::Env::posix();
  {
    TensorStore store;
    auto wal = TensorWal::open(fs, path, {});
    ASSERT_TRUE(wal);
    store.router().attach_wal(std::move(*wal));
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(store.put_durable(fmt::format("node:{}", i), record_of(i)));
  }
  // Three bytes is less than a record's header alone, so this tears the third record and leaves
  // the first two whole. The store above is already closed, so nothing is flushed after the cut.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);

  SlabRouter rebuilt;
  auto replay = replay_wal(fs, path, rebuilt);
  ASSERT_TRUE(replay);
  // Damage is reported next to a successful result, so a caller has to look at `damage` to learn
  // that the log ended early.
  EXPECT_EQ(replay->applied, 2u);
  ASSERT_TRUE(replay->damage);
  EXPECT_EQ(rebuilt.scan("").size(), 2u);

  {
    auto wal = TensorWal::open(fs, path, {});
    ASSERT_TRUE(wal);
    EXPECT_EQ((*wal)->entries_in_file(), 2u);
    ASSERT_TRUE((*wal)->write_entry_no_sync(WalDelete{"node:0"}));
  }
  SlabRouter again;
  replay = replay_wal(fs, path, again);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->damage);
  EXPECT_EQ(replay->applied, 3u);
  // Two puts and the new delete were applied: "node:0" was removed again and "node:2" was lost
  // with the torn record, which leaves "node:1".
  EXPECT_EQ(again.scan(""), std::vector<std::string>{"node:1"});
  std::filesystem::remove_all(dir);
}

// Every file operation of a workload fails in turn (once writing nothing, once writing part
// of an append). Whatever failed, the writer's store holds exactly the changes reported as
// done, and replaying the log gives them back: all of them when each was synced before it
// was reported, otherwise those up to the last one the log still held.
TEST(SlabRouterWal, FaultAtEveryStepLosesNothingReported) {
  // `n` is the operation's position in the workload, so no two puts write the same record and an
  // old value cannot pass for a new one.
  struct Op {
    bool put;
    std::string key;
    std::int64_t n;
  };
  std::vector<Op> ops;
  std::mt19937 rng(11);
  for (int i = 0; i < 40; ++i) {
    ops.push_back({rng() % 4 != 0, fmt::format("{}{}", rng() % 2 ? "node:" : "x", rng() % 8), i});
  }
  // Runs the workload with call `failing_call` of the log's file operations failing (0: none).
  const auto run = [&](MemEnv& fs, WalSyncMode mode, std::vector<const Op*>& done,
                       std::uint64_t failing_call, std::uint64_t keep) {
    // Local to the run, so the log is dropped and flushed on return while the fault is still
    // armed. That final flush is thus one of the steps that can fail.
    TensorStore store;
    store.router().attach_wal(open_log(fs, {.sync_mode = mode}));
    // Opening the log is left out of the count; call 1 is the workload's first.
    fs.reset_calls();
    if (failing_call > 0) fs.fail_call(failing_call, keep);
    std::map<std::string, TensorData> model;
    for (const Op& op : ops) {
      // Records of ~600 bytes fill the log's buffer every dozen entries.
      auto result =
          op.put ? store.put_durable(op.key, record_of(op.n, 600)) : store.remove_durable(op.key);
      // A failed operation is left out of `done` and the model, and the workload goes on, so the
      // log must remain usable after a fault.
      if (!result) continue;
      done.push_back(&op);
      if (op.put)
        model[op.key] = record_of(op.n, 600);
      else
        model.erase(op.key);
    }
    EXPECT_EQ(contents_of(store.router()), model);
  };
  // Rebuilds the expected contents from the first `k` reported operations alone, independently of
  // any store.
  const auto model_after = [&](const std::vector<const Op*>& done, std::size_t k) {
    std::map<std::string, TensorData> model;
    for (std::size_t i = 0; i < k; ++i) {
      if (done[i]->put)
        model[done[i]->key] = record_of(done[i]->n, 600);
      else
        model.erase(done[i]->key);
    }
    return model;
  };

  for (WalSyncMode mode : {WalSyncMode::always(), WalSyncMode::batched(3), WalSyncMode::never()}) {
    std::uint64_t total_calls = 0;
    {
      // A run without faults measures how many calls there are to fail.
      MemEnv fs;
      std::vector<const Op*> done;
      run(fs, mode, done, 0, 0);
      total_calls = fs.calls() + 2;  // and the flush when the log is dropped
    }
    for (std::uint64_t call = 1; call <= total_calls; ++call) {
      for (std::uint64_t keep : {0, 5}) {
        MemEnv fs;
        std::vector<const Op*> done;
        run(fs, mode, done, call, keep);
        // Disarms a fault that has not fired yet, so it cannot hit the replay.
        fs.clear_faults();
        if (mode.kind == WalSyncMode::Kind::Always) fs.drop_unsynced();  // a crash right after

        SlabRouter rebuilt;
        auto replay = replay_wal(fs, kLog, rebuilt);
        ASSERT_TRUE(replay);
        // Even when an append left 5 bytes behind, the log has to end on a whole record.
        EXPECT_FALSE(replay->damage) << "call " << call << " keep " << keep;
        const auto replayed = contents_of(rebuilt);
        if (mode.kind == WalSyncMode::Kind::Always) {
          EXPECT_EQ(replayed, model_after(done, done.size()))
              << "call " << call << " keep " << keep;
        } else {
          // Without a sync per entry, reported changes may be lost, but only from the end.
          // Matching a prefix rules out a gap, where a later change survives an earlier one that
          // was lost; k = 0 allows for an empty log.
          bool some_prefix = false;
          for (std::size_t k = 0; k <= done.size() && !some_prefix; ++k)
            some_prefix = replayed == model_after(done, k);
          EXPECT_TRUE(some_prefix) << "call " << call << " keep " << keep;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::tensor_store

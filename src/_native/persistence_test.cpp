#include "_native/persistence.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "binary_codec/binary_codec.hpp"
#include "platform/env/mem_env.hpp"
#include "tensor_compress/codec_shapes.hpp"
#include "tensor_compress/format.hpp"
#include "tensor_compress/testing.hpp"
#include "tensor_store/durability/snapshot.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::native {
namespace {

namespace fs = std::filesystem;
using tensor_store::ScalarValue;
using tensor_store::SparseVector;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

TensorData record(std::vector<TensorData::Field> fields) {
  return TensorData::from_fields(std::move(fields));
}

TensorValue vec(std::vector<float> v) { return TensorValue::of_vector(std::move(v)); }

class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("native_persistence_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST(ChooseVectorDimension, FirstDenseVectorByKeyThenFieldElseDefault) {
  TensorStore empty;
  EXPECT_EQ(choose_vector_dimension(empty), kDefaultVectorDimension);

  TensorStore no_dense;
  ASSERT_TRUE(no_dense.put("a", record({{"s", TensorValue::of_sparse(SparseVector::from_dense(
                                                  std::vector<float>{0, 1, 0, 2}))},
                                        {"v", vec({})}})));
  ASSERT_TRUE(no_dense.put("b", record({{"n", TensorValue::of_scalar(ScalarValue::of_int(1))}})));
  EXPECT_EQ(choose_vector_dimension(no_dense), kDefaultVectorDimension);

  // Keys are put in an order that a hash-ordered scan would not follow.
  TensorStore mixed;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(mixed.put("k" + std::to_string(100 + i), record({{"v", vec({1, 2, 3, 4, 5})}})));
  }
  ASSERT_TRUE(mixed.put("k0", record({{"a", vec({})}, {"b", vec({1, 2, 3})}, {"c", vec({1, 2})}})));
  EXPECT_EQ(choose_vector_dimension(mixed), 3u);
}

TEST_F(PersistenceTest, CompressibleStoreRoundTripsThroughTheCompressedForm) {
  TensorStore store;
  std::vector<float> wide(64);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::sin(static_cast<float>(i));
  ASSERT_TRUE(store.put("emb:a", record({{"vector", vec(wide)}})));
  // Another length than the one the trains are shaped for must come back whole.
  ASSERT_TRUE(store.put("emb:b", record({{"vector", vec({0.5f, -1.5f, 2.0f})}})));
  ASSERT_TRUE(
      store.put("doc", record({{"title", TensorValue::of_scalar(ScalarValue::of_string("x"))}})));
  const fs::path path = dir_ / "db.qv";
  ASSERT_TRUE(save_compressed_or_whole(store, path));

  ASSERT_TRUE(TensorStore::load_snapshot_compressed(path)) << "the compressed form was not written";
  auto loaded = load_if_present(path);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().message());
  const TensorStore& back = **loaded;
  EXPECT_EQ(back.get("doc").value(), store.get("doc").value());
  for (const char* key : {"emb:a", "emb:b"}) {
    // Keep the records: the vectors are read out of them.
    const auto want_record = store.get(key);
    const auto got_record = back.get(key);
    ASSERT_TRUE(want_record && got_record) << key;
    const std::vector<float>& want = *want_record->get("vector")->as_vector();
    const std::vector<float>* got = got_record->get("vector")->as_vector();
    ASSERT_NE(got, nullptr) << key;
    ASSERT_EQ(got->size(), want.size()) << key;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], 1e-2) << key;
  }
}

TEST_F(PersistenceTest, ContentTheCompressedFormCannotCarryIsSavedWhole) {
  TensorStore store;
  ASSERT_TRUE(store.put(
      "blob", record({{"b", TensorValue::of_scalar(ScalarValue::of_bytes({0, 255, 7}))}})));
  ASSERT_TRUE(store.put("emb:a", record({{"vector", vec({1, 2, 3})}})));
  const fs::path path = dir_ / "db.qv";
  // An older file at the path is replaced, not kept.
  {
    std::ofstream(path) << "old";
  }
  ASSERT_TRUE(save_compressed_or_whole(store, path));

  auto loaded = load_if_present(path);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().message());
  EXPECT_EQ((*loaded)->get("blob").value(), store.get("blob").value());
  EXPECT_EQ((*loaded)->get("emb:a").value(), store.get("emb:a").value());
}

TEST_F(PersistenceTest, OnlyAMissingPathCountsAsNew) {
  {
    std::ofstream(dir_ / "file") << "x";
  }
  for (const fs::path& absent : {dir_ / "none", dir_ / "none" / "db", dir_ / "file" / "db"}) {
    auto loaded = load_if_present(absent);
    ASSERT_TRUE(loaded) << absent << ": " << loaded.error().message();
    EXPECT_FALSE(*loaded) << absent;
    EXPECT_FALSE(fs::exists(absent));
  }

  {
    std::ofstream(dir_ / "garbage") << "not a snapshot at all";
  }
  auto garbage = load_if_present(dir_ / "garbage");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), TensorStore::load_snapshot(dir_ / "garbage").error());

  // A path that is there but cannot be looked at is not a new database.
  fs::create_symlink(dir_ / "loop_b", dir_ / "loop_a");
  fs::create_symlink(dir_ / "loop_a", dir_ / "loop_b");
  auto loop = load_if_present(dir_ / "loop_a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind(), tensor_store::SnapshotError::Kind::Io);

  // What is not a regular file is refused before it is opened: a FIFO would block the open.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const fs::path& odd : {dir_, dir_ / "fifo", fs::path("/dev/zero")}) {
    auto refused = load_if_present(odd);
    ASSERT_FALSE(refused) << odd;
    EXPECT_EQ(refused.error().message(), "I/O error: not a regular file") << odd;
  }
}

// A save takes whichever form comes out smaller: random vectors, which no compact form fits,
// go whole (and come back bit for bit); vectors that trains fit go compressed.
TEST_F(PersistenceTest, SaveIsNeverLargerThanTheWholeForm) {
  const auto file_size = [](const fs::path& p) { return fs::file_size(p); };
  std::uint64_t state = 7;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<double>(state >> 40) / double(1ULL << 24) - 0.5);
  };
  TensorStore random;
  TensorStore smooth;
  for (int k = 0; k < 200; ++k) {
    std::vector<float> noise(384);
    std::vector<float> wave(384);
    for (std::size_t i = 0; i < noise.size(); ++i) {
      noise[i] = next();
      wave[i] = std::sin(0.01f * static_cast<float>((k + 1) * i));
    }
    ASSERT_TRUE(random.put("emb:r" + std::to_string(k), record({{"vector", vec(noise)}})));
    ASSERT_TRUE(smooth.put("emb:s" + std::to_string(k), record({{"vector", vec(wave)}})));
  }
  for (const TensorStore* store : {&random, &smooth}) {
    const bool compressible = store == &smooth;
    const fs::path saved = dir_ / (compressible ? "smooth.qv" : "random.qv");
    const fs::path whole = dir_ / (compressible ? "smooth.v3" : "random.v3");
    ASSERT_TRUE(save_compressed_or_whole(*store, saved));
    ASSERT_TRUE(store->save_snapshot(whole));
    EXPECT_LE(file_size(saved), file_size(whole)) << compressible;
    EXPECT_EQ(TensorStore::load_snapshot_compressed(saved).has_value(), compressible);
    auto loaded = load_if_present(saved);
    ASSERT_TRUE(loaded && *loaded);
    if (!compressible) {
      for (const std::string& key : store->scan(""))
        EXPECT_EQ((*loaded)->get(key).value(), store->get(key).value()) << key;
    }
  }
}

TEST(PersistenceInMemory, SavesAndLoadsThroughTheStoresEnvironment) {
  platform::MemEnv env;
  TensorStore store(env);
  ASSERT_TRUE(store.put("emb:a", record({{"vector", vec({1, 2, 3})}})));
  ASSERT_TRUE(
      store.put("blob", record({{"b", TensorValue::of_scalar(ScalarValue::of_bytes({7}))}})));
  ASSERT_TRUE(save_compressed_or_whole(store, "db.qv"));
  EXPECT_TRUE(env.contents("db.qv"));

  auto loaded = load_if_present("db.qv", env);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(&(*loaded)->env(), &env);
  EXPECT_EQ((*loaded)->get("blob").value(), store.get("blob").value());
  EXPECT_FALSE(load_if_present("none.qv", env).value());

  // A file that cannot be looked at is an error, never a new database.
  env.reset_calls();
  env.fail_call(1);
  auto failed = load_if_present("db.qv", env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), tensor_store::SnapshotError::Kind::Io);
  EXPECT_EQ(failed.error().message(), "I/O error: injected failure");
}

// The file the save wrote when it encoded both forms in full and kept the smaller.
std::vector<std::uint8_t> smaller_of_both_forms(const TensorStore& store) {
  const tensor_store::SnapshotFileParts parts = store.snapshot_file().value();
  std::vector<std::uint8_t> whole;
  for (const auto& part : parts) whole.insert(whole.end(), part.begin(), part.end());
  auto config = tensor_compress::CompressionConfig::balanced(choose_vector_dimension(store));
  if (!config) return whole;
  auto packed = store.compressed_snapshot_file(*config);
  return packed && packed->size() <= whole.size() ? *packed : whole;
}

// The save writes the very bytes that encoding both forms and keeping the smaller wrote, for
// stores on either side of the choice and near it, and for stores of more records than the
// save drafts to judge whether the compressed form can be the smaller.
TEST(PersistenceInMemory, SaveWritesTheSmallerFormAsEncodingBothDid) {
  std::uint64_t state = 3;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<double>(state >> 40) / double(1ULL << 24) - 0.5);
  };
  struct Case {
    const char* name;
    int noisy;   // vectors of random floats
    int smooth;  // vectors a tensor train fits
    int scalars;
    bool bytes;  // a byte value, which only the whole form carries
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, false},
      {"noise", 60, 0, 0, false},
      {"smooth", 0, 60, 0, false},
      {"mostly smooth", 10, 50, 5, false},
      {"mostly noise", 50, 10, 5, false},
      {"half and half", 30, 30, 0, false},
      {"scalars", 0, 0, 80, false},
      {"bytes", 5, 5, 5, true},
      // More records than the save drafts to judge the compressed form by.
      {"much noise", 5000, 0, 0, false},
      {"much smooth", 0, 5000, 0, false},
      {"much of both", 2600, 2600, 300, false},
      {"many scalars", 0, 0, 6000, false},
      {"much noise and one byte value", 5000, 0, 0, true},
      {"many near the choice", 840, 4200, 0, false},
  };
  for (const Case& c : cases) {
    platform::MemEnv env;
    TensorStore store(env);
    for (int k = 0; k < c.noisy; ++k) {
      std::vector<float> noise(64);
      for (float& x : noise) x = next();
      ASSERT_TRUE(store.put("emb:n" + std::to_string(k), record({{"vector", vec(noise)}})));
    }
    for (int k = 0; k < c.smooth; ++k) {
      std::vector<float> wave(64);
      for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = std::sin(0.05f * static_cast<float>((k + 1) * i));
      ASSERT_TRUE(store.put("emb:s" + std::to_string(k), record({{"vector", vec(wave)}})));
    }
    for (int k = 0; k < c.scalars; ++k) {
      ASSERT_TRUE(store.put("doc" + std::to_string(k),
                            record({{"n", TensorValue::of_scalar(ScalarValue::of_int(k))}})));
    }
    if (c.bytes) {
      ASSERT_TRUE(store.put(
          "blob", record({{"b", TensorValue::of_scalar(ScalarValue::of_bytes({1, 2}))}})));
    }
    ASSERT_TRUE(save_compressed_or_whole(store, "db")) << c.name;
    EXPECT_EQ(env.contents("db").value(), smaller_of_both_forms(store)) << c.name;
  }
}

// The loader as it was when it read a file twice: the compressed loader on the path first,
// then the v3 or v2 loader on the path again. The reference for what loads.
platform::Result<std::optional<TensorStore>, tensor_store::SnapshotError> load_reading_twice(
    const fs::path& path, platform::Env& env) {
  if (auto compressed = TensorStore::load_snapshot_compressed(path, env))
    return std::optional<TensorStore>(*std::move(compressed));
  auto whole = TensorStore::load_snapshot(path, env);
  if (!whole) return platform::fail(std::move(whole).error());
  return std::optional<TensorStore>(*std::move(whole));
}

// Whether a file's first bytes name the compressed form alone: "QUOR", then a version of two
// bytes that the compressed form has or had, unless the next two bytes are 00 as well, which is
// how a v3 file's header goes on (a v3 file is "QUOR" 03 00 00 00). A version the compressed
// form never had is the compressed form's only when it cannot be a v3 header. Bytes 8 to 11 that
// read as a v3 header's flags (bit 0 alone) name the v3 form whatever the version says.
bool names_compressed(std::span<const std::uint8_t> file) {
  if (file.size() < 6 || !std::equal(file.begin(), file.begin() + 4, "QUOR")) return false;
  const int version = file[4] | (file[5] << 8);
  const bool v3_header = file.size() < 8 || (file[6] == 0 && file[7] == 0);
  const bool v3_flags =
      file.size() >= 12 && file[8] <= 1 && file[9] == 0 && file[10] == 0 && file[11] == 0;
  return !v3_flags && (!v3_header || (version <= 4 && version != 3));
}

void put_file(platform::MemEnv& env, const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto file = env.open_writable(path, platform::Env::OpenMode::Truncate).value();
  ASSERT_TRUE(file->append(bytes));
  ASSERT_TRUE(file->sync());
}

std::vector<std::uint8_t> file_of(const TensorStore& store, bool compressed) {
  platform::MemEnv env;
  if (compressed) {
    auto config = tensor_compress::CompressionConfig::balanced(8).value();
    EXPECT_TRUE(store.save_snapshot_compressed("f", config, env));
  } else {
    EXPECT_TRUE(store.save_snapshot("f", env));
  }
  return env.contents("f").value();
}

TensorStore small_store() {
  TensorStore store;
  std::vector<float> wave(8);
  for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = std::sin(static_cast<float>(i));
  EXPECT_TRUE(store.put("emb:a", record({{"vector", vec(wave)}})));
  EXPECT_TRUE(store.put("emb:b", record({{"vector", vec({0.5f, -1.5f, 2.0f})}})));
  EXPECT_TRUE(store.put("doc", record({{"n", TensorValue::of_scalar(ScalarValue::of_int(7))},
                                       {"ids", vec({1, 2, 5})},
                                       {"to", TensorValue::of_pointer("emb:a")}})));
  return store;
}

// Every file, whole, cut short, damaged or of a foreign form, loads as the loader that tried
// both forms in turn loaded it (the same content), or is refused with the message of the
// loader of the form its first bytes name: a compressed file cut short is never reported by
// the v3 loader as being of some other version. What that loader took and this one refuses is
// what no writer made and begins as a v3 file does, listed below.
TEST(PersistenceInMemory, LoadsAsReadingTwiceAndRefusesInTheNamedForm) {
  const TensorStore store = small_store();
  const std::vector<std::uint8_t> compressed = file_of(store, true);
  const std::vector<std::uint8_t> v3 = file_of(store, false);
  std::vector<std::uint8_t> v3_plain;
  {
    auto parts = tensor_store::v3_file_parts(store.router(), /*compress=*/false).value();
    for (const auto& part : parts) v3_plain.insert(v3_plain.end(), part.begin(), part.end());
  }
  tensor_store::MetadataSlabSnapshot legacy;
  legacy.emplace("k", record({{"n", TensorValue::of_scalar(ScalarValue::of_int(1))}}));
  const std::vector<std::uint8_t> v2 = binary_codec::encode(legacy).value();
  // A compressed file of the unchecked version 3 that begins as a v3 file does for nine
  // bytes: no tensor mode and no delta encoding (the v3 version's high bytes), then run-length
  // on (v3's flag bit 0).
  tensor_compress::format::CompressedSnapshot lookalike;
  lookalike.header.version = 3;
  lookalike.header.config.rle_encoding = true;
  lookalike.entries.push_back({"x", {}});
  lookalike.header.entry_count = 1;
  const std::vector<std::uint8_t> v3_like = binary_codec::encode(lookalike).value();
  ASSERT_TRUE(std::equal(v3.begin(), v3.begin() + 9, v3_like.begin()));
  // The same as the checksummed version 4, which no v3 file resembles.
  lookalike.header.version = 4;
  const std::vector<std::uint8_t> v4_like = tensor_compress::format::encode_file(lookalike).value();

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
  for (const auto& [name, whole] :
       std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{{"compressed", compressed},
                                                                      {"v3", v3},
                                                                      {"v3 plain", v3_plain},
                                                                      {"v2", v2},
                                                                      {"v3-like", v3_like},
                                                                      {"v4-like", v4_like}}) {
    cases.emplace_back(name, whole);
    for (std::size_t n = 0; n < whole.size(); ++n)
      cases.emplace_back(name + " cut to " + std::to_string(n),
                         std::vector<std::uint8_t>(whole.begin(), whole.begin() + n));
    for (std::size_t at = 0; at < whole.size(); ++at) {
      for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
        std::vector<std::uint8_t> damaged = whole;
        damaged[at] ^= flip;
        cases.emplace_back(name + " byte " + std::to_string(at) + " ^ " + std::to_string(flip),
                           std::move(damaged));
      }
    }
    std::vector<std::uint8_t> longer = whole;
    longer.push_back(0);
    cases.emplace_back(name + " with a byte more", std::move(longer));
  }
  cases.emplace_back("one zero byte", std::vector<std::uint8_t>{0});
  cases.emplace_back("magic only", std::vector<std::uint8_t>{'Q', 'U', 'O', 'R'});

  const std::set<std::string> now_refused = {
      // Read as an empty compressed file of version 3.
      "v3 cut to 19",
      "v3 plain cut to 19",
      // Unused bits of the bit block that holds run-length encoding's flag.
      "v3-like byte 8 ^ 128",
      "v3-like byte 8 ^ 255",
      // An entry count other than the number of entries.
      "v3-like byte 10 ^ 1",
      "v3-like byte 10 ^ 128",
      "v3-like byte 10 ^ 255",
  };
  for (const auto& [name, bytes] : cases) {
    platform::MemEnv env;
    put_file(env, "db", bytes);
    auto once = load_if_present("db", env);
    auto twice = load_reading_twice("db", env);
    ASSERT_EQ(once.has_value(), twice.has_value() && !now_refused.contains(name)) << name;
    if (once) {
      ASSERT_TRUE(*once && *twice) << name;
      EXPECT_EQ((*once)->snapshot_bytes().value(), (*twice)->snapshot_bytes().value()) << name;
      continue;
    }
    const std::string message = once.error().message();
    const std::string named =
        names_compressed(bytes) ? TensorStore::load_snapshot_compressed("db", env).error().message()
                                : TensorStore::load_snapshot("db", env).error().message();
    EXPECT_EQ(message, named) << name;
    EXPECT_EQ(message.find("io error"), std::string::npos) << name << ": " << message;
    if (name.starts_with("compressed cut to ") && bytes.size() >= 6) {
      EXPECT_EQ(message,
                "Serialization error: compressed snapshot is damaged or truncated: checksum "
                "mismatch")
          << name;
    }
  }

  // A file that cannot be read is refused as the second read's failure was.
  platform::MemEnv env;
  put_file(env, "db", v3);
  env.reset_calls();
  ASSERT_TRUE(load_if_present("db", env));
  const std::uint64_t read_call = env.calls();
  env.reset_calls();
  env.fail_call(read_call, 0, /*sticky=*/true);
  auto once = load_if_present("db", env);
  env.reset_calls();
  env.fail_call(read_call, 0, /*sticky=*/true);
  auto twice = load_reading_twice("db", env);
  ASSERT_FALSE(once);
  ASSERT_FALSE(twice);
  EXPECT_EQ(once.error().message(), twice.error().message());
}

// What each version a file declares answers, the version named as the file spells it: a v3
// (whole) file reads version 3 alone, a compressed file versions 0 to 4, the older ones without
// a checksum. Hand-made headers in front of the bodies of files this build wrote.
TEST(PersistenceInMemory, AVersionNotReadIsNamedAsTheFileDeclaresIt) {
  const TensorStore store = small_store();
  const std::vector<std::uint8_t> whole = file_of(store, false);
  const std::vector<std::uint8_t> compressed = file_of(store, true);
  ASSERT_GT(whole.size(), 20u);
  // "QUOR", the version in four bytes, flags 1 (zstd), then the header's count.
  const auto whole_of = [&](std::array<std::uint8_t, 4> v) {
    const std::array<std::uint8_t, 12> header = {'Q',  'U',  'O',  'R',  v[0], v[1],
                                                 v[2], v[3], 0x01, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> file = whole;
    std::copy(header.begin(), header.end(), file.begin());
    return file;
  };
  // A compressed file of this build with its two version bytes changed: a body of version 4,
  // checksum included.
  const auto compressed_of = [&](std::array<std::uint8_t, 2> version) {
    std::vector<std::uint8_t> file = compressed;
    file[4] = version[0];
    file[5] = version[1];
    return file;
  };
  const std::string newer = " (the file is damaged, or was written by a newer build)";
  const std::string damaged =
      "Serialization error: compressed snapshot is damaged or truncated: data does not match its "
      "declared shape";
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> refused = {
      {whole_of({0x00, 0x00, 0x00, 0x00}), "Serialization error: unsupported version: 0"},
      {whole_of({0x01, 0x00, 0x00, 0x00}), "Serialization error: unsupported version: 1"},
      {whole_of({0x02, 0x00, 0x00, 0x00}), "Serialization error: unsupported version: 2"},
      {whole_of({0x04, 0x00, 0x00, 0x00}), "Serialization error: unsupported version: 4" + newer},
      {whole_of({0x00, 0x00, 0x01, 0x00}),
       "Serialization error: unsupported version: 65536" + newer},
      {whole_of({0xFF, 0xFF, 0xFF, 0xFF}),
       "Serialization error: unsupported version: 4294967295" + newer},
      // Versions 0 to 3 are read, without a checksum: the body of version 4 does not decode.
      {compressed_of({0x00, 0x00}), damaged},
      {compressed_of({0x01, 0x00}), damaged},
      {compressed_of({0x02, 0x00}), damaged},
      {compressed_of({0x03, 0x00}), damaged},
      {compressed_of({0x05, 0x00}), "Serialization error: unsupported version: 5" + newer},
      {compressed_of({0xFF, 0xFF}), "Serialization error: unsupported version: 65535" + newer},
  };
  for (const auto& [bytes, message] : refused) {
    platform::MemEnv env;
    put_file(env, "db", bytes);
    auto loaded = load_if_present("db", env);
    ASSERT_FALSE(loaded) << message;
    EXPECT_EQ(loaded.error().message(), message);
  }

  // Files of the older compressed versions, as they were written, load.
  tensor_compress::format::CompressedSnapshot older =
      tensor_compress::format::decode_file(compressed).value();
  for (std::uint16_t version = 0; version <= 3; ++version) {
    older.header.version = version;
    const std::vector<std::uint8_t> file = tensor_compress::format::encode_file(older).value();
    ASSERT_EQ(file[4], version);
    platform::MemEnv env;
    put_file(env, "db", file);
    auto loaded = load_if_present("db", env);
    ASSERT_TRUE(loaded) << version << ": " << loaded.error().message();
    EXPECT_EQ((*loaded)->scan("").size(), store.scan("").size()) << version;
  }
}

// A compressed file carries a checksum of its whole content: of every single-bit change to
// it, none loads, so none can load as other data.
TEST(PersistenceInMemory, NoBitFlipOfACompressedFileLoads) {
  platform::MemEnv env;
  TensorStore store(env);
  // Vectors a tensor train holds in a few numbers, so that the compressed form is the smaller.
  for (int k = 0; k < 12; ++k) {
    const std::vector<float> v =
        tensor_compress::test::outer(tensor_compress::test::random_vector(4, 3 * k + 1),
                                     tensor_compress::test::random_vector(4, 3 * k + 2),
                                     tensor_compress::test::random_vector(4, 3 * k + 3));
    ASSERT_TRUE(store.put("emb:s" + std::to_string(k), record({{"vector", vec(v)}})));
  }
  // (After the embeddings in key order, so that the trains are shaped for them.)
  ASSERT_TRUE(
      store.put("x:doc", record({{"title", TensorValue::of_scalar(ScalarValue::of_string("x"))},
                                 {"ids", vec({1, 2, 5})},
                                 {"to", TensorValue::of_pointer("emb:s0")}})));
  ASSERT_TRUE(save_compressed_or_whole(store, "db"));
  const std::vector<std::uint8_t> file = env.contents("db").value();
  ASSERT_TRUE(names_compressed(file)) << "the save did not choose the compressed form";
  const std::vector<std::uint8_t> want =
      load_if_present("db", env).value()->snapshot_bytes().value();

  std::size_t loaded = 0;
  for (std::size_t bit = 0; bit < 8 * file.size(); ++bit) {
    std::vector<std::uint8_t> damaged = file;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    put_file(env, "damaged", damaged);
    auto result = load_if_present("damaged", env);
    if (!result) continue;
    ++loaded;
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->snapshot_bytes().value(), want) << "bit " << bit << " changed the data";
  }
  EXPECT_EQ(loaded, 0u) << "of " << 8 * file.size() << " flipped bits";
}

// The bytes of every file a save can write, cut to each length short of the whole: none loads,
// whatever its size and form. The whole form's header begins as an older compressed file does,
// and cut to 19 bytes it reads as an empty one of those.
TEST(PersistenceInMemory, NoCutOfASavedFileLoads) {
  struct Store {
    const char* name;
    int embeddings;
    int records;
    bool bytes;  // a byte value, which only the whole form carries
  };
  const Store stores[] = {
      {"empty", 0, 0, false},    {"one record", 0, 1, false},
      {"small", 2, 3, false},    {"with a byte value", 4, 4, true},
      {"larger", 60, 60, false},
  };
  std::size_t cuts = 0;
  for (const Store& s : stores) {
    platform::MemEnv env;
    TensorStore store(env);
    for (int k = 0; k < s.embeddings; ++k) {
      std::vector<float> wave(16);
      for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = std::sin(0.3f * static_cast<float>((k + 1) * i));
      ASSERT_TRUE(store.put("emb:" + std::to_string(k), record({{"vector", vec(wave)}})));
    }
    for (int k = 0; k < s.records; ++k) {
      ASSERT_TRUE(store.put("doc" + std::to_string(k),
                            record({{"n", TensorValue::of_scalar(ScalarValue::of_int(k))},
                                    {"ids", vec({1, 2, float(k + 3)})}})));
    }
    if (s.bytes) {
      ASSERT_TRUE(
          store.put("blob", record({{"b", TensorValue::of_scalar(ScalarValue::of_bytes({1}))}})));
    }
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    ASSERT_TRUE(save_compressed_or_whole(store, "saved"));
    files.emplace_back("saved", env.contents("saved").value());
    ASSERT_TRUE(store.save_snapshot("whole", env));
    files.emplace_back("whole", env.contents("whole").value());
    if (!s.bytes) files.emplace_back("compressed", file_of(store, true));
    std::vector<std::uint8_t> plain;
    const auto parts = tensor_store::v3_file_parts(store.router(), false).value();
    for (const auto& part : parts) plain.insert(plain.end(), part.begin(), part.end());
    files.emplace_back("whole, body stored as it is", std::move(plain));

    for (const auto& [form, whole] : files) {
      put_file(env, "db", whole);
      ASSERT_TRUE(load_if_present("db", env).value()) << s.name << ", " << form;
      for (std::size_t n = 0; n < whole.size(); ++n) {
        put_file(env, "db", std::span(whole).first(n));
        auto loaded = load_if_present("db", env);
        ++cuts;
        ASSERT_FALSE(loaded) << s.name << ", " << form << ": cut to " << n << " of " << whole.size()
                             << " bytes loads";
        if (n < tensor_store::SnapshotHeader::kRawSize && form.starts_with("whole") && n >= 4) {
          EXPECT_EQ(loaded.error().message(),
                    "Serialization error: snapshot is damaged or truncated: " + std::to_string(n) +
                        " bytes, fewer than the 20-byte header")
              << s.name << ", " << form;
        }
      }
    }
  }
  EXPECT_GT(cuts, 1000u);
}

// The first 19 bytes of a whole file, written out from the header's layout ("QUOR", version 3
// and the flags in four bytes each, then the entry count in eight), for counts that give the
// compressed reading a count of each width and none, are refused as a cut whole file.
TEST(PersistenceInMemory, AWholeHeaderCutTo19BytesIsRefusedAsCut) {
  for (const std::uint8_t flags : {0x00, 0x01}) {
    for (const std::uint64_t count :
         {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{0xFFFF}, std::uint64_t{0x10000},
          std::uint64_t{1} << 32, (std::uint64_t{1} << 48) - 1}) {
      std::vector<std::uint8_t> file = {'Q',  'U',  'O',   'R',  0x03, 0x00,
                                        0x00, 0x00, flags, 0x00, 0x00, 0x00};
      for (int i = 0; i < 7; ++i) file.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
      ASSERT_EQ(file.size(), 19u);
      // What the loader of old took it for.
      const auto read = tensor_compress::format::decode_file(file);
      ASSERT_TRUE(read) << count;
      EXPECT_EQ(read->header.version, 3u);
      EXPECT_TRUE(read->entries.empty());

      platform::MemEnv env;
      put_file(env, "db", file);
      auto loaded = load_if_present("db", env);
      ASSERT_FALSE(loaded) << "flags " << int(flags) << ", count " << count;
      EXPECT_EQ(loaded.error().message(),
                "Serialization error: snapshot is damaged or truncated: 19 bytes, fewer than the "
                "20-byte header");
    }
  }
}

// Files of the older forms load: a legacy file without a header, and older compressed files
// whose first bytes fit the whole form too, one of them with bytes 8 to 11 that read as
// whole-form flags. The small ones are written out by hand from the byte format.
TEST(PersistenceInMemory, FilesOfTheOlderFormsLoad) {
  namespace format = tensor_compress::format;
  // The map's one entry; its key's length 1 and "k"; the record's one field; the field name's
  // length 1 and "n"; TensorValue::Scalar; ScalarValue::Int; 7 at the 8-bit level.
  const std::vector<std::uint8_t> legacy = {0x01, 0x01, 'k',  0x01, 0x01,
                                            'n',  0x00, 0x02, 0x06, 0x07};
  tensor_store::MetadataSlabSnapshot legacy_map;
  legacy_map.emplace("k", record({{"n", TensorValue::of_scalar(ScalarValue::of_int(7))}}));
  ASSERT_EQ(binary_codec::encode(legacy_map).value(), legacy);

  // magic; version 3 (u16, one value: raw); tensor mode absent; delta encoding off, run-length
  // on (one bit each); entry count 1 (06: the 8-bit level, then 01); one entry; its key's
  // length 1 and "x"; its map of no fields.
  const std::vector<std::uint8_t> by_hand = {'Q',  'U',  'O',  'R',  0x03, 0x00, 0x00, 0x00,
                                             0x01, 0x06, 0x01, 0x01, 0x01, 'x',  0x00};
  format::CompressedSnapshot one;
  one.header.version = 3;
  one.header.config.rle_encoding = true;
  one.header.entry_count = 1;
  one.entries.push_back({"x", {}});
  ASSERT_EQ(format::encode_file(one).value(), by_hand);

  // A tensor mode of no shape and a rank limit that takes eight bytes: bytes 8 to 11 are the
  // header 00 of that limit and its three low bytes.
  format::CompressedSnapshot flag_like;
  flag_like.header.version = 3;
  flag_like.header.config.tensor_mode = tensor_compress::TTConfig{{}, std::uint64_t{1} << 40, 0.5f};
  flag_like.entries.push_back(
      {"emb:v", {{"vector", tensor_compress::CompressedValue::of_dense({1.0f, -2.0f, 0.5f})}}});
  flag_like.entries.push_back({"doc",
                               {{"n", tensor_compress::CompressedValue::of_scalar(
                                          tensor_compress::CompressedScalar::of_int(7))}}});
  flag_like.header.entry_count = flag_like.entries.size();
  const std::vector<std::uint8_t> flag_bytes = format::encode_file(flag_like).value();
  ASSERT_EQ(std::vector<std::uint8_t>(flag_bytes.begin() + 8, flag_bytes.begin() + 12),
            std::vector<std::uint8_t>(4, 0x00));

  for (const auto& [file, keys] :
       std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::string>>>{
           {legacy, {"k"}}, {by_hand, {"x"}}, {flag_bytes, {"doc", "emb:v"}}}) {
    platform::MemEnv env;
    put_file(env, "db", file);
    auto loaded = load_if_present("db", env);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().message());
    std::vector<std::string> got = (*loaded)->scan("");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, keys);
    if (file == legacy) {
      EXPECT_EQ((*loaded)->get("k").value(), legacy_map.at("k"));
    }
  }
}

}  // namespace
}  // namespace quorvel::native

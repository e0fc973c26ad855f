// The BLOB and BLOBS statements with a blob store and its runtime attached as a host attaches
// them, and the files they may read and write.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/async/async_runtime.hpp"
#include "platform/env/mem_env.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_blob/testing.hpp"
#include "tensor_checkpoint/manager.hpp"

namespace quorvel::query_router {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::expect_steps;

// The refusal a BLOB statement gives without an identity; the wording speaks of vault operations
// all the same, and the tests compare it exactly.
constexpr std::string_view kAuth =
    "Authentication required: call SET IDENTITY before vault operations";

// Hands the new runtime over to shared ownership, the form in which it is given to init_blob.
std::shared_ptr<platform::AsyncRuntime> runtime() {
  return std::shared_ptr<platform::AsyncRuntime>(platform::AsyncRuntime::create(1).value());
}

// A router with a blob store of four-byte chunks, its runtime, and an identity.
QueryRouter blob_router(std::optional<std::uint64_t> max_size = std::nullopt) {
  QueryRouter router;
  // EXPECT is used because ASSERT needs a function that returns void. A failed init is therefore
  // only recorded, and the router is returned anyway.
  EXPECT_TRUE(router.init_blob(tensor_blob::testing::config_of(4, max_size), runtime()));
  router.set_identity("user:ann");
  return router;
}

// Runs a BLOB PUT and returns the artifact id, which arrives as a Value result. A failure is
// recorded with its answer text and gives an empty id, so the caller carries on with later checks.
std::string put(const QueryRouter& router, std::string_view statement) {
  auto id = router.execute_parsed(statement);
  EXPECT_TRUE(id.has_value()) << answer(id);
  if (!id || id->kind() != QueryResult::Kind::Value) return {};
  return *id->get<QueryResult::Kind::Value>();
}

// Any other kind of result falls back to its answer text, so a failed comparison shows the error
// that came instead of the bytes.
std::string text_of(const Result<QueryResult>& result) {
  if (!result || result->kind() != QueryResult::Kind::Blob) return answer(result);
  const auto& bytes = *result->get<QueryResult::Kind::Blob>();
  return std::string(bytes.begin(), bytes.end());
}

// Sorting frees the comparisons from the order in which the store lists artifacts. Anything but an
// artifact list becomes a single entry holding the answer text, so the mismatch explains itself.
std::vector<std::string> list_of(const Result<QueryResult>& result) {
  if (!result || result->kind() != QueryResult::Kind::ArtifactList) return {answer(result)};
  return tensor_blob::testing::sorted(*result->get<QueryResult::Kind::ArtifactList>());
}

// A failed statement gives false, so a test that expects an empty listing does not pass on an
// error.
bool listing_is_empty(const QueryRouter& router) {
  auto listed = router.execute_parsed("CHECKPOINTS");
  return listed && listed->get<QueryResult::Kind::CheckpointList>()->empty();
}

// The guards are satisfied one at a time: first nothing is attached, then an identity is set, then
// a store is attached without a runtime. Each stage shows which missing piece is reported first.
TEST(BlobStatement, GuardsAskForTheIdentityThenTheStoreThenItsRuntime) {
  QueryRouter router;
  // Neither an identity nor a store exists yet, so getting the identity text for each statement
  // proves that the identity is tested before the store.
  for (std::string_view text : {"BLOB INIT", "BLOB STATS", "BLOBS", "BLOB GET 'x'"}) {
    EXPECT_EQ(answer(router.execute_parsed(text)), kAuth) << text;
  }
  router.set_identity("user:ann");
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"BLOB INIT", "Blob error: Use router.init_blob() to initialize blob storage"},
                   {"BLOB STATS", "Blob error: Blob store not initialized"},
                   {"BLOBS 'a'", "Blob error: Blob store not initialized"},
               });
  // The null runtime attaches the store alone. BLOB INIT already succeeds in this state, while PUT
  // and BLOBS go on to the runtime guard.
  ASSERT_TRUE(router.init_blob(tensor_blob::BlobConfig{}, nullptr));
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"BLOB INIT", "value Blob store already initialized"},
                   {"BLOB PUT 'a' 'x'", "Blob error: Blob runtime not initialized"},
                   {"BLOBS", "Blob error: Blob runtime not initialized"},
                   // The operand is never looked at before the guards pass.
                   {"BLOB PUT 'a' 42", "Blob error: Blob runtime not initialized"},
               });
}

// Two artifacts go through the operations in sequence, and later checks depend on the links, tags
// and bytes that earlier steps left behind. Damage and deletion come last because they spoil the
// artifacts for the other checks.
TEST(BlobStatement, EveryOperationAnswersThroughTheStore) {
  QueryRouter router = blob_router();
  const std::string id = put(router, "BLOB PUT 'a.txt' 'hello' LINK 'user:1' TAG 'doc'");
  const std::string other = put(router, "BLOB PUT 'b.txt' 'abcdefgh'");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(text_of(router.execute_parsed(fmt::format("BLOB GET '{}'", id))), "hello");

  auto info = router.execute_parsed(fmt::format("BLOB INFO '{}'", id));
  ASSERT_TRUE(info.has_value()) << answer(info);
  const ArtifactInfoResult& meta = *info->get<QueryResult::Kind::ArtifactInfo>();
  EXPECT_EQ(meta.filename, "a.txt");
  EXPECT_EQ(meta.size, 5u);
  // Chunks hold four bytes here, so the five bytes of "hello" need one full chunk and one with a
  // single byte.
  EXPECT_EQ(meta.chunk_count, 2u);
  EXPECT_EQ(meta.tags, std::vector<std::string>{"doc"});
  EXPECT_EQ(meta.linked_to, std::vector<std::string>{"user:1"});

  // These steps leave the first artifact linked to user:2 only and without its tag, and the second
  // tagged 'report'. The list queries below rely on exactly that state.
  expect_steps(
      router, &QueryRouter::execute_parsed,
      {
          {fmt::format("BLOB LINK '{}' TO 'user:2'", id), "empty"},
          {fmt::format("BLOB UNLINK '{}' FROM 'user:1'", id), "empty"},
          {fmt::format("BLOB TAG '{}' 'report'", other), "empty"},
          {fmt::format("BLOB UNTAG '{}' 'doc'", id), "empty"},
          {fmt::format("BLOB META SET '{}' 'owner' 'ann'", id), "empty"},
          {fmt::format("BLOB META GET '{}' 'owner'", id), "value ann"},
          {fmt::format("BLOB META GET '{}' 'absent'", id), "value (not found)"},
          {fmt::format("BLOB VERIFY '{}'", id), "value OK"},
          {"BLOB VERIFY 'ghost'", "Blob error: artifact not found: ghost"},
          {"BLOB GC", "value Deleted 0 chunks, freed 0 bytes"},
          {"BLOB REPAIR", "value Fixed 0 refs, deleted 0 orphans"},
          {"BLOB STATS", "BlobStats"},
          {"BLOBS SIMILAR TO 'x' LIMIT -1", "Invalid argument: Expected positive integer"},
          {"BLOBS SIMILAR TO 'x' LIMIT 'x'", "Invalid argument: Expected positive integer"},
      });
  // The link to user:1 made by the PUT was removed above, so only the added one is left.
  EXPECT_EQ(list_of(router.execute_parsed(fmt::format("BLOB LINKS '{}'", id))),
            std::vector<std::string>{"user:2"});
  EXPECT_EQ(list_of(router.execute_parsed("BLOBS FOR 'user:2'")), std::vector<std::string>{id});
  EXPECT_EQ(list_of(router.execute_parsed("BLOBS BY TAG 'report'")),
            std::vector<std::string>{other});
  // Neither PUT named a type, yet both artifacts are found under this one.
  EXPECT_EQ(list_of(router.execute_parsed("BLOBS WHERE TYPE = 'application/octet-stream'")),
            tensor_blob::testing::sorted({id, other}));
  EXPECT_EQ(list_of(router.execute_parsed("BLOBS")), tensor_blob::testing::sorted({id, other}));
  // The first eight characters of an id work as a prefix filter. The expected single match relies
  // on the two ids differing within those characters.
  EXPECT_EQ(list_of(router.execute_parsed(fmt::format("BLOBS '{}'", id.substr(0, 8)))),
            std::vector<std::string>{id});

  auto stats = router.execute_parsed("BLOB STATS");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->get<QueryResult::Kind::BlobStats>()->artifact_count, 2u);
  // The sum of both contents: 5 bytes of "hello" and 8 of "abcdefgh".
  EXPECT_EQ(stats->get<QueryResult::Kind::BlobStats>()->total_bytes, 13u);

  // A damaged chunk is reported as an answer, not as an error.
  auto chunks = tensor_blob::testing::chunks_of(*router.blob(), other);
  // Eight bytes in chunks of four give exactly two, so index 1 below is valid.
  ASSERT_EQ(chunks.size(), 2u);
  // This store object shares its data with the router's: the put through it below is what the
  // router's BLOB VERIFY then notices.
  tensor_store::TensorStore store = router.relational()->store();
  tensor_store::TensorData chunk = store.get(chunks[1]).value();
  // The replacement has the same four-byte length as the chunk it overwrites, so a check of sizes
  // alone would not find the damage.
  chunk.set(tensor_blob::field::kData,
            tensor_store::TensorValue::of_scalar(
                tensor_store::ScalarValue::of_bytes(tensor_blob::testing::bytes_of("EFGH"))));
  ASSERT_TRUE(store.put(chunks[1], chunk));
  EXPECT_EQ(answer(router.execute_parsed(fmt::format("BLOB VERIFY '{}'", other))), "value INVALID");

  // Once deleted, an id is answered with the same "artifact not found" text as one that was never
  // stored.
  expect_steps(
      router, &QueryRouter::execute_parsed,
      {
          {fmt::format("BLOB DELETE '{}'", id), "empty"},
          {fmt::format("BLOB GET '{}'", id), fmt::format("Blob error: artifact not found: {}", id)},
          {"BLOB DELETE 'ghost'", "Blob error: artifact not found: ghost"},
      });
}

// With a limit of 8 bytes, each statement fails for a different reason: data of the wrong type, no
// data at all, a bad tag, empty data, and nine bytes of data.
TEST(BlobStatement, PutRefusesBadOperandsBeforeStoringAnything) {
  QueryRouter router = blob_router(/*max_size=*/8);
  expect_steps(
      router, &QueryRouter::execute_parsed,
      {
          {"BLOB PUT 'a.txt' 42", "Invalid argument: Expected string literal for blob data"},
          {"BLOB PUT 'a.txt'", "Missing argument: PUT requires either DATA or FROM path"},
          {"BLOB PUT 'a.txt' 'x' TAG 5", "Invalid argument: Expected string literal or identifier"},
          {"BLOB PUT 'a.txt' ''", "Blob error: empty data provided"},
          {"BLOB PUT 'a.txt' '123456789'", "Blob error: invalid config: data size 9 exceeds max 8"},
      });
  // The statement with TAG 5 had usable data, so 'x' would show up in this listing if it were
  // stored before its tag was converted.
  EXPECT_EQ(list_of(router.execute_parsed("BLOBS")), std::vector<std::string>{});
}

// A fresh directory for one test, removed with everything in it afterwards.
class FileDir {
 public:
  FileDir() {
    std::string pattern = (fs::temp_directory_path() / "blob-files-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a mutable buffer. The
    // pointer it returns leads into pattern, and the path copies the text before pattern goes
    // away.
    root_ = fs::path(::mkdtemp(pattern.data()));
    // The base lies one level below the root, which leaves room beside it for files that
    // statements must not reach.
    fs::create_directories(root_ / "base" / "sub");
  }
  // remove_all deletes symbolic links themselves without following them, so a link inside base
  // that points back to the root does no harm here.
  ~FileDir() { fs::remove_all(root_); }
  fs::path base() const { return root_ / "base"; }
  // The parent of base(), so a single ".." from the base would lead here.
  fs::path outside() const { return root_; }

  static void write(const fs::path& path, std::string_view text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the test goes on. Binary mode keeps the byte counts exact.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so a missing output shows up as a
    // mismatch in the comparison.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path root_;
};

// What the file statements of `router` may and may not touch. Its blob store takes at most 8
// bytes, and the directory it names holds in.txt ("abc"), sub/big.txt (10 bytes), link.txt (a
// link to secret.txt, which holds "secret" outside the directory, at `absolute`) and up (a
// link to the directory outside). `read` answers what a file below the directory holds, and
// `secret` what secret.txt holds.
void expect_confined_files(const QueryRouter& router, const std::string& absolute,
                           const std::function<std::string(std::string_view)>& read,
                           const std::function<std::string()>& secret) {
  // Counted before this function stores anything, because one caller has already put an artifact
  // and the other has not.
  const std::size_t stored = list_of(router.execute_parsed("BLOBS")).size();
  const std::string id = put(router, "BLOB PUT 'x' 'xyz'");
  const std::string from_file = put(router, "BLOB PUT 'a' FROM 'in.txt'");
  EXPECT_EQ(text_of(router.execute_parsed(fmt::format("BLOB GET '{}'", from_file))), "abc");
  // A "." component is accepted. The answer repeats the path as it was typed, while the file
  // itself appears at sub/out.txt.
  EXPECT_EQ(answer(router.execute_parsed(fmt::format("BLOB GET '{}' TO 'sub/./out.txt'", id))),
            "value Written 3 bytes to sub/./out.txt");
  EXPECT_EQ(read("sub/out.txt"), "xyz");

  // The cases cover a link as the last component (link.txt) and in the middle (up/secret.txt), and
  // ".." both at the start and after a real directory. "./" counts as empty because nothing is
  // left once the "." is dropped.
  const struct {
    std::string path;
    std::string reason;
  } refused[] = {
      {absolute, "the path must be relative to the blob file directory"},
      {"../secret.txt", "the path must not contain '..'"},
      {"sub/../../secret.txt", "the path must not contain '..'"},
      {"link.txt", "the path passes through a symbolic link"},
      {"up/secret.txt", "the path passes through a symbolic link"},
      {"", "the path is empty"},
      {"./", "the path is empty"},
      {"sub", "sub: not a regular file"},
      {"missing.txt", "missing.txt: No such file or directory"},
      {"sub/big.txt", "the file has 10 bytes, more than the maximum of 8"},
  };
  for (const auto& c : refused) {
    // The statement puts its own prefix before the bare reason that read_file returns.
    EXPECT_EQ(answer(router.execute_parsed(fmt::format("BLOB PUT 'a' FROM '{}'", c.path))),
              "Blob error: Failed to read file: " + c.reason)
        << c.path;
    // Reading alone cares for the size and for a missing file; a directory refuses writes
    // by the system's own word.
    if (c.path == "sub/big.txt" || c.path == "missing.txt" || c.path == "sub") continue;
    // Reads and writes share the reason texts, so only the prefix differs. The write through
    // link.txt matters most: had it been followed, secret.txt would now hold "xyz".
    EXPECT_EQ(answer(router.execute_parsed(fmt::format("BLOB GET '{}' TO '{}'", id, c.path))),
              "Blob error: Failed to write file: " + c.reason)
        << c.path;
  }
  // This is the environment's message passed on unchanged, path included, unlike the fixed "not a
  // regular file" text that reading gives for the same directory.
  EXPECT_EQ(answer(router.execute_parsed(fmt::format("BLOB GET '{}' TO 'sub'", id))),
            "Blob error: Failed to write file: sub: Is a directory");
  // Nothing outside was read into the store or written over.
  EXPECT_EQ(secret(), "secret");
  // The two extra artifacts are the successful PUTs at the top; a refused PUT that still stored
  // something would raise the count.
  EXPECT_EQ(list_of(router.execute_parsed("BLOBS")).size(), stored + 2);
}

// Runs the shared checks on a real directory, after first showing that file statements are refused
// while no directory is set.
TEST(BlobStatement, FilesAreTouchedOnlyBelowTheHostsDirectory) {
  FileDir dir;
  FileDir::write(dir.base() / "in.txt", "abc");
  FileDir::write(dir.base() / "sub" / "big.txt", "0123456789");
  FileDir::write(dir.outside() / "secret.txt", "secret");
  fs::create_symlink(dir.outside() / "secret.txt", dir.base() / "link.txt");
  // Leads from inside the base to its parent, so up/secret.txt names an existing file and only the
  // refusal of links keeps it out of reach.
  fs::create_directory_symlink(dir.outside(), dir.base() / "up");

  QueryRouter router = blob_router(/*max_size=*/8);
  // Stored from a literal, which needs no directory, so that BLOB GET ... TO has a valid artifact
  // and can fail only for the missing directory.
  const std::string id = put(router, "BLOB PUT 'x' 'xyz'");
  // Off until the host names a directory.
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"BLOB PUT 'a' FROM 'in.txt'",
                    "Blob error: Failed to read file: no directory is configured for blob files"},
                   {fmt::format("BLOB GET '{}' TO 'out.txt'", id),
                    "Blob error: Failed to write file: no directory is configured for blob files"},
               });

  // The setting applies to the router already in use; the blob store is not attached again.
  router.set_blob_file_dir(dir.base().string());
  // The callbacks look at the disk directly instead of asking the router, so they show what was
  // really written.
  expect_confined_files(
      router, (dir.outside() / "secret.txt").string(),
      [&](std::string_view path) { return FileDir::read(dir.base() / path); },
      [&] { return FileDir::read(dir.outside() / "secret.txt"); });
}

// The statements reach files only through the environment of the router's store: over one in
// memory, every refusal is given without touching the disk.
TEST(BlobStatement, FilesGoThroughTheStoresEnvironment) {
  // Declared before the router whose store works on it, and therefore destroyed after it.
  platform::MemEnv env;
  auto write = [&](const fs::path& path, std::string_view text) {
    auto file = env.open_writable(path, platform::Env::OpenMode::Truncate);
    ASSERT_TRUE(file);
    // Views the characters as bytes without copying them; text stays alive for the whole call.
    ASSERT_TRUE((*file)->append(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  };
  auto read = [&](const fs::path& path) {
    // A missing file reads as empty, the same answer FileDir::read gives, so the shared checks
    // behave alike over both environments.
    const auto bytes = env.contents(path).value_or(std::vector<std::uint8_t>());
    return std::string(bytes.begin(), bytes.end());
  };
  write("/files/in.txt", "abc");
  write("/files/sub/big.txt", "0123456789");
  write("/secret.txt", "secret");
  env.make_symlink("/files/link.txt", "/secret.txt");
  // Points to the directory that holds secret.txt, the counterpart of the up link in the disk
  // test.
  env.make_symlink("/files/up", "/");

  // The environment reaches the router only inside this store; neither init_blob nor
  // set_blob_file_dir is given it.
  QueryRouter router = QueryRouter::with_shared_store(tensor_store::TensorStore(env));
  // The limit of 8 bytes must match the one named in the expected text for sub/big.txt.
  ASSERT_TRUE(router.init_blob(tensor_blob::testing::config_of(4, 8), runtime()));
  router.set_identity("user:ann");
  router.set_blob_file_dir("/files");
  expect_confined_files(
      router, "/secret.txt", [&](std::string_view path) { return read(fs::path("/files") / path); },
      [&] { return read("/secret.txt"); });
}

// Declines every destructive operation and remembers what it was shown.
class Declining : public tensor_checkpoint::ConfirmationHandler {
 public:
  bool confirm(const tensor_checkpoint::DestructiveOp& op,
               const tensor_checkpoint::OperationPreview& preview) override {
    // The operation and its sample lines are copied, so the test can inspect them after the
    // statement has ended.
    asked.emplace_back(op, preview.sample_data);
    return false;
  }
  // One entry for each question, in the order asked.
  std::vector<std::pair<tensor_checkpoint::DestructiveOp, std::vector<std::string>>> asked;
};

TEST(BlobStatement, DeleteAsksTheGuardWithTheSizeAndKeepsTheArtifactWhenDeclined) {
  QueryRouter router = blob_router();
  auto handler = std::make_shared<Declining>();
  tensor_checkpoint::CheckpointConfig config;
  config.require_confirmation = true;
  ASSERT_TRUE(router.init_checkpoint(config, handler));
  const std::string id = put(router, "BLOB PUT 'a.txt' 'hello'");
  // With the guard attached, even the missing artifact is answered with the cancellation instead
  // of "not found": the question comes before the deletion is tried.
  expect_steps(
      router, &QueryRouter::execute_parsed,
      {
          {fmt::format("BLOB DELETE '{}'", id), "Checkpoint error: Operation cancelled by user"},
          {"BLOB DELETE 'ghost'", "Checkpoint error: Operation cancelled by user"},
      });
  // The declined deletion must leave the content readable, not just the id listed.
  EXPECT_EQ(text_of(router.execute_parsed(fmt::format("BLOB GET '{}'", id))), "hello");
  using tensor_checkpoint::DestructiveOp;
  ASSERT_EQ(handler->asked.size(), 2u);
  // The guard is told the artifact's real size, the 5 bytes of "hello".
  EXPECT_EQ(handler->asked[0].first, (DestructiveOp{DestructiveOp::BlobDelete{id, 5}}));
  EXPECT_EQ(handler->asked[0].second,
            std::vector<std::string>{fmt::format("artifact: {}, size: 5 bytes", id)});
  // A missing artifact is announced with size 0.
  EXPECT_EQ(handler->asked[1].first, (DestructiveOp{DestructiveOp::BlobDelete{"ghost", 0}}));
}

// Checkpoints are artifacts with a reserved tag; an ordinary artifact may not take it, and one
// that carries it all the same (tagged through the store itself) is not taken for a checkpoint.
TEST(BlobStatement, TheCheckpointTagIsReserved) {
  QueryRouter router = blob_router();
  ASSERT_TRUE(router.init_checkpoint({}));
  const std::string id = put(router, "BLOB PUT 'a.txt' 'hello world'");
  const std::string reserved = "Blob error: tag '_system:checkpoint' is reserved for checkpoints";
  // The second statement puts an allowed tag ahead of the reserved one, so checking only the first
  // tag would let it through.
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {fmt::format("BLOB TAG '{}' '_system:checkpoint'", id), reserved},
                   {"BLOB PUT 'b.txt' 'x' TAG 'mine' TAG '_system:checkpoint'", reserved},
               });
  // b.txt is absent, so the refused PUT stored nothing.
  EXPECT_EQ(list_of(router.execute_parsed("BLOBS")), std::vector<std::string>{id});
  EXPECT_EQ(router.blob()->metadata(id)->tags, std::vector<std::string>{});

  // Goes to the store directly, past the refusal of the statement, to get an ordinary artifact
  // that carries the reserved tag.
  ASSERT_TRUE(router.blob()->tag(id, "_system:checkpoint"));
  EXPECT_TRUE(listing_is_empty(router));
  ASSERT_TRUE(router.execute_parsed("CHECKPOINT 'c'").has_value());
  // The tag 'later' is added after the checkpoint so that the rollback has something to undo.
  // REPAIR and VERIFY then show that the restored references and chunks still agree.
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {fmt::format("BLOB TAG '{}' 'later'", id), "empty"},
                   {"ROLLBACK TO 'c'", "value Rolled back to checkpoint: c"},
                   {"BLOB REPAIR", "value Fixed 0 refs, deleted 0 orphans"},
                   {fmt::format("BLOB VERIFY '{}'", id), "value OK"},
               });
  // The rollback removed 'later' but kept the reserved tag, which was set before the checkpoint
  // was taken.
  EXPECT_EQ(router.blob()->metadata(id)->tags, std::vector<std::string>{"_system:checkpoint"});
  EXPECT_EQ(text_of(router.execute_parsed(fmt::format("BLOB GET '{}'", id))), "hello world");
}

}  // namespace
}  // namespace quorvel::query_router

#include "platform/env/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/env/mem_env.hpp"

namespace quorvel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-fs-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Both implementations must agree on what every operation does.
void exercise(Env& fs, const std::filesystem::path& dir) {
  const auto a = dir / "a";
  const auto b = dir / "b";
  EXPECT_FALSE(fs.exists(a));
  EXPECT_EQ(fs.file_size(a).error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(fs.read_file(a).error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(fs.remove(a).error().kind(), IoError::Kind::NotFound);

  {
    auto file = fs.open_writable(a, Env::OpenMode::Truncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(Bytes{1, 2, 3}));
    ASSERT_TRUE((*file)->append(Bytes{4}));
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->truncate(2));
    ASSERT_TRUE((*file)->append(Bytes{9}));  // goes after the cut
  }
  EXPECT_EQ(*fs.read_file(a), (Bytes{1, 2, 9}));
  {
    auto file = fs.open_writable(a, Env::OpenMode::Append);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(Bytes{7}));
    ASSERT_TRUE(fs.rename(a, b));
    ASSERT_TRUE((*file)->append(Bytes{8}));  // an open file follows its rename
  }
  EXPECT_FALSE(fs.exists(a));
  EXPECT_EQ(*fs.file_size(b), 5u);
  EXPECT_EQ(*fs.read_file(b), (Bytes{1, 2, 9, 7, 8}));
  {
    auto file = fs.open_writable(b, Env::OpenMode::Truncate);
    ASSERT_TRUE(file);
  }
  EXPECT_EQ(*fs.file_size(b), 0u);
  EXPECT_TRUE(fs.sync_dir(dir));
  EXPECT_TRUE(fs.remove(b));
  EXPECT_FALSE(fs.exists(b));
  EXPECT_FALSE(fs.rename(a, b));
}

TEST(Env, PosixAndMemoryAgree) {
  TempDir dir;
  exercise(Env::posix(), dir.path());
  MemEnv mem;
  exercise(mem, "/mem");
}

// A save killed part-way leaves its temporary file; the next save removes it, but never the
// file of a save still writing, nor a name of another target or another shape.
TEST(Env, ReplaceFileRemovesOnlyAbandonedTemporaries) {
  TempDir dir;
  Env& fs = Env::posix();
  const auto target = dir.path() / "db";
  const auto abandoned = dir.path() / ".db.tmp-00000000000000ab";
  const auto live = dir.path() / ".db.tmp-00000000000000cd";
  const std::vector<std::filesystem::path> kept = {dir.path() / ".db.tmp-short",
                                                   dir.path() / ".db.tmp-00000000000000AB",
                                                   dir.path() / ".other.tmp-00000000000000ab"};
  for (const auto& path : kept) ASSERT_TRUE(fs.open_writable(path, Env::OpenMode::Truncate));
  ASSERT_TRUE(fs.open_writable(abandoned, Env::OpenMode::Truncate));
  auto writing = fs.create_locked(live, Env::NewFile::Shared);
  ASSERT_TRUE(writing);
  EXPECT_EQ(fs.create_locked(live, Env::NewFile::Shared).error().kind(),
            IoError::Kind::Other);  // never reopened

  ASSERT_TRUE(replace_file(fs, target, {Bytes{1, 2}}));
  EXPECT_EQ(*fs.read_file(target), (Bytes{1, 2}));
  EXPECT_FALSE(fs.exists(abandoned));
  EXPECT_TRUE(fs.exists(live));
  for (const auto& path : kept) EXPECT_TRUE(fs.exists(path)) << path;

  writing->reset();
  remove_abandoned_temporaries(fs, target);
  EXPECT_FALSE(fs.exists(live));
  EXPECT_TRUE(fs.exists(target));
}

// What an environment offers only to tests: directories and symbolic links.
struct Layout {
  std::function<void(const std::filesystem::path&)> make_directory;
  std::function<void(const std::filesystem::path& at, const std::filesystem::path& target)>
      make_symlink;
};

// Lays out under `base` (which exists): in.txt, sub/big.txt, a link to a file and one to a
// directory, then checks every answer of the confined opens. Both implementations must give
// the same ones.
void exercise_confined(Env& fs, const std::filesystem::path& base, const Layout& layout) {
  auto write = [&](const std::filesystem::path& path, const Bytes& bytes) {
    auto file = fs.open_writable(path, Env::OpenMode::Truncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(bytes));
  };
  layout.make_directory(base / "sub");
  write(base / "in.txt", Bytes{'a', 'b', 'c'});
  write(base / "sub" / "big.txt", Bytes(10, '0'));
  layout.make_symlink(base / "link.txt", base / "sub" / "big.txt");
  layout.make_symlink(base / "up", base / "sub");

  auto read = [&](std::string_view relative) -> IoResult<Bytes> {
    QUORVEL_ASSIGN_OR_RETURN(auto file, fs.open_confined(base, relative));
    return file->read_all();
  };
  EXPECT_EQ(*read("in.txt"), (Bytes{'a', 'b', 'c'}));
  auto big = fs.open_confined(base, "./sub//big.txt");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->size(), 10u);

  using Kind = IoError::Kind;
  const std::string base_missing = (base / "none").string();
  const struct {
    std::string relative;
    Kind kind;
    std::string message;
  } refused[] = {
      {"", Kind::EmptyPath, "the path is empty"},
      {"./", Kind::EmptyPath, "the path is empty"},
      {std::string("a\0b", 3), Kind::EmptyPath, "the path is empty"},
      {"/etc/passwd", Kind::AbsolutePath, "the path must be relative"},
      {"../in.txt", Kind::ParentPath, "the path must not contain '..'"},
      {"sub/../../in.txt", Kind::ParentPath, "the path must not contain '..'"},
      {"link.txt", Kind::SymbolicLink, "the path passes through a symbolic link"},
      {"up/big.txt", Kind::SymbolicLink, "the path passes through a symbolic link"},
      {"sub", Kind::NotRegular, "sub: not a regular file"},
      {"missing", Kind::NotFound, "missing: No such file or directory"},
      {"none/in.txt", Kind::NotFound, "none/in.txt: No such file or directory"},
      {"in.txt/x", Kind::Other, "in.txt/x: Not a directory"},
  };
  for (const auto& c : refused) {
    auto opened = fs.open_confined(base, c.relative);
    ASSERT_FALSE(opened) << c.relative;
    EXPECT_EQ(opened.error(), IoError(c.kind, c.message)) << c.relative;
  }
  EXPECT_EQ(fs.open_confined(base / "none", "in.txt").error(),
            IoError(Kind::NotFound, base_missing + ": No such file or directory"));

  // Writing creates or empties a regular file and refuses the same paths, except that the
  // system refuses a directory by its own word, and that a missing file is made.
  auto create = [&](std::string_view relative, const Bytes& bytes) -> IoResult<void> {
    QUORVEL_ASSIGN_OR_RETURN(auto file, fs.create_confined(base, relative));
    return file->append(bytes);
  };
  ASSERT_TRUE(create("sub/./out.txt", Bytes{'x'}));
  ASSERT_TRUE(create("in.txt", Bytes{'y'}));
  EXPECT_EQ(*fs.read_file(base / "sub" / "out.txt"), Bytes{'x'});
  EXPECT_EQ(*fs.read_file(base / "in.txt"), Bytes{'y'});
  EXPECT_EQ(fs.create_confined(base, "sub").error(), IoError(Kind::Other, "sub: Is a directory"));
  for (const auto& c : refused) {
    if (c.relative == "sub" || c.relative == "missing") continue;
    auto created = fs.create_confined(base, c.relative);
    ASSERT_FALSE(created) << c.relative;
    EXPECT_EQ(created.error(), IoError(c.kind, c.message)) << c.relative;
  }
  EXPECT_EQ(*fs.read_file(base / "sub" / "big.txt"), Bytes(10, '0'));
}

TEST(Env, ConfinedOpensAgree) {
  TempDir dir;
  exercise_confined(
      Env::posix(), dir.path(),
      {[](const auto& path) { std::filesystem::create_directory(path); },
       [](const auto& at, const auto& target) { std::filesystem::create_symlink(target, at); }});
  MemEnv mem;
  mem.make_directory("/mem");
  exercise_confined(mem, "/mem",
                    {[&](const auto& path) { mem.make_directory(path); },
                     [&](const auto& at, const auto& target) { mem.make_symlink(at, target); }});
}

// A FIFO under the name neither stalls the open nor is read.
TEST(Env, ConfinedOpenRefusesAFifoWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(Env::posix().open_confined(dir.path(), "pipe").error(),
            IoError(IoError::Kind::NotRegular, "pipe: not a regular file"));
}

// Only a regular file is replaced; a link to one has that file replaced and stays a link.
TEST(Env, ReplaceFileReplacesOnlyRegularFiles) {
  TempDir dir;
  Env& fs = Env::posix();
  const auto& d = dir.path();
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(d / "dir");
  ASSERT_TRUE(replace_file(fs, d / "real", {Bytes{1}}));
  std::filesystem::create_symlink(d / "real", d / "link");
  std::filesystem::create_symlink("link", d / "link_to_link");
  std::filesystem::create_symlink(d / "fifo", d / "to_fifo");
  std::filesystem::create_symlink(d / "none", d / "dangling");
  std::filesystem::create_symlink(d / "loop", d / "loop");

  struct Case {
    const char* name;
    std::string refusal;  // empty: written
  };
  const Case cases[] = {
      {"real", ""},
      {"link", ""},
      {"link_to_link", ""},
      {"fresh", ""},
      {"fifo", "it is a FIFO, not a regular file"},
      {"dir", "it is a directory, not a regular file"},
      {"to_fifo", "it leads to " + (d / "fifo").string() + ", a FIFO, not a regular file"},
      {"dangling", "it is a symbolic link to no file"},
      {"loop", "it is a symbolic link to no file"},
  };
  for (const Case& c : cases) {
    const auto path = d / c.name;
    auto written = replace_file(fs, path, {Bytes{2, 3}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(written) << c.name << ": " << written.error().message();
      EXPECT_EQ(*fs.read_file(path), (Bytes{2, 3})) << c.name;
      continue;
    }
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(
        written.error().message().starts_with("cannot save to " + path.string() + ": " + c.refusal))
        << written.error().message();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(d / "link"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / "link_to_link"));
  EXPECT_TRUE(std::filesystem::is_fifo(d / "fifo"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / "dangling"));
  // Nothing else was left beside the files: no temporary of a refused save.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(d))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "dir", "fifo", "fresh", "link",
                                             "link_to_link", "loop", "real", "to_fifo"}));
}

// What a test does to a file's access behind the environment's back, and how it reads it.
struct AccessHooks {
  std::function<void(const std::filesystem::path&, const FileAccess&)> change;
  std::function<FileAccess(const std::filesystem::path&)> read;
};

// A save over a file keeps who may use it, a read-only file and one kept from everybody else
// alike, with an owner and group the process may give (its own, unless it is privileged); a
// save to a new name makes the file as any other is made.
void exercise_kept_access(Env& fs, const std::filesystem::path& dir, const AccessHooks& hooks,
                          std::uint32_t owner, std::uint32_t group) {
  for (std::uint32_t permissions : {0600u, 0640u, 0755u, 0444u}) {
    SCOPED_TRACE(permissions);
    const auto path = dir / fmt::format("db{:o}", permissions);
    ASSERT_TRUE(replace_file(fs, path, {Bytes{1}}));
    const FileAccess kept{permissions, owner, group};
    hooks.change(path, kept);
    ASSERT_TRUE(replace_file(fs, path, {Bytes{2, 3}}));
    EXPECT_EQ(*fs.read_file(path), (Bytes{2, 3}));
    EXPECT_EQ(hooks.read(path), kept);
  }
  ASSERT_TRUE(fs.open_writable(dir / "plain", Env::OpenMode::Truncate));
  ASSERT_TRUE(replace_file(fs, dir / "fresh", {Bytes{1}}));
  EXPECT_EQ(hooks.read(dir / "fresh"), hooks.read(dir / "plain"));
}

FileAccess posix_access(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint32_t>(st.st_mode & 0777), st.st_uid, st.st_gid};
}

TEST(Env, ReplaceFileKeepsWhoMayUseTheFile) {
  TempDir dir;
  Env& fs = Env::posix();
  // A privileged process gives the new file away; any other keeps its own owner and group.
  const bool privileged = ::geteuid() == 0;
  const std::uint32_t owner = privileged ? 4242 : ::geteuid();
  const std::uint32_t group = privileged ? 4343 : ::getegid();
  exercise_kept_access(fs, dir.path(),
                       {[](const auto& path, const FileAccess& access) {
                          ASSERT_EQ(::chown(path.c_str(), access.owner, access.group), 0);
                          ASSERT_EQ(::chmod(path.c_str(), access.permissions), 0);
                        },
                        posix_access},
                       owner, group);
  // Through a symbolic link, the file it leads to keeps its access.
  const auto real = dir.path() / "db600";  // made above
  std::filesystem::create_symlink(real, dir.path() / "link");
  ASSERT_TRUE(replace_file(fs, dir.path() / "link", {Bytes{9}}));
  EXPECT_EQ(*fs.read_file(real), Bytes{9});
  EXPECT_EQ(posix_access(real), (FileAccess{0600, owner, group}));
  // The copy of a file kept from others is theirs to open at no moment.
  auto owner_only = fs.create_locked(dir.path() / "x", Env::NewFile::OwnerOnly);
  ASSERT_TRUE(owner_only);
  EXPECT_EQ(posix_access(dir.path() / "x").permissions, 0600u);
}

TEST(MemEnv, ReplaceFileKeepsWhoMayUseTheFile) {
  MemEnv fs;
  exercise_kept_access(
      fs, "/mem",
      {[&](const auto& path, const FileAccess& access) { fs.change_access(path, access); },
       [&](const auto& path) { return fs.access_of(path).value_or(FileAccess{}); }},
      1000, 100);
  EXPECT_EQ(fs.access_of("/mem/fresh"), (FileAccess{0644, 0, 0}));
}

// Whichever step of a save over a file fails, the file keeps its content and who may use it,
// and no temporary file is left.
TEST(MemEnv, AFailingSaveKeepsTheFileAsItWas) {
  MemEnv fs;
  const FileAccess kept{0600, 1000, 100};
  ASSERT_TRUE(replace_file(fs, "d/db", {Bytes{1}}));
  fs.change_access("d/db", kept);
  fs.reset_calls();
  ASSERT_TRUE(replace_file(fs, "d/db", {Bytes{2}}));
  const std::uint64_t steps = fs.calls();
  for (std::uint64_t step = 1; step < steps; ++step) {
    ASSERT_TRUE(replace_file(fs, "d/db", {Bytes{1}}));
    fs.reset_calls();
    fs.fail_call(step);
    // The last step syncs the directory after the rename: the file is replaced by then.
    EXPECT_FALSE(replace_file(fs, "d/db", {Bytes{2}})) << step;
    fs.clear_faults();
    EXPECT_EQ(fs.paths(), std::vector<std::string>{"d/db"}) << step;
    EXPECT_EQ(*fs.contents("d/db"), Bytes{1}) << step;
    EXPECT_EQ(fs.access_of("d/db"), kept) << step;
  }
}

// A save to no path at all says so, and touches nothing.
TEST(Env, ReplaceFileRefusesTheEmptyPath) {
  MemEnv fs;
  auto refused = replace_file(fs, "", {Bytes{1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IoError(IoError::Kind::EmptyPath, "cannot save to an empty path"));
  EXPECT_EQ(fs.calls(), 0u);
}

TEST(MemEnv, FailsTheChosenCallAndKeepsPartOfAnAppend) {
  MemEnv fs;
  auto file = fs.open_writable("f", Env::OpenMode::Truncate);  // call 1
  ASSERT_TRUE(file);
  fs.fail_call(3, 2);
  ASSERT_TRUE((*file)->append(Bytes{1}));  // call 2
  auto failed = (*file)->append(Bytes{2, 3, 4});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), MemEnv::kInjectedFailure);
  EXPECT_TRUE((*file)->append(Bytes{5}));  // only the chosen call fails
  EXPECT_EQ(*fs.contents("f"), (Bytes{1, 2, 3, 5}));
  EXPECT_EQ(fs.calls(), 4u);

  fs.reset_calls();
  fs.fail_call(1, 0, true);
  EXPECT_FALSE(fs.file_size("f"));
  EXPECT_FALSE(fs.sync_dir("."));
  fs.clear_faults();
  EXPECT_TRUE(fs.file_size("f"));
}

TEST(MemEnv, DropUnsyncedKeepsWhatTheLastSyncSaw) {
  MemEnv fs;
  auto file = fs.open_writable("f", Env::OpenMode::Truncate);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->append(Bytes{1, 2}));
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->append(Bytes{3}));
  auto never = fs.open_writable("g", Env::OpenMode::Truncate);
  ASSERT_TRUE((*never)->append(Bytes{4}));
  fs.drop_unsynced();
  EXPECT_EQ(*fs.contents("f"), (Bytes{1, 2}));
  EXPECT_EQ(*fs.contents("g"), Bytes{});
}

TEST(Env, PosixClocks) {
  Env& env = Env::posix();
  EXPECT_GT(env.now_secs(), 1'700'000'000u);
  EXPECT_GE(env.now_millis() / 1000, env.now_secs() - 1);
  EXPECT_GE(env.now_micros() / 1000 + 1000, env.now_millis());
  // The monotonic clock is the steady clock's, in nanoseconds.
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LE(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count()),
            env.monotonic_nanos());
  const std::uint64_t a = env.monotonic_nanos();
  EXPECT_LE(a, env.monotonic_nanos());
  EXPECT_LE(a / 1e9, env.monotonic_secs());
}

TEST(MemEnv, ClocksStandStillUntilMoved) {
  MemEnv env;
  EXPECT_EQ(env.now_millis(), 0u);
  EXPECT_EQ(env.monotonic_nanos(), 0u);
  env.set_now_millis(1'000);
  env.set_monotonic_nanos(7);
  EXPECT_EQ(env.monotonic_nanos(), 7u);
  // Advancing carries parts of a millisecond over to the wall clock.
  env.advance(600'000);
  EXPECT_EQ(env.now_millis(), 1'000u);
  env.advance(600'000);
  EXPECT_EQ(env.now_millis(), 1'001u);
  EXPECT_EQ(env.monotonic_nanos(), 1'200'007u);
  EXPECT_EQ(env.now_micros(), 1'001'200u);
  EXPECT_EQ(env.now_secs(), 1u);
  // The clocks are no file calls.
  EXPECT_EQ(env.calls(), 0u);
}

}  // namespace
}  // namespace quorvel::platform

#pragma once

// An environment in memory, for tests: its files live in memory, and it can be told to fail
// one chosen call (or every call from it on), to keep only part of a failing append, and to
// forget everything that was not synced, as a machine that loses power would. Its clocks
// stand still until the test sets or advances them; both start at 0.
//
// Calls are numbered from 1 in the order they arrive, counting every operation of the file
// system and of the files it opened (the clocks excepted), so a test can run a workload
// once to count its calls and then again failing each call in turn.
//
// Open files behave like open descriptors: they keep writing to their file when it is
// renamed or removed. Thread-safe.
//
// Directories exist where a test made one (`make_directory`) and above every file, link and
// made directory. Symbolic links (`make_symlink`) are seen only by the confined opens, which
// refuse them; every other call passes them by.
//
// Files carry who may use them (`FileAccess`). The process they stand for has the process
// mask 022 and the owner and group 0, and may give a file any owner and group: a file it
// creates gets permission bits 0644 (0600 for `NewFile::OwnerOnly`), owner 0 and group 0.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.hpp"

namespace quorvel::platform {

class MemEnv final : public Env {
 public:
  // The message of every injected failure.
  static constexpr const char* kInjectedFailure = "injected failure";

  MemEnv() = default;

  // Makes call number `call` (counted from 1 since the last `reset_calls`) fail with
  // `IoError::Kind::Other`. When that call is an append, its first `keep_bytes` bytes (all
  // of them at most) are written before it fails. With `sticky`, every later call fails too.
  void fail_call(std::uint64_t call, std::uint64_t keep_bytes = 0, bool sticky = false);
  void clear_faults();
  // Calls made since the last reset.
  std::uint64_t calls() const;
  void reset_calls();

  // Every file goes back to what its last sync left on disk; files never synced are empty.
  void drop_unsynced();

  // The file's present content, or nothing; not counted as a call.
  std::optional<std::vector<std::uint8_t>> contents(const std::filesystem::path& path) const;
  // Paths of every file, in ascending order; not counted as a call.
  std::vector<std::string> paths() const;
  // Who may use the file, or nothing; and a change of it, as another process could make.
  // Neither is counted as a call.
  std::optional<FileAccess> access_of(const std::filesystem::path& path) const;
  void change_access(const std::filesystem::path& path, const FileAccess& access);

  void make_directory(const std::filesystem::path& path);
  void make_symlink(const std::filesystem::path& path, const std::filesystem::path& target);

  void set_now_millis(std::uint64_t millis);
  void set_monotonic_nanos(std::uint64_t nanos);
  // Moves both clocks `nanos` on (the wall clock in whole milliseconds of the total).
  void advance(std::uint64_t nanos);

  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path,
                                                        OpenMode mode) override;
  IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) override;
  IoResult<std::unique_ptr<ReadableFile>> open_confined(const std::filesystem::path& base,
                                                        std::string_view relative) override;
  IoResult<std::unique_ptr<WritableFile>> create_confined(const std::filesystem::path& base,
                                                          std::string_view relative) override;
  IoResult<std::uint64_t> file_size(const std::filesystem::path& path) override;
  IoResult<FileAccess> file_access(const std::filesystem::path& path) override;
  // Every file of this environment is a regular one.
  IoResult<bool> is_regular_file(const std::filesystem::path& path) override;
  IoResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override;
  IoResult<void> remove(const std::filesystem::path& path) override;
  IoResult<void> sync_dir(const std::filesystem::path& directory) override;
  // Refuses a path that names a file already; there are no locks to hold.
  IoResult<std::unique_ptr<WritableFile>> create_locked(const std::filesystem::path& path,
                                                        NewFile who) override;
  std::uint64_t now_millis() override;
  std::uint64_t now_micros() override;
  std::uint64_t monotonic_nanos() override;

 private:
  struct File {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> synced;
    FileAccess access{0644, 0, 0};
  };
  class MemWritableFile;
  class MemReadableFile;
  enum class Found { Nothing, File, Directory, Link };

  // What `path` names. Needs `mutex_`.
  Found find(const std::string& path) const;
  // The file a confined path names: the one there, a new one when `create`. Needs `mutex_`.
  IoResult<std::shared_ptr<File>> find_confined(const std::filesystem::path& base,
                                                std::string_view relative, bool create);

  // Counts one call; the injected error when this call is to fail. For an append, `keep`
  // receives how many bytes to write before failing. Needs `mutex_`.
  std::optional<IoError> next_call(std::uint64_t* keep = nullptr);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<File>> files_;
  std::set<std::string> directories_;
  std::map<std::string, std::string> links_;  // path -> target, never followed
  std::uint64_t calls_ = 0;
  std::uint64_t fail_at_ = 0;  // 0: no fault planned
  std::uint64_t keep_bytes_ = 0;
  bool sticky_ = false;
  std::uint64_t now_millis_ = 0;
  std::uint64_t monotonic_nanos_ = 0;
  std::uint64_t wall_nanos_carry_ = 0;  // advanced wall-clock time below a millisecond
};

}  // namespace quorvel::platform

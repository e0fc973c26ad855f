#pragma once

// The environment: the one seam between the system and the operating system's files and
// clocks. Every component that touches a file or reads the time does it through an `Env` it
// was given, so tests can run it over memory, make any single file call fail and set the
// clocks (see mem_env.hpp).
//
// `Env::posix()` is the real one, and the only place that reads the operating system's
// clocks. Implementations are safe for concurrent use; a `WritableFile` is used by one
// thread at a time.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorvel::platform {

class IoError {
 public:
  enum class Kind {
    NotFound,   // the file or directory does not exist
    EmptyPath,  // no component names anything (also a save to the empty path)
    // Refusals of a confined path (`Env::open_confined`, `Env::create_confined`):
    AbsolutePath,  // it starts at the root instead of the base directory
    ParentPath,    // a component is ".."
    SymbolicLink,  // it passes through a symbolic link, or names one
    NotRegular,    // what it names is a directory, a FIFO or a device
    Other,
  };

  IoError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  std::string message() const { return message_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

template <typename T>
using IoResult = Result<T, IoError>;

// Who may use a file: its permission bits (read, write and execute for its owner, its group
// and everyone else: the low nine bits of the mode) and its owner and group.
struct FileAccess {
  std::uint32_t permissions = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;

  friend bool operator==(const FileAccess&, const FileAccess&) = default;
};

// A file open for appending. Closing (or destroying) it releases the file without syncing.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Appends all of `bytes` at the end of the file. A failure may leave any prefix of them
  // written.
  virtual IoResult<void> append(std::span<const std::uint8_t> bytes) = 0;
  // Forces what was appended to stable storage.
  virtual IoResult<void> sync() = 0;
  // Cuts the file down to `size` bytes; later appends go after them.
  virtual IoResult<void> truncate(std::uint64_t size) = 0;
  // Gives the file the owner and group of `access` where the process may (a refusal leaves
  // the file's own, and is no error: only a privileged process gives a file away), then its
  // permission bits exactly, whatever the process mask.
  virtual IoResult<void> set_access(const FileAccess& access) = 0;
};

// A regular file open for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // The file's size when it was opened.
  virtual std::uint64_t size() const = 0;
  // The file's content up to that size (less when the file shrank meanwhile).
  virtual IoResult<std::vector<std::uint8_t>> read_all() = 0;
};

// What a path names.
enum class FileType {
  Regular,
  Directory,
  SymbolicLink,
  Fifo,
  Socket,
  CharacterDevice,
  BlockDevice,
  Other,
};

// "regular file", "directory", "symbolic link", "FIFO", "socket", "character device",
// "block device", "special file".
std::string_view file_type_name(FileType type);

class Env {
 public:
  enum class OpenMode {
    Truncate,  // created, or emptied when present
    Append,    // created when absent; appends go after the present content
  };

  virtual ~Env() = default;

  // Opens `path` for appending; a created file gets permission bits 0666 before the process
  // mask.
  virtual IoResult<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path,
                                                                OpenMode mode) = 0;
  // The whole content of the file.
  virtual IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) = 0;

  // Confined files: `relative` is resolved beneath the directory `base` one component at a
  // time, so it reaches no file outside `base` whatever it says. Empty components and "."
  // are skipped. Refused before anything is touched when no component is left or one holds a
  // NUL (EmptyPath), when it starts with "/" (AbsolutePath) or when a component is ".."
  // (ParentPath); refused when a component is a symbolic link (SymbolicLink) or the file
  // found is not a regular one (NotRegular). Opening never blocks, also on a FIFO. Other
  // failures are NotFound or Other with the message "{relative}: {reason}" (as the system
  // words it: "Is a directory" for a directory opened for writing), or "{base}: {reason}"
  // when `base` cannot be opened as a directory.
  //
  // Opens an existing file for reading.
  virtual IoResult<std::unique_ptr<ReadableFile>> open_confined(const std::filesystem::path& base,
                                                                std::string_view relative) = 0;
  // Opens a file for writing from its start, creating it (permission bits 0644 before the
  // process mask) when absent; an existing file is emptied once it is known to be regular.
  // Nothing is synced.
  virtual IoResult<std::unique_ptr<WritableFile>> create_confined(const std::filesystem::path& base,
                                                                  std::string_view relative) = 0;
  // The file's size; `IoError::Kind::NotFound` when there is no such file (also when a
  // directory on its path is not one).
  virtual IoResult<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // Who may use the file `path` names (links followed); NotFound as for `file_size`.
  virtual IoResult<FileAccess> file_access(const std::filesystem::path& path) = 0;
  // Whether what `path` names (links followed) is a regular file rather than a directory, a
  // FIFO or a device; NotFound as for `file_size`.
  virtual IoResult<bool> is_regular_file(const std::filesystem::path& path) = 0;
  // What `path` names, a symbolic link in its last component not followed; NotFound as for
  // `file_size`. The default knows regular files only (it asks `is_regular_file`).
  virtual IoResult<FileType> link_status(const std::filesystem::path& path);
  // `path` with every symbolic link on it followed, to what they lead to; NotFound when that
  // does not exist. The default, for environments without links, is `path` itself.
  virtual IoResult<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
    return path;
  }
  // Renames `from` to `to`, replacing any file at `to`.
  virtual IoResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
  virtual IoResult<void> remove(const std::filesystem::path& path) = 0;
  // Makes the creations, renames and removals in `directory` durable.
  virtual IoResult<void> sync_dir(const std::filesystem::path& directory) = 0;

  // Who a file that `create_locked` makes is open to.
  enum class NewFile {
    Shared,     // permission bits 0666 before the process mask, as `open_writable` gives
    OwnerOnly,  // readable and writable by its owner alone, until `set_access` opens it up
  };
  // Creates `path`, which must not exist yet, for appending, holding an advisory lock on it
  // until the file is closed, so that `remove_unlocked` leaves it alone meanwhile. NotFound
  // also when a `remove_unlocked` took the new file away before it was locked; a fresh name
  // then succeeds.
  virtual IoResult<std::unique_ptr<WritableFile>> create_locked(const std::filesystem::path& path,
                                                                NewFile who) = 0;
  // Removes the file at `path` unless someone holds its advisory lock, answering whether it
  // was removed. Without advisory locks (the default), nothing is ever removed.
  virtual IoResult<bool> remove_unlocked(const std::filesystem::path&) { return false; }
  // The names of the entries of `directory`, in no particular order (the default: none).
  virtual IoResult<std::vector<std::string>> list_dir(const std::filesystem::path&) {
    return std::vector<std::string>();
  }

  // Wall-clock milliseconds since the Unix epoch (0 for a clock set before it), for times
  // that are shown or stored.
  virtual std::uint64_t now_millis() = 0;
  // The same clock in microseconds, for identifiers ordered by time.
  virtual std::uint64_t now_micros() = 0;
  // The monotonic clock in nanoseconds since an arbitrary fixed point, for deadlines, ages and
  // elapsed times; never goes back.
  virtual std::uint64_t monotonic_nanos() = 0;

  std::uint64_t now_secs() { return now_millis() / 1000; }
  double monotonic_secs() { return static_cast<double>(monotonic_nanos()) / 1e9; }

  // Whether `path` names an existing file; any failure to tell counts as absent.
  bool exists(const std::filesystem::path& path) { return file_size(path).has_value(); }

  // The operating system's file system and clocks; lives for the whole process.
  static Env& posix();
};

// Replaces the file at `path` with the concatenation of `parts` so that a reader, and the
// disk after a crash, holds either the old file or all of the new one. Only a regular file is
// replaced: a directory, FIFO, device or socket at `path` is refused, and so is a symbolic
// link unless it leads to a regular file, which is then the file replaced (the link stays).
// A refusal names `path` and what it is ("cannot save to {path}: it is a FIFO, not a
// regular file"), and nothing is written. The bytes go to a
// temporary file of a fresh random name beside the target (".{file name}.tmp-{16 hex
// digits}"), created with `create_locked` and kept open until it is renamed over the target;
// the directory is then synced to make the rename durable. The new file keeps who may use the
// file it replaces: its permission bits, and its owner and group where the process may set
// them (see `WritableFile::set_access`); until then it is open to its owner alone. A file
// that replaces nothing gets permission bits 0666 before the process mask. The empty path is
// refused (EmptyPath) before anything is touched. On a failure before the rename the
// temporary file is removed and the target is untouched. A failure of the final directory
// sync is reported although the target already holds the complete new file: only its
// durability is in doubt. First, the temporary files of the same target that no live save
// holds (left by a save that was killed) are removed.
IoResult<void> replace_file(Env& fs, const std::filesystem::path& path,
                            std::initializer_list<std::span<const std::uint8_t>> parts);
IoResult<void> replace_file(Env& fs, const std::filesystem::path& path,
                            std::span<const std::span<const std::uint8_t>> parts);

// Removes the temporary files that `replace_file` left beside `path` and that no live save
// holds. Best effort: a file that cannot be listed, opened or removed is left alone.
void remove_abandoned_temporaries(Env& fs, const std::filesystem::path& path);

}  // namespace quorvel::platform

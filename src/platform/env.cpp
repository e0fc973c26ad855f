/*
 * Implements files and clocks on POSIX calls and the standard clocks, and builds a crash-resistant
 * file replacement on top of the environment interface. Failed system calls come back as error
 * values made from errno, with the operation and the path in the message. Opening a file for
 * writing hands the caller an object that owns the descriptor. Replacement goes through the
 * interface alone, so it works with any environment.
 */
#include "platform/env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/random.hpp"

namespace quorvel::platform {
namespace {

// Takes the error number as an argument because a close on the failure path may overwrite errno. A
// missing file gets a kind of its own, so callers can tell it from other failures.
IoError os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return IoError(err == ENOENT ? IoError::Kind::NotFound : IoError::Kind::Other,
                 fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// Owns the descriptor from construction and closes it on destruction. The result of that close is
// dropped, so a caller that must know its data reached the disk calls sync first.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override { ::close(fd_); }

  IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      // A write may take fewer bytes than offered: if 6 of 10 are taken, the loop goes on with the
      // last 4. After an error, the bytes already taken stay in the file.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error("write", path_, errno));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  IoResult<void> sync() override {
    if (::fsync(fd_) != 0) return fail(os_error("sync", path_, errno));
    return {};
  }

  IoResult<void> truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return fail(os_error("truncate", path_, errno));
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

class PosixEnv final : public Env {
 public:
  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path,
                                                        OpenMode mode) override {
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (mode == OpenMode::Truncate ? O_TRUNC : O_APPEND);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return fail(os_error("open", path, errno));
    // O_APPEND is also wanted after truncation: every write lands at the current end, also
    // after the file was cut shorter.
    if (mode == OpenMode::Truncate && ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
      // Saved before the close, which may change errno.
      const int err = errno;
      ::close(fd);
      return fail(os_error("open", path, err));
    }
    return std::make_unique<PosixWritableFile>(path, fd);
  }

  IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open", path, errno));
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[1 << 16];
    // Reads until end of file instead of trusting a size taken beforehand, so a file that changes
    // length meanwhile is still read to its end. One call may return less than a full buffer, and
    // only zero means the end.
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return fail(os_error("read", path, err));
      }
      if (n == 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
  }

  IoResult<std::uint64_t> file_size(const std::filesystem::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // A path through something that is not a directory names no file either.
      const int err = errno == ENOTDIR ? ENOENT : errno;
      return fail(os_error("stat", path, err));
    }
    return static_cast<std::uint64_t>(st.st_size);
  }

  IoResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error("rename", from, errno));
    return {};
  }

  IoResult<void> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(os_error("remove", path, errno));
    return {};
  }

  IoResult<void> sync_dir(const std::filesystem::path& directory) override {
    // An empty path stands for the current directory, which open would not accept as an empty
    // string.
    const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
    // Syncing a file does not by itself make its directory entry durable; a new or renamed name
    // needs this sync of the directory.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open", dir, errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error("sync", dir, err));
    return {};
  }

  std::uint64_t now_millis() override {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // time.
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
  }

  std::uint64_t monotonic_nanos() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};

}  // namespace

Env& Env::posix() {
  static PosixEnv file_system;
  return file_system;
}

// Writes the parts in order to a temporary file, syncs it, renames it over the target and syncs
// the directory. A reader of the target sees either the old content or the complete new one.
IoResult<void> replace_file(Env& fs, const std::filesystem::path& path,
                            std::initializer_list<std::span<const std::uint8_t>> parts) {
  // A name of its own per call: two saves, to one target or to targets that differ only in
  // their extension, never write into each other's temporary file.
  const std::filesystem::path directory =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Placed beside the target because a rename cannot cross file systems. For "data/state.bin" the
  // name is "data/.state.bin.tmp-" followed by sixteen hex digits.
  const std::filesystem::path temporary =
      directory / fmt::format(".{}.tmp-{:016x}", path.filename().string(), os_random_u64());

  auto file = fs.open_writable(temporary, Env::OpenMode::Truncate);
  if (!file) return fail(std::move(file).error());
  // Run as a lambda so that a failure at any step returns to the single cleanup below.
  auto written = [&]() -> IoResult<void> {
    for (std::span<const std::uint8_t> part : parts) QUORVEL_RETURN_IF_ERROR((*file)->append(part));
    // Must come before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    QUORVEL_RETURN_IF_ERROR((*file)->sync());
    file->reset();
    return fs.rename(temporary, path);
  }();
  if (!written) {
    // Does nothing if the file was already closed, as when the rename failed. The result of the
    // removal is ignored so that the first error is the one reported.
    file->reset();
    (void)fs.remove(temporary);
    return written;
  }
  // An error from here does not mean the old content is still there: the rename has already taken
  // place.
  return fs.sync_dir(directory);
}

}  // namespace quorvel::platform

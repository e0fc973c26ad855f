#include "platform/env/env.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/random.hpp"
#include "platform/env/confined_path.hpp"
#include "platform/env/duration.hpp"

namespace quorvel::platform {
namespace {

constexpr std::uint32_t kPermissionBits = 0777;

// "{what} {path}: {reason}"; without `what`, "{path}: {reason}".
IoError os_error(std::string_view what, const std::filesystem::path& path, int err) {
  const IoError::Kind kind = err == ENOENT ? IoError::Kind::NotFound : IoError::Kind::Other;
  if (what.empty()) return IoError(kind, fmt::format("{}: {}", path.string(), std::strerror(err)));
  return IoError(kind, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// A failure on the way to a confined file. O_NOFOLLOW answers ELOOP for a final link.
IoError confined_error(std::string_view relative, int err) {
  if (err == ELOOP) return confined_refusal(IoError::Kind::SymbolicLink, relative);
  return os_error("", std::filesystem::path(relative), err);
}

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class PosixWritableFile final : public WritableFile {
 public:
  // Failures name the file as "{verb} {path}", or by `path` alone without `verbs`.
  PosixWritableFile(std::filesystem::path path, int fd, bool verbs = true)
      : path_(std::move(path)), fd_(fd), verbs_(verbs) {}
  ~PosixWritableFile() override { ::close(fd_); }

  IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(verb("write"), path_, errno));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  IoResult<void> sync() override {
    if (::fsync(fd_) != 0) return fail(os_error(verb("sync"), path_, errno));
    return {};
  }

  IoResult<void> truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return fail(os_error(verb("truncate"), path_, errno));
    return {};
  }

  IoResult<void> set_access(const FileAccess& access) override {
    // Only a privileged process may give a file away; any other keeps the owner and, when it
    // is not one of the group's members, the group as well.
    if (::fchown(fd_, access.owner, access.group) != 0)
      (void)::fchown(fd_, static_cast<uid_t>(-1), access.group);
    // After the owner: a change of owner may clear bits of the mode.
    if (::fchmod(fd_, static_cast<mode_t>(access.permissions & kPermissionBits)) != 0)
      return fail(os_error(verb("chmod"), path_, errno));
    return {};
  }

 private:
  std::string_view verb(std::string_view verb) const { return verbs_ ? verb : ""; }

  std::filesystem::path path_;
  int fd_;
  bool verbs_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(std::string name, Fd fd, std::uint64_t size)
      : name_(std::move(name)), fd_(std::move(fd)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  IoResult<std::vector<std::uint8_t>> read_all() override {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got =
          ::pread(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(os_error("", name_, errno));
      if (got == 0) break;  // shrank since it was opened
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }

 private:
  std::string name_;
  Fd fd_;
  std::uint64_t size_;
};

// The directory that holds the file of `path` beneath `base`, opened component by component
// without following any link.
IoResult<Fd> open_confined_parent(const std::filesystem::path& base, std::string_view relative,
                                  const ConfinedPath& path) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return fail(confined_refusal(IoError::Kind::SymbolicLink, relative));
    return fail(os_error("", base, err));
  }
  for (const std::string& part : path.directories) {
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      // O_DIRECTORY answers ENOTDIR for a link on the way.
      struct stat info;
      if (err == ENOTDIR && ::fstatat(dir.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        return fail(confined_refusal(IoError::Kind::SymbolicLink, relative));
      }
      return fail(confined_error(relative, err));
    }
    dir = std::move(next);
  }
  return dir;
}

class PosixEnv final : public Env {
 public:
  static IoResult<struct stat> stat_of(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // A path through something that is not a directory names no file either.
      const int err = errno == ENOTDIR ? ENOENT : errno;
      return fail(os_error("stat", path, err));
    }
    return st;
  }

  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path,
                                                        OpenMode mode) override {
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (mode == OpenMode::Truncate ? O_TRUNC : O_APPEND);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return fail(os_error("open", path, errno));
    // O_APPEND is also wanted after truncation: every write lands at the current end, also
    // after the file was cut shorter.
    if (mode == OpenMode::Truncate && ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(os_error("open", path, err));
    }
    return std::make_unique<PosixWritableFile>(path, fd);
  }

  IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open", path, errno));
    // Read straight into a buffer of the file's length (and a byte more, to see the end of
    // the file without growing), not through a small buffer into one that doubles and copies
    // its content at every step; a file that grows meanwhile is still read to its end.
    struct stat st;
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    constexpr std::size_t kUnsizedStep = 1 << 16;
    std::vector<std::uint8_t> out(sized ? static_cast<std::size_t>(st.st_size) + 1 : kUnsizedStep);
    std::size_t size = 0;
    for (;;) {
      if (size == out.size()) out.resize(2 * out.size());
      const ssize_t n = ::read(fd, out.data() + size, out.size() - size);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return fail(os_error("read", path, err));
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(size);
    return out;
  }

  IoResult<std::unique_ptr<ReadableFile>> open_confined(const std::filesystem::path& base,
                                                        std::string_view relative) override {
    QUORVEL_ASSIGN_OR_RETURN(const ConfinedPath path, split_confined(relative));
    QUORVEL_ASSIGN_OR_RETURN(const Fd dir, open_confined_parent(base, relative, path));
    // Non-blocking, so that a FIFO planted under the name cannot stall the caller.
    Fd file(::openat(dir.get(), path.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return fail(confined_error(relative, errno));
    struct stat info;
    if (::fstat(file.get(), &info) != 0) return fail(confined_error(relative, errno));
    if (!S_ISREG(info.st_mode)) return fail(confined_refusal(IoError::Kind::NotRegular, relative));
    return std::make_unique<PosixReadableFile>(std::string(relative), std::move(file),
                                               static_cast<std::uint64_t>(info.st_size));
  }

  IoResult<std::unique_ptr<WritableFile>> create_confined(const std::filesystem::path& base,
                                                          std::string_view relative) override {
    QUORVEL_ASSIGN_OR_RETURN(const ConfinedPath path, split_confined(relative));
    QUORVEL_ASSIGN_OR_RETURN(const Fd dir, open_confined_parent(base, relative, path));
    // Not truncated on opening: only once it is known to be a regular file.
    Fd file(::openat(dir.get(), path.file.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0) return fail(confined_error(relative, errno));
    struct stat info;
    if (::fstat(file.get(), &info) != 0) return fail(confined_error(relative, errno));
    if (!S_ISREG(info.st_mode)) return fail(confined_refusal(IoError::Kind::NotRegular, relative));
    if (::ftruncate(file.get(), 0) != 0) return fail(confined_error(relative, errno));
    return std::make_unique<PosixWritableFile>(std::filesystem::path(relative), file.release(),
                                               /*verbs=*/false);
  }

  IoResult<std::uint64_t> file_size(const std::filesystem::path& path) override {
    QUORVEL_ASSIGN_OR_RETURN(const struct stat st, stat_of(path));
    return static_cast<std::uint64_t>(st.st_size);
  }

  IoResult<bool> is_regular_file(const std::filesystem::path& path) override {
    QUORVEL_ASSIGN_OR_RETURN(const struct stat st, stat_of(path));
    return S_ISREG(st.st_mode);
  }

  IoResult<FileAccess> file_access(const std::filesystem::path& path) override {
    QUORVEL_ASSIGN_OR_RETURN(const struct stat st, stat_of(path));
    return FileAccess{static_cast<std::uint32_t>(st.st_mode) & kPermissionBits,
                      static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid)};
  }

  IoResult<FileType> link_status(const std::filesystem::path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      const int err = errno == ENOTDIR ? ENOENT : errno;
      return fail(os_error("stat", path, err));
    }
    if (S_ISREG(st.st_mode)) return FileType::Regular;
    if (S_ISDIR(st.st_mode)) return FileType::Directory;
    if (S_ISLNK(st.st_mode)) return FileType::SymbolicLink;
    if (S_ISFIFO(st.st_mode)) return FileType::Fifo;
    if (S_ISSOCK(st.st_mode)) return FileType::Socket;
    if (S_ISCHR(st.st_mode)) return FileType::CharacterDevice;
    if (S_ISBLK(st.st_mode)) return FileType::BlockDevice;
    return FileType::Other;
  }

  IoResult<std::filesystem::path> resolve_links(const std::filesystem::path& path) override {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return fail(os_error("resolve", path, errno));
    return std::filesystem::path(resolved.get());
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
    const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open", dir, errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error("sync", dir, err));
    return {};
  }

  IoResult<std::unique_ptr<WritableFile>> create_locked(const std::filesystem::path& path,
                                                        NewFile who) override {
    const mode_t mode = who == NewFile::OwnerOnly ? 0600 : 0666;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error("open", path, errno));
    auto file = std::make_unique<PosixWritableFile>(path, fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(os_error("lock", path, errno));
    }
    // A remover may have taken the name between the creation and the lock; the lock then
    // holds a file that nobody can find.
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0) return fail(os_error("stat", path, errno));
    if (::stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      return fail(os_error("lock", path, ENOENT));
    }
    return std::unique_ptr<WritableFile>(std::move(file));
  }

  IoResult<bool> remove_unlocked(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return false;
      return fail(os_error("open", path, errno));
    }
    struct stat info;
    bool removed = false;
    int err = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      removed = ::unlink(path.c_str()) == 0;
      if (!removed && errno != ENOENT) err = errno;
    }
    ::close(fd);
    if (err != 0) return fail(os_error("remove", path, err));
    return removed;
  }

  IoResult<std::vector<std::string>> list_dir(const std::filesystem::path& directory) override {
    const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return fail(os_error("open", dir, errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) names.emplace_back(entry->d_name);
    ::closedir(stream);
    return names;
  }

  std::uint64_t now_millis() override {
    return millis_since_epoch(std::chrono::system_clock::now().time_since_epoch());
  }

  std::uint64_t now_micros() override {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
  }

  std::uint64_t monotonic_nanos() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};

}  // namespace

std::string_view file_type_name(FileType type) {
  switch (type) {
    case FileType::Regular:
      return "regular file";
    case FileType::Directory:
      return "directory";
    case FileType::SymbolicLink:
      return "symbolic link";
    case FileType::Fifo:
      return "FIFO";
    case FileType::Socket:
      return "socket";
    case FileType::CharacterDevice:
      return "character device";
    case FileType::BlockDevice:
      return "block device";
    case FileType::Other:
      break;
  }
  return "special file";
}

IoResult<FileType> Env::link_status(const std::filesystem::path& path) {
  QUORVEL_ASSIGN_OR_RETURN(const bool regular, is_regular_file(path));
  return regular ? FileType::Regular : FileType::Other;
}

Env& Env::posix() {
  static PosixEnv file_system;
  return file_system;
}

namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryHexDigits = 16;

std::filesystem::path directory_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

std::string temporary_prefix(const std::filesystem::path& path) {
  return fmt::format(".{}{}", path.filename().string(), kTemporaryInfix);
}

}  // namespace

void remove_abandoned_temporaries(Env& fs, const std::filesystem::path& path) {
  const std::filesystem::path directory = directory_of(path);
  auto names = fs.list_dir(directory);
  if (!names) return;
  const std::string prefix = temporary_prefix(path);
  for (const std::string& name : *names) {
    const std::string_view rest =
        std::string_view(name).substr(std::min(prefix.size(), name.size()));
    if (!name.starts_with(prefix) || rest.size() != kTemporaryHexDigits ||
        !std::ranges::all_of(
            rest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      continue;
    }
    (void)fs.remove_unlocked(directory / name);
  }
}

IoResult<void> replace_file(Env& fs, const std::filesystem::path& path,
                            std::initializer_list<std::span<const std::uint8_t>> parts) {
  return replace_file(fs, path, std::span<const std::span<const std::uint8_t>>(parts));
}

namespace {

constexpr std::string_view kEmptySavePath = "cannot save to an empty path";

IoError not_a_regular_file(const std::filesystem::path& path, std::string_view what) {
  return IoError(IoError::Kind::Other,
                 fmt::format("cannot save to {}: {}, not a regular file", path.string(), what));
}

// The file a save to `path` replaces: `path` itself when nothing or a regular file is there,
// or the regular file a symbolic link there leads to. Anything else is refused: renaming over
// it would put a regular file where a FIFO, a device or a link was, and a link's own file
// would keep its old content while the save reported success.
IoResult<std::filesystem::path> save_target(Env& fs, const std::filesystem::path& path) {
  auto type = fs.link_status(path);
  if (!type) {
    if (type.error().kind() == IoError::Kind::NotFound) return path;
    return fail(std::move(type).error());
  }
  if (*type == FileType::Regular) return path;
  if (*type != FileType::SymbolicLink)
    return fail(not_a_regular_file(path, fmt::format("it is a {}", file_type_name(*type))));
  auto resolved = fs.resolve_links(path);
  if (!resolved) {
    return fail(IoError(IoError::Kind::Other,
                        fmt::format("cannot save to {}: it is a symbolic link to no file ({})",
                                    path.string(), resolved.error().message())));
  }
  QUORVEL_ASSIGN_OR_RETURN(const FileType final_type, fs.link_status(*resolved));
  if (final_type != FileType::Regular) {
    return fail(not_a_regular_file(
        path, fmt::format("it leads to {}, a {}", resolved->string(), file_type_name(final_type))));
  }
  return std::move(*resolved);
}

// Who may use the file a save replaces; nothing when there is none to replace.
IoResult<std::optional<FileAccess>> replaced_access(Env& fs, const std::filesystem::path& path) {
  auto access = fs.file_access(path);
  if (access) return std::optional<FileAccess>(*access);
  if (access.error().kind() == IoError::Kind::NotFound) return std::optional<FileAccess>();
  return fail(std::move(access).error());
}

}  // namespace

IoResult<void> replace_file(Env& fs, const std::filesystem::path& requested,
                            std::span<const std::span<const std::uint8_t>> parts) {
  // Else the temporary file would be made in the working directory and the rename to no
  // name would fail with a message about that file.
  if (requested.empty())
    return fail(IoError(IoError::Kind::EmptyPath, std::string(kEmptySavePath)));
  QUORVEL_ASSIGN_OR_RETURN(const std::filesystem::path path, save_target(fs, requested));
  QUORVEL_ASSIGN_OR_RETURN(const std::optional<FileAccess> replaced, replaced_access(fs, path));
  remove_abandoned_temporaries(fs, path);
  // A name of its own per call: two saves, to one target or to targets that differ only in
  // their extension, never write into each other's temporary file.
  const std::filesystem::path directory = directory_of(path);
  std::filesystem::path temporary;
  IoResult<std::unique_ptr<WritableFile>> file = fail(IoError(IoError::Kind::Other, ""));
  // Another save's clean-up can take a new name in the instant before it is locked.
  for (int attempt = 0; attempt < 3; ++attempt) {
    temporary = directory / fmt::format("{}{:0{}x}", temporary_prefix(path), os_random_u64(),
                                        kTemporaryHexDigits);
    // A copy of a file kept from others is kept from them from the start: nobody can open it
    // while it is still open to more than its owner.
    file = fs.create_locked(temporary, replaced ? Env::NewFile::OwnerOnly : Env::NewFile::Shared);
    if (file || file.error().kind() != IoError::Kind::NotFound) break;
  }
  if (!file) return fail(std::move(file).error());
  auto written = [&]() -> IoResult<void> {
    if (replaced) QUORVEL_RETURN_IF_ERROR((*file)->set_access(*replaced));
    for (std::span<const std::uint8_t> part : parts) QUORVEL_RETURN_IF_ERROR((*file)->append(part));
    QUORVEL_RETURN_IF_ERROR((*file)->sync());
    // The lock is held through the rename, so no clean-up removes the finished file first.
    return fs.rename(temporary, path);
  }();
  file->reset();
  if (!written) {
    (void)fs.remove(temporary);
    return written;
  }
  return fs.sync_dir(directory);
}

}  // namespace quorvel::platform

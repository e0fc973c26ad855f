#include "query_router/statements/blob_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvel::query_router::blob_files {
namespace {

using platform::fail;

constexpr std::string_view kNoDirectory = "no directory is configured for blob files";
constexpr std::string_view kEmptyPath = "the path is empty";
constexpr std::string_view kAbsolute = "the path must be relative to the blob file directory";
constexpr std::string_view kParent = "the path must not contain '..'";
constexpr std::string_view kSymlink = "the path passes through a symbolic link";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kTooLarge = "the file has {} bytes, more than the maximum of {}";
constexpr std::string_view kNamed = "{}: {}";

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

 private:
  int fd_;
};

std::string os_reason(std::string_view path, int error) {
  // O_NOFOLLOW answers ELOOP for a final link, O_DIRECTORY ENOTDIR for a link on the way.
  if (error == ELOOP) return std::string(kSymlink);
  return fmt::format(kNamed, path, std::strerror(error));
}

struct Split {
  std::vector<std::string> directories;
  std::string file;
};

// The components of a relative path; "." and empty components (doubled slashes) are dropped.
platform::Result<Split, std::string> split_path(std::string_view path) {
  if (path.empty()) return fail(std::string(kEmptyPath));
  if (path.front() == '/') return fail(std::string(kAbsolute));
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(std::string(kParent));
    if (part.find('\0') != std::string_view::npos) return fail(std::string(kEmptyPath));
    parts.emplace_back(part);
  }
  if (parts.empty()) return fail(std::string(kEmptyPath));
  Split split;
  split.file = std::move(parts.back());
  parts.pop_back();
  split.directories = std::move(parts);
  return split;
}

// The directory that holds the path's file, opened component by component beneath the base
// without following any link, and the file's own name.
platform::Result<std::pair<Fd, std::string>, std::string> open_parent(
    const std::optional<std::string>& base, std::string_view path) {
  if (!base) return fail(std::string(kNoDirectory));
  QUORVEL_ASSIGN_OR_RETURN(Split split, split_path(path));
  Fd dir(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(os_reason(*base, errno));
  for (const std::string& part : split.directories) {
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      int error = errno;
      struct stat info;
      if (error == ENOTDIR && ::fstatat(dir.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        return fail(std::string(kSymlink));
      }
      return fail(os_reason(path, error));
    }
    dir = std::move(next);
  }
  return std::pair<Fd, std::string>(std::move(dir), std::move(split.file));
}

}  // namespace

platform::Result<std::vector<std::uint8_t>, std::string> read_file(
    const std::optional<std::string>& base, std::string_view path,
    std::optional<std::uint64_t> max_size) {
  QUORVEL_ASSIGN_OR_RETURN(auto parent, open_parent(base, path));
  // Non-blocking so that a FIFO planted under the name cannot stall the statement.
  Fd file(::openat(parent.first.get(), parent.second.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(os_reason(path, errno));
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(os_reason(path, errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format(kNamed, path, kNotRegular));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (max_size && size > *max_size) return fail(fmt::format(kTooLarge, size, *max_size));
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_reason(path, errno));
    if (got == 0) break;  // shrank while being read
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

platform::Result<void, std::string> write_file(const std::optional<std::string>& base,
                                               std::string_view path,
                                               std::span<const std::uint8_t> bytes) {
  QUORVEL_ASSIGN_OR_RETURN(auto parent, open_parent(base, path));
  // Truncated only once it is known to be a regular file.
  Fd file(::openat(parent.first.get(), parent.second.c_str(),
                   O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(os_reason(path, errno));
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(os_reason(path, errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format(kNamed, path, kNotRegular));
  if (::ftruncate(file.get(), 0) != 0) return fail(os_reason(path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(os_reason(path, errno));
    done += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace quorvel::query_router::blob_files

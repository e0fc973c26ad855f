/*
 * Keeps files, symbolic links, directories and clocks in memory behind the Env interface, with
 * faults a test can place at a chosen call. Files live in a map from path text to a shared File,
 * and open handles hold that same File, so a handle goes on working after a rename or a removal.
 * Each handle also refers back to its environment for the mutex and the call counter, so the
 * environment must outlive it. File operations lock the mutex, pass through next_call, which
 * counts them and may fail them, and only then touch any state. Helpers such as next_call and
 * find_confined take no lock and rely on their caller holding it.
 */
#include "platform/env/mem_env.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/env/confined_path.hpp"

namespace quorvel::platform {
namespace {

// Whether a key of `keys` (a set, or a map's keys) starts with `prefix`.
template <typename Keys>
bool any_below(const Keys& keys, const std::string& prefix) {
  // Keys with a common prefix lie together in sorted order, starting at the first key not less
  // than the prefix, so one look is enough. For "sub/", the key "sub.txt" sorts before it and is
  // skipped, and "sub/big.txt" is found.
  const auto it = keys.lower_bound(prefix);
  if (it == keys.end()) return false;
  // A map's iterator points at a pair and a set's at the key itself; the choice is made at compile
  // time.
  if constexpr (requires { it->first; }) {
    return it->first.starts_with(prefix);
  } else {
    return it->starts_with(prefix);
  }
}

// Bits above these are dropped by set_access, so 04755 is stored as 0755.
constexpr std::uint32_t kPermissionBits = 0777;

// The path is named just as the caller passes it: find_confined gives the whole relative path even
// when a directory in the middle is what is missing.
IoError not_found(const std::filesystem::path& path) {
  return IoError(IoError::Kind::NotFound,
                 fmt::format("{}: No such file or directory", path.string()));
}

}  // namespace

// Writes go straight into the shared File, so they show at once to readers of the path; sync only
// decides what survives drop_unsynced.
class MemEnv::MemWritableFile final : public WritableFile {
 public:
  MemWritableFile(MemEnv& owner, std::shared_ptr<File> file)
      : owner_(owner), file_(std::move(file)) {}

  // An injected failure can still leave the first bytes behind, like a write cut short. With 2
  // bytes to keep, appending {2, 3, 4} fails but leaves {2, 3} in the file.
  IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(owner_.mutex_);
    std::uint64_t keep = 0;
    if (auto error = owner_.next_call(&keep)) {
      // The count to keep may exceed this append, so it is capped to stay inside the span.
      const std::size_t kept =
          static_cast<std::size_t>(std::min<std::uint64_t>(keep, bytes.size()));
      file_->data.insert(file_->data.end(), bytes.begin(), bytes.begin() + kept);
      return fail(std::move(*error));
    }
    file_->data.insert(file_->data.end(), bytes.begin(), bytes.end());
    return {};
  }

  IoResult<void> sync() override {
    std::lock_guard lock(owner_.mutex_);
    if (auto error = owner_.next_call()) return fail(std::move(*error));
    // A full copy, so later appends and truncations leave the synced content alone. Access is not
    // part of it.
    file_->synced = file_->data;
    return {};
  }

  IoResult<void> truncate(std::uint64_t size) override {
    std::lock_guard lock(owner_.mutex_);
    if (auto error = owner_.next_call()) return fail(std::move(*error));
    // A size beyond the current end grows the file with zero bytes.
    file_->data.resize(static_cast<std::size_t>(size));
    return {};
  }

  IoResult<void> set_access(const FileAccess& access) override {
    std::lock_guard lock(owner_.mutex_);
    if (auto error = owner_.next_call()) return fail(std::move(*error));
    file_->access = {access.permissions & kPermissionBits, access.owner, access.group};
    return {};
  }

 private:
  MemEnv& owner_;
  std::shared_ptr<File> file_;
};

// Reads no further than the size the file had when it was opened.
class MemEnv::MemReadableFile final : public ReadableFile {
 public:
  MemReadableFile(MemEnv& owner, std::shared_ptr<File> file, std::uint64_t size)
      : owner_(owner), file_(std::move(file)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  IoResult<std::vector<std::uint8_t>> read_all() override {
    std::lock_guard lock(owner_.mutex_);
    if (auto error = owner_.next_call()) return fail(std::move(*error));
    // The file may have changed since the open. Opened at 10 bytes, it yields 10 after growing to
    // 12, and 4 after being cut to 4.
    const auto end =
        static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(size_, file_->data.size()));
    return std::vector<std::uint8_t>(file_->data.begin(), file_->data.begin() + end);
  }

 private:
  MemEnv& owner_;
  std::shared_ptr<File> file_;
  std::uint64_t size_;
};

// Calls are numbered from 1 since the last reset_calls, and 0 means no fault. If the number has
// already passed, a fault that is not sticky waits for a reset, while a sticky one fails the next
// call.
void MemEnv::fail_call(std::uint64_t call, std::uint64_t keep_bytes, bool sticky) {
  std::lock_guard lock(mutex_);
  fail_at_ = call;
  keep_bytes_ = keep_bytes;
  sticky_ = sticky;
}

void MemEnv::clear_faults() {
  std::lock_guard lock(mutex_);
  fail_at_ = 0;
  sticky_ = false;
}

std::uint64_t MemEnv::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// A fault already set stays set and applies to the new numbering.
void MemEnv::reset_calls() {
  std::lock_guard lock(mutex_);
  calls_ = 0;
}

// Counts the call even when it fails. With the fault at call 3, calls 1 and 2 pass and 3 fails;
// call 4 passes, or fails too if the fault is sticky.
std::optional<IoError> MemEnv::next_call(std::uint64_t* keep) {
  ++calls_;
  if (fail_at_ == 0 || calls_ < fail_at_ || (calls_ > fail_at_ && !sticky_)) return std::nullopt;
  // Only the chosen call keeps part of its bytes; the sticky failures after it keep none.
  if (keep != nullptr) *keep = calls_ == fail_at_ ? keep_bytes_ : 0;
  return IoError(IoError::Kind::Other, kInjectedFailure);
}

// Restores content only: renames, removals and access changes stand, and a file never synced
// remains under its name, empty.
void MemEnv::drop_unsynced() {
  std::lock_guard lock(mutex_);
  for (auto& [path, file] : files_) file->data = file->synced;
}

// Not counted as a call and never failed, so a test can look at the state without shifting the
// numbering of its faults.
std::optional<std::vector<std::uint8_t>> MemEnv::contents(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path.string());
  if (it == files_.end()) return std::nullopt;
  return it->second->data;
}

std::vector<std::string> MemEnv::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [path, file] : files_) out.push_back(path);
  return out;
}

std::optional<FileAccess> MemEnv::access_of(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path.string());
  if (it == files_.end()) return std::nullopt;
  return it->second->access;
}

// Sets access without counting a call, and does nothing if there is no such file.
void MemEnv::change_access(const std::filesystem::path& path, const FileAccess& access) {
  std::lock_guard lock(mutex_);
  if (auto it = files_.find(path.string()); it != files_.end()) it->second->access = access;
}

void MemEnv::make_directory(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  directories_.insert(path.string());
}

void MemEnv::make_symlink(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::lock_guard lock(mutex_);
  links_.insert_or_assign(path.string(), target.string());
}

// Links are looked up first and never followed, so a link is reported as one wherever it leads.
MemEnv::Found MemEnv::find(const std::string& path) const {
  if (links_.contains(path)) return Found::Link;
  if (files_.contains(path)) return Found::File;
  if (directories_.contains(path)) return Found::Directory;
  // Anything beneath the path makes it a directory.
  const std::string below = path + "/";
  if (any_below(files_, below) || any_below(links_, below) || any_below(directories_, below)) {
    return Found::Directory;
  }
  return Found::Nothing;
}

// Walks the path one part at a time and returns the File at its end, making it if `create` is set.
// Directories on the way are never made.
IoResult<std::shared_ptr<MemEnv::File>> MemEnv::find_confined(const std::filesystem::path& base,
                                                              std::string_view relative,
                                                              bool create) {
  QUORVEL_ASSIGN_OR_RETURN(const ConfinedPath path, split_confined(relative));
  const std::string named(relative);
  // Worded as the operating system words them.
  auto other = [](std::string_view who, std::string_view reason) {
    return IoError(IoError::Kind::Other, fmt::format("{}: {}", who, reason));
  };
  switch (find(base.string())) {
    case Found::Directory:
    case Found::Link:  // the caller's own choice of base, taken as a directory
      break;
    case Found::File:
      return fail(other(base.string(), "Not a directory"));
    case Found::Nothing:
      return fail(not_found(base));
  }
  std::filesystem::path at = base;
  // Each directory is checked before the walk goes below it, so "up/big.txt" is refused at the
  // link "up", and "in.txt/x" at the file "in.txt".
  for (const std::string& part : path.directories) {
    at /= part;
    switch (find(at.string())) {
      case Found::Directory:
        continue;
      case Found::Link:
        return fail(confined_refusal(IoError::Kind::SymbolicLink, relative));
      case Found::File:
        return fail(other(named, "Not a directory"));
      case Found::Nothing:
        return fail(not_found(named));
    }
  }
  at /= path.file;
  switch (find(at.string())) {
    case Found::File:
      return files_.at(at.string());
    case Found::Link:
      return fail(confined_refusal(IoError::Kind::SymbolicLink, relative));
    case Found::Directory:
      // The operating system refuses to open a directory for writing before anyone looks.
      if (create) return fail(other(named, "Is a directory"));
      return fail(confined_refusal(IoError::Kind::NotRegular, relative));
    case Found::Nothing:
      break;
  }
  if (!create) return fail(not_found(named));
  // Reached only once the base and each directory were found, so a refused path leaves no new
  // entry.
  return files_[at.string()] = std::make_shared<File>();
}

IoResult<std::unique_ptr<ReadableFile>> MemEnv::open_confined(const std::filesystem::path& base,
                                                              std::string_view relative) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<File> file, find_confined(base, relative, false));
  // Taken under the same lock as the lookup, so the size belongs to the file that was found.
  const std::uint64_t size = file->data.size();
  return std::make_unique<MemReadableFile>(*this, std::move(file), size);
}

IoResult<std::unique_ptr<WritableFile>> MemEnv::create_confined(const std::filesystem::path& base,
                                                                std::string_view relative) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<File> file, find_confined(base, relative, true));
  // Emptied only after the path is accepted. An existing file keeps its access and its last synced
  // content.
  file->data.clear();
  return std::make_unique<MemWritableFile>(*this, std::move(file));
}

void MemEnv::set_now_millis(std::uint64_t millis) {
  std::lock_guard lock(mutex_);
  now_millis_ = millis;
  // Drops the part of a millisecond left by advance, so now_micros gives exactly `millis` * 1000.
  wall_nanos_carry_ = 0;
}

void MemEnv::set_monotonic_nanos(std::uint64_t nanos) {
  std::lock_guard lock(mutex_);
  monotonic_nanos_ = nanos;
}

void MemEnv::advance(std::uint64_t nanos) {
  std::lock_guard lock(mutex_);
  monotonic_nanos_ += nanos;
  // The carry stays below one millisecond between calls. Two advances of 600,000 make 1,200,000:
  // one millisecond moves to the clock and 200,000 remains.
  wall_nanos_carry_ += nanos;
  now_millis_ += wall_nanos_carry_ / 1'000'000;
  wall_nanos_carry_ %= 1'000'000;
}

IoResult<std::unique_ptr<WritableFile>> MemEnv::open_writable(const std::filesystem::path& path,
                                                              OpenMode mode) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  // Any path text is accepted as a key; no parent directory has to exist.
  std::shared_ptr<File>& file = files_[path.string()];
  if (!file) file = std::make_shared<File>();
  // The synced copy is left alone, so drop_unsynced brings back the content from before the cut.
  if (mode == OpenMode::Truncate) file->data.clear();
  return std::make_unique<MemWritableFile>(*this, file);
}

IoResult<std::vector<std::uint8_t>> MemEnv::read_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  auto it = files_.find(path.string());
  if (it == files_.end()) return fail(not_found(path));
  return it->second->data;
}

IoResult<std::uint64_t> MemEnv::file_size(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  auto it = files_.find(path.string());
  if (it == files_.end()) return fail(not_found(path));
  return it->second->data.size();
}

IoResult<FileAccess> MemEnv::file_access(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  auto it = files_.find(path.string());
  if (it == files_.end()) return fail(not_found(path));
  return it->second->access;
}

IoResult<bool> MemEnv::is_regular_file(const std::filesystem::path& path) {
  // file_size locks and counts, so this is one call, not two. A path without a file gives NotFound
  // rather than false.
  QUORVEL_RETURN_IF_ERROR(file_size(path));
  return true;
}

IoResult<void> MemEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  auto it = files_.find(from.string());
  if (it == files_.end()) return fail(not_found(from));
  std::shared_ptr<File> file = std::move(it->second);
  // The old entry goes before the new one is stored, so renaming a file to its own name keeps it.
  // A file already at `to` is replaced, though handles open on it keep the old content.
  files_.erase(it);
  files_[to.string()] = std::move(file);
  return {};
}

IoResult<void> MemEnv::remove(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  if (files_.erase(path.string()) == 0) return fail(not_found(path));
  return {};
}

// Does not look at the directory, but counts as a step so that a test can make it fail.
IoResult<void> MemEnv::sync_dir(const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  return {};
}

IoResult<std::unique_ptr<WritableFile>> MemEnv::create_locked(const std::filesystem::path& path,
                                                              NewFile who) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  // Looking up a new name inserts a null entry, which must be filled before the lock is released
  // because other methods use entries unchecked. The fault check comes first so that a failed call
  // inserts nothing.
  std::shared_ptr<File>& file = files_[path.string()];
  if (file)
    return fail(IoError(IoError::Kind::Other, fmt::format("open {}: File exists", path.string())));
  file = std::make_shared<File>();
  if (who == NewFile::OwnerOnly) file->access.permissions = 0600;
  return std::make_unique<MemWritableFile>(*this, file);
}

std::uint64_t MemEnv::now_millis() {
  std::lock_guard lock(mutex_);
  return now_millis_;
}

std::uint64_t MemEnv::now_micros() {
  std::lock_guard lock(mutex_);
  // With 1,001 milliseconds and a carry of 200,000 nanoseconds this gives 1,001,200.
  return now_millis_ * 1000 + wall_nanos_carry_ / 1000;
}

std::uint64_t MemEnv::monotonic_nanos() {
  std::lock_guard lock(mutex_);
  return monotonic_nanos_;
}

}  // namespace quorvel::platform

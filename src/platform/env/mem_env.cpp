#include "platform/env/mem_env.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::platform {
namespace {

IoError not_found(const std::filesystem::path& path) {
  return IoError(IoError::Kind::NotFound,
                 fmt::format("{}: No such file or directory", path.string()));
}

}  // namespace

class MemEnv::MemWritableFile final : public WritableFile {
 public:
  MemWritableFile(MemEnv& owner, std::shared_ptr<File> file)
      : owner_(owner), file_(std::move(file)) {}

  IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(owner_.mutex_);
    std::uint64_t keep = 0;
    if (auto error = owner_.next_call(&keep)) {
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
    file_->synced = file_->data;
    return {};
  }

  IoResult<void> truncate(std::uint64_t size) override {
    std::lock_guard lock(owner_.mutex_);
    if (auto error = owner_.next_call()) return fail(std::move(*error));
    file_->data.resize(static_cast<std::size_t>(size));
    return {};
  }

 private:
  MemEnv& owner_;
  std::shared_ptr<File> file_;
};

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

void MemEnv::reset_calls() {
  std::lock_guard lock(mutex_);
  calls_ = 0;
}

std::optional<IoError> MemEnv::next_call(std::uint64_t* keep) {
  ++calls_;
  if (fail_at_ == 0 || calls_ < fail_at_ || (calls_ > fail_at_ && !sticky_)) return std::nullopt;
  if (keep != nullptr) *keep = calls_ == fail_at_ ? keep_bytes_ : 0;
  return IoError(IoError::Kind::Other, kInjectedFailure);
}

void MemEnv::drop_unsynced() {
  std::lock_guard lock(mutex_);
  for (auto& [path, file] : files_) file->data = file->synced;
}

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

void MemEnv::set_now_millis(std::uint64_t millis) {
  std::lock_guard lock(mutex_);
  now_millis_ = millis;
  wall_nanos_carry_ = 0;
}

void MemEnv::set_monotonic_nanos(std::uint64_t nanos) {
  std::lock_guard lock(mutex_);
  monotonic_nanos_ = nanos;
}

void MemEnv::advance(std::uint64_t nanos) {
  std::lock_guard lock(mutex_);
  monotonic_nanos_ += nanos;
  wall_nanos_carry_ += nanos;
  now_millis_ += wall_nanos_carry_ / 1'000'000;
  wall_nanos_carry_ %= 1'000'000;
}

IoResult<std::unique_ptr<WritableFile>> MemEnv::open_writable(const std::filesystem::path& path,
                                                              OpenMode mode) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  std::shared_ptr<File>& file = files_[path.string()];
  if (!file) file = std::make_shared<File>();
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

IoResult<bool> MemEnv::is_regular_file(const std::filesystem::path& path) {
  QUORVEL_RETURN_IF_ERROR(file_size(path));
  return true;
}

IoResult<void> MemEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  auto it = files_.find(from.string());
  if (it == files_.end()) return fail(not_found(from));
  std::shared_ptr<File> file = std::move(it->second);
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

IoResult<void> MemEnv::sync_dir(const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  if (auto error = next_call()) return fail(std::move(*error));
  return {};
}

std::uint64_t MemEnv::now_millis() {
  std::lock_guard lock(mutex_);
  return now_millis_;
}

std::uint64_t MemEnv::now_micros() {
  std::lock_guard lock(mutex_);
  return now_millis_ * 1000 + wall_nanos_carry_ / 1000;
}

std::uint64_t MemEnv::monotonic_nanos() {
  std::lock_guard lock(mutex_);
  return monotonic_nanos_;
}

}  // namespace quorvel::platform

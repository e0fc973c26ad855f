#pragma once

// `CursorStore`: where the router keeps open result cursors, by cursor id. Every router builds
// one with the settings below and releases it with itself; no command opens, reads or closes a
// cursor yet, so the store stays empty.
//
// Thread safety: every member may be called from any thread; the map is guarded by its own
// readers-writer lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace quorvel::query_router {

struct CursorConfig {
  std::size_t max_cursors = 10'000;
  std::chrono::seconds default_ttl{300};
  std::chrono::seconds max_ttl{1'800};
  std::chrono::seconds cleanup_interval{30};
};

// One open cursor. Nothing opens one yet, so it carries nothing.
struct CursorEntry {};

class CursorStore {
 public:
  static CursorStore with_config(CursorConfig config) { return CursorStore(config); }

  const CursorConfig& config() const { return config_; }
  // The number of open cursors.
  std::size_t size() const;
  // The store's shared flag; false when the store is made.
  bool flag() const { return flag_->load(std::memory_order_acquire); }

 private:
  explicit CursorStore(CursorConfig config)
      : config_(config), flag_(std::make_shared<std::atomic<bool>>(false)) {}

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, CursorEntry> cursors_;
  CursorConfig config_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline std::size_t CursorStore::size() const {
  std::shared_lock lock(mutex_);
  return cursors_.size();
}

}  // namespace quorvel::query_router

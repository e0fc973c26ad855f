#pragma once

// A map from ids to values for the link cache. The engine hands out node and edge ids one
// after another, so most ids are small and close together: those live in a vector indexed
// by id, where a lookup is one load and no probe. An id far beyond the others (a record
// written behind the engine under a large id) goes to a hash map instead, so one such id
// never makes the vector huge. Not synchronised.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace quorvel::graph_engine::internal {

template <typename T>
class IdTable {
 public:
  T* find(std::uint64_t id) {
    if (id < dense_.size()) return dense_[id] ? &*dense_[id] : nullptr;
    auto found = sparse_.find(id);
    return found == sparse_.end() ? nullptr : &found->second;
  }
  const T* find(std::uint64_t id) const {
    if (id < dense_.size()) return dense_[id] ? &*dense_[id] : nullptr;
    auto found = sparse_.find(id);
    return found == sparse_.end() ? nullptr : &found->second;
  }
  bool contains(std::uint64_t id) const { return find(id) != nullptr; }

  // The value under `id`, made from `T()` when there is none.
  T& operator[](std::uint64_t id) { return *emplace(id, T()).first; }

  // The value under `id` and true when it was added from `value`; the value already there
  // and false otherwise.
  std::pair<T*, bool> emplace(std::uint64_t id, const T& value) {
    if (id >= dense_.size() && fits_dense(id)) grow(id);
    if (id < dense_.size()) {
      std::optional<T>& slot = dense_[id];
      if (slot) return {&*slot, false};
      slot.emplace(value);
      ++size_;
      return {&*slot, true};
    }
    auto [at, added] = sparse_.try_emplace(id, value);
    if (added) ++size_;
    return {&at->second, added};
  }

  void insert_or_assign(std::uint64_t id, const T& value) {
    auto [at, added] = emplace(id, value);
    if (!added) *at = value;
  }

  void erase(std::uint64_t id) {
    if (id < dense_.size()) {
      if (dense_[id]) {
        dense_[id].reset();
        --size_;
      }
      return;
    }
    size_ -= sparse_.erase(id);
  }

  void clear() {
    dense_.clear();
    sparse_.clear();
    size_ = 0;
  }

  std::size_t size() const { return size_; }

  // Calls `visit(id, value)` for every value, in no particular order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t id = 0; id < dense_.size(); ++id) {
      if (dense_[id]) visit(static_cast<std::uint64_t>(id), *dense_[id]);
    }
    for (const auto& [id, value] : sparse_) visit(id, value);
  }

  // Starts loading where the value under `id` is found, every line of it.
  void prefetch(std::uint64_t id) const {
    if (id < dense_.size()) {
      const char* at = reinterpret_cast<const char*>(&dense_[id]);
      for (std::size_t line = 0; line < sizeof(std::optional<T>); line += kLine) {
        __builtin_prefetch(at + line);
      }
      __builtin_prefetch(at + sizeof(std::optional<T>) - 1);
    } else {
      sparse_.prefetch(id);
    }
  }

 private:
  static constexpr std::uint64_t kDenseFloor = 1024;
  static constexpr std::size_t kLine = 64;

  // The vector may reach `id` while it stays within twice the number of values held, so it
  // takes no more room than a hash map of them would.
  bool fits_dense(std::uint64_t id) const {
    return id < kDenseFloor || id / 2 <= static_cast<std::uint64_t>(size_);
  }

  void grow(std::uint64_t id) {
    const std::size_t wanted = static_cast<std::size_t>(id) + 1;
    dense_.resize(std::max(wanted, dense_.size() + dense_.size() / 2));
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first < dense_.size()) {
        dense_[it->first].emplace(std::move(it->second));
        sparse_.erase(it++);
      } else {
        ++it;
      }
    }
  }

  std::vector<std::optional<T>> dense_;
  absl::flat_hash_map<std::uint64_t, T> sparse_;
  std::size_t size_ = 0;
};

}  // namespace quorvel::graph_engine::internal

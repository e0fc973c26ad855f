/*
 * Opens chain workspaces over a store and tracks the open ones by id. A begin snapshots the store
 * and draws an id with no manager lock held, then registers the workspace in a map and in an
 * age-ordered queue, evicting the oldest when the limit is passed. Both containers change together
 * under one mutex and hold the same ids, which lets eviction and release-latest use a lookup
 * without checking it.
 */
#include "tensor_chain/transaction.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/crypto/crypto.hpp"
#include "platform/logging.hpp"

namespace quorvel::tensor_chain::transaction {

namespace {

constexpr std::uint64_t kEpoch2024Millis = 1'704'067'200'000;
constexpr std::string_view kTarget = "tensor_chain::transaction";

// Shared by the whole process, so calls with different environments draw on the same sequence.
std::atomic<std::uint64_t> g_last_timestamp{0};
std::atomic<std::uint16_t> g_overflow_counter{0};

}  // namespace

std::uint64_t generate_tx_id(platform::Env& env) {
  const std::uint64_t micros = env.now_micros();
  const std::uint64_t millis = micros / 1000;
  const std::uint64_t t = millis - kEpoch2024Millis;  // wraps for clocks before 2024; harmless
  std::uint64_t sequence = 0;
  if (g_last_timestamp.exchange(t) == t) {
    sequence = g_overflow_counter.fetch_add(1);
  } else {
    g_overflow_counter.store(0);
  }
  const std::uint64_t r = platform::crypto::random_u32();
  const std::uint64_t u = micros % 1000;
  // The sum can pass 16 bits (65535 + 1 gives 0 after the modulo); without the modulo its carry
  // would spill into the time bits above.
  return ((t % 65536) << 48) | (((sequence + u) % 65536) << 32) | r;
}

Result<TransactionWorkspace> TransactionWorkspace::begin(const tensor_store::TensorStore& store) {
  auto snapshot = store.snapshot_bytes();
  if (!snapshot) {
    return platform::fail(
        ChainError::text(ChainError::Kind::WorkspaceError, snapshot.error().message()));
  }
  TransactionWorkspace workspace;
  workspace.snapshot_ = std::move(*snapshot);
  platform::Env& env = store.env();
  workspace.started_at_ = env.now_micros() / 1000;
  workspace.tx_id_ = generate_tx_id(env);
  return workspace;
}

// Written by hand because mutexes and atomics cannot be moved: the new object gets fresh mutexes
// and a copy of the state value. No lock is taken on `other`, so no other thread may be using it
// yet.
TransactionWorkspace::TransactionWorkspace(TransactionWorkspace&& other) noexcept
    : tx_id_(other.tx_id_),
      snapshot_(std::move(other.snapshot_)),
      operations_(std::move(other.operations_)),
      state_(other.state_.load()),
      started_at_(other.started_at_),
      embedding_(std::move(other.embedding_)) {}

std::vector<block::Transaction> TransactionWorkspace::operations() const {
  std::shared_lock lock(operations_mutex_);
  return operations_;
}

// At least 1: with 0, begin would evict the workspace it had just added.
TransactionManager::TransactionManager(std::size_t max_open)
    : max_open_(std::max<std::size_t>(1, max_open)) {}

Result<std::shared_ptr<TransactionWorkspace>> TransactionManager::begin(
    const tensor_store::TensorStore& store) {
  QUORVEL_ASSIGN_OR_RETURN(auto workspace, TransactionWorkspace::begin(store));
  auto shared = std::make_shared<TransactionWorkspace>(std::move(workspace));
  const std::uint64_t id = shared->tx_id();
  std::shared_ptr<TransactionWorkspace> dropped;  // released after the lock
  std::unique_lock lock(mutex_);
  // An id queued twice would outlive its map entry, and a later eviction would dereference a
  // failed lookup.
  if (workspaces_.contains(id)) std::erase(order_, id);
  workspaces_.insert_or_assign(id, shared);
  order_.push_back(id);
  // One eviction is enough, as each call adds at most one id: with a limit of 2 and 5, 6 open,
  // adding 7 drops 5.
  if (order_.size() > max_open_) {
    const std::uint64_t oldest = order_.front();
    order_.pop_front();
    auto it = workspaces_.find(oldest);
    dropped = std::move(it->second);
    workspaces_.erase(it);
    lock.unlock();
    platform::log::warn(kTarget, "dropping the oldest open chain workspace",
                        {{"tx_id", oldest}, {"max_open", static_cast<std::uint64_t>(max_open_)}});
  }
  return shared;
}

// The caller shares ownership, so a workspace it holds stays valid after release or eviction.
std::shared_ptr<TransactionWorkspace> TransactionManager::get(std::uint64_t tx_id) const {
  std::shared_lock lock(mutex_);
  auto it = workspaces_.find(tx_id);
  return it == workspaces_.end() ? nullptr : it->second;
}

bool TransactionManager::release(std::uint64_t tx_id) {
  // Declared before the lock and so destroyed after it: freeing a large snapshot does not block
  // other callers.
  std::shared_ptr<TransactionWorkspace> released;
  std::unique_lock lock(mutex_);
  auto it = workspaces_.find(tx_id);
  if (it == workspaces_.end()) return false;
  released = std::move(it->second);
  workspaces_.erase(it);
  std::erase(order_, tx_id);
  return true;
}

std::optional<std::uint64_t> TransactionManager::release_latest() {
  std::shared_ptr<TransactionWorkspace> released;
  std::unique_lock lock(mutex_);
  if (order_.empty()) return std::nullopt;
  const std::uint64_t id = order_.back();
  order_.pop_back();
  auto it = workspaces_.find(id);
  released = std::move(it->second);
  workspaces_.erase(it);
  return id;
}

std::size_t TransactionManager::open_count() const {
  std::shared_lock lock(mutex_);
  return workspaces_.size();
}

}  // namespace quorvel::tensor_chain::transaction

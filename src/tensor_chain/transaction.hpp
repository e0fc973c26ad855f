#pragma once

// Transaction workspaces: what a chain transaction works in between its begin and its end.
// A workspace captures the whole store when it opens (its rollback image) and carries a fresh
// transaction id. The manager keeps the open workspaces by id, at most `max_open` of them: a
// begin beyond that drops the oldest open workspace (with a WARN event), so workspaces that
// nobody ends cannot hold store snapshots without bound.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "tensor_chain/block.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_chain::transaction {

// (now − 2024-01-01T00:00:00Z in ms, by the wall clock of `env`) mod 2^16 in the top 16
// bits, a per-millisecond sequence plus the microsecond remainder in the next 16, 32 random
// bits below. Unique in practice, not guaranteed; lock-free.
std::uint64_t generate_tx_id(platform::Env& env);

// The embedding of a workspace's change: the state before (dimension 128, empty at begin)
// and the delta once computed.
struct WorkspaceEmbedding {
  tensor_store::SparseVector before{128};
  std::optional<tensor_store::SparseVector> delta;
};

class TransactionWorkspace {
 public:
  // Snapshots `store` (WorkspaceError with the snapshot's message when that fails), reads
  // the wall clock of its environment and draws an id.
  static Result<TransactionWorkspace> begin(const tensor_store::TensorStore& store);

  TransactionWorkspace(TransactionWorkspace&& other) noexcept;

  std::uint64_t tx_id() const { return tx_id_; }
  // The store's in-memory snapshot taken at begin.
  const Bytes& snapshot() const { return snapshot_; }
  // Milliseconds since the Unix epoch at begin; 0 for a clock before the epoch.
  std::uint64_t started_at() const { return started_at_; }
  std::vector<block::Transaction> operations() const;
  std::uint32_t state() const { return state_.load(); }

 private:
  TransactionWorkspace() = default;

  std::uint64_t tx_id_ = 0;
  Bytes snapshot_;
  mutable std::shared_mutex operations_mutex_;
  std::vector<block::Transaction> operations_;
  std::atomic<std::uint32_t> state_{0};
  std::uint64_t started_at_ = 0;
  mutable std::shared_mutex embedding_mutex_;
  WorkspaceEmbedding embedding_;
};

class TransactionManager {
 public:
  static constexpr std::size_t kDefaultMaxOpen = 64;

  explicit TransactionManager(std::size_t max_open = kDefaultMaxOpen);

  // Opens a workspace over `store` and keeps it under its id (replacing one with the same
  // id). A failed begin keeps nothing.
  Result<std::shared_ptr<TransactionWorkspace>> begin(const tensor_store::TensorStore& store);
  std::shared_ptr<TransactionWorkspace> get(std::uint64_t tx_id) const;
  // Ends the workspace under `tx_id`, releasing its snapshot; false when none is open.
  bool release(std::uint64_t tx_id);
  // Ends the most recently begun workspace still open and answers its id.
  std::optional<std::uint64_t> release_latest();
  std::size_t open_count() const;

 private:
  std::size_t max_open_;
  mutable std::shared_mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<TransactionWorkspace>> workspaces_;
  std::deque<std::uint64_t> order_;  // open ids, oldest first
};

}  // namespace quorvel::tensor_chain::transaction

#pragma once

// Transactions of the relational engine: units of undo with row locks, not of isolation.
//
// Every row write runs as an auto-commit transaction. Its changes reach the slab and the
// store at once and are visible to every reader immediately; the transaction's undo log lets
// a rollback put back what a failed write changed, and row locks keep two transactions from
// updating or deleting one row at the same time.
//
// Transaction ids come from one counter for the whole process, starting at 1 and shared by
// every engine, so an id names one transaction in the process and is never reused.
//
// Row locks never wait: a row held live by another transaction is a conflict at once. A lock
// expires once more milliseconds than its time-out have passed on the wall clock since it
// was taken, after which any transaction may take the row.
//
// Thread safety: `TransactionManager` and `RowLockManager` may be used from any thread. The
// manager's map is split into shards, each behind its own readers-writer lock held only for
// one call; the lock table takes its two locks (rows, then transactions) for the whole of
// `try_lock` and `release`.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "platform/env/env.hpp"
#include "platform/error.hpp"
#include "relational_engine/value.hpp"
#include "tensor_store/slabs/relational_slab.hpp"

namespace quorvel::relational_engine {

enum class TxPhase : std::uint8_t { Active, Committing, Committed, Aborting, Aborted };

// "Active", "Committing", "Committed", "Aborting", "Aborted".
std::string_view tx_phase_name(TxPhase phase);

// The kind of index an undo step touches; a rollback puts back entries only in that kind.
enum class IndexKind : std::uint8_t { Hash, Btree };

// A value a row is filed under in one index of one column ("_id": the row id as an Int).
struct IndexEntry {
  IndexKind kind = IndexKind::Hash;
  std::string column;
  Value value;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// One indexed column whose value an update changes.
struct IndexChange {
  IndexKind kind = IndexKind::Hash;
  std::string column;
  Value old_value;
  Value new_value;

  friend bool operator==(const IndexChange&, const IndexChange&) = default;
};

// What undoes one row change. The cells are as stored before the change, one per schema
// column in schema order.
struct InsertedRow {
  std::vector<IndexEntry> index_entries;
  friend bool operator==(const InsertedRow&, const InsertedRow&) = default;
};
struct UpdatedRow {
  std::vector<tensor_store::ColumnValue> old_cells;
  std::vector<IndexChange> index_changes;
  friend bool operator==(const UpdatedRow&, const UpdatedRow&) = default;
};
struct DeletedRow {
  std::vector<tensor_store::ColumnValue> old_cells;
  std::vector<IndexEntry> index_entries;
  friend bool operator==(const DeletedRow&, const DeletedRow&) = default;
};

struct UndoEntry {
  std::string table;
  std::uint64_t slab_row = 0;
  std::uint64_t row_id = 0;  // slab_row + 1
  std::variant<InsertedRow, UpdatedRow, DeletedRow> change;

  friend bool operator==(const UndoEntry&, const UndoEntry&) = default;
};

struct Transaction {
  std::uint64_t tx_id = 0;
  TxPhase phase = TxPhase::Active;
  std::vector<UndoEntry> undo_log;  // in the order the changes were made
};

struct RowLock {
  std::uint64_t tx_id = 0;
  std::uint64_t acquired_at_ms = 0;
  std::uint64_t lock_timeout_ms = 0;

  // Live while the milliseconds since it was taken (0 for a clock that went back) are at most
  // its time-out.
  bool live_at(std::uint64_t now_ms) const;
};

// A row as the lock table names it: table and row id.
using RowKey = std::pair<std::string, std::uint64_t>;

// The row that stopped a `try_lock`, and the transaction that holds it.
struct RowLockConflict {
  std::string table;
  std::uint64_t row_id = 0;
  std::uint64_t holder = 0;

  friend bool operator==(const RowLockConflict&, const RowLockConflict&) = default;
};

// The row-lock table.
class RowLockManager {
 public:
  // Every lock taken lives `default_timeout` (whole milliseconds), timed by the wall clock of
  // `env`, which must outlive the table.
  explicit RowLockManager(std::chrono::milliseconds default_timeout,
                          platform::Env& env = platform::Env::posix());

  RowLockManager(const RowLockManager&) = delete;
  RowLockManager& operator=(const RowLockManager&) = delete;

  // Locks every row of `rows` for `tx`, or none: the first row (in the given order) held live
  // by another transaction is returned as the conflict, with a WARN event "lock conflict".
  // Rows that `tx` holds already, or whose lock expired, are taken (afresh). An empty list
  // succeeds.
  platform::Result<void, RowLockConflict> try_lock(std::uint64_t tx, std::span<const RowKey> rows);

  // Gives up every lock of `tx` that it still holds; a lock another transaction took over
  // after it expired stays with that one.
  void release(std::uint64_t tx);

  std::chrono::milliseconds default_timeout() const { return default_timeout_; }

 private:
  std::uint64_t now_ms() const;

  const std::chrono::milliseconds default_timeout_;
  platform::Env& env_;
  // Always taken in this order: `locks_mutex_`, then `tx_locks_mutex_`.
  std::shared_mutex locks_mutex_;
  absl::flat_hash_map<RowKey, RowLock> locks_;
  std::shared_mutex tx_locks_mutex_;
  absl::flat_hash_map<std::uint64_t, std::vector<RowKey>> tx_locks_;
};

// The transactions in flight and their row locks.
class TransactionManager {
 public:
  // `tx_timeout` is kept for reference only: transactions never expire.
  TransactionManager(std::chrono::seconds tx_timeout, std::chrono::seconds lock_timeout,
                     platform::Env& env = platform::Env::posix());

  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // A new Active transaction with an empty undo log; its id comes from the process-wide
  // counter.
  std::uint64_t begin();

  // The phase of a known transaction.
  std::optional<TxPhase> get(std::uint64_t tx) const;
  bool is_active(std::uint64_t tx) const;
  // False (and nothing changed) for an unknown transaction.
  bool set_phase(std::uint64_t tx, TxPhase phase);
  // Appends to the undo log; false, the entry dropped, for an unknown transaction.
  bool record_undo(std::uint64_t tx, UndoEntry entry);
  std::optional<std::vector<UndoEntry>> get_undo_log(std::uint64_t tx) const;

  void release_locks(std::uint64_t tx);
  // Forgets the transaction and its undo log.
  void remove(std::uint64_t tx);

  RowLockManager& lock_manager() { return lock_manager_; }
  std::chrono::seconds tx_timeout() const { return tx_timeout_; }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    absl::flat_hash_map<std::uint64_t, Transaction> transactions;
  };
  Shard& shard(std::uint64_t tx) { return shards_[tx % kShards]; }
  const Shard& shard(std::uint64_t tx) const { return shards_[tx % kShards]; }

  const std::chrono::seconds tx_timeout_;
  std::array<Shard, kShards> shards_;
  RowLockManager lock_manager_;
};

}  // namespace quorvel::relational_engine

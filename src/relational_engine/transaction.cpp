/*
 * Keeps the transactions in flight and the table of row locks they hold. A transaction starts in
 * begin, gathers undo entries through record_undo, changes phase through set_phase and is
 * forgotten by remove, each step under the lock of the one shard its id selects. Row locks live
 * apart in RowLockManager: one map leads from a row to its holder, another from a transaction to
 * its rows, and try_lock and release change both while holding both mutexes. Removing a
 * transaction does not free its rows, so whoever ends one must also call release_locks.
 */
#include "relational_engine/transaction.hpp"

#include <atomic>
#include <mutex>

#include "platform/logging.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kTxLogTarget = "relational_engine::transaction";

// Shared by every engine in the process: an id names one transaction for the process's life.
std::atomic<std::uint64_t> g_tx_counter{1};

}  // namespace

// A value outside the enumerators falls past the switch and is named "Active".
std::string_view tx_phase_name(TxPhase phase) {
  switch (phase) {
    case TxPhase::Active:
      return "Active";
    case TxPhase::Committing:
      return "Committing";
    case TxPhase::Committed:
      return "Committed";
    case TxPhase::Aborting:
      return "Aborting";
    case TxPhase::Aborted:
      return "Aborted";
  }
  return "Active";
}

bool RowLock::live_at(std::uint64_t now_ms) const {
  // The comparison comes first because an unsigned subtraction would wrap when the clock went
  // back. Taken at 1000 with a time-out of 30000, a lock is live at 31000 (elapsed 30000), expired
  // at 31001, and live at 900 (elapsed 0).
  const std::uint64_t elapsed = now_ms > acquired_at_ms ? now_ms - acquired_at_ms : 0;
  return elapsed <= lock_timeout_ms;
}

// ---- row locks ---------------------------------------------------------------------------

RowLockManager::RowLockManager(std::chrono::milliseconds default_timeout, platform::Env& env)
    : default_timeout_(default_timeout), env_(env) {
  // The logged time-out is cut to whole seconds, so 1500 ms shows as 1; the locks themselves use
  // the milliseconds.
  log::Span span(
      "with_default_timeout", kTxLogTarget,
      {{"timeout_secs",
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(default_timeout).count())}});
}

std::uint64_t RowLockManager::now_ms() const { return env_.now_millis(); }

platform::Result<void, RowLockConflict> RowLockManager::try_lock(std::uint64_t tx,
                                                                 std::span<const RowKey> rows) {
  log::Span span("try_lock", kTxLogTarget, {{"tx_id", tx}, {"row_count", rows.size()}});
  std::unique_lock locks(locks_mutex_);
  std::unique_lock tx_locks(tx_locks_mutex_);
  // Read once, after both mutexes are held: every row is judged and stamped with the same time,
  // and waiting for the mutexes does not age the new locks.
  const std::uint64_t now = now_ms();
  // This pass only checks, so a conflict on the last row returns before anything is written. The
  // mutexes stay held into the second pass, which keeps the answer true while the locks are
  // stored.
  for (const RowKey& row : rows) {
    auto held = locks_.find(row);
    if (held == locks_.end() || held->second.tx_id == tx || !held->second.live_at(now)) continue;
    const std::uint64_t holder = held->second.tx_id;
    log::warn(
        kTxLogTarget, "lock conflict",
        {{"tx_id", tx}, {"table", row.first}, {"row_id", row.second}, {"blocking_tx", holder}});
    return platform::fail(RowLockConflict{row.first, row.second, holder});
  }
  const auto timeout_ms = static_cast<std::uint64_t>(default_timeout_.count());
  auto& mine = tx_locks_[tx];
  for (const RowKey& row : rows) {
    locks_.insert_or_assign(row, RowLock{tx, now, timeout_ms});
    // Relocking a row lists it again; release copes, since the second lookup no longer finds the
    // lock.
    mine.push_back(row);
  }
  return {};
}

void RowLockManager::release(std::uint64_t tx) {
  log::Span span("release", kTxLogTarget, {{"tx_id", tx}});
  std::unique_lock locks(locks_mutex_);
  std::unique_lock tx_locks(tx_locks_mutex_);
  auto mine = tx_locks_.find(tx);
  if (mine == tx_locks_.end()) return;
  for (const RowKey& row : mine->second) {
    // The list may still name rows whose lock expired and was taken over, so the holder is checked
    // before erasing.
    if (auto held = locks_.find(row); held != locks_.end() && held->second.tx_id == tx)
      locks_.erase(held);
  }
  tx_locks_.erase(mine);
}

// ---- transactions ------------------------------------------------------------------------

TransactionManager::TransactionManager(std::chrono::seconds tx_timeout,
                                       std::chrono::seconds lock_timeout, platform::Env& env)
    : tx_timeout_(tx_timeout), lock_manager_(lock_timeout, env) {
  // The lock time-out arrives in seconds and is widened to milliseconds for the lock table: 30 s
  // becomes 30000.
  log::Span span("with_timeouts", kTxLogTarget,
                 {{"tx_timeout_secs", static_cast<std::uint64_t>(tx_timeout.count())},
                  {"lock_timeout_secs", static_cast<std::uint64_t>(lock_timeout.count())}});
}

std::uint64_t TransactionManager::begin() {
  log::Span span("begin", kTxLogTarget);
  // The atomic counter gives distinct ids without a lock; only then is the shard chosen, id 17
  // going to shard 17 mod 16 = 1.
  const std::uint64_t tx = g_tx_counter.fetch_add(1);
  Shard& s = shard(tx);
  std::unique_lock lock(s.mutex);
  s.transactions.insert_or_assign(tx, Transaction{tx, TxPhase::Active, {}});
  return tx;
}

std::optional<TxPhase> TransactionManager::get(std::uint64_t tx) const {
  log::Span span("get", kTxLogTarget, {{"tx_id", tx}});
  const Shard& s = shard(tx);
  std::shared_lock lock(s.mutex);
  auto it = s.transactions.find(tx);
  if (it == s.transactions.end()) return std::nullopt;
  return it->second.phase;
}

bool TransactionManager::is_active(std::uint64_t tx) const {
  log::Span span("is_active", kTxLogTarget, {{"tx_id", tx}});
  const Shard& s = shard(tx);
  std::shared_lock lock(s.mutex);
  auto it = s.transactions.find(tx);
  return it != s.transactions.end() && it->second.phase == TxPhase::Active;
}

bool TransactionManager::set_phase(std::uint64_t tx, TxPhase phase) {
  log::Span span("set_phase", kTxLogTarget, {{"tx_id", tx}, {"phase", tx_phase_name(phase)}});
  Shard& s = shard(tx);
  std::unique_lock lock(s.mutex);
  auto it = s.transactions.find(tx);
  if (it == s.transactions.end()) return false;
  // No order of phases is enforced: any phase may follow any other.
  it->second.phase = phase;
  return true;
}

bool TransactionManager::record_undo(std::uint64_t tx, UndoEntry entry) {
  log::Span span("record_undo", kTxLogTarget, {{"tx_id", tx}});
  Shard& s = shard(tx);
  std::unique_lock lock(s.mutex);
  auto it = s.transactions.find(tx);
  if (it == s.transactions.end()) return false;
  it->second.undo_log.push_back(std::move(entry));
  return true;
}

std::optional<std::vector<UndoEntry>> TransactionManager::get_undo_log(std::uint64_t tx) const {
  log::Span span("get_undo_log", kTxLogTarget, {{"tx_id", tx}});
  const Shard& s = shard(tx);
  std::shared_lock lock(s.mutex);
  auto it = s.transactions.find(tx);
  if (it == s.transactions.end()) return std::nullopt;
  // Returns a copy, so the caller can walk the log after the shard lock is gone; later entries do
  // not show up in it.
  return it->second.undo_log;
}

void TransactionManager::release_locks(std::uint64_t tx) {
  log::Span span("release_locks", kTxLogTarget, {{"tx_id", tx}});
  lock_manager_.release(tx);
}

void TransactionManager::remove(std::uint64_t tx) {
  log::Span span("remove", kTxLogTarget, {{"tx_id", tx}});
  Shard& s = shard(tx);
  std::unique_lock lock(s.mutex);
  s.transactions.erase(tx);
}

}  // namespace quorvel::relational_engine

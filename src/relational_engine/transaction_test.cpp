/*
 * Tests the row-lock table over a hand-moved clock, then the transaction map over the default one.
 * The lock tests show through later try_lock calls who holds a row, since the table has no query
 * for it. The transaction tests follow one id from begin to remove and compare ids drawn by
 * separate managers and an engine.
 */
#include "relational_engine/transaction.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/env/mem_env.hpp"
#include "platform/logging.hpp"
#include "relational_engine/lib.hpp"

namespace quorvel::relational_engine {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

// A lock table over a clock the test moves by hand.
class RowLocks : public ::testing::Test {
 protected:
  // Starting well above zero leaves room to move the clock back later without passing below 0.
  void SetUp() override { env_.set_now_millis(1'000'000); }

  // Declared before the lock table, which keeps a reference to it and so must be destroyed first.
  platform::MemEnv env_;
  RowLockManager locks_{30s, env_};
};

TEST_F(RowLocks, AllOrNothingAndTheFirstConflictIsReported) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink guard(sink);
  ASSERT_TRUE(locks_.try_lock(2, std::vector<RowKey>{{"t", 3}}));

  // The free rows 1 and 2 come before the held row 3, so a table that locked while checking would
  // leave them taken.
  auto refused = locks_.try_lock(1, std::vector<RowKey>{{"t", 1}, {"t", 2}, {"t", 3}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (RowLockConflict{"t", 3, 2}));
  std::vector<log::CaptureSink::Entry> warnings;
  // The sink also records spans, such as the one try_lock opens; only events count as warnings
  // here.
  for (const auto& e : sink->entries()) {
    if (e.kind == log::CaptureSink::Entry::Kind::Event) warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "lock conflict");
  EXPECT_EQ(warnings[0].target, "relational_engine::transaction");
  EXPECT_EQ(std::get<std::uint64_t>(*warnings[0].field("blocking_tx")), 2u);
  EXPECT_EQ(std::get<std::uint64_t>(*warnings[0].field("row_id")), 3u);

  // Nothing of the refused request was locked: another transaction takes rows 1 and 2.
  EXPECT_TRUE(locks_.try_lock(3, std::vector<RowKey>{{"t", 1}, {"t", 2}}));
  // Same row id in another table is another row; an empty request always succeeds.
  EXPECT_TRUE(locks_.try_lock(1, std::vector<RowKey>{{"u", 3}}));
  EXPECT_TRUE(locks_.try_lock(1, std::vector<RowKey>{}));
}

// Row 1 is locked at 1,000,000 and row 2 renewed at 1,030,000. At 1,030,001 row 1 is 30,001 ms old
// and free to take, while row 2 is 1 ms old and still held.
TEST_F(RowLocks, LocksLiveForTheirTimeoutAndRelockingRefreshes) {
  ASSERT_TRUE(locks_.try_lock(1, std::vector<RowKey>{{"t", 1}, {"t", 2}}));
  env_.set_now_millis(env_.now_millis() + 30'000);  // exactly the time-out: still live
  EXPECT_FALSE(locks_.try_lock(2, std::vector<RowKey>{{"t", 1}}));
  ASSERT_TRUE(locks_.try_lock(1, std::vector<RowKey>{{"t", 2}}));  // refreshes row 2 only
  env_.set_now_millis(env_.now_millis() + 1);
  auto taken = locks_.try_lock(2, std::vector<RowKey>{{"t", 1}});  // 30001 ms: expired
  EXPECT_TRUE(taken);
  EXPECT_EQ(locks_.try_lock(3, std::vector<RowKey>{{"t", 2}}).error(),
            (RowLockConflict{"t", 2, 1}));

  // Releasing tx 1 leaves row 1 with tx 2, which took it over, and frees row 2.
  locks_.release(1);
  // Transaction 1 still lists row 1 when it releases, so this checks that release compares the
  // holder and not just the row.
  EXPECT_EQ(locks_.try_lock(3, std::vector<RowKey>{{"t", 1}}).error(),
            (RowLockConflict{"t", 1, 2}));
  EXPECT_TRUE(locks_.try_lock(3, std::vector<RowKey>{{"t", 2}}));
}

TEST_F(RowLocks, AClockThatGoesBackKeepsLocksLive) {
  ASSERT_TRUE(locks_.try_lock(1, std::vector<RowKey>{{"t", 1}}));
  // The clock now reads 900,000, before the lock was taken; the elapsed time counts as 0 instead
  // of wrapping to a huge number.
  env_.set_now_millis(env_.now_millis() - 100'000);
  EXPECT_FALSE(locks_.try_lock(2, std::vector<RowKey>{{"t", 1}}));
}

TEST(Transactions, LifecycleAndUndoLog) {
  TransactionManager manager(60s, 30s);
  const std::uint64_t tx = manager.begin();
  EXPECT_EQ(manager.get(tx), TxPhase::Active);
  EXPECT_TRUE(manager.is_active(tx));
  // A known transaction without changes gives an empty log, unlike the nullopt expected after
  // remove.
  EXPECT_EQ(manager.get_undo_log(tx), std::vector<UndoEntry>{});

  UndoEntry first{"t", 0, 1, InsertedRow{{{IndexKind::Hash, "a", Value::of_int(5)}}}};
  UndoEntry second{"t", 4, 5, DeletedRow{{tensor_store::ColumnValue::of_int(7)}, {}}};
  EXPECT_TRUE(manager.record_undo(tx, first));
  EXPECT_TRUE(manager.record_undo(tx, second));
  EXPECT_EQ(manager.get_undo_log(tx), (std::vector<UndoEntry>{first, second}));

  EXPECT_TRUE(manager.set_phase(tx, TxPhase::Aborting));
  EXPECT_FALSE(manager.is_active(tx));
  EXPECT_EQ(manager.get(tx), TxPhase::Aborting);

  manager.remove(tx);
  EXPECT_EQ(manager.get(tx), std::nullopt);
  EXPECT_FALSE(manager.set_phase(tx, TxPhase::Active));
  EXPECT_FALSE(manager.record_undo(tx, first));
  EXPECT_EQ(manager.get_undo_log(tx), std::nullopt);
}

TEST(Transactions, IdsRiseAcrossManagersAndEngines) {
  TransactionManager one(60s, 30s);
  TransactionManager two(60s, 30s);
  auto engine = RelationalEngine::with_store(tensor_store::TensorStore());
  const std::uint64_t a = one.begin();
  const std::uint64_t b = two.begin();
  const std::uint64_t c = engine.begin_transaction();
  // The counter belongs to the process, so tests that ran earlier may have advanced it; only the
  // steps between the three ids are exact, as nothing else begins a transaction in between.
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(two.get(a), std::nullopt);  // each manager knows only its own
}

}  // namespace
}  // namespace quorvel::relational_engine

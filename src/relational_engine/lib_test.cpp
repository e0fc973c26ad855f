/*
 * Checks the parts of the engine that surround row work: name rules, query deadlines, the
 * configuration and log events of a new engine, slow-operation reports, single-key store writes
 * and the sharing of state between copies. Time comes from a MemEnv clock that the tests set and
 * advance by hand, so limits can be met to the nanosecond. Log output is read back from a
 * CaptureSink, which has to be installed before the action whose events are wanted. Engines are
 * built on fresh stores, so the tests don't depend on one another.
 */
#include "relational_engine/lib.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/env/mem_env.hpp"
#include "platform/logging.hpp"

namespace quorvel::relational_engine {
namespace {

namespace log = platform::log;
using Entry = log::CaptureSink::Entry;

// The clock counts nanoseconds while time-outs are given in milliseconds: 30 * kSecond is the
// default time-out of 30000 ms.
constexpr std::uint64_t kSecond = 1'000'000'000;

// Names that break several rules pin the order of the checks: "_a:b,c" breaks three and reports
// the underscore, "a:b,c" breaks two and reports the colon.
TEST(ValidateName, RulesInOrder) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"users", nullptr},
      {std::string(255, 'a'), nullptr},
      {"", "Invalid name: Column name cannot be empty"},
      {std::string(256, 'a'), "Invalid name: Column name exceeds 255 characters"},
      // 128 two-byte characters are 256 bytes: the limit counts bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "Invalid name: Column name exceeds 255 characters"},
      {"_id", "Invalid name: Column name cannot start with underscore (reserved)"},
      {"_a:b,c", "Invalid name: Column name cannot start with underscore (reserved)"},
      {"a:b,c", "Invalid name: Column name cannot contain colon"},
      {"a,b", "Invalid name: Column name cannot contain comma"},
      {"Users", nullptr},
      {"a b", nullptr},
  };
  for (const auto& c : cases) {
    auto result = validate_name(c.name, "Column");
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name;
    } else {
      // Asserted rather than expected, because the lines after it read the error, which an
      // accepted name would not have.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), RelationalError::Kind::InvalidName);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // The second argument only words the message; the rule is the one that the empty column name met
  // above.
  EXPECT_EQ(validate_name("", "Table").error().message(),
            "Invalid name: Table name cannot be empty");
}

TEST(QueryDeadline, TimeoutChoiceAndCheckpoints) {
  const RelationalConfig defaults;
  platform::MemEnv env;
  env.set_monotonic_nanos(1000 * kSecond);
  // With the clock at 1000 s and a start of 0 this deadline is long past, which doesn't matter
  // because only the chosen time-out is read.
  EXPECT_EQ(Deadline::from(env, 0, defaults, {}).timeout_ms(), 30000u);
  EXPECT_EQ(Deadline::from(env, 0, defaults, {.timeout_ms = 5}).timeout_ms(), 5u);

  // A requested time-out above the maximum is lowered to it, and that is what a time-out reports.
  const std::uint64_t now = env.monotonic_nanos();
  // Started 400 s ago, the query is past both the requested 400 s and the maximum of 300 s, so the
  // check fails either way; the reported 300000ms shows which of the two applied.
  auto lowered = Deadline::from(env, now - 400 * kSecond, defaults, {.timeout_ms = 400000});
  EXPECT_EQ(lowered.timeout_ms(), 300000u);
  ASSERT_FALSE(lowered.check("select"));
  EXPECT_EQ(lowered.check("select").error().message(), "Query timeout: select exceeded 300000ms");
  EXPECT_EQ(lowered.check("select").error().kind(), RelationalError::Kind::QueryTimeout);

  // A time-out of 0 fails the first checkpoint; a fresh default deadline does not, until the
  // clock reaches it.
  EXPECT_FALSE(Deadline::from(env, now, defaults, {.timeout_ms = 0}).check("update"));
  auto fresh = Deadline::from(env, now, defaults, {});
  EXPECT_TRUE(fresh.check("update"));
  // One nanosecond short of 30 s still passes, and the next one fails: the deadline itself already
  // counts as exceeded.
  env.advance(30 * kSecond - 1);
  EXPECT_TRUE(fresh.check("update"));
  env.advance(1);
  EXPECT_FALSE(fresh.check("update"));

  // Without a default and without a per-call time-out there is no deadline, maximum or not.
  RelationalConfig unbounded;
  // The maximum of 300000 ms is still set here; it caps a requested time-out but doesn't stand in
  // for a missing one.
  unbounded.default_query_timeout_ms = std::nullopt;
  auto none = Deadline::from(env, 0, unbounded, {});
  EXPECT_EQ(none.timeout_ms(), std::nullopt);
  EXPECT_TRUE(none.check("select"));
  unbounded.max_query_timeout_ms = std::nullopt;
  EXPECT_EQ(Deadline::from(env, 0, unbounded, {.timeout_ms = 7}).timeout_ms(), 7u);

  // A time-out beyond the clock's range never passes rather than wrapping.
  EXPECT_TRUE(Deadline::from(env, now, unbounded, {.timeout_ms = UINT64_MAX}).check("select"));
}

TEST(EngineFrame, ConstructionDefaultsAndEvents) {
  auto sink = std::make_shared<log::CaptureSink>();
  // The sink is installed before the engine is built, since the events compared below are logged
  // during construction.
  log::ScopedSink guard(sink);
  auto engine = RelationalEngine::with_store(tensor_store::TensorStore());
  const RelationalConfig& config = engine.config();
  EXPECT_EQ(config.max_tables, std::nullopt);
  EXPECT_EQ(config.max_indexes_per_table, std::nullopt);
  EXPECT_EQ(config.default_query_timeout_ms, 30000u);
  EXPECT_EQ(config.max_query_timeout_ms, 300000u);
  EXPECT_EQ(config.max_query_result_rows, std::nullopt);
  EXPECT_EQ(config.max_btree_entries, 10000000u);
  EXPECT_EQ(config.slow_query_threshold_ms, 100u);
  EXPECT_EQ(config.transaction_timeout_secs, 60u);
  EXPECT_EQ(config.lock_timeout_secs, 30u);
  EXPECT_EQ(config.max_condition_depth, 64u);
  EXPECT_FALSE(engine.durable());
  EXPECT_EQ(engine.table_count(), 0u);

  std::vector<std::string> seen;
  for (const Entry& e : sink->entries()) {
    // Span exits are dropped, so the list holds span entries and plain events in the order they
    // happened.
    if (e.kind == Entry::Kind::SpanExit) continue;
    seen.push_back(e.target + " " + e.message);
  }
  // The transaction manager and its lock table are built last, under their own target.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "relational_engine with_store",
                      "relational_engine creating relational engine with existing store",
                      "relational_engine with_store_and_config",
                      "relational_engine creating relational engine with store and config",
                      "relational_engine::transaction with_default_timeout",
                      "relational_engine::transaction with_timeouts"}));
}

TEST(EngineFrame, SlowReportsOnlyAboveTheThreshold) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink guard(sink);
  platform::MemEnv env;
  env.set_monotonic_nanos(10 * kSecond);
  auto engine = RelationalEngine::with_store(tensor_store::TensorStore(env));
  // Drops the events of the engine's construction, so that the entries counted below come from the
  // slow reports alone.
  sink->clear();

  const std::uint64_t now = engine.now_nanos();
  engine.log_slow_query("users", "insert", now, 1);  // 0 ms: not slow
  // A start 5 s in the past gives an elapsed time of 5000 ms against the threshold of 100 ms.
  engine.log_slow_query("users", "insert", now - 5 * kSecond, 1);
  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  const Entry& slow = entries[0];
  EXPECT_EQ(slow.level, log::Level::Warn);
  EXPECT_EQ(slow.message, "slow query detected");
  std::vector<std::string> keys;
  // Collected in order, so the comparison covers the sequence of the fields as well as their
  // names.
  for (const auto& [key, value] : slow.fields) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"table", "operation", "elapsed_ms", "threshold_ms",
                                            "row_count"}));
  EXPECT_EQ(std::get<std::string>(*slow.field("table")), "users");
  EXPECT_EQ(std::get<std::uint64_t>(*slow.field("elapsed_ms")), 5000u);
  EXPECT_EQ(std::get<std::uint64_t>(*slow.field("threshold_ms")), 100u);
  EXPECT_EQ(std::get<std::uint64_t>(*slow.field("row_count")), 1u);

  sink->clear();
  // One second elapsed is above the threshold, and a row count of zero is still written out as a
  // field.
  engine.report_slow("slow update detected", now - kSecond, {{"table", "t"}},
                     {{"rows_updated", 0u}});
  ASSERT_EQ(sink->entries().size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*sink->entries()[0].field("rows_updated")), 0u);
}

TEST(EngineFrame, StoreWritesPlainAndDurable) {
  auto engine = RelationalEngine::with_store(tensor_store::TensorStore());
  tensor_store::TensorData record;
  record.set("x", tensor_store::TensorValue::of_scalar(tensor_store::ScalarValue::of_int(1)));
  // Both settings run on the same engine and must give the same results, down to the error for a
  // missing key.
  for (bool durable : {false, true}) {
    engine.set_durable(durable);
    ASSERT_TRUE(engine.put_maybe_durable("k", record));
    EXPECT_EQ(engine.store().get("k").value(), record);
    ASSERT_TRUE(engine.delete_maybe_durable("k"));
    EXPECT_FALSE(engine.store().exists("k"));
    // The key was removed just above, so this second delete must fail rather than pass as a delete
    // of nothing.
    auto missing = engine.delete_maybe_durable("k");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), RelationalError::Kind::StorageError);
    EXPECT_EQ(missing.error().message(), "Storage error: Key not found: not found: k");
  }
}

TEST(EngineFrame, CopiesShareOneEngine) {
  auto engine = RelationalEngine::with_store(tensor_store::TensorStore());
  RelationalEngine copy = engine;
  // Set through the copy and read through the original: copying an engine gives a second handle to
  // the same state.
  copy.set_durable(true);
  EXPECT_TRUE(engine.durable());
}

}  // namespace
}  // namespace quorvel::relational_engine

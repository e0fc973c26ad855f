/*
 * Checks the rate limiter, quotas, grant expiries and anomaly monitor at their exact boundaries.
 * Time is set by hand, through a MemEnv or as an argument to `check`, so nothing sleeps and each
 * expected number follows from the clock values. Quota and grant tests also read back the stored
 * records, whose keys, field names and JSON text they pin down. The two idle tests rely on sweeps
 * triggered by later calls and therefore assert only a loose upper bound.
 */
#include "tensor_vault/limits.hpp"

#include <gtest/gtest.h>

#include "platform/env/mem_env.hpp"

namespace quorvel::tensor_vault {
namespace {

using tensor_store::TensorStore;

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(RateLimiterTest, SlidingWindowKeepsTheCutoffInstantAndDoesNotCountRefusals) {
  platform::MemEnv env;
  // Starts far beyond the 60 s window, so the cutoff is a real instant and not the 0 used for a
  // young clock.
  env.set_monotonic_nanos(1000 * kSecond);
  RateLimitConfig config;
  config.limits[static_cast<std::size_t>(RateLimitOp::Get)] = 3;
  RateLimiter limiter(config, env);

  // Records calls at 1000, 1001 and 1002 s and leaves the clock at 1003 s.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::Get), std::nullopt);
    env.advance(kSecond);
  }
  const std::string refusal = "Rate limit exceeded for alice: 3 get calls in 60s (max 3)";
  EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::Get), refusal);
  // Other kinds and other identities have windows of their own, so alice's full one affects
  // neither of these calls.
  EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::List), std::nullopt) << "no limit";
  EXPECT_EQ(limiter.check_and_record("bob", RateLimitOp::Get), std::nullopt);

  // The first call sits exactly on the cutoff: it stays.
  env.set_monotonic_nanos(1000 * kSecond + 60 * kSecond);
  // At 1060 s the cutoff is 1000 s, and only times strictly before it are dropped.
  EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::Get), refusal);
  env.advance(1);  // now it has left the window; the refusals above were not recorded
  // The calls at 1001 and 1002 s remain, so this one is the third and fills the window again; the
  // next is refused.
  EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::Get), std::nullopt);
  EXPECT_TRUE(limiter.check_and_record("alice", RateLimitOp::Get).has_value());
}

TEST(RateLimiterTest, LimitZeroRefusesEveryCallAndWindowTextUsesTheDurationForm) {
  RateLimitConfig config;
  config.window = std::chrono::milliseconds(1500);
  config.limits[static_cast<std::size_t>(RateLimitOp::Set)] = 0;
  platform::MemEnv env;
  env.set_monotonic_nanos(5 * kSecond);
  RateLimiter limiter(config, env);
  // No call was recorded, so the count is 0, and 0 >= 0 already refuses.
  EXPECT_EQ(limiter.check_and_record("x", RateLimitOp::Set),
            "Rate limit exceeded for x: 0 set calls in 1.5s (max 0)");
}

TEST(RateLimiterTest, IdleWindowsAreDropped) {
  platform::MemEnv env;
  env.set_monotonic_nanos(1000 * kSecond);
  RateLimitConfig config;
  config.limits[static_cast<std::size_t>(RateLimitOp::Get)] = 10;
  RateLimiter limiter(config, env);
  for (int i = 0; i < 4000; ++i)
    limiter.check_and_record("old" + std::to_string(i), RateLimitOp::Get);
  // Twice the default window, so every "old" entry can be swept.
  env.advance(120 * kSecond);
  for (int i = 0; i < 4000; ++i)
    limiter.check_and_record("new" + std::to_string(i), RateLimitOp::Get);
  // Without sweeps all 8000 windows would remain. The bound is loose because the spread of keys
  // over shards, and so the moment of each sweep, depends on the standard library's hash.
  EXPECT_LT(limiter.tracked_windows(), 6000u);
}

TEST(QuotaManagerTest, ChecksSecretsThenBytesThenOpsWithTheirTexts) {
  platform::MemEnv env;
  // More than an hour past 0, so the first recorded operation opens its hour at this time.
  std::int64_t now = 10'000'000;
  env.set_now_millis(now);
  QuotaManager quota(env);
  TensorStore store;
  EXPECT_TRUE(quota.check_quota("free", 100, 1'000'000)) << "no limits set";

  // At most 1 secret, 10 bytes and 2 operations per hour.
  quota.set_quota("ns", {1, 10, 2});
  quota.record_secret_added(store, "ns", 4);
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  // Both secrets (1 + 1 > 1) and bytes (4 + 100 > 10) are over; the secrets text shows which is
  // tested first.
  EXPECT_EQ(message(quota.check_quota("ns", 1, 100)),
            "quota exceeded: namespace 'ns': would exceed max secrets (1 + 1 > 1)");
  // 4 bytes held plus 7 is 11, one above the limit.
  EXPECT_EQ(message(quota.check_quota("ns", 0, 7)),
            "quota exceeded: namespace 'ns': would exceed max storage");
  quota.record_operation(store, "ns");
  // Adding the secret counted as an operation too, so with `record_operation` two are used. The
  // bytes, 4 + 1, fit.
  EXPECT_EQ(message(quota.check_quota("ns", 0, 1)),
            "quota exceeded: namespace 'ns': exceeded ops per hour (2)");
  now += 3'600'000;  // a new hour: the check sees zero ops without changing the counter
  env.set_now_millis(now);
  EXPECT_EQ(message(quota.check_quota("ns", 0, 1)), "ok");
  EXPECT_EQ(quota.usage("ns").ops, 2u);
  quota.record_operation(store, "ns");
  // The operation opened a new hour with a count of 1, while secrets and bytes carried over.
  EXPECT_EQ(quota.usage("ns"), (ResourceUsage{1, 4, 1, now}));

  // The first removal asks for more bytes than the 4 held, and the second finds nothing left. Each
  // still counts as an operation, which takes the count from 1 to 3.
  quota.record_secret_removed(store, "ns", 10);
  quota.record_secret_removed(store, "ns", 10);
  EXPECT_EQ(quota.usage("ns"), (ResourceUsage{0, 0, 3, now})) << "never below 0";
  const auto record = store.get("_vusage:ns");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->get("_ops")->as_scalar()->as_int(), 3);
  EXPECT_EQ(record->get("_reset")->as_scalar()->as_int(), now);
}

TEST(GrantTTLTrackerTest, ExpiresEarliestFirstRemovesPairsAndPersistsCompactJson) {
  platform::MemEnv env;
  std::uint64_t mono = 50 * kSecond;
  env.set_monotonic_nanos(mono);
  env.set_now_millis(1'700'000'000'000);
  GrantTTLTracker tracker(env);
  TensorStore store;
  ASSERT_TRUE(tracker.persist(store));
  EXPECT_FALSE(store.exists(kTtlGrantsKey)) << "an empty tracker deletes the record";

  // The later expiry goes in first, so amy's entry has to rise to the top of the heap. The quote
  // in bob's secret name checks the JSON escaping.
  tracker.add("bob", "k\"1", mono + 2 * kSecond);
  tracker.add("amy", "k2", mono + 1 * kSecond);
  ASSERT_TRUE(tracker.persist(store));
  const auto record = store.get(kTtlGrantsKey);
  ASSERT_TRUE(record);
  const auto& bytes = *record->get("_data")->as_scalar()->as_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"([{"expires_at_ms":1700000001000,"entity":"amy","secret_key":"k2"},)"
            R"({"expires_at_ms":1700000002000,"entity":"bob","secret_key":"k\"1"}])");

  // Exactly amy's expiry, which already counts as come.
  env.set_monotonic_nanos(mono + 1 * kSecond);
  EXPECT_EQ(tracker.get_expired(),
            (std::vector<std::pair<std::string, std::string>>{{"amy", "k2"}}));
  // `get_expired` has already taken this entry out, so there is nothing to remove.
  EXPECT_FALSE(tracker.remove("amy", "k2"));
  EXPECT_TRUE(tracker.remove("bob", "k\"1"));
  EXPECT_TRUE(tracker.empty());
  ASSERT_TRUE(tracker.persist(store));
  EXPECT_FALSE(store.exists(kTtlGrantsKey));
}

TEST(GrantTTLTrackerTest, ARestartedTrackerKeepsThePersistedExpiries) {
  TensorStore store;
  constexpr std::int64_t kWall = 1'700'000'000'000;
  {
    platform::MemEnv env;
    env.set_monotonic_nanos(7 * kSecond);
    env.set_now_millis(kWall);
    GrantTTLTracker first(env);
    // The monotonic clock reads 7 s, so amy's grant is stored as kWall + 5000 and bob's as kWall -
    // 1000.
    first.add("amy", "k1", 12 * kSecond);
    first.add("bob", "k2", 6 * kSecond);  // already due when persisted
    ASSERT_TRUE(first.persist(store));
  }
  // The process comes back two seconds later, on a fresh monotonic clock.
  platform::MemEnv env;
  env.set_monotonic_nanos(100 * kSecond);
  // Of amy's 5 s, 3 are left, so her new expiry is 103 s on this clock. Bob's time has passed and
  // becomes the present instant, due at once.
  env.set_now_millis(kWall + 2000);
  GrantTTLTracker second(env);
  EXPECT_EQ(second.restore(store), 2u);
  EXPECT_EQ(second.get_expired(),
            (std::vector<std::pair<std::string, std::string>>{{"bob", "k2"}}));
  // One nanosecond before amy's expiry; the next step lands on it.
  env.advance(3 * kSecond - 1);
  EXPECT_TRUE(second.get_expired().empty());
  env.advance(1);
  EXPECT_EQ(second.get_expired(),
            (std::vector<std::pair<std::string, std::string>>{{"amy", "k1"}}));

  tensor_store::TensorData garbage;
  // JSON cut off inside a string, which the parser cannot complete.
  garbage.set("_data", tensor_store::TensorValue::of_scalar(
                           tensor_store::ScalarValue::of_bytes({'[', '{', '"', 'x'})));
  ASSERT_TRUE(store.put(kTtlGrantsKey, garbage));
  EXPECT_EQ(GrantTTLTracker(env).restore(store), 0u) << "an unreadable record is passed over";
}

TEST(AnomalyMonitorTest, ReportsInTheOrderInactivityUnfamiliarBurstAccessCount) {
  AnomalyMonitor monitor({/*burst_limit=*/2, /*burst_window_ms=*/1000,
                          /*access_count_threshold=*/3, /*dormancy_ms=*/10'000,
                          /*profile_idle_ms=*/1'000'000});
  const AuditOperation get(AuditOperation::Kind::Get);
  using E = AnomalyEvent;
  EXPECT_EQ(monitor.check("a", "s1", get, 100), (std::vector<E>{{E::UnfamiliarSecret{"a", "s1"}}}))
      << "a new identity has no gap";
  // The second operation reaches the burst limit of 2 without passing it.
  EXPECT_TRUE(monitor.check("a", "s1", get, 200).empty());
  // The third operation within 1000 ms passes the burst limit and also meets the access threshold
  // of 3.
  EXPECT_EQ(monitor.check("a", "s1", get, 300),
            (std::vector<E>{{E::Burst{"a", 3, 2}}, {E::AccessCountReached{"a", 3, 3}}}));
  // The earlier operations have left the burst window, and a gap of 4700 ms is under the dormancy
  // limit of 10'000.
  EXPECT_TRUE(monitor.check("a", "s1", get, 5000).empty()) << "the fourth access is not reported";
  // 20'000 - 5000 gives the gap of 15'000. The new secret starts its own access count at 1.
  EXPECT_EQ(monitor.check("a", "s2", get, 20'000),
            (std::vector<E>{{E::InactivityGap{"a", 15'000}}, {E::UnfamiliarSecret{"a", "s2"}}}));
  const AuditOperation list(AuditOperation::Kind::List);
  EXPECT_TRUE(monitor.check("b", "pattern", list, 100).empty()) << "list is never unfamiliar";
}

TEST(AnomalyMonitorTest, IdleProfilesAreDroppedAndTheIdentityCountsAsNew) {
  AnomalyMonitor monitor({1000, 1000, 1000, 1'000'000, /*profile_idle_ms=*/5000});
  const AuditOperation get(AuditOperation::Kind::Get);
  // Each identity acts once, so no other limit comes into play.
  for (int i = 0; i < 4000; ++i) monitor.check("old" + std::to_string(i), "s", get, 1000);
  // 99'000 ms after the old profiles were last seen, far over the 5000 allowed, so the sweeps
  // these calls trigger can drop them.
  for (int i = 0; i < 4000; ++i) monitor.check("new" + std::to_string(i), "s", get, 100'000);
  EXPECT_LT(monitor.tracked_profiles(), 6000u);
}

}  // namespace
}  // namespace quorvel::tensor_vault

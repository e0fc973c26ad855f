#include "tensor_vault/limits.hpp"

#include <gtest/gtest.h>

namespace quorvel::tensor_vault {
namespace {

using tensor_store::TensorStore;

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(RateLimiterTest, SlidingWindowKeepsTheCutoffInstantAndDoesNotCountRefusals) {
  std::uint64_t now = 1000 * kSecond;
  RateLimitConfig config;
  config.limits[static_cast<std::size_t>(RateLimitOp::Get)] = 3;
  RateLimiter limiter(config, [&] { return now; });

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::Get), std::nullopt);
    now += kSecond;
  }
  const std::string refusal = "Rate limit exceeded for alice: 3 get calls in 60s (max 3)";
  EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::Get), refusal);
  EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::List), std::nullopt) << "no limit";
  EXPECT_EQ(limiter.check_and_record("bob", RateLimitOp::Get), std::nullopt);

  now = 1000 * kSecond + 60 * kSecond;  // the first call sits exactly on the cutoff: it stays
  EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::Get), refusal);
  now += 1;  // now it has left the window; the refusals above were not recorded
  EXPECT_EQ(limiter.check_and_record("alice", RateLimitOp::Get), std::nullopt);
  EXPECT_TRUE(limiter.check_and_record("alice", RateLimitOp::Get).has_value());
}

TEST(RateLimiterTest, LimitZeroRefusesEveryCallAndWindowTextUsesTheDurationForm) {
  RateLimitConfig config;
  config.window = std::chrono::milliseconds(1500);
  config.limits[static_cast<std::size_t>(RateLimitOp::Set)] = 0;
  RateLimiter limiter(config, [] { return 5 * kSecond; });
  EXPECT_EQ(limiter.check_and_record("x", RateLimitOp::Set),
            "Rate limit exceeded for x: 0 set calls in 1.5s (max 0)");
}

TEST(RateLimiterTest, IdleWindowsAreDropped) {
  std::uint64_t now = 1000 * kSecond;
  RateLimitConfig config;
  config.limits[static_cast<std::size_t>(RateLimitOp::Get)] = 10;
  RateLimiter limiter(config, [&] { return now; });
  for (int i = 0; i < 4000; ++i)
    limiter.check_and_record("old" + std::to_string(i), RateLimitOp::Get);
  now += 120 * kSecond;
  for (int i = 0; i < 4000; ++i)
    limiter.check_and_record("new" + std::to_string(i), RateLimitOp::Get);
  EXPECT_LT(limiter.tracked_windows(), 6000u);
}

TEST(QuotaManagerTest, ChecksSecretsThenBytesThenOpsWithTheirTexts) {
  std::int64_t now = 10'000'000;
  QuotaManager quota([&] { return now; });
  TensorStore store;
  EXPECT_TRUE(quota.check_quota("free", 100, 1'000'000)) << "no limits set";

  quota.set_quota("ns", {1, 10, 2});
  quota.record_secret_added(store, "ns", 4);
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(message(quota.check_quota("ns", 1, 100)),
            "quota exceeded: namespace 'ns': would exceed max secrets (1 + 1 > 1)");
  EXPECT_EQ(message(quota.check_quota("ns", 0, 7)),
            "quota exceeded: namespace 'ns': would exceed max storage");
  quota.record_operation(store, "ns");
  EXPECT_EQ(message(quota.check_quota("ns", 0, 1)),
            "quota exceeded: namespace 'ns': exceeded ops per hour (2)");
  now += 3'600'000;  // a new hour: the check sees zero ops without changing the counter
  EXPECT_EQ(message(quota.check_quota("ns", 0, 1)), "ok");
  EXPECT_EQ(quota.usage("ns").ops, 2u);
  quota.record_operation(store, "ns");
  EXPECT_EQ(quota.usage("ns"), (ResourceUsage{1, 4, 1, now}));

  quota.record_secret_removed(store, "ns", 10);
  quota.record_secret_removed(store, "ns", 10);
  EXPECT_EQ(quota.usage("ns"), (ResourceUsage{0, 0, 3, now})) << "never below 0";
  const auto record = store.get("_vusage:ns");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->get("_ops")->as_scalar()->as_int(), 3);
  EXPECT_EQ(record->get("_reset")->as_scalar()->as_int(), now);
}

TEST(GrantTTLTrackerTest, ExpiresEarliestFirstRemovesPairsAndPersistsCompactJson) {
  std::uint64_t mono = 50 * kSecond;
  GrantTTLTracker tracker([&] { return mono; }, [] { return std::int64_t{1'700'000'000'000}; });
  TensorStore store;
  ASSERT_TRUE(tracker.persist(store));
  EXPECT_FALSE(store.exists(kTtlGrantsKey)) << "an empty tracker deletes the record";

  tracker.add("bob", "k\"1", mono + 2 * kSecond);
  tracker.add("amy", "k2", mono + 1 * kSecond);
  ASSERT_TRUE(tracker.persist(store));
  const auto record = store.get(kTtlGrantsKey);
  ASSERT_TRUE(record);
  const auto& bytes = *record->get("_data")->as_scalar()->as_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"([{"expires_at_ms":1700000001000,"entity":"amy","secret_key":"k2"},)"
            R"({"expires_at_ms":1700000002000,"entity":"bob","secret_key":"k\"1"}])");

  mono += 1 * kSecond;
  EXPECT_EQ(tracker.get_expired(),
            (std::vector<std::pair<std::string, std::string>>{{"amy", "k2"}}));
  EXPECT_FALSE(tracker.remove("amy", "k2"));
  EXPECT_TRUE(tracker.remove("bob", "k\"1"));
  EXPECT_TRUE(tracker.empty());
  ASSERT_TRUE(tracker.persist(store));
  EXPECT_FALSE(store.exists(kTtlGrantsKey));
}

TEST(GrantTTLTrackerTest, ARestartedTrackerKeepsThePersistedExpiries) {
  TensorStore store;
  std::int64_t wall = 1'700'000'000'000;
  {
    std::uint64_t mono = 7 * kSecond;
    GrantTTLTracker first([&] { return mono; }, [&] { return wall; });
    first.add("amy", "k1", mono + 5 * kSecond);
    first.add("bob", "k2", mono - kSecond);  // already due when persisted
    ASSERT_TRUE(first.persist(store));
  }
  wall += 2000;  // the process comes back two seconds later, on a fresh monotonic clock
  std::uint64_t mono = 100 * kSecond;
  GrantTTLTracker second([&] { return mono; }, [&] { return wall; });
  EXPECT_EQ(second.restore(store), 2u);
  EXPECT_EQ(second.get_expired(),
            (std::vector<std::pair<std::string, std::string>>{{"bob", "k2"}}));
  mono += 3 * kSecond - 1;
  EXPECT_TRUE(second.get_expired().empty());
  mono += 1;
  EXPECT_EQ(second.get_expired(),
            (std::vector<std::pair<std::string, std::string>>{{"amy", "k1"}}));

  tensor_store::TensorData garbage;
  garbage.set("_data", tensor_store::TensorValue::of_scalar(
                           tensor_store::ScalarValue::of_bytes({'[', '{', '"', 'x'})));
  ASSERT_TRUE(store.put(kTtlGrantsKey, garbage));
  EXPECT_EQ(GrantTTLTracker().restore(store), 0u) << "an unreadable record is passed over";
}

TEST(AnomalyMonitorTest, ReportsInTheOrderInactivityUnfamiliarBurstAccessCount) {
  AnomalyMonitor monitor({/*burst_limit=*/2, /*burst_window_ms=*/1000,
                          /*access_count_threshold=*/3, /*dormancy_ms=*/10'000,
                          /*profile_idle_ms=*/1'000'000});
  const AuditOperation get(AuditOperation::Kind::Get);
  using E = AnomalyEvent;
  EXPECT_EQ(monitor.check("a", "s1", get, 100), (std::vector<E>{{E::UnfamiliarSecret{"a", "s1"}}}))
      << "a new identity has no gap";
  EXPECT_TRUE(monitor.check("a", "s1", get, 200).empty());
  EXPECT_EQ(monitor.check("a", "s1", get, 300),
            (std::vector<E>{{E::Burst{"a", 3, 2}}, {E::AccessCountReached{"a", 3, 3}}}));
  EXPECT_TRUE(monitor.check("a", "s1", get, 5000).empty()) << "the fourth access is not reported";
  EXPECT_EQ(monitor.check("a", "s2", get, 20'000),
            (std::vector<E>{{E::InactivityGap{"a", 15'000}}, {E::UnfamiliarSecret{"a", "s2"}}}));
  const AuditOperation list(AuditOperation::Kind::List);
  EXPECT_TRUE(monitor.check("b", "pattern", list, 100).empty()) << "list is never unfamiliar";
}

TEST(AnomalyMonitorTest, IdleProfilesAreDroppedAndTheIdentityCountsAsNew) {
  AnomalyMonitor monitor({1000, 1000, 1000, 1'000'000, /*profile_idle_ms=*/5000});
  const AuditOperation get(AuditOperation::Kind::Get);
  for (int i = 0; i < 4000; ++i) monitor.check("old" + std::to_string(i), "s", get, 1000);
  for (int i = 0; i < 4000; ++i) monitor.check("new" + std::to_string(i), "s", get, 100'000);
  EXPECT_LT(monitor.tracked_profiles(), 6000u);
}

}  // namespace
}  // namespace quorvel::tensor_vault

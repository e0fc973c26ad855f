/*
 * Checks delivery and filtering through the process-wide sink, using `CaptureSink` to record what
 * arrives. Apart from the first test, which clears the sink, each test installs its own through a
 * `ScopedSink` that removes it on leaving. Spans sit in inner blocks so that their exits are
 * recorded before the entries are read.
 */
#include "platform/logging.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::platform::log {
namespace {

using Kind = CaptureSink::Entry::Kind;

TEST(Logging, NothingIsDeliveredWithoutASink) {
  set_sink(nullptr);
  // Without a sink the stored level is 0xff, so even `Warn`, which is 2, falls below it.
  EXPECT_FALSE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Debug));
  Span span("get", "tensor_store", {{"key", "a"}});
  warn("tensor_store", "ignored");
}

TEST(Logging, SpansAndEventsWithFields) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink guard(sink);
  {
    Span span("select", "relational_engine", {{"table", "users"}, {"limit", 10u}});
    warn(
        "relational_engine", "slow query detected",
        {{"elapsed_ms", std::uint64_t{250}}, {"threshold_ms", 100}, {"ratio", 2.5}, {"ok", false}});
    debug("relational_engine", "index miss", {{"column", std::string("id")}});
    info("relational_engine", "creating", {{"max", 3u}});
  }
  // A copy of the five entries: the span's enter, three events in call order, and the exit
  // recorded as the block closed.
  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 5u);

  EXPECT_EQ(entries[0].kind, Kind::SpanEnter);
  EXPECT_EQ(entries[0].level, Level::Info);
  EXPECT_EQ(entries[0].message, "select");
  EXPECT_EQ(entries[0].target, "relational_engine");
  EXPECT_EQ(std::get<std::string>(*entries[0].field("table")), "users");
  EXPECT_EQ(std::get<std::uint64_t>(*entries[0].field("limit")), 10u);

  EXPECT_EQ(entries[1].kind, Kind::Event);
  EXPECT_EQ(entries[1].level, Level::Warn);
  EXPECT_EQ(entries[1].message, "slow query detected");
  EXPECT_EQ(std::get<std::uint64_t>(*entries[1].field("elapsed_ms")), 250u);
  // The literal `100` is a signed int and so is stored as `std::int64_t`; `std::get` with another
  // type would throw.
  EXPECT_EQ(std::get<std::int64_t>(*entries[1].field("threshold_ms")), 100);
  EXPECT_EQ(std::get<double>(*entries[1].field("ratio")), 2.5);
  EXPECT_EQ(std::get<bool>(*entries[1].field("ok")), false);
  EXPECT_EQ(entries[1].field("missing"), nullptr);

  EXPECT_EQ(entries[2].level, Level::Debug);
  EXPECT_EQ(entries[3].level, Level::Info);
  EXPECT_EQ(entries[3].kind, Kind::Event);
  EXPECT_EQ(entries[4].kind, Kind::SpanExit);
  // The shared id is what pairs an exit with its enter, as an exit entry has no name or target.
  EXPECT_EQ(entries[4].span_id, entries[0].span_id);
}

TEST(Logging, MinimumLevelFilters) {
  struct WarnOnly : CaptureSink {
    Level min_level() const override { return Level::Warn; }
  };
  auto sink = std::make_shared<WarnOnly>();
  ScopedSink guard(sink);
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Info));
  {
    // `Info` (1) is below `Warn` (2), so the span is never entered and leaves no exit entry
    // either.
    Span span("put", "tensor_store");
  }
  debug("t", "no");
  info("t", "no");
  warn("t", "yes");
  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "yes");
}

TEST(Logging, ConcurrentEmitters) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink guard(sink);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) {
        Span span("op", "t", {{"i", i}});
        warn("t", "w");
      }
    });
  }
  // Every emitter must finish before the count is taken.
  for (auto& t : threads) t.join();
  // Each pass records an enter, a warning and an exit, so 4 threads of 250 passes give 3000
  // entries.
  EXPECT_EQ(sink->entries().size(), 4u * 250u * 3u);
}

}  // namespace
}  // namespace quorvel::platform::log

/*
 * Pins the text form of durations and the arithmetic on deadlines and milliseconds at their edges,
 * where overflow, a negative input or lost digits would show. The inputs are fixed values, except
 * that the deadline test starts from a reading of the steady clock and the millisecond test ends
 * with the real environment's wall clock.
 */
#include "platform/env/duration.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/env/env.hpp"

namespace quorvel::platform {
namespace {

// 1'250'000 ns is at least 1 ms but below 1 s, so it reads 1.25ms. 999'999'999 ns stays in
// milliseconds rather than rounding up to 1s, and nothing larger than seconds is used, so an hour
// is 3600s.
TEST(Duration, TextShowsTheLargestUnitBelowTheValueAndEverySignificantDigit) {
  struct Case {
    Duration duration;
    const char* text;
  } cases[] = {
      {Duration::from_secs(60), "60s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(500), "500ms"},
      {Duration::from_micros(1), "1µs"},
      {Duration::from_nanos(1), "1ns"},
      {Duration{}, "0ns"},
      {Duration::from_nanos(1'000'000'001), "1.000000001s"},
      {Duration::from_nanos(1'250'000), "1.25ms"},
      {Duration::from_nanos(999'999'999), "999.999999ms"},
      {Duration::from_nanos(1'500), "1.5µs"},
      {Duration::from_nanos(999), "999ns"},
      {Duration::from_secs(3600), "3600s"},
      {Duration{UINT64_MAX, 999'999'999}, "18446744073709551615.999999999s"},
      {Duration{1, 1'500'000'000}, "2.5s"},  // nanoseconds beyond a second carry over
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.duration), c.text) << c.text;
}

TEST(Duration, DeadlinesSaturateAtTheClocksLastInstant) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  using Millis64 = std::chrono::duration<std::uint64_t, std::milli>;
  // One reading serves both sides of the comparisons, so they can be exact.
  const auto now = steady_clock::now();
  const auto last = steady_clock::time_point::max();
  EXPECT_EQ(deadline_after<steady_clock>(now, milliseconds(200)), now + milliseconds(200));
  EXPECT_EQ(deadline_after<steady_clock>(now, milliseconds(0)), now);
  // A negative wait counts as none; the deadline never lies before the start.
  EXPECT_EQ(deadline_after<steady_clock>(now, milliseconds(-5)), now);
  // 10^13 ms is past what a nanosecond clock counts from now; 2^63 - 1 and 2^64 - 1 ms far more.
  EXPECT_EQ(deadline_after<steady_clock>(now, milliseconds(10'000'000'000'000)), last);
  EXPECT_EQ(deadline_after<steady_clock>(now, milliseconds::max()), last);
  // Taken as a signed count, 2^64 - 1 would be -1 and give `now`, like the negative wait above.
  EXPECT_EQ(deadline_after<steady_clock>(now, Millis64(UINT64_MAX)), last);
  EXPECT_EQ(deadline_after<steady_clock>(last, std::chrono::nanoseconds(1)), last);
  // Lands exactly on the last instant, without passing it.
  EXPECT_EQ(deadline_after<steady_clock>(last - milliseconds(1), milliseconds(1)), last);
  EXPECT_GT(steady_deadline_after_ms(UINT64_MAX), steady_clock::now() + std::chrono::hours(24));
  // Only a lower bound holds here, since `now` was read earlier and the steady clock never goes
  // back.
  EXPECT_GE(steady_deadline_after_ms(0), now);
}

TEST(Duration, MillisecondsSaturateAndEarlyClocksReadZero) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(saturating_millis(Duration{1, 999'999'999}), 1999u);
  EXPECT_EQ(saturating_millis(Duration::from_secs(kMaxMillis / 1000)), kMaxMillis / 1000 * 1000);
  // Dividing by 1000 drops at most 999 ms, and the 999 ms added here make up for it, so the sum
  // reaches the cap whatever its last digits.
  EXPECT_EQ(saturating_millis(Duration{kMaxMillis / 1000, 999'999'999}), kMaxMillis);
  EXPECT_EQ(saturating_millis(Duration::from_secs(kMaxMillis / 1000 + 1)), kMaxMillis);
  EXPECT_EQ(saturating_millis(Duration{UINT64_MAX, 0}), kMaxMillis);

  EXPECT_EQ(millis_since_epoch(system_clock::duration::zero()), 0u);
  EXPECT_EQ(millis_since_epoch(nanoseconds(-1)), 0u);
  // A plain cast of this negative count to unsigned would give a huge time instead of 0.
  EXPECT_EQ(millis_since_epoch(system_clock::duration::min()), 0u);
  // The part below a millisecond is cut, not rounded: 123'999'999 ns past the second count as 123
  // ms.
  EXPECT_EQ(millis_since_epoch(nanoseconds(1'704'067'200'123'999'999)), 1'704'067'200'123u);
  EXPECT_EQ(millis_since_epoch(system_clock::duration::max()),
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::max())
                    .count()));

  EXPECT_EQ(saturating_add_millis(5, 7), 12u);
  EXPECT_EQ(saturating_add_millis(kMaxMillis - 1, 1), kMaxMillis);
  EXPECT_EQ(saturating_add_millis(kMaxMillis - 1, 2), kMaxMillis);
  // Plain 64-bit addition would wrap to 0 here.
  EXPECT_EQ(saturating_add_millis(1, UINT64_MAX), kMaxMillis);
  EXPECT_EQ(saturating_add_millis(UINT64_MAX, 0), kMaxMillis);

  // The live clock goes through the same conversion: a time after 2024 and never past the cap.
  EXPECT_GT(Env::posix().now_millis(), 1'704'067'200'000u);
  EXPECT_LE(Env::posix().now_millis(), kMaxMillis);
}

}  // namespace
}  // namespace quorvel::platform

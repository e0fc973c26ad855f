#pragma once

// `Duration`: a span of time as whole seconds and nanoseconds, long enough for any time to
// live a user can write, with the millisecond conversions that stored expiry times use and the
// short text form that messages show.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace quorvel::platform {

// The largest count of milliseconds a stored time holds; every conversion here caps at it.
inline constexpr std::uint64_t kMaxMillis = std::numeric_limits<std::int64_t>::max();

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  static constexpr Duration from_secs(std::uint64_t secs) { return {secs, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000 * 1000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Seconds × 1000 plus nanoseconds ÷ 1,000,000, capped at `kMaxMillis`.
std::uint64_t saturating_millis(Duration duration);

// A wall-clock reading (time since the Unix epoch) as milliseconds by the same rule; a reading
// before the epoch is 0.
std::uint64_t millis_since_epoch(std::chrono::system_clock::duration since_epoch);

// `a + b`, capped at `kMaxMillis`: an expiry far in the future never wraps into the past.
std::uint64_t saturating_add_millis(std::uint64_t a, std::uint64_t b);

// A time in milliseconds, or any count, as the signed 64-bit integer a record holds, capped
// at `kMaxMillis`.
constexpr std::int64_t saturating_int64(std::uint64_t value) {
  return static_cast<std::int64_t>(value < kMaxMillis ? value : kMaxMillis);
}

// `now + wait` on `Clock`, or the clock's last instant when the sum would pass it, and `now`
// for a wait of zero or less. Every deadline that a caller's time-out sets goes through it, so
// a time-out of any size, up to a count of 2^64 - 1 milliseconds meaning "no limit", waits that
// long instead of wrapping into the past.
template <typename Clock, typename Rep, typename Period>
constexpr typename Clock::time_point deadline_after(typename Clock::time_point now,
                                                    std::chrono::duration<Rep, Period> wait) {
  using Wait = std::chrono::duration<Rep, Period>;
  if (wait <= Wait::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  // The room in the wait's own unit, rounded down; a wait below it converts to the clock's unit
  // without overflow, since it is then no longer than the room.
  if (wait >= std::chrono::duration_cast<Wait>(room)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<typename Clock::duration>(wait);
}

// deadline_after on the steady clock, for a wait given as a count of milliseconds.
inline std::chrono::steady_clock::time_point steady_deadline_after_ms(std::uint64_t ms) {
  return deadline_after<std::chrono::steady_clock>(
      std::chrono::steady_clock::now(), std::chrono::duration<std::uint64_t, std::milli>(ms));
}

// The short form of a duration: whole and fractional seconds followed by "s" from one second
// up ("60s", "1.5s", "1.000000001s"); below that the same in "ms", "µs" or "ns" ("500ms",
// "1.5µs", "1ns", "0ns"). The fraction shows every significant digit and no trailing zero.
std::string duration_text(Duration duration);

}  // namespace quorvel::platform

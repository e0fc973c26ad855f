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

// The short form of a duration: whole and fractional seconds followed by "s" from one second
// up ("60s", "1.5s", "1.000000001s"); below that the same in "ms", "µs" or "ns" ("500ms",
// "1.5µs", "1ns", "0ns"). The fraction shows every significant digit and no trailing zero.
std::string duration_text(Duration duration);

}  // namespace quorvel::platform

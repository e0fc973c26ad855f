#pragma once

// The clocks of the process's environment (`Env::posix()`), for code that was handed no `Env`.
// A component whose behaviour depends on the time takes an `Env` instead, so that its tests
// can set the clocks.

#include <chrono>
#include <cstdint>

namespace quorvel::platform::clock {

// Wall-clock time since the Unix epoch; 0 for a clock set before the epoch. Milliseconds are
// capped at 2^63 - 1 (`millis_since_epoch`).
std::uint64_t now_millis();
std::uint64_t now_secs();
// Microseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_micros();

// The monotonic clock: seconds since an arbitrary fixed point, for ages and elapsed times.
double monotonic_secs();
// The monotonic clock in nanoseconds, for deadlines.
std::uint64_t monotonic_nanos();
// The monotonic clock as a time point of the standard library's steady clock, for waits on
// condition variables and timers.
std::chrono::steady_clock::time_point monotonic_now();

}  // namespace quorvel::platform::clock

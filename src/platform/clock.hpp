#pragma once

#include <cstdint>

namespace quorvel::platform::clock {

// Wall-clock time since the Unix epoch; 0 for a clock set before the epoch. Milliseconds are
// capped at 2^63 - 1 (`millis_since_epoch`).
std::uint64_t now_millis();
std::uint64_t now_secs();

// The monotonic clock: seconds since an arbitrary fixed point, for ages and elapsed times.
double monotonic_secs();
// The monotonic clock in nanoseconds, for deadlines.
std::uint64_t monotonic_nanos();

}  // namespace quorvel::platform::clock

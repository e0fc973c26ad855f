#pragma once

// The clocks the vault reads, as values so that tests can drive time.

#include <cstdint>
#include <functional>

namespace quorvel::tensor_vault {

// Monotonic nanoseconds from an arbitrary fixed point.
using MonotonicClock = std::function<std::uint64_t()>;
// Wall-clock milliseconds since the Unix epoch; 0 before it.
using WallClock = std::function<std::int64_t()>;

MonotonicClock default_monotonic_clock();
WallClock default_wall_clock();

}  // namespace quorvel::tensor_vault

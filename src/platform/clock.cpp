/*
 * Reads the system clock for wall time and the steady clock for monotonic time, and converts each
 * reading to the unit asked for.
 */
#include "platform/clock.hpp"

#include <chrono>

#include "platform/duration.hpp"

namespace quorvel::platform::clock {
namespace {

template <typename Unit>
std::uint64_t since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<Unit>(d).count();
  // A clock before the epoch gives a negative count, which the cast alone would turn into a huge
  // number: -5 would become 2^64 - 5.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::uint64_t now_millis() {
  return millis_since_epoch(std::chrono::system_clock::now().time_since_epoch());
}
std::uint64_t now_secs() { return since_epoch<std::chrono::seconds>(); }

double monotonic_secs() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint64_t monotonic_nanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace quorvel::platform::clock

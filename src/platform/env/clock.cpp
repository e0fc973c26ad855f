#include "platform/env/clock.hpp"

#include "platform/env/env.hpp"

namespace quorvel::platform::clock {

std::uint64_t now_millis() { return Env::posix().now_millis(); }
std::uint64_t now_secs() { return Env::posix().now_secs(); }
double monotonic_secs() { return Env::posix().monotonic_secs(); }
std::uint64_t monotonic_nanos() { return Env::posix().monotonic_nanos(); }
std::uint64_t now_micros() { return Env::posix().now_micros(); }

// The process's environment reads the steady clock, so its readings are that clock's.
std::chrono::steady_clock::time_point monotonic_now() {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(Env::posix().monotonic_nanos()));
}

}  // namespace quorvel::platform::clock

#include "platform/clock.hpp"

#include "platform/env.hpp"

namespace quorvel::platform::clock {

std::uint64_t now_millis() { return Env::posix().now_millis(); }
std::uint64_t now_secs() { return Env::posix().now_secs(); }
double monotonic_secs() { return Env::posix().monotonic_secs(); }
std::uint64_t monotonic_nanos() { return Env::posix().monotonic_nanos(); }

}  // namespace quorvel::platform::clock

/*
 * Converts durations and clock readings to capped milliseconds and formats durations for messages.
 * Clock readings pass through the same capping conversion as durations, and the text form picks
 * the largest unit that gives a nonzero whole part.
 */
#include "platform/env/duration.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::platform {
namespace {

// `whole` followed by the fraction `part / unit` (part < unit, unit a power of ten) without
// trailing zeros, then `suffix`.
std::string decimal_text(std::uint64_t whole, std::uint64_t part, std::uint64_t unit,
                         const char* suffix) {
  std::string text = fmt::format_int(whole).str();
  if (part != 0) {
    text += '.';
    // Each turn emits one digit, leading zeros included: part 50 of unit 1000 gives "05". As part
    // is below unit, it reaches zero no later than at unit 1.
    for (unit /= 10; part != 0; unit /= 10) {
      text += static_cast<char>('0' + part / unit);
      part %= unit;
    }
  }
  text += suffix;
  return text;
}

}  // namespace

std::uint64_t saturating_millis(Duration duration) {
  constexpr std::uint64_t kMaxSecs = kMaxMillis / 1000;
  // Tested before multiplying, so the product below cannot overflow.
  if (duration.secs > kMaxSecs) return kMaxMillis;
  return std::min(kMaxMillis, duration.secs * 1000 + duration.nanos / 1'000'000);
}

std::uint64_t millis_since_epoch(std::chrono::system_clock::duration since_epoch) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) return 0;
  return saturating_millis(Duration::from_nanos(static_cast<std::uint64_t>(nanos)));
}

std::uint64_t saturating_add_millis(std::uint64_t a, std::uint64_t b) {
  // Capping the first operand keeps the subtraction below from wrapping, and comparing against the
  // remaining room avoids forming a sum that overflows.
  a = std::min(a, kMaxMillis);
  return b > kMaxMillis - a ? kMaxMillis : a + b;
}

std::string duration_text(Duration duration) {
  // Carries excess nanoseconds into seconds, so 1 s and 1,500,000,000 ns prints as "2.5s".
  duration.secs += duration.nanos / 1'000'000'000;
  duration.nanos %= 1'000'000'000;
  if (duration.secs > 0) return decimal_text(duration.secs, duration.nanos, 1'000'000'000, "s");
  if (duration.nanos >= 1'000'000)
    return decimal_text(duration.nanos / 1'000'000, duration.nanos % 1'000'000, 1'000'000, "ms");
  if (duration.nanos >= 1000)
    return decimal_text(duration.nanos / 1000, duration.nanos % 1000, 1000, "µs");
  return decimal_text(duration.nanos, 0, 1, "ns");
}

}  // namespace quorvel::platform

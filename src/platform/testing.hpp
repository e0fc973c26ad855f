#pragma once

// Helpers shared by the tests of every component.

#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvel::platform::test {

// `piece` written `times` times in a row: repeat("ab", 3) is "ababab".
inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Whether two computed floats are the same result on every compiler the build supports: finite
// values and infinities bit for bit (so -0.0 differs from 0.0), and a NaN where the other is a
// NaN. A NaN's sign and payload carry no meaning: x86 gives back the first NaN operand of an
// operation and makes a NaN of sign bit 1 from 0 * inf, so which NaN a sum ends with depends on
// the order of its operands, and optimisers swap the operands of sums and products. Copies and
// codecs keep a NaN's bits: compare those bit for bit.
inline bool same_result(float a, float b) {
  return std::isnan(a) ? std::isnan(b)
                       : std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_TEST_ADDRESS_SANITIZER 1
#endif
#endif

// While it lives, the process may map at most `headroom` bytes more than it has mapped, so a
// test of input that must not be expanded to the size it declares fails at once (with
// std::bad_alloc) if it is, instead of taking the machine's memory. Does nothing in builds
// with the address sanitizer, which reserves its shadow memory up front.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap([[maybe_unused]] std::size_t headroom = std::size_t{4} << 30) {
#if !defined(QUORVEL_TEST_ADDRESS_SANITIZER)
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    if (pages == 0 || ::getrlimit(RLIMIT_AS, &previous_) != 0) return;
    rlimit capped = previous_;
    capped.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    if (previous_.rlim_cur != RLIM_INFINITY && previous_.rlim_cur < capped.rlim_cur) return;
    set_ = ::setrlimit(RLIMIT_AS, &capped) == 0;
#endif
  }
  ~AddressSpaceCap() {
    if (set_) ::setrlimit(RLIMIT_AS, &previous_);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit previous_{};
  bool set_ = false;
};

// What this process has used so far: CPU time and voluntary context switches (about one for each
// time one of its threads went to sleep and was woken again), for checks that waiting is free.
struct ProcessUsage {
  double cpu_ms = 0;
  long switches = 0;

  static ProcessUsage now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3;
    };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw};
  }
};

}  // namespace quorvel::platform::test

#pragma once

// Small pieces the benchmark programs share: sizes taken from the environment, so a run can be
// made smaller or larger without rebuilding, and one seeded generator, so every program and
// the Python peer scripts draw the same data from the same seed.

#include <cstdint>
#include <cstdlib>

namespace quorvel::bench {

// The unsigned decimal in environment variable `name`, or `fallback` when it is not set.
inline std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

// The next value of the SplitMix64 sequence whose state is `state`.
inline std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace quorvel::bench

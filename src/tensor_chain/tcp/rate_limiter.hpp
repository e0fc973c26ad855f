#pragma once

// Per-peer token buckets: each peer's bucket starts full at `capacity` tokens, refills at
// `refill_rate` tokens a second and lets one message through per whole token. A bucket left
// idle long enough to be full again is indistinguishable from a new one, so such buckets are
// dropped now and then and peers that come and go do not grow the map without end.
//
// Buckets are timed by the monotonic clock of the environment the limiter is given, which must
// outlive it.
//
// Thread-safe; a check holds the map's lock for one lookup and a few float operations.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/env/env.hpp"

namespace quorvel::tensor_chain::tcp {

// Enabled, a transport refuses to start with a capacity of 0 or a refill rate not above 0.
struct RateLimitConfig {
  bool enabled = false;
  double refill_rate = 1000.0;  // tokens per second
  std::uint32_t capacity = 1000;
};

class PeerRateLimiter {
 public:
  explicit PeerRateLimiter(RateLimitConfig config, platform::Env& env = platform::Env::posix());

  // True lets one message to `peer` through (taking a token); always true when disabled.
  bool check(std::string_view peer);
  // The whole tokens `peer` has after refilling; 4294967295 when disabled.
  std::uint32_t available_tokens(std::string_view peer);
  std::size_t bucket_count() const;

 private:
  struct TokenBucket {
    double tokens;
    std::uint64_t last_refill;  // monotonic nanoseconds
  };
  TokenBucket& refilled(std::string_view peer, std::uint64_t now);
  void evict_idle(std::uint64_t now);

  RateLimitConfig config_;
  platform::Env& env_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TokenBucket> buckets_;
  std::uint64_t checks_since_sweep_ = 0;
};

}  // namespace quorvel::tensor_chain::tcp

#include "tensor_chain/tcp/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/env/clock.hpp"

namespace quorvel::tensor_chain::tcp {

namespace {
// How many checks pass between two sweeps for idle buckets.
constexpr std::uint64_t kSweepInterval = 1024;
}  // namespace

PeerRateLimiter::PeerRateLimiter(RateLimitConfig config, Clock clock)
    : config_(config), clock_(std::move(clock)) {
  if (!clock_) clock_ = &platform::clock::monotonic_now;
}

PeerRateLimiter::TokenBucket& PeerRateLimiter::refilled(std::string_view peer,
                                                        std::chrono::steady_clock::time_point now) {
  auto it = buckets_.find(std::string(peer));
  if (it == buckets_.end()) {
    it = buckets_.emplace(std::string(peer), TokenBucket{double(config_.capacity), now}).first;
    return it->second;
  }
  TokenBucket& bucket = it->second;
  const double elapsed = std::chrono::duration<double>(now - bucket.last_refill).count();
  bucket.tokens = std::min(bucket.tokens + elapsed * config_.refill_rate, double(config_.capacity));
  bucket.last_refill = now;
  return bucket;
}

void PeerRateLimiter::evict_idle(std::chrono::steady_clock::time_point now) {
  if (config_.refill_rate <= 0) return;  // an idle bucket never fills up again
  const double full_after = double(config_.capacity) / config_.refill_rate;
  std::erase_if(buckets_, [&](const auto& entry) {
    const double idle = std::chrono::duration<double>(now - entry.second.last_refill).count();
    return entry.second.tokens + idle * config_.refill_rate >= double(config_.capacity) &&
           idle >= full_after;
  });
}

bool PeerRateLimiter::check(std::string_view peer) {
  if (!config_.enabled) return true;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (++checks_since_sweep_ >= kSweepInterval) {
    checks_since_sweep_ = 0;
    evict_idle(now);
  }
  TokenBucket& bucket = refilled(peer, now);
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return true;
  }
  return false;
}

std::uint32_t PeerRateLimiter::available_tokens(std::string_view peer) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (!config_.enabled) return kMax;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const double tokens = refilled(peer, now).tokens;
  if (!(tokens > 0)) return 0;
  if (tokens >= double(kMax)) return kMax;
  return static_cast<std::uint32_t>(tokens);
}

std::size_t PeerRateLimiter::bucket_count() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace quorvel::tensor_chain::tcp

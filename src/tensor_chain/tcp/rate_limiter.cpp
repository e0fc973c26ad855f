/*
 * Decides whether a peer's next message may pass, with no timer: a bucket is topped up only when
 * its peer is looked up. Both lookups read the clock before taking the one mutex, so times can
 * reach a bucket out of order. Checks also drive the sweep that shrinks the map.
 */
#include "tensor_chain/tcp/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::tensor_chain::tcp {

namespace {
// How many checks pass between two sweeps for idle buckets.
constexpr std::uint64_t kSweepInterval = 1024;

// Seconds from `earlier` to `later`, negative when a check that read the clock first takes the
// lock after one that read it later.
double seconds_between(std::uint64_t earlier, std::uint64_t later) {
  // The unsigned difference wraps and the signed cast recovers its sign: from 5 to 3 gives -2 ns.
  return static_cast<double>(static_cast<std::int64_t>(later - earlier)) / 1e9;
}
}  // namespace

PeerRateLimiter::PeerRateLimiter(RateLimitConfig config, platform::Env& env)
    : config_(config), env_(env) {}

PeerRateLimiter::TokenBucket& PeerRateLimiter::refilled(std::string_view peer, std::uint64_t now) {
  auto it = buckets_.find(std::string(peer));
  if (it == buckets_.end()) {
    it = buckets_.emplace(std::string(peer), TokenBucket{double(config_.capacity), now}).first;
    return it->second;
  }
  TokenBucket& bucket = it->second;
  // A negative span takes tokens away, and moving last_refill back lets the next refill credit it
  // again.
  const double elapsed = seconds_between(bucket.last_refill, now);
  bucket.tokens = std::min(bucket.tokens + elapsed * config_.refill_rate, double(config_.capacity));
  bucket.last_refill = now;
  return bucket;
}

void PeerRateLimiter::evict_idle(std::uint64_t now) {
  if (config_.refill_rate <= 0) return;  // an idle bucket never fills up again
  const double full_after = double(config_.capacity) / config_.refill_rate;
  std::erase_if(buckets_, [&](const auto& entry) {
    const double idle = seconds_between(entry.second.last_refill, now);
    // At capacity 1000 and 1000 tokens a second, a bucket holding 999 still stays until it has
    // idled a full second.
    return entry.second.tokens + idle * config_.refill_rate >= double(config_.capacity) &&
           idle >= full_after;
  });
}

bool PeerRateLimiter::check(std::string_view peer) {
  if (!config_.enabled) return true;
  const std::uint64_t now = env_.monotonic_nanos();
  std::lock_guard lock(mutex_);
  if (++checks_since_sweep_ >= kSweepInterval) {
    checks_since_sweep_ = 0;
    evict_idle(now);
  }
  // Looked up after the sweep, which could otherwise erase the bucket this refers to.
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
  const std::uint64_t now = env_.monotonic_nanos();
  std::lock_guard lock(mutex_);
  const double tokens = refilled(peer, now).tokens;
  // A negative span can leave the count below zero, where the cast to unsigned would be undefined.
  if (!(tokens > 0)) return 0;
  if (tokens >= double(kMax)) return kMax;
  return static_cast<std::uint32_t>(tokens);
}

std::size_t PeerRateLimiter::bucket_count() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace quorvel::tensor_chain::tcp

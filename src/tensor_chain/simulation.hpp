#pragma once

// A deterministic simulation for the transport's lines (the dials' places, the room line): a
// virtual clock the lines take their time from, a queue of events in virtual time, a seeded
// generator, and the seeds a test runs. A run is a function of its seed alone, so a failing seed
// prints itself and replays.
//
//   QUORVEL_SIM_SEED=1234        replays one seed
//   QUORVEL_SIM_SEEDS=100000     runs that many seeds
//   QUORVEL_SIM_FROM=5000000     the first of them (1 unless set; each run of the stress script
//                                starts where no other did)
//
// Nothing here waits on the real clock: a step takes the next event and moves the clock to it.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tensor_chain/tcp/internal/places.hpp"

namespace quorvel::tensor_chain::sim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Time that moves only when the simulation moves it. Starts well past the clock's epoch, so that
// "a while ago" is always a time the clock can say.
class VirtualClock {
 public:
  Clock::time_point now() const { return now_; }
  // The clock as the lines take it.
  tcp::internal::Now source() {
    return [this] { return now_; };
  }
  void advance_to(Clock::time_point t) {
    if (t > now_) now_ = t;
  }

 private:
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(24);
};

// Events in virtual time: the earliest first, and among events at one instant, the first queued.
class Events {
 public:
  explicit Events(VirtualClock& clock) : clock_(clock) {}

  void at(Clock::time_point when, std::function<void()> what) {
    queue_.push({std::max(when, clock_.now()), next_++, std::move(what)});
  }
  void after(Clock::duration delay, std::function<void()> what) {
    at(clock_.now() + delay, std::move(what));
  }
  // Runs the next event, the clock moved to it; false when none is left or the next is past
  // `until`.
  bool step(Clock::time_point until = Clock::time_point::max()) {
    if (queue_.empty() || queue_.top().when > until) return false;
    Event next = queue_.top();
    queue_.pop();
    clock_.advance_to(next.when);
    next.what();
    return true;
  }
  bool empty() const { return queue_.empty(); }
  // Whether the clock moves before the next event: what one instant does is done.
  bool instant_over() const { return queue_.empty() || queue_.top().when > clock_.now(); }

 private:
  struct Event {
    Clock::time_point when;
    std::uint64_t order;
    std::function<void()> what;
    bool operator>(const Event& other) const {
      return std::pair(when, order) > std::pair(other.when, other.order);
    }
  };
  VirtualClock& clock_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
  std::uint64_t next_ = 0;
};

// The seeds a simulation test runs: QUORVEL_SIM_SEED alone when set, else QUORVEL_SIM_SEEDS of
// them (`by_default` unless set) from QUORVEL_SIM_FROM (1 unless set).
inline std::vector<std::uint64_t> seeds(std::uint64_t by_default) {
  if (const char* one = std::getenv("QUORVEL_SIM_SEED")) return {std::strtoull(one, nullptr, 10)};
  std::uint64_t count = by_default;
  std::uint64_t from = 1;
  if (const char* many = std::getenv("QUORVEL_SIM_SEEDS")) count = std::strtoull(many, nullptr, 10);
  if (const char* first = std::getenv("QUORVEL_SIM_FROM")) from = std::strtoull(first, nullptr, 10);
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = from; s < from + count; ++s) out.push_back(s);
  return out;
}

// How a failing seed is replayed, for the failure's message.
inline std::string replay(std::uint64_t seed) {
  return "replay with QUORVEL_SIM_SEED=" + std::to_string(seed);
}

// A seeded generator with the draws the shapes use.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(engine_);
  }
  milliseconds ms(std::int64_t low, std::int64_t high) {
    return milliseconds(std::uniform_int_distribution<std::int64_t>(low, high)(engine_));
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[between(0, from.size() - 1)];
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace quorvel::tensor_chain::sim

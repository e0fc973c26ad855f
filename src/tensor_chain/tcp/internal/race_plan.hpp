#pragma once

// A dial's race at its name's addresses as decisions alone: which address it tries next and in
// which place, which of its attempts it gives up (to its next address, or to a dial that waits),
// and when it looks again. The dial's task (dial.cpp) carries the decisions out on sockets, and
// the places simulation in virtual time, so both run the same rules. Holds no socket; not
// thread-safe (a dial runs on its strand).
//
// The attempt at the next address starts kAttemptDelay after the last one began, or at once when
// one fails, while the earlier ones go on: beside them in a place the dial is given to race in,
// else in the place of the attempt due first, once that has had its delay without finishing its
// handshake. An address that took the connect and was passed over so is tried again after the
// others with twice the delay it had, so a peer slower to speak than the attempt delay is still
// reached. What the dial gives up to a waiting dial (places.hpp) goes first from its spare places,
// then from its attempts of least worth; an attempt given up so within its delay is tried again
// first on the dial's next turn, one that had its delay at a silent address after the others.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tensor_chain/tcp/internal/places.hpp"

namespace quorvel::tensor_chain::tcp::internal {

class RacePlan {
 public:
  // One attempt at one of the name's addresses.
  struct Attempt {
    Attempt(std::size_t at, DialPlace held, Clock::time_point start,
            std::chrono::milliseconds delay);

    // How much its dial would lose by giving it up for a waiting dial now: the dial gives up the
    // least worth first and keeps the most. Any attempt running has yet to finish its handshake
    // (the first to finish ends the race). One whose address has not answered its connect is
    // worth least once it has had the attempt delay (a silent address); one whose address took
    // the connect is worth most within the attempt delay, long enough for a near peer to finish
    // it, and past that it may be mute or a peer slow to speak, which only a dial behind its dial
    // may cut short (places.hpp). (The attempt delay, not its own delay, which may be longer: that
    // is the dial's to spend among its own addresses.)
    enum class Worth : std::uint8_t { Silent, Connecting, InHandshake, NearlyDone };
    Worth worth(Clock::time_point now) const {
      const bool delayed = now >= mute_at;
      if (!answered) return delayed ? Worth::Silent : Worth::Connecting;
      return delayed ? Worth::InHandshake : Worth::NearlyDone;
    }

    const std::size_t index;
    const Clock::time_point began;
    const Clock::time_point mute_at;
    // When it has had its own delay: its dial may then try another address in its place.
    const Clock::time_point due;
    // Its place until it ends; then it goes back to its dial for the next attempt, or to a
    // waiting dial when it was given up for one.
    std::optional<DialPlace> place;
    bool answered = false;  // its address took the connect
    // Given up, for its dial's next address or (`yielded`) for a waiting dial: it ends quietly.
    bool given_up = false;
    bool yielded = false;
  };
  using AttemptPtr = std::shared_ptr<Attempt>;

  // What the dial does now.
  struct Step {
    // Attempts to end at once (their sockets close); each ends through ended().
    std::vector<AttemptPtr> give_up;
    // An attempt to start, after those end; then the dial steps again at once.
    AttemptPtr start;
    // The transport's places are taken by connections and the dial has had none: it fails.
    bool full = false;
    // Every address was tried and every attempt has ended: the dial failed.
    bool done = false;
    // When to step again, unless an attempt ends or the dial is nudged before.
    Clock::time_point wake = Clock::time_point::max();
  };

  // A race at `addresses` addresses, with the place the dial holds as it begins (its lookup's, or
  // the one it asked for first).
  RacePlan(DialSeat& seat, Now now, std::size_t addresses, DialPlace first);

  Step step();
  // `attempt` could not even open its socket (no such family on this host): its place is spare.
  void open_failed(const AttemptPtr& attempt);
  // An attempt failed (not given up): the next one starts at once.
  void failed() { ++failed_; }
  // `attempt` ended; unless the race is `over`, its place, if it still holds one and was not
  // given up for a waiting dial, is spare for the next attempt.
  void ended(const AttemptPtr& attempt, bool over);
  // The race is over: every attempt still running but `kept` is given up, and the spare places
  // go. The attempts given up end through ended().
  std::vector<AttemptPtr> end(const Attempt* kept);

  const std::vector<AttemptPtr>& running() const { return running_; }
  // How many addresses were tried, the next one never tried.
  std::size_t tried() const { return next_; }

 private:
  // The attempts running that the dial has not given up, in the order it would give them up to
  // waiting dials: the least worth first, the newest first among equals; the last it keeps.
  std::vector<AttemptPtr> in_giving_order(Clock::time_point now) const;
  // What the dial could give up to waiting dials now: its spare places first, then its attempts
  // in giving order (`order`, in_giving_order's).
  DialPlaces::Givable can_give_up(std::span<const AttemptPtr> order, Clock::time_point now) const;
  // `index` had its attempt delay and is passed over: tried again after the others, with its
  // delay doubled.
  void pass_over(std::size_t index);
  bool untried() const { return !again_.empty() || next_ < addresses_ || !later_.empty(); }
  std::chrono::milliseconds delay_at(std::size_t index) const;
  // A place for the next attempt: a spare one, the first of a new turn when none runs (`full` when
  // the transport's places are taken), or one more to race in.
  std::optional<DialPlace> place_for_next(bool& full);

  DialSeat& seat_;
  const Now now_;
  const std::size_t addresses_;
  std::vector<AttemptPtr> running_;  // oldest first
  std::vector<DialPlace> spare_;     // places its attempts gave back, for the next ones
  // Failures that have not yet let the next attempt start: each lets one start at once.
  std::size_t failed_ = 0;
  std::deque<std::size_t> again_;  // given up for a waiting dial within their delay: first
  std::size_t next_ = 0;           // the first address never tried
  // Addresses passed over after they had their delay, tried again after the others (`passed_`
  // counts their times, and doubles their delay each time): silent ones given up for a waiting
  // dial, and ones that took the connect and were given up for the dial's next address.
  std::deque<std::size_t> later_;
  std::vector<unsigned> passed_;
  Clock::time_point next_at_;
};

}  // namespace quorvel::tensor_chain::tcp::internal

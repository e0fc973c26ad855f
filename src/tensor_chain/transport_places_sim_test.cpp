// The dials' places under a deterministic simulation: the real DialPlaces and each dial's real
// RacePlan, driven in virtual time by dials at live, silent, mute, slow-to-speak and refusing
// addresses, with name lookups that answer or never do, connections accepted and closed, at caps
// from 3 to 256. Every step is checked against what places.hpp promises; a failing seed names
// itself and replays (simulation.hpp).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor_chain/simulation.hpp"
#include "tensor_chain/tcp/internal/places.hpp"
#include "tensor_chain/tcp/internal/race_plan.hpp"

namespace quorvel::tensor_chain::tcp::internal {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// What is at an address a dial tries.
enum class Kind : std::uint8_t {
  Live,      // takes the connect and speaks at once
  Slow,      // takes the connect and speaks after a while
  Silent,    // drops what it is sent: the connect is never answered
  Mute,      // takes the connect and never speaks
  Refusing,  // refuses the connect
};

bool dead(Kind kind) { return kind == Kind::Silent || kind == Kind::Mute; }

struct Address {
  Kind kind = Kind::Live;
  milliseconds answer = 1ms;  // until the connect is answered (taken or refused)
  milliseconds speaks = 2ms;  // after that, until the handshake is done (Live and Slow)
};

// A lookup that never answers.
constexpr milliseconds kNever = milliseconds::max();

struct DialSpec {
  milliseconds begin{};
  std::vector<Address> addresses;
  bool reaches_peer = false;
  std::optional<milliseconds> lookup;  // none: the name is an address
  milliseconds lasts = kNever;         // how long its connection stays, once made
};

// A connection a peer dials in: it takes a place if one is free.
struct Accepted {
  milliseconds at{};
  milliseconds lasts{};
};

struct Shape {
  std::size_t max_connections = 3;
  std::size_t up = 0;                   // connections before the dials begin
  std::vector<milliseconds> up_closes;  // when some of those close
  std::vector<DialSpec> dials;
  std::vector<Accepted> accepted;
  milliseconds handshake_timeout = 10s;
};

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::Live:
      return "live";
    case Kind::Slow:
      return "slow";
    case Kind::Silent:
      return "silent";
    case Kind::Mute:
      return "mute";
    case Kind::Refusing:
      return "refusing";
  }
  return "?";
}

std::string describe(const Shape& shape) {
  std::string out = fmt::format("max_connections {}, {} up", shape.max_connections, shape.up);
  for (std::size_t i = 0; i < shape.dials.size(); ++i) {
    const DialSpec& d = shape.dials[i];
    out += fmt::format("\n  dial {} at {}ms{}{}:", i, d.begin.count(),
                       d.reaches_peer ? ", one more connection" : "",
                       d.lookup
                           ? (*d.lookup == kNever ? ", lookup never answers"
                                                  : fmt::format(", lookup {}ms", d.lookup->count()))
                           : "");
    for (const Address& a : d.addresses)
      out += fmt::format(" {}({}ms,{}ms)", name_of(a.kind), a.answer.count(), a.speaks.count());
  }
  return out;
}

enum class Ending : std::uint8_t { Pending, Connected, Full, TimedOut, Failed };

const char* name_of(Ending ending) {
  switch (ending) {
    case Ending::Pending:
      return "pending";
    case Ending::Connected:
      return "connected";
    case Ending::Full:
      return "pool exhausted";
    case Ending::TimedOut:
      return "timed out";
    case Ending::Failed:
      return "failed";
  }
  return "?";
}

// A transport's places in virtual time, its dials carried out as the dial's task carries out its
// plan, each step checked.
class World {
 public:
  explicit World(const Shape& shape)
      : shape_(shape),
        events_(clock_),
        places_(std::make_shared<DialPlaces>(shape.max_connections, open_, clock_.source())),
        start_(clock_.now()) {
    for (std::size_t i = 0; i < shape.up; ++i) {
      open_.fetch_add(1);
      up_.push_back(std::make_unique<Slot>(places_));
    }
  }

  struct Dial {
    std::size_t number = 0;
    DialSpec spec;
    Clock::time_point began{};
    Clock::time_point deadline{};
    std::unique_ptr<DialSeat> seat;
    enum class State : std::uint8_t { Placing, LookingUp, Racing, Settling, Ended } state{};
    std::optional<DialPlace> place;  // before the race
    std::optional<RacePlan> plan;
    std::uint64_t lookup_generation = 0;
    bool looked_up = false;
    std::uint64_t timer_generation = 0;
    bool wake_due = false;
    bool cut = false;
    std::optional<DialPlace> won_place;
    Ending ending = Ending::Pending;
    Clock::time_point ended{};
    std::size_t attempts = 0;
  };

  void run() {
    for (std::size_t i = 0; i < shape_.up_closes.size() && i < up_.size(); ++i)
      events_.after(shape_.up_closes[i], [this, i] { up_[i].reset(); });
    for (const Accepted& a : shape_.accepted) {
      events_.after(a.at, [this, a] {
        auto admitted = DialPlaces::admit(places_);
        if (!admitted) return;
        auto slot = std::make_shared<Slot>(std::move(*admitted));
        events_.after(a.lasts, [slot]() mutable { slot.reset(); });
      });
    }
    for (std::size_t i = 0; i < shape_.dials.size(); ++i) {
      auto dial = std::make_unique<Dial>();
      dial->number = i;
      dial->spec = shape_.dials[i];
      dials_.push_back(std::move(dial));
      events_.after(shape_.dials[i].begin, [this, i] { begin(*dials_[i]); });
    }
    // Promises hold once what an instant does is done: a place given up reaches the dial it goes
    // to at the same instant.
    while (events_.step())
      if (events_.instant_over()) check();
    for (const auto& dial : dials_) {
      if (dial->ending == Ending::Pending) fault(*dial, "never ended");
      // A dial ends by its deadline (a winner made in time settles after it, at once).
      if (dial->ended > dial->deadline) fault(*dial, "ended past its deadline");
    }
    const auto standing = places_->TEST_standing();
    if (standing.dial_places != 0 || !standing.seats.empty())
      faults_.push_back("a place or a seat outlived every dial");
    if (standing.open != connections_.size() + live_up())
      faults_.push_back(fmt::format("{} places taken for {} connections", standing.open,
                                    connections_.size() + live_up()));
  }

  const std::vector<std::string>& faults() const { return faults_; }
  const Dial& dial(std::size_t i) const { return *dials_[i]; }
  std::size_t dials() const { return dials_.size(); }
  milliseconds since_start(Clock::time_point t) const {
    return std::chrono::duration_cast<milliseconds>(t - start_);
  }

 private:
  std::size_t live_up() const {
    return static_cast<std::size_t>(
        std::count_if(up_.begin(), up_.end(), [](const auto& slot) { return slot != nullptr; }));
  }

  void fault(const Dial& dial, const std::string& what) {
    faults_.push_back(fmt::format("at {}ms, dial {} ({}): {}", since_start(clock_.now()).count(),
                                  dial.number, name_of(dial.ending), what));
  }

  void begin(Dial& dial) {
    dial.began = clock_.now();
    dial.deadline = dial.began + shape_.handshake_timeout;
    dial.seat =
        std::make_unique<DialSeat>(places_, [this, &dial] { nudge(dial); }, dial.spec.reaches_peer);
    by_seat_[dial.seat->TEST_id()] = &dial;
    events_.at(dial.deadline, [this, &dial] { cut(dial); });
    wake(dial);
  }

  // A nudge posts a wake to the dial, as it posts to the dial's strand.
  void nudge(Dial& dial) {
    if (dial.wake_due) return;
    dial.wake_due = true;
    events_.after(0ms, [this, &dial] {
      dial.wake_due = false;
      wake(dial);
    });
  }

  void set_timer(Dial& dial, Clock::time_point at) {
    const std::uint64_t generation = ++dial.timer_generation;
    if (at == Clock::time_point::max()) return;
    events_.at(at, [this, &dial, generation] {
      if (dial.timer_generation == generation) wake(dial);
    });
  }

  void wake(Dial& dial) {
    using State = Dial::State;
    while (dial.state != State::Ended && dial.state != State::Settling && !dial.cut) {
      if (dial.state == State::Placing) {
        auto got = dial.seat->first();
        if (!got) {
          if (got.error() == DialPlaces::NoPlace::Full) return failed_full(dial);
          return set_timer(dial, dial.deadline);
        }
        dial.place.emplace(std::move(*got));
        if (dial.spec.lookup) {
          dial.state = State::LookingUp;
          const std::uint64_t generation = ++dial.lookup_generation;
          if (*dial.spec.lookup != kNever) {
            events_.after(*dial.spec.lookup, [this, &dial, generation] {
              if (dial.lookup_generation != generation || dial.state != State::LookingUp) return;
              dial.looked_up = true;
              wake(dial);
            });
          }
        } else {
          begin_race(dial);
        }
      } else if (dial.state == State::LookingUp) {
        if (dial.looked_up) {
          begin_race(dial);
          continue;
        }
        const auto owed = dial.seat->owed({.last = DialPlaces::Givable::Last::ToBehind});
        if (owed.give == 0) return set_timer(dial, std::min(dial.deadline, owed.recheck));
        // Its lookup's place goes to a dial behind it; the lookup starts again on its next turn.
        ++dial.lookup_generation;
        dial.place.reset();
        dial.state = State::Placing;
      } else {
        RacePlan::Step step = dial.plan->step();
        for (const auto& attempt : step.give_up) end_attempt(dial, attempt);
        if (step.full) return failed_full(dial);
        if (step.done) return end(dial, Ending::Failed);
        if (!step.start) return set_timer(dial, step.wake);
        start_attempt(dial, step.start);
      }
    }
  }

  void begin_race(Dial& dial) {
    dial.state = Dial::State::Racing;
    dial.plan.emplace(*dial.seat, clock_.source(), dial.spec.addresses.size(),
                      std::move(*dial.place));
    dial.place.reset();
  }

  // An attempt at its address: what the address does, in virtual time. Whatever ends it goes
  // through ended(), a moment after, as a socket's end reaches the dial's strand.
  void start_attempt(Dial& dial, const RacePlan::AttemptPtr& attempt) {
    ++dial.attempts;
    const Address address = dial.spec.addresses[attempt->index];
    const auto live = [&dial, attempt] { return !attempt->given_up && !dial.cut; };
    if (address.kind == Kind::Silent) return;
    events_.after(address.answer, [this, &dial, attempt, address, live] {
      if (!live() || dial.state != Dial::State::Racing || !dial.plan) return;
      if (address.kind == Kind::Refusing) {
        dial.plan->failed();
        return ended(dial, attempt);
      }
      attempt->answered = true;
      wake(dial);  // its worth changed
      if (address.kind == Kind::Mute) return;
      events_.after(address.speaks, [this, &dial, attempt, live] {
        if (!live() || dial.state != Dial::State::Racing) return;
        won(dial, attempt);
      });
    });
  }

  void end_attempt(Dial& dial, const RacePlan::AttemptPtr& attempt) {
    events_.after(0ms, [this, &dial, attempt] { ended(dial, attempt); });
  }

  void ended(Dial& dial, const RacePlan::AttemptPtr& attempt) {
    if (!dial.plan) return;
    const auto& running = dial.plan->running();
    if (std::find(running.begin(), running.end(), attempt) == running.end()) return;
    dial.plan->ended(attempt, dial.state != Dial::State::Racing || dial.cut);
    if (dial.state == Dial::State::Settling || dial.cut) {
      if (dial.plan->running().empty()) settle(dial);
      return;
    }
    wake(dial);
  }

  void won(Dial& dial, const RacePlan::AttemptPtr& attempt) {
    dial.won_place.emplace(std::move(*attempt->place));
    attempt->place.reset();
    dial.state = Dial::State::Settling;
    dial.plan->ended(attempt, true);
    for (const auto& other : dial.plan->end(nullptr)) end_attempt(dial, other);
    if (dial.plan->running().empty()) settle(dial);
  }

  // The race is over: once every attempt has ended, the winner's place becomes its connection's.
  void settle(Dial& dial) {
    if (dial.won_place) {
      auto slot = std::make_shared<Slot>(std::move(*dial.won_place).settle());
      dial.won_place.reset();
      connections_.push_back(slot);
      if (dial.spec.lasts != kNever) {
        events_.after(dial.spec.lasts, [this, slot] { std::erase(connections_, slot); });
      }
      return end(dial, Ending::Connected);
    }
    end(dial, Ending::TimedOut);
  }

  void cut(Dial& dial) {
    if (dial.state == Dial::State::Ended || dial.state == Dial::State::Settling) return;
    dial.cut = true;
    ++dial.timer_generation;
    ++dial.lookup_generation;
    if (dial.state != Dial::State::Racing) return end(dial, Ending::TimedOut);
    for (const auto& attempt : dial.plan->end(nullptr)) end_attempt(dial, attempt);
    if (dial.plan->running().empty()) end(dial, Ending::TimedOut);
  }

  void failed_full(Dial& dial) {
    // Only connections hold every place when a dial is failed for the cap.
    const auto standing = places_->TEST_standing();
    if (standing.open - standing.dial_places < shape_.max_connections) {
      fault(dial, fmt::format("failed for the cap while dials hold {} of {} places taken",
                              standing.dial_places, standing.open));
    }
    end(dial, Ending::Full);
  }

  void end(Dial& dial, Ending ending) {
    dial.ending = ending;
    dial.ended = clock_.now();
    dial.state = Dial::State::Ended;
    ++dial.timer_generation;
    ++dial.lookup_generation;
    // As the dial's task ends: its race's places go, then its seat.
    dial.plan.reset();
    dial.place.reset();
    dial.seat.reset();
  }

  // What places.hpp promises, after every step.
  void check() {
    const auto standing = places_->TEST_standing();
    const auto now = clock_.now();
    if (standing.open > shape_.max_connections) {
      faults_.push_back(fmt::format("at {}ms, {} places taken of {}", since_start(now).count(),
                                    standing.open, shape_.max_connections));
    }
    if (standing.dial_places > standing.share) {
      faults_.push_back(fmt::format("at {}ms, dials hold {} places past their share of {}",
                                    since_start(now).count(), standing.dial_places,
                                    standing.share));
    }
    const bool waits = std::any_of(standing.seats.begin(), standing.seats.end(),
                                   [](const auto& seat) { return seat.waiting; });
    if (waits && standing.dial_places < standing.share && standing.open < shape_.max_connections) {
      faults_.push_back(
          fmt::format("at {}ms, a dial waits while a place is free", since_start(now).count()));
    }
    check_turns(standing, now);
  }

  // The dial first in line, by the order places.hpp states: where the place is the transport's
  // last, a dial to a peer it does not reach before one for one more connection; the fewest turns
  // first; beside a place that stays free the newest first, else the dials that began an attempt
  // delay after the others first, and among those that began together the first.
  static const DialPlaces::TEST_Seat* first_in_line(const DialPlaces::TEST_Standing& standing,
                                                    bool last) {
    const DialPlaces::TEST_Seat* first = nullptr;
    const auto before = [last](const DialPlaces::TEST_Seat& a, const DialPlaces::TEST_Seat& b) {
      if (last && a.reaches_peer != b.reaches_peer) return b.reaches_peer;
      if (a.turns != b.turns) return a.turns < b.turns;
      if (!last) return a.id > b.id;
      if (a.together != b.together) return a.together > b.together;
      return a.id < b.id;
    };
    for (const auto& seat : standing.seats)
      if (seat.waiting && (!first || before(seat, *first))) first = &seat;
    return first;
  }

  // A dial at dead addresses keeps no place from the dial first in line once its turn is over,
  // where that dial has had fewer turns (or, at a silent address, as many), and once it has had a
  // whole turn where that dial is one it went before in line: an attempt whose address never
  // answered goes so to any dial; a lookup, or an attempt whose address took the connect and never
  // spoke, where the place is the transport's last only to one for a peer not reached (a peer slow
  // to speak cannot be told from a mute address). Its turn is over a turn after it began (an
  // attempt delay where the place is the last and the dial first in line has had no turn), or an
  // attempt delay after its last attempt began, whichever is later.
  void check_turns(const DialPlaces::TEST_Standing& standing, Clock::time_point now) {
    const bool last = standing.open - standing.dial_places + 1 >= shape_.max_connections;
    const DialPlaces::TEST_Seat* first = first_in_line(standing, last);
    if (!first) return;
    for (const auto& holder : standing.seats) {
      if (holder.held == 0 || holder.owed >= holder.held) continue;
      const Dial& dial = *by_seat_.at(holder.id);
      bool answered = dial.state == Dial::State::LookingUp;
      Clock::time_point over = holder.turn_began + (last && first->turns == 0 ? kShortTurn : kTurn);
      if (dial.state == Dial::State::Racing) {
        bool dead_only = true;
        bool keeps = false;
        for (const auto& attempt : dial.plan->running()) {
          if (attempt->given_up) continue;
          keeps = true;
          over = std::max(over, attempt->mute_at);
          answered = answered || attempt->answered;
          dead_only = dead_only && dead(dial.spec.addresses[attempt->index].kind);
        }
        // What it gives up is on its way back.
        if (!dead_only || !keeps) continue;
      } else if (dial.state != Dial::State::LookingUp || dial.spec.lookup != kNever) {
        continue;
      }
      if (answered ? first->turns >= holder.turns || (last && first->reaches_peer)
                   : first->turns > holder.turns) {
        continue;
      }
      auto due = std::max(over, first->waiting_since);
      // One it went before in line: one that began an attempt delay or more before it and waited
      // as it was handed its place.
      if (first->together < holder.together && first->line_at < holder.turn_at)
        due = std::max(due, holder.turn_began + tcp::internal::kKeepAgainstPassed);
      if (now <= due + 1ms) continue;
      std::string seats;
      for (const auto& seat : standing.seats) {
        seats += fmt::format("\n    dial {}: turns {}, holds {}, owes {}, {}, group {}",
                             by_seat_.at(seat.id)->number, seat.turns, seat.held, seat.owed,
                             seat.waiting ? "waits" : "waits not", seat.together);
      }
      fault(dial, fmt::format("keeps a place {}ms past its turn from dial {}, first in line; {} "
                              "of {} places taken, dials' {}{}",
                              std::chrono::duration_cast<milliseconds>(now - due).count(),
                              by_seat_.at(first->id)->number, standing.open, shape_.max_connections,
                              standing.dial_places, seats));
      return;
    }
  }

  const Shape shape_;
  sim::VirtualClock clock_;
  sim::Events events_;
  std::atomic<std::size_t> open_{0};
  std::shared_ptr<DialPlaces> places_;
  const Clock::time_point start_;
  std::vector<std::unique_ptr<Slot>> up_;
  std::vector<std::shared_ptr<Slot>> connections_;
  std::vector<std::unique_ptr<Dial>> dials_;
  std::map<std::uint64_t, Dial*> by_seat_;
  std::vector<std::string> faults_;
};

Shape shape_of(std::size_t max_connections, std::size_t up) {
  Shape shape;
  shape.max_connections = max_connections;
  shape.up = up;
  return shape;
}

DialSpec dial_at(milliseconds begin, std::vector<Address> addresses, bool reaches_peer = false) {
  DialSpec dial;
  dial.begin = begin;
  dial.addresses = std::move(addresses);
  dial.reaches_peer = reaches_peer;
  return dial;
}

Address live_at() { return {Kind::Live, 1ms, 2ms}; }
Address silent_at() { return {Kind::Silent, 0ms, 0ms}; }
Address mute_at() { return {Kind::Mute, 1ms, 0ms}; }

// The shapes the transport's tests and its users met, run in virtual time: a live dial begun
// beside a burst of dials at dead addresses, in either order, where the dials' place is the
// node's last (three places, two connections up) and where it is not (four places); a dial to a
// new peer while a dial at a mute address holds the only place left; and the shapes of dials at
// dead names settled before a live one begins, or one whose peer is slow to speak.
TEST(DialPlacesSimulation, LiveDialsBesideDialsAtDeadAddresses) {
  struct Case {
    const char* why;
    std::size_t max_connections;
    std::size_t up;
    std::size_t dead_dials;
    Address dead;
    milliseconds live_begins;  // after the first dead dial
    bool live_first;           // the live dial begins before the dead ones
    milliseconds within;       // the live dial connects by then
    Address live = live_at();
  };
  const std::vector<Case> cases = {
      {"last place, 20 silent, live last in the burst", 3, 2, 20, silent_at(), 10ms, false, 6s},
      {"last place, 20 mute, live last in the burst", 3, 2, 20, mute_at(), 10ms, false, 6s},
      {"last place, 20 silent, live first in the burst", 3, 2, 20, silent_at(), 0ms, true, 6s},
      {"last place, 20 mute, live first in the burst", 3, 2, 20, mute_at(), 0ms, true, 6s},
      {"four places, 20 silent, live last in the burst", 4, 2, 20, silent_at(), 10ms, false,
       1500ms},
      {"four places, 20 mute, live last in the burst", 4, 2, 20, mute_at(), 10ms, false, 1500ms},
      {"four places, one mute holds the place left", 4, 3, 1, mute_at(), 10ms, false, 1500ms},
      {"last place, 20 silent settled, live after", 3, 2, 20, silent_at(), 2s, false, 1500ms},
      {"last place, 20 mute settled, live after", 3, 2, 20, mute_at(), 2s, false, 1500ms},
      {"24 places, 20 mute settled, live after", 24, 0, 20, mute_at(), 2s, false, 1500ms},
      {"200 places, 20 silent, live last", 200, 0, 20, silent_at(), 10ms, false, 1500ms},
      {"last place, 20 silent settled, a peer that speaks after 300ms",
       3,
       2,
       20,
       silent_at(),
       2s,
       false,
       1s,
       {Kind::Slow, 1ms, 300ms}},
      {"last place, 20 mute settled, a peer that speaks after 300ms",
       3,
       2,
       20,
       mute_at(),
       2s,
       false,
       1s,
       {Kind::Slow, 1ms, 300ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Shape shape = shape_of(c.max_connections, c.up);
    const milliseconds dead_begin = c.live_first ? 1ms : 0ms;
    for (std::size_t i = 0; i < c.dead_dials; ++i)
      shape.dials.push_back(dial_at(dead_begin + milliseconds(i / 4), {c.dead, c.dead}));
    shape.dials.push_back(dial_at(c.live_first ? 0ms : c.live_begins, {c.live}));
    World world(shape);
    world.run();
    for (const auto& fault : world.faults()) ADD_FAILURE() << fault;
    const auto& live = world.dial(world.dials() - 1);
    EXPECT_EQ(live.ending, Ending::Connected) << name_of(live.ending);
    EXPECT_LE(live.ended - live.began, c.within)
        << world.since_start(live.ended).count() - world.since_start(live.began).count() << "ms";
  }
}

// A name whose first address is dead and whose second is live, dialled after dials at dead
// names have begun, is reached within a turn and an attempt delay, whatever the cap and whether
// the dials' place is the node's last; a dial begun later to a peer the node reaches fails for
// the cap once that connection takes the last place.
TEST(DialPlacesSimulation, ANameWhoseFirstAddressIsDeadIsReached) {
  struct Case {
    const char* why;
    std::size_t max_connections;
    std::size_t up;
    std::size_t dead_dials;
    std::size_t dead_addresses;
  };
  const std::vector<Case> cases = {
      {"one dial at 40 silent addresses, the last place", 3, 2, 1, 40},
      {"20 dials at dead names, the last place", 3, 2, 20, 2},
      {"20 dials at dead names, three places", 3, 0, 20, 2},
      {"20 dials at dead names, 24 places", 24, 0, 20, 2},
      {"20 dials at dead names, 200 places", 200, 0, 20, 2},
  };
  for (const Case& c : cases) {
    for (const Address dead : {silent_at(), mute_at()}) {
      for (const Address first : {silent_at(), mute_at()}) {
        SCOPED_TRACE(fmt::format("{}: {} dials, first address {}", c.why, name_of(dead.kind),
                                 name_of(first.kind)));
        Shape shape = shape_of(c.max_connections, c.up);
        for (std::size_t i = 0; i < c.dead_dials; ++i)
          shape.dials.push_back(
              dial_at(milliseconds(i), std::vector<Address>(c.dead_addresses, dead)));
        shape.dials.push_back(dial_at(2s, {first, live_at()}));
        shape.dials.push_back(dial_at(5s, {live_at()}, true));
        World world(shape);
        world.run();
        for (const auto& fault : world.faults()) ADD_FAILURE() << fault;
        const auto& named = world.dial(c.dead_dials);
        EXPECT_EQ(named.ending, Ending::Connected) << name_of(named.ending);
        EXPECT_LE(named.ended - named.began, kTurn + kAttemptDelay);
        if (c.up + 1 == c.max_connections) {
          EXPECT_EQ(world.dial(c.dead_dials + 1).ending, Ending::Full);
        }
      }
    }
  }
}

// A peer slow to speak keeps its place at the node's last place against a later dial for one more
// connection to a peer reached (which fails for the cap once the slow one connects), and gives it
// up once its turn is over to a later dial to a peer not reached.
TEST(DialPlacesSimulation, APeerSlowToSpeakAtTheLastPlace) {
  const Address slow{Kind::Slow, 1ms, 1500ms};
  {
    Shape shape = shape_of(3, 2);
    shape.dials.push_back(dial_at(0ms, {slow}));
    shape.dials.push_back(dial_at(100ms, {live_at()}, true));
    World world(shape);
    world.run();
    for (const auto& fault : world.faults()) ADD_FAILURE() << fault;
    EXPECT_EQ(world.dial(0).ending, Ending::Connected);
    EXPECT_EQ(world.dial(0).attempts, 1u);
    EXPECT_EQ(world.dial(1).ending, Ending::Full);
  }
  {
    Shape shape = shape_of(3, 2);
    shape.up_closes = {4s};
    shape.dials.push_back(dial_at(0ms, {slow}));
    shape.dials.push_back(dial_at(100ms, {live_at()}));
    World world(shape);
    world.run();
    for (const auto& fault : world.faults()) ADD_FAILURE() << fault;
    EXPECT_EQ(world.dial(1).ending, Ending::Connected);
    EXPECT_LE(world.dial(1).ended - world.dial(1).began, 1s);
    // The slow dial gave way and has its next turn as a connection closes.
    EXPECT_EQ(world.dial(0).ending, Ending::Connected);
    EXPECT_EQ(world.dial(0).attempts, 2u);
  }
}

// Random shapes: caps from 3 to 256, connections up, accepted and closed, dials begun at random
// times (often in bursts) at live, slow, silent, mute and refusing addresses, some behind lookups
// that answer late or never, for one more connection or not. Every step keeps the caps, leaves
// no place idle while a dial waits, and fails a dial for the cap only when connections hold every
// place; every dial ends by its deadline, and nothing outlives the dials.
Shape random_shape(sim::Random& random) {
  Shape shape;
  const std::vector<std::size_t> caps = {3, 3, 3, 4, 4, 5, 6, 8, 12, 24, 64, 200, 256};
  shape.max_connections = random.pick(caps);
  shape.up = random.between(0, shape.max_connections - 1);
  for (std::size_t i = 0, closes = random.between(0, shape.up); i < closes; ++i)
    shape.up_closes.push_back(random.ms(0, 12'000));
  const std::size_t dials = random.between(1, random.chance(0.2) ? 60 : 24);
  std::int64_t burst_at = 0;
  for (std::size_t i = 0; i < dials; ++i) {
    DialSpec dial;
    if (random.chance(0.3)) burst_at = random.ms(0, 8'000).count();
    dial.begin = milliseconds(burst_at) + random.ms(0, random.chance(0.5) ? 20 : 600);
    const std::size_t addresses = random.between(1, 3);
    for (std::size_t a = 0; a < addresses; ++a) {
      Address address;
      address.kind = static_cast<Kind>(random.between(0, 4));
      address.answer = random.ms(0, 40);
      address.speaks = address.kind == Kind::Slow ? random.ms(260, 4'000) : random.ms(0, 30);
      dial.addresses.push_back(address);
    }
    dial.reaches_peer = random.chance(0.25);
    if (random.chance(0.15)) dial.lookup = random.chance(0.3) ? kNever : random.ms(0, 400);
    if (random.chance(0.3)) dial.lasts = random.ms(0, 6'000);
    shape.dials.push_back(std::move(dial));
  }
  for (std::size_t i = 0, accepted = random.between(0, 6); i < accepted; ++i)
    shape.accepted.push_back({random.ms(0, 10'000), random.ms(0, 5'000)});
  return shape;
}

TEST(DialPlacesSimulation, RandomShapesKeepThePromises) {
  for (const std::uint64_t seed : sim::seeds(2'000)) {
    sim::Random random(seed);
    const Shape shape = random_shape(random);
    World world(shape);
    world.run();
    if (!world.faults().empty()) {
      std::string all;
      for (const auto& fault : world.faults()) all += "\n" + fault;
      FAIL() << "seed " << seed << " (" << sim::replay(seed) << "), " << describe(shape) << all;
    }
  }
}

}  // namespace
}  // namespace quorvel::tensor_chain::tcp::internal

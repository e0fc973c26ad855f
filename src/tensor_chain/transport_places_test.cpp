// The dials' places where the transport's are short, without sockets: who in line has the place
// that comes free, and to whom a dial gives up the place it keeps once its turn is over. Where
// the place is the transport's last, whoever has it may take it for good with its connection, so
// the order decides which dials connect and which fail for the cap.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor_chain/simulation.hpp"
#include "tensor_chain/tcp/internal/places.hpp"

namespace quorvel::tensor_chain::tcp::internal {
namespace {

using Last = DialPlaces::Givable::Last;
using namespace std::chrono_literals;

// A transport's places with `connections` of `max_connections` taken by connections, and dials
// that take, keep and give up places of the dials' share as a dial's task does, in virtual time.
class Places {
 public:
  Places(std::size_t max_connections, std::size_t connections)
      : open_(connections),
        places_(std::make_shared<DialPlaces>(max_connections, open_, clock_.source())) {}

  struct Dial {
    std::unique_ptr<DialSeat> seat;
    std::optional<DialPlace> place;
    int nudged = 0;
  };

  // A dial begins, for one more connection to its peer when `reaches_peer`, and asks for a place:
  // whether it has one.
  Dial& begin(bool reaches_peer = false) {
    auto dial = std::make_unique<Dial>();
    Dial& begun = *dial;
    begun.seat = std::make_unique<DialSeat>(
        std::shared_ptr<DialPlaces>(places_), [&begun] { ++begun.nudged; }, reaches_peer);
    dials_.push_back(std::move(dial));
    ask(begun);
    return begun;
  }
  // `dial` asks for a place again, as it does when nudged; why it has none, if it has none.
  std::optional<DialPlaces::NoPlace> ask(Dial& dial) {
    auto got = dial.seat->first();
    if (!got) return got.error();
    dial.place.emplace(std::move(*got));
    return std::nullopt;
  }
  // The place of `dial` goes: its attempt ended, or was given up.
  static void drop(Dial& dial) { dial.place.reset(); }
  // The place of `dial` becomes its connection's.
  void connect(Dial& dial) {
    connections_.push_back(std::move(*dial.place).settle());
    dial.place.reset();
  }
  std::size_t open() const { return open_.load(); }
  void wait(Clock::duration d) { clock_.advance_to(clock_.now() + d); }
  Clock::time_point now() const { return clock_.now(); }

 private:
  sim::VirtualClock clock_;
  std::atomic<std::size_t> open_;
  std::shared_ptr<DialPlaces> places_;
  std::vector<Slot> connections_;
  std::vector<std::unique_ptr<Dial>> dials_;  // first to go: seats leave before the places do
};

// The place that comes free goes to the dial first in line. Where it is the transport's last
// (three places, two connections, so the dials' one place is the last), two dials that wait for
// it to the same kind of peer, begun within an attempt delay, have it in the order they began,
// and the later fails for the cap once the earlier one's connection has taken it; a dial to a
// peer the transport does not reach goes before one for one more connection to a peer it
// reaches, and a dial that has just begun before one begun an attempt delay or more before it (at
// a dead address perhaps, behind others). Beside a place that stays free the newest goes first:
// nobody is failed for the cap whoever connects.
TEST(DialPlacesLine, ThePlaceThatComesFreeGoesToTheDialFirstInLine) {
  struct Case {
    const char* why;
    std::size_t connections;  // of three places
    // Whether the earlier and the later dial are for one more connection to a peer reached.
    bool earlier_reaches;
    bool later_reaches;
    bool earlier_long_before;  // the earlier began an attempt delay before the later
    bool earlier_has_it;
  };
  const std::vector<Case> cases = {
      {"the last place, two dials to peers not reached", 2, false, false, false, true},
      {"the last place, two dials for one more connection", 2, true, true, false, true},
      {"the last place, the later to a peer not reached", 2, true, false, false, false},
      {"a place beside which one is free, one kind", 1, false, false, false, false},
      {"the last place, the earlier an attempt delay before", 2, false, false, true, false},
      {"a place beside which one is free, the earlier an attempt delay before", 1, false, false,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Places places(3, c.connections);
    Places::Dial& holder = places.begin();
    ASSERT_TRUE(holder.place);
    Places::Dial& earlier = places.begin(c.earlier_reaches);
    ASSERT_FALSE(earlier.place);
    if (c.earlier_long_before) places.wait(kAttemptDelay);
    Places::Dial& later = places.begin(c.later_reaches);
    ASSERT_FALSE(later.place);
    Places::drop(holder);
    Places::Dial& first = c.earlier_has_it ? earlier : later;
    Places::Dial& second = c.earlier_has_it ? later : earlier;
    EXPECT_EQ(first.nudged, 1);
    ASSERT_FALSE(places.ask(first)) << "the place went to the other dial";
    EXPECT_EQ(places.ask(second), DialPlaces::NoPlace::Wait);
    places.connect(first);
    if (c.connections == 2) {
      // Its connection took the transport's last place: the other dial, which has had none, is
      // told so at once.
      EXPECT_EQ(places.open(), 3u);
      EXPECT_EQ(places.ask(second), DialPlaces::NoPlace::Full);
    } else {
      EXPECT_FALSE(places.ask(second));
    }
  }
}

// Whom a dial gives the place it keeps to once its turn is over, by what holds it: an attempt
// whose address has not answered its connect (or a lookup) goes to any dial that has had no more
// turns, whether or not the transport has a place free; an attempt in its handshake goes to a
// dial that has had fewer turns, but where the place is the transport's last only to a dial to a
// peer the transport does not reach (a peer slow to speak keeps its place against one more
// connection to a peer reached); an attempt within its attempt delay is kept. Three places, and
// one or two connections: the dials' one place, the last or not.
TEST(DialPlacesLine, ADialGivesThePlaceItKeepsByWhatHoldsIt) {
  struct Case {
    const char* why;
    std::size_t connections;
    Last kept;
    bool waiting_reaches;  // the dial that waits is for one more connection to a peer reached
    bool gives;
  };
  const std::vector<Case> cases = {
      {"a silent address, the last place, a peer not reached", 2, Last::ToAny, false, true},
      {"a silent address, the last place, one more connection", 2, Last::ToAny, true, true},
      {"a silent address, a place free", 1, Last::ToAny, true, true},
      {"a handshake, the last place, a peer not reached", 2, Last::ToBehind, false, true},
      {"a handshake, the last place, one more connection", 2, Last::ToBehind, true, false},
      {"a handshake, a place free, one more connection", 1, Last::ToBehind, true, true},
      {"an attempt within its attempt delay, the last place", 2, Last::Keep, false, false},
  };
  struct Running {
    std::unique_ptr<Places> places;
    Places::Dial* holder;
    Places::Dial* waiting;
  };
  std::vector<Running> running;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto places = std::make_unique<Places>(3, c.connections);
    Places::Dial& holder = places->begin();
    ASSERT_TRUE(holder.place);
    const auto turns_end = places->now() + kTurn;
    Places::Dial& waiting = places->begin(c.waiting_reaches);
    ASSERT_FALSE(waiting.place);
    // Within its turn it keeps its place, and asks again as the turn ends if it may give it then.
    const auto owed = holder.seat->owed({.last = c.kept});
    EXPECT_EQ(owed.give, 0u);
    if (c.gives) {
      EXPECT_LE(owed.recheck, turns_end);
    }
    running.push_back({std::move(places), &holder, &waiting});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    Running& r = running[i];
    r.places->wait(kTurn);
    const auto owed = r.holder->seat->owed({.last = c.kept});
    EXPECT_EQ(owed.give, c.gives ? 1u : 0u);
    if (owed.give == 0) continue;
    Places::drop(*r.holder);
    EXPECT_FALSE(r.places->ask(*r.waiting)) << "the place given up went elsewhere";
  }
}

// A dial keeps the place it holds against a dial it went before in line (one begun an attempt
// delay or more before it, at a dead address perhaps, behind others, that waited as it had the
// place) for two turns (kKeepAgainstPassed), whatever holds it: were it to give way sooner, a
// lookup, a connect or a handshake held up a while (a second address's, begun an attempt delay into
// the turn) would cost it a whole round of the dials it went before, and were it
// to keep its place longer, a dead address would keep out a dial that waited before it. A dial
// that begins later has the place once the turn is over, and where the place is the transport's
// last and that dial has had no turn, once an attempt delay is: there dials that began together go
// in the order they began, a turn each.
TEST(DialPlacesLine, ADialKeepsItsPlaceFromADialItWentBeforeInLineForTwoTurns) {
  struct Case {
    const char* why;
    std::size_t connections;
    Last kept;
    bool later;  // a dial begins as the holder has the place
    std::chrono::milliseconds
        goes_after;  // to the later dial if there is one, else to the one left
  };
  const std::vector<Case> cases = {
      {"a silent address, a place free", 1, Last::ToAny, false, kKeepAgainstPassed},
      {"a silent address, the last place", 2, Last::ToAny, false, kKeepAgainstPassed},
      {"a handshake, a place free", 1, Last::ToBehind, false, kKeepAgainstPassed},
      {"a handshake, the last place", 2, Last::ToBehind, false, kKeepAgainstPassed},
      {"a handshake, a place free, a later dial", 1, Last::ToBehind, true, kTurn},
      {"a handshake, the last place, a later dial", 2, Last::ToBehind, true, kShortTurn},
      {"a silent address, the last place, a later dial", 2, Last::ToAny, true, kShortTurn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Places places(3, c.connections);
    Places::Dial& first = places.begin();
    Places::Dial& left = places.begin();
    ASSERT_FALSE(left.place);
    places.wait(kAttemptDelay);
    // A dial that has just begun has the place next, before `left`.
    Places::Dial& holder = places.begin();
    Places::drop(first);
    ASSERT_FALSE(places.ask(holder));
    ASSERT_FALSE(left.place);
    Places::Dial* later = c.later ? &places.begin() : nullptr;
    if (c.goes_after > kShortTurn) {
      places.wait(kShortTurn);
      EXPECT_EQ(holder.seat->owed({.last = c.kept}).give, 0u) << "the place went within its turn";
    }
    places.wait(c.goes_after - (c.goes_after > kShortTurn ? kShortTurn : 0ms));
    ASSERT_EQ(holder.seat->owed({.last = c.kept}).give, 1u);
    Places::drop(holder);
    Places::Dial& next = later ? *later : left;
    EXPECT_FALSE(places.ask(next)) << "the place given up went elsewhere";
    if (later) {
      EXPECT_EQ(places.ask(left), DialPlaces::NoPlace::Wait);
    }
  }
}

}  // namespace
}  // namespace quorvel::tensor_chain::tcp::internal

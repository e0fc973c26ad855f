#pragma once

// A transport's places under its connection cap (max_connections), and how the dials in progress
// share theirs. The rules, each checked on every step of a simulation of random shapes
// (transport_places_sim_test.cpp):
//
// - Caps. Every verified connection, accepted or dialled, holds one place (a Slot), and so does
//   every socket of a dial in progress (its host name lookup's, then each attempt's at one of the
//   name's addresses). The dials together hold at most half of the places (at least one), so a
//   peer's dial in always finds a place that no dial of this node took.
// - No place idles. A dial that finds the dials' places taken waits in line, and a place that
//   comes free goes at once to the dial first in line.
// - The line. Where the place is the transport's last (its connections hold all the others, so
//   that the dial that has it may take it for good and leave the others none): a dial to a peer
//   the transport does not reach before one for one more connection to a peer it reaches; then
//   the fewest turns; then dials that began an attempt delay or more after the others, which may
//   wait at dead addresses, before those; and among dials that began together, the first, so that
//   none is failed for the cap by one that began after it. Beside a place that stays free nobody
//   is failed for the cap whoever connects: the fewest turns, then the newest first, so that a
//   dial that has just begun goes before any number of dials that may wait at dead addresses.
// - The cap. A dial that has had no place fails for the cap (PoolExhausted) only when connections
//   hold every place; while dials hold some, it waits for one within its deadline.
// - Turns. A dial gives the places it races in beside the one it keeps to dials in line at once,
//   and the one it keeps once its turn is over to the dial first in line, by what holds it: an
//   attempt whose address has not answered its connect (a silent address) to a dial that has had
//   no more turns; a lookup, or an attempt whose address took the connect and has not finished
//   its handshake (a mute address, or a peer slow to speak), to a dial that has had fewer turns,
//   and where the place is the last only to one for a peer not reached (a peer slow to speak
//   keeps its place against one more connection to a peer reached); never an attempt within its
//   attempt delay, nor one that finished its handshake, which has won. A turn is kTurn from its
//   start, or an attempt delay from its latest attempt's, whichever is later; where the place is
//   the last and the dial first in line has had no turn, kShortTurn (an attempt delay) from its
//   start. To a dial it went before in line (one that began an attempt delay or more before it,
//   and waited as it had the place) it gives way only once it has had two turns
//   (kKeepAgainstPassed): a lookup or a handshake somewhat slow is not sent behind dials that may
//   wait at dead addresses, and a dial that cannot connect keeps no dial out for long. Of dials
//   that could give way so, the one that has held its place longest does.
// - Ends. Every dial ends by its deadline, and its places and its seat go with it.
//
// So dials at dead addresses, silent or mute, hold a place a turn at a time while others wait: a
// dial that has just begun beside any number of them has a place within a turn where a place stays
// free, and where its place would be the last, within an attempt delay for each dial that began
// with it before it. A dial that gave its place up waits for its next turn within its deadline,
// whatever connections take places meanwhile, and has it as a connection closes or a dial ends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "platform/mutex.hpp"

namespace quorvel::tensor_chain::tcp::internal {

using Clock = std::chrono::steady_clock;

// Where the places and the room line take their time from: the steady clock, or a simulation's.
using Now = std::function<Clock::time_point()>;
inline Clock::time_point steady_now() { return Clock::now(); }

// How long an attempt at one of a name's addresses has to itself before the dial tries the next
// address, beside it when the dial is given another place, else in its place: long enough for a
// near peer to answer, so that a dial seldom makes two connections, and short enough that an
// address that drops what it is sent (a host that is down) costs the dial little.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};
// How long a dial keeps its place before it yields it to a waiting dial: two attempt delays, so
// that within one turn a name whose first address is dead reaches its second.
inline constexpr std::chrono::milliseconds kTurn = 2 * kAttemptDelay;
// A turn where the place is the transport's last and the dial first in line has had none: there
// dials that began together have the place in the order they began, so each dial at dead
// addresses before a live one costs it a turn, and a turn of one attempt delay (what an address
// has to answer) keeps that short.
inline constexpr std::chrono::milliseconds kShortTurn = kAttemptDelay;
// How long a dial keeps its place against a dial it went before in line: two turns, so that the
// handshake of a name's second address, begun an attempt delay into the turn, has most of a second
// before it is sent behind dials that may wait at dead addresses. A write stalled a few hundred
// milliseconds (a busy machine, a congested link) would otherwise cost the live dial a turn for
// each of them.
inline constexpr std::chrono::milliseconds kKeepAgainstPassed = 2 * kTurn;

class DialPlaces;

// One place among the transport's places, given back when it goes, to a dial that waits for one
// if there is one.
class Slot {
 public:
  Slot() = default;
  // Holds a place already counted among `places`' open ones.
  explicit Slot(std::shared_ptr<DialPlaces> places) : places_(std::move(places)) {}
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      give_back();
      places_ = std::move(other.places_);
    }
    return *this;
  }
  ~Slot() { give_back(); }

 private:
  void give_back();

  std::shared_ptr<DialPlaces> places_;
};

class DialSeat;
class DialPlace;

// The dials' share of the places, and who holds them; shared by the dials of one transport,
// whatever threads run them.
class DialPlaces {
 public:
  // `open` counts the transport's places taken, at most `max_connections`.
  DialPlaces(std::size_t max_connections, std::atomic<std::size_t>& open, Now now = steady_now)
      : max_connections_(max_connections),
        share_(std::max<std::size_t>(1, max_connections / 2)),
        open_(open),
        now_(std::move(now)) {}
  DialPlaces(const DialPlaces&) = delete;
  DialPlaces& operator=(const DialPlaces&) = delete;

  // A place for one more verified connection, one the peer dialled, or none at the cap. The dials
  // look again at what they owe: the place a dial holds may now be the last.
  static std::optional<Slot> admit(std::shared_ptr<DialPlaces> places) EXCLUDES(places->mutex_);

  // Where the places stand, and each dial's standing: for tests, which check the rules above
  // against it.
  struct TEST_Seat {
    std::uint64_t id = 0;
    std::size_t turns = 0;
    std::size_t held = 0;
    std::size_t owed = 0;
    bool waiting = false;
    bool reaches_peer = false;
    Clock::time_point turn_began{};
    Clock::time_point waiting_since{};
    std::uint64_t together = 0;
    std::uint64_t line_at = 0;
    std::uint64_t turn_at = 0;
  };
  struct TEST_Standing {
    std::size_t open = 0;         // places taken, connections' and dials'
    std::size_t dial_places = 0;  // of those, the dials' (handed ones among them)
    std::size_t share = 0;
    std::vector<TEST_Seat> seats;
  };
  TEST_Standing TEST_standing() EXCLUDES(mutex_);

  // Why a dial that holds no place was given none.
  enum class NoPlace : std::uint8_t {
    // The dials' share is taken, or the dial has had a place and the transport's are taken: one
    // is handed to the dial in its turn.
    Wait,
    // The transport's places are taken (by verified connections past the dials' share), and the
    // dial has had none.
    Full,
  };
  // What a dial could give up to waiting dials now: the places beside the one it would keep
  // last, by who may have them, and that one.
  struct Givable {
    std::size_t others = 0;  // places beside the one it keeps
    // Of those, the ones any waiting dial may have: spare places, and those of attempts whose
    // addresses have not answered.
    std::size_t to_any = 0;
    // And the ones only a dial behind it may have (fewer turns, not one it went before in line,
    // and for a peer the transport does not reach where the place is its last): those of attempts
    // in their handshake that have had the attempt delay.
    std::size_t to_behind = 0;
    // Who may have the one it keeps, once its turn is over: nobody (a spare place its next
    // attempt takes, an attempt yet to have its attempt delay), a waiting dial that has had no
    // more turns (an attempt whose address has not answered), or a dial behind it (its lookup, an
    // attempt in its handshake).
    enum class Last : std::uint8_t { Keep, ToAny, ToBehind };
    Last last = Last::Keep;
  };
  // What a dial owes the dials that wait.
  struct Owed {
    // Places to give up now: those any waiting dial may have first, then the others, and last
    // the one it keeps.
    std::size_t give = 0;
    // When to ask again, for the end of its turn.
    Clock::time_point recheck = Clock::time_point::max();
  };

 private:
  friend class DialSeat;
  friend class DialPlace;
  friend class Slot;

  struct Seat {
    std::uint64_t order = 0;  // newer dials have higher
    std::function<void()> nudge;
    // Its peer has a connection to the transport already: the dial is for one more.
    bool reaches_peer = false;
    std::size_t held = 0;    // places it holds (taken up)
    std::size_t handed = 0;  // handed to it while it waited, not taken up yet
    std::size_t owed = 0;    // of those it holds, the ones it is giving up for waiting dials
    std::size_t turns = 0;   // how many times it was given a place while it held none
    Clock::time_point turn_began{};
    // Who may have the place it keeps, as it last looked at what it owes: a dial defers to one
    // that held its place longer only while that one may give its own.
    Givable::Last last = Givable::Last::Keep;
    // Places handed out from the line before it began to wait (`handed_out_`), and with the one
    // that began its turn.
    std::uint64_t line_at = 0;
    std::uint64_t turn_at = 0;
    // Dials that began within an attempt delay of the first of them share this, and later
    // ones have a higher.
    std::uint64_t together = 0;
    bool waiting = false;
    Clock::time_point waiting_since{};
  };
  using Nudges = std::vector<std::function<void()>>;

  std::uint64_t join(std::function<void()> nudge, bool reaches_peer) EXCLUDES(mutex_);
  void leave(std::uint64_t seat) EXCLUDES(mutex_);
  platform::Result<void, NoPlace> first(std::uint64_t seat) EXCLUDES(mutex_);
  bool extra(std::uint64_t seat) EXCLUDES(mutex_);
  Owed owed(std::uint64_t seat, Givable can_give) EXCLUDES(mutex_);
  void begin_turn(std::uint64_t seat) EXCLUDES(mutex_);
  // A place of `seat` goes; its place among the transport's too, unless `keep_open`.
  void give_back(std::uint64_t seat, bool keep_open) EXCLUDES(mutex_);
  // A verified connection's place goes.
  void release() EXCLUDES(mutex_);

  // Hands free places to the waiting dials in the order of the line; collects in `nudges` the
  // wakes of those handed one, but `asking`'s.
  void hand_out(Nudges& nudges, std::optional<std::uint64_t> asking = std::nullopt)
      REQUIRES(mutex_);
  // The waiting dials in the order they are handed places, `last` where the next place handed
  // out is the transport's last.
  std::vector<Seat*> line(bool last) REQUIRES(mutex_);
  // Whether `holder` went before `other` in line: `other` began before it and waited as it was
  // handed the place it holds.
  static bool passed(const Seat& holder, const Seat& other);
  // Until when `holder` keeps its place against dials it went before in line.
  static Clock::time_point keeps_until(const Seat& holder);
  // How long the turn of a dial whose place would go to `to` is.
  static std::chrono::milliseconds turn_for(const Seat& to, bool room_now);
  // The places verified connections hold: the transport's less those of dials.
  std::size_t connections() const REQUIRES(mutex_) {
    const std::size_t open = open_.load();
    return open > held_ ? open - held_ : 0;
  }
  // Whether a place handed on now is the transport's last: should the dial that has it connect,
  // connections would hold every place, and a dial that has had none would fail for the cap.
  bool last_place() const REQUIRES(mutex_) { return connections() + 1 >= max_connections_; }
  // Whether connections hold every place, so that no dial's place can come free.
  bool connections_fill() const REQUIRES(mutex_) { return connections() >= max_connections_; }
  // The places dials are giving up for the dials that wait.
  std::size_t owed_places() const REQUIRES(mutex_);
  // Dials that wait for a place no dial is giving up for them yet.
  std::size_t uncovered() const REQUIRES(mutex_);
  // Collects the wakes of the dials that hold places they may owe to those that wait, but `but`'s.
  void wake_holders(Nudges& nudges, std::optional<std::uint64_t> but = std::nullopt) const
      REQUIRES(mutex_);
  Owed owed(Seat& seat, Givable can_give) REQUIRES(mutex_);
  // As a place comes free or a dial leaves the line: hands out what is free, then wakes the
  // holders that may owe a place to a dial still waiting.
  void hand_on(Nudges& nudges) REQUIRES(mutex_);
  bool take_open();

  const std::size_t max_connections_;
  const std::size_t share_;
  std::atomic<std::size_t>& open_;
  const Now now_;
  platform::Mutex mutex_;
  std::map<std::uint64_t, Seat> seats_ GUARDED_BY(mutex_);
  std::size_t held_ GUARDED_BY(mutex_) = 0;  // places of dials, handed ones among them
  std::uint64_t next_order_ GUARDED_BY(mutex_) = 0;
  std::uint64_t handed_out_ GUARDED_BY(mutex_) = 0;  // places handed out from the line so far
  // Dials that began within an attempt delay of one another, and when the first of them did.
  std::uint64_t together_ GUARDED_BY(mutex_) = 0;
  Clock::time_point together_since_ GUARDED_BY(mutex_){};
};

// One place of a dial: its socket's among the transport's and its share among the dials'. Given
// back when it goes, to the next waiting dial when there is one.
class DialPlace {
 public:
  DialPlace(DialPlace&& other) noexcept : places_(std::move(other.places_)), seat_(other.seat_) {}
  DialPlace& operator=(DialPlace&& other) noexcept {
    if (this != &other) {
      give_back();
      places_ = std::move(other.places_);
      seat_ = other.seat_;
    }
    return *this;
  }
  ~DialPlace() { give_back(); }

  // For the connection the dial made: it keeps the place among the transport's, and the dials'
  // share goes on to the next dial.
  Slot settle() &&;

 private:
  friend class DialSeat;
  DialPlace(std::shared_ptr<DialPlaces> places, std::uint64_t seat)
      : places_(std::move(places)), seat_(seat) {}
  void give_back() {
    if (places_) places_->give_back(seat_, false);
    places_.reset();
  }

  std::shared_ptr<DialPlaces> places_;
  std::uint64_t seat_ = 0;
};

// A dial's standing among the dials in progress, from its start to its end, on its strand: the
// places it is given and gives up, and its turns. `nudge` wakes the dial (from any thread, and
// without waiting) when a place is handed to it or a waiting dial may have one of its own;
// `reaches_peer` says that the dial is for one more connection to a peer the transport has one
// to.
class DialSeat {
 public:
  DialSeat(std::shared_ptr<DialPlaces> places, std::function<void()> nudge, bool reaches_peer)
      : places_(std::move(places)), id_(places_->join(std::move(nudge), reaches_peer)) {}
  ~DialSeat() { places_->leave(id_); }
  DialSeat(const DialSeat&) = delete;
  DialSeat& operator=(const DialSeat&) = delete;

  // A place for a dial that holds none: one handed to it, or a free one when no dial waits
  // before it; else it waits in line (Wait) and is nudged when one is handed to it, or, when it
  // has had no place yet, the transport's places are all taken (Full).
  platform::Result<DialPlace, DialPlaces::NoPlace> first();
  // One more place, to race an attempt beside the dial's others: only a free one, and only when
  // no dial waits.
  std::optional<DialPlace> extra();
  // How many of its places the dial gives up now for waiting dials, of the `can_give` it could;
  // counted as given.
  DialPlaces::Owed owed(DialPlaces::Givable can_give) { return places_->owed(id_, can_give); }
  // The dial's turn counts from now: its lookup is done and its attempts begin.
  void begin_turn() { places_->begin_turn(id_); }
  std::uint64_t TEST_id() const { return id_; }

 private:
  std::shared_ptr<DialPlaces> places_;
  const std::uint64_t id_;
};

}  // namespace quorvel::tensor_chain::tcp::internal

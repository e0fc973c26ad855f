#include "tensor_chain/tcp/internal/places.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/env/duration.hpp"

namespace quorvel::tensor_chain::tcp::internal {

namespace {

// Wakes the dials in `nudges`, outside the lock: a nudge only posts to its dial's strand.
void wake(const std::vector<std::function<void()>>& nudges) {
  for (const auto& nudge : nudges) nudge();
}

}  // namespace

bool DialPlaces::take_open() {
  std::size_t now = open_.load();
  do {
    if (now >= max_connections_) return false;
  } while (!open_.compare_exchange_weak(now, now + 1));
  return true;
}

std::uint64_t DialPlaces::join(std::function<void()> nudge, bool reaches_peer) {
  platform::MutexLock lock(mutex_);
  const auto now = now_();
  if (now >= platform::deadline_after<Clock>(together_since_, kAttemptDelay)) {
    ++together_;
    together_since_ = now;
  }
  const std::uint64_t id = next_order_++;
  Seat& seat = seats_[id];
  seat.order = id;
  seat.together = together_;
  seat.nudge = std::move(nudge);
  seat.reaches_peer = reaches_peer;
  return id;
}

void DialPlaces::leave(std::uint64_t id) {
  Nudges nudges;
  {
    platform::MutexLock lock(mutex_);
    const auto it = seats_.find(id);
    if (it == seats_.end()) return;
    // Places handed to it that it never took up go on to the next.
    held_ -= it->second.handed;
    open_.fetch_sub(it->second.handed);
    seats_.erase(it);
    hand_on(nudges);
  }
  wake(nudges);
}

std::vector<DialPlaces::Seat*> DialPlaces::line(bool last) {
  std::vector<Seat*> waiting;
  for (auto& [id, seat] : seats_)
    if (seat.waiting) waiting.push_back(&seat);
  std::sort(waiting.begin(), waiting.end(), [last](const Seat* a, const Seat* b) {
    // The transport's last place goes to a peer it does not reach before one more connection to
    // a peer it does, whatever their turns: whoever has it may leave the others none.
    if (last && a->reaches_peer != b->reaches_peer) return b->reaches_peer;
    if (a->turns != b->turns) return a->turns < b->turns;
    // Beside a place that stays free, nobody is failed for the cap whoever connects: the newest
    // first, so that a dial that has just begun goes before dials that may wait at dead
    // addresses, however many they are and whenever they began.
    if (!last) return a->order > b->order;
    // Dials that began an attempt delay or more before may wait at dead addresses, however many
    // they are: a dial that has just begun goes before them. Among dials that began together the
    // first goes first, so that none is failed for the cap by one that began after it.
    if (a->together != b->together) return a->together > b->together;
    return a->order < b->order;
  });
  return waiting;
}

Clock::time_point DialPlaces::keeps_until(const Seat& holder) {
  return platform::deadline_after<Clock>(holder.turn_began, kKeepAgainstPassed);
}

std::chrono::milliseconds DialPlaces::turn_for(const Seat& to, bool room_now) {
  return !room_now && to.turns == 0 ? kShortTurn : kTurn;
}

bool DialPlaces::passed(const Seat& holder, const Seat& other) {
  return other.together < holder.together && other.line_at < holder.turn_at;
}

std::size_t DialPlaces::owed_places() const {
  std::size_t owed = 0;
  for (const auto& [id, seat] : seats_) owed += seat.owed;
  return owed;
}

std::size_t DialPlaces::uncovered() const {
  const auto waiting = static_cast<std::size_t>(std::count_if(
      seats_.begin(), seats_.end(), [](const auto& entry) { return entry.second.waiting; }));
  const std::size_t owed = owed_places();
  return waiting > owed ? waiting - owed : 0;
}

void DialPlaces::hand_on(Nudges& nudges) {
  hand_out(nudges);
  // The dial next in line may be one that a holder gives way to, or, with a place free, one a
  // holder owes its last place.
  wake_holders(nudges);
}

void DialPlaces::wake_holders(Nudges& nudges, std::optional<std::uint64_t> but) const {
  if (uncovered() == 0) return;
  for (const auto& [id, holder] : seats_)
    if (holder.held > holder.owed && id != but) nudges.push_back(holder.nudge);
}

void DialPlaces::hand_out(Nudges& nudges, std::optional<std::uint64_t> asking) {
  while (held_ < share_) {
    const auto waiting = line(last_place());
    if (waiting.empty()) return;
    Seat& next = *waiting.front();
    if (!take_open()) {
      // Connections hold every place: the dial next in line learns so, when it has had no place
      // (one that has waits on for its turn). Where dials hold some, one comes free in turn.
      if (next.order != asking && next.turns == 0 && connections_fill()) {
        nudges.push_back(next.nudge);
      }
      return;
    }
    ++held_;
    ++next.handed;
    next.waiting = false;
    next.turn_at = ++handed_out_;
    if (next.order != asking) nudges.push_back(next.nudge);
  }
}

platform::Result<void, DialPlaces::NoPlace> DialPlaces::first(std::uint64_t id) {
  Nudges nudges;
  platform::Result<void, NoPlace> outcome;
  {
    platform::MutexLock lock(mutex_);
    Seat& seat = seats_.at(id);
    if (seat.handed == 0 && !seat.waiting) {
      seat.waiting = true;
      seat.waiting_since = now_();
      seat.line_at = handed_out_;
    }
    hand_out(nudges, id);
    if (seat.handed > 0) {
      --seat.handed;
      if (seat.held++ == 0) {
        ++seat.turns;
        seat.turn_began = now_();
      }
    } else if (seat.turns == 0 && connections_fill()) {
      // Nothing keeps it out but the transport's connections, which hold every place; a place a
      // dial holds comes free in turn, so while one does the dial waits for it.
      seat.waiting = false;
      outcome = platform::fail(NoPlace::Full);
    } else {
      // The holders look at what they owe the dials that wait. A dial that has had a place and
      // finds the transport's places taken waits on for its next turn: one comes free as a
      // connection or a dial ends.
      wake_holders(nudges);
      outcome = platform::fail(NoPlace::Wait);
    }
  }
  wake(nudges);
  return outcome;
}

bool DialPlaces::extra(std::uint64_t id) {
  platform::MutexLock lock(mutex_);
  Seat& seat = seats_.at(id);
  if (held_ >= share_ || seat.held == 0) return false;
  for (const auto& [other, waiting] : seats_)
    if (waiting.waiting) return false;
  if (!take_open()) return false;
  ++held_;
  ++seat.held;
  return true;
}

DialPlaces::Owed DialPlaces::owed(std::uint64_t id, Givable can) {
  Nudges nudges;
  Owed out;
  {
    platform::MutexLock lock(mutex_);
    Seat& seat = seats_.at(id);
    const bool changed = seat.last != can.last;
    seat.last = can.last;
    out = owed(seat, can);
    // A dial that deferred to this one, which held its place longer, looks again: this one may no
    // longer give its own.
    if (changed) wake_holders(nudges, id);
  }
  wake(nudges);
  return out;
}

DialPlaces::Owed DialPlaces::owed(Seat& seat, Givable can) {
  const std::uint64_t id = seat.order;
  Owed out;
  if (seat.held <= seat.owed) return out;
  // The places it gives up go back among the transport's, and on to the dials in line as they
  // stand now, those owed places already first: where the transport's connections hold all the
  // others, each is its last.
  const bool room_now = !last_place();
  const auto waiting = line(!room_now);
  const std::size_t covered = owed_places();
  if (waiting.size() <= covered) return out;
  const auto now = now_();
  // Whether `holder` keeps its place against `to`, a dial it went before in line (not one at a
  // dead address perhaps, that waited while its peer was slow to speak): for two turns, long
  // enough that a peer somewhat slow to speak, or a lookup somewhat slow, is not sent behind dials
  // that may wait at dead addresses, and no longer, so that a dial that cannot connect keeps no
  // dial out.
  const auto went_before = [now](const Seat& holder, const Seat& to) {
    return passed(holder, to) && now < keeps_until(holder);
  };
  // Whether a place of `holder`'s in its handshake (or its lookup) may go to `to`: a dial behind
  // it, one that has had fewer turns and that it did not go before in line, and where the place is
  // the transport's last, one to a peer the transport does not reach (a peer slow to speak keeps
  // its place against one more connection to a peer reached already).
  const auto behind = [&](const Seat& holder, const Seat& to) {
    return to.turns < holder.turns && !went_before(holder, to) && (room_now || !to.reaches_peer);
  };
  const std::size_t own = seat.held - seat.owed;
  // The places it races in go at once, those any dial in line may have first; it keeps one.
  std::size_t give = std::min({waiting.size() - covered, own - 1, can.to_any});
  for (std::size_t in_handshake = can.to_behind;
       in_handshake > 0 && give + 1 < own && covered + give < waiting.size() &&
       behind(seat, *waiting[covered + give]);
       --in_handshake) {
    ++give;
  }
  if (give == can.others && give + 1 == own && covered + give < waiting.size()) {
    // Its last one, once its turn is over, to the dial next in line for it: one that has had no
    // more turns for an attempt at a silent address, one behind it for its lookup or an attempt in
    // its handshake, given up by the dial that has held its place longest of those that could give
    // way so; and to one it went before in line only once it has had two turns.
    const Seat& to = *waiting[covered + give];
    const bool to_behind = can.last == Givable::Last::ToBehind && to.turns < seat.turns &&
                           (room_now || !to.reaches_peer);
    const bool to_any = can.last == Givable::Last::ToAny && to.turns <= seat.turns;
    auto may_go_at = platform::deadline_after<Clock>(seat.turn_began, turn_for(to, room_now));
    if (passed(seat, to)) may_go_at = std::max(may_go_at, keeps_until(seat));
    const auto held_longer = [&](const auto& entry) {
      const auto& [other_id, other] = entry;
      return other_id != id && other.held > other.owed && other.last == Givable::Last::ToBehind &&
             behind(other, to) &&
             std::pair(other.turn_began, other_id) < std::pair(seat.turn_began, id);
    };
    // Of dials that could give way so, the one that has held its place longest does; should that
    // one no longer may, it says so (wake_holders).
    const bool defers = to_behind && std::any_of(seats_.begin(), seats_.end(), held_longer);
    if ((to_behind || to_any) && now < may_go_at) {
      out.recheck = may_go_at;
    } else if ((to_behind || to_any) && !defers) {
      ++give;
    }
  }
  seat.owed += give;
  out.give = give;
  return out;
}

void DialPlaces::begin_turn(std::uint64_t id) {
  platform::MutexLock lock(mutex_);
  seats_.at(id).turn_began = now_();
}

void DialPlaces::give_back(std::uint64_t id, bool keep_open) {
  Nudges nudges;
  {
    platform::MutexLock lock(mutex_);
    --held_;
    if (!keep_open) open_.fetch_sub(1);
    if (const auto it = seats_.find(id); it != seats_.end()) {
      Seat& seat = it->second;
      --seat.held;
      if (seat.owed > 0) --seat.owed;
    }
    hand_on(nudges);
  }
  wake(nudges);
}

void DialPlaces::release() {
  Nudges nudges;
  {
    platform::MutexLock lock(mutex_);
    open_.fetch_sub(1);
    hand_on(nudges);
  }
  wake(nudges);
}

std::optional<Slot> DialPlaces::admit(std::shared_ptr<DialPlaces> places) {
  Nudges nudges;
  {
    platform::MutexLock lock(places->mutex_);
    if (!places->take_open()) return std::nullopt;
    places->wake_holders(nudges);
  }
  wake(nudges);
  return Slot(std::move(places));
}

DialPlaces::TEST_Standing DialPlaces::TEST_standing() {
  platform::MutexLock lock(mutex_);
  TEST_Standing out{.open = open_.load(), .dial_places = held_, .share = share_, .seats = {}};
  for (const auto& [id, seat] : seats_) {
    out.seats.push_back({.id = id,
                         .turns = seat.turns,
                         .held = seat.held + seat.handed,
                         .owed = seat.owed,
                         .waiting = seat.waiting,
                         .reaches_peer = seat.reaches_peer,
                         .turn_began = seat.turn_began,
                         .waiting_since = seat.waiting_since,
                         .together = seat.together,
                         .line_at = seat.line_at,
                         .turn_at = seat.turn_at});
  }
  return out;
}

void Slot::give_back() {
  if (places_) places_->release();
  places_.reset();
}

Slot DialPlace::settle() && {
  places_->give_back(seat_, true);
  return Slot(std::move(places_));
}

platform::Result<DialPlace, DialPlaces::NoPlace> DialSeat::first() {
  if (auto got = places_->first(id_); !got) return platform::fail(got.error());
  return DialPlace(places_, id_);
}

std::optional<DialPlace> DialSeat::extra() {
  if (!places_->extra(id_)) return std::nullopt;
  return DialPlace(places_, id_);
}

}  // namespace quorvel::tensor_chain::tcp::internal

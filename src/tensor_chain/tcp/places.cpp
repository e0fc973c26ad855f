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
    if (a->turns != b->turns) return a->turns < b->turns;
    // The transport's last place goes to a peer it does not reach before one more connection to
    // a peer it does: whoever has it may leave the others none.
    if (last && a->reaches_peer != b->reaches_peer) return b->reaches_peer;
    // Dials that began an attempt delay or more before may wait at dead addresses, however many
    // they are: a dial that has just begun goes before them.
    if (a->together != b->together) return a->together > b->together;
    return a->order < b->order;
  });
  return waiting;
}

bool DialPlaces::passed(const Seat& holder, const Seat& other) {
  return other.order < holder.order && other.line_at < holder.turn_at;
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

void DialPlaces::wake_holders(Nudges& nudges) const {
  if (uncovered() == 0) return;
  for (const auto& [id, holder] : seats_)
    if (holder.held > holder.owed) nudges.push_back(holder.nudge);
}

void DialPlaces::hand_out(Nudges& nudges, std::optional<std::uint64_t> asking) {
  while (held_ < share_) {
    // The place it takes may be the transport's last.
    const auto waiting = line(open_.load() + 1 >= max_connections_);
    if (waiting.empty()) return;
    Seat& next = *waiting.front();
    if (!take_open()) {
      // The transport is at its cap: the dial next in line learns so, when it has had no place
      // (one that has waits on for its turn).
      if (next.order != asking && next.turns == 0) nudges.push_back(next.nudge);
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
      seat.line_at = handed_out_;
    }
    hand_out(nudges, id);
    if (seat.handed > 0) {
      --seat.handed;
      if (seat.held++ == 0) {
        ++seat.turns;
        seat.turn_began = now_();
      }
    } else if (held_ < share_ && seat.turns == 0) {
      // The line is not what keeps it out: the transport's places are taken.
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
  platform::MutexLock lock(mutex_);
  Seat& seat = seats_.at(id);
  Owed out;
  if (seat.held <= seat.owed) return out;
  // The places it gives up go back among the transport's, and on to the dials in line as they
  // stand now, those owed places already first: where the transport has no place free, each is
  // its last.
  const bool room_now = room();
  const auto waiting = line(!room_now);
  const std::size_t covered = owed_places();
  if (waiting.size() <= covered) return out;
  // Whether a place of `holder`'s in its handshake (or its lookup) may go to `to`: a dial behind
  // it, one that has had fewer turns and that it did not go before in line (not one at a dead
  // address perhaps, that waited while its peer was slow to speak), and where the place is the
  // transport's last, one to a peer the transport does not reach (a peer slow to speak keeps its
  // place against one more connection to a peer reached already).
  const auto behind = [room_now](const Seat& holder, const Seat& to) {
    return to.turns < holder.turns && !passed(holder, to) && (room_now || !to.reaches_peer);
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
    // Its last one, once its turn is over, to the dial next in line for it, never one it went
    // before in line (which would send it behind those it was put before, to wait a whole round
    // of dials at dead addresses perhaps, for a lookup, a connect or a handshake held up a while):
    // one that has had no more turns for an attempt at a silent address, one behind it for its
    // lookup or an attempt in its handshake, given up by the dial that has held its place longest
    // of those that could give way so.
    const Seat& to = *waiting[covered + give];
    const auto held_longer = [&](const auto& entry) {
      const auto& [other_id, other] = entry;
      return other_id != id && other.held > other.owed && behind(other, to) &&
             std::pair(other.turn_began, other_id) < std::pair(seat.turn_began, id);
    };
    const bool last_may_go =
        (can.last == Givable::Last::ToAny && to.turns <= seat.turns && !passed(seat, to)) ||
        (can.last == Givable::Last::ToBehind && behind(seat, to) &&
         std::none_of(seats_.begin(), seats_.end(), held_longer));
    const auto turn_ends = platform::deadline_after<Clock>(seat.turn_began, kTurn);
    if (last_may_go && now_() < turn_ends) {
      out.recheck = turn_ends;
    } else if (last_may_go) {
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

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

std::uint64_t DialPlaces::join(std::function<void()> nudge) {
  platform::MutexLock lock(mutex_);
  const std::uint64_t id = next_order_++;
  Seat& seat = seats_[id];
  seat.order = id;
  seat.nudge = std::move(nudge);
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
    hand_out(nudges);
  }
  wake(nudges);
}

std::map<std::uint64_t, DialPlaces::Seat>::iterator DialPlaces::next_waiting() {
  auto best = seats_.end();
  for (auto it = seats_.begin(); it != seats_.end(); ++it) {
    if (!it->second.waiting) continue;
    // The fewest turns first, and among those the newest (ids grow with the dials' starts).
    if (best == seats_.end() || it->second.turns <= best->second.turns) best = it;
  }
  return best;
}

std::size_t DialPlaces::uncovered() const {
  std::size_t waiting = 0;
  std::size_t owed = 0;
  for (const auto& [id, seat] : seats_) {
    if (seat.waiting) ++waiting;
    owed += seat.owed;
  }
  return waiting > owed ? waiting - owed : 0;
}

void DialPlaces::wake_holders(Nudges& nudges) const {
  if (uncovered() == 0) return;
  for (const auto& [id, holder] : seats_)
    if (holder.held > holder.owed) nudges.push_back(holder.nudge);
}

void DialPlaces::hand_out(Nudges& nudges, std::optional<std::uint64_t> asking) {
  while (held_ < share_) {
    const auto next = next_waiting();
    if (next == seats_.end()) return;
    if (!take_open()) {
      // The transport is at its cap: the dial next in line learns so, when it has had no place
      // (one that has waits on for its turn).
      if (next->first != asking && next->second.turns == 0) nudges.push_back(next->second.nudge);
      return;
    }
    ++held_;
    ++next->second.handed;
    next->second.waiting = false;
    if (next->first != asking) nudges.push_back(next->second.nudge);
  }
}

platform::Result<void, DialPlaces::NoPlace> DialPlaces::first(std::uint64_t id) {
  Nudges nudges;
  platform::Result<void, NoPlace> outcome;
  {
    platform::MutexLock lock(mutex_);
    Seat& seat = seats_.at(id);
    if (seat.handed == 0) seat.waiting = true;
    hand_out(nudges, id);
    if (seat.handed > 0) {
      --seat.handed;
      if (seat.held++ == 0) {
        ++seat.turns;
        seat.turn_began = Clock::now();
      }
    } else if (held_ < share_ && seat.turns == 0) {
      // The line is not what keeps it out: the transport's places are taken.
      seat.waiting = false;
      outcome = platform::fail(NoPlace::Full);
    } else {
      // The holders look at what they owe the dials that wait. A dial that has had a place and
      // finds the transport's places taken waits on: one comes free as a connection or a dial
      // ends, and it gave its own up only where one was free.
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
  std::size_t waiting = 0;
  std::size_t behind = 0;         // of those, the ones that have had fewer turns than this dial
  std::size_t fewest = SIZE_MAX;  // turns
  std::size_t covered = 0;
  for (const auto& [other_id, other] : seats_) {
    if (other.waiting) {
      ++waiting;
      if (other.turns < seat.turns) ++behind;
      fewest = std::min(fewest, other.turns);
    }
    covered += other.owed;
  }
  const std::size_t wanted = waiting > covered ? waiting - covered : 0;
  if (wanted == 0) return out;
  const std::size_t own = seat.held - seat.owed;
  // Places go to the waiting dials the fewest turns first (those owed already first), so those
  // given up after the ones any dial may have go to dials that have had fewer turns while there
  // are such dials.
  const auto left = [](std::size_t of, std::size_t less) { return of > less ? of - less : 0; };
  const std::size_t behind_left = left(behind, covered);
  const std::size_t extras = can.to_any + std::min(can.to_behind, left(behind_left, can.to_any));
  // The places it races in go at once; it keeps one.
  std::size_t give = std::min({wanted, own - 1, extras});
  // Its last one goes only while the transport has a place free beside the dials': else the
  // connection of the dial it gave way to could take the transport's last place, and leave it
  // none to come back to.
  const bool room = open_.load() < max_connections_;
  // Of the dials whose attempts in their handshake the dial next in line may have, the one that
  // has held its place longest gives way, and the others keep theirs: a dial that has just had its
  // turn, its peer perhaps slow to speak, goes on while one that has held its place for longer
  // gives way.
  const auto held_longer = [&](const auto& entry) {
    const auto& [other_id, other] = entry;
    return other_id != id && other.held > other.owed && other.turns > fewest &&
           std::pair(other.turn_began, other_id) < std::pair(seat.turn_began, id);
  };
  const bool last_may_go = can.last == Givable::Last::ToAny ||
                           (can.last == Givable::Last::ToBehind && behind_left > give &&
                            std::none_of(seats_.begin(), seats_.end(), held_longer));
  if (room && last_may_go && give == can.others && give + 1 == own && give < wanted) {
    // Its last one, once its turn is over, to a dial that has had no more turns (fewer, for an
    // attempt in its handshake).
    const auto turn_ends = platform::deadline_after<Clock>(seat.turn_began, kTurn);
    if (Clock::now() < turn_ends) {
      out.recheck = turn_ends;
    } else if (std::any_of(seats_.begin(), seats_.end(), [&](const auto& other) {
                 return other.second.waiting && other.second.turns <= seat.turns;
               })) {
      ++give;
    }
  }
  seat.owed += give;
  out.give = give;
  return out;
}

void DialPlaces::begin_turn(std::uint64_t id) {
  platform::MutexLock lock(mutex_);
  seats_.at(id).turn_began = Clock::now();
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
    hand_out(nudges);
    // The holder next to give way, if dials wait still.
    wake_holders(nudges);
  }
  wake(nudges);
}

void DialPlaces::release() {
  Nudges nudges;
  {
    platform::MutexLock lock(mutex_);
    open_.fetch_sub(1);
    hand_out(nudges);
    // With a place free, a holder may owe its last one to a dial that waits.
    wake_holders(nudges);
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

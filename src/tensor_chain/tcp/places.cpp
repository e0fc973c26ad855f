#include "tensor_chain/tcp/internal/places.hpp"

#include <algorithm>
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

void DialPlaces::hand_out(Nudges& nudges, std::optional<std::uint64_t> asking) {
  while (held_ < share_) {
    const auto next = next_waiting();
    if (next == seats_.end()) return;
    if (!take_open()) {
      // The transport is at its cap: the dial next in line learns so.
      if (next->first != asking) nudges.push_back(next->second.nudge);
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
    } else if (held_ < share_) {
      // The line is not what keeps it out: the transport's places are taken.
      seat.waiting = false;
      outcome = platform::fail(NoPlace::Full);
    } else {
      // The holders look at what they owe the dials that wait.
      if (uncovered() > 0) {
        for (const auto& [other, holder] : seats_)
          if (holder.held > holder.owed) nudges.push_back(holder.nudge);
      }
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

DialPlaces::Owed DialPlaces::owed(std::uint64_t id, std::size_t can_give) {
  platform::MutexLock lock(mutex_);
  Seat& seat = seats_.at(id);
  Owed out;
  const std::size_t wanted = uncovered();
  if (wanted == 0 || seat.held <= seat.owed) return out;
  const std::size_t own = seat.held - seat.owed;
  // The places it races in go at once; it keeps one.
  std::size_t give = std::min({wanted, own - 1, can_give});
  if (give < wanted && give < own && give < can_give) {
    // Its last one, once its turn is over, to a dial that has had no more turns.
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
  }
  wake(nudges);
}

Slot DialPlace::settle() && {
  places_->give_back(seat_, true);
  Slot slot(std::shared_ptr<std::atomic<std::size_t>>(places_, &places_->open_));
  places_.reset();
  return slot;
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

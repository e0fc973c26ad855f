// The non-blocking socket's outbox: flush_some hands it to the kernel for the flusher
// (connection.cpp), and taken tells the flusher how many bytes the peer has taken.

#include "tensor_chain/tcp/internal/deadline_socket.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace quorvel::tensor_chain::tcp::internal {

namespace {

// A request sent again carries what is left of its caller's time-out, which the codec may write
// in fewer bytes, up to a 64-bit number's 8: frames of one request differ by no more.
constexpr std::size_t kResentBytes = 8;

bool same_request(std::size_t frame, std::size_t other) {
  return (frame > other ? frame - other : other - frame) <= kResentBytes;
}

// A peer's name as the map of peers looks it up, with no copy (its string_view may not be the
// standard one).
absl::string_view key_of(std::string_view peer) { return {peer.data(), peer.size()}; }

}  // namespace

RoomTurns::Admitted RoomTurns::admit_in_turn(MemoryShare& memory, std::string_view peer,
                                             std::size_t frame) {
  platform::MutexLock lock(mutex_);
  Admitted out;
  out.bytes = take_held(memory, peer, frame);
  if (out.bytes == 0) {
    const auto now = now_();
    const std::size_t most = outgrown(memory.budget());
    const auto waiting = find_live(peer, frame, now);
    if (frame > most) {
      if (waiting) leave(*waiting);
      out.never = true;
    } else if (memory.admit(frame, 0,
                            need_of(oldest_other(peer, frame, waiting, now), memory.budget()))) {
      if (waiting) leave(*waiting);
      out.bytes = frame;
    } else {
      wait(memory, peer, frame, now, waiting, std::nullopt);
    }
  }
  counted();
  return out;
}

RoomTurns::Answer RoomTurns::answer(MemoryShare& memory, std::string_view peer,
                                    std::uint32_t serial, std::size_t payload) {
  platform::MutexLock lock(mutex_);
  Answer out;
  if (payload == 0) {
    withdraw(memory, peer, serial);
    out.said = Said::Withdrawn;
    counted();
    return out;
  }
  // Judged as the reader judges the body: its whole frame, head included.
  const std::size_t frame = kFrameHeaderBytes + payload;
  const auto now = now_();
  const std::size_t most = outgrown(memory.budget());
  const auto waiting = find_live(peer, frame, now);
  const auto held = holds_.find(&memory);
  if (frame > most) {
    if (waiting) leave(*waiting);
    out.said = Said::Never;
  } else if (held != holds_.end()) {
    Hold& hold = held->second;
    if (hold.peer->name == peer && same_request(hold.frame, frame)) {
      hold.serial = serial;
      out = {Said::Room, hold.until};
    } else {
      wait(memory, peer, frame, now, waiting, serial);
    }
  } else {
    // The connection the oldest live waiter asked on holds room for it first: its other requests
    // there would keep the connection's room from it for as long as they ask.
    const Waiter* oldest = oldest_other(peer, frame, waiting, now);
    if ((oldest == nullptr || oldest->asked_on != &memory) &&
        memory.admit(frame, 0, need_of(oldest, memory.budget()))) {
      if (waiting) leave(*waiting);
      Peer& owner = peer_named(peer);
      const auto until = platform::deadline_after<Clock>(now, lapse_);
      holds_.emplace(&memory, Hold{&owner, frame, serial, until});
      owner.holding.push_back(&memory);
      out = {Said::Room, until};
    } else {
      wait(memory, peer, frame, now, waiting, serial);
    }
  }
  counted();
  return out;
}

std::optional<Clock::time_point> RoomTurns::expire(MemoryShare& memory, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  const auto held = holds_.find(&memory);
  if (held == holds_.end()) return std::nullopt;
  if (held->second.until > now) return held->second.until;
  // No body came: the requests asked for on the connection go behind whoever asked meanwhile, in
  // the order they were in, so that a peer that asks and never sends keeps another's request
  // waiting a lapse for each connection it asks on, not one for each request it has in line.
  std::vector<Line::iterator> asked_here;
  for (const auto& [frame, waiter] : held->second.peer->waiting)
    if (waiter->asked_on == &memory) asked_here.push_back(waiter);
  std::sort(asked_here.begin(), asked_here.end(),
            [](const Line::iterator& a, const Line::iterator& b) { return a->order < b->order; });
  for (const Line::iterator& waiter : asked_here) {
    line_.splice(line_.end(), line_, waiter);
    waiter->order = next_order_++;
  }
  memory.release(held->second.frame);
  unhold(memory);
  counted();
  return std::nullopt;
}

void RoomTurns::forget(MemoryShare& memory) {
  platform::MutexLock lock(mutex_);
  if (const auto held = holds_.find(&memory); held != holds_.end()) {
    memory.release(held->second.frame);
    unhold(memory);
  }
  for (auto it = line_.begin(); it != line_.end();) {
    const auto next = std::next(it);
    if (it->memory == &memory || it->asked_on == &memory) leave(it);
    it = next;
  }
  counted();
}

RoomTurns::Snapshot RoomTurns::TEST_snapshot() {
  platform::MutexLock lock(mutex_);
  Snapshot out;
  out.line.reserve(line_.size());
  out.held.reserve(holds_.size());
  for (const Waiter& w : line_)
    out.line.push_back({w.peer->name, w.frame, w.memory, w.asked_on, w.serial, w.heard});
  for (const auto& [memory, hold] : holds_)
    out.held.push_back({memory, hold.peer->name, hold.frame, hold.serial, hold.until});
  return out;
}

std::size_t RoomTurns::take_held(MemoryShare& memory, std::string_view peer, std::size_t frame) {
  // A body is no larger than the frame its question named; the room held on its own connection
  // goes first.
  const auto its = [&](const Hold& h) {
    return h.peer->name == peer && frame <= h.frame && same_request(h.frame, frame);
  };
  MemoryShare* from = nullptr;
  if (const auto own = holds_.find(&memory); own != holds_.end() && its(own->second)) {
    from = &memory;
  } else if (Peer* owner = find_peer(peer)) {
    for (MemoryShare* other : owner->holding) {
      if (its(holds_.at(other))) {
        from = other;
        break;
      }
    }
  }
  if (from == nullptr) return 0;
  const std::size_t bytes = holds_.at(from).frame;
  if (from != &memory) from->pass(memory, bytes);
  unhold(*from);
  return bytes;
}

std::optional<RoomTurns::Line::iterator> RoomTurns::find_live(std::string_view peer,
                                                              std::size_t frame,
                                                              Clock::time_point now) {
  Peer* owner = find_peer(peer);
  if (owner == nullptr) return std::nullopt;
  const auto it = owner->waiting.lower_bound(frame > kResentBytes ? frame - kResentBytes : 0);
  if (it == owner->waiting.end() || !same_request(it->first, frame)) return std::nullopt;
  const Line::iterator waiter = it->second;
  if (!lapsed(*waiter, now)) return waiter;
  leave(waiter);
  return std::nullopt;
}

const RoomTurns::Waiter* RoomTurns::oldest_other(std::string_view peer, std::size_t frame,
                                                 std::optional<Line::iterator> self,
                                                 Clock::time_point now) {
  while (!line_.empty() && line_.begin() != self && lapsed(line_.front(), now))
    leave(line_.begin());
  if (line_.empty() || line_.begin() == self) return nullptr;
  const Waiter& oldest = line_.front();
  if (oldest.peer->name == peer && same_request(oldest.frame, frame)) return nullptr;
  return &oldest;
}

std::size_t RoomTurns::need_of(const Waiter* waiter, const MemoryBudget& budget) {
  if (waiter == nullptr) return 0;
  // Its frame, and a share beside it once its connection is past its share.
  const std::size_t keep = waiter->memory->full() ? waiter->memory->share() : 0;
  const std::size_t most = budget.most_beside_floor();
  if (waiter->frame > most || keep > most - waiter->frame) return 0;
  return waiter->frame + keep;
}

void RoomTurns::wait(MemoryShare& memory, std::string_view peer, std::size_t frame,
                     Clock::time_point now, std::optional<Line::iterator> waiting,
                     std::optional<std::uint32_t> serial) {
  if (!waiting) {
    Peer& owner = peer_named(peer);
    if (owner.waiting.size() >= kMostWaiting) {
      // Those of its requests that lapsed have left: they make room for this one.
      for (auto it = owner.waiting.begin(); it != owner.waiting.end();) {
        if (lapsed(*it->second, now)) {
          unindex(largest_, it->second);
          line_.erase(it->second);
          it = owner.waiting.erase(it);
        } else {
          ++it;
        }
      }
      if (owner.waiting.size() >= kMostWaiting) return;
    }
    line_.push_back({&owner, frame, &memory, nullptr, 0, now, next_order_++});
    waiting = std::prev(line_.end());
    owner.waiting.emplace(frame, *waiting);
    largest_.emplace(frame, *waiting);
  }
  Waiter& waiter = **waiting;
  if (waiter.frame != frame) {
    unindex(waiter.peer->waiting, *waiting);
    unindex(largest_, *waiting);
    waiter.peer->waiting.emplace(frame, *waiting);
    largest_.emplace(frame, *waiting);
    waiter.frame = frame;
  }
  waiter.memory = &memory;
  waiter.heard = now;
  if (serial) {
    waiter.asked_on = &memory;
    waiter.serial = *serial;
  }
}

void RoomTurns::withdraw(MemoryShare& memory, std::string_view peer, std::uint32_t serial) {
  if (const auto held = holds_.find(&memory);
      held != holds_.end() && held->second.serial == serial) {
    memory.release(held->second.frame);
    unhold(memory);
  }
  Peer* owner = find_peer(peer);
  if (owner == nullptr) return;
  for (const auto& [frame, waiter] : owner->waiting) {
    if (waiter->asked_on == &memory && waiter->serial == serial) {
      leave(waiter);
      return;
    }
  }
}

void RoomTurns::leave(Line::iterator waiter) {
  Peer& owner = *waiter->peer;
  unindex(owner.waiting, waiter);
  unindex(largest_, waiter);
  line_.erase(waiter);
  tidy(owner);
}

void RoomTurns::unindex(ByFrame& index, Line::iterator waiter) {
  for (auto it = index.lower_bound(waiter->frame); it != index.end(); ++it) {
    if (it->second == waiter) {
      index.erase(it);
      return;
    }
  }
}

std::size_t RoomTurns::outgrown(const MemoryBudget& budget) {
  const std::size_t most = budget.most_beside_floor();
  while (!largest_.empty() && std::prev(largest_.end())->first > most)
    leave(std::prev(largest_.end())->second);
  return most;
}

void RoomTurns::unhold(MemoryShare& memory) {
  const auto held = holds_.find(&memory);
  Peer& owner = *held->second.peer;
  std::erase(owner.holding, &memory);
  holds_.erase(held);
  tidy(owner);
}

RoomTurns::Peer& RoomTurns::peer_named(std::string_view peer) {
  auto& owner = peers_[key_of(peer)];
  if (!owner) owner = std::make_unique<Peer>(Peer{std::string(peer), {}, {}});
  return *owner;
}

RoomTurns::Peer* RoomTurns::find_peer(std::string_view peer) {
  const auto it = peers_.find(key_of(peer));
  return it == peers_.end() ? nullptr : it->second.get();
}

void RoomTurns::tidy(Peer& peer) {
  if (!peer.waiting.empty() || !peer.holding.empty()) return;
  // Found first: the name looked up is the peer's own, which goes with it.
  peers_.erase(peers_.find(key_of(peer.name)));
}

void RoomTurns::counted() { busy_.store(!line_.empty() || !holds_.empty()); }

std::uint64_t DeadlineSocket::taken() {
  // Under the lock that every write of the socket takes, so that no byte is between the two
  // counts: written and not yet kept, or handed to the kernel and not yet among what it holds.
  std::lock_guard lock(out_mutex_);
  int held = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &held) != 0 || held < 0) held = 0;
  return written_.load(std::memory_order_relaxed) - unsent_.load() -
         static_cast<std::uint64_t>(held);
}

DeadlineSocket::Flushed DeadlineSocket::flush_some() {
  std::lock_guard lock(out_mutex_);
  Flushed out;
  while (!outbox_.empty()) {
    const Bytes& front = outbox_.front();
    std::error_code ec;
    const std::size_t n = socket_.write_some(
        asio::buffer(front.data() + front_sent_, front.size() - front_sent_), ec);
    if (ec == asio::error::would_block) break;
    if (ec) {
      out.error = ec;
      discard_locked();
      return out;
    }
    front_sent_ += n;
    unsent_.fetch_sub(n);
    shared_->unsent_bytes.fetch_sub(n);
    memory_.release(n);
    if (front_sent_ == front.size()) {
      outbox_.pop_front();
      front_sent_ = 0;
    }
  }
  out.more = !outbox_.empty();
  if (!out.more) flushing_ = false;
  return out;
}

void DeadlineSocket::discard_unsent() {
  std::lock_guard lock(out_mutex_);
  discard_locked();
}

void DeadlineSocket::discard_locked() {
  const std::size_t held = unsent_.exchange(0);
  shared_->unsent_bytes.fetch_sub(held);
  memory_.release(held);
  outbox_.clear();
  front_sent_ = 0;
  flushing_ = false;
}

}  // namespace quorvel::tensor_chain::tcp::internal

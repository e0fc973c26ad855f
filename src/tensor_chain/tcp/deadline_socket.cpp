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

}  // namespace

std::size_t RoomTurns::admit(MemoryShare& memory, std::string_view peer, std::size_t frame) {
  if (!busy_.load() && memory.admit(frame)) return frame;
  std::lock_guard lock(mutex_);
  if (const std::size_t held = take_held(memory, peer, frame)) {
    counted();
    return held;
  }
  const auto now = now_();
  const std::size_t aside = aside_for(memory.budget(), peer, frame, now);
  const auto waiting = find_waiting(peer, frame);
  if (memory.admit(frame, 0, aside)) {
    if (waiting != line_.end()) line_.erase(waiting);
    counted();
    return frame;
  }
  if (waiting == line_.end()) {
    line_.push_back({&memory, std::string(peer), frame, now});
  } else {
    *waiting = {&memory, std::string(peer), frame, now};
  }
  counted();
  return 0;
}

bool RoomTurns::hold(MemoryShare& memory, std::string_view peer, std::size_t frame) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  auto waiting = find_waiting(peer, frame);
  if (waiting == line_.end()) {
    waiting = line_.insert(line_.end(), {&memory, std::string(peer), frame, now});
  } else {
    *waiting = {&memory, std::string(peer), frame, now};
  }
  const bool held = memory.admit(frame, 0, aside_for(memory.budget(), peer, frame, now));
  if (held) {
    waiting->when = platform::deadline_after<Clock>(now, patience_);
    held_.push_back(std::move(*waiting));
    line_.erase(waiting);
  }
  counted();
  return held;
}

std::optional<Clock::time_point> RoomTurns::expire(MemoryShare& memory, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> next;
  std::erase_if(held_, [&](const Request& h) {
    if (h.memory != &memory) return false;
    if (h.when > now) {
      next = std::min(next.value_or(h.when), h.when);
      return false;
    }
    memory.release(h.frame);
    return true;
  });
  counted();
  return next;
}

void RoomTurns::forget(MemoryShare& memory) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_, [&](const Request& h) {
    if (h.memory != &memory) return false;
    memory.release(h.frame);
    return true;
  });
  line_.remove_if([&](const Request& w) { return w.memory == &memory; });
  counted();
}

std::size_t RoomTurns::take_held(MemoryShare& memory, std::string_view peer, std::size_t frame) {
  // A body is no larger than the frame its question named; the room held on its own connection
  // goes first.
  const auto its = [&](const Request& h) {
    return h.peer == peer && frame <= h.frame && same_request(h.frame, frame);
  };
  auto it = std::find_if(held_.begin(), held_.end(),
                         [&](const Request& h) { return h.memory == &memory && its(h); });
  if (it == held_.end()) it = std::find_if(held_.begin(), held_.end(), its);
  if (it == held_.end()) return 0;
  const std::size_t bytes = it->frame;
  if (it->memory != &memory) it->memory->pass(memory, bytes);
  held_.erase(it);
  return bytes;
}

std::list<RoomTurns::Request>::iterator RoomTurns::find_waiting(std::string_view peer,
                                                                std::size_t frame) {
  return std::find_if(line_.begin(), line_.end(), [&](const Request& w) {
    return w.peer == peer && same_request(w.frame, frame);
  });
}

std::size_t RoomTurns::aside_for(const MemoryBudget& budget, std::string_view peer,
                                 std::size_t frame, Clock::time_point now) {
  line_.remove_if([&](const Request& w) { return now - w.when > patience_; });
  const std::size_t limit = budget.limit();
  for (const Request& w : line_) {
    // What it needs free: its frame, and a share beside it once its connection is past its share.
    const std::size_t keep = w.memory->full() ? w.memory->share() : 0;
    if (w.frame > limit || keep > limit - w.frame) continue;  // the budget never holds it
    if (w.peer == peer && same_request(w.frame, frame)) return 0;
    return w.frame + keep;
  }
  return 0;
}

void RoomTurns::counted() { busy_.store(!line_.empty() || !held_.empty()); }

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

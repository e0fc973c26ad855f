// The non-blocking socket's outbox: flush_some hands it to the kernel for the flusher
// (connection.cpp), and taken tells the flusher how many bytes the peer has taken.

#include "tensor_chain/tcp/internal/deadline_socket.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace quorvel::tensor_chain::tcp::internal {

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

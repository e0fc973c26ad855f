// The non-blocking socket's waits and its outbox: poll_until bounds every wait by the kernel's
// clock, and flush_some hands the outbox to the kernel for the flusher (connection.cpp).

#include "tensor_chain/tcp/internal/deadline_socket.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::tensor_chain::tcp::internal {

namespace {

int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, 24 * 3600 * 1000));
}

}  // namespace

int poll_until(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = left.count() <= 0 ? 0 : ::poll(&entry, 1, millis(left));
    if (ready >= 0 || errno != EINTR) return ready;
  }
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
    out.sent += n;
    front_sent_ += n;
    unsent_.fetch_sub(n);
    shared_->unsent_bytes.fetch_sub(n);
    shared_->budget.release(n);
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
  shared_->budget.release(held);
  outbox_.clear();
  front_sent_ = 0;
  flushing_ = false;
}

bool DeadlineSocket::wait_readable(Clock::time_point deadline, std::error_code& ec) {
  const int ready = poll_until(socket_.native_handle(), POLLIN, deadline);
  if (ready > 0) {
    ec.clear();
    return true;
  }
  ec = ready == 0 ? std::error_code(asio::error::timed_out)
                  : std::error_code(errno, std::system_category());
  return false;
}

}  // namespace quorvel::tensor_chain::tcp::internal

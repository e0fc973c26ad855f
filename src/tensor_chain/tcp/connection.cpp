// The connection's reads and writes under its locks, the frames that wait their turn, and the
// flusher: the task that sends what the kernel did not take at once as the peer reads, writes the
// frames whose turn comes as it makes room, and closes a peer that reads too slowly.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tensor_chain/tcp/internal/connection.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"
#include "tensor_chain/tcp/internal/internals.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

// A TLS frame larger than this, several records, goes to the kernel in batches (see
// DeadlineSocket::begin_batch); a smaller one a record at a time, as it is encrypted.
constexpr std::size_t kBatchFrom = 64 * 1024;

}  // namespace

Connection::Connection(tcp::socket socket, asio::ssl::context* tls, std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)),
      raw_(std::move(socket), shared_),
      timer_(raw_.socket().get_executor()),
      idle_timer_(raw_.socket().get_executor()),
      holds_timer_(raw_.socket().get_executor()),
      fd_(raw_.socket().native_handle()) {
  learn_remote();
  if (tls != nullptr) tls_.emplace(raw_, *tls);
  heard();
}

Connection::~Connection() {
  discard_waiting(false);
  shared_->turns.forget(memory());
}

bool Connection::room_for(std::uint32_t serial, std::size_t bytes) {
  const auto answer = shared_->turns.answer(memory(), peer_, serial, bytes);
  if (answer.said != RoomTurns::Said::Room) return false;
  // The body comes a round trip after the answer; past the lapse the peer is not sending it. One
  // watch at a time gives back the room held past its time.
  std::lock_guard lock(holds_mutex_);
  if (!holds_watched_) {
    holds_watched_ = true;
    watch_holds(answer.until);
  }
  return true;
}

void Connection::watch_holds(Clock::time_point at) {
  holds_timer_.expires_at(at);
  holds_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    // Under the watch's lock, so that room held meanwhile is either seen here or finds the watch
    // ended and starts one.
    std::lock_guard lock(self->holds_mutex_);
    const auto next = self->shared_->turns.expire(self->memory(), Clock::now());
    if (next) {
      self->watch_holds(*next);
    } else {
      self->holds_watched_ = false;
    }
  });
}

void Connection::learn_remote() {
  std::error_code ec;
  const auto remote = raw_.socket().remote_endpoint(ec);
  remote_ = ec ? std::string("(unknown)")
               : fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

std::size_t Connection::kernel_unsent() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQNSD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

ReadOutcome Connection::read_available(FrameBuffer& buffer, std::size_t max_frame_length) {
  std::unique_lock<std::mutex> lock(io_mutex_, std::defer_lock);
  if (tls_) lock.lock();
  const std::uint64_t received_before = raw_.received();
  ReadOutcome outcome;
  for (;;) {
    const auto room = buffer.room();
    if (room.empty()) {
      outcome.error = asio::error::no_buffer_space;
      break;
    }
    std::error_code ec;
    const std::size_t n = tls_ ? tls_->read_some(asio::buffer(room.data(), room.size()), ec)
                               : raw_.read_some(asio::buffer(room.data(), room.size()), ec);
    buffer.commit(n);
    outcome.plain += n;
    if (ec == asio::error::would_block || (!ec && n == 0)) {
      outcome.drained = true;
      break;
    }
    if (ec) {
      outcome.error = ec;
      break;
    }
    // A frame whose head says whether it is held goes back to the reader before more of it
    // is read.
    if (outcome.plain >= kReadBatch || frame_ready(buffer.data(), max_frame_length) ||
        buffer.awaits_admission())
      break;
  }
  outcome.received = raw_.received() - received_before;
  return outcome;
}

std::error_code Connection::write_all(std::span<const std::uint8_t> bytes, bool* untouched,
                                      std::size_t paid) {
  std::error_code ec;
  {
    // The credit is given under the TLS session's lock, which a read that makes the session
    // write takes too.
    std::unique_lock<std::mutex> lock(io_mutex_, std::defer_lock);
    if (tls_) lock.lock();
    if (paid > 0) raw_.add_credit(paid);
    const std::uint64_t before = raw_.written();
    if (tls_ && bytes.size() > kBatchFrom) {
      raw_.begin_batch();
      asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()), ec);
      const std::error_code handed = raw_.end_batch(!ec);
      if (!ec) ec = handed;
    } else if (tls_) {
      asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()), ec);
    } else {
      asio::write(raw_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    if (untouched != nullptr) *untouched = raw_.written() == before;
    if (paid > 0) memory().release(raw_.take_credit());
  }
  flush_later();
  touch();
  return ec;
}

void Connection::close() {
  if (closed_.exchange(true)) return;
  std::error_code ignored;
  raw_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  discard_waiting(true);
  shared_->turns.forget(memory());
  // A caller that asked the peer for room goes on at once: its request goes on another
  // connection, or its caller hears what became of it.
  std::map<std::uint32_t, std::shared_ptr<RoomQuestion>> asked;
  {
    std::lock_guard lock(questions_mutex_);
    asked.swap(questions_);
  }
  if (asked.empty()) return;
  for (auto& [serial, question] : asked) question->tell(RoomAnswer::Closed);
  shared_->loop->runtime().notify_waiters();
}

std::error_code Connection::keep_for_later(Bytes frame, std::shared_ptr<RequestPlace> place,
                                           std::size_t paid) {
  const std::size_t size = frame.size();
  platform::MutexLock lock(waiting_frames_mutex_);
  // close() marks the connection before it takes what waits: a frame kept here is either among
  // what it takes, or refused.
  std::error_code refused;
  if (closed()) {
    refused = asio::error::not_connected;
  } else if (paid < size && unsent() + size > shared_->most_unsent) {
    refused = asio::error::no_buffer_space;
  }
  if (refused) {
    memory().release(paid);
    return refused;
  }
  if (paid < size) memory().force(size - paid);
  // Marked before the request's turn can end, so that its end leaves the place to the frame.
  if (place) place->answer_waits.store(true);
  waiting_frames_.push_back({std::move(frame), std::move(place)});
  waiting_frame_bytes_.fetch_add(size);
  shared_->unsent_bytes.fetch_add(size);
  return {};
}

void Connection::made_room(bool on_loop) {
  while (waiting_frame_bytes_.load() > 0 && !closed() && outbox_has_room()) {
    if (!writer_.try_lock()) break;  // its holder writes them as it puts the writer back
    const bool open = write_waiting_locked();
    writer_.unlock();
    if (!open) return;
  }
  // This node's messages that waited for room go once every frame before them has.
  if (!room_wanted_.load() || !takes_frames() || !room_wanted_.exchange(false)) return;
  if (on_loop) {
    if (shared_->room_made) shared_->room_made(shared_from_this());
    return;
  }
  // A writer putting the writer back may be in the middle of a drain of the queue itself.
  asio::post(raw_.get_executor(), [self = shared_from_this()] {
    if (self->shared_->room_made) self->shared_->room_made(self);
  });
}

bool Connection::write_waiting_locked() {
  for (;;) {
    WaitingFrame next;
    {
      platform::MutexLock lock(waiting_frames_mutex_);
      if (waiting_frames_.empty() || !outbox_has_room()) return true;
      next = std::move(waiting_frames_.front());
      waiting_frames_.pop_front();
    }
    const std::size_t size = next.frame.size();
    if (next.place) {
      // As an answer written at once does: the place goes before the bytes, and the reading left
      // for the request to end goes on.
      touch();
      next.place->give_back(*this);
      TcpTransport::Internals::resume_reading(*this);
    }
    // What it holds in the share pays for what the kernel does not take of it.
    const std::error_code ec = write_all(next.frame, nullptr, size);
    // Counted until the outbox holds what the kernel did not take, so that nothing looking in
    // between finds the connection drained.
    waiting_frame_bytes_.fetch_sub(size);
    shared_->unsent_bytes.fetch_sub(size);
    if (ec) {
      close();
      return false;
    }
  }
}

void Connection::discard_waiting(bool resume) {
  std::deque<WaitingFrame> dropped;
  {
    platform::MutexLock lock(waiting_frames_mutex_);
    dropped.swap(waiting_frames_);
  }
  if (dropped.empty()) return;
  bool places = false;
  for (auto& waiting : dropped) {
    const std::size_t size = waiting.frame.size();
    memory().release(size);
    waiting_frame_bytes_.fetch_sub(size);
    shared_->unsent_bytes.fetch_sub(size);
    if (waiting.place) {
      waiting.place->give_back(*this);
      places = true;
    }
  }
  if (resume && places) TcpTransport::Internals::resume_reading(*this);
}

bool Connection::spoke() {
  if (spoke_.load()) return true;
  std::uint8_t byte = 0;
  if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) spoke_.store(true);
  return spoke_.load();
}
namespace {

asio::awaitable<std::error_code> writable(std::shared_ptr<Connection> connection) {
  auto [ec] = co_await connection->raw().socket().async_wait(tcp::socket::wait_write, kAwait);
  co_return ec;
}

// Sends a connection's unsent bytes as its peer takes them. A peer that takes fewer than the
// minimum rate's bytes over a write time-out (none at all with a rate of 0) is closed: its
// bytes would otherwise hold memory, and its requests run, for as long as it likes. That is the
// only slowness a connection is closed for: the frames that wait their turn behind these bytes
// wait for the peer to take them at that rate, and go as it does.
//
// What the peer took is the socket's count of the bytes the peer acknowledged, read as each
// window ends, and never what this task hands the kernel: the kernel reports room only once about
// a third of its send buffer is free, which a peer that reads steadily at the rate may take
// longer than a window to make. A peer's kernel acknowledges what it reads in steps (a segment,
// or a share of its receive buffer, at a time), which fall on either side of a window's end, so
// the bytes it took beyond the rate count toward the next window, up to a quarter of a window's
// bytes, and it starts with that quarter: a peer that reads at the rate is never closed for a
// step that fell into the next window, while one that takes less than three quarters of the rate
// (nothing among it) is closed as its first window ends, and one nearer the rate once it has
// fallen a quarter of a window's bytes behind.
asio::awaitable<void> flush_unsent(std::shared_ptr<Connection> connection) {
  Shared& shared = connection->shared();
  DeadlineSocket& raw = connection->raw();
  const auto window = shared.write_timeout;
  const auto rate = static_cast<std::uint64_t>(shared.min_drain_rate);
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(window.count(), 0));
  // Saturating: a window longer than any wait asks for no more than every byte there is.
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t over_window = rate != 0 && ms > kAll / rate ? kAll : rate * ms;
  const std::uint64_t required = std::max<std::uint64_t>(1, over_window / 1000);
  const std::uint64_t most_ahead = required / 4;
  std::uint64_t ahead = most_ahead;  // taken beyond the rate, counted toward the next window
  auto window_end = platform::deadline_after<Clock>(Clock::now(), window);
  std::uint64_t taken_before = raw.taken();
  for (;;) {
    const auto waited =
        co_await platform::with_timeout(window_end - Clock::now(), writable(connection));
    if (waited) {
      const auto flushed = *waited ? DeadlineSocket::Flushed{false, *waited} : raw.flush_some();
      if (flushed.error) {
        raw.discard_unsent();
        connection->close();
        co_return;
      }
      // Room made: the frames whose turn has come go, behind what is left (a flusher of their
      // own sends them once this one is done).
      connection->made_room(true);
      if (!flushed.more) co_return;
    }
    const auto now = Clock::now();
    if (now < window_end) continue;
    const std::uint64_t taken_now = raw.taken();
    // A difference of the socket's counts, whose starting point is arbitrary.
    const std::uint64_t taken = taken_now - taken_before;
    const std::uint64_t owed = required - ahead;
    if (taken < owed) {
      shared.closed_for_writes.fetch_add(1);
      platform::log::warn(kTarget, "closing a connection that reads too slowly",
                          {{"peer", connection->peer()},
                           {"from", connection->remote()},
                           {"unsent", std::to_string(raw.unsent())},
                           {"taken", std::to_string(taken)}});
      connection->close();
      raw.discard_unsent();
      co_return;
    }
    ahead = std::min(most_ahead, taken - owed);
    window_end = platform::deadline_after<Clock>(now, window);
    taken_before = taken_now;
  }
}

}  // namespace

void Connection::flush_later() {
  if (raw_.take_flush_request())
    asio::co_spawn(raw_.get_executor(), flush_unsent(shared_from_this()), asio::detached);
}

}  // namespace quorvel::tensor_chain::tcp

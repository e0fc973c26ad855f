// A connection's reading: reads what arrives into the frame buffer (under the connection's I/O
// lock in TLS, directly in plaintext), decodes whole frames and hands each message to the
// transport (dispatch_or_return), and closes the connection for a stalled or bad frame or when
// the memory budget is spent. Once its connection is closed it hands nothing more on.
//
// A peer's request runs off the reading: the task that decoded it first hands the reading (its
// state is a Reading, so any task can go on with it) to a new task, then runs the request
// itself and writes the answer, and ends. The new task starts on the same thread and runs until
// it waits for the socket, so when nothing else arrives the request costs no hand-over between
// threads; what does arrive meanwhile is read by a thread of the runtime at once, and a second
// request moves to another thread before it runs. One task holds the reading at any moment.
// Requests running at once are bounded per connection (max_requests_in_flight), each charged
// to the memory budget by its frame's bytes; past the bound, or when the budget has no room and
// a request of the connection is running, the reading is left on the connection (park), not
// read, and the task that ends the next request takes it up.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tensor_chain/tcp/internal/internals.hpp"

#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

// How long a reader waits before it retries a full incoming queue.
constexpr auto kQueueRetry = std::chrono::milliseconds(1);

}  // namespace

namespace internal {

struct Reading {
  Reading(std::weak_ptr<TcpTransport> weak, std::shared_ptr<Connection> connection,
          TcpTransport::Internals::Settings settings)
      : weak(std::move(weak)),
        connection(std::move(connection)),
        settings(std::move(settings)),
        buffer(this->settings.shared, this->settings.max_frame_length) {}

  std::weak_ptr<TcpTransport> weak;
  std::shared_ptr<Connection> connection;
  TcpTransport::Internals::Settings settings;
  FrameBuffer buffer;
  bool drained = false;       // the last read found nothing more
  bool armed = false;         // the frame deadline runs
  bool record_begun = false;  // TLS: record bytes came that made no plaintext yet
  bool consumed = false;      // a frame was taken since the deadline was last looked at
  bool failed = false;        // the last read ended the connection's bytes
  bool at_end = false;        // ... because the peer had sent all it will
  bool peer_done = false;     // next_request ended for that, not for a fault
  // Started by a task that is about to run a request, on its thread, and not yet moved off it.
  bool on_spawner = false;
  // A request decoded and not yet begun, and its frame's length.
  std::optional<QueryRequest> request;
  std::size_t request_bytes = 0;
};

}  // namespace internal

namespace {

// Leaves `reading` on its connection for the task that ends the next request, unless no more
// than `below - 1` requests run once it is there (one may have ended just before it was left):
// then it is answered back, unless such a task took it first.
std::unique_ptr<Reading> park(std::unique_ptr<Reading> reading, int below) {
  const std::shared_ptr<Connection> connection = reading->connection;
  // The peer's bytes wait on the socket for this node, not for the peer.
  connection->disarm();
  reading->armed = false;
  reading->on_spawner = false;
  connection->park(reading.release());
  if (connection->running() >= below) return nullptr;
  return std::unique_ptr<Reading>(connection->unpark());
}

}  // namespace

void TcpTransport::Internals::closing_for_frames(const std::weak_ptr<TcpTransport>& weak,
                                                 const Connection& c, std::string_view why,
                                                 const TcpError& error) {
  if (auto self = weak.lock()) self->closed_for_frames_.fetch_add(1);
  platform::log::warn(kTarget, why,
                      {{"peer", c.peer()}, {"from", c.remote()}, {"error", error.message()}});
}

void TcpTransport::Internals::closing_for_memory(Connection& c) {
  c.shared().closed_for_memory.fetch_add(1);
  platform::log::warn(kTarget, "closing a connection past the transport's memory budget",
                      {{"peer", c.peer()}, {"from", c.remote()}});
}

asio::awaitable<void> TcpTransport::Internals::read_loop(std::weak_ptr<TcpTransport> weak,
                                                         std::shared_ptr<Connection> connection,
                                                         Settings settings) {
  const auto idle = connection->dialled() ? settings.idle_timeout : settings.accepted_idle_timeout;
  watch_idle(weak, connection, idle, Clock::now() + idle);
  co_await read_on(
      std::make_unique<Reading>(std::move(weak), std::move(connection), std::move(settings)));
}

void TcpTransport::Internals::stop_reading(Reading& reading) {
  reading.connection->disarm();
  if (auto self = reading.weak.lock()) self->connection_lost(reading.connection);
}

asio::awaitable<void> TcpTransport::Internals::read_on(std::unique_ptr<Reading> reading) {
  // Copies: the reading moves on while this task runs a request.
  const std::shared_ptr<Connection> connection = reading->connection;
  const std::weak_ptr<TcpTransport> weak = reading->weak;
  MemoryBudget& budget = reading->settings.shared->budget;
  while (reading) {
    if (!reading->request) {
      const bool decoded = co_await next_request(*reading);
      if (!decoded) {
        // A peer that has sent all it will still reads the answers to what it asked.
        if (reading->peer_done && !connection->closed() && connection->running() > 0) {
          reading = park(std::move(reading), 1);
          continue;
        }
        stop_reading(*reading);
        co_return;
      }
    }
    if (reading->on_spawner) {
      // The task that started this one runs a request of its own on this thread.
      reading->on_spawner = false;
      co_await asio::post(connection->raw().get_executor(), asio::use_awaitable);
    }
    auto self = weak.lock();
    if (!self || self->shut_down_ || connection->closed()) {
      stop_reading(*reading);
      co_return;
    }
    // A request may run long, or wait for what a caller lending its thread to the loop (and
    // running this task) is yet to do: it runs on a worker.
    platform::AsyncRuntime& runtime = self->runtime_;
    if (runtime.on_waiting_thread()) {
      self.reset();
      co_await runtime.off_waiting_thread();
      self = weak.lock();
      if (!self || self->shut_down_) {
        stop_reading(*reading);
        co_return;
      }
    }
    const auto handler = self->query_handler();
    if (!handler) {
      self->dropped_.fetch_add(1);
      reading->request.reset();
      continue;
    }
    const std::size_t bytes = reading->request_bytes;
    const int running = connection->running();
    const auto bound =
        static_cast<int>(std::clamp<std::size_t>(self->config_.max_requests_in_flight, 1, 1 << 20));
    if (running >= bound) {
      reading = park(std::move(reading), bound);
      continue;
    }
    if (!budget.reserve(bytes)) {
      // With none of its requests running, nothing would wake this connection: the one request
      // is let through, as an empty incoming queue takes any one message.
      if (running > 0) {
        reading = park(std::move(reading), 1);
        continue;
      }
      budget.force(bytes);
    }
    connection->begin_request();
    // Counted as running before the close is looked at: the idle watch looks the other way
    // round, so a request either runs on an open connection or not at all.
    if (connection->closed()) {
      budget.release(bytes);
      connection->end_request();
      stop_reading(*reading);
      co_return;
    }
    QueryRequest request = std::move(*reading->request);
    reading->request.reset();
    reading->on_spawner = true;
    runtime.spawn(read_on(std::move(reading)));
    (*handler)(connection->peer(), std::move(request), ReplyRoute(weak, connection));
    self.reset();
    budget.release(bytes);
    connection->end_request();
    reading.reset(connection->unpark());
  }
}

asio::awaitable<bool> TcpTransport::Internals::next_request(Reading& r) {
  Connection& connection = *r.connection;
  const Settings& settings = r.settings;
  auto& socket = connection.raw().socket();
  for (;;) {
    while (r.buffer.held() >= kFrameHeaderBytes) {
      const auto data = r.buffer.data();
      const std::uint32_t length = read_be32(data.data());
      if (length > settings.max_frame_length) {
        closing_for_frames(r.weak, connection,
                           "closing a connection that announced an oversized frame",
                           TcpError::message_too_large(length, settings.max_frame_length));
        co_return false;
      }
      if (data.size() < kFrameHeaderBytes + length) break;
      auto message = LengthDelimitedCodec::decode_payload(data.subspan(kFrameHeaderBytes, length));
      r.buffer.consume(kFrameHeaderBytes + length);
      r.consumed = true;
      if (!message) {
        closing_for_frames(r.weak, connection,
                           "closing a connection that sent an undecodable frame", message.error());
        co_return false;
      }
      if (auto* request = message->get_if<QueryRequest>()) {
        r.request = std::move(*request);
        r.request_bytes = length;
        co_return true;
      }
      std::optional<Message> pending = std::move(*message);
      for (;;) {
        auto self = r.weak.lock();
        if (!self || self->shut_down_ || connection.closed()) co_return false;
        pending = self->dispatch_or_return(r.connection, std::move(*pending), length);
        if (!pending) break;
        // The incoming queue is full: leave the rest on the socket until it has room.
        asio::steady_timer timer(socket.get_executor(), kQueueRetry);
        self.reset();
        co_await timer.async_wait(kAwait);
        r.on_spawner = false;
        if (connection.closed()) co_return false;
      }
    }
    if (r.failed) {
      r.peer_done = r.at_end;
      co_return false;
    }

    // A frame that has begun must be whole within the read time-out of its first byte.
    // (A TLS record begun and not yet whole is part of a frame all the same.)
    const bool partial = r.buffer.held() > 0 || r.record_begun;
    connection.set_mid_frame(partial);
    if (partial && (!r.armed || r.consumed)) {
      Connection::arm(r.connection, settings.read_timeout,
                      [weak = r.weak, ms = settings.read_timeout.count()](const Connection& c) {
                        closing_for_frames(weak, c, "closing a connection whose frame stalled",
                                           TcpError::timeout("reading a frame", ms));
                      });
      r.armed = true;
    } else if (!partial && r.armed) {
      connection.disarm();
      r.armed = false;
    }
    r.consumed = false;

    ReadOutcome outcome;
    if (connection.is_tls()) {
      // The TLS session is shared with the writers, so it is read only under the
      // connection's lock, never by a pending asynchronous read: the task waits until bytes
      // arrive without taking them (Asio tries the receive at once, so bytes that came
      // before the wait began are seen), then reads what is there.
      if (r.drained) {
        std::uint8_t peek = 0;
        auto [ec, n] = co_await socket.async_receive(asio::buffer(&peek, 1),
                                                     tcp::socket::message_peek, kAwait);
        r.on_spawner = false;
        if (ec) co_return false;
      }
      if (connection.closed()) co_return false;
      outcome = connection.read_available(r.buffer, settings.max_frame_length);
      r.drained = outcome.drained;
      if (outcome.plain > 0) {
        r.record_begun = false;
      } else if (outcome.received > 0) {
        r.record_begun = true;
      }
      if (outcome.received > 0) connection.heard();
    } else {
      // Plaintext: reading and writing are independent, so the socket is read directly.
      const auto room = r.buffer.room();
      if (room.empty()) {
        outcome.error = asio::error::no_buffer_space;
      } else {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAwait);
        r.on_spawner = false;
        r.buffer.commit(n);
        // A closed connection reads and runs nothing more: its peer's callers have been told.
        if (connection.closed()) co_return false;
        if (ec) {
          r.failed = true;
          r.at_end = ec == asio::error::eof;
          continue;
        }
        connection.heard();
      }
    }
    if (outcome.error == asio::error::no_buffer_space) {
      closing_for_memory(connection);
      co_return false;
    }
    if (outcome.error) {
      // The frames that came with the end are handed on first.
      r.failed = true;
      r.at_end =
          outcome.error == asio::error::eof || outcome.error == asio::ssl::error::stream_truncated;
    }
  }
}

}  // namespace quorvel::tensor_chain::tcp

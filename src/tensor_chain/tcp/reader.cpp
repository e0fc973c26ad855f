// A connection's reader: reads what arrives into the frame buffer (under the connection's
// I/O lock in TLS, directly in plaintext), decodes whole frames and hands each message to the
// transport (dispatch_or_return), and closes the connection for a stalled or bad frame or when
// the memory budget is spent. Once its connection is closed it hands nothing more on.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tensor_chain/tcp/internal/internals.hpp"

#include <asio/steady_timer.hpp>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

// How long a reader waits before it retries a full incoming queue.
constexpr auto kQueueRetry = std::chrono::milliseconds(1);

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
  FrameBuffer buffer(settings.shared, settings.max_frame_length);
  const auto idle = connection->dialled() ? settings.idle_timeout : settings.accepted_idle_timeout;
  watch_idle(weak, connection, idle, Clock::now() + idle);
  bool drained = false;       // the last read found nothing more
  bool armed = false;         // the frame deadline runs
  bool record_begun = false;  // TLS: record bytes came that made no plaintext yet
  std::uint8_t peek = 0;
  auto& socket = connection->raw().socket();
  for (;;) {
    ReadOutcome outcome;
    if (connection->is_tls()) {
      // The TLS session is shared with the writers, so it is read only under the
      // connection's lock, never by a pending asynchronous read: the task waits until bytes
      // arrive without taking them (Asio tries the receive at once, so bytes that came
      // before the wait began are seen), then reads what is there.
      if (drained) {
        auto [ec, n] = co_await socket.async_receive(asio::buffer(&peek, 1),
                                                     tcp::socket::message_peek, kAwait);
        if (ec) break;
      }
      if (connection->closed()) break;
      outcome = connection->read_available(buffer, settings.max_frame_length);
      drained = outcome.drained;
      if (outcome.plain > 0) {
        record_begun = false;
      } else if (outcome.received > 0) {
        record_begun = true;
      }
      if (outcome.received > 0) connection->heard();
    } else {
      // Plaintext: reading and writing are independent, so the socket is read directly.
      const auto room = buffer.room();
      if (room.empty()) {
        outcome.error = asio::error::no_buffer_space;
      } else {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAwait);
        buffer.commit(n);
        // A closed connection reads and runs nothing more: its peer's callers have been told.
        if (ec || connection->closed()) break;
        connection->heard();
      }
    }
    if (outcome.error == asio::error::no_buffer_space) {
      closing_for_memory(*connection);
      break;
    }

    bool stop = false;
    bool consumed = false;
    while (!stop && buffer.held() >= kFrameHeaderBytes) {
      const auto data = buffer.data();
      const std::uint32_t length = read_be32(data.data());
      if (length > settings.max_frame_length) {
        closing_for_frames(weak, *connection,
                           "closing a connection that announced an oversized frame",
                           TcpError::message_too_large(length, settings.max_frame_length));
        stop = true;
        break;
      }
      if (data.size() < kFrameHeaderBytes + length) break;
      auto message = LengthDelimitedCodec::decode_payload(data.subspan(kFrameHeaderBytes, length));
      buffer.consume(kFrameHeaderBytes + length);
      consumed = true;
      if (!message) {
        closing_for_frames(weak, *connection, "closing a connection that sent an undecodable frame",
                           message.error());
        stop = true;
        break;
      }
      if (message->get_if<QueryRequest>() != nullptr) {
        // A statement may run long, or wait for what a caller lending its thread to the loop
        // (and running this reader) is yet to do: it runs on a worker.
        platform::AsyncRuntime* runtime = nullptr;
        if (auto self = weak.lock()) runtime = &self->runtime_;
        if (runtime != nullptr && runtime->on_waiting_thread())
          co_await runtime->off_waiting_thread();
      }
      std::optional<Message> pending = std::move(*message);
      for (;;) {
        auto self = weak.lock();
        if (!self || self->shut_down_ || connection->closed()) {
          stop = true;
          break;
        }
        pending = self->dispatch_or_return(connection, std::move(*pending), length);
        if (!pending) break;
        // The incoming queue is full: leave the rest on the socket until it has room.
        asio::steady_timer timer(socket.get_executor(), kQueueRetry);
        self.reset();
        co_await timer.async_wait(kAwait);
        if (connection->closed()) {
          stop = true;
          break;
        }
      }
    }
    if (stop || outcome.error) break;

    // A frame that has begun must be whole within the read time-out of its first byte.
    // (A TLS record begun and not yet whole is part of a frame all the same.)
    const bool partial = buffer.held() > 0 || record_begun;
    connection->set_mid_frame(partial);
    if (partial && (!armed || consumed)) {
      Connection::arm(connection, settings.read_timeout,
                      [weak, ms = settings.read_timeout.count()](const Connection& c) {
                        closing_for_frames(weak, c, "closing a connection whose frame stalled",
                                           TcpError::timeout("reading a frame", ms));
                      });
      armed = true;
    } else if (!partial && armed) {
      connection->disarm();
      armed = false;
    }
  }
  connection->disarm();
  if (auto self = weak.lock()) self->connection_lost(connection);
}

}  // namespace quorvel::tensor_chain::tcp

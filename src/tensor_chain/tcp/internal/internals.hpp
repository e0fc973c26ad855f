#pragma once

// What the transport keeps beside its public members: the listener's acceptor, the TLS
// context, the state its connections share, the pending handshakes; and the tasks of the
// listener (listener.cpp) and of the readers (reader.cpp), which reach the transport's private
// members through it.

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tensor_chain/tcp/internal/connection.hpp"

namespace quorvel::tensor_chain::tcp {

struct TcpTransport::Internals {
  explicit Internals(const TcpTransportConfig& config)
      : shared(std::make_shared<internal::Shared>(config)) {}

  std::shared_ptr<internal::tcp::acceptor> acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<internal::Shared> shared;
  // Accepted connections in their handshake, oldest first.
  std::mutex pending_mutex;
  std::list<std::weak_ptr<Connection>> pending;

  // A place for one more verified connection or dial, or nothing at the cap.
  static std::optional<internal::Slot> admit(const std::shared_ptr<internal::Shared>& shared,
                                             std::size_t cap) {
    std::size_t now = shared->open.load();
    do {
      if (now >= cap) return std::nullopt;
    } while (!shared->open.compare_exchange_weak(now, now + 1));
    return internal::Slot(std::shared_ptr<std::atomic<std::size_t>>(shared, &shared->open));
  }

  // Enters `connection` among the pending handshakes. When they are full, the oldest one that
  // has sent nothing (else the oldest of all) leaves the list and is answered for the caller to
  // close: a flood of connections that never finish cannot keep a newer one waiting.
  std::shared_ptr<Connection> enter_pending(const std::shared_ptr<Connection>& connection,
                                            std::size_t cap);
  void leave_pending(Connection& connection);
  std::size_t pending_count();
  void close_pending();

  struct Settings {
    std::string own_id;
    std::size_t max_frame_length;
    std::chrono::milliseconds read_timeout;
    std::chrono::milliseconds handshake_timeout;
    std::chrono::milliseconds idle_timeout;
    std::size_t max_connections;
    std::size_t max_pending_handshakes;
    std::shared_ptr<internal::Shared> shared;
  };

  static Settings settings_of(const TcpTransport& transport);

  static void closing_for_frames(const std::weak_ptr<TcpTransport>& weak, const Connection& c,
                                 std::string_view why, const TcpError& error);

  static void closing_for_memory(Connection& c);

  // Closes `connection` once it has had nothing in flight for `idle`: checked when that may
  // first be true, `at`, and again after each activity or busy spell.
  static void watch_idle(std::weak_ptr<TcpTransport> weak,
                         const std::shared_ptr<Connection>& connection,
                         std::chrono::milliseconds idle, internal::Clock::time_point at);

  // A connection's reading, until the connection ends: it passes from task to task, one at a
  // time (read_on), so that the peer's requests run beside it.
  static asio::awaitable<void> read_loop(std::weak_ptr<TcpTransport> weak,
                                         std::shared_ptr<Connection> connection, Settings settings);
  // Holds the reading: reads, hands decoded messages on, and runs a request itself once the
  // reading has gone on in a new task; after that it continues a reading that stopped for it.
  static asio::awaitable<void> read_on(std::unique_ptr<internal::Reading> reading);
  // Reads until a request is decoded (true, in the reading's `request`) or the reading ends.
  static asio::awaitable<bool> next_request(internal::Reading& reading);
  static void stop_reading(internal::Reading& reading);

  template <typename Stream>
  static asio::awaitable<std::optional<std::string>> read_node_id(Stream& stream);

  // An accepted connection's place among the pending handshakes, left however serve ends.
  // (Weak references: serve hands its connection on to the reader before it ends.)
  struct PendingPlace;

  // An accepted connection's handshake and admission, then its reader.
  static asio::awaitable<void> serve(std::weak_ptr<TcpTransport> weak,
                                     std::shared_ptr<Connection> connection, Settings settings);

  static asio::awaitable<void> accept_loop(std::weak_ptr<TcpTransport> weak,
                                           std::shared_ptr<internal::tcp::acceptor> acceptor,
                                           Settings settings);
};

}  // namespace quorvel::tensor_chain::tcp

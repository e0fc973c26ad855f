#pragma once

// What the transport keeps beside its public members: the listener's acceptor, the TLS
// context, the state its connections share, the pending handshakes; and the tasks of the
// listener (listener.cpp) and of the readers (reader.cpp), which reach the transport's private
// members through it.

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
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
  // Set at start: a connection handed over silent has then been silent for a handshake
  // time-out already, and its grace is spent.
  bool accepts_deferred = false;
  // Refusal log lines of the current interval, and those held back since the last line.
  std::mutex refusal_log_mutex;
  std::uint64_t refusal_interval_start = 0;  // Env::monotonic_nanos
  std::uint64_t refusal_lines = 0;
  std::uint64_t refusals_held_back = 0;

  // Has the kernel hand over an accepted connection only once its first bytes have arrived (or
  // `handshake_timeout` has passed): both modes' clients speak first, so a connection that
  // never speaks takes no place among the pending handshakes for that time. Whether the system
  // defers; where it cannot, connections are handed over at once.
  static bool defer_accept(internal::tcp::acceptor& acceptor,
                           std::chrono::milliseconds handshake_timeout);

  // A place for one more verified connection or dial, or nothing at the cap.
  static std::optional<internal::Slot> admit(const std::shared_ptr<internal::Shared>& shared,
                                             std::size_t cap) {
    std::size_t now = shared->open.load();
    do {
      if (now >= cap) return std::nullopt;
    } while (!shared->open.compare_exchange_weak(now, now + 1));
    return internal::Slot(std::shared_ptr<std::atomic<std::size_t>>(shared, &shared->open));
  }

  // Where a newcomer among the pending handshakes stands.
  struct Entry {
    bool entered = false;
    std::shared_ptr<Connection> displaced;  // for the caller to close
  };
  // Enters `connection` among the pending handshakes, displaceable once `grace` has passed.
  // When they are full, one past its grace leaves the list for it: the oldest that has sent
  // nothing, else the oldest. When every place is within its grace the newcomer stays out, so
  // a flood cannot displace a handshake before it has had a fair moment to speak, nor keep a
  // newer one waiting for long.
  Entry enter_pending(const std::shared_ptr<Connection>& connection, std::size_t cap,
                      std::chrono::milliseconds grace);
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

  // A connection's one reader, until the connection ends.
  static asio::awaitable<void> read_loop(std::weak_ptr<TcpTransport> weak,
                                         std::shared_ptr<Connection> connection, Settings settings);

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

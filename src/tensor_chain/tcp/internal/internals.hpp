#pragma once

// What the transport keeps beside its public members: the listener's acceptor, the TLS
// context, the state its connections share, the pending handshakes; and the tasks of the
// listener (listener.cpp) and of the readers (reader.cpp), which reach the transport's private
// members through it.

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // A peer dialled with connect: where it was dialled, the connection kept open to it, its
  // state, and the one dial in progress that concurrent senders share (liveness.cpp).
  struct Link {
    explicit Link(std::string peer_id) : peer(std::move(peer_id)) {}
    const std::string peer;
    std::mutex mutex;
    std::condition_variable dial_ended;
    std::string host;  // guarded by mutex, as everything below
    std::uint16_t port = 0;
    PeerLink state = PeerLink::Connected;
    std::weak_ptr<Connection> kept;
    // The dialled connections that may take the kept one's place, oldest first.
    std::vector<std::weak_ptr<Connection>> dialled;
    bool dialling = false;
    internal::Clock::time_point dial_deadline;
    std::uint64_t dials_ended = 0;
    std::optional<TcpError> dial_error;  // of the latest dial that ended
    std::uint64_t version = 0;           // state changes
    // Orders the observer's calls, so that the last one it is told is the current state.
    std::mutex telling;
    std::uint64_t told = 0;  // guarded by telling
  };

  std::mutex links_mutex;
  std::map<std::string, std::shared_ptr<Link>, std::less<>> links;
  std::atomic<std::uint64_t> closed_dead{0};
  std::atomic<std::uint64_t> next_nonce{0};
  std::mutex observer_mutex;
  std::shared_ptr<const LinkObserver> observer;

  std::shared_ptr<Link> link_of(const std::string& peer);

  // Enters a dialled connection into its link (the kept one when none is) and starts its
  // reader; makes the link and its heartbeat when `remember` and the peer has none.
  static void adopt(TcpTransport& transport, const std::shared_ptr<Connection>& connection,
                    const std::string& host, std::uint16_t port, bool remember);
  // Dials the link's peer again, or waits for the dial another thread runs, by one deadline.
  static platform::Result<void, TcpError> redial(TcpTransport& transport, Link& link);
  // A dialled connection has gone: the next one takes the kept one's place, or the link is
  // Redialling.
  static void lost(TcpTransport& transport, const Connection& connection);
  // Tells the observer the link's state when it has changed since it was last told.
  static void tell(TcpTransport& transport, Link& link);
  // The kept connection's heartbeat and the link's periodic dial, for as long as the transport
  // runs.
  static asio::awaitable<void> keep_alive(std::weak_ptr<TcpTransport> weak,
                                          std::shared_ptr<Link> link);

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
    std::chrono::milliseconds accepted_idle_timeout;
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

#pragma once

// What the transport keeps beside its public members: the listener's acceptor, the TLS
// context, the state its connections share, the pending handshakes; and the tasks of the
// listener (listener.cpp) and of the readers (reader.cpp), which reach the transport's private
// members through it.

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "tensor_chain/tcp/internal/connection.hpp"

namespace quorvel::platform {
class AsyncRuntime;
}

namespace quorvel::tensor_chain::tcp {

namespace internal {
struct Dial;
struct RequestTurn;
// What ended a dial before its task did.
enum class DialCut : std::uint8_t { None, Deadline, Shutdown };
}  // namespace internal

struct TcpTransport::Internals {
  Internals(const TcpTransportConfig& config, std::shared_ptr<internal::IoLoop> loop)
      : shared(std::make_shared<internal::Shared>(config, std::move(loop))) {}

  // The network loop: sockets, timers and the tasks that serve them.
  platform::AsyncRuntime& network() { return shared->loop->runtime(); }
  asio::io_context& io() { return shared->loop->context(); }

  // First, so that it goes last: it may hold the last reference to the network loop, which the
  // acceptor, the links' dials and their strands below need until they are gone.
  std::shared_ptr<internal::Shared> shared;
  std::shared_ptr<internal::tcp::acceptor> acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  // Dials in progress, for shutdown to end.
  std::mutex dials_mutex;
  std::vector<std::weak_ptr<internal::Dial>> dials;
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

  // A peer dialled with connect: where it was dialled, the connection kept open to it (one of
  // the peer's connections, dialled by this end or by the peer), its state, and the one dial in
  // progress that concurrent senders and the heartbeat share (liveness.cpp).
  struct Link {
    explicit Link(std::string peer_id) : peer(std::move(peer_id)) {}
    const std::string peer;
    std::mutex mutex;
    std::string host;  // guarded by mutex, as everything below
    std::uint16_t port = 0;
    PeerLink state = PeerLink::Connected;
    std::weak_ptr<Connection> kept;
    std::shared_ptr<internal::Dial> dial;  // in progress
    std::uint64_t version = 0;             // state changes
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

  // Starts the reader of a dialled connection, remembers its peer's address when `remember`
  // (making the link and its heartbeat when the peer has none), and enters it into the link.
  static void adopt(TcpTransport& transport, const std::shared_ptr<Connection>& connection,
                    const std::string& host, std::uint16_t port, bool remember);
  // Remembers `peer` at host:port, reached by `reached` (joined): makes its link and heartbeat
  // when it has none.
  static std::shared_ptr<Link> remember(TcpTransport& transport, const std::string& peer,
                                        const std::string& host, std::uint16_t port,
                                        const std::shared_ptr<Connection>& reached);
  // A connection of a remembered peer, dialled or accepted, is registered: it becomes the kept
  // one when none is open.
  static void joined(TcpTransport& transport, const std::shared_ptr<Connection>& connection);
  // The link's dial in progress, or a new one (started here); nothing when the link's kept
  // connection is open (the peer is reached), unless the dial is for one more connection
  // `beside_kept`, or once the transport shut down.
  static std::shared_ptr<internal::Dial> dial_link(TcpTransport& transport,
                                                   const std::shared_ptr<Link>& link,
                                                   bool beside_kept = false);
  // Dials the link's peer again, or waits for the dial already under way, by its deadline or
  // `until`, whichever comes first; the dial itself goes on past `until`.
  static platform::Result<void, TcpError> redial(
      TcpTransport& transport, const std::shared_ptr<Link>& link,
      internal::Clock::time_point until = internal::Clock::time_point::max());
  // A connection of a remembered peer has gone: another of its connections takes the kept one's
  // place (one this end dialled first), or the link is Redialling.
  static void lost(TcpTransport& transport, const Connection& connection);
  // Tells the observer the link's state when it has changed since it was last told.
  static void tell(TcpTransport& transport, Link& link);
  // The kept connection's heartbeat and the link's periodic dial, for as long as the transport
  // runs.
  static asio::awaitable<void> keep_alive(std::weak_ptr<TcpTransport> weak,
                                          std::shared_ptr<Link> link);

  // A place for one more verified connection, or nothing at the cap.
  static std::optional<internal::Slot> admit(const std::shared_ptr<internal::Shared>& shared) {
    return internal::DialPlaces::admit(
        std::shared_ptr<internal::DialPlaces>(shared, &shared->dials));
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

  // A connection whose peer sends while it reads none of what it is answered: the transport's own
  // frames for it have passed Shared::most_unsent.
  static void closing_for_memory(Connection& c);

  // Why a frame is read past instead of held: it is longer than this node's max_frame_length, its
  // connection's share of the memory budget has no room for it, or (a request) the budget never
  // has, beside its connections' frame buffers (RoomTurns).
  enum class Unheld : std::uint8_t { PastLimit, NoRoom, Never };
  // What a frame read past carried (`length` bytes, of which `head` was read) fails alone, the
  // connection going on: a request is answered as not run, naming the limit (a request that may
  // find room later says that the memory budget has no room for it, and its sender sends it
  // again; one past max_frame_length or the whole budget, or more than the budget holds beside its
  // connections' frame buffers, would be refused again, and is its caller's answer); an answer
  // fails its caller naming the limit; any other kind is dropped.
  static void fail_unheld(internal::Reading& reading, const MessageHead& head, std::size_t length,
                          Unheld why);

  // The answer to a request that this node does not run: "the query was not run on {node}: {why}".
  static Message refusal(std::string_view own_id, std::uint64_t request_id, std::uint64_t shard_id,
                         std::string_view why);
  // Answers at once, on the connection it came on, a request that this node does not run: the
  // text says so, and the peer may send it again.
  static void refuse(const std::weak_ptr<TcpTransport>& weak,
                     const std::shared_ptr<Connection>& connection, const QueryRequest& request,
                     std::string_view why);
  // A refusal of a request for want of room by the transport of `peer`, which the sender waits
  // out (the connection's bound of requests running at once, or the memory budget), read back
  // from its error text. Only a transport writes "the query was not run on ...": what a handler
  // answers goes out as "the query failed on {node}: ..." (executor_failure), so no statement's
  // text is ever taken for one.
  struct NoRoom {
    // The peer's bound of requests running at once on the connection; none for want of memory.
    std::optional<std::size_t> bound;
    // For want of memory: the bytes of the request's frame that found no room.
    std::size_t bytes = 0;
  };
  static std::optional<NoRoom> no_room(const std::optional<std::string>& error,
                                       std::string_view peer);
  // A refusal by the transport of `peer` of a request that came on a connection it was leaving
  // as idle (kConnectionLeft), which the sender sends again at once on another.
  static bool left(const std::optional<std::string>& error, std::string_view peer);
  // The text a handler's failure reaches its caller as: "the query failed on {node}: {what}".
  static std::string executor_failure(std::string_view own_id, std::string_view what);
  // The nonce of the Ping that a node shutting down sends on each connection (send no more
  // requests here), and of the Pong that answers it (nothing more follows on this connection).
  // Heartbeats count from 1, so it is never one of theirs.
  static constexpr std::uint64_t kLeaving = 0;
  // A question of room: a Ping whose nonce asks the peer whether the connection's share of its
  // memory budget has room now for a request of `bytes` (its frame's payload, which the peer
  // refused for want of memory), named by `serial`. The two top bits mark it (heartbeats count up
  // from 1 and never reach them), the next 30 are the serial and the low 32 the bytes. The peer
  // answers with a Pong of the same serial and bytes marked kRoomFree or kRoomFull; a peer that
  // knows no such question answers it as any Ping, with the question itself, which says nothing of
  // its room.
  static constexpr std::uint64_t kRoomMark = std::uint64_t{3} << 62;
  static constexpr std::uint64_t kRoomAsked = std::uint64_t{2} << 62;
  static constexpr std::uint64_t kRoomFree = std::uint64_t{3} << 62;
  static constexpr std::uint64_t kRoomFull = std::uint64_t{1} << 62;
  static std::uint64_t room_question(std::uint32_t serial, std::size_t bytes);
  // The nonce of the Pong that answers a Ping of `nonce` on `connection`: the same, or for a
  // question of room whether the connection's share has room for its bytes now.
  static std::uint64_t pong_for(Connection& connection, std::uint64_t nonce);
  // What a Pong of `nonce` answers to a question of room: its serial and the answer; nothing for
  // any other Pong.
  static std::optional<std::pair<std::uint32_t, internal::RoomAnswer>> room_answer(
      std::uint64_t nonce);
  // Why a node that shuts down runs none of the requests it still reads or has not started.
  static constexpr std::string_view kShuttingDown = "the node is shutting down";
  // Why a node runs none of the requests it reads on a connection it leaves as idle; the sender
  // sends them again on another connection.
  static constexpr std::string_view kConnectionLeft =
      "the connection it came on is being closed as idle";

  // Leaves `connection` once it has had nothing in flight for `idle`: checked when that may
  // first be true, `at`, and again after each activity or busy spell.
  static void watch_idle(std::weak_ptr<TcpTransport> weak,
                         const std::shared_ptr<Connection>& connection,
                         std::chrono::milliseconds idle, internal::Clock::time_point at);
  // Leaves one connection as shutdown leaves them all: the leaving Ping, after which the peer's
  // requests read there are answered as not run (kConnectionLeft) and sent again elsewhere, then
  // the close once drained (Connection::drained) or at the drain's deadline. Leaves nothing, and
  // says so (false), when a request of this node's went on the connection since the idle watch
  // looked: its reply is still to come.
  static bool leave(TcpTransport& transport, const std::shared_ptr<Connection>& connection);
  // For tests only: `hook` runs on the network loop as each idle close begins, before it looks at
  // the connection under its writer, so that a test can send on the connection between the idle
  // watch's look and the leaving; an empty `hook` removes it.
  using IdleCloseHook = std::function<void(const std::shared_ptr<Connection>&)>;
  static void on_idle_close_for_tests(TcpTransport& transport, IdleCloseHook hook);
  std::shared_ptr<const IdleCloseHook> idle_close_hook();
  std::mutex idle_close_hook_mutex;
  std::shared_ptr<const IdleCloseHook> idle_close_hook_;  // guarded by idle_close_hook_mutex
  static void close_when_drained(const std::shared_ptr<Connection>& connection,
                                 internal::Clock::time_point until);
  // How long a node waits at most for a connection it leaves to drain (the drain's time-out or a
  // heartbeat time-out, whichever is shorter: by then a peer that has not answered counts as
  // gone), and how often it looks.
  static constexpr std::chrono::milliseconds kDrainLook{1};
  static internal::Clock::time_point drain_deadline(const TcpTransport& transport);

  // Starts a dial (its task on the network loop, by its deadline) and lists it for shutdown.
  static void start_dial(TcpTransport& transport, const std::shared_ptr<internal::Dial>& dial);
  // Waits, lending the caller to the network loop, for the dial's outcome.
  static platform::Result<void, TcpError> await_dial(TcpTransport& transport, internal::Dial& dial);
  // A dial of a remembered peer has ended with `outcome`: the link follows.
  static void dial_ended(TcpTransport& transport, Link& link, const internal::Dial& dial,
                         const platform::Result<void, TcpError>& outcome);
  // The dial's steps: resolution, TCP connect, TLS handshake, node-id exchange, registration.
  static asio::awaitable<platform::Result<std::shared_ptr<Connection>, TcpError>> dial_steps(
      std::weak_ptr<TcpTransport> weak, std::shared_ptr<internal::Dial> dial);
  static asio::awaitable<void> dial_task(std::weak_ptr<TcpTransport> weak,
                                         std::shared_ptr<internal::Dial> dial);
  // Ends a dial's socket now (on its strand): its deadline passed, or the transport shuts down.
  static void cut(internal::Dial& dial, internal::DialCut why);

  // A connection's reading, until the connection ends, on the network loop.
  static asio::awaitable<void> read_loop(std::weak_ptr<TcpTransport> weak,
                                         std::shared_ptr<Connection> connection, Settings settings);
  // Reads and hands decoded messages on, and each request to a task of the runtime (run_request);
  // a request it will not run now is answered so at once, and the reading goes on.
  static asio::awaitable<void> read_on(std::unique_ptr<internal::Reading> reading);
  // Runs one request of a peer on a thread of the runtime and answers it; a handler that throws
  // is answered with the failure's text, and a request whose time-out passed before a worker took
  // it up is answered as not run.
  static asio::awaitable<void> run_request(std::weak_ptr<TcpTransport> weak,
                                           std::shared_ptr<const QueryHandler> handler,
                                           std::unique_ptr<internal::RequestTurn> turn,
                                           QueryRequest request);
  // Runs the handler and answers a failure it throws, on the calling thread, in `turn`.
  static void serve_request(const std::weak_ptr<TcpTransport>& weak, const QueryHandler& handler,
                            internal::RequestTurn& turn, QueryRequest request);
  // Reads until a request is decoded (true, in the reading's `request`) or the reading ends.
  static asio::awaitable<bool> next_request(internal::Reading& reading);
  static void stop_reading(internal::Reading& reading);
  // Goes on, in a task of its own, with the reading left on a connection, if one is.
  static void resume_reading(Connection& connection);
  // Drops the reading left on a connection that has closed.
  static void drop_reading(Connection& connection);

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

namespace internal {

// One dial in progress (dial.cpp): its task, the callers that wait for its outcome, and
// shutdown share it. The task, its attempts at the name's addresses, its deadline and shutdown's
// cut all run on the dial's strand, so they take turns on its connections.
struct Dial {
  Dial(std::string peer_id, std::string host_name, std::uint16_t port_number, Clock::time_point by,
       asio::io_context& io, bool remember_peer)
      : peer(std::move(peer_id)),
        host(std::move(host_name)),
        port(port_number),
        deadline(by),
        strand(asio::make_strand(io)),
        remember(remember_peer) {}

  using Cut = DialCut;

  const std::string peer;
  const std::string host;
  const std::uint16_t port;
  const Clock::time_point deadline;
  asio::strand<asio::io_context::executor_type> strand;
  // connect() remembers the peer's address; a dial again of a remembered peer (link) does not.
  const bool remember;
  std::shared_ptr<TcpTransport::Internals::Link> link;  // set before the task starts
  // On the strand: the connections its attempts are making, and what cut it short.
  std::vector<std::shared_ptr<Connection>> attempts;
  Cut cut = Cut::None;
  // On the strand, while the dial's task waits (for its host name lookup, or on its attempts):
  // what wakes it for a cut.
  asio::steady_timer* wake = nullptr;

  // Settles the outcome unless it was settled first (by the task, or by shutdown); whether this
  // call did. Waiters watch `done`.
  bool settle(platform::Result<void, TcpError> result) {
    if (claimed.exchange(true)) return false;
    outcome = std::move(result);
    done.store(true);
    return true;
  }
  std::atomic<bool> claimed{false};
  platform::Result<void, TcpError> outcome;  // written once, before done
  std::atomic<bool> done{false};
};

// A running request's place among its connection's requests in flight and its frame's bytes in
// the memory budget, given back once: when its answer is written, before the bytes go (so that a
// peer that sends its next request as the answer arrives finds the place free), or else when its
// turn ends. An answer that waits its turn on the connection holds it past its turn's end, until
// it goes or the connection closes. The bytes pass to the answer first (take_room), so that the
// room the request held is never what refuses its own answer.
struct RequestPlace {
  explicit RequestPlace(std::size_t n) : bytes(n) {}
  RequestPlace(const RequestPlace&) = delete;
  RequestPlace& operator=(const RequestPlace&) = delete;
  // `connection` is the request's own, held by the caller.
  void give_back(Connection& connection);
  // The bytes the request holds in its connection's share, which the caller now holds instead;
  // none once they were taken or given back.
  std::size_t take_room() { return bytes.exchange(0); }

  std::atomic<std::size_t> bytes;
  std::atomic<bool> given{false};
  // Its answer waits its turn on the connection (Connection::keep_for_later), which gives the
  // place back.
  std::atomic<bool> answer_waits{false};
};

// The end of one request of a peer (reader.cpp), however the task that runs it ends: it
// returns, it throws, or the runtime drops it unrun. Gives back the request's place (unless its
// answer did), and goes on with the connection's reading when that was left waiting.
struct RequestTurn {
  RequestTurn(std::shared_ptr<Connection> c, std::size_t n)
      : connection(std::move(c)), place(std::make_shared<RequestPlace>(n)) {}
  RequestTurn(const RequestTurn&) = delete;
  RequestTurn& operator=(const RequestTurn&) = delete;
  ~RequestTurn();

  const std::shared_ptr<Connection> connection;
  const std::shared_ptr<RequestPlace> place;
  Clock::time_point read_at;  // when this node read the request, which its time-out runs from
  // Listed on the connection while it waits for a worker (none when it runs where it was read).
  std::shared_ptr<WaitingRequest> waiting;
};

}  // namespace internal

}  // namespace quorvel::tensor_chain::tcp

#include "tensor_chain/tcp/transport.hpp"

// The transport itself: start, send and the write path, dispatch of what the readers decode,
// the reply waiters, stats and shutdown. The other roles live beside it: io_loop.cpp (the
// network thread), deadline_socket.cpp (the socket, its outbox, the memory budget and each
// connection's share of it),
// frame_buffer.cpp, connection.cpp (reads and writes under the connection's locks, the flusher),
// pools.cpp (ConnectionPool, ConnectionManager, ReplyRoute), listener.cpp (accept, pending
// handshakes, serve, idle watch, refusals), reader.cpp (read_loop, read_on, next_request,
// run_request), dial.cpp (connect, the dial task), lookups.cpp (host name lookups), liveness.cpp
// (remembered peers, their kept connections' heartbeat, the dial again, link states) and
// handshake.cpp (what both ends of the opening exchange share).
//
// Two sets of threads: the network loop (IoLoop, one thread, plus any caller lending itself in
// wait_reply or connect) runs every socket and timer task, and none of them ever waits for a
// statement or a peer; the runtime the host hands to start runs the peers' statements
// (run_request) and nothing else of the transport. A statement's answer is written from its
// runtime thread straight to the socket, and what the kernel does not take is flushed by the
// network loop.
//
// A write: send (here) takes a connection that is not closing from the peer's pool
// (ConnectionPool::get_connection, pools.cpp, under its shared lock) and tries its writer
// (Connection::writer_); when the writer is busy, or the connection does not take a frame now
// (Connection::takes_frames: max_unsent_bytes, or the connection's share of the memory budget,
// are unsent, or frames wait their turn there), the
// message waits in the pool's queue (queue_mutex_) for whoever holds the writer next (drain,
// here), or for the connection's flusher to make room (Shared::room_made, set by start). A write
// that failed before the kernel took any byte is tried on the pool's next connection; a request
// written is tied to its connection (sent_on), whose loss (connection_lost) fails its waiter.
// With the writer, write_frame (here) encodes the frame, then Connection::write_all
// (connection.cpp) writes it, under io_mutex_ on TLS, through DeadlineSocket::write_some
// (deadline_socket.hpp, under out_mutex_), which keeps what the kernel does not take in the outbox,
// held in the connection's share (MemoryShare), and raises flush_requested_; write_all then calls
// flush_later (connection.cpp), which spawns flush_unsent on the network loop to send the outbox by
// DeadlineSocket::flush_some (deadline_socket.cpp, under out_mutex_) as the peer reads, and to
// judge the peer's rate, as each write_timeout ends, by what the peer acknowledged
// (DeadlineSocket::taken: the bytes written less those unsent in the outbox and in the kernel). A
// reply takes the same path from ReplyRoute::send (pools.cpp) through write_on (here), which
// encodes before it takes the writer (a message the codec refuses never touches the connection; an
// answer is replaced by its query's failure), admits an answer to the connection's share before any
// byte of it goes, in place of its request's bytes (an answer without room is replaced so too; what
// the kernel does not take of one admitted is paid for by its credit, DeadlineSocket::add_credit)
// and waits for the writer instead of queuing; a frame the connection does not take now waits its
// turn on the connection itself (Connection::keep_for_later, waiting_frames_mutex_), holding its
// request's place, and the flusher, or whoever puts the writer back, writes it once the bytes
// before it have gone (Connection::made_room). A request the peer refused for want of memory
// waits, before it goes again, for the peer to say it has room: wait_for_room (here) asks on the
// connection (Connection::ask_room, questions_mutex_) with a Ping that the peer's dispatch answers
// by its room in the request's turn, holding the room it says it has for the body
// (Internals::pong_for, Connection::room_for, RoomTurns in deadline_socket.hpp), and the Pong
// settles the question (Connection::answer_room).
//
// A read: read_loop (reader.cpp), one task at a time a connection on the network loop, reads into
// its FrameBuffer (frame_buffer.cpp): on TLS it waits for readability and reads by
// Connection::read_available (connection.cpp, under io_mutex_), in plaintext by an
// asynchronous read of the socket. Each whole frame is decoded and handed to
// dispatch_or_return (here): a reply settles its waiter (waiters_mutex_) and frees its place
// among the connection's owed replies (Connection::owed_mutex_), draining a request queued for
// one; a Ping is answered; other kinds join the incoming queue (incoming_mutex_). A request
// stays in reader.cpp: read_on answers one it will not run now as not run, runs it where it was
// read (the fast path, IoLoop::begin_inline) or hands it to run_request on the runtime; its place
// and budget are given back as its answer is written (RequestPlace), and its RequestTurn takes up
// a reading left on the connection meanwhile. A frame that needs more than the buffer's first 16
// KiB is held only as its head admits it to the connection's share (FrameBuffer::admit,
// next_request); one past max_frame_length, or without room, is read past instead (its head
// decoded, the rest dropped as it arrives), and only what it carried fails
// (Internals::fail_unheld; an answer's waiter is settled through reply_came, here).

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"
#include "platform/text/text.hpp"
#include "tensor_chain/tcp/internal/internals.hpp"
#include "tensor_chain/tcp/tls.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

ChainError network(const TcpError& error) { return ChainError::network(error.message()); }

// The pauses between the questions of room of a request that the peer had no memory for, and
// before it goes again to a peer that does not say whether it has room.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{64};
// The pauses before a request asks again once its body was refused though the peer had said it had
// room: from the longest pause between questions, doubling, so that a peer whose word does not hold
// is sent a few bodies in a wait rather than one each round trip.
constexpr std::chrono::milliseconds kFirstDoubt = kLongestPause;
constexpr std::chrono::milliseconds kLongestDoubt = 32 * kLongestPause;

// Lends the calling thread to `network` until `until`, as a wait for a reply does.
void pause_until(platform::AsyncRuntime& network, std::chrono::steady_clock::time_point until) {
  const std::atomic<bool> never{false};
  (void)network.wait_until(never, until);
}

std::optional<std::uint64_t> request_id_of(const Message& message) {
  if (const auto* request = message.get_if<QueryRequest>()) return request->request_id;
  return std::nullopt;
}

constexpr std::string_view kAnswerPastLimit = "its answer of {} bytes is more than {} ({})";
constexpr std::string_view kAnswerWithoutRoom =
    "its answer of {} bytes found no room in {}'s memory budget (connection_memory {}, "
    "memory_budget {})";

// Why the codec refused an answer (`error`, its payload `length` bytes).
std::string unframable(const TcpError& error, std::size_t length, std::size_t max_frame_length) {
  if (error.kind() != TcpError::Kind::MessageTooLarge)
    return fmt::format("its answer could not be framed: {}", error.message());
  if (length > max_frame_length) {
    return fmt::format(kAnswerPastLimit, platform::text::grouped_digits(length), "max_frame_length",
                       platform::text::grouped_digits(max_frame_length));
  }
  return fmt::format(kAnswerPastLimit, platform::text::grouped_digits(length), "a frame holds",
                     platform::text::grouped_digits(std::numeric_limits<std::uint32_t>::max()));
}

// What goes instead of `answer` when it cannot go (`why`) and no byte of it was written: its
// query's failure, marked as this node's as a handler's failure is, since the query ran.
QueryResponse in_stead(std::string_view own_id, const QueryResponse& answer, std::string_view why) {
  QueryResponse failure;
  failure.request_id = answer.request_id;
  failure.shard_id = answer.shard_id;
  failure.execution_time_us = answer.execution_time_us;
  failure.error = TcpTransport::Internals::executor_failure(own_id, why);
  return failure;
}

// The bytes of a short statement's query, and of its answer: the least budget runs one.
constexpr std::size_t kShortStatement = 512;

// The payload bytes of a message the transport writes itself, which the codec always encodes.
std::size_t payload_bytes(const Message& message) { return encode_message(message).value().size(); }

// The longest frame of a short statement, its query's or its answer's: each of kShortStatement
// bytes that the codec cannot pack smaller (their bytes spanning the widest range text, or bytes,
// may hold), and every number in it at its largest.
std::size_t short_statement_frame() {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // U+10FFFF and NUL, the highest and lowest bytes of UTF-8 text.
  constexpr std::string_view kWidest{"\xF4\x8F\xBF\xBF\0", 5};
  QueryRequest query;
  query.request_id = query.shard_id = query.timeout_ms = kMost;
  while (query.query.size() + kWidest.size() <= kShortStatement) query.query += kWidest;
  query.query.resize(kShortStatement, '\0');
  QueryResponse answer;
  answer.request_id = answer.shard_id = answer.execution_time_us = kMost;
  answer.success = true;
  answer.result.resize(kShortStatement);
  for (std::size_t i = 0; i < answer.result.size(); ++i)
    answer.result[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 0 : 0xFF);
  return kFrameHeaderBytes +
         std::max(payload_bytes(Message(query)), payload_bytes(Message(answer)));
}

// The settings that cannot work, refused as the node starts, so that none of them shows only as
// connections that never come, requests that never run or answers that never arrive. Memory: each
// connection's frame buffer holds its first bytes of the budget whatever it reads, and a request
// runs only with its frame's bytes beside them, which its answer then takes: a budget without room
// there for a short statement would run only the smallest. A share is a part of the budget, and
// past it a connection borrows only what leaves a share free for the others: a share of 0 keeps
// nothing free, and one past the budget is never reached, so either way one peer could hold all of
// the budget. The rest: a node id peers take, a frame that holds every answer the transport writes
// itself (no codec can refuse those: their callers would hear nothing), a place for a connection,
// time-outs that give a frame, a dial or a peer any time at all (one of 0 fails everything it
// bounds, or makes the watch it paces spin), and a rate limit that lets messages through.
platform::Result<void, TcpError> check_settings(const TcpTransportConfig& config) {
  using platform::text::grouped_digits;
  const auto refused = [](std::string why) {
    return platform::fail(TcpError::invalid_config(std::move(why)));
  };
  const std::size_t budget = config.memory_budget;
  const std::size_t least = FrameBuffer::kMinRoom + short_statement_frame();
  if (budget < least) {
    return refused(fmt::format(
        "memory_budget ({}) is less than {} bytes, a connection's frame buffer ({}) and a short "
        "statement beside it (a query of {} bytes, or its answer of as many): it would run no "
        "such statement; use at least {}",
        grouped_digits(budget), grouped_digits(least), grouped_digits(FrameBuffer::kMinRoom),
        kShortStatement, grouped_digits(least)));
  }
  const std::string outcome = fmt::format(
      "so one peer could hold all of the budget and leave the others none; use from 1 to "
      "memory_budget ({}), or leave it unset for a quarter of memory_budget",
      grouped_digits(budget));
  if (config.connection_memory == 0u) {
    return refused(
        fmt::format("connection_memory is 0: every connection would be past its share at once and "
                    "keep no share free for the others, {}",
                    outcome));
  }
  if (config.connection_memory > budget) {
    return refused(
        fmt::format("connection_memory ({}) is more than memory_budget ({}): no connection would "
                    "ever reach its share, {}",
                    grouped_digits(*config.connection_memory), grouped_digits(budget), outcome));
  }
  const std::string& id = config.node_id;
  if (id.empty() || id.size() > kMaxNodeIdBytes) {
    return refused(fmt::format(
        "node_id {}: peers refuse a handshake that names {}, so no connection could be made; use "
        "from 1 to {} bytes",
        id.empty() ? "is empty"
                   : fmt::format("({} bytes) is longer than {} bytes", grouped_digits(id.size()),
                                 kMaxNodeIdBytes),
        id.empty() ? "no node" : "a longer one", kMaxNodeIdBytes));
  }
  // The longest of them: the failure that replaces an answer without room, every number in it
  // at its largest.
  QueryResponse largest;
  largest.request_id = largest.shard_id = largest.execution_time_us =
      std::numeric_limits<std::uint64_t>::max();
  const std::string most = grouped_digits(std::numeric_limits<std::uint64_t>::max());
  const std::size_t own_frame = payload_bytes(
      Message(in_stead(id, largest, fmt::format(kAnswerWithoutRoom, most, id, most, most))));
  if (config.max_frame_length < own_frame) {
    return refused(fmt::format(
        "max_frame_length ({}) is less than {} bytes, the longest answer the transport writes "
        "itself (a query's refusal or failure naming {}): such an answer could not be sent, and "
        "its caller would hear nothing until its time-out; use at least {}",
        grouped_digits(config.max_frame_length), grouped_digits(own_frame), id,
        grouped_digits(own_frame)));
  }
  if (config.max_connections == 0) {
    return refused(
        "max_connections is 0: no connection, accepted or dialled, would find a place; use at "
        "least 1");
  }
  if (config.max_connections_per_peer == 0) {
    return refused(
        "max_connections_per_peer is 0: a peer's pool would hold no connection; use at least 1");
  }
  struct Timing {
    std::string_view name;
    std::chrono::milliseconds value;
    std::string_view outcome;
  };
  const Timing timings[] = {
      {"read_timeout", config.read_timeout,
       "a frame that does not arrive whole in one read would close its connection"},
      {"handshake_timeout", config.handshake_timeout,
       "every dial and every accepted handshake would fail at once"},
      {"write_timeout", config.write_timeout,
       "a connection that holds a byte unsent would be closed at once as too slow"},
      {"heartbeat_interval", config.heartbeat_interval,
       "a dialled peer without a connection would be dialled again in a busy loop"},
      {"heartbeat_timeout", config.heartbeat_timeout,
       "a kept connection would be closed as dead at its first heartbeat, and a connection left "
       "would close without waiting for its answers"},
      {"idle_timeout", config.idle_timeout,
       "the idle watch of a dialled connection would spin while anything is in flight on it"},
      {"accepted_idle_timeout", config.accepted_idle_timeout,
       "the idle watch of an accepted connection would spin while anything is in flight on it"},
  };
  for (const Timing& t : timings) {
    if (t.value.count() <= 0) {
      return refused(
          fmt::format("{} is {}ms: {}; use at least 1ms", t.name, t.value.count(), t.outcome));
    }
  }
  const RateLimitConfig& rate = config.rate_limit;
  if (rate.enabled && rate.capacity == 0) {
    return refused(
        "rate_limit.capacity is 0: with the rate limit enabled, every message would be refused; "
        "use at least 1, or disable the rate limit");
  }
  if (rate.enabled && !(rate.refill_rate > 0)) {
    return refused(fmt::format(
        "rate_limit.refill_rate ({}) is not more than 0: with the rate limit enabled, each peer's "
        "first {} messages would be its last; use more than 0 tokens per second, or disable the "
        "rate limit",
        rate.refill_rate, grouped_digits(rate.capacity)));
  }
  return {};
}

}  // namespace

TcpTransport::TcpTransport(TcpTransportConfig config, platform::AsyncRuntime& runtime,
                           std::shared_ptr<internal::IoLoop> loop)
    : config_(std::move(config)),
      runtime_(runtime),
      codec_(config_.max_frame_length),
      rate_limiter_(config_.rate_limit, *config_.env),
      internals_(std::make_unique<Internals>(config_, std::move(loop))) {}

TcpTransport::~TcpTransport() { end(false); }

void TcpTransport::release(std::shared_ptr<TcpTransport> transport) {
  if (!transport) return;
  const std::shared_ptr<LoopEnd> end = transport->internals_->shared->loop->end();
  transport.reset();
  // Tasks still on the loop hold it a moment longer; a connection held beyond the transport, as
  // long as its holder wants.
  constexpr std::chrono::seconds kPatience{1};
  (void)IoLoop::await_end(*end, kPatience);
}

platform::Result<std::shared_ptr<TcpTransport>, TcpError> TcpTransport::start(
    TcpTransportConfig config, platform::AsyncRuntime& runtime) {
  if (config.env == nullptr) config.env = &platform::Env::posix();
  QUORVEL_RETURN_IF_ERROR(check_settings(config));
  auto loop = IoLoop::start();
  if (!loop) {
    return platform::fail(TcpError::io(
        fmt::format("the transport's network thread did not start: {}", loop.error())));
  }
  std::shared_ptr<asio::ssl::context> context;
  std::optional<asio::ip::address> address;
  switch (config.security_mode) {
    case SecurityMode::Permissive:
      return platform::fail(TcpError::mutual_tls_required(
          config.security_mode,
          "it would take peers that present no certificate, whose node id nothing proves; use "
          "Strict (mutual TLS 1.3), or Development for plaintext on loopback"));
    case SecurityMode::Legacy:
      return platform::fail(TcpError::tls_required(
          config.security_mode,
          "it would speak plaintext with unauthenticated peers on any address; use Strict "
          "(mutual TLS 1.3), or Development for plaintext on loopback"));
    case SecurityMode::Development:
      address = loopback(config.bind_address);
      if (!address)
        return platform::fail(plaintext_only(config.security_mode, config.bind_address));
      break;
    case SecurityMode::Strict: {
      QUORVEL_ASSIGN_OR_RETURN(context, tls::make_context(config.tls, config.node_id, *config.env));
      address = resolve((*loop)->context(), config.bind_address);
      if (!address) {
        return platform::fail(TcpError::connection_failed(
            fmt::format("{}:{}", config.bind_address, config.port), "unknown host"));
      }
      break;
    }
  }
  std::shared_ptr<TcpTransport> transport(
      new TcpTransport(std::move(config), runtime, std::move(*loop)));
  transport->internals_->tls = std::move(context);
  // What waited in a peer's queue for room goes on the connection that has made room.
  transport->internals_->shared->room_made =
      [weak = std::weak_ptr(transport)](const std::shared_ptr<Connection>& connection) {
        auto self = weak.lock();
        auto pool = self ? connection->pool() : nullptr;
        if (pool && pool->queued() > 0) self->drain(*pool, connection);
      };
  // The accept loop and the close at shutdown touch the acceptor from different threads; one
  // strand orders them.
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(transport->internals_->io()));
  const tcp::endpoint endpoint(*address, transport->config_.port);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return platform::fail(TcpError::connection_failed(
        fmt::format("{}:{}", transport->config_.bind_address, transport->config_.port),
        ec.message()));
  }
  transport->internals_->accepts_deferred =
      Internals::defer_accept(*acceptor, transport->config_.handshake_timeout);
  transport->port_ = acceptor->local_endpoint(ec).port();
  transport->internals_->acceptor = acceptor;
  transport->internals_->network().spawn(
      acceptor->get_executor(),
      Internals::accept_loop(transport, acceptor, Internals::settings_of(*transport)));
  return transport;
}

TcpTransport::Internals::Settings TcpTransport::Internals::settings_of(
    const TcpTransport& transport) {
  const auto& c = transport.config_;
  return {c.node_id,
          c.max_frame_length,
          c.read_timeout,
          c.handshake_timeout,
          c.idle_timeout,
          c.max_connections,
          c.max_pending_handshakes,
          transport.internals_->shared,
          c.accepted_idle_timeout};
}

Clock::time_point TcpTransport::Internals::drain_deadline(const TcpTransport& transport) {
  return platform::deadline_after<Clock>(
      Clock::now(), std::min(transport.config_.heartbeat_timeout, transport.config_.drain_timeout));
}

platform::Result<void, TcpError> TcpTransport::register_connection(
    std::shared_ptr<Connection> connection) {
  if (shut_down_) return platform::fail(TcpError::shutting_down());
  QUORVEL_RETURN_IF_ERROR(connections_.add_connection(connection, config_.outgoing_queue_capacity,
                                                      config_.max_connections_per_peer));
  // shutdown() sets its flag before it closes the pools: it closed this connection's pool with
  // the connection in it, or the flag is seen here and the connection goes again.
  if (shut_down_) {
    connection->close();
    if (auto pool = connection->pool()) pool->remove_connection(connection.get());
    return platform::fail(TcpError::shutting_down());
  }
  return {};
}

void TcpTransport::connection_lost(const std::shared_ptr<Connection>& connection) {
  // Closed before the waiters are looked at: a sender that ties its waiter to the connection
  // afterwards sees the close itself (sent_on).
  connection->close();
  Internals::drop_reading(*connection);
  if (auto pool = connection->pool()) {
    pool->remove_connection(connection.get());
    release_if_unconnected(*pool);
  }
  Internals::lost(*this, *connection);
  std::vector<std::shared_ptr<ReplyWaiter>> lost;
  {
    std::lock_guard lock(waiters_mutex_);
    for (auto it = waiters_.lower_bound({connection->peer(), 0});
         it != waiters_.end() && it->first.first == connection->peer();) {
      if (it->second->sent_on_.load() == connection.get()) {
        lost.push_back(std::move(it->second));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (lost.empty()) return;
  for (auto& waiter : lost)
    waiter->settle(platform::fail(TcpError::closed_before_reply(connection->peer())));
  internals_->network().notify_waiters();
}

void TcpTransport::release_if_unconnected(ConnectionPool& pool, bool redial) {
  if (pool.connection_count() > 0) return;
  // A peer this node dialled is dialled again for what its queue holds (the connection it lost
  // may have been one the peer left idle), and the queue goes on the new connection as it joins;
  // it fails only once no dial reaches the peer (dial_ended).
  if (redial && !shut_down_ && pool.queued() > 0 &&
      connections_.get_pool(pool.peer()).get() == &pool) {
    if (auto link = internals_->link_of(pool.peer()); link && Internals::dial_link(*this, link))
      return;
  }
  auto queued = pool.take_queued();
  if (!queued.empty()) {
    platform::log::warn(kTarget, "failing the queued messages of a peer with no connection left",
                        {{"peer", pool.peer()}, {"messages", std::to_string(queued.size())}});
  }
  // Counted before the callers are told, so that a caller who looks finds the count settled.
  for (auto& item : queued)
    if (!item.waiter) dropped_queued_.fetch_add(1);
  for (auto& item : queued)
    if (item.waiter) fail_waiter(item.waiter, TcpError::closed_before_sent(pool.peer()));
  connections_.remove_if_unused(pool);
}

void TcpTransport::fail_waiter(const std::shared_ptr<ReplyWaiter>& waiter, TcpError error) {
  forget_reply(waiter);
  waiter->settle(platform::fail(std::move(error)));
  internals_->network().notify_waiters();
}

void TcpTransport::sent_on(const std::shared_ptr<ReplyWaiter>& waiter,
                           const Connection& connection) {
  if (!waiter) return;
  waiter->sent_on_.store(&connection);
  // connection_lost closes before it looks for the waiters of a connection, so either it finds
  // this one or the close is seen here.
  if (connection.closed()) fail_waiter(waiter, TcpError::closed_before_reply(connection.peer()));
}

bool TcpTransport::given_up(const ReplyWaiter& waiter) {
  // Still queued, it leaves the queue at once and never goes, taking no place there.
  const auto pool = connections_.get_pool(waiter.sender_);
  return pool && pool->withdraw(waiter);
}

void TcpTransport::dial_past_clogged(ConnectionPool& pool) {
  // A connection owing its bound of replies takes no request until one comes. When no caller
  // waits for any of them and the peer has answered nothing there for a heartbeat time-out since
  // the last was written, the requests waiting for room would wait for the peer to finish work
  // nobody wants: one more connection is dialled for them, and they go there as it joins. Nothing
  // is closed, so no caller still waiting on a connection loses it, and a peer that is merely
  // slow answers there later. Only a peer this node can dial gets one; one that dialled this node
  // is reached through its own connections alone, and the requests wait for their room.
  const auto link = internals_->link_of(pool.peer());
  if (!link || pool.usable_count() >= config_.max_connections_per_peer) return;
  const std::size_t bound = requests_per_connection();
  const auto now = Clock::now();
  const auto connections = pool.open_connections();
  for (const auto& connection : connections) {
    if (!connection->usable()) continue;
    if (connection->has_room(bound)) return;
    auto [owed, moved] = connection->owed();
    if (owed.empty() || now < platform::deadline_after<Clock>(moved, config_.heartbeat_timeout))
      return;
    std::lock_guard lock(waiters_mutex_);
    for (const std::uint64_t id : owed) {
      const auto it = waiters_.find({pool.peer(), id});
      if (it != waiters_.end() && it->second->sent_on_.load() == connection.get()) return;
    }
  }
  platform::log::warn(kTarget, "dialling one more connection past those whose peer answers none",
                      {{"peer", pool.peer()}, {"connections", std::to_string(connections.size())}});
  (void)Internals::dial_link(*this, link, true);  // started, not waited for
}

bool TcpTransport::awaits_reply_from(const std::string& peer) {
  std::lock_guard lock(waiters_mutex_);
  const auto it = waiters_.lower_bound({peer, 0});
  return it != waiters_.end() && it->first.first == peer;
}

platform::Result<void, TcpError> TcpTransport::write_frame(Connection& connection,
                                                           const Message& message,
                                                           bool* untouched) {
  if (untouched != nullptr) *untouched = true;
  QUORVEL_ASSIGN_OR_RETURN(Bytes frame, codec_.encode(message));
  return written(connection, connection.write_all(frame, untouched));
}

platform::Result<void, TcpError> TcpTransport::write_in_turn(Connection& connection,
                                                             const Message& message) {
  QUORVEL_ASSIGN_OR_RETURN(Bytes frame, codec_.encode(message));
  return write_encoded(connection, std::move(frame));
}

platform::Result<void, TcpError> TcpTransport::write_encoded(
    Connection& connection, Bytes frame, std::shared_ptr<internal::RequestPlace> place,
    std::size_t paid) {
  // Behind the bytes before it when the connection does not take it now: the peer takes those
  // first, at the rate the flusher holds it to, and nothing is closed for the wait.
  if (!connection.takes_frames()) {
    return written(connection, connection.keep_for_later(std::move(frame), std::move(place), paid));
  }
  if (place) place->give_back(connection);
  return written(connection, connection.write_all(frame, nullptr, paid));
}

platform::Result<void, TcpError> TcpTransport::written(Connection& connection, std::error_code ec) {
  if (ec == asio::error::no_buffer_space) {
    Internals::closing_for_memory(connection);
    connection.close();
    return platform::fail(TcpError::io(
        fmt::format("its peer, sending while it reads none of its answers, left more than {} "
                    "bytes unsent",
                    internals_->shared->most_unsent)));
  }
  if (ec) return platform::fail(TcpError::io(ec.message()));
  return {};
}

std::size_t TcpTransport::requests_per_connection() const {
  return std::clamp<std::size_t>(config_.max_requests_in_flight, 1, 1 << 20);
}

void TcpTransport::drain(ConnectionPool& pool, std::shared_ptr<Connection> connection) {
  // Whoever puts the writer back looks at the queue again afterwards, and whoever queues
  // tries to take the writer afterwards, so no queued message waits for a later send. A
  // connection that fails hands the queue on to the pool's next one; with none left,
  // connection_lost fails what is queued. A request at the head that finds no connection with
  // room waits for the next reply, which drains again, or for a new connection, which drains as
  // it joins; a message that finds no connection taking frames waits for one's flusher to make
  // room, which drains again (Connection::made_room). A node that shuts down sends nothing
  // queued.
  const std::size_t bound = requests_per_connection();
  while (connection && !shut_down_ && pool.queued() > 0) {
    if (!connection->try_take_writer()) return;
    bool lost = false;
    bool behind = false;       // the connection does not take a frame now
    std::optional<bool> full;  // whether the message that found no room was a request
    while (auto item = pool.pop_queued()) {
      const auto owed = item->waiter ? request_id_of(item->message) : std::nullopt;
      // Its caller has its outcome already (it gave up waiting): the request never goes.
      if (owed && item->waiter->claim_.load() != ReplyWaiter::kOpen) continue;
      if (connection->closed()) {
        lost = true;
        pool.requeue_front(std::move(*item));
        break;
      }
      if (!connection->sends_stopped() && !connection->takes_frames_or_wait()) {
        behind = true;
        pool.requeue_front(std::move(*item));
        break;
      }
      if (connection->sends_stopped() || (owed && !connection->try_owe_reply(*owed, bound))) {
        full = owed.has_value();
        pool.requeue_front(std::move(*item));
        break;
      }
      bool untouched = true;
      auto written = write_frame(*connection, item->message, &untouched);
      if (written) {
        sent_on(item->waiter, *connection);
        continue;
      }
      if (owed) connection->reply_came(*owed);
      if (written.error().kind() != TcpError::Kind::Io) {
        // The message itself cannot go (it does not encode); the connection is as it was.
        if (item->waiter) {
          fail_waiter(item->waiter, written.error());
        } else {
          dropped_queued_.fetch_add(1);
        }
        continue;
      }
      lost = true;
      if (untouched) {
        pool.requeue_front(std::move(*item));
      } else if (item->waiter) {
        fail_waiter(item->waiter, TcpError::closed_before_reply(pool.peer()));
      } else {
        dropped_queued_.fetch_add(1);
      }
      break;
    }
    connection->put_writer_back();
    if (behind) {
      // Another connection that takes frames now, or this one's flusher drains again.
      connection = pool.get_connection_taking_frames();
      continue;
    }
    if (full) {
      // A reply that came meanwhile has made room here, or another connection has it.
      connection = *full ? pool.get_connection_with_room(bound) : pool.get_connection();
      continue;
    }
    if (!lost) continue;
    connection_lost(connection);
    release_if_unconnected(pool);  // the pool may no longer be the peer's listed one
    connection = pool.get_connection();
  }
}

platform::Result<void, TcpError> TcpTransport::write_on(
    const std::shared_ptr<Connection>& connection, const Message& message,
    std::shared_ptr<internal::RequestPlace> place) {
  // Encoded before the writer is taken: a message the codec refuses (too large for a frame, or
  // text that is not UTF-8) has had no byte written, so it fails alone and the connection goes
  // on for everything else on it. An answer that cannot go is replaced by its query's failure
  // saying why, so that its caller hears at once, and hears that it ran.
  std::size_t length = 0;
  auto frame = codec_.encode(message, &length);
  const auto* answer = message.get_if<QueryResponse>();
  if (!frame && answer == nullptr) return platform::fail(frame.error());
  // So does an answer (of a request that ran, which holds a place) that its connection has no
  // room to keep in its share of the memory budget, unless its failure would be no smaller: the
  // transport's own frames, and answers as small, are kept whatever the share. The room its
  // request held passes to it, so that only what other connections hold can refuse it.
  std::size_t paid = 0;
  std::string why;
  if (!frame) {
    why = unframable(frame.error(), length, codec_.max_frame_length());
  } else if (place && answer != nullptr) {
    MemoryShare& memory = connection->memory();
    const std::size_t own = place->take_room();
    if (memory.admit(frame->size(), own)) {
      paid = frame->size();
    } else {
      memory.release(own);
      why = fmt::format(kAnswerWithoutRoom, platform::text::grouped_digits(length), config_.node_id,
                        platform::text::grouped_digits(memory.share()),
                        platform::text::grouped_digits(memory.budget().limit()));
    }
  }
  if (!why.empty()) {
    QUORVEL_ASSIGN_OR_RETURN(Bytes failure,
                             codec_.encode(Message(in_stead(config_.node_id, *answer, why))));
    if (!frame || failure.size() < frame->size()) {
      QUORVEL_RETURN_IF_ERROR(write_encoded_on(connection, std::move(failure), std::move(place)));
      return platform::fail(frame ? TcpError::io(why) : frame.error());
    }
  }
  return write_encoded_on(connection, std::move(*frame), std::move(place), paid);
}

platform::Result<void, TcpError> TcpTransport::write_encoded_on(
    const std::shared_ptr<Connection>& connection, Bytes frame,
    std::shared_ptr<internal::RequestPlace> place, std::size_t paid) {
  connection->take_writer();
  auto written = write_encoded(*connection, std::move(frame), std::move(place), paid);
  connection->put_writer_back();
  if (!written) {
    connection_lost(connection);
    return written;
  }
  if (auto pool = connection->pool()) drain(*pool, connection);
  return {};
}

Result<void> TcpTransport::send(const std::string& target, const Message& message) {
  return send_with(target, message, nullptr);
}

Result<void> TcpTransport::send_request(const std::shared_ptr<ReplyWaiter>& waiter,
                                        Message request) {
  if (const auto* query = request.get_if<QueryRequest>()) {
    waiter->timeout_ms_ = query->timeout_ms;
    if (query->timeout_ms == 0) {
      // A time-out of 0 has passed as the send begins: the request never goes, and its caller
      // hears its time-out saying so.
      waiter->deadline_ = Clock::now();
      fail_waiter(waiter, timed_out_before_sent(*waiter));
      return {};
    }
    waiter->deadline_ = platform::steady_deadline_after_ms(query->timeout_ms);
  }
  // Kept while the caller waits: a refusal for want of room at the peer sends it again.
  waiter->request_ = std::move(request);
  return send_with(waiter->sender_, *waiter->request_, waiter);
}

Result<void> TcpTransport::send_with(const std::string& target, const Message& message,
                                     const std::shared_ptr<ReplyWaiter>& waiter) {
  if (shut_down_) return platform::fail(network(TcpError::shutting_down()));
  if (!rate_limiter_.check(target)) {
    return platform::fail(
        network(TcpError::rate_limited(target, rate_limiter_.available_tokens(target))));
  }
  if (auto routed = route(target, message, waiter); !routed)
    return platform::fail(network(routed.error()));
  return {};
}

platform::Result<void, TcpError> TcpTransport::route(const std::string& target,
                                                     const Message& message,
                                                     const std::shared_ptr<ReplyWaiter>& waiter) {
  auto pool = connections_.get_pool(target);
  // A request this node waits for counts against its connection's room until its reply comes.
  const auto owed = waiter ? request_id_of(message) : std::nullopt;
  const std::size_t bound = requests_per_connection();
  bool redialled = false;
  for (;;) {
    auto connection = pool ? pool->get_connection() : nullptr;
    if (!connection) {
      // A peer this node dialled is dialled again, once a send; any other must connect itself.
      // The leaving Ping of a peer that shuts down is the one of a peer that closes a connection
      // as idle, so only a dial tells the two apart: a peer that has left every connection and
      // whose address takes no dial is shutting down (a restarted peer takes the dial). A peer
      // this node cannot dial is only not found: it may have closed its last connection here as
      // idle.
      auto link = internals_->link_of(target);
      if (!link) return platform::fail(TcpError::peer_not_found(target));
      if (redialled) {
        // The dial reached the peer, and the connection it made is being left already, or gone
        // (closed as idle, by either end, before this send came to it). A request waits in the
        // queue for the next connection, which the close of this one dials
        // (release_if_unconnected), its caller for no longer than its time-out; with no pool
        // left to wait in, it dials again. Any other message goes no further.
        if (!waiter) return platform::fail(TcpError::peer_not_found(target));
        if (pool && connections_.get_pool(target) == pool) {
          QUORVEL_RETURN_IF_ERROR(pool->queue_message(message, waiter));
          // The pool may have gained a connection, lost its last one, or gone, as the request
          // went in.
          if (connections_.get_pool(target) == pool) {
            if (auto joined = pool->get_connection()) {
              drain(*pool, std::move(joined));
            } else if (pool->connection_count() == 0) {
              release_if_unconnected(*pool);
            }
            return {};
          }
          // Whoever took it from the gone pool's queue has told its caller.
          if (!pool->withdraw(*waiter)) return {};
        }
        if (Clock::now() >= waiter->deadline_) {
          fail_waiter(waiter, timed_out_before_sent(*waiter));
          return {};
        }
      }
      const bool leaving = pool && pool->leaving();
      const auto not_reached = [&](platform::Result<void, TcpError> otherwise) {
        return leaving ? platform::fail(TcpError::peer_shutting_down(target)) : otherwise;
      };
      redialled = true;
      // The dial goes on for the link and its other senders; a caller waits for it only until
      // its own time-out, and then hears that.
      const auto until = waiter ? waiter->deadline_ : Clock::time_point::max();
      if (auto dialled = Internals::redial(*this, link, until); !dialled) {
        if (!waiter || Clock::now() < until) return not_reached(std::move(dialled));
        fail_waiter(waiter, timed_out_before_sent(*waiter));
        return {};
      }
      pool = connections_.get_pool(target);
      continue;
    }
    // A message takes the round-robin choice when it takes frames now (and for a request has
    // room), else the next one that does.
    auto roomy = connection->takes_frames() && (!owed || connection->has_room(bound)) ? connection
                 : owed ? pool->get_connection_with_room(bound)
                        : pool->get_connection_taking_frames();
    if (!roomy) dial_past_clogged(*pool);
    if (!roomy || !roomy->try_take_writer()) {
      // Its writer is busy, or no connection has room: the queue holds it for whoever frees the
      // writer, or for the next reply, connection, or room made on a connection.
      QUORVEL_RETURN_IF_ERROR(pool->queue_message(message, waiter));
      drain(*pool, roomy ? std::move(roomy) : std::move(connection));
      return {};
    }
    connection = std::move(roomy);
    if (connection->closed()) {
      // None of it left: the pool's next connection takes it.
      connection->put_writer_back();
      connection_lost(connection);
      continue;
    }
    // Under the writer, the room is looked at and taken in one step; the peer's leaving seen
    // here is seen before its answer to it goes out (see dispatch_or_return). A connection that
    // no longer takes frames sends it to the queue on the next look.
    if (connection->sends_stopped() || !connection->takes_frames() ||
        (owed && !connection->try_owe_reply(*owed, bound))) {
      connection->put_writer_back();
      continue;
    }
    bool untouched = true;
    auto written = write_frame(*connection, message, &untouched);
    connection->put_writer_back();
    if (written) {
      sent_on(waiter, *connection);
      drain(*pool, std::move(connection));
      return {};
    }
    if (owed) connection->reply_came(*owed);
    // A message that does not encode leaves its connection as it was.
    if (written.error().kind() != TcpError::Kind::Io) return written;
    connection_lost(connection);
    // The peer may have read what the kernel took: that is never sent again.
    if (!untouched)
      return platform::fail(waiter ? TcpError::closed_before_reply(pool->peer()) : written.error());
    // None of it left: the pool's next connection takes it.
  }
}

void TcpTransport::leaving(const std::shared_ptr<Connection>& connection) {
  // Marked before the Pong that answers is written. A send looks at the mark under the writer,
  // which the Pong's write takes after it: a request either went out before the Pong, so the peer
  // reads and answers it, or its send sees the mark and takes another connection. The requests
  // queued meanwhile go there too.
  connection->go_away();
  platform::log::info(kTarget, "a peer leaves a connection: sending it no more there",
                      {{"peer", connection->peer()}, {"from", connection->remote()}});
  // The requests queued meanwhile go on another connection; with none left, on the one a dial of
  // a peer this node dialled makes as it joins (the peer may be closing this one alone).
  auto pool = connection->pool();
  if (!pool || pool->queued() == 0) return;
  if (auto next = pool->get_connection()) {
    drain(*pool, std::move(next));
  } else if (auto link = internals_->link_of(connection->peer())) {
    (void)Internals::dial_link(*this, link);
  }
}

void TcpTransport::reply_came(const std::shared_ptr<Connection>& connection,
                              std::uint64_t request_id,
                              platform::Result<QueryResponse, TcpError> outcome) {
  const bool owed = connection->reply_came(request_id);
  std::shared_ptr<ReplyWaiter> waiter;
  {
    std::lock_guard lock(waiters_mutex_);
    auto it = waiters_.find({connection->peer(), request_id});
    if (it != waiters_.end()) {
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (waiter) {
    waiter->settle(std::move(outcome), connection);
    // Most often the caller itself runs this, lending itself to the loop; otherwise it wakes.
    internals_->network().notify_waiters();
  } else {
    dropped_.fetch_add(1);  // a reply nobody waits for is stray traffic
  }
  // The reply made room for a request waiting in the queue.
  if (auto pool = owed ? connection->pool() : nullptr; pool && pool->queued() > 0)
    drain(*pool, connection);
}

std::optional<Message> TcpTransport::dispatch_or_return(
    const std::shared_ptr<Connection>& connection, Message message, std::size_t bytes) {
  const std::string& sender = connection->peer();
  if (const auto* response = message.get_if<QueryResponse>()) {
    // Learnt before the place goes, so that the request sent again finds the peer's bound.
    if (auto no_room = Internals::no_room(response->error, sender); no_room && no_room->bound)
      connection->learn_peer_bound(*no_room->bound);
    reply_came(connection, response->request_id, *response);
    return std::nullopt;
  }
  // The heartbeat's probes and the questions of room are the transport's own: answered on the
  // connection they came on, and otherwise only activity (which the reader has noted).
  if (const auto* ping = message.get_if<Ping>()) {
    if (ping->nonce == Internals::kLeaving) leaving(connection);
    (void)write_on(connection, Message(Pong{Internals::pong_for(*connection, ping->nonce)}));
    return std::nullopt;
  }
  if (const auto* pong = message.get_if<Pong>()) {
    if (pong->nonce == Internals::kLeaving) {
      connection->set_peer_stopped();
      internals_->network().notify_waiters();
    } else if (const auto room = Internals::room_answer(pong->nonce);
               room && connection->answer_room(room->first, room->second)) {
      internals_->network().notify_waiters();
    }
    return std::nullopt;
  }
  // A node that shuts down keeps nothing more for its reader.
  if (shut_down_ || !config_.incoming_kinds.contains(message.kind())) {
    dropped_.fetch_add(1);
    return std::nullopt;
  }
  MemoryBudget& budget = internals_->shared->budget;
  std::lock_guard lock(incoming_mutex_);
  // An empty queue takes any one message, so one larger than the byte bound still passes.
  if (incoming_.empty()) {
    budget.force(bytes);
  } else if (incoming_.size() >= config_.incoming_queue_capacity ||
             incoming_bytes_ + bytes > config_.incoming_queue_bytes || !budget.reserve(bytes)) {
    return message;
  }
  incoming_.emplace_back(sender, std::move(message));
  incoming_sizes_.push_back(bytes);
  incoming_bytes_ += bytes;
  return std::nullopt;
}

std::uint64_t TcpTransport::Internals::room_question(std::uint32_t serial, std::size_t bytes) {
  constexpr std::uint64_t kMostBytes = std::numeric_limits<std::uint32_t>::max();
  return kRoomAsked | (std::uint64_t{serial % Connection::kRoomSerials} << 32) |
         std::min<std::uint64_t>(bytes, kMostBytes);
}

std::uint64_t TcpTransport::Internals::pong_for(Connection& connection, std::uint64_t nonce) {
  if ((nonce & kRoomMark) != kRoomAsked) return nonce;
  const std::size_t bytes = nonce & std::numeric_limits<std::uint32_t>::max();
  const auto serial = static_cast<std::uint32_t>((nonce & ~kRoomMark) >> 32);
  return (nonce & ~kRoomMark) | (connection.room_for(serial, bytes) ? kRoomFree : kRoomFull);
}

std::optional<std::pair<std::uint32_t, RoomAnswer>> TcpTransport::Internals::room_answer(
    std::uint64_t nonce) {
  const auto serial = static_cast<std::uint32_t>((nonce & ~kRoomMark) >> 32);
  switch (nonce & kRoomMark) {
    case kRoomFree:
      return std::pair{serial, RoomAnswer::Free};
    case kRoomFull:
      return std::pair{serial, RoomAnswer::Full};
    case kRoomAsked:
      return std::pair{serial, RoomAnswer::Unsaid};
    default:
      return std::nullopt;
  }
}

Result<std::optional<std::pair<std::string, Message>>> TcpTransport::receive_one() {
  std::lock_guard lock(incoming_mutex_);
  if (!incoming_.empty()) {
    auto pair = std::move(incoming_.front());
    incoming_.pop_front();
    incoming_bytes_ -= incoming_sizes_.front();
    internals_->shared->budget.release(incoming_sizes_.front());
    incoming_sizes_.pop_front();
    return std::optional(std::move(pair));
  }
  if (shut_down_) return platform::fail(ChainError::network("transport closed"));
  return std::optional<std::pair<std::string, Message>>{};
}

void TcpTransport::set_query_handler(QueryHandler handler) {
  auto shared = handler ? std::make_shared<const QueryHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(shared);
}

std::shared_ptr<const TcpTransport::QueryHandler> TcpTransport::query_handler() {
  std::lock_guard lock(handler_mutex_);
  return handler_;
}

void ReplyWaiter::settle(platform::Result<QueryResponse, TcpError> outcome,
                         std::weak_ptr<Connection> on) {
  int open = kOpen;
  if (!claim_.compare_exchange_strong(open, kAnswered)) return;
  outcome_ = std::move(outcome);
  answered_on_ = std::move(on);
  settled_.store(true);
  settled_.notify_all();
}

std::shared_ptr<TcpTransport::ReplyWaiter> TcpTransport::expect_reply(const std::string& sender,
                                                                      std::uint64_t request_id) {
  auto waiter = std::make_shared<ReplyWaiter>(sender, request_id);
  if (!enlist(waiter)) waiter->settle(platform::fail(TcpError::shutting_down()));
  return waiter;
}

bool TcpTransport::enlist(const std::shared_ptr<ReplyWaiter>& waiter) {
  // Under the lock that shutdown empties the table with, so no waiter is enlisted after it.
  std::lock_guard lock(waiters_mutex_);
  if (shut_down_) return false;
  waiters_.insert_or_assign({waiter->sender_, waiter->request_id_}, waiter);
  return true;
}

platform::Result<QueryResponse, TcpError> TcpTransport::wait_reply(
    const std::shared_ptr<ReplyWaiter>& waiter, std::chrono::milliseconds timeout) {
  // By the steady clock: only the real clock wakes a thread. The request's own time-out runs
  // from its send.
  const auto deadline =
      std::min(platform::deadline_after<Clock>(Clock::now(), timeout), waiter->deadline_);
  if (waiter->timeout_ms_ == 0)
    waiter->timeout_ms_ = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  waiter->deadline_ = deadline;
  // Whether the request went out decides what its caller hears: one that did may have run.
  const auto given_up_waiting = [&](bool sent) {
    return platform::fail(sent ? timed_out(*waiter) : timed_out_before_sent(*waiter));
  };
  // A request the peer had no room for goes again at once when it lacked a place among the
  // connection's requests (the connection now knows the peer's bound, and the request waits for
  // a reply there); one it lacked the memory for once the peer says it has room (wait_for_room).
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds doubt{0};
  bool room_said = false;  // the peer said it had room for the body it was last sent
  // The last question of room asked for it: a caller that gives up while it waits for room says so
  // there, so that the peer's line and the room it said it had go to others at once.
  RoomAsked asked;
  const auto not_sent = [&] {
    withdraw_room(asked);
    return given_up_waiting(false);
  };
  for (;;) {
    if (!internals_->network().wait_until(waiter->settled_, deadline)) {
      int open = ReplyWaiter::kOpen;
      if (waiter->claim_.compare_exchange_strong(open, ReplyWaiter::kGivenUp))
        return given_up_waiting(!given_up(*waiter));
      waiter->settled_.wait(false);  // a reply is being put in the slot this very moment
    }
    auto outcome = std::move(waiter->outcome_);
    const bool sent = outcome && waiter->request_;
    const auto no_room = sent ? Internals::no_room(outcome->error, waiter->sender_) : std::nullopt;
    // The connection it went on was being left: the peer never began it, and another connection
    // takes it at once.
    if (!no_room && !(sent && Internals::left(outcome->error, waiter->sender_))) return outcome;
    // The peer never began it; read once its caller's time is up, it is that time-out.
    if (Clock::now() >= deadline) return not_sent();
    sent_again_.fetch_add(1);
    if (no_room && !no_room->bound) {
      if (room_said) {
        doubt = std::clamp(doubt * 2, kFirstDoubt, kLongestDoubt);
        pause_until(internals_->network(),
                    std::min(deadline, platform::deadline_after<Clock>(Clock::now(), doubt)));
        if (Clock::now() >= deadline) return not_sent();
      }
      room_said =
          wait_for_room(*waiter, no_room->bytes, deadline, pause, asked) == RoomAnswer::Free;
    } else {
      room_said = false;
    }
    if (Clock::now() >= deadline) return not_sent();
    QUORVEL_RETURN_IF_ERROR(send_again(waiter));
  }
}

RoomAnswer TcpTransport::wait_for_room(const ReplyWaiter& waiter, std::size_t bytes,
                                       Clock::time_point deadline, std::chrono::milliseconds& pause,
                                       RoomAsked& asked) {
  // Its bytes go again only once the peer says it has room for them: a question on the
  // connection the refusal came on (a Ping, Internals::room_question), asked again after a pause,
  // doubled each time, while the peer says it has none. A peer that says nothing of its room (one
  // that answers the question as any Ping, or not within a heartbeat time-out) is waited out with
  // the pause alone, doubled from one refusal to the next.
  std::chrono::milliseconds between{0};
  for (;;) {
    const auto connection = waiter.answered_on_.lock();
    // Gone, or being left: another connection, or a dial, takes the request at once.
    if (!connection || !connection->usable()) return RoomAnswer::Closed;
    auto [serial, question] = connection->ask_room();
    room_asked_.fetch_add(1);
    const bool written =
        write_on(connection, Message(Ping{Internals::room_question(serial, bytes)})).has_value();
    if (written) {
      asked = {connection, serial};
      const auto answer_by = std::min(
          deadline, platform::deadline_after<Clock>(Clock::now(), config_.heartbeat_timeout));
      (void)internals_->network().wait_until(question->answered, answer_by);
    }
    connection->forget_room_question(serial);
    const RoomAnswer answer = question->answered.load() ? question->answer
                              : written                 ? RoomAnswer::Unsaid
                                                        : RoomAnswer::Closed;
    if (answer == RoomAnswer::Free || answer == RoomAnswer::Closed) return answer;
    auto& wait = answer == RoomAnswer::Full ? between : pause;
    wait = std::clamp(wait * 2, kFirstPause, kLongestPause);
    pause_until(internals_->network(),
                std::min(deadline, platform::deadline_after<Clock>(Clock::now(), wait)));
    if (answer == RoomAnswer::Unsaid || Clock::now() >= deadline) return answer;
  }
}

void TcpTransport::withdraw_room(const RoomAsked& asked) {
  // A question of no bytes: no request has so few. A peer that knows no withdrawal answers it as a
  // question of room for an empty frame, which takes nothing from anyone.
  const auto connection = asked.on.lock();
  if (!connection || !connection->usable()) return;
  (void)write_on(connection, Message(Ping{Internals::room_question(asked.serial, 0)}));
}

TcpError TcpTransport::timed_out(const ReplyWaiter& waiter) {
  return TcpError::timeout(
      fmt::format("the reply to request {} from {}", waiter.request_id_, waiter.sender_),
      waiter.timeout_ms_);
}

TcpError TcpTransport::timed_out_before_sent(const ReplyWaiter& waiter) {
  return TcpError::timeout_before_sent(
      fmt::format("the reply to request {} from {}", waiter.request_id_, waiter.sender_),
      waiter.timeout_ms_);
}

platform::Result<void, TcpError> TcpTransport::send_again(
    const std::shared_ptr<ReplyWaiter>& waiter) {
  // The waiter is its caller's alone here: whoever settled it took it out of the table, and its
  // request is in no queue and on no connection.
  waiter->sent_on_.store(nullptr);
  waiter->settled_.store(false);
  waiter->claim_.store(ReplyWaiter::kOpen);
  // What is left of the caller's time, so that the peer does not start it once nobody waits. A
  // deadline at the clock's last instant says only that the time-out is longer than the clock
  // counts: the request keeps its own.
  if (const auto* request = waiter->request_->get_if<QueryRequest>();
      request && request->timeout_ms > 0 && waiter->deadline_ != Clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(waiter->deadline_ - Clock::now());
    QueryRequest again = *request;
    again.timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 1));
    waiter->request_ = Message(std::move(again));
  }
  if (!enlist(waiter)) return platform::fail(TcpError::shutting_down());
  auto routed = route(waiter->sender_, *waiter->request_, waiter);
  if (!routed) forget_reply(waiter);
  return routed;
}

void TcpTransport::forget_reply(const std::shared_ptr<ReplyWaiter>& waiter) {
  // An answered slot has left the table already (whoever settled it took it out).
  if (waiter->claim_.load() == ReplyWaiter::kAnswered) return;
  std::lock_guard lock(waiters_mutex_);
  auto it = waiters_.find({waiter->sender_, waiter->request_id_});
  if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
}

TransportStats TcpTransport::stats() const {
  TransportStats out;
  const Shared& shared = *internals_->shared;
  out.pending_handshakes = internals_->pending_count();
  out.open_connections = shared.open.load() + out.pending_handshakes;
  out.frame_buffer_bytes = shared.frame_buffer_bytes.load();
  out.unsent_bytes = shared.unsent_bytes.load();
  out.budget_bytes = shared.budget.used();
  out.closed_for_writes = shared.closed_for_writes.load();
  out.closed_for_memory = shared.closed_for_memory.load();
  out.closed_idle = shared.closed_idle.load();
  {
    std::lock_guard lock(incoming_mutex_);
    out.incoming_messages = incoming_.size();
    out.incoming_bytes = incoming_bytes_;
  }
  out.dropped_messages = dropped_.load();
  out.refused_connections = refused_.load();
  out.closed_for_frames = closed_for_frames_.load();
  out.dropped_queued = dropped_queued_.load();
  out.closed_dead = internals_->closed_dead.load();
  out.sent_again = sent_again_.load();
  out.room_asked = room_asked_.load();
  return out;
}

std::vector<std::string> TcpTransport::recent_refusals() const {
  std::lock_guard lock(refusals_mutex_);
  return {refusals_.begin(), refusals_.end()};
}

void TcpTransport::shutdown() { end(true); }

bool TcpTransport::drained() const {
  // A connection's answers and refusals are told once the kernel has all of them: closing drops
  // what the connection still holds unsent.
  for (const auto& pool : connections_.pools()) {
    for (const auto& connection : pool->open_connections())
      if (!connection->drained()) return false;
  }
  return true;
}

void TcpTransport::end(bool drain_first) {
  if (shut_down_.exchange(true)) return;
  if (auto acceptor = internals_->acceptor) {
    // The kernel stops listening before this returns, so a connect from now on is refused (on
    // Linux a listening socket shut down leaves its listening state, and the accept under way
    // ends). The socket itself is closed on the acceptor's strand, where the accept loop uses it.
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    asio::post(acceptor->get_executor(), [acceptor] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  }
  // Every request of a peer is answered: those still waiting for a worker are never started and
  // their callers hear so now, those the readers read from now on likewise (reader.cpp), and each
  // peer is asked to send nothing more. Written alone: nothing queued for a peer goes out any
  // more.
  for (auto& pool : connections_.pools()) {
    for (auto& connection : pool->open_connections()) {
      connection->take_writer();
      for (auto& waiting : connection->take_waiting()) {
        if (waiting->claimed.exchange(true)) continue;
        (void)write_in_turn(
            *connection, Internals::refusal(config_.node_id, waiting->request_id, waiting->shard_id,
                                            Internals::kShuttingDown));
      }
      (void)write_in_turn(*connection, Message(Ping{Internals::kLeaving}));
      connection->put_writer_back();
    }
  }
  internals_->close_pending();
  std::vector<std::shared_ptr<Dial>> dials;
  {
    std::lock_guard lock(internals_->dials_mutex);
    for (const auto& weak : internals_->dials)
      if (auto dial = weak.lock()) dials.push_back(std::move(dial));
    internals_->dials.clear();
  }
  for (auto& dial : dials) {
    dial->settle(platform::fail(TcpError::shutting_down()));
    asio::post(dial->strand, [dial] { Internals::cut(*dial, Dial::Cut::Shutdown); });
  }
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<ReplyWaiter>> waiters;
  {
    std::lock_guard lock(waiters_mutex_);
    waiters.swap(waiters_);
  }
  for (auto& [key, waiter] : waiters) waiter->settle(platform::fail(TcpError::shutting_down()));
  internals_->network().notify_waiters();
  // The connections close once each peer has said it sends nothing more there (the Pong that
  // answers) and this node's answers to it are written, or after the drain's time-out (or a
  // heartbeat time-out, when shorter), by which a peer that has not answered counts as gone. A
  // shutdown run by the network loop itself, or by the transport's end, cannot wait for it.
  if (drain_first && !internals_->network().on_runtime_thread()) {
    const auto until = Internals::drain_deadline(*this);
    while (!drained() && Clock::now() < until)
      pause_until(internals_->network(), std::min(until, platform::deadline_after<Clock>(
                                                             Clock::now(), Internals::kDrainLook)));
  }
  for (auto& pool : connections_.pools()) pool->close();
}

}  // namespace quorvel::tensor_chain::tcp

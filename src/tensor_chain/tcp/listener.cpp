// The listener and the admission of accepted connections: the accept loop, the pending
// handshakes and who is displaced from them, the server side of the opening exchange (serve),
// the refusals, and the idle watch that leaves a verified connection nobody uses.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tensor_chain/tcp/internal/internals.hpp"

#include <fmt/format.h>
#include <asio/read.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"
#include "tensor_chain/tcp/tls.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

// The most refusal texts kept for recent_refusals.
constexpr std::size_t kKeptRefusals = 32;
// Refusals are logged one line each, at most kRefusalLines per kRefusalInterval; the rest of an
// interval's are counted, and the next line says how many were held back. A port scan cannot
// flood the log, and a later refusal is still seen.
constexpr std::uint64_t kRefusalLines = 10;
constexpr std::chrono::nanoseconds kRefusalInterval = std::chrono::seconds(10);

}  // namespace

bool TcpTransport::Internals::defer_accept(tcp::acceptor& acceptor,
                                           std::chrono::milliseconds handshake_timeout) {
#ifdef TCP_DEFER_ACCEPT
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(handshake_timeout).count();
  const int wait = static_cast<int>(std::clamp<std::int64_t>(seconds, 1, 3600));
  return ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait,
                      sizeof wait) == 0;
#else
  (void)acceptor;
  (void)handshake_timeout;
  return false;
#endif
}

TcpTransport::Internals::Entry TcpTransport::Internals::enter_pending(
    const std::shared_ptr<Connection>& connection, std::size_t cap,
    std::chrono::milliseconds grace) {
  Entry entry;
  const auto now = Clock::now();
  std::lock_guard lock(pending_mutex);
  if (!pending.empty() && pending.size() >= cap) {
    // Oldest first, so the first silent one past its grace, else the first past its grace.
    // (One that came silent is past its grace at once, so those past it need not come first.)
    auto victim = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      const auto waiting = it->lock();
      if (waiting && waiting->displaceable_from > now) continue;
      if (!waiting || !waiting->spoke()) {
        victim = it;
        break;
      }
      if (victim == pending.end()) victim = it;
    }
    if (victim == pending.end()) return entry;
    entry.displaced = victim->lock();
    if (entry.displaced) entry.displaced->pending_at.reset();
    pending.erase(victim);
  }
  connection->displaceable_from = platform::deadline_after<Clock>(now, grace);
  connection->pending_at = pending.insert(pending.end(), connection);
  entry.entered = true;
  return entry;
}

void TcpTransport::Internals::leave_pending(Connection& connection) {
  std::lock_guard lock(pending_mutex);
  if (!connection.pending_at) return;
  pending.erase(*connection.pending_at);
  connection.pending_at.reset();
}

std::size_t TcpTransport::Internals::pending_count() {
  std::lock_guard lock(pending_mutex);
  return pending.size();
}

void TcpTransport::Internals::close_pending() {
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(pending_mutex);
    for (const auto& weak : pending)
      if (auto connection = weak.lock()) closing.push_back(std::move(connection));
  }
  for (auto& connection : closing) connection->close();
}

void TcpTransport::Internals::watch_idle(std::weak_ptr<TcpTransport> weak,
                                         const std::shared_ptr<Connection>& connection,
                                         std::chrono::milliseconds idle, Clock::time_point at) {
  auto& timer = connection->idle_timer();
  timer.expires_at(at);
  timer.async_wait([weak, watched = std::weak_ptr(connection), idle](std::error_code ec) {
    if (ec) return;
    auto live = watched.lock();
    auto self = weak.lock();
    // The kept connection of a dialled peer is watched by its heartbeat instead.
    if (!live || !self || live->closed() || live->kept()) return;
    // Looked at before the activity: an answer marks activity before its request stops counting
    // as running, so one of the two is seen.
    const bool busy = live->busy();
    const auto now = Clock::now();
    const auto quiet_until = platform::deadline_after<Clock>(live->last_active(), idle);
    if (now < quiet_until) return watch_idle(weak, live, idle, quiet_until);
    const std::size_t in_kernel = live->kernel_unsent();
    if (busy || live->kernel_draining(in_kernel) || self->awaits_reply_from(live->peer()))
      return watch_idle(weak, live, idle, platform::deadline_after<Clock>(now, idle));
    if (in_kernel > 0) {
      // Bytes that the peer has not taken for a whole idle time-out: it does not read.
      live->shared().closed_for_writes.fetch_add(1);
      platform::log::warn(kTarget, "closing a connection that reads too slowly",
                          {{"peer", live->peer()},
                           {"from", live->remote()},
                           {"unsent", std::to_string(in_kernel)}});
      live->close();
      return;
    }
    if (!leave(*self, live))
      watch_idle(weak, live, idle, platform::deadline_after<Clock>(now, idle));
  });
}

bool TcpTransport::Internals::leave(TcpTransport& transport,
                                    const std::shared_ptr<Connection>& connection) {
  if (auto hook = transport.internals_->idle_close_hook()) (*hook)(connection);
  // A request of this node's takes its place among the replies owed under the writer, and the
  // mark is set under it too: a request written since the idle watch looked keeps the connection
  // (the peer may answer it after its Pong, which would close the connection under it), and from
  // the mark on none is written here. So no request of this node's is cut by an idle close.
  connection->take_writer();
  if (connection->replies_owed() > 0) {
    connection->put_writer_back();
    // Whoever puts the writer back looks at the queue.
    if (auto pool = connection->pool()) transport.drain(*pool, connection);
    return false;
  }
  connection->retire();
  const bool said = transport.write_in_turn(*connection, Message(Ping{kLeaving})).has_value();
  connection->put_writer_back();
  connection->shared().closed_idle.fetch_add(1);
  platform::log::info(kTarget, "closing an idle connection",
                      {{"peer", connection->peer()}, {"from", connection->remote()}});
  if (!said) {
    transport.connection_lost(connection);
    return true;
  }
  // What was queued for the writer meanwhile goes on another connection.
  if (auto pool = connection->pool()) transport.drain(*pool, connection);
  close_when_drained(connection, drain_deadline(transport));
  return true;
}

void TcpTransport::Internals::on_idle_close_for_tests(TcpTransport& transport, IdleCloseHook hook) {
  auto shared = hook ? std::make_shared<const IdleCloseHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(transport.internals_->idle_close_hook_mutex);
  transport.internals_->idle_close_hook_ = std::move(shared);
}

std::shared_ptr<const TcpTransport::Internals::IdleCloseHook>
TcpTransport::Internals::idle_close_hook() {
  std::lock_guard lock(idle_close_hook_mutex);
  return idle_close_hook_;
}

void TcpTransport::Internals::close_when_drained(const std::shared_ptr<Connection>& connection,
                                                 Clock::time_point until) {
  auto& timer = connection->idle_timer();
  timer.expires_at(std::min(until, platform::deadline_after<Clock>(Clock::now(), kDrainLook)));
  timer.async_wait([watched = std::weak_ptr(connection), until](std::error_code ec) {
    if (ec) return;
    auto live = watched.lock();
    if (!live || live->closed()) return;
    if (!live->drained() && Clock::now() < until) return close_when_drained(live, until);
    live->close();
  });
}

template <typename Stream>
asio::awaitable<std::optional<std::string>> TcpTransport::Internals::read_node_id(Stream& stream) {
  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), kAwait);
  if (ec) co_return std::nullopt;
  const std::uint32_t length = read_be32(header.data());
  if (length == 0 || length > kMaxNodeIdBytes) co_return std::nullopt;
  std::string id(length, '\0');
  auto [id_ec, id_n] = co_await asio::async_read(stream, asio::buffer(id), kAwait);
  if (id_ec) co_return std::nullopt;
  co_return id;
}

struct TcpTransport::Internals::PendingPlace {
  std::weak_ptr<TcpTransport> weak;
  std::weak_ptr<Connection> connection;
  ~PendingPlace() {
    auto self = weak.lock();
    auto live = connection.lock();
    if (self && live) self->internals_->leave_pending(*live);
  }
};

asio::awaitable<void> TcpTransport::Internals::serve(std::weak_ptr<TcpTransport> weak,
                                                     std::shared_ptr<Connection> connection,
                                                     Settings settings) {
  const std::string from = connection->remote();
  const PendingPlace place{weak, connection};
  auto refuse = [&](const TcpError& error) {
    if (auto self = weak.lock()) {
      self->refused(connection->displaced()
                        ? TcpError::handshake_failed(
                              fmt::format("{} was closed to make room for a newer handshake", from))
                        : error);
    }
    connection->close();
  };
  Connection::arm(connection, settings.handshake_timeout, [](const Connection&) {});
  // A connection that has sent something is displaced by newer ones only after every silent
  // one.
  (void)co_await connection->raw().socket().async_wait(tcp::socket::wait_read, kAwait);
  connection->set_spoke();

  std::string fingerprint;
  if (connection->is_tls()) {
    auto [ec] = co_await connection->tls().async_handshake(asio::ssl::stream_base::server, kAwait);
    if (ec) {
      if (tls::is_unsupported_version(ec)) {
        refuse(
            TcpError::handshake_failed(fmt::format("{} offered {}; this node speaks TLS 1.3 only",
                                                   from, tls::offered_version(connection->ssl()))));
      } else if (tls::is_plaintext_client(ec)) {
        refuse(TcpError::plaintext_rejected(from));
      } else if (tls::is_missing_client_certificate(ec)) {
        refuse(TcpError::client_cert_missing(from));
      } else if (connection->closed()) {
        refuse(TcpError::timeout(fmt::format("TLS handshake with {}", from),
                                 settings.handshake_timeout.count()));
      } else {
        refuse(TcpError::tls(fmt::format("handshake with {} failed: {}", from,
                                         tls::describe(ec, connection->ssl()))));
      }
      co_return;
    }
  }
  // (Not a conditional expression: g++ 12 mistranslates co_await inside one.)
  std::optional<std::string> peer;
  if (connection->is_tls()) {
    peer = co_await read_node_id(connection->tls());
  } else {
    peer = co_await read_node_id(connection->raw().socket());
  }
  if (!peer) {
    refuse(TcpError::handshake_failed(
        fmt::format("{} announced no node id{}", from, connection->closed() ? " in time" : "")));
    co_return;
  }
  if (connection->is_tls()) {
    auto verified = verified_fingerprint(
        connection->ssl(), fmt::format("{} (claiming node '{}')", from, *peer), *peer);
    if (!verified) {
      refuse(verified.error());
      co_return;
    }
    fingerprint = std::move(*verified);
  }
  connection->set_identity(*peer, fingerprint);
  // A node id whose verified connections came with another certificate, or whose pool is
  // full, and a connection past the cap are refused before they learn anything (and the pool
  // checks again, atomically, when the connection is published below).
  {
    auto self = weak.lock();
    if (!self || self->shut_down_) co_return;
    if (auto pool = self->connections_.get_pool(*peer)) {
      if (auto admitted = pool->admits(fingerprint); !admitted) {
        refuse(admitted.error());
        co_return;
      }
    }
    auto slot = admit(settings.shared);
    if (!slot) {
      refuse(
          TcpError::pool_exhausted(*peer, settings.shared->open.load(), settings.max_connections));
      co_return;
    }
    connection->take_slot(std::move(*slot));
  }
  // The connection is published and answered while it holds its own writer, so the answer
  // goes only to an admitted peer and no frame overtakes it; frames queued meanwhile follow.
  {
    auto self = weak.lock();
    if (!self || self->shut_down_) co_return;
    connection->take_writer();
    if (auto registered = self->register_connection(connection); !registered) {
      connection->put_writer_back();
      refuse(registered.error());
      co_return;
    }
    self->internals_->leave_pending(*connection);
    const bool answered = !connection->write_all(preamble(settings.own_id));
    connection->put_writer_back();
    if (!answered) {
      self->connection_lost(connection);
      co_return;
    }
    if (auto pool = self->connections_.get_pool(*peer)) self->drain(*pool, connection);
    // A peer this node dialled is reached through the connections it dials too.
    joined(*self, connection);
  }
  connection->disarm();
  co_await read_loop(std::move(weak), std::move(connection), std::move(settings));
}

asio::awaitable<void> TcpTransport::Internals::accept_loop(std::weak_ptr<TcpTransport> weak,
                                                           std::shared_ptr<tcp::acceptor> acceptor,
                                                           Settings settings) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    asio::io_context& io = self->internals_->io();
    self.reset();
    auto [ec, socket] = co_await acceptor->async_accept(io, kAwait);
    if (ec) {
      // Shutdown stops the listening before it closes the acceptor.
      if (!acceptor->is_open()) co_return;
      if (self = weak.lock(); !self || self->shut_down_) co_return;
      continue;
    }
    self = weak.lock();
    if (!self || self->shut_down_) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), self->internals_->tls.get(),
                                                   settings.shared);
    const auto grace = self->config_.handshake_grace.value_or(settings.handshake_timeout / 10);
    const bool waited_out = self->internals_->accepts_deferred && !connection->spoke();
    auto entry = self->internals_->enter_pending(connection, settings.max_pending_handshakes,
                                                 waited_out ? std::chrono::milliseconds(0) : grace);
    if (entry.displaced) {
      entry.displaced->set_displaced();
      entry.displaced->close();
    }
    if (!entry.entered) {
      self->refused(TcpError::handshake_failed(fmt::format(
          "{} was refused: all {} places for handshakes hold ones younger than their {}ms grace",
          connection->remote(), settings.max_pending_handshakes, grace.count())));
      connection->close();
      continue;
    }
    self->internals_->network().spawn(serve(weak, std::move(connection), settings));
  }
}

void TcpTransport::refused(const TcpError& error) {
  refused_.fetch_add(1);
  bool logged = false;
  std::uint64_t held_back = 0;
  {
    auto& state = *internals_;
    const std::uint64_t now = config_.env->monotonic_nanos();
    std::lock_guard lock(state.refusal_log_mutex);
    if (state.refusal_lines == 0 || now - state.refusal_interval_start >=
                                        static_cast<std::uint64_t>(kRefusalInterval.count())) {
      state.refusal_interval_start = now;
      state.refusal_lines = 0;
    }
    if (state.refusal_lines < kRefusalLines) {
      ++state.refusal_lines;
      logged = true;
      held_back = std::exchange(state.refusals_held_back, 0);
    } else {
      ++state.refusals_held_back;
    }
  }
  if (logged && held_back > 0) {
    platform::log::warn(
        kTarget, "refused a connection",
        {{"node", config_.node_id}, {"error", error.message()}, {"held_back", held_back}});
  } else if (logged) {
    platform::log::warn(kTarget, "refused a connection",
                        {{"node", config_.node_id}, {"error", error.message()}});
  }
  std::lock_guard lock(refusals_mutex_);
  refusals_.push_back(error.message());
  if (refusals_.size() > kKeptRefusals) refusals_.pop_front();
}

}  // namespace quorvel::tensor_chain::tcp

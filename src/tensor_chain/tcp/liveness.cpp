// The liveness of dialled peers: the address connect remembers for each, the connection kept
// open to it (one this end dialled, else one the peer dialled) and that connection's heartbeat
// (a Ping once nothing has been received for heartbeat_interval; closed as dead when nothing at
// all arrives within heartbeat_timeout; both ends answer and read on their network loops, so a
// busy peer is never taken for dead), the dial again (by a send that finds no connection,
// concurrent senders sharing it, or started by the heartbeat once per interval while the peer
// has none), and the link state told to the observer.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"
#include "tensor_chain/tcp/internal/internals.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

using Link = TcpTransport::Internals::Link;

bool open(const std::shared_ptr<Connection>& connection) {
  return connection && !connection->closed();
}

// Under the link's mutex.
void set_state(Link& link, PeerLink state) {
  if (link.state == state) return;
  link.state = state;
  ++link.version;
}

std::string_view link_name(PeerLink link) {
  switch (link) {
    case PeerLink::Connected:
      return "connected";
    case PeerLink::Redialling:
      return "redialling";
    case PeerLink::Unreachable:
      return "unreachable";
  }
  return "unknown";
}

}  // namespace

std::shared_ptr<Link> TcpTransport::Internals::link_of(const std::string& peer) {
  std::lock_guard lock(links_mutex);
  const auto it = links.find(peer);
  return it == links.end() ? nullptr : it->second;
}

std::optional<PeerLink> TcpTransport::peer_link(const std::string& peer) const {
  const auto link = internals_->link_of(peer);
  if (!link) return std::nullopt;
  std::lock_guard lock(link->mutex);
  return link->state;
}

void TcpTransport::set_link_observer(LinkObserver observer) {
  auto shared = observer ? std::make_shared<const LinkObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(internals_->observer_mutex);
  internals_->observer = std::move(shared);
}

void TcpTransport::Internals::tell(TcpTransport& transport, Link& link) {
  std::shared_ptr<const LinkObserver> observer;
  {
    std::lock_guard lock(transport.internals_->observer_mutex);
    observer = transport.internals_->observer;
  }
  // Whoever tells last tells the state as it is then, so the observer ends on the current one.
  std::lock_guard telling(link.telling);
  PeerLink state{};
  {
    std::lock_guard lock(link.mutex);
    if (link.version == link.told) return;
    link.told = link.version;
    state = link.state;
  }
  platform::log::info(kTarget, "peer link changed",
                      {{"node", transport.config_.node_id},
                       {"peer", link.peer},
                       {"link", std::string(link_name(state))}});
  if (observer) (*observer)(link.peer, state);
}

std::shared_ptr<Link> TcpTransport::Internals::remember(
    TcpTransport& transport, const std::string& peer, const std::string& host, std::uint16_t port,
    const std::shared_ptr<Connection>& reached) {
  Internals& internals = *transport.internals_;
  std::shared_ptr<Link> link;
  bool made = false;
  {
    std::lock_guard lock(internals.links_mutex);
    auto& entry = internals.links[peer];
    if (!entry) {
      entry = std::make_shared<Link>(peer);
      made = true;
    }
    link = entry;
  }
  {
    std::lock_guard lock(link->mutex);
    link->host = host;
    link->port = port;
  }
  // The heartbeat starts once the link holds the connection, or it would dial one more.
  joined(transport, reached);
  if (made) internals.network().spawn(keep_alive(transport.weak_from_this(), link));
  return link;
}

void TcpTransport::Internals::joined(TcpTransport& transport,
                                     const std::shared_ptr<Connection>& connection) {
  const auto link = transport.internals_->link_of(connection->peer());
  if (!link) return;
  {
    std::lock_guard lock(link->mutex);
    if (!open(link->kept.lock()) && !connection->closed()) {
      link->kept = connection;
      connection->set_kept();
    }
    if (open(link->kept.lock())) {
      set_state(*link, PeerLink::Connected);
    } else if (link->state == PeerLink::Connected && !transport.shut_down_) {
      set_state(*link, PeerLink::Redialling);  // it closed before it could be kept
    }
  }
  tell(transport, *link);
}

void TcpTransport::Internals::adopt(TcpTransport& transport,
                                    const std::shared_ptr<Connection>& connection,
                                    const std::string& host, std::uint16_t port, bool remember) {
  // The link holds the connection before its reader can find it closed and tell the link.
  if (remember) {
    Internals::remember(transport, connection->peer(), host, port, connection);
  } else {
    joined(transport, connection);
  }
  transport.internals_->network().spawn(
      read_loop(transport.weak_from_this(), connection, settings_of(transport)));
  // Requests that waited for room, or for this very dial, go on it.
  if (auto pool = connection->pool(); pool && pool->queued() > 0)
    transport.drain(*pool, connection);
}

void TcpTransport::Internals::lost(TcpTransport& transport, const Connection& connection) {
  const auto link = transport.internals_->link_of(connection.peer());
  if (!link) return;
  {
    std::lock_guard lock(link->mutex);
    const auto kept = link->kept.lock();
    if (open(kept) && kept.get() != &connection) return;
    link->kept.reset();
    // Another connection of the peer takes its place: one this end dialled, else one the peer
    // dialled, since either reaches it.
    std::shared_ptr<Connection> next;
    if (auto pool = transport.connections_.get_pool(connection.peer())) {
      for (auto& candidate : pool->open_connections()) {
        if (candidate.get() == &connection) continue;
        if (!next || (candidate->dialled() && !next->dialled())) next = std::move(candidate);
      }
    }
    if (next) {
      link->kept = next;
      next->set_kept();
    } else if (!transport.shut_down_) {
      set_state(*link, PeerLink::Redialling);
    }
  }
  tell(transport, *link);
}

std::shared_ptr<Dial> TcpTransport::Internals::dial_link(TcpTransport& transport,
                                                         const std::shared_ptr<Link>& link,
                                                         bool beside_kept) {
  std::shared_ptr<Dial> dial;
  {
    std::lock_guard lock(link->mutex);
    if (link->dial && !link->dial->done) return link->dial;
    // The peer is reached: a caller that found no connection just before the shared dial ended
    // comes here after it, and that dial made the kept connection before it left the link. A
    // kept connection that either end is leaving reaches it no more.
    if (transport.shut_down_) return nullptr;
    if (const auto kept = link->kept.lock(); !beside_kept && kept && kept->usable()) return nullptr;
    dial = std::make_shared<Dial>(
        link->peer, link->host, link->port,
        platform::deadline_after<Clock>(Clock::now(), transport.config_.handshake_timeout),
        transport.internals_->io(), false);
    dial->link = link;
    link->dial = dial;
  }
  start_dial(transport, dial);
  return dial;
}

platform::Result<void, TcpError> TcpTransport::Internals::redial(TcpTransport& transport,
                                                                 const std::shared_ptr<Link>& link,
                                                                 Clock::time_point until) {
  const auto dial = dial_link(transport, link);
  if (dial) {
    if (until < dial->deadline && !transport.internals_->network().wait_until(dial->done, until)) {
      return platform::fail(TcpError::timeout(
          fmt::format("waiting for the dial of {}", link->peer),
          static_cast<std::uint64_t>(transport.config_.handshake_timeout.count())));
    }
    return await_dial(transport, *dial);
  }
  if (transport.shut_down_) return platform::fail(TcpError::shutting_down());
  return {};  // the peer is reached already
}

void TcpTransport::Internals::dial_ended(TcpTransport& transport, Link& link, const Dial& dial,
                                         const platform::Result<void, TcpError>& outcome) {
  {
    std::lock_guard lock(link.mutex);
    if (link.dial.get() == &dial) link.dial.reset();
    if (!outcome && !open(link.kept.lock()) && !transport.shut_down_)
      set_state(link, PeerLink::Unreachable);
  }
  tell(transport, link);
  // What waited in the queue for this dial fails with it when the peer has no connection left.
  if (auto pool = outcome ? nullptr : transport.connections_.get_pool(link.peer))
    transport.release_if_unconnected(*pool, false);
}

asio::awaitable<void> TcpTransport::Internals::keep_alive(std::weak_ptr<TcpTransport> weak,
                                                          std::shared_ptr<Link> link) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Clock::time_point wake;
    {
      auto self = weak.lock();
      if (!self || self->shut_down_) co_return;
      const auto interval = self->config_.heartbeat_interval;
      std::shared_ptr<Connection> kept;
      {
        std::lock_guard lock(link->mutex);
        kept = link->kept.lock();
      }
      if (!open(kept)) {
        // Started, not waited for: the dial is a task of its own.
        (void)dial_link(*self, link);
        wake = platform::deadline_after<Clock>(Clock::now(), interval);
      } else if (const auto due = platform::deadline_after<Clock>(kept->last_received(), interval);
                 Clock::now() < due) {
        wake = due;
      } else {
        const auto timeout = self->config_.heartbeat_timeout;
        const auto sent_at = Clock::now();
        (void)self->write_on(kept, Message(Ping{self->internals_->next_nonce.fetch_add(1) + 1}));
        const std::weak_ptr<Connection> watched = kept;
        kept.reset();
        self.reset();
        // Looked at again after an interval at the latest, so that the next Ping follows the
        // answer by about an interval however long the time-out.
        const auto silent_from = platform::deadline_after<Clock>(sent_at, timeout);
        auto look_at = platform::deadline_after<Clock>(sent_at, std::min(timeout, interval));
        for (;;) {
          timer.expires_at(look_at);
          (void)co_await timer.async_wait(kAwait);
          self = weak.lock();
          if (!self || self->shut_down_) co_return;
          const auto probed = watched.lock();
          // The peer's answer is read on the network loop whatever either end runs, so only
          // silence counts against it; but a reading this node left waiting (while a statement
          // runs where it was read) hears nothing, which is not the peer's silence.
          if (!open(probed) || probed->last_received() >= sent_at || probed->reading_parked())
            break;
          if (Clock::now() >= silent_from) {
            self->internals_->closed_dead.fetch_add(1);
            platform::log::warn(kTarget,
                                "closing a connection whose peer did not answer a heartbeat",
                                {{"peer", probed->peer()}, {"from", probed->remote()}});
            self->connection_lost(probed);
            break;
          }
          self.reset();
          look_at = silent_from;
        }
        continue;
      }
    }
    timer.expires_at(wake);
    (void)co_await timer.async_wait(kAwait);
  }
}

}  // namespace quorvel::tensor_chain::tcp

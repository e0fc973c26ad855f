// The liveness of dialled peers: the address connect remembers for each, the connection kept
// open to it and that connection's heartbeat (a Ping once nothing has been received for
// heartbeat_interval; closed as dead when nothing at all arrives within heartbeat_timeout), the
// dial again (by a send that finds no connection, concurrent senders sharing it, or by the
// heartbeat once per interval while the peer has none), and the link state told to the
// observer.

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

void TcpTransport::Internals::adopt(TcpTransport& transport,
                                    const std::shared_ptr<Connection>& connection,
                                    const std::string& host, std::uint16_t port, bool remember) {
  Internals& internals = *transport.internals_;
  std::shared_ptr<Link> link;
  bool made = false;
  {
    std::lock_guard lock(internals.links_mutex);
    const auto it = internals.links.find(connection->peer());
    if (it != internals.links.end()) {
      link = it->second;
    } else if (remember) {
      link = std::make_shared<Link>(connection->peer());
      internals.links.emplace(connection->peer(), link);
      made = true;
    }
  }
  if (link) {
    std::lock_guard lock(link->mutex);
    if (remember) {
      link->host = host;
      link->port = port;
    }
    std::erase_if(link->dialled, [](const auto& weak) { return !open(weak.lock()); });
    if (!open(link->kept.lock()) && !connection->closed()) {
      link->kept = connection;
      connection->set_kept();
    } else {
      link->dialled.push_back(connection);
    }
    if (open(link->kept.lock())) set_state(*link, PeerLink::Connected);
  }
  transport.runtime_.spawn(
      read_loop(transport.weak_from_this(), connection, settings_of(transport)));
  if (!link) return;
  tell(transport, *link);
  if (made) transport.runtime_.spawn(keep_alive(transport.weak_from_this(), link));
}

void TcpTransport::Internals::lost(TcpTransport& transport, const Connection& connection) {
  const auto link = transport.internals_->link_of(connection.peer());
  if (!link) return;
  {
    std::lock_guard lock(link->mutex);
    std::erase_if(link->dialled, [&](const auto& weak) {
      const auto c = weak.lock();
      return !open(c) || c.get() == &connection;
    });
    const auto kept = link->kept.lock();
    if (open(kept) && kept.get() != &connection) return;
    link->kept.reset();
    while (!link->dialled.empty() && !link->kept.lock()) {
      if (const auto next = link->dialled.front().lock(); open(next)) {
        link->kept = next;
        next->set_kept();
      }
      link->dialled.erase(link->dialled.begin());
    }
    if (!link->kept.lock() && !transport.shut_down_) set_state(*link, PeerLink::Redialling);
  }
  tell(transport, *link);
}

platform::Result<void, TcpError> TcpTransport::Internals::redial(TcpTransport& transport,
                                                                 Link& link) {
  std::unique_lock lock(link.mutex);
  if (link.dialling) {
    // Another sender (or the heartbeat) dials already: its outcome is this one's.
    const std::uint64_t seen = link.dials_ended;
    link.dial_ended.wait_until(lock, link.dial_deadline, [&] { return link.dials_ended != seen; });
    if (link.dials_ended == seen) {
      return platform::fail(TcpError::timeout(fmt::format("dial of {}", link.peer),
                                              transport.config_.handshake_timeout.count()));
    }
    if (link.dial_error) return platform::fail(*link.dial_error);
    return {};
  }
  link.dialling = true;
  link.dial_deadline = Clock::now() + transport.config_.handshake_timeout;
  const auto deadline = link.dial_deadline;
  const std::string host = link.host;
  const std::uint16_t port = link.port;
  lock.unlock();
  auto dialled = transport.dial(link.peer, host, port, deadline);
  if (dialled) adopt(transport, *dialled, host, port, false);
  lock.lock();
  link.dialling = false;
  ++link.dials_ended;
  if (dialled) {
    link.dial_error.reset();
  } else {
    link.dial_error = dialled.error();
    if (!open(link.kept.lock()) && !transport.shut_down_) set_state(link, PeerLink::Unreachable);
  }
  lock.unlock();
  link.dial_ended.notify_all();
  tell(transport, link);
  if (!dialled) return platform::fail(std::move(dialled.error()));
  return {};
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
        // A dial may take a whole handshake time-out: not on a thread that a caller lends.
        platform::AsyncRuntime& runtime = self->runtime_;
        self.reset();
        co_await runtime.off_waiting_thread();
        if (auto again = weak.lock(); again && !again->shut_down_) (void)redial(*again, *link);
        wake = Clock::now() + interval;
      } else if (const auto due = kept->last_received() + interval; Clock::now() < due) {
        wake = due;
      } else {
        const auto timeout = self->config_.heartbeat_timeout;
        const auto sent_at = Clock::now();
        (void)self->write_on(kept, Message(Ping{self->internals_->next_nonce.fetch_add(1) + 1}));
        self.reset();
        // Looked at again after an interval at the latest, so that the next Ping follows the
        // answer by about an interval however long the time-out.
        auto look_at = sent_at + std::min(timeout, interval);
        for (;;) {
          timer.expires_at(look_at);
          (void)co_await timer.async_wait(kAwait);
          self = weak.lock();
          if (!self || self->shut_down_) co_return;
          // While statements of the peer run, its reading may wait for one of them to end
          // (max_requests_in_flight) and read no answer meanwhile.
          if (kept->closed() || kept->last_received() >= sent_at || kept->running() > 0) break;
          if (Clock::now() >= sent_at + timeout) {
            self->internals_->closed_dead.fetch_add(1);
            platform::log::warn(kTarget,
                                "closing a connection whose peer did not answer a heartbeat",
                                {{"peer", kept->peer()}, {"from", kept->remote()}});
            self->connection_lost(kept);
            break;
          }
          self.reset();
          look_at = sent_at + timeout;
        }
        continue;
      }
    }
    timer.expires_at(wake);
    (void)co_await timer.async_wait(kAwait);
  }
}

}  // namespace quorvel::tensor_chain::tcp

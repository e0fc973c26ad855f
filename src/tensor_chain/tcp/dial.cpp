// The dial: connect opens one more connection to a peer, and a send or the heartbeat dials a
// remembered peer again (liveness.cpp). A dial is a task on the network loop, on a strand of its
// own, and ends within one handshake_timeout whatever the other side or the resolver does: the
// host name lookup (lookups.cpp), the TCP connects, the TLS handshake and the node-id exchange are
// all asynchronous, a timer on the strand cuts the socket at the deadline, and shutdown cuts it
// at once. A name may have several addresses (IPv6 and IPv4, or a name server's several): the
// dial tries them one after another, the families alternating, each attempt given up after its
// share of the time left, and goes on with the first that connects; the handshake's failure ends
// the dial, since the peer answered there. So no thread is held by a dial, but a caller that asked
// for its outcome (connect, or a send that found no connection), and that one lends itself to the
// network loop meanwhile.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tensor_chain/tcp/internal/internals.hpp"

#include <fmt/format.h>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/async/async_runtime.hpp"
#include "tensor_chain/tcp/internal/lookups.hpp"
#include "tensor_chain/tcp/tls.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

// How long past a dial's deadline its callers wait for its task to say so; only a task that
// never ran would need it.
constexpr auto kDialMargin = std::chrono::seconds(1);

// The least time an attempt to connect to one of several addresses is given before the next
// address is tried, however little the dial has left for each: less would give up on a peer
// that is merely far or busy.
constexpr auto kLeastAttempt = std::chrono::milliseconds(250);

// Reads all of `bytes` from `connection`, through its TLS session when it has one.
asio::awaitable<std::error_code> read_exactly(Connection& connection, asio::mutable_buffer bytes) {
  // (Not a conditional expression: g++ 12 mistranslates co_await inside one.)
  if (connection.is_tls()) {
    auto [ec, n] = co_await asio::async_read(connection.tls(), bytes, kAwait);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_read(connection.raw().socket(), bytes, kAwait);
  co_return ec;
}

// Ends `connection`, and at once the connect under way on it, if one is: a connect in progress
// ignores the shutdown of its socket, and cancelling ends it.
void stop_connecting(Connection& connection) {
  connection.close();
  std::error_code ignored;
  connection.raw().socket().cancel(ignored);
}

}  // namespace

platform::Result<void, TcpError> TcpTransport::connect(const std::string& peer,
                                                       const std::string& host,
                                                       std::uint16_t port) {
  if (shut_down_) return platform::fail(TcpError::shutting_down());
  // A peer whose connections (its own dials among them) fill its places is reached through them.
  if (auto pool = connections_.get_pool(peer);
      pool && pool->connection_count() >= config_.max_connections_per_peer) {
    if (auto reached = pool->get_connection()) {
      Internals::remember(*this, peer, host, port, reached);
      return {};
    }
  }
  // One deadline for the whole dial, whatever the other side sends.
  auto dial = std::make_shared<Dial>(peer, host, port, Clock::now() + config_.handshake_timeout,
                                     internals_->io(), true);
  Internals::start_dial(*this, dial);
  return Internals::await_dial(*this, *dial);
}

void TcpTransport::Internals::start_dial(TcpTransport& transport,
                                         const std::shared_ptr<Dial>& dial) {
  Internals& internals = *transport.internals_;
  {
    std::lock_guard lock(internals.dials_mutex);
    std::erase_if(internals.dials, [](const auto& weak) { return weak.expired(); });
    internals.dials.push_back(dial);
  }
  // shutdown() sets its flag before it looks at the dials: it finds this one, or it is seen here.
  if (transport.shut_down_) {
    dial->settle(platform::fail(TcpError::shutting_down()));
    return;
  }
  internals.network().spawn(dial->strand, dial_task(transport.weak_from_this(), dial));
}

platform::Result<void, TcpError> TcpTransport::Internals::await_dial(TcpTransport& transport,
                                                                     Dial& dial) {
  platform::AsyncRuntime& network = transport.internals_->network();
  if (!network.wait_until(dial.done, dial.deadline + kDialMargin) &&
      !dial.settle(platform::fail(TcpError::timeout(
          fmt::format("dial of {}", dial.peer), transport.config_.handshake_timeout.count())))) {
    dial.done.wait(false);  // settled this very moment by another
  }
  return dial.outcome;
}

void TcpTransport::Internals::cut(Dial& dial, Dial::Cut why) {
  if (dial.cut == Dial::Cut::None) dial.cut = why;
  if (dial.lookup_wake != nullptr) dial.lookup_wake->cancel();
  if (dial.connection) stop_connecting(*dial.connection);
}

asio::awaitable<void> TcpTransport::Internals::dial_task(std::weak_ptr<TcpTransport> weak,
                                                         std::shared_ptr<Dial> dial) {
  auto made = co_await dial_steps(weak, dial);
  // The connection is the reader's from now on: a late cut must not touch it.
  dial->connection.reset();
  platform::Result<void, TcpError> outcome;
  auto self = weak.lock();
  if (!made) {
    outcome = platform::fail(std::move(made.error()));
  } else if (self) {
    adopt(*self, *made, dial->host, dial->port, dial->remember);
  } else {
    (*made)->close();
    outcome = platform::fail(TcpError::shutting_down());
  }
  if (auto link = std::exchange(dial->link, nullptr)) {
    // The link and its dial hold each other until here.
    if (self) {
      dial_ended(*self, *link, *dial, outcome);
    } else {
      std::lock_guard lock(link->mutex);
      if (link->dial == dial) link->dial.reset();
    }
  }
  dial->settle(std::move(outcome));
  if (self) self->internals_->network().notify_waiters();
}

asio::awaitable<platform::Result<std::shared_ptr<Connection>, TcpError>>
TcpTransport::Internals::dial_steps(std::weak_ptr<TcpTransport> weak, std::shared_ptr<Dial> dial) {
  auto self = weak.lock();
  if (!self || self->shut_down_ || dial->cut == Dial::Cut::Shutdown)
    co_return platform::fail(TcpError::shutting_down());
  const TcpTransportConfig& config = self->config_;
  const bool strict = config.security_mode == SecurityMode::Strict;
  const std::string where = fmt::format("{}:{}", dial->host, dial->port);
  const auto ms = static_cast<std::uint64_t>(config.handshake_timeout.count());
  const std::string own_id = config.node_id;
  const std::shared_ptr<Shared> shared = self->internals_->shared;
  const std::shared_ptr<asio::ssl::context> tls = self->internals_->tls;
  // What ended a step that failed: the deadline, shutdown, or the step itself.
  const auto ended = [&](std::string operation) {
    return dial->cut == Dial::Cut::Shutdown ? TcpError::shutting_down()
                                            : TcpError::timeout(operation, ms);
  };

  if (auto pool = self->connections_.get_pool(dial->peer)) {
    const std::size_t held = pool->connection_count();
    if (held >= config.max_connections_per_peer) {
      co_return platform::fail(
          TcpError::pool_exhausted(dial->peer, held, config.max_connections_per_peer));
    }
  }
  // Taken before the lookup, so that dials under way, lookups among them, stay within the cap.
  auto slot = admit(shared, config.max_connections);
  if (!slot) {
    co_return platform::fail(
        TcpError::pool_exhausted(dial->peer, shared->open.load(), config.max_connections));
  }

  Lookup::Addresses addresses;
  if (!strict) {
    auto here = loopback_addresses(dial->host);
    if (!here) co_return platform::fail(plaintext_only(config.security_mode, dial->host));
    addresses = std::move(*here);
  } else {
    std::error_code literal_ec;
    const auto literal = asio::ip::make_address(dial->host, literal_ec);
    if (!literal_ec) {
      addresses.push_back(literal);
    } else {
      self.reset();
      // The lookup answers on the dial's strand and wakes the dial, as do its deadline and a
      // cut; a lookup the dial leaves unanswered is cancelled and holds nothing after it.
      asio::steady_timer wake(dial->strand, dial->deadline);
      std::optional<Lookup::Answer> answer;
      auto lookup = Lookup::start(dial->strand, dial->host, [&answer, &wake](Lookup::Answer got) {
        answer = std::move(got);
        wake.cancel();
      });
      if (dial->cut == Dial::Cut::None) {
        dial->lookup_wake = &wake;
        (void)co_await wake.async_wait(kAwait);
        dial->lookup_wake = nullptr;
      }
      lookup->cancel();
      if (dial->cut != Dial::Cut::None || !answer)
        co_return platform::fail(ended(fmt::format("resolving {}", dial->host)));
      if (const auto* why = std::get_if<std::string>(&*answer))
        co_return platform::fail(TcpError::connection_failed(where, *why));
      addresses = std::get<Lookup::Addresses>(std::move(*answer));
    }
  }
  self.reset();
  addresses = interleave_families(addresses);

  if (dial->cut != Dial::Cut::None)
    co_return platform::fail(ended(fmt::format("connect to {}", where)));
  asio::steady_timer deadline(dial->strand, dial->deadline);
  deadline.async_wait([dial](std::error_code expired) {
    if (!expired) cut(*dial, Dial::Cut::Deadline);
  });

  // The addresses in turn, until one connects. An attempt that fails at once gives way to the
  // next; one that hangs (a host that drops what it is sent) is given up after its share of the
  // time left, so that the addresses after it still have theirs.
  std::shared_ptr<Connection> connection;
  std::string last_failure;
  std::string last_address;
  for (std::size_t i = 0; i < addresses.size() && !connection; ++i) {
    const tcp::endpoint endpoint(addresses[i], dial->port);
    last_address = addresses[i].to_string();
    tcp::socket socket(shared->loop->context());
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last_failure = ec.message();  // no such family on this host
      continue;
    }
    auto attempt = std::make_shared<Connection>(std::move(socket), tls.get(), shared);
    dial->connection = attempt;
    const std::size_t left = addresses.size() - i;
    const auto share = std::chrono::ceil<std::chrono::milliseconds>(
        std::max<Clock::duration>((dial->deadline - Clock::now()) / left, kLeastAttempt));
    // The attempt's timer and the attempt take turns on the strand; a timer that expired as the
    // connect ended finds it ended and leaves the connection be.
    struct Turn {
      bool connecting = true;
      bool given_up = false;
    };
    auto turn = std::make_shared<Turn>();
    asio::steady_timer attempt_timer(dial->strand, Clock::now() + share);
    if (left > 1) {
      attempt_timer.async_wait([attempt, turn](std::error_code cancelled) {
        if (cancelled || !turn->connecting) return;
        turn->given_up = true;
        stop_connecting(*attempt);
      });
    }
    auto [connect_ec] = co_await attempt->raw().socket().async_connect(endpoint, kAwait);
    turn->connecting = false;
    attempt_timer.cancel();
    if (dial->cut != Dial::Cut::None) {
      attempt->close();
      co_return platform::fail(ended(fmt::format("connect to {}", where)));
    }
    if (turn->given_up) {
      last_failure = fmt::format("no answer within {}ms", share.count());
    } else if (connect_ec) {
      last_failure = connect_ec.message();
      attempt->close();
    } else {
      connection = std::move(attempt);
    }
  }
  if (!connection) {
    if (addresses.size() > 1) {
      last_failure = fmt::format("{} (at {}, the last of {} addresses tried)", last_failure,
                                 last_address, addresses.size());
    }
    if (last_failure.empty()) last_failure = "unknown host";
    co_return platform::fail(TcpError::connection_failed(where, last_failure));
  }
  connection->take_slot(std::move(*slot));
  const auto failed = [&](TcpError error) {
    connection->close();
    return platform::fail(std::move(error));
  };
  std::error_code ec;
  connection->raw().socket().set_option(tcp::no_delay(true), ec);
  connection->learn_remote();

  std::string fingerprint;
  if (connection->is_tls()) {
    auto [handshake_ec] =
        co_await connection->tls().async_handshake(asio::ssl::stream_base::client, kAwait);
    if (dial->cut != Dial::Cut::None)
      co_return failed(ended(fmt::format("TLS handshake with {}", where)));
    if (handshake_ec) {
      co_return failed(TcpError::tls(fmt::format("handshake with {} failed: {}", where,
                                                 tls::describe(handshake_ec, connection->ssl()))));
    }
    auto verified = verified_fingerprint(connection->ssl(), where, dial->peer);
    if (!verified) co_return failed(std::move(verified.error()));
    fingerprint = std::move(*verified);
  }

  // The node-id exchange: this end speaks first, the node there answers with its id.
  const std::string exchange = fmt::format("node-id exchange with {}", where);
  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  std::error_code read_ec = connection->write_all(preamble(own_id));
  if (!read_ec) read_ec = co_await read_exactly(*connection, asio::buffer(header));
  if (dial->cut != Dial::Cut::None) co_return failed(ended(exchange));
  if (read_ec) {
    co_return failed(
        TcpError::handshake_failed(fmt::format("{} did not answer with its node id: {}", where,
                                               tls::describe(read_ec, connection->ssl()))));
  }
  const std::uint32_t length = read_be32(header.data());
  if (length == 0 || length > kMaxNodeIdBytes)
    co_return failed(TcpError::handshake_failed("malformed node id"));
  std::string answered(length, '\0');
  read_ec = co_await read_exactly(*connection, asio::buffer(answered));
  if (dial->cut != Dial::Cut::None) co_return failed(ended(exchange));
  if (read_ec) co_return failed(TcpError::handshake_failed(read_ec.message()));
  if (answered != dial->peer) {
    co_return failed(TcpError::handshake_failed(
        fmt::format("expected node {} at {}, found {}", dial->peer, where, answered)));
  }
  deadline.cancel();

  connection->set_identity(dial->peer, std::move(fingerprint));
  connection->set_dialled();
  self = weak.lock();
  if (!self || dial->cut == Dial::Cut::Shutdown) co_return failed(TcpError::shutting_down());
  if (auto registered = self->register_connection(connection); !registered)
    co_return failed(std::move(registered.error()));
  co_return connection;
}

}  // namespace quorvel::tensor_chain::tcp

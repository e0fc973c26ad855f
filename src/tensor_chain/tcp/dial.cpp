// The dial: connect opens one more connection to a peer, and a send or the heartbeat dials a
// remembered peer again (liveness.cpp). A dial is a task on the network loop, on a strand of its
// own, and ends within one handshake_timeout whatever the other side or the resolver does: the
// host name lookup (lookups.cpp), the TCP connects, the TLS handshakes and the node-id exchanges
// are all asynchronous, a timer on the strand cuts every socket of the dial at the deadline, and
// shutdown cuts them at once. A name may have several addresses (IPv6 and IPv4, or a name
// server's several), and the dial races them, the families alternating: the attempt at the next
// address starts 250 ms after the last one began, or at once when one fails, and the earlier
// ones go on. An attempt is the TCP connect, the TLS handshake with the check of the peer's
// certificate, and the node-id exchange, so that an address where another node answers, or
// where nothing that speaks does, neither wins nor ends the race; the first attempt to finish
// wins, and the others are closed before the dial ends. So a host that is down costs a dial
// 250 ms. No thread is held by a dial, but a caller that asked for its outcome (connect, or a
// send that found no connection), and that one lends itself to the network loop meanwhile.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tensor_chain/tcp/internal/internals.hpp"

#include <fmt/format.h>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <exception>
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

// How long an attempt at one of a name's addresses has to itself before the next address is
// tried beside it: long enough for a near peer to answer, so that a dial seldom makes two
// connections, and short enough that an address that drops what it is sent (a host that is
// down) costs the dial little.
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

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

// Waits on the dial's strand until `wake` expires or is cancelled: by what the dial waits for,
// or by a cut.
asio::awaitable<void> wait_on(Dial& dial, asio::steady_timer& wake) {
  dial.wake = &wake;
  (void)co_await wake.async_wait(kAwait);
  dial.wake = nullptr;
}

// How far an attempt got.
enum class Stage : std::uint8_t { Connect, Tls, Exchange };

// The step a dial was in, for its time-out.
std::string_view doing(Stage stage) {
  switch (stage) {
    case Stage::Connect:
      return "connect to";
    case Stage::Tls:
      return "TLS handshake with";
    case Stage::Exchange:
      return "node-id exchange with";
  }
  return "connect to";
}

// A dial's attempts at its name's addresses, on its strand: how many run, what the first to
// finish made, and what the others that failed found.
struct Race {
  explicit Race(const decltype(Dial::strand)& strand) : wake(strand) {}

  // What the dial's task waits on between the starts of attempts; each attempt's end wakes it.
  asio::steady_timer wake;
  std::size_t running = 0;
  // Failures that have not yet let the next attempt start: each lets one start at once.
  std::size_t failed = 0;
  Stage furthest = Stage::Connect;
  std::shared_ptr<Connection> won;
  std::string fingerprint;  // the winner's certificate's
  // The most telling failure: one where the address answered (TLS, the certificate, the node-id
  // exchange) over a connect that failed, then a later address's over an earlier one's.
  struct Failure {
    TcpError error;
    bool answered;
    std::size_t index;
  };
  std::optional<Failure> failure;

  bool over(const Dial& dial) const { return won != nullptr || dial.cut != Dial::Cut::None; }
  void fail(std::size_t index, TcpError error, bool answered) {
    ++failed;
    if (!failure || std::pair(answered, index) > std::pair(failure->answered, failure->index))
      failure.emplace(Failure{std::move(error), answered, index});
  }
  void reached(Stage stage) { furthest = std::max(furthest, stage); }
};

// One attempt of a dial, at `endpoint` (its name's address number `index`): the TCP connect, the
// TLS handshake with the check of the peer's certificate, and the node-id exchange. It ends
// quietly as soon as the race is over, won by another attempt or cut; its own failure is told
// to the race, and its success is the race's win.
// `racing_place`, held for as long as the attempt runs, is its place among the attempts that
// race beside another of their dial.
asio::awaitable<void> attempt(std::shared_ptr<Dial> dial, std::shared_ptr<Race> race,
                              std::shared_ptr<Connection> connection, tcp::endpoint endpoint,
                              std::size_t index, std::string where, std::string own_id,
                              [[maybe_unused]] std::optional<Slot> racing_place) {
  // A cut finds the connection, but a connect it has not started yet would go on.
  if (race->over(*dial)) co_return;
  // Ends the attempt: its connection closes, and the race learns why.
  const auto failed = [&](TcpError error, bool answered) {
    connection->close();
    race->fail(index, std::move(error), answered);
  };
  auto [connect_ec] = co_await connection->raw().socket().async_connect(endpoint, kAwait);
  if (race->over(*dial)) co_return;
  if (connect_ec) co_return failed(TcpError::connection_failed(where, connect_ec.message()), false);
  std::error_code ec;
  connection->raw().socket().set_option(tcp::no_delay(true), ec);
  connection->learn_remote();

  // From here on the address answered: what fails tells of the node there.
  std::string fingerprint;
  if (connection->is_tls()) {
    race->reached(Stage::Tls);
    auto [handshake_ec] =
        co_await connection->tls().async_handshake(asio::ssl::stream_base::client, kAwait);
    if (race->over(*dial)) co_return;
    if (handshake_ec) {
      co_return failed(TcpError::tls(fmt::format("handshake with {} failed: {}", where,
                                                 tls::describe(handshake_ec, connection->ssl()))),
                       true);
    }
    auto verified = verified_fingerprint(connection->ssl(), where, dial->peer);
    if (!verified) co_return failed(std::move(verified.error()), true);
    fingerprint = std::move(*verified);
  }

  // The node-id exchange: this end speaks first, the node there answers with its id.
  race->reached(Stage::Exchange);
  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  std::error_code read_ec = connection->write_all(preamble(own_id));
  if (!read_ec) read_ec = co_await read_exactly(*connection, asio::buffer(header));
  if (race->over(*dial)) co_return;
  if (read_ec) {
    co_return failed(
        TcpError::handshake_failed(fmt::format("{} did not answer with its node id: {}", where,
                                               tls::describe(read_ec, connection->ssl()))),
        true);
  }
  const std::uint32_t length = read_be32(header.data());
  if (length == 0 || length > kMaxNodeIdBytes)
    co_return failed(TcpError::handshake_failed("malformed node id"), true);
  std::string id(length, '\0');
  read_ec = co_await read_exactly(*connection, asio::buffer(id));
  if (race->over(*dial)) co_return;
  if (read_ec) co_return failed(TcpError::handshake_failed(read_ec.message()), true);
  if (id != dial->peer) {
    co_return failed(TcpError::handshake_failed(
                         fmt::format("expected node {} at {}, found {}", dial->peer, where, id)),
                     true);
  }
  race->won = std::move(connection);
  race->fingerprint = std::move(fingerprint);
}

}  // namespace

platform::Result<void, TcpError> TcpTransport::connect(const std::string& peer,
                                                       const std::string& host,
                                                       std::uint16_t port) {
  if (shut_down_) return platform::fail(TcpError::shutting_down());
  // A peer whose connections (its own dials among them) fill its places is reached through them.
  if (auto pool = connections_.get_pool(peer);
      pool && pool->usable_count() >= config_.max_connections_per_peer) {
    if (auto reached = pool->get_connection()) {
      Internals::remember(*this, peer, host, port, reached);
      return {};
    }
  }
  // One deadline for the whole dial, whatever the other side sends.
  auto dial = std::make_shared<Dial>(
      peer, host, port, platform::deadline_after<Clock>(Clock::now(), config_.handshake_timeout),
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
  if (!network.wait_until(dial.done, platform::deadline_after<Clock>(dial.deadline, kDialMargin)) &&
      !dial.settle(platform::fail(TcpError::timeout(
          fmt::format("dial of {}", dial.peer), transport.config_.handshake_timeout.count())))) {
    dial.done.wait(false);  // settled this very moment by another
  }
  return dial.outcome;
}

void TcpTransport::Internals::cut(Dial& dial, Dial::Cut why) {
  if (dial.cut == Dial::Cut::None) dial.cut = why;
  if (dial.wake != nullptr) dial.wake->cancel();
  for (const auto& attempt : dial.attempts) stop_connecting(*attempt);
}

asio::awaitable<void> TcpTransport::Internals::dial_task(std::weak_ptr<TcpTransport> weak,
                                                         std::shared_ptr<Dial> dial) {
  auto made = co_await dial_steps(weak, dial);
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
    const std::size_t held = pool->usable_count();
    if (held >= config.max_connections_per_peer) {
      co_return platform::fail(
          TcpError::pool_exhausted(dial->peer, held, config.max_connections_per_peer));
    }
  }
  // Taken before the lookup, so that dials under way, lookups among them, stay within the cap;
  // the first attempt's socket takes it over.
  const auto exhausted = [&] {
    return TcpError::pool_exhausted(dial->peer, shared->open.load(), config.max_connections);
  };
  std::optional<Slot> spare = admit(shared, config.max_connections);
  if (!spare) co_return platform::fail(exhausted());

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
      if (dial->cut == Dial::Cut::None) co_await wait_on(*dial, wake);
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

  // The race: the attempt at the next address starts kAttemptDelay after the last one began, or
  // at once when one fails, while the earlier ones go on; until one wins, every one has failed,
  // or the dial is cut.
  // Every attempt's socket holds a place among max_connections, and one that races beside
  // another attempt of its dial holds one of the racing places as well (a quarter of them), so
  // dials at many silent addresses leave the rest to accepted connections and to other dials.
  // An attempt without its places waits for one of its dial's to end; a dial with none running
  // that finds no place fails.
  const std::size_t racing_cap = config.max_connections / 4;
  const auto race = std::make_shared<Race>(dial->strand);
  std::size_t started = 0;
  Clock::time_point next_at = Clock::now();
  bool waits_for_place = false;
  for (;;) {
    if (race->over(*dial)) break;
    waits_for_place = false;
    if (started < addresses.size() && (race->failed > 0 || Clock::now() >= next_at)) {
      std::optional<Slot> socket_place = std::move(spare);
      spare.reset();
      std::optional<Slot> racing_place;
      if (race->running > 0) racing_place = admit(shared, racing_cap, &Shared::racing);
      if (!socket_place && (race->running == 0 || racing_place))
        socket_place = admit(shared, config.max_connections);
      if (!socket_place || (race->running > 0 && !racing_place)) {
        spare = std::move(socket_place);
        if (race->running == 0) co_return platform::fail(exhausted());
        waits_for_place = true;
      } else {
        if (race->failed > 0) --race->failed;
        const std::size_t index = started++;
        next_at = platform::deadline_after<Clock>(Clock::now(), kAttemptDelay);
        const tcp::endpoint endpoint(addresses[index], dial->port);
        tcp::socket socket(shared->loop->context());
        std::error_code open_ec;
        socket.open(endpoint.protocol(), open_ec);
        if (open_ec) {  // no such family on this host
          spare = std::move(socket_place);
          race->fail(index, TcpError::connection_failed(where, open_ec.message()), false);
          continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), tls.get(), shared);
        connection->take_slot(std::move(*socket_place));
        dial->attempts.push_back(connection);
        ++race->running;
        // An attempt that ends leaves the dial's list at once, so its socket and its places go.
        asio::co_spawn(dial->strand,
                       attempt(dial, race, connection, endpoint, index, where, own_id,
                               std::move(racing_place)),
                       asio::bind_executor(dial->strand, [dial, race, ended = connection.get()](
                                                             std::exception_ptr thrown) {
                         if (thrown) ++race->failed;
                         --race->running;
                         std::erase_if(dial->attempts,
                                       [ended](const auto& c) { return c.get() == ended; });
                         race->wake.cancel();
                       }));
        continue;
      }
    }
    if (started == addresses.size() && race->running == 0) break;  // every attempt failed
    race->wake.expires_at(
        started < addresses.size() && !waits_for_place ? next_at : Clock::time_point::max());
    co_await wait_on(*dial, race->wake);
  }
  // The others lose: each ends at once, and holds nothing once it has. A cut from now on leaves
  // the winner be: it was made in time.
  const std::shared_ptr<Connection> connection = dial->cut == Dial::Cut::None ? race->won : nullptr;
  std::erase(dial->attempts, connection);
  for (const auto& other : dial->attempts) stop_connecting(*other);
  while (race->running > 0) {
    race->wake.expires_at(Clock::time_point::max());
    co_await wait_on(*dial, race->wake);
  }
  dial->attempts.clear();
  deadline.cancel();

  if (!connection) {
    if (dial->cut == Dial::Cut::Shutdown) co_return platform::fail(TcpError::shutting_down());
    const auto& failure = race->failure;
    // At the deadline an address's refusal of the peer's identity or of TLS says more than the
    // time-out, and a connect that failed says less than the attempts still under way.
    if (dial->cut == Dial::Cut::Deadline && !(failure && failure->answered)) {
      co_return platform::fail(
          TcpError::timeout(fmt::format("{} {}", doing(race->furthest), where), ms));
    }
    if (!failure) co_return platform::fail(TcpError::connection_failed(where, "unknown host"));
    TcpError error = failure->error;
    if (addresses.size() > 1) {
      error = error.noted(fmt::format("(at {}, {} of {} addresses tried)",
                                      addresses[failure->index].to_string(),
                                      failure->index + 1 == started ? "the last" : "one", started));
    }
    co_return platform::fail(std::move(error));
  }
  connection->set_identity(dial->peer, std::move(race->fingerprint));
  connection->set_dialled();
  const auto failed = [&](TcpError error) {
    connection->close();
    return platform::fail(std::move(error));
  };
  self = weak.lock();
  if (!self || dial->cut == Dial::Cut::Shutdown) co_return failed(TcpError::shutting_down());
  if (auto registered = self->register_connection(connection); !registered)
    co_return failed(std::move(registered.error()));
  co_return connection;
}

}  // namespace quorvel::tensor_chain::tcp

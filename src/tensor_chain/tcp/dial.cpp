// The dial: connect opens one more connection to a peer, and a send or the heartbeat dials a
// remembered peer again (liveness.cpp). A dial is a task on the network loop, on a strand of its
// own, and ends within one handshake_timeout whatever the other side or the resolver does: the
// host name lookup (lookups.cpp), the TCP connects, the TLS handshakes and the node-id exchanges
// are all asynchronous, a timer on the strand cuts every socket of the dial at the deadline, and
// shutdown cuts them at once. A name may have several addresses (IPv6 and IPv4, or a name
// server's several), and the dial races them, the families alternating: the attempt at the next
// address starts kAttemptDelay (250 ms) after the last one began, or at once when one fails, and
// the earlier ones go on while the dial has places for them. An attempt is the TCP connect, the
// TLS handshake with the check of the peer's certificate, and the node-id exchange, so that an
// address where another node answers, or where nothing that speaks does, neither wins nor ends
// the race; the first attempt to finish wins, and the others are closed before the dial ends. So
// a host that is down costs a dial 250 ms. No thread is held by a dial, but a caller that asked
// for its outcome (connect, or a send that found no connection), and that one lends itself to
// the network loop meanwhile.
//
// Every socket of a dial holds a place, and the dials share theirs in turns (places.hpp): a dial
// given no place to race in tries its next address in the place of its attempt due first (the
// oldest) once that has had its delay without finishing its handshake, whether its address never
// answered the connect (silent) or took it and said nothing since (mute, or slow to speak: such an
// address is tried again later with a longer delay), and a dial that finds no place waits for
// one, within its deadline. An attempt in its handshake is given up for another dial only to one
// behind it, and a dial's last place once its turn is over, whether or not the transport has a
// place free.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tensor_chain/tcp/internal/internals.hpp"

#include <fmt/format.h>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "platform/async/async_runtime.hpp"
#include "tensor_chain/tcp/internal/lookups.hpp"
#include "tensor_chain/tcp/internal/race_plan.hpp"
#include "tensor_chain/tcp/tls.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

// How long past a dial's deadline its callers wait for its task to say so; only a task that
// never ran would need it.
constexpr auto kDialMargin = std::chrono::seconds(1);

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

// One attempt of a dial, on the dial's strand: its connection, and its standing in the race.
struct Attempt {
  Attempt(std::shared_ptr<Connection> made, RacePlan::AttemptPtr planned)
      : connection(std::move(made)), plan(std::move(planned)) {}

  const std::shared_ptr<Connection> connection;
  const RacePlan::AttemptPtr plan;
};

// A dial's attempts at its name's addresses, on its strand: the plan of the race, what the first
// attempt to finish made, and what the others that failed found.
struct Race {
  explicit Race(const decltype(Dial::strand)& strand) : wake(strand) {}

  // What the dial's task waits on between the starts of attempts; each attempt's end wakes it.
  asio::steady_timer wake;
  // Set once the lookup is done; the place the dial holds before is `first`.
  std::optional<DialPlace> first;
  std::optional<RacePlan> plan;
  std::vector<std::shared_ptr<Attempt>> running;
  Stage furthest = Stage::Connect;
  std::shared_ptr<Connection> won;
  std::optional<DialPlace> won_place;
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
    plan->failed();
    if (!failure || std::pair(answered, index) > std::pair(failure->answered, failure->index))
      failure.emplace(Failure{std::move(error), answered, index});
  }
  void reached(Stage stage) { furthest = std::max(furthest, stage); }
  // The running attempt that carries out `planned`.
  std::shared_ptr<Attempt> carrying(const RacePlan::AttemptPtr& planned) const {
    for (const auto& running_one : running)
      if (running_one->plan == planned) return running_one;
    return nullptr;
  }
};

// Ends an attempt that no longer runs for its dial: its connect, if one is under way, ends at once.
void give_up(Attempt& attempt) { stop_connecting(*attempt.connection); }

// One attempt of a dial, at `endpoint`: the TCP connect, the TLS handshake with the check of the
// peer's certificate, and the node-id exchange. It ends quietly as soon as the race is over, won
// by another attempt or cut, or it is given up; its own failure is told to the race, and its
// success is the race's win.
asio::awaitable<void> attempt(std::shared_ptr<Dial> dial, std::shared_ptr<Race> race,
                              std::shared_ptr<Attempt> self, tcp::endpoint endpoint,
                              std::string where, std::string own_id) {
  const auto ended = [&] { return race->over(*dial) || self->plan->given_up; };
  // A cut finds the connection, but a connect it has not started yet would go on.
  if (ended()) co_return;
  const std::shared_ptr<Connection>& connection = self->connection;
  const std::size_t index = self->plan->index;
  // Ends the attempt: its connection closes, and the race learns why.
  const auto failed = [&](TcpError error, bool answered) {
    connection->close();
    race->fail(index, std::move(error), answered);
  };
  auto [connect_ec] = co_await connection->raw().socket().async_connect(endpoint, kAwait);
  if (ended()) co_return;
  if (connect_ec) co_return failed(TcpError::connection_failed(where, connect_ec.message()), false);
  self->plan->answered = true;
  std::error_code ec;
  connection->raw().socket().set_option(tcp::no_delay(true), ec);
  connection->learn_remote();

  // From here on the address answered: what fails tells of the node there.
  std::string fingerprint;
  if (connection->is_tls()) {
    race->reached(Stage::Tls);
    auto [handshake_ec] =
        co_await connection->tls().async_handshake(asio::ssl::stream_base::client, kAwait);
    if (ended()) co_return;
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
  if (ended()) co_return;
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
  if (ended()) co_return;
  if (read_ec) co_return failed(TcpError::handshake_failed(read_ec.message()), true);
  if (id != dial->peer) {
    co_return failed(TcpError::handshake_failed(
                         fmt::format("expected node {} at {}, found {}", dial->peer, where, id)),
                     true);
  }
  race->won = connection;
  race->won_place.emplace(std::move(*self->plan->place));
  self->plan->place.reset();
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
  const SecurityMode mode = config.security_mode;
  const std::size_t max_connections = config.max_connections;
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

  bool reaches_peer = false;  // the dial is for one more connection to the peer
  if (auto pool = self->connections_.get_pool(dial->peer)) {
    const std::size_t held = pool->usable_count();
    if (held >= config.max_connections_per_peer) {
      co_return platform::fail(
          TcpError::pool_exhausted(dial->peer, held, config.max_connections_per_peer));
    }
    reaches_peer = held > 0;
  }
  self.reset();
  const auto exhausted = [&] {
    return TcpError::pool_exhausted(dial->peer, shared->open.load(), max_connections);
  };
  // The dial's standing among the dials in progress; a nudge wakes its task wherever it waits.
  DialSeat seat(
      std::shared_ptr<DialPlaces>(shared, &shared->dials),
      [weak_dial = std::weak_ptr<Dial>(dial)] {
        auto live = weak_dial.lock();
        if (!live) return;
        asio::post(live->strand, [live] {
          if (live->wake != nullptr) live->wake->cancel();
        });
      },
      reaches_peer);
  const auto race = std::make_shared<Race>(dial->strand);
  // The addresses a dial knows without a lookup: a loopback name's, or a literal address.
  Lookup::Addresses addresses;
  if (mode != SecurityMode::Strict) {
    auto here = loopback_addresses(dial->host);
    if (!here) co_return platform::fail(plaintext_only(mode, dial->host));
    addresses = std::move(*here);
  } else {
    std::error_code literal_ec;
    const auto literal = asio::ip::make_address(dial->host, literal_ec);
    if (!literal_ec) addresses.push_back(literal);
  }
  const bool looks_up = addresses.empty();
  // A place before the lookup, so that dials under way, lookups among them, stay within their
  // share; the first attempt's socket takes it over. When the dials' share is taken, the dial
  // waits for its turn, within its deadline. A lookup gives its place up as an attempt in its
  // handshake does, to a dial behind it once its turn is over, and starts again on the dial's
  // next turn: a name server that never answers holds up a dial that has just begun for no
  // longer, and one slow to answer is not cut short for dials that have waited at dead addresses.
  for (;;) {
    for (;;) {
      auto place = seat.first();
      if (place) {
        race->first.emplace(std::move(*place));
        break;
      }
      if (place.error() == DialPlaces::NoPlace::Full) co_return platform::fail(exhausted());
      asio::steady_timer wake(dial->strand, dial->deadline);
      if (dial->cut == Dial::Cut::None) co_await wait_on(*dial, wake);
      if (dial->cut != Dial::Cut::None || Clock::now() >= dial->deadline)
        co_return platform::fail(ended(fmt::format("waiting for a place to dial {}", where)));
    }
    if (!looks_up) break;
    // The lookup answers on the dial's strand and wakes the dial, as do its deadline, a cut and a
    // nudge; a lookup the dial leaves unanswered is cancelled and holds nothing after it.
    asio::steady_timer wake(dial->strand, dial->deadline);
    std::optional<Lookup::Answer> answer;
    auto lookup = Lookup::start(dial->strand, dial->host, [&answer, &wake](Lookup::Answer got) {
      answer = std::move(got);
      wake.cancel();
    });
    bool yielded = false;
    while (dial->cut == Dial::Cut::None && !answer && Clock::now() < dial->deadline) {
      const DialPlaces::Owed owed = seat.owed(
          {.others = 0, .to_any = 0, .to_behind = 0, .last = DialPlaces::Givable::Last::ToBehind});
      if (owed.give > 0) {
        yielded = true;
        break;
      }
      wake.expires_at(std::min(dial->deadline, owed.recheck));
      co_await wait_on(*dial, wake);
    }
    lookup->cancel();
    if (yielded) {
      race->first.reset();
      continue;
    }
    if (dial->cut != Dial::Cut::None || !answer)
      co_return platform::fail(ended(fmt::format("resolving {}", dial->host)));
    if (const auto* why = std::get_if<std::string>(&*answer))
      co_return platform::fail(TcpError::connection_failed(where, *why));
    addresses = std::get<Lookup::Addresses>(std::move(*answer));
    break;
  }
  addresses = interleave_families(addresses);

  if (dial->cut != Dial::Cut::None)
    co_return platform::fail(ended(fmt::format("connect to {}", where)));
  asio::steady_timer deadline(dial->strand, dial->deadline);
  deadline.async_wait([dial](std::error_code expired) {
    if (!expired) cut(*dial, Dial::Cut::Deadline);
  });

  // The race (race_plan.hpp): the plan says which address to try next and in which place, which
  // attempts to give up and when to look again; the task carries it out on sockets. Each attempt
  // that ends leaves the dial's lists at once, and its descriptor closes before its place goes on,
  // to the dial's next attempt or to another dial.
  race->plan.emplace(seat, steady_now, addresses.size(), std::move(*race->first));
  race->first.reset();
  RacePlan& plan = *race->plan;
  for (;;) {
    if (race->over(*dial)) break;
    RacePlan::Step step = plan.step();
    for (const auto& planned : step.give_up)
      if (auto running = race->carrying(planned)) give_up(*running);
    if (step.full) co_return platform::fail(exhausted());
    if (step.done) break;  // every attempt failed
    if (const RacePlan::AttemptPtr& planned = step.start) {
      const std::size_t index = planned->index;
      const tcp::endpoint endpoint(addresses[index], dial->port);
      tcp::socket socket(shared->loop->context());
      std::error_code open_ec;
      socket.open(endpoint.protocol(), open_ec);
      if (open_ec) {  // no such family on this host
        plan.open_failed(planned);
        race->fail(index, TcpError::connection_failed(where, open_ec.message()), false);
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket), tls.get(), shared);
      auto started = std::make_shared<Attempt>(connection, planned);
      dial->attempts.push_back(connection);
      race->running.push_back(started);
      asio::co_spawn(
          dial->strand, attempt(dial, race, started, endpoint, where, own_id),
          asio::bind_executor(dial->strand, [dial, race, started](std::exception_ptr thrown) {
            if (thrown) race->plan->failed();
            std::erase(race->running, started);
            std::erase(dial->attempts, started->connection);
            if (race->won != started->connection) {
              std::error_code ignored;
              started->connection->raw().socket().close(ignored);
            }
            race->plan->ended(started->plan, race->over(*dial));
            race->wake.cancel();
          }));
      continue;
    }
    race->wake.expires_at(step.wake);
    co_await wait_on(*dial, race->wake);
  }
  // The others lose: each ends at once, and holds nothing once it has. A cut from now on leaves
  // the winner be: it was made in time.
  const std::shared_ptr<Connection> connection = dial->cut == Dial::Cut::None ? race->won : nullptr;
  const std::shared_ptr<Attempt> winner = [&]() -> std::shared_ptr<Attempt> {
    for (const auto& running : race->running)
      if (running->connection == connection) return running;
    return nullptr;
  }();
  for (const auto& planned : plan.end(winner ? winner->plan.get() : nullptr))
    if (auto running = race->carrying(planned)) give_up(*running);
  while (!race->running.empty()) {
    race->wake.expires_at(Clock::time_point::max());
    co_await wait_on(*dial, race->wake);
  }
  dial->attempts.clear();
  deadline.cancel();

  if (!connection) {
    if (race->won) race->won->close();
    race->won_place.reset();
    if (dial->cut == Dial::Cut::Shutdown) co_return platform::fail(TcpError::shutting_down());
    const auto& failure = race->failure;
    const std::size_t tried = plan.tried();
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
                                      failure->index + 1 == tried ? "the last" : "one", tried));
    }
    co_return platform::fail(std::move(error));
  }
  connection->take_slot(std::move(*race->won_place).settle());
  race->won_place.reset();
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

// A request of this node runs at most once at its peer, and its caller hears by its own
// deadline. Only a peer's transport says that a request was not run, so only such an answer is
// sent again: an executor's error, whatever it reads, reaches the caller marked as the
// executor's, even when it quotes a refusal of a node further on, and so does an answer too large
// for a frame, which fails alone. Whatever this node does for a request after its send, a dial
// among them, ends by the caller's time-out, and a time-out of any length waits that long. A node
// that shuts down tells a peer that reads slowly every refusal before it closes, and a caller of
// a peer that shuts down hears so at once.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async_runtime.hpp"
#include "platform/text/text.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/node_fixture.hpp"
#include "tensor_chain/scripted_peer.hpp"
#include "tensor_chain/tcp/internal/connection.hpp"
#include "tensor_chain/tcp/internal/internals.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using namespace std::chrono_literals;
using asio_tcp = asio::ip::tcp;
using tcp::SecurityMode;
using tcp::TcpTransportConfig;
using test::eventually;
using test::expect_length_past;
using test::query_request;
using test::reply_text;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;
using Internals = tcp::TcpTransport::Internals;

// The refusals a node's transport answers for want of room, word for word as peers speak them.
std::string bound_refusal(const std::string& node) {
  return fmt::format(
      "the query was not run on {}: 16 queries of this connection are running there already "
      "(max_requests_in_flight)",
      node);
}
std::string memory_refusal(const std::string& node) {
  return fmt::format(
      "the query was not run on {}: its memory budget has no room for the query's 40 bytes", node);
}

std::string left_refusal(const std::string& node) {
  return fmt::format(
      "the query was not run on {}: the connection it came on is being closed as idle", node);
}

// The refusal of a request whose frame, `bytes` long, is more than `node`'s `setting`, `limit`.
std::string past_limit_refusal(const std::string& node, std::size_t bytes, std::size_t limit,
                               std::string_view setting = "max_frame_length") {
  return fmt::format(
      "the query was not run on {0}: its request of {1} bytes is more than {0}'s {2} "
      "({3})",
      node, platform::text::grouped_digits(bytes), setting, platform::text::grouped_digits(limit));
}

// The texts a sender sends again are a peer's own refusals for want of room, or because the
// connection it went on was being left, and nothing else: not another node's, not one with words
// around it, not one for another reason.
TEST(RefusalTexts, OnlyThePeersOwnRoomAndLeftRefusalsAreSentAgain) {
  struct Case {
    std::string text;
    std::optional<std::optional<std::size_t>> no_room;  // none: not waited out
    const char* why;
    bool left = false;
  };
  const std::vector<Case> cases = {
      {bound_refusal("b"), std::optional<std::size_t>(16), "the peer's bound"},
      {memory_refusal("b"), std::optional<std::size_t>(), "the peer's memory"},
      {"the query was not run on b: 1 queries of this connection are running there already "
       "(max_requests_in_flight)",
       std::optional<std::size_t>(1), "a bound of one"},
      {left_refusal("b"), std::nullopt, "a connection being left", true},
      {bound_refusal("c"), std::nullopt, "another node's bound"},
      {left_refusal("c"), std::nullopt, "another node's connection"},
      {memory_refusal("b:"), std::nullopt, "a node whose id runs on"},
      {"the query failed on b: " + bound_refusal("b"), std::nullopt, "an executor's error"},
      {"the query failed on b: " + left_refusal("b"), std::nullopt, "an executor's left"},
      {"the query failed on b: the query failed on c: " + memory_refusal("c"), std::nullopt,
       "a nested executor's error"},
      {left_refusal("b") + ".", std::nullopt, "words after the reason"},
      {"the query was not run on b: the node is shutting down", std::nullopt, "shutting down"},
      {"the query was not run on b: it takes no queries", std::nullopt, "no handler"},
      {past_limit_refusal("b", 2'097'156, 1'048'576), std::nullopt,
       "a request past the peer's max_frame_length, which would be refused again"},
      {"the query was not run on b: x 16 queries of this connection are running there already "
       "(max_requests_in_flight)",
       std::nullopt, "words before the bound"},
      {"the query was not run on b: its memory budget has no room for the query's bytes",
       std::nullopt, "no number"},
      {"", std::nullopt, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto read = Internals::no_room(c.text, "b");
    ASSERT_EQ(read.has_value(), c.no_room.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->bound, *c.no_room);
    }
    EXPECT_EQ(Internals::left(c.text, "b"), c.left) << c.text;
  }
  EXPECT_FALSE(Internals::no_room(std::nullopt, "b"));
  EXPECT_FALSE(Internals::left(std::nullopt, "b"));
}

// What the statements of a test node do, by their text: "HOLD..." waits until the test lets it go
// (a minute at most) and answers `hold_answer`, "SLEEP <ms>" sleeps, "BIG <n>" answers n bytes
// that the codec cannot pack smaller, "FAIL <key>|<text>" fails with <text>, "ASK <peer> <text>"
// asks <peer> <text> and fails with its error or answers its answer; anything else answers
// "{node}:{statement}". Counts the runs of each statement.
struct Statements {
  std::atomic<bool> let_go{false};
  std::atomic<int> holding{0};
  Bytes hold_answer;  // set before the node runs anything
  std::weak_ptr<ClusterOrchestrator> node;
  std::mutex mutex;
  std::map<std::string, int> runs;  // guarded by mutex

  int runs_of(const std::string& statement) {
    std::lock_guard lock(mutex);
    return runs[statement];
  }

  platform::Result<Bytes, std::string> run(const std::string& id, const QueryRequest& request) {
    const std::string& query = request.query;
    {
      std::lock_guard lock(mutex);
      ++runs[query];
    }
    if (query.starts_with("HOLD")) {
      ++holding;
      const auto until = Clock::now() + 1min;
      while (!let_go && Clock::now() < until) std::this_thread::sleep_for(1ms);
      return hold_answer;
    }
    if (query.starts_with("SLEEP ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(query.substr(6))));
    }
    if (query.starts_with("BIG ")) return test::incompressible_bytes(std::stoull(query.substr(4)));
    if (query.starts_with("FAIL ")) return platform::fail(query.substr(query.find('|') + 1));
    if (query.starts_with("ASK ")) {
      const std::size_t space = query.find(' ', 4);
      auto reply = node.lock()->send_query(query.substr(4, space - 4),
                                           query_request(query.substr(space + 1)));
      if (!reply) return platform::fail(reply.error().message());
      if (!reply->success) return platform::fail(reply->error.value_or(""));
      return reply->result;
    }
    const std::string answer = id + ":" + query;
    return Bytes(answer.begin(), answer.end());
  }
};

// Lets a node's "HOLD" statements go when the test ends, however it ends, before the threads that
// wait for their answers are joined.
struct LetGo {
  Statements& statements;
  ~LetGo() { statements.let_go = true; }
};

// Accepts nothing: a dial's TCP connect completes in its backlog (or its SYN goes unanswered
// once that is full), and nothing more is ever said, as with a host that went down behind a
// listening address.
class SilentAddress {
 public:
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio_tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
};

class AtMostOnce : public test::NodesInEachMode<Statements> {
 protected:
  // Settings whose drain outlasts whatever a test does while a node shuts down: its connections
  // close once drained, never cut by the drain's time-out.
  static TcpTransportConfig patient() {
    TcpTransportConfig config;
    config.heartbeat_timeout = test::kPatience;
    config.drain_timeout = test::kPatience;
    return config;
  }

  // What a caller that follows the README does: it sends again what it was told was not run (a
  // few times at most), and takes any other answer as the outcome.
  static Result<QueryResponse> ask_as_told(ClusterOrchestrator& from, const std::string& target,
                                           const std::string& statement, std::uint64_t timeout_ms) {
    for (int attempt = 0;; ++attempt) {
      auto reply = from.send_query(target, query_request(statement, timeout_ms));
      const bool not_run = reply && !reply->success &&
                           reply->error.value_or("").starts_with("the query was not run");
      if (!not_run || attempt == 2) return reply;
    }
  }

  // Runs `body` while `count` queries of `n` are held running on `p`, all on the pair's one
  // connection, then checks that each of them was answered and that the connection stayed.
  template <class Body>
  static void with_held_neighbours(ClusterOrchestrator& n, ClusterOrchestrator& p,
                                   Statements& p_statements, int count, Body body) {
    const std::string p_id = p.node_id();
    const std::string held_answer = "held";
    p_statements.hold_answer.assign(held_answer.begin(), held_answer.end());
    const auto pool = n.transport().connections().get_pool(p_id);
    ASSERT_NE(pool, nullptr);
    const auto connections = pool->open_connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto& connection = connections.front();

    std::vector<Result<QueryResponse>> held(count,
                                            platform::fail(ChainError::network("not answered")));
    {
      std::vector<std::jthread> holders;
      for (int i = 0; i < count; ++i)
        holders.emplace_back([&, i] { held[i] = n.send_query(p_id, query_request("HOLD")); });
      const LetGo let_go{p_statements};
      ASSERT_TRUE(eventually([&] { return p_statements.holding == count; }));
      body();
      EXPECT_EQ(p_statements.holding.load(), count) << "nothing held was answered yet";
      EXPECT_FALSE(connection->closed());
    }
    for (const auto& reply : held) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply_text(*reply), held_answer) << reply->error.value_or("");
    }
    EXPECT_FALSE(connection->closed());
    EXPECT_EQ(pool->open_connections(), connections);
  }
};

// An executor that fails with the exact text of a refusal for want of room ran its statement:
// the caller hears it as the executor's failure, and the statement runs once.
TEST_P(AtMostOnce, AnExecutorsErrorIsNeverTakenForARefusal) {
  auto [a, a_statements] = node("a", 2);
  auto [b, b_statements] = node("b", 2);
  ASSERT_TRUE(a && b && link(*a, *b));
  for (const std::string& text : {bound_refusal("b"), memory_refusal("b")}) {
    for (int key = 0; key < 3; ++key) {
      const std::string statement = fmt::format("FAIL {}|{}", key, text);
      SCOPED_TRACE(statement);
      auto reply = ask_as_told(*a, "b", statement, 30'000);
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_FALSE(reply->success);
      EXPECT_EQ(reply->error, "the query failed on b: " + text);
      EXPECT_EQ(b_statements->runs_of(statement), 1);
    }
  }
  EXPECT_EQ(a->transport().stats().sent_again, 0u);
}

// a asks b, which writes and then asks c; c's answer reads as a refusal for want of room. b's
// statement ran, so a's caller is never told it was not run, and nothing runs twice.
TEST_P(AtMostOnce, ANestedCallsRefusalRunsNothingTwice) {
  auto [a, a_statements] = node("a", 2);
  auto [b, b_statements] = node("b", 2);
  auto [c, c_statements] = node("c", 2);
  ASSERT_TRUE(a && b && c && link(*a, *b) && link(*b, *c));
  for (const std::string& text : {bound_refusal("c"), memory_refusal("c")}) {
    for (int key = 0; key < 3; ++key) {
      const std::string inner = fmt::format("FAIL {}|{}", key, text);
      const std::string statement = "ASK c " + inner;
      SCOPED_TRACE(statement);
      auto reply = ask_as_told(*a, "b", statement, 30'000);
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_FALSE(reply->success);
      EXPECT_EQ(reply->error, "the query failed on b: the query failed on c: " + text);
      EXPECT_EQ(b_statements->runs_of(statement), 1);
      EXPECT_EQ(c_statements->runs_of(inner), 1);
    }
  }
  EXPECT_EQ(a->transport().stats().sent_again, 0u);
  EXPECT_EQ(b->transport().stats().sent_again, 0u);
}

// a remembers b at an address that accepts nothing. A caller whose send, or whose send again
// after a refusal for want of memory, has to dial b there hears its own time-out by that time-out
// (plus what a busy machine adds), never after the dial's own handshake time-out of 10 s.
TEST_P(AtMostOnce, ACallerHearsByItsDeadlineWhenItsPeerCannotBeDialled) {
  enum class Shape : std::uint8_t { FirstSend, SendAgain };
  // Room for every caller to be refused several times before it, each refusal a round trip and a
  // pause of up to 64 ms, however late the threads run; its bound stays short of the dial's 10 s.
  constexpr std::uint64_t kTimeoutMs = 2 * test::kLiveRoom.count();
  constexpr auto kAtMost = 3 * std::chrono::milliseconds(kTimeoutMs);
  for (const Shape shape : {Shape::FirstSend, Shape::SendAgain}) {
    const std::string suffix = shape == Shape::FirstSend ? "1" : "2";
    SCOPED_TRACE(suffix);
    // Every request refused for memory, for now: the budget holds b's frame buffer for a's
    // connection and room for one statement beside it, which a statement held running there takes.
    TcpTransportConfig none;
    if (shape == Shape::SendAgain)
      none.memory_budget = tcp::internal::FrameBuffer::kMinRoom + 3 * 1024;
    const std::string statement(2048, 'q');
    auto [a, a_statements] = node("a" + suffix, 2);
    auto [b, b_statements] = node("b" + suffix, 2, none);
    ASSERT_TRUE(a && b && link(*a, *b));
    std::optional<std::jthread> holder;
    const LetGo let_go{*b_statements};
    if (shape == Shape::SendAgain) {
      const std::string held = "HOLD " + std::string(2048, 'h');
      holder.emplace([&, held] { (void)a->send_query(b->node_id(), query_request(held)); });
      ASSERT_TRUE(eventually([&] { return b_statements->holding == 1; }));
    }
    ASSERT_EQ(a->transport().config().handshake_timeout, 10s);
    SilentAddress silent;
    // b is remembered there, as a host that moved would be, and reached as it is.
    const auto reached = a->transport().connections().get_pool(b->node_id())->get_connection();
    ASSERT_NE(reached, nullptr);
    ASSERT_NE(
        Internals::remember(a->transport(), b->node_id(), "127.0.0.1", silent.port(), reached),
        nullptr);
    // The connections go at once, as far as a's senders can tell.
    const auto cut = [&a, &b] {
      for (const auto& connection :
           a->transport().connections().get_pool(b->node_id())->open_connections())
        connection->close();
    };
    if (shape == Shape::FirstSend) {
      cut();
      ASSERT_TRUE(eventually(
          [&] { return a->transport().peer_link(b->node_id()) != tcp::PeerLink::Connected; }));
    }
    struct Outcome {
      std::string text;
      Clock::duration took{};
    };
    std::vector<Outcome> outcomes(8);
    {
      std::vector<std::jthread> callers;
      for (auto& outcome : outcomes) {
        callers.emplace_back([&, &outcome = outcome] {
          const auto start = Clock::now();
          auto reply = a->send_query(b->node_id(), query_request(statement, kTimeoutMs));
          outcome.took = Clock::now() - start;
          outcome.text = reply ? reply->error.value_or("answered") : reply.error().message();
        });
      }
      if (shape == Shape::SendAgain) {
        // Every caller refused and waiting for room, having asked b for it several times each, so
        // that the pauses between its questions are the longest, and no request on the wire but
        // the one held: each asks, or pauses, when the connection goes.
        const auto pool = a->transport().connections().get_pool(b->node_id());
        ASSERT_TRUE(eventually([&] {
          const auto stats = a->transport().stats();
          return stats.sent_again >= 8 && stats.room_asked >= 8 * 8 &&
                 std::ranges::all_of(pool->open_connections(), [](const auto& connection) {
                   return connection->replies_owed() == 1;
                 });
        }));
        cut();
      }
    }
    // A caller whose time-out passed while it waited for the dial, or before its request went
    // again, is told that it was not run.
    const std::string timeout = fmt::format("network error: Query timeout after {}ms", kTimeoutMs);
    int timed_out = 0;
    int not_sent = 0;
    for (const auto& outcome : outcomes) {
      EXPECT_LE(outcome.took, kAtMost)
          << outcome.text << " after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took).count() << "ms";
      if (outcome.text == timeout || outcome.text == timeout + std::string(tcp::kNotSentInTime)) {
        ++timed_out;
        if (outcome.text != timeout) ++not_sent;
      } else {
        // A request on the connection as it was cut, or queued for it.
        EXPECT_TRUE(outcome.text.ends_with("closed before the reply; it may have run there") ||
                    outcome.text.ends_with("closed before the request was sent"))
            << outcome.text;
      }
    }
    EXPECT_GE(timed_out, shape == Shape::FirstSend ? 8 : 1);
    if (shape == Shape::FirstSend) {
      EXPECT_EQ(not_sent, 8);
    }
    EXPECT_EQ(b_statements->runs_of(statement), 0);
  }
}

// A peer that stops reading for a while after it said it sends nothing more (while a large
// answer is on its way) is told every refusal of a node that shuts down: the node closes the
// connection once its bytes are written, not at the peer's Pong, and no request it never began
// reaches its caller as one that may have run. The peer reads only once the node has read its
// Pong; the node's drain may last far longer than anything here takes, so that only the end of
// its bytes can end it, however slowly the threads run.
TEST_P(AtMostOnce, ShutdownTellsAPeerThatReadsLateEveryRefusal) {
  auto [b, b_statements] = node("b", 2, patient());
  ASSERT_TRUE(b);
  // Joined after the peer has gone and the statement was let go, however the test ends: the
  // node's drain waits for both.
  std::jthread shutting;
  const LetGo let_go{*b_statements};
  // More than the kernel holds for one connection, so that part of it waits at the node; bytes
  // that the codec cannot pack smaller.
  std::mt19937 bytes(7);
  b_statements->hold_answer.resize(8 * 1024 * 1024);
  for (auto& byte : b_statements->hold_answer) byte = static_cast<std::uint8_t>(bytes());
  ScriptedPeer peer(tls() ? &ca_ : nullptr, "p");
  ASSERT_EQ(peer.connect(b->transport().port(), 64 * 1024), "b");
  ASSERT_TRUE(peer.send(Message(query_request("HOLD"))));
  ASSERT_TRUE(eventually([&] { return b_statements->holding == 1; }));
  const auto pool = b->transport().connections().get_pool("p");
  ASSERT_NE(pool, nullptr);
  const auto connections = pool->open_connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto& connection = connections.front();
  shutting = std::jthread([&b] { b->shutdown(); });
  // The node asks the peer to send no more; the peer still has requests of its own to send.
  for (;;) {
    auto message = peer.receive();
    ASSERT_TRUE(message);
    if (const auto* ping = message->get_if<Ping>(); ping && ping->nonce == Internals::kLeaving)
      break;
  }
  b_statements->let_go = true;
  ASSERT_TRUE(eventually([&] { return b->transport().stats().unsent_bytes > 0; }));
  const std::size_t unsent = b->transport().stats().unsent_bytes;
  std::vector<std::uint64_t> late;
  for (int i = 0; i < 3; ++i) {
    const QueryRequest request = query_request("late");
    late.push_back(request.request_id);
    ASSERT_TRUE(peer.send(Message(request)));
  }
  // Each refusal waits behind the answer.
  ASSERT_TRUE(eventually([&] { return b->transport().stats().unsent_bytes >= unsent + 3 * 50; }));
  ASSERT_TRUE(peer.send(Message(Pong{Internals::kLeaving})));
  // A node that closed on the Pong would close as it reads it, its answer and refusals unsent.
  ASSERT_TRUE(eventually([&] { return connection->peer_stopped(); }));
  int answered = 0;
  std::vector<std::uint64_t> refused;
  while (auto message = peer.receive()) {
    const auto* response = message->get_if<QueryResponse>();
    if (response == nullptr) continue;
    if (response->success) {
      EXPECT_EQ(response->result, b_statements->hold_answer);
      ++answered;
    } else {
      EXPECT_EQ(response->error, "the query was not run on b: the node is shutting down");
      refused.push_back(response->request_id);
    }
  }
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(refused, late);
  EXPECT_EQ(b_statements->runs_of("late"), 0);
}

// A peer that shuts down has said so on every connection: a caller that comes to it meanwhile
// hears at once that its request was not run because the peer is shutting down, while the
// statement the peer runs still reaches its caller (the peer's drain outlasts the test).
TEST_P(AtMostOnce, ACallerOfAPeerThatShutsDownHearsSo) {
  auto [a, a_statements] = node("a", 2);
  auto [b, b_statements] = node("b", 2, patient());
  ASSERT_TRUE(a && b && link(*a, *b));
  Result<QueryResponse> held = platform::fail(ChainError::network("not answered"));
  std::jthread holder([&] { held = a->send_query("b", query_request("HOLD")); });
  std::jthread shutting;
  const LetGo let_go{*b_statements};  // before the threads are joined
  ASSERT_TRUE(eventually([&] { return b_statements->holding == 1; }));
  shutting = std::jthread([&b] { b->shutdown(); });
  const auto pool = a->transport().connections().get_pool("b");
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(eventually([&] { return pool->get_connection() == nullptr; }));
  const auto refused = a->send_query("b", query_request("q"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "network error: not run: b is shutting down");
  b_statements->let_go = true;
  holder.join();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->success);
  EXPECT_EQ(b_statements->runs_of("q"), 0);
}

// An answer longer than the answering node's max_frame_length cannot be framed, and not a byte
// of it is written: its caller hears at once its query's failure, marked as the node's and naming
// both sizes, so it is never sent again, while the callers held on the same connection meanwhile
// keep it and all get their answers. A request too large to frame fails its own send and touches
// no connection either.
TEST_P(AtMostOnce, AMessageThatCannotBeFramedFailsAlone) {
  constexpr int kHeld = 8;
  struct Case {
    std::size_t max_frame_length;
    std::size_t answer_bytes;
    const char* why;
  };
  const Case cases[] = {
      {1 << 20, 2 << 20, "a 2 MiB answer past a limit of 1 MiB"},
      {TcpTransportConfig{}.max_frame_length, 17 << 20, "a 17 MiB answer past the default limit"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string suffix = std::to_string(++round);
    TcpTransportConfig limited;
    limited.max_frame_length = c.max_frame_length;
    auto [n, n_statements] = node("n" + suffix, 2, limited);
    auto [p, p_statements] = node("p" + suffix, kHeld + 2, limited);
    ASSERT_TRUE(n && p && link(*n, *p));
    const std::string p_id = p->node_id();
    with_held_neighbours(*n, *p, *p_statements, kHeld, [&] {
      const std::string big = fmt::format("BIG {}", c.answer_bytes);
      const auto answer = n->send_query(p_id, query_request(big));
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_FALSE(answer->success);
      // "the query failed on {p}: its answer of {n} bytes is more than max_frame_length ({max})",
      // n the payload's length: the answer's bytes and a few of the response's own.
      expect_length_past(answer->error.value_or(""),
                         fmt::format("the query failed on {}: its answer of ", p_id),
                         fmt::format(" bytes is more than max_frame_length ({})",
                                     platform::text::grouped_digits(c.max_frame_length)),
                         c.answer_bytes);
      EXPECT_EQ(p_statements->runs_of(big), 1);

      const QueryRequest too_large = query_request(std::string(c.max_frame_length + 1, 'q'));
      const std::size_t request_length = test::payload_length(Message(too_large));
      const auto refused = n->send_query(p_id, too_large);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                fmt::format("network error: message too large: {} bytes (max {})", request_length,
                            c.max_frame_length));
    });
    const auto after = n->send_query(p_id, query_request("after"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(reply_text(*after), p_id + ":after");
    EXPECT_EQ(n->transport().stats().sent_again, 0u);
    EXPECT_EQ(n->transport().stats().closed_for_frames, 0u);
    EXPECT_EQ(p->transport().stats().closed_for_frames, 0u);
  }
}

// Answers within the frame limit that meet on one connection wait their turn behind one another,
// however many bytes are still unsent before them: four answers of 12 MiB let go at once and four
// short statements beside them, round after round, on the one connection, which nothing closes for
// a peer that does not read. With the default settings every answer comes whole. With a memory
// budget of 16 MiB at both ends, an answer that its node has no room to keep fails alone: its
// caller hears its query's failure saying so (and so that it ran), the first answer always comes
// whole, and the short statements are all answered (one read while the connection holds its share
// of the budget is refused as not run and sent again by its node).
TEST_P(AtMostOnce, AnswersWithinTheFrameLimitWaitTheirTurn) {
  constexpr int kBig = 4;
  constexpr int kNeighbours = 4;
  constexpr int kRounds = 4;
  constexpr std::size_t kAnswer = 12 * 1024 * 1024;
  // Long enough that no caller's time-out decides anything, however slow the machine.
  constexpr std::uint64_t kTimeoutMs = 300'000;
  struct Case {
    std::size_t memory_budget;
    const char* why;
  };
  const Case cases[] = {
      {TcpTransportConfig{}.memory_budget, "the default budget"},
      {16 * 1024 * 1024, "a budget of 16 MiB, room for one answer"},
  };
  int at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string suffix = std::to_string(++at);
    TcpTransportConfig config;
    config.memory_budget = c.memory_budget;
    // A connection's share of the budget (a quarter) holds all four.
    const bool room_for_all = c.memory_budget / 4 >= kBig * kAnswer;
    auto [n, n_statements] = node("n" + suffix, 2, config);
    auto [p, p_statements] = node("p" + suffix, kBig + kNeighbours, config);
    ASSERT_TRUE(n && p && link(*n, *p));
    const std::string p_id = p->node_id();
    // Bytes that the codec cannot pack smaller.
    std::mt19937 bytes(7);
    p_statements->hold_answer.resize(kAnswer);
    for (auto& byte : p_statements->hold_answer) byte = static_cast<std::uint8_t>(bytes());
    const auto pool = n->transport().connections().get_pool(p_id);
    ASSERT_NE(pool, nullptr);
    const auto connections = pool->open_connections();
    ASSERT_EQ(connections.size(), 1u);

    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      p_statements->let_go = false;
      p_statements->holding = 0;
      using Reply = std::optional<Result<QueryResponse>>;
      std::vector<Reply> big(kBig);
      std::vector<Reply> neighbours(kNeighbours);
      {
        std::vector<std::jthread> callers;
        const LetGo let_go{*p_statements};
        for (auto& reply : big)
          callers.emplace_back(
              [&] { reply = n->send_query(p_id, query_request("HOLD", kTimeoutMs)); });
        ASSERT_TRUE(eventually([&] { return p_statements->holding == kBig; }));
        for (int i = 0; i < kNeighbours; ++i) {
          callers.emplace_back([&, i] {
            neighbours[i] =
                n->send_query(p_id, query_request(fmt::format("SLEEP {}", 10 * i), kTimeoutMs));
          });
        }
        p_statements->let_go = true;
      }
      int whole = 0;
      for (const auto& reply : big) {
        ASSERT_TRUE(reply) << "not answered";
        ASSERT_TRUE(*reply) << reply->error().message();
        if ((*reply)->success || room_for_all) {
          ++whole;
          EXPECT_TRUE((*reply)->success) << (*reply)->error.value_or("");
          EXPECT_TRUE((*reply)->result == p_statements->hold_answer)
              << (*reply)->result.size() << " bytes";
        } else {
          expect_length_past(
              (*reply)->error.value_or(""),
              fmt::format("the query failed on {}: its answer of ", p_id),
              fmt::format(" bytes found no room in {}'s memory budget (connection_memory {}, "
                          "memory_budget {})",
                          p_id, platform::text::grouped_digits(c.memory_budget / 4),
                          platform::text::grouped_digits(c.memory_budget)),
              kAnswer);
        }
      }
      EXPECT_GE(whole, 1);
      for (int i = 0; i < kNeighbours; ++i) {
        const auto& reply = neighbours[i];
        ASSERT_TRUE(reply) << "not answered";
        ASSERT_TRUE(*reply) << reply->error().message();
        EXPECT_EQ(reply_text(**reply), fmt::format("{}:SLEEP {}", p_id, 10 * i));
      }
    }
    for (auto* transport : {&n->transport(), &p->transport()}) {
      const auto stats = transport->stats();
      EXPECT_EQ(stats.closed_for_writes, 0u);
      EXPECT_EQ(stats.closed_for_memory, 0u);
    }
    EXPECT_EQ(pool->open_connections(), connections);
  }
}

// A node's own requests within the frame limit wait their turn too: with the default settings,
// four requests of 12 MiB sent at once to a peer that reads none of them yet are written while
// fewer than max_unsent_bytes are unsent and wait in the peer's queue behind them; once the peer
// reads, each goes in its turn and is answered, and nothing closes the connection.
TEST_P(AtMostOnce, RequestsWithinTheFrameLimitWaitTheirTurn) {
  constexpr int kRequests = 4;
  constexpr std::size_t kRequest = 12 * 1024 * 1024;
  constexpr std::uint64_t kTimeoutMs = 300'000;  // no caller's time-out decides anything
  auto [n, n_statements] = node("n", 2);
  ASSERT_TRUE(n);
  ScriptedPeer peer(tls() ? &ca_ : nullptr, "p");
  ASSERT_EQ(peer.connect(n->transport().port(), 64 * 1024), "n");
  std::shared_ptr<tcp::ConnectionPool> pool;
  ASSERT_TRUE(
      eventually([&] { return (pool = n->transport().connections().get_pool("p")) != nullptr; }));
  const auto connections = pool->open_connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto& connection = connections.front();

  std::vector<QueryRequest> requests;
  for (int i = 0; i < kRequests; ++i) {
    std::string statement = fmt::format("{} ", i);
    statement.resize(kRequest, static_cast<char>('a' + i));
    requests.push_back(query_request(std::move(statement), kTimeoutMs));
  }
  std::vector<std::optional<Result<QueryResponse>>> replies(kRequests);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kRequests; ++i)
      callers.emplace_back([&, i] { replies[i] = n->send_query("p", requests[i]); });
    // The peer reads once nothing more can go without it: every request is owed or queued, and
    // those queued wait behind max_unsent_bytes (more than the kernel holds for a connection).
    ASSERT_TRUE(eventually([&] {
      return connection->closed() ||
             (connection->replies_owed() + pool->queued() == static_cast<std::size_t>(kRequests) &&
              pool->queued() > 0 &&
              n->transport().stats().unsent_bytes >= TcpTransportConfig{}.max_unsent_bytes);
    }));
    for (int answered = 0; answered < kRequests;) {
      auto message = peer.receive();
      ASSERT_TRUE(message) << "the node closed the connection";
      const auto* request = message->get_if<QueryRequest>();
      if (request == nullptr) continue;
      QueryResponse response;
      response.request_id = request->request_id;
      response.success = true;
      const std::string size = std::to_string(request->query.size());
      response.result.assign(size.begin(), size.end());
      ASSERT_TRUE(peer.send(Message(response)));
      ++answered;
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(replies[i]) << "not answered";
    ASSERT_TRUE(*replies[i]) << replies[i]->error().message();
    EXPECT_EQ(reply_text(**replies[i]), std::to_string(kRequest));
  }
  EXPECT_EQ(n->transport().stats().closed_for_writes, 0u);
  EXPECT_FALSE(connection->closed());
}

// A peer that asks for answers larger than the node's bound of unsent bytes and then reads none
// of them is closed within its write time-out as one that reads too slowly, and everything its
// answers held, those waiting their turn among them, is given back: the node holds no byte for it
// (the memory budget holds what it held before, the frame buffer of its other peer's connection)
// and answers its other peers.
TEST_P(AtMostOnce, APeerThatStopsReadingIsClosedWithinItsWindow) {
  constexpr int kBig = 4;
  TcpTransportConfig config;
  config.write_timeout = 1s;
  auto [b, b_statements] = node("b", kBig, config);
  auto [a, a_statements] = node("a", 2);
  ASSERT_TRUE(b && a && link(*a, *b));
  const auto first = a->send_query("b", query_request("first"));
  ASSERT_TRUE(first && reply_text(*first) == "b:first");
  // Once the answer's write has ended (just after it went out), the connection's frame buffer is
  // all the budget holds.
  ASSERT_TRUE(eventually([&] {
    const auto now = b->transport().stats();
    return now.budget_bytes == now.frame_buffer_bytes;
  }));
  const std::size_t budget_before = b->transport().stats().budget_bytes;
  std::mt19937 bytes(7);
  b_statements->hold_answer.resize(12 * 1024 * 1024);
  for (auto& byte : b_statements->hold_answer) byte = static_cast<std::uint8_t>(bytes());
  ScriptedPeer peer(tls() ? &ca_ : nullptr, "p");
  ASSERT_EQ(peer.connect(b->transport().port(), 64 * 1024), "b");
  for (int i = 0; i < kBig; ++i) ASSERT_TRUE(peer.send(Message(query_request("HOLD"))));
  ASSERT_TRUE(eventually([&] { return b_statements->holding == kBig; }));
  b_statements->let_go = true;
  // Its answers are written or wait their turn; the peer takes no byte of them.
  ASSERT_TRUE(eventually([&] { return b->transport().stats().unsent_bytes > 0; }));
  EXPECT_TRUE(eventually([&] { return b->transport().stats().closed_for_writes == 1; },
                         test::within(config.write_timeout)))
      << b->transport().stats().unsent_bytes << " bytes unsent";
  EXPECT_TRUE(eventually([&] {
    const auto stats = b->transport().stats();
    return stats.unsent_bytes == 0 && stats.budget_bytes == budget_before;
  })) << b->transport().stats().unsent_bytes
      << " bytes unsent, " << b->transport().stats().budget_bytes << " bytes in the budget, "
      << budget_before << " before";
  const auto reply = a->send_query("b", query_request("after"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply_text(*reply), "b:after");
}

// A frame its receiver cannot hold: longer than its max_frame_length (peers' limits may differ),
// or within that but longer than its whole memory budget. A request is read past there and never
// run: its caller hears at once, from the receiver's transport, that it was not run and why, naming
// the limit, and it is not sent again (it would be refused again). An answer fails that call alone,
// naming the limit. The receiver never holds the frame (its memory budget is smaller), and the
// callers held on the same connection meanwhile keep it and all get their answers.
TEST_P(AtMostOnce, AFrameItsReceiverCannotHoldFailsAlone) {
  constexpr int kHeld = 8;
  constexpr std::size_t kLimit = 1 << 20;
  constexpr std::size_t kLarge = 2 << 20;
  const std::string limit = platform::text::grouped_digits(kLimit);
  struct Case {
    bool request;
    bool budget;  // past the receiver's memory budget, within its max_frame_length
    const char* why;
  };
  const Case cases[] = {
      {true, false, "a request past its receiver's max_frame_length"},
      {false, false, "an answer past its caller's max_frame_length"},
      {true, true, "a request past its receiver's memory budget"},
      {false, true, "an answer past its caller's memory budget"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string suffix = std::to_string(++round);
    TcpTransportConfig small;
    if (c.budget) {
      small.memory_budget = kLimit;
    } else {
      small.max_frame_length = kLimit;
      small.memory_budget = kLimit / 2;
    }
    const std::string setting = c.budget ? "memory_budget" : "max_frame_length";
    auto [n, n_statements] = node("n" + suffix, 2, c.request ? TcpTransportConfig{} : small);
    auto [p, p_statements] =
        node("p" + suffix, kHeld + 2, c.request ? small : TcpTransportConfig{});
    ASSERT_TRUE(n && p && link(*n, *p));
    const std::string p_id = p->node_id();
    with_held_neighbours(*n, *p, *p_statements, kHeld, [&] {
      if (c.request) {
        const QueryRequest large = query_request(std::string(kLarge, 'q'));
        const std::size_t length = test::payload_length(Message(large));
        const auto refused = n->send_query(p_id, large);
        ASSERT_TRUE(refused) << refused.error().message();
        EXPECT_FALSE(refused->success);
        EXPECT_EQ(refused->request_id, large.request_id);
        EXPECT_EQ(refused->error, past_limit_refusal(p_id, length, kLimit, setting));
        EXPECT_EQ(p_statements->runs_of(large.query), 0);
      } else {
        const std::string big = fmt::format("BIG {}", kLarge);
        const auto failed = n->send_query(p_id, query_request(big));
        ASSERT_FALSE(failed);
        // "network error: the answer of {n} bytes from {p} ... ({max}); it ... there", n the
        // payload's length: the answer's bytes and a few of the response's own.
        const std::string why =
            c.budget ? fmt::format("found no room in {}'s memory_budget ({}); it ran there",
                                   n->node_id(), limit)
                     : fmt::format("is more than {}'s max_frame_length ({}); it may have run there",
                                   n->node_id(), limit);
        expect_length_past(failed.error().message(), "network error: the answer of ",
                           fmt::format(" bytes from {} {}", p_id, why), kLarge);
        EXPECT_EQ(p_statements->runs_of(big), 1);
      }
    });
    const auto after = n->send_query(p_id, query_request("after"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(reply_text(*after), p_id + ":after");
    for (auto* transport : {&n->transport(), &p->transport()}) {
      const auto stats = transport->stats();
      EXPECT_EQ(stats.sent_again, 0u);
      EXPECT_EQ(stats.closed_for_frames, 0u);
      EXPECT_EQ(stats.closed_for_memory, 0u);
    }
  }
}

// A peer's frame longer than this node's max_frame_length is read past and never held (the
// node's memory budget is smaller than the frame): a request in it is answered as not run, naming
// both sizes, an answer nobody waits for and any other kind are dropped, and the connection goes
// on. A frame past the limit whose first bytes are no message closes it, and so does one whose
// rest does not come within the read time-out.
TEST_P(AtMostOnce, AFrameTooLargeIsReadPastUnlessItIsNoMessage) {
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kLarge = 3 * kLimit;
  TcpTransportConfig small;
  small.max_frame_length = kLimit;
  small.memory_budget = kLimit / 2;
  auto [b, b_statements] = node("b", 2, small);
  ASSERT_TRUE(b);
  ScriptedPeer peer(tls() ? &ca_ : nullptr, "p");
  ASSERT_EQ(peer.connect(b->transport().port(), 64 * 1024), "b");

  QueryRequest large = query_request(std::string(kLarge, 'q'));
  large.shard_id = 7;
  const std::size_t length = test::payload_length(Message(large));
  ASSERT_TRUE(peer.send(Message(large)));
  const auto refused = peer.receive();
  ASSERT_TRUE(refused && refused->get_if<QueryResponse>()) << "the connection closed";
  const auto& refusal = *refused->get_if<QueryResponse>();
  EXPECT_EQ(refusal.request_id, large.request_id);
  EXPECT_FALSE(refusal.success);
  EXPECT_EQ(refusal.error, past_limit_refusal("b", length, kLimit));

  // An answer to nothing this node asked, and a kind the node does not read, each past the
  // limit.
  QueryResponse stray;
  stray.request_id = 99;
  stray.success = true;
  stray.result = Bytes(kLarge, 1);
  ASSERT_TRUE(peer.send(Message(stray)));
  // The second comes in two pieces, the first cut within what tells its kind.
  const Bytes other = tcp::LengthDelimitedCodec(SIZE_MAX)
                          .encode(Message(BlockRequest{std::string(kLarge, 'r'), 1, 2}))
                          .value();
  constexpr std::ptrdiff_t kCut = tcp::kFrameHeaderBytes + 2;
  ASSERT_TRUE(peer.send_bytes(Bytes(other.begin(), other.begin() + kCut)));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(peer.send_bytes(Bytes(other.begin() + kCut, other.end())));
  const QueryRequest after = query_request("after");
  ASSERT_TRUE(peer.send(Message(after)));
  const auto answered = peer.receive();
  ASSERT_TRUE(answered && answered->get_if<QueryResponse>()) << "the connection closed";
  EXPECT_EQ(answered->get_if<QueryResponse>()->request_id, after.request_id);
  EXPECT_EQ(reply_text(*answered->get_if<QueryResponse>()), "b:after");
  EXPECT_EQ(b->transport().stats().dropped_messages, 2u);
  EXPECT_EQ(b->transport().stats().closed_for_frames, 0u);

  // The most a header can say, and a payload whose first byte is no kind of message.
  Bytes garbage(tcp::kFrameHeaderBytes + 64, 0xFF);
  ASSERT_TRUE(peer.send_bytes(garbage));
  EXPECT_FALSE(peer.receive()) << "the connection is still open after a frame of no message";
  EXPECT_EQ(b->transport().stats().closed_for_frames, 1u);
  EXPECT_EQ(b->transport().stats().closed_for_memory, 0u);
  EXPECT_EQ(b_statements->runs_of(large.query), 0);

  // A frame read past must still arrive whole within the read time-out of its first byte.
  TcpTransportConfig quick = small;
  quick.read_timeout = 1s;
  auto [c, c_statements] = node("c", 2, quick);
  ASSERT_TRUE(c);
  ScriptedPeer stalling(tls() ? &ca_ : nullptr, "q");
  ASSERT_EQ(stalling.connect(c->transport().port(), 64 * 1024), "c");
  ASSERT_TRUE(stalling.send_bytes(Bytes(other.begin(), other.begin() + 1000)));
  const auto start = Clock::now();
  EXPECT_FALSE(stalling.receive()) << "the connection is still open after its frame stalled";
  EXPECT_LE(Clock::now() - start, test::within(quick.read_timeout));
  EXPECT_EQ(c->transport().stats().closed_for_frames, 1u);
}

// A caller's time-out of any length, up to 2^64 - 1 ms (a caller's "no limit"), waits for its
// answer: its deadline at the node, and the one its peer keeps for a request that waits for a
// worker, stop at the clock's last instant instead of wrapping into the past. So do a request
// sent again past the peer's places, and the transport's own time-out settings at their longest.
TEST_P(AtMostOnce, TimeOutsOfAnyLengthWaitForTheAnswer) {
  constexpr std::uint64_t kTimeouts[] = {10'000'000'000'000,
                                         std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::uint64_t>::max()};
  constexpr auto kStatement = 200ms;
  constexpr int kEach = 2;
  constexpr int kCallers = kEach * std::size(kTimeouts);
  struct Shape {
    std::size_t peer_places;
    bool longest_settings;
    const char* why;
  };
  const Shape shapes[] = {
      {16, false, "at once, some waiting for a worker of the peer"},
      {1, false, "past the peer's one place, sent again"},
      {16, true, "with every time-out setting at its longest"},
  };
  int round = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.why);
    const std::string suffix = std::to_string(++round);
    TcpTransportConfig config;
    if (shape.longest_settings) {
      for (auto* setting : {&config.read_timeout, &config.handshake_timeout, &config.write_timeout,
                            &config.idle_timeout, &config.heartbeat_interval,
                            &config.heartbeat_timeout, &config.accepted_idle_timeout})
        *setting = std::chrono::milliseconds::max();
    }
    TcpTransportConfig peer = config;
    peer.max_requests_in_flight = shape.peer_places;
    auto [n, n_statements] = node("n" + suffix, 2, config);
    auto [p, p_statements] = node("p" + suffix, 2, peer);
    ASSERT_TRUE(n && p && link(*n, *p));
    const std::string statement = fmt::format("SLEEP {}", kStatement.count());
    std::vector<std::optional<Result<QueryResponse>>> replies(kCallers);
    std::atomic<int> done{0};
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          replies[i] = n->send_query(p->node_id(),
                                     query_request(statement, kTimeouts[i % std::size(kTimeouts)]));
          ++done;
        });
      }
      // One statement after the other at the most; a caller still waiting then is woken by the
      // node's shutdown.
      if (!eventually([&] { return done == kCallers; }, test::within(kCallers * kStatement))) {
        ADD_FAILURE() << "callers still waiting after their statements' time";
        n->shutdown();
      }
    }
    for (int i = 0; i < kCallers; ++i) {
      SCOPED_TRACE(kTimeouts[i % std::size(kTimeouts)]);
      ASSERT_TRUE(replies[i]) << "not answered";
      ASSERT_TRUE(*replies[i]) << replies[i]->error().message();
      EXPECT_EQ(reply_text(**replies[i]), p->node_id() + ":" + statement)
          << (*replies[i])->error.value_or("");
    }
    EXPECT_EQ(p_statements->runs_of(statement), kCallers);
  }
}

// A node leaves a connection that has been idle as shutdown leaves them all: it asks the peer to
// send no more there, answers a request that crosses that as not run, and closes once the peer
// says it has stopped. The idle time-out is short, so the first request may itself cross the
// node's word however slowly the test's thread sends it: then it is the one refused, else a
// request sent after the word is.
TEST_P(AtMostOnce, AnIdleCloseAnswersWhatCrossesItAsNotRun) {
  // The node waits for the peer's Pong however slowly the test's thread answers.
  TcpTransportConfig quick = patient();
  quick.accepted_idle_timeout = 50ms;
  auto [b, b_statements] = node("b", 2, quick);
  ASSERT_TRUE(b);
  ScriptedPeer peer(tls() ? &ca_ : nullptr, "p");
  ASSERT_EQ(peer.connect(b->transport().port(), 64 * 1024), "b");
  const QueryRequest before = query_request("before");
  ASSERT_TRUE(peer.send(Message(before)));
  std::optional<QueryResponse> before_answer;
  bool left = false;
  while (!left || !before_answer) {
    const auto said = peer.receive();
    ASSERT_TRUE(said) << "the node closed the idle connection without a word";
    if (const auto* ping = said->get_if<Ping>()) {
      ASSERT_EQ(ping->nonce, Internals::kLeaving);
      left = true;
      continue;
    }
    const auto* answer = said->get_if<QueryResponse>();
    ASSERT_TRUE(answer && answer->request_id == before.request_id);
    // Run, the answer comes before the word; refused, after it.
    ASSERT_NE(answer->success, left);
    before_answer = *answer;
  }
  std::string crossed = "before";
  if (before_answer->success) {
    crossed = "crossing";
    const QueryRequest crossing = query_request(crossed);
    ASSERT_TRUE(peer.send(Message(crossing)));
    const auto refused = peer.receive();
    ASSERT_TRUE(refused && refused->get_if<QueryResponse>());
    before_answer = *refused->get_if<QueryResponse>();
    EXPECT_EQ(before_answer->request_id, crossing.request_id);
  }
  EXPECT_EQ(before_answer->error, left_refusal("b"));
  ASSERT_TRUE(peer.send(Message(Pong{Internals::kLeaving})));
  EXPECT_FALSE(peer.receive()) << "the connection is still open after the peer stopped";
  EXPECT_EQ(b_statements->runs_of(crossed), 0);
  EXPECT_EQ(b->transport().stats().closed_idle, 1u);
}

// A request of the node's own that goes on a connection just as the node begins to close it as
// idle (the idle watch has found it quiet, and the connection is not marked yet) keeps the
// connection: its peer answers it well after the Pong that a leaving would have had, and the
// caller hears the answer, never that it may have run there; the connection is left once it is
// idle again.
TEST_P(AtMostOnce, AnIdleCloseNeverCutsARequestOfItsOwnNode) {
  TcpTransportConfig quick;
  quick.accepted_idle_timeout = 50ms;
  auto [a, a_statements] = node("a", 2);
  auto [b, b_statements] = node("b", 2, quick);
  ASSERT_TRUE(a && b && link(*a, *b));  // b's one connection to a is an accepted one
  // Sent by b as its first idle close begins; a runs it far longer than a Ping and its Pong take.
  const QueryRequest request = query_request("SLEEP 300");
  struct Sent {
    std::mutex mutex;
    std::shared_ptr<tcp::ReplyWaiter> waiter;  // guarded by mutex, as the rest
    std::string outcome;
  };
  auto sent = std::make_shared<Sent>();
  tcp::TcpTransport& transport = b->transport();
  Internals::on_idle_close_for_tests(
      transport, [sent, request, &transport](const std::shared_ptr<tcp::Connection>&) {
        std::lock_guard lock(sent->mutex);
        if (sent->waiter) return;
        sent->waiter = transport.expect_reply("a", request.request_id);
        auto written = transport.send_request(sent->waiter, Message(request));
        sent->outcome = written ? "sent" : written.error().message();
      });
  const std::shared_ptr<void> unhook(
      nullptr, [&transport](void*) { Internals::on_idle_close_for_tests(transport, nullptr); });
  std::shared_ptr<tcp::ReplyWaiter> waiter;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sent->mutex);
    waiter = sent->waiter;
    return waiter != nullptr;
  }));
  {
    std::lock_guard lock(sent->mutex);
    ASSERT_EQ(sent->outcome, "sent");
  }
  const auto reply = transport.wait_reply(waiter, test::kPatience);
  transport.forget_reply(waiter);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply_text(*reply), "a:SLEEP 300") << reply->error.value_or("");
  EXPECT_EQ(a_statements->runs_of("SLEEP 300"), 1);
  EXPECT_TRUE(eventually([&] { return b->transport().stats().closed_idle == 1; }))
      << "the connection is left once it is idle again";
}

// The leaving Ping of a peer that shuts down is the one of a peer that closes a connection as
// idle, so a sender hears "shutting down" only when a dial of the peer's address fails too: a peer
// it cannot dial, which leaves the one connection it had here, is not found, as it is once that
// connection has closed; a peer it dialled that leaves its one connection as idle is dialled again
// and answers. (ACallerOfAPeerThatShutsDownHearsSo hears the one that does shut down.)
TEST_P(AtMostOnce, OnlyAPeerThatShutsDownIsSaidToShutDown) {
  {
    SCOPED_TRACE("a peer this node cannot dial leaves its one connection");
    auto [b, b_statements] = node("b", 2);
    ASSERT_TRUE(b);
    ScriptedPeer peer(tls() ? &ca_ : nullptr, "p");
    ASSERT_EQ(peer.connect(b->transport().port(), 64 * 1024), "b");
    ASSERT_TRUE(peer.send(Message(Ping{Internals::kLeaving})));
    // The node answers once it has marked the connection as one its peer leaves.
    for (;;) {
      const auto message = peer.receive();
      ASSERT_TRUE(message);
      if (const auto* pong = message->get_if<Pong>(); pong && pong->nonce == Internals::kLeaving)
        break;
    }
    const auto reply = b->send_query("p", query_request("q"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "network error: peer not found: p");
  }
  {
    SCOPED_TRACE("a peer this node dialled leaves its one connection as idle");
    TcpTransportConfig quick;
    quick.accepted_idle_timeout = 50ms;
    auto [a, a_statements] = node("a", 2);
    auto [c, c_statements] = node("c", 2, quick);
    ASSERT_TRUE(a && c && link(*a, *c));
    ASSERT_TRUE(eventually([&] { return c->transport().stats().closed_idle == 1; }));
    const auto reply = a->send_query("c", query_request("q"));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply_text(*reply), "c:q");
  }
}

// A time-out of 0 has passed as its request is sent: its caller hears at once that it timed out
// and was not run, and nothing reaches the peer; a peer that reads a request of time-out 0 from
// another sender answers it as not run.
TEST_P(AtMostOnce, ATimeOutOfZeroIsNotRunAndSaysSo) {
  auto [a, a_statements] = node("a", 2);
  auto [b, b_statements] = node("b", 2);
  ASSERT_TRUE(a && b && link(*a, *b));
  const auto zero = a->send_query("b", query_request("zero", 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(),
            "network error: Query timeout after 0ms; not run: the request was not sent in time");

  ScriptedPeer peer(tls() ? &ca_ : nullptr, "p");
  ASSERT_EQ(peer.connect(b->transport().port(), 64 * 1024), "b");
  const QueryRequest by_hand = query_request("zero by hand", 0);
  ASSERT_TRUE(peer.send(Message(by_hand)));
  const auto answer = peer.receive();
  ASSERT_TRUE(answer && answer->get_if<QueryResponse>());
  EXPECT_EQ(answer->get_if<QueryResponse>()->request_id, by_hand.request_id);
  EXPECT_EQ(answer->get_if<QueryResponse>()->error,
            "the query was not run on b: its time-out of 0ms passed before it could start");

  // Read after "zero" would have been, on the same connection.
  const auto answered = a->send_query("b", query_request("answered"));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(b_statements->runs_of("zero"), 0);
  EXPECT_EQ(b_statements->runs_of("zero by hand"), 0);
  EXPECT_EQ(a->transport().stats().sent_again, 0u);
}

// A peer restarted at its address while the old process still drains (it runs a statement of
// this node's until the test ends) is dialled and answers at once, with a certificate of its
// own; the old process's connection no longer counts among the peer's.
TEST_P(AtMostOnce, APeerRestartedAtItsAddressIsReachedAtOnce) {
  TcpTransportConfig one;
  one.max_connections_per_peer = 1;
  TcpTransportConfig one_patient = patient();
  one_patient.max_connections_per_peer = 1;
  auto [a, a_statements] = node("a", 2, one);
  auto [b, b_statements] = node("b", 2, one_patient);
  ASSERT_TRUE(a && b && link(*a, *b));
  const std::uint16_t port = b->transport().port();
  std::jthread holder([&a] { (void)a->send_query("b", query_request("HOLD")); });
  std::jthread shutting;
  const LetGo let_go{*b_statements};  // before the threads are joined
  ASSERT_TRUE(eventually([&] { return b_statements->holding == 1; }));
  const auto pool = a->transport().connections().get_pool("b");
  ASSERT_NE(pool, nullptr);
  const auto old = pool->open_connections();
  ASSERT_EQ(old.size(), 1u);
  shutting = std::jthread([&b] { b->shutdown(); });
  ASSERT_TRUE(eventually([&] { return pool->get_connection() == nullptr; }));
  ASSERT_TRUE(eventually([&] { return test::port_free(port); }));
  TcpTransportConfig same_port = one;
  same_port.port = port;
  auto [again, again_statements] = node("b", 2, same_port);
  ASSERT_TRUE(again);
  const auto reply = a->send_query("b", query_request("q"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply_text(*reply), "b:q");
  EXPECT_EQ(again_statements->runs_of("q"), 1);
  EXPECT_EQ(b_statements->runs_of("q"), 0);
  EXPECT_FALSE(old.front()->closed()) << "the old process still drains";
}

INSTANTIATE_TEST_SUITE_P(BothModes, AtMostOnce,
                         ::testing::Values(SecurityMode::Strict, SecurityMode::Development),
                         [](const auto& info) {
                           return std::string(tcp::security_mode_name(info.param));
                         });

}  // namespace
}  // namespace quorvel::tensor_chain

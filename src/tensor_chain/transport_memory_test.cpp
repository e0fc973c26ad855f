// What one connection may hold of its node's memory budget, in both security modes: a peer that
// reads nothing holds its connection's share, and past that only room that leaves a share for the
// others; the answers past that fail alone, and so do its requests, while another peer's requests
// are all answered. An answer takes the room of its request, so only what other connections hold
// can refuse it. Memory settings that cannot work refuse to start the node, and the least budget
// that starts runs a short statement. A request refused for want of memory waits for room by asking
// its peer with a small frame, and goes again only once the peer says it has room, or for a peer
// that does not say, after a pause; a peer whose word does not hold gets few bodies. Waiting
// requests are served in the order they asked, and a node holds the room it said it had for a body
// until the body is due. A claim on room lasts only while its holder waits: a peer that asks and
// never sends keeps nothing from others for long, a caller that gives up withdraws, and a request
// the budget can never hold beside its frame buffers is refused at once.
// (Frames a node cannot hold, and answers it has no room to keep, beside others on one connection
// are tried in transport_once_test.cpp.)

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/text.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/node_fixture.hpp"
#include "tensor_chain/scripted_peer.hpp"
#include "tensor_chain/tcp/internal/connection.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using tcp::TcpError;
using tcp::TcpTransportConfig;
using tcp::internal::kRoomLapse;
using test::eventually;
using test::expect_length_past;
using test::query_request;
using test::reply_text;
using test::ScriptedPeer;

constexpr std::size_t kMiB = 1024 * 1024;

std::string grouped(std::size_t n) { return platform::text::grouped_digits(n); }

// Runs `then` as the scope ends, however it ends: what lets a caller waiting on a thread of the
// test go when an assertion ends the test early.
template <typename Then>
struct AtExit {
  Then then;
  ~AtExit() { then(); }
};
template <typename Then>
AtExit(Then) -> AtExit<Then>;

// The nonces of a question of room and its answers: a mark in the two top bits (asked, room now,
// none yet), a serial in the next 30 and the refused request's payload bytes in the low 32.
constexpr std::uint64_t kAsked = std::uint64_t{2} << 62;
constexpr std::uint64_t kFree = std::uint64_t{3} << 62;
constexpr std::uint64_t kFull = std::uint64_t{1} << 62;
constexpr std::uint64_t room_nonce(std::uint64_t mark, std::uint64_t serial, std::uint64_t bytes) {
  return mark | serial << 32 | bytes;
}

// What a node's transport answers to a request it has no memory for, naming its payload bytes.
std::string memory_refusal(const std::string& node, std::size_t bytes) {
  return fmt::format(
      "the query was not run on {}: its memory budget has no room for the query's {} bytes", node,
      bytes);
}

// A request whose payload is `payload` bytes on the wire: `word` and a statement padded to that.
QueryRequest request_of_payload(const std::string& word, std::size_t payload) {
  QueryRequest request = query_request(word);
  for (int tries = 0; tries < 8; ++tries) {
    const std::size_t now = test::payload_length(Message(request));
    if (now == payload) break;
    request.query.resize(request.query.size() + payload - now, 'p');
  }
  EXPECT_EQ(test::payload_length(Message(request)), payload);
  return request;
}

// How long a "SLOW" statement runs.
constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// What the statements of a test node do, by their first word: "BIG <n>" answers n bytes, "SIZE
// ..." answers the statement's length, "SLOW ..." does so after kSlowStatement (and, while the
// budget is being filled, once it is filled), "HOLD ..." once the test lets it go (let_go), and
// anything else answers "{node}:{statement}". Counts the runs of each kind of statement.
struct Statements {
  std::weak_ptr<ClusterOrchestrator> node;
  std::mutex mutex;
  std::map<std::string, int> runs;   // by first word, guarded by mutex
  std::atomic<bool> held{true};      // whether "HOLD" statements wait
  std::atomic<bool> filling{false};  // whether "SLOW" statements wait before they run

  int runs_of(const std::string& word) {
    std::lock_guard lock(mutex);
    return runs[word];
  }
  static void open(std::atomic<bool>& gate) {
    gate.store(false);
    gate.notify_all();
  }
  void let_go() { open(held); }

  platform::Result<Bytes, std::string> run(const std::string& id, const QueryRequest& request) {
    const std::string& query = request.query;
    const std::string word = query.substr(0, query.find(' '));
    {
      std::lock_guard lock(mutex);
      ++runs[word];
    }
    if (word == "HOLD") held.wait(true);
    if (word == "SLOW") {
      filling.wait(true);
      std::this_thread::sleep_for(kSlowStatement);
    }
    if (word == "BIG")
      return test::incompressible_bytes(std::stoull(query.substr(word.size() + 1)));
    const std::string answer = word == "SIZE" || word == "SLOW" ? std::to_string(query.size())
                                                                : fmt::format("{}:{}", id, query);
    return Bytes(answer.begin(), answer.end());
  }
};

using Reply = std::optional<Result<QueryResponse>>;

class MemoryShares : public test::NodesInEachMode<Statements> {
 protected:
  // The only connection `from` holds to `peer`, once it holds one.
  static std::shared_ptr<tcp::Connection> only_connection(ClusterOrchestrator& from,
                                                          const std::string& peer) {
    std::shared_ptr<tcp::ConnectionPool> pool;
    if (!eventually(
            [&] { return (pool = from.transport().connections().get_pool(peer)) != nullptr; }))
      return nullptr;
    const auto connections = pool->open_connections();
    return connections.size() == 1 ? connections.front() : nullptr;
  }

  // Asks `to` each statement of `statements` from a thread of its own, all at once; the replies,
  // once all have come.
  static std::vector<Reply> asking(ClusterOrchestrator& from, const std::string& to,
                                   const std::vector<std::string>& statements) {
    std::vector<Reply> replies(statements.size());
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      callers.emplace_back([&, i] {
        replies[i] = from.send_query(to, query_request(statements[i], kLongTimeoutMs));
      });
    }
    callers.clear();
    return replies;
  }

  // Starts a node with `config` in the test's mode, as node() does, and keeps nothing of it: what
  // the start comes to.
  platform::Result<void, TcpError> start(TcpTransportConfig config) {
    config.security_mode = GetParam();
    if (tls()) config.tls = ca_.config_for(ca_.issue(config.node_id));
    std::shared_ptr<platform::AsyncRuntime> runtime(
        platform::AsyncRuntime::create(1).value().release());
    auto started = ClusterOrchestrator::start({config, 0}, nullptr, runtime);
    if (!started) return platform::fail(started.error());
    (*started)->shutdown();
    return {};
  }

  // The least memory_budget a node starts with, as the refusal of a budget of 0 names it.
  std::optional<std::size_t> least_budget() {
    TcpTransportConfig none;
    none.node_id = "s";
    none.memory_budget = 0;
    const auto refused = start(none);
    EXPECT_FALSE(refused);
    if (refused) return std::nullopt;
    const std::string text = refused.error().message();
    const std::string use = "; use at least ";
    const std::size_t at = text.rfind(use);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return std::nullopt;
    std::string digits = text.substr(at + use.size());
    std::erase(digits, ',');
    const auto least = platform::text::parse_u64(digits);
    EXPECT_TRUE(least) << text;
    if (!least) return std::nullopt;
    return *least;
  }

  // Long enough that no caller's time-out decides anything, however slow the machine.
  static constexpr std::uint64_t kLongTimeoutMs = 300'000;
};

// The bytes of a short statement's query, and of its answer, which the least budget runs.
constexpr std::size_t kShortStatement = 512;

// A peer asks for five answers of 12 MiB and reads none of them. Its connection holds them up to
// its share of the budget (a quarter, by default) and, past that, only while the budget keeps a
// share free for the others: the answers past that fail alone, each with its query's failure saying
// so. Another node's 12 MiB request and four statements beside it are all answered meanwhile, on a
// connection nothing closes, while the same request from the peer that reads nothing is answered as
// not run for want of memory unless the budget still leaves a share free beside it. When that peer
// reads at last, it finds every one of its requests answered, in full or with the failure.
TEST_P(MemoryShares, APeerThatReadsNothingLeavesTheOthersTheirShare) {
  constexpr int kBig = 5;
  constexpr std::size_t kAnswer = 12 * kMiB;
  TcpTransportConfig config;
  config.memory_budget = 64 * kMiB;
  config.write_timeout = test::kPatience;  // the peer that reads late is not closed for it
  const std::size_t share = config.memory_budget / 4;
  auto [p, p_statements] = node("p", kBig + 6, config);
  auto [n, n_statements] = node("n", 2);
  ASSERT_TRUE(p && n && link(*n, *p));
  const auto n_connection = only_connection(*n, "p");
  ASSERT_NE(n_connection, nullptr);

  ScriptedPeer silent(tls() ? &ca_ : nullptr, "silent");
  ASSERT_EQ(silent.connect(p->transport().port(), 64 * 1024), "p");
  std::vector<QueryRequest> asked;
  for (int i = 0; i < kBig; ++i) {
    asked.push_back(query_request(fmt::format("BIG {}", kAnswer)));
    ASSERT_TRUE(silent.send(Message(asked.back())));
  }
  const auto silent_connection = only_connection(*p, "silent");
  ASSERT_NE(silent_connection, nullptr);
  // Every answer has been written, kept, or failed in its stead.
  ASSERT_TRUE(eventually([&] {
    return p_statements->runs_of("BIG") == kBig && silent_connection->unfinished() == 0;
  }));
  const auto held = p->transport().stats();
  // What the kernel holds is outside the budget; TLS records and the frame buffers of the
  // connections add a little.
  EXPECT_LE(held.budget_bytes, config.memory_budget - share + 256 * 1024)
      << held.unsent_bytes << " bytes unsent";

  const std::string large = "SIZE " + std::string(kAnswer, 'q');
  std::vector<std::string> statements = {large};
  for (int i = 0; i < 4; ++i) statements.push_back(fmt::format("neighbour {}", i));
  const auto replies = asking(*n, "p", statements);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]) << "not answered";
    ASSERT_TRUE(*replies[i]) << replies[i]->error().message();
    EXPECT_EQ(reply_text(**replies[i]),
              i == 0 ? std::to_string(large.size()) : "p:" + statements[i])
        << (*replies[i])->error.value_or("");
  }
  EXPECT_FALSE(n_connection->closed());

  // The peer that reads nothing asks as much, then reads all it was sent. Whether the node has
  // room for its request depends on how much of the answers the kernel took meanwhile, which
  // the rule of borrowing decides from what the budget holds now.
  const QueryRequest same = query_request(large);
  const std::size_t used = p->transport().stats().budget_bytes;
  const std::size_t asking_for = test::payload_length(Message(same));
  const std::size_t borrow_limit = config.memory_budget - share;
  // What the frame buffers and TLS records hold beside the answers leaves a margin either way.
  constexpr std::size_t kMargin = 256 * 1024;
  const bool room = used + asking_for + kMargin <= borrow_limit;
  const bool no_room = used + asking_for > borrow_limit + kMargin;
  ASSERT_TRUE(silent.send(Message(same)));
  std::map<std::uint64_t, QueryResponse> answers;
  while (answers.size() < asked.size() + 1) {
    auto message = silent.receive();
    ASSERT_TRUE(message) << "the node closed the connection";
    if (const auto* response = message->get_if<QueryResponse>())
      answers.emplace(response->request_id, *response);
  }
  int whole = 0;
  for (const QueryRequest& request : asked) {
    const QueryResponse& answer = answers.at(request.request_id);
    if (answer.success) {
      ++whole;
      EXPECT_TRUE(answer.result == test::incompressible_bytes(kAnswer))
          << answer.result.size() << " bytes";
    } else {
      expect_length_past(answer.error.value_or(""), "the query failed on p: its answer of ",
                         fmt::format(" bytes found no room in p's memory budget (connection_memory "
                                     "{}, memory_budget {})",
                                     grouped(share), grouped(config.memory_budget)),
                         kAnswer);
    }
  }
  EXPECT_GE(whole, 1);
  EXPECT_LT(whole, kBig);
  const QueryResponse& same_answer = answers.at(same.request_id);
  if (no_room) {
    EXPECT_EQ(same_answer.error,
              fmt::format("the query was not run on p: its memory budget has no room for the "
                          "query's {} bytes",
                          asking_for))
        << used << " bytes of the budget held";
    EXPECT_EQ(p_statements->runs_of("SIZE"), 1);
  } else if (room) {
    EXPECT_TRUE(same_answer.success) << same_answer.error.value_or("");
    EXPECT_EQ(p_statements->runs_of("SIZE"), 2);
  }
  for (auto* transport : {&p->transport(), &n->transport()}) {
    EXPECT_EQ(transport->stats().closed_for_memory, 0u);
    EXPECT_EQ(transport->stats().closed_for_writes, 0u);
  }
}

// An answer takes the room its request held: on a node that holds nothing else, a request it read
// is answered whenever its answer fits within the budget, however far past the connection's share
// the request took it, and what both held is given back once the answer has gone.
TEST_P(MemoryShares, AnAnswerTakesItsRequestsRoom) {
  struct Case {
    std::size_t budget;
    std::size_t request;  // the statement's bytes
    std::size_t answer;
    const char* why;
  };
  const Case cases[] = {
      {16 * kMiB, 6 * kMiB, 7 * kMiB, "an answer a little larger than a request past the share"},
      {16 * kMiB, 13 * kMiB, 100'000, "a small answer to a request of most of the budget"},
      {32 * kMiB, 9 * kMiB, 16'000'000, "an answer of half the budget to a request past the share"},
  };
  int at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string suffix = std::to_string(++at);
    TcpTransportConfig config;
    config.memory_budget = c.budget;
    auto [p, p_statements] = node("p" + suffix, 2, config);
    auto [n, n_statements] = node("n" + suffix, 2);
    ASSERT_TRUE(p && n && link(*n, *p));
    std::string statement = fmt::format("BIG {} ", c.answer);
    statement.resize(c.request, 'r');
    const auto reply = n->send_query(p->node_id(), query_request(statement, kLongTimeoutMs));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->success) << reply->error.value_or("");
    EXPECT_TRUE(reply->result == test::incompressible_bytes(c.answer))
        << reply->result.size() << " bytes";
    EXPECT_EQ(p_statements->runs_of("BIG"), 1);
    EXPECT_EQ(n->transport().stats().sent_again, 0u);
    EXPECT_TRUE(eventually([&] {
      const auto now = p->transport().stats();
      return now.budget_bytes == now.frame_buffer_bytes;
    })) << p->transport().stats().budget_bytes
        << " bytes in the budget";
  }
}

// Settings that cannot work refuse to start the node, naming the setting, its bound and why;
// those at the bounds start. The budget must hold a connection's frame buffer (its first 16 KiB,
// held whatever it reads) and the smallest request beside it, and a connection's share is a part
// of the budget, more than nothing. Peers take node ids of 1 to 256 bytes; a frame must hold the
// longest answer the transport writes itself (a failure naming the node, its numbers at their
// largest), or such an answer would vanish and its caller wait out its time-out; a connection
// needs a place; a time-out of 0 fails all it bounds or spins its watch; an enabled rate limit
// must let messages through.
TEST_P(MemoryShares, SettingsThatCannotWorkAreRefusedAtStart) {
  using std::chrono::milliseconds;
  const std::size_t frame_buffer = tcp::internal::FrameBuffer::kMinRoom;
  const auto least_found = least_budget();
  ASSERT_TRUE(least_found);
  const std::size_t least = *least_found;
  const auto budget_refusal = [&](std::size_t budget) {
    return fmt::format(
        "invalid configuration: memory_budget ({}) is less than {} bytes, a connection's frame "
        "buffer ({}) and a short statement beside it (a query of {} bytes, or its answer of as "
        "many): it would run no such statement; use at least {}",
        grouped(budget), grouped(least), grouped(frame_buffer), kShortStatement, grouped(least));
  };
  const auto use = [](std::size_t budget) {
    return fmt::format(
        "so one peer could hold all of the budget and leave the others none; use from 1 to "
        "memory_budget ({}), or leave it unset for a quarter of memory_budget",
        grouped(budget));
  };
  const auto share_past = [&](std::size_t budget, std::size_t share) {
    return fmt::format(
        "invalid configuration: connection_memory ({}) is more than memory_budget ({}): no "
        "connection would ever reach its share, {}",
        grouped(share), grouped(budget), use(budget));
  };
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  QueryResponse longest;
  longest.request_id = longest.shard_id = longest.execution_time_us = kMost;
  longest.error = fmt::format(
      "the query failed on s: its answer of {0} bytes found no room in s's memory budget "
      "(connection_memory {0}, memory_budget {0})",
      grouped(kMost));
  const std::size_t own_frame = test::payload_length(Message(longest));
  const auto ids = [](const std::string& outcome) {
    return "invalid configuration: node_id " + outcome +
           ", so no connection could be made; use from 1 to 256 bytes";
  };
  const auto timing = [](const char* name, long ms, const char* outcome) {
    return fmt::format("invalid configuration: {} is {}ms: {}; use at least 1ms", name, ms,
                       outcome);
  };
  const std::string disable = "or disable the rate limit";
  using Set = std::function<void(TcpTransportConfig&)>;
  const auto budget = [](std::size_t bytes, std::optional<std::size_t> share = std::nullopt) {
    return Set([=](TcpTransportConfig& c) {
      c.memory_budget = bytes;
      c.connection_memory = share;
    });
  };
  const std::size_t kDefault = TcpTransportConfig{}.memory_budget;
  struct Case {
    Set set;
    std::string refusal;  // empty: it starts
    const char* why;
  };
  const Case cases[] = {
      {budget(0), budget_refusal(0), "no budget"},
      {budget(1), budget_refusal(1), "a budget of one byte"},
      {budget(least - 1), budget_refusal(least - 1), "a byte short of a short statement"},
      {budget(least), "", "room for a short statement"},
      {budget(0, 0), budget_refusal(0), "no budget and no share: the budget is named first"},
      {budget(kDefault, 0),
       "invalid configuration: connection_memory is 0: every connection would be past its share at "
       "once and keep no share free for the others, " +
           use(kDefault),
       "a share of nothing"},
      {budget(64 * kMiB, 128 * kMiB), share_past(64 * kMiB, 128 * kMiB),
       "a share of twice the budget"},
      {budget(64 * kMiB, 64 * kMiB + 1), share_past(64 * kMiB, 64 * kMiB + 1),
       "a share a byte past the budget"},
      {budget(64 * kMiB, 64 * kMiB), "", "a share of the whole budget"},
      {budget(64 * kMiB, 1), "", "a share of one byte"},
      {[](TcpTransportConfig& c) { c.node_id.clear(); },
       ids("is empty: peers refuse a handshake that names no node"), "no node id"},
      {[](TcpTransportConfig& c) { c.node_id = std::string(257, 'i'); },
       ids("(257 bytes) is longer than 256 bytes: peers refuse a handshake that names a longer "
           "one"),
       "a node id a byte too long"},
      {[](TcpTransportConfig& c) { c.node_id = std::string(256, 'i'); }, "", "the longest node id"},
      {[&](TcpTransportConfig& c) { c.max_frame_length = own_frame - 1; },
       fmt::format("invalid configuration: max_frame_length ({0}) is less than {1} bytes, the "
                   "longest answer the transport writes itself (a query's refusal or failure "
                   "naming s): such an answer could not be sent, and its caller would hear nothing "
                   "until its time-out; use at least {1}",
                   grouped(own_frame - 1), grouped(own_frame)),
       "a frame a byte short of the node's own longest answer"},
      {[&](TcpTransportConfig& c) { c.max_frame_length = own_frame; }, "",
       "a frame that holds the node's own longest answer"},
      {[](TcpTransportConfig& c) { c.max_connections = 0; },
       "invalid configuration: max_connections is 0: no connection, accepted or dialled, would "
       "find a place; use at least 1",
       "no place for a connection"},
      {[](TcpTransportConfig& c) { c.max_connections_per_peer = 0; },
       "invalid configuration: max_connections_per_peer is 0: a peer's pool would hold no "
       "connection; use at least 1",
       "no place for a peer's connection"},
      {[](TcpTransportConfig& c) { c.max_connections = c.max_connections_per_peer = 1; }, "",
       "one place"},
      {[](TcpTransportConfig& c) { c.read_timeout = milliseconds(0); },
       timing("read_timeout", 0,
              "a frame that does not arrive whole in one read would close its connection"),
       "no time to read a frame"},
      {[](TcpTransportConfig& c) { c.read_timeout = milliseconds(-1); },
       timing("read_timeout", -1,
              "a frame that does not arrive whole in one read would close its connection"),
       "a time-out before its start"},
      {[](TcpTransportConfig& c) { c.handshake_timeout = milliseconds(0); },
       timing("handshake_timeout", 0, "every dial and every accepted handshake would fail at once"),
       "no time for a handshake"},
      {[](TcpTransportConfig& c) { c.write_timeout = milliseconds(0); },
       timing("write_timeout", 0,
              "a connection that holds a byte unsent would be closed at once as too slow"),
       "no time to drain"},
      {[](TcpTransportConfig& c) { c.heartbeat_interval = milliseconds(0); },
       timing("heartbeat_interval", 0,
              "a dialled peer without a connection would be dialled again in a busy loop"),
       "heartbeats without pause"},
      {[](TcpTransportConfig& c) { c.heartbeat_timeout = milliseconds(0); },
       timing("heartbeat_timeout", 0,
              "a kept connection would be closed as dead at its first heartbeat, and a connection "
              "left would close without waiting for its answers"),
       "no time to answer a heartbeat"},
      {[](TcpTransportConfig& c) { c.idle_timeout = milliseconds(0); },
       timing("idle_timeout", 0,
              "the idle watch of a dialled connection would spin while anything is in flight on "
              "it"),
       "no idle time for a dialled connection"},
      {[](TcpTransportConfig& c) { c.accepted_idle_timeout = milliseconds(0); },
       timing("accepted_idle_timeout", 0,
              "the idle watch of an accepted connection would spin while anything is in flight on "
              "it"),
       "no idle time for an accepted connection"},
      {[](TcpTransportConfig& c) {
         c.read_timeout = c.handshake_timeout = c.write_timeout = c.heartbeat_interval =
             c.heartbeat_timeout = c.idle_timeout = c.accepted_idle_timeout = milliseconds(1);
       },
       "", "every time-out of a millisecond"},
      {[](TcpTransportConfig& c) {
         c.rate_limit = {.enabled = true, .refill_rate = 1000, .capacity = 0};
       },
       "invalid configuration: rate_limit.capacity is 0: with the rate limit enabled, every "
       "message "
       "would be refused; use at least 1, " +
           disable,
       "a rate limit that holds no token"},
      {[](TcpTransportConfig& c) {
         c.rate_limit = {.enabled = true, .refill_rate = 0, .capacity = 3};
       },
       "invalid configuration: rate_limit.refill_rate (0) is not more than 0: with the rate limit "
       "enabled, each peer's first 3 messages would be its last; use more than 0 tokens per "
       "second, " +
           disable,
       "a rate limit that never refills"},
      {[](TcpTransportConfig& c) {
         c.rate_limit = {.enabled = true, .refill_rate = 0.001, .capacity = 1};
       },
       "", "the slowest rate limit"},
      {[](TcpTransportConfig& c) {
         c.rate_limit = {.enabled = false, .refill_rate = 0, .capacity = 0};
       },
       "", "a rate limit disabled, whatever its settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TcpTransportConfig config;
    config.node_id = "s";
    c.set(config);
    const auto started = start(config);
    if (c.refusal.empty()) {
      EXPECT_TRUE(started) << started.error().message();
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().kind(), TcpError::Kind::InvalidConfig);
      EXPECT_EQ(started.error().message(), c.refusal);
    }
  }
}

// A request refused for want of memory waits for room by asking its peer, with a small frame,
// whether it has room now, and goes again only once the peer says so. A peer that reads nothing
// holds most of p's budget: a caller whose time-out passes meanwhile hears that its request was
// not run, its body sent once; another's request goes again once that peer reads at last, once,
// into the room p says it has and holds for it, and runs once.
TEST_P(MemoryShares, ARequestWaitingForRoomGoesAgainOnlyOnceThereIsRoom) {
  constexpr std::size_t kHeld = 14 * kMiB;
  // Long enough that the first caller is refused and asks before it gives up, however long a busy
  // machine keeps its threads waiting, or a slow socket holds up the writes of its 9 MiB.
  constexpr std::uint64_t kShortTimeoutMs = test::within(test::kLiveRoom).count();
  // Enough questions that the pauses between them have reached their longest.
  constexpr std::uint64_t kQuestions = 16;
  TcpTransportConfig config;
  config.memory_budget = 16 * kMiB;
  config.write_timeout = test::kPatience;  // the peer that reads late is not closed for it
  auto [p, p_statements] = node("p", 4, config);
  auto [n, n_statements] = node("n", 2);
  ASSERT_TRUE(p && n && link(*n, *p));
  ScriptedPeer silent(tls() ? &ca_ : nullptr, "silent");
  ASSERT_EQ(silent.connect(p->transport().port(), 64 * 1024), "p");
  ASSERT_TRUE(silent.send(Message(query_request(fmt::format("BIG {}", kHeld)))));
  const auto silent_connection = only_connection(*p, "silent");
  ASSERT_NE(silent_connection, nullptr);
  ASSERT_TRUE(eventually(
      [&] { return p_statements->runs_of("BIG") == 1 && silent_connection->unfinished() == 0; }));
  std::string statement = "SIZE ";
  statement.resize(9 * kMiB, 'w');
  const std::size_t asking_for = test::payload_length(Message(query_request(statement)));
  // What the kernel took of the answer is outside the budget; the rest leaves no room.
  ASSERT_GT(p->transport().stats().budget_bytes + asking_for, config.memory_budget)
      << p->transport().stats().budget_bytes << " bytes of the budget held";

  const auto sent_again = [&] { return n->transport().stats().sent_again; };
  const auto asked = [&] { return n->transport().stats().room_asked; };
  {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = n->send_query("p", query_request(statement, kShortTimeoutMs));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), fmt::format("network error: Query timeout after {}ms{}",
                                                   kShortTimeoutMs, tcp::kNotSentInTime));
    EXPECT_LE(took, test::within(std::chrono::milliseconds(kShortTimeoutMs)));
    EXPECT_EQ(sent_again(), 1u) << "its one refusal";
    EXPECT_GT(asked(), 0u);
  }
  const auto asked_before = asked();
  std::optional<Result<QueryResponse>> reply;
  {
    bool room_made = false;
    std::jthread caller(
        [&] { reply = n->send_query("p", query_request(statement, kLongTimeoutMs)); });
    // Should the test end early, the node goes, and the caller hears so.
    const AtExit unblock{[&] {
      if (!room_made) p->shutdown();
    }};
    ASSERT_TRUE(eventually([&] { return asked() >= asked_before + kQuestions; }));
    EXPECT_EQ(sent_again(), 2u) << "its one refusal, and the first caller's";
    EXPECT_EQ(p_statements->runs_of("SIZE"), 0);
    // The peer reads its answer at last.
    const auto answer = silent.receive();
    ASSERT_TRUE(answer && answer->get_if<QueryResponse>()) << "the node closed the connection";
    EXPECT_EQ(answer->get_if<QueryResponse>()->result.size(), kHeld);
    room_made = true;
  }
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().message();
  EXPECT_EQ(reply_text(**reply), std::to_string(statement.size())) << (*reply)->error.value_or("");
  EXPECT_EQ(p_statements->runs_of("SIZE"), 1);
  // Its body went again once, when there was room, which p held for it.
  EXPECT_EQ(sent_again(), 2u);
  for (auto* transport : {&p->transport(), &n->transport()}) {
    EXPECT_EQ(transport->stats().closed_for_memory, 0u);
    EXPECT_EQ(transport->stats().closed_for_writes, 0u);
  }
}

// The question of room on the wire, as a peer written by hand sees it: a Ping whose nonce carries
// the mark 0b10 in its two top bits, a serial (from 0 on each connection) in the next 30 and the
// refused request's payload bytes in the low 32; the answer, a Pong of the same serial and bytes
// marked 0b11 (room now) or 0b01 (none yet). A peer that answers the question with the question
// itself, as any Ping (an older one), or not at all within a heartbeat time-out, says nothing of
// its room: the request goes again after a pause. A node asked answers by its room, and a Ping of
// any other nonce with that nonce.
TEST_P(MemoryShares, AQuestionOfRoomOnTheWire) {
  const auto nonce = room_nonce;
  // The hand-written peer answers each question well within this, even on a busy machine.
  TcpTransportConfig quick;
  quick.heartbeat_timeout = test::kLiveRoom;
  auto [n, n_statements] = node("n", 2, quick);
  ASSERT_TRUE(n);
  enum class Peer : std::uint8_t { Older, Newer, Mute };
  for (const Peer kind : {Peer::Older, Peer::Newer, Peer::Mute}) {
    const std::string id = kind == Peer::Older ? "older" : kind == Peer::Newer ? "newer" : "mute";
    SCOPED_TRACE(id);
    ScriptedPeer peer(tls() ? &ca_ : nullptr, id);
    ASSERT_EQ(peer.connect(n->transport().port(), 64 * 1024), "n");
    ASSERT_TRUE(eventually([&] { return n->transport().connections().get_pool(id) != nullptr; }));
    const auto before = n->transport().stats();
    const QueryRequest request = query_request("WAITS FOR ROOM");
    std::optional<Result<QueryResponse>> reply;
    {
      bool answered = false;
      std::jthread caller([&] { reply = n->send_query(id, request); });
      const AtExit unblock{[&] {
        if (!answered) n->shutdown();
      }};
      auto asked = peer.receive();
      ASSERT_TRUE(asked && asked->get_if<QueryRequest>());
      const std::uint64_t bytes = test::payload_length(*asked);
      QueryResponse refusal;
      refusal.request_id = request.request_id;
      refusal.error = memory_refusal(id, bytes);
      ASSERT_TRUE(peer.send(Message(refusal)));
      auto question = peer.receive();
      ASSERT_TRUE(question && question->get_if<Ping>());
      EXPECT_EQ(question->get_if<Ping>()->nonce, nonce(kAsked, 0, bytes));
      const auto asked_at = std::chrono::steady_clock::now();
      if (kind == Peer::Older) {
        ASSERT_TRUE(peer.send(Message(Pong{question->get_if<Ping>()->nonce})));
      } else if (kind == Peer::Newer) {
        ASSERT_TRUE(peer.send(Message(Pong{nonce(kFull, 0, bytes)})));
        question = peer.receive();
        ASSERT_TRUE(question && question->get_if<Ping>());
        EXPECT_EQ(question->get_if<Ping>()->nonce, nonce(kAsked, 1, bytes));
        ASSERT_TRUE(peer.send(Message(Pong{nonce(kFree, 1, bytes)})));
      }
      auto again = peer.receive();
      ASSERT_TRUE(again && again->get_if<QueryRequest>());
      EXPECT_EQ(again->get_if<QueryRequest>()->request_id, request.request_id);
      if (kind == Peer::Mute) {
        EXPECT_LE(std::chrono::steady_clock::now() - asked_at,
                  test::within(quick.heartbeat_timeout));
      }
      QueryResponse done;
      done.request_id = request.request_id;
      done.success = true;
      done.result = Bytes{'o', 'k'};
      ASSERT_TRUE(peer.send(Message(done)));
      answered = true;
    }
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error().message();
    EXPECT_EQ(reply_text(**reply), "ok");
    const auto after = n->transport().stats();
    EXPECT_EQ(after.sent_again - before.sent_again, 1u);
    EXPECT_EQ(after.room_asked - before.room_asked, kind == Peer::Newer ? 2u : 1u);
  }

  // Asked, a node answers by its room; a heartbeat's Ping is answered with its own nonce.
  TcpTransportConfig small;
  small.memory_budget = 16 * kMiB;
  auto [p, p_statements] = node("p", 2, small);
  ASSERT_TRUE(p);
  ScriptedPeer asker(tls() ? &ca_ : nullptr, "asker");
  ASSERT_EQ(asker.connect(p->transport().port(), 64 * 1024), "p");
  struct Asked {
    std::uint64_t ping;
    std::uint64_t pong;
    const char* why;
  };
  const Asked cases[] = {
      {nonce(kAsked, 7, 8 * kMiB), nonce(kFree, 7, 8 * kMiB), "room for half the budget"},
      {nonce(kAsked, (1u << 30) - 1, 17 * kMiB), nonce(kFull, (1u << 30) - 1, 17 * kMiB),
       "no room for more than the budget"},
      {5, 5, "a heartbeat"},
  };
  for (const Asked& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(asker.send(Message(Ping{c.ping})));
    const auto pong = asker.receive();
    ASSERT_TRUE(pong && pong->get_if<Pong>());
    EXPECT_EQ(pong->get_if<Pong>()->nonce, c.pong);
  }
}

// A large request waiting for room is served in turn among smaller ones. 24 callers of b keep p's
// budget of 16 MiB busy, each sending one request of 1 MiB after another, each running 200 ms, so
// that room frees a little at a time and is taken again at once; the first of them run only once
// the budget is full, however slowly the machine sends them. A request of 9 MiB from a, refused
// for want of memory, has room set aside for it as the budget frees, ahead of the smaller requests
// that asked after it, and runs once, well within its time-out; every small request runs as well.
TEST_P(MemoryShares, ALargeRequestWaitingForRoomIsServedInTurn) {
  constexpr int kBusy = 24;
  // Twice what the request waits for in its turn, every request before it running once, one
  // after another: a request that starves among the smaller ones never gets its turn in this.
  constexpr std::uint64_t kWaitMs = 2 * kBusy * kSlowStatement.count();
  // a's 9 MiB, and its heartbeats, are read beside b's callers within the default time-outs: a
  // reader of a peer that never runs dry lets the others have their turns.
  TcpTransportConfig config;
  config.memory_budget = 16 * kMiB;
  auto [p, p_statements] = node("p", 16, config);
  auto [a, a_statements] = node("a", 2);
  auto [b, b_statements] = node("b", 2);
  ASSERT_TRUE(p && a && b && link(*a, *p) && link(*b, *p));
  std::string busy = "SLOW ";
  busy.resize(kMiB, 'b');
  std::string large = "SIZE ";
  large.resize(9 * kMiB, 'a');
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  p_statements->filling.store(true);
  {
    std::vector<std::jthread> callers;
    const AtExit stop{[&] {
      done.store(true);
      Statements::open(p_statements->filling);
    }};
    for (int i = 0; i < kBusy; ++i) {
      callers.emplace_back([&] {
        while (!done.load()) {
          const auto reply = b->send_query("p", query_request(busy, kLongTimeoutMs));
          if (!reply || !reply->success) failed.fetch_add(1);
        }
      });
    }
    // The budget is full: b's requests are refused for want of memory, and wait for room.
    ASSERT_TRUE(eventually([&] { return b->transport().stats().sent_again > 0; }));
    Statements::open(p_statements->filling);
    const auto reply = a->send_query("p", query_request(large, kWaitMs));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply_text(*reply), std::to_string(large.size())) << reply->error.value_or("");
    EXPECT_EQ(p_statements->runs_of("SIZE"), 1);
  }
  EXPECT_EQ(failed.load(), 0);
  for (auto* transport : {&p->transport(), &a->transport(), &b->transport()}) {
    EXPECT_EQ(transport->stats().closed_for_memory, 0u);
    EXPECT_EQ(transport->stats().closed_for_writes, 0u);
  }
}

// A peer that says it has room and then refuses the body is sent it again only after a pause,
// doubled at each such refusal: in a wait of 3 s it gets a handful of bodies, not one each round
// trip. Its caller hears its time-out.
TEST_P(MemoryShares, APeerThatSaysItHasRoomAndRefusesGetsFewBodies) {
  // At most so many bodies in the wait: the first, and one after each pause, the pauses doubling.
  constexpr int kMostBodies = 8;
  constexpr std::uint64_t kWaitMs = 3000;
  auto [n, n_statements] = node("n", 2);
  ASSERT_TRUE(n);
  ScriptedPeer liar(tls() ? &ca_ : nullptr, "liar");
  ASSERT_EQ(liar.connect(n->transport().port(), 64 * 1024), "n");
  ASSERT_TRUE(eventually([&] { return n->transport().connections().get_pool("liar") != nullptr; }));
  std::string statement = "SIZE ";
  statement.resize(kMiB, 'l');
  std::optional<Result<QueryResponse>> reply;
  int bodies = 0;
  {
    // The caller shuts n down once its wait is over, which tells the peer it is done.
    std::jthread caller([&] {
      reply = n->send_query("liar", query_request(statement, kWaitMs));
      n->shutdown();
    });
    for (;;) {
      auto message = liar.receive();
      ASSERT_TRUE(message) << "the node closed the connection";
      if (const auto* body = message->get_if<QueryRequest>()) {
        ++bodies;
        QueryResponse refusal;
        refusal.request_id = body->request_id;
        refusal.error = memory_refusal("liar", test::payload_length(*message));
        ASSERT_TRUE(liar.send(Message(refusal)));
      } else if (const auto* ping = message->get_if<Ping>()) {
        if (ping->nonce == 0) break;  // n leaves
        // Room, whatever it asks.
        ASSERT_EQ(ping->nonce & kFree, kAsked);
        ASSERT_TRUE(liar.send(Message(Pong{ping->nonce | kFree})));
      }
    }
  }
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  // Its last body may still have been on the wire then, or waiting to go.
  EXPECT_TRUE(reply->error().message().starts_with(
      fmt::format("network error: Query timeout after {}ms", kWaitMs)))
      << reply->error().message();
  EXPECT_GE(bodies, 3) << "refused after room at least twice";
  EXPECT_LE(bodies, kMostBodies);
}

// A node that says it has room for a request holds to it: the question of room and the reading of
// the body judge the same bytes, the frame's head included. At the margin, a connection past its
// share (a request of more than its share runs there) asks for the largest request the budget can
// take beside what it holds, leaving a share free: that one has room and runs, and one a byte
// larger, up to a frame head's bytes larger, has none yet, rather than room and then a refusal.
TEST_P(MemoryShares, ANodeThatSaysItHasRoomRunsTheRequest) {
  TcpTransportConfig config;
  config.memory_budget = 16 * kMiB;
  config.connection_memory = kMiB;
  auto [p, p_statements] = node("p", 2, config);
  ASSERT_TRUE(p);
  const AtExit release{[&] { p_statements->let_go(); }};
  ScriptedPeer asker(tls() ? &ca_ : nullptr, "asker");
  ASSERT_EQ(asker.connect(p->transport().port(), 64 * 1024), "p");
  std::string hold = "HOLD ";
  hold.resize(*config.connection_memory + 1, 'h');
  ASSERT_TRUE(asker.send(Message(query_request(hold))));
  ASSERT_TRUE(eventually([&] { return p_statements->runs_of("HOLD") == 1; }));
  // A heartbeat's Ping and its Pong: the connection's reading is where it stays between frames.
  std::uint64_t heartbeat = 0;
  const auto settled = [&] {
    if (!asker.send(Message(Ping{++heartbeat}))) return false;
    const auto pong = asker.receive();
    return pong && pong->get_if<Pong>() && pong->get_if<Pong>()->nonce == heartbeat;
  };
  ASSERT_TRUE(settled());
  const std::size_t used = p->transport().stats().budget_bytes;
  const std::size_t fits =
      config.memory_budget - *config.connection_memory - used - tcp::kFrameHeaderBytes;
  std::uint64_t serial = 0;
  for (std::size_t past = 0; past <= tcp::kFrameHeaderBytes; ++past) {
    SCOPED_TRACE(fmt::format("{} bytes past the largest that fits", past));
    ASSERT_TRUE(settled());
    ASSERT_EQ(p->transport().stats().budget_bytes, used);
    const std::size_t payload = fits + past;
    ++serial;
    ASSERT_TRUE(asker.send(Message(Ping{room_nonce(kAsked, serial, payload)})));
    const auto pong = asker.receive();
    ASSERT_TRUE(pong && pong->get_if<Pong>());
    const std::uint64_t answer = pong->get_if<Pong>()->nonce;
    ASSERT_EQ(answer & ~kFree, room_nonce(0, serial, payload));
    EXPECT_EQ(answer & kFree, past == 0 ? kFree : kFull);
    if ((answer & kFree) != kFree) continue;
    const QueryRequest body = request_of_payload("SIZE ", payload);
    ASSERT_TRUE(asker.send(Message(body)));
    const auto reply = asker.receive();
    ASSERT_TRUE(reply && reply->get_if<QueryResponse>());
    EXPECT_EQ(reply->get_if<QueryResponse>()->request_id, body.request_id);
    EXPECT_TRUE(reply->get_if<QueryResponse>()->success)
        << reply->get_if<QueryResponse>()->error.value_or("");
  }
  EXPECT_EQ(p_statements->runs_of("SIZE"), 1);
}

// A node that said it has room for a request holds that room for the request's body, so that
// nothing else takes it first, but only until the body is due: a peer that asks and never sends
// holds it a lapse at most (a second, or the heartbeat time-out when shorter), and none once its
// connection closes. Meanwhile another peer asking for as much hears that there is none yet;
// afterwards it hears that there is. A connection holds room for one question at a time: asked
// again for the same request it says room, the room held as it was, and for another request,
// however small, none yet.
TEST_P(MemoryShares, RoomSaidIsHeldOnlyUntilTheBodyIsDue) {
  constexpr std::size_t kAsking = 9 * kMiB;
  struct Case {
    std::chrono::milliseconds heartbeat_timeout;
    bool close;
    const char* why;
  };
  const Case cases[] = {
      {TcpTransportConfig{}.heartbeat_timeout, false, "a peer that never sends"},
      {test::kLiveRoom / 2, false, "a peer that never sends, a heartbeat time-out shorter"},
      {10 * test::kPatience, true, "a peer whose connection closes"},
  };
  int at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ++at;
    const auto lapse = std::min(kRoomLapse, c.heartbeat_timeout);
    // The checks of the room held are judged only when they were all made within the lapse from
    // the first question: a write stalled in the kernel, or a busy machine, can keep this thread
    // past it, and then the room has rightly gone. Such an attempt runs again on new nodes.
    constexpr int kAttempts = 10;
    for (int attempt = 1;; ++attempt) {
      const std::string suffix = fmt::format("{}-{}", at, attempt);
      TcpTransportConfig config;
      config.memory_budget = 16 * kMiB;
      config.heartbeat_timeout = c.heartbeat_timeout;
      auto [p, p_statements] = node("p" + suffix, 2, config);
      ASSERT_TRUE(p);
      std::optional<ScriptedPeer> asker(std::in_place, tls() ? &ca_ : nullptr, "asker");
      ScriptedPeer other(tls() ? &ca_ : nullptr, "other");
      ASSERT_EQ(asker->connect(p->transport().port(), 64 * 1024), "p" + suffix);
      ASSERT_EQ(other.connect(p->transport().port(), 64 * 1024), "p" + suffix);
      std::uint64_t serial = 0;
      // Whether `peer` hears that p has room now for `bytes`.
      const auto room = [&](ScriptedPeer& peer, std::size_t bytes) {
        ++serial;
        EXPECT_TRUE(peer.send(Message(Ping{room_nonce(kAsked, serial, bytes)})));
        const auto pong = peer.receive();
        EXPECT_TRUE(pong && pong->get_if<Pong>());
        if (!pong || !pong->get_if<Pong>()) return false;
        EXPECT_EQ(pong->get_if<Pong>()->nonce & ~kFree, room_nonce(0, serial, bytes));
        return (pong->get_if<Pong>()->nonce & kFree) == kFree;
      };
      // Each connection's reading as it stays between frames, once a frame has been read.
      for (ScriptedPeer* peer : {&*asker, &other}) {
        ASSERT_TRUE(peer->send(Message(Ping{1})));
        ASSERT_TRUE(peer->receive());
      }
      const std::size_t used = p->transport().stats().budget_bytes;
      const auto asked = std::chrono::steady_clock::now();
      const bool said = room(*asker, kAsking);
      const std::size_t held = p->transport().stats().budget_bytes;
      const bool said_again = room(*asker, kAsking);
      const bool said_second = room(*asker, 1024);
      const bool said_other = room(other, kAsking);
      if (std::chrono::steady_clock::now() - asked >= lapse) {
        if (attempt < kAttempts) continue;
        GTEST_SKIP() << "every attempt took longer than the lapse to ask its questions";
      }
      EXPECT_TRUE(said);
      EXPECT_GE(held, used + kAsking) << "the room is held";
      EXPECT_TRUE(said_again) << "asked again for the same request";
      EXPECT_FALSE(said_second) << "a second question on the connection";
      EXPECT_FALSE(said_other);
      const auto freed = [&] { return p->transport().stats().budget_bytes <= used; };
      if (c.close) {
        asker.reset();
        EXPECT_TRUE(eventually(freed));
      } else {
        EXPECT_TRUE(eventually(freed, test::within(lapse)));
      }
      EXPECT_TRUE(room(other, kAsking));
      break;
    }
  }
}

// A peer asks for room for 12 MiB and for 4 MiB and sends nothing: it asks no more, or asks
// again every 50 ms, or every 500 ms. It holds room for one of them, for a lapse at a time, and
// its other waits in line, where the room it sets aside goes to others once it has had its turn;
// so the requests another node's callers send meanwhile (1 KiB and two of 1 MiB) are all answered
// within a few lapses, long before the heartbeat time-out that once bounded such a claim.
TEST_P(MemoryShares, APeerThatAsksAndNeverSendsKeepsNoRoomFromOthers) {
  const std::chrono::milliseconds agains[] = {
      std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::milliseconds(500)};
  int at = 0;
  for (const auto again : agains) {
    SCOPED_TRACE(fmt::format("asking again every {} ms", again.count()));
    const std::string suffix = std::to_string(++at);
    TcpTransportConfig config;
    config.memory_budget = 16 * kMiB;
    ASSERT_GT(config.heartbeat_timeout, test::within(kRoomLapse));
    auto [p, p_statements] = node("p" + suffix, 4, config);
    auto [n, n_statements] = node("n" + suffix, 4);
    ASSERT_TRUE(p && n && link(*n, *p));
    ScriptedPeer asker(tls() ? &ca_ : nullptr, "asker");
    ASSERT_EQ(asker.connect(p->transport().port(), 64 * 1024), "p" + suffix);
    std::uint32_t serial = 0;
    // Asks for both; what p answered to each.
    const auto ask_both = [&] {
      std::vector<std::uint64_t> marks;
      for (const std::size_t bytes : {12 * kMiB, 4 * kMiB}) {
        if (!asker.send(Message(Ping{room_nonce(kAsked, ++serial, bytes)}))) return marks;
        const auto pong = asker.receive();
        if (!pong || !pong->get_if<Pong>()) return marks;
        marks.push_back(pong->get_if<Pong>()->nonce & kFree);
      }
      return marks;
    };
    ASSERT_EQ(ask_both(), (std::vector<std::uint64_t>{kFree, kFull}));
    std::vector<Reply> replies(3);
    {
      std::atomic<bool> done{false};
      std::jthread asking;
      if (again.count() > 0) {
        asking = std::jthread([&] {
          while (!done.load() && ask_both().size() == 2) std::this_thread::sleep_for(again);
        });
      }
      std::vector<std::jthread> callers;
      const std::size_t sizes[] = {1024, kMiB, kMiB};
      for (std::size_t i = 0; i < replies.size(); ++i) {
        callers.emplace_back([&, i] {
          std::string statement = "SIZE ";
          statement.resize(sizes[i], 'c');
          replies[i] = n->send_query("p" + suffix,
                                     query_request(statement, test::within(kRoomLapse).count()));
        });
      }
      callers.clear();
      done.store(true);
    }
    for (const Reply& reply : replies) {
      ASSERT_TRUE(reply);
      ASSERT_TRUE(*reply) << reply->error().message();
      EXPECT_TRUE((*reply)->success) << (*reply)->error.value_or("");
    }
    EXPECT_EQ(p_statements->runs_of("SIZE"), 3);
  }
}

// A caller that gives up while its request waits for room says so: its sender withdraws its last
// question (a question of 0 bytes with that question's serial), and the node it asked lets the
// request leave its line at once, so that what it set aside goes to the next. So a request of
// 9 MiB whose caller gave up while 8 MiB ran keeps nothing from a request of 8 MiB begun once that
// room is free.
TEST_P(MemoryShares, ACallerThatGivesUpWithdrawsItsQuestion) {
  // Long enough that a caller is refused and asks before it gives up, two round trips and the
  // writing of its body, however long a busy machine keeps its threads waiting.
  constexpr auto kShort = 2 * test::kLiveRoom;
  {
    SCOPED_TRACE("the sender withdraws");
    auto [n, n_statements] = node("n", 2);
    ASSERT_TRUE(n);
    ScriptedPeer full(tls() ? &ca_ : nullptr, "full");
    ASSERT_EQ(full.connect(n->transport().port(), 64 * 1024), "n");
    ASSERT_TRUE(
        eventually([&] { return n->transport().connections().get_pool("full") != nullptr; }));
    std::optional<Result<QueryResponse>> reply;
    std::optional<std::uint64_t> last;
    bool withdrawn = false;
    {
      // Once its caller has heard, n shuts down, which tells the peer it is done.
      std::jthread caller([&] {
        reply = n->send_query("full", query_request("GIVES UP", kShort.count()));
        n->shutdown();
      });
      for (;;) {
        auto message = full.receive();
        ASSERT_TRUE(message) << "the node closed the connection";
        if (const auto* body = message->get_if<QueryRequest>()) {
          QueryResponse refusal;
          refusal.request_id = body->request_id;
          refusal.error = memory_refusal("full", test::payload_length(*message));
          ASSERT_TRUE(full.send(Message(refusal)));
        } else if (const auto* ping = message->get_if<Ping>()) {
          if (ping->nonce == 0) break;  // n leaves
          ASSERT_EQ(ping->nonce & kFree, kAsked);
          if ((ping->nonce & 0xFFFF'FFFF) == 0) {
            EXPECT_TRUE(last) << "withdrawn before it was asked";
            if (last) {
              EXPECT_EQ(ping->nonce, (*last & ~0xFFFF'FFFFull));
            }
            withdrawn = true;
            continue;
          }
          last = ping->nonce;
          ASSERT_TRUE(full.send(Message(Pong{(ping->nonce & ~kFree) | kFull})));
        }
      }
    }
    EXPECT_TRUE(withdrawn) << "its last question was not withdrawn";
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().message(), fmt::format("network error: Query timeout after {}ms{}",
                                                    kShort.count(), tcp::kNotSentInTime));
  }

  TcpTransportConfig config;
  config.memory_budget = 16 * kMiB;
  ASSERT_GT(config.heartbeat_timeout, test::within(kRoomLapse));
  std::string hold = "HOLD ";
  hold.resize(8 * kMiB, 'h');
  {
    SCOPED_TRACE("the node asked lets the request go at once");
    auto [p, p_statements] = node("p1", 2, config);
    auto [h, h_statements] = node("h1", 2);
    ASSERT_TRUE(p && h && link(*h, *p));
    Reply held;
    {
      std::jthread holder([&] { held = h->send_query("p1", query_request(hold)); });
      const AtExit release{[&] { p_statements->let_go(); }};
      ASSERT_TRUE(eventually([&] { return p_statements->runs_of("HOLD") == 1; }));
      ScriptedPeer quitter(tls() ? &ca_ : nullptr, "quitter");
      ASSERT_EQ(quitter.connect(p->transport().port(), 64 * 1024), "p1");
      ASSERT_TRUE(quitter.send(Message(Ping{room_nonce(kAsked, 7, 9 * kMiB)})));
      auto pong = quitter.receive();
      ASSERT_TRUE(pong && pong->get_if<Pong>());
      EXPECT_EQ(pong->get_if<Pong>()->nonce, room_nonce(kFull, 7, 9 * kMiB));
      ASSERT_TRUE(quitter.send(Message(Ping{room_nonce(kAsked, 7, 0)})));
      pong = quitter.receive();
      ASSERT_TRUE(pong && pong->get_if<Pong>());
      EXPECT_EQ(pong->get_if<Pong>()->nonce, room_nonce(kFull, 7, 0));
      p_statements->let_go();
      holder.join();
      ASSERT_TRUE(held && *held) << "the held statement was not answered";
      ScriptedPeer next(tls() ? &ca_ : nullptr, "next");
      ASSERT_EQ(next.connect(p->transport().port(), 64 * 1024), "p1");
      ASSERT_TRUE(next.send(Message(Ping{room_nonce(kAsked, 1, 8 * kMiB)})));
      pong = next.receive();
      ASSERT_TRUE(pong && pong->get_if<Pong>());
      EXPECT_EQ(pong->get_if<Pong>()->nonce, room_nonce(kFree, 1, 8 * kMiB));
    }
  }
  {
    SCOPED_TRACE("a 9 MiB request given up, then 8 MiB");
    auto [p, p_statements] = node("p2", 2, config);
    auto [h, h_statements] = node("h2", 2);
    auto [n, n_statements] = node("n2", 2);
    ASSERT_TRUE(p && h && n && link(*h, *p) && link(*n, *p));
    Reply held;
    std::jthread holder([&] { held = h->send_query("p2", query_request(hold)); });
    const AtExit release{[&] { p_statements->let_go(); }};
    ASSERT_TRUE(eventually([&] { return p_statements->runs_of("HOLD") == 1; }));
    std::string statement = "SIZE ";
    statement.resize(9 * kMiB, 'q');
    const auto given_up = n->send_query("p2", query_request(statement, kShort.count()));
    ASSERT_FALSE(given_up);
    EXPECT_TRUE(n->transport().stats().room_asked > 0) << given_up.error().message();
    p_statements->let_go();
    holder.join();
    ASSERT_TRUE(held && *held) << "the held statement was not answered";
    statement.resize(8 * kMiB);
    const auto reply =
        n->send_query("p2", query_request(statement, test::within(kRoomLapse).count()));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply_text(*reply), std::to_string(statement.size())) << reply->error.value_or("");
  }
}

// A request larger than the node's budget holds beside what it always holds, the first 16 KiB of
// each of its connections' frame buffers, can never run there: it is refused for good at once,
// naming that bound, never sent again, and never waits in line, so the small requests sent with
// it are answered at once.
TEST_P(MemoryShares, ARequestTheBudgetCanNeverHoldIsRefusedAtOnce) {
  TcpTransportConfig config;
  config.memory_budget = 16 * kMiB;
  auto [p, p_statements] = node("p", 4, config);
  auto [n, n_statements] = node("n", 4);
  ASSERT_TRUE(p && n && link(*n, *p));
  const std::size_t connections = p->transport().stats().open_connections;
  const std::size_t floor = connections * tcp::internal::FrameBuffer::kMinRoom;
  constexpr std::size_t kLarge = 16'775'216;
  ASSERT_GT(kLarge + tcp::kFrameHeaderBytes, config.memory_budget - floor);
  const QueryRequest large = request_of_payload("SIZE ", kLarge);
  std::vector<Reply> replies(4);
  {
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { replies[0] = n->send_query("p", large); });
    const std::size_t sizes[] = {kMiB, kMiB, 1024};
    for (std::size_t i = 0; i < 3; ++i) {
      callers.emplace_back([&, i] {
        std::string statement = "SIZE ";
        statement.resize(sizes[i], 's');
        replies[i + 1] =
            n->send_query("p", query_request(statement, test::within(test::kLiveRoom).count()));
      });
    }
  }
  ASSERT_TRUE(replies[0]);
  ASSERT_TRUE(*replies[0]) << replies[0]->error().message();
  EXPECT_EQ((*replies[0])->error,
            fmt::format("the query was not run on p: its request of {} bytes is more than p's "
                        "memory_budget ({}) holds beside its connections' frame buffers ({})",
                        grouped(kLarge), grouped(config.memory_budget), grouped(floor)));
  for (std::size_t i = 1; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]);
    ASSERT_TRUE(*replies[i]) << replies[i]->error().message();
    EXPECT_TRUE((*replies[i])->success) << (*replies[i])->error.value_or("");
  }
  EXPECT_EQ(p_statements->runs_of("SIZE"), 3);
}

// The least memory_budget a node starts with (the one its refusal of less names) runs a short
// statement: a query of 512 bytes, and its answer of as many.
TEST_P(MemoryShares, TheLeastBudgetRunsAShortStatement) {
  const auto least = least_budget();
  ASSERT_TRUE(least);
  EXPECT_GE(*least,
            tcp::internal::FrameBuffer::kMinRoom + tcp::kFrameHeaderBytes + kShortStatement);
  TcpTransportConfig config;
  config.memory_budget = *least;
  auto [p, p_statements] = node("p", 2, config);
  auto [n, n_statements] = node("n", 2);
  ASSERT_TRUE(p && n && link(*n, *p));
  std::string statement = fmt::format("BIG {} ", kShortStatement);
  statement.resize(kShortStatement, 's');
  const auto reply =
      n->send_query("p", query_request(statement, test::within(test::kLiveRoom).count()));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->success) << reply->error.value_or("");
  EXPECT_TRUE(reply->result == test::incompressible_bytes(kShortStatement));
  EXPECT_EQ(p_statements->runs_of("BIG"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothModes, MemoryShares,
                         ::testing::Values(tcp::SecurityMode::Development,
                                           tcp::SecurityMode::Strict),
                         [](const auto& info) {
                           return std::string(tcp::security_mode_name(info.param));
                         });

}  // namespace
}  // namespace quorvel::tensor_chain

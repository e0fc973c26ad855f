// What one connection may hold of its node's memory budget, and what becomes of a frame the node
// cannot hold, in both security modes. A peer that reads nothing holds no more than its
// connection's share and one answer, and no more of its requests run, while another peer's
// requests are all answered; a frame that does not fit fails alone, saying why, and the connection
// and everything else on it go on.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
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

using namespace std::chrono_literals;
using tcp::TcpTransportConfig;
using test::eventually;
using test::expect_length_past;
using test::query_request;
using test::reply_text;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// The first `n` of 16 MiB of bytes that the codec cannot pack smaller, made once.
Bytes random_bytes(std::size_t n) {
  static const Bytes block = [] {
    Bytes bytes(16 * kMiB);
    std::mt19937_64 random(7);
    for (std::size_t at = 0; at < bytes.size(); at += sizeof(std::uint64_t)) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, sizeof word);
    }
    return bytes;
  }();
  return Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
}

// The length of the payload `message` makes on the wire.
std::size_t payload_length(const Message& message) {
  return tcp::LengthDelimitedCodec(SIZE_MAX).encode(message).value().size() -
         tcp::kFrameHeaderBytes;
}

std::string grouped(std::size_t n) { return platform::text::grouped_digits(n); }

// What the statements of a test node do, by their first word: "BIG <n>" answers n bytes,
// "HOLD <n>" waits until the test lets it go (a minute at most) and then answers n bytes,
// "SIZE ..." answers the statement's length, and anything else answers "{node}:{statement}".
// Counts the runs of each kind of statement.
struct Statements {
  std::atomic<bool> let_go{false};
  std::atomic<int> holding{0};
  std::weak_ptr<ClusterOrchestrator> node;
  std::mutex mutex;
  std::map<std::string, int> runs;  // by first word, guarded by mutex

  int runs_of(const std::string& word) {
    std::lock_guard lock(mutex);
    return runs[word];
  }

  platform::Result<Bytes, std::string> run(const std::string& id, const QueryRequest& request) {
    const std::string& query = request.query;
    const std::string word = query.substr(0, query.find(' '));
    {
      std::lock_guard lock(mutex);
      ++runs[word];
    }
    const auto size = [&] { return std::stoull(query.substr(word.size() + 1)); };
    if (word == "BIG") return random_bytes(size());
    if (word == "HOLD") {
      ++holding;
      const auto until = Clock::now() + 1min;
      while (!let_go && Clock::now() < until) std::this_thread::sleep_for(1ms);
      return random_bytes(size());
    }
    const std::string answer =
        word == "SIZE" ? std::to_string(query.size()) : fmt::format("{}:{}", id, query);
    return Bytes(answer.begin(), answer.end());
  }
};

// Lets a node's "HOLD" statements go when the test ends, however it ends, before the threads that
// wait for their answers are joined.
struct LetGo {
  Statements& statements;
  ~LetGo() { statements.let_go = true; }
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

  // Asks `to` each statement of `statements` from a thread of its own, all at once, while `body`
  // runs; the replies, once all have come.
  template <typename Body>
  static std::vector<Reply> asking(ClusterOrchestrator& from, const std::string& to,
                                   const std::vector<std::string>& statements, Body body) {
    std::vector<Reply> replies(statements.size());
    {
      std::vector<std::jthread> callers;
      for (std::size_t i = 0; i < statements.size(); ++i) {
        callers.emplace_back([&, i] {
          replies[i] = from.send_query(to, query_request(statements[i], kLongTimeoutMs));
        });
      }
      body();
    }
    return replies;
  }

  // Checks that `text` is the failure of a query whose answer of a few bytes past `payload`
  // (the answer's own bytes) `node` had no room for, its connections holding `share` each of
  // `budget`.
  static void expect_no_room_for_answer(const std::string& text, const std::string& node,
                                        std::size_t payload, std::size_t share,
                                        std::size_t budget) {
    expect_length_past(text, fmt::format("the query failed on {}: its answer of ", node),
                       fmt::format(" bytes found no room in {}'s memory budget (connection_memory "
                                   "{}, memory_budget {})",
                                   node, grouped(share), grouped(budget)),
                       payload);
  }
  // A node's refusal of a request of `bytes` that it has no memory for now.
  static std::string no_memory_refusal(const std::string& node, std::size_t bytes) {
    return fmt::format(
        "the query was not run on {}: its memory budget has no room for the query's {} bytes", node,
        bytes);
  }

  // Long enough that no caller's time-out decides anything, however slow the machine.
  static constexpr std::uint64_t kLongTimeoutMs = 300'000;
};

// A peer asks for five answers of 12 MiB and reads none of them. Its connection holds the share of
// the budget a connection has (a quarter, by default) and one answer at most: the answers past
// that fail alone, each with its query's failure saying so, and the peer's next request is
// answered as not run for want of memory. Another node's 12 MiB request and four statements beside
// it are all answered meanwhile, on a connection nothing closes. When the peer reads at last, it
// finds every one of its requests answered, in full or with the failure, and the node holds
// nothing for it once it has gone.
TEST_P(MemoryShares, APeerThatReadsNothingHoldsItsShareAndNoMore) {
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
  EXPECT_LE(held.budget_bytes, share + kAnswer + 256 * 1024)
      << held.unsent_bytes << " bytes unsent";

  const std::string large = "SIZE " + std::string(kAnswer, 'q');
  std::vector<std::string> statements = {large};
  for (int i = 0; i < 4; ++i) statements.push_back(fmt::format("neighbour {}", i));
  const auto replies = asking(*n, "p", statements, [] {});
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]) << "not answered";
    ASSERT_TRUE(*replies[i]) << replies[i]->error().message();
    EXPECT_EQ(reply_text(**replies[i]),
              i == 0 ? std::to_string(large.size()) : "p:" + statements[i])
        << (*replies[i])->error.value_or("");
  }
  EXPECT_FALSE(n_connection->closed());

  // The peer asks once more, then reads all it was sent.
  const QueryRequest after = query_request("after");
  ASSERT_TRUE(silent.send(Message(after)));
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
      EXPECT_TRUE(answer.result == random_bytes(kAnswer)) << answer.result.size() << " bytes";
    } else {
      expect_no_room_for_answer(answer.error.value_or(""), "p", kAnswer, share,
                                config.memory_budget);
    }
  }
  EXPECT_GE(whole, 1);
  EXPECT_LT(whole, kBig);
  EXPECT_EQ(answers.at(after.request_id).error,
            no_memory_refusal("p", payload_length(Message(after))));
  EXPECT_EQ(p_statements->runs_of("after"), 0);
  for (auto* transport : {&p->transport(), &n->transport()}) {
    EXPECT_EQ(transport->stats().closed_for_memory, 0u);
    EXPECT_EQ(transport->stats().closed_for_writes, 0u);
  }
}

// Nodes whose memory budget is 16 MiB: four answers of 12 MiB let go at once beside four short
// statements on the one connection. Round after round, each big caller hears its answer or, when
// the answering node had no room to keep it, its query's failure saying so (and so that it ran);
// the first always comes whole, the short statements are all answered, and nothing closes the
// connection.
TEST_P(MemoryShares, AnswersANodeHasNoRoomForFailAlone) {
  constexpr int kBig = 4;
  constexpr int kRounds = 4;
  constexpr std::size_t kAnswer = 12 * kMiB;
  TcpTransportConfig config;
  config.memory_budget = 16 * kMiB;
  auto [n, n_statements] = node("n", 2, config);
  auto [p, p_statements] = node("p", kBig + 4, config);
  ASSERT_TRUE(n && p && link(*n, *p));
  const auto connection = only_connection(*n, "p");
  ASSERT_NE(connection, nullptr);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    p_statements->let_go = false;
    p_statements->holding = 0;
    std::vector<std::string> statements(kBig, fmt::format("HOLD {}", kAnswer));
    for (int i = 0; i < 4; ++i) statements.push_back(fmt::format("short {}", i));
    const auto replies = asking(*n, "p", statements, [&] {
      const LetGo let_go{*p_statements};
      ASSERT_TRUE(eventually([&] { return p_statements->holding == kBig; }));
    });
    int whole = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const auto& reply = replies[i];
      ASSERT_TRUE(reply) << "not answered";
      ASSERT_TRUE(*reply) << reply->error().message();
      if (i >= kBig) {
        EXPECT_EQ(reply_text(**reply), "p:" + statements[i]);
      } else if ((*reply)->success) {
        ++whole;
        EXPECT_TRUE((*reply)->result == random_bytes(kAnswer));
      } else {
        expect_no_room_for_answer((*reply)->error.value_or(""), "p", kAnswer,
                                  config.memory_budget / 4, config.memory_budget);
      }
    }
    EXPECT_GE(whole, 1);
  }
  EXPECT_FALSE(connection->closed());
  for (auto* transport : {&p->transport(), &n->transport()}) {
    EXPECT_EQ(transport->stats().closed_for_memory, 0u);
    EXPECT_EQ(transport->stats().sent_again, 0u);
  }
}

// A frame larger than the whole memory budget of the node that reads it, within its
// max_frame_length, is read past and fails alone while eight requests are held running on the same
// connection: a request is answered as not run, naming the budget, and is not sent again (it
// would be refused again); an answer fails its caller's wait, naming the budget and saying that it
// ran. The held requests are all answered, and nothing closes the connection.
TEST_P(MemoryShares, AFrameLargerThanTheBudgetFailsAlone) {
  constexpr int kHeld = 8;
  constexpr std::size_t kBudget = kMiB;
  constexpr std::size_t kLarge = 2 * kMiB;
  TcpTransportConfig small;
  small.memory_budget = kBudget;
  for (const bool request : {true, false}) {
    SCOPED_TRACE(request ? "a request larger than its receiver's budget"
                         : "an answer larger than its caller's budget");
    const std::string suffix = request ? "1" : "2";
    auto [n, n_statements] = node("n" + suffix, 2, request ? TcpTransportConfig{} : small);
    auto [p, p_statements] = node("p" + suffix, kHeld + 2, request ? small : TcpTransportConfig{});
    ASSERT_TRUE(n && p && link(*n, *p));
    const std::string p_id = p->node_id();
    const auto connection = only_connection(*n, p_id);
    ASSERT_NE(connection, nullptr);
    p_statements->let_go = false;
    const std::vector<std::string> held(kHeld, "HOLD 16");
    const auto replies = asking(*n, p_id, held, [&] {
      const LetGo let_go{*p_statements};
      ASSERT_TRUE(eventually([&] { return p_statements->holding == kHeld; }));
      if (request) {
        const QueryRequest large = query_request("SIZE " + std::string(kLarge, 'q'));
        const auto refused = n->send_query(p_id, large);
        ASSERT_TRUE(refused) << refused.error().message();
        EXPECT_FALSE(refused->success);
        EXPECT_EQ(refused->error,
                  fmt::format("the query was not run on {0}: its request of {1} bytes is more "
                              "than {0}'s memory_budget ({2})",
                              p_id, grouped(payload_length(Message(large))), grouped(kBudget)));
        EXPECT_EQ(p_statements->runs_of("SIZE"), 0);
      } else {
        const auto failed = n->send_query(p_id, query_request(fmt::format("BIG {}", kLarge)));
        ASSERT_FALSE(failed);
        expect_length_past(failed.error().message(), "network error: the answer of ",
                           fmt::format(" bytes from {} found no room in {}'s memory_budget ({}); "
                                       "it ran there",
                                       p_id, n->node_id(), grouped(kBudget)),
                           kLarge);
        EXPECT_EQ(p_statements->runs_of("BIG"), 1);
      }
      EXPECT_EQ(p_statements->holding.load(), kHeld) << "nothing held was answered yet";
    });
    for (const auto& reply : replies) {
      ASSERT_TRUE(reply) << "not answered";
      ASSERT_TRUE(*reply) << reply->error().message();
      EXPECT_TRUE((*reply)->result == random_bytes(16));
    }
    EXPECT_FALSE(connection->closed());
    const auto after = n->send_query(p_id, query_request("after"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(reply_text(*after), p_id + ":after");
    for (auto* transport : {&n->transport(), &p->transport()}) {
      const auto stats = transport->stats();
      EXPECT_EQ(stats.sent_again, 0u);
      EXPECT_EQ(stats.closed_for_memory, 0u);
      EXPECT_EQ(stats.closed_for_frames, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, MemoryShares,
                         ::testing::Values(tcp::SecurityMode::Development,
                                           tcp::SecurityMode::Strict),
                         [](const auto& info) {
                           return std::string(tcp::security_mode_name(info.param));
                         });

}  // namespace
}  // namespace quorvel::tensor_chain

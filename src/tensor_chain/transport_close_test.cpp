// What a closing connection does to the requests around it, in both security modes: no request
// is lost to an idle close or run twice, a connection being left takes no place among its
// peer's, a caller whose request's connection closes is told so at once, queued messages fail
// with their pool's last connection, and pools go with their connections.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/async/async_runtime.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using namespace std::chrono_literals;
using tcp::SecurityMode;
using tcp::TcpTransportConfig;
using test::eventually;
using test::heap_in_use;
using test::query_request;
using test::reply_text;

// How many times each statement ran at a node.
class Executions {
 public:
  void count(const std::string& query) {
    std::lock_guard lock(mutex_);
    ++runs_[query];
  }
  int of(const std::string& query) const {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(query);
    return it == runs_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> runs_;
};

class Closing : public ::testing::TestWithParam<SecurityMode> {
 protected:
  // A node of the mode under test that answers "{id}:{statement}" and counts what it runs.
  std::shared_ptr<ClusterOrchestrator> node(const std::string& id, TcpTransportConfig config = {},
                                            std::shared_ptr<Executions> runs = nullptr) {
    config.node_id = id;
    config.security_mode = GetParam();
    if (GetParam() == SecurityMode::Strict) config.tls = ca_.config_for(ca_.issue(id));
    auto started = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return nullptr;
    auto node = std::move(started).value();
    node->set_query_executor(
        [id, runs](const QueryRequest& request) -> platform::Result<Bytes, std::string> {
          if (runs) runs->count(request.query);
          const std::string answer = id + ":" + request.query;
          return Bytes(answer.begin(), answer.end());
        });
    nodes_.push_back(node);
    return node;
  }
  static bool link(ClusterOrchestrator& from, ClusterOrchestrator& to) {
    return from.connect(to.node_id(), "127.0.0.1", to.transport().port()).has_value();
  }
  void TearDown() override {
    for (auto& n : nodes_) n->shutdown();
  }

  tcp::testing::TestCa ca_;
  std::shared_ptr<platform::AsyncRuntime> runtime_ =
      std::shared_ptr<platform::AsyncRuntime>(platform::AsyncRuntime::create(4).value());
  std::vector<std::shared_ptr<ClusterOrchestrator>> nodes_;
};

// The outcomes of requests sent by `from` to "b" with a pause of about `pause` before each (from
// 3 ms less to 3 ms more, so that idle closes of that length keep meeting sends, however late a
// slow build's timers fire), counted by what their callers heard; the queries are "q{first}" on.
std::map<std::string, int> paced_requests(ClusterOrchestrator& from, int first, int rounds,
                                          std::chrono::milliseconds pause) {
  std::map<std::string, int> outcomes;
  for (int i = first; i < first + rounds; ++i) {
    std::this_thread::sleep_for(pause + std::chrono::milliseconds(i % 7 - 3));
    const std::string query = fmt::format("q{}", i);
    auto reply = from.send_query("b", query_request(query));
    if (reply && reply_text(*reply) == "b:" + query) {
      ++outcomes["replied"];
    } else {
      ++outcomes[reply ? "answered " + reply_text(*reply) : reply.error().message()];
    }
  }
  return outcomes;
}

std::string told(const std::map<std::string, int>& outcomes) {
  std::string seen;
  for (const auto& [what, n] : outcomes) seen += fmt::format("\n{} x {}", what, n);
  return seen;
}

// Both ends close a connection once it has been idle for its time-out, and a request goes about
// that often, so idle closes keep meeting sends; with one place for each peer, and with the peer
// restarting at its address between spells, too. An idle close leaves its connection as shutdown
// does: a request that crosses it is answered as not run and sent again on another connection,
// and a connection being left or closed takes no place among its peer's. So every caller gets its
// reply (none hears that it may have run, or that the peer's pool is exhausted), and every
// statement runs once.
TEST_P(Closing, RequestsAcrossIdleClosesAreAllAnsweredOnce) {
  struct Case {
    std::chrono::milliseconds idle;
    std::size_t places_per_peer;
    int lives;   // of the peer, at one port
    int rounds;  // per life
  };
  for (const Case c : {Case{20ms, 8, 1, 300}, Case{50ms, 1, 3, 30}}) {
    SCOPED_TRACE(fmt::format("idle {}ms, {} per peer", c.idle.count(), c.places_per_peer));
    TcpTransportConfig config;
    config.idle_timeout = c.idle;
    config.accepted_idle_timeout = c.idle;
    config.max_connections_per_peer = c.places_per_peer;
    auto runs = std::make_shared<Executions>();
    auto a = node("a", config);
    auto b = node("b", config, runs);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(link(*a, *b));
    const std::uint16_t port = b->transport().port();
    std::map<std::string, int> outcomes;
    std::uint64_t closed_idle = 0;
    for (int life = 0; life < c.lives; ++life) {
      if (life > 0) {
        closed_idle += b->transport().stats().closed_idle;
        b->shutdown();
        ASSERT_TRUE(eventually([&] { return test::port_free(port); }));
        TcpTransportConfig same_port = config;
        same_port.port = port;
        b = node("b", same_port, runs);
        ASSERT_TRUE(b);
      }
      for (const auto& [what, n] : paced_requests(*a, life * c.rounds, c.rounds, c.idle))
        outcomes[what] += n;
    }
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"replied", c.lives * c.rounds}}))
        << told(outcomes);
    for (int i = 0; i < c.lives * c.rounds; ++i) EXPECT_EQ(runs->of(fmt::format("q{}", i)), 1) << i;
    closed_idle += a->transport().stats().closed_idle + b->transport().stats().closed_idle;
    EXPECT_GT(closed_idle, 0u);
    a->shutdown();
    b->shutdown();
  }
}

// The peer holds a statement while its connection goes away: the caller, who would wait 20 s,
// is told at once.
TEST_P(Closing, AConnectionClosedUnderAWaitingRequestFailsItsCaller) {
  auto a = node("a");
  auto b = node("b");
  ASSERT_TRUE(a && b);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  b->set_query_executor(
      [entered, release](const QueryRequest&) -> platform::Result<Bytes, std::string> {
        *entered = true;
        while (!*release) std::this_thread::sleep_for(1ms);
        return Bytes{};
      });
  ASSERT_TRUE(link(*a, *b));
  auto caller = std::async(std::launch::async,
                           [&] { return a->send_query("b", query_request("held", 20'000)); });
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  b->shutdown();
  const auto reply = caller.get();
  *release = true;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            "network error: connection to b closed before the reply; it may have run there");
}

// Messages left in a pool's queue (their writer was busy) when the pool loses its last
// connection: the request's caller is told at once, other kinds are dropped and counted, the
// peer runs nothing, and the pool goes.
TEST_P(Closing, QueuedMessagesFailWhenThePoolLosesItsLastConnection) {
  auto runs = std::make_shared<Executions>();
  auto a = node("a");
  auto b = node("b", {}, runs);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(link(*a, *b));
  auto pool = a->transport().connections().get_pool("b");
  ASSERT_NE(pool, nullptr);
  const QueryRequest request = query_request("queued", 20'000);
  auto waiter = a->transport().expect_reply("b", request.request_id);
  ASSERT_TRUE(pool->queue_message(request, waiter));
  ASSERT_TRUE(pool->queue_message(Ping{1}));
  b->shutdown();
  const auto reply = a->transport().wait_reply(waiter, 20s);
  a->transport().forget_reply(waiter);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "connection to b closed before the request was sent");
  EXPECT_EQ(a->transport().stats().dropped_queued, 1u);
  EXPECT_EQ(pool->queued(), 0u);
  EXPECT_TRUE(eventually([&] { return a->transport().connections().get_pool("b") == nullptr; }));
  EXPECT_EQ(runs->of("queued"), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, Closing,
                         ::testing::Values(SecurityMode::Strict, SecurityMode::Development),
                         [](const auto& info) {
                           return std::string(tcp::security_mode_name(info.param));
                         });

// Any local process can connect to a Development node under any node id: 20,000 ids that
// connect and leave leave no pool behind.
TEST(PoolsOfNodeIds, IdsThatConnectAndLeaveLeaveNoPool) {
  auto runtime = std::shared_ptr<platform::AsyncRuntime>(platform::AsyncRuntime::create(4).value());
  TcpTransportConfig config;
  config.node_id = "n";
  config.security_mode = SecurityMode::Development;
  auto node = ClusterOrchestrator::start({config, 0}, nullptr, runtime).value();
  const std::uint16_t port = node->transport().port();

  // What the node holds once it has served one peer (its runtime's threads, buffers, caches).
  const auto one_peer = [&](const std::string& id) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::vector<std::uint8_t> hello = {0, 0, 0, static_cast<std::uint8_t>(id.size())};
    hello.insert(hello.end(), id.begin(), id.end());
    asio::write(socket, asio::buffer(hello));
    std::array<std::uint8_t, 5> answer{};
    asio::read(socket, asio::buffer(answer));
  };
  one_peer("warm-up");
  ASSERT_TRUE(eventually([&] { return node->transport().stats().open_connections == 0; }));
  const std::size_t heap_before = heap_in_use();

  constexpr int kThreads = 4;
  constexpr int kIdsEach = 5000;
  std::atomic<int> admitted{0};
  std::vector<std::jthread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < kIdsEach; ++i) {
        const std::string id = fmt::format("id-{}-{}", t, i);
        asio::ip::tcp::socket socket(io);
        std::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) continue;
        // Reset on close, so that 20,000 closed sockets hold no ports in TIME_WAIT.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        std::vector<std::uint8_t> hello = {0, 0, 0, static_cast<std::uint8_t>(id.size())};
        hello.insert(hello.end(), id.begin(), id.end());
        asio::write(socket, asio::buffer(hello), ec);
        std::array<std::uint8_t, 5> answer{};  // 00 00 00 01 'n': the node took it in
        if (!ec) asio::read(socket, asio::buffer(answer), ec);
        if (!ec) ++admitted;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_GT(admitted.load(), kThreads * kIdsEach / 2);
  EXPECT_TRUE(eventually([&] { return node->transport().connections().pools().empty(); }))
      << node->transport().connections().pools().size() << " pools left";
  EXPECT_TRUE(eventually([&] { return node->transport().stats().open_connections == 0; }));
  // A pool left behind per node id held about 850 bytes: 17 MB for these.
  const std::size_t heap_after = heap_in_use();
  EXPECT_LT(heap_after, heap_before + 4 * 1024 * 1024)
      << heap_before << " bytes of heap before, " << heap_after << " after";
  node->shutdown();
}

}  // namespace
}  // namespace quorvel::tensor_chain

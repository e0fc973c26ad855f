// Routers over Strict (mutual TLS) cluster nodes: the shard planner's scatter-gather across
// three nodes, on 127.0.0.1 and on a non-loopback address, and a peer's statements racing the
// host's own writes on one router.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/async/async_runtime.hpp"
#include "query_router/distributed.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/result_binary.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::query_router {
namespace {

using namespace std::chrono_literals;
namespace tc = tensor_chain;
using tc::tcp::testing::TestCa;

class FixedPartitioner : public Partitioner {
 public:
  explicit FixedPartitioner(std::vector<std::string> nodes) : nodes_(std::move(nodes)) {}
  PartitionResult partition(std::string_view key) const override {
    return {std::string(key.substr(0, key.find(':'))), 0, false};
  }
  std::vector<std::string> nodes() const override { return nodes_; }

 private:
  std::vector<std::string> nodes_;
};

std::shared_ptr<tc::ClusterOrchestrator> strict_node(
    const TestCa& ca, const std::string& id, const std::string& address,
    const std::shared_ptr<platform::AsyncRuntime>& runtime,
    tc::tcp::TcpTransportConfig transport = {}) {
  tc::OrchestratorConfig config;
  config.transport = std::move(transport);
  config.transport.node_id = id;
  config.transport.bind_address = address;
  config.transport.tls = ca.config_for(ca.issue(id));
  auto started = tc::ClusterOrchestrator::start(config, nullptr, runtime);
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  return std::move(started).value();
}

bool eventually_connected(tc::ClusterOrchestrator& node, const std::string& peer) {
  return tc::test::eventually([&] {
    const auto pool = node.transport().connections().get_pool(peer);
    return pool && pool->connection_count() > 0;
  });
}

std::int64_t count_of(const QueryResult& result) {
  const auto* rows = result.get<QueryResult::Kind::Rows>();
  if (rows == nullptr || rows->empty() || rows->front().values.empty()) return -1;
  return rows->front().values.front().second.as_int().value_or(-1);
}

// Three Strict nodes on `address`, shard i holding i + 1 rows, and a scatter-gather from
// node 0. Nothing but the text of what went wrong (empty when all went right), so that a
// process of its own can run it too.
std::string scatter_gather_over(const std::string& address) {
  TestCa ca;
  std::shared_ptr<platform::AsyncRuntime> runtime(platform::AsyncRuntime::create(4).value());
  QueryRouter routers[3];
  std::vector<std::shared_ptr<tc::ClusterOrchestrator>> nodes;
  auto finish = [&](std::string error) {
    for (auto& router : routers) router.shutdown_cluster();
    return error;
  };
  for (int i = 0; i < 3; ++i) {
    auto node = strict_node(ca, fmt::format("n{}", i), address, runtime);
    if (!node) return finish("a node did not start");
    if (!routers[i].execute_parsed("CREATE TABLE t (a INT)")) return finish("CREATE TABLE");
    for (int v = 0; v <= i; ++v) {
      if (!routers[i].execute_parsed(fmt::format("INSERT INTO t VALUES ({})", 10 * v + i)))
        return finish("INSERT");
    }
    routers[i].init_cluster(node, runtime);
    nodes.push_back(node);
  }
  for (int i = 1; i < 3; ++i) {
    auto connected = nodes[0]->connect(nodes[i]->node_id(), address, nodes[i]->transport().port());
    if (!connected) return finish("connect: " + connected.error().message());
  }
  routers[0].init_shard_planner(std::make_shared<QueryPlanner>(std::make_shared<FixedPartitioner>(
                                    std::vector<std::string>{"n0", "n1", "n2"})),
                                0);
  auto count = routers[0].execute_parsed("SELECT COUNT(*) FROM t");
  if (!count) return finish("COUNT: " + count.error().message());
  if (count_of(*count) != 6) return finish(fmt::format("COUNT answered {}", count_of(*count)));
  auto all = routers[0].execute_parsed("SELECT * FROM t");
  if (!all) return finish("SELECT *: " + all.error().message());
  const auto* rows = all->get<QueryResult::Kind::Rows>();
  if (rows == nullptr || rows->size() != 6)
    return finish(fmt::format("SELECT * answered {} rows", rows ? rows->size() : 0));
  // The other nodes verified node 0 by its certificate before answering.
  for (int i = 1; i < 3; ++i) {
    if (nodes[i]->transport().connections().get_pool("n0") == nullptr)
      return finish(fmt::format("n{} has no verified connection from n0", i));
  }
  return finish("");
}

TEST(StrictCluster, ScatterGatherOverLoopback) { EXPECT_EQ(scatter_gather_over("127.0.0.1"), ""); }

// The same cluster on an address that is not loopback. This workplace's rules allow test
// traffic only to loopback addresses and to addresses a test makes itself inside a network
// namespace, so the test makes one: a child process enters a new network namespace, gives a
// veth interface the address 198.51.100.10 (a documentation range; nothing leaves the
// namespace) and runs the cluster there. Without the rights or the tools for that it skips.
TEST(StrictCluster, ScatterGatherOverANonLoopbackAddress) {
  constexpr int kNoNamespace = 77;
  constexpr int kNoInterface = 78;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    const int made = std::system(
        "ip link set lo up && ip link add qv0 type veth peer name qv1 && "
        "ip addr add 198.51.100.10/24 dev qv0 && ip link set qv0 up && ip link set qv1 up "
        ">/dev/null 2>&1");
    if (made != 0) _exit(kNoInterface);
    const std::string error = scatter_gather_over("198.51.100.10");
    if (!error.empty()) {
      std::fprintf(stderr, "non-loopback cluster: %s\n", error.c_str());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "skipped: cannot make a network namespace here (unshare needs CAP_SYS_ADMIN)";
  if (WEXITSTATUS(status) == kNoInterface)
    GTEST_SKIP() << "skipped: cannot give a network namespace a veth interface (iproute2's ip)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's line on standard error";
}

class PeerAndHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host_node_ = strict_node(ca_, "host", "127.0.0.1", runtime_);
    peer_ = strict_node(ca_, "peer", "127.0.0.1", runtime_);
    ASSERT_TRUE(host_node_ && peer_);
    ASSERT_TRUE(router_.execute_parsed("CREATE TABLE t (a INT)"));
    router_.init_cluster(host_node_, runtime_);
    ASSERT_TRUE(peer_->connect("host", "127.0.0.1", host_node_->transport().port()));
  }
  void TearDown() override {
    router_.shutdown_cluster();
    peer_->shutdown();
  }
  // The peer's statement on the host's router, answered within `timeout_ms`: by default a time
  // that only ends a test that fails, however long a busy machine keeps the host's turn.
  Result<QueryResult> remote(std::string query,
                             std::uint64_t timeout_ms = tc::test::kPatience.count()) {
    static std::atomic<std::uint64_t> next{1};
    auto reply = peer_->send_query("host", {next++, std::move(query), 0, std::nullopt, timeout_ms});
    if (!reply) return platform::fail(RouterError::chain_error(reply.error().message()));
    if (!reply->success) return platform::fail(RouterError::chain_error(*reply->error));
    auto decoded = decode_result(reply->result);
    if (!decoded) return platform::fail(RouterError::chain_error(decoded.error().message()));
    return std::move(*decoded);
  }

  TestCa ca_;
  std::shared_ptr<platform::AsyncRuntime> runtime_{platform::AsyncRuntime::create(4).value()};
  std::shared_ptr<tc::ClusterOrchestrator> host_node_;
  std::shared_ptr<tc::ClusterOrchestrator> peer_;
  QueryRouter router_;
};

TEST_F(PeerAndHost, APeersStatementWaitsForTheHostsTurn) {
  std::atomic<bool> answered{false};
  std::jthread asking;  // joined once the turn is given back, however the test ends
  {
    const auto turn = router_.hold_turn();
    asking = std::jthread([&] {
      const auto counted = remote("SELECT COUNT(*) FROM t");
      ASSERT_TRUE(counted) << counted.error().message();
      EXPECT_EQ(count_of(*counted), 1);
      answered = true;
    });
    ASSERT_TRUE(router_.execute_parsed("INSERT INTO t VALUES (1)"));  // re-entrant
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(answered.load()) << "a peer's statement ran during the host's turn";
  }
  asking.join();
  EXPECT_TRUE(answered.load());
}

// The host writes while two peer threads read the same table through the cluster: every
// answer is whole and counts never go backwards.
TEST_F(PeerAndHost, PeerQueriesRaceTheHostsWrites) {
  constexpr int kWrites = 3000;
  std::atomic<int> written{0};
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> peers;
  for (int p = 0; p < 2; ++p) {
    peers.emplace_back([&](std::stop_token stop) {
      std::int64_t last = 0;
      while (!stop.stop_requested()) {
        auto count = remote("SELECT COUNT(*) FROM t");
        auto tables = remote("SHOW TABLES");
        const std::int64_t n = count ? count_of(*count) : -1;
        if (!count || !tables || n < last || n > written.load() + 1) ++wrong;
        last = std::max(last, n);
        ++answers;
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(router_.execute_parsed(fmt::format("INSERT INTO t VALUES ({})", i)));
    ++written;
    if (i % 50 == 0) {
      ASSERT_TRUE(router_.execute_parsed(fmt::format("CREATE TABLE u{} (b INT)", i)));
    }
    if (i % 100 == 0) {
      ASSERT_TRUE(router_.execute(fmt::format("SELECT t WHERE a = {}", i)));
    }
  }
  // Answers beside the writes, a few at least however slowly the peers' threads run.
  (void)tc::test::eventually([&] { return answers >= 200; }, 5s);
  ASSERT_TRUE(tc::test::eventually([&] { return answers >= 20; }));
  peers.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(count_of(remote("SELECT COUNT(*) FROM t").value()), kWrites);
}

// Two nodes that plan across both shards query each other at the same time: each steps
// aside while it waits for the other, so neither waits for the other's turn.
TEST(StrictCluster, TwoNodesQueryingEachOtherDoNotWaitOnEachOther) {
  TestCa ca;
  std::shared_ptr<platform::AsyncRuntime> runtime(platform::AsyncRuntime::create(4).value());
  QueryRouter routers[2];
  std::shared_ptr<tc::ClusterOrchestrator> nodes[2];
  for (int i = 0; i < 2; ++i) {
    nodes[i] = strict_node(ca, i == 0 ? "a" : "b", "127.0.0.1", runtime);
    ASSERT_TRUE(nodes[i]);
    ASSERT_TRUE(routers[i].execute_parsed("CREATE TABLE t (a INT)"));
    ASSERT_TRUE(routers[i].execute_parsed(fmt::format("INSERT INTO t VALUES ({})", i)));
    routers[i].init_cluster(nodes[i], runtime);
  }
  ASSERT_TRUE(nodes[0]->connect("b", "127.0.0.1", nodes[1]->transport().port()));
  ASSERT_TRUE(eventually_connected(*nodes[1], "a"));
  nodes[1]->membership().set_health("a", tc::NodeHealth::Healthy);
  // A shard time-out that only ends a test that fails, however slowly a busy machine answers.
  const DistributedConfig patient{.shard_timeout_ms = tc::test::kPatience.count()};
  for (int i = 0; i < 2; ++i) {
    routers[i].init_shard_planner(std::make_shared<QueryPlanner>(std::make_shared<FixedPartitioner>(
                                      std::vector<std::string>{"a", "b"})),
                                  i, patient);
  }
  std::atomic<int> right{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        auto count = routers[i].execute_parsed("SELECT COUNT(*) FROM t");
        if (!count || count_of(*count) != 2) return;  // the first wrong answer tells
        ++right;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // A node that waited for the other's turn would wait out its shard time-out, and be wrong.
  EXPECT_EQ(right.load(), 100);
  for (auto& router : routers) router.shutdown_cluster();
}

// A router's cluster across a quiet spell longer than every idle time-out, and across a peer
// that stops and comes back at its address: the first query after each is answered, and
// CLUSTER NODES says what the transport knows meanwhile.
TEST(StrictCluster, QueriesAfterAQuietSpellAndAPeerThatComesBack) {
  TestCa ca;
  std::shared_ptr<platform::AsyncRuntime> runtime(platform::AsyncRuntime::create(4).value());
  tc::tcp::TcpTransportConfig settings;
  settings.idle_timeout = 200ms;
  settings.heartbeat_interval = 100ms;
  settings.heartbeat_timeout = tc::test::kLiveRoom;
  // Past the longest quiet spell of a kept connection whose Pongs come late (the next Ping then
  // waits for the heartbeat time-out) with room, so that the accepting end never takes it for idle.
  settings.accepted_idle_timeout = settings.heartbeat_timeout + tc::test::kLiveRoom;
  QueryRouter router;
  auto node = strict_node(ca, "n0", "127.0.0.1", runtime, settings);
  ASSERT_TRUE(node);
  ASSERT_TRUE(router.execute_parsed("CREATE TABLE t (a INT)"));
  ASSERT_TRUE(router.execute_parsed("INSERT INTO t VALUES (1)"));
  router.init_cluster(node, runtime);
  // The peer holds two rows; `port` 0 is any free port.
  auto start_peer = [&](QueryRouter& peer_router, std::uint16_t port) {
    tc::tcp::TcpTransportConfig peer_settings = settings;
    peer_settings.port = port;
    auto peer = strict_node(ca, "n1", "127.0.0.1", runtime, peer_settings);
    EXPECT_TRUE(peer);
    EXPECT_TRUE(peer_router.execute_parsed("CREATE TABLE t (a INT)"));
    EXPECT_TRUE(peer_router.execute_parsed("INSERT INTO t VALUES (2), (3)"));
    peer_router.init_cluster(peer, runtime);
    return peer;
  };
  QueryRouter peer_router;
  auto peer = start_peer(peer_router, 0);
  ASSERT_TRUE(peer);
  const std::uint16_t port = peer->transport().port();
  ASSERT_TRUE(node->connect("n1", "127.0.0.1", port));
  router.init_shard_planner(std::make_shared<QueryPlanner>(std::make_shared<FixedPartitioner>(
                                std::vector<std::string>{"n0", "n1"})),
                            0);
  auto nodes_text = [&] {
    auto nodes = router.execute_parsed("CLUSTER NODES");
    const auto* text = nodes ? nodes->get<QueryResult::Kind::Value>() : nullptr;
    return text ? *text : std::string("(no answer)");
  };
  auto eventually_listed = [&](const std::string& line) {
    return tc::test::eventually([&] { return nodes_text().find(line) != std::string::npos; });
  };
  auto count = router.execute_parsed("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count_of(*count), 3);

  // A spell longer than every idle time-out.
  std::this_thread::sleep_for(settings.accepted_idle_timeout + settings.idle_timeout);
  count = router.execute_parsed("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count_of(*count), 3);
  EXPECT_NE(nodes_text().find("n1 - healthy"), std::string::npos) << nodes_text();

  // The peer stops: listed as failed once a dial finds nobody, and a query names the cause.
  peer_router.shutdown_cluster();
  peer.reset();
  EXPECT_TRUE(eventually_listed("n1 - failed")) << nodes_text();
  count = router.execute_parsed("SELECT COUNT(*) FROM t");
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().message().find(
                fmt::format("network error: connection to 127.0.0.1:{} failed", port)),
            std::string::npos)
      << count.error().message();

  // It comes back at the same address (once its listener has closed): reached again without
  // a send, healthy, answering.
  ASSERT_TRUE(tc::test::eventually([&] { return tc::test::port_free(port); }));
  QueryRouter back_router;
  auto back = start_peer(back_router, port);
  ASSERT_TRUE(back);
  EXPECT_TRUE(eventually_listed("n1 - healthy")) << nodes_text();
  count = router.execute_parsed("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count_of(*count), 3);
  back_router.shutdown_cluster();
  router.shutdown_cluster();
}

TEST(ExecutionTurnTest, ReentrantAndSteppingAside) {
  ExecutionTurn turn;
  std::atomic<bool> other_ran{false};
  std::atomic<bool> third_ran{false};
  {
    // Joined after the holds below are given back, however the test ends.
    std::jthread other;
    std::jthread third;
    auto outer = turn.hold();
    auto inner = turn.hold();  // the same thread again
    other = std::jthread([&] {
      auto hold = turn.hold();
      other_ran = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other_ran.load());
    {
      const auto aside = turn.step_aside();
      other.join();  // takes and gives back the turn while this thread steps aside
      EXPECT_TRUE(other_ran.load());
    }
    // Both holds are back: another thread still waits.
    third = std::jthread([&] {
      auto hold = turn.hold();
      third_ran = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third_ran.load());
    {
      auto drop_inner = std::move(inner);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(third_ran.load());
    {
      auto drop_outer = std::move(outer);
    }
    third.join();
    EXPECT_TRUE(third_ran.load());
  }
  // Stepping aside without holding does nothing.
  {
    const auto aside = turn.step_aside();
  }
  auto hold = turn.hold();
}

}  // namespace
}  // namespace quorvel::query_router

// A scatter-gather COUNT over three loopback shards beside what it cannot avoid: the three
// local counts plus one round trip to each remote shard (a trivial statement sent there).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "platform/async/async_runtime.hpp"
#include "query_router/distributed.hpp"
#include "query_router/query_router.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"

namespace {

namespace qr = quorvel::query_router;
namespace tc = quorvel::tensor_chain;

// Rows per shard; QUORVEL_SHARD_ROWS overrides it for a quicker run.
std::size_t rows_per_shard() {
  // A set variable is used as parsed: text that does not begin with a number gives 0, which leaves
  // the tables empty and makes the expected merged count 0.
  if (const char* env = std::getenv("QUORVEL_SHARD_ROWS")) return std::strtoull(env, nullptr, 10);
  return 1'000'000;
}

// Sends every key to n0, yet lists all three nodes. The names must match the node ids that Cluster
// gives its orchestrators, "n" plus the router's index.
class ListPartitioner : public qr::Partitioner {
 public:
  qr::PartitionResult partition(std::string_view) const override { return {"n0", 0, true}; }
  std::vector<std::string> nodes() const override { return {"n0", "n1", "n2"}; }
};

struct Cluster {
  // Declared first, so this reference to the runtime is released last, after the nodes and the
  // routers that were handed the same one.
  std::shared_ptr<quorvel::platform::AsyncRuntime> runtime{
      quorvel::platform::AsyncRuntime::create(4).value()};
  qr::QueryRouter routers[3];
  std::vector<std::shared_ptr<tc::ClusterOrchestrator>> nodes;

  Cluster() {
    const std::size_t rows = rows_per_shard();
    for (int i = 0; i < 3; ++i) {
      (void)routers[i].execute_parsed("CREATE TABLE t (a INT)");
      constexpr std::size_t kBatch = 1000;
      // The last batch is cut to what remains: 2,500 rows go in as 1,000, 1,000 and 500.
      for (std::size_t done = 0; done < rows; done += kBatch) {
        std::string insert = "INSERT INTO t VALUES ";
        for (std::size_t r = done; r < std::min(rows, done + kBatch); ++r)
          insert += fmt::format("{}({})", r == done ? "" : ", ", r);
        (void)routers[i].execute_parsed(insert);
      }
      tc::OrchestratorConfig config;
      config.transport.node_id = fmt::format("n{}", i);
      config.transport.security_mode = tc::tcp::SecurityMode::Development;
      auto node = tc::ClusterOrchestrator::start(config, nullptr, runtime).value();
      routers[i].init_cluster(node, runtime);
      nodes.push_back(node);
    }
    // The ports are read from the running nodes, so connecting waits until all three have started.
    // Only node 0 dials out, since only router 0 is asked the scattered query.
    for (int i = 1; i < 3; ++i)
      (void)nodes[0]->connect(nodes[i]->node_id(), "127.0.0.1", nodes[i]->transport().port());
    routers[0].init_shard_planner(
        std::make_shared<qr::QueryPlanner>(std::make_shared<ListPartitioner>()), 0);
  }
  ~Cluster() {
    // Runs before any member is destroyed, so each router leaves the cluster while the nodes and
    // the runtime still exist.
    for (auto& router : routers) router.shutdown_cluster();
  }
};

Cluster& cluster() {
  // Built on the first call and shared by both benchmarks, which call it ahead of their timed
  // loops so that loading the rows is not measured.
  static Cluster instance;
  return instance;
}

void BM_ScatterGatherCount(benchmark::State& state) {
  auto& c = cluster();
  for (auto _ : state) {
    auto result = c.routers[0].execute_parsed("SELECT COUNT(*) FROM t");
    if (!result) state.SkipWithError("scatter-gather failed");
    benchmark::DoNotOptimize(result);
  }
  // The merged count must be every shard's rows.
  const auto result = c.routers[0].execute_parsed("SELECT COUNT(*) FROM t");
  const auto* rows = result ? result->get<qr::QueryResult::Kind::Rows>() : nullptr;
  // Stays empty when the query failed or did not give exactly one row. An empty total differs from
  // any number, so the check below reports it too; at 1,000,000 rows per shard it expects
  // 3,000,000.
  const auto total =
      rows && rows->size() == 1 ? rows->front().values.at(0).second.as_int() : std::nullopt;
  if (total != std::int64_t(3 * rows_per_shard())) state.SkipWithError("wrong merged count");
  state.counters["rows"] = double(total.value_or(-1));
}
// Wall time counts here, because processor time of the calling thread would miss the waiting on
// remote shards.
BENCHMARK(BM_ScatterGatherCount)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalCountsPlusRoundTrips(benchmark::State& state) {
  auto& c = cluster();
  std::uint64_t id = 0;
  for (auto _ : state) {
    // The three counts run one after another on this thread, so their times add up.
    for (auto& router : c.routers) {
      auto result = router.execute_parsed_local("SELECT COUNT(*) FROM t");
      benchmark::DoNotOptimize(result);
    }
    for (int i = 1; i < 3; ++i) {
      auto reply = c.nodes[0]->send_query(
          fmt::format("n{}", i),
          tc::QueryRequest{++id, "SHOW TABLES", std::uint64_t(i), std::nullopt, 5000});
      if (!reply) state.SkipWithError("round trip failed");
    }
  }
}
BENCHMARK(BM_LocalCountsPlusRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

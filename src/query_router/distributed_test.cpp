/*
 * Checks the planner and the merger on hand-made inputs, then both together through real routers
 * on three cluster nodes joined over loopback. The first tests feed texts to the planner and
 * ready-made shard answers to the merger, with FixedPartitioner placing the keys. The ThreeShards
 * fixture spreads six rows unevenly over three routers and puts the same rows into a fourth, so
 * that a scattered aggregate can be compared with one node's answer. Only routers_[0] gets a
 * planner.
 */
#include "query_router/distributed.hpp"

#include <gtest/gtest.h>

#include "platform/async/async_runtime.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/result_json.hpp"
#include "query_router/statements/testing.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"

namespace quorvel::query_router {
namespace {

using relational_engine::Row;
using relational_engine::Value;

// Keys name their owner: "n1:..." belongs to n1; `local` is this router's node.
class FixedPartitioner : public Partitioner {
 public:
  FixedPartitioner(std::vector<std::string> nodes, std::string local)
      : nodes_(std::move(nodes)), local_(std::move(local)) {}
  PartitionResult partition(std::string_view key) const override {
    // A key without a colon is its own owner: find gives npos, and substr then keeps the whole
    // key.
    const std::string owner(key.substr(0, key.find(':')));
    return {owner, 0, owner == local_};
  }
  std::vector<std::string> nodes() const override { return nodes_; }

 private:
  std::vector<std::string> nodes_;
  std::string local_;
};

QueryClass classify(std::string_view text) {
  return QueryPlanner(std::make_shared<FixedPartitioner>(std::vector<std::string>{}, ""))
      .classify_query(text);
}

// Where several rules fit, their order decides: COUNT( is looked for before SUM(, and MIN before
// MAX wherever they stand, so "MAX(a), MIN(b)" gives Min. A TOP number that is missing, unreadable
// or too large for 64 bits falls back to 10. The MIN( inside ADMIN( is no call, so that statement
// is a plain scatter.
TEST(QueryPlanner, ClassificationRules) {
  using C = QueryClass;
  using A = MergeAggregate;
  struct Case {
    std::string text;
    QueryClass expected;
  };
  const std::vector<Case> cases = {
      {"GET", {C::Local{}}},  // fewer than 4 bytes once trimmed
      {"  ab ", {C::Local{}}},
      {"  get user42  ", {C::PointLookup{"user42"}}},
      {"node get 7", {C::PointLookup{"7"}}},
      {"ENTITY GET Alice", {C::PointLookup{"Alice"}}},  // the key keeps its case
      {"GET x GET", {C::PointLookup{"x"}}},
      {"NODE GET", {C::Local{}}},  // no key after the last word
      {"SIMILAR x TOP 5", {C::SimilarTopK{5}}},
      {"SIMILAR x TOP five", {C::SimilarTopK{10}}},
      {"SIMILAR x LIMIT 3", {C::SimilarTopK{10}}},
      {"SIMILAR x TOP", {C::SimilarTopK{10}}},
      {"SIMILAR x TOP 99999999999999999999999", {C::SimilarTopK{10}}},
      {"SELECT COUNT(*) FROM t", {C::Aggregate{A::Count}}},
      {"select sum(a) from t", {C::Aggregate{A::Sum}}},
      {"SELECT COUNT(a), SUM(b) FROM t", {C::Aggregate{A::Count}}},
      {"SELECT AVG(a) FROM t", {C::Aggregate{A::Avg}}},
      {"SELECT MAX(a) FROM t", {C::Aggregate{A::Max}}},
      {"SELECT MIN(a), MAX(b) FROM t", {C::Aggregate{A::Min}}},
      {"SELECT MAX(a), MIN(b) FROM t", {C::Aggregate{A::Min}}},
      {"SELECT a FROM t WHERE name = 'ADMIN(x)'", {C::ScatterAll{}}},
      {"NODE LIST person", {C::ScatterAll{}}},
      {"NODE LISTING", {C::ScatterAll{}}},
      {"INSERT INTO t VALUES (1)", {C::Local{}}},
      {"FIND NODE x", {C::Local{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.expected) << c.text;
}

// A shard number is the owner's position in the node list. An owner that is the local node gives a
// Local plan instead of shard 0, and an owner absent from the list, as n9 here, falls back to
// shard 0.
TEST(QueryPlanner, Plans) {
  QueryPlanner planner(
      std::make_shared<FixedPartitioner>(std::vector<std::string>{"n0", "n1", "n2"}, "n0"));
  const auto local = [](std::string q) { return QueryPlan{QueryPlan::Local{std::move(q)}}; };
  const auto single = [](std::uint64_t shard, std::string q) {
    return QueryPlan{QueryPlan::SingleShard{shard, std::move(q)}};
  };
  const auto scatter = [](std::string q, MergeStrategy strategy) {
    return QueryPlan{QueryPlan::ScatterGather{{0, 1, 2}, std::move(q), std::move(strategy)}};
  };
  EXPECT_EQ(planner.plan("GET n0:k"), local("GET n0:k"));
  EXPECT_EQ(planner.plan("GET n2:k"), single(2, "GET n2:k"));
  EXPECT_EQ(planner.plan("GET n9:k"), single(0, "GET n9:k"));
  EXPECT_EQ(planner.plan("SIMILAR v TOP 3"),
            scatter("SIMILAR v TOP 3", MergeStrategy{MergeStrategy::TopK{3}}));
  EXPECT_EQ(planner.plan("SELECT * FROM t"),
            scatter("SELECT * FROM t", MergeStrategy{MergeStrategy::Union{}}));
  QueryPlanner empty(std::make_shared<FixedPartitioner>(std::vector<std::string>{}, "n0"));
  // Without nodes the plan is still a ScatterGather, only with no shard to ask, and merging zero
  // answers gives Empty.
  const QueryPlan none = empty.plan("SELECT * FROM t");
  EXPECT_TRUE(std::get<QueryPlan::ScatterGather>(none.value).shards.empty());
  EXPECT_EQ(ResultMerger::merge({}, {MergeStrategy::Union{}}).kind(), QueryResult::Kind::Empty);
}

ShardResult ok(std::uint64_t shard, QueryResult result) {
  return {shard, std::move(result), std::nullopt, 1};
}

QueryResult row(std::vector<std::pair<std::string, Value>> values) {
  return QueryResult::rows({Row{0, std::move(values)}});
}

// Equal scores keep shard order: a (0.9, shard 0) stands before d (0.9, shard 1), then comes c,
// and k = 3 cuts off b at 0.5. The failed shard 2 is dropped without failing the merge.
TEST(ResultMerger, TopKAndUnion) {
  const auto merged = ResultMerger::merge({ok(0, QueryResult::similar({{"a", 0.9f}, {"b", 0.5f}})),
                                           ok(1, QueryResult::similar({{"c", 0.7f}, {"d", 0.9f}})),
                                           {2, QueryResult::empty(), "down", 0}},
                                          {MergeStrategy::TopK{3}});
  EXPECT_EQ(merged, QueryResult::similar({{"a", 0.9f}, {"d", 0.9f}, {"c", 0.7f}}));

  EXPECT_EQ(ResultMerger::merge_union({QueryResult::count(5), QueryResult::count(7)}),
            QueryResult::count(12));
  // Nodes win over rows whatever the order of the inputs, so the row that comes first is left out.
  EXPECT_EQ(ResultMerger::merge_union(
                {row({{"a", Value::of_int(1)}}), QueryResult::nodes({NodeResult{1, "L", {}}})}),
            QueryResult::nodes({NodeResult{1, "L", {}}}));
  EXPECT_EQ(ResultMerger::merge_union({QueryResult::value("x")}), QueryResult::empty());
}

// Plain counts and values are averaged in whole numbers, cut towards zero: (3 + 4) / 2 gives 3 and
// (-7 + 2) / 2 gives -2. The skipped "abc" is left out of the divisor too, since -5 / 3 would give
// -1.
TEST(ResultMerger, AggregatesOfPlainValues) {
  const MergeStrategy avg{MergeStrategy::Aggregate{MergeAggregate::Avg}};
  EXPECT_EQ(ResultMerger::merge({ok(0, QueryResult::count(3)), ok(1, QueryResult::count(4))}, avg),
            QueryResult::count(3));
  // A signed value keeps its sign; text that is no number is skipped.
  EXPECT_EQ(ResultMerger::merge({ok(0, QueryResult::value("-7")), ok(1, QueryResult::count(2)),
                                 ok(2, QueryResult::value("abc"))},
                                avg),
            QueryResult::value("-2"));
  EXPECT_EQ(ResultMerger::merge({ok(0, QueryResult::count(3)), ok(1, QueryResult::count(4))},
                                {MergeStrategy::Aggregate{MergeAggregate::Count}}),
            QueryResult::count(7));
}

// The strategy says Count, yet each cell is merged by the call its column stands for, so one
// statement can mix all five functions.
TEST(ResultMerger, AggregateRowsCombineCellByCell) {
  const std::string query = "SELECT COUNT(*), SUM(a), AVG(b) AS m, MIN(c), MAX(c) FROM t";
  const MergeStrategy strategy{MergeStrategy::Aggregate{MergeAggregate::Count}};
  // Only the AVG call is rewritten. Its alias m is gone from the shards' text, so merge needs the
  // caller's query to name the combined cell again.
  EXPECT_EQ(shard_query(query, strategy),
            "SELECT COUNT(*), SUM(a), SUM(b) AS __avg_sum_0, COUNT(b) AS __avg_count_0, MIN(c), "
            "MAX(c) FROM t");
  auto shard = [](std::int64_t n, double sum, double b_sum, std::int64_t b_count, std::string lo,
                  std::string hi) {
    return row({{"COUNT(*)", Value::of_int(n)},
                {"SUM(a)", Value::of_float(sum)},
                {"__avg_sum_0", Value::of_float(b_sum)},
                {"__avg_count_0", Value::of_int(b_count)},
                {"MIN(c)", Value::of_string(std::move(lo))},
                {"MAX(c)", Value::of_string(std::move(hi))}});
  };
  // Shard averages 1.0 (over 1) and 3.0 (over 3): the whole average is 10 / 4.
  const QueryResult merged = ResultMerger::merge(
      {ok(0, shard(1, -2.5, 1.0, 1, "b", "m")), ok(1, shard(3, 1.0, 9.0, 3, "a", "z"))}, strategy,
      query);
  // m is (1.0 + 9.0) / (1 + 3) = 2.5, where the mean of the two shard averages would be 2.0. Its
  // two carrier cells become one, in the place where AVG(b) stood.
  EXPECT_EQ(merged, row({{"COUNT(*)", Value::of_int(4)},
                         {"SUM(a)", Value::of_float(-1.5)},
                         {"m", Value::of_float(2.5)},
                         {"MIN(c)", Value::of_string("a")},
                         {"MAX(c)", Value::of_string("z")}}));
}

// The shards hold one, two and three rows, so an average that ignored the row counts would differ
// from the true one.
class ThreeShards : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      tensor_chain::OrchestratorConfig config;
      config.transport.node_id = "n" + std::to_string(i);
      config.transport.security_mode = tensor_chain::tcp::SecurityMode::Development;
      auto node = tensor_chain::ClusterOrchestrator::start(config, nullptr, runtime_).value();
      auto& router = routers_[i];
      // The table is filled before this router joins the cluster and before a planner is
      // installed, so each row stays on the router that inserts it.
      ASSERT_TRUE(router.execute_parsed("CREATE TABLE t (a INT)"));
      for (int v = 0; v <= i; ++v)  // shard i holds the values 0 .. i, each times 10 plus i
        ASSERT_TRUE(router.execute_parsed(fmt::format("INSERT INTO t VALUES ({})", 10 * v + i)));
      router.init_cluster(node, runtime_);
      nodes_.push_back(node);
    }
    ASSERT_TRUE(whole_.execute_parsed("CREATE TABLE t (a INT)"));
    for (int i = 0; i < 3; ++i) {
      for (int v = 0; v <= i; ++v)
        ASSERT_TRUE(whole_.execute_parsed(fmt::format("INSERT INTO t VALUES ({})", 10 * v + i)));
    }
    // Connecting waits until all nodes have started, because each port is read from the running
    // node's transport.
    for (int i = 1; i < 3; ++i)
      ASSERT_TRUE(
          nodes_[0]->connect(nodes_[i]->node_id(), "127.0.0.1", nodes_[i]->transport().port()));
    routers_[0].init_shard_planner(
        std::make_shared<QueryPlanner>(
            std::make_shared<FixedPartitioner>(std::vector<std::string>{"n0", "n1", "n2"}, "n0")),
        0);
  }
  // Runs before the members are destroyed, so the routers leave the cluster while the nodes and
  // the runtime still exist.
  void TearDown() override {
    for (auto& router : routers_) router.shutdown_cluster();
  }

  // Declared first and so destroyed last, after the routers and nodes that were given it.
  std::shared_ptr<platform::AsyncRuntime> runtime_{platform::AsyncRuntime::create(4).value()};
  QueryRouter routers_[3];
  // Every row of the three shards on one node, for the answers the shards must agree with.
  QueryRouter whole_;
  std::vector<std::shared_ptr<tensor_chain::ClusterOrchestrator>> nodes_;
};

TEST_F(ThreeShards, ScatterGatherOverLoopback) {
  // Rows: shard 0 {0}, shard 1 {1, 11}, shard 2 {2, 12, 22}.
  EXPECT_EQ(routers_[0].execute_parsed("SELECT COUNT(*) FROM t").value(),
            row({{"COUNT(*)", Value::of_int(6)}}));
  const QueryResult sums = routers_[0].execute_parsed("SELECT SUM(a), AVG(a) FROM t").value();
  const Row& cells = sums.get<QueryResult::Kind::Rows>()->front();
  EXPECT_EQ(cells.values[0].first, "SUM(a)");
  EXPECT_EQ(
      cells.values[0].second.as_float().value_or(cells.values[0].second.as_int().value_or(-1)),
      48.0);
  // 48 over 6 rows is 8.0, whereas the shard averages 0, 6 and 12 would average to 6.
  EXPECT_EQ(cells.values[1], (std::pair<std::string, Value>{"AVG(a)", Value::of_float(8.0)}));
  const QueryResult all = routers_[0].execute_parsed("SELECT * FROM t").value();
  EXPECT_EQ(all.get<QueryResult::Kind::Rows>()->size(), 6u);
  // Shards other than the planning router are never planned again.
  EXPECT_EQ(routers_[1].execute_parsed("SELECT COUNT(*) FROM t").value(),
            row({{"COUNT(*)", Value::of_int(2)}}));
}

// Aggregates over the shards answer what one node holding every row answers, whichever of
// them a statement asks for and in whichever mix.
TEST_F(ThreeShards, AggregatesAgreeWithOneNodeHoldingEveryRow) {
  // The filter a > 1 matches nothing on shard 0 and a > 100 nothing on any shard, so the cells of
  // shards without matching rows are merged too. With a < 20 the rows 0, 1, 11, 2 and 12 remain,
  // an average of 26 / 5 = 5.2.
  for (std::string_view text : {
           "SELECT COUNT(*) FROM t",
           "SELECT SUM(a) FROM t",
           "SELECT AVG(a) FROM t",
           "SELECT MIN(a) FROM t",
           "SELECT MAX(a) FROM t",
           "SELECT min(a), max(a) FROM t",
           "SELECT MAX(a), MIN(a) FROM t WHERE a > 1",
           "SELECT COUNT(*), MIN(a), MAX(a) FROM t",
           "SELECT SUM(a), AVG(a), MAX(a) FROM t",
           "SELECT MIN(a) AS lo, COUNT(a), AVG(a) AS mean FROM t WHERE a < 20",
           "SELECT MIN(a) FROM t WHERE a > 100",
       }) {
    auto expected = whole_.execute_parsed(text);
    ASSERT_TRUE(expected.has_value()) << text << ": " << testing::answer(expected);
    // Even the filter that matches nothing must answer one row, so the comparison below cannot
    // pass on two empty answers.
    ASSERT_EQ(expected->get<QueryResult::Kind::Rows>()->size(), 1u) << text;
    EXPECT_EQ(to_json(routers_[0].execute_parsed(text).value()), to_json(*expected)) << text;
  }
}

TEST_F(ThreeShards, AFailedShardIsAnErrorNamingIt) {
  // With shard 2 down the statement must fail as a whole rather than answer 3, the count over the
  // other two shards.
  nodes_[2]->shutdown();
  ASSERT_TRUE(testing::answer(routers_[0].execute_parsed("SELECT COUNT(*) FROM t"))
                  .starts_with("Chain error: Shard 2 failed: network error: "));
  // Called directly, the scatter gives one result per shard asked for, in that order, with
  // failures in `error`. Shard 7 lies past the two names given, so there is no node to ask.
  const auto results =
      routers_[0].execute_scatter_gather({0, 1, 7}, "SELECT nothing", {"n0", "n1"});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].error.has_value());
  EXPECT_EQ(results[0].execution_time_us, 0u);
  EXPECT_TRUE(results[1].error.has_value());
  EXPECT_EQ(results[2].error, "Shard 7 not found");
  // The same planner is installed again with fail_fast, under which the first failure ends the
  // round: two shards asked, one result.
  routers_[0].init_shard_planner(routers_[0].query_planner(), 0, {.fail_fast = true});
  EXPECT_EQ(routers_[0].execute_scatter_gather({0, 1}, "SELECT nothing", {"n0", "n1"}).size(), 1u);
}

}  // namespace
}  // namespace quorvel::query_router

/*
 * Runs chain and cluster statements as text through a router and compares the answers, error texts
 * included. The chain tests share a fixture that gives each test a fresh store, a chain of height
 * 3 and a router with an identity. The cluster tests build their own routers, first without a
 * cluster and then with a started node whose membership and raft state are set by hand. Where a
 * statement should leave a trace, the tests also look at the chain's transaction manager directly.
 */
#include <gtest/gtest.h>

#include "platform/async/async_runtime.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
#include "tensor_chain/chain.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::query_router {
namespace {

namespace tc = tensor_chain;
using testing::answer;

// A failed statement or an answer of another kind becomes nullopt, so comparing it with an
// expected ChainResult fails the test instead of dereferencing something that is not there.
std::optional<ChainResult> chain_of(const Result<QueryResult>& result) {
  if (!result || result->kind() != QueryResult::Kind::Chain) return std::nullopt;
  return *result->get<QueryResult::Kind::Chain>();
}

class ChainStatements : public ::testing::Test {
 protected:
  // The router and the test share one chain, so changes made through chain_ show up in the
  // statements. Genesis is block 0 and the three blocks after it bring the height to 3.
  void SetUp() override {
    router_.set_identity("alice");
    router_.init_chain(chain_);
    ASSERT_TRUE(chain_->append(tc::test::genesis_block()));
    // The table "users" is touched in blocks 1 and 2, and the edge in block 3 uses the same word
    // as a node name. That lets the history test show that only the table's transactions are
    // found.
    const std::vector<std::vector<tc::block::Transaction>> blocks = {
        {tc::block::TableInsert{"users", {1}}},
        {tc::block::Put{"k", {2}}, tc::block::TableDelete{"users", 4}},
        {tc::block::EdgeCreate{"a", "users", "T"}}};
    for (const auto& transactions : blocks) {
      // Each new block is built on the header of the one before, so the tip has to be read again
      // in every round.
      const tc::Block tip = chain_->get_block(chain_->height()).value().value();
      ASSERT_TRUE(chain_->append(tc::test::next_block(tip.header, transactions)));
    }
  }
  std::optional<ChainResult> run(std::string_view text) { return chain_of(router_.execute(text)); }

  // Declared before chain_, which is constructed from it; members are built in this order and
  // destroyed in reverse.
  tensor_store::TensorStore store_;
  std::shared_ptr<tc::TensorChain> chain_ = std::make_shared<tc::TensorChain>(store_);
  QueryRouter router_;
};

TEST_F(ChainStatements, ReadsOfTheChain) {
  EXPECT_EQ(run("CHAIN HEIGHT"), ChainResult(std::uint64_t{3}));
  EXPECT_EQ(run("CHAIN TIP"), ChainResult(ChainResult::Tip{tc::hash_hex(chain_->tip_hash()), 3}));
  const tc::Block second = chain_->get_block(2).value().value();
  // Block 2 is the one with two transactions, so the count in the answer differs from that of its
  // neighbours.
  EXPECT_EQ(run("CHAIN BLOCK 2"),
            ChainResult(ChainBlockInfo{2, tc::hash_hex(second.hash()),
                                       tc::hash_hex(second.header.prev_hash),
                                       second.header.timestamp, 2, "node-a"}));
  EXPECT_EQ(answer(router_.execute("CHAIN BLOCK 99")), "Chain error: Block 99 not found");
  EXPECT_EQ(run("CHAIN HISTORY users"),
            ChainResult(std::vector<ChainHistoryEntry>{
                {1, R"(TableInsert { table: "users", values: [1] })", std::nullopt},
                {2, R"(TableDelete { table: "users", row_id: 4 })", std::nullopt}}));
  EXPECT_EQ(run("CHAIN VERIFY"), ChainResult(ChainResult::Verified{true, {}}));
  // Removes the genesis record from underneath the chain. It has to stay last, since the chain no
  // longer verifies afterwards. The expected value is still a chain answer, which shows that a
  // broken chain does not fail the statement.
  ASSERT_TRUE(store_.remove("chain:block:0"));
  EXPECT_EQ(run("CHAIN VERIFY"), ChainResult(ChainResult::Verified{false, {"chain is empty"}}));
}

TEST_F(ChainStatements, FixedAnswersAndConversions) {
  // Height 5 is above the tip at 3 and is still echoed.
  EXPECT_EQ(run("ROLLBACK CHAIN TO 5"), ChainResult(ChainResult::RolledBack{5}));
  EXPECT_EQ(run("CHAIN SIMILAR [0.1, 0.2] LIMIT 3"),
            ChainResult(std::vector<ChainSimilarResult>{}));
  EXPECT_EQ(run("CHAIN DRIFT FROM 1 TO 3"), ChainResult(ChainDriftResult{1, 3, 0, 0, 0}));
  EXPECT_EQ(run("SHOW CODEBOOK GLOBAL"),
            ChainResult(ChainCodebookInfo{"global", 0, 0, std::nullopt}));
  // The bare word sales is taken as a string, without quotes.
  EXPECT_EQ(run("SHOW CODEBOOK LOCAL sales"),
            ChainResult(ChainCodebookInfo{"local", 0, 0, "sales"}));
  // ANALYZE has no text command: only the parsed road takes it.
  EXPECT_EQ(chain_of(router_.execute_parsed("ANALYZE CODEBOOK TRANSITIONS")),
            ChainResult(ChainTransitionAnalysis{}));
  // A wrong argument is an error even where a valid one would only lead to a fixed answer.
  const std::vector<testing::Step> refused = {
      {"ROLLBACK CHAIN TO 'x'", "Invalid argument: Expected positive integer"},
      {"CHAIN SIMILAR [0.1, 'a']", "Invalid argument: Expected number"},
      {"CHAIN BLOCK 'x'", "Invalid argument: Expected positive integer"},
  };
  testing::expect_steps(router_, &QueryRouter::execute, refused);
}

TEST_F(ChainStatements, BeginOpensAWorkspaceThatCommitAndRollbackRelease) {
  const auto begun = run("BEGIN CHAIN");
  ASSERT_TRUE(begun);
  const auto& tx = std::get<ChainResult::TransactionBegun>(begun->payload());
  // The id travels as text, so it is turned back into a number to find the workspace.
  EXPECT_NE(chain_->transactions().get(std::stoull(tx.tx_id)), nullptr);
  // The height is still 3: the commit added no block.
  EXPECT_EQ(run("COMMIT CHAIN"), ChainResult(ChainResult::Committed{"pending", 3}));
  EXPECT_EQ(chain_->transactions().open_count(), 0u);

  ASSERT_TRUE(run("BEGIN CHAIN TRANSACTION"));
  EXPECT_EQ(run("ROLLBACK CHAIN TO 1"), ChainResult(ChainResult::RolledBack{1}));
  EXPECT_EQ(chain_->transactions().open_count(), 0u);

  // Begins that nobody ends stay bounded.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(run("BEGIN CHAIN"));
  // All 100 begins succeed, yet the number open stops at the manager's limit. The check relies on
  // that limit being no more than 100.
  EXPECT_EQ(chain_->transactions().open_count(),
            tc::transaction::TransactionManager::kDefaultMaxOpen);
}

// The same statement runs twice on a router without a chain, so the change of message comes from
// the identity alone and shows which guard is first.
TEST_F(ChainStatements, GuardsComeFirst) {
  QueryRouter bare;
  EXPECT_EQ(answer(bare.execute("CHAIN HEIGHT")),
            "Authentication required: call SET IDENTITY before vault operations");
  bare.set_identity("bob");
  EXPECT_EQ(answer(bare.execute("CHAIN HEIGHT")), "Chain error: Chain not initialized");
}

TEST(ClusterStatements, SingleNodeAnswers) {
  QueryRouter router;  // no identity needed
  // Answers that succeed are written with "value " in front, which sets them apart from the errors
  // of the last two steps.
  const std::vector<testing::Step> steps = {
      {"CLUSTER STATUS", "value Cluster: single-node mode (not connected)"},
      {"CLUSTER NODES", "value No cluster nodes (single-node mode)"},
      {"CLUSTER LEADER", "value No leader (single-node mode)"},
      {"CLUSTER DISCONNECT", "Invalid argument: Not connected to cluster"},
      {"CLUSTER CONNECT '127.0.0.1:7000'",
       "Invalid argument: CLUSTER CONNECT '127.0.0.1:7000' requires shell support. Use the shell "
       "command or call router.init_cluster() from code."},
  };
  testing::expect_steps(router, &QueryRouter::execute, steps);
}

TEST(ClusterStatements, AnswersOfAnAttachedNode) {
  std::shared_ptr<platform::AsyncRuntime> runtime(platform::AsyncRuntime::create(2).value());
  tensor_store::TensorStore store;
  auto chain = std::make_shared<tc::TensorChain>(store);
  tc::OrchestratorConfig config;
  config.transport.node_id = "a";
  config.transport.security_mode = tc::tcp::SecurityMode::Development;
  auto a = tc::ClusterOrchestrator::start(config, chain, runtime).value();
  QueryRouter router;
  router.init_cluster(a, runtime);

  // A node that has just started knows only itself, is a follower and has no leader, so these
  // three checks must run before the state is changed below.
  EXPECT_EQ(answer(router.execute("CLUSTER NODES")), "value Cluster Nodes (1):\n  a (self)");
  EXPECT_EQ(answer(router.execute("CLUSTER STATUS")),
            "value Cluster Status:\n  Node ID: a\n  Role: Follower\n  Leader: (unknown)\n  Chain "
            "Height: 0\n  Commit Index: 0");
  EXPECT_EQ(answer(router.execute("CLUSTER LEADER")),
            "value No leader elected (election in progress)");

  // The configuration is reused with only the id changed. This second node gets no chain, as the
  // test only needs it as a peer.
  config.transport.node_id = "b";
  auto b = tc::ClusterOrchestrator::start(config, nullptr, runtime).value();
  // The port is read from the running node rather than fixed in the test.
  const auto connected = a->connect("b", "127.0.0.1", b->transport().port());
  ASSERT_TRUE(connected) << connected.error().message();
  // Nodes c and d are never started; they exist only as health entries. Degraded is neither
  // healthy nor failed, which is what produces "unknown" in the list.
  a->membership().set_health("c", tc::NodeHealth::Failed);
  a->membership().set_health("d", tc::NodeHealth::Degraded);
  // Role and commit index are set directly, so the test does not wait for an election. Index 7
  // beside chain height 0 shows that the two figures are not mixed up.
  a->raft().set_role(tc::RaftRole::Leader, "a");
  a->raft().set_commit_index(7);
  EXPECT_EQ(answer(router.execute("CLUSTER NODES")),
            "value Cluster Nodes (4):\n  a (self)\n  b - healthy\n  c - failed\n  d - unknown");
  EXPECT_EQ(answer(router.execute("CLUSTER STATUS")),
            "value Cluster Status:\n  Node ID: a\n  Role: Leader\n  Leader: a\n  Chain Height: "
            "0\n  Commit Index: 7");
  EXPECT_EQ(answer(router.execute("CLUSTER LEADER")), "value Leader: a (this node)");
  a->raft().set_role(tc::RaftRole::Follower, "b");
  EXPECT_EQ(answer(router.execute("CLUSTER LEADER")), "value Leader: b");
  // With a cluster attached the refusal differs from the single-node one, which says "Not
  // connected to cluster".
  EXPECT_EQ(answer(router.execute("CLUSTER DISCONNECT")),
            "Invalid argument: CLUSTER DISCONNECT requires shell support. Use the shell command "
            "or call router.shutdown_cluster() from code.");

  // After the shutdown the same router answers as a single node again. The test still holds its
  // own handle to the first node and drops it here.
  router.shutdown_cluster();
  a.reset();
  b->shutdown();
  EXPECT_EQ(answer(router.execute("CLUSTER STATUS")),
            "value Cluster: single-node mode (not connected)");
}

}  // namespace
}  // namespace quorvel::query_router

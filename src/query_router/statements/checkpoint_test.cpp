// CHECKPOINT, ROLLBACK TO and CHECKPOINTS with a checkpoint manager attached as a host attaches
// it, and the destructive-operation guard at every place that destroys data.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/async/async_runtime.hpp"
#include "platform/env/mem_env.hpp"
#include "query_router/query_router.hpp"
#include "query_router/runtime_task.hpp"
#include "query_router/statements/testing.hpp"
#include "quorvel_parser/ast.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_cache/cache.hpp"
#include "tensor_checkpoint/manager.hpp"
#include "tensor_vault/testing.hpp"
#include "tensor_vault/vault.hpp"

namespace quorvel::query_router {
namespace {

using tensor_checkpoint::DestructiveOp;
using testing::answer;
using testing::expect_steps;

// Each call makes a fresh runtime, so no two routers share one. The conversion to shared_ptr lets
// the router share ownership with whoever else holds it.
std::shared_ptr<platform::AsyncRuntime> runtime() {
  return std::shared_ptr<platform::AsyncRuntime>(platform::AsyncRuntime::create(1).value());
}

// Answers as told and remembers what it was asked.
class Recording : public tensor_checkpoint::ConfirmationHandler {
 public:
  // The answer is fixed for the handler's whole life: false makes the guard cancel every operation
  // it asks about, true lets each one run.
  explicit Recording(bool proceed) : proceed_(proceed) {}
  bool confirm(const DestructiveOp& op,
               const tensor_checkpoint::OperationPreview& preview) override {
    // Copies the operation and the sample lines, so a test can compare them after the statement
    // has finished and the preview is gone.
    asked.emplace_back(op, preview.sample_data);
    return proceed_;
  }
  // One entry per question, in the order asked. It is public so that a test can clear it between
  // statements and then expect exactly one entry.
  std::vector<std::pair<DestructiveOp, std::vector<std::string>>> asked;

 private:
  bool proceed_;
};

// A router with a blob store, its runtime and a checkpoint manager asking `handler` (none:
// nothing is asked, every destructive operation writes an automatic checkpoint).
QueryRouter checkpoint_router(std::shared_ptr<Recording> handler = nullptr) {
  // The blob store has to come first: without one, init_checkpoint answers "Blob store not
  // initialized".
  QueryRouter router;
  // EXPECT and not ASSERT, because the fatal gtest macros return without a value and so compile
  // only in functions returning void.
  EXPECT_TRUE(router.init_blob(tensor_blob::BlobConfig{}, runtime()));
  tensor_checkpoint::CheckpointConfig config;
  // Above the number of checkpoints made by any test that uses this helper, so the limit plays no
  // part in the list sizes they expect.
  config.max_checkpoints = 20;
  // Must be read before the next statement moves the handler away; after the move the pointer
  // would be null and confirmation would be switched off.
  config.require_confirmation = handler != nullptr;
  EXPECT_TRUE(router.init_checkpoint(config, std::move(handler)));
  return router;
}

// Runs a CHECKPOINTS statement and unwraps its list. A failed statement gives an empty list, but
// the failure is recorded first, so a test that expects an empty list cannot pass by accident.
std::vector<CheckpointInfo> listing(const QueryRouter& router, std::string_view text) {
  auto result = router.execute_parsed(text);
  EXPECT_TRUE(result.has_value()) << answer(result);
  if (!result) return {};
  return *result->get<QueryResult::Kind::CheckpointList>();
}

std::uint64_t row_count(const QueryRouter& router, std::string_view text) {
  auto result = router.execute_parsed(text);
  EXPECT_TRUE(result.has_value()) << answer(result);
  // 99 is a count no test expects. Answering 0 here would agree with tests that look for no rows
  // and blur a failed or differently shaped answer.
  if (!result || result->kind() != QueryResult::Kind::Rows) return 99;
  return result->get<QueryResult::Kind::Rows>()->size();
}

TEST(CheckpointStatement, GuardsAskForTheManagerThenTheRuntime) {
  QueryRouter router;
  // At this point the router has neither a blob store nor a manager, and the missing manager is
  // what each statement reports.
  for (std::string_view text : {"CHECKPOINT", "ROLLBACK TO 'x'", "CHECKPOINTS"}) {
    EXPECT_EQ(answer(router.execute_parsed(text)),
              "Checkpoint error: Checkpoint manager not initialized")
        << text;
  }
  EXPECT_EQ(router.init_checkpoint({}).error().message(),
            "Checkpoint error: Blob store not initialized");
  // A blob store with a null runtime is accepted, and so is the manager on top of it. The lack of
  // a runtime shows only when a statement needs it.
  ASSERT_TRUE(router.init_blob(tensor_blob::BlobConfig{}, nullptr));
  ASSERT_TRUE(router.init_checkpoint({}));
  // The last text also has a bad limit, yet the runtime error is expected: the runtime is checked
  // before the limit is. With a runtime attached, the same text answers "Expected positive
  // integer".
  for (std::string_view text : {"CHECKPOINT", "ROLLBACK TO 'x'", "CHECKPOINTS LIMIT 'x'"}) {
    EXPECT_EQ(answer(router.execute_parsed(text)), "Checkpoint error: Blob runtime not initialized")
        << text;
  }
  // Without a runtime the guard lets destructive statements through untouched.
  expect_steps(router, &QueryRouter::execute_parsed,
               {{"CREATE TABLE t (a INT)", "empty"}, {"DROP TABLE t", "empty"}});
}

TEST(CheckpointStatement, CreatesListsAndRollsBackTheWholeStore) {
  QueryRouter router = checkpoint_router();
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"CREATE TABLE t (a INT, b TEXT)", "empty"},
                   {"INSERT INTO t (a, b) VALUES (1, 'one')", "ids [1]"},
                   {"CHECKPOINTS LIMIT 'x'", "Invalid argument: Expected positive integer"},
                   {"CHECKPOINTS LIMIT -1", "Invalid argument: Expected positive integer"},
                   {"ROLLBACK TO 'nothing'", "Checkpoint error: checkpoint not found: nothing"},
               });
  auto created = router.execute_parsed("CHECKPOINT 'before'");
  ASSERT_TRUE(created.has_value()) << answer(created);
  std::vector<CheckpointInfo> list = listing(router, "CHECKPOINTS");
  ASSERT_EQ(list.size(), 1u);
  // The id is not known beforehand, so the answer is checked against the id that the listing gives
  // for the same checkpoint.
  EXPECT_EQ(answer(created), "value Checkpoint created: " + list[0].id);
  EXPECT_EQ(list[0].name, "before");
  EXPECT_FALSE(list[0].is_auto);
  // Zero is a valid limit that lists nothing, although the refusal of -1 speaks of a positive
  // integer.
  EXPECT_TRUE(listing(router, "CHECKPOINTS LIMIT 0").empty());

  // Three changes for the rollback to undo: a new row, a new table and a deleted row. The first
  // two destroy nothing and write no checkpoint, so the list grows from one to two.
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"INSERT INTO t (a, b) VALUES (2, 'two')", "ids [2]"},
                   {"CREATE TABLE u (a INT)", "empty"},
                   // Writes an automatic checkpoint before it deletes.
                   {"DELETE FROM t WHERE a = 1", "count 1"},
               });
  list = listing(router, "CHECKPOINTS");
  ASSERT_EQ(list.size(), 2u);
  // Both may carry the same second, so their order is not looked at.
  for (const CheckpointInfo& info : list) EXPECT_EQ(info.is_auto, info.name != "before");

  // The answer names the target as written, not the id.
  EXPECT_EQ(answer(router.execute_parsed("ROLLBACK TO before")),
            "value Rolled back to checkpoint: before");
  EXPECT_EQ(row_count(router, "SELECT * FROM t"), 1u);
  // The count above is not enough by itself: before the rollback t also held one row, the one with
  // a = 2. Only this condition shows that the deleted row is back and the later one gone.
  EXPECT_EQ(row_count(router, "SELECT * FROM t WHERE a = 1"), 1u);
  EXPECT_EQ(answer(router.execute_parsed("SELECT * FROM u")),
            "Relational error: Table not found: u");
  // The rollback's target goes with it (a later one taken within the same second may stay).
  for (const CheckpointInfo& info : listing(router, "CHECKPOINTS")) EXPECT_NE(info.name, "before");
}

// What the engines keep in memory must describe the restored records, not the replaced ones.
TEST(CheckpointStatement, RollbackLeavesTheEnginesInLineWithTheStore) {
  QueryRouter router = checkpoint_router();
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"NODE CREATE person {name: 'a'}", "ids [1]"},
                   {"CREATE TABLE t (a INT)", "empty"},
                   {"CREATE INDEX i ON t (a)", "empty"},
                   {"INSERT INTO t (a) VALUES (1)", "ids [1]"},
               });
  ASSERT_TRUE(router.execute_parsed("CHECKPOINT 'one'"));
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"NODE CREATE person {name: 'b'}", "ids [2]"},
                   {"NODE CREATE person {name: 'c'}", "ids [3]"},
                   {"INSERT INTO t (a) VALUES (1)", "ids [2]"},
                   {"INSERT INTO t (a) VALUES (2)", "ids [3]"},
               });
  // Fixes the state before the rollback, two rows with a = 1 and three nodes, so that the smaller
  // counts afterwards can only come from the rollback.
  ASSERT_EQ(row_count(router, "SELECT * FROM t WHERE a = 1"), 2u);
  ASSERT_EQ(router.graph()->find_nodes_by_label("person").value().size(), 3u);

  ASSERT_EQ(answer(router.execute_parsed("ROLLBACK TO 'one'")),
            "value Rolled back to checkpoint: one");
  EXPECT_EQ(router.graph()->find_nodes_by_label("person").value().size(), 1u);
  // The condition is on the indexed column, so an index entry left over from a replaced row could
  // show up here. Of the two rows with a = 1, only the one inserted before the checkpoint may
  // remain.
  EXPECT_EQ(row_count(router, "SELECT * FROM t WHERE a = 1"), 1u);
  EXPECT_EQ(row_count(router, "SELECT * FROM t WHERE a = 2"), 0u);
  // New ids follow the restored records.
  EXPECT_EQ(answer(router.execute_parsed("NODE CREATE person {name: 'd'}")), "ids [2]");
  // One restored node and one new one. The new node took id 2, which a discarded node had held,
  // and must not bring that node back into the label lookup.
  EXPECT_EQ(router.graph()->find_nodes_by_label("person").value().size(), 2u);
}

// Every place that destroys data asks the guard with its operation and sample lines, and a
// declined confirmation leaves the data in place.
TEST(DestructiveGuard, EveryCallSiteAsksAndADeclineDestroysNothing) {
  auto handler = std::make_shared<Recording>(false);
  QueryRouter router = checkpoint_router(handler);
  router.set_identity("node:helm");
  tensor_vault::VaultConfig vault;
  vault.keys = {tensor_vault::testing::counting_key(0), tensor_vault::testing::counting_key(32),
                tensor_vault::testing::counting_key(64), tensor_vault::testing::counting_key(96),
                tensor_vault::testing::counting_key(128)};
  ASSERT_TRUE(router.init_vault(vault));
  router.init_cache(tensor_cache::CacheConfig{});
  // Creates one target for every entry of the table below; the ids answered here are the ones that
  // the expected operations and sample lines name.
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"CREATE TABLE t (a INT, b TEXT)", "empty"},
                   {"INSERT INTO t (a, b) VALUES (1, 'one')", "ids [1]"},
                   {"INSERT INTO t (a, b) VALUES (2, 'two')", "ids [2]"},
                   {"CREATE INDEX i ON t (a)", "empty"},
                   {"NODE CREATE person {name: 'a'}", "ids [1]"},
                   {"NODE CREATE person {name: 'b'}", "ids [2]"},
                   {"EDGE CREATE 1 -> 2 : knows", "ids [1]"},
                   {"EMBED STORE 'k' [1, 0]", "empty"},
                   {"VAULT SET 'db' 'pw'", "empty"},
                   {"CACHE PUT 'q' 'r'", "value OK"},
               });
  const std::string row1 = "_id=1, a=Int(1), b=String(\"one\")";
  const std::string row2 = "_id=2, a=Int(2), b=String(\"two\")";
  // One entry per place that asks. `parsed` picks execute_parsed or the text commands of execute,
  // so DROP TABLE t appears once for each path. A batch is announced by its first node with the
  // sample lines of all: [2, 1] gives NodeDelete{2, 1}, node 2 with one edge, and the lines "node
  // 2" and "node 1".
  const struct {
    bool parsed;
    std::string text;
    DestructiveOp op;
    std::vector<std::string> samples;
  } sites[] = {
      {true, "DELETE FROM t WHERE a = 1", {DestructiveOp::Delete{"t", 1}}, {row1}},
      {true,
       "NODE DELETE 1",
       {DestructiveOp::NodeDelete{1, 1}},
       {"label='person', name=String(\"a\")"}},
      {true, "EDGE DELETE 1", {DestructiveOp::EdgeDelete{1}}, {"type='knows', from=1, to=2, "}},
      {true, "EMBED DELETE 'k'", {DestructiveOp::EmbedDelete{"k"}}, {"embedding key: k"}},
      {true, "BATCH DELETE NODES [2, 1]", {DestructiveOp::NodeDelete{2, 1}}, {"node 2", "node 1"}},
      {true, "BATCH DELETE EDGES [1]", {DestructiveOp::EdgeDelete{1}}, {"edge 1"}},
      {true, "VAULT DELETE 'db'", {DestructiveOp::VaultDelete{"db"}}, {"secret key: db"}},
      {true, "CACHE CLEAR", {DestructiveOp::CacheClear{1}}, {"1 cached entries"}},
      {true, "DROP TABLE t", {DestructiveOp::DropTable{"t", 2}}, {row1, row2}},
      {true, "DROP INDEX ON t(a)", {DestructiveOp::DropIndex{"t", "a"}}, {"index on t.a"}},
      {false, "DROP TABLE t", {DestructiveOp::DropTable{"t", 2}}, {row1, row2}},
      {false, "DROP INDEX t a", {DestructiveOp::DropIndex{"t", "a"}}, {"index on t.a"}},
      {false,
       "NODE DELETE 2",
       {DestructiveOp::NodeDelete{2, 1}},
       {"label='person', name=String(\"b\")"}},
      {false, "DELETE t WHERE a = 2", {DestructiveOp::Delete{"t", 1}}, {row2}},
  };
  // All entries run against the same router, so later ones rely on the earlier declines: DROP
  // TABLE still expects two rows after the DELETE of row 1, and NODE DELETE 2 still finds its edge
  // after EDGE DELETE 1.
  for (const auto& site : sites) {
    handler->asked.clear();
    auto result = site.parsed ? router.execute_parsed(site.text) : router.execute(site.text);
    EXPECT_EQ(answer(result), "Checkpoint error: Operation cancelled by user") << site.text;
    // Fatal, because the next lines read the first entry, which would not exist if the guard had
    // not asked.
    ASSERT_EQ(handler->asked.size(), 1u) << site.text;
    EXPECT_EQ(handler->asked[0].first, site.op) << site.text;
    EXPECT_EQ(handler->asked[0].second, site.samples) << site.text;
  }
  // Nothing went, and nothing was checkpointed for a cancelled operation.
  EXPECT_EQ(row_count(router, "SELECT * FROM t"), 2u);
  EXPECT_TRUE(router.relational()->has_index("t", "a"));
  EXPECT_EQ(router.graph()->find_nodes_by_label("person").value().size(), 2u);
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"VAULT GET 'db'", "value pw"},
                   {"CACHE GET 'q'", "value r"},
               });
  // The question comes before the checkpoint is written, so fourteen declined operations leave the
  // list empty.
  EXPECT_TRUE(listing(router, "CHECKPOINTS").empty());
}

TEST(DestructiveGuard, ConfirmedOperationsRunAfterAnAutomaticCheckpoint) {
  auto handler = std::make_shared<Recording>(true);
  QueryRouter router = checkpoint_router(handler);
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"CREATE TABLE t (a INT)", "empty"},
                   {"INSERT INTO t (a) VALUES (1)", "ids [1]"},
                   // No row matches: nothing to ask about.
                   {"DELETE FROM t WHERE a = 5", "count 0"},
                   {"DELETE FROM t", "count 1"},
               });
  // Four statements but one question: the two that create data do not ask, and neither does the
  // DELETE that matches no row. The single checkpoint below shows that the empty DELETE saved
  // nothing either.
  ASSERT_EQ(handler->asked.size(), 1u);
  std::vector<CheckpointInfo> list = listing(router, "CHECKPOINTS");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].is_auto);
  // The text command DROP TABLE asks even for a missing table, with no rows.
  handler->asked.clear();
  EXPECT_EQ(answer(router.execute("DROP TABLE nope")), "Relational error: Table not found: nope");
  ASSERT_EQ(handler->asked.size(), 1u);
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // between "nope" and 0.
  EXPECT_EQ(handler->asked[0].first, (DestructiveOp{DestructiveOp::DropTable{"nope", 0}}));
}

// The Cypher-style DELETE has no text form; its tree is handed over as a host would.
TEST(DestructiveGuard, CypherDeleteAsksLikeNodeDeleteOrBatchDelete) {
  namespace qp = quorvel_parser;
  auto handler = std::make_shared<Recording>(false);
  QueryRouter router = checkpoint_router(handler);
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"NODE CREATE person {name: 'a'}", "ids [1]"},
                   {"NODE CREATE person {name: 'b'}", "ids [2]"},
                   {"EDGE CREATE 1 -> 2 : knows", "ids [1]"},
               });
  // A node is named by an identifier spelling its decimal id, so "1" stands for node 1, while "x"
  // spells no number and is passed over.
  auto name = [](std::string text) {
    return qp::Expr(qp::ExprKind{qp::Ident{std::move(text), {}}}, {});
  };
  auto run = [&](std::vector<qp::Expr> items, bool detach) {
    return answer(router.execute_statement(qp::Statement{
        qp::StatementKind{qp::StatementKind::CypherDelete{std::move(items), detach}}, {}}));
  };
  // A single id takes the branch that describes the node itself, with its label, properties and
  // edge count. DETACH changes the command text but not the operation announced.
  EXPECT_EQ(run({name("1")}, true), "Checkpoint error: Operation cancelled by user");
  // Dropping "x" leaves the ids [2, 1], so the batch preview is used. The order is the one
  // written, which makes node 2 the one the operation names.
  EXPECT_EQ(run({name("2"), name("x"), name("1")}, false),
            "Checkpoint error: Operation cancelled by user");
  // Nothing that names a node: nothing to ask about.
  EXPECT_EQ(run({name("x")}, false), "count 0");
  // Three statements but two questions: with no ids left, the guard returns before it builds a
  // preview.
  ASSERT_EQ(handler->asked.size(), 2u);
  EXPECT_EQ(handler->asked[0].first, (DestructiveOp{DestructiveOp::NodeDelete{1, 1}}));
  EXPECT_EQ(handler->asked[0].second,
            std::vector<std::string>{"label='person', name=String(\"a\")"});
  EXPECT_EQ(handler->asked[1].first, (DestructiveOp{DestructiveOp::NodeDelete{2, 1}}));
  EXPECT_EQ(handler->asked[1].second, (std::vector<std::string>{"node 2", "node 1"}));
  EXPECT_EQ(router.graph()->find_nodes_by_label("person").value().size(), 2u);
}

// A caller inside an asynchronous runtime cannot wait for the blob runtime, so the guard steps
// aside and the operation runs as if no manager were attached.
TEST(DestructiveGuard, IsSkippedOnARuntimeThread) {
  // The handler declines, so the "count 1" below can only mean that it was never asked; had the
  // guard run, the DELETE would have been cancelled.
  auto handler = std::make_shared<Recording>(false);
  QueryRouter router = checkpoint_router(handler);
  expect_steps(router, &QueryRouter::execute_parsed,
               {{"CREATE TABLE t (a INT)", "empty"}, {"INSERT INTO t (a) VALUES (1)", "ids [1]"}});
  // A second runtime, separate from the one given to the blob store, so being on any runtime's
  // thread is enough for the guard to step aside.
  auto other = platform::AsyncRuntime::create(1).value();
  auto deleted = run_on_runtime(*other, [&] { return router.execute_parsed("DELETE FROM t"); });
  EXPECT_EQ(answer(deleted), "count 1");
  EXPECT_TRUE(handler->asked.empty());
  // Runs on the test's own thread, where waiting for the blob runtime is possible again.
  EXPECT_TRUE(listing(router, "CHECKPOINTS").empty());
}

// Several checkpoints may share a name, automatic ones within one second above all: a rollback
// by that name takes the one made last, whatever order the store lists them in.
TEST(CheckpointStatement, RollbackByASharedNameTakesTheNewest) {
  // The clock stands still, so every checkpoint carries the same second.
  platform::MemEnv env;
  // Built by hand because checkpoint_router has no way to pass in a store on this environment.
  // `env` is declared first and is therefore destroyed after the router.
  QueryRouter router = QueryRouter::with_shared_store(tensor_store::TensorStore(env));
  ASSERT_TRUE(router.init_blob(tensor_blob::BlobConfig{}, runtime()));
  tensor_checkpoint::CheckpointConfig config;
  config.max_checkpoints = 20;
  ASSERT_TRUE(router.init_checkpoint(config));
  router.set_identity("user:ann");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto id = router.execute_parsed(fmt::format("BLOB PUT 'f{}' 'data {}'", i, i));
    ASSERT_TRUE(id.has_value()) << answer(id);
    ids.push_back(*id->get<QueryResult::Kind::Value>());
  }
  for (const std::string& id : ids) {
    // With no handler nothing is asked, and each delete first writes an automatic checkpoint. The
    // eight deletes thus leave eight checkpoints of the same name.
    ASSERT_EQ(answer(router.execute_parsed(fmt::format("BLOB DELETE '{}'", id))), "empty");
  }
  const std::vector<CheckpointInfo> list = listing(router, "CHECKPOINTS LIMIT 20");
  ASSERT_EQ(list.size(), ids.size());
  // Makes sure the times really are equal; otherwise the newest could be found by its time and the
  // tie would go untested.
  for (const CheckpointInfo& info : list) EXPECT_EQ(info.created_at, list[0].created_at);

  ASSERT_EQ(answer(router.execute_parsed("ROLLBACK TO 'auto-before-blob-delete'")),
            "value Rolled back to checkpoint: auto-before-blob-delete");
  // Only the last delete is undone.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto got = router.execute_parsed(fmt::format("BLOB GET '{}'", ids[i]));
    // True for the last index only. The newest checkpoint was taken after seven deletes and before
    // the eighth, so blobs 0 to 6 stay deleted and blob 7 is back.
    EXPECT_EQ(got.has_value(), i + 1 == ids.size()) << i << ": " << answer(got);
  }
  // The checkpoints made before the target stay, in the order they were made.
  const std::vector<CheckpointInfo> kept = listing(router, "CHECKPOINTS LIMIT 20");
  ASSERT_EQ(kept.size(), ids.size() - 1);
  // The list runs from newest to oldest, so list[0] was the target and went with the rollback.
  // What was list[1] now stands first, which leaves seven of the eight.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, list[i + 1].id) << i;
}

// Remembers the previews it is shown and lets every operation run.
class Previews : public tensor_checkpoint::ConfirmationHandler {
 public:
  bool confirm(const DestructiveOp&, const tensor_checkpoint::OperationPreview& preview) override {
    // Keeps the whole preview, since the test reads the summary and the affected count, which
    // Recording does not store.
    shown.push_back(preview);
    return true;
  }
  std::vector<tensor_checkpoint::OperationPreview> shown;
};

TEST(DestructiveGuard, BatchNodeDeletesCountTheirNodes) {
  QueryRouter router;
  ASSERT_TRUE(router.init_blob(tensor_blob::BlobConfig{}, runtime()));
  auto previews = std::make_shared<Previews>();
  tensor_checkpoint::CheckpointConfig config;
  config.require_confirmation = true;
  // The pointer is passed as a copy, so the test keeps its own share and can read what was shown
  // after the statements have run.
  ASSERT_TRUE(router.init_checkpoint(config, previews));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(router.execute_parsed(fmt::format("NODE CREATE n {{i: {}}}", i)).has_value());
  }
  // The only edge. It touches node 1 but none of 3 and 5, which gives the two batches different
  // edge counts in their summaries.
  ASSERT_TRUE(router.execute_parsed("EDGE CREATE 1 -> 6 : e").has_value());
  ASSERT_EQ(answer(router.execute_parsed("BATCH DELETE NODES [3, 5]")), "batch DELETE_NODES 2");
  ASSERT_EQ(answer(router.execute_parsed("BATCH DELETE NODES [1, 2, 4]")), "batch DELETE_NODES 3");
  ASSERT_EQ(previews->shown.size(), 2u);
  // The summary speaks of the first node of the batch only, here node 3, which has no edge; the
  // size of the batch is in affected_count, 2 for [3, 5].
  EXPECT_EQ(previews->shown[0].summary, "Will delete node 3 and 0 connected edge(s)");
  EXPECT_EQ(previews->shown[0].affected_count, 2u);
  EXPECT_EQ(previews->shown[1].summary, "Will delete node 1 and 1 connected edge(s)");
  // Counts the nodes 1, 2 and 4. The edge of node 1 appears in the summary but is not added, or
  // this would be 4.
  EXPECT_EQ(previews->shown[1].affected_count, 3u);
}

}  // namespace
}  // namespace quorvel::query_router

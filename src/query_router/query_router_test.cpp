/*
 * Checks a router's starting state, the sharing of one store between its engines and engines made
 * outside it, the keeping of the caller's identity, and the making of asynchronous runtimes. Each
 * test builds what it needs through the public interface; the last one also lowers the process's
 * descriptor limit for a moment and puts it back.
 */
#include "query_router/query_router.hpp"

#include <sys/resource.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include "platform/async/async_runtime.hpp"

namespace quorvel::query_router {
namespace {

using relational_engine::Column;
using relational_engine::ColumnType;
using relational_engine::Schema;

TEST(QueryRouter, ANewRouterHasAnEmptyStoreAndEmptySlots) {
  QueryRouter router;
  EXPECT_TRUE(router.relational()->list_tables().empty());
  EXPECT_EQ(router.graph()->node_count(), 0u);
  ASSERT_TRUE(router.unified().has_value());
  EXPECT_TRUE(router.unified()->scan_nodes(std::nullopt).empty());
  EXPECT_FALSE(router.identity().has_value());
  EXPECT_EQ(router.local_shard(), 0u);

  const auto& config = router.distributed_config();
  EXPECT_EQ(config.reserved_first, 10u);
  EXPECT_EQ(config.shard_timeout_ms, 5000u);
  EXPECT_EQ(config.reserved_second, 2u);
  EXPECT_FALSE(config.fail_fast);

  // These settings come from a default-built config, so a changed default shows up here.
  const auto& cursors = *router.cursor_store();
  EXPECT_EQ(cursors.size(), 0u);
  EXPECT_FALSE(cursors.flag());
  EXPECT_EQ(cursors.config().max_cursors, 10000u);
  EXPECT_EQ(cursors.config().default_ttl, std::chrono::seconds(300));
  EXPECT_EQ(cursors.config().max_ttl, std::chrono::seconds(1800));
  EXPECT_EQ(cursors.config().cleanup_interval, std::chrono::seconds(30));
}

// The outside engines stay in use beside the router, so sharing is checked both ways: what they
// wrote is visible through the router, and what the router writes is visible through them.
TEST(QueryRouter, EnginesShareTheGivenStoreAndWhatItHolds) {
  tensor_store::TensorStore store;
  auto relational = relational_engine::RelationalEngine::with_store(store);
  ASSERT_TRUE(
      relational.create_table("users", Schema{{Column{"name", ColumnType::String, true}}, {}}));
  auto graph = graph_engine::GraphEngine::with_store(store);
  ASSERT_TRUE(graph.create_node("Person", {}));

  QueryRouter router = QueryRouter::with_shared_store(store);
  EXPECT_EQ(router.relational()->list_tables(), std::vector<std::string>{"users"});
  EXPECT_EQ(router.graph()->node_count(), 1u);
  ASSERT_TRUE(router.unified().has_value());
  EXPECT_EQ(router.unified()->scan_nodes(std::nullopt).size(), 1u);

  // Writes through the router's engines land in the one store.
  ASSERT_TRUE(router.graph()->create_node("Person", {}));
  // The first node came from this engine and the second from the router's, so 2 means that its
  // count takes in writes it did not make.
  EXPECT_EQ(graph.node_count(), 2u);
  ASSERT_TRUE(router.relational()->create_table("orders",
                                                Schema{{Column{"n", ColumnType::Int, true}}, {}}));
  EXPECT_EQ(relational.list_tables().size(), 2u);
  ASSERT_TRUE(router.vector()->set_entity_embedding("doc", {1.0f, 0.5f}));
  // Written through the vector engine and read back through the unified one.
  EXPECT_EQ(router.unified()->get_entity("doc").value().embedding,
            (std::vector<float>{1.0f, 0.5f}));

  // A moved router keeps its engines.
  QueryRouter moved = std::move(router);
  EXPECT_EQ(moved.graph()->node_count(), 2u);
  EXPECT_EQ(moved.unified()->scan_nodes(std::nullopt).size(), 2u);
}

TEST(QueryRouter, IdentityIsReplacedAndTheEmptyTextIsKept) {
  QueryRouter router;
  router.set_identity("alice");
  router.set_identity("bob");
  EXPECT_EQ(router.identity(), "bob");
  router.set_identity("");
  // An unset optional never equals a string, so this also proves that an empty identity counts as
  // set.
  EXPECT_EQ(router.identity(), "");
}

asio::awaitable<int> forty_two() { co_return 42; }

TEST(QueryRouter, CreateRuntimeMakesARuntimeForOneCall) {
  auto runtime = QueryRouter::create_runtime();
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  EXPECT_EQ((*runtime)->block_on(forty_two()), 42);
}

TEST(QueryRouter, CreateRuntimeReportsTheSystemsReason) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens files of its own while it checks (the process's memory map),
  // so with no descriptor left it reports its own failure instead of ours.
  GTEST_SKIP() << "needs a process whose checks open no files";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit drops; the hard limit is kept, which lets an unprivileged process raise
  // the soft limit again afterwards.
  rlimit none = saved;
  none.rlim_cur = 0;  // no new descriptor, so the event loop cannot be made
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto runtime = QueryRouter::create_runtime();
  // Restored before the outcome is checked, because a failing ASSERT returns at once and would
  // leave later tests without descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().kind(), RouterError::Kind::InvalidArgument);
  EXPECT_EQ(runtime.error().message(),
            "Invalid argument: Failed to create runtime: Too many open files");
}

}  // namespace
}  // namespace quorvel::query_router

// The CACHE statement and the result cache of the parsed road, with a cache attached as a host
// attaches it.

#include <gtest/gtest.h>

#include <memory>

#include "platform/async/async_runtime.hpp"
#include "platform/testing.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/result_json.hpp"
#include "query_router/statements/testing.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_cache/cache.hpp"
#include "tensor_checkpoint/manager.hpp"

namespace quorvel::query_router {
namespace {

using testing::answer;
using testing::expect_steps;
using testing::Step;

tensor_cache::CacheConfig small_cache(std::uint64_t exact_capacity = 100) {
  tensor_cache::CacheConfig config;
  config.embedding_dim = 3;
  config.exact_capacity = exact_capacity;
  config.similarity_threshold = 0.95f;
  config.auto_select_metric = false;
  return config;
}

TEST(CacheStatement, GuardsAskForTheIdentityThenTheCache) {
  QueryRouter router;
  EXPECT_EQ(answer(router.execute("CACHE GET 'k'")),
            "Authentication required: call SET IDENTITY before vault operations");
  router.set_identity("");
  EXPECT_EQ(answer(router.execute("CACHE INIT")),
            "Authentication required: call SET IDENTITY before vault operations");
  router.set_identity("alice");
  EXPECT_EQ(answer(router.execute("CACHE INIT")), "Cache error: Cache not initialized");
  router.init_cache(small_cache());
  EXPECT_EQ(answer(router.execute("CACHE INIT")), "value Cache initialized");
}

TEST(CacheStatement, ExactAndSemanticOperations) {
  QueryRouter router;
  router.set_identity("alice");
  router.init_cache(small_cache());
  // Query embeddings for CACHE SEMANTIC GET: the vector engine's, under the same key.
  ASSERT_EQ(answer(router.execute_parsed("EMBED STORE 'probe' [1, 0, 0]")), "empty");
  ASSERT_EQ(answer(router.execute_parsed("EMBED STORE 'near' [1, 0.3, 0]")), "empty");
  expect_steps(router, &QueryRouter::execute,
               {
                   {"CACHE GET 'k'", "value (not found)"},
                   {"CACHE PUT 'k' 'v'", "value OK"},
                   {"CACHE GET k", "value v"},
                   {"CACHE GET 1", "Invalid argument: Expected string"},
                   {"CACHE PUT 'k' 2", "Invalid argument: Expected string"},
                   // A refused component stores nothing, not even the exact half.
                   {"CACHE SEMANTIC PUT 'q' 'resp' EMBEDDING [1, 'a', 0]",
                    "Invalid argument: Expected number"},
                   {"CACHE GET 'q'", "value (not found)"},
                   {"CACHE SEMANTIC PUT 'q' 'resp' EMBEDDING [1, 0, 0]", "value OK"},
                   {"CACHE SEMANTIC PUT 'bad' 'x' EMBEDDING [1, 0]",
                    "Cache error: embedding dimension mismatch: expected 3, got 2"},
                   {"CACHE SEMANTIC GET 'probe'",
                    "value response: resp, layer: Semantic, similarity: 1.0000"},
                   // Without a stored embedding the exact layer still answers.
                   {"CACHE SEMANTIC GET 'q'", "value response: resp, layer: Exact"},
                   {"CACHE SEMANTIC GET 'nothing'", "value (not found)"},
                   {"CACHE SEMANTIC GET 'k' THRESHOLD 'x'", "Invalid argument: Expected number"},
                   // The statement's threshold replaces the cache's 0.95 for its lookup.
                   {"CACHE SEMANTIC GET 'near' THRESHOLD 0.99", "value (not found)"},
                   {"CACHE SEMANTIC GET 'near' THRESHOLD 0.1",
                    "value response: resp, layer: Semantic, similarity: 0.9789"},
                   {"CACHE STATS",
                    "value Cache Statistics:\nExact: 1 hits, 4 misses\nSemantic: 2 hits, 1 misses\n"
                    "Embedding: 0 hits, 0 misses\nTokens saved: 3 in, 3 out\nEvictions: 0"},
                   {"CACHE EVICT 'x'", "Invalid argument: Expected positive integer"},
                   {"CACHE EVICT 0", "value Evicted 0 entries"},
                   {"CACHE EVICT 1", "value Evicted 1 entries"},
                   {"CACHE CLEAR", "value Cache cleared"},
                   {"CACHE GET 'k'", "value (not found)"},
                   {"CACHE STATS",
                    "value Cache Statistics:\nExact: 1 hits, 4 misses\nSemantic: 2 hits, 1 misses\n"
                    "Embedding: 0 hits, 0 misses\nTokens saved: 3 in, 3 out\nEvictions: 1"},
               });
  EXPECT_EQ(answer(router.execute("CACHE EVICT")), "value Evicted 0 entries");
}

// A loaded vast sparse vector as the query embedding of a semantic lookup: nothing lays it out,
// the exact layer answers, and the semantic layer misses as for any embedding of another length.
TEST(CacheStatement, AVastSparseQueryEmbeddingIsNeverLaidOut) {
  const platform::test::AddressSpaceCap cap;  // laying the vector out fails at once
  platform::MemEnv fs;
  QueryRouter router = QueryRouter::with_shared_store(testing::wide_sparse_store(fs));
  router.set_identity("alice");
  router.init_cache(small_cache());
  expect_steps(router, &QueryRouter::execute,
               {
                   {"CACHE SEMANTIC GET 's'", "value (not found)"},
                   {"CACHE PUT 's' 'v'", "value OK"},
                   {"CACHE SEMANTIC GET 's'", "value response: v, layer: Exact"},
                   {"CACHE STATS",
                    "value Cache Statistics:\nExact: 1 hits, 1 misses\nSemantic: 0 hits, 1 misses\n"
                    "Embedding: 0 hits, 0 misses\nTokens saved: 0 in, 0 out\nEvictions: 0"},
               });
}

TEST(CacheStatement, AFullLayerIsReportedWithTheCachesText) {
  QueryRouter router;
  router.set_identity("alice");
  router.init_cache(small_cache(1));
  expect_steps(router, &QueryRouter::execute,
               {
                   {"CACHE PUT 'a' '1'", "value OK"},
                   {"CACHE PUT 'a' '2'", "value OK"},
                   {"CACHE PUT 'b' '3'", "Cache error: cache full: 1 entries >= 1 capacity"},
                   {"CACHE SEMANTIC PUT 'c' 'r' EMBEDDING [1, 0, 0]",
                    "Cache error: cache full: 1 entries >= 1 capacity"},
               });
}

// The parsed road keeps read results under "query:" and the trimmed text, and every write
// drops them, on either road.
TEST(ResultCache, ReadsAreKeptAndWritesEmptyTheCache) {
  QueryRouter router;
  router.init_cache(small_cache());
  const tensor_cache::Cache& cache = *router.cache();
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"CREATE TABLE t (a INT, b TEXT)", "empty"},
                   {"INSERT INTO t VALUES (1, 'Alice')", "ids [1]"},
               });
  auto first = router.execute_parsed("SELECT a FROM t WHERE b = 'Alice'");
  ASSERT_TRUE(first.has_value());
  auto kept = cache.get_simple("query:SELECT a FROM t WHERE b = 'Alice'");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, to_json(*first));

  // The same text with blanks around it is the same entry; another case of the literal or of
  // a name is another question.
  EXPECT_EQ(answer(router.execute_parsed("  SELECT a FROM t WHERE b = 'Alice'\n")), "Rows");
  EXPECT_EQ(cache.stats().entries(tensor_cache::CacheLayer::Exact), 1u);
  auto other = router.execute_parsed("SELECT a FROM t WHERE b = 'alice'");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(to_json(*other), *kept);
  EXPECT_EQ(answer(router.execute_parsed("SELECT a FROM T")),
            "Relational error: Table not found: T");

  // A cached answer is served: the entry, not the table, answers.
  router.try_cache_put("SELECT a FROM t", QueryResult::value("from the cache"));
  EXPECT_EQ(answer(router.execute_parsed("SELECT a FROM t")), "value from the cache");
  // A failed write clears nothing.
  EXPECT_NE(answer(router.execute_parsed("INSERT INTO missing VALUES (1)")), "ids [2]");
  EXPECT_EQ(answer(router.execute_parsed("SELECT a FROM t")), "value from the cache");
  // A successful write on the text road clears it as well as one on the parsed road.
  EXPECT_EQ(answer(router.execute("INSERT t a=2, b='Bob'")), "ids [2]");
  EXPECT_EQ(cache.get_simple("query:SELECT a FROM t"), std::nullopt);
  EXPECT_EQ(answer(router.execute_parsed("SELECT a FROM t")), "Rows");

  // Graph writes make kept graph answers stale too.
  EXPECT_EQ(answer(router.execute_parsed("NODE CREATE person {name: 'a'}")), "ids [1]");
  (void)router.execute_parsed("NEIGHBORS 1");
  EXPECT_EQ(cache.stats().entries(tensor_cache::CacheLayer::Exact), 1u);
  (void)router.execute_parsed("NODE CREATE person {name: 'b'}");
  EXPECT_EQ(cache.stats().entries(tensor_cache::CacheLayer::Exact), 0u);
}

TEST(ResultCache, BrokenEntriesAndAFullCacheNeverChangeAnAnswer) {
  QueryRouter router;
  router.init_cache(small_cache(1));
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"CREATE TABLE t (a INT)", "empty"},
                   {"INSERT INTO t VALUES (7)", "ids [1]"},
               });
  // Text that does not read back as a result is a miss, and the fresh result replaces it.
  ASSERT_TRUE(router.cache()->put_simple("query:SELECT a FROM t", "not a result").has_value());
  auto fresh = router.execute_parsed("SELECT a FROM t");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(router.cache()->get_simple("query:SELECT a FROM t"), to_json(*fresh));
  // The one slot is taken: other reads run uncached and still answer.
  EXPECT_EQ(answer(router.execute_parsed("SELECT * FROM t")), "Rows");
  EXPECT_EQ(router.cache()->get_simple("query:SELECT * FROM t"), std::nullopt);
}

// A write makes the kept read results stale, not what a user put in the cache by hand.
TEST(ResultCache, WritesDropOnlyTheKeptResults) {
  QueryRouter router;
  router.set_identity("alice");
  router.init_cache(small_cache());
  const tensor_cache::Cache& cache = *router.cache();
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"EMBED STORE 'probe' [1, 0, 0]", "empty"},
                   {"CACHE PUT 'k' 'v'", "value OK"},
                   {"CACHE SEMANTIC PUT 'q' 'resp' EMBEDDING [1, 0, 0]", "value OK"},
                   {"CREATE TABLE t (a INT)", "empty"},
                   {"INSERT INTO t VALUES (1)", "ids [1]"},
                   {"SELECT * FROM t", "Rows"},
               });
  ASSERT_TRUE(cache.get_simple("query:SELECT * FROM t").has_value());
  for (std::string_view write : {"EMBED q1 [1, 0, 0]", "INSERT t a=2"}) {
    ASSERT_TRUE(router.execute(write).has_value()) << write;
    EXPECT_EQ(cache.get_simple("query:SELECT * FROM t"), std::nullopt) << write;
    expect_steps(router, &QueryRouter::execute_parsed,
                 {
                     {"CACHE GET 'k'", "value v"},
                     {"CACHE GET 'q'", "value resp"},
                     {"CACHE SEMANTIC GET 'probe'",
                      "value response: resp, layer: Semantic, similarity: 1.0000"},
                     {"SELECT * FROM t", "Rows"},
                 });
  }
  EXPECT_EQ(router.execute_parsed("SELECT * FROM t")->get<QueryResult::Kind::Rows>()->size(), 2u);
}

// A rollback brings back the cache the restored store holds, so the automatic checkpoint before
// CACHE CLEAR can undo it.
TEST(ResultCache, ARollbackReloadsTheCacheFromTheRestoredStore) {
  QueryRouter router;
  router.set_identity("alice");
  router.init_cache(small_cache());
  ASSERT_TRUE(router.init_blob(tensor_blob::BlobConfig{},
                               std::shared_ptr(platform::AsyncRuntime::create(1).value())));
  ASSERT_TRUE(router.init_checkpoint({}));
  const std::string semantic_hit = "value response: resp, layer: Semantic, similarity: 1.0000";
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"EMBED STORE 'probe' [1, 0, 0]", "empty"},
                   {"CACHE PUT 'a' '1'", "value OK"},
                   {"CACHE SEMANTIC PUT 'q' 'resp' EMBEDDING [1, 0, 0]", "value OK"},
               });
  ASSERT_TRUE(router.execute_parsed("CHECKPOINT 'c'").has_value());
  expect_steps(router, &QueryRouter::execute_parsed,
               {
                   {"CACHE PUT 'b' '2'", "value OK"},
                   {"CACHE SEMANTIC PUT 'r' 'later' EMBEDDING [0, 1, 0]", "value OK"},
                   {"ROLLBACK TO 'c'", "value Rolled back to checkpoint: c"},
                   {"CACHE GET 'a'", "value 1"},
                   {"CACHE GET 'b'", "value (not found)"},
                   {"CACHE SEMANTIC GET 'probe'", semantic_hit},
                   {"CACHE CLEAR", "value Cache cleared"},
                   {"CACHE GET 'a'", "value (not found)"},
                   {"CACHE SEMANTIC GET 'probe'", "value (not found)"},
                   {"ROLLBACK TO 'auto-before-cache-clear'",
                    "value Rolled back to checkpoint: auto-before-cache-clear"},
                   {"CACHE GET 'a'", "value 1"},
                   {"CACHE SEMANTIC GET 'probe'", semantic_hit},
               });
  // The reloaded layers count what they hold.
  EXPECT_EQ(router.cache()->stats().entries(tensor_cache::CacheLayer::Exact), 2u);
  EXPECT_EQ(router.cache()->stats().entries(tensor_cache::CacheLayer::Semantic), 1u);
  EXPECT_EQ(router.cache()->index().live_count(), 1u);
}

}  // namespace
}  // namespace quorvel::query_router

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/similar_results.hpp"
#include "query_router/statements/testing.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/vector_index/hnsw.hpp"

namespace quorvel::query_router {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorValue;
using testing::answer;
using testing::expect_steps;
// Indexes here carry keys that no stored embedding has, so a hit naming one of them can only
// have come from the index.
using testing::index_over;
using testing::Step;

constexpr testing::Road kParsed = &QueryRouter::execute_parsed;
constexpr testing::Road kExecute = &QueryRouter::execute;

TEST(VectorArms, CataloguesOfEmbeddings) {
  QueryRouter router;
  EXPECT_EQ(answer(router.execute("SHOW EMBEDDINGS")), "value Embeddings: []");
  EXPECT_EQ(answer(router.execute_parsed("COUNT EMBEDDINGS")), "count 0");
  EXPECT_EQ(answer(router.execute("SHOW VECTOR INDEX")), "value No HNSW index built");
  EXPECT_EQ(answer(router.execute_parsed("EMBED BUILD INDEX")),
            "Vector error: EMBED BUILD INDEX builds nothing: no HNSW index is held, and the "
            "router offers no call that builds or attaches one, to a C++ host or to Python; "
            "SIMILAR scores every stored embedding without an index");

  // A key is shown quoted, with what would break the list escaped.
  expect_steps(router, kParsed,
               {{"EMBED STORE 'say \"hi\"\t' [1]", "empty"},
                {"EMBED STORE 'other' [2]", "empty"},
                {"EMBED STORE 'third' [3] INTO c", "empty"}});
  EXPECT_EQ(answer(router.execute_parsed("COUNT EMBEDDINGS")), "count 2");
  EXPECT_EQ(answer(router.execute("SHOW EMBEDDINGS LIMIT 0")), "value Embeddings: []");
  const std::string one = answer(router.execute("SHOW EMBEDDINGS LIMIT 1"));
  EXPECT_TRUE(one == R"(value Embeddings: ["say \"hi\"\t"])" ||
              one == R"(value Embeddings: ["other"])")
      << one;
  const std::string all = answer(router.execute("SHOW EMBEDDINGS LIMIT 50"));
  EXPECT_NE(all.find(R"("say \"hi\"\t")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("other")"), std::string::npos) << all;
  EXPECT_EQ(all.find("third"), std::string::npos) << all;
  EXPECT_EQ(answer(router.execute("SHOW EMBEDDINGS LIMIT 'x'")),
            "Invalid argument: Expected positive integer");
}

TEST(VectorArms, EmbedStoresReadsAndDeletesInTheirSpace) {
  QueryRouter router;
  expect_steps(router, kParsed,
               {
                   {"EMBED STORE 'v' [1, 0.5]", "empty"},
                   {"EMBED GET 'v'", "value [1.0, 0.5]"},
                   {"EMBED STORE v [0.00001, 15000000000000000] INTO c", "empty"},
                   {"EMBED GET 'v' INTO c", "value [1e-5, 1.5e16]"},
                   {"EMBED GET v", "value [1.0, 0.5]"},
                   {"EMBED GET 'w' INTO c", "Vector error: Embedding not found: c:w"},
                   // Refused conversions store nothing.
                   {"EMBED STORE 'x' [1, 'a']", "Invalid argument: Expected number"},
                   {"EMBED STORE 'x' [-a]", "Invalid argument: Expected number"},
                   {"EMBED GET 'x'", "Vector error: Embedding not found: x"},
                   {"EMBED STORE 1 [1]", "Invalid argument: Expected string"},
                   {"EMBED STORE 'e' []", "Vector error: Empty vector provided"},
                   // A delete in a collection leaves the plain embedding of the same key alone.
                   {"EMBED DELETE 'v' INTO c", "count 1"},
                   {"EMBED GET 'v' INTO c", "Vector error: Embedding not found: c:v"},
                   {"EMBED GET 'v'", "value [1.0, 0.5]"},
                   {"EMBED DELETE 'v'", "count 1"},
                   {"EMBED DELETE 'v'", "Vector error: Embedding not found: v"},
               });
}

// A batch that fails stores nothing: every entry is read and checked before the first is
// stored, so an entry stored earlier keeps its vector and a new key stays absent.
TEST(VectorArms, EmbedBatchStoresAllItsEntriesOrNone) {
  QueryRouter router;
  router.vector()->TEST_set_collection_config("fixed", {.dimension = 2});
  expect_steps(router, kParsed,
               {
                   {"EMBED BATCH []", "count 0"},
                   {"EMBED BATCH [('p', [1]), ('q', [2])]", "count 2"},
                   {"EMBED BATCH [('s', [1, 2]), ('t', [3])] INTO c", "count 2"},
                   {"EMBED GET 't' INTO c", "value [3.0]"},
                   {"EMBED GET 't'", "Vector error: Embedding not found: t"},
               });
  struct Case {
    std::string batch;
    std::string refusal;
  };
  const std::vector<Case> failing = {
      {"EMBED BATCH [('p', [5]), ('new', [6]), ('r', ['z'])]", "Invalid argument: Expected number"},
      {"EMBED BATCH [('p', [5]), ('new', [6]), (7, [1])]", "Invalid argument: Expected string"},
      {"EMBED BATCH [('p', [5]), ('new', [6]), ('w', [])]", "Vector error: Empty vector provided"},
      {"EMBED BATCH [('s', [5, 5]), ('new', [6]), ('r', [])] INTO c",
       "Vector error: Empty vector provided"},
      // The collection's dimension is checked for every entry before any is stored.
      {"EMBED BATCH [('new', [1, 2]), ('r', [1, 2, 3])] INTO fixed",
       "Vector error: Dimension mismatch: expected 2, got 3"},
  };
  const auto contents = [&] {
    return fmt::format("{} | {} | {} | {}", answer(router.execute("SHOW EMBEDDINGS")),
                       answer(router.execute_parsed("EMBED GET 'p'")),
                       answer(router.execute_parsed("EMBED GET 's' INTO c")),
                       answer(router.execute_parsed("EMBED GET 'new' INTO fixed")));
  };
  const std::string before = contents();
  for (const Case& c : failing) {
    EXPECT_EQ(answer(router.execute_parsed(c.batch)), c.refusal) << c.batch;
    EXPECT_EQ(contents(), before) << c.batch;
  }
  EXPECT_EQ(answer(router.execute_parsed("EMBED GET 'new'")),
            "Vector error: Embedding not found: new");
  // The text road runs none of the query language's EMBED statements, so it refuses a batch
  // whole.
  EXPECT_EQ(answer(router.execute("EMBED BATCH [('new', [1]), ('r', [])]")),
            "Parse error: EMBED BATCH runs only as a statement of the query language, on a C++ "
            "host's execute_parsed; execute reads EMBED key [x, ...] and takes no key named BATCH");
  EXPECT_EQ(contents(), before);
}

// SIMILAR with a vector of a dimension that no stored embedding has could never match: both
// roads refuse it, naming both dimensions, where embeddings are stored and none has that
// dimension. Where some have it, the others are passed over as always.
TEST(VectorArms, SimilarRefusesADimensionNoStoredEmbeddingHas) {
  QueryRouter router;
  // Nothing stored: nothing to name, and an empty answer as before.
  for (const testing::Road road : {kExecute, kParsed}) {
    EXPECT_EQ(answer((router.*road)("SIMILAR [1, 0]")), "similar []");
  }
  expect_steps(router, kParsed,
               {{"EMBED BATCH [('a', [1, 0, 0, 0]), ('b', [0, 1, 0, 0])]", "count 2"},
                {"EMBED BATCH [('x', [1, 0])] INTO col", "count 1"}});
  ASSERT_TRUE(router.vector()->update_metadata(
      "a", {{"tag", TensorValue::of_scalar(ScalarValue::of_string("x"))}}));
  const std::string four =
      "Vector error: Query vector has 2 dimensions; the stored embeddings "
      "have 4";
  struct Case {
    testing::Road road;
    std::string statement;
    std::string expected;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(answer((router.*c.road)(c.statement)), c.expected) << c.statement;
    }
  };
  check({
      {kExecute, "SIMILAR [1.0, 0.0] TOP 3", four},
      {kExecute, "SIMILAR [0, 0]", four},
      {kParsed, "SIMILAR [1, 0] LIMIT 3", four},
      {kParsed, "SIMILAR [1, 0] EUCLIDEAN", four},
      {kParsed, "SIMILAR [1, 0] WHERE tag = 'x'", four},
      {kParsed, "SIMILAR [1] DOT_PRODUCT",
       "Vector error: Query vector has 1 dimension; the stored embeddings have 4"},
      {kExecute, "SIMILAR [1, 0, 0, 0] TOP 1", "similar [a:1.00]"},
      // A condition that no embedding of the query's dimension meets is still an answer.
      {kParsed, "SIMILAR [0, 1, 0, 0] WHERE tag = 'none'", "similar []"},
      {kParsed, "SIMILAR [1, 0, 0] INTO col",
       "Vector error: Query vector has 3 dimensions; the embeddings of collection col have 2"},
      {kParsed, "SIMILAR [1, 0, 0] INTO empty", "similar []"},
      {kParsed, "SIMILAR 'x' INTO col", "similar [x:1.00]"},
  });
  // Stored dimensions that differ are all named, ascending.
  expect_steps(router, kExecute, {{"EMBED c [0, 0, 1]", "empty"}});
  check({
      {kExecute, "SIMILAR [1, 0]",
       "Vector error: Query vector has 2 dimensions; the stored embeddings have 3 and 4"},
      {kExecute, "SIMILAR [0, 0, 1] TOP 1", "similar [c:1.00]"},
  });
  expect_steps(router, kExecute, {{"EMBED d [0, 0, 0, 0, 1]", "empty"}});
  check({{kParsed, "SIMILAR [1, 0]",
          "Vector error: Query vector has 2 dimensions; the stored embeddings have 3, 4 and 5"}});
}

TEST(VectorArms, SimilarChoosesItsSearch) {
  QueryRouter router;
  expect_steps(router, kParsed,
               {{"EMBED BATCH [('a', [1, 0]), ('b', [0, 1]), ('c', [1, 1])]", "count 3"},
                {"EMBED BATCH [('a', [0, 1]), ('z', [1, 0])] INTO col", "count 2"}});
  const auto tag = [](const char* text) {
    return vector_engine::Metadata{{"tag", TensorValue::of_scalar(ScalarValue::of_string(text))}};
  };
  ASSERT_TRUE(router.vector()->update_metadata("a", tag("x")).has_value());
  ASSERT_TRUE(router.vector()->update_metadata("b", tag("y")).has_value());
  ASSERT_TRUE(router.vector()->update_metadata("c", tag("x")).has_value());
  ASSERT_TRUE(
      router.vector()->store_in_collection_with_metadata("col", "y", {1, 1}, tag("x")).has_value());

  expect_steps(
      router, kParsed,
      {
          {"SIMILAR [2, 1]", "similar [c:0.95, a:0.89, b:0.45]"},
          {"SIMILAR [2, 1] LIMIT 1 COSINE", "similar [c:0.95]"},
          {"SIMILAR [2, 1] EUCLIDEAN", "similar [c:0.50, a:0.41, b:0.33]"},
          {"SIMILAR [2, 1] LIMIT 2 DOT_PRODUCT", "similar [c:3.00, a:2.00]"},
          {"SIMILAR 'a' LIMIT 2", "similar [a:1.00, c:0.71]"},
          {"SIMILAR [2, 1] WHERE tag = 'x'", "similar [c:0.95, a:0.89]"},
          // A collection's search ignores the metric; the key's vector is the collection's.
          {"SIMILAR [2, 0] LIMIT 1 EUCLIDEAN INTO col", "similar [z:1.00]"},
          {"SIMILAR 'a' LIMIT 1 INTO col", "similar [a:1.00]"},
          {"SIMILAR [1, 0] INTO col WHERE tag = 'x'", "similar [y:0.71]"},
          {"SIMILAR [1, 0] LIMIT 0", "Vector error: Invalid top_k value (must be > 0)"},
          {"SIMILAR [1, 0] LIMIT 'x'", "Invalid argument: Expected positive integer"},
          {"SIMILAR 'nope' LIMIT -1", "Invalid argument: Expected positive integer"},
          {"SIMILAR 'nope'", "Vector error: Embedding not found: nope"},
          {"SIMILAR [1, 'x']", "Invalid argument: Expected number"},
          {"SIMILAR [1, 0] WHERE tag",
           "Parse error: Expected binary expression in filter condition"},
          {"SIMILAR [1] CONNECTED TO 'a'",
           "Parse error: SIMILAR...CONNECTED TO requires a key, not a vector"},
      });
}

// An embedding without a metadata entry reads it as NULL, as FIND reads a property that a node
// lacks, in a collection as outside one. The short form that `execute` reads takes no WHERE
// and refuses the statement whole, leaving every embedding as it was.
TEST(VectorArms, AMissingMetadataEntryIsNull) {
  QueryRouter router;
  expect_steps(router, kParsed,
               {{"EMBED BATCH [('a', [1, 0]), ('b', [0, 1])]", "count 2"},
                {"EMBED BATCH [('c', [1, 0])] INTO col", "count 1"}});
  ASSERT_TRUE(router.vector()->update_metadata(
      "b", {{"tag", TensorValue::of_scalar(ScalarValue::of_null())}}));
  const std::string both = "similar [a:1.00, b:0.00]";
  const struct {
    testing::Road road;
    const char* statement;
    std::string expected;
  } cases[] = {
      {kParsed, "SIMILAR [1.0, 0.0] WHERE tag != 'x'", both},
      {kParsed, "SIMILAR [1.0, 0.0] WHERE tag = NULL", both},
      {kParsed, "SIMILAR [1.0, 0.0] WHERE tag != NULL", "similar []"},
      {kParsed, "SIMILAR [1.0, 0.0] WHERE tag = 'x'", "similar []"},
      {kParsed, "SIMILAR [1.0, 0.0] WHERE tag < 'x' OR tag >= 'x'", "similar []"},
      {kParsed, "SIMILAR [1.0, 0.0] WHERE tag = NULL AND tag != 1", both},
      {kParsed, "SIMILAR [1.0, 0.0] INTO col WHERE tag = NULL", "similar [c:1.00]"},
      {kParsed, "SIMILAR [1.0, 0.0] INTO col WHERE tag != 'x'", "similar [c:1.00]"},
      {kExecute, "SIMILAR [1.0, 0.0] WHERE tag != 'x'",
       "Parse error: Unexpected words after SIMILAR [1.0, 0.0]: WHERE tag != 'x'"},
      {kExecute, "SIMILAR [1.0, 0.0] WHERE tag = NULL",
       "Parse error: Unexpected words after SIMILAR [1.0, 0.0]: WHERE tag = NULL"},
  };
  for (const auto& c : cases) {
    testing::expect_answer_and_no_change_on_refusal(
        router, [&] { return (router.*c.road)(c.statement); }, c.expected, c.statement);
  }
}

TEST(VectorArms, AnAttachedIndexServesCosineSearchesOnly) {
  QueryRouter router;
  ASSERT_EQ(answer(router.execute_parsed("EMBED BATCH [('a', [1, 0]), ('b', [0, 1])]")), "count 2");
  router.TEST_set_hnsw_index(index_over({{"h0", {1, 0}}, {"h1", {0, 1}}, {"h2", {1, 1}}}));

  EXPECT_EQ(answer(router.execute("SHOW VECTOR INDEX")), "value HNSW index: 3 vectors indexed");
  expect_steps(router, kParsed,
               {
                   {"EMBED BUILD INDEX", "value HNSW index already built"},
                   {"SIMILAR [1, 0] LIMIT 1", "similar [h0:1.00]"},
                   {"SIMILAR 'b' LIMIT 1 COSINE", "similar [h1:1.00]"},
                   {"SIMILAR [1, 0] LIMIT 1 EUCLIDEAN", "similar [a:1.00]"},
                   {"SIMILAR [1, 0] LIMIT 1 DOT_PRODUCT", "similar [a:1.00]"},
                   {"SIMILAR [1, 0] LIMIT 1 INTO nowhere", "similar []"},
               });
}

TEST(VectorArms, SimilarConnectedKeepsTheTargetsNeighbours) {
  QueryRouter router;
  expect_steps(router, kExecute,
               {
                   {"ENTITY CREATE 'q' EMBEDDING [1, 0]", "value Entity 'q' created"},
                   {"ENTITY CREATE 'near' EMBEDDING [1, 0.5]", "value Entity 'near' created"},
                   {"ENTITY CREATE 'far' EMBEDDING [0, 1]", "value Entity 'far' created"},
                   {"ENTITY CREATE 'lonely' EMBEDDING [1, 0.05]", "value Entity 'lonely' created"},
                   {"ENTITY CONNECT 'hub' -> 'near' : knows",
                    "value Connected 'hub' -> 'near' "
                    "with edge 'edge:knows:1'"},
                   {"ENTITY CONNECT 'far' -> 'hub' : knows",
                    "value Connected 'far' -> 'hub' "
                    "with edge 'edge:knows:2'"},
               });
  expect_steps(
      router, kParsed,
      {
          {"SIMILAR 'q' CONNECTED TO 'hub'", "similar [near:0.89, far:0.00]"},
          // The two nearest, q itself and lonely, are not the hub's neighbours.
          {"SIMILAR q CONNECTED TO hub LIMIT 1", "similar []"},
          {"SIMILAR 'ghost' CONNECTED TO 'hub'", "Vector error: Embedding not found: ghost"},
          {"SIMILAR 'q' CONNECTED TO 1", "Invalid argument: Expected string"},
      });

  // Through the index the candidates are the index's, scored by it.
  router.TEST_set_hnsw_index(index_over({{"far", {0, 1}}, {"near", {1, 0}}}));
  EXPECT_EQ(answer(router.execute_parsed("SIMILAR 'q' CONNECTED TO 'hub' LIMIT 1")),
            "similar [near:1.00]");
  EXPECT_EQ(answer(router.execute_parsed("SIMILAR 'near' CONNECTED TO 'hub' LIMIT 1")),
            "similar [near:0.89]");
}

// A loaded file may declare a sparse vector of any dimension up to 4294967295 with a handful of
// pairs. Searches by its key score it from those pairs, on every road; an answer that would show
// its components refuses it with the limit; nothing lays it out.
TEST(VectorArms, AVastSparseVectorIsSearchedByItsPairsAndNeverLaidOut) {
  const platform::test::AddressSpaceCap cap;  // laying the vector out fails at once
  platform::MemEnv fs;
  tensor_store::TensorStore store = testing::wide_sparse_store(fs);
  QueryRouter router = QueryRouter::with_shared_store(store);
  const TensorValue wide = *store.get("emb:s")->get("vector");
  ASSERT_NE(wide.as_sparse(), nullptr);
  ASSERT_EQ(wide.as_sparse()->dimension(), 4294967295u);
  ASSERT_TRUE(router.vector()->store_embedding("d", {1, 0}));
  ASSERT_TRUE(router.vector()->update_metadata(
      "s", {{"tag", TensorValue::of_scalar(ScalarValue::of_string("x"))}}));
  tensor_store::TensorData in_collection;
  in_collection.set("vector", wide);
  ASSERT_TRUE(store.put("coll:c:emb:s", in_collection));
  expect_steps(router, kExecute,
               {
                   {"ENTITY CREATE 'e' EMBEDDING [1, 0]", "value Entity 'e' created"},
                   {"ENTITY CREATE 'n' EMBEDDING [1, 0]", "value Entity 'n' created"},
                   {"ENTITY CONNECT 'hub' -> 'e' : knows",
                    "value Connected 'hub' -> 'e' with edge 'edge:knows:1'"},
                   {"ENTITY CONNECT 'hub' -> 'n' : knows",
                    "value Connected 'hub' -> 'n' with edge 'edge:knows:2'"},
               });
  tensor_store::TensorData entity = *store.get("e");
  entity.set("_embedding", wide);
  ASSERT_TRUE(store.put("e", entity));

  const std::string too_large =
      "Vector error: Sparse vector too large to expand: embedding {} has dimension 4294967295, "
      "above the limit of 16777216";
  expect_steps(router, kExecute,
               {
                   {"SIMILAR s TOP 2", "similar [s:1.00]"},
                   {"SIMILAR \"s\"", "Vector error: Embedding not found: \"s\""},
                   // The entity exists: it is refused for its size, not reported missing.
                   {"ENTITY GET 'e'", fmt::format(fmt::runtime(too_large), "e")},
               });
  expect_steps(router, kParsed,
               {
                   {"SIMILAR 's' LIMIT 2", "similar [s:1.00]"},
                   {"SIMILAR 's' LIMIT 2 EUCLIDEAN", "similar [s:1.00]"},
                   {"SIMILAR 's' LIMIT 2 DOT_PRODUCT", "similar [s:1.00]"},
                   {"SIMILAR 's' WHERE tag = 'x'", "similar [s:1.00]"},
                   {"SIMILAR 's' LIMIT 2 INTO c", "similar [s:1.00]"},
                   {"SIMILAR 'e' CONNECTED TO 'hub'", "similar [e:1.00]"},
                   {"NEIGHBORS 'hub' BY SIMILAR [1, 0]", "similar [n:1.00]"},
                   {"EMBED GET 's'", fmt::format(fmt::runtime(too_large), "s")},
                   {"EMBED GET 's' INTO c", fmt::format(fmt::runtime(too_large), "c:s")},
               });

  // The vast vector counts by the dimension it declares when the stored ones are named.
  EXPECT_EQ(answer(router.execute("SIMILAR [1, 0, 0]")),
            "Vector error: Query vector has 3 dimensions; the stored embeddings have 2 and "
            "4294967295");
  EXPECT_EQ(answer(router.execute_parsed("SIMILAR [1, 0] INTO c")),
            "Vector error: Query vector has 2 dimensions; the embeddings of collection c have "
            "4294967295");

  // An index of two-component vectors cannot take the vast query: its length is refused.
  router.TEST_set_hnsw_index(index_over({{"h0", {1, 0}}}));
  const std::string mismatch = "Vector error: Dimension mismatch: expected 2, got 4294967295";
  EXPECT_EQ(answer(router.execute("SIMILAR s TOP 2")), mismatch);
  EXPECT_EQ(answer(router.execute_parsed("SIMILAR 's' LIMIT 2")), mismatch);
  EXPECT_EQ(answer(router.execute_parsed("SIMILAR 'e' CONNECTED TO 'hub'")), mismatch);
}

TEST(VectorArms, SimilarityHitsFromUnifiedItems) {
  std::vector<UnifiedItem> items(2);
  items[0].id = "a";
  items[0].score = 0.5F;
  items[1].id = "b";
  const std::vector<SimilarResult> hits = to_similar_results(std::move(items));
  EXPECT_EQ(hits, (std::vector<SimilarResult>{{"a", 0.5F}, {"b", 0.0F}}));
}

}  // namespace
}  // namespace quorvel::query_router

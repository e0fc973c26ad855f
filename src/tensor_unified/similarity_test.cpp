/*
 * Checks the two searches that combine graph links with embeddings: ranking an entity's neighbours
 * against a query vector, and keeping those vector search results that are linked to a given
 * entity. Vectors are built to have a known cosine, so the expected order can be read from the
 * set-up. The second search is run both with candidates handed in and with candidates it must find
 * from stored embeddings, because the two ways treat a count of zero differently.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tensor_unified/testing.hpp"
#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

using test::EngineFixture;
using vector_engine::SearchResult;

// A unit vector whose cosine similarity with (1, 0) is `cosine`.
std::vector<float> at_cosine(double cosine) {
  // The second component makes the length 1: for 0.6 it is sqrt(1 - 0.36) = 0.8. The cosine must
  // lie between -1 and 1, or the root is NaN.
  return {static_cast<float>(cosine), static_cast<float>(std::sqrt(1 - cosine * cosine))};
}

// Keeps the order of the items, so comparing its result checks the ranking as well as the
// membership.
std::vector<std::string> ids_of(const std::vector<UnifiedItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// A hub with six neighbours: four with usable embeddings, one whose embedding has three numbers
// instead of two, and one with none. Two share the cosine 0.5 to test ties.
struct Neighbourhood : EngineFixture {
  Neighbourhood() {
    const std::pair<const char*, double> neighbours[] = {
        {"low", 0.2}, {"high", 0.9}, {"mid", 0.5}, {"mid2", 0.5}};
    for (const auto& [key, cosine] : neighbours) {
      // Expectations are used here because fatal gtest assertions cannot be used in a constructor.
      EXPECT_TRUE(engine.create_entity(key, {}, at_cosine(cosine)));
      EXPECT_TRUE(engine.connect_entities("hub", key, "near"));
    }
    EXPECT_TRUE(engine.create_entity("long", {}, std::vector<float>{1, 0, 0}));
    // This edge points towards the hub while the others point away, so neighbours are gathered in
    // both directions.
    EXPECT_TRUE(engine.connect_entities("long", "hub", "near"));
    EXPECT_TRUE(engine.connect_entities("hub", "bare", "near"));  // no embedding
  }
  const std::vector<float> query{1, 0};
};

// Expected scores are 0.9, 0.5, 0.5 and 0.2, so the tie falls in the middle of the ranking.
TEST(NeighboursBySimilarity, RankedBestFirstAmongUsableNeighbours) {
  Neighbourhood f;
  const auto items = f.engine.find_neighbors_by_similarity("hub", f.query, 10);
  // Equal scores keep the neighbour order; the longer and the missing embedding are left out.
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"high", "mid", "mid2", "low"}));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].source, "graph+vector");
  EXPECT_NEAR(*items[0].score, 0.9, 1e-6);
  EXPECT_NEAR(*items[3].score, 0.2, 1e-6);
  // Hits carry a key and a score; the entity's data and embedding are not copied in.
  EXPECT_TRUE(items[0].data.empty());
  EXPECT_FALSE(items[0].embedding);

  // The cut comes after sorting. With room for two, "mid" stays and "mid2" goes because the stable
  // sort keeps the earlier of two equals first.
  EXPECT_EQ(ids_of(f.engine.find_neighbors_by_similarity("hub", f.query, 2)),
            (std::vector<std::string>{"high", "mid"}));
  EXPECT_TRUE(f.engine.find_neighbors_by_similarity("hub", f.query, 0).empty());
  // An empty query has length 0, which none of the stored embeddings has, so each neighbour is
  // skipped.
  EXPECT_TRUE(f.engine.find_neighbors_by_similarity("hub", {}, 10).empty());
  EXPECT_TRUE(f.engine.find_neighbors_by_similarity("never-connected", f.query, 10).empty());
  EXPECT_EQ(ids_of(f.engine.find_neighbors_by_similarity("high", f.query, 10)),
            std::vector<std::string>{});  // hub has no embedding
}

// The edge starts and ends at the same node, so its other end is the node itself. Keys are listed
// once, so the entity appears a single time.
TEST(NeighboursBySimilarity, AnEntityConnectedToItselfIsItsOwnNeighbour) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.create_entity("me", {}, std::vector<float>{1, 0}));
  ASSERT_TRUE(f.engine.connect_entities("me", "me", "self"));
  const auto items = f.engine.find_neighbors_by_similarity("me", std::vector<float>{1, 0}, 5);
  ASSERT_EQ(ids_of(items), std::vector<std::string>{"me"});
  EXPECT_FLOAT_EQ(*items[0].score, 1.0f);
}

TEST(SimilarConnected, CandidatesGivenAreFilteredInOrderThenRanked) {
  EngineFixture f;
  // One edge leaves the target and one enters it, so B and C both count as connected. A is not
  // connected.
  ASSERT_TRUE(f.engine.connect_entities("target", "B", "e"));
  ASSERT_TRUE(f.engine.connect_entities("C", "target", "e"));
  const std::vector<SearchResult> candidates = {{"A", 0.9f}, {"C", 0.7f}, {"B", 0.8f}};
  // With a count of 1, A is passed over, C is taken and the loop ends before B is seen, although B
  // scores higher. Candidates are picked in the order given and sorted afterwards.
  auto one = f.engine.find_similar_connected_with_hnsw("q", "target", 1, candidates);
  ASSERT_TRUE(one);
  ASSERT_EQ(ids_of(*one), std::vector<std::string>{"C"});
  EXPECT_EQ((*one)[0].source, "vector+graph");
  // Exact equality is right here, because the candidate's score is passed on without arithmetic.
  EXPECT_EQ((*one)[0].score, 0.7f);
  // With room for both, C (0.7) and B (0.8) are collected in that order and then sorted, so B
  // comes first.
  EXPECT_EQ(ids_of(f.engine.find_similar_connected_with_hnsw("q", "target", 5, candidates).value()),
            (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(
      f.engine.find_similar_connected_with_hnsw("q", "target", 0, candidates).value().empty());
  EXPECT_TRUE(
      f.engine.find_similar_connected_with_hnsw("q", "nobody", 5, candidates).value().empty());
}

TEST(SimilarConnected, WithoutCandidatesSearchesTheStoredEmbeddings) {
  Neighbourhood f;
  ASSERT_TRUE(f.engine.create_entity("query", {}, std::vector<float>{1, 0}));
  // Its cosine of 0.95 puts it ahead of "high", so it takes up one of the candidate places without
  // being eligible.
  ASSERT_TRUE(f.engine.create_entity("far", {}, at_cosine(0.95)));  // not a neighbour

  auto items = f.engine.find_similar_connected_with_hnsw("query", "hub", 2, std::nullopt);
  ASSERT_TRUE(items) << items.error().message();
  // Four candidates are looked at: query, far, high, then mid; two of them are connected.
  EXPECT_EQ(ids_of(*items), (std::vector<std::string>{"high", "mid"}));

  // The query entity itself counts once it is connected, with a score of 1.
  ASSERT_TRUE(f.engine.connect_entities("hub", "query", "near"));
  items = f.engine.find_similar_connected_with_hnsw("query", "hub", 2, std::nullopt);
  ASSERT_TRUE(items);
  // The four candidates are now query, far, high and mid. Collection stops at two connected ones,
  // so mid is no longer reached.
  EXPECT_EQ(ids_of(*items), (std::vector<std::string>{"query", "high"}));
  EXPECT_NEAR(*(*items)[0].score, 1.0, 1e-6);

  // A count too large to double is not wrapped to a small one: every connected entity with an
  // embedding of the query's length comes back.
  items = f.engine.find_similar_connected_with_hnsw(
      "query", "hub", std::numeric_limits<std::uint64_t>::max(), std::nullopt);
  ASSERT_TRUE(items);
  // The five are query, high, mid, mid2 and low. "far" is not connected, "long" has another length
  // and "bare" has no embedding.
  EXPECT_EQ(items->size(), 5u);

  // A zero vector has no direction, so it has no cosine with anything. The search for it succeeds
  // but yields no items.
  ASSERT_TRUE(f.engine.create_entity("zero", {}, std::vector<float>{0, 0}));
  ASSERT_TRUE(f.engine.connect_entities("hub", "zero", "near"));
  EXPECT_TRUE(
      f.engine.find_similar_connected_with_hnsw("zero", "hub", 3, std::nullopt).value().empty());

  // Failures of the vector engine are passed on under the "Vector error: " prefix. A count of 0
  // doubles to 0 and is refused by the search, whereas with candidates supplied it gives an empty
  // list.
  struct Failure {
    const char* key;
    std::uint64_t top_k;
    const char* message;
  };
  const Failure failures[] = {
      {"bare", 3, "Vector error: Embedding not found: bare"},
      {"query", 0, "Vector error: Invalid top_k value (must be > 0)"},
  };
  for (const Failure& failure : failures) {
    auto result =
        f.engine.find_similar_connected_with_hnsw(failure.key, "hub", failure.top_k, std::nullopt);
    ASSERT_FALSE(result) << failure.key;
    EXPECT_EQ(result.error().kind(), UnifiedError::Kind::VectorError);
    EXPECT_EQ(result.error().message(), failure.message);
  }
}

}  // namespace
}  // namespace quorvel::tensor_unified

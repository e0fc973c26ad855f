/*
 * Checks CacheIndex by itself, with no cache or store around it, through small vectors whose
 * scores can be worked out by hand. Searches name a result count, a metric and a lowest
 * similarity; candidates are picked by angle first and re-scored by the requested metric
 * afterwards. Two counts are watched alongside the results: live_count() for keys that can still
 * be found, and node_count() for graph nodes, which include those left behind by replaced keys.
 */
#include "tensor_cache/cache_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel::tensor_cache {
namespace {

using Kind = DistanceMetric::Kind;

// Keeps the order of the results, so a comparison checks the ranking as well as which keys came
// back.
std::vector<std::string> keys_of(const std::vector<IndexSearchResult>& results) {
  std::vector<std::string> keys;
  for (const auto& r : results) keys.push_back(r.key);
  return keys;
}

TEST(CacheIndex, EmptyIndexAndWrongLengths) {
  CacheIndex index({}, 3);
  const float q[] = {1, 0, 0};
  auto found = index.search_with_metric(q, 1, DistanceMetric(Kind::Cosine), 0.0f);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());

  const float short_q[] = {1, 0};
  auto refused = index.search_with_metric(short_q, 1, DistanceMetric(Kind::Cosine), 0.0f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "embedding dimension mismatch: expected 3, got 2");
  auto insert = index.insert("k", short_q);
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().message(), "embedding dimension mismatch: expected 3, got 2");
  // The length is checked before a node is made, so a refused insert leaves the graph as it was.
  EXPECT_EQ(index.node_count(), 0u);
}

// Eleven vectors close to the query by angle but far by length, and one ("near") last by
// angle but nearest by Euclidean distance: only a search that re-scores at least 12
// candidates can find it.
TEST(CacheIndex, ReScoresThreeKButAtLeastTenCandidates) {
  EXPECT_EQ(CacheIndex::candidate_count(1), 10u);
  EXPECT_EQ(CacheIndex::candidate_count(3), 10u);
  EXPECT_EQ(CacheIndex::candidate_count(4), 12u);
  CacheIndex index({}, 2);
  // The angle to the query grows with i, up to a slope of 0.01 for "far10", while "near" has a
  // slope of 0.7 and so ranks twelfth of twelve by angle.
  for (int i = 0; i < 11; ++i) {
    const float v[] = {100.0f, 0.1f * static_cast<float>(i)};
    ASSERT_TRUE(index.insert("far" + std::to_string(i), v).has_value());
  }
  const float near[] = {1.0f, 0.7f};
  ASSERT_TRUE(index.insert("near", near).has_value());
  const float q[] = {1.0f, 0.0f};
  DistanceMetric euclid(Kind::Euclidean);
  // k = 1 re-scores max(3, 10) = 10 candidates, so "near" is cut before its distance of 0.7 can
  // count, and "far0" wins at distance 99. k = 4 re-scores 12, which is the whole index.
  auto one = index.search_with_metric(q, 1, euclid, 0.0f);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().key, "far0");
  auto four = index.search_with_metric(q, 4, euclid, 0.0f);
  ASSERT_TRUE(four.has_value());
  ASSERT_EQ(four->size(), 4u);
  EXPECT_EQ(four->front().key, "near");
  EXPECT_FLOAT_EQ(four->front().similarity, 1.0f / (1.0f + 0.7f));
}

TEST(CacheIndex, EveryMetricBecomesASimilarity) {
  CacheIndex index({}, 3);
  const float stored[] = {1, 2, 0};
  ASSERT_TRUE(index.insert("k", stored).has_value());
  struct Case {
    Kind kind;
    std::vector<float> query;
    float expected;
    const char* why;
  };
  const float pi = 3.1415927f;
  // Cosine maps to (1 + cos) / 2. A distance d maps to 1 / (1 + d), so 3 gives 0.25. An angle maps
  // to 1 - angle / pi, so pi / 2 gives 0.5. Jaccard compares non-zero positions: {0, 2} against
  // {0, 1} share one of three.
  const Case cases[] = {
      {Kind::Cosine, {1, 2, 0}, 1.0f, "equal vectors"},
      {Kind::Cosine, {-1, -2, 0}, 0.0f, "opposite vectors"},
      {Kind::Euclidean, {1, 2, 0}, 1.0f, "no distance"},
      {Kind::Euclidean, {1, 2, 3}, 0.25f, "distance 3"},
      {Kind::Manhattan, {0, 2, 1}, 1.0f / 3.0f, "distance 2"},
      {Kind::Angular, {1, 2, 0}, 1.0f, "no angle"},
      {Kind::Angular, {-2, 1, 0}, 1.0f - (pi / 2) / pi, "right angle"},
      {Kind::Jaccard, {5, 0, 7}, 1.0f / 3.0f, "one shared position of three"},
  };
  for (const Case& c : cases) {
    // A threshold of -1 lets the similarity of 0 for opposite vectors through, so there is a
    // result to inspect for each row.
    auto found = index.search_with_metric(c.query, 1, DistanceMetric(c.kind), -1.0f);
    ASSERT_TRUE(found.has_value()) << c.why;
    ASSERT_EQ(found->size(), 1u) << c.why;
    EXPECT_NEAR(found->front().similarity, c.expected, 1e-6) << c.why;
    EXPECT_EQ(found->front().metric.kind(), c.kind) << c.why;
    // No similarity of these kinds reaches 2.
    auto none = index.search_with_metric(c.query, 1, DistanceMetric(c.kind), 2.0f);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty()) << c.why;
  }
}

TEST(CacheIndex, NotANumberIsNeverKept) {
  CacheIndex index({}, 2);
  const float stored[] = {1, 0};
  ASSERT_TRUE(index.insert("k", stored).has_value());
  // The measures guard their own sums; a weighted mix with a NaN weight is what still gives
  // a NaN similarity, and it passes no threshold, however low.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto found = index.search_with_metric(stored, 1, DistanceMetric::composite(nan, 1, 1),
                                        -std::numeric_limits<float>::infinity());
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(std::isnan(CacheIndex::similarity(DistanceMetric(Kind::Cosine), nan)));
}

TEST(CacheIndex, ReplacedAndRemovedKeysLeaveTheSearchAndTheGraphStaysBounded) {
  CacheIndex index({}, 2);
  const float a[] = {1, 0}, b[] = {0, 1};
  ASSERT_TRUE(index.insert("a", a).has_value());
  ASSERT_TRUE(index.insert("b", b).has_value());
  // Re-inserting "a" many times: one live node for it, and the graph rebuilt whenever dead
  // nodes outnumber live ones.
  for (int i = 0; i < 20; ++i) {
    const float v[] = {1, 0.01f * static_cast<float>(i)};
    ASSERT_TRUE(index.insert("a", v).has_value());
    // With "a" and "b" live the bound is 2 * 2 + 1 = 5 nodes, though 22 inserts are made in all.
    EXPECT_LE(index.node_count(), 2 * index.live_count() + 1);
  }
  EXPECT_EQ(index.live_count(), 2u);
  auto found = index.search_with_metric(a, 2, DistanceMetric(Kind::Cosine), 0.0f);
  ASSERT_TRUE(found.has_value());
  // The last "a" is (1, 0.19), nearly along the query; "b" is at a right angle to it and scores
  // 0.5, so it comes second.
  EXPECT_EQ(keys_of(*found), (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(index.remove("a"));
  EXPECT_FALSE(index.remove("a"));
  found = index.search_with_metric(a, 2, DistanceMetric(Kind::Cosine), 0.0f);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(keys_of(*found), (std::vector<std::string>{"b"}));
}

TEST(CacheIndex, ClearStartsAfresh) {
  CacheIndex index({}, 2);
  const float a[] = {1, 0};
  ASSERT_TRUE(index.insert("a", a).has_value());
  ASSERT_TRUE(index.insert("b", a).has_value());
  index.clear();
  auto found = index.search_with_metric(a, 1, DistanceMetric(Kind::Cosine), 0.0f);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  auto node = index.insert("c", a);
  ASSERT_TRUE(node.has_value());
  // Node ids start again at 0, which shows that the graph was replaced and not just emptied of
  // live keys.
  EXPECT_EQ(*node, 0u);
  EXPECT_EQ(index.node_count(), 1u);
}

TEST(CacheIndex, PoisonedLockFailsInsertAndSearchButClearEmptiesTheMaps) {
  CacheIndex index({}, 2);
  const float a[] = {1, 0};
  ASSERT_TRUE(index.insert("a", a).has_value());
  index.TEST_poison();
  auto insert = index.insert("b", a);
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().message(), "lock poisoned: HNSW index read lock");
  auto search = index.search_with_metric(a, 1, DistanceMetric(Kind::Cosine), 0.0f);
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error().kind(), CacheError::Kind::LockPoisoned);
  // clear() still drops the keys under a poisoned lock, so live_count() falls to 0 while the one
  // node made for "a" remains.
  index.clear();
  EXPECT_EQ(index.live_count(), 0u);
  EXPECT_EQ(index.node_count(), 1u);  // the poisoned graph is kept
}

}  // namespace
}  // namespace quorvel::tensor_cache

// The scores SIMILAR answers for vectors anywhere in the float range: the similarity of the
// stored vectors themselves, on both roads, with and without an index, under each metric.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
#include "tensor_store/vector_index/testing.hpp"

namespace quorvel::query_router {
namespace {

using Floats = std::vector<float>;
using Hits = std::vector<std::pair<std::string, float>>;

enum class Metric { Cosine, Euclidean, DotProduct };

// The true score of `stored` against `query` (nothing where the search answers no hit for the
// query), and how far a 32-bit score may lie from it. A dot product is held at the float range,
// as the answer's 32-bit score is. A query of zeros finds nothing, but through an index, which
// measures every node at cosine distance 1 from it.
struct Expected {
  long double score;
  long double tolerance;
};
std::optional<Expected> expected(const Floats& query, const Floats& stored, Metric metric,
                                 bool indexed) {
  const tensor_store::test::TrueMeasures truth(query, stored);
  const auto within = [&](long double score, long double scale) {
    return Expected{score, tensor_store::test::rounding_32(query.size(), scale)};
  };
  const bool no_direction = truth.x_squares == 0;
  switch (metric) {
    case Metric::Cosine:
      if (no_direction && !indexed) return std::nullopt;
      return within(truth.cosine().value_or(0.0L), 1.0L);
    case Metric::Euclidean:
      return within(truth.euclidean_score(), truth.euclidean_score());
    case Metric::DotProduct:
      if (no_direction) return std::nullopt;
      return within(truth.held_dot(), truth.dot_scale());
  }
  return std::nullopt;
}

Hits hits_of(const Result<QueryResult>& result) {
  Hits hits;
  if (!result || result->kind() != QueryResult::Kind::Similar) return hits;
  for (const SimilarResult& hit : *result->get<QueryResult::Kind::Similar>())
    hits.emplace_back(hit.key, hit.score);
  return hits;
}

// Checks that `got` holds one hit per stored vector of the query's length that the metric
// scores, each with its true score, best first.
void expect_true_scores(const Hits& got, const Floats& query,
                        const std::map<std::string, Floats>& stored, Metric metric, bool indexed) {
  std::map<std::string, Expected> want;
  for (const auto& [key, vector] : stored) {
    if (vector.size() != query.size()) continue;
    if (const auto e = expected(query, vector, metric, indexed)) want.emplace(key, *e);
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& [key, score] = got[i];
    ASSERT_TRUE(want.contains(key)) << key;
    ASSERT_TRUE(std::isfinite(score)) << key;
    EXPECT_LE(std::fabs(score - want.at(key).score), want.at(key).tolerance)
        << key << ": " << score << " against " << static_cast<double>(want.at(key).score);
    if (i > 0) {
      EXPECT_GE(got[i - 1].second, score) << "ranked after " << got[i - 1].first;
    }
  }
}

std::string vector_text(const Floats& v) {
  std::vector<std::string> parts;
  for (float x : v) parts.push_back(fmt::format("{}", x));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// One road's statements: the short forms of `execute`, or the query language's forms, which
// alone name a metric.
struct Road {
  const char* name;
  testing::Road run;
  bool parsed;

  std::string embed(const std::string& key, const std::string& vector) const {
    return parsed ? fmt::format("EMBED STORE '{}' {}", key, vector)
                  : fmt::format("EMBED {} {}", key, vector);
  }
  std::string similar(const std::string& target, Metric metric) const {
    if (!parsed) return fmt::format("SIMILAR {} TOP 10", target);
    const char* word = metric == Metric::Cosine      ? "COSINE"
                       : metric == Metric::Euclidean ? "EUCLIDEAN"
                                                     : "DOT_PRODUCT";
    const std::string quoted = target.starts_with('[') ? target : fmt::format("'{}'", target);
    return fmt::format("SIMILAR {} LIMIT 10 {}", quoted, word);
  }
};

const Road kRoads[] = {{"execute", &QueryRouter::execute, false},
                       {"execute_parsed", &QueryRouter::execute_parsed, true}};

// An index over the stored vectors, under their own keys.
std::shared_ptr<QueryRouter::HnswSlot> index_of(const std::map<std::string, Floats>& stored) {
  return testing::index_over({stored.begin(), stored.end()});
}

// What a user sees for vectors at the ends of the float range: a component near the largest
// float, a vector whose squares pass it, one of tiny components, and one of zeros (no
// direction: it scores 0, and as a query it finds nothing). Each metric on the road that names
// it, with and without an index (which serves cosine searches only). Each refusal leaves every
// embedding as it was.
TEST(VectorScores, EndsOfTheFloatRangeScoreTheirTrueSimilarity) {
  const std::map<std::string, Floats> stored = {{"a", {3.4e38f, 1.0f}},
                                                {"c", {1.0f, 1.0f}},
                                                {"d", {2e19f, 2e19f}},
                                                {"z", {1e-30f, 1e-30f}},
                                                {"o", {0.0f, 0.0f}}};
  struct Query {
    std::string target;  // a key or a written vector
    Floats vector;
  };
  const Query queries[] = {{"[1e19, 1e19]", {1e19f, 1e19f}},
                           {"[1.0, 1.0]", {1.0f, 1.0f}},
                           {"z", stored.at("z")},
                           {"[1e-30, -3e-30]", {1e-30f, -3e-30f}},
                           {"o", stored.at("o")}};
  for (const Road& road : kRoads) {
    for (const bool indexed : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", road.name, indexed ? " with an index" : ""));
      QueryRouter router;
      for (const auto& [key, vector] : stored)
        ASSERT_EQ(testing::answer((router.*road.run)(road.embed(key, vector_text(vector)))),
                  "empty");
      if (indexed) router.TEST_set_hnsw_index(index_of(stored));
      const auto unchanged = [&] {
        for (const auto& [key, vector] : stored)
          EXPECT_EQ(router.vector()->get_embedding(key), vector_engine::Result<Floats>(vector))
              << key;
      };
      for (const Metric metric : {Metric::Cosine, Metric::Euclidean, Metric::DotProduct}) {
        if (metric != Metric::Cosine && !road.parsed) continue;
        for (const Query& q : queries) {
          const std::string statement = road.similar(q.target, metric);
          SCOPED_TRACE(statement);
          const Result<QueryResult> result = (router.*road.run)(statement);
          ASSERT_TRUE(result) << result.error().message();
          expect_true_scores(hits_of(result), q.vector, stored, metric,
                             indexed && metric == Metric::Cosine);
        }
      }
      EXPECT_EQ(testing::answer((router.*road.run)(road.embed("a", "[3.5e38, 1.0]"))),
                "Invalid argument: 3.5e38 is out of range for a 32-bit float");
      unchanged();
      EXPECT_EQ(
          testing::answer((router.*road.run)(road.similar("[1.0, 1.0, 1.0]", Metric::Cosine))),
          indexed ? "Vector error: Dimension mismatch: expected 2, got 3"
                  : "Vector error: Query vector has 3 dimensions; the stored embeddings "
                    "have 2");
      unchanged();
    }
  }
}

// Random directions at random scales from 1e-30 to 1e30, one scale a vector or one a
// component, score their true similarity under each metric of the query language, with and
// without an index; the Python tests check the cosine of `execute` against numpy likewise.
TEST(VectorScores, RandomScalesScoreTheirTrueSimilarity) {
  std::mt19937 gen(2024);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
  constexpr std::size_t kDim = 12;
  const auto draw = [&](bool per_component) {
    Floats v(kDim);
    const float scale = std::pow(10.0f, exponent(gen));
    for (float& x : v) x = normal(gen) * (per_component ? std::pow(10.0f, exponent(gen)) : scale);
    return v;
  };
  std::map<std::string, Floats> stored;
  for (int i = 0; i < 40; ++i) stored.emplace(fmt::format("v{}", i), draw(i % 4 == 3));
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with an index" : "exact");
    QueryRouter router;
    for (const auto& [key, vector] : stored)
      ASSERT_EQ(testing::answer(router.execute_parsed(kRoads[1].embed(key, vector_text(vector)))),
                "empty");
    if (indexed) router.TEST_set_hnsw_index(index_of(stored));
    for (int i = 0; i < 12; ++i) {
      const Floats q = draw(i % 3 == 2);
      for (const Metric metric : {Metric::Cosine, Metric::Euclidean, Metric::DotProduct}) {
        const std::string statement = fmt::format(
            "SIMILAR {} LIMIT 40 {}", vector_text(q),
            metric == Metric::Cosine ? "COSINE"
                                     : (metric == Metric::Euclidean ? "EUCLIDEAN" : "DOT_PRODUCT"));
        SCOPED_TRACE(statement);
        const Result<QueryResult> result = router.execute_parsed(statement);
        ASSERT_TRUE(result) << result.error().message();
        const Hits hits = hits_of(result);
        if (indexed && metric == Metric::Cosine) {
          // An index answers its nearest by its own search: check the scores of what it finds.
          std::map<std::string, Floats> found;
          for (const auto& [key, score] : hits) found.emplace(key, stored.at(key));
          ASSERT_GE(found.size(), 30u);
          expect_true_scores(hits, q, found, metric, true);
        } else {
          expect_true_scores(hits, q, stored, metric, false);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::query_router

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/env/mem_env.hpp"
#include "platform/testing.hpp"
#include "tensor_store/durability/snapshot.hpp"
#include "tensor_store/vector_index/simd.hpp"

#include "vector_engine/vector_engine.hpp"

namespace quorvel::vector_engine {
namespace {

using tensor_store::HNSWConfig;
using tensor_store::HNSWIndex;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using Floats = std::vector<float>;
using Hits = std::vector<SearchResult>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kHalfRoot2 = 1.0f / std::sqrt(2.0f);

std::vector<std::string> keys_of(const Hits& hits) {
  std::vector<std::string> keys;
  for (const auto& hit : hits) keys.push_back(hit.key);
  return keys;
}

// Vectors with distinct cosines to [1, 0]: a 1, c 0.707, z 0 (all zeros), b -0.707; n scores
// NaN and `long` has another length, so neither ranks.
struct Fixture {
  TensorStore store;
  VectorEngine engine = VectorEngine::with_store(store);

  Fixture() {
    const std::pair<const char*, Floats> plain[] = {
        {"a", {1, 0}}, {"b", {-1, 1}}, {"c", {1, 1}}, {"z", {0, 0}}, {"long", {1, 0, 0}}};
    for (const auto& [key, v] : plain) {
      EXPECT_TRUE(engine.store_embedding(key, v).has_value());
      EXPECT_TRUE(engine.store_in_collection("docs", key, v).has_value());
      EXPECT_TRUE(engine.set_entity_embedding(std::string("doc/") + key, v).has_value());
    }
    EXPECT_TRUE(engine.store_in_collection("other", "a", {1, 0}).has_value());
    TensorData wrong_kind;
    wrong_kind.set("vector", TensorValue::of_pointer("x"));
    EXPECT_TRUE(store.put("emb:wrong", wrong_kind).has_value());
  }
};

TEST(VectorEngineSearch, EachSearchScoresItsOwnRecordsAndNamesThemItsWay) {
  Fixture f;
  const Floats q = {1, 0};
  struct Case {
    const char* what;
    Result<Hits> hits;
    std::vector<std::string> keys;
    std::vector<float> scores;
  } cases[] = {
      {"plain",
       f.engine.search_similar(q, 10),
       {"a", "c", "z", "b"},
       {1, kHalfRoot2, 0, -kHalfRoot2}},
      {"cosine",
       f.engine.search_similar_with_metric(q, 10, SimilarityMetric::Cosine),
       {"a", "c", "z", "b"},
       {1, kHalfRoot2, 0, -kHalfRoot2}},
      {"dot",
       f.engine.search_similar_with_metric(q, 2, SimilarityMetric::DotProduct),
       {"a", "c"},
       {1, 1}},
      {"euclidean",
       f.engine.search_similar_with_metric(q, 1, SimilarityMetric::Euclidean),
       {"a"},
       {1}},
      {"collection",
       f.engine.search_in_collection("docs", q, 10),
       {"a", "c", "z", "b"},
       {1, kHalfRoot2, 0, -kHalfRoot2}},
      {"entities", f.engine.search_entities(q, 2), {"doc/a", "doc/c"}, {1, kHalfRoot2}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.hits.has_value()) << c.what;
    EXPECT_EQ(keys_of(*c.hits), c.keys) << c.what;
    for (std::size_t i = 0; i < c.scores.size(); ++i)
      EXPECT_FLOAT_EQ((*c.hits)[i].score, c.scores[i]) << c.what << " " << i;
  }
}

TEST(VectorEngineSearch, NaNScoresStayInTheList) {
  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  ASSERT_TRUE(engine.store_embedding("n", {kNaN, 1}).has_value());
  ASSERT_TRUE(engine.store_embedding("a", {2, 0}).has_value());
  const auto hits = engine.search_similar(Floats{1, 0}, 5);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_TRUE(std::isnan((*hits)[0].key == "n" ? (*hits)[0].score : (*hits)[1].score));
}

TEST(VectorEngineSearch, ArgumentsAreCheckedInOrderBeforeAnyRead) {
  TensorStore store;
  VectorEngineConfig config;
  config.max_dimension = 3;
  const VectorEngine engine = VectorEngine::with_config(store, config);
  ASSERT_TRUE(engine.store_embedding("k", {1, 2, 3}).has_value());
  const Floats four = {1, 2, 3, 4};
  struct Case {
    const char* what;
    Result<Hits> result;
    const char* message;
  } cases[] = {
      {"empty before top_k", engine.search_similar({}, 0), "Empty vector provided"},
      {"top_k", engine.search_similar(four, 0), "Invalid top_k value (must be > 0)"},
      {"maximum", engine.search_similar(four, 1), "Dimension mismatch: expected 3, got 4"},
      {"entities maximum", engine.search_entities(four, 1),
       "Dimension mismatch: expected 3, got 4"},
      {"collection name", engine.search_in_collection("a:b", four, 1),
       "Invalid collection name 'a:b': contains reserved character ':'"},
      {"empty with hnsw", engine.search_with_hnsw(HNSWIndex(HNSWConfig{}), {}, {}, 1),
       "Empty vector provided"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  // No maximum for the metric search: a longer query simply matches nothing.
  EXPECT_EQ(engine.search_similar_with_metric(four, 1, SimilarityMetric::Cosine), Hits{});

  engine.TEST_set_collection_config("fixed", {2, SimilarityMetric::Cosine});
  EXPECT_EQ(engine.search_in_collection("fixed", Floats{1, 2, 3}, 1).error().message(),
            "Dimension mismatch: expected 2, got 3");
}

TEST(VectorEngineSearch, AZeroQueryAnswersEmptyWhereTheMetricNeedsItsNorm) {
  Fixture f;
  const Floats zero = {0, -0.0f};
  f.engine.TEST_set_collection_config("euclid", {std::nullopt, SimilarityMetric::Euclidean});
  ASSERT_TRUE(f.engine.store_in_collection("euclid", "p", {3, 4}).has_value());
  f.engine.TEST_set_collection_config("dots", {std::nullopt, SimilarityMetric::DotProduct});
  ASSERT_TRUE(f.engine.store_in_collection("dots", "p", {3, 4}).has_value());
  EXPECT_EQ(f.engine.search_in_collection("dots", zero, 5), Hits{});
  EXPECT_EQ(f.engine.search_similar(zero, 5), Hits{});
  EXPECT_EQ(f.engine.search_entities(zero, 5), Hits{});
  EXPECT_EQ(f.engine.search_in_collection("docs", zero, 5), Hits{});
  EXPECT_EQ(f.engine.search_similar_with_metric(zero, 5, SimilarityMetric::Cosine), Hits{});
  EXPECT_EQ(f.engine.search_similar_with_metric(zero, 5, SimilarityMetric::DotProduct), Hits{});
  // Euclidean scores every vector: 1 / (1 + |s|).
  const auto euclidean = f.engine.search_similar_with_metric(zero, 1, SimilarityMetric::Euclidean);
  EXPECT_EQ(*euclidean, (Hits{{"z", 1.0f}}));
  EXPECT_EQ(*f.engine.search_in_collection("euclid", zero, 1), (Hits{{"p", 1.0f / 6.0f}}));
}

TEST(VectorEngineSearch, ScoringFunctions) {
  EXPECT_EQ(VectorEngine::compute_similarity(Floats{1, 0}, Floats{0, 0}), 0.0f);
  EXPECT_EQ(VectorEngine::compute_similarity(Floats{0, 0}, Floats{1, 0}), 0.0f);
  EXPECT_EQ(VectorEngine::compute_similarity(Floats{2, 0}, Floats{3, 0}), 1.0f);
  EXPECT_EQ(VectorEngine::compute_similarity(Floats{1, 2}, Floats{1}).error().message(),
            "Dimension mismatch: expected 2, got 1");
  EXPECT_EQ(VectorEngine::compute_similarity(Floats{}, Floats{1}).error().message(),
            "Empty vector provided");
  EXPECT_EQ(
      VectorEngine::compute_score(Floats{0, 0}, Floats{3, 4}, SimilarityMetric::Euclidean, 0.0f),
      1.0f / 6.0f);
  EXPECT_EQ(
      VectorEngine::compute_score(Floats{1, 2}, Floats{3, 4}, SimilarityMetric::DotProduct, 0.0f),
      11.0f);
  EXPECT_TRUE(std::isnan(VectorEngine::cosine_similarity(Floats{1, 0}, Floats{kNaN, 0}, 1.0f)));
}

TEST(VectorEngineSearch, AZeroTimeOutFailsEveryExactSearchButNotTheCachedPath) {
  TensorStore store;
  VectorEngineConfig config;
  config.search_timeout = std::chrono::nanoseconds(0);
  const VectorEngine engine = VectorEngine::with_config(store, config);
  const Floats q = {1, 0};
  const std::pair<const char*, Result<Hits>> cases[] = {
      {"search_similar", engine.search_similar(q, 1)},
      {"search_similar_with_metric",
       engine.search_similar_with_metric(q, 1, SimilarityMetric::Cosine)},
      {"search_in_collection", engine.search_in_collection("docs", q, 1)},
      {"search_entities", engine.search_entities(q, 1)},
      {"search_with_hnsw", engine.search_with_hnsw(HNSWIndex(HNSWConfig{}), {}, q, 1)},
  };
  for (const auto& [name, result] : cases) {
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().message(), std::string("search timeout: ") + name + " exceeded 0ms");
  }
  config.search_timeout = std::chrono::milliseconds(1500) + std::chrono::microseconds(999);
  EXPECT_EQ(VectorEngine::with_config(store, config).config().search_timeout->count(),
            1'500'999'000);

  auto index = std::make_shared<HNSWIndex>(HNSWConfig{});
  ASSERT_TRUE(index->insert({1, 0}).has_value());
  engine.TEST_cache_index("_default", index, {"emb:a"});
  EXPECT_EQ(*engine.search_similar(q, 1), (Hits{{"a", 1.0f}}));
}

TEST(VectorEngineSearch, CachedIndexAnswersWithItsKeysAndScores) {
  Fixture f;
  auto index = std::make_shared<HNSWIndex>(HNSWConfig{});
  for (const Floats& v : {Floats{1, 0}, Floats{0, 1}, Floats{1, 1}})
    ASSERT_TRUE(index->insert(v).has_value());

  // An empty key list is no usable entry: the exact scan answers.
  f.engine.TEST_cache_index("_default", index, {});
  EXPECT_EQ(keys_of(*f.engine.search_similar(Floats{1, 0}, 2)),
            (std::vector<std::string>{"a", "c"}));

  // Node 2 has no key and is dropped; listed keys lose the search's prefix.
  f.engine.TEST_cache_index("_default", index, {"emb:x", "y"});
  EXPECT_EQ(*f.engine.search_similar(Floats{1, 0}, 3), (Hits{{"x", 1.0f}, {"y", 0.0f}}));
  f.engine.TEST_cache_index("docs", index, {"coll:docs:emb:p", "q", "r"});
  const auto in_docs = f.engine.search_in_collection("docs", Floats{0, 1}, 1);
  EXPECT_EQ(keys_of(*in_docs), std::vector<std::string>{"q"});
  // A query of another length than the index's vectors is refused, not read past.
  EXPECT_EQ(f.engine.search_similar(Floats{1, 0, 0}, 1).error().message(),
            "Dimension mismatch: expected 2, got 3");

  // search_with_hnsw keeps the index's order and whole keys, dropping unlisted nodes.
  const std::vector<std::string> keys = {"emb:first", "second"};
  const auto through = f.engine.search_with_hnsw(*index, keys, Floats{1, 0.5f}, 3);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(keys_of(*through), (std::vector<std::string>{"emb:first", "second"}));
}

TEST(VectorEngineSearch, ParallelScoringGivesTheSequentialList) {
  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  std::mt19937 gen(4);
  std::uniform_int_distribution<int> small(-3, 3);  // many equal scores, to test the order
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(
        engine.store_embedding("k" + std::to_string(i), {float(small(gen)), float(small(gen)), 1})
            .has_value());
  VectorEngineConfig sequential;
  sequential.parallel_threshold = 5001;
  const VectorEngine one_thread = VectorEngine::with_config(store, sequential);
  const Floats q = {1, 2, 3};
  // With nothing written in between, every scan lists the keys in one order; the hits are
  // that order sorted stably by score (equal dot products are frequent here).
  Hits expected;
  for (const std::string& key : store.scan("emb:")) {
    const Floats v = *engine.get_embedding(key.substr(4));
    expected.push_back(
        {key.substr(4), VectorEngine::compute_score(q, v, SimilarityMetric::DotProduct, 0.0f)});
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& x, const auto& y) { return x.score > y.score; });
  expected.resize(4000);
  EXPECT_EQ(engine.search_similar_with_metric(q, 4000, SimilarityMetric::DotProduct), expected);
  EXPECT_EQ(one_thread.search_similar_with_metric(q, 4000, SimilarityMetric::DotProduct), expected);
}

TEST(VectorEngineSearch, EntitySearchLooksAtAtMostTheCappedKeys) {
  TensorStore store;
  VectorEngineConfig config;
  config.max_keys_per_scan = 1;
  const VectorEngine engine = VectorEngine::with_config(store, config);
  for (const char* key : {"d1", "d2", "d3"})
    ASSERT_TRUE(engine.set_entity_embedding(key, {1}).has_value());
  EXPECT_EQ(engine.search_entities(Floats{1}, 3)->size(), 1u);
  EXPECT_EQ(VectorEngine::with_store(store).search_entities(Floats{1}, 3)->size(), 3u);
}

// The plain searches read the store's vector column; a collection's search still reads every
// record, so a collection holding the same vectors is the oracle.
struct Mirror {
  TensorStore store;
  VectorEngine engine = VectorEngine::with_store(store);

  void put(const std::string& key, const Floats& v) {
    ASSERT_TRUE(engine.store_embedding(key, v).has_value());
    ASSERT_TRUE(engine.store_in_collection("o", key, v).has_value());
  }
  void remove(const std::string& key) {
    ASSERT_TRUE(engine.delete_embedding(key).has_value());
    ASSERT_TRUE(engine.delete_from_collection("o", key).has_value());
  }
  void expect_same(const VectorEngine& plain, const Floats& q, std::uint64_t top_k) const {
    for (const SimilarityMetric metric :
         {SimilarityMetric::Cosine, SimilarityMetric::Euclidean, SimilarityMetric::DotProduct}) {
      engine.TEST_set_collection_config("o", CollectionConfig{std::nullopt, metric});
      const Result<Hits> oracle = engine.search_in_collection("o", q, top_k);
      ASSERT_TRUE(oracle.has_value());
      EXPECT_EQ(plain.search_similar_with_metric(q, top_k, metric), oracle) << metric_name(metric);
      if (metric == SimilarityMetric::Cosine) {
        EXPECT_EQ(plain.search_similar(q, top_k), oracle);
      }
    }
  }
};

TEST(VectorEngineSearch, InPlaceSearchFollowsEveryChangeOfTheStore) {
  Mirror m;
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> small(-2, 2);  // equal scores are frequent
  const auto draw = [&](std::size_t n) {
    Floats v(n);
    for (float& x : v) x = float(small(gen));
    return v;
  };
  for (int i = 0; i < 300; ++i) m.put("k" + std::to_string(i), draw(4));
  // Overwrites of one length and of another, sparse forms (mostly zeros), deletes.
  for (int i = 0; i < 300; i += 7) m.put("k" + std::to_string(i), draw(i % 2 ? 4 : 3));
  m.put("k5", {0, 0, 0, 1});
  m.put("k6", {0, 0, 0, 0});
  // Long vectors with a few components, which the column keeps as their stored pairs,
  // overwritten by dense and by other such vectors, and deleted.
  const auto few = [&](std::size_t n, int salt) {
    Floats v(n, 0.0f);
    v[static_cast<std::size_t>(salt * 7) % n] = float(small(gen)) + 0.5f;
    v[static_cast<std::size_t>(salt * 13 + 1) % n] = float(small(gen));
    return v;
  };
  for (int i = 0; i < 40; ++i) m.put("s" + std::to_string(i), few(40, i));
  for (int i = 0; i < 40; i += 3) m.put("s" + std::to_string(i), i % 2 ? draw(40) : few(40, i + 1));
  for (int i = 0; i < 40; i += 5) m.put("s" + std::to_string(i), few(4, i));
  for (int i = 1; i < 40; i += 4) m.remove("s" + std::to_string(i));
  for (int i = 1; i < 300; i += 11) m.remove("k" + std::to_string(i));
  Floats long_query(40);
  for (std::size_t i = 0; i < long_query.size(); ++i) long_query[i] = float(i % 5) - 2.0f;
  for (std::uint64_t top_k : {1u, 10u, 1000u}) {
    m.expect_same(m.engine, {1, -1, 2, 0.5f}, top_k);
    m.expect_same(m.engine, {1, 1, 1}, top_k);
    m.expect_same(m.engine, long_query, top_k);
  }
  // A NaN ranks as the scan of the keys does.
  m.put("k8", {kNaN, 1, 1, 1});
  m.expect_same(m.engine, {1, -1, 2, 0.5f}, 20);

  // Rebuilt from a loaded snapshot, and from the records put back by a restore.
  auto bytes = m.store.snapshot_bytes();
  ASSERT_TRUE(bytes.has_value());
  auto loaded = tensor_store::SlabRouter::from_bytes(*bytes);
  ASSERT_TRUE(loaded.has_value());
  const VectorEngine reloaded = VectorEngine::with_store(
      TensorStore(std::shared_ptr<tensor_store::SlabRouter>(std::move(*loaded))));
  m.expect_same(reloaded, {1, -1, 2, 0.5f}, 50);
  m.put("k9", {9, 9, 9, 9});
  ASSERT_TRUE(m.store.restore_from_bytes(*bytes).has_value());
  m.expect_same(m.engine, {1, -1, 2, 0.5f}, 50);
  // (keys only: the NaN score never equals itself)
  EXPECT_EQ(keys_of(*m.engine.search_similar(Floats{1, -1, 2, 0.5f}, 400)),
            keys_of(*reloaded.search_similar(Floats{1, -1, 2, 0.5f}, 400)));

  m.store.clear();
  EXPECT_EQ(m.engine.search_similar(Floats{1, 1, 1, 1}, 5), Hits{});
}

// Vectors past the 32-bit sums' range score from wide sums: the column and the scan of the
// records still agree bit for bit, dense rows, sparse ones (a tiny vector is written sparse)
// and sparse rows kept as pairs alike, and no score is infinite or NaN.
TEST(VectorEngineSearch, InPlaceSearchScoresEveryScaleAsTheScan) {
  Mirror m;
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float scales[] = {1e-38f, 1e-30f, 1e-10f, 1.0f, 1e19f, 1e30f, 3e38f};
  const auto draw = [&](std::size_t n, float scale) {
    Floats v(n);
    for (float& x : v) x = unit(gen) * scale;
    return v;
  };
  const auto mixed = [&](std::size_t n) {
    Floats v(n);
    for (float& x : v) x = unit(gen) * scales[gen() % std::size(scales)];
    return v;
  };
  int key = 0;
  for (const std::size_t n : {std::size_t{4}, std::size_t{40}}) {
    for (const float scale : scales) {
      m.put("k" + std::to_string(key++), draw(n, scale));
      Floats few(n, 0.0f);  // kept by the column as its pairs
      few[1] = scale;
      few[n - 1] = -scale / 3;
      m.put("k" + std::to_string(key++), few);
    }
    for (int i = 0; i < 5; ++i) m.put("k" + std::to_string(key++), mixed(n));
    m.put("k" + std::to_string(key++), Floats(n, 0.0f));
  }
  for (const std::size_t n : {std::size_t{4}, std::size_t{40}}) {
    for (const float scale : scales) {
      const Floats q = draw(n, scale);
      m.expect_same(m.engine, q, 100);
      for (const SimilarityMetric metric :
           {SimilarityMetric::Cosine, SimilarityMetric::Euclidean, SimilarityMetric::DotProduct}) {
        const Result<Hits> hits = m.engine.search_similar_with_metric(q, 100, metric);
        ASSERT_TRUE(hits);
        for (const SearchResult& hit : *hits)
          EXPECT_TRUE(std::isfinite(hit.score)) << hit.key << " " << metric_name(metric);
      }
    }
    m.expect_same(m.engine, mixed(n), 100);
  }
}

TEST(VectorEngineSearch, InPlaceSearchIsExactUnderConcurrentWriters) {
  Mirror m;
  for (int i = 0; i < 200; ++i) m.put("k" + std::to_string(i), {float(i % 5), 1, 0});
  std::vector<std::jthread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const std::string key = "k" + std::to_string((round * 7 + t) % 200);
        const Floats v = {float(round % 3), float(t), 1};
        (void)m.engine.store_embedding(key, v);
        if (round % 5 == 0) (void)m.engine.delete_embedding(key);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    const Result<Hits> hits = m.engine.search_similar(Floats{1, 0, 0}, 10);
    ASSERT_TRUE(hits.has_value());
    EXPECT_LE(hits->size(), 10u);
  }
  for (std::jthread& writer : writers) writer.join();
  // The column in step with the records as the writers left them.
  Hits expected;
  for (const std::string& key : m.store.scan("emb:")) {
    const Floats v = *m.engine.get_embedding(key.substr(4));
    expected.push_back({key.substr(4), VectorEngine::compute_score(Floats{1, 0, 0}, v,
                                                                   SimilarityMetric::Cosine, 1)});
  }
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
    return x.score > y.score || (x.score == y.score && x.key < y.key);
  });
  expected.resize(std::min<std::size_t>(expected.size(), 10));
  EXPECT_EQ(m.engine.search_similar(Floats{1, 0, 0}, 10), expected);
}

}  // namespace
}  // namespace quorvel::vector_engine

namespace quorvel::vector_engine {
namespace {

// Stores `value` as the embedding `key` on every road an exact search reads: a plain
// embedding, one of the collection "docs", and the entity "doc/{key}".
void put_on_every_road(TensorStore& store, const std::string& key, const TensorValue& value) {
  for (const auto& [prefix, field] : {std::pair<std::string, const char*>{"emb:", "vector"},
                                      {"coll:docs:emb:", "vector"},
                                      {"doc/", "_embedding"}}) {
    TensorData record;
    record.set(field, value);
    ASSERT_TRUE(store.put(prefix + key, record));
  }
}

// A record may declare any dimension up to the largest a sparse vector has, whatever it
// stores: every search scores a sparse vector from its stored pairs, with the bits its dense
// form would give, and never lays out the dimension it declares. A dimension past the largest
// is refused when the file is read.
TEST(VectorEngineSearch, SparseVectorsAreScoredFromWhatTheyStore) {
  using tensor_store::SparseVector;
  const platform::test::AddressSpaceCap cap;  // an expansion of the huge vector fails at once
  const SparseVector huge =
      SparseVector::from_parts(SparseVector::kMaxDimension, {7, 4'000'000'000u}, {1.0f, 2.0f});
  // Of the query's length, taken as stored: unsorted, a position twice (the later wins); few
  // pairs for its length, so that the vector column keeps it as its pairs.
  constexpr std::size_t kDim = 40;
  const SparseVector odd =
      SparseVector::from_stored_parts(kDim, {33, 0, 33, 17}, {9.0f, 0.5f, 0.25f, -3.0f});

  platform::MemEnv fs;
  {
    TensorStore store;
    VectorEngine engine = VectorEngine::with_store(store);
    put_on_every_road(store, "huge", TensorValue::of_sparse(huge));
    put_on_every_road(store, "odd", TensorValue::of_sparse(odd));
    Floats a(kDim, 0.5f);
    a[1] = -2.0f;
    ASSERT_TRUE(engine.store_embedding("a", a));
    ASSERT_TRUE(engine.store_in_collection("docs", "a", a));
    ASSERT_TRUE(engine.set_entity_embedding("doc/a", a));
    ASSERT_TRUE(store.save_snapshot("db", fs));
  }
  auto loaded = TensorStore::load_snapshot("db", fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const VectorEngine engine = VectorEngine::with_store(*loaded);

  const Floats odd_dense = odd.to_dense();
  Floats finite(kDim);
  for (std::size_t i = 0; i < kDim; ++i) finite[i] = std::sin(static_cast<float>(i)) * 1e3f;
  Floats with_nan = finite;
  with_nan[5] = kNaN;
  for (const Floats& q : {finite, with_nan}) {
    const auto expect_hits = [&](const Result<Hits>& hits, SimilarityMetric metric,
                                 std::string_view odd_key, const char* search) {
      ASSERT_TRUE(hits) << search;
      const float norm = std::sqrt(tensor_store::simd::sum_of_squares(q));
      std::map<std::string, float> got;
      for (const SearchResult& hit : *hits) got.emplace(hit.key, hit.score);
      ASSERT_EQ(got.size(), 2u) << search;
      ASSERT_TRUE(got.contains(std::string(odd_key))) << search;
      const float want = VectorEngine::compute_score(q, odd_dense, metric, norm);
      EXPECT_TRUE(platform::test::same_result(got[std::string(odd_key)], want))
          << search << " " << metric_name(metric) << ": "
          << fmt::format("{} vs {}", got[std::string(odd_key)], want);
    };
    for (const SimilarityMetric metric :
         {SimilarityMetric::Cosine, SimilarityMetric::Euclidean, SimilarityMetric::DotProduct}) {
      expect_hits(engine.search_similar_with_metric(q, 10, metric), metric, "odd", "with metric");
      engine.TEST_set_collection_config("docs", CollectionConfig{std::nullopt, metric});
      expect_hits(engine.search_in_collection("docs", q, 10), metric, "odd", "in collection");
    }
    engine.TEST_set_collection_config("docs", CollectionConfig{});
    expect_hits(engine.search_similar(q, 10), SimilarityMetric::Cosine, "odd", "similar");
    expect_hits(engine.search_entities(q, 10), SimilarityMetric::Cosine, "doc/odd", "entities");
    for (const FilterStrategy strategy : {FilterStrategy::PreFilter, FilterStrategy::PostFilter}) {
      const FilteredSearchConfig config{strategy};
      expect_hits(engine.search_similar_filtered(q, 10, FilterCondition::true_(), config),
                  SimilarityMetric::Cosine, "odd", "filtered");
      expect_hits(
          engine.search_filtered_in_collection("docs", q, 10, FilterCondition::true_(), config),
          SimilarityMetric::Cosine, "odd", "filtered in collection");
    }
  }

  TensorStore vast;
  TensorData record;
  record.set("vector", TensorValue::of_sparse(
                           SparseVector::from_stored_parts(std::uint64_t{1} << 40, {1}, {1.0f})));
  ASSERT_TRUE(vast.put("emb:vast", record));
  ASSERT_TRUE(vast.save_snapshot("vast", fs));
  auto refused = TensorStore::load_snapshot("vast", fs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Serialization error: serialization error: data does not match its declared shape");
}

// A sparse query (a by-key search reads the stored vector as it is) gives every search the hits
// and scores of its dense form, from the pairs alone: against dense and sparse records, with a
// NaN on either side, under each metric. Scores agree bit for bit, a NaN's sign and payload
// aside (platform::test::same_result). One of the largest dimension is searched without
// being laid out; only an answer that shows it whole refuses it.
TEST(VectorEngineSearch, SparseQueriesAreScoredFromTheirPairs) {
  using tensor_store::SparseVector;
  const platform::test::AddressSpaceCap cap;  // an expansion of the widest vector fails at once
  constexpr std::size_t kDim = 40;
  const SparseVector widest =
      SparseVector::from_parts(SparseVector::kMaxDimension, {7, 4'000'000'000u}, {1.0f, 2.0f});
  const SparseVector odd =
      SparseVector::from_stored_parts(kDim, {33, 0, 33, 17}, {9.0f, 0.5f, 0.25f, -3.0f});
  const SparseVector with_nan = SparseVector::from_parts(kDim, {3, 5, 39}, {2.0f, kNaN, -1.0f});
  const SparseVector with_inf =
      SparseVector::from_parts(kDim, {8}, {-std::numeric_limits<float>::infinity()});
  // Past the 32-bit sums' range, where scores come from wide sums.
  const SparseVector tiny = SparseVector::from_parts(kDim, {2, 9}, {1e-30f, -2e-30f});
  const SparseVector huge = SparseVector::from_parts(kDim, {2, 9, 30}, {3e38f, 2e38f, -1e38f});

  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  put_on_every_road(store, "widest", TensorValue::of_sparse(widest));
  put_on_every_road(store, "odd", TensorValue::of_sparse(odd));
  put_on_every_road(store, "nan", TensorValue::of_sparse(with_nan));
  Floats a(kDim, 0.5f);
  a[1] = -2.0f;
  put_on_every_road(store, "a", TensorValue::of_vector(a));
  Floats b(kDim, 0.0f);
  b[3] = std::numeric_limits<float>::infinity();
  b[20] = 1.0f;
  put_on_every_road(store, "b", TensorValue::of_vector(b));
  put_on_every_road(store, "short", TensorValue::of_vector({1.0f, 2.0f}));
  put_on_every_road(store, "tiny", TensorValue::of_sparse(tiny));
  put_on_every_road(store, "big", TensorValue::of_vector(Floats(kDim, 1e30f)));

  const auto same_hits = [](const Result<Hits>& got, const Result<Hits>& want, const char* what) {
    ASSERT_TRUE(want) << what;
    ASSERT_TRUE(got) << what << ": " << got.error().message();
    ASSERT_EQ(keys_of(*got), keys_of(*want)) << what;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_TRUE(platform::test::same_result((*got)[i].score, (*want)[i].score))
          << what << " " << (*got)[i].key << ": "
          << fmt::format("{} vs {}", (*got)[i].score, (*want)[i].score);
    }
  };
  for (const SparseVector& sparse : {odd, with_nan, with_inf, tiny, huge}) {
    const QueryVector q(sparse);
    const Floats dense = sparse.to_dense();
    SCOPED_TRACE(sparse.debug_text());
    for (const SimilarityMetric metric :
         {SimilarityMetric::Cosine, SimilarityMetric::Euclidean, SimilarityMetric::DotProduct}) {
      same_hits(engine.search_similar_with_metric(q, 10, metric),
                engine.search_similar_with_metric(dense, 10, metric), "with metric");
      engine.TEST_set_collection_config("docs", CollectionConfig{std::nullopt, metric});
      same_hits(engine.search_in_collection("docs", q, 10),
                engine.search_in_collection("docs", dense, 10), "in collection");
    }
    engine.TEST_set_collection_config("docs", CollectionConfig{});
    same_hits(engine.search_similar(q, 10), engine.search_similar(dense, 10), "similar");
    same_hits(engine.search_entities(q, 10), engine.search_entities(dense, 10), "entities");
    for (const FilterStrategy strategy : {FilterStrategy::PreFilter, FilterStrategy::PostFilter}) {
      const FilteredSearchConfig config{strategy};
      same_hits(engine.search_similar_filtered(q, 10, FilterCondition::true_(), config),
                engine.search_similar_filtered(dense, 10, FilterCondition::true_(), config),
                "filtered");
      same_hits(
          engine.search_filtered_in_collection("docs", q, 10, FilterCondition::true_(), config),
          engine.search_filtered_in_collection("docs", dense, 10, FilterCondition::true_(), config),
          "filtered in collection");
    }
  }

  // The widest vector finds itself by its pairs: position 7 and 4e9 fall in lanes 7 and 0, as
  // positions 7 and 8 of a vector of 16 do.
  const Floats small = SparseVector::from_parts(16, {7, 8}, {1.0f, 2.0f}).to_dense();
  const float self = VectorEngine::compute_score(
      small, small, SimilarityMetric::Cosine, std::sqrt(tensor_store::simd::sum_of_squares(small)));
  auto stored = engine.read_embedding("widest");
  ASSERT_TRUE(stored);
  const QueryVector wide(*stored);
  ASSERT_NE(wide.sparse(), nullptr);
  for (const auto& hits : {engine.search_similar(wide, 2), engine.search_entities(wide, 2),
                           engine.search_in_collection("docs", wide, 2),
                           engine.search_similar_filtered(wide, 2, FilterCondition::true_())}) {
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].score, self);
  }
  const auto read = engine.read_from_collection("docs", "widest");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<SparseVector>(*read), widest);

  // An index takes dense lists: an empty one finds nothing, one of another length refuses the
  // length, and a sparse query it may lay out is answered as its dense form.
  HNSWIndex empty(HNSWConfig{});
  const std::vector<std::string> keys = {"a", "b"};
  const auto none = engine.search_with_hnsw(empty, keys, wide, 2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  HNSWIndex index(HNSWConfig{});
  ASSERT_TRUE(index.insert(a));
  ASSERT_TRUE(index.insert(odd.to_dense()));
  EXPECT_EQ(engine.search_with_hnsw(index, keys, wide, 2).error().message(),
            "Dimension mismatch: expected 40, got 4294967295");
  {
    // Nor is a query within the limit laid out for an index that refuses its length.
    const platform::test::AddressSpaceCap tight(std::size_t{16} << 20);
    const QueryVector within(
        SparseVector::from_parts(SparseVector::kMaxDenseDimension, {7}, {1.0f}));
    EXPECT_EQ(engine.search_with_hnsw(index, keys, within, 2).error().message(),
              "Dimension mismatch: expected 40, got 16777216");
  }
  same_hits(engine.search_with_hnsw(index, keys, QueryVector(odd), 2),
            engine.search_with_hnsw(index, keys, odd.to_dense(), 2), "index");

  const auto too_large = [](std::string_view name) {
    return fmt::format(
        "Sparse vector too large to expand: embedding {} has dimension 4294967295, above the "
        "limit of 16777216",
        name);
  };
  EXPECT_EQ(engine.get_embedding("widest").error().message(), too_large("widest"));
  EXPECT_EQ(engine.get_from_collection("docs", "widest").error().message(),
            too_large("docs:widest"));
  EXPECT_EQ(engine.get_entity_embedding("doc/widest").error().message(), too_large("doc/widest"));
  EXPECT_EQ(engine.get_embedding("odd"), Result<Floats>(odd.to_dense()));
}

}  // namespace
}  // namespace quorvel::vector_engine

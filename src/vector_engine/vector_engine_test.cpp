/*
 * Exercises how VectorEngine keeps embeddings as records in a TensorStore, and what its reads,
 * writes, listings, index cache and log spans show to a caller. Each test builds its own store,
 * puts an engine over it and then looks from both sides: through the engine's methods and straight
 * at the store. The direct look relies on the key layout: plain embeddings sit under "emb:" plus
 * the key, collection members under "coll:<collection>:emb:<key>", and an entity's vector in the
 * "_embedding" field of the record at the entity's own key. Related inputs run as rows of a local
 * case table, so a new rule is usually one more row.
 */
#include "vector_engine/vector_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "platform/logging.hpp"

namespace quorvel::vector_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using Floats = std::vector<float>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the raw bits of each float so that equality is exact. Comparing floats with == would fail
// for a NaN that was kept correctly, and would let -0.0 pass for 0.0.
std::vector<std::uint32_t> bits_of(const Floats& v) {
  std::vector<std::uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}

TensorValue scalar(ScalarValue value) { return TensorValue::of_scalar(std::move(value)); }

// Drops the value and keeps the error, so results that carry different value types fit into one
// table of Result<void>.
template <typename T>
Result<void> without_value(const Result<T>& result) {
  if (!result) return platform::fail(result.error());
  return {};
}

// Which form the rule picks, and that every form reads back bit for bit.
TEST(VectorEngineRecords, StorageRuleChoosesTheFormAndReadsBackExactly) {
  // Being small and being left out are separate questions. In {1e-7, 0, 1, 2} two of four values
  // count as small, giving a sparsity of 0.5 that meets the threshold, yet just the exact zero is
  // missing from the positions. With {-1e-6, 1e-6, 2, 3} the sparse form is chosen although it
  // holds all four positions.
  struct Case {
    Floats vector;
    float threshold;
    bool sparse;
    // Compared for sparse rows alone; dense rows leave it empty.
    std::vector<std::uint32_t> positions;
  } cases[] = {
      {{0, 0, 1, 2}, 0.5f, true, {2, 3}},                 // sparsity exactly 0.5
      {{1e-7f, 0, 1, 2}, 0.5f, true, {0, 2, 3}},          // tiny but not zero: kept
      {{0, 1, 2}, 0.5f, false, {}},                       // sparsity 0.333
      {{kNaN, 0, 0, 1}, 0.5f, true, {0, 3}},              // NaN is not significant, yet kept
      {{-1e-6f, 1e-6f, 2, 3}, 0.5f, true, {0, 1, 2, 3}},  // magnitude 1e-6 is small
      {{0, 0, 0, 1}, 1.0f, false, {}},                    // a threshold of 1: only all-small
      {{0, 0, 0, 0}, 1.0f, true, {}},
  };
  for (const Case& c : cases) {
    TensorStore store;
    VectorEngineConfig config;
    config.sparsity_threshold = c.threshold;
    const VectorEngine engine = VectorEngine::with_config(store, config);
    ASSERT_TRUE(engine.store_embedding("k", c.vector).has_value());
    // get_embedding answers a plain list for either form, so the form itself has to be read from
    // the stored record.
    const TensorData record = *store.get("emb:k");
    const TensorValue* field = record.get("vector");
    ASSERT_NE(field, nullptr);
    if (c.sparse) {
      ASSERT_NE(field->as_sparse(), nullptr);
      EXPECT_EQ(field->as_sparse()->positions(), c.positions);
    } else {
      EXPECT_NE(field->as_vector(), nullptr);
    }
    // The row with kNaN needs the comparison by bits, since NaN is unequal to itself.
    EXPECT_EQ(bits_of(*engine.get_embedding("k")), bits_of(c.vector));
  }
}

// A sparse vector past kMaxDenseDimension is never laid out again, so a vector that long is
// written dense: every read that answers the whole list answers what was written. One at the
// limit is still written sparse.
TEST(VectorEngineRecords, AVectorTooLongToLayOutAgainIsWrittenDenseAndReadsBack) {
  constexpr std::uint64_t kLimit = tensor_store::SparseVector::kMaxDenseDimension;
  // One value at the limit and one just past it. The vector is all zeros but for its last element,
  // so it is sparse by content at both lengths and the length alone decides the form. The value at
  // the very end also shows that the whole list comes back, not a shortened one.
  for (const std::uint64_t length : {kLimit, kLimit + 1}) {
    Floats vector(length, 0.0f);
    vector.back() = 1.0f;
    TensorStore store;
    const VectorEngine engine = VectorEngine::with_store(store);
    ASSERT_TRUE(engine.store_embedding("k", vector));
    ASSERT_TRUE(engine.set_entity_embedding("e", vector));
    ASSERT_TRUE(engine.store_in_collection("c", "k", vector));
    const bool sparse = length <= kLimit;
    // The same rule has to hold on all three write paths, each with its own key and field name.
    for (const auto& [key, field] : {std::pair{"emb:k", "vector"}, std::pair{"e", "_embedding"},
                                     std::pair{"coll:c:emb:k", "vector"}}) {
      const TensorData record = *store.get(key);
      ASSERT_NE(record.get(field), nullptr) << key;
      EXPECT_EQ(record.get(field)->as_sparse() != nullptr, sparse) << length << " " << key;
    }
    for (const Result<Floats>& read : {engine.get_embedding("k"), engine.get_entity_embedding("e"),
                                       engine.get_from_collection("c", "k")}) {
      // The streamed text is evaluated on failure alone, so error() is not called on a result that
      // holds a value.
      ASSERT_TRUE(read) << length << ": " << read.error().message();
      EXPECT_TRUE(*read == vector) << length;
    }
  }
}

TEST(VectorEngineRecords, WritesAreValidatedInOrderAndRefusalsWriteNothing) {
  TensorStore store;
  VectorEngineConfig config;
  config.max_dimension = 3;
  const VectorEngine engine = VectorEngine::with_config(store, config);
  // The collection's dimension, 2, is below the engine's maximum of 3. A vector of four breaks
  // both limits, so the number in the message, 2 or 3, tells which check ran first.
  engine.TEST_set_collection_config("fixed", {2, SimilarityMetric::Cosine});
  // The calls run while the table is being built, so by the time the loop starts every refused
  // write has already been tried.
  struct Case {
    const char* what;
    Result<void> result;
    const char* message;
  } cases[] = {
      {"empty", engine.store_embedding("k", {}), "Empty vector provided"},
      {"too long", engine.store_embedding("k", {1, 2, 3, 4}),
       "Dimension mismatch: expected 3, got 4"},
      {"entity too long", engine.set_entity_embedding("doc", {1, 2, 3, 4}),
       "Dimension mismatch: expected 3, got 4"},
      {"collection before maximum", engine.store_in_collection("fixed", "k", {1, 2, 3, 4}),
       "Dimension mismatch: expected 2, got 4"},
      {"empty before collection", engine.store_in_collection("fixed", "k", {}),
       "Empty vector provided"},
      {"collection name", engine.store_in_collection("a:emb:b", "k", {1}),
       "Invalid collection name 'a:emb:b': contains reserved character ':'"},
      {"reserved entity", engine.set_entity_embedding("node:1", {1}),
       "Invalid entity key 'node:1': names a record reserved for the system"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  // Covers all the rows at once: a refusal that left even a partial record behind would show up
  // here.
  EXPECT_EQ(store.len(), 0u);
  EXPECT_TRUE(engine.store_embedding("k", {1, 2, 3}).has_value());  // equal to the maximum
  EXPECT_TRUE(engine.store_in_collection("fixed", "k", {1, 2}).has_value());
}

TEST(VectorEngineRecords, MetadataLivesBesideTheVector) {
  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  ASSERT_TRUE(engine.store_embedding("k", {1, 2}).has_value());
  // Mixes scalars, pointers and a vector, and includes an empty name, which must survive the trip
  // like the others.
  const Metadata first = {{"price", scalar(ScalarValue::of_int(5))},
                          {"", scalar(ScalarValue::of_string("empty name"))},
                          {"tags", TensorValue::of_pointers({"a", "b"})},
                          {"v", TensorValue::of_vector({0.5f})}};
  ASSERT_TRUE(engine.update_metadata("k", first).has_value());
  // An update merges by name: "price" goes from 5 to 6 while the three entries not mentioned stay
  // as they were.
  ASSERT_TRUE(engine.update_metadata("k", {{"price", scalar(ScalarValue::of_int(6))}}));
  Metadata expected = first;
  expected["price"] = scalar(ScalarValue::of_int(6));
  EXPECT_EQ(engine.get_metadata("k"), expected);
  EXPECT_EQ(*engine.get_embedding("k"), (Floats{1, 2}));

  // Storing again replaces the record, metadata and all.
  ASSERT_TRUE(engine.store_embedding("k", {3, 4}).has_value());
  EXPECT_EQ(engine.get_metadata("k"), Metadata{});

  // A record without a vector has metadata to read but none to update.
  TensorData bare;
  // In the record a metadata entry carries the prefix "meta:", which is stripped on reading, so
  // "meta:x" comes back as "x". The record is put directly into the store because store_embedding
  // would add a vector.
  bare.set("meta:x", scalar(ScalarValue::of_bool(true)));
  ASSERT_TRUE(store.put("emb:bare", bare).has_value());
  EXPECT_EQ(engine.get_metadata("bare"), (Metadata{{"x", scalar(ScalarValue::of_bool(true))}}));
  for (const char* key : {"bare", "missing"}) {
    const auto updated = engine.update_metadata(key, first);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message(), std::string("Embedding not found: ") + key);
  }
  EXPECT_EQ(engine.get_metadata("missing").error().message(), "Embedding not found: missing");
}

TEST(VectorEngineRecords, ReadsAndDeletesReportTheKeyTheCallerGave) {
  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  // The record exists but its "vector" field holds an integer. Reading it reports the embedding as
  // not found, whereas deleting goes by key and succeeds further down.
  TensorData wrong_kind;
  wrong_kind.set("vector", scalar(ScalarValue::of_int(1)));
  ASSERT_TRUE(store.put("emb:wrong", wrong_kind).has_value());
  struct Case {
    Result<void> result;
    // Messages name the caller's key without the "emb:" prefix; for a collection they join
    // collection and key, as in "docs:k".
    const char* message;
  } cases[] = {
      {without_value(engine.get_embedding("missing")), "Embedding not found: missing"},
      {without_value(engine.get_embedding("wrong")), "Embedding not found: wrong"},
      {without_value(engine.get_from_collection("docs", "k")), "Embedding not found: docs:k"},
      {without_value(engine.get_entity_embedding("doc")), "Embedding not found: doc"},
      {engine.delete_embedding("missing"), "Embedding not found: missing"},
      {engine.delete_from_collection("docs", "k"), "Embedding not found: docs:k"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  ASSERT_TRUE(engine.store_in_collection("docs", "k", {1}).has_value());
  ASSERT_TRUE(engine.delete_from_collection("docs", "k").has_value());
  EXPECT_FALSE(store.exists("coll:docs:emb:k"));
  ASSERT_TRUE(engine.delete_embedding("wrong").has_value());
  EXPECT_FALSE(store.exists("emb:wrong"));
}

TEST(VectorEngineRecords, EntityEmbeddingIsOneFieldOfTheEntityRecord) {
  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  ASSERT_TRUE(engine.set_entity_embedding("doc:1", {1, 0, 0, 0}).has_value());
  // Setting an embedding for an unknown entity creates its record, with the embedding as the sole
  // field.
  EXPECT_EQ(store.get("doc:1")->size(), 1u);

  TensorData owned;
  owned.set("title", scalar(ScalarValue::of_string("kept")));
  ASSERT_TRUE(store.put("doc:2", owned).has_value());
  // The record already belongs to someone else's data, so the write has to add its field and leave
  // "title" alone.
  ASSERT_TRUE(engine.set_entity_embedding("doc:2", {1, 2}).has_value());
  const TensorData entity = *store.get("doc:2");
  EXPECT_EQ(*entity.get("title"), scalar(ScalarValue::of_string("kept")));
  EXPECT_EQ(*engine.get_entity_embedding("doc:2"), (Floats{1, 2}));

  // Keys of records other subsystems keep are refused, for reading as for writing.
  for (const char* key : {"_meta:table:t", "node:1", "edge:1", "emb:k", "coll:c:emb:k",
                          "chain:block:1", "vault_secret:s", "table:t:1"}) {
    EXPECT_EQ(engine.set_entity_embedding(key, {1}).error().kind(), VectorError::Kind::InvalidName)
        << key;
    EXPECT_EQ(engine.get_entity_embedding(key).error().kind(), VectorError::Kind::InvalidName)
        << key;
    EXPECT_FALSE(store.exists(key)) << key;
  }
}

TEST(VectorEngineRecords, ListingIsCappedAndCountingIsNot) {
  TensorStore store;
  VectorEngineConfig config;
  // Five plain embeddings and one collection member go in. The listing stops at 2, while the count
  // is 5: the collection member is not part of it, and a colon in a plain key does no harm.
  config.max_keys_per_scan = 2;
  const VectorEngine capped = VectorEngine::with_config(store, config);
  for (const char* key : {"a", "b", "c", "d", "with:colon"})
    ASSERT_TRUE(capped.store_embedding(key, {1}).has_value());
  ASSERT_TRUE(capped.store_in_collection("docs", "x", {1}).has_value());
  // Checks just the number of keys, as which two are returned is not promised here.
  EXPECT_EQ(capped.list_keys().size(), 2u);
  EXPECT_EQ(capped.count(), 5u);

  // A second engine over the same store, with the default configuration, sees all five keys. They
  // are compared as a set because the order is not part of the check.
  const auto all = VectorEngine::with_store(store).list_keys();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"a", "b", "c", "d", "with:colon"}));
  // Zero means no keys at all, not an absent limit.
  config.max_keys_per_scan = 0;
  EXPECT_TRUE(VectorEngine::with_config(store, config).list_keys().empty());
}

// Each write drops the cached index its records feed, and only after it succeeded.
TEST(VectorEngineRecords, WritesDropTheCachedIndexTheyChange) {
  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  ASSERT_TRUE(engine.store_embedding("k", {1}).has_value());
  ASSERT_TRUE(engine.store_in_collection("docs", "k", {1}).has_value());
  // One write and which of the two cached indexes should outlive it: "_default", fed by plain
  // embeddings, and the one named after the collection.
  struct Case {
    const char* what;
    // Held as a function so that the write runs inside the loop, after both indexes have been
    // cached, and not while the table is built.
    std::function<void()> write;
    bool default_kept;
    bool docs_kept;
  } cases[] = {
      {"store_embedding", [&] { (void)engine.store_embedding("k", {2}); }, false, true},
      {"delete_embedding", [&] { (void)engine.delete_embedding("k"); }, false, true},
      {"store_in_collection", [&] { (void)engine.store_in_collection("docs", "j", {2}); }, true,
       false},
      {"delete_from_collection", [&] { (void)engine.delete_from_collection("docs", "j"); }, true,
       false},
      {"update_metadata", [&] { (void)engine.update_metadata("k", {}); }, true, true},
      {"set_entity_embedding", [&] { (void)engine.set_entity_embedding("doc", {1}); }, true, true},
      {"failed store", [&] { (void)engine.store_embedding("k", {}); }, true, true},
      {"failed delete", [&] { (void)engine.delete_embedding("missing"); }, true, true},
  };
  for (const Case& c : cases) {
    // Restores "k" after the row that deletes it. It must come before the caching below, because a
    // successful store drops the "_default" index itself.
    ASSERT_TRUE(engine.store_embedding("k", {1}).has_value());
    for (const char* name : {"_default", "docs"})
      engine.TEST_cache_index(
          name, std::make_shared<tensor_store::HNSWIndex>(tensor_store::HNSWConfig{}), {"x"});
    c.write();
    EXPECT_EQ(engine.TEST_has_cached_index("_default"), c.default_kept) << c.what;
    EXPECT_EQ(engine.TEST_has_cached_index("docs"), c.docs_kept) << c.what;
  }
}

// Writers of different metadata entries of one record must not lose each other's entries.
TEST(VectorEngineRecords, ReadModifyWritesOfOneKeyKeepEveryChange) {
  // Eight threads write 50 entries each to the same record, 400 distinct names in total. If two
  // updates read the same old record and both wrote it back, the later one would erase the other's
  // entry and the final size would fall short of 400.
  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  ASSERT_TRUE(engine.store_embedding("k", {1}).has_value());
  constexpr int kWriters = 8;
  constexpr int kRounds = 50;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value since the loop changes it; the rest is captured by
    // reference and outlives the threads.
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = "w" + std::to_string(w) + "r" + std::to_string(r);
        (void)engine.update_metadata("k", {{name, scalar(ScalarValue::of_int(r))}});
      }
    });
  }
  // Joined explicitly because the count below must wait for all writers; the threads' own
  // destructors would join too late, at the end of the test.
  for (auto& t : threads) t.join();
  EXPECT_EQ(engine.get_metadata("k")->size(), static_cast<std::size_t>(kWriters * kRounds));
}

TEST(VectorEngineRecords, OperationsOpenTheirSpans) {
  TensorStore store;
  const VectorEngine engine = VectorEngine::with_store(store);
  auto sink = std::make_shared<platform::log::CaptureSink>();
  // Installed after the engine is built, so what is captured starts with the first
  // store_embedding.
  platform::log::ScopedSink installed(sink);
  ASSERT_TRUE(engine.store_embedding("k", {1, 2}).has_value());
  ASSERT_TRUE(engine.set_entity_embedding("doc", {1, 2, 3}).has_value());
  (void)engine.count();
  const std::vector<float> q = {1, 0};
  (void)engine.search_similar(q, 1);
  (void)engine.search_similar_with_metric(q, 2, SimilarityMetric::DotProduct);
  (void)engine.search_in_collection("docs", q, 3);
  (void)engine.search_entities(q, 4);
  (void)engine.search_filtered_in_collection("docs", q, 5, FilterCondition::true_());
  std::vector<std::string> seen;
  // Flattens each entered span into one line, the name followed by its fields in recorded order,
  // so that names, fields and sequence are compared together.
  for (const auto& e : sink->entries()) {
    if (e.kind != platform::log::CaptureSink::Entry::Kind::SpanEnter) continue;
    if (e.target != "vector_engine") continue;  // the store's own spans
    std::string line = e.message;
    for (const auto& [key, value] : e.fields) {
      line += " " + key + "=";
      // Text and unsigned 64-bit values are printed; a field of another type would show as a bare
      // "name=" and fail the comparison.
      if (const auto* text = std::get_if<std::string>(&value)) line += *text;
      if (const auto* number = std::get_if<std::uint64_t>(&value)) line += std::to_string(*number);
    }
    seen.push_back(line);
  }
  // The last call accounts for two lines: asked for 5 results, the filtered search opens its own
  // span and then a collection search with a top_k of 15, three times as many.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "store_embedding key=k vector_dim=2",
                      "set_entity_embedding entity_key=doc key=doc vector_dim=3",
                      "count",
                      "search_similar query_dim=2 top_k=1",
                      "search_similar_with_metric query_dim=2 top_k=2 metric=DotProduct",
                      "search_in_collection collection=docs query_dim=2 top_k=3",
                      "search_entities query_dim=2 top_k=4",
                      "search_filtered_in_collection collection=docs query_dim=2 top_k=5",
                      // an empty collection post-filters through the collection search
                      "search_in_collection collection=docs query_dim=2 top_k=15",
                  }));
}

}  // namespace
}  // namespace quorvel::vector_engine

#include "tensor_store/tensor_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/env/mem_env.hpp"
#include "tensor_store/slabs/blob_log.hpp"
#include "tensor_store/slabs/embedding_slab.hpp"
#include "tensor_store/slabs/entity_index.hpp"
#include "tensor_store/slabs/graph_tensor.hpp"
#include "tensor_store/slabs/relational_slab.hpp"

namespace quorvel::tensor_store {
namespace {

TensorData record_of(std::int64_t n) {
  TensorData record;
  record.set("n", TensorValue::of_scalar(ScalarValue::of_int(n)));
  return record;
}

std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(KeyFamily, ClassifiesByRawBytes) {
  struct Case {
    std::string key;
    KeyFamily family;
    Placement placement;
  } cases[] = {
      {"emb:", KeyFamily::Embedding, Placement::Embedding},  // exactly the prefix
      {"emb:a", KeyFamily::Embedding, Placement::Embedding},
      {"emb", KeyFamily::Other, Placement::Metadata},  // shorter than the prefix
      {"Emb:a", KeyFamily::Other, Placement::Metadata},
      {"node", KeyFamily::Other, Placement::Metadata},
      {"node:", KeyFamily::Node, Placement::Metadata},
      {"node:7:out", KeyFamily::Node, Placement::Metadata},
      {"edge:7", KeyFamily::Edge, Placement::Metadata},
      {"table:", KeyFamily::Table, Placement::Metadata},
      {"table", KeyFamily::Other, Placement::Metadata},
      {"_cache:", KeyFamily::Cache, Placement::CacheRing},
      {"_cache:x", KeyFamily::Cache, Placement::CacheRing},
      {"_cache", KeyFamily::Other, Placement::Metadata},
      {"_meta:table:t", KeyFamily::TableSchema, Placement::Metadata},
      {"_meta:t", KeyFamily::Other, Placement::Metadata},
      {"_graph_idx:node:age", KeyFamily::GraphIndex, Placement::Metadata},
      {"_vault_ttl_grants", KeyFamily::VaultGrants, Placement::Metadata},
      {"coll:c:emb:a", KeyFamily::Collection, Placement::Metadata},
      {"", KeyFamily::Other, Placement::Metadata},
      {std::string("emb:\0x", 6), KeyFamily::Embedding, Placement::Embedding},
      {std::string("em\0:", 4), KeyFamily::Other, Placement::Metadata},
      {"\xff\xfe", KeyFamily::Other, Placement::Metadata},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_family(c.key), c.family) << testing::PrintToString(c.key);
    EXPECT_EQ(placement_of(c.key), c.placement) << testing::PrintToString(c.key);
  }
  // Every listed prefix is its own family's, and the keys kept beside or outside the metadata
  // slab are the embedding and cache families'.
  for (const KeyFamilyInfo& info : kKeyFamilies) {
    EXPECT_EQ(key_family(info.prefix), info.family) << info.prefix;
    EXPECT_EQ(family_prefix(info.family), info.prefix);
  }
  EXPECT_EQ(std::vector<std::string_view>(shared_family_prefixes().begin(),
                                          shared_family_prefixes().end()),
            (std::vector<std::string_view>{"emb:", "_cache:"}));
}

TEST(TensorStore, ShardForKeyMatchesKnownHashes) {
  EXPECT_EQ(TensorStore::shard_for_key(""), 15u);
  EXPECT_EQ(TensorStore::shard_for_key("abc"), 13u);
  EXPECT_EQ(TensorStore::shard_for_key("node:1"), 14u);
}

TEST(TensorStore, PutGetExistsRemoveAndErrorTexts) {
  TensorStore store;
  ASSERT_TRUE(store.put("node:1", record_of(1)));
  ASSERT_TRUE(store.put("", record_of(2)));  // the empty key is a key like any other
  EXPECT_EQ(*store.get("node:1"), record_of(1));
  EXPECT_EQ(*store.get(""), record_of(2));
  EXPECT_TRUE(store.exists("node:1"));
  EXPECT_FALSE(store.exists("node:2"));

  auto missing = store.get("node:2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Key not found: node:2");
  EXPECT_EQ(missing.error().kind(), TensorStoreError::Kind::NotFound);

  auto absent_remove = store.remove("node:2");
  ASSERT_FALSE(absent_remove);
  EXPECT_EQ(absent_remove.error().message(), "Key not found: not found: node:2");
  EXPECT_TRUE(absent_remove.error().is_not_found());
  auto absent_durable = store.remove_durable("node:2");
  ASSERT_FALSE(absent_durable);
  EXPECT_EQ(absent_durable.error().message(), "Key not found: not found: node:2");

  ASSERT_TRUE(store.remove("node:1"));
  EXPECT_FALSE(store.exists("node:1"));
  EXPECT_EQ(store.len(), 1u);

  // Without a log the durable forms are the plain ones.
  ASSERT_TRUE(store.put_durable("a", record_of(3)));
  EXPECT_EQ(*store.get("a"), record_of(3));
  ASSERT_TRUE(store.remove_durable("a"));
  EXPECT_FALSE(store.exists("a"));
}

// `update` and `read` must act as a get, a change and a put (and as a get) would, in every
// family of keys: in place where the record lives in the metadata slab alone, by copy where
// another slab holds part of it.
TEST(TensorStore, UpdateAndReadActAsGetAndPut) {
  auto bump = [](TensorData& record) {
    const TensorValue* n = record.get("n");
    record.set("n", TensorValue::of_scalar(
                        ScalarValue::of_int(n == nullptr ? 1 : *n->as_scalar()->as_int() + 1)));
  };
  for (const std::string key : {"node:1:out", "edge:4", "plain", "emb:x", "_cache:x"}) {
    TensorStore store;
    std::uint64_t before[kKeyFamilyCount];
    for (std::size_t f = 0; f < kKeyFamilyCount; ++f)
      before[f] = store.router().change_count(static_cast<KeyFamily>(f));
    bool seen = false;
    EXPECT_FALSE(store.read(key, [&](const TensorData&) { seen = true; })) << key;
    EXPECT_FALSE(seen) << key;
    ASSERT_TRUE(store.update(key, bump)) << key;  // absent: starts from an empty record
    ASSERT_TRUE(store.update(key, bump)) << key;
    EXPECT_EQ(*store.get(key), record_of(2)) << key;
    EXPECT_EQ(store.len(), 1u) << key;
    // The two updates are counted for the key's family alone.
    for (std::size_t f = 0; f < kKeyFamilyCount; ++f) {
      const auto family = static_cast<KeyFamily>(f);
      EXPECT_EQ(store.router().change_count(family) - before[f],
                family == key_family(key) ? 2u : 0u)
          << key << " family " << f;
    }
    TensorData read;
    EXPECT_TRUE(store.read(key, [&](const TensorData& record) { read = record; })) << key;
    EXPECT_EQ(read, record_of(2)) << key;
  }

  // Writers changing one record in place at once lose none of their changes.
  TensorStore store;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(store.update("node:1:in", bump));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*store.get("node:1:in"), record_of(2000));
}

TEST(TensorStore, RouterErrorsCarryTheirTextAndKind) {
  struct Case {
    SlabRouterError error;
    std::string message;
    TensorStoreError::Kind kind;
  } cases[] = {
      {{SlabRouterError::Kind::NotFound, "k"},
       "Key not found: not found: k",
       TensorStoreError::Kind::NotFound},
      {{SlabRouterError::Kind::Embedding, "entity index capacity exceeded: limit 1, current 1"},
       "Key not found: embedding error: entity index capacity exceeded: limit 1, current 1",
       TensorStoreError::Kind::Failed},
      {{SlabRouterError::Kind::Graph, "g"},
       "Key not found: graph error: g",
       TensorStoreError::Kind::Failed},
      {{SlabRouterError::Kind::Relational, "r"},
       "Key not found: relational error: r",
       TensorStoreError::Kind::Failed},
      {{SlabRouterError::Kind::Wal, "Failed to log put: I/O error: disk full"},
       "Key not found: WAL error: Failed to log put: I/O error: disk full",
       TensorStoreError::Kind::Failed},
  };
  for (const auto& c : cases) {
    const TensorStoreError error = TensorStoreError::from_router(c.error);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.kind(), c.kind) << c.message;
  }
}

TEST(TensorStore, CopiesShareOneStore) {
  TensorStore a;
  TensorStore b = a;
  ASSERT_TRUE(a.put("x", record_of(1)));
  EXPECT_EQ(*b.get("x"), record_of(1));
  EXPECT_EQ(&a.router(), &b.router());
  b.clear();
  EXPECT_EQ(a.len(), 0u);
  EXPECT_FALSE(a.get("x"));
}

TEST(TensorStore, ScanLenAndScanCount) {
  TensorStore store;
  for (std::string key : {"node:1", "node:2", "node:10", "edge:1", "nod", "_meta:table:t", "a"}) {
    ASSERT_TRUE(store.put(key, record_of(0)));
  }
  ASSERT_TRUE(store.put("node:1", record_of(1)));  // a replacement is not a new entry
  EXPECT_EQ(store.len(), 7u);
  EXPECT_EQ(sorted(store.scan("node:")), (std::vector<std::string>{"node:1", "node:10", "node:2"}));
  EXPECT_EQ(sorted(store.scan("nod")),
            (std::vector<std::string>{"nod", "node:1", "node:10", "node:2"}));
  EXPECT_EQ(store.scan("").size(), 7u);
  for (std::string prefix : {"", "node:", "nod", "e", "_", "zzz"}) {
    EXPECT_EQ(store.scan_count(prefix), store.scan(prefix).size()) << prefix;
  }
  EXPECT_EQ(store.scan_count("zzz"), 0u);
}

TensorStore store_with(SlabRouterConfig config) {
  return TensorStore(std::make_shared<SlabRouter>(config));
}

TensorData with_embedding(std::int64_t n, std::vector<float> vector) {
  TensorData record = record_of(n);
  record.set("_embedding", TensorValue::of_vector(std::move(vector)));
  return record;
}

TEST(SlabRouting, EmbeddingKeysTakeEntityIdsAndCountOnce) {
  TensorStore store;
  SlabRouter& router = store.router();
  const TensorData a = with_embedding(1, std::vector<float>(384, 0.5f));
  ASSERT_TRUE(store.put("emb:a", a));
  ASSERT_TRUE(store.put("emb:", record_of(2)));  // the bare prefix is an embedding key
  ASSERT_TRUE(store.put("emb", record_of(3)));   // too short: an ordinary key
  EXPECT_EQ(*store.get("emb:a"), a);
  EXPECT_TRUE(store.exists("emb:a"));
  EXPECT_EQ(router.entity_index().get("emb:a"), 0u);
  EXPECT_EQ(router.entity_index().get("emb:"), 1u);
  EXPECT_FALSE(router.entity_index().get("emb"));
  EXPECT_EQ(store.len(), 3u);
  EXPECT_EQ(sorted(store.scan("emb:")), (std::vector<std::string>{"emb:", "emb:a"}));

  ASSERT_TRUE(store.remove("emb:a"));
  EXPECT_FALSE(store.exists("emb:a"));
  EXPECT_FALSE(router.entity_index().get("emb:a"));
  ASSERT_TRUE(store.put("emb:a", a));
  EXPECT_EQ(router.entity_index().get("emb:a"), 2u);  // ids are never reused

  store.clear();
  EXPECT_EQ(store.len(), 0u);
  EXPECT_FALSE(store.get("emb:a"));
  ASSERT_TRUE(store.put("emb:b", a));
  EXPECT_EQ(router.entity_index().get("emb:b"), 0u);
}

TEST(SlabRouting, CacheKeysLiveOnlyInTheRing) {
  TensorStore store = store_with({.cache_capacity = 100});
  SlabRouter& router = store.router();
  ASSERT_TRUE(store.put("_cache:x", record_of(1)));
  EXPECT_EQ(*store.get("_cache:x"), record_of(1));
  EXPECT_FALSE(router.metadata().contains("_cache:x"));
  EXPECT_EQ(store.len(), 1u);

  // A cache key is never looked for outside the ring.
  router.metadata().set("_cache:stray", record_of(2));
  EXPECT_EQ(store.get("_cache:stray").error().message(), "Key not found: _cache:stray");
  EXPECT_FALSE(store.exists("_cache:stray"));
  EXPECT_EQ(store.remove("_cache:stray").error().message(),
            "Key not found: not found: _cache:stray");
  router.metadata().remove("_cache:stray");

  for (int i = 0; i < 101; ++i) ASSERT_TRUE(store.put(fmt::format("_cache:{}", i), record_of(i)));
  EXPECT_EQ(store.len(), 100u);  // the ring is full and evicted to make room
  EXPECT_EQ(store.scan_count("_cache:"), 100u);
  EXPECT_EQ(store.evict_cache(0), 0u);
  EXPECT_EQ(store.evict_cache(10), 10u);
  EXPECT_EQ(store.evict_cache(1000), 90u);
  EXPECT_EQ(store.len(), 0u);

  ASSERT_TRUE(store.put("_cache:y", record_of(3)));
  ASSERT_TRUE(store.remove("_cache:y"));
  EXPECT_FALSE(store.exists("_cache:y"));
}

// Each change that reaches the slabs is counted for its key's family; a refused one is not,
// and a clear or a restore of the whole store counts for every family. Between changes every
// change begun has been counted.
TEST(SlabRouting, ChangesAreCountedPerFamily) {
  TensorStore store = store_with({.max_entities = 1});
  const SlabRouter& router = store.router();
  auto counts = [&] {
    std::vector<std::uint64_t> all;
    for (std::size_t f = 0; f < kKeyFamilyCount; ++f) {
      const auto family = static_cast<KeyFamily>(f);
      all.push_back(router.change_count(family));
      EXPECT_EQ(router.changes_begun(family), all.back()) << "family " << f;
    }
    return all;
  };
  std::vector<std::uint64_t> expected = counts();
  auto bumped = [&](KeyFamily family) -> std::vector<std::uint64_t>& {
    ++expected[static_cast<std::size_t>(family)];
    return expected;
  };
  ASSERT_TRUE(store.put("node:1", record_of(1)));
  EXPECT_EQ(counts(), bumped(KeyFamily::Node));
  ASSERT_TRUE(store.put_durable("edge:1", record_of(1)));
  EXPECT_EQ(counts(), bumped(KeyFamily::Edge));
  ASSERT_TRUE(store.put("emb:a", record_of(1)));
  EXPECT_EQ(counts(), bumped(KeyFamily::Embedding));
  ASSERT_FALSE(store.put("emb:b", record_of(1)));  // the entity index is full
  EXPECT_EQ(counts(), expected);
  ASSERT_TRUE(store.put("_cache:x", record_of(1)));
  EXPECT_EQ(counts(), bumped(KeyFamily::Cache));
  ASSERT_TRUE(store.put("plain", record_of(1)));
  EXPECT_EQ(counts(), bumped(KeyFamily::Other));
  ASSERT_TRUE(store.remove("node:1"));
  EXPECT_EQ(counts(), bumped(KeyFamily::Node));
  ASSERT_FALSE(store.remove("node:1"));  // nothing to remove
  EXPECT_EQ(counts(), expected);
  ASSERT_TRUE(store.remove_durable("emb:a"));
  EXPECT_EQ(counts(), bumped(KeyFamily::Embedding));

  auto bytes = store.snapshot_bytes();
  ASSERT_TRUE(bytes);
  for (std::uint64_t& count : expected) ++count;
  store.clear();
  EXPECT_EQ(counts(), expected);
  for (std::uint64_t& count : expected) ++count;
  ASSERT_TRUE(store.restore_from_bytes(*bytes));
  EXPECT_EQ(counts(), expected);
}

// `update_each` (after a `prefetch` of its keys) leaves the store as the same updates made one
// at a time would: the same records, entry count and change counts, whether the keys share
// shards (runs longer than one hold of a shard's lock among them), repeat, are absent, or live
// outside the metadata slab.
TEST(SlabRouting, UpdateEachActsAsUpdatesInTurn) {
  auto append = [](TensorData& record, std::size_t i) {
    const TensorValue* n = record.get("n");
    const std::int64_t before = n == nullptr ? 0 : *n->as_scalar()->as_int();
    record.set("n", TensorValue::of_scalar(
                        ScalarValue::of_int(before * 10 + 1 + static_cast<std::int64_t>(i))));
  };
  std::vector<std::string> one_shard;
  for (int i = 0; i < 19; ++i) one_shard.push_back("node:" + std::to_string(i % 12) + ":out");
  const std::vector<std::vector<std::string>> cases = {
      {"node:1:out", "node:2:in", "edge:3", "node:1:out", "plain", "node:9"},
      one_shard,
      {"node:1:out", "emb:x", "_cache:y", "edge:3", "node:1:out"},
      {},
  };
  for (const auto& keys : cases) {
    TensorStore each, one_by_one;
    for (TensorStore* store : {&each, &one_by_one})
      ASSERT_TRUE(store->put("node:2:in", record_of(5)));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    each.prefetch(views);  // a hint, which changes and counts nothing
    ASSERT_TRUE(each.update_each(views, [&](std::size_t i, TensorData& r) { append(r, i); }));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(one_by_one.update(keys[i], [&](TensorData& r) { append(r, i); }));
    }
    EXPECT_EQ(sorted(each.scan("")), sorted(one_by_one.scan("")));
    for (const std::string& key : one_by_one.scan("")) {
      EXPECT_EQ(*each.get(key), *one_by_one.get(key)) << key;
    }
    EXPECT_EQ(each.len(), one_by_one.len());
    for (std::size_t f = 0; f < kKeyFamilyCount; ++f) {
      const auto family = static_cast<KeyFamily>(f);
      EXPECT_EQ(each.router().change_count(family), one_by_one.router().change_count(family));
      EXPECT_EQ(each.router().changes_begun(family), each.router().change_count(family));
    }
  }
}

TEST(SlabRouting, FullEntityIndexStoresNothing) {
  TensorStore store = store_with({.max_entities = 2});
  ASSERT_TRUE(store.put("emb:a", record_of(1)));
  ASSERT_TRUE(store.put("emb:b", record_of(2)));
  ASSERT_TRUE(store.put("emb:a", record_of(3)));  // an existing key needs no new id
  for (bool durable : {false, true}) {
    auto full =
        durable ? store.put_durable("emb:c", record_of(4)) : store.put("emb:c", record_of(4));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(),
              "Key not found: embedding error: entity index capacity exceeded: limit 2, current 2");
    EXPECT_EQ(full.error().kind(), TensorStoreError::Kind::Failed);
    EXPECT_FALSE(store.exists("emb:c"));
  }
  ASSERT_TRUE(store.put("node:1", record_of(5)));  // other families are unaffected
  EXPECT_EQ(store.len(), 3u);
}

TEST(SlabRouting, ClearEmptiesEverySlabAndKeepsSettings) {
  TensorStore store =
      store_with({.cache_capacity = 5, .blob_segment_size = 4096, .graph_merge_threshold = 3});
  SlabRouter& router = store.router();
  ASSERT_TRUE(store.put("emb:a", record_of(1)));
  ASSERT_TRUE(store.put("_cache:a", record_of(2)));
  ASSERT_TRUE(store.put("node:1", record_of(3)));
  router.graph().add_edge(1, 2, "knows", true);
  ASSERT_TRUE(router.relational().create_table(
      "t", TableSchema{{ColumnDef::make("id", SlabColumnType::Int, false)}, std::nullopt}));

  store.clear();
  EXPECT_EQ(store.len(), 0u);
  EXPECT_EQ(store.scan(""), std::vector<std::string>{});
  EXPECT_EQ(router.entity_index().count(), 0u);
  EXPECT_EQ(router.graph().next_edge_id(), 0u);
  EXPECT_FALSE(router.relational().get_schema("t"));
  EXPECT_EQ(router.blobs().segment_size(), 4096u);
  EXPECT_EQ(router.cache().capacity(), 5u);
}

TEST(SlabRouting, EmbeddingVectorsLiveInTheEmbeddingSlab) {
  TensorStore store = store_with({.embedding_dim = 3});
  SlabRouter& router = store.router();
  ASSERT_TRUE(store.put("emb:a", with_embedding(1, {1, 2, 3})));
  EXPECT_EQ(router.embeddings().get(0), (std::vector<float>{1, 2, 3}));

  // A later record without a vector keeps the stored one.
  ASSERT_TRUE(store.put("emb:a", record_of(2)));
  EXPECT_EQ(*store.get("emb:a"), with_embedding(2, {1, 2, 3}));

  // A vector of the wrong length is no error: the record keeps it, the slab does not.
  ASSERT_TRUE(store.put("emb:b", with_embedding(3, {1, 2})));
  EXPECT_FALSE(router.embeddings().get(1));
  EXPECT_EQ(*store.get("emb:b"), with_embedding(3, {1, 2}));

  // The slab's vector wins over the record's, and a vector without a record still reads.
  router.metadata().remove("emb:a");
  TensorData only_vector;
  only_vector.set("_embedding", TensorValue::of_vector({1, 2, 3}));
  EXPECT_EQ(*store.get("emb:a"), only_vector);
  EXPECT_EQ(store.len(), 1u);  // counted through the metadata slab only

  ASSERT_TRUE(store.remove("emb:a"));
  EXPECT_FALSE(router.embeddings().get(0));
  EXPECT_FALSE(store.exists("emb:a"));
}

// Puts and removes of one embedding key that race each other leave it in every slab or in
// none: never an entity id (and a vector) without the record, which read as a key that exists
// but holds nothing it was given.
TEST(SlabRouting, RacingPutsAndRemovesOfOneEmbeddingKeyLeaveItWholeOrGone) {
  TensorStore store = store_with({.embedding_dim = 3});
  SlabRouter& router = store.router();
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          if ((i + t) % 2 == 0) {
            (void)store.put("emb:k", with_embedding(i, {1, 2, 3}));
          } else {
            (void)store.remove("emb:k");
          }
        }
      });
    }
    for (std::jthread& writer : writers) writer.join();
    const bool in_index = router.entity_index().get("emb:k").has_value();
    const bool in_records = router.metadata().contains("emb:k");
    ASSERT_EQ(in_index, in_records) << "round " << round;
    if (in_records) {
      EXPECT_TRUE(store.get("emb:k")->has("n"));
    }
  }
}

TEST(SlabRouting, RouterOverGivenSlabsServesTheirContent) {
  const SlabRouterConfig config{.embedding_dim = 2};
  SlabSet slabs = SlabSet::empty(config);
  slabs.metadata->set("node:1", record_of(1));
  ASSERT_EQ(slabs.entity_index->try_get_or_create("emb:a"), 0u);
  ASSERT_TRUE(slabs.embeddings->set(0, std::vector<float>{1, 2}));
  slabs.cache->put("_cache:c", record_of(3), 1.0, 100);
  TensorStore store(std::make_shared<SlabRouter>(config, std::move(slabs)));
  EXPECT_EQ(*store.get("node:1"), record_of(1));
  EXPECT_EQ(store.get("emb:a")->get("_embedding")->as_vector()->size(), 2u);
  EXPECT_EQ(*store.get("_cache:c"), record_of(3));
  EXPECT_EQ(sorted(store.scan("")), (std::vector<std::string>{"_cache:c", "emb:a", "node:1"}));
}

// Skipping the slabs a prefix cannot reach must not change any scan.
TEST(SlabRouting, ScanOfEveryPrefixMatchesTheKeys) {
  TensorStore store;
  const std::vector<std::string> keys = {"emb:",    "emb:a",    "emb:b1",   "emb", "em",
                                         "_cache:", "_cache:x", "_cache:y", "_c",  "_meta:t",
                                         "node:1",  "edge:1",   "e",        ""};
  for (const std::string& key : keys) ASSERT_TRUE(store.put(key, record_of(0)));
  EXPECT_EQ(store.len(), keys.size());
  for (std::string prefix : {"", "e", "em", "emb", "emb:", "emb:a", "emb:b", "_", "_c", "_cache",
                             "_cache:", "_cache:x", "n", "x", "emb:zz", "_cache:zz"}) {
    std::vector<std::string> want;
    for (const std::string& key : keys) {
      if (key.starts_with(prefix)) want.push_back(key);
    }
    EXPECT_EQ(sorted(store.scan(prefix)), sorted(want)) << prefix;
    EXPECT_EQ(store.scan_count(prefix), want.size()) << prefix;
  }
}

TEST(BloomFilter, ProbesAndZeroHashes) {
  BloomFilter none(64, 0);
  EXPECT_TRUE(none.might_contain("anything"));

  for (std::uint64_t bits : {1u, 7u, 64u, 1000u}) {
    BloomFilter filter(bits, 3);
    for (int i = 0; i < 50; ++i) filter.add(fmt::format("k{}", i));
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(filter.might_contain(fmt::format("k{}", i))) << bits;
  }
  // A large filter with few keys rules most absent keys out.
  BloomFilter big(1 << 16, 4);
  big.add("present");
  int passed = 0;
  for (int i = 0; i < 1000; ++i) passed += big.might_contain(fmt::format("absent{}", i));
  EXPECT_LT(passed, 5);
}

TEST(TensorStore, BloomFilterRulesOutAbsentKeysButNotDeletedOnes) {
  auto filter = std::make_shared<BloomFilter>(1 << 16, 4);
  auto instrumentation = std::make_shared<AccessInstrumentation>(16, 1);
  TensorStore plain;
  TensorStore store = plain.with_bloom_filter(filter).with_instrumentation(instrumentation);

  // A key written around the filter is invisible through it.
  ASSERT_TRUE(plain.put("hidden", record_of(1)));
  EXPECT_FALSE(store.exists("hidden"));
  EXPECT_EQ(store.get("hidden").error().message(), "Key not found: hidden");
  EXPECT_EQ(instrumentation->stats(TensorStore::shard_for_key("hidden")).reads,
            0u);  // nothing recorded

  ASSERT_TRUE(store.put("k", record_of(2)));
  ASSERT_TRUE(store.remove("k"));
  EXPECT_TRUE(filter->might_contain("k"));
  auto gone = store.get("k");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Key not found: k");
  const auto stats = instrumentation->stats(TensorStore::shard_for_key("k"));
  EXPECT_EQ(stats.writes, 2u);  // put and remove
  EXPECT_EQ(stats.reads, 1u);   // the get that passed the filter
}

TEST(AccessInstrumentation, SamplesEveryRthOperationFromTheFirst) {
  auto instrumentation = std::make_shared<AccessInstrumentation>(1, 3);
  TensorStore store = TensorStore().with_instrumentation(instrumentation);
  // Nine operations of mixed kinds; the first, fourth and seventh are recorded.
  ASSERT_TRUE(store.put("a", record_of(1)));     // 1: recorded write
  (void)store.get("a");                          // 2
  (void)store.exists("a");                       // 3
  (void)store.get("a");                          // 4: recorded read
  ASSERT_TRUE(store.put("b", record_of(1)));     // 5
  ASSERT_TRUE(store.put("c", record_of(1)));     // 6
  ASSERT_TRUE(store.remove("c"));                // 7: recorded write
  (void)store.get("b");                          // 8
  (void)store.exists("b");                       // 9
  const auto stats = instrumentation->stats(0);  // one slot takes every key
  EXPECT_EQ(stats.writes, 2u);
  EXPECT_EQ(stats.reads, 1u);

  // Slots beyond the key's slot number wrap; a zero rate records everything.
  AccessInstrumentation wrapped(5, 0);
  wrapped.record_read("");  // slot 15 % 5
  EXPECT_EQ(wrapped.stats(0).reads, 1u);
}

TEST(AccessInstrumentation, LastWriteIsTimedFromTheStartByTheEnvironment) {
  platform::MemEnv env;
  env.set_monotonic_nanos(5'000'000'000);
  AccessInstrumentation counters(1, 1, env);
  counters.record_write("a");
  EXPECT_EQ(counters.stats(0).last_access_ms, 0u);
  env.advance(1'500'999'999);
  counters.record_read("a");  // reads leave the time alone
  EXPECT_EQ(counters.stats(0).last_access_ms, 0u);
  counters.record_write("a");
  EXPECT_EQ(counters.stats(0).last_access_ms, 1500u);
}

// Each thread owns its own keys and checks every read against its own model, while the
// threads' keys share prefixes and metadata shards; at the end the store must hold exactly
// the union of the models.
TEST(TensorStoreConcurrency, MixedWorkloadMatchesModels) {
  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  constexpr int kKeysPerThread = 64;
  TensorStore store;
  std::vector<std::map<std::string, std::int64_t>> models(kThreads);
  std::vector<std::string> failures(kThreads);

  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TensorStore mine = store;  // each thread has its own handle
      std::mt19937 rng(t + 1);
      auto& model = models[t];
      const std::string families[] = {"node:", "edge:", "emb:", "_cache:", "x", "_meta:", "table:"};
      for (int op = 0; op < kOps && failures[t].empty(); ++op) {
        const int k = static_cast<int>(rng() % kKeysPerThread);
        const std::string key = fmt::format("{}{}:{}", families[k % 7], t, k);
        switch (rng() % 6) {
          case 0:
          case 1: {
            const std::int64_t n = op;
            if (!(rng() % 2 ? mine.put(key, record_of(n)) : mine.put_durable(key, record_of(n)))) {
              failures[t] = "put failed";
            }
            model[key] = n;
            break;
          }
          case 2: {
            auto removed = mine.remove(key);
            if (removed.has_value() != model.contains(key)) failures[t] = "remove of " + key;
            model.erase(key);
            break;
          }
          case 3: {
            auto got = mine.get(key);
            const bool want = model.contains(key);
            if (got.has_value() != want || (want && *got != record_of(model[key])))
              failures[t] = "get of " + key;
            break;
          }
          case 4:
            if (mine.exists(key) != model.contains(key)) failures[t] = "exists of " + key;
            break;
          case 5: {
            const std::string prefix = fmt::format("{}{}:", families[k % 7], t);
            std::vector<std::string> want;
            for (const auto& [mk, mv] : model) {
              if (mk.starts_with(prefix)) want.push_back(mk);
            }
            if (sorted(mine.scan(prefix)) != want) failures[t] = "scan of " + prefix;
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  std::vector<std::string> want;
  for (const auto& model : models) {
    for (const auto& [key, n] : model) {
      want.push_back(key);
      EXPECT_EQ(*store.get(key), record_of(n));
    }
  }
  EXPECT_EQ(sorted(store.scan("")), sorted(want));
  EXPECT_EQ(store.len(), want.size());
}

}  // namespace
}  // namespace quorvel::tensor_store

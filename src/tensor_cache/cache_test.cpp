/*
 * Runs Cache over an in-memory store with a clock the tests set by hand. A put() writes an exact
 * entry keyed by the prompt's hash, then a semantic entry whose embedding goes into the index; a
 * get() tries the exact layer first and, when that misses and an embedding is given, searches the
 * index and reads the record found. Many tests reach past the cache into the store to inspect,
 * plant or drop records, because store, index and counters are separate state that must be kept in
 * step: the store holds the entries, the index only makes them searchable.
 */
#include "tensor_cache/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto/siphash.hpp"
#include "platform/env/mem_env.hpp"
#include "platform/testing.hpp"

namespace quorvel::tensor_cache {
namespace {

using Kind = DistanceMetric::Kind;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

constexpr std::int64_t kStart = 1'700'000'000'000;

// A cache over a store whose environment's wall clock reads `kStart` until moved (a store
// given instead keeps its own environment).
struct Fixture {
  // A store passed in shares its contents with its copies, so a later fixture over the same store
  // sees the same entries. Without one, the store is built over this fixture's own env, and only
  // then does moving env's clock affect the cache.
  explicit Fixture(CacheConfig config = {}, std::optional<TensorStore> s = std::nullopt)
      : store(s ? std::move(*s) : TensorStore(env)) {
    env.set_now_millis(kStart);
    // A config that still says 384 is cut down to 4, so tests can write four-element embeddings by
    // hand; a dimension chosen by a test, such as 10, is kept.
    if (config.embedding_dim == 384) config.embedding_dim = 4;
    cache = std::make_unique<Cache>(store, std::move(config));
  }
  // Reads an integer field straight from the store, past the cache's expiry and matching. The
  // field must exist and be an integer; a missing record fails the test and gives -1.
  std::int64_t int_field(const std::string& key, std::string_view field) const {
    auto record = store.get(key);
    EXPECT_TRUE(record.has_value()) << key;
    if (!record) return -1;
    return *record->get(field)->as_scalar()->as_int();
  }

  // Declaration order matters: store is built from env in the initialiser list and cache from
  // store, so env must come first and is destroyed last.
  platform::MemEnv env;
  TensorStore store;
  std::unique_ptr<Cache> cache;
};

TEST(Cache, ExactKeyIsSixteenZeroPaddedHexDigitsOfThePromptHash) {
  // Some prompt among the first few dozen hashes below 2^60, so its key has a leading zero.
  bool saw_leading_zero = false;
  // About one hash in sixteen starts with a zero digit, so 200 prompts all but surely include one;
  // without the padding such a key would be shorter than the others.
  for (int i = 0; i < 200; ++i) {
    std::string prompt = fmt::format("prompt {}", i);
    std::string key = exact_key(prompt);
    ASSERT_EQ(key.size(), kExactPrefix.size() + 16) << key;
    EXPECT_EQ(key.substr(0, kExactPrefix.size()), kExactPrefix);
    EXPECT_EQ(key.substr(kExactPrefix.size()), fmt::format("{:016x}", hash_content(prompt)));
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", kExactPrefix.size()), std::string::npos);
    saw_leading_zero = saw_leading_zero || key[kExactPrefix.size()] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
  // The hash is SipHash-1-3 of the bytes and a final 0xFF.
  platform::SipHasher13 hasher;
  hasher.write("abc");
  hasher.write_u8(0xFF);
  EXPECT_EQ(hash_content("abc"), hasher.finish());
}

TEST(Cache, PutSimpleWritesTheExactEntryAndGetSimpleReadsIt) {
  Fixture f;
  ASSERT_TRUE(f.cache->put_simple("q", "answer").has_value());
  EXPECT_EQ(f.cache->get_simple("q"), "answer");
  EXPECT_EQ(f.cache->get_simple("other"), std::nullopt);
  auto record = f.store.get(exact_key("q"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record->get("_layer")->as_scalar()->as_string(), "exact");
  EXPECT_EQ(*record->get("_model")->as_scalar()->as_string(), "cli");
  // One hour after the write, the default time to live. The input token count below stays 0
  // because this path does not count tokens.
  EXPECT_EQ(f.int_field(exact_key("q"), "_expires_at"), kStart + 3'600'000);
  EXPECT_EQ(f.int_field(exact_key("q"), "_input_tokens"), 0);
  // get_simple counts nothing.
  EXPECT_EQ(f.cache->stats().hits(CacheLayer::Exact), 0u);
  EXPECT_EQ(f.cache->stats().entries(CacheLayer::Exact), 1u);
}

TEST(Cache, CapacityCountsEntriesPresentNotWritesSinceClear) {
  CacheConfig config;
  config.exact_capacity = 5;
  config.default_entry_ttl = {10, 0};
  Fixture f(config);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(f.cache->put_simple(fmt::format("p{}", i), "r").has_value());
  auto full = f.cache->put_simple("p5", "r");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "cache full: 5 entries >= 5 capacity");
  EXPECT_FALSE(f.store.exists(exact_key("p5")));

  // Overwriting a present prompt takes no new room; the write counter still counts it.
  ASSERT_TRUE(f.cache->put_simple("p0", "r2").has_value());
  EXPECT_EQ(f.cache->get_simple("p0"), "r2");
  // Five first writes and one overwrite make 6; the refused "p5" is not counted.
  EXPECT_EQ(f.cache->stats().entries(CacheLayer::Exact), 6u);

  // Once entries expire their room is free again, for good.
  f.env.set_now_millis(kStart + 10'001);
  // put_simple() itself has to clear out expired records to make room, as nothing else runs here;
  // the scan afterwards finds just the five new ones.
  for (int i = 5; i < 10; ++i) {
    ASSERT_TRUE(f.cache->put_simple(fmt::format("p{}", i), "r").has_value()) << i;
  }
  EXPECT_EQ(f.store.scan_count(kExactPrefix), 5u);
  EXPECT_EQ(f.cache->put_simple("p10", "r").error().message(),
            "cache full: 5 entries >= 5 capacity");
}

TEST(Cache, ExpiryServesTheExpiryMillisecondAndHidesWithoutDeleting) {
  Fixture f;
  ASSERT_TRUE(f.cache->put("prompt", std::vector<float>{1, 0, 0, 0}, "resp", "m", Duration{1, 0})
                  .has_value());
  // At exactly the expiry time the entry is still served. One millisecond later both layers hide
  // it, though their records stay in the store.
  f.env.set_now_millis(kStart + 1000);
  EXPECT_EQ(f.cache->get_simple("prompt"), "resp");
  ASSERT_TRUE(f.cache->get("prompt", std::nullopt).has_value());
  f.env.set_now_millis(kStart + 1001);
  EXPECT_EQ(f.cache->get_simple("prompt"), std::nullopt);
  EXPECT_FALSE(f.cache->get("prompt", std::vector<float>{1, 0, 0, 0}).has_value());
  EXPECT_TRUE(f.store.exists(exact_key("prompt")));
  EXPECT_EQ(f.store.scan_count(kSemanticPrefix), 1u);

  // A huge time to live saturates instead of wrapping into the past.
  ASSERT_TRUE(f.cache
                  ->put("forever", std::vector<float>{0, 1, 0, 0}, "r", "m",
                        Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999})
                  .has_value());
  EXPECT_EQ(f.int_field(exact_key("forever"), "_expires_at"),
            std::numeric_limits<std::int64_t>::max());

  // An expiry of 0 never expires.
  auto record = f.store.get(exact_key("prompt"));
  // The clock is already past this entry's first expiry, so the hit that follows can come only
  // from the 0.
  record->set("_expires_at", TensorValue::of_scalar(ScalarValue::of_int(0)));
  ASSERT_TRUE(f.store.put(exact_key("prompt"), *record).has_value());
  EXPECT_EQ(f.cache->get_simple("prompt"), "resp");
}

TEST(Cache, ACollidingPromptIsAMissNotAnotherPromptsResponse) {
  Fixture f;
  ASSERT_TRUE(f.cache->put_simple("secret prompt", "secret answer").has_value());
  // Plant that record under the key of another prompt, as a 64-bit collision would.
  auto record = f.store.get(exact_key("secret prompt"));
  // A matching key is not proof of a matching prompt: the lookup must also check the record
  // against the prompt asked for, or one caller would receive the answer to another's question.
  ASSERT_TRUE(f.store.put(exact_key("innocent"), *record).has_value());
  EXPECT_EQ(f.cache->get_simple("innocent"), std::nullopt);
  EXPECT_FALSE(f.cache->get("innocent", std::nullopt).has_value());
  EXPECT_EQ(f.cache->stats().misses(CacheLayer::Exact), 1u);
  EXPECT_EQ(f.cache->stats().hits(CacheLayer::Exact), 0u);
}

TEST(Cache, CountersTokensAndARecordWithoutTextResponse) {
  Fixture f;
  ASSERT_TRUE(f.cache->put("hello world", std::vector<float>{1, 0, 0, 0}, "<|endoftext|>", "m")
                  .has_value());
  EXPECT_EQ(f.int_field(exact_key("hello world"), "_input_tokens"), 2);
  // The response spells what many tokenizers treat as one special token; the expected 7 shows that
  // it is counted as ordinary text.
  EXPECT_EQ(f.int_field(exact_key("hello world"), "_output_tokens"), 7);

  auto hit = f.cache->get("hello world", std::nullopt);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->layer, CacheLayer::Exact);
  EXPECT_FALSE(hit->similarity.has_value());
  EXPECT_EQ(hit->input_tokens, 2u);
  EXPECT_EQ(hit->output_tokens, 7u);
  EXPECT_EQ(f.cache->stats().tokens_saved(), (std::pair<std::uint64_t, std::uint64_t>{2, 7}));

  // A miss without an embedding touches only the exact miss counter.
  EXPECT_FALSE(f.cache->get("nothing", std::nullopt).has_value());
  EXPECT_EQ(f.cache->stats().misses(CacheLayer::Exact), 1u);
  EXPECT_EQ(f.cache->stats().misses(CacheLayer::Semantic), 0u);

  // A record whose response is not text counts as a hit and as a miss, and saves nothing.
  auto record = f.store.get(exact_key("hello world"));
  record->set("_response", TensorValue::of_scalar(ScalarValue::of_int(3)));
  ASSERT_TRUE(f.store.put(exact_key("hello world"), *record).has_value());
  EXPECT_FALSE(f.cache->get("hello world", std::nullopt).has_value());
  // Hits are the first lookup and the one just made; misses are "nothing" and the one just made.
  EXPECT_EQ(f.cache->stats().hits(CacheLayer::Exact), 2u);
  EXPECT_EQ(f.cache->stats().misses(CacheLayer::Exact), 2u);
  EXPECT_EQ(f.cache->stats().tokens_saved(), (std::pair<std::uint64_t, std::uint64_t>{2, 7}));
  EXPECT_EQ(f.cache->stats().hits(CacheLayer::Embedding), 0u);
}

TEST(Cache, SemanticLayerFindsSimilarPromptsWithTheChosenMetric) {
  CacheConfig config;
  config.embedding_dim = 10;
  // Picks the metric when a lookup names none: 0.9 lies above 0.5, so the sparse query gets
  // Jaccard, and 0.4 lies below, so the dense one gets cosine.
  config.sparsity_threshold = 0.5f;
  config.similarity_threshold = 0.9f;
  Fixture f(config);
  std::vector<float> sparse(10, 0.0f);
  sparse[3] = 1.0f;                                           // sparsity 0.9
  std::vector<float> dense = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0};  // sparsity 0.4
  ASSERT_TRUE(f.cache->put("sparse prompt", sparse, "sparse answer", "m").has_value());
  ASSERT_TRUE(f.cache->put("dense prompt", dense, "dense answer", "m").has_value());

  auto hit = f.cache->get("another wording", sparse);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->layer, CacheLayer::Semantic);
  EXPECT_EQ(hit->response, "sparse answer");
  EXPECT_EQ(hit->metric_used->kind(), Kind::Jaccard);
  EXPECT_FLOAT_EQ(*hit->similarity, 1.0f);

  hit = f.cache->get("yet another", dense);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->response, "dense answer");
  EXPECT_EQ(hit->metric_used->kind(), Kind::Cosine);

  hit = f.cache->get_with_metric("explicit", sparse, DistanceMetric(Kind::Euclidean));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->metric_used->kind(), Kind::Euclidean);

  // A lookup's own threshold replaces the configured one.
  std::vector<float> near = dense;
  near[6] = 1.0f;  // cosine 6/sqrt(42) = 0.926, similarity 0.963
  // Seven ones in ten give a sparsity of 0.3, so cosine is chosen again. 0.963 passes 0.95 and
  // fails 0.99, while the configured 0.9 would have let both through.
  EXPECT_TRUE(f.cache->get_with_metric("near", near, std::nullopt, 0.95f).has_value());
  EXPECT_FALSE(f.cache->get_with_metric("near", near, std::nullopt, 0.99f).has_value());
  EXPECT_EQ(f.cache->stats().hits(CacheLayer::Semantic), 4u);
  EXPECT_EQ(f.cache->stats().misses(CacheLayer::Semantic), 1u);
}

TEST(Cache, SemanticFailuresKeepTheExactHalf) {
  CacheConfig config;
  // With room for one semantic entry, the second put fails after its exact entry is already
  // written, so an error from put() does not mean that nothing was stored.
  config.semantic_capacity = 1;
  Fixture f(config);
  ASSERT_TRUE(f.cache->put("one", std::vector<float>{1, 0, 0, 0}, "r1", "m").has_value());
  auto full = f.cache->put("two", std::vector<float>{0, 1, 0, 0}, "r2", "m");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "cache full: 1 entries >= 1 capacity");
  EXPECT_EQ(f.cache->get_simple("two"), "r2");

  // Putting "one" again replaces its semantic entry, so the full layer takes it.
  ASSERT_TRUE(f.cache->put("one", std::vector<float>{0, 0, 1, 0}, "r1b", "m").has_value());
  EXPECT_EQ(f.store.scan_count(kSemanticPrefix), 1u);
  EXPECT_EQ(f.cache->index().live_count(), 1u);
  EXPECT_FALSE(f.cache->get("x", std::vector<float>{1, 0, 0, 0}).has_value());
  EXPECT_EQ(f.cache->get("x", std::vector<float>{0, 0, 1, 0})->response, "r1b");

  // A wrong embedding length: exact entry and semantic record written, nothing indexed.
  Fixture g;
  auto wrong = g.cache->put("p", std::vector<float>{1, 0}, "r", "m");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "embedding dimension mismatch: expected 4, got 2");
  EXPECT_TRUE(g.store.exists(exact_key("p")));
  EXPECT_EQ(g.store.scan_count(kSemanticPrefix), 1u);
  EXPECT_EQ(g.cache->stats().entries(CacheLayer::Semantic), 0u);
  EXPECT_FALSE(g.cache->get("other", std::vector<float>{1, 0, 0, 0}).has_value());
}

TEST(Cache, EmbeddingsAreStoredSparseWhenMostlyZero) {
  struct Case {
    std::vector<float> embedding;
    TensorValue::Kind stored;
  };
  // Half the elements being insignificant is enough for the sparse form: 1e-7 counts as zero,
  // which leaves two of four. One zero in four is not enough, and an empty embedding stays a plain
  // vector.
  const Case cases[] = {
      {{1, 0, 0, 0}, TensorValue::Kind::Sparse},
      {{1, 1e-7f, 0, 2}, TensorValue::Kind::Sparse},  // two significant of four
      {{1, 1, 1, 0}, TensorValue::Kind::Vector},
      {{}, TensorValue::Kind::Vector},
  };
  for (const Case& c : cases) {
    TensorData entry = build_entry("r", "m", std::span<const float>(c.embedding), 1, 2, 5, 6,
                                   CacheLayer::Semantic);
    EXPECT_EQ(entry.get("_embedding")->kind(), c.stored) << c.embedding.size();
    EXPECT_EQ(*entry.get("_embedding_dim")->as_scalar()->as_int(),
              static_cast<std::int64_t>(c.embedding.size()));
    EXPECT_EQ(*entry.get("_layer")->as_scalar()->as_string(), "semantic");
  }
}

TEST(Cache, ClearKeepsCountersButEmptiesEntries) {
  Fixture f;
  ASSERT_TRUE(f.cache->put("a", std::vector<float>{1, 0, 0, 0}, "r", "m").has_value());
  // Written straight into the store, past the cache, so that clear() is checked against the
  // store's keys and not just against what put() created.
  ASSERT_TRUE(f.store.put(std::string(kEmbeddingPrefix) + "x", TensorData()).has_value());
  ASSERT_TRUE(f.cache->get("a", std::nullopt).has_value());
  f.cache->clear();
  EXPECT_EQ(f.store.scan_count("_cache:"), 0u);
  EXPECT_EQ(f.cache->stats().total_entries(), 0u);
  EXPECT_EQ(f.cache->stats().hits(CacheLayer::Exact), 1u);
  EXPECT_EQ(f.cache->index().live_count(), 0u);
  EXPECT_FALSE(f.cache->get("b", std::vector<float>{1, 0, 0, 0}).has_value());
}

TEST(Cache, EvictionFreesRoomAndLeavesTheSearch) {
  CacheConfig config;
  config.exact_capacity = 3;
  Fixture f(config);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> e(4, 0.0f);
    e[i] = 1.0f;
    ASSERT_TRUE(f.cache->put(fmt::format("p{}", i), e, "r", "m").has_value());
  }
  EXPECT_EQ(f.cache->evict(0), 0u);
  // Each put made an exact and a semantic entry, so three puts leave six to evict, and the
  // semantic ones must leave the index as well.
  EXPECT_EQ(f.cache->evict(6), 6u);
  EXPECT_EQ(f.cache->stats().evictions(), 6u);
  EXPECT_EQ(f.cache->index().live_count(), 0u);
  EXPECT_TRUE(f.cache->put("p9", std::vector<float>{1, 0, 0, 0}, "r", "m").has_value());
}

TEST(Cache, ASemanticRecordTheStoreDroppedLeavesTheSearchOnItsFirstMiss) {
  Fixture f;
  ASSERT_TRUE(f.cache->put("p", std::vector<float>{1, 0, 0, 0}, "r", "m").has_value());
  auto keys = f.store.scan(kSemanticPrefix);
  ASSERT_EQ(keys.size(), 1u);
  // The index still has the key at this point. The lookup finds it, gets no record for it, drops
  // it from the index and counts a semantic miss, so later searches do not meet it again.
  ASSERT_TRUE(f.store.remove(keys[0]).has_value());  // as the ring does when it is full
  EXPECT_FALSE(f.cache->get("q", std::vector<float>{1, 0, 0, 0}).has_value());
  EXPECT_EQ(f.cache->index().live_count(), 0u);
  EXPECT_EQ(f.cache->stats().misses(CacheLayer::Semantic), 1u);
}

// Eight threads offer 160 distinct prompts. The exact layer takes 50, and each of those then tries
// for one of 30 semantic places. put() succeeds only when both halves are stored, so 30 calls are
// accepted and 20 exact entries stay without a semantic partner. Checking for room and taking it
// must act as one step, or two writers could both claim the last place.
TEST(Cache, ConcurrentWritersNeverOvershootACapacity) {
  CacheConfig config;
  config.exact_capacity = 50;
  config.semantic_capacity = 30;
  Fixture f(config);
  std::atomic<int> accepted{0};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::vector<float> e = {1, static_cast<float>(t), static_cast<float>(i), 0};
        accepted += f.cache->put(fmt::format("{}-{}", t, i), e, "r", "m").has_value();
        (void)f.cache->get(fmt::format("{}-{}", t, i / 2), e);
      }
    });
  }
  // The counts are read right after this, so the writers must be finished here and not at the end
  // of the scope, where jthread would join them anyway.
  for (auto& w : writers) w.join();
  EXPECT_EQ(accepted.load(), 30);
  EXPECT_EQ(f.store.scan_count(kExactPrefix), 50u);
  EXPECT_EQ(f.store.scan_count(kSemanticPrefix), 30u);
  EXPECT_EQ(f.cache->index().live_count(), 30u);
}

TEST(Cache, EntriesAlreadyInTheStoreTakeRoom) {
  TensorStore store;
  CacheConfig config;
  config.exact_capacity = 2;
  {
    // This cache is gone when the block ends, but the store outlives it, and the second cache must
    // count the two entries it finds there against its capacity.
    Fixture f(config, store);
    ASSERT_TRUE(f.cache->put_simple("a", "1").has_value());
    ASSERT_TRUE(f.cache->put_simple("b", "2").has_value());
  }
  Fixture again(config, store);
  EXPECT_EQ(again.cache->get_simple("a"), "1");
  EXPECT_EQ(again.cache->put_simple("c", "3").error().message(),
            "cache full: 2 entries >= 2 capacity");
}

// One producer's entries go without the others'; a model is asked for only where named.
TEST(Cache, EntriesOfOneModelAreRemovedAlone) {
  Fixture f;
  Cache& cache = *f.cache;
  ASSERT_TRUE(cache.put_simple("kept", "1"));
  ASSERT_TRUE(cache.put_simple("result", "2", "query"));
  // This put adds an exact and a semantic entry, so four exist in all and three belong to "query".
  ASSERT_TRUE(cache.put("semantic", std::vector<float>{1, 2, 3, 4}, "3", "query"));
  EXPECT_EQ(cache.get_simple("result", "query"), "2");
  EXPECT_EQ(cache.get_simple("kept", "query"), std::nullopt);
  EXPECT_EQ(cache.get_simple("kept"), "1");
  EXPECT_EQ(cache.stats().total_entries(), 4u);

  EXPECT_EQ(cache.remove_model("query"), 3u);
  EXPECT_EQ(cache.get_simple("result"), std::nullopt);
  EXPECT_EQ(cache.get_simple("semantic"), std::nullopt);
  EXPECT_EQ(cache.get("probe", std::vector<float>{1, 2, 3, 4}), std::nullopt);
  EXPECT_EQ(cache.get_simple("kept"), "1");
  EXPECT_EQ(cache.stats().total_entries(), 1u);
  EXPECT_EQ(cache.index().live_count(), 0u);
  EXPECT_EQ(cache.remove_model("query"), 0u);
}

// After the store's contents are replaced, the cache answers from what the store then holds,
// dense and sparse embeddings alike.
TEST(Cache, ReloadTakesUpTheStoresEntries) {
  Fixture f;
  Cache& cache = *f.cache;
  ASSERT_TRUE(cache.put("dense", std::vector<float>{1, 2, 3, 4}, "d", "m"));
  ASSERT_TRUE(cache.put("sparse", std::vector<float>{0, 0, 0, 1}, "s", "m"));
  // Taken before "later" is written, so restoring it leaves the index and counters ahead of the
  // store until reload() brings them back in line.
  const auto snapshot = f.store.snapshot_bytes().value();
  ASSERT_TRUE(cache.put("later", std::vector<float>{0, 1, 0, 0}, "l", "m"));
  ASSERT_TRUE(f.store.restore_from_bytes(snapshot));
  cache.reload();

  EXPECT_EQ(cache.stats().entries(CacheLayer::Exact), 2u);
  EXPECT_EQ(cache.stats().entries(CacheLayer::Semantic), 2u);
  EXPECT_EQ(cache.index().live_count(), 2u);
  EXPECT_EQ(cache.get("x", std::vector<float>{1, 2, 3, 4})->response, "d");
  EXPECT_EQ(cache.get("x", std::vector<float>{0, 0, 0, 1})->response, "s");
  EXPECT_EQ(cache.get("x", std::vector<float>{0, 1, 0, 0}), std::nullopt);
  EXPECT_EQ(cache.get_simple("later"), std::nullopt);
}

// An entry's embedding declares its dimension by a number: one of another length than the
// index's is never laid out, and stays out of searches; one of the index's length is.
TEST(Cache, ReloadLaysOutOnlyEmbeddingsOfTheIndexsLength) {
  using tensor_store::SparseVector;
  const platform::test::AddressSpaceCap cap;  // laying out the widest vector fails at once
  Fixture f;
  Cache& cache = *f.cache;
  ASSERT_TRUE(cache.put("wide", std::vector<float>{1, 0, 0, 0}, "w", "m"));
  ASSERT_TRUE(cache.put("kept", std::vector<float>{0, 0, 1, 0}, "k", "m"));
  for (const std::string& key : f.store.scan(kSemanticPrefix)) {
    TensorData record = *f.store.get(key);
    // Scan order does not tell which record is which, so the response text does.
    if (*record.get(kFieldResponse)->as_scalar()->as_string() == "w") {
      record.set(kFieldEmbedding, TensorValue::of_sparse(SparseVector::from_parts(
                                      SparseVector::kMaxDimension, {0}, {1.0f})));
    } else {
      record.set(kFieldEmbedding, TensorValue::of_sparse(SparseVector::from_parts(4, {2}, {1.0f})));
    }
    ASSERT_TRUE(f.store.put(key, record));
  }
  cache.reload();

  // reload() counts the records it finds in the store, so the one kept out of the index still
  // counts: two entries, one live.
  EXPECT_EQ(cache.stats().entries(CacheLayer::Semantic), 2u);
  EXPECT_EQ(cache.index().live_count(), 1u);
  EXPECT_EQ(cache.get("x", std::vector<float>{0, 0, 1, 0})->response, "k");
  EXPECT_EQ(cache.get("x", std::vector<float>{1, 0, 0, 0}), std::nullopt);
}

// A sparse query is laid out for the semantic layer up to the largest dense dimension; a wider
// one leaves the exact layer to answer and counts a semantic miss, as any query of another
// length than the index's does.
TEST(Cache, SparseQueriesWiderThanAnyDenseListMissTheSemanticLayer) {
  using tensor_store::SparseVector;
  const platform::test::AddressSpaceCap cap;
  Fixture f;
  Cache& cache = *f.cache;
  ASSERT_TRUE(cache.put("near", std::vector<float>{0, 0, 1, 0}, "n", "m"));
  EXPECT_EQ(
      cache.get_with_metric("x", SparseVector::from_parts(4, {2}, {1.0f}), std::nullopt)->response,
      "n");
  const SparseVector wide = SparseVector::from_parts(SparseVector::kMaxDimension, {2}, {1.0f});
  EXPECT_EQ(cache.get_with_metric("x", wide, std::nullopt), std::nullopt);
  // The exact layer answers first, so the width of the query does not matter here and no semantic
  // miss is added.
  EXPECT_EQ(cache.get_with_metric("near", wide, std::nullopt)->layer, CacheLayer::Exact);
  EXPECT_EQ(cache.stats().hits(CacheLayer::Semantic), 1u);
  EXPECT_EQ(cache.stats().misses(CacheLayer::Semantic), 1u);
  // Both "x" lookups missed the exact layer, though the semantic layer then answered the first of
  // them.
  EXPECT_EQ(cache.stats().misses(CacheLayer::Exact), 2u);
}

// A sparse query of another length than the index's is never laid out, however far below the
// largest dense dimension it lies: the semantic layer misses it as it would its dense form.
TEST(Cache, SparseQueriesOfAnotherLengthThanTheIndexAreNotLaidOut) {
  using tensor_store::SparseVector;
  Fixture f;
  Cache& cache = *f.cache;
  ASSERT_TRUE(cache.put("near", std::vector<float>{0, 0, 1, 0}, "n", "m"));
  const SparseVector within =
      SparseVector::from_parts(SparseVector::kMaxDenseDimension, {2}, {1.0f});
  {
    // The cap covers just the lookup, as the fixture and the put have already made their
    // allocations. A lookup that laid the query out before comparing lengths would have to
    // allocate under it.
    const platform::test::AddressSpaceCap tight(std::size_t{16} << 20);
    EXPECT_EQ(cache.get_with_metric("x", within, std::nullopt), std::nullopt);
  }
  EXPECT_EQ(cache.stats().misses(CacheLayer::Semantic), 1u);
}

}  // namespace
}  // namespace quorvel::tensor_cache

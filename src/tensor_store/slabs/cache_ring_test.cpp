/*
 * Checks how a ring with a fixed number of slots is filled, read, scored, evicted, saved and
 * restored under each eviction strategy. Many expectations use scan_prefix(""), which lists keys
 * in slot order, so one comparison shows both which key left and which slot the newcomer took.
 * Tests on the fixture share one clock moved by hand, which makes ages exact, while the concurrent
 * test runs on the ring's default clock. Access counts, costs and sizes are read back through
 * snapshots.
 */
#include "tensor_store/slabs/cache_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "binary_codec/binary_codec.hpp"
#include "binary_codec/testing.hpp"
#include "platform/env/mem_env.hpp"
#include "tensor_store/slabs/codec_shapes.hpp"

namespace quorvel::tensor_store {
namespace {

using binary_codec::test::hex;
using binary_codec::test::unhex;
using Ring = CacheRing<std::string>;
using Keys = std::vector<std::string>;

// In nanoseconds, the unit in which the clock is both set and advanced.
constexpr std::uint64_t kSecond = 1'000'000'000;

// A clock the test moves by hand.
platform::MemEnv manual_clock;

// The clock outlives each test, so SetUp puts it back to 1000 seconds and no test starts from the
// time another one left. Entries put without a tick between them have the same age.
class CacheRingTest : public testing::Test {
 protected:
  void SetUp() override { manual_clock.set_monotonic_nanos(1000 * kSecond); }
  static void tick() { manual_clock.advance(kSecond); }
};

// Every 16-byte key beginning with these eight bytes has one hash (see the entity index).
std::string colliding_key(char tail) {
  // The explicit lengths give 8 + 8 = 16 bytes. Two tails make two different keys that share their
  // first half, which is all the collision needs.
  return std::string("\xd3\x08\xa3\x85\x88\x6a\x3f\x24", 8) + std::string(8, tail);
}

// Each put counts as one access, so all entries here score 1 and the choice of victim rests on
// slot order alone.
TEST_F(CacheRingTest, FillsTheLowestFreeSlotAndEvictsOnlyWhenFull) {
  Ring ring(4, EvictionStrategy::least_frequently_used(), manual_clock);
  for (const char* key : {"a", "b", "c"}) ring.put(key, std::string("v") + key, 1.0, 1);
  EXPECT_EQ(ring.scan_prefix(""), (Keys{"a", "b", "c"}));
  EXPECT_TRUE(ring.remove("b"));
  EXPECT_FALSE(ring.remove("b"));
  // Scan order is slot order, so "d" must show up between "a" and "c" rather than at the end.
  ring.put("d", "vd", 1.0, 1);  // the freed slot 1, though slot 3 was never used
  EXPECT_EQ(ring.scan_prefix(""), (Keys{"a", "d", "c"}));
  // This takes slot 3, the last free one, so the length reaches 4 without an eviction and the next
  // put is the first that has to evict.
  ring.put("e", "ve", 1.0, 1);
  EXPECT_EQ(ring.len(), 4u);
  ring.put("f", "vf", 1.0, 1);  // full, equal scores: the first slot goes
  EXPECT_EQ(ring.scan_prefix(""), (Keys{"f", "d", "c", "e"}));
  EXPECT_EQ(ring.len(), 4u);
  EXPECT_EQ(ring.get("a"), std::nullopt);
  EXPECT_EQ(ring.get("f"), "vf");
}

// A second put of a held key replaces value, cost and size but keeps the slot, and it counts as an
// access.
TEST_F(CacheRingTest, PutOfAHeldKeyUpdatesItInPlace) {
  Ring ring(3, EvictionStrategy::least_recently_used(), manual_clock);
  ring.put("a", "1", 1.0, 10);
  ring.put("b", "2", 1.0, 10);
  ring.put("a", "3", 2.5, 20);
  EXPECT_EQ(ring.len(), 2u);
  EXPECT_EQ(ring.scan_prefix(""), (Keys{"a", "b"}));
  const auto saved = ring.snapshot().entries;
  ASSERT_EQ(saved.size(), 2u);
  // The count of 2 is one for each put of "a". The get below raises it to 3, which needs a second
  // snapshot because this one is a copy taken earlier.
  EXPECT_EQ(saved[0], (CacheEntrySnapshot<std::string>{"a", "3", 2, 2.5, 20}));
  EXPECT_EQ(ring.get("a"), "3");
  EXPECT_EQ(ring.snapshot().entries[0].access_count, 3u);
}

// The hybrid results fit a weighted mean of 1 / (1 + age / 60), log2(1 + accesses) and the plain
// cost. For the minute-old entry that is 0.4 * 0.5 + 0.3 * 2 + 0.3 * 2 = 1.4, and for recency
// alone at 180 seconds 1 / 4 = 0.25. Weights that are all zero leave no mean to take, hence NaN.
TEST(EvictionStrategy, ScoresOfEachKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    EvictionStrategy strategy;
    double age;
    std::uint64_t access_count;
    double cost;
    std::uint64_t size;
    double score;
  } cases[] = {
      {"recency is minus the age", EvictionStrategy::least_recently_used(), 2.5, 9, 4.0, 1, -2.5},
      {"frequency is the access count", EvictionStrategy::least_frequently_used(), 2.5, 7, 4.0, 1,
       7.0},
      {"cost per unit of size", EvictionStrategy::cost_based(), 0.0, 1, 3.0, 2, 1.5},
      {"size 0 scores 0", EvictionStrategy::cost_based(), 0.0, 1, 3.0, 0, 0.0},
      {"fresh entry under the store's weights", EvictionStrategy::hybrid(40, 30, 30), 0.0, 1, 1.0,
       100, 1.0},
      {"a minute old, three accesses", EvictionStrategy::hybrid(40, 30, 30), 60.0, 3, 2.0, 1, 1.4},
      {"recency alone", EvictionStrategy::hybrid(1, 0, 0), 180.0, 3, 2.0, 1, 0.25},
      {"no weights", EvictionStrategy::hybrid(0, 0, 0), 0.0, 1, 1.0, 1, nan},
  };
  for (const auto& c : cases) {
    const double score = c.strategy.score(c.age, c.access_count, c.cost, c.size);
    // NaN equals nothing, itself included, so this case cannot go through the equality check
    // below.
    if (std::isnan(c.score)) {
      EXPECT_TRUE(std::isnan(score)) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(score, c.score) << c.name;
    }
  }
}

// One more put into a full ring of three must push out exactly the expected key, including on ties
// and on scores that do not order normally.
TEST_F(CacheRingTest, AFullRingEvictsTheLowestScore) {
  struct Case {
    const char* name;
    EvictionStrategy strategy;
    // Fills a ring of three slots with "a", "b", "c" and touches them.
    std::function<void(Ring&)> fill;
    std::string evicted;
  } cases[] = {
      {"least recently used: a read keeps an old entry", EvictionStrategy::least_recently_used(),
       [](Ring& r) {
         // Puts fall at seconds 0, 1 and 2, the read of "a" at 3 and the evicting put at 4. The
         // ages are then 1, 3 and 2, so "b" has the lowest score, -3.
         r.put("a", "", 1, 1), tick(), r.put("b", "", 1, 1), tick(), r.put("c", "", 1, 1), tick();
         r.get("a"), tick();
       },
       "b"},
      {"least frequently used: fewest accesses", EvictionStrategy::least_frequently_used(),
       [](Ring& r) {
         r.put("a", "", 1, 1), r.put("b", "", 1, 1), r.put("c", "", 1, 1);
         // Counting the first put, "a" and "c" end with 2 accesses and "b" with 3, since its
         // second put counts too. The tie between "a" and "c" goes to the lower slot.
         r.get("a"), r.get("b"), r.put("b", "", 1, 1), r.get("c");
       },
       "a"},
      {"cost based: size 0 scores 0", EvictionStrategy::cost_based(),
       [](Ring& r) { r.put("a", "", 5, 1), r.put("b", "", 1, 0), r.put("c", "", 0.5, 1); }, "b"},
      {"cost based: a score that is not a number is never chosen", EvictionStrategy::cost_based(),
       [](Ring& r) { r.put("a", "", std::nan(""), 1), r.put("b", "", 7, 1), r.put("c", "", 9, 1); },
       "b"},
      {"cost based: nothing below the largest double falls back to slot 0",
       EvictionStrategy::cost_based(),
       [](Ring& r) {
         // Neither infinity nor NaN is less than the largest double, so the search finds no
         // candidate, yet a slot must still be given up.
         const double inf = std::numeric_limits<double>::infinity();
         r.put("a", "", inf, 1), r.put("b", "", std::nan(""), 1), r.put("c", "", inf, 1);
       },
       "a"},
      {"hybrid: old and rarely read goes first", EvictionStrategy::hybrid(40, 30, 30),
       [](Ring& r) {
         // Ten minutes pass before "c" arrives. The reads of "a" then make it fresh again with 3
         // accesses, leaving "b" the only entry that is both old and read no more than once.
         r.put("a", "", 1, 1), r.put("b", "", 1, 1), manual_clock.advance(600 * kSecond),
             r.put("c", "", 1, 1);
         r.get("a"), r.get("a");
       },
       "b"},
      {"hybrid without weights: every score is not a number", EvictionStrategy::hybrid(0, 0, 0),
       [](Ring& r) {
         // The extra read of "b" makes no difference, since no access count can give an order to
         // NaN scores.
         r.put("a", "", 1, 1), r.put("b", "", 1, 1), r.put("c", "", 1, 1), r.get("b");
       },
       "a"},
  };
  for (const auto& c : cases) {
    // Each case gets a new ring. The clock is not reset between cases, but ages are differences,
    // so the time earlier cases used up does not matter.
    Ring ring(3, c.strategy, manual_clock);
    c.fill(ring);
    ring.put("new", "", 1, 1);
    Keys expected;
    // The new key takes the slot of the evicted one, so the expected scan is the original order
    // with that one name replaced.
    for (const char* key : {"a", "b", "c"}) expected.push_back(key == c.evicted ? "new" : key);
    EXPECT_EQ(ring.scan_prefix(""), expected) << c.name;
    EXPECT_EQ(ring.len(), 3u) << c.name;
  }
}

// The expected victims are worked out separately with a stable sort and compared with what a bulk
// evict removes.
TEST_F(CacheRingTest, EvictRemovesTheLowestScoresInStableOrder) {
  // Enough entries to take the merge path; many share a score.
  std::mt19937 random(7);
  // With 200 slots for 150 keys no put evicts, so the evict calls below account for every removal.
  Ring ring(200, EvictionStrategy::least_frequently_used(), manual_clock);
  std::vector<std::pair<int, std::string>> by_reads;
  for (int k = 0; k < 150; ++k) {
    const std::string key = fmt::format("k{}", k);
    ring.put(key, "", 1, 1);
    // Reads run from 0 to 4, so 150 keys share five scores. The put adds one access to every key
    // alike and leaves their order unchanged.
    const int reads = static_cast<int>(random() % 5);
    for (int r = 0; r < reads; ++r) ring.get(key);
    by_reads.emplace_back(reads, key);
  }
  // Stability keeps keys with equal reads in insertion order, which is also their slot order here.
  // The cut after 60 keys can fall inside a group of equals, so this order decides who stays.
  std::stable_sort(by_reads.begin(), by_reads.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });

  EXPECT_EQ(ring.evict(0), 0u);
  EXPECT_EQ(ring.evict(60), 60u);
  std::set<std::string> gone;
  for (int k = 0; k < 60; ++k) gone.insert(by_reads[k].second);
  // Every key is checked, so a wrong survivor is caught as well as a wrong victim.
  for (const auto& [reads, key] : by_reads)
    EXPECT_EQ(ring.contains(key), !gone.contains(key)) << key;
  EXPECT_EQ(ring.len(), 90u);

  // Asking for more than is held empties the ring and returns the number really removed, 150 - 60
  // = 90.
  EXPECT_EQ(ring.evict(1000), 90u);
  EXPECT_EQ(ring.len(), 0u);
  EXPECT_EQ(ring.scan_prefix(""), Keys{});
  // An emptied ring must still accept entries.
  ring.put("x", "", 1, 1);
  EXPECT_EQ(ring.snapshot().entries.size(), 1u);
}

// Just the two get calls move the counters: one miss for the absent key and one hit. Neither put
// nor contains counts.
TEST_F(CacheRingTest, CountersAndKeyChecks) {
  Ring ring(4, EvictionStrategy::hybrid(40, 30, 30), manual_clock);
  ring.put("_cache:a", "x", 1, 1);
  ring.put("_cache:b", "y", 1, 1);
  ring.put("other", "z", 1, 1);
  EXPECT_EQ(ring.get("_cache:missing"), std::nullopt);
  EXPECT_TRUE(ring.contains("_cache:a"));
  // contains wants the whole key; a prefix that matches two held keys is still not a key.
  EXPECT_FALSE(ring.contains("_cache:"));
  EXPECT_EQ(ring.get("_cache:b"), "y");
  EXPECT_EQ(ring.hits(), 1u);
  EXPECT_EQ(ring.misses(), 1u);
  EXPECT_EQ(ring.snapshot().entries[0].access_count, 1u);  // contains is no access
  EXPECT_EQ(ring.scan_prefix("_cache:"), (Keys{"_cache:a", "_cache:b"}));

  // clear drops the entries and also sets both counters back to zero.
  ring.clear();
  EXPECT_EQ(ring.len(), 0u);
  EXPECT_EQ(ring.hits(), 0u);
  EXPECT_EQ(ring.misses(), 0u);
  EXPECT_FALSE(ring.contains("_cache:a"));
  ring.put("c", "", 1, 1);
  EXPECT_EQ(ring.scan_prefix(""), Keys{"c"});
}

// Two keys with one hash cannot be held together: the later put takes over the slot of the
// earlier. Lookups must still compare the key itself, or asking for the first would return the
// second's value.
TEST_F(CacheRingTest, AKeyWithTheSameHashReplacesTheHeldOne) {
  const std::string a = colliding_key('A');
  const std::string b = colliding_key('B');
  // The rest of the test means nothing unless the two hashes agree, so it stops here if they do
  // not.
  ASSERT_EQ(Ring::hash_key(a), Ring::hash_key(b));
  Ring ring(4, EvictionStrategy::least_recently_used(), manual_clock);
  ring.put("x", "vx", 1, 1);
  ring.put(a, "va", 1, 1);
  ring.put(b, "vb", 1, 1);
  EXPECT_EQ(ring.len(), 2u);
  EXPECT_EQ(ring.scan_prefix(""), (Keys{"x", b}));
  EXPECT_FALSE(ring.contains(a));
  EXPECT_EQ(ring.get(a), std::nullopt);
  // Removing the displaced key must fail and leave the entry that now owns the hash in place, as
  // the next get shows.
  EXPECT_FALSE(ring.remove(a));
  EXPECT_EQ(ring.get(b), "vb");
  EXPECT_EQ(ring.snapshot().entries[1].access_count, 2u);  // a new entry, read once
  EXPECT_TRUE(ring.remove(b));
  EXPECT_EQ(ring.len(), 1u);
}

// With capacity 0 a put has no slot to fill or evict, so it must drop the entry quietly, and evict
// has nothing to count.
TEST_F(CacheRingTest, ARingWithoutSlotsKeepsNothing) {
  Ring ring(0, EvictionStrategy::least_recently_used(), manual_clock);
  ring.put("a", "v", 1, 1);
  EXPECT_EQ(ring.len(), 0u);
  EXPECT_EQ(ring.get("a"), std::nullopt);
  EXPECT_EQ(ring.evict(5), 0u);
}

// The hybrid weights follow the kind as one byte each here: 40 is 0x28 and 30 is 0x1e. Kind 4 does
// not exist and must be refused.
TEST(EvictionStrategyForm, EncodesAsItsKindThenHybridWeights) {
  struct Case {
    EvictionStrategy strategy;
    const char* hex;
  } cases[] = {
      {EvictionStrategy::least_recently_used(), "00"},
      {EvictionStrategy::least_frequently_used(), "01"},
      {EvictionStrategy::cost_based(), "02"},
      {EvictionStrategy::hybrid(40, 30, 30),
       "03"
       "28"
       "1e"
       "1e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(binary_codec::encode(c.strategy).value()), c.hex);
    EXPECT_EQ(binary_codec::decode<EvictionStrategy>(unhex(c.hex)).value(), c.strategy);
  }
  EXPECT_FALSE(binary_codec::decode<EvictionStrategy>(unhex("04")));
}

// A snapshot goes through its bytes and back into a ring. Keys, values, costs, sizes, capacity and
// strategy survive, while access counts start over.
TEST_F(CacheRingTest, RestoreRePutsEntriesWithFreshAccessCounts) {
  using StoreRing = CacheRing<TensorData>;
  TensorData record;
  record.set("text", TensorValue::of_scalar(ScalarValue::of_string("hello")));
  StoreRing ring(10, EvictionStrategy::hybrid(40, 30, 30), manual_clock);
  ring.put("_cache:a", record, 1.0, 100);
  ring.put("_cache:b", TensorData(), 2.5, 0);
  ring.get("_cache:a");
  ring.get("_cache:a");
  const CacheRingSnapshot<TensorData> saved = ring.snapshot();
  ASSERT_EQ(saved.entries.size(), 2u);
  EXPECT_EQ(saved.entries[0].access_count, 3u);

  // The record is the tuple of its entries, each a five-field tuple, then capacity and strategy.
  std::vector<std::tuple<std::string, TensorData, std::uint64_t, double, std::uint64_t>> entries;
  for (const auto& e : saved.entries)
    entries.emplace_back(e.key, e.value, e.access_count, e.cost, e.size);
  const auto bytes = binary_codec::encode(saved).value();
  // Encoding an equivalent plain tuple fixes the layout without spelling out bytes, so a reordered
  // or added field would show up here.
  EXPECT_EQ(
      bytes,
      binary_codec::encode(std::make_tuple(entries, std::uint64_t{10}, saved.strategy)).value());
  const auto decoded = binary_codec::decode<CacheRingSnapshot<TensorData>>(bytes).value();
  EXPECT_EQ(decoded, saved);

  StoreRing restored(decoded, manual_clock);
  EXPECT_EQ(restored.capacity(), 10u);
  EXPECT_EQ(restored.strategy(), EvictionStrategy::hybrid(40, 30, 30));
  auto again = restored.snapshot();
  // The saved count was 3, one put and two reads; after the restore it is 1, as for a new entry.
  EXPECT_EQ(again.entries[0], (CacheEntrySnapshot<TensorData>{"_cache:a", record, 1, 1.0, 100}));
  EXPECT_EQ(again.entries[1],
            (CacheEntrySnapshot<TensorData>{"_cache:b", TensorData(), 1, 2.5, 0}));
  EXPECT_EQ(restored.hits(), 0u);
}

// Three entries meet two slots. Their scores are 3, 1 and 2, so "b" gives way when "c" arrives and
// "c" lands in slot 1.
TEST_F(CacheRingTest, RestoreIntoFewerSlotsEvictsByTheStrategy) {
  CacheRingSnapshot<std::string> saved;
  saved.capacity = 2;
  saved.strategy = EvictionStrategy::cost_based();
  saved.entries = {{"a", "1", 5, 3.0, 1}, {"b", "2", 5, 1.0, 1}, {"c", "3", 5, 2.0, 1}};
  Ring ring(saved, manual_clock);
  EXPECT_EQ(ring.scan_prefix(""), (Keys{"a", "c"}));
}

// Eight threads draw from 200 keys for 64 slots, so puts keep evicting while other threads read
// and remove. Only facts that hold for any interleaving are checked.
TEST(CacheRing, ConcurrentPutsGetsAndRemovesKeepTheRingConsistent) {
  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  constexpr std::uint64_t kCapacity = 64;
  Ring ring(kCapacity, EvictionStrategy::hybrid(40, 30, 30));
  std::atomic<std::uint64_t> gets{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kOps; ++i) {
        const std::string key = fmt::format("_cache:{}", random() % 200);
        switch (random() % 4) {
          case 0:
          case 1:
            ring.put(key, "value of " + key, 1.0, 1);
            break;
          case 2:
            // The value is derived from the key, so a read that returned another entry's value
            // would be noticed.
            if (auto value = ring.get(key)) {
              EXPECT_EQ(*value, "value of " + key);
            }
            ++gets;
            break;
          default:
            ring.remove(key);
        }
        // This runs 8 times per thread, at i = 0, 500 and so on up to 3500, mixing bulk evictions
        // with the single operations.
        if (i % 500 == 0) ring.evict(3);
      }
    });
  }
  // All threads must have finished before the checks, which read the ring through several separate
  // calls.
  for (auto& thread : threads) thread.join();

  const Keys keys = ring.scan_prefix("");
  EXPECT_EQ(keys.size(), ring.len());
  EXPECT_LE(keys.size(), kCapacity);
  // A key held in two slots would make the set smaller than the list.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  for (const auto& key : keys) EXPECT_TRUE(ring.contains(key)) << key;
  // Each get must be counted exactly once, as a hit or as a miss, even under contention.
  EXPECT_EQ(ring.hits() + ring.misses(), gets.load());
}

}  // namespace
}  // namespace quorvel::tensor_store

/*
 * Checks the entity index from its hash function up to its behaviour under threads. Fixed hash
 * values and a pair of keys built to collide pin down the stored format and the chains. Further
 * tests follow ids through creation, removal, clearing, the capacity limit, encoding and
 * restoring, mostly by comparing whole snapshots. The last two run creators against each other and
 * against clears, and examine the lists after joining the threads.
 */
#include "tensor_store/slabs/entity_index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "binary_codec/binary_codec.hpp"

namespace quorvel::tensor_store {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Takes ints so that values above 127 can be listed directly; zero bytes are kept, as the string
// grows by push_back.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A first word equal to the first seed zeroes the state that the final mix multiplies by,
// so every 16-byte key beginning with these eight bytes hashes alike.
std::string colliding_key(char tail) {
  // Sixteen bytes take the branch that reads two words. The first word cancels s0 to 0, the
  // product is 0, and h is just the length 16, so the tail has no influence.
  return bytes_of({0xd3, 0x08, 0xa3, 0x85, 0x88, 0x6a, 0x3f, 0x24}) + std::string(8, tail);
}

// For calls that are expected to succeed; a test of a refusal calls try_get_or_create itself.
EntityId create(EntityIndex& index, std::string_view key) {
  return index.try_get_or_create(key).value();
}

// Expected values computed from the hash's definition by a separate implementation.
TEST(HashKey, GoldenValuesForEveryLengthBranch) {
  // The lengths sit on both sides of the branch limits: 0, 1 to 3, 4 and 7, 8 and 16, then 17 and
  // up. The 48-byte key runs two rounds, at offsets 0 and 16, before its tail.
  struct Case {
    std::string key;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xc15c636231f9c328},  // no bytes: the seeds alone
      {"a", 0x54494a0e72ff0634},
      {"ab", 0x806562b06f9d42f3},
      {"abc", 0x46984880e1507cc2},
      {"abcd", 0x83ea91c0514de098},
      {bytes_of({0, 1, 2, 3, 4, 5, 6}), 0x7e7ddd3f514b9987},
      {bytes_of({0, 1, 2, 3, 4, 5, 6, 7}), 0xcde3eaa6ea4cbd2e},
      {"emb:user", 0x70bfeb410ef303d4},
      {"0123456789abcdef", 0x0c818c9da794c260},
      {"0123456789abcdefg", 0x836b652f4c68a07f},   // one round, then the overlapping tail
      {std::string(32, 'y'), 0x1853514f038f790b},  // one round: 16 is not below 32 - 16
      {"emb:0123456789abcdefghijklmnopq", 0xc7d28932ec7386c2},
      {std::string(48, 'x'), 0xb7df15c290775225},
      {colliding_key('A'), 0x5eab88d32e1b0488},
      {colliding_key('B'), 0x5eab88d32e1b0488},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_key(c.key), c.hash) << testing::PrintToString(c.key);
  }
}

TEST(EntityIndex, IdsFollowCreationAndAreNeverReused) {
  EntityIndex index(0);
  EXPECT_EQ(create(index, "emb:a"), 0u);
  EXPECT_EQ(create(index, "emb:b"), 1u);
  // Asking again for a live key returns its id and leaves the count alone.
  EXPECT_EQ(create(index, "emb:a"), 0u);
  EXPECT_EQ(index.count(), 2u);

  EXPECT_EQ(index.remove("emb:a"), 0u);
  EXPECT_EQ(index.get("emb:a"), std::nullopt);
  EXPECT_EQ(index.count(), 1u);
  // A second removal and the removal of an unknown key both report nothing, and the count must not
  // drop twice.
  EXPECT_EQ(index.remove("emb:a"), std::nullopt);
  EXPECT_EQ(index.remove("emb:never"), std::nullopt);
  EXPECT_EQ(index.count(), 1u);

  // The new id is the length of the key list, which still holds the removed entry: two keys so
  // far, so id 2.
  EXPECT_EQ(create(index, "emb:a"), 2u);
  EXPECT_EQ(index.get("emb:a"), 2u);
  EXPECT_EQ(index.get("emb:b"), 1u);
  EXPECT_EQ(create(index, ""), 3u);  // the empty key is an ordinary key
  EXPECT_EQ(index.get(""), 3u);
  EXPECT_EQ(index.count(), 3u);
}

TEST(EntityIndex, KeysSharingAHashAreToldApartByTheirBytes) {
  const std::string a = colliding_key('A');
  const std::string b = colliding_key('B');
  EntityIndex index(0);
  EXPECT_EQ(create(index, a), 0u);
  // The chain of this hash exists already, but its only id belongs to other bytes.
  EXPECT_EQ(index.get(b), std::nullopt);
  EXPECT_EQ(create(index, b), 1u);
  // Here the head of the chain is b with id 1, so the removal has to follow the link to reach id
  // 0.
  EXPECT_EQ(index.remove(a), 0u);
  EXPECT_EQ(index.get(b), 1u);
  // The walk passes b, meets a's removed id 0 and stops, so a gets id 2 as the new head.
  EXPECT_EQ(create(index, a), 2u);
  // One hash, newest id first.
  const std::uint64_t h = hash_key(a);
  EXPECT_EQ(index.snapshot().key_hashes, (Pairs{{h, 2}, {h, 1}, {h, 0}}));
}

TEST(EntityIndex, CapacityCountsRemovedIdsAndChangesNothing) {
  EntityIndex index(2);
  create(index, "emb:a");
  create(index, "emb:b");
  // One id is live now, but two have been handed out, and the limit applies to the second number.
  index.remove("emb:a");
  const EntityIndexSnapshot before = index.snapshot();

  const auto refused = index.try_get_or_create("emb:c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EntityIndexError(2, 2));
  EXPECT_EQ(refused.error().message(), "entity index capacity exceeded: limit 2, current 2");
  // This key's hash still has a chain, so the refusal comes after the chain has been searched.
  EXPECT_FALSE(index.try_get_or_create("emb:a"));  // a removed key needs a new id too
  // Would show any stray key, pair or mark that the refused calls left behind.
  EXPECT_EQ(index.snapshot(), before);
  EXPECT_EQ(create(index, "emb:b"), 1u);  // a live key is still found at the limit
}

TEST(EntityIndex, CapacityStopsBeforeIdsLeaveThirtyTwoBits) {
  // check_capacity is static and takes plain numbers, so the boundary at 2^32 is tested without
  // creating that many keys.
  constexpr std::uint64_t k32 = EntityIndex::kMaxIds;
  struct Case {
    std::uint64_t max_entities, current;
    std::optional<EntityIndexError> error;
  } cases[] = {
      {2, 1, std::nullopt},
      {2, 2, EntityIndexError(2, 2)},
      {2, 5, EntityIndexError(2, 5)},  // a restored list longer than its limit
      {0, k32 - 1, std::nullopt},      // the last id that fits in 32 bits
      {0, k32, EntityIndexError(k32, k32)},
      {k32 + 10, k32, EntityIndexError(k32, k32)},
      {100'000'000, 99'999'999, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = EntityIndex::check_capacity(c.max_entities, c.current);
    SCOPED_TRACE(fmt::format("limit {}, current {}", c.max_entities, c.current));
    if (c.error) {
      // Must stop the test here, because the error is read only from a failed result.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(EntityIndex, ScanListsLiveKeysInCreationOrder) {
  EntityIndex index(0);
  // Created out of alphabetical order, so the expected lists show that the scan follows ids. The
  // removed "emb:m" leaves a gap at id 3.
  for (const char* key : {"emb:z", "emb:a", "other", "emb:m", "emb:"}) create(index, key);
  index.remove("emb:m");
  using Listed = std::vector<std::pair<std::string, EntityId>>;
  EXPECT_EQ(index.scan_prefix("emb:"), (Listed{{"emb:z", 0}, {"emb:a", 1}, {"emb:", 4}}));
  EXPECT_EQ(index.scan_prefix(""), (Listed{{"emb:z", 0}, {"emb:a", 1}, {"other", 2}, {"emb:", 4}}));
  EXPECT_EQ(index.scan_prefix("emb:a"), (Listed{{"emb:a", 1}}));
  // A prefix longer than the key "emb:a" does not match it.
  EXPECT_EQ(index.scan_prefix("emb:ab"), Listed{});
}

TEST(EntityIndex, ClearRestartsIdsAndKeepsTheLimit) {
  EntityIndex index(3);
  create(index, "emb:a");
  create(index, "emb:b");
  index.remove("emb:a");
  index.clear();
  EXPECT_EQ(index.count(), 0u);
  EXPECT_EQ(index.get("emb:b"), std::nullopt);
  EXPECT_EQ(index.scan_prefix(""), (std::vector<std::pair<std::string, EntityId>>{}));
  // Id 0 was marked as removed before the clear. Had the mark survived, this new key would count
  // as removed from the start.
  EXPECT_EQ(create(index, "emb:c"), 0u);
  EXPECT_EQ(create(index, "emb:a"), 1u);
  EXPECT_EQ(index.max_entities(), 3u);
  EXPECT_EQ(index.snapshot().removed, std::vector<std::uint64_t>{});
}

TEST(EntityIndex, SnapshotHoldsTheSortedHashListAndMarks) {
  EntityIndex index(100);
  // Seventy keys spread the ids over two mark words: id 3 is bit 3 of word 0, id 65 is bit 1 of
  // word 1.
  for (int i = 0; i < 70; ++i) create(index, fmt::format("emb:{}", i));
  index.remove("emb:3");
  index.remove("emb:65");
  // Receives id 70, which makes 71 keys in the list and 70 - 2 + 1 = 69 live ids.
  create(index, "emb:3");

  const EntityIndexSnapshot s = index.snapshot();
  ASSERT_EQ(s.keys.size(), 71u);
  EXPECT_EQ(s.keys[70], "emb:3");
  EXPECT_EQ(s.removed, (std::vector<std::uint64_t>{std::uint64_t{1} << 3, std::uint64_t{1} << 1}));
  EXPECT_EQ(s.count, 69u);
  EXPECT_EQ(s.max_entities, 100u);

  // Rebuilt from the key list alone, so an error in the chains cannot also appear in the expected
  // value.
  Pairs expected;
  for (std::uint32_t id = 0; id < s.keys.size(); ++id)
    expected.emplace_back(hash_key(s.keys[id]), id);
  // Ascending hash, and among equal hashes the newest id first.
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : x.second > y.second;
  });
  EXPECT_EQ(s.key_hashes, expected);
}

TEST(EntityIndex, SnapshotEncodesAsItsFiveFieldsInOrder) {
  EntityIndex index(7);
  create(index, "emb:a");
  create(index, "emb:b");
  index.remove("emb:a");
  const EntityIndexSnapshot s = index.snapshot();
  // The same five values without the snapshot type: equal bytes show that neither the field order
  // nor the struct itself adds anything to the encoding.
  const auto as_tuple = std::make_tuple(s.keys, s.key_hashes, s.removed, s.count, s.max_entities);
  const auto bytes = binary_codec::encode(s).value();
  EXPECT_EQ(bytes, binary_codec::encode(as_tuple).value());
  EXPECT_EQ(binary_codec::decode<EntityIndexSnapshot>(bytes).value(), s);
}

TEST(EntityIndex, RestoreReproducesIdsMarksCountAndLimit) {
  EntityIndex original(1000);
  for (int i = 0; i < 20; ++i) create(original, fmt::format("emb:{}", i));
  for (int i : {2, 5, 19}) original.remove(fmt::format("emb:{}", i));
  // Ids 0 to 19 are taken, so "emb:5" comes back as 20 and the two colliding keys get 21 and 22.
  create(original, "emb:5");
  create(original, colliding_key('A'));
  create(original, colliding_key('B'));
  const EntityIndexSnapshot saved = original.snapshot();

  EntityIndex restored = EntityIndex::restore(saved);
  EXPECT_EQ(restored.snapshot(), saved);
  EXPECT_EQ(restored.count(), original.count());
  EXPECT_EQ(restored.max_entities(), 1000u);
  // Includes the removed keys 2 and 19, for which both indexes must report nothing.
  for (int i = 0; i < 20; ++i) {
    const std::string key = fmt::format("emb:{}", i);
    EXPECT_EQ(restored.get(key), original.get(key)) << key;
  }
  EXPECT_EQ(restored.get(colliding_key('B')), 22u);
  // The next id follows from the restored key list of 23 entries. "emb:19" then gets a new id too,
  // since its removal mark was restored.
  EXPECT_EQ(create(restored, "emb:new"), 23u);
  EXPECT_EQ(create(restored, "emb:19"), 24u);
}

TEST(EntityIndex, RestoreTakesADamagedSnapshotWithoutChecking) {
  EntityIndexSnapshot damaged;
  damaged.keys = {"emb:a", "emb:b", "emb:c"};
  damaged.key_hashes = {
      {hash_key("emb:a"), 0},
      {hash_key("emb:b") ^ 1, 1},  // wrong hash: the key cannot be found
      {hash_key("emb:c"), 9},      // an id beyond the key list is passed over
  };
  damaged.count = 3;
  damaged.max_entities = 0;  // no limit of its own
  EntityIndex index = EntityIndex::restore(damaged);
  EXPECT_EQ(index.get("emb:a"), 0u);
  EXPECT_EQ(index.get("emb:b"), std::nullopt);
  EXPECT_EQ(index.get("emb:c"), std::nullopt);
  EXPECT_EQ(index.count(), 3u);  // taken as stored
  // The dropped pair left no chain for this hash, so the key is created anew with id 3 although
  // its text already stands at position 2.
  EXPECT_EQ(create(index, "emb:c"), 3u);
  EXPECT_EQ(index.get("emb:c"), 3u);
}

TEST(EntityIndex, ConcurrentCreatorsAgreeOnOneIdPerKey) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 2000;
  EntityIndex index(0);
  // Sized before the threads start; each thread writes only its own inner vector, so the results
  // need no lock.
  std::vector<std::vector<EntityId>> seen(kThreads, std::vector<EntityId>(kKeys));
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the keys from a different starting point, and readers and
      // removers of keys outside the shared set run alongside.
      for (int k = 0; k < kKeys; ++k) {
        // Thread 1 starts at key 251 and thread 7 at 1757; each still visits all 2000 keys once.
        const int key = (k + t * 251) % kKeys;
        seen[t][key] = create(index, fmt::format("emb:{}", key));
        const std::string own = fmt::format("emb:own:{}:{}", t, k);
        create(index, own);
        EXPECT_TRUE(index.get(own).has_value());
        EXPECT_TRUE(index.remove(own).has_value());
      }
    });
  }
  // The results may be read only once every writer has ended.
  for (auto& thread : threads) thread.join();

  std::set<EntityId> ids;
  for (int key = 0; key < kKeys; ++key) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][key], seen[0][key]);
    EXPECT_EQ(index.get(fmt::format("emb:{}", key)), seen[0][key]);
    ids.insert(seen[0][key]);
  }
  // Two keys sharing an id would make the set smaller than the number of keys.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(index.count(), static_cast<std::uint64_t>(kKeys));
  const EntityIndexSnapshot s = index.snapshot();
  // 2000 shared keys and 8 * 2000 own ones make 18000 ids. A shared key created twice in a race
  // would raise this number.
  EXPECT_EQ(s.keys.size(), static_cast<std::size_t>(kKeys + kThreads * kKeys));
  EXPECT_EQ(s.key_hashes.size(), s.keys.size());
  EXPECT_EQ(index.scan_prefix("emb:own:"), (std::vector<std::pair<std::string, EntityId>>{}));
}

TEST(EntityIndex, CountStaysInStepWithTheListsUnderConcurrentClears) {
  constexpr int kThreads = 4;
  EntityIndex index(0);
  std::atomic<int> running{kThreads};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const std::string key = fmt::format("emb:{}:{}", t, i % 50);
        create(index, key);
        // The result is not checked, because a clear may have emptied the index since the key was
        // created.
        index.remove(key);
        create(index, key);
      }
      // Tells the clearing loop in the main thread when the last worker has finished.
      --running;
    });
  }
  while (running > 0) index.clear();
  for (auto& thread : threads) thread.join();

  const EntityIndexSnapshot s = index.snapshot();
  // Counted from the marks, because a last clear may or may not land after the final creations, so
  // no fixed number can be expected.
  std::uint64_t live = 0;
  for (EntityId id = 0; id < s.keys.size(); ++id) {
    const bool removed = id / 64 < s.removed.size() && (s.removed[id / 64] >> (id % 64) & 1);
    live += removed ? 0 : 1;
  }
  EXPECT_EQ(s.count, live);
  EXPECT_EQ(index.scan_prefix("").size(), live);
}

}  // namespace
}  // namespace quorvel::tensor_store

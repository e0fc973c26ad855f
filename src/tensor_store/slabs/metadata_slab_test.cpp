#include "tensor_store/slabs/metadata_slab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::tensor_store {
namespace {

TensorData record_of(std::int64_t n) {
  TensorData record;
  record.set("n", TensorValue::of_scalar(ScalarValue::of_int(n)));
  return record;
}

// A record that names its own key, so a reader can tell a record filed under the wrong key.
TensorData record_for(const std::string& key, std::int64_t n) {
  TensorData record = record_of(n);
  record.set("key", TensorValue::of_pointer(key));
  return record;
}

std::int64_t n_of(const TensorData& record) { return *record.get("n")->as_scalar()->as_int(); }

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, TensorData>>& entries) {
  std::vector<std::string> keys;
  for (const auto& [key, record] : entries) keys.push_back(key);
  return keys;
}

MetadataSlab slab_with(const std::vector<std::string>& keys) {
  MetadataSlabSnapshot entries;
  for (std::size_t k = 0; k < keys.size(); ++k)
    entries.emplace(keys[k], record_of(static_cast<std::int64_t>(k)));
  return MetadataSlab::restore(std::move(entries));
}

TEST(NextPrefix, BoundsOfPrefixes) {
  struct Case {
    std::string prefix;
    std::optional<std::string> bound;
  } cases[] = {
      {"", std::nullopt},
      {"a", "b"},
      {"ab:", "ab;"},
      {"a\x7f", "a\x80"},        // not UTF-8, compared as bytes
      {"\xc3\xbf", "\xc3\xc0"},  // a continuation byte 0xBF becomes 0xC0
      {"a\xfe", "a\xff"},
      {"a\xff", "b"},
      {"a\xff\xff", "b"},
      {"\xff", std::nullopt},
      {"\xff\xff", std::nullopt},
      {"\xff"
       "a",
       "\xff"
       "b"},
      {std::string("\0", 1), std::string("\x01", 1)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_prefix(c.prefix), c.bound) << testing::PrintToString(c.prefix);
}

TEST(MetadataSlab, ShardIsLowNibbleOfFirstByte) {
  struct Case {
    std::string key;
    std::size_t shard;
  } cases[] = {
      {"", 0},     {"_meta:table:t", 15}, {"node:1", 14}, {"edge:1", 5}, {"emb:x", 5},
      {"\x10", 0}, {"\xff", 15},          {"0", 0},       {"a", 1},      {"q", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(MetadataSlab::shard_of(c.key), c.shard) << c.key;
}

TEST(MetadataSlab, SetGetRemoveAndCount) {
  MetadataSlab slab;
  EXPECT_EQ(slab.len(), 0u);
  EXPECT_FALSE(slab.get("a").has_value());

  slab.set("a", record_of(1));
  slab.set("", record_of(2));
  EXPECT_EQ(slab.len(), 2u);
  slab.set("a", record_of(3));  // replaces; the count stays
  EXPECT_EQ(slab.len(), 2u);
  EXPECT_EQ(n_of(*slab.get("a")), 3);
  EXPECT_EQ(n_of(*slab.get("")), 2);

  // Reads are copies: changing one leaves the stored record alone.
  TensorData copy = *slab.get("a");
  copy.set("n", TensorValue::of_pointer("x"));
  EXPECT_EQ(n_of(*slab.get("a")), 3);

  EXPECT_TRUE(slab.contains(""));
  EXPECT_FALSE(slab.contains("absent"));
  EXPECT_FALSE(slab.remove("absent").has_value());
  EXPECT_EQ(slab.len(), 2u);
  std::optional<TensorData> removed = slab.remove("");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(n_of(*removed), 2);
  EXPECT_FALSE(slab.get("").has_value());
  EXPECT_EQ(slab.len(), 1u);
}

TEST(MetadataSlab, PrefixScans) {
  // Shard 1 holds every key beginning with 'a' or 'q'; shard 15 those beginning with '_' or 0xFF.
  MetadataSlab slab =
      slab_with({"a", "ab", "ab:1", "abc", "ac", "b", "aa", "a\x7f", "a\x7fz", "a\x80", "a\xc2\x80",
                 "q", "a\xff", "a\xff\x01", "_x", "\xff", "\xff\xff", "", "o"});
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  } cases[] = {
      {"ab", {"ab", "ab:1", "abc"}},
      {"a\x7f", {"a\x7f", "a\x7fz"}},
      {"a\xff", {"a\xff", "a\xff\x01"}},
      {"\xff", {"\xff", "\xff\xff"}},
      {"abc", {"abc"}},
      {"abcd", {}},
      {"z", {}},
      {"q", {"q"}},
      {"_", {"_x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_of(slab.scan(c.prefix)), c.keys) << testing::PrintToString(c.prefix);
    EXPECT_EQ(slab.scan_keys(c.prefix), c.keys) << testing::PrintToString(c.prefix);
  }
  // Records come with their keys.
  auto ab = slab.scan("ab:");
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0].second, *slab.get("ab:1"));

  // `read_prefixes` visits what the scans of its prefixes give, prefix by prefix in the order
  // asked (shards apart or shared, a prefix twice), without the empty prefix.
  const std::vector<std::vector<std::string_view>> together = {
      {"ab", "_", "\xff"}, {"\xff", "ab"}, {"q", "a\x7f"}, {"z", "", "q", "q"}, {}};
  for (const auto& prefixes : together) {
    std::vector<std::pair<std::string, TensorData>> expected;
    for (std::string_view prefix : prefixes) {
      if (prefix.empty()) continue;
      for (auto& entry : slab.scan(prefix)) expected.push_back(std::move(entry));
    }
    std::vector<std::pair<std::string, TensorData>> visited;
    slab.read_prefixes(prefixes, [&](std::string_view key, const TensorData& record) {
      visited.emplace_back(std::string(key), record);
    });
    EXPECT_EQ(visited, expected) << testing::PrintToString(prefixes);
  }
}

TEST(MetadataSlab, FirstKeyFrom) {
  MetadataSlab slab = slab_with({"_idx:t:a", "_idx:t:a:i:1", "_idx:t:b", "_idx:u", "_meta:x", "a"});
  struct Case {
    std::string prefix, from;
    std::optional<std::string> key;
  } cases[] = {
      {"_idx:t:", "", "_idx:t:a"},  // `from` below the prefix starts at the prefix
      {"_idx:t:", "_idx:t:a\x01", "_idx:t:a:i:1"},
      {"_idx:t:", "_idx:t:a;", "_idx:t:b"},
      {"_idx:t:", "_idx:t:b\x01", std::nullopt},  // "_idx:u" is past the prefix
      {"_idx:", "_idx:t:c", "_idx:u"},
      {"_btree:", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(slab.first_key_from(c.prefix, c.from), c.key) << c.from;
}

TEST(MetadataSlab, EmptyPrefixScansEveryShardInByteOrder) {
  MetadataSlab slab =
      slab_with({"b", "_a", "Z", "a", "0", "", "\xc3\xa9", "node:1", "edge:1", "\x01"});
  const std::vector<std::string> want = {"",  "\x01", "0",      "Z",      "_a",
                                         "a", "b",    "edge:1", "node:1", "\xc3\xa9"};
  EXPECT_EQ(keys_of(slab.scan("")), want);
  EXPECT_EQ(keys_of(slab.scan_all_ordered()), want);
  EXPECT_EQ(slab.scan_keys(""), want);
}

TEST(MetadataSlab, ClearSnapshotRestore) {
  MetadataSlab slab = slab_with({"a", "node:1", "_meta:table:t", ""});
  EXPECT_EQ(slab.len(), 4u);

  MetadataSlabSnapshot snapshot = slab.snapshot();
  EXPECT_EQ(snapshot.size(), 4u);
  EXPECT_EQ(snapshot.begin()->first, "");
  MetadataSlab restored = MetadataSlab::restore(slab.snapshot());
  EXPECT_EQ(restored.len(), 4u);
  EXPECT_EQ(restored.scan_all_ordered(), slab.scan_all_ordered());
  EXPECT_EQ(keys_of(restored.scan("node:")),
            std::vector<std::string>{"node:1"});  // filed in its shard

  slab.clear();
  EXPECT_EQ(slab.len(), 0u);
  EXPECT_FALSE(slab.get("a").has_value());
  EXPECT_TRUE(slab.scan_all_ordered().empty());
  EXPECT_EQ(restored.len(), 4u);  // shares nothing with the cleared slab

  MetadataSlab empty = MetadataSlab::restore({});
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.snapshot().empty());
}

// Splitting moves exactly the keys outside the held-back prefixes, whatever mix of them a
// shard holds, and leaves both slabs whole: counts, order, point lookups and later writes.
TEST(MetadataSlab, SplitOffMovesTheKeysOutsideThePrefixes) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"emb:", "_cache:"},
      {""},
      {"node:"},
      {"e"},
      {"edge:aaaaaaaaaaaaaa1", "x"},
      {"emb:", "emb:1", "zz"},
  };
  std::mt19937_64 rng(41);
  for (const auto& held_back : cases) {
    SCOPED_TRACE(::testing::PrintToString(held_back));
    static const char* const kFamilies[] = {
        "node:", "edge:aaaaaaaaaaaaaa", "emb:", "e", "_cache:", "_meta:", "x", ""};
    std::map<std::string, std::int64_t> model;
    MetadataSlabSnapshot entries;
    // Half loaded in bulk, half set one by one, so that arenas hold places in both orders.
    std::vector<std::pair<std::string, std::int64_t>> later;
    for (int n = 0; n < 6000; ++n) {
      std::string key = kFamilies[rng() % std::size(kFamilies)] + std::to_string(rng() % 3000);
      if (model.emplace(key, n).second) {
        if (n % 2 == 0) {
          entries.emplace(key, record_of(n));
        } else {
          later.emplace_back(key, n);
        }
      }
    }
    MetadataSlab slab(std::move(entries));
    for (const auto& [key, n] : later) slab.set(key, record_of(n));
    ASSERT_EQ(slab.remove("x1").has_value(), model.erase("x1") == 1);

    std::unique_ptr<MetadataSlab> moved = slab.split_off(held_back);
    auto is_held = [&](const std::string& key) {
      return std::any_of(held_back.begin(), held_back.end(),
                         [&](std::string_view prefix) { return key.starts_with(prefix); });
    };
    std::vector<std::string> want_kept;
    std::vector<std::string> want_moved;
    for (const auto& [key, n] : model) (is_held(key) ? want_kept : want_moved).push_back(key);
    EXPECT_EQ(slab.scan_keys(""), want_kept);
    EXPECT_EQ(moved->scan_keys(""), want_moved);
    EXPECT_EQ(slab.len(), want_kept.size());
    EXPECT_EQ(moved->len(), want_moved.size());
    for (const auto& [key, n] : model) {
      MetadataSlab& owner = is_held(key) ? slab : *moved;
      MetadataSlab& other = is_held(key) ? *moved : slab;
      auto got = owner.get(key);
      ASSERT_TRUE(got.has_value()) << key;
      ASSERT_EQ(n_of(*got), n) << key;
      ASSERT_FALSE(other.contains(key)) << key;
    }
    for (const char* prefix : {"edge:", "emb:", "_", "node:1"}) {
      std::vector<std::string> want;
      for (const std::string& key : want_moved) {
        if (key.starts_with(prefix)) want.push_back(key);
      }
      EXPECT_EQ(keys_of(moved->scan(prefix)), want) << prefix;
    }
    // Both go on taking writes: every key is set anew in the other slab and then removed.
    for (const auto& [key, n] : model) {
      MetadataSlab& owner = is_held(key) ? slab : *moved;
      MetadataSlab& other = is_held(key) ? *moved : slab;
      other.set(key, record_of(-n));
      auto removed = owner.remove(key);
      ASSERT_TRUE(removed.has_value()) << key;
      ASSERT_EQ(n_of(*removed), n) << key;
    }
    EXPECT_EQ(slab.len() + moved->len(), model.size());
    EXPECT_EQ(slab.scan_keys(""), want_moved);
    EXPECT_EQ(moved->scan_keys(""), want_kept);
  }
}

// A long random run of writes and reads over enough keys of a few families (many sharing a
// long prefix, as the graph's keys do) that each shard's tree grows several levels deep and
// splits and merges its nodes, checked against an ordered map of the same entries.
TEST(MetadataSlab, MatchesAnOrderedMapOverManyKeys) {
  std::mt19937_64 rng(17);
  auto key_of = [&] {
    static const char* const kFamilies[] = {"node:", "edge:", "n", "_meta:", ""};
    std::string key = kFamilies[rng() % std::size(kFamilies)];
    key += std::to_string(rng() % 30000);
    if (rng() % 3 == 0) key += rng() % 2 ? ":out" : ":in";
    return key;
  };
  MetadataSlab slab;
  std::map<std::string, std::int64_t> model;
  for (int step = 0; step < 200000; ++step) {
    const std::string key = key_of();
    const auto n = static_cast<std::int64_t>(step);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        slab.set(key, record_of(n));
        model[key] = n;
        break;
      case 3:
        slab.update(key, [&](TensorData& record) {
          record.set("n", TensorValue::of_scalar(ScalarValue::of_int(n)));
        });
        model[key] = n;
        break;
      case 4:
      case 5: {
        auto removed = slab.remove(key);
        ASSERT_EQ(removed.has_value(), model.erase(key) == 1) << key;
        break;
      }
      case 6: {
        auto found = model.find(key);
        auto got = slab.get(key);
        ASSERT_EQ(got.has_value(), found != model.end()) << key;
        if (got) {
          ASSERT_EQ(n_of(*got), found->second) << key;
        }
        EXPECT_EQ(slab.contains(key), found != model.end()) << key;
        break;
      }
      default: {
        const std::string prefix = key.substr(0, 1 + rng() % key.size());
        auto from = model.lower_bound(std::max(prefix, key));
        std::optional<std::string> want;
        if (from != model.end() && from->first.starts_with(prefix)) want = from->first;
        ASSERT_EQ(slab.first_key_from(prefix, key), want) << prefix << " " << key;
        break;
      }
    }
    ASSERT_EQ(slab.len(), model.size());
  }
  std::vector<std::string> keys;
  for (const auto& [key, n] : model) keys.push_back(key);
  EXPECT_EQ(keys_of(slab.scan_all_ordered()), keys);
  EXPECT_EQ(slab.scan_keys(""), keys);
  for (const char* prefix : {"node:", "node:1", "edge:29", "n", "_meta:"}) {
    std::vector<std::string> want;
    for (const std::string& key : keys) {
      if (key.starts_with(prefix)) want.push_back(key);
    }
    EXPECT_EQ(slab.scan_keys(prefix), want) << prefix;
    EXPECT_EQ(keys_of(slab.scan(prefix)), want) << prefix;
  }
  const MetadataSlabSnapshot snapshot = slab.snapshot();
  ASSERT_EQ(snapshot.size(), model.size());
  auto at = model.begin();
  for (const auto& [key, record] : snapshot) {
    ASSERT_EQ(key, at->first);
    ASSERT_EQ(n_of(record), at->second) << key;
    ++at;
  }
  EXPECT_EQ(MetadataSlab::restore(snapshot).scan_all_ordered(), slab.scan_all_ordered());
}

// Keys built to meet at the boundaries of the slab's structures: raw 0x00, 0x7F, 0x80 and 0xFF
// bytes, keys that are prefixes of one another, and many keys of 14 to 17 bytes that agree on
// their first 15 bytes, in few shards. The slab grows and shrinks in turn, so that the shards'
// storage is reused, repacked and emptied, and each phase ends with every ordered read checked
// against an ordered map.
TEST(MetadataSlab, MatchesAnOrderedMapThroughGrowthAndShrinking) {
  std::mt19937_64 rng(29);
  const std::string kStems[] = {"",
                                std::string("\0", 1),
                                std::string("\0\0", 2),
                                "\xff",
                                "\xff\xff",
                                "aaaaaaaaaaaaaa",   // 14 bytes
                                "aaaaaaaaaaaaaaa",  // 15
                                "node:12345678:o",
                                "node:"};
  const char kTail[] = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
  auto key_of = [&] {
    const std::string& stem = kStems[rng() % std::size(kStems)];
    std::string key = stem;
    if (stem == "node:") key += std::to_string(rng() % 5000);
    for (std::uint64_t n = rng() % 4; n > 0; --n) key += kTail[rng() % std::size(kTail)];
    return key;
  };
  MetadataSlab slab;
  std::map<std::string, std::int64_t> model;
  auto check_ordered = [&](const char* phase) {
    std::vector<std::string> keys;
    for (const auto& [key, n] : model) keys.push_back(key);
    ASSERT_EQ(slab.len(), model.size()) << phase;
    const auto all = slab.scan_all_ordered();
    ASSERT_EQ(keys_of(all), keys) << phase;
    for (const auto& [key, record] : all) ASSERT_EQ(n_of(record), model.at(key)) << phase;
    EXPECT_EQ(slab.scan_keys(""), keys) << phase;
    for (const std::string& stem : kStems) {
      if (stem.empty()) continue;
      std::vector<std::string> want;
      for (const std::string& key : keys) {
        if (key.starts_with(stem)) want.push_back(key);
      }
      EXPECT_EQ(slab.scan_keys(stem), want) << phase << " " << testing::PrintToString(stem);
      EXPECT_EQ(keys_of(slab.scan(stem)), want) << phase << " " << testing::PrintToString(stem);
    }
    const MetadataSlabSnapshot snapshot = slab.snapshot();
    ASSERT_EQ(snapshot.size(), model.size()) << phase;
    auto at = model.begin();
    for (const auto& [key, record] : snapshot) {
      ASSERT_EQ(key, at->first) << phase;
      ASSERT_EQ(n_of(record), at->second) << phase;
      ++at;
    }
  };

  for (int round = 0; round < 3; ++round) {
    // Grow with writes three times in four, then shrink with removals three times in four.
    for (bool growing : {true, false}) {
      for (int step = 0; step < 40000; ++step) {
        const std::string key = key_of();
        const auto n = static_cast<std::int64_t>(round * 100000 + step);
        const bool write = rng() % 4 != 0;
        switch (rng() % 5) {
          case 0:
          case 1:
            if (write == growing) {
              slab.set(key, record_of(n));
              model[key] = n;
            } else {
              auto removed = slab.remove(key);
              auto found = model.find(key);
              ASSERT_EQ(removed.has_value(), found != model.end()) << testing::PrintToString(key);
              if (removed) {
                ASSERT_EQ(n_of(*removed), found->second);
                model.erase(found);
              }
            }
            break;
          case 2:
            if (write == growing) {
              slab.update(key, [&](TensorData& record) {
                record.set("n", TensorValue::of_scalar(ScalarValue::of_int(n)));
              });
              model[key] = n;
            } else {
              auto found = model.find(key);
              std::optional<std::int64_t> read;
              EXPECT_EQ(slab.read(key, [&](const TensorData& record) { read = n_of(record); }),
                        found != model.end());
              if (found != model.end()) {
                EXPECT_EQ(read, found->second);
              }
            }
            break;
          case 3: {
            auto found = model.find(key);
            auto got = slab.get(key);
            ASSERT_EQ(got.has_value(), found != model.end()) << testing::PrintToString(key);
            if (got) {
              ASSERT_EQ(n_of(*got), found->second);
            }
            EXPECT_EQ(slab.contains(key), found != model.end());
            break;
          }
          default: {
            const std::string prefix = key.substr(0, rng() % (key.size() + 1));
            if (prefix.empty()) break;
            const std::string from = key_of();
            auto next = model.lower_bound(std::max(prefix, from));
            std::optional<std::string> want;
            if (next != model.end() && next->first.starts_with(prefix)) want = next->first;
            ASSERT_EQ(slab.first_key_from(prefix, from), want)
                << testing::PrintToString(prefix) << " " << testing::PrintToString(from);
          }
        }
      }
      check_ordered(growing ? "grown" : "shrunk");
    }
    // Empty every shard through removals alone, then refill from the start.
    for (const auto& [key, n] : std::map(model)) {
      ASSERT_TRUE(slab.remove(key).has_value()) << testing::PrintToString(key);
      model.erase(key);
    }
    check_ordered("emptied");
  }
  for (int k = 0; k < 1000; ++k) {
    const std::string key = key_of();
    slab.set(key, record_of(k));
    model[key] = k;
  }
  check_ordered("refilled");
  slab.clear();
  model.clear();
  check_ordered("cleared");
  slab.set(std::string("\0", 1), record_of(1));
  model[std::string("\0", 1)] = 1;
  check_ordered("set after clear");
}

// Writers own disjoint key sets so that each can check every read against its own model,
// while the key sets share shards: four writers in shard 15 ("_"), the others alone in theirs.
// A reader scans the shared shard and the whole slab meanwhile.
TEST(MetadataSlabConcurrency, MatchesPerThreadModels) {
  const std::vector<std::string> prefixes = {
      "_t0:", "_t1:", "_t2:", "_t3:", "a4:", "b5:", "c6:", "d7:"};
  constexpr int kOps = 20000;
  constexpr int kKeysPerThread = 48;
  std::vector<std::map<std::string, std::int64_t>> models(prefixes.size());
  MetadataSlab slab;
  std::atomic<int> failures{0};

  auto writer = [&](std::size_t t) {
    std::mt19937 rng(static_cast<unsigned>(t) + 1);
    auto& model = models[t];
    for (int op = 0; op < kOps; ++op) {
      const std::string key = prefixes[t] + std::to_string(rng() % kKeysPerThread);
      switch (rng() % 4) {
        case 0: {
          slab.set(key, record_for(key, op));
          model[key] = op;
          break;
        }
        case 1: {
          std::optional<TensorData> removed = slab.remove(key);
          auto it = model.find(key);
          if (removed.has_value() != (it != model.end()) ||
              (removed && n_of(*removed) != it->second))
            ++failures;
          if (it != model.end()) model.erase(it);
          break;
        }
        case 2: {
          std::optional<TensorData> got = slab.get(key);
          auto it = model.find(key);
          if (got.has_value() != (it != model.end()) || (got && n_of(*got) != it->second))
            ++failures;
          break;
        }
        default: {
          auto entries = slab.scan(prefixes[t]);
          bool same = entries.size() == model.size();
          auto it = model.begin();
          for (std::size_t k = 0; same && k < entries.size(); ++k, ++it) {
            same = entries[k].first == it->first && n_of(entries[k].second) == it->second;
          }
          if (!same) ++failures;
        }
      }
    }
  };

  auto reader = [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& entries : {slab.scan("_t"), slab.scan_all_ordered()}) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
          const auto& [key, record] = entries[k];
          if (k > 0 && !(entries[k - 1].first < key)) ++failures;
          if (*record.get("key")->as_pointer() != key) ++failures;
        }
      }
      for (const auto& [key, record] : slab.scan("_t")) {
        if (key.rfind("_t", 0) != 0) ++failures;
      }
    }
  };

  std::jthread scan_thread(reader);
  std::vector<std::jthread> writers;
  for (std::size_t t = 0; t < prefixes.size(); ++t) writers.emplace_back(writer, t);
  for (auto& w : writers) w.join();
  scan_thread.request_stop();
  scan_thread.join();

  EXPECT_EQ(failures.load(), 0);
  std::map<std::string, std::int64_t> all;
  for (const auto& model : models) all.insert(model.begin(), model.end());
  auto entries = slab.scan_all_ordered();
  ASSERT_EQ(entries.size(), all.size());
  auto it = all.begin();
  for (const auto& [key, record] : entries) {
    EXPECT_EQ(key, it->first);
    EXPECT_EQ(n_of(record), it->second);
    ++it;
  }
  EXPECT_EQ(slab.len(), all.size());
}

// A writer counts up under one key in shard 5 and then under one in shard 14, so that at every
// instant the first is the second or one past it. Readers of both keys through `read_prefixes`,
// the second named first, must find them so; two reads one after the other would fall behind.
TEST(MetadataSlabConcurrency, ReadPrefixesSeesOneInstant) {
  MetadataSlab slab;
  slab.set("e:count", record_of(0));
  slab.set("n:count", record_of(0));
  ASSERT_NE(MetadataSlab::shard_of("e:"), MetadataSlab::shard_of("n:"));
  constexpr int kReads = 2000;
  std::atomic<int> reading{2};
  std::jthread writer([&] {
    for (std::int64_t n = 1; reading > 0; ++n) {
      slab.set("e:count", record_of(n));
      slab.set("n:count", record_of(n));
    }
  });
  std::atomic<int> apart{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      const std::vector<std::string_view> prefixes = {"n:", "e:"};
      for (int i = 0; i < kReads; ++i) {
        std::int64_t n = -1, e = -1;
        slab.read_prefixes(prefixes, [&](std::string_view key, const TensorData& record) {
          (key.starts_with("n:") ? n : e) = n_of(record);
        });
        if (e != n && e != n + 1) ++apart;
      }
      --reading;
    });
  }
  for (auto& reader : readers) reader.join();
  writer.join();
  EXPECT_EQ(apart, 0);
}

// The count must match the entries once writers stop, even when clears ran among them. The
// writers keep going after the last clear, so a drift it left behind is not wiped out.
TEST(MetadataSlabConcurrency, CountSurvivesConcurrentClear) {
  MetadataSlab slab;
  std::atomic<bool> clearing_done{false};
  auto writer = [&](unsigned t) {
    std::mt19937 rng(t + 100);
    // Shards 0 and 1, the first ones a clear passes: sets landing there after a clear has
    // passed are the ones it must not lose count of.
    const std::string first = std::string(1, "0p@Pa1"[t % 6]);
    int after_clearing = 2000;
    for (int op = 0; !clearing_done.load() || after_clearing-- > 0; ++op) {
      const std::string key = first + std::to_string(rng() % 32);
      if (rng() % 2) {
        slab.set(key, record_of(op));
      } else {
        slab.remove(key);
      }
    }
  };
  std::vector<std::jthread> writers;
  for (unsigned t = 0; t < 6; ++t) writers.emplace_back(writer, t);
  for (int k = 0; k < 3000; ++k) slab.clear();
  clearing_done = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(slab.len(), slab.scan_all_ordered().size());
}

}  // namespace
}  // namespace quorvel::tensor_store

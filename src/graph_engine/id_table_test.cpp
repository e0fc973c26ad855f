// The table of ids against a plain ordered map, over ids packed from 0 and ids far apart, so
// values move from the hash map into the vector as it grows past them.

#include "graph_engine/id_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace quorvel::graph_engine::internal {
namespace {

TEST(IdTable, AnswersAsAnOrderedMap) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 100; ++round) {
    IdTable<int> table;
    std::map<std::uint64_t, int> plain;
    // Mostly packed ids, some a little past the packed ones, some anywhere.
    auto any_id = [&]() -> std::uint64_t {
      switch (rng() % 8) {
        case 0:
          return std::numeric_limits<std::uint64_t>::max() - rng() % 3;
        case 1:
          return rng();
        case 2:
          return 1024 + rng() % (8 * plain.size() + 64);
        default:
          return rng() % (1 + plain.size() * 2);
      }
    };
    for (int step = 0; step < 2000; ++step) {
      const std::uint64_t id = any_id();
      const int value = static_cast<int>(rng() % 100);
      switch (rng() % 6) {
        case 0:
        case 1: {
          auto [at, added] = table.emplace(id, value);
          auto [expected, expected_added] = plain.emplace(id, value);
          ASSERT_EQ(added, expected_added);
          ASSERT_EQ(*at, expected->second);
          break;
        }
        case 2:
          table.insert_or_assign(id, value);
          plain.insert_or_assign(id, value);
          break;
        case 3:
          table[id] += value;
          plain[id] += value;
          break;
        case 4:
          table.erase(id);
          plain.erase(id);
          break;
        default:
          if (rng() % 40 == 0) {
            table.clear();
            plain.clear();
          }
          break;
      }
      ASSERT_EQ(table.size(), plain.size()) << "round " << round << " step " << step;
      const std::uint64_t probe = rng() % 2 ? id : any_id();
      const int* found = std::as_const(table).find(probe);
      auto expected = plain.find(probe);
      ASSERT_EQ(found != nullptr, expected != plain.end()) << probe;
      if (found != nullptr) {
        ASSERT_EQ(*found, expected->second) << probe;
      }
    }
    std::map<std::uint64_t, int> visited;
    table.for_each([&](std::uint64_t id, int value) {
      EXPECT_TRUE(visited.emplace(id, value).second) << "visited twice: " << id;
    });
    EXPECT_EQ(visited, plain) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvel::graph_engine::internal

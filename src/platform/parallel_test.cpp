#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

namespace quorvel::platform::parallel {
namespace {

// Values whose float sum depends on the order of addition.
double value_at(std::size_t i) { return std::ldexp(1.0 + double(i % 97) / 97.0, int(i % 61) - 30); }

TEST(Parallel, MapReduceEqualsSequentialFoldBitForBit) {
  constexpr std::size_t n = 200'000;
  double sequential = 0.0;
  for (std::size_t i = 0; i < n; ++i) sequential += value_at(i);

  auto add = [](double a, double b) { return a + b; };
  for (int run = 0; run < 3; ++run) {
    double parallel_sum = map_reduce(n, 0.0, value_at, add, 64);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parallel_sum), std::bit_cast<std::uint64_t>(sequential));
  }
}

TEST(Parallel, ChunkedReductionIsReproducible) {
  constexpr std::size_t n = 100'003;
  auto chunk_sum = [](std::size_t b, std::size_t e) {
    double s = 0.0;
    for (std::size_t i = b; i < e; ++i) s += value_at(i);
    return s;
  };
  auto add = [](double a, double b) { return a + b; };
  double expected = 0.0;
  for (std::size_t b = 0; b < n; b += 1000) expected += chunk_sum(b, std::min(n, b + 1000));
  for (int run = 0; run < 3; ++run) {
    double got = chunked_map_reduce(n, 1000, 0.0, chunk_sum, add);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected));
  }
}

TEST(Parallel, MapKeepsIndexOrderAndForEachVisitsAll) {
  auto squares = map_indexed(10'000, [](std::size_t i) { return i * i; });
  ASSERT_EQ(squares.size(), 10'000u);
  for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);

  std::vector<std::atomic<int>> seen(5000);
  for_each_index(seen.size(), [&](std::size_t i) { seen[i].fetch_add(1); });
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);

  EXPECT_TRUE(map_indexed(0, [](std::size_t i) { return i; }).empty());
  EXPECT_GE(concurrency(), 1u);
}

}  // namespace
}  // namespace quorvel::platform::parallel

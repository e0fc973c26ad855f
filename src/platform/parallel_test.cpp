#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define QUORVEL_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_THREAD_CHECKER 1
#endif
#endif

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

#ifdef QUORVEL_THREAD_CHECKER
// A plain integer written by a std::thread and read by work on a pool thread, with nothing
// ordering the two: a data race. Exits the process.
//
// The checker reports a race only while it can still recall the stack of the earlier access,
// and a busy thread makes it forget other threads' oldest history. So the write comes first
// (the relaxed flag orders nothing), and every thread waits by sleeping, not by spinning, until
// the read is made.
//
// It also keeps only four accesses per 8 bytes of memory, and past four overwrites one of them.
// The flags are read all along by every thread, so the planted integer fills 8 aligned bytes
// alone: beside the flags, its write could be overwritten before the pool reads it, and the race
// would go unreported.
[[noreturn]] void race_a_thread_with_pool_work() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto nap = [&] {
    if (std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    }
    return false;
  };
  std::int64_t planted = 0;
  std::atomic<bool> written{false};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    planted = 1;
    written.store(true, std::memory_order_relaxed);
    while (!done.load(std::memory_order_relaxed) && nap()) {
    }
  });
  while (!written.load(std::memory_order_relaxed) && nap()) {
  }

  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> read_by_pool{false};
  std::atomic<std::int64_t> sink{0};
  // The caller holds on to its first piece of the work until a pool thread has taken another,
  // so that the read is made by the pool.
  for_each_index(64, [&](std::size_t) {
    if (std::this_thread::get_id() != caller) {
      sink.fetch_add(planted, std::memory_order_relaxed);
      read_by_pool.store(true, std::memory_order_relaxed);
    }
    while (!read_by_pool.load(std::memory_order_relaxed) && nap()) {
    }
  });
  done.store(true, std::memory_order_relaxed);
  writer.join();
  if (!read_by_pool.load()) std::fputs("no pool thread took any of the work\n", stderr);
  std::exit(0);
}

// The thread checker's canary: a checker that does not report the planted race is blind to
// races in the code the pool runs. The race is run in a child process, whose report (and the
// exit status the checker gives a process that had one) is the expected end.
TEST(ParallelRacing, ThreadCheckerReportsAThreadRacingPoolWork) {
  if (concurrency() < 2) GTEST_SKIP() << "the pool has no thread besides the caller";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      race_a_thread_with_pool_work(),
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "WARNING: ThreadSanitizer: data race");
}
#endif

}  // namespace
}  // namespace quorvel::platform::parallel

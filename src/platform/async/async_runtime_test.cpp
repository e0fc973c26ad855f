#include "platform/async/async_runtime.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel::platform {
namespace {

asio::awaitable<int> answer_after_timer(int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<bool> report_in_runtime() { co_return AsyncRuntime::in_runtime(); }

asio::awaitable<std::string> fail_with(std::string text) {
  throw std::runtime_error(text);
  co_return std::string();
}

asio::awaitable<void> signal(std::promise<bool>* done) {
  done->set_value(AsyncRuntime::in_runtime());
  co_return;
}

TEST(AsyncRuntime, BlockOnRunsTasksWithTimersOnTheCallingThread) {
  auto runtime = AsyncRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_GE((*runtime)->worker_count(), 1u);
  EXPECT_FALSE(AsyncRuntime::in_runtime());
  EXPECT_EQ((*runtime)->block_on(answer_after_timer(42)), 42);
  // The same runtime serves a second call after its loop ran dry.
  EXPECT_EQ((*runtime)->block_on(answer_after_timer(7)), 7);
  EXPECT_TRUE((*runtime)->block_on(report_in_runtime()));
  EXPECT_FALSE(AsyncRuntime::in_runtime());
}

TEST(AsyncRuntime, ExceptionsOfATaskReachTheCaller) {
  auto runtime = AsyncRuntime::create(1);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_THROW((*runtime)->block_on(fail_with("boom")), std::runtime_error);
  EXPECT_FALSE(AsyncRuntime::in_runtime());
}

TEST(AsyncRuntime, SpawnedTasksRunOnWorkersAndBlockOnStillAnswers) {
  auto runtime = AsyncRuntime::create(2);
  ASSERT_TRUE(runtime.has_value());
  std::promise<bool> done;
  (*runtime)->spawn(signal(&done));
  EXPECT_TRUE(done.get_future().get());
  EXPECT_EQ((*runtime)->block_on(answer_after_timer(5)), 5);
}

asio::awaitable<bool> block_on_same_runtime(AsyncRuntime* runtime) {
  try {
    runtime->block_on(answer_after_timer(1));
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> report_threads(AsyncRuntime* runtime, AsyncRuntime* other,
                                     std::promise<std::array<bool, 3>>* seen) {
  seen->set_value(
      {AsyncRuntime::in_runtime(), runtime->on_runtime_thread(), other->on_runtime_thread()});
  co_return;
}

TEST(AsyncRuntime, KnowsItsOwnThreadsAndRefusesToBlockOnThem) {
  auto runtime = AsyncRuntime::create(1);
  auto other = AsyncRuntime::create(1);
  ASSERT_TRUE(runtime.has_value() && other.has_value());
  EXPECT_FALSE((*runtime)->on_runtime_thread());

  // On the thread inside block_on (no workers yet) and on a worker alike, a nested block_on of
  // the same runtime is refused instead of waiting on itself.
  EXPECT_TRUE((*runtime)->block_on(block_on_same_runtime(runtime->get())));
  std::promise<std::array<bool, 3>> seen;
  (*runtime)->spawn(report_threads(runtime->get(), other->get(), &seen));
  EXPECT_EQ(seen.get_future().get(), (std::array<bool, 3>{true, true, false}));
  std::promise<bool> refused;
  (*runtime)->spawn([](AsyncRuntime* r, std::promise<bool>* p) -> asio::awaitable<void> {
    p->set_value(co_await block_on_same_runtime(r));
  }(runtime->get(), &refused));
  EXPECT_TRUE(refused.get_future().get());
  EXPECT_FALSE(AsyncRuntime::in_runtime());
}

asio::awaitable<Result<int, TimedOut>> quick_within_deadline() {
  co_return co_await with_timeout(std::chrono::hours(1), answer_after_timer(9));
}

asio::awaitable<Result<void, TimedOut>> slow_past_deadline() {
  co_return co_await with_timeout(std::chrono::milliseconds(1), sleep_for(std::chrono::hours(1)));
}

asio::awaitable<Result<std::string, TimedOut>> failing_within_deadline() {
  co_return co_await with_timeout(std::chrono::hours(1), fail_with("bad"));
}

TEST(AsyncRuntime, TimeoutsAnswerTheValueOrCancelTheTask) {
  auto runtime = AsyncRuntime::create(1);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)->block_on(quick_within_deadline()), 9);
  // The hour-long sleep is cancelled, not waited for.
  EXPECT_EQ((*runtime)->block_on(slow_past_deadline()), fail(TimedOut{}));
  EXPECT_THROW((*runtime)->block_on(failing_within_deadline()), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::platform

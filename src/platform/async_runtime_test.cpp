/*
 * Drives the runtime from a plain test thread: small coroutines wait on a timer, throw, or report
 * whether they run inside a runtime, and the tests hand them to `block_on` or `spawn` and check
 * what comes back. Each test creates its own runtime and asserts that this succeeded before
 * dereferencing it.
 */
#include "platform/async_runtime.hpp"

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
  // Never reached, but a co_return is what makes this function a coroutine; without it the throw
  // would happen at the call, before `block_on` had a task to run.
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
  // The coroutine holds only a pointer to `done`, so the test must wait here, before the promise
  // goes out of scope.
  EXPECT_TRUE(done.get_future().get());
  EXPECT_EQ((*runtime)->block_on(answer_after_timer(5)), 5);
}

}  // namespace
}  // namespace quorvel::platform

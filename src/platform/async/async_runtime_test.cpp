#include "platform/async/async_runtime.hpp"
#include "platform/testing.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/detached.hpp>
#include <asio/post.hpp>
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

// Sets `flag` after `delay` on the runtime's timers and tells the waiters.
asio::awaitable<void> set_after(AsyncRuntime* runtime, std::atomic<bool>* flag,
                                std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  flag->store(true);
  runtime->notify_waiters();
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

constexpr auto kLong = std::chrono::seconds(20);  // only reached when something hangs

TEST(AsyncRuntime, WaitUntilAnswersTheFlagOrTheDeadline) {
  auto runtime = AsyncRuntime::create(2);
  ASSERT_TRUE(runtime.has_value());
  AsyncRuntime& rt = **runtime;
  // Before any worker runs the waiter drives the loop alone, and again once they do.
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> flag{false};
    if (round == 0) {
      asio::co_spawn(rt.context(), set_after(&rt, &flag, std::chrono::milliseconds(1)),
                     asio::detached);
    } else {
      rt.spawn(set_after(&rt, &flag, std::chrono::milliseconds(1)));
    }
    EXPECT_TRUE(rt.wait_until(flag, in(kLong)));
    EXPECT_FALSE(AsyncRuntime::in_runtime());
  }
  std::atomic<bool> never{false};
  EXPECT_FALSE(rt.wait_until(never, in(std::chrono::milliseconds(5))));
  // A flag that is set already answers at once, even past the deadline.
  std::atomic<bool> set{true};
  EXPECT_TRUE(rt.wait_until(set, in(std::chrono::milliseconds(-1))));
}

TEST(AsyncRuntime, WaitersOnManyThreadsAndOnWorkersAllGetTheirFlags) {
  auto runtime = AsyncRuntime::create(2);
  ASSERT_TRUE(runtime.has_value());
  AsyncRuntime& rt = **runtime;
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> answered{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::atomic<bool> flag{false};
        rt.spawn(set_after(&rt, &flag, std::chrono::milliseconds(0)));
        if (rt.wait_until(flag, in(kLong))) answered.fetch_add(1);
      }
    });
  }
  // A task that waits on a worker (it cannot lend itself; it sleeps until notified).
  std::promise<bool> on_worker;
  rt.spawn([](AsyncRuntime* r, std::promise<bool>* out) -> asio::awaitable<void> {
    std::atomic<bool> flag{false};
    r->spawn(set_after(r, &flag, std::chrono::milliseconds(1)));
    out->set_value(r->wait_until(flag, in(kLong)));
    co_return;
  }(&rt, &on_worker));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  auto worker_answer = on_worker.get_future();
  ASSERT_EQ(worker_answer.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(worker_answer.get());
}

// Runs `body` as a handler once the loop has served a waiter for a moment, within the time it
// lends itself (so that, with the workers standing aside, it most likely runs on the waiting
// thread). Starts no worker.
template <typename Body>
void soon(AsyncRuntime& runtime, Body body) {
  asio::co_spawn(
      runtime.context(),
      [](Body b) -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::microseconds(200));
        b();
      }(std::move(body)),
      asio::detached);
}

asio::awaitable<void> fulfil(std::promise<void>* promise) {
  promise->set_value();
  co_return;
}

// A runtime whose workers run already.
std::unique_ptr<AsyncRuntime> running(std::size_t workers) {
  auto runtime = AsyncRuntime::create(workers).value();
  std::promise<void> started;
  runtime->spawn(fulfil(&started));
  started.get_future().wait();
  return runtime;
}

TEST(AsyncRuntime, WorkersServeTheLoopAgainWhenTheWaiterCannot) {
  auto runtime = running(2);
  AsyncRuntime& rt = *runtime;
  // A handler blocks the thread it runs on until another task has run: that task must find a
  // thread, though the waiting thread is the one blocked and the workers stood aside for it.
  std::atomic<bool> flag{false};
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  soon(rt, [&] {
    rt.spawn(fulfil(&go));
    gone.wait();
    flag.store(true);
    rt.notify_waiters();
  });
  EXPECT_TRUE(rt.wait_until(flag, in(kLong)));

  // With no waiter left, work handed over from elsewhere runs on the workers.
  std::promise<void> later;
  rt.spawn(fulfil(&later));
  EXPECT_EQ(later.get_future().wait_for(kLong), std::future_status::ready);
}

TEST(AsyncRuntime, AHandlerOnTheWaitingThreadMayWaitItself) {
  // With the workers running, and with none started yet: the waiting thread alone serves the
  // loop then, and the nested wait must start them.
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "workers running" : "no workers started");
    auto runtime = started ? running(1) : AsyncRuntime::create(1).value();
    AsyncRuntime& rt = *runtime;
    // The outer flag is set by a handler that first waits for an inner flag, which only another
    // task sets: the nested wait must hand the loop to the workers instead of waiting on itself.
    std::atomic<bool> outer{false};
    std::atomic<bool> inner_answer{false};
    soon(rt, [&] {
      std::atomic<bool> inner{false};
      asio::co_spawn(rt.context(), set_after(&rt, &inner, std::chrono::milliseconds(1)),
                     asio::detached);
      inner_answer.store(rt.wait_until(inner, in(std::chrono::seconds(5))));
      outer.store(true);
      rt.notify_waiters();
    });
    EXPECT_TRUE(rt.wait_until(outer, in(kLong)));
    EXPECT_TRUE(inner_answer.load());
  }
}

TEST(AsyncRuntime, ATaskMovesOffTheWaitingThreadBeforeItWaitsForTheWaiter) {
  auto runtime = running(1);
  AsyncRuntime& rt = *runtime;
  // A first wait sets the worker aside, so that the task below starts on the waiting thread.
  std::atomic<bool> warm{false};
  rt.spawn(set_after(&rt, &warm, std::chrono::milliseconds(0)));
  ASSERT_TRUE(rt.wait_until(warm, in(kLong)));
  // The task answers the waiter and then holds its thread until the waiter, back from its wait,
  // releases it: on the waiting thread it would hold up that very wait.
  std::atomic<bool> answered{false};
  std::atomic<bool> released{false};
  std::promise<std::thread::id> ran_on;
  rt.spawn([](AsyncRuntime* r, std::atomic<bool>* answer, std::atomic<bool>* release,
              std::promise<std::thread::id>* where) -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(2));
    co_await r->off_waiting_thread();
    where->set_value(std::this_thread::get_id());
    answer->store(true);
    r->notify_waiters();
    const auto give_up = in(std::chrono::seconds(5));
    while (!release->load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }(&rt, &answered, &released, &ran_on));
  EXPECT_TRUE(rt.wait_until(answered, in(kLong)));
  released.store(true);
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

// Waiting costs nothing however long it lasts, with the workers running and before any runs: a
// waiter serves the loop or sleeps until something happens, and the workers sleep as well. A
// thread that looked every millisecond alone would switch 500 times over each wait.
TEST(AsyncRuntime, WaitersAndWorkersSleepWhileNothingHappens) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "workers running" : "no workers started");
    auto runtime = started ? running(2) : AsyncRuntime::create(2).value();
    AsyncRuntime& rt = *runtime;
    constexpr int kWaiters = 4;
    std::atomic<int> timed_out{0};
    const long before = test::ProcessUsage::now().switches;
    {
      std::vector<std::jthread> waiters;
      for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
          std::atomic<bool> never{false};
          if (!rt.wait_until(never, in(std::chrono::milliseconds(500)))) timed_out.fetch_add(1);
        });
      }
    }
    EXPECT_EQ(timed_out.load(), kWaiters);
    EXPECT_LT(test::ProcessUsage::now().switches - before, 100);
    // The workers serve the loop afterwards.
    std::promise<void> later;
    rt.spawn(fulfil(&later));
    EXPECT_EQ(later.get_future().wait_for(kLong), std::future_status::ready);
  }
}

}  // namespace
}  // namespace quorvel::platform

/*
 * Exercises the mutex, the queue and the stop signal by running coroutines on real runtimes and
 * checking what they leave behind: an order of ids, a counter, received items, a use count.
 * Spawned tasks work through pointers to their starter's locals, so a message, a future or the end
 * of the runtime has to come before those locals go. Most tests drive tasks with `block_on` and
 * `spawn`; where a task must be caught at an exact point, such as granted but not yet resumed, the
 * test polls the runtime's context by hand.
 */
#include "platform/async/async_sync.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/async_runtime.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<AsyncRuntime> make_runtime(std::size_t workers = 1) {
  auto runtime = AsyncRuntime::create(workers);
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

// Lets every other ready task of a single-threaded loop run before this one goes on.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Records the id on both sides of an await, so two holders at once would show as 1, 2, 1, 2
// instead of 1, 1, 2, 2.
asio::awaitable<void> take_turn(AsyncMutex* mutex, int id, std::vector<int>* order,
                                AsyncSender<int> done) {
  auto guard = co_await mutex->lock();
  order->push_back(id);
  co_await yield();  // held across an await
  order->push_back(id);
  (void)done.try_send(id);
}

asio::awaitable<std::vector<int>> first_come_first_served(AsyncMutex* mutex) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<int> order;
  // Room for more than the three messages expected, because the tasks discard the result of
  // `try_send` and a refusal would leave the receives below waiting.
  auto [done, finished] = make_async_queue<int>(8);
  {
    // Held while the tasks start, so that they have to line up; the end of this block hands the
    // mutex to the first of them.
    auto guard = co_await mutex->lock();
    for (int id = 1; id <= 3; ++id)
      asio::co_spawn(executor, take_turn(mutex, id, &order, done), asio::detached);
    for (int i = 0; i < 3; ++i) co_await yield();
    // All three wait in line behind the holder.
    EXPECT_FALSE(mutex->try_lock().has_value());
    EXPECT_TRUE(order.empty());
  }
  // One message per task, sent after its last write to `order`. Returning earlier would leave the
  // detached tasks with a pointer into a finished frame.
  for (int i = 0; i < 3; ++i) co_await finished.receive();
  co_return order;
}

TEST(AsyncMutex, HeldAcrossAwaitsAndGrantedInOrderOfAsking) {
  auto runtime = make_runtime();
  AsyncMutex mutex;
  // Each task holds the mutex across its await: no two turns interleave.
  EXPECT_EQ(runtime->block_on(first_come_first_served(&mutex)),
            (std::vector<int>{1, 1, 2, 2, 3, 3}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

asio::awaitable<void> count_under_lock(AsyncMutex* mutex, std::atomic<int>* inside, int* total,
                                       AsyncSender<int> done) {
  for (int i = 0; i < 200; ++i) {
    auto guard = co_await mutex->lock();
    // `fetch_add` answers the value before the addition, so anything but 0 means another task is
    // between lock and release.
    EXPECT_EQ(inside->fetch_add(1), 0);
    co_await yield();
    ++*total;
    inside->fetch_sub(1);
  }
  (void)done.try_send(0);
}

TEST(AsyncMutex, ExcludesTasksOnManyThreads) {
  auto runtime = make_runtime(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  int total = 0;
  auto [done, finished] = make_async_queue<int>(16);
  for (int t = 0; t < 8; ++t) runtime->spawn(count_under_lock(&mutex, &inside, &total, done));
  auto wait_all = [](AsyncReceiver<int>* finished) -> asio::awaitable<void> {
    // The runtime is declared first and destroyed last, after the mutex and counters the tasks
    // point to, so all eight must report before the test may end.
    for (int t = 0; t < 8; ++t) co_await finished->receive();
  };
  runtime->block_on(wait_all(&finished));
  EXPECT_EQ(total, 8 * 200);
}

asio::awaitable<void> fail_while_holding(AsyncMutex* mutex) {
  auto guard = co_await mutex->lock();
  co_await yield();
  throw std::runtime_error("write failed");
}

asio::awaitable<Result<void, TimedOut>> lock_with_timeout(AsyncMutex* mutex) {
  co_return co_await with_timeout(
      1ms, [](AsyncMutex* m) -> asio::awaitable<void> { auto g = co_await m->lock(); }(mutex));
}

TEST(AsyncMutex, ReleasedOnFailureAndOnCancelledWaits) {
  auto runtime = make_runtime();
  AsyncMutex mutex;
  EXPECT_THROW(runtime->block_on(fail_while_holding(&mutex)), std::runtime_error);
  // The guard is a temporary that goes at the end of this statement, leaving the mutex free for
  // the next `try_lock`.
  ASSERT_TRUE(mutex.try_lock().has_value());

  // A wait that times out leaves no place in line behind it.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(runtime->block_on(lock_with_timeout(&mutex)), fail(TimedOut{}));
  // With the line empty, this frees the mutex. A place left behind by the cancelled wait would be
  // handed the mutex instead, and the check below would fail.
  held->unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Stores the id only once the task has resumed with the mutex, which tells a grant that was taken
// from one merely handed over.
asio::awaitable<void> lock_and_report(AsyncMutex* mutex, std::atomic<int>* got, int id) {
  auto guard = co_await mutex->lock();
  got->store(id);
}

TEST(AsyncMutex, TasksDroppedWithTheirRuntimeGiveUpTheirPlaceAndTheirGrant) {
  AsyncMutex mutex;
  std::atomic<int> got{0};
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());

  // Task 1 waits first, on a runtime that goes away before it runs again; task 2 waits behind.
  auto doomed = make_runtime();
  auto survivor = make_runtime();
  asio::co_spawn(doomed->context(), lock_and_report(&mutex, &got, 1), asio::detached);
  // Runs the ready handlers on this thread and returns without blocking, which leaves task 1
  // parked in line before task 2 asks.
  doomed->context().poll();
  asio::co_spawn(survivor->context(), lock_and_report(&mutex, &got, 2), asio::detached);
  survivor->context().poll();

  // The grant goes to task 1, whose runtime is not running: it is handed over but not taken.
  held->unlock();
  // A handover leaves `locked` set, so nobody can slip in between the grant and the task's
  // resumption.
  EXPECT_FALSE(mutex.try_lock().has_value());
  // Destroying the suspended frame runs `~Parked`, which finds `woken` without `taken` and calls
  // `release`, waking task 2.
  doomed.reset();
  // Task 1 was dropped with the grant; it passed to task 2.
  survivor->context().restart();
  // A context that has run out of work stays stopped, and polling it does nothing until it is
  // restarted.
  survivor->context().poll();
  EXPECT_EQ(got.load(), 2);
  EXPECT_TRUE(mutex.try_lock().has_value());

  // A task dropped while still in line gives up its place.
  held = mutex.try_lock();
  auto doomed_again = make_runtime();
  asio::co_spawn(doomed_again->context(), lock_and_report(&mutex, &got, 3), asio::detached);
  doomed_again->context().poll();
  doomed_again.reset();
  // This time the dropped task was still linked, so its destructor only took it out of the line;
  // the unlock finds nobody to wake and frees the mutex.
  held->unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_EQ(got.load(), 2);
}

TEST(AsyncQueue, TrySendReportsFullWithThePendingCountAndClosed) {
  auto [sender, receiver] = make_async_queue<std::string>(2);
  auto empty = receiver.try_receive();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ReceiveError::Empty);

  EXPECT_TRUE(sender.try_send("a"));
  EXPECT_TRUE(sender.try_send("b"));
  auto full = sender.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), SendError<std::string>::Kind::Full);
  EXPECT_EQ(full.error().pending, 2u);
  EXPECT_EQ(full.error().item, "c");  // handed back, not lost
  EXPECT_EQ(sender.pending(), 2u);

  EXPECT_EQ(receiver.try_receive().value(), "a");
  EXPECT_TRUE(sender.try_send("c"));
  receiver.close();
  // The queue is full again with "b" and "c", yet the answer is `Closed`, because `try_send` looks
  // at the receiver before the capacity.
  auto closed = sender.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), SendError<std::string>::Kind::Closed);
  EXPECT_TRUE(sender.is_closed());
  // What was sent before closing is still delivered.
  EXPECT_EQ(receiver.try_receive().value(), "b");
  EXPECT_EQ(receiver.try_receive().value(), "c");
}

TEST(AsyncQueue, ReceiverGoneClosesTheQueueForSenders) {
  auto [sender, receiver] = make_async_queue<int>(1);
  {
    // The moved-from `receiver` no longer has a state, so it is the end of `gone` that closes the
    // queue.
    auto gone = std::move(receiver);
  }
  auto refused = sender.try_send(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SendError<int>::Kind::Closed);
}

// Ends only when the queue is empty and no sender is left; a forgotten sender would keep it
// waiting for ever.
asio::awaitable<std::vector<int>> drain(AsyncReceiver<int>* receiver) {
  std::vector<int> got;
  while (auto item = co_await receiver->receive()) got.push_back(*item);
  co_return got;
}

TEST(AsyncQueue, ReceiveWaitsForItemsFromManyProducersUntilAllSendersAreGone) {
  auto runtime = make_runtime(2);
  auto [sender, receiver] = make_async_queue<int>(4);
  constexpr int kProducers = 4, kItems = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = sender](std::stop_token stop) {
      for (int i = 0; i < kItems; ++i) {
        // If the test leaves early, the `jthread` destructors request a stop before joining, so a
        // producer facing a full queue does not spin for ever.
        while (!stop.stop_requested()) {
          auto sent = sender.try_send(p * kItems + i);
          if (sent) break;
          ASSERT_EQ(sent.error().kind(), SendError<int>::Kind::Full);
          std::this_thread::yield();
        }
      }
    });
  }
  {
    // The original sender counts too. Without dropping it here the count would never reach zero
    // and `drain` would not return.
    auto last = std::move(sender);
  }
  auto got = runtime->block_on(drain(&receiver));
  for (auto& t : producers) t.join();
  ASSERT_EQ(got.size(), std::size_t{kProducers * kItems});
  // Each producer's items arrive in the order it sent them.
  std::vector<int> next(kProducers, 0);
  for (int item : got) {
    // Undoes the numbering used when sending: producer 2's item 7 travels as 2 * 500 + 7 = 1007,
    // and 1007 / 500 gives 2, 1007 % 500 gives 7.
    int p = item / kItems;
    EXPECT_EQ(item % kItems, next[p]++);
  }
  auto closed = receiver.try_receive();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ReceiveError::Closed);
}

asio::awaitable<int> wait_for_stop(StopListener listener, std::atomic<int>* waiting) {
  waiting->fetch_add(1);
  co_await listener.wait();
  co_return 1;
}

TEST(StopSignal, WakesEveryListenerAndFiresWhenTheLastSenderGoes) {
  auto runtime = make_runtime(2);
  std::atomic<int> waiting{0};
  StopSignal signal;
  std::vector<std::future<int>> woken;
  for (int i = 0; i < 3; ++i) {
    std::promise<int> promise;
    woken.push_back(promise.get_future());
    // The lambda object is gone after this statement while its coroutine runs on, so everything is
    // passed as parameters, which live in the coroutine's frame, and not captured.
    runtime->spawn(
        [](StopListener l, std::atomic<int>* w, std::promise<int> p) -> asio::awaitable<void> {
          p.set_value(co_await wait_for_stop(std::move(l), w));
        }(signal.listener(), &waiting, std::move(promise)));
  }
  while (waiting.load() < 3) std::this_thread::yield();
  EXPECT_FALSE(signal.listener().stopped());
  // A task counts itself before it waits, so the signal may fire before it is parked. `wait_until`
  // asks again under the lock, so either order wakes it.
  signal.stop();
  for (auto& f : woken) EXPECT_EQ(f.get(), 1);
  // A listener made after the signal fired sees it at once.
  EXPECT_EQ(runtime->block_on(wait_for_stop(signal.listener(), &waiting)), 1);

  auto listener = [] {
    StopSignal first;
    StopSignal second = first;
    auto l = first.listener();
    {
      // Moving does not change the sender count: `moved` takes over the share of `first`, and its
      // end brings the count from 2 to 1. `second` goes when the lambda returns, which makes it 0
      // and fires the signal.
      auto moved = std::move(first);
    }
    EXPECT_FALSE(l.stopped());  // one sender is still there
    return l;
  }();
  EXPECT_TRUE(listener.stopped());
}

// Holds the sentinel by value, so its use count shows whether the frame still exists; the
// increment would show that the task ran past the sleep.
asio::awaitable<void> hold_and_sleep(std::shared_ptr<int> sentinel, AsyncMutex* mutex,
                                     std::promise<void>* started) {
  auto guard = co_await mutex->lock();
  started->set_value();
  co_await sleep_for(1h);
  ++*sentinel;
}

TEST(AsyncRuntimeTimers, SleepingTasksAreDroppedCleanlyWithTheirRuntime) {
  auto sentinel = std::make_shared<int>(0);
  AsyncMutex mutex;
  {
    auto runtime = make_runtime(2);
    std::promise<void> started;
    runtime->spawn(hold_and_sleep(sentinel, &mutex, &started));
    // Makes sure the task holds the mutex before the runtime goes; otherwise it might be dropped
    // without ever having locked.
    started.get_future().get();
    EXPECT_EQ(sentinel.use_count(), 2);
  }
  // The task's frame is gone: its sentinel and its guard were released without it running on.
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_EQ(*sentinel, 0);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace quorvel::platform

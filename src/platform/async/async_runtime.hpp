#pragma once

// `AsyncRuntime`: an event loop with I/O and timer drivers on which coroutine tasks run, and
// the bridges through which synchronous code waits for it: `block_on` runs one task to
// completion, `wait_until` waits for a flag that a handler sets.
//
// A runtime starts no thread when it is made: `block_on` drives the loop on the calling thread
// until its task ends, so a runtime made for one call costs an event loop and nothing more.
// The worker threads (one per hardware thread unless told otherwise) start the first time a
// detached task is handed over with `spawn`; from then on they run the loop, and `block_on`
// waits for its task instead of driving.
//
// Waiting without hand-offs. A thread that waits in `wait_until` lends itself to the loop: it
// runs the handlers that become ready, among them the one that sets its flag, so its answer
// reaches it without another thread taking the event first and then waking it (on one CPU each
// such hand-off is a context switch; across CPUs it wakes a CPU that may have gone idle, which on
// a virtual machine costs both threads tens of microseconds). Meanwhile the idle workers stand
// aside, since a worker asleep in the loop would be woken by the same event. That pays off for
// an answer that comes soon: a waiter lends itself for the first millisecond of its wait and
// then sleeps until notified while the workers serve the loop (a later answer is worth a
// hand-off), unless no worker runs yet, when it serves the loop for as long as it waits. The
// workers take the loop back once no thread has lent itself for `kHandBack`; at once when a
// waiter's millisecond is over; once the lending thread has stayed in the loop about 2 ms past
// that (held up inside a handler that waits for something; within its millisecond the waiter
// lends itself again after a period, in case the workers are held up as well); and at once when
// a handler on the lending thread waits in `wait_until` itself or moves off it
// (`off_waiting_thread`). One thread lends itself at a time; other waiters sleep until notified
// and take its place when it leaves. While waiters come and go, one idle worker looks every
// `kHandBack` whether it is time to take the loop back; once none lends itself, nothing wakes on
// a timer: waiters, workers and the loop all sleep until an event, a notification or a deadline
// is due, so a wait costs no CPU however long it lasts. (A thread that lends itself to a loop with
// nobody else to serve it, before any worker runs or while every one may be waiting itself, does
// so for its whole wait; it too sleeps in the loop until something happens.)
//
// This header brings in Asio; include it only from sources that run asynchronous work and keep
// it out of headers that others include (hold a runtime through a forward declaration there).
//
// Thread safety: every member may be called from any thread, except that `block_on` must not be
// called from a thread that is running this runtime's loop (it would wait on itself): callers
// that may be reached from a task test `in_runtime` and refuse, and `block_on` itself throws
// `std::logic_error` there instead of deadlocking. A thread lending itself to the loop inside
// `wait_until` counts as running it.
// Destroying the runtime stops the loop and joins the workers; tasks that have not finished by
// then are dropped without running further: their frames are destroyed, so the locals they
// hold (timers, lock guards, queue handles) release what they hold. The runtime must outlive
// every timer made on its loop, and no thread may be waiting in it; the waiting primitives of
// async_sync.hpp need no such care.
//
// Timers: `sleep_for` suspends a task; `with_timeout` runs a task against a deadline and, when
// the deadline passes first, cancels the task (its pending waits end with
// `asio::error::operation_aborted`) and answers `TimedOut` once the task has ended.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/error.hpp"

namespace quorvel::platform {

class AsyncRuntime {
 public:
  // A runtime with `workers` worker threads for detached tasks (0: one per hardware thread).
  // Fails with the operating system's message when the event loop cannot be made (for example
  // when the process is out of file descriptors).
  static Result<std::unique_ptr<AsyncRuntime>, std::string> create(std::size_t workers = 0);

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  // The loop, for timers and sockets that tasks of this runtime use.
  asio::io_context& context() { return context_; }
  std::size_t worker_count() const { return worker_count_; }

  // Runs `task` to completion and answers its value. An exception that escapes the task is
  // rethrown here; tasks are expected to report failures as values. Throws `std::logic_error`
  // without running the task when called on a thread that runs this runtime's loop.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Hands over a task that runs on its own; starts the worker threads the first time.
  void spawn(asio::awaitable<void> task);
  // The same, with the task run on `executor`: a strand of this runtime's loop, for a task
  // that shares an I/O object with work posted from elsewhere (I/O objects are not safe for
  // concurrent use, and the workers run handlers in parallel).
  void spawn(asio::any_io_executor executor, asio::awaitable<void> task);

  // Waits until `done` is set or `deadline` passes, and answers whether `done` was set. Whoever
  // sets `done` calls `notify_waiters` afterwards. Off this runtime's threads the waiting thread
  // lends itself to the loop (see above): it may run any of the runtime's handlers meanwhile, and
  // a handler it runs delays the end of the wait until it returns, deadline or not. On one of
  // this runtime's threads (a worker, or a handler on a lending thread) the wait sleeps until
  // notified, since a handler must not run the loop again.
  bool wait_until(const std::atomic<bool>& done, std::chrono::steady_clock::time_point deadline);
  // Wakes the threads in `wait_until` so that each looks at its flag again. Cheap when nobody
  // waits elsewhere.
  void notify_waiters();
  // True on a thread that lends itself to this runtime's loop in `wait_until`.
  bool on_waiting_thread() const;
  // Continues the calling task on a worker when it runs on a thread that lends itself to the
  // loop, and at once otherwise. A handler that may run long, or wait for something the waiting
  // thread's caller is yet to do, moves off that thread first: the waiter would otherwise miss
  // its deadline, or wait on itself.
  asio::awaitable<void> off_waiting_thread();

  // True on a thread that is running the loop of some runtime: a worker, or a thread inside
  // `block_on` or lending itself in `wait_until`.
  static bool in_runtime();
  // True on a thread that is running this runtime's loop.
  bool on_runtime_thread() const;
  // The same by the runtime's address alone, which may be gone: only compared, never read.
  static bool runs_here(const AsyncRuntime* runtime);

  // How long idle workers stand aside for a waiter that has left before they take the loop
  // back.
  static constexpr std::chrono::microseconds kHandBack{250};

 private:
  explicit AsyncRuntime(std::size_t workers);

  // Starts the worker threads once.
  void start_workers();
  // Has the workers serve the loop for the rest of the current lending, starting them if need be:
  // the lending thread is held up in a handler.
  void call_workers_back();
  // A worker's life: runs the loop, and stands aside while a waiter lends itself to it.
  void work();

  // Runs the loop on this thread until `done` is set (no workers), or waits for it (workers).
  void wait_for(const std::atomic<bool>& done);
  // How a lending ended: `done` or the deadline (Served), the waiter's time for lending over
  // with workers to take the loop (Ended), or the workers called back (Recalled).
  enum class Lent : std::uint8_t { Served, Ended, Recalled };
  // `wait_until` on a thread that has become the lending one: serves the loop until one of the
  // above.
  Lent lend_until(const std::atomic<bool>& done, std::chrono::steady_clock::time_point deadline,
                  std::chrono::steady_clock::time_point window_end);
  // `wait_until` without lending: sleeps until notified or the deadline; when `may_lend`, also
  // until the lending place falls free while it would lend itself: at once (`seek`) or while a
  // thread of the loop waits itself.
  void sleep_until(const std::atomic<bool>& done, std::chrono::steady_clock::time_point deadline,
                   bool seek, bool may_lend);

  // The lending waiter, the idle workers standing aside for it, and the sleeping waiters.
  struct Standby;

  asio::io_context context_;
  std::size_t worker_count_;
  std::once_flag workers_once_;
  std::atomic<bool> workers_started_{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive_;
  std::unique_ptr<Standby> standby_;
  std::vector<std::thread> workers_;
};

template <typename T>
T AsyncRuntime::block_on(asio::awaitable<T> task) {
  if (on_runtime_thread())
    throw std::logic_error("block_on called on a thread that runs the same runtime");
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> value;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  auto finish = [&](std::exception_ptr e, auto... v) {
    error = e;
    if (!e) {
      if constexpr (std::is_void_v<T>) {
        value.emplace(true);
      } else {
        (value.emplace(std::move(v)), ...);
      }
    }
    done.store(true, std::memory_order_release);
    done.notify_all();
  };
  asio::co_spawn(context_, std::move(task), std::move(finish));
  wait_for(done);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Suspends the calling task for `duration` on its runtime's timers.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// Runs `task` on the calling task's runtime against a deadline `limit` from now. Answers the
// task's value when it ends first (rethrowing what escapes it), else cancels it, waits for it to
// end and answers `TimedOut`. A task that ignores cancellation delays the answer until it ends.
template <typename T>
asio::awaitable<Result<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit,
                                                  asio::awaitable<T> task) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(task), asio::experimental::deferred),
      deadline.async_wait(asio::experimental::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, failure, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return fail(TimedOut{});
    if (failure) std::rethrow_exception(failure);
    co_return Result<void, TimedOut>{};
  } else {
    auto [order, failure, value, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return fail(TimedOut{});
    if (failure) std::rethrow_exception(failure);
    co_return std::move(value);
  }
}

}  // namespace quorvel::platform

#include "platform/async/async_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <utility>

#include <asio/detached.hpp>
#include <asio/post.hpp>

namespace quorvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How many hand-back periods a lending thread may stay inside one handler before the workers
// take the loop back: longer than the lending thread's own waits in the loop (whose timeouts the
// reactor rounds up to a millisecond).
constexpr int kStalledPeriods = 8;

// The runtimes whose loops this thread is running at the moment, innermost last; a thread inside
// `block_on` that another runtime's task called into holds both.
thread_local std::vector<const AsyncRuntime*> running_loops;
// The runtime this thread lends itself to in `wait_until`, if any.
thread_local const AsyncRuntime* lending_to = nullptr;

struct LoopScope {
  explicit LoopScope(const AsyncRuntime* runtime) { running_loops.push_back(runtime); }
  ~LoopScope() { running_loops.pop_back(); }
};

}  // namespace

// The state shared by the lending waiter, the workers and the sleeping waiters. The workers stand
// aside while a waiter lends itself, unless they were called back during its lending (`recalled`
// holds the number of the lending then).
struct AsyncRuntime::Standby {
  std::atomic<bool> lent{false};           // a thread lends itself now
  std::atomic<std::uint64_t> lendings{0};  // lendings begun
  std::atomic<std::uint64_t> recalled{0};  // the lending during which workers were called back
  std::atomic<std::uint64_t> turns{0};     // returns of lending threads from the loop
  std::atomic<std::size_t> in_loop{0};     // workers inside the loop

  bool workers_stand_aside() const { return lent.load() && lendings.load() != recalled.load(); }

  // Idle workers wait here. One of them (the watcher) wakes every `kHandBack` and calls them all
  // back when no thread lent itself meanwhile, or when the lending thread has not come back from
  // the loop for `kStalledPeriods`: it is held up inside a handler.
  std::mutex park_mutex;
  std::condition_variable park_cv;
  bool watched = false;         // guarded by park_mutex
  bool stopping = false;        // guarded by park_mutex
  std::uint64_t callbacks = 0;  // guarded by park_mutex

  // Calls the standing workers back now (under park_mutex).
  void call_back_locked() {
    ++callbacks;
    park_cv.notify_all();
  }
  // Calls them back for the rest of the current lending, because the lending thread is not
  // serving the loop.
  void recall() {
    recalled.store(lendings.load());
    std::lock_guard lock(park_mutex);
    call_back_locked();
  }

  // Waiters that do not lend themselves sleep here.
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;
  std::atomic<std::size_t> sleepers{0};

  void wake_sleepers() {
    if (sleepers.load() == 0) return;
    std::lock_guard lock(sleep_mutex);
    sleep_cv.notify_all();
  }
};

Result<std::unique_ptr<AsyncRuntime>, std::string> AsyncRuntime::create(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    return std::unique_ptr<AsyncRuntime>(new AsyncRuntime(workers));
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

AsyncRuntime::AsyncRuntime(std::size_t workers)
    : worker_count_(workers), standby_(std::make_unique<Standby>()) {
  // Asio makes its I/O and timer drivers on first use; make them now, so that a runtime that
  // cannot have them fails here, as a value, and not inside some task later.
  asio::steady_timer drivers(context_);
}

AsyncRuntime::~AsyncRuntime() {
  {
    std::lock_guard lock(standby_->park_mutex);
    standby_->stopping = true;
    standby_->park_cv.notify_all();
  }
  keep_alive_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

void AsyncRuntime::start_workers() {
  std::call_once(workers_once_, [this] {
    keep_alive_.emplace(context_.get_executor());
    if (context_.stopped()) context_.restart();
    for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { work(); });
    workers_started_.store(true, std::memory_order_release);
  });
}

void AsyncRuntime::work() {
  LoopScope scope(this);
  Standby& standby = *standby_;
  while (!context_.stopped()) {
    if (!standby.workers_stand_aside()) {
      // Counted before the second look, so that a waiter that begins to lend itself now either
      // is seen here or sees this worker in the loop and wakes it (see lend_until).
      standby.in_loop.fetch_add(1);
      if (!standby.workers_stand_aside()) context_.run_one();
      standby.in_loop.fetch_sub(1);
      continue;
    }
    std::unique_lock lock(standby.park_mutex);
    const std::uint64_t callbacks = standby.callbacks;
    const bool watcher = !standby.watched;
    standby.watched = standby.watched || watcher;
    std::uint64_t lendings = standby.lendings.load();
    std::uint64_t turns = standby.turns.load();
    int stalled = 0;
    while (!standby.stopping && standby.callbacks == callbacks) {
      if (!watcher) {
        standby.park_cv.wait(lock);
        continue;
      }
      standby.park_cv.wait_for(lock, kHandBack);
      const std::uint64_t lendings_now = standby.lendings.load();
      const std::uint64_t turns_now = standby.turns.load();
      stalled = lendings_now == lendings && turns_now == turns ? stalled + 1 : 0;
      if (lendings_now == lendings && !standby.lent.load()) {
        standby.call_back_locked();  // nobody lent itself for a whole period
      } else if (stalled >= kStalledPeriods) {
        standby.recalled.store(lendings_now);
        standby.call_back_locked();
      }
      lendings = lendings_now;
      turns = turns_now;
    }
    if (watcher) standby.watched = false;
  }
}

void AsyncRuntime::call_workers_back() {
  // The workers may not run yet: the lending thread may have served the loop alone so far.
  start_workers();
  standby_->recall();
}

asio::awaitable<void> AsyncRuntime::off_waiting_thread() {
  while (lending_to == this) {
    // The workers take the loop back, and this thread leaves it once the running handler (the
    // caller of this) has returned; a worker picks the task up from there.
    call_workers_back();
    co_await asio::post(context_, asio::use_awaitable);
  }
}

void AsyncRuntime::spawn(asio::awaitable<void> task) {
  start_workers();
  asio::co_spawn(context_, std::move(task), asio::detached);
}

void AsyncRuntime::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  start_workers();
  asio::co_spawn(std::move(executor), std::move(task), asio::detached);
}

void AsyncRuntime::wait_for(const std::atomic<bool>& done) {
  LoopScope scope(this);
  if (context_.stopped()) context_.restart();
  // Drive the loop here until the task ends. Workers may start meanwhile (a task spawned from
  // another thread) and finish the task themselves, so the driving never blocks for long; once
  // they run, waiting is enough.
  while (!done.load(std::memory_order_acquire)) {
    if (workers_started_.load(std::memory_order_acquire)) {
      done.wait(false, std::memory_order_acquire);
      return;
    }
    // Handlers that are ready run without reading the clock or sleeping; only when none is
    // ready does the loop wait for one (a timer, a socket, a handler posted from elsewhere).
    if (context_.poll_one() == 0) context_.run_one_for(std::chrono::milliseconds(10));
  }
}

bool AsyncRuntime::wait_until(const std::atomic<bool>& done, Clock::time_point deadline) {
  Standby& standby = *standby_;
  const bool may_lend = !on_runtime_thread();
  if (lending_to == this) {
    // A handler on the lending thread waits: the loop has nobody else until the workers are back.
    call_workers_back();
  }
  for (;;) {
    if (done.load()) return true;
    if (Clock::now() >= deadline) return false;
    bool expected = false;
    if (!may_lend || !standby.lent.compare_exchange_strong(expected, true)) {
      sleep_until(done, deadline, may_lend);
      continue;
    }
    bool served_to_the_end;
    {
      struct Release {
        Standby& standby;
        ~Release() {
          standby.lent.store(false);
          standby.wake_sleepers();  // a sleeping waiter may take the place now
        }
      } release{standby};
      served_to_the_end = lend_until(done, deadline);
    }
    // Called back (a handler held this thread up), or out of work: the workers serve the loop
    // for a period. Lend again afterwards, since they may all be held up themselves.
    if (!served_to_the_end) sleep_until(done, std::min(deadline, Clock::now() + kHandBack), false);
  }
}

bool AsyncRuntime::lend_until(const std::atomic<bool>& done, Clock::time_point deadline) {
  Standby& standby = *standby_;
  const std::uint64_t lending = standby.lendings.fetch_add(1) + 1;
  // A worker inside the loop (asleep in it, most likely) would take the events from this
  // thread: a handler posted for nothing brings each out, and it stands aside.
  for (std::size_t i = standby.in_loop.load(); i > 0; --i) asio::post(context_, [] {});
  LoopScope scope(this);
  struct Lending {
    const AsyncRuntime* outer;
    ~Lending() { lending_to = outer; }
  } restore{std::exchange(lending_to, this)};
  if (context_.stopped()) context_.restart();
  Clock::time_point now = Clock::now();
  while (!done.load()) {
    if (standby.recalled.load() == lending) return false;
    if (now >= deadline) return true;
    // Back now and then while nothing happens, to show that this thread still serves the loop
    // and to notice a recall.
    const std::size_t ran = context_.run_one_until(std::min(deadline, now + kHandBack));
    standby.turns.fetch_add(1, std::memory_order_relaxed);
    if (ran == 0 && context_.stopped()) {
      context_.restart();
      return false;  // out of work (no workers, nothing pending): only a notification can help
    }
    now = Clock::now();
  }
  return true;
}

void AsyncRuntime::sleep_until(const std::atomic<bool>& done, Clock::time_point deadline,
                               bool may_lend) {
  Standby& standby = *standby_;
  standby.sleepers.fetch_add(1);
  {
    std::unique_lock lock(standby.sleep_mutex);
    standby.sleep_cv.wait_until(lock, deadline,
                                [&] { return done.load() || (may_lend && !standby.lent.load()); });
  }
  standby.sleepers.fetch_sub(1);
}

void AsyncRuntime::notify_waiters() {
  Standby& standby = *standby_;
  // The lending thread sleeps in the loop, if anywhere: a handler posted for nothing wakes it.
  if (standby.lent.load() && lending_to != this) asio::post(context_, [] {});
  standby.wake_sleepers();
}

bool AsyncRuntime::on_waiting_thread() const { return lending_to == this; }

bool AsyncRuntime::in_runtime() { return !running_loops.empty(); }

bool AsyncRuntime::on_runtime_thread() const { return runs_here(this); }

bool AsyncRuntime::runs_here(const AsyncRuntime* runtime) {
  return std::find(running_loops.begin(), running_loops.end(), runtime) != running_loops.end();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvel::platform

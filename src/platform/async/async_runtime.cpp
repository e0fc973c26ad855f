#include "platform/async/async_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "platform/env/duration.hpp"

namespace quorvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a waiter lends itself to the loop at most, from the start of its wait. An answer that
// comes this soon reaches the waiter without a hand-off; one that comes later is worth one, and
// the waiter sleeps until notified meanwhile while the workers serve the loop.
constexpr std::chrono::milliseconds kLendWindow{1};
// How far past its planned end a lending may go before the workers take its thread for held up
// inside a handler: the loop's own waits may end a millisecond late (the reactor rounds their
// timeouts up to milliseconds).
constexpr std::chrono::milliseconds kStallGrace{2};
// The planned end of a lending that has not begun yet.
constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();

// The planned end `t` as published; the clock's last instant, a waiter's deadline that never
// comes, one tick earlier, since kNoEnd stands for a lending not begun.
std::int64_t ticks(Clock::time_point t) {
  return std::min(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
      kNoEnd - 1);
}
Clock::time_point at(std::int64_t ticks) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ticks)));
}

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
  std::atomic<bool> lent{false};               // a thread lends itself now
  std::atomic<std::uint64_t> lendings{0};      // lendings begun
  std::atomic<std::uint64_t> recalled{0};      // the lending during which workers were called back
  std::atomic<std::int64_t> lend_end{kNoEnd};  // when the current lending means to end
  std::atomic<std::size_t> in_loop{0};         // workers inside the loop
  std::atomic<std::size_t> held{0};            // threads of the loop waiting in `wait_until`

  bool workers_stand_aside() const { return lent.load() && lendings.load() != recalled.load(); }

  // Idle workers wait here while a waiter lends itself. One of them, the watcher, looks every
  // `kHandBack` while waiters come and go, and calls them all back once none lent itself for a
  // whole period, or once the lending thread has overstayed its planned end: it is held up in a
  // handler. A lending planned for long (its waiter serves a loop that has nobody else) is
  // watched without looking (`watch_far`): its waiter calls the workers back as it leaves.
  std::mutex park_mutex;
  std::condition_variable park_cv;
  std::atomic<bool> watching{false};
  std::atomic<bool> watch_far{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> callbacks{0};  // changed under park_mutex

  // Calls the standing workers back now, the watcher too.
  void call_back() {
    {
      std::lock_guard lock(park_mutex);
      callbacks.fetch_add(1);
    }
    park_cv.notify_all();
  }
  // Calls them back for the rest of lending number `lending`, because the lending thread is not
  // serving the loop.
  void recall(std::uint64_t lending) {
    recalled.store(lending);
    call_back();
  }

  // Waiters that do not lend themselves sleep here: those that would take the lending place
  // once it falls free (seekers, all on one condition) and those that wait for their flag alone
  // (or for a thread of the loop held up in a wait, which may leave the loop without anyone to
  // serve it), each on its own, so that an answer wakes only the waiter it is for.
  struct Sleeper {
    const std::atomic<bool>& done;
    bool may_lend;
    std::condition_variable wakes;
  };
  std::mutex sleep_mutex;
  std::condition_variable seek_cv;
  std::vector<Sleeper*> sleeping;  // guarded by sleep_mutex
  std::atomic<std::size_t> seekers{0};
  std::atomic<std::size_t> sleepers{0};

  void wake_seekers() {
    if (seekers.load() == 0) return;
    std::lock_guard lock(sleep_mutex);
    seek_cv.notify_all();
  }
  // Wakes the seekers and the sleepers whose flags are set, or (`lenders`) every one that may
  // lend itself.
  void wake_sleepers(bool lenders = false) {
    if (seekers.load() == 0 && sleepers.load() == 0) return;
    std::lock_guard lock(sleep_mutex);
    seek_cv.notify_all();
    for (Sleeper* sleeper : sleeping)
      if (sleeper->done.load() || (lenders && sleeper->may_lend)) sleeper->wakes.notify_one();
  }

  // The watcher's part: returns once the workers are called back (by itself or otherwise), or
  // on stopping.
  void watch(std::uint64_t seen_callbacks) {
    // Unlike any lending, so that the first look finding none waits a period before it counts.
    std::uint64_t seen_lendings = lendings.load() - 1;
    std::unique_lock lock(park_mutex);
    const auto called = [&] { return stopping.load() || callbacks.load() != seen_callbacks; };
    while (!called()) {
      const std::uint64_t lending = lendings.load();
      const std::int64_t end = lend_end.load();
      const Clock::time_point now = Clock::now();
      if (!lent.load()) {
        if (lending == seen_lendings) {
          lock.unlock();
          call_back();  // nobody lent itself for a whole period
          return;
        }
      } else if (recalled.load() == lending) {
        return;
      } else if (end != kNoEnd && now >= deadline_after<Clock>(at(end), kStallGrace)) {
        lock.unlock();
        recall(lending);  // held up inside a handler
        return;
      } else if (end != kNoEnd && at(end) - now > kLendWindow) {
        // Planned for long: its waiter calls the workers back as it leaves (or it is held up).
        watch_far.store(true);
        if (lent.load() && lendings.load() == lending && lend_end.load() == end)
          park_cv.wait_until(lock, deadline_after<Clock>(at(end), kStallGrace), called);
        watch_far.store(false);
        continue;
      }
      seen_lendings = lending;
      park_cv.wait_for(lock, kHandBack, called);
    }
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
  standby_->stopping.store(true);
  standby_->call_back();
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
    // Read before the second look, so that a call-back after it is not missed.
    const std::uint64_t callbacks = standby.callbacks.load();
    if (!standby.workers_stand_aside()) continue;
    bool free = false;
    if (standby.watching.compare_exchange_strong(free, true)) {
      standby.watch(callbacks);
      standby.watching.store(false);
      continue;
    }
    std::unique_lock lock(standby.park_mutex);
    standby.park_cv.wait(
        lock, [&] { return standby.stopping.load() || standby.callbacks.load() != callbacks; });
  }
}

void AsyncRuntime::call_workers_back() {
  // The workers may not run yet: the lending thread may have served the loop alone so far.
  start_workers();
  standby_->recall(standby_->lendings.load());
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
  const Clock::time_point window_end = deadline_after<Clock>(Clock::now(), kLendWindow);
  for (;;) {
    if (done.load()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // With no worker running, or while one waits itself, a waiter may be all the loop has: it
    // lends itself meanwhile. Otherwise only at first, and then sleeps until notified.
    const bool workers = workers_started_.load(std::memory_order_acquire);
    if (!may_lend) {
      struct Held {
        AsyncRuntime& runtime;
        explicit Held(AsyncRuntime& r) : runtime(r) {
          runtime.standby_->held.fetch_add(1);
          runtime.standby_->wake_sleepers(true);
        }
        ~Held() {
          runtime.standby_->held.fetch_sub(1);
          // A waiter that lends itself in this one's stead may leave now.
          if (runtime.standby_->lent.load()) asio::post(runtime.context_, [] {});
        }
      } held(*this);
      sleep_until(done, deadline, false, false);
      continue;
    }
    if (workers && now >= window_end && standby.held.load() == 0) {
      sleep_until(done, deadline, false, true);
      continue;
    }
    bool expected = false;
    if (!standby.lent.compare_exchange_strong(expected, true)) {
      const bool for_a_while = workers && standby.held.load() == 0;
      sleep_until(done, for_a_while ? std::min(deadline, window_end) : deadline, true, true);
      continue;
    }
    Lent outcome = Lent::Ended;  // should a handler throw
    {
      struct Release {
        AsyncRuntime& runtime;
        Standby& standby;
        bool workers_run;
        const Lent& outcome;
        ~Release() {
          // Handlers that the last one run here made ready wait in the loop's queue, and nothing
          // wakes a worker asleep in the loop for them (the thread that ran it is taken to look
          // next): a handler posted for nothing does.
          if (standby.in_loop.load() > 0) asio::post(runtime.context_, [] {});
          standby.lend_end.store(kNoEnd);
          standby.lent.store(false);
          standby.wake_seekers();  // a waiter that would lend itself may take the place now
          // This thread serves the loop no more: the workers take it back at once, unless a
          // waiter may well lend itself again soon (the watcher looks after that).
          if (workers_run && outcome != Lent::Recalled &&
              (outcome == Lent::Ended || standby.watch_far.load()))
            standby.call_back();
        }
      } release{*this, standby, workers_started_.load(), outcome};
      outcome = lend_until(done, deadline, window_end);
      release.workers_run = workers_started_.load();
    }
    // Called back: a handler held this thread up, so the workers serve the loop for a period.
    // Within the window it lends itself again afterwards, since they may all be held up as well.
    if (outcome == Lent::Recalled)
      sleep_until(done,
                  std::min({deadline, window_end, deadline_after<Clock>(Clock::now(), kHandBack)}),
                  false, false);
  }
}

AsyncRuntime::Lent AsyncRuntime::lend_until(const std::atomic<bool>& done,
                                            Clock::time_point deadline,
                                            Clock::time_point window_end) {
  Standby& standby = *standby_;
  // Until when this thread lends itself, as far as it can tell now; published for the watcher.
  auto planned_end = [&] {
    const bool alone = !workers_started_.load(std::memory_order_acquire) || standby.held.load() > 0;
    return alone ? deadline : std::min(deadline, window_end);
  };
  Clock::time_point end = planned_end();
  standby.lend_end.store(ticks(end));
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
  // Keeps the loop from running dry meanwhile, which would end each wait in it at once: this
  // thread sleeps in the loop until a handler is ready (a notification is one) or its time is up.
  const auto busy = asio::make_work_guard(context_);
  for (;;) {
    if (done.load()) return Lent::Served;
    if (standby.recalled.load() == lending) return Lent::Recalled;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Lent::Served;
    if (const Clock::time_point next = planned_end(); next != end) {
      end = next;
      standby.lend_end.store(ticks(end));
    }
    if (now >= end) return Lent::Ended;
    context_.run_one_until(end);
  }
}

void AsyncRuntime::sleep_until(const std::atomic<bool>& done, Clock::time_point deadline, bool seek,
                               bool may_lend) {
  Standby& standby = *standby_;
  const auto woken = [&] {
    return done.load() || (may_lend && !standby.lent.load() && (seek || standby.held.load() > 0));
  };
  if (seek) {
    standby.seekers.fetch_add(1);
    {
      std::unique_lock lock(standby.sleep_mutex);
      standby.seek_cv.wait_until(lock, deadline, woken);
    }
    standby.seekers.fetch_sub(1);
    return;
  }
  Standby::Sleeper sleeper{done, may_lend, {}};
  standby.sleepers.fetch_add(1);
  {
    std::unique_lock lock(standby.sleep_mutex);
    standby.sleeping.push_back(&sleeper);
    sleeper.wakes.wait_until(lock, deadline, woken);
    std::erase(standby.sleeping, &sleeper);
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

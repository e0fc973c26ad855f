#include "tensor_chain/tcp/internal/io_loop.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "platform/async/async_runtime.hpp"
#include "platform/env/duration.hpp"
#include "platform/logging.hpp"

namespace quorvel::tensor_chain::tcp::internal {

namespace {

constexpr std::string_view kTarget = "tensor_chain::tcp";

void set_timer(int timer, std::chrono::nanoseconds after) {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
  ::timerfd_settime(timer, 0, &spec, nullptr);
}

}  // namespace

struct LoopEnd {
  mutable std::mutex mutex;
  mutable std::condition_variable ended_cv;
  bool ended = false;  // guarded by mutex
  // The loop's threads, set before either runs a task; the runtime only compared, as it may be
  // gone.
  const platform::AsyncRuntime* runtime = nullptr;
  std::thread::id relief;

  bool on_own_thread() const {
    return std::this_thread::get_id() == relief || platform::AsyncRuntime::runs_here(runtime);
  }

  void reached() {
    std::lock_guard lock(mutex);
    ended = true;
    ended_cv.notify_all();
  }
};

struct IoLoop::Relief {
  explicit Relief(int fd, platform::AsyncRuntime& loop) : timer(fd), runtime(loop) {}
  Relief(const Relief&) = delete;
  Relief& operator=(const Relief&) = delete;
  ~Relief() { ::close(timer); }

  const int timer;  // a timerfd
  platform::AsyncRuntime& runtime;
  std::atomic<bool> inline_running{false};
  // When the statement running on the network thread began (steady clock, nanoseconds), and
  // whether the timer is set to fire: the network thread sets it only when it is not, and the
  // relief, woken early for a later statement, sets it again for what that one has left. So a run
  // of short statements costs no system call each, and wakes the relief once per kRelief at most.
  std::atomic<std::int64_t> inline_since{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> serving{false};  // the relief thread is in the loop; set false under mutex
  std::condition_variable left;      // the relief left the loop
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::function<void()> on_relief;  // guarded by mutex: of the statement running, if any
};

platform::Result<std::shared_ptr<IoLoop>, std::string> IoLoop::start() {
  QUORVEL_ASSIGN_OR_RETURN(auto runtime, platform::AsyncRuntime::create(1));
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer < 0) return platform::fail(std::string(std::strerror(errno)));
  auto relief = std::make_shared<Relief>(timer, *runtime);
  try {
    return std::shared_ptr<IoLoop>(new IoLoop(std::move(runtime), std::move(relief)));
  } catch (const std::system_error& error) {
    return platform::fail(std::string(error.what()));
  }
}

IoLoop::IoLoop(std::unique_ptr<platform::AsyncRuntime> runtime, std::shared_ptr<Relief> relief)
    : runtime_(std::move(runtime)),
      end_(std::make_shared<LoopEnd>()),
      relief_state_(std::move(relief)),
      relief_([relief = relief_state_] { relieve(relief); }) {
  end_->runtime = runtime_.get();
  end_->relief = relief_.get_id();
}

IoLoop::~IoLoop() {
  relief_state_->stopping.store(true);
  set_timer(relief_state_->timer, std::chrono::nanoseconds(1));  // wakes the relief, to leave
  // The relief may sleep in the loop: it leaves once the loop stops. So does the network thread;
  // what is still pending there would be dropped with the loop in a moment anyway.
  context().stop();
  if (!on_own_thread()) {
    relief_.join();
    runtime_.reset();  // joins the network thread
    end_->reached();
    return;
  }
  // Dropped by a task of this very loop: its thread leaves the loop once the task returns, and
  // another thread joins it then.
  try {
    std::thread([runtime = std::move(runtime_), relief = std::move(relief_), end = end_]() mutable {
      relief.join();
      runtime.reset();
      end->reached();
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to spare: the loop is left running rather than joined by itself.
    platform::log::warn(kTarget, "could not release a network loop", {{"error", error.what()}});
    relief_.detach();
    (void)runtime_.release();
  }
}

bool IoLoop::await_end(const LoopEnd& end, std::chrono::milliseconds patience) {
  const bool own_thread = end.on_own_thread();
  std::unique_lock lock(end.mutex);
  if (!own_thread) {
    end.ended_cv.wait_until(lock,
                            platform::deadline_after<std::chrono::steady_clock>(
                                std::chrono::steady_clock::now(), patience),
                            [&] { return end.ended; });
  }
  return end.ended;
}

asio::io_context& IoLoop::context() { return runtime_->context(); }

bool IoLoop::on_own_thread() const { return end_->on_own_thread(); }

bool IoLoop::may_inline() const {
  // The network thread runs the loop and lends itself nowhere; a lending caller and the relief
  // must not be held up by a statement.
  return runtime_->on_runtime_thread() && !runtime_->on_waiting_thread() &&
         !relief_state_->inline_running.load() && !relief_state_->serving.load();
}

bool IoLoop::begin_inline(std::function<void()> on_relief) {
  if (!may_inline()) return false;
  // Only the network thread begins a statement here, so the time is its own to write.
  relief_state_->inline_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
  bool free = false;
  if (!relief_state_->inline_running.compare_exchange_strong(free, true)) return false;
  {
    std::lock_guard lock(relief_state_->mutex);
    relief_state_->on_relief = std::move(on_relief);
  }
  // A relief that went into the loop meanwhile (woken by the timer of an earlier statement) would
  // not hear the timer: the statement goes to a worker instead.
  if (relief_state_->serving.load()) {
    end_inline();
    return false;
  }
  if (!relief_state_->armed.exchange(true)) set_timer(relief_state_->timer, kRelief);
  return true;
}

void IoLoop::end_inline() {
  // The timer is left as it is: one that fires with no statement running, or for a later one
  // that has not yet run long, only has the relief look and sleep again.
  std::function<void()> done;
  {
    std::lock_guard lock(relief_state_->mutex);
    done.swap(relief_state_->on_relief);
  }
  relief_state_->inline_running.store(false);
  if (!relief_state_->serving.load()) return;
  // The relief sleeps in the loop: a handler posted for nothing wakes it, and this thread waits
  // for it to leave before it serves the loop again, so that it cannot take that handler itself.
  // (A caller lending itself may; the relief then leaves after the next handler it runs, while
  // the two of them serve the loop.)
  asio::post(context(), [] {});
  std::unique_lock lock(relief_state_->mutex);
  relief_state_->left.wait(lock, [&] { return !relief_state_->serving.load(); });
}

void IoLoop::relieve(const std::shared_ptr<Relief>& relief) {
  for (;;) {
    std::uint64_t expirations = 0;
    const ssize_t n = ::read(relief->timer, &expirations, sizeof expirations);
    if (relief->stopping.load()) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      platform::log::warn(kTarget, "the network loop's relief stopped",
                          {{"error", std::string(std::strerror(errno))}});
      return;
    }
    // Unset before the statement is looked at: one that begins from here on sets the timer
    // itself, and one that began before is seen here.
    relief->armed.store(false);
    if (!relief->inline_running.load()) continue;
    const auto ran = std::chrono::steady_clock::now().time_since_epoch() -
                     std::chrono::steady_clock::duration(relief->inline_since.load());
    if (ran < kRelief) {
      // Set by an earlier statement: this one has its time still.
      if (!relief->armed.exchange(true)) set_timer(relief->timer, kRelief - ran);
      continue;
    }
    // The network thread is held up by a statement: serve its loop until it is back, asleep in
    // the loop while nothing happens there (end_inline wakes this thread, and the network thread
    // waits for it to leave). Meanwhile no statement runs on the network thread (may_inline).
    relief->serving.store(true);
    for (;;) {
      std::function<void()> on_relief;
      {
        std::lock_guard lock(relief->mutex);
        on_relief.swap(relief->on_relief);
      }
      if (on_relief) on_relief();
      if (!relief->inline_running.load() || relief->stopping.load()) break;
      if (relief->runtime.context().run_one() == 0 && relief->runtime.context().stopped()) break;
    }
    {
      std::lock_guard lock(relief->mutex);
      relief->serving.store(false);
    }
    relief->left.notify_all();
    // Handlers that the last one run here made ready wait in the loop's queue, and nothing wakes
    // the network thread, asleep in the loop, for them: a handler posted for nothing does.
    asio::post(relief->runtime.context(), [] {});
  }
}

}  // namespace quorvel::tensor_chain::tcp::internal

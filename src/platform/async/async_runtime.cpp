#include "platform/async/async_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <asio/detached.hpp>

namespace quorvel::platform {
namespace {

// The runtimes whose loops this thread is running at the moment, innermost last; a thread inside
// `block_on` that another runtime's task called into holds both.
thread_local std::vector<const AsyncRuntime*> running_loops;

struct LoopScope {
  explicit LoopScope(const AsyncRuntime* runtime) { running_loops.push_back(runtime); }
  ~LoopScope() { running_loops.pop_back(); }
};

}  // namespace

Result<std::unique_ptr<AsyncRuntime>, std::string> AsyncRuntime::create(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    return std::unique_ptr<AsyncRuntime>(new AsyncRuntime(workers));
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

AsyncRuntime::AsyncRuntime(std::size_t workers) : worker_count_(workers) {
  // Asio makes its I/O and timer drivers on first use; make them now, so that a runtime that
  // cannot have them fails here, as a value, and not inside some task later.
  asio::steady_timer drivers(context_);
}

AsyncRuntime::~AsyncRuntime() {
  keep_alive_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

void AsyncRuntime::start_workers() {
  std::call_once(workers_once_, [this] {
    keep_alive_.emplace(context_.get_executor());
    if (context_.stopped()) context_.restart();
    for (std::size_t i = 0; i < worker_count_; ++i) {
      workers_.emplace_back([this] {
        LoopScope scope(this);
        context_.run();
      });
    }
    workers_started_.store(true, std::memory_order_release);
  });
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

bool AsyncRuntime::in_runtime() { return !running_loops.empty(); }

bool AsyncRuntime::on_runtime_thread() const {
  return std::find(running_loops.begin(), running_loops.end(), this) != running_loops.end();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvel::platform

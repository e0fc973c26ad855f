#pragma once

// Waiting primitives for tasks of `AsyncRuntime` (async_runtime.hpp): a first-come first-served
// mutex that may be held across awaits, a bounded queue from many senders to one receiver, and a
// broadcast stop signal.
//
// None of them belongs to a runtime: tasks of any runtime, and plain threads for the non-waiting
// calls, may share one. A waiting task sleeps on its own runtime's loop, so
//   - a wait can be cancelled like any Asio operation (for example by `with_timeout`); the
//     cancelled wait throws `asio::system_error` with `asio::error::operation_aborted` and
//     takes nothing;
//   - when a runtime is destroyed with a task still waiting, the task is dropped and its place
//     in the line given up; what it was handed but never took (the mutex) passes to the next.
// Every member may be called from any thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/error.hpp"

namespace quorvel::platform {

namespace async_detail {

// The line of tasks waiting on one primitive, guarded by the primitive's `mutex`.
struct WaitLine;

struct SyncState {
  SyncState();
  ~SyncState();
  std::mutex mutex;
  std::unique_ptr<WaitLine> line;
};

// Suspends the calling task until `ready` (run under `state.mutex`) answers true. With an
// `abandon`, a wake-up is itself the grant and `ready` is not asked again; a task dropped after
// its grant calls `abandon` (under the mutex) to pass the grant on.
using ReadyFn = bool (*)(SyncState& state);
using AbandonFn = void (*)(SyncState& state);
asio::awaitable<void> wait_until(std::shared_ptr<SyncState> state, ReadyFn ready,
                                 AbandonFn abandon = nullptr);

// Wakes the first waiting task for a handover; false when no task waits. Under the mutex.
bool wake_first(SyncState& state);
// Wakes every waiting task so that each asks `ready` again. Under the mutex.
void wake_all(SyncState& state);

struct MutexState : SyncState {
  bool locked = false;
};

struct StopState : SyncState {
  bool stopped = false;
  std::size_t senders = 1;
};

}  // namespace async_detail

// `AsyncMutex`: at most one holder at a time, granted in the order tasks asked. The holder owns
// a `Guard` and may await while holding it; the guard releases the mutex when it goes (also when
// the task fails with an exception or is dropped with its runtime).
//
//   auto guard = co_await store_mutex.lock();
//   co_await write_chunks();   // others wait here, in line
//                              // released when `guard` leaves scope
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    // Releases the mutex early; nothing when already released.
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<async_detail::MutexState> mutex) : mutex_(std::move(mutex)) {}
    std::shared_ptr<async_detail::MutexState> mutex_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex, behind every task that asked before.
  asio::awaitable<Guard> lock();
  // The mutex when it is free and nobody waits for it; nothing otherwise.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<async_detail::MutexState> state_;
};

// The bounded queue: `make_async_queue<T>(capacity)` answers its sending and receiving ends.
// `AsyncSender<T>` is copied for each producer; `AsyncReceiver<T>` has one owner. Items come out
// in the order they went in.
//   - `try_send` never waits: it fails with `SendError::Kind::Full` (and the count of items
//     waiting) when `capacity` items wait, with `Closed` when the receiver is gone or closed;
//     the refused item is handed back in the error.
//   - `try_receive` never waits: an item, or `Empty`, or `Closed` once the queue is empty and
//     every sender is gone.
//   - `receive` waits for an item; nothing once the queue is empty and every sender is gone.
// A handle that was moved from may only be assigned to or destroyed.
template <typename T>
class AsyncSender;
template <typename T>
class AsyncReceiver;

template <typename T>
struct SendError {
  enum class Kind { Full, Closed };
  Kind kind_;
  std::size_t pending = 0;  // items waiting when refused as full
  T item;
  Kind kind() const { return kind_; }
};

enum class ReceiveError { Empty, Closed };

namespace async_detail {

template <typename T>
struct QueueState : SyncState {
  std::deque<T> items;
  std::size_t capacity = 1;
  std::size_t senders = 1;
  bool receiver_open = true;

  static bool readable(SyncState& base) {
    auto& state = static_cast<QueueState&>(base);
    return !state.items.empty() || state.senders == 0;
  }
};

}  // namespace async_detail

template <typename T>
class AsyncSender {
 public:
  AsyncSender(const AsyncSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  AsyncSender(AsyncSender&&) noexcept = default;
  AsyncSender& operator=(AsyncSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~AsyncSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) async_detail::wake_all(*state_);
  }

  Result<void, SendError<T>> try_send(T item) const {
    std::lock_guard lock(state_->mutex);
    using Kind = typename SendError<T>::Kind;
    if (!state_->receiver_open) return fail(SendError<T>{Kind::Closed, 0, std::move(item)});
    if (state_->items.size() >= state_->capacity)
      return fail(SendError<T>{Kind::Full, state_->items.size(), std::move(item)});
    state_->items.push_back(std::move(item));
    async_detail::wake_all(*state_);
    return {};
  }

  // Items waiting in the queue now.
  std::size_t pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  template <typename U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> make_async_queue(std::size_t capacity);
  explicit AsyncSender(std::shared_ptr<async_detail::QueueState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<async_detail::QueueState<T>> state_;
};

template <typename T>
class AsyncReceiver {
 public:
  AsyncReceiver(AsyncReceiver&&) noexcept = default;
  AsyncReceiver& operator=(AsyncReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~AsyncReceiver() { close(); }

  Result<T, ReceiveError> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty())
      return fail(state_->senders == 0 ? ReceiveError::Closed : ReceiveError::Empty);
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto item = try_receive();
      if (item) co_return std::move(*item);
      if (item.error() == ReceiveError::Closed) co_return std::nullopt;
      co_await async_detail::wait_until(state_, &async_detail::QueueState<T>::readable);
    }
  }

  // Refuses further sends; items already sent can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
  }

 private:
  template <typename U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> make_async_queue(std::size_t capacity);
  explicit AsyncReceiver(std::shared_ptr<async_detail::QueueState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<async_detail::QueueState<T>> state_;
};

// A queue holding at most `capacity` items (at least 1).
template <typename T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_queue(std::size_t capacity) {
  auto state = std::make_shared<async_detail::QueueState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {AsyncSender<T>(state), AsyncReceiver<T>(state)};
}

// `StopSignal`: the sending side of a broadcast stop. Copies share one signal; it fires when any
// copy calls `stop` or when the last copy goes. Every `StopListener` of it, made before or after,
// sees it.
class StopListener;

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal& other);
  StopSignal(StopSignal&&) noexcept = default;
  StopSignal& operator=(StopSignal other) noexcept;
  ~StopSignal();

  void stop();
  StopListener listener() const;

 private:
  std::shared_ptr<async_detail::StopState> state_;
};

class StopListener {
 public:
  bool stopped() const;
  // Ends once the signal has fired; at once when it already has.
  asio::awaitable<void> wait() const;

 private:
  friend class StopSignal;
  explicit StopListener(std::shared_ptr<async_detail::StopState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<async_detail::StopState> state_;
};

}  // namespace quorvel::platform

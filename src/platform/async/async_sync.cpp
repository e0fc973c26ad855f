#include "platform/async/async_sync.hpp"

#include <list>
#include <system_error>

#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel::platform {
namespace async_detail {

// A waiting task sleeps in a receive on a channel of its own, made on its runtime's loop: waking
// it is sending one empty message. The channel belongs to the loop, so a runtime that goes away
// drops the task with its other pending operations, and a cancellation of the task reaches the
// receive like any other wait. Unlike a timer, a channel wakes without a system call. (The flag
// in the message is there because this Asio cannot make a channel of a lone error code.)
using Bell = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

struct Parked {
  SyncState* state;
  Bell* bell;
  AbandonFn abandon;
  bool linked = false;  // in the line
  bool woken = false;   // granted (handover) or told to look again
  bool taken = false;   // the task resumed and took what it was woken for
  std::list<Parked*>::iterator place;

  Parked(SyncState* s, Bell* b, AbandonFn a) : state(s), bell(b), abandon(a) {}
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked();
};

struct WaitLine {
  std::list<Parked*> parked;

  void push(Parked* p) {
    p->place = parked.insert(parked.end(), p);
    p->linked = true;
  }
  void remove(Parked* p) {
    parked.erase(p->place);
    p->linked = false;
  }
  void wake(Parked* p) {
    remove(p);
    p->woken = true;
    p->bell->try_send(std::error_code(), true);
  }
};

Parked::~Parked() {
  // Reached without `taken` only when the task is dropped (its runtime went away, or the wait
  // was cancelled): give up the place, or pass on a grant that was never taken.
  std::lock_guard lock(state->mutex);
  if (linked) {
    state->line->remove(this);
  } else if (woken && !taken && abandon != nullptr) {
    abandon(*state);
  }
}

SyncState::SyncState() : line(std::make_unique<WaitLine>()) {}
SyncState::~SyncState() = default;

bool wake_first(SyncState& state) {
  if (state.line->parked.empty()) return false;
  state.line->wake(state.line->parked.front());
  return true;
}

void wake_all(SyncState& state) {
  while (!state.line->parked.empty()) state.line->wake(state.line->parked.front());
}

asio::awaitable<void> wait_until(std::shared_ptr<SyncState> state, ReadyFn ready,
                                 AbandonFn abandon) {
  {
    std::lock_guard lock(state->mutex);
    if (ready(*state)) co_return;
  }
  Bell bell(co_await asio::this_coro::executor, 1);
  Parked parked(state.get(), &bell, abandon);
  std::error_code ignored;
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  co_await asio::async_initiate<decltype(token), void(std::error_code, bool)>(
      [&](auto handler) {
        // Asked again under the lock, together with joining the line, so that a wake-up
        // between the first look and now is not lost.
        std::lock_guard lock(state->mutex);
        if (ready(*state)) {
          parked.woken = true;
          bell.try_send(std::error_code(), true);
        } else {
          state->line->push(&parked);
        }
        bell.async_receive(std::move(handler));
      },
      token);
  std::lock_guard lock(state->mutex);
  if (!parked.woken) {
    // The wait was cancelled before any wake-up.
    state->line->remove(&parked);
    throw asio::system_error(asio::error::operation_aborted);
  }
  parked.taken = true;
}

}  // namespace async_detail

namespace {

bool try_acquire(async_detail::SyncState& base) {
  auto& state = static_cast<async_detail::MutexState&>(base);
  if (state.locked) return false;
  state.locked = true;
  return true;
}

// Hands the mutex to the first task in line, or frees it. Under the state's mutex.
void release(async_detail::SyncState& base) {
  auto& state = static_cast<async_detail::MutexState&>(base);
  if (!async_detail::wake_first(state)) state.locked = false;
}

bool has_stopped(async_detail::SyncState& base) {
  return static_cast<async_detail::StopState&>(base).stopped;
}

void fire(async_detail::StopState& state) {
  state.stopped = true;
  async_detail::wake_all(state);
}

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<async_detail::MutexState>()) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  co_await async_detail::wait_until(state, &try_acquire, &release);
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (!try_acquire(*state_)) return std::nullopt;
  return Guard(state_);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!mutex_) return;
  auto state = std::move(mutex_);
  std::lock_guard lock(state->mutex);
  release(*state);
}

StopSignal::StopSignal() : state_(std::make_shared<async_detail::StopState>()) {}

StopSignal::StopSignal(const StopSignal& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

StopSignal& StopSignal::operator=(StopSignal other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

StopSignal::~StopSignal() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) fire(*state_);
}

void StopSignal::stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  fire(*state_);
}

StopListener StopSignal::listener() const { return StopListener(state_); }

bool StopListener::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

asio::awaitable<void> StopListener::wait() const {
  co_await async_detail::wait_until(state_, &has_stopped);
}

}  // namespace quorvel::platform

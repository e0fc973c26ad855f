#pragma once

// `ExecutionTurn`: the one exclusion of a router's execute entry points. One thread at a time
// holds the turn; the holder may take it again (a statement that runs another, the parsed road
// inside the text road) and gives it up when its outermost hold ends. A thread that holds it
// while it waits for other nodes steps aside, so that the other nodes' statements can run
// here meanwhile and two nodes that query each other never wait on each other.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel::query_router {

class ExecutionTurn {
 public:
  // Holds the turn until it goes out of scope.
  class [[nodiscard]] Hold {
   public:
    explicit Hold(ExecutionTurn* turn) : turn_(turn) {
      if (turn_) turn_->lock();
    }
    Hold(Hold&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (turn_) turn_->unlock();
    }

   private:
    ExecutionTurn* turn_;
  };

  // Gives up every hold this thread has on the turn until it goes out of scope, then takes
  // them back (waiting for the turn). Does nothing on a thread that holds no turn.
  class [[nodiscard]] StepAside {
   public:
    explicit StepAside(ExecutionTurn* turn) : turn_(turn), depth_(turn ? turn->release() : 0) {}
    StepAside(const StepAside&) = delete;
    StepAside& operator=(const StepAside&) = delete;
    ~StepAside() {
      if (turn_ && depth_ > 0) turn_->reacquire(depth_);
    }

   private:
    ExecutionTurn* turn_;
    std::size_t depth_;
  };

  Hold hold() { return Hold(this); }
  StepAside step_aside() { return StepAside(this); }

 private:
  void lock() {
    std::unique_lock lock(mutex_);
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return;
    }
    take(lock, 1);
  }
  void unlock() {
    std::unique_lock lock(mutex_);
    if (--depth_ == 0) give_up(lock);
  }
  std::size_t release() {
    std::unique_lock lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
    const std::size_t depth = std::exchange(depth_, 0);
    give_up(lock);
    return depth;
  }
  void reacquire(std::size_t depth) {
    std::unique_lock lock(mutex_);
    take(lock, depth);
  }

  // Waits until the turn is free and takes it `depth` times over.
  void take(std::unique_lock<std::mutex>& lock, std::size_t depth) {
    free_.wait(lock, [&] { return depth_ == 0; });
    owner_ = std::this_thread::get_id();
    depth_ = depth;
  }
  // Once depth_ is 0: clears the owner and wakes one waiter, outside the lock.
  void give_up(std::unique_lock<std::mutex>& lock) {
    owner_ = {};
    lock.unlock();
    free_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  std::size_t depth_ = 0;
};

}  // namespace quorvel::query_router

// The annotated mutexes exclude as the standard ones do. The thread-safety analysis checks this
// file too, so the annotated holders below are also what the analysis accepts.

#include "platform/mutex.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvel::platform {
namespace {

class Counter {
 public:
  void add() EXCLUDES(mutex_) {
    MutexLock hold(mutex_);
    ++count_;
  }
  int count() EXCLUDES(mutex_) {
    MutexLock hold(mutex_);
    return count_;
  }

 private:
  Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

class Table {
 public:
  void put(int value) EXCLUDES(mutex_) {
    WriterLock hold(mutex_);
    values_.push_back(value);
  }
  std::size_t size() const EXCLUDES(mutex_) {
    ReaderLock hold(mutex_);
    return values_.size();
  }
  // Answers while the caller holds the lock in either mode.
  bool empty_locked() const REQUIRES_SHARED(mutex_) { return values_.empty(); }
  SharedMutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  mutable SharedMutex mutex_;
  std::vector<int> values_ GUARDED_BY(mutex_);
};

TEST(Mutex, WritersLoseNoUpdate) {
  Counter counter;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) counter.add();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.count(), 40'000);
}

// Whether another thread could take `mutex` shared / exclusively just now.
bool can_read(SharedMutex& mutex) {
  bool got = false;
  std::thread([&] {
    if (mutex.try_lock_shared()) {
      got = true;
      mutex.unlock_shared();
    }
  }).join();
  return got;
}

bool can_write(SharedMutex& mutex) {
  bool got = false;
  std::thread([&] {
    if (mutex.try_lock()) {
      got = true;
      mutex.unlock();
    }
  }).join();
  return got;
}

TEST(SharedMutex, ReadersShareAndWritersExclude) {
  Table table;
  {
    ReaderLock one(table.mutex());
    EXPECT_TRUE(can_read(table.mutex()));
    EXPECT_FALSE(can_write(table.mutex()));
    EXPECT_TRUE(table.empty_locked());
  }
  {
    WriterLock only(table.mutex());
    EXPECT_FALSE(can_read(table.mutex()));
    EXPECT_FALSE(can_write(table.mutex()));
  }
  EXPECT_TRUE(can_write(table.mutex()));

  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        table.put(i);
        (void)table.size();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.size(), 4000u);
}

}  // namespace
}  // namespace quorvel::platform

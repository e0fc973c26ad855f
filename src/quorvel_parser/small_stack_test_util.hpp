#pragma once

// Test support: runs a piece of a test on a thread whose whole stack is small, so that a
// test fails with a crash where code would use stack in proportion to its input.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace quorvel::quorvel_parser::test_support {

// 256 KiB. Address-sanitizer builds about double the parser's frames and need room of their
// own, so they get four times as much; the bound still stands far below what unbounded
// recursion over the inputs of these tests would take.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSmallStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t kSmallStackBytes = 256 * 1024;
#endif

inline void run_on_small_stack(const std::function<void()>& body, std::size_t bytes = kSmallStackBytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace quorvel::quorvel_parser::test_support

#pragma once

// Helpers for the parser's tests: a parser over a text, a tree's height, and a thread with a
// small stack for the tests of deep input.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/testing.hpp"
#include "quorvel_parser/ast_children.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser::test {

using platform::test::repeat;

// A parser at the first token of `text`; a text the lexer refuses fails the calling test.
inline Parser parser_over(std::string_view text) {
  auto parser = Parser::create(text);
  EXPECT_TRUE(parser.has_value());
  return std::move(*parser);
}

// The height of a tree in expression and query nodes, as the parser counts it against
// kMaxExprDepth: 1 for a leaf, one more than its tallest child otherwise. Walks with a
// work list, so any tree is safe to measure.
template <typename Node>
std::uint32_t tree_height(const Node& root) {
  struct Pending {
    const Expr* expr;
    const SelectStmt* select;
    std::uint32_t depth;
  };
  std::vector<Pending> pending;
  const auto push_children = [&pending](const auto& node, std::uint32_t depth) {
    for_each_child(node, [&](const auto& child) {
      if constexpr (std::is_same_v<std::decay_t<decltype(child)>, Expr>) {
        pending.push_back({&child, nullptr, depth + 1});
      } else {
        pending.push_back({nullptr, &child, depth + 1});
      }
    });
  };
  std::uint32_t height = 1;
  push_children(root, 1);
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    height = std::max(height, next.depth);
    if (next.expr) {
      push_children(*next.expr, next.depth);
    } else {
      push_children(*next.select, next.depth);
    }
  }
  return height;
}

// Runs `body` on a thread whose whole stack is small, so that a test fails with a crash
// where code would use stack in proportion to its input.
//
// 256 KiB. Address-sanitizer builds about double the parser's frames and need room of their
// own, so they get four times as much; the bound still stands far below what unbounded
// recursion over the inputs of these tests would take.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSmallStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t kSmallStackBytes = 256 * 1024;
#endif

inline void run_on_small_stack(const std::function<void()>& body,
                               std::size_t bytes = kSmallStackBytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace quorvel::quorvel_parser::test

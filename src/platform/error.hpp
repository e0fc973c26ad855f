#pragma once

// The shape every component's error follows. Errors are values: an operation returns
// `Result<T, E>` (a `std::expected`) holding its result or its component's error, and no
// exception crosses a component boundary.
//
// A component's error is a small value type with
//   - `kind()`: an `enum class` naming what went wrong, for callers that branch on it, and
//   - `message()`: the exact text of the error, rendered from its kind and fields.
// A caller's error converts from a callee's by an explicit constructor or function that
// keeps the callee's message where the caller's own message embeds it.

#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quorvel::platform {

template <typename E>
concept ComponentError = requires(const E& e) {
  { e.kind() };
  requires std::is_enum_v<std::remove_cvref_t<decltype(e.kind())>>;
  { e.message() } -> std::convertible_to<std::string>;
};

template <typename T, typename E>
using Result = std::expected<T, E>;

// `return fail(Error{...});` reads better than spelling out std::unexpected.
template <typename E>
constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace quorvel::platform

// The one way to pass an error up. Both forms evaluate `expr` (a `Result`) once and, when it
// holds an error, return that error from the enclosing function; the enclosing function's error
// type must be implicitly constructible from it (convert explicitly with `transform_error`
// where a caller's error wraps a callee's).
//
//   QUORVEL_RETURN_IF_ERROR(slab.check(key));            // the value, if any, is dropped
//   QUORVEL_ASSIGN_OR_RETURN(auto row, table.read(id));  // declares `row`
//   QUORVEL_ASSIGN_OR_RETURN(count, scan(prefix));       // assigns an existing `count`
#define QUORVEL_RETURN_IF_ERROR(...)                                                      \
  do {                                                                                    \
    auto&& quorvel_result_ = (__VA_ARGS__);                                               \
    if (!quorvel_result_) return ::std::unexpected(::std::move(quorvel_result_).error()); \
  } while (false)

#define QUORVEL_ASSIGN_OR_RETURN(lhs, ...) \
  QUORVEL_ASSIGN_OR_RETURN_IMPL_(QUORVEL_CONCAT_(quorvel_result_, __LINE__), lhs, __VA_ARGS__)

#define QUORVEL_CONCAT_INNER_(a, b) a##b
#define QUORVEL_CONCAT_(a, b) QUORVEL_CONCAT_INNER_(a, b)
#define QUORVEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)           \
  auto tmp = (__VA_ARGS__);                                     \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(tmp).value()

// Any component error formats as its message.
template <quorvel::platform::ComponentError E>
struct fmt::formatter<E> : fmt::formatter<std::string> {
  auto format(const E& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(error.message(), ctx);
  }
};

#pragma once

// Runs one piece of blob or checkpoint work as a task on the router's blob runtime and waits
// for it. Brings in Asio: include it only from the sources that run such work.

#include <string>
#include <type_traits>
#include <utility>

#include "platform/async/async_runtime.hpp"
#include "query_router/error.hpp"

namespace quorvel::query_router {

// `work` is called on the runtime; its answer is handed back to the waiting caller. The
// caller must not be running the runtime's own loop (see `AsyncRuntime::block_on`).
template <typename Work>
std::invoke_result_t<Work&> run_on_runtime(platform::AsyncRuntime& runtime, Work work) {
  using T = std::invoke_result_t<Work&>;
  return runtime.block_on(
      [](Work task) -> asio::awaitable<T> { co_return task(); }(std::move(work)));
}

// `run_on_runtime` for work that answers a component's result: its error becomes the
// router error `to_error` makes of the component error's message.
template <typename Work>
auto run_on_runtime_as(platform::AsyncRuntime& runtime, RouterError (*to_error)(std::string),
                       Work work) {
  return run_on_runtime(runtime, [&]() {
    auto answer = work();
    using Value = typename decltype(answer)::value_type;
    if (!answer) return Result<Value>(platform::fail(to_error(answer.error().message())));
    if constexpr (std::is_void_v<Value>) {
      return Result<void>();
    } else {
      return Result<Value>(std::move(*answer));
    }
  });
}

}  // namespace quorvel::query_router

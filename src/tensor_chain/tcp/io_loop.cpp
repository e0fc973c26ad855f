#include "tensor_chain/tcp/internal/io_loop.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"

namespace quorvel::tensor_chain::tcp::internal {

platform::Result<std::shared_ptr<IoLoop>, std::string> IoLoop::start() {
  QUORVEL_ASSIGN_OR_RETURN(auto runtime, platform::AsyncRuntime::create(1));
  return std::shared_ptr<IoLoop>(new IoLoop(std::move(runtime)));
}

IoLoop::IoLoop(std::unique_ptr<platform::AsyncRuntime> runtime) : runtime_(std::move(runtime)) {}

IoLoop::~IoLoop() {
  if (!runtime_->on_runtime_thread()) return;  // the runtime's destructor joins its thread
  // Dropped by a task of this very loop: its thread leaves the loop once the task returns, and
  // another thread joins it then.
  try {
    std::thread([runtime = std::move(runtime_)]() mutable { runtime.reset(); }).detach();
  } catch (const std::system_error& error) {
    // No thread to spare: the loop is left running rather than joined by itself.
    platform::log::warn("tensor_chain::tcp", "could not release a network loop",
                        {{"error", error.what()}});
    (void)runtime_.release();
  }
}

asio::io_context& IoLoop::context() { return runtime_->context(); }

}  // namespace quorvel::tensor_chain::tcp::internal

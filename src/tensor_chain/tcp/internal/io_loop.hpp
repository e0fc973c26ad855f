#pragma once

// The transport's network thread: an event loop of its own, separate from the runtime that runs
// the peers' statements, so that accepting, handshakes, dials, reading frames, answering Pings
// and writing replies never wait for a statement worker. A caller waiting for a reply lends its
// thread to this loop meanwhile (AsyncRuntime::wait_until), so its reply needs no hand-over.
//
// Every socket and timer of the transport lives on this loop, and every connection holds the
// loop, so it outlives them. The loop goes with its last holder: the thread that drops it joins
// the network thread, unless it is that very thread (a task that held the last connection), which
// cannot join itself; then a thread of its own does.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace asio {
class io_context;
}

namespace quorvel::platform {
class AsyncRuntime;
}

namespace quorvel::tensor_chain::tcp::internal {

class IoLoop {
 public:
  // One network thread: the transport's handlers never wait, so one serves every connection.
  static platform::Result<std::shared_ptr<IoLoop>, std::string> start();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;
  ~IoLoop();

  platform::AsyncRuntime& runtime() { return *runtime_; }
  asio::io_context& context();

 private:
  explicit IoLoop(std::unique_ptr<platform::AsyncRuntime> runtime);

  std::unique_ptr<platform::AsyncRuntime> runtime_;
};

}  // namespace quorvel::tensor_chain::tcp::internal

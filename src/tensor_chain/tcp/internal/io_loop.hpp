#pragma once

// The transport's network thread: an event loop of its own, separate from the runtime that runs
// the peers' statements, so that accepting, handshakes, dials, reading frames, answering Pings
// and writing replies never wait for a statement worker. A caller waiting for a reply lends its
// thread to this loop meanwhile (AsyncRuntime::wait_until), so its reply needs no hand-over.
//
// The fast path of a statement: the network thread may run one statement itself, where it read
// it, which spares the hand-over to a worker (on one CPU, a context switch each way). It claims
// the one place for that (begin_inline) and arms a timer; a statement that is still running when
// the timer fires (kRelief) has the relief thread, asleep until then, serve the loop in its
// stead until it ends. So a statement holds up the network side for kRelief at most, and the
// fast path costs no wake-up of another thread. The relief is woken by that timer alone, once,
// and sleeps in the loop while it serves: nothing polls while a statement runs.
//
// Every socket and timer of the transport lives on this loop, and every connection holds the
// loop, so it outlives them. The loop goes with its last holder: the thread that drops it joins
// the network threads, unless it is one of them (a task that held the last connection), which
// cannot join itself; then a thread of its own does. The transport's owner waits for that end
// as it lets go (await_end, through TcpTransport::release), so that no thread of the loop
// outlives it: a process that exits right after would otherwise end those threads before they
// had released what they hold.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/error.hpp"

namespace asio {
class io_context;
}

namespace quorvel::platform {
class AsyncRuntime;
}

namespace quorvel::tensor_chain::tcp::internal {

// A loop's end, whoever lets go of it last: its threads joined.
struct LoopEnd;

class IoLoop {
 public:
  // How long a statement on the network thread runs before the relief serves the loop.
  static constexpr std::chrono::microseconds kRelief{500};

  // One network thread and its relief: the transport's handlers never wait, so one serves
  // every connection.
  static platform::Result<std::shared_ptr<IoLoop>, std::string> start();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;
  ~IoLoop();

  const std::shared_ptr<LoopEnd>& end() const { return end_; }
  // Waits until the loop has ended, `patience` at most (a holder of a connection beyond the
  // transport keeps it going); at once on one of the loop's own threads, which cannot see it.
  // Whether it has ended.
  static bool await_end(const LoopEnd& end, std::chrono::milliseconds patience);

  platform::AsyncRuntime& runtime() { return *runtime_; }
  asio::io_context& context();

  // Whether begin_inline may succeed now: on the network thread itself (not on a caller lending
  // itself, nor on the relief), while no other statement has the place and the relief is not in
  // the loop.
  bool may_inline() const;
  // Takes the one place for a statement on the network thread and arms the relief, which calls
  // `on_relief` (once, on its own thread) should it serve the loop; whether it took the place.
  bool begin_inline(std::function<void()> on_relief);
  // Gives the place back.
  void end_inline();

 private:
  // What the relief thread shares with the loop; its own, since the relief may outlive the loop
  // by a moment when a task on it drops the loop.
  struct Relief;

  IoLoop(std::unique_ptr<platform::AsyncRuntime> runtime, std::shared_ptr<Relief> relief);
  // The relief thread: asleep on the timer, and serving the loop while a statement on the
  // network thread has outlasted it.
  static void relieve(const std::shared_ptr<Relief>& relief);
  bool on_own_thread() const;

  std::unique_ptr<platform::AsyncRuntime> runtime_;
  std::shared_ptr<LoopEnd> end_;
  std::shared_ptr<Relief> relief_state_;
  std::thread relief_;
};

}  // namespace quorvel::tensor_chain::tcp::internal

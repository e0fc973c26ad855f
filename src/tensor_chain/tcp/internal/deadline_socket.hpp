#pragma once

// The socket under a connection and what bounds the memory behind it: the memory budget and
// the counters all connections of one transport share (their places among them, places.hpp),
// and the non-blocking socket whose writes never wait (what the kernel does not take at once
// waits in its outbox, charged to the budget, for a flusher).

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "tensor_chain/tcp/internal/common.hpp"
#include "tensor_chain/tcp/internal/io_loop.hpp"
#include "tensor_chain/tcp/internal/places.hpp"

namespace quorvel::tensor_chain::tcp::internal {

// The memory that peers can make a transport hold, all its connections together.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  // Takes `n` bytes unless that would pass the limit.
  bool reserve(std::size_t n) {
    std::size_t now = used_.load();
    do {
      if (n > limit_ || now > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(now, now + n));
    return true;
  }
  // Takes `n` bytes whatever the limit: for what is bounded otherwise.
  void force(std::size_t n) { used_.fetch_add(n); }
  void release(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What the connections of one transport share, and what outlives the transport while one of
// them holds it: the network loop their sockets and timers live on, the memory budget, the
// counters of what they hold and why they were closed, the settings of their outgoing bytes, and
// what a connection that has room again hands its peer's queue to.
struct Shared {
  Shared(const TcpTransportConfig& config, std::shared_ptr<IoLoop> network)
      : loop(std::move(network)),
        budget(config.memory_budget),
        dials(config.max_connections, open),
        write_timeout(config.write_timeout),
        min_drain_rate(config.min_drain_rate),
        max_unsent_bytes(config.max_unsent_bytes) {}

  const std::shared_ptr<IoLoop> loop;
  MemoryBudget budget;
  // Verified connections and the sockets of dials in progress (a dial's first place is taken
  // before its host name lookup).
  std::atomic<std::size_t> open{0};
  // The dials' share of those places, and whose turn it is.
  DialPlaces dials;
  std::atomic<std::size_t> frame_buffer_bytes{0};
  std::atomic<std::size_t> unsent_bytes{0};
  std::atomic<std::uint64_t> closed_for_writes{0};
  std::atomic<std::uint64_t> closed_for_memory{0};
  std::atomic<std::uint64_t> closed_idle{0};
  const std::chrono::milliseconds write_timeout;
  const std::size_t min_drain_rate;
  const std::size_t max_unsent_bytes;
  // Writes the messages of this node that wait in the peer's queue for a connection with room,
  // on the connection given; set once as the transport starts, before it has any connection.
  std::function<void(const std::shared_ptr<Connection>&)> room_made;
};

// The TCP socket under a connection, non-blocking. A read with nothing to read answers
// would_block at once: the connection's reader waits for readability on the network loop
// instead, and the handshakes read asynchronously under their deadline. A write never waits:
// what the kernel does not take at once is kept, charged to the memory budget, and sent later
// by a task that take_flush_request tells the writer to start. Asio's SSL stream runs over it
// as its next layer, so what is kept is whole TLS records, in order.
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  DeadlineSocket(tcp::socket socket, std::shared_ptr<Shared> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;
  ~DeadlineSocket() { discard_unsent(); }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }

  // Bytes taken from the socket by read_some so far.
  std::uint64_t received() const { return received_; }
  // Bytes written and not yet taken by the kernel.
  std::size_t unsent() const { return unsent_.load(); }
  // Bytes write_some has taken so far, sent or kept.
  std::uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  // Bytes of those the peer has taken so far: all write_some took, less what is still unsent,
  // kept here or held by the kernel (not sent, or sent and not acknowledged). Counted as the
  // peer's acknowledgements come, whatever the socket says of its room, in the bytes that go on
  // the wire (TLS records on TLS, like everything kept here). Meant for differences between two
  // calls.
  std::uint64_t taken();

  // A read that follows one that found fewer bytes than it had room for answers would_block at
  // once: the kernel had no more then, and the reader's wait for readability (which tries the
  // socket itself) follows. That spares a receive that would find nothing after each frame.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, std::error_code& ec) {
    if (std::exchange(emptied_, false)) {
      ec = asio::error::would_block;
      return 0;
    }
    const std::size_t n = socket_.read_some(buffers, ec);
    received_ += n;
    emptied_ = !ec && n > 0 && n < asio::buffer_size(buffers);
    return n;
  }

  // The TLS handshakes, the only asynchronous use, run before anything is kept.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Takes all of `buffers`: what the kernel does not take now is kept for the flusher.
  // no_buffer_space when keeping it would pass the memory budget.
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, std::error_code& ec) {
    const std::size_t total = asio::buffer_size(buffers);
    std::lock_guard lock(out_mutex_);
    std::size_t sent = 0;
    if (outbox_.empty()) {
      sent = socket_.write_some(buffers, ec);
      if (ec == asio::error::would_block) {
        sent = 0;
      } else if (ec) {
        written_.fetch_add(sent, std::memory_order_relaxed);
        return sent;
      }
      if (sent == total) {
        written_.fetch_add(total, std::memory_order_relaxed);
        return total;
      }
    }
    const std::size_t rest = total - sent;
    if (!shared_->budget.reserve(rest)) {
      written_.fetch_add(sent, std::memory_order_relaxed);
      ec = asio::error::no_buffer_space;
      return sent;
    }
    Bytes kept;
    kept.reserve(rest);
    std::size_t skip = sent;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer buffer(*it);
      if (skip >= buffer.size()) {
        skip -= buffer.size();
        continue;
      }
      buffer += skip;
      skip = 0;
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
      kept.insert(kept.end(), bytes, bytes + buffer.size());
    }
    outbox_.push_back(std::move(kept));
    unsent_.fetch_add(rest);
    shared_->unsent_bytes.fetch_add(rest);
    if (!flushing_) {
      flushing_ = true;
      flush_requested_.store(true);
    }
    written_.fetch_add(total, std::memory_order_relaxed);
    ec.clear();
    return total;
  }

  // Whether the writer must start a flusher for the bytes it left: true once per flusher.
  bool take_flush_request() { return flush_requested_.exchange(false); }

  struct Flushed {
    bool more = false;  // bytes are left for a later turn
    std::error_code error;
  };
  // Sends kept bytes until the kernel takes no more. When none are left the flusher is done:
  // the next writer that leaves bytes asks for a new one.
  Flushed flush_some();

  // Drops the kept bytes of a connection that is closing.
  void discard_unsent();

 private:
  void discard_locked();

  tcp::socket socket_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t received_ = 0;  // read by the connection's one reader
  bool emptied_ = false;        // the last read took all the kernel had (reader only)
  std::mutex out_mutex_;
  std::deque<Bytes> outbox_;    // guarded by out_mutex_
  std::size_t front_sent_ = 0;  // guarded by out_mutex_
  bool flushing_ = false;       // guarded by out_mutex_: a flusher runs or was asked for
  std::atomic<std::size_t> unsent_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> flush_requested_{false};
};

}  // namespace quorvel::tensor_chain::tcp::internal

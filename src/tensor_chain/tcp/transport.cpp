#include "tensor_chain/tcp/transport.hpp"

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <span>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"
#include "tensor_chain/tcp/tls.hpp"

namespace quorvel::tensor_chain::tcp {

namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tensor_chain::tcp";
// A node id in the opening exchange is at most this long.
constexpr std::size_t kMaxNodeIdBytes = 256;
// How long a reader waits before it retries a full incoming queue.
constexpr auto kQueueRetry = std::chrono::milliseconds(1);
// A reader hands on what it has after this many bytes, complete frame or not.
constexpr std::size_t kReadBatch = 256 * 1024;
// The most refusal texts kept for recent_refusals.
constexpr std::size_t kKeptRefusals = 32;
// The most refused connections logged one by one; later ones are only counted.
constexpr std::uint64_t kLoggedRefusals = 100;

ChainError network(const TcpError& error) { return ChainError::network(error.message()); }

int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, 24 * 3600 * 1000));
}

Bytes preamble(std::string_view node_id) {
  Bytes out(kFrameHeaderBytes + node_id.size());
  const auto n = static_cast<std::uint32_t>(node_id.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(node_id.begin(), node_id.end(), out.begin() + kFrameHeaderBytes);
  return out;
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The loopback address `host` names, or nothing for any other host.
std::optional<asio::ip::address> loopback(std::string_view host) {
  if (host == "localhost") return asio::ip::make_address("127.0.0.1");
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return address;
}

// The address `host` names: a literal address, or the first address the resolver finds.
std::optional<asio::ip::address> resolve(asio::io_context& io, const std::string& host) {
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, "", ec);
  if (ec || found.empty()) return std::nullopt;
  return found.begin()->endpoint().address();
}

TcpError plaintext_only(SecurityMode mode, std::string_view host) {
  return TcpError::tls_required(
      mode, fmt::format("{} is not a loopback address; Development mode speaks plaintext on "
                        "loopback only, and peers beyond this host need Strict mode's mutual TLS",
                        host));
}

// The fingerprint of the certificate the peer of `ssl` presented, once that certificate is
// known to name node `expected`; `who` names the peer in a refusal.
platform::Result<std::string, TcpError> verified_fingerprint(SSL* ssl, std::string_view who,
                                                             const std::string& expected) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  auto named = tls::certificate_node_id(certificate);
  if (!named) {
    return platform::fail(TcpError::node_id_verification_required(
        SecurityMode::Strict,
        fmt::format("the certificate of {} names no node id: {}", who, named.error())));
  }
  if (*named != expected) {
    return platform::fail(
        TcpError::handshake_failed(TcpError::node_id_mismatch(*named, expected).message()));
  }
  return tls::fingerprint(certificate);
}

// One place among the transport's open connections, given back when it goes.
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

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
// them holds it: the memory budget, the counters of what they hold and why they were closed,
// and the settings of their outgoing bytes.
struct Shared {
  explicit Shared(const TcpTransportConfig& config)
      : budget(config.memory_budget),
        write_timeout(config.write_timeout),
        min_drain_rate(config.min_drain_rate) {}

  MemoryBudget budget;
  std::atomic<std::size_t> open{0};  // verified connections and dials in progress
  std::atomic<std::size_t> frame_buffer_bytes{0};
  std::atomic<std::size_t> unsent_bytes{0};
  std::atomic<std::uint64_t> closed_for_writes{0};
  std::atomic<std::uint64_t> closed_for_memory{0};
  std::atomic<std::uint64_t> closed_idle{0};
  const std::chrono::milliseconds write_timeout;
  const std::size_t min_drain_rate;
};

using Clock = std::chrono::steady_clock;

// Waits in poll until `fd` has one of `events` or `deadline` passes, by the kernel's clock,
// again when a signal interrupts: what poll answers, 0 once the deadline has passed.
int poll_until(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = left.count() <= 0 ? 0 : ::poll(&entry, 1, millis(left));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// The TCP socket under a connection, non-blocking. A read with nothing to read answers
// would_block at once, or waits until the read deadline when one is set (during a dialled
// handshake), so that a peer trickling bytes cannot stretch the wait. A write never waits:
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

  // Reads that find nothing wait until `deadline`; nothing: they never wait.
  void set_read_deadline(std::optional<Clock::time_point> deadline) {
    read_deadline_.store(deadline ? deadline->time_since_epoch().count() : 0);
  }

  // Bytes taken from the socket by read_some so far.
  std::uint64_t received() const { return received_; }
  // Bytes written and not yet taken by the kernel.
  std::size_t unsent() const { return unsent_.load(); }

  // Without a read deadline, a read that follows one that found fewer bytes than it had room
  // for answers would_block at once: the kernel had no more then, and the reader's wait for
  // readability (which tries the socket itself) follows. That spares a receive that would
  // find nothing after each frame.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, std::error_code& ec) {
    if (std::exchange(emptied_, false) && read_deadline_.load() == 0) {
      ec = asio::error::would_block;
      return 0;
    }
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      received_ += n;
      emptied_ = !ec && n > 0 && n < asio::buffer_size(buffers);
      const auto deadline = read_deadline_.load();
      if (ec != asio::error::would_block || deadline == 0) return n;
      if (!wait_readable(Clock::time_point(Clock::duration(deadline)), ec)) return 0;
    }
  }

  // The server's TLS handshake, the only asynchronous use, runs before anything is kept.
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
        return sent;
      }
      if (sent == total) return total;
    }
    const std::size_t rest = total - sent;
    if (!shared_->budget.reserve(rest)) {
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
    ec.clear();
    return total;
  }

  // Whether the writer must start a flusher for the bytes it left: true once per flusher.
  bool take_flush_request() { return flush_requested_.exchange(false); }

  struct Flushed {
    std::size_t sent = 0;
    bool more = false;  // bytes are left for a later turn
    std::error_code error;
  };
  // Sends kept bytes until the kernel takes no more. When none are left the flusher is done:
  // the next writer that leaves bytes asks for a new one.
  Flushed flush_some() {
    std::lock_guard lock(out_mutex_);
    Flushed out;
    while (!outbox_.empty()) {
      const Bytes& front = outbox_.front();
      std::error_code ec;
      const std::size_t n = socket_.write_some(
          asio::buffer(front.data() + front_sent_, front.size() - front_sent_), ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        out.error = ec;
        discard_locked();
        return out;
      }
      out.sent += n;
      front_sent_ += n;
      unsent_.fetch_sub(n);
      shared_->unsent_bytes.fetch_sub(n);
      shared_->budget.release(n);
      if (front_sent_ == front.size()) {
        outbox_.pop_front();
        front_sent_ = 0;
      }
    }
    out.more = !outbox_.empty();
    if (!out.more) flushing_ = false;
    return out;
  }

  // Drops the kept bytes of a connection that is closing.
  void discard_unsent() {
    std::lock_guard lock(out_mutex_);
    discard_locked();
  }

 private:
  void discard_locked() {
    const std::size_t held = unsent_.exchange(0);
    shared_->unsent_bytes.fetch_sub(held);
    shared_->budget.release(held);
    outbox_.clear();
    front_sent_ = 0;
    flushing_ = false;
  }

  // Sleeps in poll until the socket is readable or `deadline` passes, by the kernel's clock: a
  // socket that stays idle is noticed by no reading.
  bool wait_readable(Clock::time_point deadline, std::error_code& ec) {
    const int ready = poll_until(socket_.native_handle(), POLLIN, deadline);
    if (ready > 0) {
      ec.clear();
      return true;
    }
    ec = ready == 0 ? std::error_code(asio::error::timed_out)
                    : std::error_code(errno, std::system_category());
    return false;
  }

  tcp::socket socket_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t received_ = 0;  // read by the connection's one reader
  bool emptied_ = false;        // the last read took all the kernel had (reader only)
  std::atomic<Clock::rep> read_deadline_{0};
  std::mutex out_mutex_;
  std::deque<Bytes> outbox_;    // guarded by out_mutex_
  std::size_t front_sent_ = 0;  // guarded by out_mutex_
  bool flushing_ = false;       // guarded by out_mutex_: a flusher runs or was asked for
  std::atomic<std::size_t> unsent_{0};
  std::atomic<bool> flush_requested_{false};
};

// The bytes of frames as they arrive. It starts small and doubles only when what has arrived
// fills it, and never past the frame it holds (its header's declared length), so its size
// follows the bytes received and a frame's declared length bounds it; after a large frame it is
// given back. Its first kMinRoom bytes are charged to
// the memory budget whatever it holds (the connection cap bounds them); growth past them is
// charged only while the budget has room.
class FrameBuffer {
 public:
  static constexpr std::size_t kMinRoom = 16 * 1024;
  static constexpr std::size_t kKeep = 64 * 1024;

  FrameBuffer(std::shared_ptr<Shared> shared, std::size_t max_frame_length)
      : shared_(std::move(shared)), max_frame_length_(max_frame_length) {}
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() {
    begin_ = end_ = 0;
    resize(0);
  }

  // Room to read into; empty when the buffer would pass the memory budget to make it.
  std::span<std::uint8_t> room() {
    const std::size_t held = end_ - begin_;
    // The whole frame being read, once its header is known: the buffer never grows past it.
    std::size_t frame = 0;
    if (held >= kFrameHeaderBytes) {
      const std::uint32_t length = read_be32(bytes_.data() + begin_);
      if (length <= max_frame_length_) frame = kFrameHeaderBytes + length;
    }
    const std::size_t wanted = frame > held ? std::min(kMinRoom, frame - held) : kMinRoom;
    if (bytes_.size() - end_ < wanted && begin_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, held);
      end_ = held;
      begin_ = 0;
    }
    if (bytes_.size() - end_ < wanted) {
      std::size_t size = std::max(kMinRoom, bytes_.size() * 2);
      while (size - held < kMinRoom) size *= 2;
      if (frame > held) size = std::min(size, std::max(kMinRoom, frame));
      if (!resize(size)) return {};
    }
    return {bytes_.data() + end_, bytes_.size() - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  std::span<const std::uint8_t> data() const { return {bytes_.data() + begin_, end_ - begin_}; }
  std::size_t held() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      if (bytes_.size() > kKeep) resize(0);
    } else if (bytes_.size() > kKeep && end_ - begin_ <= kMinRoom / 2) {
      // A large frame's buffer holding the start of a small one: that start moves to a small
      // buffer rather than keep the large one.
      resize(kMinRoom);
    }
  }

 private:
  // Sizes the buffer to `size` bytes, keeping what it holds (which fits). Growth past kMinRoom
  // is refused (false, nothing changed) when the memory budget has no room for it.
  bool resize(std::size_t size) {
    const std::size_t old = bytes_.size();
    auto& shared = *shared_;
    if (size > old) {
      const std::size_t below_min = old >= kMinRoom ? 0 : std::min(size, kMinRoom) - old;
      const std::size_t above_min = size - old - below_min;
      if (above_min > 0 && !shared.budget.reserve(above_min)) return false;
      shared.budget.force(below_min);
      shared.frame_buffer_bytes.fetch_add(size - old);
    } else {
      shared.budget.release(old - size);
      shared.frame_buffer_bytes.fetch_sub(old - size);
    }
    Bytes resized(size);
    if (end_ > begin_) std::memcpy(resized.data(), bytes_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    bytes_.swap(resized);
    return true;
  }

  std::shared_ptr<Shared> shared_;
  const std::size_t max_frame_length_;
  Bytes bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Whether the buffer holds a whole frame, or a header that its connection must be closed for.
bool frame_ready(std::span<const std::uint8_t> data, std::size_t max_frame_length) {
  if (data.size() < kFrameHeaderBytes) return false;
  const std::uint32_t length = read_be32(data.data());
  return length > max_frame_length || data.size() >= kFrameHeaderBytes + length;
}

struct ReadOutcome {
  bool drained = false;  // nothing more to read now
  std::error_code error;
  std::size_t plain = 0;       // bytes added to the frame buffer
  std::uint64_t received = 0;  // bytes taken from the socket (TLS records)
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, asio::ssl::context* tls, std::shared_ptr<Shared> shared)
      : raw_(std::move(socket), shared),
        timer_(raw_.socket().get_executor()),
        idle_timer_(raw_.socket().get_executor()),
        shared_(std::move(shared)),
        fd_(raw_.socket().native_handle()) {
    std::error_code ec;
    const auto remote = raw_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("(unknown)")
                 : fmt::format("{}:{}", remote.address().to_string(), remote.port());
    if (tls != nullptr) tls_.emplace(raw_, *tls);
    touch();
  }

  // Set once, before the connection is published in a pool.
  void set_identity(std::string peer, std::string fingerprint) {
    peer_ = std::move(peer);
    fingerprint_ = std::move(fingerprint);
  }
  void take_slot(Slot slot) { slot_.emplace(std::move(slot)); }
  const std::string& peer() const { return peer_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& remote() const { return remote_; }
  Shared& shared() { return *shared_; }

  DeadlineSocket& raw() { return raw_; }
  bool is_tls() const { return tls_.has_value(); }
  asio::ssl::stream<DeadlineSocket&>& tls() { return *tls_; }
  SSL* ssl() { return tls_ ? tls_->native_handle() : nullptr; }

  // Reads what has arrived into `buffer`, until nothing more is there (drained), a whole
  // frame is there, a batch has been read, or the connection fails (no_buffer_space when the
  // buffer would pass the memory budget).
  ReadOutcome read_available(FrameBuffer& buffer, std::size_t max_frame_length) {
    std::unique_lock<std::mutex> lock(io_mutex_, std::defer_lock);
    if (tls_) lock.lock();
    const std::uint64_t received_before = raw_.received();
    ReadOutcome outcome;
    for (;;) {
      const auto room = buffer.room();
      if (room.empty()) {
        outcome.error = asio::error::no_buffer_space;
        break;
      }
      std::error_code ec;
      const std::size_t n = tls_ ? tls_->read_some(asio::buffer(room.data(), room.size()), ec)
                                 : raw_.read_some(asio::buffer(room.data(), room.size()), ec);
      buffer.commit(n);
      outcome.plain += n;
      if (ec == asio::error::would_block || (!ec && n == 0)) {
        outcome.drained = true;
        break;
      }
      if (ec) {
        outcome.error = ec;
        break;
      }
      if (outcome.plain >= kReadBatch || frame_ready(buffer.data(), max_frame_length)) break;
    }
    outcome.received = raw_.received() - received_before;
    return outcome;
  }

  // Writes all of `bytes` without waiting for the peer: what the socket does not take at once
  // is sent later (see DeadlineSocket). The caller holds the writer.
  std::error_code write_all(std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    if (tls_) {
      std::lock_guard lock(io_mutex_);
      asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()), ec);
    } else {
      asio::write(raw_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    flush_later();
    touch();
    return ec;
  }
  // Reads exactly `bytes.size()` bytes, waiting as the socket's read deadline says.
  std::error_code read_exactly(std::span<std::uint8_t> bytes) {
    std::error_code ec;
    std::lock_guard lock(io_mutex_);
    if (tls_) {
      asio::read(*tls_, asio::buffer(bytes.data(), bytes.size()), ec);
    } else {
      asio::read(raw_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    return ec;
  }
  // Starts the task that sends what the last writes left, when they left anything and no such
  // task runs.
  void flush_later();

  // The writer: one sender at a time writes frames on the connection.
  bool try_take_writer() { return writer_.try_lock(); }
  void take_writer() { writer_.lock(); }
  void put_writer_back() { writer_.unlock(); }

  // Ends both directions; the reader sees the end and the descriptor closes with the last
  // reference.
  void close() {
    if (closed_.exchange(true)) return;
    std::error_code ignored;
    raw_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  bool closed() const { return closed_.load(); }

  // What the idle deadline looks at: the last time bytes came or went, whether a frame is
  // partly read, and how many of the peer's requests are running here.
  void touch() { last_active_.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point last_active() const {
    return Clock::time_point(Clock::duration(last_active_.load()));
  }
  void set_mid_frame(bool mid_frame) { mid_frame_.store(mid_frame); }
  void begin_request() { running_.fetch_add(1); }
  void end_request() { running_.fetch_sub(1); }
  bool busy() const { return mid_frame_.load() || running_.load() > 0 || raw_.unsent() > 0; }
  asio::steady_timer& idle_timer() { return idle_timer_; }

  // An accepted connection in its handshake: whether it has sent anything yet, and whether a
  // newer one displaced it.
  void set_spoke() { spoke_.store(true); }
  // Whether it has sent anything: bytes have been seen, or wait unread on the socket (its
  // handshake task may not have run yet).
  bool spoke() {
    if (spoke_.load()) return true;
    std::uint8_t byte = 0;
    if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) spoke_.store(true);
    return spoke_.load();
  }
  void set_displaced() { displaced_.store(true); }
  bool displaced() const { return displaced_.load(); }
  // Its place among the pending handshakes, guarded by the list's mutex.
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> pending_at;

  // A deadline: unless disarmed first, the connection closes `after` from now and
  // `on_expiry` runs. Armed and disarmed by one task at a time. An Asio timer on the steady
  // clock, since it must fire while the connection's reader sleeps.
  template <typename OnExpiry>
  static void arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds after,
                  OnExpiry on_expiry) {
    const std::uint64_t generation = ++connection->deadline_generation_;
    connection->armed_.store(generation);
    connection->timer_.expires_after(after);
    connection->timer_.async_wait(
        [weak = std::weak_ptr(connection), generation, on_expiry](std::error_code ec) {
          if (ec) return;
          auto live = weak.lock();
          if (!live || live->armed_.load() != generation || live->closed()) return;
          on_expiry(*live);
          live->close();
        });
  }
  void disarm() {
    if (armed_.exchange(0) != 0) timer_.cancel();
  }

 private:
  DeadlineSocket raw_;
  std::optional<asio::ssl::stream<DeadlineSocket&>> tls_;
  asio::steady_timer timer_;
  asio::steady_timer idle_timer_;  // used by one idle watch at a time
  std::shared_ptr<Shared> shared_;
  const int fd_;  // the socket's descriptor, for looks that need no Asio state
  std::optional<Slot> slot_;
  std::string remote_;
  std::string peer_;
  std::string fingerprint_;
  // One TLS session is used by one thread at a time: the reader and the writer take turns,
  // each for a moment, since neither waits for the peer.
  std::mutex io_mutex_;
  std::mutex writer_;
  std::atomic<bool> closed_{false};
  std::uint64_t deadline_generation_ = 0;
  std::atomic<std::uint64_t> armed_{0};
  std::atomic<Clock::rep> last_active_{0};
  std::atomic<bool> mid_frame_{false};
  std::atomic<int> running_{0};
  std::atomic<bool> spoke_{false};
  std::atomic<bool> displaced_{false};
};

namespace {

asio::awaitable<std::error_code> writable(std::shared_ptr<Connection> connection) {
  auto [ec] = co_await connection->raw().socket().async_wait(tcp::socket::wait_write, kAwait);
  co_return ec;
}

// Sends a connection's unsent bytes as its peer takes them. A peer that takes fewer than the
// minimum rate's bytes over a write time-out (none at all with a rate of 0) is closed: its
// bytes would otherwise hold memory, and its requests run, for as long as it likes.
asio::awaitable<void> flush_unsent(std::shared_ptr<Connection> connection) {
  Shared& shared = connection->shared();
  DeadlineSocket& raw = connection->raw();
  const auto window = shared.write_timeout;
  const std::uint64_t required =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(shared.min_drain_rate) *
                                     static_cast<std::uint64_t>(window.count()) / 1000);
  auto window_end = Clock::now() + window;
  std::uint64_t sent_in_window = 0;
  for (;;) {
    const auto waited =
        co_await platform::with_timeout(window_end - Clock::now(), writable(connection));
    if (waited) {
      const auto flushed = *waited ? DeadlineSocket::Flushed{0, false, *waited} : raw.flush_some();
      if (flushed.error) {
        raw.discard_unsent();
        connection->close();
        co_return;
      }
      sent_in_window += flushed.sent;
      if (!flushed.more) co_return;
    }
    if (Clock::now() >= window_end) {
      if (sent_in_window < required) {
        shared.closed_for_writes.fetch_add(1);
        platform::log::warn(kTarget, "closing a connection that reads too slowly",
                            {{"peer", connection->peer()},
                             {"from", connection->remote()},
                             {"unsent", std::to_string(raw.unsent())},
                             {"sent", std::to_string(sent_in_window)}});
        connection->close();
        raw.discard_unsent();
        co_return;
      }
      window_end = Clock::now() + window;
      sent_in_window = 0;
    }
  }
}

}  // namespace

void Connection::flush_later() {
  if (raw_.take_flush_request())
    asio::co_spawn(raw_.get_executor(), flush_unsent(shared_from_this()), asio::detached);
}

// ---- pools -------------------------------------------------------------------------------

ConnectionPool::ConnectionPool(std::string peer, std::size_t queue_capacity,
                               std::size_t max_connections)
    : peer_(std::move(peer)),
      queue_capacity_(std::max<std::size_t>(1, queue_capacity)),
      max_connections_(std::max<std::size_t>(1, max_connections)) {}

std::shared_ptr<Connection> ConnectionPool::get_connection() {
  std::vector<std::shared_ptr<Connection>> copy;
  {
    std::shared_lock lock(connections_mutex_);
    copy = connections_;
  }
  if (copy.empty()) return nullptr;
  const std::uint64_t i = next_.fetch_add(1);
  return copy[i % copy.size()];
}

platform::Result<void, TcpError> ConnectionPool::queue_message(Message message) {
  std::lock_guard lock(queue_mutex_);
  if (closed_) return platform::fail(TcpError::connection_closed());
  if (queue_.size() >= queue_capacity_)
    return platform::fail(TcpError::backpressure(peer_, queue_.size()));
  queue_.push_back(std::move(message));
  return {};
}

std::optional<Message> ConnectionPool::pop_message() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  Message message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::size_t ConnectionPool::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

std::size_t ConnectionPool::connection_count() const {
  std::shared_lock lock(connections_mutex_);
  return connections_.size();
}

platform::Result<void, TcpError> ConnectionPool::admits_locked(
    const std::string& fingerprint) const {
  if (!connections_.empty() && fingerprint != fingerprint_) {
    return platform::fail(TcpError::identity_verification_failed(
        peer_, "the node already has verified connections made with another certificate"));
  }
  if (connections_.size() >= max_connections_)
    return platform::fail(TcpError::pool_exhausted(peer_, connections_.size(), max_connections_));
  return {};
}

platform::Result<void, TcpError> ConnectionPool::admits(const std::string& fingerprint) const {
  std::shared_lock lock(connections_mutex_);
  return admits_locked(fingerprint);
}

platform::Result<void, TcpError> ConnectionPool::add_connection(
    std::shared_ptr<Connection> connection, const std::string& fingerprint) {
  std::unique_lock lock(connections_mutex_);
  QUORVEL_RETURN_IF_ERROR(admits_locked(fingerprint));
  if (connections_.empty()) fingerprint_ = fingerprint;
  connections_.push_back(std::move(connection));
  return {};
}

void ConnectionPool::remove_connection(const Connection* connection) {
  std::unique_lock lock(connections_mutex_);
  std::erase_if(connections_, [&](const auto& c) { return c.get() == connection; });
}

void ConnectionPool::close() {
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
    queue_.clear();
  }
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::unique_lock lock(connections_mutex_);
    closing.swap(connections_);
  }
  for (auto& connection : closing) connection->close();
}

std::shared_ptr<ConnectionPool> ConnectionManager::get_pool(const std::string& peer) const {
  std::shared_lock lock(mutex_);
  auto it = pools_.find(peer);
  return it == pools_.end() ? nullptr : it->second;
}

std::shared_ptr<ConnectionPool> ConnectionManager::pool_for(const std::string& peer,
                                                            std::size_t queue_capacity,
                                                            std::size_t max_connections) {
  std::unique_lock lock(mutex_);
  auto& pool = pools_[peer];
  if (!pool) pool = std::make_shared<ConnectionPool>(peer, queue_capacity, max_connections);
  return pool;
}

std::vector<std::shared_ptr<ConnectionPool>> ConnectionManager::pools() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<ConnectionPool>> out;
  for (const auto& [peer, pool] : pools_) out.push_back(pool);
  return out;
}

platform::Result<void, TcpError> ReplyRoute::send(const Message& message) const {
  auto transport = transport_.lock();
  auto connection = connection_.lock();
  if (!transport || !connection || connection->closed())
    return platform::fail(TcpError::connection_closed());
  return transport->write_on(connection, message);
}

// ---- listener and readers ----------------------------------------------------------------

struct TcpTransport::Internals {
  explicit Internals(const TcpTransportConfig& config) : shared(std::make_shared<Shared>(config)) {}

  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<Shared> shared;
  // Accepted connections in their handshake, oldest first.
  std::mutex pending_mutex;
  std::list<std::weak_ptr<Connection>> pending;

  // A place for one more verified connection or dial, or nothing at the cap.
  static std::optional<Slot> admit(const std::shared_ptr<Shared>& shared, std::size_t cap) {
    std::size_t now = shared->open.load();
    do {
      if (now >= cap) return std::nullopt;
    } while (!shared->open.compare_exchange_weak(now, now + 1));
    return Slot(std::shared_ptr<std::atomic<std::size_t>>(shared, &shared->open));
  }

  // Enters `connection` among the pending handshakes. When they are full, the oldest one that
  // has sent nothing (else the oldest of all) leaves the list and is answered for the caller to
  // close: a flood of connections that never finish cannot keep a newer one waiting.
  std::shared_ptr<Connection> enter_pending(const std::shared_ptr<Connection>& connection,
                                            std::size_t cap) {
    std::shared_ptr<Connection> displaced;
    std::lock_guard lock(pending_mutex);
    if (!pending.empty() && pending.size() >= cap) {
      auto victim = std::find_if(pending.begin(), pending.end(), [](const auto& weak) {
        const auto waiting = weak.lock();
        return !waiting || !waiting->spoke();
      });
      if (victim == pending.end()) victim = pending.begin();
      displaced = victim->lock();
      if (displaced) displaced->pending_at.reset();
      pending.erase(victim);
    }
    connection->pending_at = pending.insert(pending.end(), connection);
    return displaced;
  }
  void leave_pending(Connection& connection) {
    std::lock_guard lock(pending_mutex);
    if (!connection.pending_at) return;
    pending.erase(*connection.pending_at);
    connection.pending_at.reset();
  }
  std::size_t pending_count() {
    std::lock_guard lock(pending_mutex);
    return pending.size();
  }
  void close_pending() {
    std::vector<std::shared_ptr<Connection>> closing;
    {
      std::lock_guard lock(pending_mutex);
      for (const auto& weak : pending)
        if (auto connection = weak.lock()) closing.push_back(std::move(connection));
    }
    for (auto& connection : closing) connection->close();
  }

  struct Settings {
    std::string own_id;
    std::size_t max_frame_length;
    std::chrono::milliseconds read_timeout;
    std::chrono::milliseconds handshake_timeout;
    std::chrono::milliseconds idle_timeout;
    std::size_t max_connections;
    std::size_t max_pending_handshakes;
    std::shared_ptr<Shared> shared;
  };

  static Settings settings_of(const TcpTransport& transport) {
    const auto& c = transport.config_;
    return {
        c.node_id,      c.max_frame_length, c.read_timeout,           c.handshake_timeout,
        c.idle_timeout, c.max_connections,  c.max_pending_handshakes, transport.internals_->shared};
  }

  static void closing_for_frames(const std::weak_ptr<TcpTransport>& weak, const Connection& c,
                                 std::string_view why, const TcpError& error) {
    if (auto self = weak.lock()) self->closed_for_frames_.fetch_add(1);
    platform::log::warn(kTarget, why,
                        {{"peer", c.peer()}, {"from", c.remote()}, {"error", error.message()}});
  }

  static void closing_for_memory(Connection& c) {
    c.shared().closed_for_memory.fetch_add(1);
    platform::log::warn(kTarget, "closing a connection past the transport's memory budget",
                        {{"peer", c.peer()}, {"from", c.remote()}});
  }

  // Closes `connection` once it has had nothing in flight for `idle`: checked when that may
  // first be true, `at`, and again after each activity or busy spell.
  static void watch_idle(std::weak_ptr<TcpTransport> weak,
                         const std::shared_ptr<Connection>& connection,
                         std::chrono::milliseconds idle, Clock::time_point at) {
    auto& timer = connection->idle_timer();
    timer.expires_at(at);
    timer.async_wait([weak, watched = std::weak_ptr(connection), idle](std::error_code ec) {
      if (ec) return;
      auto live = watched.lock();
      auto self = weak.lock();
      if (!live || !self || live->closed()) return;
      const auto now = Clock::now();
      const auto quiet_until = live->last_active() + idle;
      if (now < quiet_until) return watch_idle(weak, live, idle, quiet_until);
      if (live->busy() || self->awaits_reply_from(live->peer()))
        return watch_idle(weak, live, idle, now + idle);
      live->shared().closed_idle.fetch_add(1);
      platform::log::info(kTarget, "closing an idle connection",
                          {{"peer", live->peer()}, {"from", live->remote()}});
      live->close();
    });
  }

  static asio::awaitable<void> read_loop(std::weak_ptr<TcpTransport> weak,
                                         std::shared_ptr<Connection> connection,
                                         Settings settings) {
    FrameBuffer buffer(settings.shared, settings.max_frame_length);
    watch_idle(weak, connection, settings.idle_timeout, Clock::now() + settings.idle_timeout);
    bool drained = false;       // the last read found nothing more
    bool armed = false;         // the frame deadline runs
    bool record_begun = false;  // TLS: record bytes came that made no plaintext yet
    std::uint8_t peek = 0;
    auto& socket = connection->raw().socket();
    for (;;) {
      ReadOutcome outcome;
      if (connection->is_tls()) {
        // The TLS session is shared with the writers, so it is read only under the
        // connection's lock, never by a pending asynchronous read: the task waits until bytes
        // arrive without taking them (Asio tries the receive at once, so bytes that came
        // before the wait began are seen), then reads what is there.
        if (drained) {
          auto [ec, n] = co_await socket.async_receive(asio::buffer(&peek, 1),
                                                       tcp::socket::message_peek, kAwait);
          if (ec) break;
        }
        if (connection->closed()) break;
        outcome = connection->read_available(buffer, settings.max_frame_length);
        drained = outcome.drained;
        if (outcome.plain > 0) {
          record_begun = false;
        } else if (outcome.received > 0) {
          record_begun = true;
        }
        if (outcome.received > 0) connection->touch();
      } else {
        // Plaintext: reading and writing are independent, so the socket is read directly.
        const auto room = buffer.room();
        if (room.empty()) {
          outcome.error = asio::error::no_buffer_space;
        } else {
          auto [ec, n] =
              co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAwait);
          buffer.commit(n);
          if (ec) break;
          connection->touch();
        }
      }
      if (outcome.error == asio::error::no_buffer_space) {
        closing_for_memory(*connection);
        break;
      }

      bool stop = false;
      bool consumed = false;
      while (!stop && buffer.held() >= kFrameHeaderBytes) {
        const auto data = buffer.data();
        const std::uint32_t length = read_be32(data.data());
        if (length > settings.max_frame_length) {
          closing_for_frames(weak, *connection,
                             "closing a connection that announced an oversized frame",
                             TcpError::message_too_large(length, settings.max_frame_length));
          stop = true;
          break;
        }
        if (data.size() < kFrameHeaderBytes + length) break;
        auto message =
            LengthDelimitedCodec::decode_payload(data.subspan(kFrameHeaderBytes, length));
        buffer.consume(kFrameHeaderBytes + length);
        consumed = true;
        if (!message) {
          closing_for_frames(weak, *connection,
                             "closing a connection that sent an undecodable frame",
                             message.error());
          stop = true;
          break;
        }
        if (message->get_if<QueryRequest>() != nullptr) {
          // A statement may run long, or wait for what a caller lending its thread to the loop
          // (and running this reader) is yet to do: it runs on a worker.
          platform::AsyncRuntime* runtime = nullptr;
          if (auto self = weak.lock()) runtime = &self->runtime_;
          if (runtime != nullptr && runtime->on_waiting_thread())
            co_await runtime->off_waiting_thread();
        }
        std::optional<Message> pending = std::move(*message);
        for (;;) {
          auto self = weak.lock();
          if (!self || self->shut_down_) {
            stop = true;
            break;
          }
          pending = self->dispatch_or_return(connection, std::move(*pending), length);
          if (!pending) break;
          // The incoming queue is full: leave the rest on the socket until it has room.
          asio::steady_timer timer(socket.get_executor(), kQueueRetry);
          self.reset();
          co_await timer.async_wait(kAwait);
          if (connection->closed()) {
            stop = true;
            break;
          }
        }
      }
      if (stop || outcome.error) break;

      // A frame that has begun must be whole within the read time-out of its first byte.
      // (A TLS record begun and not yet whole is part of a frame all the same.)
      const bool partial = buffer.held() > 0 || record_begun;
      connection->set_mid_frame(partial);
      if (partial && (!armed || consumed)) {
        Connection::arm(connection, settings.read_timeout,
                        [weak, ms = settings.read_timeout.count()](const Connection& c) {
                          closing_for_frames(weak, c, "closing a connection whose frame stalled",
                                             TcpError::timeout("reading a frame", ms));
                        });
        armed = true;
      } else if (!partial && armed) {
        connection->disarm();
        armed = false;
      }
    }
    connection->disarm();
    if (auto self = weak.lock()) self->connection_lost(connection);
  }

  template <typename Stream>
  static asio::awaitable<std::optional<std::string>> read_node_id(Stream& stream) {
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), kAwait);
    if (ec) co_return std::nullopt;
    const std::uint32_t length = read_be32(header.data());
    if (length == 0 || length > kMaxNodeIdBytes) co_return std::nullopt;
    std::string id(length, '\0');
    auto [id_ec, id_n] = co_await asio::async_read(stream, asio::buffer(id), kAwait);
    if (id_ec) co_return std::nullopt;
    co_return id;
  }

  // An accepted connection's place among the pending handshakes, left however serve ends.
  // (Weak references: serve hands its connection on to the reader before it ends.)
  struct PendingPlace {
    std::weak_ptr<TcpTransport> weak;
    std::weak_ptr<Connection> connection;
    ~PendingPlace() {
      auto self = weak.lock();
      auto live = connection.lock();
      if (self && live) self->internals_->leave_pending(*live);
    }
  };

  static asio::awaitable<void> serve(std::weak_ptr<TcpTransport> weak,
                                     std::shared_ptr<Connection> connection, Settings settings) {
    const std::string from = connection->remote();
    const PendingPlace place{weak, connection};
    auto refuse = [&](const TcpError& error) {
      if (auto self = weak.lock()) {
        self->refused(connection->displaced()
                          ? TcpError::handshake_failed(fmt::format(
                                "{} was closed to make room for a newer handshake", from))
                          : error);
      }
      connection->close();
    };
    Connection::arm(connection, settings.handshake_timeout, [](const Connection&) {});
    // A connection that has sent something is displaced by newer ones only after every silent
    // one.
    (void)co_await connection->raw().socket().async_wait(tcp::socket::wait_read, kAwait);
    connection->set_spoke();

    std::string fingerprint;
    if (connection->is_tls()) {
      auto [ec] =
          co_await connection->tls().async_handshake(asio::ssl::stream_base::server, kAwait);
      if (ec) {
        if (tls::is_unsupported_version(ec)) {
          refuse(TcpError::handshake_failed(
              fmt::format("{} offered {}; this node speaks TLS 1.3 only", from,
                          tls::offered_version(connection->ssl()))));
        } else if (tls::is_plaintext_client(ec)) {
          refuse(TcpError::plaintext_rejected(from));
        } else if (tls::is_missing_client_certificate(ec)) {
          refuse(TcpError::client_cert_missing(from));
        } else if (connection->closed()) {
          refuse(TcpError::timeout(fmt::format("TLS handshake with {}", from),
                                   settings.handshake_timeout.count()));
        } else {
          refuse(TcpError::tls(fmt::format("handshake with {} failed: {}", from,
                                           tls::describe(ec, connection->ssl()))));
        }
        co_return;
      }
    }
    // (Not a conditional expression: g++ 12 mistranslates co_await inside one.)
    std::optional<std::string> peer;
    if (connection->is_tls()) {
      peer = co_await read_node_id(connection->tls());
    } else {
      peer = co_await read_node_id(connection->raw().socket());
    }
    if (!peer) {
      refuse(TcpError::handshake_failed(
          fmt::format("{} announced no node id{}", from, connection->closed() ? " in time" : "")));
      co_return;
    }
    if (connection->is_tls()) {
      auto verified = verified_fingerprint(
          connection->ssl(), fmt::format("{} (claiming node '{}')", from, *peer), *peer);
      if (!verified) {
        refuse(verified.error());
        co_return;
      }
      fingerprint = std::move(*verified);
    }
    connection->set_identity(*peer, fingerprint);
    // A node id whose verified connections came with another certificate, or whose pool is
    // full, and a connection past the cap are refused before they learn anything (and the pool
    // checks again, atomically, when the connection is published below).
    {
      auto self = weak.lock();
      if (!self || self->shut_down_) co_return;
      if (auto pool = self->connections_.get_pool(*peer)) {
        if (auto admitted = pool->admits(fingerprint); !admitted) {
          refuse(admitted.error());
          co_return;
        }
      }
      auto slot = admit(settings.shared, settings.max_connections);
      if (!slot) {
        refuse(TcpError::pool_exhausted(*peer, settings.shared->open.load(),
                                        settings.max_connections));
        co_return;
      }
      connection->take_slot(std::move(*slot));
    }
    // The connection is published and answered while it holds its own writer, so the answer
    // goes only to an admitted peer and no frame overtakes it; frames queued meanwhile follow.
    {
      auto self = weak.lock();
      if (!self || self->shut_down_) co_return;
      connection->take_writer();
      if (auto registered = self->register_connection(connection); !registered) {
        connection->put_writer_back();
        refuse(registered.error());
        co_return;
      }
      self->internals_->leave_pending(*connection);
      const bool answered = !connection->write_all(preamble(settings.own_id));
      connection->put_writer_back();
      if (!answered) {
        self->connection_lost(connection);
        co_return;
      }
      if (auto pool = self->connections_.get_pool(*peer)) self->drain(*pool, connection);
    }
    connection->disarm();
    co_await read_loop(std::move(weak), std::move(connection), std::move(settings));
  }

  static asio::awaitable<void> accept_loop(std::weak_ptr<TcpTransport> weak,
                                           std::shared_ptr<tcp::acceptor> acceptor,
                                           Settings settings) {
    for (;;) {
      auto self = weak.lock();
      if (!self) co_return;
      asio::io_context& io = self->runtime_.context();
      self.reset();
      auto [ec, socket] = co_await acceptor->async_accept(io, kAwait);
      if (ec) {
        if (!acceptor->is_open()) co_return;
        continue;
      }
      self = weak.lock();
      if (!self || self->shut_down_) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(std::move(socket), self->internals_->tls.get(),
                                                     settings.shared);
      if (auto displaced =
              self->internals_->enter_pending(connection, settings.max_pending_handshakes)) {
        displaced->set_displaced();
        displaced->close();
      }
      self->runtime_.spawn(serve(weak, std::move(connection), settings));
    }
  }
};

// ---- the transport -----------------------------------------------------------------------

TcpTransport::TcpTransport(TcpTransportConfig config, platform::AsyncRuntime& runtime)
    : config_(std::move(config)),
      runtime_(runtime),
      codec_(config_.max_frame_length),
      rate_limiter_(config_.rate_limit, *config_.env),
      internals_(std::make_unique<Internals>(config_)) {}

TcpTransport::~TcpTransport() { shutdown(); }

platform::Result<std::shared_ptr<TcpTransport>, TcpError> TcpTransport::start(
    TcpTransportConfig config, platform::AsyncRuntime& runtime) {
  if (config.env == nullptr) config.env = &platform::Env::posix();
  std::shared_ptr<asio::ssl::context> context;
  std::optional<asio::ip::address> address;
  switch (config.security_mode) {
    case SecurityMode::Permissive:
      return platform::fail(TcpError::mutual_tls_required(
          config.security_mode,
          "it would take peers that present no certificate, whose node id nothing proves; use "
          "Strict (mutual TLS 1.3), or Development for plaintext on loopback"));
    case SecurityMode::Legacy:
      return platform::fail(TcpError::tls_required(
          config.security_mode,
          "it would speak plaintext with unauthenticated peers on any address; use Strict "
          "(mutual TLS 1.3), or Development for plaintext on loopback"));
    case SecurityMode::Development:
      address = loopback(config.bind_address);
      if (!address)
        return platform::fail(plaintext_only(config.security_mode, config.bind_address));
      break;
    case SecurityMode::Strict: {
      QUORVEL_ASSIGN_OR_RETURN(context, tls::make_context(config.tls, config.node_id, *config.env));
      address = resolve(runtime.context(), config.bind_address);
      if (!address) {
        return platform::fail(TcpError::connection_failed(
            fmt::format("{}:{}", config.bind_address, config.port), "unknown host"));
      }
      break;
    }
  }
  std::shared_ptr<TcpTransport> transport(new TcpTransport(std::move(config), runtime));
  transport->internals_->tls = std::move(context);
  // The accept loop and the close at shutdown touch the acceptor from different threads; one
  // strand orders them.
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(transport->runtime_.context()));
  const tcp::endpoint endpoint(*address, transport->config_.port);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return platform::fail(TcpError::connection_failed(
        fmt::format("{}:{}", transport->config_.bind_address, transport->config_.port),
        ec.message()));
  }
  transport->port_ = acceptor->local_endpoint(ec).port();
  transport->internals_->acceptor = acceptor;
  transport->runtime_.spawn(
      acceptor->get_executor(),
      Internals::accept_loop(transport, acceptor, Internals::settings_of(*transport)));
  return transport;
}

platform::Result<void, TcpError> TcpTransport::connect(const std::string& peer,
                                                       const std::string& host,
                                                       std::uint16_t port) {
  if (shut_down_) return platform::fail(TcpError::shutting_down());
  // One deadline for the whole dial, whatever the other side sends.
  const auto deadline = Clock::now() + config_.handshake_timeout;
  const bool strict = config_.security_mode == SecurityMode::Strict;
  const auto address = strict ? resolve(runtime_.context(), host) : loopback(host);
  const std::string where = fmt::format("{}:{}", host, port);
  if (!address) {
    if (!strict) return platform::fail(plaintext_only(config_.security_mode, host));
    return platform::fail(TcpError::connection_failed(where, "unknown host"));
  }
  if (auto pool = connections_.get_pool(peer)) {
    const std::size_t held = pool->connection_count();
    if (held >= config_.max_connections_per_peer) {
      return platform::fail(TcpError::pool_exhausted(peer, held, config_.max_connections_per_peer));
    }
  }
  auto slot = Internals::admit(internals_->shared, config_.max_connections);
  if (!slot) {
    return platform::fail(
        TcpError::pool_exhausted(peer, internals_->shared->open.load(), config_.max_connections));
  }

  const tcp::endpoint endpoint(*address, port);
  tcp::socket socket(runtime_.context());
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return platform::fail(TcpError::connection_failed(where, ec.message()));
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) !=
      0) {
    if (errno != EINPROGRESS) {
      return platform::fail(TcpError::connection_failed(
          where, std::error_code(errno, std::system_category()).message()));
    }
    const int ready = poll_until(socket.native_handle(), POLLOUT, deadline);
    if (ready == 0)
      return platform::fail(TcpError::timeout(fmt::format("connect to {}", where),
                                              config_.handshake_timeout.count()));
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (ready < 0) error = errno;
    if (error != 0) {
      return platform::fail(TcpError::connection_failed(
          where, std::error_code(error, std::system_category()).message()));
    }
  }
  socket.set_option(tcp::no_delay(true), ec);

  auto connection =
      std::make_shared<Connection>(std::move(socket), internals_->tls.get(), internals_->shared);
  connection->take_slot(std::move(*slot));
  connection->raw().set_read_deadline(deadline);
  auto fingerprint = dial_handshake(*connection, peer, where);
  if (!fingerprint) {
    connection->close();
    return platform::fail(std::move(fingerprint.error()));
  }
  connection->set_identity(peer, std::move(*fingerprint));
  connection->raw().set_read_deadline(std::nullopt);
  if (auto registered = register_connection(connection); !registered) {
    connection->close();
    return registered;
  }
  runtime_.spawn(Internals::read_loop(weak_from_this(), connection, Internals::settings_of(*this)));
  return {};
}

platform::Result<std::string, TcpError> TcpTransport::dial_handshake(Connection& connection,
                                                                     const std::string& peer,
                                                                     const std::string& where) {
  // Every read below waits no later than the dial's deadline (the socket's read deadline).
  const auto late = [&](std::string_view step) {
    return TcpError::timeout(fmt::format("{} with {}", step, where),
                             config_.handshake_timeout.count());
  };
  std::string fingerprint;
  if (connection.is_tls()) {
    std::error_code ec;
    connection.tls().handshake(asio::ssl::stream_base::client, ec);
    connection.flush_later();
    if (ec == asio::error::timed_out) return platform::fail(late("TLS handshake"));
    if (ec) {
      return platform::fail(TcpError::tls(
          fmt::format("handshake with {} failed: {}", where, tls::describe(ec, connection.ssl()))));
    }
    QUORVEL_ASSIGN_OR_RETURN(fingerprint, verified_fingerprint(connection.ssl(), where, peer));
  }
  const Bytes hello = preamble(config_.node_id);
  std::error_code ec = connection.write_all(hello);
  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  if (!ec) ec = connection.read_exactly(header);
  if (ec == asio::error::timed_out) return platform::fail(late("node-id exchange"));
  if (ec) {
    return platform::fail(TcpError::handshake_failed(fmt::format(
        "{} did not answer with its node id: {}", where, tls::describe(ec, connection.ssl()))));
  }
  const std::uint32_t length = read_be32(header.data());
  if (length == 0 || length > kMaxNodeIdBytes)
    return platform::fail(TcpError::handshake_failed("malformed node id"));
  std::string answered(length, '\0');
  ec = connection.read_exactly(
      std::span(reinterpret_cast<std::uint8_t*>(answered.data()), answered.size()));
  if (ec == asio::error::timed_out) return platform::fail(late("node-id exchange"));
  if (ec) return platform::fail(TcpError::handshake_failed(ec.message()));
  if (answered != peer) {
    return platform::fail(TcpError::handshake_failed(
        fmt::format("expected node {} at {}, found {}", peer, where, answered)));
  }
  return fingerprint;
}

platform::Result<void, TcpError> TcpTransport::register_connection(
    std::shared_ptr<Connection> connection) {
  if (shut_down_) return platform::fail(TcpError::shutting_down());
  const std::string peer = connection->peer();
  const std::string fingerprint = connection->fingerprint();
  return connections_
      .pool_for(peer, config_.outgoing_queue_capacity, config_.max_connections_per_peer)
      ->add_connection(std::move(connection), fingerprint);
}

void TcpTransport::connection_lost(const std::shared_ptr<Connection>& connection) {
  connection->close();
  if (auto pool = connections_.get_pool(connection->peer()))
    pool->remove_connection(connection.get());
}

bool TcpTransport::awaits_reply_from(const std::string& peer) {
  std::lock_guard lock(waiters_mutex_);
  const auto it = waiters_.lower_bound({peer, 0});
  return it != waiters_.end() && it->first.first == peer;
}

void TcpTransport::refused(const TcpError& error) {
  const std::uint64_t n = refused_.fetch_add(1) + 1;
  if (n <= kLoggedRefusals) {
    platform::log::warn(kTarget, "refused a connection",
                        {{"node", config_.node_id}, {"error", error.message()}});
  }
  std::lock_guard lock(refusals_mutex_);
  refusals_.push_back(error.message());
  if (refusals_.size() > kKeptRefusals) refusals_.pop_front();
}

platform::Result<void, TcpError> TcpTransport::write_frame(Connection& connection,
                                                           const Message& message) {
  QUORVEL_ASSIGN_OR_RETURN(Bytes frame, codec_.encode(message));
  Shared& shared = *internals_->shared;
  // A connection may always hold one frame unsent; past that its bound holds.
  const std::size_t unsent = connection.raw().unsent();
  if (unsent > 0 && unsent + frame.size() > config_.max_unsent_bytes) {
    shared.closed_for_writes.fetch_add(1);
    platform::log::warn(kTarget, "closing a connection whose peer does not read",
                        {{"peer", connection.peer()},
                         {"from", connection.remote()},
                         {"unsent", std::to_string(unsent)}});
    connection.close();
    return platform::fail(
        TcpError::io(fmt::format("{} does not read: {} bytes unsent", connection.peer(), unsent)));
  }
  const std::error_code ec = connection.write_all(frame);
  if (ec == asio::error::no_buffer_space) {
    Internals::closing_for_memory(connection);
    connection.close();
    return platform::fail(TcpError::io(
        fmt::format("the transport's memory budget of {} bytes is spent", config_.memory_budget)));
  }
  if (ec) return platform::fail(TcpError::io(ec.message()));
  return {};
}

void TcpTransport::drain(ConnectionPool& pool, const std::shared_ptr<Connection>& connection) {
  // Whoever puts the writer back looks at the queue again afterwards, and whoever queues
  // tries to take the writer afterwards, so no queued message waits for a later send.
  while (pool.queued() > 0) {
    if (!connection->try_take_writer()) return;
    bool failed = false;
    while (auto message = pool.pop_message()) {
      if (auto written = write_frame(*connection, *message); !written) {
        platform::log::warn(kTarget, "dropping queued messages of a failed connection",
                            {{"peer", pool.peer()}, {"error", written.error().message()}});
        failed = true;
        break;
      }
    }
    connection->put_writer_back();
    if (failed) {
      connection_lost(connection);
      return;
    }
  }
}

platform::Result<void, TcpError> TcpTransport::write_on(
    const std::shared_ptr<Connection>& connection, const Message& message) {
  connection->take_writer();
  auto written = write_frame(*connection, message);
  connection->put_writer_back();
  if (!written) {
    connection_lost(connection);
    return written;
  }
  if (auto pool = connections_.get_pool(connection->peer())) drain(*pool, connection);
  return {};
}

Result<void> TcpTransport::send(const std::string& target, const Message& message) {
  if (shut_down_) return platform::fail(network(TcpError::shutting_down()));
  if (!rate_limiter_.check(target)) {
    return platform::fail(
        network(TcpError::rate_limited(target, rate_limiter_.available_tokens(target))));
  }
  auto pool = connections_.get_pool(target);
  if (!pool) return platform::fail(network(TcpError::peer_not_found(target)));
  auto connection = pool->get_connection();
  if (!connection) return platform::fail(network(TcpError::peer_not_found(pool->peer())));
  if (connection->try_take_writer()) {
    auto written = write_frame(*connection, message);
    connection->put_writer_back();
    if (!written) {
      // A message that does not encode leaves its connection as it was.
      if (written.error().kind() == TcpError::Kind::Io) connection_lost(connection);
      return platform::fail(network(written.error()));
    }
  } else if (auto queued = pool->queue_message(message); !queued) {
    return platform::fail(network(queued.error()));
  }
  drain(*pool, connection);
  return {};
}

std::optional<Message> TcpTransport::dispatch_or_return(
    const std::shared_ptr<Connection>& connection, Message message, std::size_t bytes) {
  const std::string& sender = connection->peer();
  if (const auto* response = message.get_if<QueryResponse>()) {
    std::shared_ptr<ReplyWaiter> waiter;
    {
      std::lock_guard lock(waiters_mutex_);
      auto it = waiters_.find({sender, response->request_id});
      if (it != waiters_.end()) {
        waiter = std::move(it->second);
        waiters_.erase(it);
      }
    }
    if (waiter) {
      waiter->settle(*response);
      // Most often the caller itself runs this, lending itself to the loop; otherwise it wakes.
      runtime_.notify_waiters();
    } else {
      dropped_.fetch_add(1);  // a reply nobody waits for is stray traffic
    }
    return std::nullopt;
  }
  if (auto* request = message.get_if<QueryRequest>()) {
    std::shared_ptr<const QueryHandler> handler;
    {
      std::lock_guard lock(handler_mutex_);
      handler = handler_;
    }
    if (handler) {
      connection->begin_request();
      (*handler)(sender, std::move(*request), ReplyRoute(weak_from_this(), connection));
      connection->end_request();
    } else {
      dropped_.fetch_add(1);
    }
    return std::nullopt;
  }
  if (!config_.incoming_kinds.contains(message.kind())) {
    dropped_.fetch_add(1);
    return std::nullopt;
  }
  MemoryBudget& budget = internals_->shared->budget;
  std::lock_guard lock(incoming_mutex_);
  // An empty queue takes any one message, so one larger than the byte bound still passes.
  if (incoming_.empty()) {
    budget.force(bytes);
  } else if (incoming_.size() >= config_.incoming_queue_capacity ||
             incoming_bytes_ + bytes > config_.incoming_queue_bytes || !budget.reserve(bytes)) {
    return message;
  }
  incoming_.emplace_back(sender, std::move(message));
  incoming_sizes_.push_back(bytes);
  incoming_bytes_ += bytes;
  return std::nullopt;
}

Result<std::optional<std::pair<std::string, Message>>> TcpTransport::receive_one() {
  std::lock_guard lock(incoming_mutex_);
  if (!incoming_.empty()) {
    auto pair = std::move(incoming_.front());
    incoming_.pop_front();
    incoming_bytes_ -= incoming_sizes_.front();
    internals_->shared->budget.release(incoming_sizes_.front());
    incoming_sizes_.pop_front();
    return std::optional(std::move(pair));
  }
  if (shut_down_) return platform::fail(ChainError::network("transport closed"));
  return std::optional<std::pair<std::string, Message>>{};
}

void TcpTransport::set_query_handler(QueryHandler handler) {
  auto shared = handler ? std::make_shared<const QueryHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(shared);
}

void TcpTransport::ReplyWaiter::settle(std::optional<QueryResponse> reply) {
  int open = kOpen;
  if (!claim_.compare_exchange_strong(open, kAnswered)) return;
  reply_ = std::move(reply);
  settled_.store(true);
  settled_.notify_all();
}

std::shared_ptr<TcpTransport::ReplyWaiter> TcpTransport::expect_reply(const std::string& sender,
                                                                      std::uint64_t request_id) {
  auto waiter = std::make_shared<ReplyWaiter>(sender, request_id);
  std::lock_guard lock(waiters_mutex_);
  if (shut_down_) {
    waiter->settle(std::nullopt);
  } else {
    waiters_.insert_or_assign({sender, request_id}, waiter);
  }
  return waiter;
}

std::optional<QueryResponse> TcpTransport::wait_reply(const std::shared_ptr<ReplyWaiter>& waiter,
                                                      std::chrono::milliseconds timeout) {
  // By the steady clock: only the real clock wakes a thread.
  if (!runtime_.wait_until(waiter->settled_, std::chrono::steady_clock::now() + timeout)) {
    int open = ReplyWaiter::kOpen;
    if (waiter->claim_.compare_exchange_strong(open, ReplyWaiter::kGivenUp)) return std::nullopt;
    waiter->settled_.wait(false);  // a reply is being put in the slot this very moment
  }
  return std::move(waiter->reply_);
}

void TcpTransport::forget_reply(const std::shared_ptr<ReplyWaiter>& waiter) {
  // An answered slot has left the table already (the reader or the shutdown took it out).
  if (waiter->claim_.load() == ReplyWaiter::kAnswered) return;
  std::lock_guard lock(waiters_mutex_);
  auto it = waiters_.find({waiter->sender_, waiter->request_id_});
  if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
}

TransportStats TcpTransport::stats() const {
  TransportStats out;
  const Shared& shared = *internals_->shared;
  out.pending_handshakes = internals_->pending_count();
  out.open_connections = shared.open.load() + out.pending_handshakes;
  out.frame_buffer_bytes = shared.frame_buffer_bytes.load();
  out.unsent_bytes = shared.unsent_bytes.load();
  out.budget_bytes = shared.budget.used();
  out.closed_for_writes = shared.closed_for_writes.load();
  out.closed_for_memory = shared.closed_for_memory.load();
  out.closed_idle = shared.closed_idle.load();
  {
    std::lock_guard lock(incoming_mutex_);
    out.incoming_messages = incoming_.size();
    out.incoming_bytes = incoming_bytes_;
  }
  out.dropped_messages = dropped_.load();
  out.refused_connections = refused_.load();
  out.closed_for_frames = closed_for_frames_.load();
  return out;
}

std::vector<std::string> TcpTransport::recent_refusals() const {
  std::lock_guard lock(refusals_mutex_);
  return {refusals_.begin(), refusals_.end()};
}

void TcpTransport::shutdown() {
  if (shut_down_.exchange(true)) return;
  if (auto acceptor = internals_->acceptor) {
    asio::post(acceptor->get_executor(), [acceptor] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (auto& pool : connections_.pools()) pool->close();
  internals_->close_pending();
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<ReplyWaiter>> waiters;
  {
    std::lock_guard lock(waiters_mutex_);
    waiters.swap(waiters_);
  }
  for (auto& [key, waiter] : waiters) waiter->settle(std::nullopt);
  runtime_.notify_waiters();
}

}  // namespace quorvel::tensor_chain::tcp

#pragma once

// The socket under a connection and what bounds the memory behind it: the memory budget and
// the counters all connections of one transport share (their places among them, places.hpp),
// each connection's share of the budget, and the non-blocking socket whose writes never wait
// (what the kernel does not take at once waits in its outbox, charged to the connection's share,
// for a flusher).

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/mutex.hpp"
#include "tensor_chain/tcp/framing.hpp"
#include "tensor_chain/tcp/internal/common.hpp"
#include "tensor_chain/tcp/internal/io_loop.hpp"
#include "tensor_chain/tcp/internal/places.hpp"

namespace quorvel::tensor_chain::tcp::internal {

// The memory that peers can make a transport hold, all its connections together.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  // Takes `n` bytes unless that would leave less than `keep_free` of the limit free.
  bool reserve(std::size_t n, std::size_t keep_free = 0) {
    const auto most = most_before(n, keep_free);
    if (!most) return false;
    std::size_t now = used_.load();
    do {
      if (now > *most) return false;
    } while (!used_.compare_exchange_weak(now, now + n));
    return true;
  }
  // Whether reserve(n, keep_free) would take the bytes now, taking none.
  bool has_room(std::size_t n, std::size_t keep_free) const {
    const auto most = most_before(n, keep_free);
    return most && used_.load() <= *most;
  }
  // Takes `n` bytes whatever the limit: for what is bounded otherwise.
  void force(std::size_t n) { used_.fetch_add(n); }
  void release(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }
  // The floor: what the budget holds whatever peers send, the first 16 KiB of each connection's
  // frame buffer (which the buffer forces in as it takes them). A frame buffer adds its bytes as
  // it begins and takes them away as it goes.
  void add_floor(std::size_t n) { floor_.fetch_add(n); }
  void remove_floor(std::size_t n) { floor_.fetch_sub(n); }
  std::size_t floor() const { return floor_.load(); }
  // The largest frame the budget can hold beside its floor; a larger one it never holds.
  std::size_t most_beside_floor() const {
    const std::size_t below = floor();
    return below < limit_ ? limit_ - below : 0;
  }

 private:
  // The most the budget may hold before `n` bytes more, leaving `keep_free` of it free; none when
  // the limit has not that much.
  std::optional<std::size_t> most_before(std::size_t n, std::size_t keep_free) const {
    if (n > limit_ || keep_free > limit_ - n) return std::nullopt;
    return limit_ - n - keep_free;
  }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> floor_{0};
};

// One connection's part of the memory budget: what it holds for its peer past its frame buffer's
// first 16 KiB (the frame being read, its unsent bytes and the frames waiting their turn, the
// frames of the peer's requests that run). Up to its share the connection takes whatever room the
// budget has, the frame that takes it past its share whole; past its share it only borrows room
// that leaves a share of the budget free. So whatever connections past their share hold, reading
// or not, a share stays free for the others' requests, while one that is alone may use what nobody
// else needs. The transport's own small frames are kept beside these (Connection::keep_for_later).
class MemoryShare {
 public:
  MemoryShare(MemoryBudget& budget, std::size_t share) : budget_(budget), share_(share) {}

  // Takes `n` bytes for something new: within the budget while the connection holds less than its
  // share (the bytes may take it past), and past it only leaving a share of the budget free. In
  // place of `own` bytes the connection holds already for what the new thing replaces (a request's
  // frame, which its answer replaces): those count toward `n`, what the connection holds is judged
  // without them, and on success they are the new thing's; on failure they stay held. `aside`:
  // bytes of the budget that must stay free all the same (set aside for a request in its turn,
  // RoomTurns).
  bool admit(std::size_t n, std::size_t own = 0, std::size_t aside = 0) {
    if (n <= own) {
      release(own - n);
      return true;
    }
    const std::size_t more = n - own;
    std::size_t now = held_.load();
    do {
      if (now - own >= share_) return take(more, true, aside);
    } while (!held_.compare_exchange_weak(now, now + more));
    if (budget_.reserve(more, aside)) return true;
    held_.fetch_sub(more);
    return false;
  }
  // Takes `n` bytes more of something admitted, or of an answer this node asked for, whatever the
  // share: within the budget, leaving a share of it free when `borrowed` (it was admitted past the
  // share), and `aside` free besides.
  bool take(std::size_t n, bool borrowed = false, std::size_t aside = 0) {
    if (!budget_.reserve(n, std::max(borrowed ? share_ : 0, aside))) return false;
    held_.fetch_add(n);
    return true;
  }
  // Whether a frame of `n` bytes more finds room past the share: the budget keeps a share free.
  bool may_borrow(std::size_t n) const { return budget_.has_room(n, share_); }
  // Takes `n` bytes whatever the limits: for what is bounded otherwise.
  void force(std::size_t n) {
    budget_.force(n);
    held_.fetch_add(n);
  }
  void release(std::size_t n) {
    if (n == 0) return;  // as most frames do: no need to touch the counters all connections share
    held_.fetch_sub(n);
    budget_.release(n);
  }
  // Hands `n` bytes it holds to `other`, a share of the same budget, which holds them from now on.
  void pass(MemoryShare& other, std::size_t n) {
    held_.fetch_sub(n);
    other.held_.fetch_add(n);
  }
  // Whether the connection holds its share: what it takes now it borrows.
  bool full() const { return held_.load() >= share_; }
  std::size_t held() const { return held_.load(); }
  std::size_t share() const { return share_; }
  const MemoryBudget& budget() const { return budget_; }

 private:
  MemoryBudget& budget_;
  const std::size_t share_;
  std::atomic<std::size_t> held_{0};
};

// How long a claim on room lasts without its holder: room said to a question is held this long at
// most for its body, and a waiting request not heard from for as long has left the line. The
// heartbeat time-out bounds it too, the longest a round trip may take before a peer counts as gone.
// A waiting sender asks at least every 64 ms, and its body follows room said by a round trip, so a
// live sender keeps its claims within many of its pauses.
inline constexpr std::chrono::milliseconds kRoomLapse{1000};

// The requests that peers wait to run for want of memory, in line, and the room this node said it
// had for some of them. Every request frame is admitted here (admit) and every question of room is
// answered here (answer). What they promise (transport_room_sim_test.cpp checks each on every step
// of random shapes):
//
// - Nothing past the budget. A frame is admitted only as its connection's share admits it
//   (MemoryShare::admit): the budget holds no more than its limit, but for its floor, the first
//   16 KiB of each frame buffer, held whatever they read (MemoryBudget::floor).
// - Never. A frame larger than the budget holds beside its floor is refused for good at once
//   (Admitted::never) and never waits in line; a question for one is answered "none" (Said::Never)
//   without joining the line, so no claim is ever made for what can never run. A waiter the floor
//   has grown past (a connection came) leaves the line at the next step.
// - The line. A request refused for want of memory, or asked for and answered "none yet", joins
//   the line in the order it first asked, and keeps its place while it is heard from (refused
//   again, or asked for) within `lapse`. One not heard from for `lapse` has left the line: it sets
//   nothing aside, and heard from again it joins at the back. A peer has at most kMostWaiting
//   requests in line; past that its requests are refused, and its questions answered "none yet",
//   without joining it.
// - Room set aside. The oldest live waiter (the first in line heard from within `lapse`) has its
//   need set aside: its frame, and a share beside it while its connection is past its share (a
//   share's rule for what it borrows); nothing while that is more than the budget holds beside its
//   floor. Every other frame is admitted only beside it, and that waiter whenever its need is free.
//   So a frame is refused only where it does not fit beside what is held and what is set aside for
//   an older live waiter, or its share does not admit it.
// - Room said. A question is answered "room" when its frame would be admitted now, as its body
//   would be, and that room is held on the asking connection for the body: until a frame of its
//   bytes (or up to 8 fewer) comes from that peer on any of its connections (it is admitted in that
//   room, which passes to the connection it came on), until the question is withdrawn (its asker's
//   caller gave up), until the connection closes, or for `lapse` at most (expire). A connection
//   holds room for one question at a time: a question for another request on it is answered "none
//   yet" and waits in line; one for the same request is answered "room", the room held as it was.
//   The connection the oldest live waiter last asked on says room to no other request, so that
//   a peer's other requests there cannot keep the connection's room from it as long as they ask.
//   A request whose room said lapsed has had its turn: heard from again, it joins at the back, and
//   the requests asked for on that connection go behind whoever asked meanwhile, in the order they
//   were in. So a peer that asks and never sends holds room for `lapse` at most at a time on a
//   connection, never ahead of a waiter it was behind, and keeps another's request waiting a
//   lapse for each connection it asks on, not one for each request it has in line.
// - Withdrawn. A withdrawn question gives back the room said for it on its connection, and its
//   request leaves the line.
// So the oldest live waiter, asking, is said room at its next question once its need is free, or
// within a lapse where its connection held room said for another request: the simulation checks
// that too, and its scripted cases show why room said lapses, why a lapse sends the connection's
// waiters back, and why a request that can never be held never waits.
// A request is known by its peer and its frame's bytes (up to 8 more or fewer: sent again, it
// carries what is left of its time-out, which may be written shorter), whichever of the peer's
// connections it comes on. Connections are named by their shares, which forget before they go.
// A step costs a logarithm of its peer's requests in line (they are kept by frame, the line first
// asked first, and lapsed waiters leave as they come to its head), or a walk of them at most (at
// its bound, or as room said to it lapses); a request frame takes no lock while nothing waits or
// is held. Thread-safe.
class RoomTurns {
 public:
  // The most requests of one peer in line.
  static constexpr std::size_t kMostWaiting = 64;

  // `lapse`: how long a claim lasts without its holder (kRoomLapse, or less).
  explicit RoomTurns(std::chrono::milliseconds lapse, Now now = steady_now)
      : lapse_(lapse), now_(std::move(now)) {}
  RoomTurns(const RoomTurns&) = delete;
  RoomTurns& operator=(const RoomTurns&) = delete;

  // What admit found for a request frame.
  struct Admitted {
    // The bytes now held for it in its connection's share (at least its frame); 0 when it has no
    // room in its turn.
    std::size_t bytes = 0;
    // It has none, and never will: it is larger than the budget holds beside its floor.
    bool never = false;
  };
  // Admits a request frame of `frame` bytes that came from `peer` on the connection of `memory`.
  // Without room it waits in line (unless never), where it keeps the place of its first refusal or
  // question.
  Admitted admit(MemoryShare& memory, std::string_view peer, std::size_t frame) EXCLUDES(mutex_) {
    if (!busy_.load() && memory.admit(frame)) return {frame};
    return admit_in_turn(memory, peer, frame);
  }

  enum class Said : std::uint8_t { Room, NoneYet, Never, Withdrawn };
  struct Answer {
    Said said = Said::NoneYet;
    // Room: when the room held for the body goes back, unless the body comes first (expire).
    Clock::time_point until{};
  };
  // The question of room `serial` from `peer` on the connection of `memory`, for a request of
  // `payload` bytes (its frame's, the head not included, as the question carries them); one of 0
  // bytes withdraws the question `serial` of that connection.
  Answer answer(MemoryShare& memory, std::string_view peer, std::uint32_t serial,
                std::size_t payload) EXCLUDES(mutex_);
  // The room held on the connection of `memory`, when its time is up by `now`, goes back; while
  // the connection still holds room for a body, when its time is up.
  std::optional<Clock::time_point> expire(MemoryShare& memory, Clock::time_point now)
      EXCLUDES(mutex_);
  // The connection of `memory` closes: the room held on it goes back, and the requests refused
  // there or asked for there leave the line.
  void forget(MemoryShare& memory) EXCLUDES(mutex_);
  std::chrono::milliseconds lapse() const { return lapse_; }

  // What the line and the room held are, for tests: the line first asked first.
  struct Waiting {
    std::string peer;
    std::size_t frame;
    const MemoryShare* memory;    // where it was last refused or asked for
    const MemoryShare* asked_on;  // where it was last asked for; none when never
    std::uint32_t serial;         // that question's
    Clock::time_point heard;
  };
  struct Held {
    const MemoryShare* memory;
    std::string peer;
    std::size_t frame;
    std::uint32_t serial;
    Clock::time_point until;
  };
  struct Snapshot {
    std::vector<Waiting> line;
    std::vector<Held> held;
  };
  Snapshot TEST_snapshot() EXCLUDES(mutex_);

 private:
  struct Peer;
  // A request in line.
  struct Waiter {
    Peer* peer;
    std::size_t frame;
    MemoryShare* memory;
    MemoryShare* asked_on;
    std::uint32_t serial;
    Clock::time_point heard;
    std::uint64_t order;  // its place: later in line, higher
  };
  using Line = std::list<Waiter>;
  using ByFrame = absl::btree_multimap<std::size_t, Line::iterator>;
  // Room said to a question, held on its connection for the body.
  struct Hold {
    Peer* peer;
    std::size_t frame;
    std::uint32_t serial;
    Clock::time_point until;
  };
  // A peer's requests in line, by frame, and its connections that hold room said.
  struct Peer {
    std::string name;
    ByFrame waiting;
    std::vector<MemoryShare*> holding;
  };

  // admit once something waits or is held, or the frame found no room as the share stood.
  Admitted admit_in_turn(MemoryShare& memory, std::string_view peer, std::size_t frame)
      EXCLUDES(mutex_);
  // The room held for the body of `frame` bytes from `peer`, which came on the connection of
  // `memory`, taken out and passed to that share; 0 when none is held for it.
  std::size_t take_held(MemoryShare& memory, std::string_view peer, std::size_t frame)
      REQUIRES(mutex_);
  // The live waiter that is the request of `frame` bytes from `peer`; a lapsed one leaves.
  std::optional<Line::iterator> find_live(std::string_view peer, std::size_t frame,
                                          Clock::time_point now) REQUIRES(mutex_);
  // The oldest live waiter, unless it is the request of `frame` bytes from `peer` (in line at
  // `self`, when it is); those ahead of it that lapsed leave.
  const Waiter* oldest_other(std::string_view peer, std::size_t frame,
                             std::optional<Line::iterator> self, Clock::time_point now)
      REQUIRES(mutex_);
  // What `waiter` needs free, which every other frame leaves aside: none for no waiter.
  static std::size_t need_of(const Waiter* waiter, const MemoryBudget& budget);
  // The request (`waiting`, or a new one) waits in line, heard from now on `memory`; `serial`:
  // the question it was asked by, none for a refusal.
  void wait(MemoryShare& memory, std::string_view peer, std::size_t frame, Clock::time_point now,
            std::optional<Line::iterator> waiting, std::optional<std::uint32_t> serial)
      REQUIRES(mutex_);
  void withdraw(MemoryShare& memory, std::string_view peer, std::uint32_t serial) REQUIRES(mutex_);
  void leave(Line::iterator waiter) REQUIRES(mutex_);
  static void unindex(ByFrame& index, Line::iterator waiter);
  // The waiters larger than the budget holds beside its floor leave (its floor rose past them);
  // what it holds beside its floor.
  std::size_t outgrown(const MemoryBudget& budget) REQUIRES(mutex_);
  void unhold(MemoryShare& memory) REQUIRES(mutex_);
  Peer& peer_named(std::string_view peer) REQUIRES(mutex_);
  Peer* find_peer(std::string_view peer) REQUIRES(mutex_);
  // Lets a peer with nothing in line or held go.
  void tidy(Peer& peer) REQUIRES(mutex_);
  bool lapsed(const Waiter& waiter, Clock::time_point now) const {
    return now - waiter.heard > lapse_;
  }
  void counted() REQUIRES(mutex_);

  const std::chrono::milliseconds lapse_;
  const Now now_;
  platform::Mutex mutex_;
  Line line_ GUARDED_BY(mutex_);
  ByFrame largest_ GUARDED_BY(mutex_);  // the line by frame
  absl::flat_hash_map<std::string, std::unique_ptr<Peer>> peers_ GUARDED_BY(mutex_);
  absl::flat_hash_map<const MemoryShare*, Hold> holds_ GUARDED_BY(mutex_);
  std::uint64_t next_order_ GUARDED_BY(mutex_) = 0;
  // Whether anything waits or is held: when not, a frame is admitted without the lock.
  std::atomic<bool> busy_{false};
};

// The most a connection's admitted frames may leave unsent (its share, or the budget less a share,
// and the frame that took it there) and one frame more, saturating.
inline std::size_t most_unsent_of(std::size_t budget, std::size_t share,
                                  std::size_t max_frame_length) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const std::size_t frame = std::min(max_frame_length, kAll / 4) + kFrameHeaderBytes;
  const std::size_t most = std::max(share, budget > share ? budget - share : 0);
  return most > kAll - 2 * frame ? kAll : most + 2 * frame;
}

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
        max_unsent_bytes(config.max_unsent_bytes),
        connection_memory(
            std::max<std::size_t>(1, config.connection_memory.value_or(config.memory_budget / 4))),
        most_unsent(
            most_unsent_of(config.memory_budget, connection_memory, config.max_frame_length)),
        turns(std::min(kRoomLapse, config.heartbeat_timeout)) {}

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
  // Each connection's share of the budget.
  const std::size_t connection_memory;
  // The unsent bytes past which a connection is closed for memory: one frame past the most that
  // the frames it admits may leave unsent (most_unsent_of). Only the transport's own small frames,
  // kept whatever the share, go further, and only for a peer that sends while it reads none of
  // what it is answered.
  const std::size_t most_unsent;
  // Writes the messages of this node that wait in the peer's queue for a connection with room,
  // on the connection given; set once as the transport starts, before it has any connection.
  std::function<void(const std::shared_ptr<Connection>&)> room_made;
  // The peers' requests in their turns for the budget's room.
  RoomTurns turns;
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
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        memory_(shared_->budget, shared_->connection_memory) {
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

  // Takes all of `buffers`: what the kernel does not take now is kept for the flusher, paid for
  // by the credit its writer took beforehand (add_credit), and past that taken whatever the
  // limits: TLS's own bytes in its records, and frames whose writers bound them otherwise. While
  // its writer batches, the bytes go on a batch at a time (end_batch hands on the last).
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, std::error_code& ec) {
    if (!batching_) return write_now(buffers, ec);
    std::size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::const_buffer buffer(*it);
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
      batch_.insert(batch_.end(), bytes, bytes + buffer.size());
      total += buffer.size();
    }
    ec.clear();
    if (batch_.size() >= kBatch && (ec = hand_on_batch())) return 0;
    return total;
  }

  // The connection's one writer writes a frame of many TLS records: they go to the kernel a batch
  // of kBatch bytes at a time rather than a record each, each system call a chance for the kernel
  // to hold the writer up. Bytes batched count as written once handed on, so a frame none of whose
  // bytes were taken is still untouched. The batch is the writer's for the frame, as the TLS
  // session's own buffers are the connection's, outside the budget. end_batch hands on what is
  // left (`hand_on`; else drops it, the frame having failed): the error of that.
  void begin_batch() {
    batching_ = true;
    batch_.reserve(kBatch + kMaxTlsRecord);
  }
  std::error_code end_batch(bool hand_on) {
    batching_ = false;
    const std::error_code ec = hand_on && !batch_.empty() ? hand_on_batch() : std::error_code{};
    batch_ = Bytes{};
    return ec;
  }

 private:
  static constexpr std::size_t kBatch = 256 * 1024;
  // A TLS record's bytes at most: its plaintext, and what the cipher adds.
  static constexpr std::size_t kMaxTlsRecord = 16 * 1024 + 512;

  std::error_code hand_on_batch() {
    std::error_code ec;
    write_now(asio::buffer(batch_), ec);
    batch_.clear();
    return ec;
  }

  // write_some without batching.
  template <typename Buffers>
  std::size_t write_now(const Buffers& buffers, std::error_code& ec) {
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
    const std::size_t paid = std::min(rest, credit_);
    credit_ -= paid;
    if (rest > paid) memory_.force(rest - paid);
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

 public:
  // Bytes of the connection's share that the writer has taken for the frame it writes next, which
  // pay for what the kernel does not take of it; what is left of them afterwards is handed back
  // (take_credit). Only the one writer of the connection at a time, which alone calls write_some,
  // touches them.
  void add_credit(std::size_t n) { credit_ += n; }
  std::size_t take_credit() { return std::exchange(credit_, 0); }
  MemoryShare& memory() { return memory_; }
  const MemoryShare& memory() const { return memory_; }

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
  MemoryShare memory_;
  std::uint64_t received_ = 0;  // read by the connection's one reader
  bool emptied_ = false;        // the last read took all the kernel had (reader only)
  std::mutex out_mutex_;
  std::deque<Bytes> outbox_;    // guarded by out_mutex_
  std::size_t front_sent_ = 0;  // guarded by out_mutex_
  bool flushing_ = false;       // guarded by out_mutex_: a flusher runs or was asked for
  std::size_t credit_ = 0;      // the writer's
  bool batching_ = false;       // the writer's
  Bytes batch_;                 // the writer's: bytes batched and not yet handed on
  std::atomic<std::size_t> unsent_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> flush_requested_{false};
};

}  // namespace quorvel::tensor_chain::tcp::internal

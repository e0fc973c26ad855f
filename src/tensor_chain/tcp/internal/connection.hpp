#pragma once

// One connection of the transport: its socket (plaintext, or TLS over the socket), its writer,
// the frames that wait their turn behind its unsent bytes, the lock that lets the reader and the
// writers take turns on one TLS session, its deadline timers and what the idle watch and the
// admission of handshakes look at.

#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/mutex.hpp"
#include "tensor_chain/tcp/internal/deadline_socket.hpp"
#include "tensor_chain/tcp/internal/frame_buffer.hpp"

namespace quorvel::tensor_chain::tcp {

namespace internal {

// A connection's reading, handed from task to task (reader.cpp).
struct Reading;
// A running request's place among its connection's requests (internals.hpp).
struct RequestPlace;

// A frame that waits its turn on its connection, and the place of the request it answers (none
// for the transport's own frames), given back as the frame goes.
struct WaitingFrame {
  Bytes frame;
  std::shared_ptr<RequestPlace> place;
};

// A reader hands on what it has after this many bytes, complete frame or not, and a TLS reader
// lets the network loop's other tasks have a turn after as many.
inline constexpr std::size_t kReadBatch = 256 * 1024;

// What one turn of Connection::read_available found.
struct ReadOutcome {
  bool drained = false;  // nothing more to read now
  std::error_code error;
  std::size_t plain = 0;       // bytes added to the frame buffer
  std::uint64_t received = 0;  // bytes taken from the socket (TLS records)
};

// A peer's request handed to the runtime and not started yet: whoever claims it first starts it
// (a worker) or answers it as not run (shutdown).
struct WaitingRequest {
  WaitingRequest(std::uint64_t request, std::uint64_t shard)
      : request_id(request), shard_id(shard) {}
  const std::uint64_t request_id;
  const std::uint64_t shard_id;
  std::atomic<bool> claimed{false};
};

// What a peer said when this node asked whether it had room for a request it had refused for want
// of memory (TcpTransport::wait_for_room): room now, none yet, nothing of its room (a peer that
// answers the question as any Ping, with the question itself), or nothing at all because the
// connection closed first.
enum class RoomAnswer : std::uint8_t { Free, Full, Unsaid, Closed };

// One such question, waiting for its answer.
struct RoomQuestion {
  // By whoever takes the question out of its connection's list first.
  void tell(RoomAnswer what) {
    answer = what;
    answered.store(true);
  }
  std::atomic<bool> answered{false};
  RoomAnswer answer = RoomAnswer::Unsaid;  // written once, before answered
};

// The last question of room asked for a request: where, and its serial, for its caller to withdraw
// should it give up (TcpTransport::withdraw_room).
struct RoomAsked {
  std::weak_ptr<Connection> on;
  std::uint32_t serial = 0;
};

}  // namespace internal

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(internal::tcp::socket socket, asio::ssl::context* tls,
             std::shared_ptr<internal::Shared> shared);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Set once, before the connection is published in a pool.
  void set_identity(std::string peer, std::string fingerprint) {
    peer_ = std::move(peer);
    fingerprint_ = std::move(fingerprint);
  }
  void take_slot(internal::Slot slot) { slot_.emplace(std::move(slot)); }
  // This end dialled the connection; set once, before it is published.
  void set_dialled() { dialled_ = true; }
  bool dialled() const { return dialled_; }
  // The connection its dialled peer's link keeps open; once set, until it closes.
  void set_kept() { kept_.store(true); }
  bool kept() const { return kept_.load(); }
  const std::string& peer() const { return peer_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& remote() const { return remote_; }
  // Reads the peer's address from the socket once it is connected (a dial makes its connection
  // before it connects); before it is published.
  void learn_remote();
  internal::Shared& shared() { return *shared_; }
  // The pool it is added to; set once, before it is published there.
  void set_pool(std::weak_ptr<ConnectionPool> pool) { pool_ = std::move(pool); }
  std::shared_ptr<ConnectionPool> pool() const { return pool_.lock(); }

  internal::DeadlineSocket& raw() { return raw_; }
  // The connection's share of the memory budget, and what it holds of it.
  internal::MemoryShare& memory() { return raw_.memory(); }
  bool is_tls() const { return tls_.has_value(); }
  asio::ssl::stream<internal::DeadlineSocket&>& tls() { return *tls_; }
  SSL* ssl() { return tls_ ? tls_->native_handle() : nullptr; }

  // Reads what has arrived into `buffer`, until nothing more is there (drained), a whole
  // frame is there, a batch has been read, or the connection fails (no_buffer_space when the
  // buffer has no room for more of the frame it holds: see FrameBuffer::room).
  internal::ReadOutcome read_available(internal::FrameBuffer& buffer, std::size_t max_frame_length);

  // Writes all of `bytes` without waiting for the peer: what the socket does not take at once
  // is sent later (see DeadlineSocket). The caller holds the writer. `untouched`, when given,
  // tells whether none of `bytes` was taken (so none can have reached the peer). `paid`: bytes
  // of the connection's share taken for them beforehand, which pay for what is kept; what the
  // kernel takes of them is given back.
  std::error_code write_all(std::span<const std::uint8_t> bytes, bool* untouched = nullptr,
                            std::size_t paid = 0);
  // Starts the task that sends what the last writes left, when they left anything and no such
  // task runs.
  void flush_later();

  // The writer: one sender at a time writes frames on the connection. Whoever puts it back
  // writes the frames whose turn has come meanwhile (made_room).
  bool try_take_writer() { return writer_.try_lock(); }
  void take_writer() { writer_.lock(); }
  void put_writer_back() {
    writer_.unlock();
    if (waiting_frame_bytes_.load() > 0) made_room(false);
  }

  // Frames queue behind one another: one is written at once while no frame waits its turn and
  // fewer than max_unsent_bytes, and than the connection's share of the memory budget, are unsent
  // (any frame, when none are), so that the connection holds at most that many plus one frame
  // unsent; a later one waits its turn. Waiting is never a reason to close: only a peer that
  // takes the bytes too slowly is closed (the flusher).
  bool takes_frames() const { return waiting_frame_bytes_.load() == 0 && outbox_has_room(); }
  // takes_frames; when the connection does not take one, marks that a message of this node waits
  // in the peer's queue for its room, so that the queue is drained once there is room
  // (made_room). Looked at again after the mark: room made just before it is not missed.
  bool takes_frames_or_wait() {
    if (takes_frames()) return true;
    room_wanted_.store(true);
    return takes_frames();
  }
  // Keeps `frame`, which the connection does not take now, to be written in its turn, held in the
  // connection's share of the memory budget: `paid` of its bytes were admitted there beforehand,
  // and the rest is taken whatever the share (the transport's own small frames). `place`, that of
  // the request it answers, is held until then, so that the peer runs no more requests here than
  // its bound while it has yet to read their answers. The caller holds the writer.
  // no_buffer_space when a frame taken whatever the share would leave more than
  // Shared::most_unsent unsent (its peer sends while it reads none of what it is answered),
  // not_connected once the connection is closed; either way the bytes paid are given back.
  std::error_code keep_for_later(Bytes frame, std::shared_ptr<internal::RequestPlace> place,
                                 std::size_t paid);
  // Room was made (the flusher sent bytes, or a writer put the writer back): the frames whose
  // turn has come are written, unless another writer holds the writer (it writes them as it puts
  // it back), and then the messages of this node that waited for room, by the network loop
  // (`on_loop`: here).
  void made_room(bool on_loop);
  // Bytes written and not yet taken by the kernel, and the bytes of frames waiting their turn.
  std::size_t unsent() const { return raw_.unsent() + waiting_frame_bytes_.load(); }

  // Ends both directions; the reader sees the end and the descriptor closes with the last
  // reference.
  void close();
  bool closed() const { return closed_.load(); }

  // What the idle deadline looks at: the last time bytes came or went, whether a frame is
  // partly read, and how many of the peer's requests are running here.
  void touch() { last_active_.store(internal::Clock::now().time_since_epoch().count()); }
  internal::Clock::time_point last_active() const {
    return internal::Clock::time_point(internal::Clock::duration(last_active_.load()));
  }
  // Bytes came from the peer: what the heartbeat looks at, and activity.
  void heard() {
    const auto now = internal::Clock::now().time_since_epoch().count();
    last_active_.store(now);
    last_received_.store(now);
  }
  internal::Clock::time_point last_received() const {
    return internal::Clock::time_point(internal::Clock::duration(last_received_.load()));
  }
  // Bytes the kernel holds in the socket's send buffer and has not sent yet, because the peer's
  // window is full. (Bytes sent and not yet acknowledged are not counted: a peer's delayed
  // acknowledgement would make every quiet connection look busy.)
  std::size_t kernel_unsent() const;
  // Whether the kernel's send buffer holds bytes and they moved since the previous call: in
  // flight for the idle watch, which alone calls it.
  bool kernel_draining(std::size_t unsent) {
    return unsent > 0 && last_kernel_unsent_.exchange(unsent) != unsent;
  }
  void set_mid_frame(bool mid_frame) { mid_frame_.store(mid_frame); }
  // Only the reading begins requests; the request's place ends it as its answer goes out
  // (RequestPlace), and its turn once that answer is written (RequestTurn).
  void begin_request() {
    unfinished_.fetch_add(1);
    running_.fetch_add(1);
  }
  void end_request() { running_.fetch_sub(1); }
  void end_turn() { unfinished_.fetch_sub(1); }
  int running() const { return running_.load(); }
  // Requests begun whose turn has not ended: their answers may not be written yet.
  int unfinished() const { return unfinished_.load(); }
  // The reading, left here when it stopped for a request to end: whoever ends one next takes it
  // and goes on with it. Sequentially consistent with `running_`, so that a reading left just
  // as the last request ends is seen by one of the two (see reader.cpp). A left reading holds
  // the connection; every request's turn ends, however its task ends, and a connection that
  // closes drops a reading left on it, so none is left for good.
  void park(internal::Reading* reading) { parked_.store(reading); }
  internal::Reading* unpark() { return parked_.exchange(nullptr); }
  bool reading_parked() const { return parked_.load() != nullptr; }
  bool busy() const { return mid_frame_.load() || running_.load() > 0 || unsent() > 0; }
  // The peer's requests that wait for a worker, for shutdown to answer as not run.
  void add_waiting(std::shared_ptr<internal::WaitingRequest> request) {
    std::lock_guard lock(waiting_mutex_);
    waiting_.push_back(std::move(request));
  }
  void remove_waiting(const internal::WaitingRequest* request) {
    std::lock_guard lock(waiting_mutex_);
    std::erase_if(waiting_, [&](const auto& waiting) { return waiting.get() == request; });
  }
  std::vector<std::shared_ptr<internal::WaitingRequest>> take_waiting() {
    std::lock_guard lock(waiting_mutex_);
    return std::exchange(waiting_, {});
  }

  // The requests this node wrote on the connection whose replies have not come back: the peer
  // runs them, the ones whose callers here gave up too. A request goes only where there is room
  // for it: fewer owed than this node's bound and than the peer has shown it takes (its refusal
  // for its own bound says how many), and not on a connection its peer said it is leaving. So the
  // peer refuses none of them for its bound. The look at the room and the owing are one step,
  // under the writer, so that two senders never take one place; owed before the request is
  // written, since its reply may come at once.
  bool try_owe_reply(std::uint64_t request_id, std::size_t bound) {
    std::lock_guard lock(owed_mutex_);
    if (sends_stopped() || owed_.size() >= std::min(bound, peer_bound_)) return false;
    owed_.insert(request_id);
    owed_moved_ = internal::Clock::now();
    return true;
  }
  bool has_room(std::size_t bound) const {
    std::lock_guard lock(owed_mutex_);
    return !sends_stopped() && owed_.size() < std::min(bound, peer_bound_);
  }
  // The peer refused a request for its bound: it runs at most `bound` of this connection's at
  // once, for as long as the connection lasts (a peer takes its settings as it starts).
  void learn_peer_bound(std::size_t bound) {
    std::lock_guard lock(owed_mutex_);
    peer_bound_ = std::min(peer_bound_, std::max<std::size_t>(bound, 1));
  }
  // Whether the reply to `request_id` was owed (and is no more).
  bool reply_came(std::uint64_t request_id) {
    std::lock_guard lock(owed_mutex_);
    const auto it = owed_.find(request_id);
    if (it == owed_.end()) return false;
    owed_.erase(it);
    owed_moved_ = internal::Clock::now();
    return true;
  }
  // Whether a request of this node's with `request_id` awaits its reply here.
  bool awaits_reply(std::uint64_t request_id) const {
    std::lock_guard lock(owed_mutex_);
    return owed_.contains(request_id);
  }
  std::size_t replies_owed() const {
    std::lock_guard lock(owed_mutex_);
    return owed_.size();
  }
  // The requests whose replies are owed, and when a request was last written or answered.
  std::pair<std::vector<std::uint64_t>, internal::Clock::time_point> owed() const {
    std::lock_guard lock(owed_mutex_);
    return {{owed_.begin(), owed_.end()}, owed_moved_};
  }

  // The serials of questions of room, as many as a question carries (TcpTransport::Internals::
  // room_question); they go round, one question at a time per caller waiting for room.
  static constexpr std::uint32_t kRoomSerials = std::uint32_t{1} << 30;
  // A question of room this node asks the peer on the connection: its serial, which the peer's
  // answer names, and where the answer comes (answer_room, or Closed once the connection closes).
  std::pair<std::uint32_t, std::shared_ptr<internal::RoomQuestion>> ask_room() {
    auto question = std::make_shared<internal::RoomQuestion>();
    std::lock_guard lock(questions_mutex_);
    const std::uint32_t serial = next_question_;
    next_question_ = (next_question_ + 1) % kRoomSerials;
    if (closed()) {
      question->tell(internal::RoomAnswer::Closed);
    } else {
      questions_.insert_or_assign(serial, question);
    }
    return {serial, question};
  }
  // The peer asks, by its question `serial`, whether this node has room now for its request of
  // `bytes` (its frame's payload), which it was refused for want of memory: whether it has, in the
  // request's turn (RoomTurns::answer), the room then held for the body for a lapse at most. A
  // question of 0 bytes withdraws the question `serial`, and is answered as having none.
  bool room_for(std::uint32_t serial, std::size_t bytes);
  // The peer answered the question `serial`; whether it was still asked.
  bool answer_room(std::uint32_t serial, internal::RoomAnswer answer) {
    std::shared_ptr<internal::RoomQuestion> question;
    {
      std::lock_guard lock(questions_mutex_);
      const auto it = questions_.find(serial);
      if (it == questions_.end()) return false;
      question = std::move(it->second);
      questions_.erase(it);
    }
    question->tell(answer);
    return true;
  }
  // The asker stops waiting for the answer to `serial`.
  void forget_room_question(std::uint32_t serial) {
    std::lock_guard lock(questions_mutex_);
    questions_.erase(serial);
  }

  // The peer said it is leaving the connection (it shuts down, or closes the connection as
  // idle): nothing more is sent on the connection but the answers to the peer's own requests,
  // and this end says it has stopped.
  void go_away() { going_away_.store(true); }
  bool going_away() const { return going_away_.load(); }
  // This end leaves the connection, idle, as a shutdown leaves all of them: set under the writer
  // as the leaving Ping goes, so every request of this node's went before it; the peer's requests
  // read from then on are answered as not run, and the connection closes once drained.
  void retire() { retiring_.store(true); }
  bool retiring() const { return retiring_.load(); }
  // Either end is leaving the connection: no request of this node's goes on it any more.
  bool sends_stopped() const { return going_away_.load() || retiring_.load(); }
  // Open and not being left: a send may take it, and it counts among its peer's connections.
  bool usable() const { return !closed() && !sends_stopped(); }
  // This end leaves the connection, and the peer said it sends nothing more here.
  void set_peer_stopped() { peer_stopped_.store(true); }
  bool peer_stopped() const { return peer_stopped_.load(); }
  // Left by this end and done with: the peer sends nothing more, every request of the peer's that
  // began here is answered, and the kernel holds all of the answers (none waits its turn). Replies
  // this node awaits need no look: an idle close leaves only a connection that owes none (looked
  // at under the writer as the mark is set, and none is written here after it), and shutdown has
  // told its own callers already.
  bool drained() const { return peer_stopped() && unfinished() == 0 && unsent() == 0; }
  asio::steady_timer& idle_timer() { return idle_timer_; }

  // An accepted connection in its handshake: whether it has sent anything yet, and whether a
  // newer one displaced it.
  void set_spoke() { spoke_.store(true); }
  // Whether it has sent anything: bytes have been seen, or wait unread on the socket (its
  // handshake task may not have run yet).
  bool spoke();
  void set_displaced() { displaced_.store(true); }
  bool displaced() const { return displaced_.load(); }
  // Its place among the pending handshakes, and when it may first be displaced from it, both
  // guarded by the list's mutex.
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> pending_at;
  internal::Clock::time_point displaceable_from;

  // A deadline: unless disarmed first, the connection closes `after` from now and
  // `on_expiry` runs. Armed and disarmed by one task at a time. An Asio timer on the steady
  // clock, since it must fire while the connection's reader sleeps.
  template <typename OnExpiry>
  static void arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds after,
                  OnExpiry on_expiry) {
    const std::uint64_t generation = ++connection->deadline_generation_;
    connection->armed_.store(generation);
    connection->timer_.expires_at(
        platform::deadline_after<internal::Clock>(internal::Clock::now(), after));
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
  // Whether the bytes written and not yet taken by the kernel leave room for one more frame.
  bool outbox_has_room() const {
    const std::size_t held = raw_.unsent();
    return held == 0 || held < std::min(shared_->max_unsent_bytes, raw_.memory().share());
  }
  // With the writer held: writes the waiting frames in order while there is room for them;
  // false when a write failed and closed the connection.
  bool write_waiting_locked();
  // Drops the frames waiting their turn, giving back what they hold; `resume` takes up a reading
  // left on the connection for the requests whose places they held.
  void discard_waiting(bool resume);
  // Gives back, at `at`, the room held for a body when its time is up by then, and watches on
  // while some is held. Under holds_mutex_.
  void watch_holds(internal::Clock::time_point at);

  // First, so that it goes last: it holds the network loop the socket and timers live on.
  std::shared_ptr<internal::Shared> shared_;
  internal::DeadlineSocket raw_;
  std::optional<asio::ssl::stream<internal::DeadlineSocket&>> tls_;
  asio::steady_timer timer_;
  asio::steady_timer idle_timer_;  // used by one idle watch at a time
  std::mutex holds_mutex_;
  asio::steady_timer holds_timer_;  // guarded by holds_mutex_
  bool holds_watched_ = false;      // guarded by holds_mutex_: a watch of the room held is armed
  const int fd_;                    // the socket's descriptor, for looks that need no Asio state
  std::optional<internal::Slot> slot_;
  std::string remote_;
  std::string peer_;
  std::string fingerprint_;
  std::weak_ptr<ConnectionPool> pool_;
  // One TLS session is used by one thread at a time: the reader and the writer take turns,
  // each for a moment, since neither waits for the peer.
  std::mutex io_mutex_;
  std::mutex writer_;
  std::atomic<bool> closed_{false};
  std::uint64_t deadline_generation_ = 0;
  std::atomic<std::uint64_t> armed_{0};
  std::atomic<internal::Clock::rep> last_active_{0};
  std::atomic<bool> mid_frame_{false};
  std::atomic<int> running_{0};
  std::atomic<int> unfinished_{0};
  std::mutex waiting_mutex_;
  std::vector<std::shared_ptr<internal::WaitingRequest>> waiting_;  // guarded by waiting_mutex_
  std::atomic<internal::Reading*> parked_{nullptr};
  std::atomic<bool> spoke_{false};
  std::atomic<bool> displaced_{false};
  bool dialled_ = false;
  std::atomic<bool> kept_{false};
  std::atomic<internal::Clock::rep> last_received_{0};
  std::atomic<std::size_t> last_kernel_unsent_{0};
  mutable std::mutex owed_mutex_;
  std::multiset<std::uint64_t> owed_;       // guarded by owed_mutex_
  internal::Clock::time_point owed_moved_;  // guarded by owed_mutex_
  std::size_t peer_bound_ = SIZE_MAX;       // guarded by owed_mutex_
  std::atomic<bool> going_away_{false};
  std::atomic<bool> retiring_{false};
  std::atomic<bool> peer_stopped_{false};
  platform::Mutex waiting_frames_mutex_;
  std::deque<internal::WaitingFrame> waiting_frames_ GUARDED_BY(waiting_frames_mutex_);
  // Their bytes, counted until what the kernel does not take of one is in the outbox.
  std::atomic<std::size_t> waiting_frame_bytes_{0};
  std::atomic<bool> room_wanted_{false};
  std::mutex questions_mutex_;
  std::map<std::uint32_t, std::shared_ptr<internal::RoomQuestion>> questions_;  // guarded by it
  std::uint32_t next_question_ = 0;  // guarded by questions_mutex_
};
}  // namespace quorvel::tensor_chain::tcp

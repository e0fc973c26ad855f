// A connection's reading, on the network loop: reads what arrives into the frame buffer (under
// the connection's I/O lock in TLS, directly in plaintext), decodes whole frames and hands each
// message to the transport (dispatch_or_return), and closes the connection for a stalled or bad
// frame. Once its connection is closed it hands nothing more on. A frame this node will not hold,
// longer than its max_frame_length (the peer's may be larger) or with no room in the memory
// budget, is read past without being held, and only what it carried fails (fail_unheld): a
// request is answered as not run, an answer fails its caller, anything else is dropped; one whose
// head is no message closes the connection, as any frame of no message does. A frame that needs
// more than the buffer's first 16 KiB is held only as the connection's share of the budget admits
// it (an answer to a request of this node's, whatever the share), decided by its head; a request's
// whole frame is admitted then, in its turn among the requests waiting for memory (RoomTurns).
//
// A peer's request is handed to a task of the runtime (run_request), which runs the query
// handler and writes the answer, while the reading goes on; so a statement never holds up the
// reading, a Ping's answer, or a reply to this node. The fast path: when the network thread
// itself decoded it and no other statement runs there, the statement runs where it was read,
// saving the hand-over, while the reading waits on the connection; should it run past
// IoLoop::kRelief, the loop's relief serves the network side and takes the reading up. Requests
// running at once are bounded per connection (max_requests_in_flight), each charged to the
// connection's share of the memory budget by its frame's bytes, head included, in its turn. A
// request this node will not run now is answered at once with a text that says it was not run ("the
// query was not run on {node}: {why}"), and the reading goes on: past the bound, when the
// connection's share of the budget has no room for its frame (which is then let go), without a
// handler, once the node has begun to shut down (it reads on until its peer has stopped sending),
// and, when a worker takes it up, once its own time-out has passed since it was read or the node
// shuts down. A request's place is given back before its answer, whatever the answer, is written
// (RequestPlace), so that a peer that sends its next request as that answer arrives finds the place
// free, and else when its turn ends, however its task ends (it returns, its handler throws, or the
// runtime drops it unrun); an answer that waits its turn behind the connection's unsent bytes holds
// it until it goes, so a peer runs no more requests than its bound while it has yet to read their
// answers. A peer that has sent all it will leaves its reading on the connection (park) until its
// last request ends, and a connection that closes drops a reading left on it, so a peer that leaves
// takes everything its connection held with it.

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tensor_chain/tcp/internal/internals.hpp"

#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"
#include "platform/text/text.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

namespace {

// How long a reader waits before it retries a full incoming queue.
constexpr auto kQueueRetry = std::chrono::milliseconds(1);

}  // namespace

namespace internal {

struct Reading {
  Reading(std::weak_ptr<TcpTransport> weak, std::shared_ptr<Connection> connection,
          TcpTransport::Internals::Settings settings)
      : weak(std::move(weak)),
        connection(std::move(connection)),
        settings(std::move(settings)),
        buffer(this->settings.shared, this->connection->memory(), this->settings.max_frame_length) {
  }

  std::weak_ptr<TcpTransport> weak;
  std::shared_ptr<Connection> connection;
  TcpTransport::Internals::Settings settings;
  FrameBuffer buffer;
  bool drained = false;         // the last read found nothing more
  bool armed = false;           // the frame deadline runs
  bool record_begun = false;    // TLS: record bytes came that made no plaintext yet
  bool consumed = false;        // a frame was taken since the deadline was last looked at
  bool failed = false;          // the last read ended the connection's bytes
  bool at_end = false;          // ... because the peer had sent all it will
  bool peer_done = false;       // next_request ended for that, not for a fault
  bool skipped = false;         // the rest of a frame not held is being read past
  bool no_room = false;         // the buffer cannot grow for more of the frame it begins with
  std::uint64_t unyielded = 0;  // TLS: bytes taken since the reading last let others have a turn
  // A request decoded and not yet begun, its frame's length, when it was read, and the bytes of
  // the connection's share held for it (its frame's room in its turn, or none yet).
  std::optional<QueryRequest> request;
  std::size_t request_bytes = 0;
  Clock::time_point request_read_at;
  std::size_t request_room = 0;

  ~Reading() { connection->memory().release(request_room); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

void RequestPlace::give_back(Connection& connection) {
  if (given.exchange(true)) return;
  connection.memory().release(take_room());
  connection.end_request();
}

RequestTurn::~RequestTurn() {
  if (waiting) connection->remove_waiting(waiting.get());  // the runtime dropped it unrun
  if (!place->answer_waits.load()) place->give_back(*connection);
  connection->end_turn();
  TcpTransport::Internals::resume_reading(*connection);
}

}  // namespace internal

namespace {

// Leaves `reading` on its connection for the task that ends the next request, unless no more
// than `below - 1` requests run once it is there (one may have ended just before it was left):
// then it is answered back, unless such a task took it first.
std::unique_ptr<Reading> park(std::unique_ptr<Reading> reading, int below) {
  const std::shared_ptr<Connection> connection = reading->connection;
  // The peer's bytes wait on the socket for this node, not for the peer.
  connection->disarm();
  reading->armed = false;
  connection->park(reading.release());
  if (connection->running() >= below) return nullptr;
  return std::unique_ptr<Reading>(connection->unpark());
}

// The text a peer is answered with when the handler of its request failed.
std::string failure_of(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

namespace {

constexpr std::string_view kNotRun = "the query was not run on ";
constexpr std::string_view kFailedOn = "the query failed on {}: {}";
constexpr std::string_view kRunningAlready =
    " queries of this connection are running there already (max_requests_in_flight)";
constexpr std::string_view kNoMemory = "its memory budget has no room for the query's ";
constexpr std::string_view kBytes = " bytes";
constexpr std::string_view kRequestPastLimit =
    "its request of {} bytes is more than {}'s max_frame_length ({})";
constexpr std::string_view kRequestPastBudget =
    "its request of {} bytes is more than {}'s memory_budget ({})";
constexpr std::string_view kRequestPastFloor =
    "its request of {} bytes is more than {}'s memory_budget ({}) holds beside its connections' "
    "frame buffers ({})";
constexpr std::string_view kTimedOut = "its time-out of {}ms passed before it could start";

// The whys of the refusals for want of room, which the sender reads back (no_room).
std::string no_place(std::size_t bound) { return fmt::format("{}{}", bound, kRunningAlready); }
std::string no_memory(std::size_t bytes) { return fmt::format("{}{}{}", kNoMemory, bytes, kBytes); }

// The number that `text` ends with before `suffix`, and what comes before the number.
std::optional<std::pair<std::uint64_t, std::string_view>> number_before(std::string_view text,
                                                                        std::string_view suffix) {
  if (!text.ends_with(suffix)) return std::nullopt;
  text.remove_suffix(suffix.size());
  const std::size_t last_other = text.find_last_not_of("0123456789");
  const std::size_t digits_at = last_other == std::string_view::npos ? 0 : last_other + 1;
  const auto n = platform::text::parse_u64(text.substr(digits_at));
  if (!n) return std::nullopt;
  return std::pair{*n, text.substr(0, digits_at)};
}

// The {why} of "the query was not run on {peer}: {why}", the words of `peer`'s transport.
std::optional<std::string_view> why_not_run(const std::optional<std::string>& refusal,
                                            std::string_view peer) {
  if (!refusal) return std::nullopt;
  std::string_view why = *refusal;
  if (!why.starts_with(kNotRun)) return std::nullopt;
  why.remove_prefix(kNotRun.size());
  if (!why.starts_with(peer) || !why.substr(peer.size()).starts_with(": ")) return std::nullopt;
  why.remove_prefix(peer.size() + 2);
  return why;
}

// How a connection holds a frame past its frame buffer's first 16 KiB: as its bytes arrive,
// borrowing the room past the connection's share or not, or in room paid for the whole frame.
struct Admission {
  bool borrowed = false;
  std::size_t paid = 0;
};

// The room held for a request frame of `length` payload bytes that came on `connection`: what was
// held for it in its turn (RoomTurns::admit), none yet, or none ever.
RoomTurns::Admitted request_room(Connection& connection, std::size_t length) {
  return connection.shared().turns.admit(connection.memory(), connection.peer(),
                                         kFrameHeaderBytes + length);
}

// Why a request of `length` payload bytes that found no room in `budget` is not run: for good
// (longer than the budget, or than it holds beside its frame buffers, `never`), which its caller
// hears, or for now, which its sender waits out (no_memory).
std::string without_room(std::string_view own_id, const MemoryBudget& budget, std::size_t length,
                         bool never) {
  using platform::text::grouped_digits;
  if (length > budget.limit())
    return fmt::format(kRequestPastBudget, grouped_digits(length), own_id,
                       grouped_digits(budget.limit()));
  if (never) {
    return fmt::format(kRequestPastFloor, grouped_digits(length), own_id,
                       grouped_digits(budget.limit()), grouped_digits(budget.floor()));
  }
  return no_memory(length);
}

// Whether `connection` holds a frame of `length` payload bytes, whose head is `head`, past its
// frame buffer's first 16 KiB, and how: a request in its turn, room for its whole frame paid
// before it arrives; an answer to a request of this node's whatever the share (this node asked for
// it, and its own bound of requests on the connection bounds those); anything else while the
// connection holds less than its share, and past its share only while the budget would keep a
// share free with all of the frame, borrowing the room; never one longer than the whole budget.
platform::Result<Admission, TcpTransport::Internals::Unheld> admits(Connection& connection,
                                                                    const MessageHead& head,
                                                                    std::size_t length) {
  using Unheld = TcpTransport::Internals::Unheld;
  const MemoryShare& memory = connection.memory();
  if (length > memory.budget().limit()) return platform::fail(Unheld::NoRoom);
  if (head.kind == kKindOf<QueryRequest>) {
    const auto room = request_room(connection, length);
    if (room.bytes > 0) return Admission{false, room.bytes};
    return platform::fail(room.never ? Unheld::Never : Unheld::NoRoom);
  }
  if (head.kind == kKindOf<QueryResponse> && connection.awaits_reply(*head.request_id))
    return Admission{};
  if (!memory.full()) return Admission{};
  if (memory.may_borrow(kFrameHeaderBytes + length)) return Admission{true};
  return platform::fail(Unheld::NoRoom);
}

}  // namespace

std::optional<TcpTransport::Internals::NoRoom> TcpTransport::Internals::no_room(
    const std::optional<std::string>& refusal, std::string_view peer) {
  // One of the two refusals for want of room.
  const auto why = why_not_run(refusal, peer);
  if (!why) return std::nullopt;
  if (auto bound = number_before(*why, kRunningAlready); bound && bound->second.empty())
    return NoRoom{bound->first};
  if (auto bytes = number_before(*why, kBytes); bytes && bytes->second == kNoMemory)
    return NoRoom{std::nullopt, bytes->first};
  return std::nullopt;
}

bool TcpTransport::Internals::left(const std::optional<std::string>& refusal,
                                   std::string_view peer) {
  return why_not_run(refusal, peer) == kConnectionLeft;
}

std::string TcpTransport::Internals::executor_failure(std::string_view own_id,
                                                      std::string_view what) {
  return fmt::format(kFailedOn, own_id, what);
}

void TcpTransport::Internals::refuse(const std::weak_ptr<TcpTransport>& weak,
                                     const std::shared_ptr<Connection>& connection,
                                     const QueryRequest& request, std::string_view why) {
  // Written by the transport itself, never through a handler's route: the text is the mark of a
  // request that never began.
  auto self = weak.lock();
  if (!self || connection->closed()) return;
  (void)self->write_on(connection,
                       refusal(self->config_.node_id, request.request_id, request.shard_id, why));
}

void TcpTransport::Internals::closing_for_frames(const std::weak_ptr<TcpTransport>& weak,
                                                 const Connection& c, std::string_view why,
                                                 const TcpError& error) {
  if (auto self = weak.lock()) self->closed_for_frames_.fetch_add(1);
  platform::log::warn(kTarget, why,
                      {{"peer", c.peer()}, {"from", c.remote()}, {"error", error.message()}});
}

void TcpTransport::Internals::fail_unheld(Reading& r, const MessageHead& head, std::size_t length,
                                          Unheld why) {
  const Connection& c = *r.connection;
  const Settings& settings = r.settings;
  auto self = r.weak.lock();
  if (!self || c.closed()) return;
  const bool past_limit = why == Unheld::PastLimit;
  const MemoryShare& memory = r.connection->memory();
  const std::size_t budget = memory.budget().limit();
  platform::log::warn(kTarget,
                      past_limit ? "a frame past this node's max_frame_length fails alone"
                                 : "a frame this node has no room for fails alone",
                      {{"peer", c.peer()},
                       {"from", c.remote()},
                       {"kind", head.kind},
                       {"bytes", length},
                       {"max_frame_length", settings.max_frame_length},
                       {"connection_holds", memory.held()},
                       {"memory_budget", budget}});
  if (head.kind == kKindOf<QueryRequest>) {
    // Never begun. One that would be refused again is its caller's answer; one that may find
    // room later is sent again by its sender.
    QueryRequest request;
    request.request_id = *head.request_id;
    request.shard_id = head.shard_id.value_or(0);
    self.reset();
    refuse(r.weak, r.connection, request,
           past_limit
               ? fmt::format(kRequestPastLimit, platform::text::grouped_digits(length),
                             settings.own_id,
                             platform::text::grouped_digits(settings.max_frame_length))
               : without_room(settings.own_id, memory.budget(), length, why == Unheld::Never));
  } else if (head.kind == kKindOf<QueryResponse>) {
    self->reply_came(
        r.connection, *head.request_id,
        platform::fail(
            past_limit ? TcpError::answer_too_large(c.peer(), settings.own_id, length,
                                                    settings.max_frame_length)
                       : TcpError::answer_without_room(c.peer(), settings.own_id, length, budget)));
  } else {
    self->dropped_.fetch_add(1);
  }
}

void TcpTransport::Internals::closing_for_memory(Connection& c) {
  c.shared().closed_for_memory.fetch_add(1);
  platform::log::warn(kTarget, "closing a connection past the transport's memory budget",
                      {{"peer", c.peer()}, {"from", c.remote()}});
}

Message TcpTransport::Internals::refusal(std::string_view own_id, std::uint64_t request_id,
                                         std::uint64_t shard_id, std::string_view why) {
  QueryResponse response;
  response.request_id = request_id;
  response.shard_id = shard_id;
  response.error = fmt::format("{}{}: {}", kNotRun, own_id, why);
  return Message(std::move(response));
}

asio::awaitable<void> TcpTransport::Internals::read_loop(std::weak_ptr<TcpTransport> weak,
                                                         std::shared_ptr<Connection> connection,
                                                         Settings settings) {
  const auto idle = connection->dialled() ? settings.idle_timeout : settings.accepted_idle_timeout;
  watch_idle(weak, connection, idle, platform::deadline_after<Clock>(Clock::now(), idle));
  co_await read_on(
      std::make_unique<Reading>(std::move(weak), std::move(connection), std::move(settings)));
}

void TcpTransport::Internals::resume_reading(Connection& connection) {
  if (Reading* parked = connection.unpark()) {
    connection.shared().loop->runtime().spawn(read_on(std::unique_ptr<Reading>(parked)));
  }
}

void TcpTransport::Internals::drop_reading(Connection& connection) {
  // Nothing is left for it to do, and it holds the connection and its frame buffer.
  std::unique_ptr<Reading> parked(connection.unpark());
}

void TcpTransport::Internals::stop_reading(Reading& reading) {
  reading.connection->disarm();
  if (auto self = reading.weak.lock()) self->connection_lost(reading.connection);
}

asio::awaitable<void> TcpTransport::Internals::read_on(std::unique_ptr<Reading> reading) {
  const std::shared_ptr<Connection> connection = reading->connection;
  const std::weak_ptr<TcpTransport> weak = reading->weak;
  MemoryShare& memory = connection->memory();
  for (;;) {
    if (!reading->request) {
      const bool decoded = co_await next_request(*reading);
      if (!decoded) {
        // A peer that has sent all it will still reads the answers to what it asked.
        if (reading->peer_done && !connection->closed() && connection->running() > 0) {
          reading = park(std::move(reading), 1);
          if (!reading) co_return;
          continue;
        }
        stop_reading(*reading);
        co_return;
      }
    }
    auto self = weak.lock();
    if (!self || connection->closed()) {
      self.reset();
      stop_reading(*reading);
      co_return;
    }
    // A request this node will not run now is answered so at once, and the reading goes on:
    // nothing a request does stops the connection's Pings and replies from being read. A node
    // that shuts down reads on until its peer has stopped sending, so that every request that
    // reached it is answered.
    auto handler = self->query_handler();
    const std::size_t bytes = reading->request_bytes;
    const std::size_t bound = self->requests_per_connection();
    std::string refusal;
    if (self->shut_down_) {
      refusal = kShuttingDown;
    } else if (connection->retiring()) {
      refusal = kConnectionLeft;
    } else if (!handler) {
      refusal = "it takes no queries";
    } else if (reading->request->timeout_ms == 0) {
      // A time-out of 0 passed as its sender sent it: its caller has been told so already.
      refusal = fmt::format(kTimedOut, 0);
    } else if (static_cast<std::size_t>(connection->running()) >= bound) {
      refusal = no_place(bound);
    } else if (reading->request_room == 0) {
      const auto room = request_room(*connection, bytes);
      reading->request_room = room.bytes;
      if (room.bytes == 0)
        refusal = without_room(reading->settings.own_id, memory.budget(), bytes, room.never);
    }
    if (!refusal.empty()) {
      memory.release(std::exchange(reading->request_room, 0));
      refuse(weak, connection, *reading->request, refusal);
      reading->request.reset();
      continue;
    }
    connection->begin_request();
    auto turn = std::make_unique<RequestTurn>(connection, std::exchange(reading->request_room, 0));
    turn->read_at = reading->request_read_at;
    // Counted as running before the close is looked at: the idle watch looks the other way
    // round, so a request either runs on an open connection or not at all.
    if (connection->closed()) {
      turn.reset();
      self.reset();
      stop_reading(*reading);
      co_return;
    }
    QueryRequest request = std::move(*reading->request);
    reading->request.reset();
    IoLoop& loop = *reading->settings.shared->loop;
    // The fast path: the statement runs here, where it was read, while the reading waits on the
    // connection; should the statement run long, the relief serves the loop and takes the
    // reading up in a task of its own (so does a request of the connection that ends first). The
    // reading is left on the connection before the relief may look for it: the relief's timer
    // starts with begin_inline, and one that fired before the reading was there would leave it
    // unread until the statement ends.
    bool here = false;
    if (loop.may_inline()) {
      connection->disarm();  // the peer's bytes wait for this node, not for the peer
      reading->armed = false;
      connection->park(reading.release());
      here = loop.begin_inline([connection] { resume_reading(*connection); });
      // Not here after all: the reading goes on in this task, unless a request that ended
      // meanwhile took it up.
      if (!here) reading.reset(connection->unpark());
    }
    if (!here) {
      turn->waiting = std::make_shared<WaitingRequest>(request.request_id, request.shard_id);
      connection->add_waiting(turn->waiting);
      self->runtime_.spawn(
          run_request(weak, std::move(handler), std::move(turn), std::move(request)));
      if (!reading) co_return;
      continue;
    }
    self.reset();
    serve_request(weak, *handler, *turn, std::move(request));
    loop.end_inline();
    reading.reset(connection->unpark());  // before the turn ends, which would take it up
    turn.reset();
    if (!reading) co_return;
  }
}

asio::awaitable<void> TcpTransport::Internals::run_request(
    std::weak_ptr<TcpTransport> weak, std::shared_ptr<const QueryHandler> handler,
    std::unique_ptr<RequestTurn> turn, QueryRequest request) {
  platform::AsyncRuntime* runtime = nullptr;
  if (auto self = weak.lock()) runtime = &self->runtime_;
  if (runtime == nullptr) co_return;
  // A statement may run long: not on a thread that a caller lends to the runtime.
  co_await runtime->off_waiting_thread();
  if (turn->waiting) {
    turn->connection->remove_waiting(turn->waiting.get());
    // Shutdown answered it as not run meanwhile.
    if (turn->waiting->claimed.exchange(true)) co_return;
  }
  // One that waited for a worker past its own time-out has no caller left: it never starts.
  // Measured from when this node read it, since the peer's clock need not agree.
  std::string stale;
  if (auto self = weak.lock()) {
    if (self->shut_down_) {
      stale = kShuttingDown;
    } else if (Clock::now() >= platform::deadline_after<Clock>(
                                   turn->read_at, std::chrono::duration<std::uint64_t, std::milli>(
                                                      request.timeout_ms))) {
      stale = fmt::format(kTimedOut, request.timeout_ms);
    }
    if (!stale.empty()) {
      // The place goes before the answer, as a result's does: the peer, freed by it, may send
      // its next request at once.
      turn->place->give_back(*turn->connection);
      refuse(weak, turn->connection, request, stale);
      co_return;
    }
  }
  serve_request(weak, *handler, *turn, std::move(request));
}

void TcpTransport::Internals::serve_request(const std::weak_ptr<TcpTransport>& weak,
                                            const QueryHandler& handler, RequestTurn& turn,
                                            QueryRequest request) {
  const ReplyRoute reply(weak, turn.connection, turn.place);
  const std::string& sender = turn.connection->peer();
  const std::uint64_t request_id = request.request_id;
  const std::uint64_t shard_id = request.shard_id;
  std::exception_ptr thrown;
  try {
    handler(sender, std::move(request), reply);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown) return;
  const std::string failure = failure_of(std::move(thrown));
  platform::log::warn(kTarget, "a peer's request failed", {{"peer", sender}, {"error", failure}});
  if (reply.answered()) return;
  QueryResponse response;
  response.request_id = request_id;
  response.shard_id = shard_id;
  response.error = failure;  // the route marks it as the handler's
  (void)reply.send(Message(std::move(response)));
}

asio::awaitable<bool> TcpTransport::Internals::next_request(Reading& r) {
  Connection& connection = *r.connection;
  const Settings& settings = r.settings;
  auto& socket = connection.raw().socket();
  for (;;) {
    while (r.buffer.held() >= kFrameHeaderBytes) {
      const auto data = r.buffer.data();
      const std::uint32_t length = read_be32(data.data());
      const bool past_limit = length > settings.max_frame_length;
      if (past_limit || data.size() < kFrameHeaderBytes + length) {
        // A frame past the limit, or one that needs the connection's share, is looked at by its
        // head, which tells what it carries. One this node does not hold has the rest dropped as
        // it arrives, within the frame's read time-out like any frame's bytes.
        const bool no_room = std::exchange(r.no_room, false);
        if (!past_limit && !no_room && !r.buffer.needs_admission(length)) break;
        const std::size_t head = std::min<std::size_t>(length, kPayloadHeadBytes);
        if (data.size() < kFrameHeaderBytes + head) break;
        const auto what = decode_message_head(data.subspan(kFrameHeaderBytes, head));
        if (!what) {
          closing_for_frames(
              r.weak, connection,
              past_limit ? "closing a connection that announced an oversized frame of no message"
                         : "closing a connection that sent a frame of no message",
              past_limit ? TcpError::message_too_large(length, settings.max_frame_length)
                         : TcpError::invalid_frame("its first bytes are no message"));
          co_return false;
        }
        Unheld why = past_limit ? Unheld::PastLimit : Unheld::NoRoom;
        if (!past_limit && !no_room) {
          const auto admitted = admits(*r.connection, *what, length);
          if (admitted) {
            r.buffer.admit(admitted->borrowed, admitted->paid);
            break;
          }
          why = admitted.error();
        }
        const std::size_t frame = kFrameHeaderBytes + std::size_t{length};
        const std::size_t held = std::min(data.size(), frame);
        connection.memory().release(r.buffer.consume(held));
        r.buffer.skip(frame - held);
        r.skipped = true;
        fail_unheld(r, *what, length, why);
        if (connection.closed()) co_return false;
        continue;
      }
      auto message = LengthDelimitedCodec::decode_payload(data.subspan(kFrameHeaderBytes, length));
      // The room paid for a request's frame passes to the request.
      const std::size_t paid = r.buffer.consume(kFrameHeaderBytes + length);
      r.consumed = true;
      auto* request = message ? message->get_if<QueryRequest>() : nullptr;
      if (request == nullptr) connection.memory().release(paid);
      if (!message) {
        closing_for_frames(r.weak, connection,
                           "closing a connection that sent an undecodable frame", message.error());
        co_return false;
      }
      if (request != nullptr) {
        r.request = std::move(*request);
        r.request_bytes = length;
        r.request_read_at = Clock::now();
        r.request_room = paid;
        co_return true;
      }
      std::optional<Message> pending = std::move(*message);
      for (;;) {
        auto self = r.weak.lock();
        if (!self || connection.closed()) co_return false;
        pending = self->dispatch_or_return(r.connection, std::move(*pending), length);
        if (!pending) break;
        // The incoming queue is full: leave the rest on the socket until it has room.
        asio::steady_timer timer(socket.get_executor(), kQueueRetry);
        self.reset();
        co_await timer.async_wait(kAwait);
        if (connection.closed()) co_return false;
      }
    }
    if (r.failed) {
      r.peer_done = r.at_end;
      co_return false;
    }

    if (r.skipped && r.buffer.skipping() == 0) {
      r.skipped = false;
      r.consumed = true;
    }
    // A frame that has begun must be whole within the read time-out of its first byte.
    // (A TLS record begun and not yet whole is part of a frame all the same, and so is the rest
    // of one read past.)
    const bool partial = r.buffer.held() > 0 || r.record_begun || r.skipped;
    connection.set_mid_frame(partial);
    if (partial && (!r.armed || r.consumed)) {
      Connection::arm(r.connection, settings.read_timeout,
                      [weak = r.weak, ms = settings.read_timeout.count()](const Connection& c) {
                        closing_for_frames(weak, c, "closing a connection whose frame stalled",
                                           TcpError::timeout("reading a frame", ms));
                      });
      r.armed = true;
    } else if (!partial && r.armed) {
      connection.disarm();
      r.armed = false;
    }
    r.consumed = false;

    ReadOutcome outcome;
    if (connection.is_tls()) {
      // The TLS session is shared with the writers, so it is read only under the
      // connection's lock, never by a pending asynchronous read: the task waits until bytes
      // arrive without taking them (Asio tries the receive at once, so bytes that came
      // before the wait began are seen), then reads what is there.
      if (r.drained) {
        std::uint8_t peek = 0;
        auto [ec, n] = co_await socket.async_receive(asio::buffer(&peek, 1),
                                                     tcp::socket::message_peek, kAwait);
        if (ec) co_return false;
        r.unyielded = 0;
      } else if (r.unyielded >= kReadBatch) {
        // A TLS peer whose socket never runs dry would keep the loop from every other
        // connection, their heartbeats among them.
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
        r.unyielded = 0;
      }
      if (connection.closed()) co_return false;
      outcome = connection.read_available(r.buffer, settings.max_frame_length);
      r.drained = outcome.drained;
      r.unyielded += outcome.received;
      if (outcome.plain > 0) {
        r.record_begun = false;
      } else if (outcome.received > 0) {
        r.record_begun = true;
      }
      if (outcome.received > 0) connection.heard();
    } else {
      // Plaintext: reading and writing are independent, so the socket is read directly.
      const auto room = r.buffer.room();
      if (room.empty()) {
        outcome.error = asio::error::no_buffer_space;
      } else {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAwait);
        r.buffer.commit(n);
        // A closed connection reads and runs nothing more: its peer's callers have been told.
        if (connection.closed()) co_return false;
        if (ec) {
          r.failed = true;
          r.at_end = ec == asio::error::eof;
          continue;
        }
        connection.heard();
      }
    }
    if (outcome.error == asio::error::no_buffer_space) {
      // The buffer cannot grow for more of its frame: that frame is read past (above).
      r.no_room = true;
      continue;
    }
    if (outcome.error) {
      // The frames that came with the end are handed on first.
      r.failed = true;
      r.at_end =
          outcome.error == asio::error::eof || outcome.error == asio::ssl::error::stream_truncated;
    }
  }
}

}  // namespace quorvel::tensor_chain::tcp

// The room line (RoomTurns, with the memory budget and the connections' shares it admits into)
// driven through random shapes on a virtual clock, seed by seed: budgets and shares of random
// sizes, peers with several connections that open and close, senders that ask and send, ask and
// never send, lie about what they will send, give up with a word or without one, requests of
// random sizes (some that can never be held) and deadlines, running requests that hold their
// memory a while, unsent bytes forced past the shares. Each step is checked against every rule
// the RoomTurns header states, kept here the simplest way (Model): the line and the room held as
// the rules make them, what each step must be answered, the budget's and the shares' counts, and
// that the oldest live waiter is served once the room it needs is free. A few scripted cases show
// why a rule is there.
//
//   QUORVEL_SIM_SEED=1234 replays one seed; QUORVEL_SIM_SEEDS=N runs N of them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tensor_chain/simulation.hpp"
#include "tensor_chain/tcp/internal/deadline_socket.hpp"
#include "tensor_chain/tcp/internal/frame_buffer.hpp"

namespace quorvel::tensor_chain {
namespace {

using std::chrono::milliseconds;
using tcp::internal::MemoryBudget;
using tcp::internal::MemoryShare;
using tcp::internal::RoomTurns;
using Said = RoomTurns::Said;
using Clock = sim::Clock;
using Time = Clock::time_point;

// What each connection's frame buffer holds whatever it reads.
constexpr std::size_t kFloor = tcp::internal::FrameBuffer::kMinRoom;
constexpr std::size_t kHead = tcp::kFrameHeaderBytes;
// How much a request's frame may differ between its sendings.
constexpr std::size_t kResent = 8;
// A waiting sender's longest pause between questions, and the longest after a body refused though
// room was said (transport.cpp's kLongestPause and kLongestDoubt).
constexpr milliseconds kLongestPause{64};
constexpr milliseconds kLongestDoubt{2048};

bool same_request(std::size_t a, std::size_t b) { return (a > b ? a - b : b - a) <= kResent; }

// The rules of the RoomTurns header, on the state they speak of: the line first asked first, the
// room said on each connection, and what each step must be answered given the budget and the
// shares as they are before it.
class Model {
 public:
  // Peers are named by their names' one copy, the shape's: the model compares where they are.
  struct Waiting {
    const std::string* peer;
    std::size_t frame;
    const MemoryShare* memory;
    const MemoryShare* asked_on;
    std::uint32_t serial;
    Time heard;
  };
  struct Held {
    const std::string* peer;
    std::size_t frame;
    std::uint32_t serial;
    Time said;
    Time until;
    std::uint64_t order;  // room said is taken by a body of another connection in this order
  };

  Model(const MemoryBudget& budget, milliseconds lapse) : budget_(budget), lapse_(lapse) {}

  bool live(const Waiting& w, Time now) const { return now - w.heard <= lapse_; }

  // What admit must find, and the state after it.
  RoomTurns::Admitted admit(const MemoryShare& memory, const std::string& peer, std::size_t frame,
                            Time now) {
    if (const MemoryShare* from = held_for(memory, peer, frame)) {
      const std::size_t bytes = held_.at(from).frame;
      held_.erase(from);
      return {bytes, false};
    }
    const std::size_t most = outgrow();
    if (frame > most) {
      drop(peer, frame);
      return {0, true};
    }
    if (fits(memory, frame, aside(peer, frame, now))) {
      drop(peer, frame);
      return {frame, false};
    }
    wait(memory, peer, frame, now, std::nullopt);
    return {0, false};
  }

  // What answer must say, and the state after it.
  RoomTurns::Answer answer(const MemoryShare& memory, const std::string& peer, std::uint32_t serial,
                           std::size_t payload, Time now) {
    if (payload == 0) {
      if (auto it = held_.find(&memory); it != held_.end() && it->second.serial == serial)
        held_.erase(it);
      for (auto it = line_.begin(); it != line_.end(); ++it) {
        if (it->peer == &peer && it->asked_on == &memory && it->serial == serial) {
          line_.erase(it);
          break;
        }
      }
      return {Said::Withdrawn, {}};
    }
    const std::size_t frame = kHead + payload;
    const std::size_t most = outgrow();
    if (frame > most) {
      drop(peer, frame);
      return {Said::Never, {}};
    }
    if (auto it = held_.find(&memory); it != held_.end()) {
      if (it->second.peer == &peer && same_request(it->second.frame, frame)) {
        it->second.serial = serial;
        return {Said::Room, it->second.until};
      }
      wait(memory, peer, frame, now, serial);
      return {Said::NoneYet, {}};
    }
    const Waiting* first = oldest_other(peer, frame, now);
    if ((first == nullptr || first->asked_on != &memory) &&
        fits(memory, frame, first ? need(*first) : 0)) {
      drop(peer, frame);
      const Time until = now + lapse_;
      held_.emplace(&memory, Held{&peer, frame, serial, now, until, next_order_++});
      return {Said::Room, until};
    }
    wait(memory, peer, frame, now, serial);
    return {Said::NoneYet, {}};
  }

  std::optional<Time> expire(const MemoryShare& memory, Time now) {
    const auto it = held_.find(&memory);
    if (it == held_.end()) return std::nullopt;
    if (it->second.until > now) return it->second.until;
    held_.erase(it);
    // The requests asked for on the connection go to the back, in the order they were in.
    std::list<Waiting> asked_here;
    for (auto w = line_.begin(); w != line_.end();) {
      const auto next = std::next(w);
      if (w->asked_on == &memory) asked_here.splice(asked_here.end(), line_, w);
      w = next;
    }
    line_.splice(line_.end(), asked_here);
    return std::nullopt;
  }

  void forget(const MemoryShare& memory) {
    held_.erase(&memory);
    std::erase_if(line_,
                  [&](const Waiting& w) { return w.memory == &memory || w.asked_on == &memory; });
  }

  // The oldest live waiter, if any.
  const Waiting* oldest(Time now) const {
    for (const Waiting& w : line_)
      if (live(w, now)) return &w;
    return nullptr;
  }
  // What the oldest live waiter needs free: its frame, and a share beside it while its connection
  // is past its share; nothing when the budget cannot hold that beside its floor.
  std::size_t need(const Waiting& w) const {
    const std::size_t keep = w.memory->full() ? w.memory->share() : 0;
    const std::size_t most = budget_.most_beside_floor();
    if (w.frame > most || keep > most - w.frame) return 0;
    return w.frame + keep;
  }
  // Whether the share of `memory` admits `frame` bytes leaving `aside` of the budget free.
  bool fits(const MemoryShare& memory, std::size_t frame, std::size_t aside) const {
    const std::size_t free_after =
        frame + (memory.full() ? std::max(memory.share(), aside) : aside);
    return free_after <= budget_.limit() && budget_.used() <= budget_.limit() - free_after;
  }

  const std::list<Waiting>& line() const { return line_; }
  const std::map<const MemoryShare*, Held>& held() const { return held_; }
  std::size_t live_of(const std::string& peer, Time now) const {
    return static_cast<std::size_t>(std::count_if(line_.begin(), line_.end(), [&](const auto& w) {
      return w.peer == &peer && live(w, now);
    }));
  }

 private:
  // The room said on a connection of `peer` that a body of `frame` bytes on `memory` takes: its
  // own connection's first, then the oldest said.
  const MemoryShare* held_for(const MemoryShare& memory, const std::string& peer,
                              std::size_t frame) const {
    const auto its = [&](const Held& h) {
      return h.peer == &peer && frame <= h.frame && same_request(h.frame, frame);
    };
    if (auto it = held_.find(&memory); it != held_.end() && its(it->second)) return &memory;
    const MemoryShare* from = nullptr;
    std::uint64_t order = 0;
    for (const auto& [share, h] : held_) {
      if (its(h) && (from == nullptr || h.order < order)) {
        from = share;
        order = h.order;
      }
    }
    return from;
  }
  // Waiters the floor has grown past leave; what the budget holds beside its floor.
  std::size_t outgrow() {
    const std::size_t most = budget_.most_beside_floor();
    std::erase_if(line_, [&](const Waiting& w) { return w.frame > most; });
    return most;
  }
  std::list<Waiting>::iterator find_live(const std::string& peer, std::size_t frame, Time now) {
    return std::find_if(line_.begin(), line_.end(), [&](const Waiting& w) {
      return w.peer == &peer && same_request(w.frame, frame) && live(w, now);
    });
  }
  void drop(const std::string& peer, std::size_t frame) {
    std::erase_if(
        line_, [&](const Waiting& w) { return w.peer == &peer && same_request(w.frame, frame); });
  }
  // The oldest live waiter, unless it is the request of `frame` bytes from `peer`.
  const Waiting* oldest_other(const std::string& peer, std::size_t frame, Time now) const {
    const Waiting* w = oldest(now);
    if (w == nullptr || (w->peer == &peer && same_request(w->frame, frame))) return nullptr;
    return w;
  }
  std::size_t aside(const std::string& peer, std::size_t frame, Time now) const {
    const Waiting* w = oldest_other(peer, frame, now);
    return w ? need(*w) : 0;
  }
  void wait(const MemoryShare& memory, const std::string& peer, std::size_t frame, Time now,
            std::optional<std::uint32_t> serial) {
    auto it = find_live(peer, frame, now);
    if (it == line_.end()) {
      drop(peer, frame);  // a lapsed one has left
      if (live_of(peer, now) >= RoomTurns::kMostWaiting) return;
      line_.push_back({&peer, frame, &memory, nullptr, 0, now});
      it = std::prev(line_.end());
    }
    it->frame = frame;
    it->memory = &memory;
    it->heard = now;
    if (serial) {
      it->asked_on = &memory;
      it->serial = *serial;
    }
  }

  const MemoryBudget& budget_;
  const milliseconds lapse_;
  std::list<Waiting> line_;
  std::map<const MemoryShare*, Held> held_;
  std::uint64_t next_order_ = 0;
};

// How a simulated sender behaves.
enum class Sender : std::uint8_t {
  Honest,    // sends, asks while it waits, sends once told room, withdraws when it gives up
  Silent,    // as Honest, but gives up without a word
  AsksOnly,  // asks, and never sends: again and again, or once
  Lies,      // asks, and once told room sends another size, or nothing
};

// One simulated shape: the budget, its connections and the senders on them, the line under test
// and the model of its rules, and the first broken rule.
class Shape {
 public:
  Shape(std::uint64_t seed)
      : random_(seed),
        events_(clock_),
        budget_(pick_budget()),
        lapse_(random_.chance(0.5) ? tcp::internal::kRoomLapse : random_.ms(20, 1000)),
        turns_(lapse_, clock_.source()),
        model_(budget_, lapse_) {
    share_ = random_.chance(0.5) ? std::max<std::size_t>(1, budget_.limit() / 4)
                                 : random_.between(1, budget_.limit());
    const std::size_t peers = random_.between(1, 5);
    for (std::size_t p = 0; p < peers; ++p) {
      peers_.push_back(fmt::format("peer{}", p));
      const std::size_t connections = random_.between(1, 3);
      for (std::size_t c = 0; c < connections; ++c) open(p);
    }
  }

  // Runs the shape for `length` of virtual time; the first broken rule, if any.
  std::optional<std::string> run(milliseconds length) {
    const Time end = clock_.now() + length;
    for (Time t = clock_.now(); t < end; t += random_.ms(1, 200)) {
      events_.at(t, [this] { arrive(); });
    }
    for (Time t = clock_.now(); t < end; t += random_.ms(200, 4000)) {
      events_.at(t, [this] { churn(); });
    }
    if (random_.chance(0.1))
      events_.at(clock_.now() + random_.ms(0, length.count()), [this] { burst(); });
    while (!fault_ && events_.step()) check();
    return fault_;
  }

 private:
  struct Connection {
    std::size_t peer;
    std::unique_ptr<MemoryShare> share;
    bool open = true;
    std::uint32_t next_serial = 0;
    bool watched = false;
    std::size_t forced = 0;   // unsent bytes held past the share's rules
    std::size_t running = 0;  // bytes of requests running
  };
  struct Request {
    std::size_t peer = 0;
    Sender sender = Sender::Honest;
    std::size_t frame = 0;   // as first sent
    std::size_t shrunk = 0;  // bytes its time-out's field has lost since
    Time deadline{};
    std::size_t on = 0;   // the connection it last went on
    bool asking = false;  // in its questions' loop
    bool said = false;    // it was told room for the body it sent last
    milliseconds pause{0};
    milliseconds doubt{0};
    std::optional<std::pair<std::size_t, std::uint32_t>> asked;  // its last question
    bool done = false;
  };

  MemoryBudget pick_budget() {
    // From a little past one frame buffer to 64 MiB, spread evenly over the orders of size.
    const double low = std::log(48.0 * 1024);
    const double high = std::log(64.0 * 1024 * 1024);
    const double at = low + (high - low) * static_cast<double>(random_.between(0, 1000)) / 1000;
    return MemoryBudget(static_cast<std::size_t>(std::exp(at)));
  }

  // --- what a node's transport does, through the code it runs ---

  void open(std::size_t peer) {
    connections_.push_back({peer, std::make_unique<MemoryShare>(budget_, share_)});
    budget_.add_floor(kFloor);
    budget_.force(kFloor);
  }

  void close(std::size_t c) {
    Connection& connection = connections_[c];
    if (!connection.open) return;
    connection.open = false;
    turns_.forget(*connection.share);
    model_.forget(*connection.share);
    called_ = true;
    budget_.remove_floor(kFloor);
    budget_.release(kFloor);
    connection.share->release(std::exchange(connection.forced, 0));
  }

  RoomTurns::Admitted admit(Request& r, std::size_t c, std::size_t frame) {
    Connection& connection = connections_[c];
    const auto expected = model_.admit(*connection.share, peers_[r.peer], frame, now());
    const std::size_t used_before = budget_.used();
    const auto got = turns_.admit(*connection.share, peers_[r.peer], frame);
    called_ = true;
    if (got.bytes != expected.bytes || got.never != expected.never) {
      fail(fmt::format(
          "a frame of {} bytes from {} was admitted with {} bytes{} where the rules give {}{}",
          frame, peers_[r.peer], got.bytes, got.never ? " (never)" : "", expected.bytes,
          expected.never ? " (never)" : ""));
      return got;
    }
    if (got.bytes > 0 && budget_.used() > used_before && budget_.used() > budget_.limit())
      fail(fmt::format("admitting {} bytes took the budget to {} of {}", got.bytes, budget_.used(),
                       budget_.limit()));
    if (got.bytes > 0) {
      connection.running += got.bytes;
      events_.after(random_.ms(1, 3000), [this, c, bytes = got.bytes] {
        connections_[c].running -= bytes;
        connections_[c].share->release(bytes);
      });
    }
    return got;
  }

  Said answer(std::size_t c, std::size_t peer, std::uint32_t serial, std::size_t payload) {
    Connection& connection = connections_[c];
    const auto expected = model_.answer(*connection.share, peers_[peer], serial, payload, now());
    const std::size_t used_before = budget_.used();
    const auto got = turns_.answer(*connection.share, peers_[peer], serial, payload);
    called_ = true;
    if (got.said != expected.said || (got.said == Said::Room && got.until != expected.until)) {
      const auto said = [&](const RoomTurns::Answer& a) {
        static constexpr const char* kSaid[] = {"room", "none yet", "never", "withdrawn"};
        const std::string what = kSaid[static_cast<int>(a.said)];
        return a.said != Said::Room
                   ? what
                   : fmt::format(
                         "{} until {} ms", what,
                         std::chrono::duration_cast<milliseconds>(a.until - start_).count());
      };
      fail(fmt::format("the question {} of {} for {} bytes was answered {} where the rules give {}",
                       serial, peers_[peer], payload, said(got), said(expected)));
      return got.said;
    }
    if (got.said == Said::Room && budget_.used() > used_before && budget_.used() > budget_.limit())
      fail(fmt::format("room said for {} bytes took the budget to {} of {}", payload,
                       budget_.used(), budget_.limit()));
    // As the connection's watch does (Connection::room_for).
    if (got.said == Said::Room && !connection.watched) {
      connection.watched = true;
      watch(c, got.until);
    }
    return got.said;
  }

  void watch(std::size_t c, Time at) {
    events_.at(at, [this, c] {
      Connection& connection = connections_[c];
      const auto expected = model_.expire(*connection.share, now());
      const auto next = turns_.expire(*connection.share, now());
      called_ = true;
      if (next != expected) return fail("room held was given back off its time");
      if (next) {
        watch(c, *next);
      } else {
        connection.watched = false;
      }
    });
  }

  // --- the senders ---

  // A new request, or a turn of the connections.
  void arrive() {
    const std::size_t peer = random_.between(0, peers_.size() - 1);
    const auto on = open_connection(peer);
    if (!on) return;
    const std::size_t frame = pick_frame(peer);
    if (frame == 0) return;
    const auto kinds = std::vector<Sender>{Sender::Honest, Sender::Honest,   Sender::Honest,
                                           Sender::Silent, Sender::AsksOnly, Sender::Lies};
    requests_.push_back(std::make_unique<Request>());
    Request& request = *requests_.back();
    request.peer = peer;
    request.sender = random_.pick(kinds);
    request.frame = frame;
    request.deadline = now() + random_.ms(5, 4000);
    request.on = *on;
    active_.push_back(&request);
    if (request.sender == Sender::AsksOnly || request.sender == Sender::Lies ||
        random_.chance(0.1)) {
      ask(request);
    } else {
      send(request);
    }
    if (random_.chance(0.05)) {
      // Unsent bytes a writer forced past the share, gone a while later.
      const std::size_t bytes = random_.between(1, std::max<std::size_t>(1, share_ / 2));
      Connection& connection = connections_[*on];
      connection.share->force(bytes);
      connection.forced += bytes;
      events_.after(random_.ms(1, 2000), [this, c = *on, bytes] {
        Connection& forced = connections_[c];
        if (forced.forced < bytes) return;  // closed meanwhile
        forced.forced -= bytes;
        forced.share->release(bytes);
      });
    }
  }

  // A burst of questions from one peer, each for a request of its own size, more than a peer may
  // have in line: those past its bound are answered "none yet" without joining.
  void burst() {
    const std::size_t peer = random_.between(0, peers_.size() - 1);
    for (std::size_t i = 0; i < RoomTurns::kMostWaiting + 16; ++i) {
      const auto on = open_connection(peer);
      const std::size_t frame = pick_frame(peer);
      if (!on || frame == 0) return;
      requests_.push_back(std::make_unique<Request>());
      Request& request = *requests_.back();
      request.peer = peer;
      request.sender = Sender::AsksOnly;
      request.frame = frame;
      request.deadline = now() + random_.ms(5, 4000);
      request.on = *on;
      active_.push_back(&request);
      ask(request);
      if (fault_) return;
    }
  }

  // Connections close and open, now and then.
  void churn() {
    const std::size_t c = random_.between(0, connections_.size() - 1);
    if (random_.chance(0.5)) close(c);
    if (connections_.size() < 24) open(random_.between(0, peers_.size() - 1));
  }

  // A request frame for `peer` far from the frames of its other requests under way, so that
  // none is taken for another; 0 when none was found.
  std::size_t pick_frame(std::size_t peer) {
    for (int tries = 0; tries < 8; ++tries) {
      std::size_t frame = 0;
      if (random_.chance(0.1)) {
        // About what the budget holds beside its floor: some fit, some never will.
        const std::size_t most = budget_.most_beside_floor();
        frame = most + random_.between(0, 64) - std::min<std::size_t>(most, 32);
      } else {
        const double high = std::log(static_cast<double>(budget_.limit()) * 1.2);
        frame = static_cast<std::size_t>(
            std::exp(std::log(16.0) + (high - std::log(16.0)) *
                                          static_cast<double>(random_.between(0, 1000)) / 1000));
      }
      frame = std::max<std::size_t>(frame, kHead + 1);
      const bool near = std::any_of(active_.begin(), active_.end(), [&](const Request* other) {
        return other->peer == peer &&
               (other->frame > frame ? other->frame - frame : frame - other->frame) <= 4 * kResent;
      });
      if (!near) return frame;
    }
    return 0;
  }

  std::optional<std::size_t> open_connection(std::size_t peer) {
    std::vector<std::size_t> open;
    for (std::size_t c = 0; c < connections_.size(); ++c)
      if (connections_[c].open && connections_[c].peer == peer) open.push_back(c);
    if (open.empty()) return std::nullopt;
    return random_.pick(open);
  }

  // The frame a request is sent with now: what is left of its time-out may be written shorter.
  std::size_t body_of(Request& r) {
    if (r.shrunk < kResent && random_.chance(0.3))
      r.shrunk += random_.between(1, kResent - r.shrunk);
    return r.frame - std::min(r.shrunk, r.frame - kHead - 1);
  }

  void send(Request& r) {
    if (r.done) return;
    // A sent-again body may take another of the peer's connections.
    if (!connections_[r.on].open || random_.chance(0.2)) {
      const auto on = open_connection(r.peer);
      if (!on) return finish(r);
      r.on = *on;
    }
    const auto admitted = admit(r, r.on, body_of(r));
    if (fault_) return;
    if (admitted.bytes > 0 || admitted.never) return finish(r);
    // Refused for now: it asks at once, after a doubt when it was told room.
    if (r.said) {
      r.doubt = std::clamp(r.doubt * 2, kLongestPause, kLongestDoubt);
      events_.after(r.doubt, [this, &r] { ask(r); });
    } else {
      events_.after(random_.ms(0, 5), [this, &r] { ask(r); });
    }
    r.said = false;
  }

  void ask(Request& r) {
    if (r.done) return;
    if (now() >= r.deadline) return give_up(r);
    if (!connections_[r.on].open) {
      const auto on = open_connection(r.peer);
      if (!on) return finish(r);
      r.on = *on;
    }
    Connection& connection = connections_[r.on];
    const std::uint32_t serial = connection.next_serial++;
    r.asked = {r.on, serial};
    r.asking = true;
    const Said said = answer(r.on, r.peer, serial, r.frame - r.shrunk - kHead);
    if (fault_) return;
    if (said == Said::Room) {
      r.asking = false;
      r.said = true;
      if (r.sender == Sender::AsksOnly) {
        // Asks again, or not at all.
        if (random_.chance(0.5))
          events_.after(random_.chance(0.5) ? milliseconds(50) : milliseconds(500),
                        [this, &r] { ask(r); });
        return;
      }
      if (r.sender == Sender::Lies) {
        if (random_.chance(0.5)) return finish(r);  // sends nothing
        r.frame = pick_frame(r.peer);               // another size
        if (r.frame == 0) return finish(r);
        r.shrunk = 0;
      }
      // The body follows a round trip later, or, now and then, after the room lapsed.
      const auto trip = random_.chance(0.9) ? random_.ms(0, 40) : random_.ms(0, 2 * lapse_.count());
      events_.after(trip, [this, &r] { send(r); });
      return;
    }
    r.pause = std::clamp(r.pause * 2, milliseconds(1), kLongestPause);
    events_.after(r.pause, [this, &r] { ask(r); });
  }

  void give_up(Request& r) {
    if (r.sender != Sender::Silent && r.asked && connections_[r.asked->first].open)
      answer(r.asked->first, r.peer, r.asked->second, 0);
    finish(r);
  }

  void finish(Request& r) {
    if (r.done) return;
    r.done = true;
    r.asking = false;
    std::erase(active_, &r);
  }

  // --- the checks of every step ---

  void check() {
    if (fault_) return;
    const Time t = now();
    // The line and the room held are as the rules make them: looked at once the line was called,
    // since between calls only the clock moves, which both judge alike.
    if (std::exchange(called_, false) && !same_as_model(t)) return;
    // The budget holds each connection's floor, what runs, what is forced, and the room said.
    std::size_t used = 0;
    for (const Connection& connection : connections_) {
      std::size_t held = connection.running + connection.forced;
      if (const auto it = model_.held().find(connection.share.get()); it != model_.held().end())
        held += it->second.frame;
      if (connection.share->held() != held)
        return fail(
            fmt::format("a connection's share holds {} bytes, its requests, room said and "
                        "forced bytes {}",
                        connection.share->held(), held));
      used += held + (connection.open ? kFloor : 0);
    }
    if (budget_.used() != used)
      return fail(fmt::format("the budget holds {} bytes of {} held", budget_.used(), used));
    // No claim past its bound: room said is held a lapse at most, never extended.
    for (const auto& [memory, h] : model_.held()) {
      if (h.until < t || h.until - h.said > lapse_)
        return fail(
            fmt::format("room said for {} bytes of {} is held past its lapse", h.frame, *h.peer));
    }
    // The oldest live waiter is served once the room it needs is free: at its next question, a
    // pause later at most, or, where its connection holds room said for another request, once that
    // has lapsed (no other request of the connection has room said before it).
    const auto* oldest = model_.oldest(t);
    const Request* waiting = oldest ? asker_of(*oldest) : nullptr;
    if (waiting == nullptr || !model_.fits(*connections_[waiting->on].share, oldest->frame, 0)) {
      servable_.reset();
      return;
    }
    const bool held = model_.held().contains(connections_[waiting->on].share.get());
    if (!servable_ || servable_->request != waiting) servable_ = Servable{waiting, t, false};
    servable_->behind_room_said |= held;
    const auto bound =
        kLongestPause + milliseconds(1) + (servable_->behind_room_said ? lapse_ : milliseconds(0));
    if (t - servable_->since > bound) {
      return fail(fmt::format(
          "the oldest live waiter, {} bytes of {}, has had its room for {} ms", oldest->frame,
          *oldest->peer, std::chrono::duration_cast<milliseconds>(t - servable_->since).count()));
    }
  }

  // Whether the line and the room held are as the model has them: its live waiters in the order
  // they asked, each as it was last heard from, and the room said on each connection.
  bool same_as_model(Time t) {
    const auto snapshot = turns_.TEST_snapshot();
    const auto live = [&](const auto& w) { return t - w.heard <= lapse_; };
    auto a = snapshot.line.begin();
    auto b = model_.line().begin();
    for (std::size_t i = 0;; ++i) {
      while (a != snapshot.line.end() && !live(*a)) ++a;
      while (b != model_.line().end() && !live(*b)) ++b;
      if (a == snapshot.line.end() || b == model_.line().end()) {
        if (a == snapshot.line.end() && b == model_.line().end()) break;
        fail(fmt::format("live waiter {} in line is {} where the rules have {}", i,
                         a == snapshot.line.end() ? "none" : a->peer,
                         b == model_.line().end() ? "none" : *b->peer));
        return false;
      }
      if (a->peer != *b->peer || a->frame != b->frame || a->memory != b->memory ||
          a->asked_on != b->asked_on || a->serial != b->serial || a->heard != b->heard) {
        fail(fmt::format("waiter {} in line is {} of {} bytes where the rules have {} of {}", i,
                         a->peer, a->frame, *b->peer, b->frame));
        return false;
      }
      ++a;
      ++b;
    }
    for (const std::string& peer : peers_) {
      if (model_.live_of(peer, t) > RoomTurns::kMostWaiting) {
        fail(fmt::format("{} has more than {} requests in line", peer, RoomTurns::kMostWaiting));
        return false;
      }
    }
    if (snapshot.held.size() != model_.held().size()) {
      fail(fmt::format("{} connections hold room said where the rules have {}",
                       snapshot.held.size(), model_.held().size()));
      return false;
    }
    for (const auto& h : snapshot.held) {
      const auto it = model_.held().find(h.memory);
      if (it == model_.held().end() || *it->second.peer != h.peer || it->second.frame != h.frame ||
          it->second.serial != h.serial || it->second.until != h.until) {
        fail(fmt::format("room said for {} bytes of {} is not as the rules have it", h.frame,
                         h.peer));
        return false;
      }
    }
    return true;
  }

  // The request that waits as `w` and is asking for room on its connection, if one is.
  const Request* asker_of(const Model::Waiting& w) const {
    for (const Request* r : active_) {
      if (r->asking && &peers_[r->peer] == w.peer && same_request(r->frame - r->shrunk, w.frame) &&
          connections_[r->on].open && connections_[r->on].share.get() == w.asked_on)
        return r;
    }
    return nullptr;
  }

  Time now() const { return clock_.now(); }
  void fail(std::string why) {
    if (!fault_)
      fault_ = fmt::format("at {} ms: {}",
                           std::chrono::duration_cast<milliseconds>(now() - start_).count(),
                           std::move(why));
  }

  sim::Random random_;
  sim::VirtualClock clock_;
  const Time start_ = clock_.now();
  sim::Events events_;
  MemoryBudget budget_;
  std::size_t share_ = 1;
  const milliseconds lapse_;
  RoomTurns turns_;
  Model model_;
  std::vector<std::string> peers_;
  std::vector<Connection> connections_;
  std::vector<std::unique_ptr<Request>> requests_;
  std::vector<Request*> active_;  // those not done
  // The oldest live waiter while the room it needs is free, since when, and whether its
  // connection held room said for another request meanwhile.
  struct Servable {
    const Request* request;
    Time since;
    bool behind_room_said;
  };
  std::optional<Servable> servable_;
  bool called_ = false;  // the line was called since the last check
  std::optional<std::string> fault_;
};

// A node with a budget of 16 MiB, a share of 4 MiB per connection, and one connection for each
// peer named, on a virtual clock: the cases below, step by step.
struct Node {
  static constexpr std::size_t kMiB = 1024 * 1024;
  explicit Node(std::initializer_list<std::string> peers) {
    for (const std::string& peer : peers) {
      shares.emplace(peer, std::make_unique<MemoryShare>(budget, 4 * kMiB));
      budget.add_floor(kFloor);
      budget.force(kFloor);
    }
  }
  RoomTurns::Admitted body(const std::string& peer, std::size_t payload) {
    return turns.admit(*shares.at(peer), peer, kHead + payload);
  }
  Said ask(const std::string& peer, std::size_t payload) {
    return turns.answer(*shares.at(peer), peer, serials[peer]++, payload).said;
  }
  // Withdraws the last question of `peer`.
  Said withdraw(const std::string& peer) {
    return turns.answer(*shares.at(peer), peer, serials[peer] - 1, 0).said;
  }
  void after(milliseconds wait) { clock.advance_to(clock.now() + wait); }
  void expire(const std::string& peer) { turns.expire(*shares.at(peer), clock.now()); }

  sim::VirtualClock clock;
  MemoryBudget budget{16 * kMiB};
  RoomTurns turns{tcp::internal::kRoomLapse, clock.source()};
  std::map<std::string, std::unique_ptr<MemoryShare>> shares;
  std::map<std::string, std::uint32_t> serials;
};

// A peer asks for room for several requests and never sends, asking again every 50 ms; another
// peer's requests of 1 KiB and 1 MiB come 400 ms later and ask as an honest sender does. The liar
// holds room for one question at a time, for a lapse; its others wait in line. Once its room
// lapses, the request it was held for goes to the back of the line, behind the caller's, and the
// connection's next room goes to the liar's oldest waiter (were it its first again, or any other of
// its requests, the liar would keep the connection's room, and the room set aside for its oldest
// waiter, for as long as it asks), so that the caller's requests are soon the oldest waiters and
// run: within a lapse and a pause of their start, in each case.
TEST(RoomLineSimulation, APeerThatAsksAndNeverSendsHoldsRoomALapseAtATime) {
  const std::size_t kMiB = Node::kMiB;
  struct Case {
    std::vector<std::size_t> asked;
    const char* why;
  };
  const Case cases[] = {
      {{12 * kMiB, 4 * kMiB}, "the 4 MiB and a share set aside while the 12 is held"},
      {{12 * kMiB, 4 * kMiB, 2 * kMiB, kMiB},
       "room said for all of them would leave less than a MiB"},
      {{6 * kMiB, 6 * kMiB + 64}, "each fits beside the other's need, which leaves nothing"},
      {{6 * kMiB, 6 * kMiB + 64, 6 * kMiB + 128, 6 * kMiB + 192, 6 * kMiB + 256},
       "each of many fits beside the next one's need, which leaves nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Node node{"liar", "caller"};
    for (const std::size_t payload : c.asked)
      EXPECT_EQ(node.ask("liar", payload), payload == c.asked[0] ? Said::Room : Said::NoneYet);
    std::map<std::size_t, std::optional<milliseconds>> served{{1024, std::nullopt},
                                                              {kMiB, std::nullopt}};
    std::map<std::size_t, milliseconds> pause;
    // When the room each connection holds was said.
    std::map<const MemoryShare*, Time> said{{node.shares.at("liar").get(), node.clock.now()}};
    const auto held = [&] {
      std::map<const MemoryShare*, Time> still;
      for (const auto& h : node.turns.TEST_snapshot().held) {
        const Time at = said.try_emplace(h.memory, node.clock.now()).first->second;
        EXPECT_LE(h.until - at, tcp::internal::kRoomLapse) << h.frame << " bytes held past a lapse";
        still.emplace(h.memory, at);
      }
      said.swap(still);
    };
    for (milliseconds t{1}; t <= 3 * tcp::internal::kRoomLapse; t += milliseconds(1)) {
      node.after(milliseconds(1));
      node.expire("liar");
      held();
      if (t.count() % 50 == 0) {
        for (const std::size_t payload : c.asked) node.ask("liar", payload);
      }
      for (auto& [payload, at] : served) {
        if (at || t < milliseconds(400)) continue;
        if (t == milliseconds(400)) {
          if (node.body("caller", payload).bytes > 0) at = t;
          continue;
        }
        auto& wait = pause[payload];
        if (wait > milliseconds(0)) {
          wait -= milliseconds(1);
          continue;
        }
        if (node.ask("caller", payload) == Said::Room && node.body("caller", payload).bytes > 0) {
          at = t;
          node.shares.at("caller")->release(kHead + payload);  // it ran
        }
        wait = std::clamp(2 * wait, milliseconds(1), kLongestPause);
      }
      held();
    }
    for (const auto& [payload, at] : served) {
      ASSERT_TRUE(at) << payload << " bytes never served";
      EXPECT_GT(*at, milliseconds(400)) << "the liar's waiter had room set aside";
      EXPECT_LE(*at, tcp::internal::kRoomLapse + 2 * kLongestPause) << payload << " bytes";
    }
  }
}

// A request of 9 MiB waits while 8 MiB run; its caller gives up. Withdrawn, it leaves the line at
// once, and an 8 MiB request that comes once the room is free runs at once; left without a word,
// it sets its room aside until its lapse, and the 8 MiB waits that long.
TEST(RoomLineSimulation, ARequestWhoseCallerGaveUpLeavesTheLine) {
  const std::size_t kMiB = Node::kMiB;
  for (const bool withdrawn : {true, false}) {
    SCOPED_TRACE(withdrawn ? "withdrawn" : "silent");
    Node node{"hog", "quitter", "next"};
    ASSERT_EQ(node.body("hog", 8 * kMiB).bytes, kHead + 8 * kMiB);
    EXPECT_EQ(node.body("quitter", 9 * kMiB).bytes, 0u);
    EXPECT_EQ(node.ask("quitter", 9 * kMiB), Said::NoneYet);
    node.after(milliseconds(100));
    if (withdrawn) {
      EXPECT_EQ(node.withdraw("quitter"), Said::Withdrawn);
    }
    node.shares.at("hog")->release(kHead + 8 * kMiB);
    const bool at_once = node.body("next", 8 * kMiB).bytes > 0;
    EXPECT_EQ(at_once, withdrawn);
    if (at_once) continue;
    node.after(tcp::internal::kRoomLapse);
    EXPECT_GT(node.body("next", 8 * kMiB).bytes, 0u);
  }
}

// A request larger than the budget holds beside its connections' frame buffers is refused for good
// at once, and a question for it is answered "none" without joining the line: the small requests
// after it run at once, where a waiter the budget could never hold would have had all of it set
// aside.
TEST(RoomLineSimulation, ARequestTheBudgetCanNeverHoldNeverWaits) {
  Node node{"large", "small"};
  const std::size_t past = node.budget.most_beside_floor() - kHead + 1;
  EXPECT_TRUE(node.body("large", past).never);
  EXPECT_EQ(node.ask("large", past), Said::Never);
  EXPECT_TRUE(node.turns.TEST_snapshot().line.empty());
  for (const std::size_t payload : {Node::kMiB, Node::kMiB + 64, std::size_t{1024}})
    EXPECT_GT(node.body("small", payload).bytes, 0u) << payload;
  // One byte less fits beside the floor, and waits its turn.
  EXPECT_EQ(node.body("large", past - 1).bytes, 0u);
  EXPECT_FALSE(node.body("large", past - 1).never);
}

TEST(RoomLineSimulation, EveryRuleHoldsAtEveryStepOfRandomShapes) {
  int failed = 0;
  for (const std::uint64_t seed : sim::seeds(2000)) {
    Shape shape(seed);
    const auto fault = shape.run(milliseconds(6'000));
    if (!fault) continue;
    ADD_FAILURE() << "seed " << seed << ": " << *fault << "; " << sim::replay(seed);
    if (++failed == 5) break;
  }
}

}  // namespace
}  // namespace quorvel::tensor_chain

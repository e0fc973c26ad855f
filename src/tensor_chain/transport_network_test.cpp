// A node's network side never waits for a statement: a peer whose workers are all busy still
// answers its heartbeat, a caller lending its thread reads its replies while every worker of its
// node is busy, peers that hang in a dial cost no thread, a statement that throws gives back
// what it held, a connection whose peer left is freed, and shutdown ends a dial at once. Each
// shape runs beside an honest peer asked all along, with short settings.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async_runtime.hpp"
#include "platform/testing.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/node_fixture.hpp"
#include "tensor_chain/tcp/internal/connection.hpp"
#include "tensor_chain/tcp/internal/io_loop.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using namespace std::chrono_literals;
using asio_tcp = asio::ip::tcp;
using tcp::SecurityMode;
using tcp::TcpTransportConfig;
using test::connections_to;
using test::eventually;
using test::query_request;
using test::reply_text;
using test::within;
using Clock = std::chrono::steady_clock;

// Threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// Whether a socket of this process listens at `port`. Asked of the kernel's tables rather than
// by a connect, which other processes on the host can answer: a port a node gave up goes at
// once to the next process that binds one of the kernel's choosing, and a connect may even meet
// itself at a free port.
bool this_process_listens_at(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // slot, local address:port, remote, state, queues, timer, retransmits, uid, timeout, inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        inodes.insert("socket:[" + inode + "]");
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (inodes.contains(std::filesystem::read_symlink(entry.path(), ec).string())) return true;
  }
  return false;
}

// What a node's statements do: "SLEEP <ms>" sleeps, "WAIT" waits until the test lets it go (or a
// minute passes), "THROW" throws, "ASK <peer>" asks the peer "nested" and answers with the peer's
// answer, anything else answers at once; each answers "{node}:{statement}".
struct Statements {
  std::atomic<bool> let_go{false};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};  // at any one time
  std::mutex ran_mutex;
  std::vector<std::string> ran;  // the statements, in the order they started

  // How many times `statement` has started.
  long count_of(const std::string& statement) {
    std::lock_guard lock(ran_mutex);
    return std::count(ran.begin(), ran.end(), statement);
  }
  std::weak_ptr<ClusterOrchestrator> node;  // the node they run on

  platform::Result<Bytes, std::string> run(const std::string& id, const QueryRequest& request) {
    ++started;
    {
      std::lock_guard lock(ran_mutex);
      ran.push_back(request.query);
    }
    const int now = ++running;
    for (int most = most_running.load();
         now > most && !most_running.compare_exchange_weak(most, now);) {
    }
    struct Ended {
      Statements& of;
      ~Ended() {
        --of.running;
        ++of.ended;
      }
    } ended_guard{*this};
    if (request.query.starts_with("SLEEP ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(request.query.substr(6))));
    }
    if (request.query == "WAIT") {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!let_go && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (request.query == "THROW") throw std::runtime_error("thrown on purpose");
    if (request.query.starts_with("ASK ")) {
      auto reply = node.lock()->send_query(request.query.substr(4), query_request("nested"));
      if (!reply) return platform::fail(reply.error().message());
      const std::string answer = id + ":" + reply_text(*reply);
      return Bytes(answer.begin(), answer.end());
    }
    const std::string answer = id + ":" + request.query;
    return Bytes(answer.begin(), answer.end());
  }
};

// Lets a node's "WAIT" statements go when the test ends, however it ends, before the threads that
// wait for their answers are joined.
struct LetGo {
  Statements& statements;
  ~LetGo() { statements.let_go = true; }
};

// Asks `target` a quick query every 20 ms from a thread of its own until it is stopped; keeps the
// failures' texts.
class Prober {
 public:
  static constexpr int kAtLeast = 5;

  Prober(ClusterOrchestrator& from, std::string target)
      : thread_([this, &from, target = std::move(target)](std::stop_token stop) {
          for (int i = 0; !stop.stop_requested(); ++i) {
            const std::string query = fmt::format("probe {}", i);
            auto reply = from.send_query(target, query_request(query));
            std::lock_guard lock(mutex_);
            if (reply && reply_text(*reply) == target + ":" + query) {
              ++answered_;
            } else {
              failures_.push_back(reply ? reply_text(*reply) : reply.error().message());
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}

  // Stops asking once it has asked a few times at least (a shape may be over quickly); the
  // answers and the texts of the failures.
  std::pair<int, std::vector<std::string>> stop() {
    (void)eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return answered_ + static_cast<int>(failures_.size()) >= kAtLeast;
        },
        30s);
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return {answered_, failures_};
  }

 private:
  std::mutex mutex_;
  int answered_ = 0;
  std::vector<std::string> failures_;
  std::jthread thread_;
};

// A frozen peer: dials complete their TCP connect in its listener's backlog and hear nothing.
// Unless `first` is Unanswered, it completes the first one's opening exchange as `id` and then
// either keeps that connection and says nothing more on it (Kept), or closes it (Closed), so
// that the node that dialled it keeps dialling it again, into the silence.
class FrozenPeer {
 public:
  enum class First : std::uint8_t { Kept, Closed, Unanswered };

  FrozenPeer(std::string id, const tcp::testing::TestCa* ca, First first)
      : context_(asio::ssl::context::tls_server) {
    if (ca != nullptr) {
      const auto issued = ca->issue(id);
      context_.add_certificate_authority(asio::buffer(ca->certificate_pem()));
      context_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      context_.use_certificate_chain(asio::buffer(issued.certificate_pem));
      context_.use_private_key(asio::buffer(issued.private_key_pem), asio::ssl::context::pem);
    }
    stream_.emplace(io_, context_);
    if (first == First::Unanswered) return;
    auto exchange = [this, id, tls = ca != nullptr, first] {
      std::error_code ec;
      acceptor_.accept(stream_->next_layer(), ec);
      if (tls && !ec) stream_->handshake(asio::ssl::stream_base::server, ec);
      std::array<std::uint8_t, 4> header{};
      Bytes answer = {0, 0, 0, static_cast<std::uint8_t>(id.size())};
      answer.insert(answer.end(), id.begin(), id.end());
      if (!ec) {
        if (tls) {
          asio::read(*stream_, asio::buffer(header), ec);
          std::string peer(header[3], '\0');
          if (!ec) asio::read(*stream_, asio::buffer(peer), ec);
          if (!ec) asio::write(*stream_, asio::buffer(answer), ec);
        } else {
          asio::read(stream_->next_layer(), asio::buffer(header), ec);
          std::string peer(header[3], '\0');
          if (!ec) asio::read(stream_->next_layer(), asio::buffer(peer), ec);
          if (!ec) asio::write(stream_->next_layer(), asio::buffer(answer), ec);
        }
      }
      if (first == First::Closed) stream_->next_layer().close(ec);
    };
    accepting_ = test::SocketThread(acceptor_.native_handle(), exchange);
  }
  ~FrozenPeer() { accepting_ = {}; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the first connection's exchange to be over.
  void exchanged() { accepting_.join(); }

 private:
  asio::io_context io_;
  asio_tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ssl::context context_;
  std::optional<asio::ssl::stream<asio_tcp::socket>> stream_;
  test::SocketThread accepting_;
};

class NetworkSide : public test::NodesInEachMode<Statements> {
 protected:
  // Settings whose drain outlasts whatever a test does while a node shuts down: its connections
  // close once drained, never cut by the drain's time-out.
  static TcpTransportConfig patient(TcpTransportConfig config = {}) {
    config.heartbeat_timeout = test::kPatience;
    config.drain_timeout = test::kPatience;
    return config;
  }
  // A statement that keeps a worker busy for longer than a heartbeat of `config` takes to find a
  // peer dead (its interval and time-out together).
  static std::string outlasting_a_heartbeat(const TcpTransportConfig& config) {
    return fmt::format("SLEEP {}",
                       (config.heartbeat_interval + config.heartbeat_timeout + 200ms).count());
  }

  // Runs `statement` at `target` from `n` threads of their own at once.
  static std::vector<std::jthread> ask_at_once(ClusterOrchestrator& from, const std::string& target,
                                               const std::string& statement, int n,
                                               std::vector<Result<QueryResponse>>& replies) {
    replies.assign(n, platform::fail(ChainError::network("not answered")));
    std::vector<std::jthread> askers;
    for (int i = 0; i < n; ++i) {
      askers.emplace_back([&from, &replies, target, statement, i] {
        replies[i] = from.send_query(target, query_request(statement));
      });
    }
    return askers;
  }
  static void expect_answers(const std::vector<Result<QueryResponse>>& replies,
                             const std::string& text) {
    for (const auto& reply : replies) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply_text(*reply), text) << reply->error.value_or("");
    }
  }
  static void expect_all_answered(ClusterOrchestrator& from, Prober& prober) {
    auto [answered, failures] = prober.stop();
    EXPECT_GE(answered, Prober::kAtLeast);
    EXPECT_TRUE(failures.empty()) << from.node_id() << ": " << failures.size() << " failures, "
                                  << failures.front();
  }
};

// The peer has two workers and is sent four statements, each longer than the node's heartbeat
// interval and time-out together: every one is answered and run once, and the node never takes
// the busy peer for dead; a peer that froze is found dead in time all the same.
TEST_P(NetworkSide, ABusyPeerAnswersItsHeartbeat) {
  TcpTransportConfig quick;
  quick.heartbeat_interval = 200ms;
  quick.heartbeat_timeout = test::kLiveRoom;
  quick.handshake_timeout = test::kLiveRoom;
  auto [n, n_statements] = node("n", 2, quick);
  auto [busy, busy_statements] = node("busy", 2);
  auto [honest, honest_statements] = node("honest", 2);
  ASSERT_TRUE(n && busy && honest);
  ASSERT_TRUE(link(*n, *busy) && link(*n, *honest));
  FrozenPeer frozen("frozen", tls() ? &ca_ : nullptr, FrozenPeer::First::Kept);
  ASSERT_TRUE(n->connect("frozen", "127.0.0.1", frozen.port()));
  frozen.exchanged();
  Prober prober(*n, "honest");

  const std::string sleep = outlasting_a_heartbeat(quick);
  const auto sent = Clock::now();
  std::vector<Result<QueryResponse>> replies;
  {
    auto askers = ask_at_once(*n, "busy", sleep, 4, replies);
    EXPECT_TRUE(eventually([&] { return n->transport().stats().closed_dead == 1; },
                           within(quick.heartbeat_interval + quick.heartbeat_timeout)))
        << "the frozen peer is found dead within its heartbeat";
  }
  EXPECT_GE(Clock::now() - sent, 2 * (quick.heartbeat_interval + quick.heartbeat_timeout))
      << "more statements than the peer has threads for";
  expect_answers(replies, "busy:" + sleep);
  EXPECT_EQ(busy_statements->ended.load(), 4);
  EXPECT_EQ(n->transport().stats().closed_dead, 1u);
  EXPECT_EQ(n->transport().peer_link("busy"), tcp::PeerLink::Connected);
  EXPECT_NE(n->transport().peer_link("frozen"), tcp::PeerLink::Connected);
  expect_all_answered(*n, prober);
}

// A node has no more requests on one connection than the places the peer gives them there, so
// the peer never stops reading it and answers its heartbeat: more statements than places, each
// longer than a heartbeat takes to find a peer dead, wait in the node's queue, each is answered,
// none is taken for a dead peer; one whose caller gives up while it waits is never sent, and its
// caller hears so.
TEST_P(NetworkSide, RequestsBeyondThePeersPlacesWaitAtTheNode) {
  TcpTransportConfig two;
  two.max_requests_in_flight = 2;
  TcpTransportConfig quick = two;
  quick.heartbeat_interval = 200ms;
  quick.heartbeat_timeout = test::kLiveRoom;
  auto [n, n_statements] = node("n", 2, quick);
  auto [p, p_statements] = node("p", 4, two);
  ASSERT_TRUE(n && p && link(*n, *p));
  const std::string sleep = outlasting_a_heartbeat(quick);
  std::vector<Result<QueryResponse>> replies;
  {
    auto askers = ask_at_once(*n, "p", sleep, 5, replies);
    ASSERT_TRUE(eventually([&] { return p_statements->started == 2; }));
    auto given_up = n->send_query("p", query_request("GIVEN UP", 200));
    ASSERT_FALSE(given_up);
    EXPECT_EQ(
        given_up.error().message(),
        "network error: Query timeout after 200ms; not run: the request was not sent in time");
  }
  expect_answers(replies, "p:" + sleep);
  EXPECT_EQ(p_statements->most_running.load(), 2);
  EXPECT_EQ(n->transport().stats().closed_dead, 0u);
  EXPECT_EQ(n->transport().peer_link("p"), tcp::PeerLink::Connected);
  EXPECT_EQ(reply_text(n->send_query("p", query_request("after")).value()), "p:after");
  EXPECT_EQ(p_statements->count_of("GIVEN UP"), 0);
}

// A peer with fewer places for a connection's requests than the node sends it refuses those past
// them as not run; the node sends them again as the peer has room, and from then on sends no more
// at once than the peer takes, so every caller of a storm is answered, never with a refusal for
// the peer's bound, each statement runs once, and the refusals stay a handful. The connection goes
// on being read, so the node's heartbeat is answered and the busy peer is never taken for dead.
TEST_P(NetworkSide, ACallerOfAPeerWithFewerPlacesWaitsItsTurn) {
  TcpTransportConfig quick;
  quick.heartbeat_interval = 200ms;
  quick.heartbeat_timeout = test::kLiveRoom;
  TcpTransportConfig two;
  two.max_requests_in_flight = 2;
  auto [n, n_statements] = node("n", 2, quick);
  auto [p, p_statements] = node("p", 8, two);
  auto [honest, honest_statements] = node("honest", 2);
  ASSERT_TRUE(n && p && honest);
  ASSERT_TRUE(link(*n, *p) && link(*n, *honest));
  Prober prober(*n, "honest");
  constexpr int kCallers = 48;
  std::vector<Result<QueryResponse>> replies(kCallers,
                                             platform::fail(ChainError::network("not answered")));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] { replies[i] = n->send_query("p", query_request("SLEEP 50")); });
  }
  expect_answers(replies, "p:SLEEP 50");
  // Each ran once; the refusals were those of the first burst, past the peer's two places.
  EXPECT_EQ(p_statements->started.load(), kCallers);
  EXPECT_LE(p_statements->most_running.load(), 2);
  EXPECT_LE(n->transport().stats().sent_again, std::uint64_t{16 - 2});
  EXPECT_EQ(n->transport().stats().closed_dead, 0u);
  EXPECT_EQ(n->transport().peer_link("p"), tcp::PeerLink::Connected);
  expect_all_answered(*n, prober);
}

// With the same bound on both ends no request is ever refused for it: every answer, a refusal for
// a time-out included, gives its place back before it is written, and a sender never takes more
// places than it has, however many callers race for them.
TEST_P(NetworkSide, EqualBoundsRefuseNothingForTheBound) {
  TcpTransportConfig four;
  four.max_requests_in_flight = 4;
  auto [n, n_statements] = node("n", 2, four);
  auto [p, p_statements] = node("p", 2, four);
  ASSERT_TRUE(n && p && link(*n, *p));
  constexpr int kCallers = 64;
  std::atomic<int> refused_for_bound{0};
  std::atomic<int> asked{0};
  {
    std::vector<std::jthread> callers;
    const auto until = Clock::now() + 2s;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Time-outs shorter than some statements, so that requests wait for a worker past theirs
        // and are refused for it, and answers race with the next requests.
        for (int k = 0; Clock::now() < until; ++k) {
          auto reply =
              n->send_query("p", query_request(fmt::format("SLEEP {}", (i + k) % 4 * 5), 8));
          ++asked;
          if (reply && reply->error &&
              reply->error->find("running there already") != std::string::npos)
            ++refused_for_bound;
        }
      });
    }
  }
  EXPECT_GT(asked.load(), kCallers);
  EXPECT_EQ(refused_for_bound.load(), 0);
  EXPECT_EQ(n->transport().stats().sent_again, 0u);
  EXPECT_LE(p_statements->most_running.load(), 4);
}

// A node that takes no queries answers each as not run at once, so the places its sender holds
// for their replies come back: more asks than the connection has places are all answered, and it
// owes nothing afterwards.
TEST_P(NetworkSide, ANodeWithoutAHandlerAnswersEveryRequest) {
  auto [n, n_statements] = node("n", 2);
  auto [p, p_statements] = node("p", 2);
  auto [honest, honest_statements] = node("honest", 2);
  ASSERT_TRUE(n && p && honest);
  ASSERT_TRUE(link(*n, *p) && link(*n, *honest));
  Prober prober(*n, "honest");
  p->transport().set_query_handler(nullptr);
  for (int i = 0; i < 20; ++i) {
    auto reply = n->send_query("p", query_request("q"));
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
    EXPECT_EQ(reply->error, "the query was not run on p: it takes no queries");
  }
  const auto pool = n->transport().connections().get_pool("p");
  ASSERT_TRUE(pool);
  for (const auto& connection : pool->open_connections()) EXPECT_EQ(connection->replies_owed(), 0u);
  expect_all_answered(*n, prober);
}

// A connection that owes its bound of replies to callers that all gave up, and on which the peer
// then answers nothing for a heartbeat time-out, does not hold the next request back: another
// connection is dialled for it, and the first stays for the replies still to come. (The peer
// answers those only once the test ends, so the next request is answered on another connection
// or not at all.)
TEST_P(NetworkSide, AConnectionWhoseRepliesNeverComeIsLeft) {
  // The heartbeat time-out is also how long the peer has answered nothing there before the next
  // request has another connection dialled; its Pongs, which are no answers, have room.
  TcpTransportConfig quick;
  quick.max_requests_in_flight = 2;
  quick.heartbeat_interval = 200ms;
  quick.heartbeat_timeout = test::kLiveRoom;
  quick.handshake_timeout = 2s;
  auto [n, n_statements] = node("n", 2, quick);
  auto [p, p_statements] = node("p", 4);
  auto [honest, honest_statements] = node("honest", 2);
  ASSERT_TRUE(n && p && honest);
  ASSERT_TRUE(link(*n, *p) && link(*n, *honest));
  Prober prober(*n, "honest");
  const LetGo let_go{*p_statements};
  Clock::time_point sent;
  {
    std::vector<std::jthread> askers;
    for (int i = 0; i < 2; ++i) {
      askers.emplace_back([&n, timeout = test::kLiveRoom.count()] {
        // Long enough for both to go out however slowly the threads run.
        auto reply = n->send_query("p", query_request("WAIT", static_cast<std::uint64_t>(timeout)));
        EXPECT_EQ(reply ? reply_text(*reply) : reply.error().message(),
                  fmt::format("network error: Query timeout after {}ms", timeout));
      });
    }
    ASSERT_TRUE(eventually([&] { return p_statements->started == 2; })) << "both were sent";
    sent = Clock::now();
  }
  std::this_thread::sleep_until(sent + quick.heartbeat_timeout + 100ms);
  // The new connection's dial and handshake are bounded by the handshake time-out.
  auto after = n->send_query(
      "p",
      query_request("after", static_cast<std::uint64_t>(within(quick.handshake_timeout).count())));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(reply_text(*after), "p:after");
  EXPECT_EQ(n->transport().peer_link("p"), tcp::PeerLink::Connected);
  expect_all_answered(*n, prober);
}

// A caller queued behind requests whose callers all gave up on a slow peer is never failed for
// them: once the peer has answered nothing there for a heartbeat time-out, the next request has
// another connection dialled, and both go there; a peer that dialled the node, which the node
// cannot dial, keeps its connection, and they wait there for their room.
TEST_P(NetworkSide, ACallerBehindAbandonedRequestsIsServed) {
  for (const bool node_dials : {true, false}) {
    SCOPED_TRACE(node_dials ? "the node dialled the peer" : "the peer dialled the node");
    TcpTransportConfig one;
    one.max_requests_in_flight = 1;
    one.heartbeat_timeout = 300ms;
    const std::string n_id = node_dials ? "n" : "n2";
    const std::string p_id = node_dials ? "p" : "p2";
    auto [n, n_statements] = node(n_id, 2, one);
    auto [p, p_statements] = node(p_id, 4);
    ASSERT_TRUE(n && p);
    ASSERT_TRUE(node_dials ? link(*n, *p) : link(*p, *n));
    const auto start = Clock::now();
    auto abandoned = n->send_query(p_id, query_request("SLEEP 1000", 50));
    ASSERT_FALSE(abandoned);
    std::optional<Result<QueryResponse>> waiting;
    std::jthread queued([&] { waiting = n->send_query(p_id, query_request("w", 3000)); });
    // Past the heartbeat time-out with nothing answered: the next caller finds the connection
    // clogged.
    std::this_thread::sleep_until(start + 450ms);
    auto next = n->send_query(p_id, query_request("x", 3000));
    queued.join();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(reply_text(*next), p_id + ":x");
    ASSERT_TRUE(waiting && *waiting) << (waiting ? waiting->error().message() : "");
    EXPECT_EQ(reply_text(**waiting), p_id + ":w");
    EXPECT_EQ(p_statements->count_of("w"), 1);
    EXPECT_NE(n->transport().connections().get_pool(p_id), nullptr);
  }
}

// Requests whose callers gave up while they waited for a worker of the peer are never started:
// the statements run are the ones the workers (and the network thread) took at once, and a query
// sent afterwards is answered.
TEST_P(NetworkSide, AStaleRequestIsNeverStarted) {
  auto [n, n_statements] = node("n", 2);
  auto [p, p_statements] = node("p", 2);
  auto [honest, honest_statements] = node("honest", 2);
  ASSERT_TRUE(n && p && honest);
  ASSERT_TRUE(link(*n, *p) && link(*n, *honest));
  Prober prober(*n, "honest");
  // The first statements run until every request has reached the peer, however late a thread
  // runs; one that came after a worker was free again would be started.
  const std::string statement = fmt::format("SLEEP {}", (test::kLiveRoom + 500ms).count());
  {
    std::vector<std::jthread> askers;
    for (int i = 0; i < 16; ++i) {
      askers.emplace_back([&n, &statement] {
        auto reply = n->send_query("p", query_request(statement, 100));
        // (Not sent, when it still waited for the connection's writer as its caller gave up.)
        const std::string told = reply ? reply_text(*reply) : reply.error().message();
        EXPECT_TRUE(told == "network error: Query timeout after 100ms" ||
                    told == "network error: Query timeout after 100ms" +
                                std::string(tcp::kNotSentInTime))
            << told;
      });
    }
  }
  // The peer has answered every request (a given-up one still holds its place until then), and
  // what it started has ended.
  const auto pool = n->transport().connections().get_pool("p");
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(eventually([&] {
    for (const auto& connection : pool->open_connections())
      if (connection->replies_owed() > 0) return false;
    return p_statements->running == 0;
  }));
  EXPECT_LE(p_statements->started.load(), 3);
  auto after = n->send_query("p", query_request("after"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(reply_text(*after), "p:after");
  expect_all_answered(*n, prober);
}

// Requests whose callers gave up while they waited in the node's queue leave it at once: a caller
// after them is never refused for a queue they filled, none of them is ever sent, and their
// callers hear so.
TEST_P(NetworkSide, GivenUpRequestsLeaveTheQueue) {
  TcpTransportConfig small;
  small.max_requests_in_flight = 1;
  small.outgoing_queue_capacity = 4;
  auto [n, n_statements] = node("n", 2, small);
  auto [p, p_statements] = node("p", 2);
  auto [honest, honest_statements] = node("honest", 2);
  ASSERT_TRUE(n && p && honest);
  ASSERT_TRUE(link(*n, *p) && link(*n, *honest));
  Prober prober(*n, "honest");
  std::optional<Result<QueryResponse>> blocked;
  // Holds the one place until every round is over, however long they take.
  std::jthread blocking([&] { blocked = n->send_query("p", query_request("WAIT")); });
  LetGo let_go{*p_statements};
  ASSERT_TRUE(eventually([&] { return p_statements->started == 1; }));
  for (int round = 0; round < 3; ++round) {
    // As many at once as the queue holds.
    std::vector<std::jthread> giving_up;
    for (int i = 0; i < 4; ++i) {
      giving_up.emplace_back([&n] {
        auto given_up = n->send_query("p", query_request("GIVEN UP", 50));
        EXPECT_EQ(
            given_up ? reply_text(*given_up) : given_up.error().message(),
            "network error: Query timeout after 50ms; not run: the request was not sent in time");
      });
    }
  }
  const auto pool = n->transport().connections().get_pool("p");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->queued(), 0u);
  p_statements->let_go = true;
  auto after = n->send_query("p", query_request("after"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(reply_text(*after), "p:after");
  blocking.join();
  ASSERT_TRUE(blocked && *blocked) << (blocked ? blocked->error().message() : "");
  EXPECT_EQ(reply_text(**blocked), "p:WAIT");
  EXPECT_EQ(p_statements->count_of("GIVEN UP"), 0);
  expect_all_answered(*n, prober);
}

// A node that shuts down answers the requests still waiting for one of its workers as not run, and
// never starts them; those it had started finish and are answered before its connections close
// (its drain outlasts them, however slowly they run).
TEST_P(NetworkSide, ShutdownAnswersWhatWaitsAsNotRun) {
  auto [n, n_statements] = node("n", 2);
  auto [p, p_statements] = node("p", 1, patient());
  auto [honest, honest_statements] = node("honest", 2);
  ASSERT_TRUE(n && p && honest);
  ASSERT_TRUE(link(*n, *p) && link(*n, *honest));
  Prober prober(*n, "honest");
  // Long enough that all four reach the peer while the first runs, however late a thread runs.
  const std::string statement = fmt::format("SLEEP {}", (test::kLiveRoom + 500ms).count());
  // Each request the peer has read holds its frame's bytes in its budget until it is answered.
  const std::size_t frame = tcp::LengthDelimitedCodec(1 << 20)
                                .encode(Message(query_request(statement, 10'000)))
                                .value()
                                .size() -
                            tcp::kFrameHeaderBytes;
  std::vector<Result<QueryResponse>> replies;
  {
    auto askers = ask_at_once(*n, "p", statement, 4, replies);
    ASSERT_TRUE(eventually([&] {
      const auto stats = p->transport().stats();
      return p_statements->started >= 1 &&
             stats.budget_bytes >= stats.frame_buffer_bytes + 4 * frame;
    }));
    p->shutdown();
  }
  int refused = 0;
  int answered = 0;
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply) << reply.error().message();
    if (reply->success) {
      EXPECT_EQ(reply_text(*reply), "p:" + statement);
      ++answered;
    } else {
      EXPECT_EQ(reply->error, "the query was not run on p: the node is shutting down");
      ++refused;
    }
  }
  EXPECT_EQ(answered, p_statements->started.load());
  EXPECT_EQ(refused, 4 - answered);
  EXPECT_GE(refused, 2);
  expect_all_answered(*n, prober);
}

// A node that shuts down under load says exactly what it did not run: it reads on and refuses
// what its peer sends until the peer has said it stopped sending there, and answers what it
// started; so a caller is told "it may have run there" only for a statement that began to run.
// (The node's drain outlasts all of it, however slowly the threads run.)
TEST_P(NetworkSide, ShutdownUnderLoadSaysWhatItDidNotRun) {
  auto [n, n_statements] = node("n", 4);
  ASSERT_TRUE(n);
  TcpTransportConfig four = patient();
  four.max_requests_in_flight = 4;
  int may_have_run = 0;
  int began_unanswered = 0;
  int not_run = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string id = fmt::format("p{}", round);
    auto [p, p_statements] = node(id, 2, four);
    ASSERT_TRUE(p && link(*n, *p));
    std::atomic<int> answered{0};
    std::mutex outcomes_mutex;
    std::vector<std::string> failures;
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] {
          for (int k = 0;; ++k) {
            auto reply =
                n->send_query(id, query_request(fmt::format("SLEEP {}", (i + k) % 20), 3000));
            if (reply && reply->success) {
              ++answered;
              continue;
            }
            std::lock_guard lock(outcomes_mutex);
            failures.push_back(reply ? reply->error.value_or("") : reply.error().message());
            return;
          }
        });
      }
      ASSERT_TRUE(eventually([&] { return answered >= 8; }));
      p->shutdown();
    }
    for (const auto& failure : failures) {
      if (failure.find("may have run there") != std::string::npos) ++may_have_run;
      if (failure.starts_with(fmt::format("the query was not run on {}", id))) ++not_run;
    }
    began_unanswered += p_statements->started.load() - answered.load();
  }
  EXPECT_GT(not_run, 0);
  EXPECT_LE(may_have_run, began_unanswered);
}

// When shutdown returns the node has stopped listening, every time: no socket of it listens at
// its port any more.
TEST_P(NetworkSide, ShutdownHasStoppedListeningWhenItReturns) {
  TcpTransportConfig config;
  config.node_id = "s";
  config.security_mode = GetParam();
  if (tls()) config.tls = ca_.config_for(ca_.issue("s"));
  auto runtime = platform::AsyncRuntime::create(1).value();
  constexpr int kRounds = 100;
  int listening = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto transport = tcp::TcpTransport::start(config, *runtime).value();
    const std::uint16_t port = transport->port();
    if (i == 0) {
      ASSERT_TRUE(this_process_listens_at(port)) << "the look finds a node listening";
    }
    transport->shutdown();
    if (this_process_listens_at(port)) ++listening;
    tcp::TcpTransport::release(std::move(transport));
  }
  EXPECT_EQ(listening, 0) << "of " << kRounds << " nodes shut down";
}

// Statements of the peer, held until the test ends, take every place the node runs statements in
// (its workers and the network thread's one place), while the caller asking that peer quick
// queries lends its own thread to the node's network loop; more statements of the peer arrive on
// the same connection meanwhile, and the last waits for a worker. Each quick query is answered
// while they all run: neither the reading of the connection nor the caller waits for a worker.
TEST_P(NetworkSide, ALendingCallerIsAnsweredWhileEveryWorkerIsBusy) {
  auto [n, n_statements] = node("n", 2);
  auto [peer, peer_statements] = node("peer", 2);
  ASSERT_TRUE(n && peer);
  ASSERT_TRUE(link(*peer, *n));  // one connection, dialled by the peer
  ASSERT_TRUE(eventually([&] { return n->transport().connections().get_pool("peer") != nullptr; }));
  std::vector<Result<QueryResponse>> replies;
  std::vector<Result<QueryResponse>> more_replies;
  auto askers = ask_at_once(*peer, "n", "WAIT", 2, replies);
  std::vector<std::jthread> more_askers;
  const LetGo let_go{*n_statements};
  ASSERT_TRUE(eventually([&] { return n_statements->started == 2; }));
  for (int i = 0; i < 20; ++i) {
    if (i == 5) {
      more_askers = ask_at_once(*peer, "n", "WAIT", 2, more_replies);
      // One takes the place the first two left (a worker, or the network thread's), the other
      // waits for a worker.
      ASSERT_TRUE(eventually([&] { return n_statements->started == 3; }));
    }
    const std::string query = fmt::format("quick {}", i);
    auto reply = n->send_query("peer", query_request(query));
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
    EXPECT_EQ(reply_text(*reply), "peer:" + query);
  }
  EXPECT_EQ(n_statements->started.load(), 3) << "the last waits for a worker";
  EXPECT_EQ(n_statements->ended.load(), 0) << "answered while the workers were all busy";
  EXPECT_EQ(connections_to(n->transport(), "peer"), 1u);
  n_statements->let_go = true;
  askers.clear();
  more_askers.clear();
  expect_answers(replies, "n:WAIT");
  expect_answers(more_replies, "n:WAIT");
  EXPECT_EQ(n_statements->ended.load(), 4);
}

// As many remembered peers as the node has workers hang in every dial (their kernels complete
// the TCP connect, nothing answers after it), while the node's heartbeat dials them again and
// again: the honest peer is answered all along, both ways, and its link stays up.
TEST_P(NetworkSide, FrozenPeersCostNoWorker) {
  TcpTransportConfig quick;
  quick.heartbeat_interval = 100ms;
  quick.heartbeat_timeout = test::kLiveRoom;
  quick.handshake_timeout = 3s;
  auto [n, n_statements] = node("n", 2, quick);
  auto [honest, honest_statements] = node("honest", 2, quick);
  ASSERT_TRUE(n && honest);
  std::vector<std::unique_ptr<FrozenPeer>> frozen;
  for (int i = 0; i < 2; ++i) {
    const std::string id = fmt::format("frozen{}", i);
    frozen.push_back(
        std::make_unique<FrozenPeer>(id, tls() ? &ca_ : nullptr, FrozenPeer::First::Closed));
    ASSERT_TRUE(n->connect(id, "127.0.0.1", frozen.back()->port()));
    frozen.back()->exchanged();
  }
  ASSERT_TRUE(link(*n, *honest) && link(*honest, *n));
  Prober there(*n, "honest");
  Prober back(*honest, "n");
  // The heartbeat dials the frozen peers again and again meanwhile, for as long as it would take
  // twice to find a peer dead that a hanging dial kept from answering.
  std::this_thread::sleep_for(2 * (quick.heartbeat_interval + quick.heartbeat_timeout));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(eventually([&] {
      return n->transport().peer_link(fmt::format("frozen{}", i)) != tcp::PeerLink::Connected;
    }));
  }
  expect_all_answered(*n, there);
  expect_all_answered(*honest, back);
  EXPECT_EQ(n->transport().peer_link("honest"), tcp::PeerLink::Connected);
  EXPECT_EQ(honest->transport().peer_link("n"), tcp::PeerLink::Connected);
  EXPECT_EQ(n->transport().stats().closed_dead + honest->transport().stats().closed_dead, 0u);
}

// A statement that waits for another node's answer, run where it was read on the network thread,
// is answered: the relief reads that answer meanwhile.
TEST_P(NetworkSide, AStatementThatWaitsForAPeerIsAnswered) {
  auto [a, a_statements] = node("a", 1);
  auto [b, b_statements] = node("b", 1);
  auto [c, c_statements] = node("c", 1);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(link(*a, *b) && link(*c, *a));
  for (int i = 0; i < 5; ++i) {
    auto reply = c->send_query("a", query_request("ASK b"));
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
    EXPECT_EQ(reply_text(*reply), "a:b:nested");
  }
}

// Callers that wait for a peer's long statements, with nothing else arriving at either node,
// cost nothing while they wait: no thread of the node wakes on a timer for them, and neither
// does the peer's relief while a statement holds its network thread. (A thread that looks every
// millisecond alone would switch a thousand times a second.)
TEST_P(NetworkSide, WaitingCallersSleep) {
  constexpr int kCallers = 16;
  TcpTransportConfig wide;
  wide.max_requests_in_flight = kCallers;
  auto [n, n_statements] = node("n", 1, wide);
  auto [p, p_statements] = node("p", kCallers, wide);
  ASSERT_TRUE(n && p && link(*n, *p));
  std::vector<Result<QueryResponse>> replies;
  {
    auto askers = ask_at_once(*n, "p", "SLEEP 2500", kCallers, replies);
    ASSERT_TRUE(eventually([&] { return p_statements->started == kCallers; }));
    const platform::test::ProcessUsage before = platform::test::ProcessUsage::now();
    std::this_thread::sleep_for(1s);
    const platform::test::ProcessUsage after = platform::test::ProcessUsage::now();
    EXPECT_EQ(p_statements->ended.load(), 0) << "the statements outlast the look";
    EXPECT_LT(after.switches - before.switches, 300);
    EXPECT_LT(after.cpu_ms - before.cpu_ms, 100.0);
  }
  expect_answers(replies, "p:SLEEP 2500");
}

// Statements that throw are answered with the failure, and give back their bytes in the memory
// budget and their places among the connection's requests: more of them than the connection
// has places leave it answering. A peer that leaves afterwards, or while one of its statements
// runs, leaves nothing held.
TEST_P(NetworkSide, AStatementThatThrowsOrAPeerThatLeavesHoldsNothing) {
  TcpTransportConfig one_place;
  one_place.max_requests_in_flight = 1;
  auto [p, p_statements] = node("p", 2, one_place);
  auto [honest, honest_statements] = node("honest", 2);
  ASSERT_TRUE(p && honest);
  ASSERT_TRUE(link(*honest, *p));
  Prober prober(*honest, "p");
  {
    auto [n, n_statements] = node("n", 2);
    ASSERT_TRUE(n && link(*n, *p));
    for (int i = 0; i < 17; ++i) {
      auto reply = n->send_query("p", query_request("THROW"));
      ASSERT_TRUE(reply) << i << ": " << reply.error().message();
      EXPECT_FALSE(reply->success);
      EXPECT_EQ(reply->error, "the query failed on p: thrown on purpose");
    }
    auto after = n->send_query("p", query_request("after"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(reply_text(*after), "p:after");
    // One more throw, then the peer leaves.
    EXPECT_FALSE(n->send_query("p", query_request("THROW")).value().success);
    n->shutdown();
  }
  ASSERT_TRUE(eventually([&] { return p->transport().connections().get_pool("n") == nullptr; }));

  // A peer whose second statement is refused for the one place leaves while its first runs.
  {
    auto [m, m_statements] = node("m", 2);
    ASSERT_TRUE(m && link(*m, *p));
    std::vector<Result<QueryResponse>> replies;
    auto askers = ask_at_once(*m, "p", "SLEEP 300", 2, replies);
    // The first runs; the second is refused (the honest peer's probes run too).
    ASSERT_TRUE(eventually([&] { return p_statements->count_of("SLEEP 300") == 1; }));
    m->shutdown();
  }
  ASSERT_TRUE(eventually([&] { return p->transport().connections().get_pool("m") == nullptr; }));
  // What is left is the honest peer's connection alone: its frame buffer, nothing running.
  ASSERT_TRUE(eventually([&] {
    const auto stats = p->transport().stats();
    return stats.open_connections == 1 && stats.budget_bytes == stats.frame_buffer_bytes &&
           stats.unsent_bytes == 0;
  })) << p->transport().stats().open_connections
      << " connections, " << p->transport().stats().budget_bytes << " bytes in the budget";
  expect_all_answered(*honest, prober);
}

// Shutdown ends a dial under way and tells its waiter at once, whether the caller dials itself
// (connect) or shares the heartbeat's dial of a remembered peer (a send); the node and its
// runtime are released at once after.
TEST_P(NetworkSide, ShutdownEndsADialAtOnce) {
  constexpr auto kDialDeadline = 10s;
  // At once: long before the dial's own deadline, however slowly a busy machine runs it.
  constexpr auto kAtOnce = kDialDeadline / 2;
  for (const bool by_send : {false, true}) {
    SCOPED_TRACE(by_send ? "a send sharing the heartbeat's dial" : "connect");
    const std::size_t threads_before = thread_count();
    std::weak_ptr<ClusterOrchestrator> released;
    {
      TcpTransportConfig slow;
      slow.node_id = "z";
      slow.security_mode = GetParam();
      if (tls()) slow.tls = ca_.config_for(ca_.issue("z"));
      slow.handshake_timeout = kDialDeadline;
      slow.heartbeat_interval = 50ms;
      std::shared_ptr<platform::AsyncRuntime> runtime(
          platform::AsyncRuntime::create(2).value().release());
      auto node = ClusterOrchestrator::start({slow, 0}, nullptr, runtime).value();
      released = node;
      FrozenPeer frozen("frozen", tls() ? &ca_ : nullptr,
                        by_send ? FrozenPeer::First::Closed : FrozenPeer::First::Unanswered);
      std::optional<std::string> told;
      Clock::time_point told_at;
      std::jthread waiting;
      if (by_send) {
        ASSERT_TRUE(node->connect("frozen", "127.0.0.1", frozen.port()));
        frozen.exchanged();
        ASSERT_TRUE(eventually(
            [&] { return node->transport().peer_link("frozen") != tcp::PeerLink::Connected; }));
        std::this_thread::sleep_for(100ms);  // the heartbeat's dial hangs by now
        waiting = std::jthread([&] {
          auto reply = node->send_query("frozen", query_request("q", 20'000));
          told = reply ? "answered" : reply.error().message();
          told_at = Clock::now();
        });
      } else {
        waiting = std::jthread([&] {
          auto linked = node->connect("frozen", "127.0.0.1", frozen.port());
          told = linked ? "connected" : linked.error().message();
          told_at = Clock::now();
        });
      }
      std::this_thread::sleep_for(200ms);
      const auto shut = Clock::now();
      node->shutdown();
      waiting.join();
      EXPECT_EQ(told, by_send ? "network error: transport is shutting down"
                              : "transport is shutting down");
      EXPECT_LT(told_at - shut, kAtOnce);
      const auto releasing = Clock::now();
      node.reset();
      runtime.reset();
      EXPECT_LT(Clock::now() - releasing, kAtOnce);
    }
    EXPECT_TRUE(released.expired());
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }, kAtOnce))
        << thread_count() << " threads, " << threads_before << " before";
  }
}

// A peer that dialled this node reaches it: connect to it when its connections fill the places
// uses them, and its link is up through them.
TEST_P(NetworkSide, APeersOwnConnectionsReachIt) {
  TcpTransportConfig one_each;
  one_each.max_connections_per_peer = 1;
  auto [a, a_statements] = node("a", 2, one_each);
  auto [b, b_statements] = node("b", 2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(link(*b, *a));
  ASSERT_TRUE(eventually([&] { return a->transport().connections().get_pool("b") != nullptr; }));
  ASSERT_TRUE(link(*a, *b));
  EXPECT_EQ(a->transport().peer_link("b"), tcp::PeerLink::Connected);
  EXPECT_EQ(a->membership().view().healthy_nodes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reply_text(a->send_query("b", query_request("q")).value()), "b:q");
  EXPECT_EQ(connections_to(a->transport(), "b"), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, NetworkSide,
                         ::testing::Values(SecurityMode::Strict, SecurityMode::Development),
                         [](const auto& info) {
                           return std::string(tcp::security_mode_name(info.param));
                         });

// A network loop ends with its last holder, even a task of its own, which cannot join its own
// thread; a transport's owner waits for that end as it lets go, so that none of the loop's threads
// outlives it. A holder beyond the transport keeps the loop, and the wait ends at its patience.
TEST(NetworkLoop, EndsWithItsLastHolderAndIsAwaited) {
  using tcp::internal::IoLoop;
  for (const bool by_own_task : {false, true}) {
    SCOPED_TRACE(by_own_task ? "dropped by a task of the loop" : "dropped by another thread");
    auto loop = IoLoop::start().value();
    const auto end = loop->end();
    auto kept = loop;
    EXPECT_FALSE(IoLoop::await_end(*end, 50ms));
    if (by_own_task) {
      loop->runtime().spawn([](std::shared_ptr<IoLoop> held) -> asio::awaitable<void> {
        held.reset();
        co_return;
      }(std::move(kept)));
    } else {
      kept.reset();
    }
    EXPECT_FALSE(IoLoop::await_end(*end, 0ms));
    loop.reset();
    EXPECT_TRUE(IoLoop::await_end(*end, 5s));
  }
}

}  // namespace
}  // namespace quorvel::tensor_chain

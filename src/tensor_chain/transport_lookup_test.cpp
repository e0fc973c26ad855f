// Host name lookups hold up nothing but their own dial: a name server that is slow or silent for
// one name delays no other name, costs no thread, and a lookup its dial gave up on keeps nothing
// open. A name server of the test's own on loopback answers A records, after a delay or never.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async_runtime.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/internal/lookups.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using namespace std::chrono_literals;
using tcp::SecurityMode;
using tcp::TcpTransportConfig;
using tcp::internal::Lookup;
using test::eventually;
using test::query_request;
using test::reply_text;
using Clock = std::chrono::steady_clock;

// Entries of a folder of /proc/self: "task" counts threads, "fd" open descriptors.
std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// A name server on 127.0.0.1 (UDP) that knows some names: each has an IPv4 address and answers
// its A queries with it after `delay`, or never; other queries of a known name have no answer
// records, and unknown names do not exist.
class NameServer {
 public:
  struct Name {
    std::string address;
    std::chrono::milliseconds delay{0};
    bool silent = false;
  };

  using Names = std::map<std::string, Name>;

  explicit NameServer(Names names) : names_(std::move(names)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      ADD_FAILURE() << "no name server socket";
      return;
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~NameServer() {
    thread_ = {};  // stops and joins
    if (fd_ >= 0) ::close(fd_);
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  std::string servers() const { return fmt::format("127.0.0.1:{}", port_); }
  // Queries received for `name`, and answers sent for it.
  int queries(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return queries_.contains(name) ? queries_.at(name) : 0;
  }
  int answers(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return answers_.contains(name) ? answers_.at(name) : 0;
  }

 private:
  struct Due {
    Clock::time_point at;
    std::string name;
    std::vector<std::uint8_t> reply;
    sockaddr_in to;
  };

  void serve(const std::stop_token& stop) {
    std::vector<Due> due;
    while (!stop.stop_requested()) {
      auto wait = 20ms;
      const auto now = Clock::now();
      for (const auto& d : due)
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(d.at - now, Clock::duration::zero())));
      pollfd polled{fd_, POLLIN, 0};
      if (::poll(&polled, 1, static_cast<int>(wait.count())) > 0) receive(due);
      for (auto it = due.begin(); it != due.end();) {
        if (it->at > Clock::now()) {
          ++it;
          continue;
        }
        send(*it);
        it = due.erase(it);
      }
    }
  }

  void receive(std::vector<Due>& due) {
    std::uint8_t query[512];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto n =
        ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 12) return;
    // The question: its name's labels, then its type and class.
    std::string name;
    std::size_t at = 12;
    while (at < static_cast<std::size_t>(n) && query[at] != 0) {
      const std::size_t label = query[at++];
      if (at + label > static_cast<std::size_t>(n)) return;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < label; ++i)
        name += static_cast<char>(std::tolower(query[at + i]));
      at += label;
    }
    if (at + 5 > static_cast<std::size_t>(n)) return;
    const std::uint16_t type = (query[at + 1] << 8) | query[at + 2];
    const std::size_t question_end = at + 5;
    {
      std::lock_guard lock(mutex_);
      ++queries_[name];
    }
    const auto known = names_.find(name);
    if (known != names_.end() && known->second.silent) return;
    const bool answered = known != names_.end() && type == 1;
    std::vector<std::uint8_t> reply(query, query + question_end);
    reply[2] = 0x80 | (query[2] & 0x01);                // a reply, recursion as asked
    reply[3] = 0x80 | (known == names_.end() ? 3 : 0);  // no such name, or none
    reply[4] = 0, reply[5] = 1;                         // the question
    reply[6] = 0, reply[7] = answered ? 1 : 0;          // the answer
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (answered) {
      in_addr address{};
      ::inet_pton(AF_INET, known->second.address.c_str(), &address);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
      const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.insert(reply.end(), std::begin(record), std::end(record));
      reply.insert(reply.end(), bytes, bytes + 4);
    }
    const auto delay = known != names_.end() ? known->second.delay : 0ms;
    due.push_back({Clock::now() + delay, name, std::move(reply), from});
  }

  void send(const Due& d) {
    ::sendto(fd_, d.reply.data(), d.reply.size(), 0, reinterpret_cast<const sockaddr*>(&d.to),
             sizeof d.to);
    std::lock_guard lock(mutex_);
    ++answers_[d.name];
  }

  const std::map<std::string, Name> names_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, int> queries_;  // guarded by mutex_
  std::map<std::string, int> answers_;  // guarded by mutex_
  std::jthread thread_;
};

// Lookups ask the test's name server while it lives.
class UsingServer {
 public:
  explicit UsingServer(const NameServer& server) {
    Lookup::use_servers_for_tests(server.servers());
  }
  ~UsingServer() { Lookup::use_servers_for_tests({}); }
  UsingServer(const UsingServer&) = delete;
  UsingServer& operator=(const UsingServer&) = delete;
};

// Lookups on an event loop run by one thread, each on a strand of its own, as dials have.
class Lookups : public ::testing::Test {
 protected:
  struct Started {
    explicit Started(asio::io_context& io) : strand(asio::make_strand(io)) {}
    Lookup::Strand strand;
    std::shared_ptr<Lookup> lookup;        // on the strand
    std::optional<Lookup::Answer> answer;  // written before `answered`
    std::atomic<int> answered{0};
  };

  Lookups() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}
  ~Lookups() override {
    work_.reset();
    io_.stop();
    runner_.join();
    started_.clear();  // their lookups end off the loop, which no longer runs
  }

  std::shared_ptr<Started> start(const std::string& host) {
    auto started = std::make_shared<Started>(io_);
    started_.push_back(started);
    on_strand(*started, [started, host] {
      started->lookup = Lookup::start(started->strand, host, [&on = *started](Lookup::Answer a) {
        on.answer = std::move(a);
        ++on.answered;
      });
    });
    return started;
  }
  void cancel(Started& started) {
    on_strand(started, [&started] { started.lookup->cancel(); });
  }
  // Runs `task` on the lookup's strand and waits for it.
  void on_strand(Started& started, std::function<void()> task) {
    std::promise<void> ran;
    asio::post(started.strand, [&] {
      task();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  static bool answered(const Started& started) {
    return eventually([&] { return started.answered.load() > 0; });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::vector<std::shared_ptr<Started>> started_;
};

// A name is answered from the hosts file, by the name server, or as unknown.
TEST_F(Lookups, AnswerFromTheHostsFileOrTheNameServer) {
  NameServer server(NameServer::Names{{"fast.test", {"127.0.0.2"}}});
  UsingServer using_server(server);
  struct Case {
    std::string host;
    std::string expected;  // an address, "loopback", or the reason there is none
  };
  const std::vector<Case> cases = {
      {"fast.test", "127.0.0.2"},   {"FAST.test", "127.0.0.2"},
      {"localhost", "loopback"},    {"LocalHost.", "loopback"},
      {"db.localhost", "loopback"}, {"notlocalhost", "unknown host"},
      {"127.0.0.9", "127.0.0.9"},   {"nowhere.test", "unknown host"},
  };
  for (const auto& c : cases) {
    auto started = start(c.host);
    ASSERT_TRUE(answered(*started)) << c.host;
    const auto* address = std::get_if<asio::ip::address>(&*started->answer);
    if (c.expected == "loopback") {
      EXPECT_TRUE(address != nullptr && address->is_loopback()) << c.host;
    } else if (address != nullptr) {
      EXPECT_EQ(address->to_string(), c.expected) << c.host;
    } else {
      EXPECT_EQ(std::get<std::string>(*started->answer), c.expected) << c.host;
    }
  }
  EXPECT_EQ(server.queries("localhost"), 0) << "loopback by definition, never asked";
}

// Names that the server answers late or never are under way, many more of them than there were
// lookup threads: a fast name is answered meanwhile, no thread is started for any of them, and
// each one cancelled closes its sockets and is never answered, even when its answer comes.
TEST_F(Lookups, ASlowNameHoldsUpNoOtherAndACancelledOneHoldsNothing) {
  NameServer server({{"fast.test", {"127.0.0.2"}},
                     {"silent.test", {"127.0.0.3", 0ms, true}},
                     {"late.test", {"127.0.0.4", 300ms}}});
  UsingServer using_server(server);
  ASSERT_TRUE(answered(*start("localhost")));  // the loop has made what it keeps for its waits
  const std::size_t threads = entries_of("/proc/self/task");
  const std::size_t descriptors = entries_of("/proc/self/fd");
  std::vector<std::shared_ptr<Started>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(start("silent.test"));
  for (int i = 0; i < 8; ++i) slow.push_back(start("late.test"));
  ASSERT_TRUE(eventually(
      [&] { return server.queries("silent.test") >= 8 && server.queries("late.test") >= 8; }));
  auto fast = start("fast.test");
  ASSERT_TRUE(answered(*fast));
  EXPECT_EQ(std::get<asio::ip::address>(*fast->answer).to_string(), "127.0.0.2");
  EXPECT_EQ(entries_of("/proc/self/task"), threads);

  for (auto& started : slow) cancel(*started);
  EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/fd") <= descriptors; }))
      << entries_of("/proc/self/fd") << " descriptors open, " << descriptors << " before";
  ASSERT_TRUE(eventually([&] { return server.answers("late.test") >= 8; }));
  std::this_thread::sleep_for(50ms);  // for answers that would arrive all the same
  for (const auto& started : slow) EXPECT_EQ(started->answered.load(), 0);
}

// Dials by name through a node: a name whose server never answers fails its dials at their
// deadline, while a dial of another name, under way at the same time, connects; so do
// localhost and a literal address. Plaintext mode dials loopback only and looks nothing up.
class NamedDials : public ::testing::TestWithParam<SecurityMode> {
 protected:
  std::shared_ptr<ClusterOrchestrator> node(const std::string& id, TcpTransportConfig config = {}) {
    config.node_id = id;
    config.security_mode = GetParam();
    if (tls()) config.tls = ca_.config_for(ca_.issue(id));
    std::shared_ptr<platform::AsyncRuntime> runtime(
        platform::AsyncRuntime::create(2).value().release());
    auto started = ClusterOrchestrator::start({config, 0}, nullptr, runtime);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return nullptr;
    (*started)->set_query_executor([id](const QueryRequest& request) {
      const std::string answer = id + ":" + request.query;
      return platform::Result<Bytes, std::string>(Bytes(answer.begin(), answer.end()));
    });
    nodes_.push_back(*started);
    return *started;
  }
  bool tls() const { return GetParam() == SecurityMode::Strict; }
  void TearDown() override {
    for (auto& n : nodes_) n->shutdown();
  }

  tcp::testing::TestCa ca_;
  std::vector<std::shared_ptr<ClusterOrchestrator>> nodes_;
};

TEST_P(NamedDials, ASlowNameHoldsUpOnlyItsOwnDials) {
  NameServer server({{"fast.test", {"127.0.0.1"}}, {"silent.test", {"127.0.0.1", 0ms, true}}});
  UsingServer using_server(server);
  TcpTransportConfig config;
  config.handshake_timeout = 1s;
  auto n = node("n", config);
  auto p = node("p");
  ASSERT_TRUE(n && p);
  const std::uint16_t port = p->transport().port();

  std::vector<platform::Result<void, tcp::TcpError>> slow(6);
  {
    std::vector<std::jthread> dials;
    for (std::size_t i = 0; i < slow.size(); ++i)
      dials.emplace_back([&, i] { slow[i] = n->connect("p", "silent.test", port); });
    if (tls()) {
      ASSERT_TRUE(eventually([&] { return server.queries("silent.test") >= 6; }));
    }
    auto fast = n->connect("p", tls() ? "fast.test" : "localhost", port);
    ASSERT_TRUE(fast) << fast.error().message();
  }
  for (const auto& dial : slow) {
    ASSERT_FALSE(dial);
    if (tls()) {
      EXPECT_EQ(dial.error().message(), "resolving silent.test timed out after 1000ms");
    } else {
      EXPECT_EQ(dial.error().message(),
                "TLS required by security mode Development: silent.test is not a loopback "
                "address; Development mode speaks plaintext on loopback only, and peers beyond "
                "this host need Strict mode's mutual TLS");
    }
  }
  for (const std::string host : {"fast.test", "localhost", "127.0.0.1"}) {
    if (host == "fast.test" && !tls()) continue;
    auto dialled = n->connect("p", host, port);
    ASSERT_TRUE(dialled) << host << ": " << dialled.error().message();
  }
  auto reply = n->send_query("p", query_request("after", 2000));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply_text(*reply), "p:after");
  if (!tls()) {
    EXPECT_EQ(server.queries("silent.test") + server.queries("fast.test"), 0);
  }
}

// Shutdown ends a dial that waits for its lookup: its caller is told at once, and the node's
// threads end as it is released, long before the dial's deadline.
TEST_P(NamedDials, ShutdownEndsADialThatWaitsForItsLookup) {
  if (!tls()) GTEST_SKIP() << "plaintext dials look nothing up";
  NameServer server(NameServer::Names{{"silent.test", {"127.0.0.1", 0ms, true}}});
  UsingServer using_server(server);
  const std::size_t threads = entries_of("/proc/self/task");
  {
    TcpTransportConfig patient;
    patient.handshake_timeout = 30s;
    auto n = node("n", patient);
    ASSERT_TRUE(n);
    std::optional<std::string> told;
    std::jthread dialling([&] {
      auto dialled = n->connect("p", "silent.test", 4000);
      told = dialled ? "connected" : dialled.error().message();
    });
    ASSERT_TRUE(eventually([&] { return server.queries("silent.test") > 0; }));
    n->shutdown();
    dialling.join();
    EXPECT_EQ(told, "transport is shutting down");
    nodes_.clear();
  }
  EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/task") <= threads; }))
      << entries_of("/proc/self/task") << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(Modes, NamedDials,
                         ::testing::Values(SecurityMode::Strict, SecurityMode::Development),
                         [](const auto& info) {
                           return std::string(info.param == SecurityMode::Strict ? "Tls"
                                                                                 : "Plaintext");
                         });

}  // namespace
}  // namespace quorvel::tensor_chain

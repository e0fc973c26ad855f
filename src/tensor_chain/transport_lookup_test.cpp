// Host name lookups hold up nothing but their own dial: a name server that is slow or silent for
// one name delays no other name, costs no thread, and a lookup its dial gave up on keeps nothing
// open. A name's addresses are all tried within the dial's deadline, each 250 ms after the one
// before while the earlier ones go on (or in the place of the one before, when the dial has no
// place to race in), and the first where the peer answers wins; dials at dead addresses, silent or
// mute, hold half of the node's places at most, in turns, and keep no live peer out at any
// max_connections, while a dial whose peer is slow to speak keeps its place against dials that
// have had their turns, and where places are short against one more connection to a peer reached,
// though not against a dial to a peer the node does not reach. A name server of the test's own on
// loopback answers A and AAAA records, after a delay or never.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async_runtime.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/internal/common.hpp"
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

// A name server on 127.0.0.1 (UDP) that knows some names: each has addresses, and answers its A
// queries with its IPv4 ones and its AAAA queries with its IPv6 ones, in its order, after
// `delay`, or never; other queries of a known name have no answer records, and unknown names do
// not exist.
class NameServer {
 public:
  struct Name {
    std::vector<std::string> addresses;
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
    // The records of the type asked for (A 1, AAAA 28): the name's addresses of that family.
    std::vector<std::vector<std::uint8_t>> records;
    if (known != names_.end() && (type == 1 || type == 28)) {
      for (const auto& text : known->second.addresses) {
        std::uint8_t bytes[16];
        if (::inet_pton(type == 1 ? AF_INET : AF_INET6, text.c_str(), bytes) != 1) continue;
        const std::uint8_t size = type == 1 ? 4 : 16;
        std::vector<std::uint8_t> record = {
            0xc0, 0x0c, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0, size};
        record.insert(record.end(), bytes, bytes + size);
        records.push_back(std::move(record));
      }
    }
    std::vector<std::uint8_t> reply(query, query + question_end);
    reply[2] = 0x80 | (query[2] & 0x01);                // a reply, recursion as asked
    reply[3] = 0x80 | (known == names_.end() ? 3 : 0);  // no such name, or none
    reply[4] = 0, reply[5] = 1;                         // the question
    reply[6] = 0, reply[7] = static_cast<std::uint8_t>(records.size());  // the answers
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    for (const auto& record : records) reply.insert(reply.end(), record.begin(), record.end());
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

// The socket address of a literal IPv4 or IPv6 address and a port, and its `length`.
sockaddr_storage socket_address(const std::string& address, std::uint16_t port, socklen_t& length) {
  sockaddr_storage at{};
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  }
  return at;
}

// The port socket `fd` is bound to, or 0.
std::uint16_t port_of(int fd) {
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
  return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
}

// A socket at a literal address that takes no connection: bound only, so that a connect there is
// refused at once, or, as a black hole, listening with its one place for a connection not yet
// accepted taken, so that the kernel drops a connect's opening segment and the connect hangs; or
// a mute one, whose connects succeed and whose connections are never answered: one that accepts
// them, reads what they send and sees each one go, or one that never accepts, so that the kernel
// completes each connect and keeps it, with what it is sent, in the socket's backlog (where it
// holds no descriptor of this process however many there are).
class Held {
 public:
  enum class Kind { Refusing, BlackHole, Mute, Backlogged };

  Held(const std::string& address, std::uint16_t port, Kind kind) : address_(address) {
    socklen_t length = 0;
    const sockaddr_storage at = socket_address(address, port, length);
    const auto* to = reinterpret_cast<const sockaddr*>(&at);
    fd_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (::bind(fd_, to, length) != 0) {
      port_taken_ = errno == EADDRINUSE;
      return;
    }
    if (kind == Kind::Refusing) {
      holds_ = true;
      return;
    }
    if (kind == Kind::Mute) {
      holds_ = ::listen(fd_, 16) == 0;
      if (holds_) hearing_ = std::jthread([this](std::stop_token stop) { hear(stop); });
      return;
    }
    if (kind == Kind::Backlogged) {
      backlogged_ = true;
      holds_ = ::listen(fd_, SOMAXCONN) == 0;
      return;
    }
    filler_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::listen(fd_, 0) != 0 || filler_ < 0) return;
    if (::connect(filler_, to, length) != 0 && errno != EINPROGRESS) return;
    pollfd polled{filler_, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    holds_ = ::poll(&polled, 1, 5000) == 1 &&
             ::getsockopt(filler_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ~Held() {
    hearing_ = {};  // stops and joins
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  bool holds() const { return holds_; }
  // The port it holds (chosen by the system when asked for port 0).
  std::uint16_t port() const { return port_of(fd_); }
  // Another socket has the port at this address.
  bool port_taken() const { return port_taken_; }

  // Connects to this address and port whose opening segment the kernel has sent and had no
  // answer to: the attempts of dials that wait at a black hole.
  int connects_waiting() const { return in_table(false, {"02"}); }  // SYN_SENT
  // A mute one's connections: taken so far, and ended by their other end so far. The backlog's
  // stay in its queue, never accepted, so the listening socket counts them (the kernel's count
  // of connections ready to accept, in its TCP_INFO); those whose other end closed them wait
  // there for a close that never comes (CLOSE_WAIT, in the kernel's table).
  int accepted() const {
    if (!backlogged_) return accepted_.load();
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return static_cast<int>(info.tcpi_unacked);
  }
  int ended() const { return backlogged_ ? in_table(true, {"08"}) : ended_.load(); }

 private:
  // Accepts, and reads and drops what comes, until each connection ends.
  void hear(const std::stop_token& stop) {
    std::vector<pollfd> polled{{fd_, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = polled.size(); i-- > 1;) {
        if (polled[i].revents == 0) continue;
        char bytes[512];
        const auto n = ::recv(polled[i].fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
        ::close(polled[i].fd);
        polled.erase(polled.begin() + static_cast<std::ptrdiff_t>(i));
        ++ended_;
      }
      if ((polled[0].revents & POLLIN) != 0) {
        const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          polled.push_back({accepted, POLLIN, 0});
          ++accepted_;
        }
      }
    }
    for (std::size_t i = 1; i < polled.size(); ++i) ::close(polled[i].fd);
  }

  // The kernel's TCP connections whose local end (else remote end) is this address and port, in
  // one of `states` (the table's codes).
  int in_table(bool local, std::initializer_list<std::string_view> states) const {
    const bool v6 = address_.find(':') != std::string::npos;
    std::uint32_t words[4] = {};
    ::inet_pton(v6 ? AF_INET6 : AF_INET, address_.c_str(), words);
    // The kernel's table shows an address as its 32-bit words as they lie in memory, in hex.
    std::string here;
    for (int i = 0; i < (v6 ? 4 : 1); ++i) here += fmt::format("{:08X}", words[i]);
    here += fmt::format(":{:04X}", port());
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int found = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state;
      fields >> slot >> from >> to >> state;
      if ((local ? from : to) == here &&
          std::find(states.begin(), states.end(), state) != states.end())
        ++found;
    }
    return found;
  }

  const std::string address_;
  int fd_ = -1;
  int filler_ = -1;
  bool holds_ = false;
  bool backlogged_ = false;
  bool port_taken_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::jthread hearing_;
};

// A peer slow to speak: a socket at 127.0.0.1, at a port the system chooses, that accepts
// connections and relays each, `delay` after it came and until either end closes it, to a node
// listening at 127.0.0.1:`node_port`, so that the node's handshake through it takes that much
// longer.
class SlowPeer {
 public:
  SlowPeer(std::uint16_t node_port, std::chrono::milliseconds delay)
      : node_port_(node_port), delay_(delay) {
    socklen_t length = 0;
    const sockaddr_storage at = socket_address("127.0.0.1", 0, length);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    holds_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) == 0 &&
             ::listen(fd_, 16) == 0;
    if (holds_) hearing_ = std::jthread([this](std::stop_token stop) { hear(stop); });
  }
  ~SlowPeer() {
    hearing_ = {};  // stops and joins
    relays_.clear();
    if (fd_ >= 0) ::close(fd_);
  }
  SlowPeer(const SlowPeer&) = delete;
  SlowPeer& operator=(const SlowPeer&) = delete;

  bool holds() const { return holds_; }
  // The port the system chose for it.
  std::uint16_t port() const { return port_of(fd_); }
  int accepted() const { return accepted_.load(); }

 private:
  void hear(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd polled{fd_, POLLIN, 0};
      if (::poll(&polled, 1, 20) <= 0) continue;
      const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      ++accepted_;
      relays_.emplace_back(
          [this, accepted](std::stop_token relay_stop) { relay(relay_stop, accepted); });
    }
  }

  // Waits out the delay, then carries bytes both ways until either end closes.
  void relay(const std::stop_token& stop, int from) {
    const auto until = Clock::now() + delay_;
    while (!stop.stop_requested() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    socklen_t length = 0;
    const sockaddr_storage at = socket_address("127.0.0.1", node_port_, length);
    const int to = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool open = to >= 0 && ::connect(to, reinterpret_cast<const sockaddr*>(&at), length) == 0;
    while (open && !stop.stop_requested()) {
      pollfd polled[2] = {{from, POLLIN, 0}, {to, POLLIN, 0}};
      if (::poll(polled, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (polled[i].revents == 0) continue;
        char bytes[4096];
        const auto n = ::recv(polled[i].fd, bytes, sizeof bytes, 0);
        open = n > 0 &&
               ::send(polled[1 - i].fd, bytes, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    if (to >= 0) ::close(to);
    ::close(from);
  }

  const std::uint16_t node_port_;
  const std::chrono::milliseconds delay_;
  int fd_ = -1;
  bool holds_ = false;
  std::atomic<int> accepted_{0};
  std::vector<std::jthread> relays_;  // the hearing thread's until it is joined
  std::jthread hearing_;
};

// Whether this host has the IPv6 loopback address.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return bound;
}

// Two sockets held at one port, free at both: `v4` at 127.0.0.1 and `v6` at ::1, the addresses
// of "localhost" (another process may hold the port at ::1, and then the pair is taken again at
// another). Empty when no such pair could be had.
std::vector<std::unique_ptr<Held>> held_at_localhost(Held::Kind v4, Held::Kind v6) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<Held>> pair;
    pair.push_back(std::make_unique<Held>("127.0.0.1", 0, v4));
    if (!pair[0]->holds()) return {};
    pair.push_back(std::make_unique<Held>("::1", pair[0]->port(), v6));
    if (pair[1]->holds()) return pair;
    if (!pair[1]->port_taken()) return {};
  }
  return {};
}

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

// The addresses of an answer, space-separated, or the reason there is none.
std::string text_of(const Lookup::Answer& answer) {
  if (const auto* why = std::get_if<std::string>(&answer)) return *why;
  std::vector<std::string> texts;
  for (const auto& address : std::get<Lookup::Addresses>(answer))
    texts.push_back(address.to_string());
  return fmt::format("{}", fmt::join(texts, " "));
}

// A name is answered from the hosts file, by the name server, or as unknown: with all of its
// addresses, of both families, each once. Loopback names are answered by definition.
TEST_F(Lookups, AnswerFromTheHostsFileOrTheNameServer) {
  NameServer server(NameServer::Names{{"fast.test", {{"127.0.0.2"}}},
                                      {"both.test", {{"::1", "127.0.0.1"}}},
                                      {"many.test", {{"127.0.0.3", "127.0.0.2", "127.0.0.3"}}}});
  UsingServer using_server(server);
  struct Case {
    std::string host;
    std::string expected;  // the addresses, or the reason there is none
    bool in_order = true;  // else in any order: the resolver sorts families as the host prefers
  };
  const std::vector<Case> cases = {
      {"fast.test", "127.0.0.2"},
      {"FAST.test", "127.0.0.2"},
      {"many.test", "127.0.0.3 127.0.0.2"},  // the server's order, the repeated one once
      {"both.test", "127.0.0.1 ::1", false},
      {"localhost", "127.0.0.1 ::1"},
      {"LocalHost.", "127.0.0.1 ::1"},
      {"db.localhost", "127.0.0.1 ::1"},
      {"notlocalhost", "unknown host"},
      {"127.0.0.9", "127.0.0.9"},
      {"nowhere.test", "unknown host"},
  };
  const auto sorted = [](std::string text) {
    std::sort(text.begin(), text.end());
    return text;
  };
  for (const auto& c : cases) {
    auto started = start(c.host);
    ASSERT_TRUE(answered(*started)) << c.host;
    const std::string got = text_of(*started->answer);
    if (c.in_order) {
      EXPECT_EQ(got, c.expected) << c.host;
    } else {
      EXPECT_EQ(sorted(got), sorted(c.expected)) << c.host << ": " << got;
    }
  }
  EXPECT_EQ(server.queries("localhost"), 0) << "loopback by definition, never asked";
  EXPECT_EQ(server.queries("db.localhost"), 0);
}

// The order a dial tries a name's addresses in: the families alternate, starting with the first
// address's, each in its own order.
TEST_F(Lookups, ADialAlternatesTheFamiliesFromTheFirst) {
  const auto addresses = [](std::initializer_list<const char*> texts) {
    Lookup::Addresses out;
    for (const char* text : texts) out.push_back(asio::ip::make_address(text));
    return out;
  };
  struct Case {
    Lookup::Addresses given;
    Lookup::Addresses tried;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {addresses({"127.0.0.1"}), addresses({"127.0.0.1"})},
      {addresses({"::1", "127.0.0.1"}), addresses({"::1", "127.0.0.1"})},
      {addresses({"::1", "::2", "10.0.0.1", "10.0.0.2"}),
       addresses({"::1", "10.0.0.1", "::2", "10.0.0.2"})},
      {addresses({"10.0.0.1", "10.0.0.2", "::1"}), addresses({"10.0.0.1", "::1", "10.0.0.2"})},
      {addresses({"10.0.0.1", "::1", "::2", "::3"}), addresses({"10.0.0.1", "::1", "::2", "::3"})},
      {addresses({"10.0.0.2", "10.0.0.1"}), addresses({"10.0.0.2", "10.0.0.1"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(tcp::internal::interleave_families(c.given)), text_of(c.tried))
        << text_of(c.given);
  }
}

// Names that the server answers late or never are under way, many more of them than there were
// lookup threads: a fast name is answered meanwhile, no thread is started for any of them, and
// each one cancelled closes its sockets and is never answered, even when its answer comes.
TEST_F(Lookups, ASlowNameHoldsUpNoOtherAndACancelledOneHoldsNothing) {
  // The late name's answers come once the test has cancelled its lookups, however late it runs.
  NameServer server({{"fast.test", {{"127.0.0.2"}}},
                     {"silent.test", {{"127.0.0.3"}, 0ms, true}},
                     {"late.test", {{"127.0.0.4"}, 2 * test::kLiveRoom}}});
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
  EXPECT_EQ(text_of(*fast->answer), "127.0.0.2");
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
    auto started = start(id, std::move(config));
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    return started ? *started : nullptr;
  }
  // A node that may find its port taken.
  platform::Result<std::shared_ptr<ClusterOrchestrator>, tcp::TcpError> start(
      const std::string& id, TcpTransportConfig config) {
    config.node_id = id;
    config.security_mode = GetParam();
    if (tls()) config.tls = ca_.config_for(ca_.issue(id));
    std::shared_ptr<platform::AsyncRuntime> runtime(
        platform::AsyncRuntime::create(2).value().release());
    auto started = ClusterOrchestrator::start({config, 0}, nullptr, runtime);
    if (!started) return started;
    (*started)->set_query_executor([id](const QueryRequest& request) {
      const std::string answer = id + ":" + request.query;
      return platform::Result<Bytes, std::string>(Bytes(answer.begin(), answer.end()));
    });
    nodes_.push_back(*started);
    return started;
  }
  bool tls() const { return GetParam() == SecurityMode::Strict; }
  // Node "n", whose dials end after `handshake_timeout`.
  std::shared_ptr<ClusterOrchestrator> dialler(std::chrono::milliseconds handshake_timeout) {
    TcpTransportConfig config;
    config.handshake_timeout = handshake_timeout;
    return node("n", config);
  }

  using Others = std::vector<std::pair<std::string, Held::Kind>>;
  struct Placed {
    std::shared_ptr<ClusterOrchestrator> node;
    std::vector<std::unique_ptr<Held>> held;
    std::shared_ptr<ClusterOrchestrator> other;  // another node at the same port
  };
  // Node `id` listening at `address`, and `others` held at its port, on a port free at all of
  // them; and, when `other_at` is given, a node of another id listening there at that port too.
  Placed place(const std::string& id, const std::string& address, const Others& others,
               const std::string& other_at = {}) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      TcpTransportConfig config;
      config.bind_address = address;
      Placed placed{node(id, config), {}, nullptr};
      if (!placed.node) return {};
      const std::uint16_t port = placed.node->transport().port();
      bool taken = false;
      for (const auto& [at, kind] : others) {
        placed.held.push_back(std::make_unique<Held>(at, port, kind));
        taken = taken || placed.held.back()->port_taken();
        if (!taken && !placed.held.back()->holds()) {
          ADD_FAILURE() << "nothing held at " << at;
          return {};
        }
      }
      if (!taken && !other_at.empty()) {
        config.bind_address = other_at;
        config.port = port;
        auto other = start("not-" + id, config);
        taken = !other;
        if (other) placed.other = *other;
      }
      if (!taken) return placed;
      placed.node->shutdown();
    }
    ADD_FAILURE() << "no port free at every address";
    return {};
  }

  // Whether a case of a table runs here: a name of the test's name server in Strict mode only
  // (Development mode looks nothing up), and IPv6 addresses on a host with the IPv6 loopback
  // only; a case left out for want of it is told by tell_left_out, at the test's end.
  bool runs(bool looked_up, const std::string& listening, const Others& others,
            const std::string& other_at = {}) {
    if (looked_up && !tls()) return false;
    const bool ipv6 = listening.contains(':') || other_at.contains(':') ||
                      std::any_of(others.begin(), others.end(),
                                  [](const auto& other) { return other.first.contains(':'); });
    if (ipv6 && !has_ipv6_loopback()) {
      left_out_ = true;
      return false;
    }
    return true;
  }
  void tell_left_out() {
    if (left_out_) GTEST_SKIP() << "this host has no IPv6 loopback: its cases were not run";
  }

  void TearDown() override {
    for (auto& n : nodes_) n->shutdown();
  }

  tcp::testing::TestCa ca_;
  std::vector<std::shared_ptr<ClusterOrchestrator>> nodes_;
  bool left_out_ = false;
};

TEST_P(NamedDials, ASlowNameHoldsUpOnlyItsOwnDials) {
  NameServer server({{"fast.test", {{"127.0.0.1"}}}, {"silent.test", {{"127.0.0.1"}, 0ms, true}}});
  UsingServer using_server(server);
  auto n = dialler(1s);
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

// Dials node "p" at host:port from `n` on a thread of its own; `told` gets "connected" or the
// dial's error, to be read once the thread is joined.
std::jthread dial_aside(ClusterOrchestrator& n, std::string host, std::uint16_t port,
                        std::optional<std::string>& told) {
  return std::jthread([&n, &told, host = std::move(host), port] {
    auto dialled = n.connect("p", host, port);
    told = dialled ? "connected" : dialled.error().message();
  });
}

// Shutdown ends a dial that waits for its lookup: its caller is told at once, and the node's
// threads end as it is released, long before the dial's deadline.
TEST_P(NamedDials, ShutdownEndsADialThatWaitsForItsLookup) {
  if (!tls()) GTEST_SKIP() << "plaintext dials look nothing up";
  NameServer server(NameServer::Names{{"silent.test", {{"127.0.0.1"}, 0ms, true}}});
  UsingServer using_server(server);
  const std::size_t threads = entries_of("/proc/self/task");
  {
    auto n = dialler(30s);
    ASSERT_TRUE(n);
    std::optional<std::string> told;
    std::jthread dialling = dial_aside(*n, "silent.test", 4000, told);
    ASSERT_TRUE(eventually([&] { return server.queries("silent.test") > 0; }));
    n->shutdown();
    dialling.join();
    EXPECT_EQ(told, "transport is shutting down");
    nodes_.clear();
  }
  EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/task") <= threads; }))
      << entries_of("/proc/self/task") << " threads, " << threads << " before";
}

// Shutdown ends a dial while it waits for a connect to one of its name's addresses, past the
// first: its caller is told at once, and the dial's place among the node's connections is given
// back long before the attempt would have been given up.
TEST_P(NamedDials, ShutdownEndsADialThatWaitsForAnAddress) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  // "localhost": 127.0.0.1 refuses, then ::1 drops what it is sent.
  const auto held = held_at_localhost(Held::Kind::Refusing, Held::Kind::BlackHole);
  ASSERT_EQ(held.size(), 2u) << "no port free at both loopback addresses";
  auto n = dialler(30s);
  ASSERT_TRUE(n);
  std::optional<std::string> told;
  std::jthread dialling = dial_aside(*n, "localhost", held[0]->port(), told);
  ASSERT_TRUE(eventually([&] { return n->transport().stats().open_connections > 0; }));
  n->shutdown();
  dialling.join();
  EXPECT_EQ(told, "transport is shutting down");
  EXPECT_TRUE(eventually([&] { return n->transport().stats().open_connections == 0; }))
      << "the dial still holds its place";
}

// A dial tries every address of its name, within its one deadline: an address that refuses at
// once or hangs (a black hole) gives way to the next, and the dial reaches the node at
// whichever address it listens on, IPv4 or IPv6. An address where the connect succeeds and then
// no handshake follows (a process that never answers), or where another node answers, neither
// ends the dial nor wins it: a later address where the peer listens does, and the process that
// never answered sees its connection end. When every address fails, the error names the most
// telling failure, where and of how many addresses tried: another node's answer over a refused
// connect, or over the time-out of an address that never answers. In both modes "localhost" and
// the names below it, in any letter case, are loopback and name 127.0.0.1 and ::1.
TEST_P(NamedDials, ADialTriesEveryAddressOfTheName) {
  NameServer server({{"both.test", {{"::1", "127.0.0.1"}}},
                     {"refusing.test", {{"127.0.0.2", "127.0.0.1"}}},
                     {"hole.test", {{"127.0.0.3", "127.0.0.1"}}},
                     {"nothing.test", {{"127.0.0.2", "127.0.0.4"}}},
                     {"mute.test", {{"127.0.0.2", "127.0.0.1"}}},
                     {"other.test", {{"127.0.0.2", "127.0.0.1"}}}});
  UsingServer using_server(server);
  auto n = dialler(2s);
  ASSERT_TRUE(n);
  using Kind = Held::Kind;
  struct Case {
    std::string host;
    std::string listening;  // the node's address
    Others others;          // what the name's other addresses hold, at the node's port
    // Empty when the dial connects, else its error: {port} the node's, {refusal} the answer of
    // the other node.
    std::string expected;
    bool looked_up = false;     // a name of the name server, which Development mode never asks
    std::string other_at = {};  // where a node of another id listens at that port, if one does
  };
  const std::string refused =
      "handshake failed: {refusal} (at 127.0.0.2, one of 2 addresses tried)";
  const std::vector<Case> cases = {
      {"both.test", "127.0.0.1", {{"::1", Kind::Refusing}}, "", true},
      {"both.test", "::1", {{"127.0.0.1", Kind::Refusing}}, "", true},
      {"refusing.test", "127.0.0.1", {{"127.0.0.2", Kind::Refusing}}, "", true},
      {"hole.test", "127.0.0.1", {{"127.0.0.3", Kind::BlackHole}}, "", true},
      {"nothing.test",
       "127.0.0.1",
       {{"127.0.0.2", Kind::Refusing}, {"127.0.0.4", Kind::Refusing}},
       "connection to nothing.test:{port} failed: Connection refused (at 127.0.0.4, the last of 2 "
       "addresses tried)",
       true},
      {"mute.test", "127.0.0.1", {{"127.0.0.2", Kind::Mute}}, "", true},
      {"other.test", "127.0.0.1", {}, "", true, "127.0.0.2"},
      {"other.test", "127.0.0.9", {{"127.0.0.1", Kind::Refusing}}, refused, true, "127.0.0.2"},
      {"other.test", "127.0.0.9", {{"127.0.0.1", Kind::BlackHole}}, refused, true, "127.0.0.2"},
      {"localhost", "::1", {{"127.0.0.1", Kind::Refusing}}, ""},
      {"localhost", "::1", {{"127.0.0.1", Kind::BlackHole}}, ""},
      {"localhost", "::1", {{"127.0.0.1", Kind::Mute}}, ""},
      {"localhost", "::1", {}, "", false, "127.0.0.1"},
      {"LOCALHOST", "127.0.0.1", {}, ""},
      {"Db.LocalHost.", "127.0.0.1", {}, ""},
      {"localhost",
       "127.0.0.5",
       {{"127.0.0.1", Kind::Refusing}, {"::1", Kind::Refusing}},
       "connection to localhost:{port} failed: Connection refused (at ::1, the last of 2 addresses "
       "tried)"},
      {"localhost",
       "127.0.0.9",
       {{"::1", Kind::Refusing}},
       "handshake failed: {refusal} (at 127.0.0.1, one of 2 addresses tried)",
       false,
       "127.0.0.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!runs(c.looked_up, c.listening, c.others, c.other_at)) continue;
    SCOPED_TRACE(fmt::format("{}, node at {}", c.host, c.listening));
    const std::string peer = fmt::format("p{}", i);
    auto placed = place(peer, c.listening, c.others, c.other_at);
    ASSERT_TRUE(placed.node);
    const std::uint16_t port = placed.node->transport().port();
    auto dialled = n->connect(peer, c.host, port);
    if (c.expected.empty()) {
      ASSERT_TRUE(dialled) << dialled.error().message();
      auto reply = n->send_query(peer, query_request("q", 5000));
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply_text(*reply), peer + ":q");
    } else {
      ASSERT_FALSE(dialled);
      const std::string refusal =
          tls() ? fmt::format("certificate NodeId mismatch: cert='not-{0}', claimed='{0}'", peer)
                : fmt::format("expected node {0} at {1}:{2}, found not-{0}", peer, c.host, port);
      EXPECT_EQ(dialled.error().message(),
                fmt::format(fmt::runtime(c.expected), fmt::arg("port", port),
                            fmt::arg("refusal", refusal)));
    }
    for (const auto& held : placed.held) {
      EXPECT_TRUE(eventually([&] { return held->ended() == held->accepted(); }))
          << held->accepted() - held->ended() << " connections left open at a silent address";
    }
  }
  tell_left_out();
}

// The time from the start of one of a dial's attempts to the start of the next, the dial's own.
constexpr auto kStagger = 250ms;

// An address that drops what it is sent (a host that is down) holds up the dial's next address
// by the stagger only, while its own attempt goes on: the dial connects well before half of its
// deadline, whichever family the silent address is and however many are silent before the one
// that answers. The silent addresses' connects end with the dial, which leaves nothing behind
// but its connection.
TEST_P(NamedDials, ASilentAddressHoldsUpTheNextOnlyByTheStagger) {
  NameServer server(
      {{"hole.test", {{"127.0.0.3", "127.0.0.1"}}},
       {"holes.test",
        {{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.1"}}},
       {"both.test", {{"::1", "127.0.0.1"}}}});
  UsingServer using_server(server);
  auto n = dialler(10s);
  ASSERT_TRUE(n);
  struct Case {
    std::string host;
    std::string listening;            // the node's address
    std::vector<std::string> silent;  // the name's other addresses, black holes at its port
    bool looked_up = false;
  };
  const std::vector<Case> cases = {
      {"hole.test", "127.0.0.1", {"127.0.0.3"}, true},
      {"holes.test",
       "127.0.0.1",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       true},
      // The resolver orders the families as the host prefers: one of these has the silent one
      // first.
      {"both.test", "127.0.0.1", {"::1"}, true},
      {"both.test", "::1", {"127.0.0.1"}, true},
      {"localhost", "::1", {"127.0.0.1"}},
  };
  std::size_t dialled = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Others others;
    for (const auto& address : c.silent) others.emplace_back(address, Held::Kind::BlackHole);
    if (!runs(c.looked_up, c.listening, others)) continue;
    SCOPED_TRACE(fmt::format("{}, node at {}", c.host, c.listening));
    const std::string peer = fmt::format("p{}", i);
    auto placed = place(peer, c.listening, others);
    ASSERT_TRUE(placed.node);
    const auto began = Clock::now();
    auto made = n->connect(peer, c.host, placed.node->transport().port());
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - began);
    ASSERT_TRUE(made) << made.error().message();
    ++dialled;
    RecordProperty(fmt::format("case{}_ms", i), std::to_string(took.count()));
    // A stagger for each silent address, and room for a busy machine; an address given its share
    // of the deadline would cost half of it.
    EXPECT_LE(took, (c.silent.size() + 8) * kStagger) << took.count() << "ms";
    for (const auto& held : placed.held)
      EXPECT_TRUE(eventually([&] { return held->connects_waiting() == 0; }))
          << "a connect still waits at a silent address";
    EXPECT_TRUE(eventually([&] { return n->transport().stats().open_connections == dialled; }))
        << n->transport().stats().open_connections << " places held for " << dialled
        << " connections";
    EXPECT_EQ(n->transport().stats().unsent_bytes, 0u);
  }
  tell_left_out();
}

// Shutdown ends a dial while its attempts at several silent addresses run at once: every
// attempt's connect ends, and so does the dial's place among the node's connections.
TEST_P(NamedDials, ShutdownEndsEveryAttemptOfTheDial) {
  NameServer server({{"holes.test", {{"127.0.0.2", "127.0.0.3", "127.0.0.4"}}}});
  UsingServer using_server(server);
  if (!tls() && !has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  using Kind = Held::Kind;
  const Others holes = tls() ? Others{{"127.0.0.2", Kind::BlackHole},
                                      {"127.0.0.3", Kind::BlackHole},
                                      {"127.0.0.4", Kind::BlackHole}}
                             : Others{{"127.0.0.1", Kind::BlackHole}, {"::1", Kind::BlackHole}};
  auto n = dialler(30s);
  ASSERT_TRUE(n);
  auto placed = place("p", "127.0.0.9", holes);
  ASSERT_TRUE(placed.node);
  std::optional<std::string> told;
  std::jthread dialling =
      dial_aside(*n, tls() ? "holes.test" : "localhost", placed.node->transport().port(), told);
  const auto all_waiting = [&] {
    return std::all_of(placed.held.begin(), placed.held.end(),
                       [](const auto& held) { return held->connects_waiting() == 1; });
  };
  ASSERT_TRUE(eventually(all_waiting)) << "the attempts do not run at once";
  n->shutdown();
  dialling.join();
  EXPECT_EQ(told, "transport is shutting down");
  for (const auto& held : placed.held)
    EXPECT_TRUE(eventually([&] { return held->connects_waiting() == 0; }))
        << "a connect still waits at a silent address";
  EXPECT_TRUE(eventually([&] { return n->transport().stats().open_connections == 0; }))
      << "the dial still holds its place";
}

// Dials from `n`, one at each host and port of `targets` (to nodes "s0", "s1", ...), or `count`
// at one, each on a thread of its own; n's shutdown ends them before their threads are joined,
// however the test ends.
class DialsAside {
 public:
  using Targets = std::vector<std::pair<std::string, std::uint16_t>>;

  DialsAside(ClusterOrchestrator& n, const Targets& targets) : n_(n) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      threads_.emplace_back([this, &n, i, target = targets[i]] {
        ++begun_;
        (void)n.connect(fmt::format("s{}", i), target.first, target.second);
      });
    }
  }
  DialsAside(ClusterOrchestrator& n, int count, const std::string& host, std::uint16_t port)
      : DialsAside(n, Targets(count, {host, port})) {}
  ~DialsAside() {
    n_.shutdown();
    threads_.clear();  // joins
  }
  DialsAside(const DialsAside&) = delete;
  DialsAside& operator=(const DialsAside&) = delete;

  // Waits until every dial's thread has asked for its dial.
  void until_begun() const {
    ASSERT_TRUE(eventually([&] { return begun_.load() == static_cast<int>(threads_.size()); }));
  }
  // Waits until every dial has begun, and the places the node's dials hold have not grown for
  // two attempt delays: the dials hold every place they are given.
  void until_settled() const {
    until_begun();
    std::size_t most = 0;
    int unchanged = 0;
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
      const std::size_t now = n_.transport().stats().open_connections;
      if (now > most) {
        most = now;
        unchanged = 0;
      } else if (most > 0 && ++unchanged == 2) {
        return;
      }
      std::this_thread::sleep_for(kStagger);
    }
    ADD_FAILURE() << "the dials never settled: at most " << most << " places held";
  }

 private:
  ClusterOrchestrator& n_;
  std::atomic<int> begun_{0};
  std::vector<std::jthread> threads_;
};

// A dead name: every one of its addresses drops what it is sent. In Strict mode it is a name of
// the test's name server with the 28 addresses below (as many as its answer holds: it answers
// over UDP only, in 512 bytes); in Development mode, localhost.
std::vector<std::string> dead_addresses() {
  std::vector<std::string> addresses;
  for (int i = 2; i < 30; ++i) addresses.push_back(fmt::format("127.0.0.{}", i));
  return addresses;
}

// Targets of `count` dials at "localhost", each at a port of its own where both its addresses are
// held as `kind`; the held sockets go to `held`. Fewer when no port free at both could be had.
DialsAside::Targets localhost_targets(int count, Held::Kind kind,
                                      std::vector<std::unique_ptr<Held>>& held) {
  DialsAside::Targets targets;
  for (int i = 0; i < count; ++i) {
    auto pair = held_at_localhost(kind, kind);
    if (pair.size() != 2) break;
    targets.emplace_back("localhost", pair[0]->port());
    for (auto& one : pair) held.push_back(std::move(one));
  }
  return targets;
}

// How long a dial waits for its place at most, when other dials hold them all (a turn, two
// attempt delays), and then holds up the next address of its name by a dead one (a third).
constexpr auto kTurnAndStagger = 3 * kStagger;

// A name whose first address is dead and whose second is the peer's is reached within about a
// second, whether that first address drops what it is sent (silent) or takes the connect and
// never answers (mute), whatever the node's max_connections and whatever dials at dead names
// hold: an attempt that finds no place to race beside the first takes the first's place after
// the attempt delay, and a dial that finds every place for dials taken has one within a turn,
// whether those dials wait at silent addresses, at mute ones, or for a name server that never
// answers, and whether or not the node has a place free beside theirs (three places, two of them
// its connections', leave the dials one, the node's last, which one dial at a dead name holds as
// well as twenty). The attempt given up at the mute address leaves neither its connection nor its
// place.
TEST_P(NamedDials, ANameWhoseFirstAddressIsDeadIsReachedWhateverPlacesOtherDialsHold) {
  if (!tls() && !has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  NameServer server({{"silent-first.test", {{"127.0.0.42", "127.0.0.1"}}},
                     {"mute-first.test", {{"127.0.0.43", "127.0.0.1"}}},
                     {"dead.test", {dead_addresses()}},
                     {"silent.test", {{"127.0.0.1"}, 0ms, true}}});
  UsingServer using_server(server);
  using Kind = Held::Kind;
  // A peer at its name's second address, the first held as `first` at the peer's port.
  const auto peer = [&](const std::string& id, const std::string& first_at, Kind first) {
    return tls() ? place(id, "127.0.0.1", {{first_at, first}})
                 : place(id, "::1", {{"127.0.0.1", first}});
  };
  auto p = peer("p", "127.0.0.42", Kind::BlackHole);
  auto q = peer("q", "127.0.0.43", Kind::Mute);
  // Where dials at a dead name wait: every address of the name held as `kind`.
  const auto dead_at = [&](const std::string& id, const std::string& address, Kind kind) {
    Others others;
    if (tls()) {
      for (const auto& at : dead_addresses()) others.emplace_back(at, kind);
    } else {
      others = {{"127.0.0.1", kind}, {"::1", kind}};
    }
    return place(id, address, others);
  };
  auto holes = dead_at("z", "127.0.0.50", Kind::BlackHole);
  auto mutes = dead_at("y", "127.0.0.51", Kind::Backlogged);
  // Peers the node has connections to before it dials.
  auto a = node("a");
  auto b = node("b");
  ASSERT_TRUE(p.node && q.node && holes.node && mutes.node && a && b);
  // What the dials under way while the name is dialled wait for, if there are any.
  enum class Dead { None, Silent, Mute, NameServer };
  struct Case {
    Kind first;  // the name's first address
    std::size_t max_connections;
    Dead dead;
    int dead_dials = 20;
    int up = 0;  // connections up before the dials begin
  };
  std::vector<Case> cases;
  for (const Kind first : {Kind::BlackHole, Kind::Mute}) {
    for (const Dead dead : {Dead::None, Dead::Silent, Dead::Mute, Dead::NameServer}) {
      for (const std::size_t max_connections : {3, 24, 200})
        cases.push_back({first, max_connections, dead});
      cases.push_back({first, 3, dead, 20, 2});
    }
    cases.push_back({first, 3, Dead::Silent, 1, 2});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Development mode looks nothing up.
    if (c.dead == Dead::NameServer && !tls()) continue;
    const bool mute_first = c.first == Kind::Mute;
    static constexpr const char* kWaitingAt[] = {"nothing", "silent addresses", "mute addresses",
                                                 "a name nobody answers for"};
    SCOPED_TRACE(fmt::format("first address {}, max_connections {} with {} up, {} dials at {}",
                             mute_first ? "mute" : "silent", c.max_connections, c.up, c.dead_dials,
                             kWaitingAt[static_cast<int>(c.dead)]));
    TcpTransportConfig config;
    config.max_connections = c.max_connections;
    auto n = node(fmt::format("n{}", i), config);
    ASSERT_TRUE(n);
    for (int k = 0; k < c.up; ++k) {
      const auto& to = k == 0 ? a : b;
      auto linked = n->connect(to->node_id(), "127.0.0.1", to->transport().port());
      ASSERT_TRUE(linked) << linked.error().message();
    }
    const Placed& dead = c.dead == Dead::Mute ? mutes : holes;
    const std::string dead_name = c.dead == Dead::NameServer ? "silent.test"
                                  : tls()                    ? "dead.test"
                                                             : "localhost";
    DialsAside dials(*n, c.dead == Dead::None ? 0 : c.dead_dials, dead_name,
                     dead.node->transport().port());
    if (c.dead != Dead::None) dials.until_settled();
    const Placed& to = mute_first ? q : p;
    const std::string id = mute_first ? "q" : "p";
    const std::string name = !tls()       ? "localhost"
                             : mute_first ? "mute-first.test"
                                          : "silent-first.test";
    const auto began = Clock::now();
    auto made = n->connect(id, name, to.node->transport().port());
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - began);
    RecordProperty(fmt::format("case{}_ms", i), std::to_string(took.count()));
    ASSERT_TRUE(made) << made.error().message() << " after " << took.count() << "ms";
    // The dead address was tried first, and held up the next by the attempt delay.
    EXPECT_GE(took, kStagger);
    EXPECT_LE(took, test::within(kTurnAndStagger)) << took.count() << "ms";
    auto reply = n->send_query(id, query_request("q", 5'000));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply_text(*reply), id + ":q");
    if (mute_first) {
      EXPECT_TRUE(eventually([&] { return to.held[0]->ended() == to.held[0]->accepted(); }))
          << "a connection left open at the mute address";
    }
    if (c.dead == Dead::None) {
      const auto made_up = static_cast<std::size_t>(c.up) + 1;
      EXPECT_TRUE(eventually([&] { return n->transport().stats().open_connections == made_up; }))
          << n->transport().stats().open_connections << " places held for " << made_up
          << " connections";
    }
  }
}

// A peer slower to finish its handshake than the attempt delay, at a name's first address, is
// still reached when its dial has no place to race in: passed over for the next address, it is
// tried again after that one, with twice the delay, and again with twice that, until its
// handshake fits, whether the next address refuses, drops what it is sent or is mute.
TEST_P(NamedDials, APeerSlowToSpeakIsTriedAgainWithALongerDelay) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  // Longer than two attempt delays and shorter than four: it needs the third of its attempts
  // when the next address takes turns with it.
  constexpr auto kSlowness = 3 * kStagger;
  auto p = node("p");
  ASSERT_TRUE(p);
  for (const Held::Kind second : {Held::Kind::Refusing, Held::Kind::BlackHole, Held::Kind::Mute}) {
    SCOPED_TRACE(second == Held::Kind::Refusing    ? "then a refusing address"
                 : second == Held::Kind::BlackHole ? "then a silent address"
                                                   : "then a mute address");
    // "localhost": 127.0.0.1 relays to p after kSlowness, then ::1 is held as `second`.
    std::unique_ptr<SlowPeer> slow;
    std::unique_ptr<Held> next;
    for (int attempt = 0; attempt < 20 && !(next && next->holds()); ++attempt) {
      slow = std::make_unique<SlowPeer>(p->transport().port(), kSlowness);
      ASSERT_TRUE(slow->holds());
      next = std::make_unique<Held>("::1", slow->port(), second);
      ASSERT_TRUE(next->holds() || next->port_taken());
    }
    ASSERT_TRUE(next && next->holds());
    // Three places: the dials' share is one, and a dial races in no more.
    TcpTransportConfig config;
    config.max_connections = 3;
    auto n = node(fmt::format("n{}", static_cast<int>(second)), config);
    ASSERT_TRUE(n);
    const auto began = Clock::now();
    auto made = n->connect("p", "localhost", next->port());
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - began);
    RecordProperty(fmt::format("second{}_ms", static_cast<int>(second)),
                   std::to_string(took.count()));
    ASSERT_TRUE(made) << made.error().message() << " after " << took.count() << "ms";
    EXPECT_GE(slow->accepted(), 2) << "the slow peer was never passed over";
    auto reply = n->send_query("p", query_request("q", 5'000));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply_text(*reply), "p:q");
    n->shutdown();
  }
}

// Where the node's places are short, a dial keeps the place it holds while its attempt is in its
// handshake against a dial for one more connection to a peer reached, which waits for it. With
// max_connections 3 the dials' share is one place, and with two connections up it is the node's
// last: a dial holds it while its peer takes six attempt delays to speak (well within
// handshake_timeout), and a dial begun later, to a peer already connected, asks for it. The first
// dial's attempt is never given up and its connection takes the last place, so the later dial fails
// for the cap; when the first dial fails instead (another node answers there), the later one has
// the place and connects. With a place free beside the dials' (one connection up) the dials take
// turns, and both connect.
TEST_P(NamedDials, WherePlacesAreShortADialInItsHandshakeKeepsItsPlace) {
  constexpr auto kSlowness = 6 * kStagger;
  struct Case {
    int up;            // connections up before the dials begin
    bool peer_behind;  // the first dial's peer is behind the slow relay, else another node
    bool first_connects;
    bool later_connects;
    const char* why;
  };
  const std::vector<Case> cases = {
      {2, true, true, false, "the first keeps its place, and its connection takes the last"},
      {2, false, false, true, "the first fails, and the later has its place"},
      {1, true, true, true, "a place free beside the dials': they take turns"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    TcpTransportConfig config;
    config.max_connections = 3;
    auto n = node(fmt::format("n{}", i), config);
    auto a = node("a");
    auto b = node("b");
    auto p = node(c.peer_behind ? "p" : "not-p");
    ASSERT_TRUE(n && a && b && p);
    ASSERT_TRUE(n->connect("a", "127.0.0.1", a->transport().port()));
    if (c.up == 2) {
      ASSERT_TRUE(n->connect("b", "127.0.0.1", b->transport().port()));
    }
    SlowPeer slow(p->transport().port(), kSlowness);
    ASSERT_TRUE(slow.holds());
    std::optional<platform::Result<void, tcp::TcpError>> first;
    std::optional<platform::Result<void, tcp::TcpError>> later;
    std::chrono::milliseconds first_took{};
    {
      std::jthread dialling_first([&] {
        const auto began = Clock::now();
        first = n->connect("p", "127.0.0.1", slow.port());
        first_took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - began);
      });
      // The later dial begins once the first one's attempt has taken the connect.
      ASSERT_TRUE(eventually([&] { return slow.accepted() == 1; }));
      std::jthread dialling_later(
          [&] { later = n->connect("a", "127.0.0.1", a->transport().port()); });
    }
    ASSERT_TRUE(first && later);
    RecordProperty(fmt::format("case{}_first_ms", i), std::to_string(first_took.count()));
    if (c.up == 2) {
      EXPECT_EQ(slow.accepted(), 1) << "the first dial's attempt was given up";
    }
    if (c.first_connects) {
      ASSERT_TRUE(*first) << first->error().message() << " after " << first_took.count() << "ms";
      auto reply = n->send_query("p", query_request("q", 5'000));
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply_text(*reply), "p:q");
    } else {
      ASSERT_FALSE(*first);
      EXPECT_EQ(first->error().message(),
                tls()
                    ? "handshake failed: certificate NodeId mismatch: cert='not-p', claimed='p'"
                    : fmt::format("handshake failed: expected node p at 127.0.0.1:{}, found not-p",
                                  slow.port()));
    }
    if (c.later_connects) {
      ASSERT_TRUE(*later) << later->error().message();
    } else {
      ASSERT_FALSE(*later);
      EXPECT_EQ(later->error().message(), "pool exhausted for a: 3/3 active connections");
    }
    n->shutdown();
  }
}

// A dial that gave its place up to a dial that had had no turn waits for its next turn within
// its deadline even when the connections of others take every place meanwhile: with
// max_connections 3, a dial whose peer is slow to speak gives way to the dials begun later to
// peers the node does not reach, whose connections fill the node's places; as one of those
// closes, its place goes to the dial that gave way, which connects. With two connections up the
// dials' one place is the node's last, and the later dial still goes once the first one's turn is
// over: a peer slow to speak cannot be told from a mute address, which must not keep a live peer
// out. The peer is slow enough that the later dials connect first however long a busy machine
// keeps their threads waiting, and quick enough that its attempts end within the dial's handshake
// time-out.
TEST_P(NamedDials, ADialThatGaveWayWaitsForItsTurnWhateverConnectionsTakeThePlaces) {
  constexpr auto kSlowness = 3 * test::kLiveRoom;
  for (const int up : {1, 2}) {
    SCOPED_TRACE(up == 2 ? "the dials' place is the node's last" : "a place free beside it");
    TcpTransportConfig config;
    config.max_connections = 3;
    auto n = node(fmt::format("n{}", up), config);
    auto a = node("a");
    auto b = node("b");
    auto c = node("c");
    auto p = node("p");
    ASSERT_TRUE(n && a && b && c && p);
    ASSERT_TRUE(n->connect("a", "127.0.0.1", a->transport().port()));
    if (up == 2) {
      ASSERT_TRUE(n->connect("b", "127.0.0.1", b->transport().port()));
    }
    SlowPeer slow(p->transport().port(), kSlowness);
    ASSERT_TRUE(slow.holds());
    std::optional<platform::Result<void, tcp::TcpError>> first;
    std::jthread dialling_first([&] { first = n->connect("p", "127.0.0.1", slow.port()); });
    ASSERT_TRUE(eventually([&] { return slow.accepted() == 1; }));
    {
      std::optional<platform::Result<void, tcp::TcpError>> to_b;
      std::optional<platform::Result<void, tcp::TcpError>> to_c;
      {
        std::jthread dialling_b;
        if (up == 1) {
          dialling_b =
              std::jthread([&] { to_b = n->connect("b", "127.0.0.1", b->transport().port()); });
        }
        std::jthread dialling_c(
            [&] { to_c = n->connect("c", "127.0.0.1", c->transport().port()); });
      }
      if (up == 1) {
        ASSERT_TRUE(to_b && *to_b) << (to_b ? to_b->error().message() : "");
      }
      ASSERT_TRUE(to_c && *to_c) << (to_c ? to_c->error().message() : "");
    }
    EXPECT_EQ(n->transport().stats().open_connections, 3u);
    c->shutdown();
    dialling_first.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first) << first->error().message();
    // It gave way at least once; again, when a later dial began only as it had its next turn.
    EXPECT_GE(slow.accepted(), 2) << "the dial never gave way";
    auto reply = n->send_query("p", query_request("q", 5'000));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply_text(*reply), "p:q");
    for (auto& started : nodes_) started->shutdown();
    nodes_.clear();
  }
}

// Dials in progress hold at most half of the node's max_connections, handed out in turns, so
// that dials at dead addresses keep no live peer out, whether those addresses drop what they are
// sent (silent) or take the connect and never answer (mute): with 20 dials under way, at names
// of 28 silent addresses (the loopback's two in Development mode) or each at "localhost" with
// both its addresses mute at a port of its own, the node holds no more sockets than its places,
// a live peer's dial in is accepted, and a dial of a live peer connects within about a second.
// Each dial at mute addresses has its turn and tries both of them within its deadline (a turn or
// so, but a network thread held up by the machine holds up every turn), and every connection made
// to a mute address ends.
TEST_P(NamedDials, DialsAtDeadAddressesLeaveRoomForLivePeers) {
  NameServer server(NameServer::Names{{"dead.test", {dead_addresses()}}});
  UsingServer using_server(server);
  using Kind = Held::Kind;
  constexpr std::size_t kPlaces = 24;
  constexpr int kDials = 20;
  auto m = node("m");
  auto l = node("l");
  ASSERT_TRUE(m && l);
  for (const Kind dead : {Kind::BlackHole, Kind::Backlogged}) {
    const bool mute = dead == Kind::Backlogged;
    if ((mute || !tls()) && !has_ipv6_loopback()) {
      left_out_ = true;
      continue;
    }
    SCOPED_TRACE(mute ? "dials at mute addresses" : "dials at silent addresses");
    const std::string id = mute ? "n-mute" : "n-silent";
    TcpTransportConfig config;
    config.handshake_timeout = 30s;
    config.max_connections = kPlaces;
    auto n = node(id, config);
    ASSERT_TRUE(n);
    std::vector<std::unique_ptr<Held>> held;
    DialsAside::Targets targets;
    if (mute) {
      targets = localhost_targets(kDials, dead, held);
      ASSERT_EQ(targets.size(), std::size_t{kDials}) << "no port free at both loopback addresses";
    } else {
      Others holes;
      if (tls()) {
        for (const auto& address : dead_addresses()) holes.emplace_back(address, dead);
      } else {
        holes = {{"127.0.0.1", dead}, {"::1", dead}};
      }
      auto placed = place(id + "-z", "127.0.0.50", holes);
      ASSERT_TRUE(placed.node);
      targets.assign(kDials, {tls() ? "dead.test" : "localhost", placed.node->transport().port()});
      held = std::move(placed.held);
    }
    // The descriptors the process has opened since the dials began.
    const std::size_t before = entries_of("/proc/self/fd");
    const auto sockets = [&] { return static_cast<int>(entries_of("/proc/self/fd") - before); };
    {
      DialsAside dials(*n, targets);
      if (mute) {
        const auto tried = [&] {
          return std::count_if(held.begin(), held.end(),
                               [](const auto& one) { return one->accepted() > 0; });
        };
        const auto began = Clock::now();
        const bool all =
            eventually([&] { return tried() == std::ssize(held); }, config.handshake_timeout);
        const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - began);
        RecordProperty("mute_all_tried_ms", std::to_string(took.count()));
        int placeless = 0;
        for (std::size_t i = 0; i < held.size(); i += 2)
          placeless += held[i]->accepted() == 0 && held[i + 1]->accepted() == 0;
        EXPECT_TRUE(all) << std::ssize(held) - tried() << " of " << held.size()
                         << " mute addresses never tried, " << placeless << " of " << kDials
                         << " dials never given a place";
      }
      dials.until_settled();
      // The dials take turns at their addresses for a while: they hold half of the places, and
      // the node no more sockets than its places.
      std::size_t most_places = 0;
      int most_sockets = 0;
      for (const auto until = Clock::now() + 4 * kStagger; Clock::now() < until;) {
        most_places = std::max(most_places, n->transport().stats().open_connections);
        most_sockets = std::max(most_sockets, sockets());
        std::this_thread::sleep_for(20ms);
      }
      const std::string kind = mute ? "mute" : "silent";
      RecordProperty(kind + "_most_places", std::to_string(most_places));
      RecordProperty(kind + "_most_sockets", std::to_string(most_sockets));
      EXPECT_EQ(most_places, kPlaces / 2);
      EXPECT_LE(most_sockets, static_cast<int>(kPlaces));

      auto in = m->connect(id, "127.0.0.1", n->transport().port());
      ASSERT_TRUE(in) << in.error().message();
      auto asked = m->send_query(id, query_request("from m", 5'000));
      ASSERT_TRUE(asked) << asked.error().message();
      EXPECT_EQ(reply_text(*asked), id + ":from m");
      const auto began = Clock::now();
      auto out = n->connect("l", "127.0.0.1", l->transport().port());
      const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - began);
      RecordProperty(kind + "_dial_out_ms", std::to_string(took.count()));
      ASSERT_TRUE(out) << out.error().message() << " after " << took.count() << "ms";
      EXPECT_LE(took, test::within(kTurnAndStagger)) << took.count() << "ms";
      auto answered = n->send_query("l", query_request("from n", 5'000));
      ASSERT_TRUE(answered) << answered.error().message();
      EXPECT_EQ(reply_text(*answered), "l:from n");
    }  // n shuts down: its dials end
    if (mute) {
      for (const auto& one : held)
        EXPECT_TRUE(eventually([&] { return one->ended() == one->accepted(); }))
            << one->accepted() - one->ended() << " connections left open at a mute address";
    }
  }
  tell_left_out();
}

// A live dial begun together with dials at dead addresses, silent or mute, connects within its
// deadline wherever it stands among them: where the dials' one place is the node's last (three
// places, two connections up) the dials that began together have it in turn, a turn each, and
// with four places the newest goes first. A dial to a new peer is never failed for the cap while a
// dial at a dead address holds the place left (four places, three connections up): it has the
// place once that dial's turn is over. (The places simulation runs the same shapes to the
// millisecond; here the order in which the dials' threads reach the node is the machine's.)
TEST_P(NamedDials, ALiveDialBegunWithDialsAtDeadAddressesConnects) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  NameServer server(NameServer::Names{{"dead.test", {dead_addresses()}}});
  UsingServer using_server(server);
  using Kind = Held::Kind;
  struct Case {
    const char* why;
    std::size_t max_connections;
    int up;
    int dead_dials;
    Kind dead;
  };
  const std::vector<Case> cases = {
      {"the last place, beside 20 silent", 3, 2, 20, Kind::BlackHole},
      {"the last place, beside 20 mute", 3, 2, 20, Kind::Backlogged},
      {"four places, beside 20 silent", 4, 2, 20, Kind::BlackHole},
      {"four places, beside 20 mute", 4, 2, 20, Kind::Backlogged},
      {"four places, a mute dial holds the place left", 4, 3, 1, Kind::Backlogged},
  };
  auto l = node("l");
  std::vector<std::shared_ptr<ClusterOrchestrator>> ups;
  for (const char* id : {"a", "b", "c"}) ups.push_back(node(id));
  ASSERT_TRUE(l && ups[0] && ups[1] && ups[2]);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    TcpTransportConfig config;
    config.max_connections = c.max_connections;
    auto n = node(fmt::format("n{}", i), config);
    ASSERT_TRUE(n);
    for (int k = 0; k < c.up; ++k) {
      auto linked = n->connect(ups[k]->node_id(), "127.0.0.1", ups[k]->transport().port());
      ASSERT_TRUE(linked) << linked.error().message();
    }
    // Dials at mute addresses each have "localhost" at a port of its own; those at silent ones a
    // dead name (in Development mode, "localhost" at a port held so at both its addresses).
    std::vector<std::unique_ptr<Held>> held;
    DialsAside::Targets targets;
    if (c.dead == Kind::Backlogged) {
      targets = localhost_targets(c.dead_dials, c.dead, held);
    } else {
      Others holes;
      if (tls()) {
        for (const auto& address : dead_addresses()) holes.emplace_back(address, c.dead);
      } else {
        holes = {{"127.0.0.1", c.dead}, {"::1", c.dead}};
      }
      auto placed = place(fmt::format("z{}", i), "127.0.0.50", holes);
      ASSERT_TRUE(placed.node);
      targets.assign(c.dead_dials,
                     {tls() ? "dead.test" : "localhost", placed.node->transport().port()});
      held = std::move(placed.held);
    }
    ASSERT_EQ(targets.size(), static_cast<std::size_t>(c.dead_dials))
        << "no port free at both loopback addresses";
    DialsAside dials(*n, targets);
    if (c.dead_dials == 1) {
      ASSERT_TRUE(
          eventually([&] { return n->transport().stats().open_connections == c.max_connections; }));
    } else {
      dials.until_begun();
    }
    const auto began = Clock::now();
    auto made = n->connect("l", "127.0.0.1", l->transport().port());
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - began);
    RecordProperty(fmt::format("case{}_ms", i), std::to_string(took.count()));
    ASSERT_TRUE(made) << made.error().message() << " after " << took.count() << "ms";
    if (c.dead_dials == 1) {
      EXPECT_LE(took, test::within(kTurnAndStagger)) << took.count() << "ms";
    }
    auto answered = n->send_query("l", query_request("from n", 5'000));
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(reply_text(*answered), "l:from n");
  }
}

// A dial whose peer takes four attempt delays to speak, begun as 20 dials at mute addresses have
// had their first turns in the dials' 12 places, connects once its peer speaks: its attempt in
// its handshake keeps its place against the dials that have had their turns, and the dials at
// mute addresses give way to one another. Before, it was given up at the end of each of its turns
// to one of those, and never reached its peer within its deadline.
TEST_P(NamedDials, APeerSlowToSpeakIsReachedBesideDialsAtMuteAddresses) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  constexpr int kDials = 20;
  auto p = node("p");
  TcpTransportConfig config;
  config.handshake_timeout = 30s;
  config.max_connections = 24;
  auto n = node("n", config);
  ASSERT_TRUE(p && n);
  std::vector<std::unique_ptr<Held>> held;
  const auto targets = localhost_targets(kDials, Held::Kind::Backlogged, held);
  ASSERT_EQ(targets.size(), std::size_t{kDials}) << "no port free at both loopback addresses";
  SlowPeer slow(p->transport().port(), 4 * kStagger);
  ASSERT_TRUE(slow.holds());
  DialsAside dials(*n, targets);
  dials.until_settled();
  const auto began = Clock::now();
  auto made = n->connect("p", "127.0.0.1", slow.port());
  const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - began);
  RecordProperty("slow_ms", std::to_string(took.count()));
  ASSERT_TRUE(made) << made.error().message() << " after " << took.count() << "ms, "
                    << slow.accepted() << " attempts";
  EXPECT_EQ(slow.accepted(), 1) << "its attempt was given up";
  auto reply = n->send_query("p", query_request("q", 5'000));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply_text(*reply), "p:q");
}

INSTANTIATE_TEST_SUITE_P(Modes, NamedDials,
                         ::testing::Values(SecurityMode::Strict, SecurityMode::Development),
                         [](const auto& info) {
                           return std::string(info.param == SecurityMode::Strict ? "Tls"
                                                                                 : "Plaintext");
                         });

}  // namespace
}  // namespace quorvel::tensor_chain

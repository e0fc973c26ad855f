// A remote query between two cluster nodes over loopback, beside a bare Asio TCP echo of the
// same frame, 10,000 queries from 8 concurrent callers (each reply checked against its
// caller's query), and what callers cost their node while they wait for a peer's long
// statements.

#include <benchmark/benchmark.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame_echo.hpp"
#include "platform/async/async_runtime.hpp"
#include "platform/testing.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/framing.hpp"

namespace {

namespace tc = quorvel::tensor_chain;
using asio::ip::tcp;

constexpr const char* kQuery = "SELECT COUNT(*) FROM users WHERE age > 30";

std::shared_ptr<quorvel::platform::AsyncRuntime> runtime(std::size_t workers) {
  return std::shared_ptr<quorvel::platform::AsyncRuntime>(
      quorvel::platform::AsyncRuntime::create(workers).value().release());
}

// Two nodes, each on a runtime of its own as two processes would be.
struct Pair {
  std::shared_ptr<tc::ClusterOrchestrator> a;
  std::shared_ptr<tc::ClusterOrchestrator> b;

  explicit Pair(std::size_t workers) {
    tc::OrchestratorConfig config;
    config.transport.node_id = "a";
    config.transport.security_mode = tc::tcp::SecurityMode::Development;
    a = tc::ClusterOrchestrator::start(config, nullptr, runtime(workers)).value();
    config.transport.node_id = "b";
    b = tc::ClusterOrchestrator::start(config, nullptr, runtime(workers)).value();
    b->set_query_executor(
        [](const tc::QueryRequest& request) -> quorvel::platform::Result<tc::Bytes, std::string> {
          return tc::Bytes(request.query.begin(), request.query.end());
        });
    (void)a->connect("b", "127.0.0.1", b->transport().port());
  }
  ~Pair() {
    a->shutdown();
    b->shutdown();
  }
};

tc::QueryRequest request(std::uint64_t id, std::string query) {
  return {id, std::move(query), 1, std::nullopt, 5000};
}

void BM_QueryRoundTrip(benchmark::State& state) {
  Pair pair(static_cast<std::size_t>(state.range(0)));
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto reply = pair.a->send_query("b", request(++id, kQuery));
    if (!reply || !reply->success) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_QueryRoundTrip)->ArgName("workers")->Arg(1)->Arg(4)->UseRealTime();

// The same request frame written to a plain Asio echo server and read back.
void BM_BareEchoRoundTrip(benchmark::State& state) {
  const auto frame = tc::tcp::LengthDelimitedCodec(1 << 20).encode(request(1, kQuery)).value();
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server([&] {
    tcp::socket socket(server_io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    quorvel::bench::echo_frames(socket);
  });
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  client.set_option(tcp::no_delay(true));
  std::vector<std::uint8_t> back(frame.size());
  for (auto _ : state) {
    asio::write(client, asio::buffer(frame));
    asio::read(client, asio::buffer(back));
  }
  client.close();
  server.join();
}
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime();

void BM_ConcurrentQueries(benchmark::State& state) {
  Pair pair(4);
  constexpr int kCallers = 8;
  constexpr int kQueries = 10'000;
  std::atomic<std::uint64_t> next_id{0};
  for (auto _ : state) {
    std::atomic<int> right{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = c; i < kQueries; i += kCallers) {
          const std::string query = "q" + std::to_string(i);
          auto reply = pair.a->send_query("b", request(++next_id, query));
          if (reply && reply->success &&
              std::string(reply->result.begin(), reply->result.end()) == query)
            ++right;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    if (right != kQueries) state.SkipWithError("a reply went to the wrong caller or was lost");
    state.counters["answered_right"] = right.load();
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_ConcurrentQueries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peer of BM_WaitingCallers, in a process of its own: a node whose statements sleep for as
// many milliseconds as they say, with a thread for each. Tells its port on `report` and leaves
// once `quit` is closed.
[[noreturn]] void run_sleeping_peer(int report, int quit, std::size_t workers) {
  tc::OrchestratorConfig config;
  config.transport.node_id = "b";
  config.transport.security_mode = tc::tcp::SecurityMode::Development;
  config.transport.max_requests_in_flight = workers;
  auto node = tc::ClusterOrchestrator::start(config, nullptr, runtime(workers));
  int status = 1;
  if (node) {
    (*node)->set_query_executor(
        [](const tc::QueryRequest& request) -> quorvel::platform::Result<tc::Bytes, std::string> {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(request.query)));
          return tc::Bytes{1};
        });
    const std::uint16_t port = (*node)->transport().port();
    if (::write(report, &port, sizeof port) == sizeof port) {
      char byte = 0;
      while (::read(quit, &byte, 1) > 0) {
      }
      status = 0;
    }
    (*node)->shutdown();
  }
  node = {};
  ::_exit(status);
}

// A number of callers of node a wait for statements of 5 s on its peer b, and nothing else
// arrives meanwhile: what that costs a's process over the wait. The goal is that waiting costs
// nothing: for 64 callers at most 1 % of one CPU (50 ms), and few wake-ups.
void BM_WaitingCallers(benchmark::State& state) {
  const auto callers = static_cast<std::size_t>(state.range(0));
  constexpr int kStatementMs = 5000;
  for (auto _ : state) {
    int report[2];
    int quit[2];
    if (::pipe(report) != 0 || ::pipe(quit) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t peer = ::fork();
    if (peer == 0) {
      ::close(report[0]);
      ::close(quit[1]);
      run_sleeping_peer(report[1], quit[0], callers);
    }
    ::close(report[1]);
    ::close(quit[0]);
    std::uint16_t port = 0;
    const bool told = ::read(report[0], &port, sizeof port) == sizeof port;
    ::close(report[0]);
    quorvel::platform::test::ProcessUsage before;
    quorvel::platform::test::ProcessUsage after;
    std::atomic<int> answered{0};
    if (told) {
      tc::OrchestratorConfig config;
      config.transport.node_id = "a";
      config.transport.security_mode = tc::tcp::SecurityMode::Development;
      config.transport.max_requests_in_flight = callers;
      auto a = tc::ClusterOrchestrator::start(config, nullptr, runtime(1)).value();
      if (a->connect("b", "127.0.0.1", port)) {
        before = quorvel::platform::test::ProcessUsage::now();
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < callers; ++i) {
          threads.emplace_back([&, i] {
            auto reply = a->send_query(
                "b", {i + 1, std::to_string(kStatementMs), 1, std::nullopt, 4 * kStatementMs});
            if (reply && reply->success) ++answered;
          });
        }
        for (auto& thread : threads) thread.join();
        after = quorvel::platform::test::ProcessUsage::now();
      }
      a->shutdown();
    }
    ::close(quit[1]);
    int status = 0;
    ::waitpid(peer, &status, 0);
    if (answered.load() != static_cast<int>(callers)) {
      state.SkipWithError("a statement was not answered");
      return;
    }
    const double seconds = kStatementMs / 1e3;
    state.counters["cpu_ms"] = after.cpu_ms - before.cpu_ms;
    state.counters["voluntary_switches"] = static_cast<double>(after.switches - before.switches);
    state.counters["wakeups_per_s"] = (after.switches - before.switches) / seconds;
  }
}
BENCHMARK(BM_WaitingCallers)
    ->ArgName("callers")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

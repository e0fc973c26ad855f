// A remote query between two cluster nodes over loopback, beside a bare Asio TCP echo of the
// same frame, and 10,000 queries from 8 concurrent callers (each reply checked against its
// caller's query).

#include <benchmark/benchmark.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <thread>

#include "frame_echo.hpp"
#include "platform/async/async_runtime.hpp"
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

}  // namespace

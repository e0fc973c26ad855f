// A remote `SHOW TABLES` round trip between two cluster nodes, each on a runtime with one
// worker, side by side with a bare echo of the same request frame:
// - Strict mode (mutual TLS 1.3) against a bare Asio TLS echo (TLS 1.3, the same P-256 keys);
// - Development mode (plaintext) against a bare Asio TCP echo;
// all on 127.0.0.1. BM_SideBySide runs the four in interleaved rounds within one benchmark and
// reports the ratios (node round trip / echo round trip), so both sides of a ratio see the
// same machine load, and what the statement alone costs (statement_us: executing SHOW TABLES
// locally, encoding and decoding its result) and what the messages' codec costs (codec_us:
// encoding and decoding the request and the response), which the echoes do not pay. It runs
// twice: with every thread of the comparison on one CPU (cpus:1, the last CPU the program may
// use), where each hand-off between threads is a context switch, and spread over six CPUs
// (cpus:6, the first six), where a hand-off to a CPU that has gone idle costs a wake-up of that
// CPU. bench/cluster_ratios.sh runs it nine times and prints each run's ratios. The handshake
// benchmarks report the cost of one new connection: TCP connect, TLS handshake (Strict) and the
// node-id exchange.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cluster_nodes.hpp"
#include "frame_echo.hpp"
#include "platform/async/async_runtime.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/result_binary.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/framing.hpp"

namespace {

namespace tc = quorvel::tensor_chain;
using asio::ip::tcp;
using quorvel::bench::cluster_node_config;
using quorvel::bench::cluster_runtime;
using quorvel::bench::echo_frames;
using tc::tcp::SecurityMode;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = "SHOW TABLES";

tc::QueryRequest request(std::uint64_t id) { return {id, kQuery, 0, std::nullopt, 5000}; }

// A host with a router holding three tables, and a client node connected to it.
struct NodePair {
  quorvel::query_router::QueryRouter router;
  std::shared_ptr<tc::ClusterOrchestrator> host;
  std::shared_ptr<tc::ClusterOrchestrator> client;
  std::uint64_t next_id = 0;

  explicit NodePair(SecurityMode mode) {
    for (const char* table : {"users", "orders", "items"})
      (void)router.execute_parsed(std::string("CREATE TABLE ") + table + " (a INT)");
    auto host_runtime = cluster_runtime(1);
    host = tc::ClusterOrchestrator::start(cluster_node_config("host", mode), nullptr, host_runtime)
               .value();
    router.init_cluster(host, host_runtime);
    client = tc::ClusterOrchestrator::start(cluster_node_config("client", mode), nullptr,
                                            cluster_runtime(1))
                 .value();
    (void)client->connect("host", "127.0.0.1", host->transport().port());
  }
  ~NodePair() {
    router.shutdown_cluster();
    client->shutdown();
  }
  bool round_trip() {
    auto reply = client->send_query("host", request(++next_id));
    return reply && reply->success;
  }
};

// The request frame a node sends, which the echo servers send back.
std::vector<std::uint8_t> request_frame() {
  return tc::tcp::LengthDelimitedCodec(1 << 20).encode(request(1)).value();
}

std::shared_ptr<asio::ssl::context> tls_context(bool server) {
  auto context = std::make_shared<asio::ssl::context>(server ? asio::ssl::context::tls_server
                                                             : asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(context->native_handle(), 0);
  const auto issued = quorvel::bench::cluster_ca().issue(server ? "echo-server" : "echo-client");
  context->add_certificate_authority(asio::buffer(quorvel::bench::cluster_ca().certificate_pem()));
  context->use_certificate_chain(asio::buffer(issued.certificate_pem));
  context->use_private_key(asio::buffer(issued.private_key_pem), asio::ssl::context::pem);
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  return context;
}

// A bare echo server on its own thread, and one client connection to it.
struct Echo {
  asio::io_context server_io;
  asio::io_context client_io;
  tcp::acceptor acceptor{server_io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<asio::ssl::context> server_tls;
  std::shared_ptr<asio::ssl::context> client_tls;
  std::thread server;
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  std::vector<std::uint8_t> frame = request_frame();
  std::vector<std::uint8_t> back = std::vector<std::uint8_t>(frame.size());

  explicit Echo(bool tls) {
    if (tls) {
      server_tls = tls_context(true);
      client_tls = tls_context(false);
    }
    server = std::thread([this, tls] {
      tcp::socket socket(server_io);
      acceptor.accept(socket);
      socket.set_option(tcp::no_delay(true));
      if (!tls) return echo_frames(socket);
      asio::ssl::stream<tcp::socket&> stream(socket, *server_tls);
      std::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) echo_frames(stream);
    });
    tcp::socket socket(client_io);
    socket.connect(acceptor.local_endpoint());
    socket.set_option(tcp::no_delay(true));
    if (tls) {
      secure.emplace(std::move(socket), *client_tls);
      secure->handshake(asio::ssl::stream_base::client);
    } else {
      plain.emplace(std::move(socket));
    }
  }
  ~Echo() {
    std::error_code ignored;
    if (secure) secure->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    if (plain) plain->shutdown(tcp::socket::shutdown_both, ignored);
    server.join();
  }
  bool round_trip() {
    std::error_code ec;
    if (secure) {
      asio::write(*secure, asio::buffer(frame), ec);
      if (!ec) asio::read(*secure, asio::buffer(back), ec);
    } else {
      asio::write(*plain, asio::buffer(frame), ec);
      if (!ec) asio::read(*plain, asio::buffer(back), ec);
    }
    return !ec;
  }
};

void BM_StrictShowTables(benchmark::State& state) {
  NodePair pair(SecurityMode::Strict);
  for (auto _ : state)
    if (!pair.round_trip()) state.SkipWithError("query failed");
}
BENCHMARK(BM_StrictShowTables)->UseRealTime();

void BM_TlsEcho(benchmark::State& state) {
  Echo echo(true);
  for (auto _ : state)
    if (!echo.round_trip()) state.SkipWithError("echo failed");
}
BENCHMARK(BM_TlsEcho)->UseRealTime();

void BM_DevelopmentShowTables(benchmark::State& state) {
  NodePair pair(SecurityMode::Development);
  for (auto _ : state)
    if (!pair.round_trip()) state.SkipWithError("query failed");
}
BENCHMARK(BM_DevelopmentShowTables)->UseRealTime();

void BM_TcpEcho(benchmark::State& state) {
  Echo echo(false);
  for (auto _ : state)
    if (!echo.round_trip()) state.SkipWithError("echo failed");
}
BENCHMARK(BM_TcpEcho)->UseRealTime();

// Keeps the calling thread, and the threads it starts meanwhile, on `count` of the CPUs it may
// use: the last one when `count` is 1, else the first `count`. Gives the old set back at the end.
class CpuScope {
 public:
  explicit CpuScope(int count) {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) allowed.push_back(cpu);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (count == 1) {
      CPU_SET(allowed.back(), &set);
    } else {
      for (int i = 0; i < count && i < static_cast<int>(allowed.size()); ++i)
        CPU_SET(allowed[i], &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) == 0) used_ = CPU_COUNT(&set);
  }
  CpuScope(const CpuScope&) = delete;
  CpuScope& operator=(const CpuScope&) = delete;
  ~CpuScope() {
    if (used_ > 0) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  // The CPUs in use, or 0 when the set could not be changed.
  int used() const { return used_; }

 private:
  cpu_set_t saved_;
  int used_ = 0;
};

// The four round trips in interleaved rounds of 100 each, on as many CPUs as the argument says.
// Counters: the median over the rounds of each one's microseconds per round trip, and the ratios
// of those medians (medians, so that a round disturbed by other work on the machine does not
// decide the answer).
void BM_SideBySide(benchmark::State& state) {
  const CpuScope cpus(static_cast<int>(state.range(0)));
  if (cpus.used() == 0) {
    state.SkipWithError("could not choose the CPUs");
    return;
  }
  NodePair strict(SecurityMode::Strict);
  NodePair development(SecurityMode::Development);
  Echo tls_echo(true);
  Echo tcp_echo(false);
  constexpr int kRound = 100;
  std::vector<double> micros[6];
  // The messages of one round trip, for the cost of their codec alone.
  const tc::Message query_message(request(1));
  tc::QueryResponse response{1, 0, {}, 0, true, std::nullopt};
  response.result =
      quorvel::query_router::encode_result(strict.router.execute_parsed_local(kQuery).value())
          .value();
  const tc::Message response_message(response);
  const tc::tcp::LengthDelimitedCodec codec(1 << 20);
  auto timed = [&](std::vector<double>& out, auto&& trip) {
    const auto start = Clock::now();
    for (int i = 0; i < kRound; ++i)
      if (!trip()) state.SkipWithError("round trip failed");
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRound);
  };
  for (auto _ : state) {
    timed(micros[0], [&] { return strict.round_trip(); });
    timed(micros[1], [&] { return tls_echo.round_trip(); });
    timed(micros[2], [&] { return development.round_trip(); });
    timed(micros[3], [&] { return tcp_echo.round_trip(); });
    // What the statement itself costs the two ends, with no transport: executing it on the
    // host's router, encoding its result and decoding it again.
    timed(micros[4], [&] {
      auto result = strict.router.execute_parsed_local(kQuery);
      if (!result) return false;
      auto bytes = quorvel::query_router::encode_result(*result);
      return bytes && quorvel::query_router::decode_result(*bytes).has_value();
    });
    // What framing the request and the response costs the two ends: encoding and decoding
    // each message once.
    timed(micros[5], [&] {
      for (const tc::Message* message : {&query_message, &response_message}) {
        auto frame = codec.encode(*message);
        if (!frame || !tc::tcp::LengthDelimitedCodec::decode_payload(
                          std::span(*frame).subspan(tc::tcp::kFrameHeaderBytes)))
          return false;
      }
      return true;
    });
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  const double strict_us = median(micros[0]);
  const double tls_us = median(micros[1]);
  const double dev_us = median(micros[2]);
  const double tcp_us = median(micros[3]);
  state.counters["strict_us"] = strict_us;
  state.counters["tls_echo_us"] = tls_us;
  state.counters["strict_ratio"] = strict_us / tls_us;
  state.counters["dev_us"] = dev_us;
  state.counters["tcp_echo_us"] = tcp_us;
  state.counters["dev_ratio"] = dev_us / tcp_us;
  state.counters["statement_us"] = median(micros[4]);
  state.counters["codec_us"] = median(micros[5]);
  state.counters["cpus"] = cpus.used();
}
BENCHMARK(BM_SideBySide)
    ->ArgName("cpus")
    ->Arg(1)
    ->Arg(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// One new connection per iteration: connect, handshake, node ids, registration. The node
// closes it again outside the timing.
void handshake(benchmark::State& state, SecurityMode mode) {
  auto host_runtime = cluster_runtime(1);
  auto host =
      tc::ClusterOrchestrator::start(cluster_node_config("host", mode), nullptr, host_runtime)
          .value();
  auto config = cluster_node_config("client", mode);
  config.transport.max_connections = 1 << 20;
  auto client = tc::ClusterOrchestrator::start(config, nullptr, cluster_runtime(1)).value();
  for (auto _ : state) {
    if (!client->connect("host", "127.0.0.1", host->transport().port()))
      state.SkipWithError("connect failed");
    state.PauseTiming();
    if (auto pool = client->transport().connections().get_pool("host")) pool->close();
    state.ResumeTiming();
  }
  host->shutdown();
  client->shutdown();
}
void BM_StrictHandshake(benchmark::State& state) { handshake(state, SecurityMode::Strict); }
BENCHMARK(BM_StrictHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_DevelopmentHandshake(benchmark::State& state) {
  handshake(state, SecurityMode::Development);
}
BENCHMARK(BM_DevelopmentHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A bare Asio TLS 1.3 handshake with the same kind of keys, for comparison.
void BM_BareTlsHandshake(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto server_tls = tls_context(true);
  auto client_tls = tls_context(false);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      tcp::socket socket(io);
      std::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stop) return;
      asio::ssl::stream<tcp::socket&> stream(socket, *server_tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      std::array<std::uint8_t, 1> byte{};
      if (!ec) asio::read(stream, asio::buffer(byte), ec);  // the client's first byte
      if (!ec) asio::write(stream, asio::buffer(byte), ec);
    }
  });
  for (auto _ : state) {
    asio::ssl::stream<tcp::socket> stream(io, *client_tls);
    stream.next_layer().connect(acceptor.local_endpoint());
    stream.next_layer().set_option(tcp::no_delay(true));
    stream.handshake(asio::ssl::stream_base::client);
    std::array<std::uint8_t, 1> byte{1};
    asio::write(stream, asio::buffer(byte));
    asio::read(stream, asio::buffer(byte));
  }
  stop = true;
  tcp::socket wake(io);
  wake.connect(acceptor.local_endpoint());
  server.join();
}
BENCHMARK(BM_BareTlsHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Large answers over one connection between two cluster nodes on 127.0.0.1, each on a runtime of
// its own: a host whose statement answers 12 MiB of bytes the codec cannot pack smaller, and a
// client that asks for them from one caller at a time, or from four at once (their answers then
// meet on the connection). Strict mode (mutual TLS 1.3) and Development mode (plaintext).
// Arguments: the mode (0 Strict, 1 Development), the callers, and the host's max_unsent_bytes in
// MiB (0: the default). Counters: bytes_per_second (answers' bytes), answers_per_s, and
// cpu_ms_per_answer, the CPU time of the process (both nodes) per answer.
//
// BM_WaitForRoom: what a large request costs while it waits for room at its peer. The host's
// memory_budget is 16 MiB; a hog's request of 8 MiB runs there, holding its bytes, while a client's
// request of 9 MiB, refused for want of memory, waits kWait; then the hog's ends and the client's
// runs. Argument: the mode. Counters: cpu_percent, the CPU time of the process (all three nodes)
// over the wait as a share of one core, and sent_again, the client's refusals waited out, each a
// sending again of its 9 MiB (the last one the sending that ran).
//
// BM_QuestionsOfRoom: what questions of room cost a node, beside as many plain Pings. A peer
// written by hand asks a host (memory_budget 16 MiB) `count` questions of room for requests of
// random sizes (1 KiB to a connection's share, 4 MiB), sends no body, and then as many plain Pings,
// kInFlight at a time, while a client node asks the host short statements one after another.
// Arguments: the mode and the count. Counters: question_us and ping_us, the microseconds a frame
// of each takes the host to answer (wall time, kInFlight on the wire), ratio (question_us over
// ping_us), and p99_ms and p99_ping_ms, the 99th percentile of the client's statements while the
// questions, and the Pings, were asked.
//
// BM_RoomSaidAndRefused: what a large request costs when its peer says it has room and then
// refuses it for want of memory, every time: a peer written by hand that answers every question
// of room with room now and every body with that refusal. The client's request of 9 MiB waits
// kWait, its time-out. Argument: the mode. Counters: bodies, the request's bodies the peer read
// in the wait, mib_on_wire, their bytes, and cpu_percent, the CPU time of the process (the client
// and the peer) over the wait as a share of one core.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster_nodes.hpp"
#include "platform/testing.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/scripted_peer.hpp"

namespace {

namespace tc = quorvel::tensor_chain;
using quorvel::bench::cluster_node_config;
using quorvel::bench::cluster_runtime;
using tc::tcp::SecurityMode;

constexpr std::size_t kAnswerBytes = 12 * 1024 * 1024;

void BM_LargeAnswers(benchmark::State& state) {
  const auto mode = state.range(0) == 0 ? SecurityMode::Strict : SecurityMode::Development;
  const auto callers = static_cast<int>(state.range(1));
  auto host_config = cluster_node_config("host", mode);
  if (state.range(2) > 0)
    host_config.transport.max_unsent_bytes = static_cast<std::size_t>(state.range(2)) << 20;
  auto answer = std::make_shared<tc::Bytes>(kAnswerBytes);
  std::mt19937_64 random(7);
  for (std::size_t at = 0; at < answer->size(); at += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    std::memcpy(answer->data() + at, &word, sizeof word);
  }
  auto host = tc::ClusterOrchestrator::start(host_config, nullptr, cluster_runtime(4)).value();
  host->set_query_executor(
      [answer](const tc::QueryRequest&) -> quorvel::platform::Result<tc::Bytes, std::string> {
        return *answer;
      });
  auto client = tc::ClusterOrchestrator::start(cluster_node_config("client", mode), nullptr,
                                               cluster_runtime(1))
                    .value();
  if (!client->connect("host", "127.0.0.1", host->transport().port())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<int> failed{0};
  const auto ask = [&] {
    auto reply = client->send_query("host", {++next_id, "BIG", 0, std::nullopt, 60'000});
    if (!reply || !reply->success || reply->result.size() != kAnswerBytes) ++failed;
  };
  double cpu_ms = 0;
  for (auto _ : state) {
    const auto before = quorvel::platform::test::ProcessUsage::now();
    if (callers == 1) {
      ask();
    } else {
      std::vector<std::jthread> threads;
      for (int i = 0; i < callers; ++i) threads.emplace_back(ask);
    }
    cpu_ms += quorvel::platform::test::ProcessUsage::now().cpu_ms - before.cpu_ms;
    if (failed.load() > 0) {
      state.SkipWithError("an answer was lost");
      break;
    }
  }
  const auto answers = static_cast<double>(state.iterations()) * callers;
  state.SetBytesProcessed(static_cast<std::int64_t>(answers * kAnswerBytes));
  state.counters["answers_per_s"] = benchmark::Counter(answers, benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_answer"] = answers > 0 ? cpu_ms / answers : 0;
  state.counters["closed_for_writes"] =
      static_cast<double>(host->transport().stats().closed_for_writes);
  client->shutdown();
  host->shutdown();
}
BENCHMARK(BM_LargeAnswers)
    ->ArgNames({"mode", "callers", "unsent_mib"})
    ->Args({0, 1, 0})
    ->Args({0, 4, 0})
    ->Args({0, 4, 1024})
    ->Args({1, 1, 0})
    ->Args({1, 4, 0})
    ->Args({1, 4, 1024})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

constexpr auto kWait = std::chrono::seconds(3);

void BM_WaitForRoom(benchmark::State& state) {
  const auto mode = state.range(0) == 0 ? SecurityMode::Strict : SecurityMode::Development;
  auto host_config = cluster_node_config("host", mode);
  host_config.transport.memory_budget = 16 << 20;
  auto host = tc::ClusterOrchestrator::start(host_config, nullptr, cluster_runtime(2)).value();
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  host->set_query_executor([let_go](const tc::QueryRequest& request)
                               -> quorvel::platform::Result<tc::Bytes, std::string> {
    if (request.query.starts_with("HOLD")) let_go->wait(false);
    return tc::Bytes{'o', 'k'};
  });
  auto hog =
      tc::ClusterOrchestrator::start(cluster_node_config("hog", mode), nullptr, cluster_runtime(1))
          .value();
  auto client = tc::ClusterOrchestrator::start(cluster_node_config("client", mode), nullptr,
                                               cluster_runtime(1))
                    .value();
  if (!hog->connect("host", "127.0.0.1", host->transport().port()) ||
      !client->connect("host", "127.0.0.1", host->transport().port())) {
    state.SkipWithError("connect failed");
    return;
  }
  const auto sized = [](std::string word, std::size_t bytes) {
    word.resize(bytes, 'x');
    return word;
  };
  const std::string held = sized("HOLD ", 8 << 20);
  const std::string waiting = sized("WAIT ", 9 << 20);
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<int> failed{0};
  const auto ask = [&](tc::ClusterOrchestrator& from, const std::string& query) {
    auto reply = from.send_query("host", {++next_id, query, 0, std::nullopt, 60'000});
    if (!reply || !reply->success) ++failed;
  };
  const auto until = [](const auto& condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  double cpu_ms = 0;
  std::uint64_t sent_again = 0;
  for (auto _ : state) {
    let_go->store(false);
    const std::uint64_t before = client->transport().stats().sent_again;
    {
      std::jthread hogging([&] { ask(*hog, held); });
      until([&] { return host->transport().stats().budget_bytes >= held.size(); });
      std::jthread asking([&] { ask(*client, waiting); });
      until([&] { return client->transport().stats().sent_again > before; });
      const auto start = quorvel::platform::test::ProcessUsage::now();
      std::this_thread::sleep_for(kWait);
      cpu_ms += quorvel::platform::test::ProcessUsage::now().cpu_ms - start.cpu_ms;
      let_go->store(true);
      let_go->notify_all();
    }
    sent_again += client->transport().stats().sent_again - before;
    if (failed.load() > 0) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  const auto waits = static_cast<double>(state.iterations());
  const double wait_ms = std::chrono::duration<double, std::milli>(kWait).count();
  state.counters["cpu_percent"] = waits > 0 ? 100 * cpu_ms / (waits * wait_ms) : 0;
  state.counters["sent_again"] = waits > 0 ? static_cast<double>(sent_again) / waits : 0;
  client->shutdown();
  hog->shutdown();
  host->shutdown();
}
// A wait of kWait in each mode, twice.
void waits_in_each_mode(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mode"})->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(BM_WaitForRoom)->Apply(waits_in_each_mode);

void BM_QuestionsOfRoom(benchmark::State& state) {
  constexpr int kInFlight = 64;
  constexpr std::uint64_t kRoomAsked = std::uint64_t{2} << 62;
  const auto mode = state.range(0) == 0 ? SecurityMode::Strict : SecurityMode::Development;
  const auto count = static_cast<std::size_t>(state.range(1));
  auto host_config = cluster_node_config("host", mode);
  host_config.transport.memory_budget = 16 << 20;
  auto host = tc::ClusterOrchestrator::start(host_config, nullptr, cluster_runtime(2)).value();
  host->set_query_executor(
      [](const tc::QueryRequest&) -> quorvel::platform::Result<tc::Bytes, std::string> {
        return tc::Bytes{'o', 'k'};
      });
  auto client = tc::ClusterOrchestrator::start(cluster_node_config("client", mode), nullptr,
                                               cluster_runtime(1))
                    .value();
  tc::test::ScriptedPeer asker(
      mode == SecurityMode::Strict ? &quorvel::bench::cluster_ca() : nullptr, "asker");
  if (!client->connect("host", "127.0.0.1", host->transport().port()) ||
      asker.connect(host->transport().port(), 1 << 20) != "host") {
    state.SkipWithError("connect failed");
    return;
  }
  std::mt19937_64 random(11);
  std::uniform_int_distribution<std::uint64_t> bytes(1 << 10, 4 << 20);
  // Sends `count` frames whose nonces `nonce` makes, kInFlight at a time, reading every answer;
  // the microseconds a frame.
  const auto answered = [&](const auto& nonce) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < count;) {
      const std::size_t batch = std::min<std::size_t>(kInFlight, count - sent);
      for (std::size_t i = 0; i < batch; ++i)
        if (!asker.send(tc::Message(tc::Ping{nonce(sent + i)}))) return -1.0;
      for (std::size_t i = 0; i < batch; ++i)
        if (!asker.receive()) return -1.0;
      sent += batch;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(count);
  };
  // Runs `phase` while the client asks its statements; the 99th percentile of their milliseconds.
  std::atomic<std::uint64_t> next_id{0};
  const auto p99_beside = [&](const auto& phase) {
    std::atomic<bool> done{false};
    std::vector<double> ms;
    {
      std::jthread asking([&] {
        while (!done.load()) {
          const auto start = std::chrono::steady_clock::now();
          auto reply = client->send_query("host", {++next_id, "SHORT", 0, std::nullopt, 60'000});
          // A statement that failed counts as its whole time-out, once.
          ms.push_back(!reply || !reply->success ? 60'000.0
                                                 : std::chrono::duration<double, std::milli>(
                                                       std::chrono::steady_clock::now() - start)
                                                       .count());
        }
      });
      phase();
      done.store(true);
    }
    if (ms.empty()) return 0.0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  };
  double question_us = 0;
  double ping_us = 0;
  double p99 = 0;
  double p99_ping = 0;
  for (auto _ : state) {
    double took = 0;
    p99 = std::max(p99, p99_beside([&] {
                     took = answered([&](std::size_t i) {
                       return kRoomAsked | (std::uint64_t{i % (1u << 30)} << 32) | bytes(random);
                     });
                   }));
    question_us += took;
    p99_ping = std::max(p99_ping, p99_beside([&] {
                          took = answered([](std::size_t i) { return std::uint64_t{i} + 1; });
                        }));
    ping_us += took;
    if (question_us < 0 || ping_us < 0) {
      state.SkipWithError("the host closed the connection");
      break;
    }
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["question_us"] = question_us / rounds;
  state.counters["ping_us"] = ping_us / rounds;
  state.counters["ratio"] = ping_us > 0 ? question_us / ping_us : 0;
  state.counters["p99_ms"] = p99;
  state.counters["p99_ping_ms"] = p99_ping;
  client->shutdown();
  host->shutdown();
}
BENCHMARK(BM_QuestionsOfRoom)
    ->ArgNames({"mode", "count"})
    ->Args({0, 30'000})
    ->Args({1, 30'000})
    ->Args({0, 300'000})
    ->Args({1, 300'000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RoomSaidAndRefused(benchmark::State& state) {
  const auto mode = state.range(0) == 0 ? SecurityMode::Strict : SecurityMode::Development;
  std::string waiting = "WAIT ";
  waiting.resize(9 << 20, 'x');
  constexpr std::uint64_t kRoomAsked = std::uint64_t{2} << 62;
  constexpr std::uint64_t kRoomFree = std::uint64_t{3} << 62;
  const tc::QueryRequest request{1, waiting, 0, std::nullopt,
                                 static_cast<std::uint64_t>(kWait.count() * 1000)};
  const std::size_t frame = tc::tcp::LengthDelimitedCodec(SIZE_MAX).encode(request).value().size();
  const std::string refusal = fmt::format(
      "the query was not run on liar: its memory budget has no room for the query's {} bytes",
      frame - tc::tcp::kFrameHeaderBytes);
  double cpu_ms = 0;
  double bodies = 0;
  for (auto _ : state) {
    auto client = tc::ClusterOrchestrator::start(cluster_node_config("client", mode), nullptr,
                                                 cluster_runtime(1))
                      .value();
    tc::test::ScriptedPeer liar(
        mode == SecurityMode::Strict ? &quorvel::bench::cluster_ca() : nullptr, "liar");
    if (liar.connect(client->transport().port(), 64 * 1024) != "client") {
      state.SkipWithError("the peer did not connect");
      break;
    }
    while (!client->transport().connections().get_pool("liar"))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = quorvel::platform::test::ProcessUsage::now();
    {
      // Once its wait is over, the client shuts down, which ends the peer's reading.
      std::jthread caller([&] {
        (void)client->send_query("liar", request);
        client->shutdown();
      });
      while (auto message = liar.receive()) {
        tc::Message answer;
        if (const auto* body = message->get_if<tc::QueryRequest>()) {
          ++bodies;
          tc::QueryResponse refused;
          refused.request_id = body->request_id;
          refused.error = refusal;
          answer = tc::Message(refused);
        } else if (const auto* ping = message->get_if<tc::Ping>()) {
          const bool asked = (ping->nonce & kRoomFree) == kRoomAsked;
          answer = tc::Message(tc::Pong{asked ? ping->nonce | kRoomFree : ping->nonce});
        } else {
          continue;
        }
        if (!liar.send(answer)) break;
      }
    }
    cpu_ms += quorvel::platform::test::ProcessUsage::now().cpu_ms - start.cpu_ms;
  }
  const auto waits = static_cast<double>(state.iterations());
  const double wait_ms = std::chrono::duration<double, std::milli>(kWait).count();
  state.counters["bodies"] = waits > 0 ? bodies / waits : 0;
  state.counters["mib_on_wire"] =
      waits > 0 ? bodies * static_cast<double>(frame) / waits / (1 << 20) : 0;
  state.counters["cpu_percent"] = waits > 0 ? 100 * cpu_ms / (waits * wait_ms) : 0;
}
BENCHMARK(BM_RoomSaidAndRefused)->Apply(waits_in_each_mode);

}  // namespace

// A peer is judged by the rate at which it takes its answers' bytes: one that takes at least
// min_drain_rate over each write time-out is never closed, however much of its answer the kernel
// holds for it, and one that takes less, or nothing, is closed within two of them. Peers written
// by hand read a large answer at a steady pace through a small receive buffer, in both modes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/node_fixture.hpp"
#include "tensor_chain/scripted_peer.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using namespace std::chrono_literals;
using tcp::SecurityMode;
using tcp::TcpTransportConfig;
using test::eventually;
using test::query_request;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// The answer to every statement: more than the kernel holds for a peer and than a peer reads
// while a test runs, so the node keeps some of it unsent throughout, and bytes the codec cannot
// pack smaller.
const Bytes& big_answer() {
  static const Bytes answer = test::incompressible_bytes(12 * 1024 * 1024);
  return answer;
}

struct BigAnswers {
  std::weak_ptr<ClusterOrchestrator> node;
  platform::Result<Bytes, std::string> run(const std::string&, const QueryRequest&) {
    return big_answer();
  }
};

// The node's settings: a short window, and a rate that the kernel's report of room in the send
// buffer (once about a third of it is free) comes far slower than a window at.
constexpr auto kWindow = 1000ms;
constexpr std::size_t kRate = 192 * 1024;  // bytes per second
// The peer's receive buffer: small, so that the node's kernel holds most of what is in flight.
constexpr int kReceiveBuffer = 16 * 1024;

TcpTransportConfig rate_settings() {
  TcpTransportConfig config;
  config.write_timeout = kWindow;
  config.min_drain_rate = kRate;
  return config;
}

// Reads what the node sends at `rate` bytes a second, a slice every few milliseconds on a
// steady schedule, until it is stopped or the connection ends. (A node that closes a connection
// still sends what its kernel holds first, so the end reaches such a peer late.)
class PacedReader {
 public:
  PacedReader(ScriptedPeer& peer, std::size_t rate)
      : thread_([&peer, rate](std::stop_token stop) {
          constexpr auto kStep = 10ms;
          const std::size_t slice = rate * kStep.count() / 1000;
          auto next = Clock::now();
          while (!stop.stop_requested()) {
            next += kStep;
            std::this_thread::sleep_until(next);
            if (!peer.take(slice)) return;
          }
        }) {}

 private:
  std::jthread thread_;
};

class Slowness : public test::NodesInEachMode<BigAnswers> {
 protected:
  // A node with the rate settings, and a peer of its own that asked it for one big answer,
  // connected with a small receive buffer; nothing when either failed.
  struct Asked {
    std::shared_ptr<ClusterOrchestrator> node;
    std::unique_ptr<ScriptedPeer> peer;
  };
  Asked ask() {
    Asked asked{node("n", 2, rate_settings()).node,
                std::make_unique<ScriptedPeer>(tls() ? &ca_ : nullptr, "p")};
    if (!asked.node) return {};
    EXPECT_EQ(asked.peer->connect(asked.node->transport().port(), kReceiveBuffer), "n");
    EXPECT_TRUE(asked.peer->send(Message(query_request("BIG"))));
    return asked;
  }
  // Waits until the node holds the answer unsent, which is when its flusher begins to judge the
  // peer; that instant.
  static std::optional<Clock::time_point> answer_unsent(ClusterOrchestrator& node) {
    if (!eventually([&] { return node.transport().stats().unsent_bytes > 0; })) return {};
    return Clock::now();
  }
};

// A peer that takes its answer faster than the rate stays, window after window, while the kernel
// tells of room in its send buffer more seldom than once a window.
TEST_P(Slowness, APeerThatTakesAtTheRateIsNeverClosed) {
  constexpr int kWindows = 5;
  auto [n, peer] = ask();
  ASSERT_TRUE(n && peer);
  ASSERT_TRUE(answer_unsent(*n));
  {
    PacedReader reader(*peer, 2 * kRate);
    std::this_thread::sleep_for(kWindows * kWindow);
    const auto stats = n->transport().stats();
    EXPECT_EQ(stats.closed_for_writes, 0u);
    // Still judged at the end: the answer has not all gone to the kernel.
    EXPECT_GT(stats.unsent_bytes, 0u);
  }
}

// A peer that takes less than the rate, or nothing, is closed within two windows of the answer
// that waits for it.
TEST_P(Slowness, APeerThatTakesLessThanTheRateIsClosedWithinTwoWindows) {
  struct Case {
    const char* what;
    std::size_t rate;  // bytes a second the peer reads; 0: none
  };
  for (const Case c : {Case{"reading at a quarter of the rate", kRate / 4}, Case{"silent", 0}}) {
    SCOPED_TRACE(c.what);
    auto [n, peer] = ask();
    ASSERT_TRUE(n && peer);
    const auto start = answer_unsent(*n);
    ASSERT_TRUE(start);
    std::optional<PacedReader> reader;
    if (c.rate > 0) reader.emplace(*peer, c.rate);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*start + 2 * kWindow - Clock::now());
    EXPECT_TRUE(eventually([&] { return n->transport().stats().closed_for_writes == 1; }, left))
        << n->transport().stats().unsent_bytes << " bytes unsent";
    n->shutdown();
    reader.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, Slowness,
                         ::testing::Values(SecurityMode::Strict, SecurityMode::Development),
                         [](const auto& info) {
                           return std::string(tcp::security_mode_name(info.param));
                         });

}  // namespace
}  // namespace quorvel::tensor_chain

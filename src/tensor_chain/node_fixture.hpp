#pragma once

// A test fixture of cluster nodes in the security mode the test is run with (Strict with
// certificates of the fixture's own CA, or Development), each on a runtime of its own and
// running the statements of a test's own kind; the nodes shut down as the test ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/async/async_runtime.hpp"
#include "platform/text/text.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/framing.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"

namespace quorvel::tensor_chain::test {

// `Statements` runs a node's statements: `run(node_id, request)` answers one, and its member
// `node` is told the node it runs on.
template <typename Statements>
class NodesInEachMode : public ::testing::TestWithParam<tcp::SecurityMode> {
 protected:
  struct Started {
    std::shared_ptr<ClusterOrchestrator> node;
    std::shared_ptr<Statements> statements;
  };

  // A node on a runtime of its own with `workers` threads.
  Started node(const std::string& id, std::size_t workers, tcp::TcpTransportConfig config = {}) {
    config.node_id = id;
    config.security_mode = GetParam();
    if (tls()) config.tls = ca_.config_for(ca_.issue(id));
    std::shared_ptr<platform::AsyncRuntime> runtime(
        platform::AsyncRuntime::create(workers).value().release());
    auto started = ClusterOrchestrator::start({config, 0}, nullptr, runtime);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return {};
    auto statements = std::make_shared<Statements>();
    statements->node = *started;
    (*started)->set_query_executor(
        [id, statements](const QueryRequest& request) { return statements->run(id, request); });
    nodes_.push_back(*started);
    return {*started, statements};
  }
  bool tls() const { return GetParam() == tcp::SecurityMode::Strict; }
  // `from` dials `to` at its port on 127.0.0.1; whether it connected.
  static bool link(ClusterOrchestrator& from, ClusterOrchestrator& to) {
    auto linked = from.connect(to.node_id(), "127.0.0.1", to.transport().port());
    EXPECT_TRUE(linked) << linked.error().message();
    return linked.has_value();
  }
  void TearDown() override {
    for (auto& n : nodes_) n->shutdown();
  }

  tcp::testing::TestCa ca_;
  std::vector<std::shared_ptr<ClusterOrchestrator>> nodes_;
};

// The length that `text` names between `head` and `tail`, in grouped digits; checks that it
// stands so and is a few bytes past `payload` (the bytes of the message's own around it).
inline void expect_length_past(const std::string& text, const std::string& head,
                               const std::string& tail, std::size_t payload) {
  ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  const std::string size = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::string digits = size;
  std::erase(digits, ',');
  const auto length = platform::text::parse_u64(digits);
  ASSERT_TRUE(length) << text;
  EXPECT_EQ(platform::text::grouped_digits(*length), size);
  EXPECT_GT(*length, payload);
  EXPECT_LT(*length, payload + 64);
}

// The first `n` bytes of one fixed stream that the codec cannot pack smaller.
inline Bytes incompressible_bytes(std::size_t n) {
  Bytes bytes(n);
  std::mt19937_64 random(7);
  for (std::size_t at = 0; at < n; at += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, std::min(sizeof word, n - at));
  }
  return bytes;
}

// The length of the payload `message` makes on the wire.
inline std::size_t payload_length(const Message& message) {
  return tcp::LengthDelimitedCodec(SIZE_MAX).encode(message).value().size() -
         tcp::kFrameHeaderBytes;
}

}  // namespace quorvel::tensor_chain::test

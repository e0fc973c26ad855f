#pragma once

// What the cluster benchmarks set up their nodes with: a certificate authority of their own, made
// once per process, a node's settings in either mode, and a runtime of a given number of workers.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/async/async_runtime.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"

namespace quorvel::bench {

inline tensor_chain::tcp::testing::TestCa& cluster_ca() {
  static tensor_chain::tcp::testing::TestCa instance;
  return instance;
}

inline std::shared_ptr<platform::AsyncRuntime> cluster_runtime(std::size_t workers) {
  return std::shared_ptr<platform::AsyncRuntime>(
      platform::AsyncRuntime::create(workers).value().release());
}

// A node's settings: Strict mode with a certificate the benchmarks' authority issues for `id`,
// or Development mode (plaintext, loopback only).
inline tensor_chain::OrchestratorConfig cluster_node_config(const std::string& id,
                                                            tensor_chain::tcp::SecurityMode mode) {
  tensor_chain::OrchestratorConfig config;
  config.transport.node_id = id;
  config.transport.security_mode = mode;
  if (mode == tensor_chain::tcp::SecurityMode::Strict)
    config.transport.tls = cluster_ca().config_for(cluster_ca().issue(id));
  return config;
}

}  // namespace quorvel::bench

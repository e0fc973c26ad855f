/*
 * Keeps a table of node statuses that the setters change under an exclusive lock, and judges a
 * copy of it. view() holds the shared lock only while copying, so sorting by health and deciding
 * the verdict hold up no writer.
 */
#include "tensor_chain/membership.hpp"

#include <cstdint>
#include <mutex>

namespace quorvel::tensor_chain {

MembershipManager::MembershipManager(std::uint64_t grace_period_ms, platform::Env& env)
    : env_(env), started_(env.monotonic_nanos()), grace_period_ms_(grace_period_ms) {}

void MembershipManager::set_node(NodeStatus status) {
  std::unique_lock lock(mutex_);
  // Copied out first, because the same call that uses the key also moves the status it came from.
  std::string id = status.node_id;
  node_states_.insert_or_assign(std::move(id), std::move(status));
  ++view_counter_;
}

void MembershipManager::set_health(const std::string& node_id, NodeHealth health) {
  std::unique_lock lock(mutex_);
  // An unknown node gets a fresh entry here; a known one keeps its state_embedding.
  auto& status = node_states_[node_id];
  status.node_id = node_id;
  status.health = health;
  ++view_counter_;
}

ClusterView MembershipManager::view() const {
  ClusterView view;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, status] : node_states_) view.nodes.push_back(status);
    view.view_counter = view_counter_;
  }
  const std::uint64_t now = env_.monotonic_nanos();
  std::size_t healthy = 0;
  for (const auto& node : view.nodes) {
    if (node.health == NodeHealth::Healthy) {
      ++healthy;
      view.healthy_nodes.push_back(node.node_id);
    } else if (node.health == NodeHealth::Failed) {
      view.failed_nodes.push_back(node.node_id);
    }
  }
  const std::size_t n = view.nodes.size();
  const std::int64_t age = static_cast<std::int64_t>(now - started_) / 1'000'000;
  // Part milliseconds are dropped: at a grace period of 5, an age of 4,999,999 ns counts as 4 and
  // stays Unknown.
  if (n == 0 || age < 0 || static_cast<std::uint64_t>(age) < grace_period_ms_) {
    view.partition_state = PartitionState::Unknown;
  } else if (healthy > n / 2) {
    view.partition_state = PartitionState::Majority;
  } else if (n == 2 * healthy) {
    // Only an even count gets here, such as 2 healthy of 4.
    view.partition_state = PartitionState::EvenSplit;
  } else {
    view.partition_state = PartitionState::Minority;
  }
  view.created_at = now;
  return view;
}

}  // namespace quorvel::tensor_chain

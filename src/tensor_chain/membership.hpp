#pragma once

// The membership view of a cluster node: the known nodes with their health, and the verdict
// whether this side of a possible split holds a majority. Health changes come from the host
// (and from the orchestrator when peers connect); this module only keeps and reports them.
//
// The grace period and a view's time are read from the monotonic clock of the environment the
// manager is given, which must outlive it.
//
// Thread-safe; a view copies the node table under a shared lock.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/env/env.hpp"
#include "tensor_chain/messages.hpp"

namespace quorvel::tensor_chain {

struct NodeStatus {
  std::string node_id;
  // 0 healthy, 2 failed; other values are neither.
  NodeHealth health = NodeHealth::Unknown;
  std::optional<SparseVector> state_embedding;
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

enum class PartitionState : std::uint8_t { Majority, Minority, EvenSplit, Unknown };

struct ClusterView {
  std::vector<NodeStatus> nodes;
  std::vector<std::string> healthy_nodes;
  std::vector<std::string> failed_nodes;
  std::uint64_t view_counter = 0;
  std::uint64_t created_at = 0;  // monotonic nanoseconds of the manager's environment
  PartitionState partition_state = PartitionState::Unknown;
};

class MembershipManager {
 public:
  explicit MembershipManager(std::uint64_t grace_period_ms,
                             platform::Env& env = platform::Env::posix());

  // Adds or replaces the node's status; each change counts one view.
  void set_node(NodeStatus status);
  void set_health(const std::string& node_id, NodeHealth health);
  // Copies the nodes (in node-id order) and decides the verdict: Unknown without nodes or
  // within the grace period; otherwise Majority when more than half are healthy, EvenSplit
  // when exactly half are, Minority else.
  ClusterView view() const;

 private:
  platform::Env& env_;
  std::uint64_t started_;  // monotonic nanoseconds
  std::uint64_t grace_period_ms_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, NodeStatus> node_states_;
  std::uint64_t view_counter_ = 0;
};

}  // namespace quorvel::tensor_chain

#pragma once

// The cluster node as the router sees it: its node id, its Raft state, its chain, its
// transport and its membership view, and the remote query that runs a statement on another
// node's shard. Consensus itself is not run here; the host sets the Raft state it reads.
//
// A node answers the QueryRequests of its connected peers with the query executor the host
// installs (a node without one answers each request with an error, and one that throws with
// its failure). The executor runs on a thread of the runtime, or one at a time on the
// transport's network thread, while the connection the request came in on goes on being read, up
// to the transport's `max_requests_in_flight` requests of that connection at once, and the answer
// goes back on that connection only, without waiting for the peer to read it (the transport
// sends it as the peer reads, within its bounds). Which peers can connect at all is the
// transport's security mode (tensor_chain/tcp/transport.hpp): in Strict mode only holders of a
// certificate from the configured CA that names their node id.
//
// The node reads time (a query's execution time, the membership's grace period, the rate
// limiter) through one environment: `config.transport.env` when set, else its chain's store's,
// else Env::posix(). It must outlive the node and the tasks of its runtime.
//
// Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tensor_chain/chain.hpp"
#include "tensor_chain/membership.hpp"
#include "tensor_chain/messages.hpp"
#include "tensor_chain/tcp/transport.hpp"

namespace quorvel::tensor_chain {

enum class RaftRole : std::uint8_t { Follower, Candidate, Leader };

// The Raft state that the router reads.
class RaftNode {
 public:
  void set_role(RaftRole role, std::optional<std::string> leader);
  void set_commit_index(std::uint64_t index);
  RaftRole role() const;
  std::optional<std::string> current_leader() const;
  std::uint64_t commit_index() const;

 private:
  mutable std::shared_mutex state_mutex_;
  RaftRole role_ = RaftRole::Follower;
  std::optional<std::string> leader_;
  mutable std::shared_mutex commit_mutex_;
  std::uint64_t commit_index_ = 0;
};

struct OrchestratorConfig {
  tcp::TcpTransportConfig transport;
  std::uint64_t grace_period_ms = 0;
};

class ClusterOrchestrator : public std::enable_shared_from_this<ClusterOrchestrator> {
 public:
  // Runs `request.query` on this node: the encoded QueryResult, or the failure's text.
  using QueryExecutor =
      std::function<platform::Result<Bytes, std::string>(const QueryRequest& request)>;

  // Starts the node's transport on `runtime` (which the node keeps alive) and lists the node
  // itself as healthy. The transport's errors (security settings, binding) are returned.
  static platform::Result<std::shared_ptr<ClusterOrchestrator>, tcp::TcpError> start(
      OrchestratorConfig config, std::shared_ptr<TensorChain> chain,
      std::shared_ptr<platform::AsyncRuntime> runtime);
  ~ClusterOrchestrator();

  const std::string& node_id() const { return node_id_; }
  RaftNode& raft() { return raft_; }
  const RaftNode& raft() const { return raft_; }
  MembershipManager& membership() { return *membership_; }
  const MembershipManager& membership() const { return *membership_; }
  tcp::TcpTransport& transport() { return *transport_; }
  const std::shared_ptr<TensorChain>& chain() const { return chain_; }

  std::uint64_t chain_height() const { return chain_ ? chain_->height() : 0; }
  std::uint64_t commit_index() const { return raft_.commit_index(); }
  std::optional<std::string> current_leader() const { return raft_.current_leader(); }
  bool is_leader() const { return raft_.role() == RaftRole::Leader; }

  // Connects to `peer` at host:port (any address in Strict mode, where the node there must
  // prove it is `peer` by its certificate; loopback only in Development mode) and lists it as
  // healthy. From then on the membership follows the transport's link to the peer: Connected
  // is Healthy, Redialling Degraded, Unreachable Failed.
  platform::Result<void, tcp::TcpError> connect(const std::string& peer, const std::string& host,
                                                std::uint16_t port);

  void set_query_executor(QueryExecutor executor);

  // Sends `request` to `target` and waits, sleeping, for the QueryResponse carrying its
  // request id from `target`; other traffic never ends or steals the wait. A send failure is
  // returned as it is; NetworkError "Query timeout after {}ms" once `timeout_ms` has passed
  // since the send began (the transport's meaning of it: a time-out of 0 has passed at once, and
  // 2^64 - 1 never passes), followed by "; not run: the request was not sent in time"
  // (tcp::kNotSentInTime) when it passed before the request went out (a time-out of 0, a dial or
  // a queue it waited for), so that the peer never read it; at once, NetworkError "connection to
  // {target} closed before the reply; it may have run there" when the connection the request went
  // out on closes first (the outcome is unknown: the peer may have run it, or may yet), "...
  // closed before the request was sent" when it was still queued as the peer's last connection
  // went, and "transport is shutting down" at shutdown. Blocks the caller, who lends itself to the
  // transport's network loop.
  Result<QueryResponse> send_query(const std::string& target, QueryRequest request);

  // Closes the transport; later queries fail. Idempotent.
  void shutdown();

 private:
  ClusterOrchestrator(OrchestratorConfig config, std::shared_ptr<TensorChain> chain,
                      std::shared_ptr<platform::AsyncRuntime> runtime);
  struct ExecutorSlot;

  std::string node_id_;
  std::shared_ptr<TensorChain> chain_;
  std::shared_ptr<platform::AsyncRuntime> runtime_;
  platform::Env& env_;
  RaftNode raft_;
  // Shared with the transport's link observer, which must not hold the node itself.
  std::shared_ptr<MembershipManager> membership_;
  std::shared_ptr<tcp::TcpTransport> transport_;
  // Shared with the transport's query handler, which must not hold the node itself.
  std::shared_ptr<ExecutorSlot> executor_;
};

}  // namespace quorvel::tensor_chain

/*
 * Joins a transport, a membership view and a replaceable query executor into one cluster node.
 * start builds the node, starts the transport on the node's clock and then installs two callbacks:
 * link changes become health entries, and incoming queries go to answer, which runs the current
 * executor and replies on the same route. Outgoing queries register a waiter, send, wait and then
 * forget the waiter on every path. The callbacks share the membership and the executor slot with
 * the node but do not own the node.
 */
#include "tensor_chain/cluster/orchestrator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "platform/async/async_runtime.hpp"
#include "platform/env/duration.hpp"
#include "platform/logging.hpp"

namespace quorvel::tensor_chain {

namespace {
constexpr std::string_view kNoExecutor = "this node does not execute remote queries";
}  // namespace

struct ClusterOrchestrator::ExecutorSlot {
  // Hands out a shared copy, so the lock is not held while a query runs, and an executor that is
  // replaced meanwhile lives until its last call returns.
  std::shared_ptr<const QueryExecutor> get() {
    std::lock_guard lock(mutex);
    return executor;
  }

  std::mutex mutex;
  std::shared_ptr<const QueryExecutor> executor;
};

namespace {

// Runs on a thread of the runtime while the connection's reading goes on, and answers on that
// connection; one connection's requests may run at once. The handler holds the executor slot,
// not the node, so the node (which owns the runtime) is never released on one of the
// runtime's own threads.
void answer(const std::shared_ptr<const ClusterOrchestrator::QueryExecutor>& executor,
            platform::Env& env, const std::string& sender, const QueryRequest& request,
            const tcp::ReplyRoute& reply) {
  const std::uint64_t started = env.monotonic_nanos();
  QueryResponse response;
  response.request_id = request.request_id;
  response.shard_id = request.shard_id;
  // A missing executor and a failed one both still give a response with success left false, so the
  // caller hears of it at once and does not wait for its time-out.
  if (!executor) {
    response.error = std::string(kNoExecutor);
  } else if (auto result = (*executor)(request)) {
    response.success = true;
    response.result = std::move(*result);
  } else {
    response.error = std::move(result.error());
  }
  // Nanoseconds to whole microseconds, rounded down: 1999 ns is reported as 1.
  response.execution_time_us = (env.monotonic_nanos() - started) / 1000;
  // Nobody waits for this function's result, so a reply that cannot be sent is only logged.
  if (auto sent = reply.send(Message(std::move(response))); !sent) {
    platform::log::warn("tensor_chain::orchestrator", "could not answer a remote query",
                        {{"peer", sender}, {"error", sent.error().message()}});
  }
}

NodeHealth health_of(tcp::PeerLink link) {
  switch (link) {
    case tcp::PeerLink::Connected:
      return NodeHealth::Healthy;
    case tcp::PeerLink::Redialling:
      return NodeHealth::Degraded;
    case tcp::PeerLink::Unreachable:
      return NodeHealth::Failed;
  }
  // Reached only by a value outside the three enumerators.
  return NodeHealth::Unknown;
}

}  // namespace

void RaftNode::set_role(RaftRole role, std::optional<std::string> leader) {
  // Role and leader change under one lock, but role() and current_leader() each lock anew, so two
  // calls in a row may see different updates.
  std::unique_lock lock(state_mutex_);
  role_ = role;
  leader_ = std::move(leader);
}

void RaftNode::set_commit_index(std::uint64_t index) {
  // The commit index has its own mutex, so advancing it does not hold up readers of the role or
  // the leader.
  std::unique_lock lock(commit_mutex_);
  commit_index_ = index;
}

RaftRole RaftNode::role() const {
  std::shared_lock lock(state_mutex_);
  return role_;
}

std::optional<std::string> RaftNode::current_leader() const {
  std::shared_lock lock(state_mutex_);
  return leader_;
}

std::uint64_t RaftNode::commit_index() const {
  std::shared_lock lock(commit_mutex_);
  return commit_index_;
}

// The members are initialised in the order of their declaration: env_ looks at chain_, since the
// parameter has been moved from by then, and membership_ needs env_. transport_ stays null until
// start sets it.
ClusterOrchestrator::ClusterOrchestrator(OrchestratorConfig config,
                                         std::shared_ptr<TensorChain> chain,
                                         std::shared_ptr<platform::AsyncRuntime> runtime)
    : node_id_(config.transport.node_id),
      chain_(std::move(chain)),
      runtime_(std::move(runtime)),
      env_(config.transport.env != nullptr ? *config.transport.env
           : chain_                        ? chain_->env()
                                           : platform::Env::posix()),
      membership_(std::make_shared<MembershipManager>(config.grace_period_ms, env_)),
      executor_(std::make_shared<ExecutorSlot>()) {}

ClusterOrchestrator::~ClusterOrchestrator() {
  shutdown();
  tcp::TcpTransport::release(std::move(transport_));
}

platform::Result<std::shared_ptr<ClusterOrchestrator>, tcp::TcpError> ClusterOrchestrator::start(
    OrchestratorConfig config, std::shared_ptr<TensorChain> chain,
    std::shared_ptr<platform::AsyncRuntime> runtime) {
  // The constructor is private, so make_shared cannot call it. The config is copied here because
  // its transport part is still needed below.
  std::shared_ptr<ClusterOrchestrator> node(
      new ClusterOrchestrator(config, std::move(chain), runtime));
  // The transport is given the environment the node chose, so both read the same clock.
  config.transport.env = &node->env_;
  // If the transport does not start, its error is returned and the unfinished node is destroyed
  // with transport_ still null.
  QUORVEL_ASSIGN_OR_RETURN(node->transport_,
                           tcp::TcpTransport::start(std::move(config.transport), *runtime));
  node->membership_->set_health(node->node_id_, NodeHealth::Healthy);
  // Capturing the node here would make a cycle, as the node owns the transport and the transport
  // keeps this callback; neither would ever be released.
  node->transport_->set_link_observer(
      [membership = node->membership_](const std::string& peer, tcp::PeerLink link) {
        membership->set_health(peer, health_of(link));
      });
  node->transport_->set_query_handler(
      [slot = node->executor_, env = &node->env_](const std::string& sender, QueryRequest request,
                                                  tcp::ReplyRoute reply) {
        // The slot is read for each request, so an executor set after start, or exchanged later,
        // serves the next query.
        answer(slot->get(), *env, sender, request, reply);
      });
  return node;
}

platform::Result<void, tcp::TcpError> ClusterOrchestrator::connect(const std::string& peer,
                                                                   const std::string& host,
                                                                   std::uint16_t port) {
  // A failed dial returns here, before this call marks the peer as healthy.
  QUORVEL_RETURN_IF_ERROR(transport_->connect(peer, host, port));
  membership_->set_health(peer, NodeHealth::Healthy);
  return {};
}

void ClusterOrchestrator::set_query_executor(QueryExecutor executor) {
  // An empty function is stored as null, which answer reports as a missing executor; calling an
  // empty std::function would throw.
  auto shared = executor ? std::make_shared<const QueryExecutor>(std::move(executor)) : nullptr;
  std::lock_guard lock(executor_->mutex);
  executor_->executor = std::move(shared);
}

Result<QueryResponse> ClusterOrchestrator::send_query(const std::string& target,
                                                      QueryRequest request) {
  // Read now, because the request is moved into the message below and the time-out is needed for
  // both the wait and the error text.
  const std::uint64_t timeout_ms = request.timeout_ms;
  // Registered before sending, so that a reply faster than this thread is not lost.
  auto waiter = transport_->expect_reply(target, request.request_id);
  if (auto sent = transport_->send_request(waiter, Message(std::move(request))); !sent) {
    // A waiter whose request never went out must be taken back too, as no reply will come for it.
    transport_->forget_reply(waiter);
    return platform::fail(sent.error());
  }
  // Capped where std::chrono::milliseconds ends rather than wrapped: 2^64 - 1, a caller's "no
  // limit", would otherwise read as -1 and time out at once.
  auto reply = transport_->wait_reply(
      waiter, std::chrono::milliseconds(platform::saturating_int64(timeout_ms)));
  // Done for a reply and an error alike, so that an answer arriving after the time-out finds
  // nobody waiting and is dropped.
  transport_->forget_reply(waiter);
  if (!reply) {
    if (reply.error().kind() == tcp::TcpError::Kind::Timeout) {
      // A time-out that passed before the request went out says that it was not run.
      const bool unsent = reply.error().message().ends_with(tcp::kNotSentInTime);
      return platform::fail(ChainError::network(fmt::format(
          "Query timeout after {}ms{}", timeout_ms, unsent ? tcp::kNotSentInTime : "")));
    }
    // Any other failure, such as a connection that closed, keeps the transport's own text.
    return platform::fail(ChainError::network(reply.error().message()));
  }
  return std::move(*reply);
}

void ClusterOrchestrator::shutdown() {
  // The transport is null when start failed, and the destructor still comes through here.
  if (transport_) transport_->shutdown();
}

}  // namespace quorvel::tensor_chain

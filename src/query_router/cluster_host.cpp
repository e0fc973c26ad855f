// The host's cluster operations and the execution of shard plans.

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "query_router/distributed.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/result_binary.hpp"
#include "tensor_chain/chain.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"

namespace quorvel::query_router {

namespace {

constexpr std::string_view kShardNotFound = "Shard {} not found";
constexpr std::string_view kUnknownError = "Unknown error";
constexpr std::string_view kDeserialization = "Deserialization error: {}";
constexpr std::string_view kShardFailed = "Shard {} failed: {}";

std::uint64_t micros_since(platform::Env& env, std::uint64_t start_nanos) {
  // Rounds down to whole microseconds: 2999 ns gives 2.
  return (env.monotonic_nanos() - start_nanos) / 1000;
}

// The result a successful reply carries, or the text of why there is none.
platform::Result<QueryResult, std::string> reply_result(const tensor_chain::QueryResponse& reply) {
  // A failed reply may carry no text, so the caller still gets a message to show.
  if (!reply.success) return platform::fail(reply.error.value_or(std::string(kUnknownError)));
  auto decoded = decode_result(reply.result);
  if (!decoded) return platform::fail(fmt::format(kDeserialization, decoded.error().message()));
  return std::move(*decoded);
}

}  // namespace

void QueryRouter::init_chain(std::shared_ptr<tensor_chain::TensorChain> chain) {
  chain_ = std::move(chain);
}

void QueryRouter::init_cluster(std::shared_ptr<tensor_chain::ClusterOrchestrator> cluster,
                               std::shared_ptr<platform::AsyncRuntime> runtime) {
  // Detaching first cuts the previous node off from this router before cluster_ is replaced. A
  // null cluster then simply leaves the router detached.
  detach_cluster_executor();
  cluster_ = std::move(cluster);
  cluster_runtime_ = std::move(runtime);
  if (!cluster_) return;
  // A peer's statement takes the router's turn first and then looks whether the router is
  // still attached: detaching clears the link under the turn, so once it has, no remote
  // statement is running here or will start.
  cluster_link_ = std::make_shared<std::atomic<const QueryRouter*>>(this);
  // The callback holds its own shared copies of the turn and the link instead of capturing this,
  // so a call arriving late still has both to lock and read after the router has let go of its
  // link.
  cluster_->set_query_executor(
      [turn = turn_, link = cluster_link_](const tensor_chain::QueryRequest& request)
          -> platform::Result<std::vector<std::uint8_t>, std::string> {
        const ExecutionTurn::Hold hold(turn.get());
        const QueryRouter* router = link->load();
        if (router == nullptr) return platform::fail(std::string("this node left the cluster"));
        // The same local path that scatter-gather uses for its own shard.
        auto result = router->execute_parsed_local(request.query);
        if (!result) return platform::fail(result.error().message());
        auto bytes = encode_result(*result);
        if (!bytes) return platform::fail(bytes.error().message());
        return std::move(*bytes);
      });
}

// The order matters. Clearing the executor comes first, then taking the turn waits for a statement
// that is already running, and the null stored under the turn makes calls still queued for it fail
// instead of using the router. A second call finds no link and skips that step.
void QueryRouter::detach_cluster_executor() {
  if (cluster_) cluster_->set_query_executor(nullptr);
  if (cluster_link_) {
    const auto hold = hold_turn();
    cluster_link_->store(nullptr);
    cluster_link_.reset();
  }
}

void QueryRouter::shutdown_cluster() {
  // The node must lose its way into this router before it is shut down, so that no peer's
  // statement runs here during the teardown.
  detach_cluster_executor();
  if (cluster_) cluster_->shutdown();
  // The node goes before its runtime: its tasks run on it.
  cluster_.reset();
  cluster_runtime_.reset();
}

// local_shard is compared with the shard numbers of a plan; the matching shard runs in this
// process in a scatter-gather, without a network request.
void QueryRouter::init_shard_planner(std::shared_ptr<QueryPlanner> planner,
                                     std::uint64_t local_shard, DistributedConfig config) {
  query_planner_ = std::move(planner);
  local_shard_ = local_shard;
  distributed_config_ = config;
}

// Only a failure to get a reply becomes an error here. A reply whose success is false is returned
// as a value, so the caller must check it, as execute_distributed does through reply_result.
Result<tensor_chain::QueryResponse> QueryRouter::execute_on_shard(const std::string& target,
                                                                  std::string query,
                                                                  std::uint64_t request_id,
                                                                  std::uint64_t shard,
                                                                  std::uint64_t timeout_ms) const {
  if (!cluster_) return platform::fail(RouterError::chain_error("cluster not attached"));
  // Gives up the turn until this function returns. Two nodes querying each other would otherwise
  // each hold the turn the other's statement needs, and both would wait out their time-outs.
  const ExecutionTurn::StepAside aside(turn_.get());  // while the other node answers
  auto reply = cluster_->send_query(
      target,
      tensor_chain::QueryRequest{request_id, std::move(query), shard, std::nullopt, timeout_ms});
  if (!reply) return platform::fail(RouterError::chain_error(reply.error().message()));
  return std::move(*reply);
}

// Asks the shards one after another in the order given, so their waits add up. A failure is
// recorded as an entry with its error set, not returned as an error of the whole call.
std::vector<ShardResult> QueryRouter::execute_scatter_gather(
    const std::vector<std::uint64_t>& shards, std::string_view query,
    const std::vector<std::string>& nodes) const {
  std::vector<ShardResult> results;
  results.reserve(shards.size());
  auto failed = [](std::uint64_t shard, std::string error) {
    return ShardResult{shard, QueryResult::empty(), std::move(error), 0};
  };
  platform::Env& env = relational_->store().env();
  for (const std::uint64_t shard : shards) {
    const std::uint64_t start = env.monotonic_nanos();
    if (shard == local_shard_) {
      auto local = execute_parsed_local(query);
      if (local) {
        results.push_back({shard, std::move(*local), std::nullopt, micros_since(env, start)});
      } else if (distributed_config_.fail_fast) {
        // Earlier results are dropped and the failure is the sole entry. execute_distributed loses
        // nothing by this, since one failed shard fails its whole query.
        return {failed(shard, local.error().message())};
      } else {
        results.push_back(failed(shard, local.error().message()));
      }
      continue;
    }
    // A shard number is an index into nodes: with three nodes, 0 to 2 can be reached and 3 is
    // reported as not found.
    if (shard >= nodes.size() || !cluster_) {
      results.push_back(failed(shard, fmt::format(kShardNotFound, shard)));
      continue;
    }
    // Lives for one pass of the loop, so the turn is held again before a following local shard
    // runs.
    const ExecutionTurn::StepAside aside(turn_.get());  // while the other node answers
    auto reply = cluster_->send_query(
        nodes[shard],
        tensor_chain::QueryRequest{platform::crypto::random_u64(), std::string(query), shard,
                                   std::nullopt, distributed_config_.shard_timeout_ms});
    if (!reply) {
      results.push_back(failed(shard, reply.error().message()));
      continue;
    }
    auto result = reply_result(*reply);
    if (!result) {
      results.push_back(failed(shard, std::move(result.error())));
      continue;
    }
    // The time is the one the reply reports, whereas the local shard is timed here.
    results.push_back({shard, std::move(*result), std::nullopt, reply->execution_time_us});
  }
  return results;
}

Result<QueryResult> QueryRouter::execute_distributed(const QueryPlan& plan) const {
  std::vector<std::string> nodes;
  // The order of the membership view decides which node a shard number means.
  for (const auto& node : cluster_->membership().view().nodes) nodes.push_back(node.node_id);

  if (const auto* single = std::get_if<QueryPlan::SingleShard>(&plan.value)) {
    if (single->shard >= nodes.size()) {
      return platform::fail(
          RouterError::invalid_argument(fmt::format(kShardNotFound, single->shard)));
    }
    QUORVEL_ASSIGN_OR_RETURN(
        auto reply,
        execute_on_shard(nodes[single->shard], single->query, platform::crypto::random_u64(),
                         single->shard, distributed_config_.shard_timeout_ms));
    auto result = reply_result(reply);
    if (!result) return platform::fail(RouterError::chain_error(result.error()));
    return std::move(*result);
  }

  // A plan of another kind must not get this far: std::get throws when the variant holds something
  // else.
  const auto& gather = std::get<QueryPlan::ScatterGather>(plan.value);
  std::vector<ShardResult> results =
      execute_scatter_gather(gather.shards, shard_query(gather.query, gather.strategy), nodes);
  // A partial answer would look like a complete one: if shards hold 1, 2 and 3 rows and the last
  // fails, a merged count would say 3 instead of 6. The first failure in list order is the one
  // reported.
  for (const ShardResult& shard : results) {
    if (shard.error) {
      return platform::fail(
          RouterError::chain_error(fmt::format(kShardFailed, shard.shard, *shard.error)));
    }
  }
  return ResultMerger::merge(std::move(results), gather.strategy, gather.query);
}

}  // namespace quorvel::query_router

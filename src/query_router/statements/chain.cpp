// The chain statements (BEGIN CHAIN, COMMIT CHAIN, ROLLBACK CHAIN TO, CHAIN ..., SHOW CODEBOOK,
// ANALYZE CODEBOOK TRANSITIONS) and CLUSTER, one runner per kind.
//
// The chain statements need the caller's identity and then an attached chain; CLUSTER needs
// neither and answers as a single node while no orchestrator is attached. Connecting and
// disconnecting a cluster are host operations, never statements.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/statements.hpp"
#include "quorvel_parser/ast.hpp"
#include "tensor_chain/chain.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"

namespace quorvel::query_router {
namespace {

namespace qp = quorvel_parser;
namespace tc = tensor_chain;
using platform::fail;

constexpr std::string_view kChainNotInitialized = "Chain not initialized";
// The constants with braces are patterns for fmt::format, so the number and order of the arguments
// at each call must match the placeholders.
constexpr std::string_view kBlockNotFound = "Block {} not found";
// Stands where a block hash would be in the answer to COMMIT CHAIN, which appends no block and so
// has no hash to give.
constexpr std::string_view kPendingBlockHash = "pending";
constexpr std::string_view kClusterDisconnect =
    "CLUSTER DISCONNECT requires shell support. Use the shell command or call "
    "router.shutdown_cluster() from code.";
constexpr std::string_view kNotConnected = "Not connected to cluster";
constexpr std::string_view kSingleNodeStatus = "Cluster: single-node mode (not connected)";
constexpr std::string_view kSingleNodeNodes = "No cluster nodes (single-node mode)";
constexpr std::string_view kSingleNodeLeader = "No leader (single-node mode)";
constexpr std::string_view kStatus =
    "Cluster Status:\n  Node ID: {}\n  Role: {}\n  Leader: {}\n  Chain Height: {}\n  Commit "
    "Index: {}";
// The count includes the line of the node itself, as both arguments come from the same list of
// lines.
constexpr std::string_view kNodes = "Cluster Nodes ({}):\n{}";
constexpr std::string_view kLeaderSelf = "Leader: {} (this node)";
constexpr std::string_view kLeader = "Leader: {}";
constexpr std::string_view kNoLeader = "No leader elected (election in progress)";

// Only the message crosses over to the router's error; the kind of the chain's error is dropped.
// The text a caller sees starts with "Chain error: ".
RouterError chain_error(const tc::ChainError& error) {
  return RouterError::chain_error(error.message());
}

// The type of the payload picks the alternative of ChainResult, so a runner has to pass exactly
// the type it means to answer with.
QueryResult chain_answer(auto payload) {
  return QueryResult::chain(ChainResult(std::move(payload)));
}

// The visitor run_chain hands to std::visit, which compiles only if there is a call operator for
// every alternative of the statement. The operators are const, yet they can change the chain,
// since the member is a reference. It must not outlive the chain it refers to.
struct ChainRunner {
  tc::TensorChain& chain;

  // Only the id goes into the answer, as text. The workspace stays open with the chain's
  // transaction manager, where it can be looked up by that id until it is released.
  Result<QueryResult> operator()(const qp::ChainOp::BeginTransaction&) const {
    auto workspace = chain.begin();
    if (!workspace) return fail(chain_error(workspace.error()));
    return chain_answer(ChainResult::TransactionBegun{fmt::to_string((*workspace)->tx_id())});
  }
  // Nothing is committed or rolled back, but the workspace BEGIN opened (with its snapshot of
  // the whole store) is released, so that repeated transactions do not pile up.
  Result<QueryResult> operator()(const qp::ChainOp::Commit&) const {
    chain.transactions().release_latest();
    return chain_answer(ChainResult::Committed{std::string(kPendingBlockHash), chain.height()});
  }
  // The height is converted before the release, so a refused argument leaves the open workspace as
  // it was. The height is echoed without being compared to the chain: at height 3, ROLLBACK CHAIN
  // TO 5 answers 5.
  Result<QueryResult> operator()(const qp::ChainOp::RollbackTo& op) const {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t height, expr_to_u64(op.height));
    chain.transactions().release_latest();
    return chain_answer(ChainResult::RolledBack{height});
  }
  Result<QueryResult> operator()(const qp::ChainOp::History& op) const {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, eval_string_expr(op.key));
    auto history = chain.history(key);
    if (!history) return fail(chain_error(history.error()));
    std::vector<ChainHistoryEntry> entries;
    entries.reserve(history->size());
    // Each entry pairs a block height with the transaction written out as text, such as
    // TableDelete { table: "users", row_id: 4 }. The last field is left empty.
    for (const auto& [height, transaction] : *history)
      entries.push_back(ChainHistoryEntry{height, transaction.debug_text(), std::nullopt});
    return chain_answer(std::move(entries));
  }
  // The arguments are converted only for their errors: [0.1, 'a'] is refused with "Expected
  // number", while a valid embedding gets the empty list. The elements are checked before the
  // limit, so a bad element is the error reported when both are wrong.
  Result<QueryResult> operator()(const qp::ChainOp::Similar& op) const {
    for (const auto& element : op.embedding) QUORVEL_RETURN_IF_ERROR(expr_to_f32(element));
    if (op.limit) QUORVEL_RETURN_IF_ERROR(expr_to_u64(*op.limit));
    return chain_answer(std::vector<ChainSimilarResult>{});
  }
  // Both heights are echoed beside fixed zeros. They are not compared with each other or with the
  // height of the chain.
  Result<QueryResult> operator()(const qp::ChainOp::Drift& op) const {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t from, expr_to_u64(op.from));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t to, expr_to_u64(op.to));
    return chain_answer(ChainDriftResult{from, to, 0, 0, 0});
  }
  Result<QueryResult> operator()(const qp::ChainOp::ShowCodebookGlobal&) const {
    return chain_answer(ChainCodebookInfo{"global", 0, 0, std::nullopt});
  }
  // The domain is evaluated first, so a bad expression is an error; otherwise it comes back in the
  // answer, which the global form leaves empty.
  Result<QueryResult> operator()(const qp::ChainOp::ShowCodebookLocal& op) const {
    QUORVEL_ASSIGN_OR_RETURN(std::string domain, eval_string_expr(op.key));
    return chain_answer(ChainCodebookInfo{"local", 0, 0, std::move(domain)});
  }
  Result<QueryResult> operator()(const qp::ChainOp::AnalyzeTransitions&) const {
    return chain_answer(ChainTransitionAnalysis{});
  }
  Result<QueryResult> operator()(const qp::ChainOp::Height&) const {
    // The braces make the payload exactly a std::uint64_t, the alternative that stands for a
    // height, and reject a narrowing conversion at compile time.
    return chain_answer(std::uint64_t{chain.height()});
  }
  Result<QueryResult> operator()(const qp::ChainOp::Tip&) const {
    const tc::Hash tip = chain.tip_hash();
    return chain_answer(ChainResult::Tip{tc::hash_hex(tip), chain.height()});
  }
  Result<QueryResult> operator()(const qp::ChainOp::Block& op) const {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t height, expr_to_u64(op.height));
    auto block = chain.get_block(height);
    // Two layers to unwrap: the outer one fails when the read itself fails, the inner one is empty
    // when there is no block at that height. With three blocks after genesis, CHAIN BLOCK 99 ends
    // in the second case and answers "Block 99 not found".
    if (!block) return fail(chain_error(block.error()));
    if (!*block) return fail(RouterError::chain_error(fmt::format(kBlockNotFound, height)));
    const tc::Block& found = **block;
    return chain_answer(ChainBlockInfo{height, tc::hash_hex(found.hash()),
                                       tc::hash_hex(found.header.prev_hash), found.header.timestamp,
                                       found.transactions.size(), found.header.proposer});
  }
  // A broken chain is the answer, not a failure.
  Result<QueryResult> operator()(const qp::ChainOp::Verify&) const {
    auto verified = chain.verify();
    // The message of the first layer's error becomes the single entry in the list of problems, so
    // the statement still succeeds.
    if (!verified) return chain_answer(ChainResult::Verified{false, {verified.error().message()}});
    return chain_answer(ChainResult::Verified{true, {}});
  }
};

// The node itself is listed first, from its own id rather than from the view, and the others
// follow in the order of the view. Membership is read once, so the node list and the health lists
// come from the same view.
std::string cluster_nodes(const tc::ClusterOrchestrator& cluster) {
  const tc::ClusterView view = cluster.membership().view();
  std::vector<std::string> lines = {fmt::format("  {} (self)", cluster.node_id())};
  auto listed = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const auto& node : view.nodes) {
    // Without this skip the node would appear twice, and be counted twice, whenever the view
    // contains it.
    if (node.node_id == cluster.node_id()) continue;
    // Healthy is tested before failed, and a node in neither list is "unknown". A degraded node
    // ends up there too.
    const char* health = listed(view.healthy_nodes, node.node_id)  ? "healthy"
                         : listed(view.failed_nodes, node.node_id) ? "failed"
                                                                   : "unknown";
    lines.push_back(fmt::format("  {} - {}", node.node_id, health));
  }
  return fmt::format(kNodes, lines.size(), fmt::join(lines, "\n"));
}

// Reached only with a cluster attached and after run_cluster has dealt with Connect and
// Disconnect. Whatever is neither Status nor Nodes gets the leader answer, so a new kind of
// statement needs its own branch above that.
Result<QueryResult> cluster_answer(const tc::ClusterOrchestrator& cluster,
                                   const qp::ClusterOp& op) {
  if (std::holds_alternative<qp::ClusterOp::Status>(op.value)) {
    const auto leader = cluster.current_leader();
    return QueryResult::value(
        fmt::format(kStatus, cluster.node_id(), cluster.is_leader() ? "Leader" : "Follower",
                    leader.value_or("(unknown)"), cluster.chain_height(), cluster.commit_index()));
  }
  if (std::holds_alternative<qp::ClusterOp::Nodes>(op.value)) {
    return QueryResult::value(cluster_nodes(cluster));
  }
  const auto leader = cluster.current_leader();
  // Has to come before the two answers below, which dereference the leader.
  if (!leader) return QueryResult::value(std::string(kNoLeader));
  if (cluster.is_leader()) return QueryResult::value(fmt::format(kLeaderSelf, *leader));
  return QueryResult::value(fmt::format(kLeader, *leader));
}

}  // namespace

// ---- the chain ----

Result<QueryResult> run_chain(const QueryRouter& router, const qp::ChainOp& op) {
  // Identity is checked before the chain, so a router with neither reports the missing identity.
  if (!identified(router)) return fail(RouterError::authentication_required());
  if (!router.chain()) {
    return fail(RouterError(RouterError::Kind::ChainError, std::string(kChainNotInitialized)));
  }
  return std::visit(ChainRunner{*router.chain()}, op.value);
}

// COMMIT and ROLLBACK count as writes because they release a workspace, though they leave the
// blocks alone. The other chain statements only read.
bool operation_writes(const qp::ChainOp& op) {
  return holds_one_of<qp::ChainOp::BeginTransaction, qp::ChainOp::Commit, qp::ChainOp::RollbackTo>(
      op.value);
}

// ---- CLUSTER ----

Result<QueryResult> run_cluster(const QueryRouter& router, const qp::ClusterOp& op) {
  const auto& cluster = router.cluster();
  // Handled before looking at the attached cluster, so the refusal is the same with or without
  // one. The address is evaluated only to be quoted in the message, and a bad expression returns
  // its own error instead.
  if (const auto* connect = std::get_if<qp::ClusterOp::Connect>(&op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string address, eval_string_expr(connect->address));
    return fail(RouterError::invalid_argument(fmt::format(kClusterConnect, address)));
  }
  if (std::holds_alternative<qp::ClusterOp::Disconnect>(op.value)) {
    return fail(
        RouterError::invalid_argument(std::string(cluster ? kClusterDisconnect : kNotConnected)));
  }
  // From here on no cluster is attached, and the remaining statements get fixed single-node texts
  // as successful answers, not errors.
  if (cluster) return cluster_answer(*cluster, op);
  if (std::holds_alternative<qp::ClusterOp::Status>(op.value)) {
    return QueryResult::value(std::string(kSingleNodeStatus));
  }
  if (std::holds_alternative<qp::ClusterOp::Nodes>(op.value)) {
    return QueryResult::value(std::string(kSingleNodeNodes));
  }
  return QueryResult::value(std::string(kSingleNodeLeader));
}

// Both count as writes even though run_cluster refuses them in every case.
bool operation_writes(const qp::ClusterOp& op) {
  return holds_one_of<qp::ClusterOp::Connect, qp::ClusterOp::Disconnect>(op.value);
}

}  // namespace quorvel::query_router

// The service statements without files of their own: the chain statements and CLUSTER (VAULT,
// CACHE, BLOB and BLOBS, and the checkpoint statements are in vault.cpp, cache.cpp, blob.cpp
// and checkpoint.cpp).
//
// Each runner first checks, in its own order, the caller's identity and the service slots it
// needs, so a caller learns what is missing before anything is converted or changed. The
// order is part of what callers see: VAULT names the missing vault before the missing
// identity; CACHE, BLOB, BLOBS and the chain ask for the identity first; the checkpoint
// statements need no identity but the checkpoint manager and the blob runtime it runs on.

#include <fmt/format.h>

#include <string_view>

#include "platform/error.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/statements.hpp"
#include "quorvel_parser/ast.hpp"

namespace quorvel::query_router {
namespace {

namespace qp = quorvel_parser;
using platform::fail;

constexpr std::string_view kChainNotInitialized = "Chain not initialized";
constexpr std::string_view kClusterConnect =
    "CLUSTER CONNECT '{}' requires shell support. Use the shell command or call "
    "router.init_cluster() from code.";
constexpr std::string_view kClusterDisconnect =
    "CLUSTER DISCONNECT requires shell support. Use the shell command or call "
    "router.shutdown_cluster() from code.";
constexpr std::string_view kNotConnected = "Not connected to cluster";
constexpr std::string_view kSingleNodeStatus = "Cluster: single-node mode (not connected)";
constexpr std::string_view kSingleNodeNodes = "No cluster nodes (single-node mode)";
constexpr std::string_view kSingleNodeLeader = "No leader (single-node mode)";
// A slot can only be filled by a host that attaches the service; this build has no such
// host, so past its guards a runner has nothing to call.
constexpr std::string_view kServiceUnavailable = "{} operations are not available in this build";

// What the guards look at: whether the caller named itself and which slots are filled.
struct Slots {
  bool identified = false;
  bool chain = false;
  bool cluster = false;
};

RouterError error(RouterError::Kind kind, std::string_view text) {
  return RouterError(kind, std::string(text));
}

RouterError unavailable(RouterError::Kind kind, std::string_view service) {
  return RouterError(kind, fmt::format(kServiceUnavailable, service));
}

Result<QueryResult> chain_guards(const Slots& slots) {
  if (!slots.identified) return fail(RouterError::authentication_required());
  if (!slots.chain) return fail(error(RouterError::Kind::ChainError, kChainNotInitialized));
  return fail(unavailable(RouterError::Kind::ChainError, "Chain"));
}

// CLUSTER needs neither identity nor service; without an orchestrator it answers for a
// single node, and connecting is never done from a statement.
Result<QueryResult> cluster_answer(const Slots& slots, const qp::ClusterOp& op) {
  if (const auto* connect = std::get_if<qp::ClusterOp::Connect>(&op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string address, eval_string_expr(connect->address));
    return fail(RouterError::invalid_argument(fmt::format(kClusterConnect, address)));
  }
  if (std::holds_alternative<qp::ClusterOp::Disconnect>(op.value)) {
    return fail(RouterError::invalid_argument(
        std::string(slots.cluster ? kClusterDisconnect : kNotConnected)));
  }
  if (slots.cluster) return fail(unavailable(RouterError::Kind::InvalidArgument, "Cluster"));
  if (std::holds_alternative<qp::ClusterOp::Status>(op.value)) {
    return QueryResult::value(std::string(kSingleNodeStatus));
  }
  if (std::holds_alternative<qp::ClusterOp::Nodes>(op.value)) {
    return QueryResult::value(std::string(kSingleNodeNodes));
  }
  return QueryResult::value(std::string(kSingleNodeLeader));
}

Slots slots_of(const QueryRouter& router) {
  return Slots{
      .identified = identified(router),
      .chain = router.chain() != nullptr,
      .cluster = router.cluster() != nullptr,
  };
}

template <typename... Reads, typename Variant>
bool holds_one_of(const Variant& value) {
  return (std::holds_alternative<Reads>(value) || ...);
}

}  // namespace

// An identity of no characters names nobody, so it authenticates nobody.
bool identified(const QueryRouter& router) {
  return router.identity().has_value() && !router.identity()->empty();
}

// ---- the chain ----

Result<QueryResult> run_chain(const QueryRouter& router, const qp::ChainOp& /*op*/) {
  return chain_guards(slots_of(router));
}

bool operation_writes(const qp::ChainOp& op) {
  return holds_one_of<qp::ChainOp::BeginTransaction, qp::ChainOp::Commit, qp::ChainOp::RollbackTo>(
      op.value);
}

// ---- CLUSTER ----

Result<QueryResult> run_cluster(const QueryRouter& router, const qp::ClusterOp& op) {
  return cluster_answer(slots_of(router), op);
}

bool operation_writes(const qp::ClusterOp& op) {
  return holds_one_of<qp::ClusterOp::Connect, qp::ClusterOp::Disconnect>(op.value);
}

}  // namespace quorvel::query_router

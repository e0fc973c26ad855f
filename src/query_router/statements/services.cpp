// The service statements: BLOB, BLOBS, CHECKPOINT, ROLLBACK TO, CHECKPOINTS, the chain
// statements and CLUSTER, one runner per kind (VAULT and CACHE have their own files,
// vault.cpp and cache.cpp).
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

constexpr std::string_view kBlobStoreNotInitialized = "Blob store not initialized";
constexpr std::string_view kBlobRuntimeNotInitialized = "Blob runtime not initialized";
constexpr std::string_view kBlobStoreAlreadyInitialized = "Blob store already initialized";
constexpr std::string_view kUseInitBlob = "Use router.init_blob() to initialize blob storage";
constexpr std::string_view kCheckpointNotInitialized = "Checkpoint manager not initialized";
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
  bool blob = false;
  bool blob_runtime = false;
  bool checkpoint = false;
  bool chain = false;
  bool cluster = false;
};

RouterError error(RouterError::Kind kind, std::string_view text) {
  return RouterError(kind, std::string(text));
}

RouterError unavailable(RouterError::Kind kind, std::string_view service) {
  return RouterError(kind, fmt::format(kServiceUnavailable, service));
}

// The blob store and the runtime it runs on, after the identity.
Result<void> blob_guards(const Slots& slots) {
  if (!slots.blob) return fail(error(RouterError::Kind::BlobError, kBlobStoreNotInitialized));
  if (!slots.blob_runtime) {
    return fail(error(RouterError::Kind::BlobError, kBlobRuntimeNotInitialized));
  }
  return {};
}

Result<QueryResult> blob_statement_guards(const Slots& slots, const qp::BlobOp& op) {
  if (!slots.identified) return fail(RouterError::authentication_required());
  // INIT attaches nothing: it only tells whether a store is there.
  if (std::holds_alternative<qp::BlobOp::Init>(op.value)) {
    if (slots.blob) return QueryResult::value(std::string(kBlobStoreAlreadyInitialized));
    return fail(error(RouterError::Kind::BlobError, kUseInitBlob));
  }
  QUORVEL_RETURN_IF_ERROR(blob_guards(slots));
  return fail(unavailable(RouterError::Kind::BlobError, "Blob store"));
}

Result<QueryResult> blobs_guards(const Slots& slots) {
  if (!slots.identified) return fail(RouterError::authentication_required());
  QUORVEL_RETURN_IF_ERROR(blob_guards(slots));
  return fail(unavailable(RouterError::Kind::BlobError, "Blob store"));
}

// CHECKPOINT, ROLLBACK TO and CHECKPOINTS: the manager runs on the blob store's runtime.
Result<QueryResult> checkpoint_guards(const Slots& slots) {
  if (!slots.checkpoint) {
    return fail(error(RouterError::Kind::CheckpointError, kCheckpointNotInitialized));
  }
  if (!slots.blob_runtime) {
    return fail(error(RouterError::Kind::CheckpointError, kBlobRuntimeNotInitialized));
  }
  return fail(unavailable(RouterError::Kind::CheckpointError, "Checkpoint"));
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
      .blob = router.blob() != nullptr,
      .blob_runtime = router.blob_runtime() != nullptr,
      .checkpoint = router.checkpoint() != nullptr,
      .chain = router.chain() != nullptr,
      .cluster = router.cluster() != nullptr,
  };
}

}  // namespace

// An identity of no characters names nobody, so it authenticates nobody.
bool identified(const QueryRouter& router) {
  return router.identity().has_value() && !router.identity()->empty();
}

// ---- BLOB and BLOBS ----

Result<QueryResult> run_blob(const QueryRouter& router, const qp::BlobOp& op) {
  return blob_statement_guards(slots_of(router), op);
}

bool operation_writes(const qp::BlobOp& blob) {
  const auto& op = blob.value;
  // GET ... TO writes the artifact into a file.
  if (const auto* get = std::get_if<qp::BlobOp::Get>(&op)) return get->destination.has_value();
  return !holds_one_of<qp::BlobOp::Init, qp::BlobOp::Info, qp::BlobOp::Links, qp::BlobOp::Verify,
                       qp::BlobOp::Stats, qp::BlobOp::MetaGet>(op);
}

Result<QueryResult> run_blobs(const QueryRouter& router, const qp::BlobsQuery& /*query*/) {
  return blobs_guards(slots_of(router));
}

// ---- CHECKPOINT, ROLLBACK TO, CHECKPOINTS ----

Result<QueryResult> run_checkpoint(const QueryRouter& router,
                                   const qp::StatementKind::Checkpoint& /*checkpoint*/) {
  return checkpoint_guards(slots_of(router));
}

Result<QueryResult> run_rollback(const QueryRouter& router,
                                 const qp::StatementKind::Rollback& /*rollback*/) {
  return checkpoint_guards(slots_of(router));
}

Result<QueryResult> run_checkpoints(const QueryRouter& router,
                                    const qp::StatementKind::Checkpoints& /*list*/) {
  return checkpoint_guards(slots_of(router));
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

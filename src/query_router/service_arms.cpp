// The arms of the service statements: VAULT, CACHE, BLOB, BLOBS, CHECKPOINT, ROLLBACK TO,
// CHECKPOINTS, the chain statements and CLUSTER.
//
// Each arm first checks, in its own order, the caller's identity and the service slots it
// needs, so a caller learns what is missing before anything is converted or changed. The
// order is part of what callers see: VAULT names the missing vault before the missing
// identity; CACHE, BLOB, BLOBS and the chain ask for the identity first; the checkpoint
// statements need no identity but the checkpoint manager and the blob runtime it runs on.

#include <fmt/format.h>

#include <string_view>

#include "platform/error.hpp"
#include "query_router/dispatch.hpp"
#include "query_router/expr_convert.hpp"
#include "query_router/query_router.hpp"
#include "quorvel_parser/ast.hpp"

namespace quorvel::query_router {
namespace {

namespace qp = quorvel_parser;
using platform::fail;
using Tag = qp::StatementKind::Tag;

constexpr std::string_view kVaultNotInitialized = "Vault not initialized";
constexpr std::string_view kCacheNotInitialized = "Cache not initialized";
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
// host, so past its guards an arm has nothing to call.
constexpr std::string_view kServiceUnavailable = "{} operations are not available in this build";

// What the guards look at: whether the caller named itself and which slots are filled.
struct Slots {
  bool identified = false;
  bool vault = false;
  bool cache = false;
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

Result<QueryResult> exec_vault(const Slots& slots) {
  if (!slots.vault) return fail(error(RouterError::Kind::VaultError, kVaultNotInitialized));
  if (!slots.identified) return fail(RouterError::authentication_required());
  return fail(unavailable(RouterError::Kind::VaultError, "Vault"));
}

Result<QueryResult> exec_cache(const Slots& slots) {
  if (!slots.identified) return fail(RouterError::authentication_required());
  if (!slots.cache) return fail(error(RouterError::Kind::CacheError, kCacheNotInitialized));
  return fail(unavailable(RouterError::Kind::CacheError, "Cache"));
}

// The blob store and the runtime it runs on, after the identity.
Result<void> blob_guards(const Slots& slots) {
  if (!slots.blob) return fail(error(RouterError::Kind::BlobError, kBlobStoreNotInitialized));
  if (!slots.blob_runtime) {
    return fail(error(RouterError::Kind::BlobError, kBlobRuntimeNotInitialized));
  }
  return {};
}

Result<QueryResult> exec_blob(const Slots& slots, const qp::BlobOp& op) {
  if (!slots.identified) return fail(RouterError::authentication_required());
  // INIT attaches nothing: it only tells whether a store is there.
  if (std::holds_alternative<qp::BlobOp::Init>(op.value)) {
    if (slots.blob) return QueryResult::value(std::string(kBlobStoreAlreadyInitialized));
    return fail(error(RouterError::Kind::BlobError, kUseInitBlob));
  }
  QUORVEL_RETURN_IF_ERROR(blob_guards(slots));
  return fail(unavailable(RouterError::Kind::BlobError, "Blob store"));
}

Result<QueryResult> exec_blobs(const Slots& slots) {
  if (!slots.identified) return fail(RouterError::authentication_required());
  QUORVEL_RETURN_IF_ERROR(blob_guards(slots));
  return fail(unavailable(RouterError::Kind::BlobError, "Blob store"));
}

// CHECKPOINT, ROLLBACK TO and CHECKPOINTS: the manager runs on the blob store's runtime.
Result<QueryResult> exec_checkpoint_family(const Slots& slots) {
  if (!slots.checkpoint) {
    return fail(error(RouterError::Kind::CheckpointError, kCheckpointNotInitialized));
  }
  if (!slots.blob_runtime) {
    return fail(error(RouterError::Kind::CheckpointError, kBlobRuntimeNotInitialized));
  }
  return fail(unavailable(RouterError::Kind::CheckpointError, "Checkpoint"));
}

Result<QueryResult> exec_chain(const Slots& slots) {
  if (!slots.identified) return fail(RouterError::authentication_required());
  if (!slots.chain) return fail(error(RouterError::Kind::ChainError, kChainNotInitialized));
  return fail(unavailable(RouterError::Kind::ChainError, "Chain"));
}

// CLUSTER needs neither identity nor service; without an orchestrator it answers for a
// single node, and connecting is never done from a statement.
Result<QueryResult> exec_cluster(const Slots& slots, const qp::ClusterOp& op) {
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

}  // namespace

Result<QueryResult> QueryRouter::exec_service(const quorvel_parser::StatementKind& kind) const {
  // An identity of no characters names nobody, so it authenticates nobody.
  const Slots slots{
      .identified = identity_.has_value() && !identity_->empty(),
      .vault = vault_ != nullptr,
      .cache = cache_ != nullptr,
      .blob = blob_ != nullptr,
      .blob_runtime = blob_runtime_ != nullptr,
      .checkpoint = checkpoint_ != nullptr,
      .chain = chain_ != nullptr,
      .cluster = cluster_ != nullptr,
  };
  switch (kind.tag()) {
    case Tag::Vault:
      return exec_vault(slots);
    case Tag::Cache:
      return exec_cache(slots);
    case Tag::Blob:
      return exec_blob(slots, *kind.get_if<qp::BlobOp>());
    case Tag::Blobs:
      return exec_blobs(slots);
    case Tag::Checkpoint:
    case Tag::Rollback:
    case Tag::Checkpoints:
      return exec_checkpoint_family(slots);
    case Tag::Chain:
      return exec_chain(slots);
    case Tag::Cluster:
      return exec_cluster(slots, *kind.get_if<qp::ClusterOp>());
    default:
      return fail(unsupported_statement(kind.tag()));
  }
}

}  // namespace quorvel::query_router

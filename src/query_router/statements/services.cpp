// The service statements: BLOB, BLOBS, CHECKPOINT, ROLLBACK TO, CHECKPOINTS, one runner per
// kind (VAULT and CACHE have their own files, vault.cpp and cache.cpp; the chain statements
// and CLUSTER are in chain.cpp).
//
// Each runner first checks, in its own order, the caller's identity and the service slots it
// needs, so a caller learns what is missing before anything is converted or changed. The
// order is part of what callers see: VAULT names the missing vault before the missing
// identity; CACHE, BLOB and BLOBS ask for the identity first; the checkpoint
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
// A slot can only be filled by a host that attaches the service; this build has no such
// host, so past its guards a runner has nothing to call.
constexpr std::string_view kServiceUnavailable = "{} operations are not available in this build";

// What the guards look at: whether the caller named itself and which slots are filled.
struct Slots {
  bool identified = false;
  bool blob = false;
  bool blob_runtime = false;
  bool checkpoint = false;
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

// An identity of no characters names nobody, so it authenticates nobody.
Slots slots_of(const QueryRouter& router) {
  return Slots{
      .identified = identified(router),
      .blob = router.blob() != nullptr,
      .blob_runtime = router.blob_runtime() != nullptr,
      .checkpoint = router.checkpoint() != nullptr,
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

}  // namespace quorvel::query_router

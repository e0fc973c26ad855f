// CHECKPOINT, ROLLBACK TO and CHECKPOINTS: the attached checkpoint manager, driven on the blob
// runtime over the router's whole store.
//
// Guards first: the checkpoint manager, then the blob runtime; no identity is needed, except
// that while a vault is attached only its helm identity may roll back. A rollback replaces the
// store's contents underneath the engines, so what they keep in memory is rebuilt from the
// restored records before the statement answers; the vault's audit records are kept as the
// rollback found them.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "query_router/query_router.hpp"
#include "query_router/runtime_task.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/statements.hpp"
#include "quorvel_parser/ast.hpp"
#include "tensor_checkpoint/manager.hpp"
#include "tensor_vault/audit.hpp"
#include "tensor_vault/vault.hpp"

namespace quorvel::query_router {
namespace {

namespace qp = quorvel_parser;
using platform::fail;
using tensor_checkpoint::CheckpointManager;

constexpr std::string_view kManagerNotInitialized = "Checkpoint manager not initialized";
constexpr std::string_view kRuntimeNotInitialized = "Blob runtime not initialized";
constexpr std::string_view kOnRuntimeThread =
    "Checkpoint statements cannot run on a thread of the blob runtime";
constexpr std::string_view kCreated = "Checkpoint created: {}";
constexpr std::string_view kRolledBack = "Rolled back to checkpoint: {}";
constexpr std::uint64_t kDefaultListLimit = 10;

struct Attached {
  CheckpointManager& manager;
  platform::AsyncRuntime& runtime;
};

Result<Attached> attached(const QueryRouter& router) {
  if (!router.checkpoint()) {
    return fail(RouterError::checkpoint_error(std::string(kManagerNotInitialized)));
  }
  if (!router.blob_runtime()) {
    return fail(RouterError::checkpoint_error(std::string(kRuntimeNotInitialized)));
  }
  // Waiting for a task from a thread that must run it would never end.
  if (router.blob_runtime()->on_runtime_thread()) {
    return fail(RouterError::checkpoint_error(std::string(kOnRuntimeThread)));
  }
  return Attached{*router.checkpoint(), *router.blob_runtime()};
}

// One manager call as one task on the runtime; the manager's error becomes the statement's.
template <typename Call>
auto on_manager(const Attached& checkpoints, Call call) {
  return run_on_runtime_as(checkpoints.runtime, &RouterError::checkpoint_error,
                           [&]() { return call(checkpoints.manager); });
}

}  // namespace

Result<QueryResult> run_checkpoint(const QueryRouter& router,
                                   const qp::StatementKind::Checkpoint& checkpoint) {
  QUORVEL_ASSIGN_OR_RETURN(Attached checkpoints, attached(router));
  std::optional<std::string> name;
  if (checkpoint.name) {
    QUORVEL_ASSIGN_OR_RETURN(name, eval_string_expr(*checkpoint.name));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string id, on_manager(checkpoints, [&](CheckpointManager& m) {
                             return m.create(std::move(name));
                           }));
  return QueryResult::value(fmt::format(kCreated, id));
}

Result<QueryResult> run_rollback(const QueryRouter& router,
                                 const qp::StatementKind::Rollback& rollback) {
  QUORVEL_ASSIGN_OR_RETURN(Attached checkpoints, attached(router));
  // A rollback puts back grants, secrets and their versions with the rest of the store, so it
  // is the vault's helm identity's alone: anyone else could undo a revocation or a rotation.
  if (const auto& vault = router.vault()) {
    if (!identified(router)) return fail(RouterError::authentication_required());
    if (*router.identity() != vault->helm_identity()) {
      return fail(RouterError::vault_error(
          tensor_vault::VaultError(tensor_vault::VaultError::Kind::AccessDenied,
                                   "only helm can roll back while a vault is attached")
              .message()));
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string target, eval_string_expr(rollback.target));
  // The audit trail records what was done, rollbacks included: it is never taken back.
  constexpr std::string_view kept[] = {tensor_vault::kAuditPrefix};
  auto restored =
      on_manager(checkpoints, [&](CheckpointManager& m) { return m.rollback(target, kept); });
  // Rebuilt whatever the answer: a rollback that failed part way may have replaced records.
  router.reload_engines_after_restore();
  QUORVEL_RETURN_IF_ERROR(restored);
  tensor_vault::advance_audit_counter_past(router.relational()->store());
  return QueryResult::value(fmt::format(kRolledBack, target));
}

Result<QueryResult> run_checkpoints(const QueryRouter& router,
                                    const qp::StatementKind::Checkpoints& list) {
  QUORVEL_ASSIGN_OR_RETURN(Attached checkpoints, attached(router));
  std::uint64_t limit = kDefaultListLimit;
  if (list.limit) {
    QUORVEL_ASSIGN_OR_RETURN(limit, expr_to_u64(*list.limit));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<tensor_checkpoint::CheckpointInfo> found,
                           on_manager(checkpoints, [&](CheckpointManager& m) {
                             return m.list(static_cast<std::size_t>(limit));
                           }));
  std::vector<CheckpointInfo> answer;
  answer.reserve(found.size());
  for (auto& info : found) {
    answer.push_back(CheckpointInfo{.id = std::move(info.id),
                                    .name = std::move(info.name),
                                    .created_at = info.created_at,
                                    .is_auto = info.trigger.has_value()});
  }
  return QueryResult::checkpoint_list(std::move(answer));
}

}  // namespace quorvel::query_router

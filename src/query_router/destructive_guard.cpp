#include "query_router/destructive_guard.hpp"

#include <utility>

#include "platform/async/async_runtime.hpp"
#include "platform/error.hpp"
#include "query_router/query_router.hpp"
#include "query_router/runtime_task.hpp"
#include "tensor_checkpoint/manager.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kCancelled = "Operation cancelled by user";

}  // namespace

// A manager, the runtime it runs on, and a caller that is not itself on a runtime thread:
// waiting on the runtime from inside a runtime could stall the very thread that must run the
// task, so a caller there gets neither preview nor checkpoint.
bool destructive_guard_active(const QueryRouter& router) {
  return router.checkpoint() != nullptr && router.blob_runtime() != nullptr &&
         !platform::AsyncRuntime::in_runtime();
}

Result<bool> protect_destructive_op(const QueryRouter& router, std::string_view command,
                                    tensor_checkpoint::DestructiveOp op,
                                    std::vector<std::string> samples,
                                    std::optional<std::uint64_t> affected_count) {
  if (!destructive_guard_active(router)) return false;
  tensor_checkpoint::CheckpointManager& manager = *router.checkpoint();
  return run_on_runtime(*router.blob_runtime(), [&] {
    return manager.guard(command, std::move(op), std::move(samples), affected_count);
  });
}

Result<void> guard_destructive_op(const QueryRouter& router, DestructivePreview preview) {
  QUORVEL_ASSIGN_OR_RETURN(
      bool cancelled, protect_destructive_op(router, preview.command, std::move(preview.op),
                                             std::move(preview.samples), preview.affected_count));
  if (cancelled) return platform::fail(RouterError::checkpoint_error(std::string(kCancelled)));
  return {};
}

}  // namespace quorvel::query_router

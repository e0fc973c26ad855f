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

Result<void> guard_destructive_op(const QueryRouter& router,
                                  absl::FunctionRef<std::optional<DestructivePreview>()> build) {
  if (!destructive_guard_active(router)) return {};
  std::optional<DestructivePreview> preview = build();
  if (!preview) return {};
  tensor_checkpoint::CheckpointManager& manager = *router.checkpoint();
  const bool cancelled = run_on_runtime(*router.blob_runtime(), [&] {
    return manager.guard(preview->command, std::move(preview->op), std::move(preview->samples),
                         preview->affected_count);
  });
  if (cancelled) return platform::fail(RouterError::checkpoint_error(std::string(kCancelled)));
  return {};
}

}  // namespace quorvel::query_router

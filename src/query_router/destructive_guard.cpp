#include "query_router/destructive_guard.hpp"

#include <utility>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/runtime_task.hpp"
#include "tensor_checkpoint/manager.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kCancelled = "Operation cancelled by user";

}  // namespace

Result<bool> protect_destructive_op(const QueryRouter& router, std::string_view command,
                                    tensor_checkpoint::DestructiveOp op,
                                    std::vector<std::string> samples) {
  const auto& manager = router.checkpoint();
  const auto& runtime = router.blob_runtime();
  if (!manager || !runtime) return false;
  // Waiting on the runtime from inside a runtime could stall the very thread that must run
  // the task, so a caller there gets neither preview nor checkpoint.
  if (platform::AsyncRuntime::in_runtime()) return false;
  tensor_store::TensorStore& store = router.relational()->store();
  return run_on_runtime(
      *runtime, [&] { return manager->guard(command, std::move(op), std::move(samples), store); });
}

Result<void> guard_destructive_op(const QueryRouter& router, std::string_view command,
                                  tensor_checkpoint::DestructiveOp op,
                                  std::vector<std::string> samples) {
  QUORVEL_ASSIGN_OR_RETURN(
      bool cancelled, protect_destructive_op(router, command, std::move(op), std::move(samples)));
  if (cancelled) return platform::fail(RouterError::checkpoint_error(std::string(kCancelled)));
  return {};
}

}  // namespace quorvel::query_router

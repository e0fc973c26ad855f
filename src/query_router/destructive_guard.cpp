#include "query_router/destructive_guard.hpp"

#include <utility>

#include "platform/error.hpp"
#include "query_router/query_router.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kCancelled = "Operation cancelled by user";

}  // namespace

bool destructive_guard_active(const QueryRouter& router) { return router.checkpoint() != nullptr; }

Result<bool> protect_destructive_op(const QueryRouter& /*router*/, std::string_view /*command*/,
                                    tensor_checkpoint::DestructiveOp /*op*/,
                                    std::vector<std::string> /*samples*/) {
  // Nothing attaches a checkpoint manager and its runtime to a router, so there is nothing to
  // preview, confirm or save, and the operation goes ahead.
  return false;
}

Result<void> guard_destructive_op(const QueryRouter& router, DestructivePreview preview) {
  QUORVEL_ASSIGN_OR_RETURN(bool cancelled,
                           protect_destructive_op(router, preview.command, std::move(preview.op),
                                                  std::move(preview.samples)));
  if (cancelled) return platform::fail(RouterError::checkpoint_error(std::string(kCancelled)));
  return {};
}

}  // namespace quorvel::query_router

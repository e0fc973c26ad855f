#pragma once

// The destructive-operation guard: asked by every command and statement that destroys data,
// before it changes anything.
//
// A guard can only use what it is shown when a checkpoint manager is attached (it previews,
// confirms and saves through it). Callers therefore hand over a preview builder, which runs
// only then: reading the rows a DELETE would remove, or the edges of the nodes a batch would
// delete, costs nothing while no manager is attached, and the answers are the same either way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "query_router/error.hpp"
#include "tensor_checkpoint/destructive_op.hpp"

namespace quorvel::query_router {

class QueryRouter;

// What a destructive operation announces to the guard: the command as the user would read
// it, the operation with its counts, and a few sample lines of what it destroys. An operation
// on many items announces itself as one on its first; `affected_count` then tells how many
// items it reaches in all.
struct DestructivePreview {
  std::string command;
  tensor_checkpoint::DestructiveOp op;
  std::vector<std::string> samples;
  std::optional<std::uint64_t> affected_count = std::nullopt;
};

// Whether a guard could use a preview now: a checkpoint manager and the runtime it runs on are
// attached, and the caller is not on a runtime thread itself.
bool destructive_guard_active(const QueryRouter& router);

// Asks the guard about a destructive operation before it changes anything. `build` runs only
// when a guard can use what it returns: a DestructivePreview, or a std::optional of one that
// is empty when there is nothing to announce (a DELETE that matches no row), in which case the
// guard is not asked. Without a checkpoint manager on its runtime there is nothing to preview,
// confirm or save, and every operation goes ahead. A cancellation answers CheckpointError
// "Operation cancelled by user".
Result<void> guard_destructive_op(const QueryRouter& router,
                                  absl::FunctionRef<std::optional<DestructivePreview>()> build);

}  // namespace quorvel::query_router

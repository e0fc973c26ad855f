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
#include <string_view>
#include <utility>
#include <vector>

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

// Answers true when the operation was cancelled and must not run. Without a checkpoint
// manager on its runtime there is nothing to preview, confirm or save, and every operation
// goes ahead.
Result<bool> protect_destructive_op(const QueryRouter& router, std::string_view command,
                                    tensor_checkpoint::DestructiveOp op,
                                    std::vector<std::string> samples,
                                    std::optional<std::uint64_t> affected_count = std::nullopt);

// protect_destructive_op with the callers' common answer: its error unchanged, a cancellation
// as CheckpointError "Operation cancelled by user".
Result<void> guard_destructive_op(const QueryRouter& router, DestructivePreview preview);
// The same with a preview whose parts the caller already holds; prefer the builder form below
// where the preview costs a read.
inline Result<void> guard_destructive_op(const QueryRouter& router, std::string command,
                                         tensor_checkpoint::DestructiveOp op,
                                         std::vector<std::string> samples) {
  return guard_destructive_op(
      router, DestructivePreview{std::move(command), std::move(op), std::move(samples), {}});
}

// The same, with the preview built by `build` only when a guard can use it. `build` returns a
// DestructivePreview, or a std::optional of one that is empty when there is nothing to
// announce (a DELETE that matches no row), in which case the guard is not asked.
template <typename BuildPreview>
Result<void> guard_destructive_op(const QueryRouter& router, BuildPreview&& build) {
  if (!destructive_guard_active(router)) return {};
  std::optional<DestructivePreview> preview = std::forward<BuildPreview>(build)();
  if (!preview) return {};
  return guard_destructive_op(router, std::move(*preview));
}

}  // namespace quorvel::query_router

#pragma once

// The destructive-operation guard: asked by every command and statement that destroys data,
// before it changes anything.

#include <string>
#include <string_view>
#include <vector>

#include "query_router/error.hpp"
#include "tensor_checkpoint/destructive_op.hpp"

namespace quorvel::query_router {

class QueryRouter;

// Answers true when the operation was cancelled and must not run. Without a checkpoint
// manager on its runtime there is nothing to preview, confirm or save, and every operation
// goes ahead.
Result<bool> protect_destructive_op(const QueryRouter& router, std::string_view command,
                                    tensor_checkpoint::DestructiveOp op,
                                    std::vector<std::string> samples);

// protect_destructive_op with the callers' common answer: its error unchanged, a cancellation
// as CheckpointError "Operation cancelled by user".
Result<void> guard_destructive_op(const QueryRouter& router, std::string_view command,
                                  tensor_checkpoint::DestructiveOp op,
                                  std::vector<std::string> samples);

}  // namespace quorvel::query_router

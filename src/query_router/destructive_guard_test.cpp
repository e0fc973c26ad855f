#include "query_router/destructive_guard.hpp"

#include <gtest/gtest.h>

#include "query_router/query_router.hpp"

namespace quorvel::query_router {
namespace {

using tensor_checkpoint::DestructiveOp;

// With no checkpoint manager the guard lets everything through, so it never asks for the
// preview: a DELETE or DROP TABLE does not read the rows it is about to remove.
TEST(DestructiveGuard, BuildsNoPreviewWithoutACheckpointManager) {
  QueryRouter router;
  ASSERT_EQ(router.checkpoint(), nullptr);
  EXPECT_FALSE(destructive_guard_active(router));
  int built = 0;
  auto result = guard_destructive_op(router, [&] {
    ++built;
    return DestructivePreview{"DROP TABLE t", DestructiveOp{DestructiveOp::DropTable{"t", 3}}, {}};
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(built, 0);
}

}  // namespace
}  // namespace quorvel::query_router

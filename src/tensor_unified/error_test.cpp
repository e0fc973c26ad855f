/*
 * Pins the kind and the rendered text of UnifiedError values. One test walks a table of errors
 * built by the named factories and compares each with its expected prefix and detail. The other
 * starts from graph and relational engine errors and relies on their implicit conversion to
 * UnifiedError.
 */
#include "tensor_unified/error.hpp"

#include <gtest/gtest.h>

namespace quorvel::tensor_unified {
namespace {

TEST(UnifiedError, EveryVariantRendersItsMessage) {
  struct Case {
    UnifiedError error;
    UnifiedError::Kind kind;
    const char* message;
  };
  // The first batch row passes a text that is itself rendered, so "Vector error: " stays inside
  // the longer message. The second shows that index 0 and an empty key are still printed.
  const Case cases[] = {
      {UnifiedError::relational("Table not found: t"), UnifiedError::Kind::RelationalError,
       "Relational error: Table not found: t"},
      {UnifiedError::graph("Node not found: 4"), UnifiedError::Kind::GraphError,
       "Graph error: Node not found: 4"},
      {UnifiedError::vector("Empty vector provided"), UnifiedError::Kind::VectorError,
       "Vector error: Empty vector provided"},
      {UnifiedError::not_found("user:1"), UnifiedError::Kind::NotFound, "Entity not found: user:1"},
      {UnifiedError::invalid_operation("Path query needs an end"),
       UnifiedError::Kind::InvalidOperation, "Invalid operation: Path query needs an end"},
      // Index, key and error text, in that order.
      {UnifiedError::batch_operation_failed(2, "k3", "Vector error: Empty vector provided"),
       UnifiedError::Kind::BatchOperationFailed,
       "Batch operation failed at index 2 (key: k3): Vector error: Empty vector provided"},
      {UnifiedError::batch_operation_failed(0, "", "empty key"),
       UnifiedError::Kind::BatchOperationFailed,
       "Batch operation failed at index 0 (key: ): empty key"},
  };
  // The expected text is streamed into the kind check so that a failure names the row it came
  // from.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(UnifiedError, EngineErrorsKeepTheirMessage) {
  // This form of initialisation compiles only while the converting constructor is not explicit.
  const UnifiedError graph = graph_engine::GraphError::node_not_found(7);
  EXPECT_EQ(graph.kind(), UnifiedError::Kind::GraphError);
  EXPECT_EQ(graph.message(), "Graph error: Node not found: 7");

  const UnifiedError relational = relational_engine::RelationalError::table_not_found("users");
  EXPECT_EQ(relational.kind(), UnifiedError::Kind::RelationalError);
  EXPECT_EQ(relational.message(), "Relational error: Table not found: users");
}

}  // namespace
}  // namespace quorvel::tensor_unified

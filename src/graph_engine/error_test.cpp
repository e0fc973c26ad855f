/*
 * Checks the kind and exact wording of errors built by the `GraphError` factories, and that a
 * batch error keeps the error it wraps. One test walks a table of errors with their expected
 * results, and the other builds a nested error in an inner scope and reads it outside. The engine
 * header is needed for `storage_error`, which turns a store error into a `GraphError`.
 */
#include "graph_engine/error.hpp"

#include <gtest/gtest.h>

#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

// The edge id 18446744073709551615 is 2^64 - 1, so that row fails if an id is ever rendered
// through a signed or narrower type. The batch creation row passes through three layers: the store
// error renders "Key not found: not found: node:4", `storage_error` puts "Storage error: " before
// it, and the batch error adds its index 2 in front.
TEST(GraphError, EveryMessage) {
  using K = GraphError::Kind;
  struct Case {
    GraphError error;
    K kind;
    const char* message;
  } cases[] = {
      {GraphError::node_not_found(7), K::NodeNotFound, "Node not found: 7"},
      {GraphError::edge_not_found(18446744073709551615u), K::EdgeNotFound,
       "Edge not found: 18446744073709551615"},
      {GraphError::storage("Key not found: node:1"), K::StorageError,
       "Storage error: Key not found: node:1"},
      {GraphError::path_not_found(), K::PathNotFound, "No path found between nodes"},
      {GraphError::index_already_exists("Node", "age"), K::IndexAlreadyExists,
       "Index already exists: Node.age"},
      {GraphError::index_not_found("Edge", "weight"), K::IndexNotFound,
       "Index not found: Edge.weight"},
      {GraphError::negative_weight(3, -1.5), K::NegativeWeight, "Edge 3 has negative weight: -1.5"},
      {GraphError::constraint_violation("uniq", "duplicate"), K::ConstraintViolation,
       "Constraint 'uniq' violated: duplicate"},
      {GraphError::constraint_already_exists("uniq"), K::ConstraintAlreadyExists,
       "Constraint already exists: uniq"},
      {GraphError::constraint_not_found("uniq"), K::ConstraintNotFound,
       "Constraint not found: uniq"},
      {GraphError::batch_validation_failed(3, GraphError::node_not_found(7)),
       K::BatchValidationFailed, "Batch validation failed at index 3: Node not found: 7"},
      {GraphError::batch_creation_failed(
           2, storage_error(tensor_store::TensorStoreError::not_found("not found: node:4"))),
       K::BatchCreationFailed,
       "Batch creation failed at index 2: Storage error: Key not found: not found: node:4"},
      {GraphError::partial_deletion(9, {4, 5, 6}), K::PartialDeletion,
       "Partial deletion of node 9: 3 edges failed to delete"},
      {GraphError::id_space_exhausted("edge"), K::IdSpaceExhausted, "ID space exhausted for edge"},
      {GraphError::invalid_property_name("a:b"), K::InvalidPropertyName,
       "Invalid property name 'a:b': contains reserved character ':'"},
      {GraphError::corrupted_edge(5, "_to"), K::CorruptedEdge,
       "Corrupted edge 5: missing or invalid field '_to'"},
      {GraphError::reserved_property_name("_labels"), K::ReservedPropertyName,
       "Invalid property name '_labels': names beginning with '_' are the engine's own fields"},
      {GraphError::reserved_property_condition("_x"), K::ReservedPropertyCondition,
       "Condition on '_x' can never match: names beginning with '_' are the engine's own "
       "fields, never properties"},
  };
  for (const auto& c : cases) {
    // The streamed text tells which row failed, since a kind mismatch alone would not.
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(GraphError, CopiesKeepTheWrappedError) {
  // `inner` is destroyed when the lambda returns, so what is read below must be kept alive by the
  // batch error itself.
  GraphError copy = [] {
    GraphError inner = GraphError::edge_not_found(4);
    return GraphError::batch_creation_failed(1, inner);
  }();
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(copy.inner(), nullptr);
  EXPECT_EQ(copy.inner()->kind(), GraphError::Kind::EdgeNotFound);
  EXPECT_EQ(copy.message(), "Batch creation failed at index 1: Edge not found: 4");
}

}  // namespace
}  // namespace quorvel::graph_engine

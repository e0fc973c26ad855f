/*
 * Tells the binary codec how to write and read each checkpoint record, by listing its members in
 * stored order. Plain records list their fields directly, and nested ones rely on the shapes of
 * the records they contain, from `CheckpointState` down through the trigger to the single
 * operation. `DestructiveOp` is the exception: it passes through its variant, using the two helper
 * functions. Both state.cpp and the tests need these specializations visible wherever they encode
 * or decode.
 */
#pragma once

// The codec shapes of the checkpoint records: kept out of state.hpp so that only the code that
// encodes or decodes them compiles the codec's templates.

#include "binary_codec/binary_codec.hpp"
#include "tensor_checkpoint/state.hpp"

namespace quorvel::tensor_checkpoint::state_shapes {
// Hands out a reference, so encoding reads the operation in place. Both helpers are `inline`
// because more than one source file includes this header.
inline const DestructiveOp::Variant& op_variant(const DestructiveOp& op) { return op.op; }
// The decoding direction: takes the freshly decoded variant and moves it into the wrapper.
inline DestructiveOp op_from_variant(DestructiveOp::Variant&& variant) {
  return DestructiveOp{std::move(variant)};
}
}  // namespace quorvel::tensor_checkpoint::state_shapes

namespace quorvel::binary_codec {

namespace checkpoint_shapes {
using Op = tensor_checkpoint::DestructiveOp;
}

template <>
struct Shape<checkpoint_shapes::Op::Delete>
    : Fields<&checkpoint_shapes::Op::Delete::table, &checkpoint_shapes::Op::Delete::row_count> {};
template <>
struct Shape<checkpoint_shapes::Op::DropTable>
    : Fields<&checkpoint_shapes::Op::DropTable::table,
             &checkpoint_shapes::Op::DropTable::row_count> {};
// The order of the pointers matters beyond compiling: with the two exchanged, stored bytes would
// be read back with table and column swapped.
template <>
struct Shape<checkpoint_shapes::Op::DropIndex>
    : Fields<&checkpoint_shapes::Op::DropIndex::table, &checkpoint_shapes::Op::DropIndex::column> {
};
template <>
struct Shape<checkpoint_shapes::Op::NodeDelete>
    : Fields<&checkpoint_shapes::Op::NodeDelete::node_id,
             &checkpoint_shapes::Op::NodeDelete::edge_count> {};
template <>
struct Shape<checkpoint_shapes::Op::EdgeDelete>
    : Fields<&checkpoint_shapes::Op::EdgeDelete::edge_id> {};
template <>
struct Shape<checkpoint_shapes::Op::EmbedDelete>
    : Fields<&checkpoint_shapes::Op::EmbedDelete::key> {};
template <>
struct Shape<checkpoint_shapes::Op::VaultDelete>
    : Fields<&checkpoint_shapes::Op::VaultDelete::key> {};
template <>
struct Shape<checkpoint_shapes::Op::BlobDelete>
    : Fields<&checkpoint_shapes::Op::BlobDelete::artifact_id,
             &checkpoint_shapes::Op::BlobDelete::size> {};
template <>
struct Shape<checkpoint_shapes::Op::CacheClear>
    : Fields<&checkpoint_shapes::Op::CacheClear::entry_count> {};
// The wrapper adds no record level of its own. The operation is stored as its variant, so the
// position of an alternative identifies it: `CacheClear` is index 8, and index 9 fails to decode.
// Inserting or reordering alternatives would give stored indexes another meaning.
template <>
struct Shape<checkpoint_shapes::Op> : Via<checkpoint_shapes::Op, checkpoint_shapes::Op::Variant,
                                          &tensor_checkpoint::state_shapes::op_variant,
                                          &tensor_checkpoint::state_shapes::op_from_variant> {};

template <>
struct Shape<tensor_checkpoint::OperationPreview>
    : Fields<&tensor_checkpoint::OperationPreview::summary,
             &tensor_checkpoint::OperationPreview::sample_data,
             &tensor_checkpoint::OperationPreview::affected_count> {};
// The trigger has the operation in its middle, so `preview` can be read only after the operation's
// own fields have been decoded.
template <>
struct Shape<tensor_checkpoint::CheckpointTrigger>
    : Fields<&tensor_checkpoint::CheckpointTrigger::command,
             &tensor_checkpoint::CheckpointTrigger::operation,
             &tensor_checkpoint::CheckpointTrigger::preview> {};
template <>
struct Shape<tensor_checkpoint::RelationalCounts>
    : Fields<&tensor_checkpoint::RelationalCounts::table_count,
             &tensor_checkpoint::RelationalCounts::row_count> {};
// Both members are 64-bit counts, so exchanging them would raise no error and simply swap nodes
// and edges in stored checkpoints.
template <>
struct Shape<tensor_checkpoint::GraphCounts> : Fields<&tensor_checkpoint::GraphCounts::node_count,
                                                      &tensor_checkpoint::GraphCounts::edge_count> {
};
template <>
struct Shape<tensor_checkpoint::CheckpointMetadata>
    : Fields<&tensor_checkpoint::CheckpointMetadata::relational,
             &tensor_checkpoint::CheckpointMetadata::graph,
             &tensor_checkpoint::CheckpointMetadata::embedding_count,
             &tensor_checkpoint::CheckpointMetadata::key_count> {};
// `trigger` is optional and comes before `snapshot` and `metadata`. The `wider::State` shape in
// the tests repeats this order and must follow it, or its bytes stop being readable as a
// `CheckpointState`.
template <>
struct Shape<tensor_checkpoint::CheckpointState>
    : Fields<&tensor_checkpoint::CheckpointState::id, &tensor_checkpoint::CheckpointState::name,
             &tensor_checkpoint::CheckpointState::created_at,
             &tensor_checkpoint::CheckpointState::trigger,
             &tensor_checkpoint::CheckpointState::snapshot,
             &tensor_checkpoint::CheckpointState::metadata> {};

}  // namespace quorvel::binary_codec

/*
 * Checks the stored form of checkpoint states, the counts taken from a store and the texts of
 * checkpoint errors. The round-trip test runs each operation through `make`, `with_trigger`,
 * encode and decode. To produce bytes with an operation index that `DestructiveOp` lacks, the
 * `wider` types copy the layout of the real records with one more alternative, and their bytes go
 * to the real `decode_state`.
 */
#include "tensor_checkpoint/state.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "platform/env/mem_env.hpp"
#include "tensor_checkpoint/state_shapes.hpp"

namespace quorvel::tensor_checkpoint {

// The stored form with a tenth alternative, to write variant index 9.
namespace wider {
struct Extra {
  std::uint64_t n = 0;
};
using Op = std::variant<DestructiveOp::Delete, DestructiveOp::DropTable, DestructiveOp::DropIndex,
                        DestructiveOp::NodeDelete, DestructiveOp::EdgeDelete,
                        DestructiveOp::EmbedDelete, DestructiveOp::VaultDelete,
                        DestructiveOp::BlobDelete, DestructiveOp::CacheClear, Extra>;
// Same members in the same order as `CheckpointTrigger`; only the operation type differs, so the
// bytes around the operation agree with the real form.
struct Trigger {
  std::string command;
  Op operation;
  OperationPreview preview;
};
// Follows `CheckpointState` member by member. `CheckpointMetadata` is the real type, so its shape
// is shared rather than repeated.
struct State {
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;
  std::optional<Trigger> trigger;
  std::vector<std::uint8_t> snapshot;
  CheckpointMetadata metadata;
};
}  // namespace wider
}  // namespace quorvel::tensor_checkpoint

namespace quorvel::binary_codec {
template <>
struct Shape<tensor_checkpoint::wider::Extra> : Fields<&tensor_checkpoint::wider::Extra::n> {};
// `operation` is a bare `std::variant` here, while the real trigger reaches its variant through
// `Via`. Both give the same bytes, which the index 8 case below depends on.
template <>
struct Shape<tensor_checkpoint::wider::Trigger>
    : Fields<&tensor_checkpoint::wider::Trigger::command,
             &tensor_checkpoint::wider::Trigger::operation,
             &tensor_checkpoint::wider::Trigger::preview> {};
template <>
struct Shape<tensor_checkpoint::wider::State>
    : Fields<&tensor_checkpoint::wider::State::id, &tensor_checkpoint::wider::State::name,
             &tensor_checkpoint::wider::State::created_at,
             &tensor_checkpoint::wider::State::trigger, &tensor_checkpoint::wider::State::snapshot,
             &tensor_checkpoint::wider::State::metadata> {};
}  // namespace quorvel::binary_codec

namespace quorvel::tensor_checkpoint {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

// One sample of each operation with its expected name, in the order of the variant's alternatives.
// A new operation needs a row here to be covered by the round trip.
const std::vector<std::pair<DestructiveOp, std::string>>& every_op() {
  static const std::vector<std::pair<DestructiveOp, std::string>> ops = {
      {{DestructiveOp::Delete{"t", 3}}, "DELETE"},
      {{DestructiveOp::DropTable{"t", 4}}, "DROP TABLE"},
      {{DestructiveOp::DropIndex{"t", "c"}}, "DROP INDEX"},
      {{DestructiveOp::NodeDelete{7, 2}}, "NODE DELETE"},
      {{DestructiveOp::EdgeDelete{9}}, "EDGE DELETE"},
      {{DestructiveOp::EmbedDelete{"e"}}, "EMBED DELETE"},
      {{DestructiveOp::VaultDelete{"v"}}, "VAULT DELETE"},
      {{DestructiveOp::BlobDelete{"b", 10}}, "BLOB DELETE"},
      {{DestructiveOp::CacheClear{5}}, "CACHE CLEAR"},
  };
  return ops;
}

TEST(CheckpointStateTest, RoundTripsWithEveryOperation) {
  platform::MemEnv env;
  // The clock is set in milliseconds but `created_at` holds seconds. The 999 left over shows that
  // the value is cut down to 1'700'000'000 and not rounded up to 1'700'000'001.
  env.set_now_millis(1'700'000'000'999);
  for (const auto& [op, name] : every_op()) {
    EXPECT_EQ(display_name(op), name);
    CheckpointMetadata metadata{{1, 2}, {3, 4}, 5, 6};
    CheckpointState state =
        CheckpointState::make("id", "name", {1, 2, 3}, metadata, env)
            .with_trigger(CheckpointTrigger{"DROP TABLE t", op, {"summary", {"a", "b"}, 2}});
    const auto bytes = encode_state(state).value();
    EXPECT_EQ(decode_state(bytes).value(), state) << name;
  }
  // The sparse case: empty name, empty snapshot and no trigger must also survive the round trip.
  const CheckpointState plain = CheckpointState::make("i", "", {}, {}, env);
  EXPECT_EQ(decode_state(encode_state(plain).value()).value(), plain);
  EXPECT_EQ(plain.created_at, 1'700'000'000u);
}

TEST(CheckpointStateTest, UnknownOperationFailsToDecode) {
  wider::State state;
  // Built by index so that the test states the stored number outright. Decoding this one first
  // proves that the `wider` layout matches the real one; otherwise the failure at index 9 could
  // come from a layout mismatch.
  state.trigger =
      wider::Trigger{"x", wider::Op(std::in_place_index<8>, DestructiveOp::CacheClear{1}), {}};
  // Index 8 is the last known operation and decodes; index 9 does not.
  EXPECT_TRUE(decode_state(binary_codec::encode(state).value()).has_value());
  // Only the operation changes, so the new index is what makes decoding fail.
  state.trigger->operation = wider::Op(std::in_place_index<9>, wider::Extra{1});
  auto decoded = decode_state(binary_codec::encode(state).value());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), CheckpointError::Kind::Deserialization);
  EXPECT_TRUE(decoded.error().message().starts_with("deserialization error: "));

  const std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_EQ(decode_state(junk).error().kind(), CheckpointError::Kind::Deserialization);
}

TEST(CheckpointStateTest, CountsByKeyPrefix) {
  TensorStore store;
  const TensorData empty;
  // Six keys in all. "_schema:T" is one table, and "T:1" and "T:2" are its two rows. "node:1:out"
  // also begins with "node:", so the node count is 2, with one edge and no embeddings.
  for (const char* key : {"_schema:T", "T:1", "T:2", "node:1", "node:1:out", "edge:1"})
    ASSERT_TRUE(store.put(key, empty));
  const CheckpointMetadata counts = collect_metadata(store);
  EXPECT_EQ(counts, (CheckpointMetadata{{1, 2}, {2, 1}, 0, 6}));
  // An empty store gives the same result as default metadata, all counts zero.
  EXPECT_EQ(collect_metadata(TensorStore()), CheckpointMetadata{});
}

// Fixes the exact text of each error. The `blob` case shows nesting: the message of the inner
// `BlobError` follows the "blob error: " prefix.
TEST(CheckpointErrorTest, EveryKindRendersItsMessage) {
  const struct {
    CheckpointError error;
    const char* text;
  } cases[] = {
      {CheckpointError::not_found("x"), "checkpoint not found: x"},
      {CheckpointError::storage("s"), "storage error: s"},
      {CheckpointError::serialization("s"), "serialization error: s"},
      {CheckpointError::deserialization("d"), "deserialization error: d"},
      {CheckpointError::blob(tensor_blob::BlobError::empty_data()),
       "blob error: empty data provided"},
      {CheckpointError::snapshot("s"), "snapshot error: s"},
      {CheckpointError::cancelled(), "operation cancelled by user"},
      {CheckpointError::invalid_id("i"), "invalid checkpoint id: i"},
      {CheckpointError::retention("r"), "retention error: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace quorvel::tensor_checkpoint

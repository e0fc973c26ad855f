/*
 * Builds, counts, names, encodes and decodes checkpoint states. `collect_metadata` takes its
 * counts from the live store by key prefix, while `CheckpointState::make` stamps the time and
 * takes over snapshot bytes that the caller has already made. Encoding and decoding go through the
 * codec shapes of state_shapes.hpp, and a codec failure comes back as a `CheckpointError` with the
 * codec's message.
 */
#include "tensor_checkpoint/state.hpp"

#include "platform/env/env.hpp"
#include "tensor_checkpoint/state_shapes.hpp"

namespace quorvel::tensor_checkpoint {

namespace {

constexpr std::string_view kSchemaPrefix = "_schema:";
constexpr std::string_view kNodePrefix = "node:";
constexpr std::string_view kEdgePrefix = "edge:";
constexpr std::string_view kEmbeddingPrefix = "_embed:";

// Has no catch-all overload, so a new alternative without a text of its own stops `std::visit`
// from compiling. `CheckpointStorage::store` writes these texts into artifact metadata, so a
// changed text affects new checkpoints while stored ones keep the old.
struct DisplayName {
  std::string operator()(const DestructiveOp::Delete&) const { return "DELETE"; }
  std::string operator()(const DestructiveOp::DropTable&) const { return "DROP TABLE"; }
  std::string operator()(const DestructiveOp::DropIndex&) const { return "DROP INDEX"; }
  std::string operator()(const DestructiveOp::NodeDelete&) const { return "NODE DELETE"; }
  std::string operator()(const DestructiveOp::EdgeDelete&) const { return "EDGE DELETE"; }
  std::string operator()(const DestructiveOp::EmbedDelete&) const { return "EMBED DELETE"; }
  std::string operator()(const DestructiveOp::VaultDelete&) const { return "VAULT DELETE"; }
  std::string operator()(const DestructiveOp::BlobDelete&) const { return "BLOB DELETE"; }
  std::string operator()(const DestructiveOp::CacheClear&) const { return "CACHE CLEAR"; }
};

}  // namespace

std::string display_name(const DestructiveOp& op) { return std::visit(DisplayName{}, op.op); }

CheckpointState CheckpointState::make(std::string id, std::string name,
                                      std::vector<std::uint8_t> snapshot,
                                      CheckpointMetadata metadata, platform::Env& env) {
  CheckpointState state;
  state.id = std::move(id);
  state.name = std::move(name);
  state.created_at = env.now_secs();
  state.snapshot = std::move(snapshot);
  state.metadata = metadata;
  return state;
}

CheckpointMetadata collect_metadata(const tensor_store::TensorStore& store) {
  CheckpointMetadata metadata;
  metadata.key_count = store.len();
  const std::vector<std::string> tables = store.scan(kSchemaPrefix);
  metadata.relational.table_count = tables.size();
  for (const std::string& key : tables) {
    // `substr` throws when its start lies past the end of the key, so a key without the prefix
    // must not reach it.
    if (!key.starts_with(kSchemaPrefix)) continue;
    // "_schema:T" leaves "T", so the rows counted are the keys beginning with "T:". The added
    // colon keeps a table "T2" out of the count of "T".
    metadata.relational.row_count += store.scan_count(key.substr(kSchemaPrefix.size()) + ":");
  }
  metadata.graph.node_count = store.scan_count(kNodePrefix);
  metadata.graph.edge_count = store.scan_count(kEdgePrefix);
  metadata.embedding_count = store.scan_count(kEmbeddingPrefix);
  return metadata;
}

CheckpointResult<std::vector<std::uint8_t>> encode_state(const CheckpointState& state) {
  auto bytes = binary_codec::encode(state);
  if (!bytes) return platform::fail(CheckpointError::serialization(bytes.error().message()));
  // Moves the bytes out of the result; they contain the whole snapshot, so a copy would be costly.
  return std::move(*bytes);
}

CheckpointResult<CheckpointState> decode_state(std::span<const std::uint8_t> bytes) {
  auto state = binary_codec::decode<CheckpointState>(bytes);
  if (!state) return platform::fail(CheckpointError::deserialization(state.error().message()));
  return std::move(*state);
}

}  // namespace quorvel::tensor_checkpoint

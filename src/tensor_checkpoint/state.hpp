#pragma once

// The content of one checkpoint (`CheckpointState`) and the records inside it, with their
// stored form. A checkpoint captures the whole shared store as its in-memory snapshot bytes,
// plus counts taken from the store for information and, for an automatic checkpoint, the
// destructive operation that caused it. The member order of every record here and the
// alternative order of `DestructiveOp` are the stored form and may never change.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tensor_checkpoint/destructive_op.hpp"
#include "tensor_checkpoint/error.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::platform {
class Env;
}

namespace quorvel::tensor_checkpoint {

template <typename T>
using CheckpointResult = platform::Result<T, CheckpointError>;

// The upper-case name of the operation: "DELETE", "DROP TABLE", "DROP INDEX", "NODE DELETE",
// "EDGE DELETE", "EMBED DELETE", "VAULT DELETE", "BLOB DELETE", "CACHE CLEAR".
std::string display_name(const DestructiveOp& op);

// What a destructive operation will do.
struct OperationPreview {
  std::string summary;
  std::vector<std::string> sample_data;
  std::uint64_t affected_count = 0;

  friend bool operator==(const OperationPreview&, const OperationPreview&) = default;
};

// Why an automatic checkpoint was taken.
struct CheckpointTrigger {
  std::string command;
  DestructiveOp operation;
  OperationPreview preview;

  friend bool operator==(const CheckpointTrigger&, const CheckpointTrigger&) = default;
};

struct RelationalCounts {
  std::uint64_t table_count = 0;
  std::uint64_t row_count = 0;
  friend bool operator==(const RelationalCounts&, const RelationalCounts&) = default;
};

struct GraphCounts {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  friend bool operator==(const GraphCounts&, const GraphCounts&) = default;
};

struct CheckpointMetadata {
  RelationalCounts relational;
  GraphCounts graph;
  std::uint64_t embedding_count = 0;
  std::uint64_t key_count = 0;
  friend bool operator==(const CheckpointMetadata&, const CheckpointMetadata&) = default;
};

struct CheckpointState {
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;  // Unix seconds; 0 before the epoch
  std::optional<CheckpointTrigger> trigger;
  std::vector<std::uint8_t> snapshot;  // TensorStore in-memory snapshot bytes
  CheckpointMetadata metadata;

  // A state made now (the wall clock of `env` is read once for `created_at`), without a
  // trigger.
  static CheckpointState make(std::string id, std::string name, std::vector<std::uint8_t> snapshot,
                              CheckpointMetadata metadata, platform::Env& env);
  CheckpointState with_trigger(CheckpointTrigger trigger) && {
    this->trigger = std::move(trigger);
    return std::move(*this);
  }

  friend bool operator==(const CheckpointState&, const CheckpointState&) = default;
};

// Counts of the store, in this order: every entry; keys under "_schema:" (tables) and, per
// such key, the keys beginning with the rest of it and ":" (rows); keys under "node:",
// "edge:" and "_embed:". Only reads; never fails.
CheckpointMetadata collect_metadata(const tensor_store::TensorStore& store);

// The stored form. Encoding fails with Serialization, decoding with Deserialization, each
// carrying the codec's text.
CheckpointResult<std::vector<std::uint8_t>> encode_state(const CheckpointState& state);
CheckpointResult<CheckpointState> decode_state(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::tensor_checkpoint

#pragma once

// Checkpoints as artifacts of the blob store: each checkpoint is one artifact whose content is
// the stored form of its `CheckpointState`, tagged "_system:checkpoint" and described by custom
// metadata, so that a listing needs no content. The blob store keeps no list of checkpoints;
// every listing reads the tag's artifacts afresh. The tag only finds them: an artifact counts
// as a checkpoint when its record says so too, by the checkpoints' content type and creator,
// which statements cannot set, so an ordinary artifact that carries the tag is never taken
// for one.
//
// Times are whole seconds, so checkpoints made within one second are ordered by a creation
// sequence kept beside the time in the custom metadata ("checkpoint_seq": one more than the
// highest of the checkpoints present when it is stored).
//
// Every function here runs with the blob store's lock held by the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_blob/blob_store.hpp"
#include "tensor_checkpoint/state.hpp"

namespace quorvel::tensor_checkpoint {

inline constexpr std::string_view kCheckpointTag = "_system:checkpoint";
inline constexpr std::string_view kCheckpointContentType = "application/x-quorvel-checkpoint";
inline constexpr std::string_view kCheckpointCreator = "system:checkpoint";

// One entry of a listing, built from the artifact's metadata alone.
struct CheckpointInfo {
  std::string id;    // custom "checkpoint_id", else empty
  std::string name;  // custom "checkpoint_name", else empty
  // custom "created_at" when it is an unsigned decimal number, else the artifact's creation
  std::uint64_t created_at = 0;
  // custom "checkpoint_seq" when it is an unsigned decimal number, else 0
  std::uint64_t sequence = 0;
  std::string artifact_id;
  std::uint64_t size = 0;              // the artifact's bytes
  std::optional<std::string> trigger;  // display name of the operation, automatic only

  friend bool operator==(const CheckpointInfo&, const CheckpointInfo&) = default;
};

// "+"? digits, fitting in 64 bits; anything else is no number.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Whether the artifact is a checkpoint: its content type and creator are the checkpoints'.
bool is_checkpoint(const tensor_blob::ArtifactMetadata& metadata);

// Whether `a` was made after `b`: the later time, or within one second the later sequence.
bool made_after(const CheckpointInfo& a, const CheckpointInfo& b);

struct CheckpointStorage {
  // Writes the state as a new artifact, the next creation sequence beside it, and answers the
  // blob store's artifact id (not the checkpoint's id). Serialization when the state cannot be
  // encoded (nothing written); Blob with the blob store's error when the put fails.
  static CheckpointResult<std::string> store(tensor_blob::BlobStore& blob, CheckpointState state);
  // Every checkpoint, newest first (`made_after`); only checkpoints without a sequence can
  // tie, and they keep the tag query's order. An artifact whose metadata cannot be read is
  // left out.
  static CheckpointResult<std::vector<CheckpointInfo>> list(const tensor_blob::BlobStore& blob);
  // The newest checkpoint whose id, or else whose name, equals `target`, with its content
  // checked against the artifact's checksum before it is decoded. NotFound(target); Blob when
  // the content cannot be read or is damaged; Deserialization when it does not decode.
  static CheckpointResult<CheckpointState> load(const tensor_blob::BlobStore& blob,
                                                std::string_view target);
};

struct RetentionManager {
  std::size_t max_checkpoints = 10;

  // Deletes the oldest checkpoints beyond `max_checkpoints`, oldest first; answers how many
  // went. A deletion that fails is skipped and not counted.
  CheckpointResult<std::size_t> enforce(tensor_blob::BlobStore& blob) const;
};

// ---- keeping checkpoints out of the snapshots they take ---------------------------------
//
// A checkpoint's snapshot leaves out the checkpoint artifacts themselves: their records, index
// entries and the chunks only they use (a chunk shared with another artifact is kept, counting
// only the other artifacts' uses). Otherwise every checkpoint would hold all earlier ones and
// sizes would double with each. Chunks that no artifact lists are left out as well: they are
// garbage waiting for collection (for example those of checkpoints deleted by retention).

// The in-memory snapshot of `store` without the blob store's checkpoint artifacts.
CheckpointResult<std::vector<std::uint8_t>> snapshot_without_checkpoints(
    const tensor_blob::BlobStore& blob, const tensor_store::TensorStore& store);

// The records of some checkpoint artifacts, read before a restore replaces the store and put
// back after it: artifact records, index entries and chunk records, each chunk with its number
// of uses by these artifacts.
struct CheckpointRecords {
  std::vector<std::pair<std::string, tensor_store::TensorData>> records;
  std::vector<std::tuple<std::string, tensor_store::TensorData, std::int64_t>> chunks;

  static CheckpointRecords capture(const tensor_blob::BlobStore& blob,
                                   const std::vector<std::string>& artifact_ids);
  // Puts everything back; each chunk's count becomes the store's count (when the chunk is
  // there) plus these artifacts' uses. Answers the keys that could not be written.
  std::vector<std::string> put_back(tensor_store::TensorStore& store) &&;
};

}  // namespace quorvel::tensor_checkpoint

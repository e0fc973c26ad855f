#pragma once

// `CheckpointManager`: creates checkpoints of one shared store, lists them, rolls the store back
// to one of them, keeps their number within a maximum, and guards destructive operations with a
// preview, an optional confirmation and an automatic checkpoint.
//
// Every checkpoint is an artifact of the manager's blob store (storage.hpp), which must keep its
// records in the very store the manager checkpoints; the manager keeps nothing of its own. A
// checkpoint's snapshot leaves out the checkpoint artifacts themselves, and a rollback keeps the
// checkpoints made before its target and removes the target and every later one, as a restore
// of a store that held them would. A rollback to a name several checkpoints share takes the one
// made last. Times are read from the store's environment.
//
// Thread safety: each public operation holds the manager's lock for its whole run and, inside
// it, the blob store's lock where it reads or writes checkpoint artifacts (always in this
// order). None of them waits on anything else, so plain mutexes serve; a caller on a runtime
// thread blocks only while the operation runs. A confirmation handler is called with the
// manager's lock held and must not call back into the manager.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_blob/blob_store.hpp"
#include "tensor_checkpoint/state.hpp"
#include "tensor_checkpoint/storage.hpp"

namespace quorvel::tensor_checkpoint {

// Asked before a destructive operation runs: true lets it run, false cancels it.
class ConfirmationHandler {
 public:
  virtual ~ConfirmationHandler() = default;
  virtual bool confirm(const DestructiveOp& op, const OperationPreview& preview) = 0;
};

struct PreviewGenerator {
  std::size_t sample_size = 5;

  // The operation's summary and affected count, with the first `sample_size` sample rows.
  OperationPreview generate(const DestructiveOp& op, std::vector<std::string> samples) const;
};

// "{} bytes" below 1024, else the size in KB, MB or GB with two decimals ("1.50 KB").
std::string format_bytes(std::uint64_t bytes);

struct CheckpointConfig {
  std::size_t max_checkpoints = 10;
  std::size_t sample_size = 5;
  bool auto_checkpoint = true;
  bool require_confirmation = false;
};

// What a rollback could not bring back: keys of records that were skipped.
struct RollbackReport {
  std::vector<std::string> failed_entries;
};

class CheckpointManager {
 public:
  // A manager checkpointing `store` into `blob`. Refused with Storage when the blob store keeps
  // its records in another store: its artifacts would be written into the restored store, and
  // the checkpoints themselves would not be told apart from the records they capture.
  static CheckpointResult<std::shared_ptr<CheckpointManager>> with_store(
      std::shared_ptr<tensor_blob::BlobStore> blob, tensor_store::TensorStore store,
      CheckpointConfig config = {});

  void set_confirmation_handler(std::shared_ptr<ConfirmationHandler> handler);
  const std::shared_ptr<tensor_blob::BlobStore>& blob_store() const { return blob_; }
  const tensor_store::TensorStore& store() const { return store_; }
  const CheckpointConfig& config() const { return config_; }

  // Captures the store as a new checkpoint named `name` (else "checkpoint-{unix seconds}"),
  // then applies retention; answers the checkpoint's id. Snapshot when the store cannot be
  // captured (nothing stored); Serialization or Blob when it cannot be stored (retention does
  // not run); the listing error of retention, the new checkpoint staying stored.
  CheckpointResult<std::string> create(std::optional<std::string> name);
  // Newest first, at most `limit` entries when one is given.
  CheckpointResult<std::vector<CheckpointInfo>> list(std::optional<std::size_t> limit = {});
  // Restores the store to the newest checkpoint whose id, or else name, is `target`. The
  // content is checked against its checksum first: a damaged checkpoint is refused (Blob) and
  // the store is left as it was, as it is for NotFound, Deserialization and Snapshot (the
  // snapshot does not decode). Records under `kept_prefixes` are not rolled back: afterwards
  // the store holds exactly those it held before, whatever the checkpoint held. Records the
  // restore had to skip, or could not put back, are reported.
  CheckpointResult<RollbackReport> rollback(std::string_view target,
                                            std::span<const std::string_view> kept_prefixes = {});

  OperationPreview generate_preview(const DestructiveOp& op,
                                    std::vector<std::string> samples) const;
  // True to proceed: always without `require_confirmation` or without a handler.
  bool request_confirmation(const DestructiveOp& op, const OperationPreview& preview) const;
  // An automatic checkpoint named "auto-before-{operation}" with its trigger; answers its id.
  CheckpointResult<std::string> create_auto(std::string command, DestructiveOp op,
                                            OperationPreview preview);

  // The guard run before a destructive operation; answers true when the operation must not
  // run (its confirmation was declined). With `auto_checkpoint` off it answers false at once.
  // A failed automatic checkpoint writes one warning line to standard error and answers false.
  // `affected_count`, when given, replaces the count the operation alone implies (an operation
  // on many items announces itself as one on its first).
  bool guard(std::string_view command, DestructiveOp op, std::vector<std::string> samples,
             std::optional<std::uint64_t> affected_count = std::nullopt);

 private:
  CheckpointManager(std::shared_ptr<tensor_blob::BlobStore> blob, tensor_store::TensorStore store,
                    CheckpointConfig config);

  CheckpointResult<std::string> store_checkpoint(CheckpointState state);
  CheckpointResult<std::string> create_auto_locked(std::string command, DestructiveOp op,
                                                   OperationPreview preview);
  CheckpointResult<CheckpointState> capture(std::string id, std::string name);

  std::shared_ptr<tensor_blob::BlobStore> blob_;
  tensor_store::TensorStore store_;
  CheckpointConfig config_;
  PreviewGenerator preview_;
  RetentionManager retention_;
  std::shared_ptr<ConfirmationHandler> handler_;
  std::mutex mutex_;
};

}  // namespace quorvel::tensor_checkpoint

/*
 * Takes checkpoints of a tensor store, lists them and rolls the store back to one, and previews
 * destructive operations before they run. A manual or automatic checkpoint goes through capture,
 * which snapshots the store, and then store_checkpoint, which saves it through the blob store and
 * applies retention. The guard method chains preview, confirmation and automatic checkpoint for
 * one operation. Where both locks are needed, mutex_ is taken first and the blob store's lock
 * second; new code must keep that order.
 */
#include "tensor_checkpoint/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <absl/container/flat_hash_set.h>

#include "platform/crypto/uuid.hpp"
#include "platform/env/env.hpp"

namespace quorvel::tensor_checkpoint {

using tensor_store::TensorStore;

namespace {

constexpr std::string_view kAutoWarning = "Warning: Failed to create auto-checkpoint: {}\n";
constexpr std::string_view kOtherStore =
    "the blob store keeps its records in another store than the one to checkpoint; a "
    "checkpoint manager needs one store for both";

// There is no catch-all overload here, so a new alternative in the variant does not compile until
// it has a summary of its own.
struct Summary {
  std::string operator()(const DestructiveOp::Delete& op) const {
    return fmt::format("Will delete {} row(s) from table '{}'", op.row_count, op.table);
  }
  std::string operator()(const DestructiveOp::DropTable& op) const {
    return fmt::format("Will drop table '{}' containing {} row(s)", op.table, op.row_count);
  }
  std::string operator()(const DestructiveOp::DropIndex& op) const {
    return fmt::format("Will drop index on column '{}' in table '{}'", op.column, op.table);
  }
  std::string operator()(const DestructiveOp::NodeDelete& op) const {
    return fmt::format("Will delete node {} and {} connected edge(s)", op.node_id, op.edge_count);
  }
  std::string operator()(const DestructiveOp::EdgeDelete& op) const {
    return fmt::format("Will delete edge {}", op.edge_id);
  }
  std::string operator()(const DestructiveOp::EmbedDelete& op) const {
    return fmt::format("Will delete embedding with key '{}'", op.key);
  }
  std::string operator()(const DestructiveOp::VaultDelete& op) const {
    return fmt::format("Will delete vault secret with key '{}'", op.key);
  }
  std::string operator()(const DestructiveOp::BlobDelete& op) const {
    return fmt::format("Will delete blob artifact '{}' ({})", op.artifact_id,
                       format_bytes(op.size));
  }
  std::string operator()(const DestructiveOp::CacheClear& op) const {
    return fmt::format("Will clear cache with {} entries", op.entry_count);
  }
};

struct Affected {
  std::uint64_t operator()(const DestructiveOp::Delete& op) const { return op.row_count; }
  std::uint64_t operator()(const DestructiveOp::DropTable& op) const { return op.row_count; }
  // The node counts along with its edges: a node with 3 edges gives 4.
  std::uint64_t operator()(const DestructiveOp::NodeDelete& op) const { return op.edge_count + 1; }
  std::uint64_t operator()(const DestructiveOp::CacheClear& op) const { return op.entry_count; }
  // Catches the alternatives that carry no count of records, such as an index or a single key. A
  // new alternative lands here silently and counts as 1 unless it gets its own overload; for the
  // types above, the non-template overload wins.
  template <typename Other>
  std::uint64_t operator()(const Other&) const {
    return 1;
  }
};

std::string auto_name(const DestructiveOp& op) {
  std::string name = display_name(op);
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : name)
    c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "auto-before-" + name;
}

}  // namespace

// Only the first sample_size samples are kept, in the caller's order; a shorter list passes
// unchanged. Summary and count come from the operation alone.
OperationPreview PreviewGenerator::generate(const DestructiveOp& op,
                                            std::vector<std::string> samples) const {
  if (samples.size() > sample_size) samples.resize(sample_size);
  return OperationPreview{std::visit(Summary{}, op.op), std::move(samples),
                          std::visit(Affected{}, op.op)};
}

// Units step by 1024 and the unit is chosen before rounding: 1536 gives "1.50 KB", while 1048575,
// one byte short of a megabyte, still prints as "1024.00 KB". GB is the largest unit, so bigger
// sizes just grow in number.
std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024;
  constexpr std::uint64_t kMb = kKb * 1024;
  constexpr std::uint64_t kGb = kMb * 1024;
  const auto quotient = [&](std::uint64_t unit) {
    return static_cast<double>(bytes) / static_cast<double>(unit);
  };
  if (bytes < kKb) return fmt::format("{} bytes", bytes);
  if (bytes < kMb) return fmt::format("{:.2f} KB", quotient(kKb));
  if (bytes < kGb) return fmt::format("{:.2f} MB", quotient(kMb));
  return fmt::format("{:.2f} GB", quotient(kGb));
}

// Both arguments must share one router handle, since rollback reads checkpoint records through the
// blob store but writes them back directly into store_. A null blob is refused with the same
// storage error.
CheckpointResult<std::shared_ptr<CheckpointManager>> CheckpointManager::with_store(
    std::shared_ptr<tensor_blob::BlobStore> blob, TensorStore store, CheckpointConfig config) {
  if (!blob || blob->store().router_handle() != store.router_handle())
    return platform::fail(CheckpointError::storage(std::string(kOtherStore)));
  return std::shared_ptr<CheckpointManager>(
      new CheckpointManager(std::move(blob), std::move(store), config));
}

CheckpointManager::CheckpointManager(std::shared_ptr<tensor_blob::BlobStore> blob,
                                     TensorStore store, CheckpointConfig config)
    : blob_(std::move(blob)),
      store_(std::move(store)),
      config_(config),
      preview_{config.sample_size},
      retention_{config.max_checkpoints} {}

// Passing null removes the handler, after which request_confirmation accepts everything.
void CheckpointManager::set_confirmation_handler(std::shared_ptr<ConfirmationHandler> handler) {
  std::lock_guard guard(mutex_);
  handler_ = std::move(handler);
}

// Builds the state in memory without saving it. The blob lock ends with this call, and
// store_checkpoint takes it again for the write.
CheckpointResult<CheckpointState> CheckpointManager::capture(std::string id, std::string name) {
  CheckpointMetadata metadata = collect_metadata(store_);
  // The snapshot is taken under the blob store's lock: which records belong to checkpoints
  // (and so stay out of it) must not change while it is taken.
  auto blob_guard = blob_->lock();
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint8_t> snapshot,
                           snapshot_without_checkpoints(*blob_, store_));
  return CheckpointState::make(std::move(id), std::move(name), std::move(snapshot), metadata,
                               store_.env());
}

CheckpointResult<std::string> CheckpointManager::store_checkpoint(CheckpointState state) {
  // The id is copied out first because the state is moved into storage on the way.
  std::string id = state.id;
  auto blob_guard = blob_->lock();
  QUORVEL_RETURN_IF_ERROR(CheckpointStorage::store(*blob_, std::move(state)));
  // Retention runs after the new checkpoint is stored and under the same lock, so the new one is
  // already among those it looks at.
  QUORVEL_RETURN_IF_ERROR(retention_.enforce(*blob_));
  return id;
}

CheckpointResult<std::string> CheckpointManager::create(std::optional<std::string> name) {
  std::lock_guard guard(mutex_);
  std::string id = platform::uuid_v4();
  // Only a missing name gets the time-based label; an empty string that was passed in is used as
  // it is.
  std::string label =
      name ? std::move(*name) : fmt::format("checkpoint-{}", store_.env().now_secs());
  QUORVEL_ASSIGN_OR_RETURN(CheckpointState state, capture(std::move(id), std::move(label)));
  return store_checkpoint(std::move(state));
}

CheckpointResult<std::vector<CheckpointInfo>> CheckpointManager::list(
    std::optional<std::size_t> limit) {
  std::lock_guard guard(mutex_);
  std::vector<CheckpointInfo> infos;
  {
    auto blob_guard = blob_->lock();
    QUORVEL_ASSIGN_OR_RETURN(infos, CheckpointStorage::list(*blob_));
  }
  // The limit keeps the front of the listing order. No limit returns the whole list, and a limit
  // of 0 an empty one.
  if (limit && infos.size() > *limit) infos.resize(*limit);
  return infos;
}

CheckpointResult<RollbackReport> CheckpointManager::rollback(
    std::string_view target, std::span<const std::string_view> kept_prefixes) {
  std::lock_guard guard(mutex_);
  // The blob store stays locked across the restore: the checkpoints kept through it are read
  // before and written back after, and nothing may change them in between.
  auto blob_guard = blob_->lock();
  QUORVEL_ASSIGN_OR_RETURN(std::vector<CheckpointInfo> infos, CheckpointStorage::list(*blob_));
  // Loading comes before any change to the store, so an unknown target fails with the data
  // untouched.
  QUORVEL_ASSIGN_OR_RETURN(CheckpointState state, CheckpointStorage::load(*blob_, target));
  // The target is the first match in listing order; the checkpoints kept are those made before
  // it. Only checkpoints without a creation sequence can tie with it, and those are kept:
  // dropping a restore point is the worse mistake.
  const auto found = std::find_if(infos.begin(), infos.end(), [&](const CheckpointInfo& info) {
    return info.id == target || info.name == target;
  });
  // With A, B and C made in that order, a rollback to B collects only A: the target itself and
  // whatever was made after it are left out.
  std::vector<std::string> older;
  for (auto it = infos.begin(); found != infos.end() && it != infos.end(); ++it) {
    if (it != found && !made_after(*it, *found)) older.push_back(it->artifact_id);
  }
  CheckpointRecords kept = CheckpointRecords::capture(*blob_, older);
  // Records under the kept prefixes are copied before the restore, as their present values could
  // not be read afterwards. Overlapping prefixes may collect a key twice, which only repeats the
  // write below.
  std::vector<std::pair<std::string, tensor_store::TensorData>> unchanged;
  for (std::string_view prefix : kept_prefixes) {
    for (std::string& key : store_.scan(prefix)) {
      if (auto record = store_.get(key)) unchanged.emplace_back(std::move(key), std::move(*record));
    }
  }

  auto restored = store_.restore_from_bytes(state.snapshot);
  if (!restored) return platform::fail(CheckpointError::snapshot(restored.error().message()));
  RollbackReport report;
  // Entries that could not be restored do not fail the rollback; their keys go into the report,
  // joined below by those of checkpoint records and kept records that could not be written back.
  report.failed_entries = std::move(*restored);
  for (std::string& key : std::move(kept).put_back(store_))
    report.failed_entries.push_back(std::move(key));
  // The set holds views into the keys of unchanged, so that vector must not grow or give up its
  // keys while the set is in use.
  absl::flat_hash_set<std::string_view> present;
  for (const auto& [key, record] : unchanged) present.insert(key);
  // Deletes what the snapshot brought in under a kept prefix but was not there before the
  // rollback. If the prefix held keys 1 and 3 and the snapshot has 1 and 2, key 2 is removed here,
  // and 1 and 3 get their earlier records back in the next loop.
  for (std::string_view prefix : kept_prefixes) {
    for (const std::string& key : store_.scan(prefix)) {
      if (!present.contains(key)) (void)store_.remove(key);
    }
  }
  for (auto& [key, record] : unchanged) {
    if (!store_.put(key, std::move(record))) report.failed_entries.push_back(key);
  }
  return report;
}

OperationPreview CheckpointManager::generate_preview(const DestructiveOp& op,
                                                     std::vector<std::string> samples) const {
  return preview_.generate(op, std::move(samples));
}

bool CheckpointManager::request_confirmation(const DestructiveOp& op,
                                             const OperationPreview& preview) const {
  // Without a handler there is nobody to ask, so the operation counts as confirmed even when
  // confirmation is required.
  if (!config_.require_confirmation || !handler_) return true;
  return handler_->confirm(op, preview);
}

CheckpointResult<std::string> CheckpointManager::create_auto(std::string command, DestructiveOp op,
                                                             OperationPreview preview) {
  std::lock_guard guard(mutex_);
  return create_auto_locked(std::move(command), std::move(op), std::move(preview));
}

// Expects mutex_ to be held already: create_auto takes it just for this call, while guard holds it
// from its own start.
CheckpointResult<std::string> CheckpointManager::create_auto_locked(std::string command,
                                                                    DestructiveOp op,
                                                                    OperationPreview preview) {
  std::string id = platform::uuid_v4();
  // The name must be derived before op is moved into the trigger on the next line.
  std::string name = auto_name(op);
  CheckpointTrigger trigger{std::move(command), std::move(op), std::move(preview)};
  QUORVEL_ASSIGN_OR_RETURN(CheckpointState state, capture(std::move(id), std::move(name)));
  return store_checkpoint(std::move(state).with_trigger(std::move(trigger)));
}

// Returns true only when the handler refuses the operation, in which case no checkpoint is made.
// With auto_checkpoint off it returns false at once, with neither preview nor confirmation. The
// handler runs while mutex_ is held, so other calls that take it wait for the answer.
bool CheckpointManager::guard(std::string_view command, DestructiveOp op,
                              std::vector<std::string> samples,
                              std::optional<std::uint64_t> affected_count) {
  std::lock_guard guard(mutex_);
  if (!config_.auto_checkpoint) return false;
  OperationPreview preview = generate_preview(op, std::move(samples));
  // Replaces only the number; the summary text was already built from the operation's own fields.
  if (affected_count) preview.affected_count = *affected_count;
  if (!request_confirmation(op, preview)) return true;
  auto created = create_auto_locked(std::string(command), std::move(op), std::move(preview));
  // A checkpoint that cannot be made is reported on stderr but does not stop the operation: the
  // result is still false.
  if (!created) {
    const std::string line = fmt::format(fmt::runtime(kAutoWarning), created.error().message());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  return false;
}

}  // namespace quorvel::tensor_checkpoint

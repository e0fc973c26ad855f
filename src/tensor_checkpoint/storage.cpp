/*
 * Keeps checkpoints as tagged artifacts in the blob store and manages their life there. `store`
 * encodes a state and puts it with descriptive metadata, `list` rebuilds the infos from that
 * metadata without reading content, and `load` and `enforce` both work on the newest-first order
 * that `list` gives. Since checkpoints live in the same store that they capture,
 * `snapshot_without_checkpoints` leaves their records out of a new snapshot. `CheckpointRecords`
 * copies the records of chosen artifacts and later writes them into a store, merging chunk use
 * counts.
 */
#include "tensor_checkpoint/storage.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <charconv>

#include "platform/parallel.hpp"
#include "tensor_blob/records.hpp"

namespace quorvel::tensor_checkpoint {

using tensor_blob::BlobStore;
using tensor_store::TensorData;
using tensor_store::TensorStore;

namespace field = tensor_blob::field;

namespace {

// `store` writes these keys and `list` reads them. Renaming one makes existing checkpoints look as
// if they lacked that value.
constexpr std::string_view kIdKey = "checkpoint_id";
constexpr std::string_view kNameKey = "checkpoint_name";
constexpr std::string_view kCreatedAtKey = "created_at";
constexpr std::string_view kTriggerKey = "trigger";
constexpr std::string_view kSequenceKey = "checkpoint_seq";

// A missing key reads as empty text, which `parse_unsigned_decimal` rejects, so `list` then takes
// its fallback value.
std::string text_of(const std::map<std::string, std::string>& custom, std::string_view key) {
  const auto found = custom.find(std::string(key));
  return found == custom.end() ? std::string() : found->second;
}

// The ids of the artifacts that are checkpoints with their metadata, in the tag query's order.
std::vector<std::pair<std::string, tensor_blob::ArtifactMetadata>> checkpoint_artifacts(
    const BlobStore& blob) {
  std::vector<std::pair<std::string, tensor_blob::ArtifactMetadata>> found;
  for (std::string& artifact_id : blob.by_tag(kCheckpointTag)) {
    auto metadata = blob.metadata(artifact_id);
    // The tag alone does not make a checkpoint, as other artifacts may carry it; content type and
    // creator must match too. An artifact whose metadata can't be read is left out.
    if (metadata && is_checkpoint(*metadata))
      found.emplace_back(std::move(artifact_id), std::move(*metadata));
  }
  return found;
}

}  // namespace

bool is_checkpoint(const tensor_blob::ArtifactMetadata& metadata) {
  return metadata.content_type == kCheckpointContentType &&
         metadata.created_by == kCheckpointCreator;
}

// Newest first. Times are whole seconds, so two checkpoints can share one, and the higher sequence
// then comes first: (100, 3) before (100, 2). Equal pairs give false both ways, as sorting
// requires.
bool made_after(const CheckpointInfo& a, const CheckpointInfo& b) {
  return a.created_at != b.created_at ? a.created_at > b.created_at : a.sequence > b.sequence;
}

// Accepts digits with at most one leading plus: "+7" and "007" give 7, while "", "-1", "++7" and
// "7a" give nothing.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits are left here, so the error that remains is overflow: 18446744073709551616, one
  // above the largest 64-bit value, gives nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CheckpointResult<std::string> CheckpointStorage::store(BlobStore& blob, CheckpointState state) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<CheckpointInfo> present, list(blob));
  // One more than the highest sequence present: with 4 and 7 stored the new one gets 8, and the
  // first checkpoint gets 1. Checkpoints without a sequence are listed with 0 and so sort behind
  // numbered ones of the same second.
  std::uint64_t sequence = 1;
  for (const CheckpointInfo& info : present) sequence = std::max(sequence, info.sequence + 1);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, encode_state(state));
  // The encoded form now holds the snapshot: let its first copy go before the put makes the
  // chunks, so that a checkpoint costs at most one transient copy of the store.
  std::vector<std::uint8_t>().swap(state.snapshot);
  tensor_blob::PutOptions options =
      tensor_blob::PutOptions::make()
          .with_content_type(std::string(kCheckpointContentType))
          .with_tag(std::string(kCheckpointTag))
          .with_meta(std::string(kIdKey), state.id)
          .with_meta(std::string(kNameKey), state.name)
          .with_meta(std::string(kCreatedAtKey), std::to_string(state.created_at))
          .with_meta(std::string(kSequenceKey), std::to_string(sequence))
          .with_created_by(std::string(kCheckpointCreator));
  // The key is written only for automatic checkpoints; `list` takes its presence as the sign of a
  // trigger.
  if (state.trigger)
    options = std::move(options).with_meta(std::string(kTriggerKey),
                                           display_name(state.trigger->operation));
  auto id = blob.put("checkpoint_" + state.id + ".qcp", bytes, std::move(options));
  if (!id) return platform::fail(CheckpointError::blob(std::move(id.error())));
  return std::move(*id);
}

CheckpointResult<std::vector<CheckpointInfo>> CheckpointStorage::list(const BlobStore& blob) {
  std::vector<CheckpointInfo> infos;
  for (auto& [artifact_id, metadata] : checkpoint_artifacts(blob)) {
    CheckpointInfo info;
    info.id = text_of(metadata.custom, kIdKey);
    info.name = text_of(metadata.custom, kNameKey);
    // If the time is missing or unreadable, the artifact's own creation time stands in, so the
    // checkpoint still gets a place in the order.
    info.created_at =
        parse_unsigned_decimal(text_of(metadata.custom, kCreatedAtKey)).value_or(metadata.created);
    info.sequence = parse_unsigned_decimal(text_of(metadata.custom, kSequenceKey)).value_or(0);
    info.artifact_id = std::move(artifact_id);
    info.size = metadata.size;
    if (const auto found = metadata.custom.find(std::string(kTriggerKey));
        found != metadata.custom.end())
      info.trigger = found->second;
    infos.push_back(std::move(info));
  }
  // Stable, so checkpoints equal in time and sequence stay in the order of the tag query.
  std::stable_sort(infos.begin(), infos.end(), made_after);
  return infos;
}

CheckpointResult<CheckpointState> CheckpointStorage::load(const BlobStore& blob,
                                                          std::string_view target) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<CheckpointInfo> infos, list(blob));
  // The list is newest first, so when several checkpoints share a name the latest one is loaded.
  const auto found = std::find_if(infos.begin(), infos.end(), [&](const CheckpointInfo& info) {
    return info.id == target || info.name == target;
  });
  if (found == infos.end()) return platform::fail(CheckpointError::not_found(std::string(target)));
  auto content = blob.get(found->artifact_id);
  if (!content) return platform::fail(CheckpointError::blob(std::move(content.error())));
  auto metadata = blob.metadata(found->artifact_id);
  if (!metadata) return platform::fail(CheckpointError::blob(std::move(metadata.error())));
  // A damaged checkpoint would restore an altered store, so the content must match its
  // checksum. Hashing and decoding read the same bytes independently: side by side, the
  // check costs no time of its own.
  std::string actual;
  std::optional<CheckpointResult<CheckpointState>> decoded;
  // Each index writes a variable of its own, so the two tasks need no lock. Both results are used
  // right after the call, which therefore must not return before both are done.
  platform::parallel::for_each_index(2, [&](std::size_t i) {
    if (i == 0) {
      actual = tensor_blob::compute_hash(*content);
    } else {
      decoded = decode_state(*content);
    }
  });
  // Checked before the decoded result is looked at, so damaged content is reported as a checksum
  // mismatch even when decoding failed as well.
  if (actual != metadata->checksum) {
    return platform::fail(CheckpointError::blob(
        tensor_blob::BlobError::checksum_mismatch(metadata->checksum, actual)));
  }
  return std::move(*decoded);
}

CheckpointResult<std::size_t> RetentionManager::enforce(BlobStore& blob) const {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<CheckpointInfo> infos, CheckpointStorage::list(blob));
  std::size_t deleted = 0;
  // Walks from the oldest end. With 5 checkpoints and a maximum of 3, `i` is 5 and then 4,
  // removing `infos[4]` and `infos[3]`. A maximum of 0 removes them all, and a failed removal is
  // not counted but doesn't stop the rest.
  for (std::size_t i = infos.size(); i > max_checkpoints; --i) {
    if (blob.remove(infos[i - 1].artifact_id)) ++deleted;
  }
  return deleted;
}

CheckpointResult<std::vector<std::uint8_t>> snapshot_without_checkpoints(const BlobStore& blob,
                                                                         const TensorStore& store) {
  // Collects the keys to leave out: first the metadata record and index entries of each
  // checkpoint, later the chunks without a remaining user.
  absl::flat_hash_set<std::string> dropped;
  for (const auto& [id, checkpoint] : checkpoint_artifacts(blob)) {
    const std::string key = tensor_blob::meta_key(id);
    auto record = store.get(key);
    if (!record) continue;
    dropped.insert(key);
    for (std::string& index : tensor_blob::artifact_index_keys(*record, id))
      dropped.insert(std::move(index));
  }
  // Chunks are kept only as far as the remaining artifacts list them, each with their count
  // of uses: the chunks only checkpoints use go, and so do chunks that nothing lists any more
  // (those of deleted checkpoints waiting for collection), which would otherwise pile up in
  // every later snapshot.
  absl::flat_hash_map<std::string, std::int64_t> uses;
  for (const std::string& key : store.scan(tensor_blob::kMetaPrefix)) {
    // Checkpoint artifacts must not count as users, so `dropped` has to hold all their metadata
    // keys before this loop starts.
    if (dropped.contains(key)) continue;
    auto record = store.get(key);
    const auto* chunks = record ? tensor_blob::pointers_field(*record, field::kChunks) : nullptr;
    if (chunks == nullptr) continue;
    // An artifact that lists the same chunk twice counts as two uses.
    for (const std::string& chunk : *chunks) ++uses[chunk];
  }
  std::vector<std::pair<std::string, TensorData>> recounted;
  for (std::string& chunk : store.scan(tensor_blob::kChunkPrefix)) {
    const auto found = uses.find(chunk);
    if (found == uses.end()) {
      dropped.insert(std::move(chunk));
      continue;
    }
    auto record = store.get(chunk);
    // A chunk whose count is already right goes into the snapshot unchanged. One used by a
    // document and two checkpoints has 3 references and is recounted to 1.
    if (!record || tensor_blob::get_int(*record, field::kRefs) == found->second) continue;
    record->set(field::kRefs, tensor_blob::int_value(found->second));
    recounted.emplace_back(std::move(chunk), std::move(*record));
  }
  // `store` is const here: the corrected counts go into the snapshot bytes only, and the live
  // records keep theirs.
  auto bytes = store.snapshot_bytes_with(
      [&](std::string_view key) {
        return !dropped.contains(absl::string_view(key.data(), key.size()));
      },
      std::move(recounted));
  if (!bytes) return platform::fail(CheckpointError::snapshot(bytes.error().message()));
  return std::move(*bytes);
}

CheckpointRecords CheckpointRecords::capture(const BlobStore& blob,
                                             const std::vector<std::string>& artifact_ids) {
  CheckpointRecords out;
  const TensorStore& store = blob.store();
  absl::flat_hash_map<std::string, std::int64_t> uses;
  std::vector<std::string> order;
  for (const std::string& id : artifact_ids) {
    const std::string key = tensor_blob::meta_key(id);
    auto record = store.get(key);
    if (!record) continue;
    for (std::string& index : tensor_blob::artifact_index_keys(*record, id)) {
      if (auto entry = store.get(index))
        out.records.emplace_back(std::move(index), std::move(*entry));
    }
    if (const auto* chunks = tensor_blob::pointers_field(*record, field::kChunks)) {
      for (const std::string& chunk : *chunks) {
        // True only at the first sight of a chunk, so `order` has each chunk once while `uses`
        // counts every listing. If one artifact lists x and y and another lists x, `order` is x, y
        // with uses 2 and 1.
        if (uses[chunk]++ == 0) order.push_back(chunk);
      }
    }
    // Moved last, because `chunks` points into this record. It also places the artifact record
    // after its index entries, the order that `put_back` keeps.
    out.records.emplace_back(key, std::move(*record));
  }
  for (const std::string& chunk : order) {
    if (auto record = store.get(chunk))
      out.chunks.emplace_back(chunk, std::move(*record), uses[chunk]);
  }
  return out;
}

// Consumes the captured records, so it can run once per capture. A failed put does not stop the
// rest; the keys that could not be written are returned.
std::vector<std::string> CheckpointRecords::put_back(TensorStore& store) && {
  std::vector<std::string> failed;
  for (auto& [key, record, uses] : chunks) {
    auto present = store.get(key);
    const std::int64_t base =
        present ? tensor_blob::get_int(*present, field::kRefs).value_or(0) : 0;
    TensorData chunk = present ? std::move(*present) : std::move(record);
    // The captured count is replaced, since it may include users outside the captured artifacts. A
    // chunk already present with 2 references and captured with 1 use ends at 3; an absent one
    // starts from 0 and ends at 1. A negative count is treated as 0.
    chunk.set(field::kRefs, tensor_blob::int_value(std::max<std::int64_t>(base, 0) + uses));
    if (!store.put(key, std::move(chunk))) failed.push_back(key);
  }
  // Records after their chunks, index entries before the artifact records they name: a reader
  // never finds an artifact whose chunks are not back yet.
  for (auto& [key, record] : records) {
    if (!store.put(key, std::move(record))) failed.push_back(key);
  }
  return failed;
}

}  // namespace quorvel::tensor_checkpoint

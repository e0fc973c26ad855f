// The store's side of the compressed snapshot file: store records to compressed entries and
// back. The file's own shapes and header rules live in tensor_compress/format.

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/logging.hpp"
#include "platform/parallel.hpp"
#include "tensor_compress/codec_shapes.hpp"
#include "tensor_compress/delta.hpp"
#include "tensor_compress/format.hpp"
#include "tensor_compress/limits.hpp"
#include "tensor_compress/rle.hpp"
#include "tensor_store/durability/snapshot.hpp"
#include "tensor_store/slabs/blob_log.hpp"
#include "tensor_store/slabs/graph_tensor.hpp"
#include "tensor_store/slabs/relational_slab.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_store {
namespace {

namespace tc = tensor_compress;
namespace format = tensor_compress::format;

constexpr std::string_view kTarget = kSnapshotLogTarget;
// Records compressed by one task of the parallel save.
constexpr std::size_t kEntriesPerTask = 64;
// The text stays the same for every failed record; the key and the reason travel as separate log
// fields.
constexpr std::string_view kEntryFailed = "Failed to restore entry during snapshot load";
constexpr const char* kCannotCarry =
    "compressed snapshot cannot carry {}; save the uncompressed snapshot instead";

template <typename T>
using SnapshotResult = platform::Result<T, SnapshotError>;

// fmt::runtime moves the check of the pattern to run time, so a change to the placeholders in
// kCannotCarry is not caught by the compiler. The pattern takes exactly one argument.
SnapshotError cannot_carry(std::string what) {
  return SnapshotError::serialization(fmt::format(fmt::runtime(kCannotCarry), what));
}

// What the store holds outside its keyed records, which the compressed file has no place
// for; empty when there is nothing.
std::vector<std::string> uncarried_content(const SlabRouter& router) {
  // All the checks below look at this one slab set, and the shared pointer keeps it alive until
  // they are done.
  const std::shared_ptr<const SlabSet> slabs = router.pin();
  std::vector<std::string> found;
  if (const std::size_t n = slabs->relational->table_count(); n > 0)
    found.push_back(fmt::format("relational tables ({})", n));
  // Edge ids are never handed out again until a clear, so a tensor that gave one out holds
  // (or held) edges; its property store is checked on its own.
  if (slabs->graph->next_edge_id() > 0 || slabs->graph->properties().len() > 0)
    found.push_back("graph tensor edges or properties");
  if (slabs->blobs->chunk_count() > 0 || slabs->blobs->total_bytes() > 0)
    found.push_back("blob log content");
  // Findings are collected rather than returned at the first one, so a single error can list
  // everything that stands in the way of the save.
  return found;
}

// For example, field "emb" of key "doc1" reads: field "emb" of "doc1".
std::string field_of(std::string_view field, std::string_view key) {
  return fmt::format("field \"{}\" of \"{}\"", field, key);
}

// Hands the vector to the format layer and turns its error into a SnapshotError, so callers here
// deal with one error type. The result is moved out, which avoids copying a large payload.
SnapshotResult<tc::CompressedValue> compress_vector(std::span<const float> vector,
                                                    std::string_view key, std::string_view field,
                                                    const tc::CompressionConfig& config) {
  auto compressed = format::compress_vector(vector, key, field, config);
  if (!compressed)
    return platform::fail(SnapshotError::serialization(compressed.error().message()));
  return std::move(*compressed);
}

// Maps one store value to its compressed form, or refuses it. Each accessor is dereferenced
// without a check because the enclosing case has already matched the kind, so a new case must pair
// the kind with its own accessor. A refusal carries the field and key so the user can find the
// value.
SnapshotResult<tc::CompressedValue> to_compressed(const TensorValue& value, std::string_view key,
                                                  std::string_view field,
                                                  const tc::CompressionConfig& config) {
  using Kind = TensorValue::Kind;
  switch (value.kind()) {
    case Kind::Scalar: {
      const ScalarValue& scalar = *value.as_scalar();
      switch (scalar.kind()) {
        case ScalarValue::Kind::Null:
          return tc::CompressedValue::of_scalar(tc::CompressedScalar::of_null());
        case ScalarValue::Kind::Bool:
          return tc::CompressedValue::of_scalar(tc::CompressedScalar::of_bool(*scalar.as_bool()));
        case ScalarValue::Kind::Int:
          return tc::CompressedValue::of_scalar(tc::CompressedScalar::of_int(*scalar.as_int()));
        case ScalarValue::Kind::Float:
          return tc::CompressedValue::of_scalar(tc::CompressedScalar::of_float(*scalar.as_float()));
        case ScalarValue::Kind::String:
          return tc::CompressedValue::of_scalar(
              tc::CompressedScalar::of_string(*scalar.as_string()));
        case ScalarValue::Kind::Bytes:
          // The scalar kinds that from_compressed reads back are Int, Float, String, Bool and
          // Null. Bytes have no counterpart there, so the save stops instead of storing them as
          // something else.
          return platform::fail(cannot_carry("a byte value, " + field_of(field, key)));
      }
      // Reached only when no inner case returned; control then falls to the failure at the end of
      // the function.
      break;
    }
    case Kind::Vector:
      return compress_vector(*value.as_vector(), key, field, config);
    case Kind::Sparse: {
      const SparseVector& sparse = *value.as_sparse();
      // The file has only the dense form for it; a dimension past what any reader expands
      // would make the save allocate, and the load refuse, billions of zeros.
      if (sparse.dimension() > tc::kMaxDecodedLength) {
        // The comparison is strict, so a dimension exactly at the limit is still expanded and
        // saved.
        return platform::fail(cannot_carry(fmt::format("a sparse vector of dimension {}, {}",
                                                       sparse.dimension(), field_of(field, key))));
      }
      // Expanding writes out each zero, after which the vector takes the same path as one that was
      // dense from the start.
      return compress_vector(sparse.to_dense(), key, field, config);
    }
    case Kind::Pointer:
      return tc::CompressedValue::of_pointer(*value.as_pointer());
    case Kind::Pointers:
      return tc::CompressedValue::of_pointers(*value.as_pointers());
  }
  // With no default label in the switches, a compiler can warn about an enumerator that lacks a
  // case, while a kind that still slips through ends here as an error.
  return platform::fail(SnapshotError::serialization("unknown value kind"));
}

// The store value of a compressed value, or why it cannot be rebuilt.
platform::Result<TensorValue, std::string> from_compressed(const tc::CompressedValue& value) {
  using Kind = tc::CompressedValue::Kind;
  // The inverse of to_compressed, with wider input: it also accepts the encodings a vector may
  // have been given in the file. Errors are plain strings because the loader adds the field name
  // and logs them rather than returning them.
  switch (value.kind()) {
    case Kind::Scalar: {
      // std::get throws when the variant holds another alternative, so this and the cases below
      // depend on kind() and the payload agreeing.
      const auto& scalar = std::get<tc::CompressedScalar>(value.payload());
      switch (scalar.kind()) {
        case tc::CompressedScalar::Kind::Int:
          // The scalar payload is read by position: 0 integer, 1 float, 2 string, 3 bool.
          // Reordering the alternatives of that variant means changing these indexes too.
          return TensorValue::of_scalar(ScalarValue::of_int(std::get<0>(scalar.payload())));
        case tc::CompressedScalar::Kind::Float:
          return TensorValue::of_scalar(ScalarValue::of_float(std::get<1>(scalar.payload())));
        case tc::CompressedScalar::Kind::String:
          return TensorValue::of_scalar(ScalarValue::of_string(std::get<2>(scalar.payload())));
        case tc::CompressedScalar::Kind::Bool:
          return TensorValue::of_scalar(ScalarValue::of_bool(std::get<3>(scalar.payload())));
        case tc::CompressedScalar::Kind::Null:
          return TensorValue::of_scalar(ScalarValue::of_null());
      }
      break;
    }
    case Kind::Dense:
      return TensorValue::of_vector(std::get<std::vector<float>>(value.payload()));
    case Kind::TensorTrain:
    case Kind::IdList: {
      // Both encodings are expanded by the format layer, so what comes back is an ordinary dense
      // vector whichever one was stored.
      auto dense = format::decompress_vector(value);
      if (!dense) return platform::fail(dense.error().message());
      return TensorValue::of_vector(std::move(*dense));
    }
    case Kind::Sparse: {
      const auto& sparse = std::get<tc::CompressedSparse>(value.payload());
      std::vector<std::uint32_t> positions;
      for (std::uint64_t position : tc::delta::decompress_ids(sparse.positions))
        positions.push_back(static_cast<std::uint32_t>(position));
      // The parts are checked as they are put together, and a refusal becomes this value's error
      // text, so it costs one record and not the whole load.
      auto vector =
          SparseVector::try_from_parts(sparse.dimension, std::move(positions), sparse.values);
      if (!vector) return platform::fail(vector.error().message());
      return TensorValue::of_sparse(std::move(*vector));
    }
    case Kind::RunLength: {
      // Decoding yields nothing when the runs would expand past the length limit, so a few short
      // runs with huge counts cannot force a huge allocation.
      auto runs = tc::rle::rle_decode(std::get<tc::RleEncoded>(value.payload()));
      if (!runs) {
        return platform::fail(
            fmt::format("run-length vector longer than {} elements", tc::kMaxDecodedLength));
      }
      std::vector<float> dense;
      dense.reserve(runs->size());
      // The runs hold integers, so each element is converted to the float that a store vector is
      // made of.
      for (std::int64_t element : *runs) dense.push_back(static_cast<float>(element));
      return TensorValue::of_vector(std::move(dense));
    }
    case Kind::Pointer:
      return TensorValue::of_pointer(std::get<std::string>(value.payload()));
    case Kind::Pointers:
      return TensorValue::of_pointers(std::get<std::vector<std::string>>(value.payload()));
  }
  return platform::fail(std::string("unknown value kind"));
}

}  // namespace

// The snapshot is allocated at once, so a new draft can be filled straight away. The move
// operations and the destructor are defaulted in this file, where CompressedSnapshot is a complete
// type, as deleting through the unique_ptr requires.
CompressedSnapshotDraft::CompressedSnapshotDraft()
    : snapshot_(std::make_unique<format::CompressedSnapshot>()) {}
// Moving hands over the pointer and leaves the source without a snapshot, so encode() must not be
// called on a draft that has been moved from.
CompressedSnapshotDraft::CompressedSnapshotDraft(CompressedSnapshotDraft&&) noexcept = default;
CompressedSnapshotDraft& CompressedSnapshotDraft::operator=(CompressedSnapshotDraft&&) noexcept =
    default;
CompressedSnapshotDraft::~CompressedSnapshotDraft() = default;

// The draft is only read, so encoding does not use it up. A format error comes back as a
// serialization error.
platform::Result<std::vector<std::uint8_t>, SnapshotError> CompressedSnapshotDraft::encode() const {
  auto bytes = format::encode_file(*snapshot_);
  if (!bytes) return platform::fail(SnapshotError::serialization(bytes.error().message()));
  return std::move(*bytes);
}

TensorStore::SnapshotResult<CompressedSnapshotDraft> TensorStore::compressed_snapshot_draft(
    tensor_compress::CompressionConfig config) const {
  // The keys are listed first and the records read later, so a key may have lost its record by the
  // time it is read; the overload below allows for that.
  return compressed_snapshot_draft(std::move(config), router_->scan(""));
}

// Builds the draft for the given keys in two phases: the tasks read and compress records, then a
// single loop gathers the results in key order. The check for uncarried content covers the whole
// store, so even a save of a few keys is refused while the store holds, say, a relational table.
TensorStore::SnapshotResult<CompressedSnapshotDraft> TensorStore::compressed_snapshot_draft(
    tensor_compress::CompressionConfig config, std::span<const std::string> keys) const {
  // This runs before the records are read, so a store that cannot be saved is refused without
  // paying for the compression.
  if (const auto uncarried = uncarried_content(*router_); !uncarried.empty())
    return platform::fail(cannot_carry(fmt::format("{}", fmt::join(uncarried, ", "))));

  // Each record is read and compressed on its own, in parallel; the entries keep the order of
  // the keys, and a refusal is the first one in that order, as one pass would find it.
  auto entries = platform::parallel::map_indexed(
      keys.size(),
      [&](std::size_t i) -> std::optional<SnapshotResult<format::CompressedEntry>> {
        // Tasks run side by side and share keys, config and the router by reference. Each one only
        // reads them and builds its own entry, so no locking is needed here for the results.
        auto record = router_->get(keys[i]);
        // A key without a record is not an error: the empty optional marks it to be skipped.
        if (!record) return std::nullopt;
        format::CompressedEntry entry{keys[i], {}};
        for (const auto& [field, value] : *record) {
          auto compressed = to_compressed(value, keys[i], field, config);
          // The first field that cannot be compressed ends the record, and its error stands for
          // the whole entry.
          if (!compressed)
            return SnapshotResult<format::CompressedEntry>(
                platform::fail(std::move(compressed).error()));
          entry.fields.emplace(field, std::move(*compressed));
        }
        return entry;
      },
      kEntriesPerTask);
  CompressedSnapshotDraft draft;
  format::CompressedSnapshot& snapshot = *draft.snapshot_;
  snapshot.entries.reserve(entries.size());
  for (auto& entry : entries) {
    // Each slot has three states: no record, which is skipped; an error, which ends the save; or a
    // finished entry. The optional has to be tested before the result inside it.
    if (!entry) continue;
    if (!*entry) return platform::fail(std::move(*entry).error());
    // Adds up a lower bound on the content: key bytes plus 4 bytes per float of each dense vector.
    // A 5-byte key with a dense vector of 768 floats adds 5 + 3072 = 3077. Field names, scalars
    // and the other encodings add nothing. It has to be done before the entry is moved into the
    // snapshot below.
    draft.size_floor_ += (*entry)->key.size();
    for (const auto& [field, value] : (*entry)->fields) {
      if (value.kind() == tc::CompressedValue::Kind::Dense)
        draft.size_floor_ += 4 * std::get<std::vector<float>>(value.payload()).size();
    }
    snapshot.entries.push_back(std::move(**entry));
  }
  // The tasks read config by reference, so it may be moved away only now that they have finished.
  snapshot.header.config = std::move(config);
  // Counted after the gathering, so skipped keys are left out: ten keys of which two have no
  // record give a count of 8.
  snapshot.header.entry_count = snapshot.entries.size();
  return draft;
}

// The draft lives only for this call. A caller that wants to delay the encoding can take the draft
// itself and call encode() later.
TensorStore::SnapshotResult<std::vector<std::uint8_t>> TensorStore::compressed_snapshot_file(
    tensor_compress::CompressionConfig config) const {
  QUORVEL_ASSIGN_OR_RETURN(const CompressedSnapshotDraft draft,
                           compressed_snapshot_draft(std::move(config)));
  return draft.encode();
}

TensorStore::SnapshotResult<void> TensorStore::save_snapshot_compressed(
    const std::filesystem::path& path, tensor_compress::CompressionConfig config,
    platform::Env& fs) const {
  // The complete file is built in memory first, so a refused or failed encoding returns before
  // anything is written to the path.
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                           compressed_snapshot_file(std::move(config)));
  return write_snapshot_file(bytes, path, fs);
}

TensorStore::SnapshotResult<TensorStore> TensorStore::load_snapshot_compressed(
    const std::filesystem::path& path, platform::Env& fs) {
  auto file = fs.read_file(path);
  // A file that cannot be read is an io error, while content that cannot be decoded is reported as
  // a serialization error by load_compressed_bytes, so callers can tell the two apart.
  if (!file) return platform::fail(SnapshotError::io(file.error().message()));
  return load_compressed_bytes(*file, fs);
}

// Failures are handled at two levels. A file that does not decode fails the load as a whole; after
// that, a record that cannot be restored or stored is logged and left out while the rest go on.
TensorStore::SnapshotResult<TensorStore> TensorStore::load_compressed_bytes(
    std::span<const std::uint8_t> file, platform::Env& env) {
  auto snapshot = format::decode_file(file);
  if (!snapshot) return platform::fail(SnapshotError::serialization(snapshot.error().message()));

  TensorStore store(env);
  for (format::CompressedEntry& entry : snapshot->entries) {
    TensorData record;
    // Empty means no failure so far. Restoring a field and storing the record both report through
    // it, so one check at the end covers both.
    std::string failure;
    for (const auto& [field, value] : entry.fields) {
      auto restored = from_compressed(value);
      if (!restored) {
        failure = fmt::format("{}: {}", field, restored.error());
        // One bad field gives up the whole record: the fields already restored are dropped with
        // it, so the store does not receive a partial record.
        break;
      }
      record.set(field, std::move(*restored));
    }
    // The record is stored only once all its fields have been restored.
    if (failure.empty()) {
      if (auto put = store.router().put(entry.key, std::move(record)); !put)
        failure = put.error().message();
    }
    if (!failure.empty())
      platform::log::warn(kTarget, kEntryFailed, {{"key", entry.key}, {"error", failure}});
  }
  // The store may hold fewer records than the file lists: with ten entries and one that fails,
  // nine are loaded and the call still succeeds. The warnings are the only sign of the loss.
  return store;
}

}  // namespace quorvel::tensor_store

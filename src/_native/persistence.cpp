#include "_native/persistence.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/parallel.hpp"
#include "tensor_compress/format.hpp"
#include "tensor_compress/lib.hpp"
#include "tensor_store/durability/snapshot.hpp"

namespace quorvel::native {

namespace ts = tensor_store;

namespace {

constexpr const char* kNotRegularFile = "not a regular file";

// The form a file's first bytes name, which is the one whose loader's verdict counts. Both
// snapshot forms begin with "QUOR" and a version: the whole (v3) file's header has the version
// in four bytes, then four bytes of flags of which only bit 0 is defined (01 00 00 00 as
// written); the compressed file's version has two bytes, followed by the first bytes of its
// compression setting. A file whose bytes 8 to 11 read as such flags is tried in both forms,
// compressed first, and its failure is the whole loader's, which names the version of four
// bytes whatever it is: a v3 file whose version field is not 3 (damaged, or of another build)
// is answered as the whole form it is, not as a compressed file of the version its first two
// bytes happen to spell. Only an older compressed file without tensor trains or delta encoding
// can begin like a v3 file; such a file is tried in both forms too.
enum class NamedForm { Compressed, Whole, Either };

NamedForm named_form(std::span<const std::uint8_t> file) {
  namespace format = tensor_compress::format;
  const std::optional<std::uint16_t> version = format::version_named(file);
  // No magic: a legacy file, which only the v3 loader reads; a file cut inside its magic and
  // version is left to that loader too, which reports the cut header.
  if (!version) return NamedForm::Whole;
  const bool v3_like = file.size() < 8 || (file[6] == 0 && file[7] == 0);
  const bool whole_flags = file.size() >= 12 && file[8] <= ts::kSnapshotFlagZstd && file[9] == 0 &&
                           file[10] == 0 && file[11] == 0;
  if (whole_flags || (*version == ts::kSnapshotVersion && v3_like)) return NamedForm::Either;
  if (*version > format::kVersion && v3_like) return NamedForm::Whole;
  return NamedForm::Compressed;
}

// Whether an Either file may be read in the compressed form. A compressed file of a version
// before the checksum is read with no check of its own, and a whole file cut to 19 bytes reads
// as one: an empty compressed file of version 3 whose entry count is bytes 10 to 17 of the
// whole header, written at full width. So when the first bytes fit the whole form too, the
// compressed reading counts only for a file that is exactly what the compressed writer makes
// of what it reads as: as many entries as its count says, and every byte as encoding them
// gives. Every file a writer made passes; a whole file cut short, whose bytes no writer made,
// is left to the whole loader, which refuses it as cut. A checksummed file has the checksum to
// vouch for it, and bytes that do not decode are refused by the compressed loader itself.
bool compressed_reading_counts(std::span<const std::uint8_t> file) {
  namespace format = tensor_compress::format;
  const std::optional<std::uint16_t> version = format::version_named(file);
  if (!version || *version >= format::kChecksummedVersion) return true;
  auto read = format::decode_file(file);
  if (!read) return true;
  if (read->header.entry_count != read->entries.size()) return false;
  auto written = format::encode_file(*read);
  return written && std::ranges::equal(*written, file);
}

// Records of the compressed form drafted to learn whether it can come out smaller than the
// whole form; a store of no more records is drafted whole at once.
constexpr std::size_t kSampledRecords = 4096;
// How much larger than the whole form the sample must make the compressed form look before it
// is given up without drafting it whole. The sample's records are spread evenly over the key
// scan, whose order follows the keys' hashes and not their content, so its mean record size
// is far closer than this to the store's for any store of more records than it holds.
constexpr double kSampleMargin = 1.10;

// The length of the first non-empty dense vector of the record under `key`, in field order;
// nothing when it holds none or is gone.
std::optional<std::uint64_t> dense_length(const ts::TensorStore& store, const std::string& key) {
  std::optional<std::uint64_t> length;
  store.read(key, [&](const ts::TensorData& record) {
    for (const auto& [name, value] : record) {
      const std::vector<float>* vector = value.as_vector();
      if (vector != nullptr && !vector->empty()) {
        length = vector->size();
        return;
      }
    }
  });
  return length;
}

// A record holding a non-empty dense vector, and that vector's length.
struct FirstVector {
  const std::string* key;
  std::uint64_t length;
};

// Of `keys`, the least (in byte order) whose record holds a non-empty dense vector, only keys
// below `below` counting when it is given. Only keys below the least one found so far are
// read, so a store whose records hold vectors costs a pass over its keys and a few reads,
// without sorting them.
std::optional<FirstVector> first_vector(const ts::TensorStore& store,
                                        std::span<const std::string> keys,
                                        std::optional<FirstVector> below = std::nullopt) {
  std::optional<FirstVector> least;
  for (const std::string& key : keys) {
    if ((least && key >= *least->key) || (below && key >= *below->key)) continue;
    if (const std::optional<std::uint64_t> length = dense_length(store, key))
      least = FirstVector{&key, *length};
  }
  return least;
}

std::uint64_t dimension_of(const std::optional<FirstVector>& first) {
  return first ? first->length : kDefaultVectorDimension;
}

std::size_t size_of(const ts::SnapshotFileParts& parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size();
  return size;
}

using Bytes = std::vector<std::uint8_t>;

// What drafting the compressed form found out: its file when the store is small enough to be
// drafted whole at once, else its size estimated from a sample; nothing when it cannot hold
// the store. `dimension_known` tells whether `config` is shaped for the dimension
// choose_vector_dimension gives, or only for the sample's.
struct CompressedEstimate {
  tensor_compress::CompressionConfig config;
  bool dimension_known = true;
  std::optional<Bytes> file;
  double estimated_size = 0;
};

std::optional<CompressedEstimate> estimate_compressed(const ts::TensorStore& store,
                                                      std::span<const std::string> keys) {
  CompressedEstimate estimate;
  if (keys.size() <= kSampledRecords) {
    auto config =
        tensor_compress::CompressionConfig::balanced(dimension_of(first_vector(store, keys)));
    if (!config) return std::nullopt;
    auto draft = store.compressed_snapshot_draft(*config, keys);
    if (!draft) return std::nullopt;
    auto bytes = draft->encode();
    if (!bytes) return std::nullopt;
    estimate.config = *std::move(config);
    estimate.file = std::move(*bytes);
    return estimate;
  }
  std::vector<std::string> sample;
  sample.reserve(kSampledRecords);
  for (std::size_t i = 0; i < kSampledRecords; ++i)
    sample.push_back(keys[i * keys.size() / kSampledRecords]);
  // The store's first vector lies at or below the sample's, and when vectors are common few
  // keys lie below that. A sample without one leaves the trains shaped for the default
  // dimension until the compressed form is drafted whole, if it is: its records then hold no
  // dense vector that the dimension could shape, and looking for the store's first vector
  // would mean reading every record.
  std::optional<FirstVector> first = first_vector(store, sample);
  if (first) first = first_vector(store, keys, first).value_or(*first);
  estimate.dimension_known = first.has_value();
  auto config = tensor_compress::CompressionConfig::balanced(dimension_of(first));
  if (!config) return std::nullopt;
  auto draft = store.compressed_snapshot_draft(*config, sample);
  auto empty = store.compressed_snapshot_draft(*config, {});
  if (!draft || !empty) return std::nullopt;
  auto sample_bytes = draft->encode();
  auto empty_bytes = empty->encode();
  if (!sample_bytes || !empty_bytes) return std::nullopt;
  const double per_record =
      static_cast<double>(sample_bytes->size() - empty_bytes->size()) / kSampledRecords;
  estimate.config = *std::move(config);
  estimate.estimated_size =
      static_cast<double>(empty_bytes->size()) + per_record * static_cast<double>(keys.size());
  return estimate;
}

}  // namespace

std::uint64_t choose_vector_dimension(const ts::TensorStore& store) {
  return dimension_of(first_vector(store, store.scan("")));
}

// The whole form is made while the compressed form is drafted for a sample of the records
// beside it, and the smaller form is written. Vectors that no compact form fits leave the
// compressed file no smaller than their raw floats, while the whole form's body is compressed
// as a whole; when the sample shows the compressed form clearly larger, it is given up there,
// so a store it cannot shrink costs little more to save than its whole form alone. Otherwise
// it is drafted whole, and encoded only when its records could still come out no larger than
// the whole file, which its floor tells before any encoding.
platform::Result<void, ts::SnapshotError> save_compressed_or_whole(
    const ts::TensorStore& store, const std::filesystem::path& path) {
  platform::Env& env = store.env();
  std::vector<std::string> keys;
  std::optional<CompressedEstimate> estimate;
  std::optional<platform::Result<ts::SnapshotFileParts, ts::SnapshotError>> whole;
  platform::parallel::for_each_index(2, [&](std::size_t form) {
    if (form == 0) {
      keys = store.scan("");
      estimate = estimate_compressed(store, keys);
    }
    if (form == 1) whole = store.snapshot_file();
  });
  const bool whole_ok = whole->has_value();
  const std::size_t whole_size = whole_ok ? size_of(**whole) : 0;
  const auto write_compressed = [&](const Bytes& bytes) {
    return ts::TensorStore::write_snapshot_file(bytes, path, env);
  };
  // A refusal of the compressed form is content it cannot hold, which the whole form holds.
  if (estimate && estimate->file) {
    if (!whole_ok || estimate->file->size() <= whole_size) return write_compressed(*estimate->file);
  } else if (estimate && (!whole_ok || estimate->estimated_size <=
                                           kSampleMargin * static_cast<double>(whole_size))) {
    if (!estimate->dimension_known) {
      auto config =
          tensor_compress::CompressionConfig::balanced(dimension_of(first_vector(store, keys)));
      if (config) estimate->config = *std::move(config);
    }
    auto packed = store.compressed_snapshot_draft(estimate->config, keys);
    if (packed && (!whole_ok || packed->size_floor() <= whole_size)) {
      auto bytes = packed->encode();
      if (bytes && (!whole_ok || bytes->size() <= whole_size)) return write_compressed(*bytes);
    }
  }
  if (!whole_ok) return platform::fail(std::move(*whole).error());
  return ts::TensorStore::write_snapshot_file(**whole, path, env);
}

platform::Result<std::optional<ts::TensorStore>, ts::SnapshotError> load_if_present(
    const std::filesystem::path& path, platform::Env& env) {
  platform::remove_abandoned_temporaries(env, path);
  auto regular = env.is_regular_file(path);
  if (!regular) {
    if (regular.error().kind() == platform::IoError::Kind::NotFound) return std::nullopt;
    return platform::fail(ts::SnapshotError::io(regular.error().message()));
  }
  // A FIFO would block the open, a device would be read without end.
  if (!*regular) return platform::fail(ts::SnapshotError::io(kNotRegularFile));
  // Read once for both loaders. A failed read is reported as the v3 loader reports its own,
  // since that loader is the one whose error a failed load carries.
  auto file = env.read_file(path);
  if (!file) {
    return platform::fail(ts::SnapshotError::serialization(
        ts::SnapshotFormatError::io(file.error().message()).message()));
  }
  NamedForm form = named_form(*file);
  if (form == NamedForm::Either && !compressed_reading_counts(*file)) form = NamedForm::Whole;
  if (form != NamedForm::Whole) {
    auto compressed = ts::TensorStore::load_compressed_bytes(*file, env);
    if (compressed) return std::optional<ts::TensorStore>(*std::move(compressed));
    if (form == NamedForm::Compressed) return platform::fail(std::move(compressed).error());
  }
  auto whole = ts::load_read_file(*file, path, env);
  if (!whole) return platform::fail(ts::SnapshotError::serialization(whole.error().message()));
  return std::optional<ts::TensorStore>(ts::TensorStore(std::shared_ptr(*std::move(whole))));
}

}  // namespace quorvel::native

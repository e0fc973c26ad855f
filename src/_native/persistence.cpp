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

constexpr const char* kNotRegularFile = "not a regular file";

// The form a file's first bytes name, which is the one whose loader's verdict counts. Both
// snapshot forms begin with "QUOR" and a version: the v3 file's header has the version in
// four bytes (03 00 00 00), the compressed file's in two, followed by the first bytes of its
// compression setting. Only an older compressed file without tensor trains can begin like a
// v3 file; such a file is tried in both forms, compressed first.
enum class NamedForm { Compressed, Whole, Either };

NamedForm named_form(std::span<const std::uint8_t> file) {
  namespace format = tensor_compress::format;
  const std::optional<std::uint16_t> version = format::version_named(file);
  // No magic: a legacy file, which only the v3 loader reads; a file cut inside its magic and
  // version is left to that loader too, which reports the cut header.
  if (!version) return NamedForm::Whole;
  const bool v3_like = file.size() < 8 || (file[6] == 0 && file[7] == 0);
  if (*version == ts::kSnapshotVersion && v3_like) return NamedForm::Either;
  if (*version > format::kVersion && v3_like) return NamedForm::Whole;
  return NamedForm::Compressed;
}

std::uint64_t choose_vector_dimension(const ts::TensorStore& store) {
  std::vector<std::string> keys = store.scan("");
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    auto record = store.get(key);
    if (!record) continue;
    for (const auto& [name, value] : *record) {
      const std::vector<float>* vector = value.as_vector();
      if (vector != nullptr && !vector->empty()) return vector->size();
    }
  }
  return kDefaultVectorDimension;
}

// Both forms are made side by side and the smaller is written: vectors that no compact form
// fits leave the compressed file no smaller than their raw floats, while the whole form's
// body is compressed as a whole. The compressed form is encoded only when its records could
// still come out no larger than the whole file, which its floor tells before any encoding.
platform::Result<void, ts::SnapshotError> save_compressed_or_whole(
    const ts::TensorStore& store, const std::filesystem::path& path) {
  platform::Env& env = store.env();
  std::optional<platform::Result<ts::CompressedSnapshotDraft, ts::SnapshotError>> packed;
  std::optional<platform::Result<ts::SnapshotFileParts, ts::SnapshotError>> whole;
  platform::parallel::for_each_index(2, [&](std::size_t form) {
    if (form == 0) {
      auto config = tensor_compress::CompressionConfig::balanced(choose_vector_dimension(store));
      if (config) packed = store.compressed_snapshot_draft(*std::move(config));
    }
    if (form == 1) whole = store.snapshot_file();
  });
  const bool whole_ok = whole->has_value();
  const auto whole_size = [&] {
    std::size_t size = 0;
    for (const auto& part : **whole) size += part.size();
    return size;
  };
  // A refusal of the compressed form is content it cannot hold, which the whole form holds.
  if (packed && packed->has_value() && (!whole_ok || (*packed)->size_floor() <= whole_size())) {
    auto bytes = (*packed)->encode();
    if (bytes && (!whole_ok || bytes->size() <= whole_size())) {
      if (auto written = platform::replace_file(env, path, {*bytes}); !written)
        return platform::fail(ts::SnapshotError::io(written.error().message()));
      return {};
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
  const NamedForm form = named_form(*file);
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

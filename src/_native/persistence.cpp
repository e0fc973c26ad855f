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

// Whether the compressed loader could take `file`. Its header's magic and version are the
// first columns of the file, each holding one value, so they are its first bytes as they
// stand: four bytes of magic, then the version in two little-endian bytes. That loader
// refuses any other magic and any version above its own, so a file failing this test would
// only be refused by it and handed on to the v3 loader. A v3 file passes (its header begins
// with the same magic and number) and is left to the compressed decoder, which refuses the
// files this system writes after reading a few bytes of it.
bool may_be_compressed(std::span<const std::uint8_t> file) {
  namespace format = tensor_compress::format;
  constexpr std::size_t kPrefix = format::kMagic.size() + 2;
  if (file.size() < kPrefix) return false;
  if (!std::equal(format::kMagic.begin(), format::kMagic.end(), file.begin())) return false;
  const auto version = static_cast<std::uint16_t>(file[4] | (file[5] << 8));
  return version <= format::kVersion;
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
  // Any failure of the compressed loader sends the file on to the v3 loader.
  if (may_be_compressed(*file)) {
    if (auto compressed = ts::TensorStore::load_compressed_bytes(*file, env))
      return std::optional<ts::TensorStore>(*std::move(compressed));
  }
  auto whole = ts::load_read_file(*file, path, env);
  if (!whole) return platform::fail(ts::SnapshotError::serialization(whole.error().message()));
  return std::optional<ts::TensorStore>(ts::TensorStore(std::shared_ptr(*std::move(whole))));
}

}  // namespace quorvel::native

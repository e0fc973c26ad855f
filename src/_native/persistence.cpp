#include "_native/persistence.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "platform/file_system.hpp"
#include "platform/parallel.hpp"
#include "tensor_compress/lib.hpp"

namespace quorvel::native {

namespace ts = tensor_store;

constexpr const char* kNotRegularFile = "not a regular file";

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
// body is compressed as a whole.
platform::Result<void, ts::SnapshotError> save_compressed_or_whole(
    const ts::TensorStore& store, const std::filesystem::path& path) {
  auto config = tensor_compress::CompressionConfig::balanced(choose_vector_dimension(store));
  std::optional<platform::Result<std::vector<std::uint8_t>, ts::SnapshotError>> packed;
  std::optional<platform::Result<ts::SnapshotFileParts, ts::SnapshotError>> whole;
  platform::parallel::for_each_index(2, [&](std::size_t form) {
    if (form == 0 && config) packed = store.compressed_snapshot_file(*config);
    if (form == 1) whole = store.snapshot_file();
  });
  // A refusal of the compressed form is content it cannot hold, which the whole form holds.
  const bool packed_ok = packed && packed->has_value();
  const auto whole_size = [&] {
    std::size_t size = 0;
    for (const auto& part : **whole) size += part.size();
    return size;
  };
  if (packed_ok && (!whole->has_value() || (*packed)->size() <= whole_size())) {
    if (auto written = platform::replace_file(platform::FileSystem::posix(), path, {**packed});
        !written)
      return platform::fail(ts::SnapshotError::io(written.error().message()));
    return {};
  }
  if (!whole->has_value()) return platform::fail(std::move(*whole).error());
  return ts::TensorStore::write_snapshot_file(**whole, path);
}

platform::Result<std::optional<ts::TensorStore>, ts::SnapshotError> load_if_present(
    const std::filesystem::path& path) {
  platform::remove_abandoned_temporaries(platform::FileSystem::posix(), path);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    return platform::fail(ts::SnapshotError::io(std::strerror(error)));
  }
  // A FIFO would block the open, a device would be read without end.
  if (!S_ISREG(info.st_mode)) return platform::fail(ts::SnapshotError::io(kNotRegularFile));
  if (auto compressed = ts::TensorStore::load_snapshot_compressed(path)) {
    return std::optional<ts::TensorStore>(*std::move(compressed));
  }
  auto whole = ts::TensorStore::load_snapshot(path);
  if (!whole) return platform::fail(std::move(whole).error());
  return std::optional<ts::TensorStore>(*std::move(whole));
}

}  // namespace quorvel::native

#include "_native/persistence.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "platform/file_system.hpp"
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

platform::Result<void, ts::SnapshotError> save_compressed_or_whole(
    const ts::TensorStore& store, const std::filesystem::path& path) {
  auto config = tensor_compress::CompressionConfig::balanced(choose_vector_dimension(store));
  if (config) {
    auto saved = store.save_snapshot_compressed(path, *std::move(config));
    // An I/O failure would hit the other form too; anything else is content the compressed
    // form cannot hold, which the whole form holds.
    if (saved || saved.error().kind() == ts::SnapshotError::Kind::Io) return saved;
  }
  return store.save_snapshot(path);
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

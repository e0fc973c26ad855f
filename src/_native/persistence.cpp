#include "_native/persistence.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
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
  platform::Env& env = store.env();
  auto config = tensor_compress::CompressionConfig::balanced(choose_vector_dimension(store));
  if (config) {
    auto saved = store.save_snapshot_compressed(path, *std::move(config), env);
    // An I/O failure would hit the other form too; anything else is content the compressed
    // form cannot hold, which the whole form holds.
    if (saved || saved.error().kind() == ts::SnapshotError::Kind::Io) return saved;
  }
  return store.save_snapshot(path, env);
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
  if (auto compressed = ts::TensorStore::load_snapshot_compressed(path, env)) {
    return std::optional<ts::TensorStore>(*std::move(compressed));
  }
  auto whole = ts::TensorStore::load_snapshot(path, env);
  if (!whole) return platform::fail(std::move(whole).error());
  return std::optional<ts::TensorStore>(*std::move(whole));
}

}  // namespace quorvel::native

/*
 * Sets up small blob stores and reads their raw records back. The readers go to the shared store
 * by key rather than through the blob operations, so a test can check what was really written. A
 * missing record marks the test as failed and the reader goes on with an empty record.
 */
#pragma once

// Small helpers shared by the blob store's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_blob/blob_store.hpp"
#include "tensor_blob/records.hpp"

namespace quorvel::tensor_blob::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

inline BlobConfig config_of(std::size_t chunk_size,
                            std::optional<std::uint64_t> max_artifact_size = std::nullopt,
                            std::string default_content_type = "application/octet-stream") {
  BlobConfig config;
  config.chunk_size = chunk_size;
  config.max_artifact_size = max_artifact_size;
  config.default_content_type = std::move(default_content_type);
  return config;
}

// A blob store with chunks of four bytes over a fresh shared store.
inline std::shared_ptr<BlobStore> tiny_store(tensor_store::TensorStore store = {},
                                             BlobConfig config = config_of(4)) {
  auto blob = BlobStore::create(std::move(store), std::move(config));
  EXPECT_TRUE(blob.has_value());
  return *blob;
}

inline tensor_store::TensorData record(const BlobStore& blob, std::string_view key) {
  auto found = blob.store().get(key);
  EXPECT_TRUE(found.has_value()) << key;
  return found.value_or(tensor_store::TensorData());
}

// Gives -999 for a missing record or one whose reference field is not an Int, a number that a
// count going up from 1 does not reach.
inline std::int64_t refs_of(const BlobStore& blob, std::string_view chunk) {
  return get_int(record(blob, chunk), field::kRefs).value_or(-999);
}

// Takes the artifact id, not its record key. A missing record or chunk list reads as an empty
// list.
inline std::vector<std::string> chunks_of(const BlobStore& blob, std::string_view id) {
  return get_pointers(record(blob, meta_key(id)), field::kChunks)
      .value_or(std::vector<std::string>{});
}

}  // namespace quorvel::tensor_blob::testing

#pragma once

// The data path of one artifact: `BlobWriter` cuts bytes into fixed-size chunks from offset 0,
// stores each chunk once under the hash of its bytes (a chunk already stored gains a
// reference), keeps a running SHA-256 of the whole data and finally writes the artifact record
// and its index entries; `BlobReader` reads the chunks back in order.
//
// Neither takes a lock: the caller holds the blob store's lock for the whole write or read.
// Failures undo nothing (see BlobStore::put).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/error.hpp"
#include "tensor_blob/error.hpp"
#include "tensor_blob/metadata.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_blob {

template <typename T>
using BlobResult = platform::Result<T, BlobError>;

// The artifact record of `id`; NotFound(id) when it cannot be read.
BlobResult<tensor_store::TensorData> read_artifact(const tensor_store::TensorStore& store,
                                                   std::string_view id);

// A running SHA-256 whose result is the hash text.
class StreamingHasher {
 public:
  void update(std::span<const std::uint8_t> bytes) { sha_.update(bytes); }
  std::string finalize() { return platform::crypto::sha256_text(sha_.finish()); }

 private:
  platform::crypto::Sha256 sha_;
};

// One chunk: the hash text of its bytes, the bytes and their count.
struct Chunk {
  std::string hash;
  std::vector<std::uint8_t> data;
  std::uint64_t size = 0;

  static Chunk make(std::vector<std::uint8_t> data);
  // A chunk whose hash text is already known.
  static Chunk with_hash(std::string hash, std::vector<std::uint8_t> data);
};

// Adds one reference to the chunk record under `key`; a missing record is left alone and
// counts as success. "_refs" that is not an Int becomes 1.
BlobResult<void> increment_chunk_refs(tensor_store::TensorStore& store, std::string_view key);

class BlobWriter {
 public:
  // `chunk_size` must be at least 1 (the store refuses 0 when it is built).
  BlobWriter(tensor_store::TensorStore store, std::string id, std::string filename,
             std::size_t chunk_size, PutOptions options, std::string_view default_content_type);

  // Appends bytes; every full chunk is stored at once. A failure ends the write: the writer
  // must not be used further.
  BlobResult<void> write(std::span<const std::uint8_t> bytes);
  // Stores the last, short chunk, then the artifact record and its index entries; answers
  // the artifact id.
  BlobResult<std::string> finish();

  BlobResult<void> store_chunk(Chunk chunk);
  static BlobResult<void> write_secondary_indexes(tensor_store::TensorStore& store,
                                                  std::string_view id,
                                                  std::string_view content_type,
                                                  const std::vector<std::string>& linked_to,
                                                  const std::vector<std::string>& tags);

 private:
  // Stores the given full chunks, hashing them (and, when `running` is not empty, the running
  // hash over it) side by side.
  BlobResult<void> store_chunks(std::span<const std::span<const std::uint8_t>> pieces,
                                std::span<const std::uint8_t> running);

  WriteState state_;
  std::vector<std::string> chunk_keys_;
  std::vector<std::uint8_t> buffer_;
  tensor_store::TensorStore store_;
  std::size_t chunk_size_;
  std::uint64_t total_ = 0;
  StreamingHasher hasher_;
  // True while the bytes received so far all sit in the buffer unhashed (at most one chunk's
  // worth, possibly a full one): a one-chunk artifact then hashes its bytes once, for its chunk
  // key and its checksum alike.
  bool hash_deferred_ = false;
};

class BlobReader {
 public:
  // NotFound(id) when the artifact record cannot be read; NotFound("chunks for {id}") when it
  // has no "_chunks" list.
  static BlobResult<BlobReader> make(tensor_store::TensorStore store, std::string_view id);

  // Every chunk's bytes in order, unchecked; ChunkMissing with the chunk key for a chunk
  // record that is missing or holds no bytes. The result is sized by what the chunks hold,
  // never by the recorded size.
  BlobResult<std::vector<std::uint8_t>> read_all();

  const std::string& checksum() const { return checksum_; }
  std::uint64_t size() const { return size_; }

 private:
  BlobReader(std::vector<std::string> chunks, std::string checksum, std::uint64_t size,
             tensor_store::TensorStore store)
      : chunks_(std::move(chunks)),
        checksum_(std::move(checksum)),
        size_(size),
        store_(std::move(store)) {}

  std::vector<std::string> chunks_;
  std::string checksum_;
  std::uint64_t size_ = 0;
  std::size_t next_chunk_ = 0;
  std::uint64_t bytes_read_ = 0;
  tensor_store::TensorStore store_;
};

}  // namespace quorvel::tensor_blob

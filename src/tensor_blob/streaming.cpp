#include "tensor_blob/streaming.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "platform/parallel.hpp"
#include "tensor_blob/records.hpp"

namespace quorvel::tensor_blob {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

namespace {

// Below this many bytes in one write, hashing side by side costs more than it saves.
constexpr std::size_t kParallelHashFloor = std::size_t{1} << 20;

// A chunk record as first stored: one reference.
TensorData new_chunk_record(std::vector<std::uint8_t> data, std::uint64_t now) {
  TensorData record;
  record.reserve(5);
  record.set(field::kType, string_value(std::string(kChunkType)));
  record.set(field::kSize, count_value(data.size()));
  record.set(field::kData, TensorValue::of_scalar(ScalarValue::of_bytes(std::move(data))));
  record.set(field::kRefs, int_value(1));
  record.set(field::kCreated, count_value(now));
  return record;
}

}  // namespace

BlobResult<TensorData> read_artifact(const TensorStore& store, std::string_view id) {
  auto record = store.get(meta_key(id));
  if (!record) return platform::fail(BlobError::not_found(std::string(id)));
  return std::move(*record);
}

Chunk Chunk::make(std::vector<std::uint8_t> data) {
  std::string hash = compute_hash(data);
  return with_hash(std::move(hash), std::move(data));
}

Chunk Chunk::with_hash(std::string hash, std::vector<std::uint8_t> data) {
  Chunk chunk;
  chunk.hash = std::move(hash);
  chunk.size = data.size();
  chunk.data = std::move(data);
  return chunk;
}

BlobResult<void> increment_chunk_refs(TensorStore& store, std::string_view key) {
  auto record = store.get(key);
  if (!record) return {};
  const auto refs = get_int(*record, field::kRefs);
  record->set(field::kRefs, int_value(refs ? *refs + 1 : 1));
  if (auto put = store.put(key, std::move(*record)); !put)
    return platform::fail(BlobError::from_store(put.error()));
  return {};
}

BlobWriter::BlobWriter(TensorStore store, std::string id, std::string filename,
                       std::size_t chunk_size, PutOptions options,
                       std::string_view default_content_type)
    : store_(std::move(store)), chunk_size_(chunk_size) {
  state_.id = std::move(id);
  state_.filename = std::move(filename);
  state_.content_type =
      options.content_type ? std::move(*options.content_type) : std::string(default_content_type);
  state_.created_by = options.created_by ? std::move(*options.created_by) : std::string();
  state_.linked_to = std::move(options.linked_to);
  state_.tags = std::move(options.tags);
  state_.embedding = std::move(options.embedding);
  state_.meta = std::move(options.meta);
}

BlobResult<void> BlobWriter::store_chunk(Chunk chunk) {
  std::string key = chunk_key(chunk.hash);
  if (store_.exists(key)) {
    QUORVEL_RETURN_IF_ERROR(increment_chunk_refs(store_, key));
  } else {
    TensorData record = new_chunk_record(std::move(chunk.data), current_timestamp(store_));
    if (auto put = store_.put(key, std::move(record)); !put)
      return platform::fail(BlobError::from_store(put.error()));
  }
  chunk_keys_.push_back(std::move(key));
  return {};
}

BlobResult<void> BlobWriter::store_chunks(std::span<const std::span<const std::uint8_t>> pieces,
                                          std::span<const std::uint8_t> running) {
  std::size_t bytes = running.size();
  for (const auto& piece : pieces) bytes += piece.size();
  if (bytes < kParallelHashFloor) {
    if (!running.empty()) hasher_.update(running);
    for (const auto& piece : pieces) {
      QUORVEL_RETURN_IF_ERROR(
          store_chunk(Chunk::make(std::vector<std::uint8_t>(piece.begin(), piece.end()))));
    }
    return {};
  }
  // The running hash of the whole data and the chunks' own hashes read the same bytes
  // independently, and each chunk's record can be built (its bytes copied) beside them: done
  // side by side, all of it hides behind the running hash. Only the store's writes stay in
  // order, below.
  std::vector<std::string> keys(pieces.size());
  std::vector<TensorData> records(pieces.size());
  const std::uint64_t now = current_timestamp(store_);
  platform::parallel::for_each_index(pieces.size() + 1, [&](std::size_t i) {
    if (i == 0) {
      if (!running.empty()) hasher_.update(running);
      return;
    }
    const auto piece = pieces[i - 1];
    keys[i - 1] = chunk_key(compute_hash(piece));
    records[i - 1] = new_chunk_record(std::vector<std::uint8_t>(piece.begin(), piece.end()), now);
  });
  // A chunk met earlier in this write, or already stored, gains references; the first
  // occurrence of a new chunk is written with one reference per occurrence.
  absl::flat_hash_map<std::string, std::size_t> fresh;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto found = fresh.find(keys[i]); found != fresh.end()) {
      TensorData& first = records[found->second];
      first.set(field::kRefs, int_value(get_int(first, field::kRefs).value_or(0) + 1));
    } else if (store_.exists(keys[i])) {
      QUORVEL_RETURN_IF_ERROR(increment_chunk_refs(store_, keys[i]));
    } else {
      fresh.emplace(keys[i], i);
      order.push_back(i);
    }
  }
  for (std::size_t i : order) {
    if (auto put = store_.put(keys[i], std::move(records[i])); !put)
      return platform::fail(BlobError::from_store(put.error()));
  }
  for (std::string& key : keys) chunk_keys_.push_back(std::move(key));
  return {};
}

BlobResult<void> BlobWriter::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const bool first = total_ == 0;
  total_ += bytes.size();
  if (first && bytes.size() <= chunk_size_) {
    // Kept whole, even when it fills a chunk: if nothing follows, the artifact is this one
    // chunk and a single hash serves as chunk key and checksum (see finish).
    buffer_.assign(bytes.begin(), bytes.end());
    hash_deferred_ = true;
    return {};
  }
  if (hash_deferred_) {
    hasher_.update(buffer_);
    hash_deferred_ = false;
  }

  // Fill a partly filled buffer first; then cut full chunks straight from the input and keep
  // the tail in the buffer.
  std::span<const std::uint8_t> rest = bytes;
  std::vector<std::uint8_t> head;
  if (!buffer_.empty()) {
    const std::size_t take = std::min(chunk_size_ - buffer_.size(), rest.size());
    buffer_.insert(buffer_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    rest = rest.subspan(take);
    if (buffer_.size() < chunk_size_) {
      hasher_.update(bytes);
      return {};
    }
    head = std::move(buffer_);
    buffer_.clear();
  }
  std::vector<std::span<const std::uint8_t>> pieces;
  if (!head.empty()) pieces.emplace_back(head);
  while (rest.size() >= chunk_size_) {
    pieces.push_back(rest.first(chunk_size_));
    rest = rest.subspan(chunk_size_);
  }
  const std::span<const std::uint8_t> tail = rest;
  QUORVEL_RETURN_IF_ERROR(store_chunks(pieces, bytes));
  buffer_.assign(tail.begin(), tail.end());
  return {};
}

BlobResult<std::string> BlobWriter::finish() {
  std::string checksum;
  if (hash_deferred_) {
    // The whole data is one chunk: one hash serves as chunk key and checksum.
    checksum = compute_hash(buffer_);
    QUORVEL_RETURN_IF_ERROR(store_chunk(Chunk::with_hash(checksum, std::move(buffer_))));
    hash_deferred_ = false;
  } else {
    if (!buffer_.empty()) QUORVEL_RETURN_IF_ERROR(store_chunk(Chunk::make(std::move(buffer_))));
    checksum = hasher_.finalize();
  }
  buffer_.clear();
  const std::string id = state_.id;
  const std::string content_type = state_.content_type;
  const std::vector<std::string> linked_to = state_.linked_to;
  const std::vector<std::string> tags = state_.tags;
  TensorData record =
      build_metadata_tensor(std::move(state_), std::move(chunk_keys_), total_, chunk_size_,
                            std::move(checksum), current_timestamp(store_));
  if (auto put = store_.put(meta_key(id), std::move(record)); !put)
    return platform::fail(BlobError::from_store(put.error()));
  QUORVEL_RETURN_IF_ERROR(write_secondary_indexes(store_, id, content_type, linked_to, tags));
  return id;
}

BlobResult<void> BlobWriter::write_secondary_indexes(TensorStore& store, std::string_view id,
                                                     std::string_view content_type,
                                                     const std::vector<std::string>& linked_to,
                                                     const std::vector<std::string>& tags) {
  auto put_entry = [&](const std::string& key) -> BlobResult<void> {
    if (auto put = store.put(key, TensorData()); !put)
      return platform::fail(BlobError::from_store(put.error()));
    return {};
  };
  if (!content_type.empty())
    QUORVEL_RETURN_IF_ERROR(put_entry(content_type_index_key(content_type, id)));
  for (const std::string& target : linked_to)
    QUORVEL_RETURN_IF_ERROR(put_entry(link_index_key(target, id)));
  for (const std::string& tag : tags) QUORVEL_RETURN_IF_ERROR(put_entry(tag_index_key(tag, id)));
  return {};
}

BlobResult<BlobReader> BlobReader::make(TensorStore store, std::string_view id) {
  QUORVEL_ASSIGN_OR_RETURN(TensorData record, read_artifact(store, id));
  auto chunks = get_pointers(record, field::kChunks);
  if (!chunks) return platform::fail(BlobError::not_found("chunks for " + std::string(id)));
  return BlobReader(std::move(*chunks), get_string(record, field::kChecksum).value_or(""),
                    get_count(record, field::kSize), std::move(store));
}

namespace {

// Calls `use` with the bytes of the chunk record under `key`, in place; false when the record
// is missing or holds no bytes.
template <typename Use>
bool with_chunk_bytes(const TensorStore& store, const std::string& key, Use use) {
  bool held = false;
  store.read(key, [&](const TensorData& record) {
    const std::vector<std::uint8_t>* data = bytes_field(record, field::kData);
    held = data != nullptr;
    if (held) use(*data);
  });
  return held;
}

}  // namespace

BlobResult<std::vector<std::uint8_t>> BlobReader::read_all() {
  // The recorded size is not trusted for the room the bytes take: a damaged record could ask
  // for gigabytes. The chunks are measured in place first, so the output is allocated once,
  // at exactly what they hold, and no chunk is copied twice.
  std::uint64_t total = 0;
  for (const std::string& key : chunks_) {
    if (!with_chunk_bytes(store_, key, [&](const auto& data) { total += data.size(); }))
      return platform::fail(BlobError::chunk_missing(key));
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  for (; next_chunk_ < chunks_.size(); ++next_chunk_) {
    const std::string& key = chunks_[next_chunk_];
    const bool held = with_chunk_bytes(store_, key, [&](const auto& data) {
      out.insert(out.end(), data.begin(), data.end());
      bytes_read_ += data.size();
    });
    if (!held) return platform::fail(BlobError::chunk_missing(key));
  }
  return out;
}

}  // namespace quorvel::tensor_blob

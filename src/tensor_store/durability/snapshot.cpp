#include "tensor_store/durability/snapshot.hpp"

#include <sys/mman.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/logging.hpp"
#include "platform/parallel.hpp"
#include "tensor_compress/format.hpp"
#include "tensor_compress/limits.hpp"
#include "tensor_store/slabs/blob_log.hpp"
#include "tensor_store/slabs/graph_tensor.hpp"
#include "tensor_store/slabs/relational_slab.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr std::string_view kTarget = kSnapshotLogTarget;
constexpr std::string_view kV2EntryFailed = "Failed to restore entry during v2 snapshot load";
constexpr std::string_view kCheckpointEntryFailed =
    "Failed to restore entry during checkpoint restore";
constexpr const char* kDimensionTooLarge = "embedding dimension {} exceeds {}";
constexpr const char* kShortHeader = "{} bytes, fewer than the {}-byte header";
constexpr std::string_view kUnsizedFrame = "zstd frame does not declare its content size";
constexpr const char* kFrameTooLarge = "zstd frame declares {} bytes, more than {} allowed";
constexpr const char* kFrameRefused = "zstd frame: {}";
constexpr const char* kNotASnapshot =
    "not a snapshot: the file does not begin with \"QUOR\" and does not decode as a legacy "
    "snapshot ({})";

// One zstd block of at most 128 KiB costs at least 4 bytes of frame, so no frame can
// decompress to more than this many times its own size (plus one block); a declared size
// beyond that is a lie, refused before anything is allocated for it.
constexpr std::uint64_t kMaxZstdRatio = (128 * 1024) / 4;
constexpr std::uint64_t kZstdBlock = 128 * 1024;
// Bodies from this size on have their pages made present by a second thread.
constexpr std::size_t kPopulateAside = std::size_t{32} << 20;

void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

SnapshotFormatError io_error(const platform::IoError& error) {
  return SnapshotFormatError::io(error.message());
}
SnapshotFormatError codec_error(const binary_codec::CodecError& error) {
  return SnapshotFormatError::serialization(error.message());
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

SnapshotFormatResult<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path,
                                                           platform::Env& fs) {
  auto bytes = fs.read_file(path);
  if (!bytes) return platform::fail(io_error(bytes.error()));
  return std::move(*bytes);
}

// What zstd refused in a stored frame: the file's bytes are not those written, whichever
// size or checksum zstd found wrong.
SnapshotFormatError frame_refused(std::string_view what) {
  return SnapshotFormatError::damaged(fmt::format(fmt::runtime(kFrameRefused), what));
}

// The frame carries zstd's content checksum, so a damaged body fails to load instead of
// loading changed values; frames without one (older files) still load.
SnapshotFormatResult<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(body.size()));
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                     &ZSTD_freeCCtx);
  if (!context)
    return platform::fail(
        SnapshotFormatError::io(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  std::size_t n =
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kSnapshotZstdLevel);
  if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(n))
    n = ZSTD_compress2(context.get(), out.data(), out.size(), body.data(), body.size());
  if (ZSTD_isError(n)) return platform::fail(SnapshotFormatError::io(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

// A decompressed body. Its bytes are left unset until zstd writes every one of them: zeroing
// a body of some hundred megabytes first would be a second pass over all of it.
struct Body {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const { return {bytes.get(), size}; }
};

// The frame must declare its size, which must be believable for the frame's length and
// within kMaxSnapshotBody; the output buffer is then allocated once, at that size, and zstd
// refuses a frame whose content differs from what it declared.
SnapshotFormatResult<Body> decompress(std::span<const std::uint8_t> frame) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR)
    return platform::fail(frame_refused(ZSTD_getErrorString(ZSTD_error_prefix_unknown)));
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
    return platform::fail(SnapshotFormatError::damaged(std::string(kUnsizedFrame)));
  const std::uint64_t believable = std::min<std::uint64_t>(
      kMaxSnapshotBody, static_cast<std::uint64_t>(frame.size()) * kMaxZstdRatio + kZstdBlock);
  if (declared > believable) {
    return platform::fail(SnapshotFormatError::damaged(
        fmt::format(fmt::runtime(kFrameTooLarge), declared, believable)));
  }
  Body out;
  out.size = static_cast<std::size_t>(declared);
  out.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(out.size);
  std::size_t n = 0;
  // Most of a large body's time goes to the kernel handing out its fresh pages as zstd first
  // writes to them; another thread makes those of the later part present meanwhile, ahead of
  // the decompressor. Only page tables change: zstd still writes every byte.
  const auto populate_later_part = [&] {
    constexpr std::size_t kPage = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(out.bytes.get()) + out.size / 4;
    const auto end = reinterpret_cast<std::uintptr_t>(out.bytes.get()) + out.size;
    const std::uintptr_t first = (begin + kPage - 1) & ~std::uintptr_t{kPage - 1};
    const std::uintptr_t last = end & ~std::uintptr_t{kPage - 1};
    // An older kernel refuses the advice; the pages then come as zstd writes.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  };
  if (out.size >= kPopulateAside) {
    platform::parallel::for_each_index(2, [&](std::size_t task) {
      if (task == 0) n = ZSTD_decompress(out.bytes.get(), out.size, frame.data(), frame.size());
      if (task == 1) populate_later_part();
    });
  } else {
    n = ZSTD_decompress(out.bytes.get(), out.size, frame.data(), frame.size());
  }
  if (ZSTD_isError(n)) return platform::fail(frame_refused(ZSTD_getErrorName(n)));
  if (n != out.size)
    return platform::fail(frame_refused(ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
  return out;
}

enum class Half { Front, Back };

// Walks the map in `column` as the map's own decoding does: every entry for the back half
// (keeping those from the middle on, or all of a short map), only the entries before the
// middle for the front half (none of a short map). Entries not kept are decoded without
// their floats, with the same checks and block loads, so the columns move on as they would.
void decode_records(binary_codec::detail::DecodeColumn& column,
                    binary_codec::detail::Decoder& decoder, MetadataSlabSnapshot& map, Half half,
                    std::uint64_t split_from) {
  using binary_codec::detail::decode_as;
  const std::uint64_t n = column.get_length();
  if (n == 0) return;
  const std::uint64_t middle = n < split_from ? 0 : n / 2;
  const std::uint64_t first = half == Half::Front ? 0 : middle;
  const std::uint64_t stop = half == Half::Front ? middle : n;
  binary_codec::detail::DecodeColumn& keys = column.child(0);
  binary_codec::detail::DecodeColumn& values = column.child(1);
  for (std::uint64_t i = 0; i < stop && !column.failed(); ++i) {
    const bool kept = i >= first;
    decoder.skip_floats(!kept);
    std::string key = decode_as<std::string>(keys);
    TensorData value = decode_as<TensorData>(values);
    if (kept) map.insert_or_assign(std::move(key), std::move(value));
  }
  decoder.skip_floats(false);
}

SlabRouterConfig config_of(const SlabRouterSnapshot& snapshot) {
  SlabRouterConfig config;
  config.embedding_dim = snapshot.embeddings.dimension;
  config.cache_capacity = snapshot.cache.capacity;
  config.eviction_strategy = snapshot.cache.strategy;
  config.blob_segment_size = snapshot.blobs.segment_size;
  config.max_entities = snapshot.entity_index.max_entities;
  config.graph_merge_threshold = GraphTensor::kDefaultMergeThreshold;
  return config;
}

// Each slab is built from its own part of the record alone, so the slabs are built side by
// side: a store of many keys spends about as long on its entity index as on its records.
SlabSet restored_slabs(SlabRouterSnapshot&& snapshot, platform::Env& env) {
  SlabSet slabs;
  constexpr std::size_t kSlabs = 7;
  platform::parallel::for_each_index(kSlabs, [&](std::size_t slab) {
    switch (slab) {
      case 0:
        slabs.entity_index = std::make_unique<EntityIndex>(std::move(snapshot.entity_index));
        break;
      case 1:
        slabs.embeddings = std::make_unique<EmbeddingSlab>(std::move(snapshot.embeddings));
        break;
      case 2:
        slabs.graph.reset(new GraphTensor(GraphTensor::restore(std::move(snapshot.graph))));
        break;
      case 3:
        slabs.relational = std::make_unique<RelationalSlab>(std::move(snapshot.tables));
        break;
      case 4:
        slabs.metadata = std::make_unique<MetadataSlab>(std::move(snapshot.metadata));
        break;
      case 5:
        slabs.cache = std::make_unique<CacheRing<TensorData>>(std::move(snapshot.cache), env);
        break;
      case 6:
        slabs.blobs.reset(new BlobLog(BlobLog::restore(std::move(snapshot.blobs))));
        break;
    }
  });
  return slabs;
}

// What decoding alone does not refuse but no slab could be built from within memory in
// proportion to the bytes: the embedding slab lays out room for vectors of its dimension
// before it holds any, so a dimension read from a file is bounded as vectors are.
SnapshotFormatResult<void> check_restorable(const SlabRouterSnapshot& snapshot) {
  if (snapshot.embeddings.dimension > tensor_compress::kMaxDecodedLength) {
    return platform::fail(SnapshotFormatError::serialization(
        fmt::format(fmt::runtime(kDimensionTooLarge), snapshot.embeddings.dimension,
                    tensor_compress::kMaxDecodedLength)));
  }
  return {};
}

SnapshotFormatResult<void> check_identity(const std::array<std::uint8_t, 4>& magic,
                                          std::uint32_t version) {
  if (magic != kSnapshotMagic) return platform::fail(SnapshotFormatError::invalid_magic());
  if (version != kSnapshotVersion)
    return platform::fail(SnapshotFormatError::unsupported_version(version));
  return {};
}

}  // namespace

std::array<std::uint8_t, SnapshotHeader::kRawSize> SnapshotHeader::to_raw_bytes() const {
  std::array<std::uint8_t, kRawSize> raw{};
  std::copy(magic.begin(), magic.end(), raw.begin());
  put_le(raw.data() + 4, version, 4);
  put_le(raw.data() + 8, flags, 4);
  put_le(raw.data() + 12, entry_count, 8);
  return raw;
}

SnapshotHeader SnapshotHeader::from_raw_bytes(std::span<const std::uint8_t, kRawSize> bytes) {
  SnapshotHeader header;
  std::copy(bytes.begin(), bytes.begin() + 4, header.magic.begin());
  header.version = static_cast<std::uint32_t>(get_le(bytes.data() + 4, 4));
  header.flags = static_cast<std::uint32_t>(get_le(bytes.data() + 8, 4));
  header.entry_count = get_le(bytes.data() + 12, 8);
  return header;
}

std::uint64_t SlabRouterSnapshot::entry_count() const {
  return metadata.size() + cache.entries.size() + entity_index.count;
}

SnapshotFormatError SnapshotFormatError::unsupported_version(std::uint32_t version) {
  SnapshotFormatError error(Kind::UnsupportedVersion, {});
  error.version_ = version;
  return error;
}

std::string SnapshotFormatError::message() const {
  switch (kind_) {
    case Kind::InvalidMagic:
      return "invalid magic bytes";
    case Kind::UnsupportedVersion:
      return tensor_compress::unsupported_version_message(version_, kSnapshotVersion);
    case Kind::Io:
      return fmt::format("io error: {}", detail_);
    case Kind::Serialization:
      return fmt::format("serialization error: {}", detail_);
    case Kind::Damaged:
      return fmt::format("snapshot is damaged or truncated: {}", detail_);
  }
  return detail_;
}

// ---- the router's side ---------------------------------------------------------------------

SlabRouterSnapshot SlabRouter::snapshot() const {
  return snapshot([](std::string_view) { return true; });
}

SlabRouterSnapshot SlabRouter::snapshot(
    const std::function<bool(std::string_view)>& keep_metadata) const {
  const std::shared_ptr<const SlabSet> slabs = pin();
  SlabRouterSnapshot snapshot;
  snapshot.entity_index = slabs->entity_index->snapshot();
  snapshot.embeddings = slabs->embeddings->snapshot();
  snapshot.graph = slabs->graph->snapshot();
  snapshot.tables = slabs->relational->snapshot();
  snapshot.metadata = slabs->metadata->snapshot(keep_metadata);
  snapshot.cache = slabs->cache->snapshot();
  snapshot.blobs = slabs->blobs->snapshot();
  return snapshot;
}

std::unique_ptr<SlabRouter> SlabRouter::restore(SlabRouterSnapshot snapshot, platform::Env& env) {
  const SlabRouterConfig config = config_of(snapshot);
  return std::make_unique<SlabRouter>(config, restored_slabs(std::move(snapshot), env), env);
}

SnapshotFormatResult<std::vector<std::uint8_t>> SlabRouter::to_bytes() const {
  V3Snapshot snapshot;
  snapshot.router = this->snapshot();
  snapshot.header.flags = 0;
  snapshot.header.entry_count = snapshot.router.entry_count();
  auto bytes = binary_codec::encode(snapshot);
  if (!bytes) return platform::fail(codec_error(bytes.error()));
  return std::move(*bytes);
}

// One walk decodes the whole body but the first half of the keyed records, which it steps
// over; another walk decodes only that first half meanwhile. The first walk alone reads to
// the end, so it decides whether the body is valid; should the second fail where the first
// did not, one plain decoding decides. A key's later record replaces its earlier ones, as in
// one walk.
platform::Result<SlabRouterSnapshot, binary_codec::CodecError> decode_router_body(
    std::span<const std::uint8_t> body, std::uint64_t split_from) {
  namespace detail = binary_codec::detail;
  using detail::decode_as;
  SlabRouterSnapshot snapshot;
  MetadataSlabSnapshot front;
  bool valid = false;
  bool front_valid = false;
  platform::parallel::for_each_index(2, [&](std::size_t walk) {
    detail::Decoder decoder(body);
    detail::DecodeColumn& root = decoder.root();
    if (walk == 0) {
      snapshot.entity_index = decode_as<EntityIndexSnapshot>(root.child(0));
      snapshot.embeddings = decode_as<EmbeddingSlabSnapshot>(root.child(1));
      snapshot.graph = decode_as<GraphTensorSnapshot>(root.child(2));
      snapshot.tables = decode_as<RelationalSlabSnapshot>(root.child(3));
      decode_records(root.child(4), decoder, snapshot.metadata, Half::Back, split_from);
      snapshot.cache = decode_as<CacheRingSnapshot<TensorData>>(root.child(5));
      snapshot.blobs = decode_as<BlobLogSnapshot>(root.child(6));
      valid = decoder.finish();
      return;
    }
    // Only where the records begin matters here, not the values before them.
    decoder.skip_floats(true);
    (void)decode_as<EntityIndexSnapshot>(root.child(0));
    (void)decode_as<EmbeddingSlabSnapshot>(root.child(1));
    (void)decode_as<GraphTensorSnapshot>(root.child(2));
    (void)decode_as<RelationalSlabSnapshot>(root.child(3));
    decode_records(root.child(4), decoder, front, Half::Front, split_from);
    front_valid = !decoder.failed();
  });
  if (!valid) return platform::fail(binary_codec::CodecError{});
  if (!front_valid) return binary_codec::decode<SlabRouterSnapshot>(body);
  // Entries already in the back half keep their later values.
  snapshot.metadata.merge(front);
  return snapshot;
}

SnapshotFormatResult<V3Snapshot> decode_v3_snapshot(std::span<const std::uint8_t> bytes) {
  auto snapshot = binary_codec::decode<V3Snapshot>(bytes);
  if (!snapshot) return platform::fail(codec_error(snapshot.error()));
  QUORVEL_RETURN_IF_ERROR(check_identity(snapshot->header.magic, snapshot->header.version));
  QUORVEL_RETURN_IF_ERROR(check_restorable(snapshot->router));
  return std::move(*snapshot);
}

SnapshotFormatResult<std::unique_ptr<SlabRouter>> SlabRouter::from_bytes(
    std::span<const std::uint8_t> bytes, platform::Env& env) {
  QUORVEL_ASSIGN_OR_RETURN(V3Snapshot snapshot, decode_v3_snapshot(bytes));
  return restore(std::move(snapshot.router), env);
}

SnapshotFormatResult<std::unique_ptr<SlabRouter>> SlabRouter::load_from_file(
    const std::filesystem::path& path, platform::Env& fs) {
  return load(path, fs);
}

// ---- files ----------------------------------------------------------------------------------

SnapshotFormatResult<void> save_v3(const SlabRouter& router, const std::filesystem::path& path,
                                   platform::Env& fs) {
  return save_v3_with_compression(router, path, true, fs);
}

SnapshotFormatResult<SnapshotFileParts> v3_file_parts(const SlabRouter& router,
                                                      bool compress_body) {
  const SlabRouterSnapshot snapshot = router.snapshot();
  SnapshotHeader header;
  header.flags = compress_body ? kSnapshotFlagZstd : 0;
  header.entry_count = snapshot.entry_count();
  auto encoded = binary_codec::encode(snapshot);
  if (!encoded) return platform::fail(codec_error(encoded.error()));
  std::vector<std::uint8_t> body = std::move(*encoded);
  if (compress_body) {
    QUORVEL_ASSIGN_OR_RETURN(body, compress(body));
  }
  const auto raw = header.to_raw_bytes();
  SnapshotFileParts parts;
  parts.emplace_back(raw.begin(), raw.end());
  parts.push_back(std::move(body));
  return parts;
}

SnapshotFormatResult<void> write_file_parts(const SnapshotFileParts& parts,
                                            const std::filesystem::path& path, platform::Env& fs) {
  std::vector<std::span<const std::uint8_t>> pieces(parts.begin(), parts.end());
  if (auto written = platform::replace_file(fs, path, std::span(pieces)); !written)
    return platform::fail(io_error(written.error()));
  return {};
}

SnapshotFormatResult<void> save_v3_with_compression(const SlabRouter& router,
                                                    const std::filesystem::path& path,
                                                    bool compress_body, platform::Env& fs) {
  platform::log::Span span("save_v3", kTarget, {{"path", path_text(path)}});
  QUORVEL_ASSIGN_OR_RETURN(const SnapshotFileParts parts, v3_file_parts(router, compress_body));
  return write_file_parts(parts, path, fs);
}

std::uint32_t detect_version_of(std::span<const std::uint8_t> file) {
  const bool v3 = file.size() >= kSnapshotMagic.size() &&
                  std::equal(kSnapshotMagic.begin(), kSnapshotMagic.end(), file.begin());
  return v3 ? 3 : 2;
}

SnapshotFormatResult<std::uint32_t> detect_version(const std::filesystem::path& path,
                                                   platform::Env& fs) {
  platform::log::Span span("detect_version", kTarget, {{"path", path_text(path)}});
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> file, read_whole(path, fs));
  return detect_version_of(file);
}

SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_v3_bytes(std::span<const std::uint8_t> file,
                                                                platform::Env& env) {
  if (file.size() < SnapshotHeader::kRawSize) {
    return platform::fail(SnapshotFormatError::damaged(
        fmt::format(fmt::runtime(kShortHeader), file.size(), SnapshotHeader::kRawSize)));
  }
  const SnapshotHeader header =
      SnapshotHeader::from_raw_bytes(file.first<SnapshotHeader::kRawSize>());
  QUORVEL_RETURN_IF_ERROR(check_identity(header.magic, header.version));
  const std::span<const std::uint8_t> stored = file.subspan(SnapshotHeader::kRawSize);
  Body decompressed;
  std::span<const std::uint8_t> body = stored;
  if (header.flags & kSnapshotFlagZstd) {
    QUORVEL_ASSIGN_OR_RETURN(decompressed, decompress(stored));
    body = decompressed.view();
  }
  auto snapshot = decode_router_body(body);
  if (!snapshot) return platform::fail(codec_error(snapshot.error()));
  decompressed = {};
  QUORVEL_RETURN_IF_ERROR(check_restorable(*snapshot));
  return SlabRouter::restore(std::move(*snapshot), env);
}

SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_v2_bytes(std::span<const std::uint8_t> file,
                                                                platform::Env& env) {
  auto entries = binary_codec::decode<MetadataSlabSnapshot>(file);
  if (!entries) {
    return platform::fail(SnapshotFormatError::serialization(
        fmt::format(fmt::runtime(kNotASnapshot), entries.error().message())));
  }
  auto router = std::make_unique<SlabRouter>(SlabRouterConfig{}, env);
  for (auto& [key, record] : *entries) {
    if (auto put = router->put(key, std::move(record)); !put) {
      platform::log::warn(kTarget, kV2EntryFailed,
                          {{"key", key}, {"error", put.error().message()}});
    }
  }
  return router;
}

SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_v3(const std::filesystem::path& path,
                                                          platform::Env& fs) {
  platform::log::Span span("load_v3", kTarget, {{"path", path_text(path)}});
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> file, read_whole(path, fs));
  return load_v3_bytes(file, fs);
}

SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_v2(const std::filesystem::path& path,
                                                          platform::Env& fs) {
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> file, read_whole(path, fs));
  return load_v2_bytes(file, fs);
}

// The file is read once and both the version test and the loader work on those bytes, so a
// file replaced between the two cannot be judged by one content and read as another.
SnapshotFormatResult<std::unique_ptr<SlabRouter>> load(const std::filesystem::path& path,
                                                       platform::Env& fs) {
  platform::log::Span span("load", kTarget, {{"path", path_text(path)}});
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> file, read_whole(path, fs));
  return load_read_file(file, path, fs);
}

SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_read_file(std::span<const std::uint8_t> file,
                                                                 const std::filesystem::path& path,
                                                                 platform::Env& env) {
  std::uint32_t version;
  {
    platform::log::Span detect("detect_version", kTarget, {{"path", path_text(path)}});
    version = detect_version_of(file);
  }
  if (version == 3) {
    platform::log::Span v3("load_v3", kTarget, {{"path", path_text(path)}});
    return load_v3_bytes(file, env);
  }
  return load_v2_bytes(file, env);
}

// ---- the store's side -----------------------------------------------------------------------

namespace {

SnapshotError wrapped(const SnapshotFormatError& error) {
  return SnapshotError::serialization(error.message());
}

}  // namespace

TensorStore::SnapshotResult<void> TensorStore::save_snapshot(const std::filesystem::path& path,
                                                             platform::Env& fs) const {
  platform::log::Span span("save_v3", kTarget, {{"path", path_text(path)}});
  QUORVEL_ASSIGN_OR_RETURN(const SnapshotFileParts parts, snapshot_file());
  return write_snapshot_file(parts, path, fs);
}

TensorStore::SnapshotResult<SnapshotFileParts> TensorStore::snapshot_file() const {
  auto parts = v3_file_parts(*router_, true);
  if (!parts) return platform::fail(wrapped(parts.error()));
  return std::move(*parts);
}

TensorStore::SnapshotResult<void> TensorStore::write_snapshot_file(
    const SnapshotFileParts& parts, const std::filesystem::path& path, platform::Env& fs) {
  const std::vector<std::span<const std::uint8_t>> pieces(parts.begin(), parts.end());
  if (auto written = platform::replace_file(fs, path, std::span(pieces)); !written)
    return platform::fail(SnapshotError::io(written.error().message()));
  return {};
}

TensorStore::SnapshotResult<void> TensorStore::write_snapshot_file(
    std::span<const std::uint8_t> file, const std::filesystem::path& path, platform::Env& fs) {
  if (auto written = platform::replace_file(fs, path, {file}); !written)
    return platform::fail(SnapshotError::io(written.error().message()));
  return {};
}

TensorStore::SnapshotResult<TensorStore> TensorStore::load_snapshot(
    const std::filesystem::path& path, platform::Env& fs) {
  auto router = load(path, fs);
  if (!router) return platform::fail(wrapped(router.error()));
  return TensorStore(std::shared_ptr<SlabRouter>(std::move(*router)));
}

TensorStore::SnapshotResult<std::vector<std::uint8_t>> TensorStore::snapshot_bytes() const {
  auto bytes = router_->to_bytes();
  if (!bytes) return platform::fail(wrapped(bytes.error()));
  return std::move(*bytes);
}

// The new content is built in routers of its own: `source` holds the snapshot's keyed slabs
// as saved, `target` starts as empty slabs with this store's settings, takes the snapshot's
// tables, graph and blob log whole, and receives every keyed record where an ordinary put
// would place it, so the records are routed and numbered as a fresh store would do it. Only the
// finished target replaces the live slabs.
TensorStore::SnapshotResult<std::vector<std::uint8_t>> TensorStore::snapshot_bytes_with(
    const std::function<bool(std::string_view)>& keep,
    std::vector<std::pair<std::string, TensorData>> replace) const {
  V3Snapshot snapshot;
  snapshot.router = router_->snapshot(keep);
  for (auto& [key, record] : replace)
    snapshot.router.metadata.insert_or_assign(std::move(key), std::move(record));
  snapshot.header.flags = 0;
  snapshot.header.entry_count = snapshot.router.entry_count();
  auto bytes = binary_codec::encode(snapshot);
  if (!bytes) return platform::fail(wrapped(codec_error(bytes.error())));
  return std::move(*bytes);
}

TensorStore::SnapshotResult<std::vector<std::string>> TensorStore::restore_from_bytes(
    std::span<const std::uint8_t> bytes) {
  auto decoded = decode_v3_snapshot(bytes);
  if (!decoded) return platform::fail(wrapped(decoded.error()));
  SlabRouterSnapshot& snapshot = decoded->router;
  const SlabRouterConfig source_config = config_of(snapshot);
  platform::Env& env = router_->env();
  SlabSet restored = restored_slabs(std::move(snapshot), env);
  SlabSet fresh = SlabSet::empty(router_->config(), env);
  std::swap(fresh.graph, restored.graph);
  std::swap(fresh.relational, restored.relational);
  std::swap(fresh.blobs, restored.blobs);
  SlabRouter source(source_config, std::move(restored), env);
  // A put would store these records under the same keys in the metadata slab alone, so they
  // move there together, whole shards at a time where they can. The source's scan then lists
  // only the keys left, in the order it listed them among all, and those are put one by one,
  // so that entity ids, the cache's order and the skipped keys come out as before.
  fresh.metadata = source.metadata().split_off(shared_family_prefixes());
  SlabRouter target(router_->config(), std::move(fresh), env);
  std::vector<std::string> skipped;
  for (const std::string& key : source.scan("")) {
    auto record = source.get(key);
    if (!record) continue;
    if (auto put = target.put(key, std::move(*record)); !put) {
      platform::log::warn(kTarget, kCheckpointEntryFailed,
                          {{"key", key}, {"error", put.error().message()}});
      skipped.push_back(key);
    }
  }
  router_->replace_slabs(std::move(target));
  return skipped;
}

}  // namespace quorvel::tensor_store

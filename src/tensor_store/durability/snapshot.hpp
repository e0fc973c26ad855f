#pragma once

// The whole state of one store as bytes, in three forms:
//
//   v3 file        the 20-byte raw header (SnapshotHeader::to_raw_bytes), then the encoded
//                  SlabRouterSnapshot, compressed as one zstd frame when flag bit 0 is set
//   v2 file        read only: nothing but an encoded map from key to record
//   in-memory      the encoded V3Snapshot (header as an encoded tuple, flags 0, both index
//                  snapshots absent), not compressed; what checkpoints keep
//
// Saving never writes over the target in place: the file is written to a fresh temporary
// file beside it, synced, and renamed over the target (platform::replace_file), so a reader
// or a crash sees the old file or the complete new one. Loading reads the whole file and
// trusts nothing in it: counts beyond the bytes present, a zstd frame larger than it says or
// larger than kMaxSnapshotBody, and slab records the slabs could not hold are all refused
// with an error, never a crash.
//
// Functions are safe from any thread; the router snapshot copies each slab under that
// slab's own locks, one slab after another (see slab_router.hpp).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary_codec/binary_codec.hpp"
#include "platform/env/env.hpp"
#include "platform/error.hpp"
#include "tensor_store/slabs/cache_ring.hpp"
#include "tensor_store/slabs/codec_shapes.hpp"
#include "tensor_store/slabs/embedding_slab.hpp"
#include "tensor_store/slabs/entity_index.hpp"
#include "tensor_store/slabs/metadata_slab.hpp"
#include "tensor_store/slabs/slab_router.hpp"
#include "tensor_store/slabs/slab_shapes.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/vector_index/voronoi.hpp"

namespace quorvel::tensor_store {

// The target of the snapshot code's spans and warnings, compressed files included.
inline constexpr std::string_view kSnapshotLogTarget = "tensor_store::snapshot";

inline constexpr std::array<std::uint8_t, 4> kSnapshotMagic = {'Q', 'U', 'O', 'R'};
inline constexpr std::uint32_t kSnapshotVersion = 3;
// Flag bit 0: the body after the raw header is one zstd frame.
inline constexpr std::uint32_t kSnapshotFlagZstd = 1;
inline constexpr int kSnapshotZstdLevel = 3;
// The largest decompressed body a loader accepts, whatever the frame declares.
inline constexpr std::uint64_t kMaxSnapshotBody = std::uint64_t{1} << 40;

struct SnapshotHeader {
  static constexpr std::size_t kRawSize = 20;

  std::array<std::uint8_t, 4> magic = kSnapshotMagic;
  std::uint32_t version = kSnapshotVersion;
  std::uint32_t flags = 0;
  // Records of the metadata slab, entries of the cache ring and live entity ids; for
  // information only, no reader checks it.
  std::uint64_t entry_count = 0;

  // magic, then version, flags and count little-endian.
  std::array<std::uint8_t, kRawSize> to_raw_bytes() const;
  static SnapshotHeader from_raw_bytes(std::span<const std::uint8_t, kRawSize> bytes);

  friend bool operator==(const SnapshotHeader&, const SnapshotHeader&) = default;
};

// One record per slab, in the order the bytes carry them.
struct SlabRouterSnapshot {
  EntityIndexSnapshot entity_index;
  EmbeddingSlabSnapshot embeddings;
  GraphTensorSnapshot graph;
  RelationalSlabSnapshot tables;
  MetadataSlabSnapshot metadata;
  CacheRingSnapshot<TensorData> cache;
  BlobLogSnapshot blobs;

  std::uint64_t entry_count() const;
};

// Vector-index records that the in-memory form has room for. The store never produces them
// and drops them when reading; they exist so that bytes carrying them decode. The field
// names are the vector index's; the store gives them no meaning.
struct HNSWNodeSnapshot {
  std::string key;
  std::uint64_t level = 0;
  std::vector<std::vector<std::uint64_t>> neighbours;
};

struct HNSWSnapshot {
  std::uint64_t m = 0;
  std::uint64_t m0 = 0;
  std::uint64_t ef_construction = 0;
  std::optional<std::uint64_t> entry_point;
  std::uint64_t max_level = 0;
  std::vector<HNSWNodeSnapshot> nodes;
};

struct VoronoiSnapshot {
  std::tuple<std::string, std::uint64_t, std::uint64_t, bool, std::uint64_t> config;
  std::vector<std::pair<std::string, VoronoiRegion>> regions;
  std::vector<std::pair<std::string, std::uint32_t>> assignments;
  std::vector<std::vector<float>> centroids;
  bool trained = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
};

struct V3Snapshot {
  SnapshotHeader header;
  SlabRouterSnapshot router;
  std::optional<HNSWSnapshot> hnsw;
  std::optional<VoronoiSnapshot> voronoi;
};

class SnapshotFormatError {
 public:
  enum class Kind { InvalidMagic, UnsupportedVersion, Io, Serialization, Damaged };

  static SnapshotFormatError invalid_magic() { return SnapshotFormatError(Kind::InvalidMagic, {}); }
  // tensor_compress::unsupported_version_message(version, kSnapshotVersion)
  static SnapshotFormatError unsupported_version(std::uint32_t version);
  // "io error: {text}"
  static SnapshotFormatError io(std::string text) {
    return SnapshotFormatError(Kind::Io, std::move(text));
  }
  // "serialization error: {text}"
  static SnapshotFormatError serialization(std::string text) {
    return SnapshotFormatError(Kind::Serialization, std::move(text));
  }
  // "snapshot is damaged or truncated: {text}": a file whose bytes are not those written,
  // such as a header cut short or a zstd frame that does not decompress to what it declares.
  static SnapshotFormatError damaged(std::string text) {
    return SnapshotFormatError(Kind::Damaged, std::move(text));
  }

  Kind kind() const { return kind_; }
  std::uint32_t version() const { return version_; }
  std::string message() const;

  friend bool operator==(const SnapshotFormatError&, const SnapshotFormatError&) = default;

 private:
  SnapshotFormatError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::uint32_t version_ = 0;
  std::string detail_;
};

template <typename T>
using SnapshotFormatResult = platform::Result<T, SnapshotFormatError>;

// Writes `router` to `path` as a v3 file with a zstd body.
SnapshotFormatResult<void> save_v3(const SlabRouter& router, const std::filesystem::path& path,
                                   platform::Env& fs = platform::Env::posix());
// As save_v3; with `compress` false the body is stored as it is and flag bit 0 is clear.
SnapshotFormatResult<void> save_v3_with_compression(const SlabRouter& router,
                                                    const std::filesystem::path& path,
                                                    bool compress,
                                                    platform::Env& fs = platform::Env::posix());

// The bytes save_v3_with_compression writes, as the pieces written one after the other, and
// the write itself: a temporary file renamed over `path` once complete and synced.
SnapshotFormatResult<SnapshotFileParts> v3_file_parts(const SlabRouter& router, bool compress);
SnapshotFormatResult<void> write_file_parts(const SnapshotFileParts& parts,
                                            const std::filesystem::path& path, platform::Env& fs);

// The snapshot version of `path`: 3 when it begins with the magic, otherwise 2 (also for a
// file shorter than the magic). Fails only when the file cannot be read.
SnapshotFormatResult<std::uint32_t> detect_version(const std::filesystem::path& path,
                                                   platform::Env& fs = platform::Env::posix());
// Loads a v3 or v2 file, by detect_version, into a new router.
SnapshotFormatResult<std::unique_ptr<SlabRouter>> load(const std::filesystem::path& path,
                                                       platform::Env& fs = platform::Env::posix());
// As `load`, over the bytes already read from the file at `path` (named only in the log
// spans), for a caller that has looked at them first.
SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_read_file(
    std::span<const std::uint8_t> file, const std::filesystem::path& path,
    platform::Env& env = platform::Env::posix());
SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_v3(
    const std::filesystem::path& path, platform::Env& fs = platform::Env::posix());
// A router with the default settings holding every entry of the v2 map; an entry the router
// refuses is skipped with a warning.
SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_v2(
    const std::filesystem::path& path, platform::Env& fs = platform::Env::posix());

// The same loaders over a file's bytes already in memory. Every loaded router takes the
// environment it was read through (`env`, or the loader's `fs`) as its own.
std::uint32_t detect_version_of(std::span<const std::uint8_t> file);
SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_v3_bytes(
    std::span<const std::uint8_t> file, platform::Env& env = platform::Env::posix());
SnapshotFormatResult<std::unique_ptr<SlabRouter>> load_v2_bytes(
    std::span<const std::uint8_t> file, platform::Env& env = platform::Env::posix());

// Stores with at least this many keyed records have them decoded in two halves side by side:
// most of a large body's decoding is making room for its vectors, which two threads do in
// about half the time.
inline constexpr std::uint64_t kSplitDecodeFrom = 8192;

// A v3 file's body decoded, with the result binary_codec::decode<SlabRouterSnapshot> gives;
// the keyed records are decoded in two halves side by side when there are `split_from` or
// more.
platform::Result<SlabRouterSnapshot, binary_codec::CodecError> decode_router_body(
    std::span<const std::uint8_t> body, std::uint64_t split_from = kSplitDecodeFrom);

// The decoded in-memory form, magic and version checked.
SnapshotFormatResult<V3Snapshot> decode_v3_snapshot(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::tensor_store

namespace quorvel::binary_codec {

template <>
struct Shape<tensor_store::SnapshotHeader>
    : Fields<&tensor_store::SnapshotHeader::magic, &tensor_store::SnapshotHeader::version,
             &tensor_store::SnapshotHeader::flags, &tensor_store::SnapshotHeader::entry_count> {};

template <>
struct Shape<tensor_store::SlabRouterSnapshot>
    : Fields<&tensor_store::SlabRouterSnapshot::entity_index,
             &tensor_store::SlabRouterSnapshot::embeddings,
             &tensor_store::SlabRouterSnapshot::graph, &tensor_store::SlabRouterSnapshot::tables,
             &tensor_store::SlabRouterSnapshot::metadata, &tensor_store::SlabRouterSnapshot::cache,
             &tensor_store::SlabRouterSnapshot::blobs> {};

template <>
struct Shape<tensor_store::HNSWNodeSnapshot>
    : Fields<&tensor_store::HNSWNodeSnapshot::key, &tensor_store::HNSWNodeSnapshot::level,
             &tensor_store::HNSWNodeSnapshot::neighbours> {};

template <>
struct Shape<tensor_store::HNSWSnapshot>
    : Fields<&tensor_store::HNSWSnapshot::m, &tensor_store::HNSWSnapshot::m0,
             &tensor_store::HNSWSnapshot::ef_construction, &tensor_store::HNSWSnapshot::entry_point,
             &tensor_store::HNSWSnapshot::max_level, &tensor_store::HNSWSnapshot::nodes> {};

template <>
struct Shape<tensor_store::VoronoiSnapshot>
    : Fields<&tensor_store::VoronoiSnapshot::config, &tensor_store::VoronoiSnapshot::regions,
             &tensor_store::VoronoiSnapshot::assignments, &tensor_store::VoronoiSnapshot::centroids,
             &tensor_store::VoronoiSnapshot::trained, &tensor_store::VoronoiSnapshot::links> {};

template <>
struct Shape<tensor_store::V3Snapshot>
    : Fields<&tensor_store::V3Snapshot::header, &tensor_store::V3Snapshot::router,
             &tensor_store::V3Snapshot::hnsw, &tensor_store::V3Snapshot::voronoi> {};

}  // namespace quorvel::binary_codec

/*
 * Picks a compressed form for a float vector, turns such forms back into floats, and reads and
 * writes the bytes of a snapshot file. compress_vector tries a tensor train, then an id list, and
 * falls back to a dense copy; decompress_vector switches on the kind that was stored. On the file
 * side, encode_file appends a CRC-32 to the encoded snapshot, and decode_file tests magic, version
 * and checksum before it decodes. Failures travel as FormatError values, whose text is put
 * together only when message() is called.
 */
#include "tensor_compress/format.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/crc32.hpp"
#include "tensor_compress/codec_shapes.hpp"
#include "tensor_compress/delta.hpp"

namespace quorvel::tensor_compress {
namespace {

constexpr std::string_view kEmbeddingKeyPrefix = "emb:";
constexpr std::string_view kVectorField = "vector";
constexpr std::string_view kEmbeddingField = "_embedding";
constexpr std::string_view kIdsField = "ids";
constexpr std::string_view kIdsSuffix = "_ids";
constexpr std::size_t kIdsNameMinLength = 4;  // "_ids" alone counts, "ids" needs its own test
// 2^64 is exactly representable as a float and serves as an exclusive bound: converting a float
// this large to a 64-bit unsigned integer is undefined behaviour.
constexpr float kTwoTo64 = 18446744073709551616.0f;

bool is_embedding(std::string_view key, std::string_view field) {
  return key.starts_with(kEmbeddingKeyPrefix) || field == kVectorField || field == kEmbeddingField;
}

bool named_like_ids(std::string_view field) {
  return field == kIdsField || (field.size() >= kIdsNameMinLength && field.ends_with(kIdsSuffix));
}

// Whether the ids of `v` decode back to exactly `v`: whole numbers that fit in 64 unsigned
// bits, never decreasing. Negative zero would come back positive, so it does not qualify.
// Stops at the first element that breaks the rule.
bool is_exact_id_list(std::span<const float> v) {
  // Starting from zero makes the first comparison reject a negative first element. An empty vector
  // passes.
  float previous = 0.0f;
  for (float x : v) {
    // The comparisons are negated so that NaN, which compares false with everything, is rejected.
    // Infinity passes the first test but fails the 2^64 bound. The signbit test is needed because
    // -0.0 >= 0.0 holds.
    if (!(x >= previous) || std::signbit(x) || !(x < kTwoTo64) || std::trunc(x) != x) return false;
    previous = x;
  }
  return true;
}

}  // namespace

FormatError FormatError::unsupported_version(std::uint16_t version) {
  FormatError e(Kind::UnsupportedVersion);
  e.version_ = version;
  return e;
}

// The codec error itself is not kept; message() takes its text from a default-constructed
// CodecError.
FormatError FormatError::serialization(binary_codec::CodecError) {
  return FormatError(Kind::Serialization);
}

FormatError FormatError::tensor_train(TTError error) {
  FormatError e(Kind::TensorTrain);
  e.tensor_train_ = std::move(error);
  return e;
}

// Keeps the text, not the code, so two Io errors compare equal when their messages match.
FormatError FormatError::io(std::error_code error) {
  FormatError e(Kind::Io);
  e.text_ = error.message();
  return e;
}

FormatError FormatError::damaged(std::string what) {
  FormatError e(Kind::Damaged);
  e.text_ = std::move(what);
  return e;
}

std::string unsupported_version_message(std::uint64_t version, std::uint64_t newest) {
  // For example, version 4 with its top bit flipped reads as 32772 and gets the longer message
  // when newest is 4.
  if (version > newest) {
    return fmt::format(
        "unsupported version: {} (the file is damaged, or was written by a newer "
        "build)",
        version);
  }
  return fmt::format("unsupported version: {}", version);
}

std::string FormatError::message() const {
  switch (kind_) {
    case Kind::InvalidMagic:
      return "invalid magic bytes";
    case Kind::UnsupportedVersion:
      return unsupported_version_message(version_, format::kVersion);
    case Kind::Serialization:
      return "serialization error: " + binary_codec::CodecError{}.message();
    case Kind::TensorTrain:
      return "tensor train error: " + (tensor_train_ ? tensor_train_->message() : std::string());
    case Kind::Io:
      return "io error: " + text_;
    case Kind::Damaged:
      return "compressed snapshot is damaged or truncated: " + text_;
  }
  return {};
}

namespace format {

platform::Result<CompressedValue, FormatError> compress_vector(std::span<const float> v,
                                                               std::string_view key,
                                                               std::string_view field,
                                                               const CompressionConfig& config) {
  // With a tensor mode set, an embedding field never reaches the id-list rules: {1, 2, 3} in field
  // "vector" stays dense if no train is kept. Without a tensor mode the same field is judged like
  // any other.
  if (config.tensor_mode && is_embedding(key, field)) {
    if (std::optional<TTVector> train = tt_decompose_faithful(v, *config.tensor_mode)) {
      return CompressedValue::of_tensor_train(std::move(*train));
    }
    return CompressedValue::of_dense({v.begin(), v.end()});
  }
  // The scan of the whole vector comes last, after the cheap tests. An empty vector passes the
  // scan, so it becomes an id list under a name like "node_ids" and stays dense under "x", as does
  // a lone 5.
  if (config.delta_encoding && (named_like_ids(field) || v.size() >= 2) && is_exact_id_list(v)) {
    std::vector<std::uint64_t> ids;
    ids.reserve(v.size());
    // The cast is exact because is_exact_id_list has already established whole numbers in [0,
    // 2^64).
    for (float x : v) ids.push_back(static_cast<std::uint64_t>(x));
    return CompressedValue::of_id_list(delta::compress_ids(ids));
  }
  return CompressedValue::of_dense({v.begin(), v.end()});
}

platform::Result<std::vector<float>, FormatError> decompress_vector(const CompressedValue& value) {
  switch (value.kind()) {
    case CompressedValue::Kind::Dense:
      return std::get<std::vector<float>>(value.payload());
    case CompressedValue::Kind::TensorTrain: {
      const TTVector& train = std::get<TTVector>(value.payload());
      // Checked before rebuilding, so that cores that do not fit the shape come back as an error.
      if (auto checked = tt_check(train); !checked)
        return platform::fail(FormatError::tensor_train(checked.error()));
      return tt_reconstruct(train);
    }
    case CompressedValue::Kind::Sparse: {
      const CompressedSparse& sparse = std::get<CompressedSparse>(value.payload());
      // Must come before the allocation below: the dimension is read from the data, and 2^40 would
      // ask for 4 TiB of floats.
      if (sparse.dimension > kMaxDecodedLength)
        return platform::fail(FormatError::serialization({}));
      const std::vector<std::uint64_t> positions = delta::decompress_ids(sparse.positions);
      std::vector<float> dense(sparse.dimension, 0.0f);
      // Stops at the shorter list, so a position without a value, or a value without a position,
      // has no effect. Going in order lets a later equal position overwrite the earlier one.
      for (std::size_t i = 0; i < positions.size() && i < sparse.values.size(); ++i) {
        // Positions come from the data and may exceed the dimension; without this test the write
        // would land outside the vector.
        if (positions[i] < sparse.dimension) dense[positions[i]] = sparse.values[i];
      }
      return dense;
    }
    case CompressedValue::Kind::IdList: {
      const std::vector<std::uint64_t> ids =
          delta::decompress_ids(std::get<std::vector<std::uint8_t>>(value.payload()));
      std::vector<float> out;
      out.reserve(ids.size());
      // Exact for lists made by compress_vector, whose ids came from floats. Other ids may round:
      // 16777217 becomes 16777216.
      for (std::uint64_t id : ids) out.push_back(static_cast<float>(id));
      return out;
    }
    case CompressedValue::Kind::Scalar:
    case CompressedValue::Kind::RunLength:
    case CompressedValue::Kind::Pointer:
    case CompressedValue::Kind::Pointers:
      return std::vector<float>{};
  }
  return std::vector<float>{};
}

platform::Result<void, FormatError> check_header(const CompressedHeader& header) {
  if (header.magic != kMagic) return platform::fail(FormatError::invalid_magic());
  if (header.version > kVersion)
    return platform::fail(FormatError::unsupported_version(header.version));
  return {};
}

std::optional<std::uint16_t> version_named(std::span<const std::uint8_t> file) {
  // The size test must come first, because std::equal and the two version bytes below read up to
  // six bytes.
  if (file.size() < kMagic.size() + 2 || !std::equal(kMagic.begin(), kMagic.end(), file.begin()))
    return std::nullopt;
  return static_cast<std::uint16_t>(file[4] | (file[5] << 8));
}

platform::Result<std::vector<std::uint8_t>, FormatError> encode_file(
    const CompressedSnapshot& snapshot) {
  auto bytes = binary_codec::encode(snapshot);
  if (!bytes) return platform::fail(FormatError::serialization(bytes.error()));
  // The version in the snapshot's own header decides, so a snapshot marked version 3 is written
  // without a checksum.
  if (snapshot.header.version >= kChecksummedVersion) {
    // Computed before the loop grows the vector, so the checksum does not cover itself. The lowest
    // byte goes first: 0x11223344 is appended as 44 33 22 11.
    const std::uint32_t crc = platform::crc32(*bytes);
    for (std::size_t i = 0; i < kChecksumSize; ++i)
      bytes->push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  }
  return std::move(*bytes);
}

platform::Result<CompressedSnapshot, FormatError> decode_file(std::span<const std::uint8_t> file) {
  // A file shorter than the magic skips this test and goes on to the decoder, so a decoding
  // failure there is reported as Damaged, not InvalidMagic.
  if (file.size() >= kMagic.size() && !std::equal(kMagic.begin(), kMagic.end(), file.begin()))
    return platform::fail(FormatError::invalid_magic());
  const std::optional<std::uint16_t> named = version_named(file);
  // Comes before the checksum, so a file naming a newer version is reported as such and not as a
  // mismatch.
  if (named && *named > kVersion) return platform::fail(FormatError::unsupported_version(*named));
  std::span<const std::uint8_t> encoded = file;
  if (named && *named >= kChecksummedVersion) {
    // The checksum comes first: bytes that changed are never decoded as data. A file that
    // names its version holds at least the checksum's bytes.
    static_assert(kMagic.size() + 2 >= kChecksumSize);
    // In a 100-byte file the first 96 bytes are the encoding and bytes 96 to 99 hold the checksum.
    encoded = file.first(file.size() - kChecksumSize);
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < kChecksumSize; ++i)
      stored |= std::uint32_t{file[encoded.size() + i]} << (8 * i);
    if (platform::crc32(encoded) != stored)
      return platform::fail(FormatError::damaged("checksum mismatch"));
  }
  auto snapshot = binary_codec::decode<CompressedSnapshot>(encoded);
  // For versions 0 to 3, which have no checksum, changed bytes are noticed only if they fail to
  // decode or break the header check.
  if (!snapshot) return platform::fail(FormatError::damaged(snapshot.error().message()));
  // Repeats the magic and version rules on the decoded header, which also covers input too short
  // for version_named to answer.
  QUORVEL_RETURN_IF_ERROR(check_header(snapshot->header));
  return std::move(*snapshot);
}

}  // namespace format
}  // namespace quorvel::tensor_compress

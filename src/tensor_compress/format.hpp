#pragma once

// Vectors in their compressed forms: the choice of form for one stored vector field, and the
// way back to a dense vector.
//
// The choice never loses a vector. A tensor train is kept only when it rebuilds the vector
// closely (tt_decompose_faithful), an id list only when it decodes to the very same numbers;
// everything else stays dense. Pure functions, safe from any thread.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "binary_codec/codec_error.hpp"
#include "platform/error.hpp"
#include "tensor_compress/lib.hpp"
#include "tensor_compress/tensor_train.hpp"

namespace quorvel::tensor_compress {

// "unsupported version: {version}", for a file whose version field names one this build
// does not read. A version above `newest` is followed by " (the file is damaged, or was
// written by a newer build)": a flipped bit of the field reads just like a later version.
std::string unsupported_version_message(std::uint64_t version, std::uint64_t newest);

class FormatError {
 public:
  enum class Kind { InvalidMagic, UnsupportedVersion, Serialization, TensorTrain, Io, Damaged };

  static FormatError invalid_magic() { return FormatError(Kind::InvalidMagic); }
  // unsupported_version_message(version, format::kVersion)
  static FormatError unsupported_version(std::uint16_t version);
  // "serialization error: {codec message}"
  static FormatError serialization(binary_codec::CodecError error);
  // "tensor train error: {TTError message}"
  static FormatError tensor_train(TTError error);
  // "io error: {operating-system message}"
  static FormatError io(std::error_code error);
  // "compressed snapshot is damaged or truncated: {what}": a file whose content is not what
  // was written.
  static FormatError damaged(std::string what);

  Kind kind() const { return kind_; }
  std::uint16_t version() const { return version_; }
  // The inner error of kind TensorTrain.
  const std::optional<TTError>& tensor_train_error() const { return tensor_train_; }

  std::string message() const;

  friend bool operator==(const FormatError&, const FormatError&) = default;

 private:
  explicit FormatError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint16_t version_ = 0;
  std::optional<TTError> tensor_train_;
  std::string text_;  // Io: the operating system's message; Damaged: what is wrong
};

namespace format {

// The compressed snapshot file: the binary codec's bytes of one CompressedSnapshot, then,
// from version 4 on, the CRC-32 of all those bytes in four little-endian bytes, so that a
// file whose content changed after it was written is refused rather than read as other
// data. Files of versions 0 to 3 end with the snapshot and are read without a check. No raw
// header and no outer compression.
//
// The header's magic and version are the first columns of the snapshot, of one value each, so
// they are the file's first six bytes as they stand: "QUOR", then the version little-endian.
inline constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'U', 'O', 'R'};
inline constexpr std::uint16_t kVersion = 4;
// The first version whose files end with the checksum.
inline constexpr std::uint16_t kChecksummedVersion = 4;
inline constexpr std::size_t kChecksumSize = 4;

struct CompressedHeader {
  std::array<std::uint8_t, 4> magic = kMagic;
  std::uint16_t version = kVersion;
  // What the writer used; recorded for information, never consulted by a reader.
  CompressionConfig config;
  // Not checked by a reader.
  std::uint64_t entry_count = 0;

  friend bool operator==(const CompressedHeader&, const CompressedHeader&) = default;
};

// One record: its key and its fields in ascending byte order of their names.
struct CompressedEntry {
  std::string key;
  std::map<std::string, CompressedValue> fields;

  friend bool operator==(const CompressedEntry&, const CompressedEntry&) = default;
};

struct CompressedSnapshot {
  CompressedHeader header;
  std::vector<CompressedEntry> entries;

  friend bool operator==(const CompressedSnapshot&, const CompressedSnapshot&) = default;
};

// Whether a reader takes a file with this header: InvalidMagic for another magic,
// UnsupportedVersion for a version above kVersion (older versions read alike).
platform::Result<void, FormatError> check_header(const CompressedHeader& header);

// The version a file's first bytes name, when they begin with kMagic; nothing for a file too
// short to tell or of another magic.
std::optional<std::uint16_t> version_named(std::span<const std::uint8_t> file);

// The file of `snapshot`: its encoding, and the checksum when its version has one.
// Serialization when the snapshot has no encoding (text that is not UTF-8).
platform::Result<std::vector<std::uint8_t>, FormatError> encode_file(
    const CompressedSnapshot& snapshot);
// The snapshot a file holds, its header checked as check_header does. A file whose first
// bytes are another magic, or name a version above kVersion, is refused with InvalidMagic or
// UnsupportedVersion before anything else is read; a checksummed version's file must be whole and
// unchanged (Damaged: "checksum mismatch"); bytes that do not decode are Damaged as well, naming
// the codec's message.
platform::Result<CompressedSnapshot, FormatError> decode_file(std::span<const std::uint8_t> file);

// The form of vector `v` stored in field `field` of the record under `key` (both compared as
// bytes), tried in this order:
//   1. TensorTrain: config.tensor_mode is present and the key begins with "emb:" or the field
//      is "vector" or "_embedding", and the train rebuilds the vector within
//      max(1e-3, tolerance) relative L2 error. Otherwise such a field is stored Dense (also
//      when its length does not fit the configured shape).
//   2. IdList: config.delta_encoding is on, every element is a whole number in
//      [0, 2^64) (negative zero excluded) and none is smaller than the one before, and either
//      the field is named like an id list ("ids", or longer than 3 bytes ending in "_ids") or
//      the vector has at least 2 elements.
//   3. Dense: a copy of the vector.
// Never fails; the error type is kept for the snapshot writer's sake.
platform::Result<CompressedValue, FormatError> compress_vector(std::span<const float> v,
                                                               std::string_view key,
                                                               std::string_view field,
                                                               const CompressionConfig& config);

// The dense vector a compressed value holds: Dense as stored; TensorTrain rebuilt (its length
// is the product of its shape); Sparse as `dimension` zeros with each value at its position
// (positions outside the dimension skipped, a later equal position winning); IdList decoded,
// each number rounded to the nearest float. Other kinds give the empty list. Forms that only
// a damaged file can hold are refused: a tensor train whose cores do not fit its shape
// (TensorTrain carrying TTError::InvalidShape), and a tensor train or sparse vector longer
// than kMaxDecodedLength (TensorTrain, or Serialization for a sparse vector).
platform::Result<std::vector<float>, FormatError> decompress_vector(const CompressedValue& value);

}  // namespace format
}  // namespace quorvel::tensor_compress

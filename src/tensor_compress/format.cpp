#include "tensor_compress/format.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "tensor_compress/delta.hpp"

namespace quorvel::tensor_compress {
namespace {

constexpr std::string_view kEmbeddingKeyPrefix = "emb:";
constexpr std::string_view kVectorField = "vector";
constexpr std::string_view kEmbeddingField = "_embedding";
constexpr std::string_view kIdsField = "ids";
constexpr std::string_view kIdsSuffix = "_ids";
constexpr std::size_t kIdsNameMinLength = 4;  // "_ids" alone counts, "ids" needs its own test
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
  float previous = 0.0f;
  for (float x : v) {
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

FormatError FormatError::serialization(binary_codec::CodecError) {
  return FormatError(Kind::Serialization);
}

FormatError FormatError::tensor_train(TTError error) {
  FormatError e(Kind::TensorTrain);
  e.tensor_train_ = std::move(error);
  return e;
}

FormatError FormatError::io(std::error_code error) {
  FormatError e(Kind::Io);
  e.io_text_ = error.message();
  return e;
}

std::string FormatError::message() const {
  switch (kind_) {
    case Kind::InvalidMagic:
      return "invalid magic bytes";
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported version: {}", version_);
    case Kind::Serialization:
      return "serialization error: " + binary_codec::CodecError{}.message();
    case Kind::TensorTrain:
      return "tensor train error: " + (tensor_train_ ? tensor_train_->message() : std::string());
    case Kind::Io:
      return "io error: " + io_text_;
  }
  return {};
}

namespace format {

platform::Result<CompressedValue, FormatError> compress_vector(std::span<const float> v,
                                                               std::string_view key,
                                                               std::string_view field,
                                                               const CompressionConfig& config) {
  if (config.tensor_mode && is_embedding(key, field)) {
    if (std::optional<TTVector> train = tt_decompose_faithful(v, *config.tensor_mode)) {
      return CompressedValue::of_tensor_train(std::move(*train));
    }
    return CompressedValue::of_dense({v.begin(), v.end()});
  }
  if (config.delta_encoding && (named_like_ids(field) || v.size() >= 2) && is_exact_id_list(v)) {
    std::vector<std::uint64_t> ids;
    ids.reserve(v.size());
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
      if (auto checked = tt_check(train); !checked)
        return platform::fail(FormatError::tensor_train(checked.error()));
      return tt_reconstruct(train);
    }
    case CompressedValue::Kind::Sparse: {
      const CompressedSparse& sparse = std::get<CompressedSparse>(value.payload());
      if (sparse.dimension > kMaxDecodedLength)
        return platform::fail(FormatError::serialization({}));
      const std::vector<std::uint64_t> positions = delta::decompress_ids(sparse.positions);
      std::vector<float> dense(sparse.dimension, 0.0f);
      for (std::size_t i = 0; i < positions.size() && i < sparse.values.size(); ++i) {
        if (positions[i] < sparse.dimension) dense[positions[i]] = sparse.values[i];
      }
      return dense;
    }
    case CompressedValue::Kind::IdList: {
      const std::vector<std::uint64_t> ids =
          delta::decompress_ids(std::get<std::vector<std::uint8_t>>(value.payload()));
      std::vector<float> out;
      out.reserve(ids.size());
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

}  // namespace format
}  // namespace quorvel::tensor_compress

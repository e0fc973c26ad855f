#pragma once

// The compressed forms of stored field values and the configuration that chooses them.
//
// A compressed snapshot keeps every field of every record as a `CompressedValue`: scalars as
// they are, embedding vectors as tensor trains, sorted whole-number lists as delta-varint id
// lists, other vectors as plain floats, keys as text. format.hpp turns vectors into these
// forms and back; codec_shapes.hpp gives them their bytes.
//
// All types are plain values: copies are deep, nothing is shared or locked.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "tensor_compress/rle.hpp"
#include "tensor_compress/tensor_train.hpp"

namespace quorvel::tensor_compress {

// Which forms format::compress_vector may choose.
struct CompressionConfig {
  // When present, embedding vectors are stored as tensor trains under this configuration.
  std::optional<TTConfig> tensor_mode;
  // When true, lists of ids are stored as delta-varint bytes.
  bool delta_encoding = false;
  // Recorded with a snapshot; no value is ever written in run-length form.
  bool rle_encoding = false;

  // The setting the Python module saves with: tensor trains shaped for dimension d
  // (TTConfig::for_dim), delta and run-length encoding on. A dimension of 0 is refused with
  // TTError::InvalidShape carrying "invalid dimension".
  static platform::Result<CompressionConfig, TTError> balanced(std::uint64_t d);

  friend bool operator==(const CompressionConfig&, const CompressionConfig&) = default;
};

// The scalar inside a compressed value. Its kinds are numbered differently from the store's
// ScalarValue.
class CompressedScalar {
 public:
  enum class Kind : std::uint8_t { Int, Float, String, Bool, Null };
  using Payload = std::variant<std::int64_t, double, std::string, bool, std::monostate>;

  CompressedScalar() : payload_(std::in_place_index<4>) {}  // Null
  explicit CompressedScalar(Payload payload) : payload_(std::move(payload)) {}

  static CompressedScalar of_int(std::int64_t value) {
    return CompressedScalar(Payload(std::in_place_index<0>, value));
  }
  static CompressedScalar of_float(double value) {
    return CompressedScalar(Payload(std::in_place_index<1>, value));
  }
  static CompressedScalar of_string(std::string value) {
    return CompressedScalar(Payload(std::in_place_index<2>, std::move(value)));
  }
  static CompressedScalar of_bool(bool value) {
    return CompressedScalar(Payload(std::in_place_index<3>, value));
  }
  static CompressedScalar of_null() { return CompressedScalar(); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  friend bool operator==(const CompressedScalar&, const CompressedScalar&) = default;

 private:
  Payload payload_;
};

// A sparse vector with its positions as delta-varint bytes (delta::compress_ids).
struct CompressedSparse {
  std::uint64_t dimension = 0;
  std::vector<std::uint8_t> positions;
  std::vector<float> values;

  friend bool operator==(const CompressedSparse&, const CompressedSparse&) = default;
};

// The stored form of one field. Kinds are numbered in declaration order, and the payload's
// variant index is the kind's number.
class CompressedValue {
 public:
  enum class Kind : std::uint8_t {
    Scalar,
    Dense,
    TensorTrain,
    Sparse,
    IdList,
    RunLength,
    Pointer,
    Pointers
  };
  // IdList holds delta::compress_ids bytes; Pointer and Pointers hold keys.
  using Payload =
      std::variant<CompressedScalar, std::vector<float>, TTVector, CompressedSparse,
                   std::vector<std::uint8_t>, RleEncoded, std::string, std::vector<std::string>>;

  CompressedValue() = default;  // Scalar(Null)
  explicit CompressedValue(Payload payload) : payload_(std::move(payload)) {}

  static CompressedValue of_scalar(CompressedScalar value) { return of<0>(std::move(value)); }
  static CompressedValue of_dense(std::vector<float> value) { return of<1>(std::move(value)); }
  static CompressedValue of_tensor_train(TTVector value) { return of<2>(std::move(value)); }
  static CompressedValue of_sparse(CompressedSparse value) { return of<3>(std::move(value)); }
  static CompressedValue of_id_list(std::vector<std::uint8_t> bytes) {
    return of<4>(std::move(bytes));
  }
  static CompressedValue of_run_length(RleEncoded value) { return of<5>(std::move(value)); }
  static CompressedValue of_pointer(std::string key) { return of<6>(std::move(key)); }
  static CompressedValue of_pointers(std::vector<std::string> keys) {
    return of<7>(std::move(keys));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  friend bool operator==(const CompressedValue&, const CompressedValue&) = default;

 private:
  template <std::size_t I, typename T>
  static CompressedValue of(T&& value) {
    return CompressedValue(Payload(std::in_place_index<I>, std::forward<T>(value)));
  }

  Payload payload_;
};

}  // namespace quorvel::tensor_compress

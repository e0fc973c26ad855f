#pragma once

// The binary codec's shapes of the store's records, so that records, values and sparse
// vectors can be written into snapshots, logs and messages with binary_codec::encode and
// read back with binary_codec::decode.
//
//   TensorData   a map from field name (a string) to TensorValue, in the record's order
//   TensorValue  an enumeration of its five kinds in declaration order
//   ScalarValue  an enumeration of its six kinds in declaration order
//   SparseVector a structure (dimension u64, positions [u32], values [f32])
//
// Decoding takes every value as stored: a sparse vector is not checked against the rules
// its constructors keep, and a field name that occurs twice keeps the value read last. The
// one exception is a sparse vector's dimension, refused (as bytes that do not decode) above
// SparseVector::kMaxDimension: every constructor keeps a vector at or below it, since
// positions are 32-bit, so no vector this system stored can have a larger one, and a larger
// one would make every reader that expands or measures the vector pay for it.

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binary_codec/binary_codec.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_store::codec_shapes {

using SparseParts = std::tuple<std::uint64_t, std::vector<std::uint32_t>, std::vector<float>>;

inline std::tuple<std::uint64_t, const std::vector<std::uint32_t>&, const std::vector<float>&>
sparse_parts(const SparseVector& vector) {
  return {vector.dimension(), vector.positions(), vector.values()};
}
inline SparseVector sparse_from_parts(SparseParts&& parts) {
  auto& [dimension, positions, values] = parts;
  return SparseVector::from_stored_parts(dimension, std::move(positions), std::move(values));
}

inline ScalarValue scalar_from_payload(ScalarValue::Payload&& payload) {
  return ScalarValue(std::move(payload));
}
inline TensorValue value_from_payload(TensorValue::Payload&& payload) {
  return TensorValue(std::move(payload));
}

// A map's bytes are those of a sequence of (name, value) pairs.
inline std::span<const TensorData::Field> record_fields(const TensorData& record) {
  return record.iter();
}
inline TensorData record_from_fields(std::vector<TensorData::Field>&& fields) {
  return TensorData::from_fields(std::move(fields));
}

}  // namespace quorvel::tensor_store::codec_shapes

namespace quorvel::binary_codec {

template <>
struct Shape<tensor_store::SparseVector> {
  static constexpr bool kWritesBytes = true;
  static void encode(const tensor_store::SparseVector& vector, EncodeColumn& column) {
    detail::encode_as(tensor_store::codec_shapes::sparse_parts(vector), column);
  }
  static tensor_store::SparseVector decode(DecodeColumn& column) {
    auto parts = detail::decode_as<tensor_store::codec_shapes::SparseParts>(column);
    if (std::get<0>(parts) > tensor_store::SparseVector::kMaxDimension) column.fail();
    return tensor_store::codec_shapes::sparse_from_parts(std::move(parts));
  }
};

template <>
struct Shape<tensor_store::ScalarValue>
    : Via<tensor_store::ScalarValue, tensor_store::ScalarValue::Payload,
          &tensor_store::ScalarValue::payload, &tensor_store::codec_shapes::scalar_from_payload> {};

template <>
struct Shape<tensor_store::TensorValue>
    : Via<tensor_store::TensorValue, tensor_store::TensorValue::Payload,
          &tensor_store::TensorValue::payload, &tensor_store::codec_shapes::value_from_payload> {};

template <>
struct Shape<tensor_store::TensorData>
    : Via<tensor_store::TensorData, std::vector<tensor_store::TensorData::Field>,
          &tensor_store::codec_shapes::record_fields,
          &tensor_store::codec_shapes::record_from_fields> {};

}  // namespace quorvel::binary_codec

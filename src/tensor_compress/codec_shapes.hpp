#pragma once

// The binary codec's shapes of the compression records, so that tensor trains and compressed
// values can be written into snapshots and read back with binary_codec::encode / decode.
//
//   TTConfig          a structure (shape [u64], max_rank u64, tolerance f32)
//   TTCore            a structure (data [f32], shape (u64, u64, u64))
//   TTVector          a structure (cores [TTCore], dimension u64, shape [u64], ranks [u64])
//   CompressionConfig a structure (tensor_mode optional TTConfig, delta_encoding bool,
//                     rle_encoding bool)
//   RleEncoded        a structure (values [i64], run_lengths [u32])
//   CompressedScalar  an enumeration of its five kinds in declaration order
//   CompressedValue   an enumeration of its eight kinds in declaration order; Sparse is a
//                     structure (dimension u64, positions [u8], values [f32])
//   CompressedSnapshot a structure (header, entries [CompressedEntry])
//   CompressedHeader  a structure (magic as four u8, version u16, config, entry_count u64)
//   CompressedEntry   a structure (key, fields map string -> CompressedValue)
//
// Decoding takes every value as stored and checks nothing beyond the kind indices; tt_check
// and format::decompress_vector refuse what cannot be rebuilt.

#include "binary_codec/binary_codec.hpp"
#include "tensor_compress/format.hpp"
#include "tensor_compress/lib.hpp"
#include "tensor_compress/tensor_train.hpp"

namespace quorvel::tensor_compress::codec_shapes {

inline CompressedScalar scalar_from_payload(CompressedScalar::Payload&& payload) {
  return CompressedScalar(std::move(payload));
}
inline CompressedValue value_from_payload(CompressedValue::Payload&& payload) {
  return CompressedValue(std::move(payload));
}

}  // namespace quorvel::tensor_compress::codec_shapes

namespace quorvel::binary_codec {

template <>
struct Shape<tensor_compress::TTConfig>
    : Fields<&tensor_compress::TTConfig::shape, &tensor_compress::TTConfig::max_rank,
             &tensor_compress::TTConfig::tolerance> {};

template <>
struct Shape<tensor_compress::TTCore>
    : Fields<&tensor_compress::TTCore::data, &tensor_compress::TTCore::shape> {};

template <>
struct Shape<tensor_compress::TTVector>
    : Fields<&tensor_compress::TTVector::cores, &tensor_compress::TTVector::dimension,
             &tensor_compress::TTVector::shape, &tensor_compress::TTVector::ranks> {};

template <>
struct Shape<tensor_compress::CompressionConfig>
    : Fields<&tensor_compress::CompressionConfig::tensor_mode,
             &tensor_compress::CompressionConfig::delta_encoding,
             &tensor_compress::CompressionConfig::rle_encoding> {};

template <>
struct Shape<tensor_compress::RleEncoded>
    : Fields<&tensor_compress::RleEncoded::values, &tensor_compress::RleEncoded::run_lengths> {};

template <>
struct Shape<tensor_compress::CompressedSparse>
    : Fields<&tensor_compress::CompressedSparse::dimension,
             &tensor_compress::CompressedSparse::positions,
             &tensor_compress::CompressedSparse::values> {};

template <>
struct Shape<tensor_compress::CompressedScalar>
    : Via<tensor_compress::CompressedScalar, tensor_compress::CompressedScalar::Payload,
          &tensor_compress::CompressedScalar::payload,
          &tensor_compress::codec_shapes::scalar_from_payload> {};

template <>
struct Shape<tensor_compress::CompressedValue>
    : Via<tensor_compress::CompressedValue, tensor_compress::CompressedValue::Payload,
          &tensor_compress::CompressedValue::payload,
          &tensor_compress::codec_shapes::value_from_payload> {};

template <>
struct Shape<tensor_compress::format::CompressedHeader>
    : Fields<&tensor_compress::format::CompressedHeader::magic,
             &tensor_compress::format::CompressedHeader::version,
             &tensor_compress::format::CompressedHeader::config,
             &tensor_compress::format::CompressedHeader::entry_count> {};

template <>
struct Shape<tensor_compress::format::CompressedEntry>
    : Fields<&tensor_compress::format::CompressedEntry::key,
             &tensor_compress::format::CompressedEntry::fields> {};

template <>
struct Shape<tensor_compress::format::CompressedSnapshot>
    : Fields<&tensor_compress::format::CompressedSnapshot::header,
             &tensor_compress::format::CompressedSnapshot::entries> {};

}  // namespace quorvel::binary_codec

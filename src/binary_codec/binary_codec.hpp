#pragma once

// The binary codec: the compact byte form of every record the system writes to a file or
// sends to a peer.
//
// The form is columnar and driven by the declared shape of the value (shape.hpp): the bytes
// carry no type tags, names, version or framing, so a reader must name the same shape the
// writer used. Both operations are pure and keep no shared state; any number of threads may
// run them at once.

#include <cstdint>
#include <span>
#include <vector>

#include "binary_codec/codec_error.hpp"
#include "binary_codec/columns.hpp"
#include "binary_codec/shape.hpp"
#include "platform/error.hpp"

namespace quorvel::binary_codec {

using detail::Bytes;

// The bytes of `value`. Two encodings of equal values are equal as long as every map in them
// iterates in the same order. Fails only for a value that could not be read back: a string
// that is not UTF-8 text, or a variant left without a value.
template <typename T>
platform::Result<Bytes, CodecError> encode(const T& value) {
  detail::Encoder encoder;
  Shape<T>::encode(value, encoder.root());
  return encoder.finish();
}

// The value of shape T that `bytes` hold, which must be exactly one encoded value. Fails on
// anything else (see CodecError); no part of a failed value survives. Decoding allocates in
// proportion to the input, whatever counts the input declares.
template <typename T>
platform::Result<T, CodecError> decode(std::span<const std::uint8_t> bytes) {
  detail::Decoder decoder(bytes);
  T value = Shape<T>::decode(decoder.root());
  if (!decoder.finish()) return platform::fail(CodecError{});
  return value;
}

}  // namespace quorvel::binary_codec

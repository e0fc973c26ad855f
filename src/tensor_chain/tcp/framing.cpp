/*
 * Turns a Message into one length-prefixed frame and takes a received one apart again in two
 * steps. payload_length checks the four header bytes alone; decode_payload then parses the
 * payload, without looking at the header or the maximum. The codec's only state is that maximum,
 * which encode and payload_length both apply.
 */
#include "tensor_chain/tcp/framing.hpp"

#include <cstring>
#include <limits>

#include "binary_codec/codec_error.hpp"

namespace quorvel::tensor_chain::tcp {

platform::Result<Bytes, TcpError> LengthDelimitedCodec::encode(const Message& message,
                                                               std::size_t* payload_length) const {
  auto payload = encode_message(message);
  if (!payload) {
    return platform::fail(TcpError::serialization(binary_codec::kCodecErrorMessage));
  }
  const std::size_t n = payload->size();
  if (payload_length != nullptr) *payload_length = n;
  // The second limit counts when the maximum is set above what four header bytes can hold: a
  // longer length would lose its high bits.
  if (n > max_frame_length_ || n > std::numeric_limits<std::uint32_t>::max()) {
    return platform::fail(TcpError::message_too_large(n, max_frame_length_));
  }
  Bytes frame(kFrameHeaderBytes + n);
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  // An empty payload's data() may be null, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(frame.data() + kFrameHeaderBytes, payload->data(), n);
  return frame;
}

platform::Result<std::size_t, TcpError> LengthDelimitedCodec::payload_length(
    std::span<const std::uint8_t, kFrameHeaderBytes> header) const {
  const std::uint64_t n = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                          (std::uint64_t{header[2]} << 8) | std::uint64_t{header[3]};
  if (n > max_frame_length_)
    return platform::fail(TcpError::message_too_large(n, max_frame_length_));
  return static_cast<std::size_t>(n);
}

platform::Result<Message, TcpError> LengthDelimitedCodec::decode_payload(
    std::span<const std::uint8_t> payload) {
  auto message = decode_message(payload);
  if (!message) return platform::fail(TcpError::invalid_frame(binary_codec::kCodecErrorMessage));
  return std::move(*message);
}

}  // namespace quorvel::tensor_chain::tcp

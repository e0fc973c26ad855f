#pragma once

// Frames of the cluster's byte streams: a payload's length as 4 bytes big-endian (not counting
// itself), then the payload, the encoded Message. A payload longer than the codec's maximum
// is refused on both sides; a reader learns that from the header alone, before it makes room
// for the payload, and reads past it keeping only its first kPayloadHeadBytes (peers' maximums
// may differ, and what such a frame carries fails alone).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.hpp"
#include "tensor_chain/messages.hpp"
#include "tensor_chain/tcp/tcp_error.hpp"

namespace quorvel::tensor_chain::tcp {

inline constexpr std::size_t kFrameHeaderBytes = 4;
// What a reader keeps of a payload longer than its maximum: enough to tell the message's kind
// and, for a query or its answer, the request id (decode_message_head).
inline constexpr std::size_t kPayloadHeadBytes = 64;

class LengthDelimitedCodec {
 public:
  explicit LengthDelimitedCodec(std::size_t max_frame_length)
      : max_frame_length_(max_frame_length) {}

  std::size_t max_frame_length() const { return max_frame_length_; }

  // The frame of `message`: Serialization when it cannot be encoded, MessageTooLarge when
  // the payload exceeds the maximum (exactly the maximum passes) or 2^32 − 1 bytes. When
  // `payload_length` is given it is set to the payload's length once the message is encoded,
  // refused as too large or not.
  platform::Result<Bytes, TcpError> encode(const Message& message,
                                           std::size_t* payload_length = nullptr) const;

  // The payload length a header declares, or MessageTooLarge when it exceeds the maximum.
  platform::Result<std::size_t, TcpError> payload_length(
      std::span<const std::uint8_t, kFrameHeaderBytes> header) const;

  // The message of one payload; InvalidFrame with the codec's message when it is not one.
  static platform::Result<Message, TcpError> decode_payload(std::span<const std::uint8_t> payload);

 private:
  std::size_t max_frame_length_;
};

}  // namespace quorvel::tensor_chain::tcp

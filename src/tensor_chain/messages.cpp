#include "tensor_chain/messages.hpp"

#include "tensor_chain/message_shapes.hpp"

namespace quorvel::tensor_chain {

Result<Bytes> encode_message(const Message& message) {
  auto bytes = binary_codec::encode(message);
  if (!bytes) {
    return platform::fail(
        ChainError::text(ChainError::Kind::SerializationError, bytes.error().message()));
  }
  return std::move(*bytes);
}

Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
  auto message = binary_codec::decode<Message>(bytes);
  if (!message) {
    return platform::fail(
        ChainError::text(ChainError::Kind::SerializationError, message.error().message()));
  }
  return std::move(*message);
}

}  // namespace quorvel::tensor_chain

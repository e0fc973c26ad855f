#include "tensor_chain/messages.hpp"

#include "tensor_chain/message_shapes.hpp"

namespace quorvel::tensor_chain {

Result<Bytes> encode_message(const Message& message) { return detail::encode_record(message); }

Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
  return detail::decode_record<Message>(bytes);
}

}  // namespace quorvel::tensor_chain

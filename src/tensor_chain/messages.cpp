#include "tensor_chain/messages.hpp"

#include "tensor_chain/message_shapes.hpp"

namespace quorvel::tensor_chain {

Result<Bytes> encode_message(const Message& message) { return detail::encode_record(message); }

Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
  return detail::decode_record<Message>(bytes);
}

std::optional<MessageHead> decode_message_head(std::span<const std::uint8_t> head) {
  using binary_codec::detail::BlockKind;
  using binary_codec::detail::decode_as;
  constexpr std::size_t kRequest = kKindOf<QueryRequest>;
  constexpr std::size_t kResponse = kKindOf<QueryResponse>;
  // Blocks follow one another as their fields are declared, so the fields of a message are read
  // in that order from its first bytes, as far as those bytes go.
  binary_codec::detail::Decoder decoder(head);
  auto& kinds = decoder.root();
  MessageHead out;
  out.kind = kinds.get_byte(BlockKind::Variant);
  if (decoder.failed() || out.kind >= std::variant_size_v<Message::Payload>) return std::nullopt;
  if (out.kind != kRequest && out.kind != kResponse) return out;
  auto& fields = kinds.child(out.kind);
  const auto request_id = decode_as<std::uint64_t>(fields.child(0));
  if (decoder.failed()) return std::nullopt;
  out.request_id = request_id;
  if (out.kind == kRequest) (void)fields.child(1).get_string();
  const auto shard_id = decode_as<std::uint64_t>(fields.child(out.kind == kRequest ? 2 : 1));
  if (!decoder.failed()) out.shard_id = shard_id;
  return out;
}

}  // namespace quorvel::tensor_chain

// Reads arbitrary bytes as a cluster connection's byte stream: frames one after the other,
// each a 4-byte big-endian length and that many bytes of encoded Message, taken apart with
// the frame codec's own steps (the header's length, refused above the maximum before any
// room is made; then the payload's message). Every message that decodes must frame again
// with its length in front, and that frame must decode and frame to the same bytes (compared
// as bytes: a message may hold a NaN, which equals nothing). The whole input is also decoded
// as one payload. Nothing may crash, hang, leak or allocate beyond what the input can
// justify; every refusal is an error.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "tensor_chain/messages.hpp"
#include "tensor_chain/tcp/framing.hpp"

namespace {

namespace tch = quorvel::tensor_chain;
using tch::tcp::kFrameHeaderBytes;
using tch::tcp::LengthDelimitedCodec;

// Small enough that the fuzzer meets the limit, large enough for every seed.
constexpr std::size_t kMaxFrame = 64 * 1024;

void check(bool holds) {
  if (!holds) std::abort();
}

void reframe(const LengthDelimitedCodec& codec, const tch::Message& message) {
  auto frame = codec.encode(message);
  if (!frame) {
    // Only a message too large for the limit may fail to frame: its text is UTF-8.
    check(frame.error().kind() == tch::tcp::TcpError::Kind::MessageTooLarge);
    return;
  }
  check(frame->size() >= kFrameHeaderBytes);
  const std::span<const std::uint8_t> bytes(*frame);
  auto length = codec.payload_length(bytes.first<kFrameHeaderBytes>());
  check(length.has_value() && *length == bytes.size() - kFrameHeaderBytes);
  auto again = LengthDelimitedCodec::decode_payload(bytes.subspan(kFrameHeaderBytes));
  check(again.has_value());
  auto twice = codec.encode(*again);
  check(twice.has_value() && *twice == *frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const LengthDelimitedCodec codec(kMaxFrame);
  std::span<const std::uint8_t> stream(data, size);
  while (stream.size() >= kFrameHeaderBytes) {
    auto length = codec.payload_length(stream.first<kFrameHeaderBytes>());
    if (!length) break;  // the reader closes the connection here
    stream = stream.subspan(kFrameHeaderBytes);
    if (*length > stream.size()) break;  // the rest never arrived
    auto message = LengthDelimitedCodec::decode_payload(stream.first(*length));
    stream = stream.subspan(*length);
    if (!message) break;
    reframe(codec, *message);
  }

  if (auto message = tch::decode_message(std::span<const std::uint8_t>(data, size))) {
    reframe(codec, *message);
  }
  return 0;
}

#pragma once

#include <string>

namespace quorvel::binary_codec {

// The message of every codec failure. Callers embed it in their own messages
// ("serialization error: {}"), so it never changes.
inline constexpr const char* kCodecErrorMessage = "data does not match its declared shape";

// The one error of the codec. It carries no detail: bytes that cannot be read back as the
// declared shape (truncated, malformed headers, bad text, unknown variants, trailing bytes),
// and values that cannot be written so that they read back (text that is not UTF-8), all
// give the same error with the same fixed message.
class CodecError {
 public:
  enum class Kind { Malformed };

  Kind kind() const { return Kind::Malformed; }
  std::string message() const { return kCodecErrorMessage; }

  friend bool operator==(const CodecError&, const CodecError&) = default;
};

}  // namespace quorvel::binary_codec

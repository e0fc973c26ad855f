#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform::utf8 {

// One decoded character and the number of bytes it took.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the character starting at `text[pos]`. Nothing for a malformed or truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF.
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// The index of the first byte that is not part of a well-formed prefix; text.size() when
// the text is valid.
std::size_t valid_prefix_length(std::string_view text);

// True when `pos` is the first byte of a character (or the end of the text).
inline bool is_char_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// The length in bytes of the character at `text[pos]` (pos < text.size()); a byte that starts
// no well-formed character counts as a character of its own, so a walk over damaged text
// still moves on.
inline std::size_t length_at(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  auto decoded = decode(text, pos);
  return decoded ? decoded->length : 1;
}

void append(std::string& out, char32_t code_point);

// The number of characters in well-formed UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace quorvel::platform::utf8

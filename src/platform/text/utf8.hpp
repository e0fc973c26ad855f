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
// sequence, an overlong form, a surrogate or a value above U+10FFFF. Inline, since every walk
// over text beyond ASCII calls it once a character.
inline std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return Decoded{b0, 1};

  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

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

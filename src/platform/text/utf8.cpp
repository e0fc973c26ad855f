/*
 * Checks, counts and writes UTF-8, leaving the rules of well-formedness to decode in the header.
 * The validity test is built on the prefix scan, which steps over ASCII itself and asks decode
 * about the rest.
 */
#include "platform/text/utf8.hpp"

namespace quorvel::platform::utf8 {

std::size_t valid_prefix_length(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto d = decode(text, pos);
    // The bytes 61 C3 A9 FF move pos from 0 to 1 to 3, and 3 is returned.
    if (!d) return pos;
    pos += d->length;
  }
  return pos;
}

bool is_valid(std::string_view text) { return valid_prefix_length(text) == text.size(); }

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: the top five bits, then the low six.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and add 0.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace quorvel::platform::utf8

#include "platform/text/json_cursor.hpp"

#include "platform/text/utf8.hpp"

namespace quorvel::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

JsonStop stop(JsonFault fault, std::size_t offending, bool low_half = false) {
  return JsonStop{fault, offending, low_half};
}

}  // namespace

void JsonCursor::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char JsonCursor::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonCursor::at_end() {
  skip_ws();
  return pos_ >= text_.size();
}

bool JsonCursor::eat(char c) {
  // peek() gives NUL both at the end and for a real NUL byte, so the bounds test keeps eat('\0')
  // from succeeding at the end.
  if (peek() != c || pos_ >= text_.size()) return false;
  ++pos_;
  return true;
}

bool JsonCursor::literal(std::string_view word) {
  skip_ws();
  // substr() is cut off at the end of the text, so a partial word does not match. The byte after
  // the word is not examined: "nullx" matches null and leaves the cursor at x.
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

JsonStop JsonCursor::string(std::string& out, JsonStringRules rules) {
  skip_ws();
  ++pos_;  // the opening quote
  while (true) {
    if (pos_ >= text_.size()) return stop(JsonFault::UnterminatedString, pos_);
    // Unsigned, because where char is signed a byte from 0x80 up would compare as below 0x20.
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      if (JsonStop fault = escape(out)) return fault;
    } else if (c < 0x20) {
      return stop(JsonFault::ControlCharacter, pos_);
    } else if (c < 0x80 || !rules.validate_utf8) {
      out += static_cast<char>(c);
      ++pos_;
    } else if (auto decoded = utf8::decode(text_, pos_)) {
      out.append(text_.substr(pos_, decoded->length));
      pos_ += decoded->length;
    } else {
      return stop(JsonFault::InvalidUtf8, pos_);
    }
  }
}

JsonStop JsonCursor::hex4(std::uint32_t& out, bool low_half) {
  if (text_.size() - pos_ < 4) return stop(JsonFault::ShortUnicodeEscape, pos_, low_half);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text_[pos_ + i];
    std::uint32_t digit;
    if (is_digit(c)) {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      // pos_ moves only once all four digits are accepted, so the cursor stays at the first while
      // the offset names the bad one.
      return stop(JsonFault::BadUnicodeEscape, pos_ + i, low_half);
    }
    value = value * 16 + digit;
  }
  pos_ += 4;
  out = value;
  return {};
}

JsonStop JsonCursor::escape(std::string& out) {
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) return stop(JsonFault::UnterminatedString, pos_);
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return stop(JsonFault::InvalidEscape, pos_ - 1);
  }
  std::uint32_t code_point = 0;
  if (JsonStop fault = hex4(code_point, false)) return fault;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    // hex4() has already passed the digits, so stepping back 4 names the first of them.
    return stop(JsonFault::LoneTrailingSurrogate, pos_ - 4);
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return stop(JsonFault::LoneLeadingSurrogate, pos_ - 4);
    pos_ += 2;
    std::uint32_t low = 0;
    if (JsonStop fault = hex4(low, true)) return fault;
    if (low < 0xDC00 || low > 0xDFFF) return stop(JsonFault::LoneLeadingSurrogate, pos_ - 4);
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8::append(out, static_cast<char32_t>(code_point));
  return {};
}

JsonStop JsonCursor::number(JsonNumber& out) {
  skip_ws();
  const std::size_t start = pos_;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  // A leading 0 is the whole integer part: "012" yields "0" and leaves the cursor at 1 for the
  // reader to judge.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return stop(JsonFault::NoDigits, pos_);
  }
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    integer = false;
    if (!digits()) return stop(JsonFault::NoFractionDigits, pos_);
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integer = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return stop(JsonFault::NoExponentDigits, pos_);
  }
  // Set only on success, and a view into the cursor's text, so it must not outlive that text.
  // "1e3" counts as no integer although its value is whole.
  out = JsonNumber{text_.substr(start, pos_ - start), integer};
  return {};
}

}  // namespace quorvel::platform

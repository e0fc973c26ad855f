#pragma once

// JsonCursor: the core shared by the project's hand-written JSON readers, a pull tokenizer
// over one text. It knows the lexical rules of JSON (white space, literals, strings with their
// escapes and surrogate pairs, numbers); what a reader builds from the tokens, how deeply it
// lets values nest, and how it words a refusal stay with the reader.
//
//   JsonCursor cursor(text);
//   if (cursor.peek() == '"') {
//     std::string name;
//     if (JsonStop stop = cursor.string(name, {.validate_utf8 = true})) { ... stop.fault ... }
//   }
//
// Every read first passes over JSON white space (space, tab, line feed, carriage return). A
// read that fails says why in a `JsonStop` and leaves the cursor where the fault names; the
// reader may go on from there or give up. Never throws; any thread may use its own cursor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Why a string or number could not be read, and where the cursor then stands.
enum class JsonFault : std::uint8_t {
  None,
  UnterminatedString,     // the text ends inside the string; at the end
  ControlCharacter,       // a byte below 0x20 inside the string; at that byte
  InvalidUtf8,            // (when validating) a malformed sequence; at its first byte
  InvalidEscape,          // a backslash before a letter JSON has no escape for; after it
  ShortUnicodeEscape,     // fewer than four bytes after \u; at the first of them
  BadUnicodeEscape,       // a byte among the four after \u that is no hex digit; at the
                          // first of the four (`offending` names the bad one)
  LoneTrailingSurrogate,  // \uDC00..\uDFFF first; after its four digits
  LoneLeadingSurrogate,   // \uD800..\uDBFF not followed by \u and a trailing half; after
                          // the digits of the first half, or of the second when it is one
                          // but out of range
  NoDigits,               // a number without digits where its integer part goes; there
  NoFractionDigits,       // a "." not followed by a digit; after the "."
  NoExponentDigits,       // an exponent without digits; after its letter and sign
};

struct JsonStop {
  JsonFault fault = JsonFault::None;
  // The byte that caused the fault (for BadUnicodeEscape, the bad digit).
  std::size_t offending = 0;
  // For the \u faults: whether they were met in the second half of a surrogate pair.
  bool low_half = false;

  explicit operator bool() const { return fault != JsonFault::None; }
};

struct JsonStringRules {
  // Refuse bytes that are not well-formed UTF-8; otherwise every byte from 0x20 up other than
  // a quote or a backslash is taken as it is.
  bool validate_utf8 = false;
};

// A number's text as JSON writes it, not yet converted.
struct JsonNumber {
  std::string_view text;
  bool integer = true;  // no fraction and no exponent
};

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }

  void skip_ws();
  // The next byte after white space, or NUL at the end.
  char peek();
  // Whether only white space is left.
  bool at_end();
  // Takes `c` when it is the next byte after white space.
  bool eat(char c);
  // Takes `word` ("true", "false", "null") when it comes next after white space.
  bool literal(std::string_view word);

  // Reads a string whose opening quote is the next byte after white space (the caller has
  // checked it), decoded into `out` (appended).
  JsonStop string(std::string& out, JsonStringRules rules);

  // Reads the text of a number: an optional "-", "0" or digits, an optional fraction, an
  // optional exponent. Takes no sign "+" and no leading zeros beyond one.
  JsonStop number(JsonNumber& out);

 private:
  JsonStop escape(std::string& out);
  JsonStop hex4(std::uint32_t& out, bool low_half);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace quorvel::platform

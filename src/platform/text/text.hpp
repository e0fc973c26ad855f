#pragma once

// Text forms of numbers and strings that several stored or user-visible formats fix exactly,
// and checked parsing of number texts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvel::platform::text {

// The shortest decimal that reads back as the same value, never in exponent form and
// without a fraction for whole values: 1.0 -> "1", 1.5 -> "1.5", 1e21 -> "1" and 21 zeros,
// 1e-7 -> "0.0000001", -0.0 -> "-0". "NaN", "inf" and "-inf" for the special values.
// The 32-bit form uses the shortest digits of the 32-bit value (0.0001f -> "0.0001").
std::string float_plain(double value);
std::string float_plain(float value);

// The diagnostic form: the shortest decimal that reads back as the same value, always with
// a digit after the point ("1.0", "0.25"); in exponent form ("1e16", "2.5e-5", lower-case e,
// no plus sign, no leading zeros) when the magnitude is at least 1e16, or below 1e-4 and not
// zero. "NaN", "inf", "-inf"; negative zero is "-0.0". The 32-bit form uses the shortest
// digits of the 32-bit value.
std::string float_debug(double value);
std::string float_debug(float value);

// The JSON form of a number: the shortest decimal that reads back as the same value. Plain
// with at least one digit after the point when the first digit's power of ten is -5 to 15
// ("5.0", "0.00001", "1000000000000000.0"); otherwise exponent form with the exponent's sign
// always written ("1e+16", "1.5e-6", "1.7976931348623157e+308"). "0.0" and "-0.0"; NaN and
// the infinities, which JSON cannot hold, are "null".
std::string float_json(double value);
// The same for a 32-bit value, with the shortest digits of the 32-bit value and the plain
// window moved to powers -6 to 12 ("0.000001", "1000000000000.0", "1e+13", "9.5e-7").
std::string float_json(float value);

// Exactly `decimals` digits after the point, the exact binary value rounded to the nearest
// and ties to even: float_fixed(0.95f, 4) -> "0.9500". "NaN", "inf" and "-inf" for the
// special values.
std::string float_fixed(double value, int decimals);

// A count in decimal with a comma between each group of three digits, as messages write
// sizes: 1048576 -> "1,048,576", 999 -> "999", 0 -> "0".
std::string grouped_digits(std::uint64_t value);

// Appends the JSON string of a text: the quote and the backslash escaped with a backslash;
// backspace, tab, line feed, form feed and carriage return as \b \t \n \f \r; other bytes
// below 0x20 as \u00 and two lower-case hex digits; every other byte (non-ASCII UTF-8 and "/"
// included) as it is.
void append_json_string(std::string& out, std::string_view text);

// The diagnostic form of a text: between double quotes; tab, carriage return, line feed and
// NUL as \t \r \n \0; a backslash or double quote escaped with a backslash; characters that
// are not printable and combining marks as \u{hex}; everything else as it is. Bytes that are
// not well-formed UTF-8 are shown as the replacement character U+FFFD.
std::string debug_quote(std::string_view utf8);

// The diagnostic form of a list: "[a, b, c]", each item as `render` writes it.
template <typename Range, typename Render>
std::string debug_list(const Range& items, Render render) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += render(item);
  }
  out += ']';
  return out;
}

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

struct IntParseError {
  IntErrorKind kind_;
  IntErrorKind kind() const { return kind_; }
  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type", "number too small to fit in target type".
  std::string message() const;
};

// An optional sign followed by decimal digits, nothing else.
std::expected<std::int64_t, IntParseError> parse_i64(std::string_view text);
std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text);

enum class FloatErrorKind { Empty, Invalid };

struct FloatParseError {
  FloatErrorKind kind_;
  FloatErrorKind kind() const { return kind_; }
  // "cannot parse float from empty string", "invalid float literal".
  std::string message() const;
};

// An optional sign, then "inf", "infinity" or "nan" in any case, or decimal digits with an
// optional fraction (either side of the point may be empty, not both) and an optional
// exponent. Converted to the nearest value; beyond the range gives an infinity, below it zero.
std::expected<double, FloatParseError> parse_f64(std::string_view text);
// The same grammar, rounded once to the nearest 32-bit value.
std::expected<float, FloatParseError> parse_f32(std::string_view text);

}  // namespace quorvel::platform::text

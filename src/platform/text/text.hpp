#pragma once

// Text forms of numbers and strings that several stored or user-visible formats fix exactly,
// and checked parsing of number texts.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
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

// The most decimal digits an unsigned 64-bit integer holds whatever they are.
inline constexpr int kExactDecimalDigits = 19;

// The digits of a decimal number as a reader gathers them in its one pass over the text: the
// first kExactDecimalDigits that count (from the first that is not 0) as an integer, and how
// many counted, kExactDecimalDigits + 1 standing for more. The count is kept apart from the
// integer, which would wrap (18446744073709551616 gathers to 0) where the count may not.
struct DecimalDigits {
  std::uint64_t mantissa = 0;
  int significant = 0;

  // Takes the run of ASCII digits that starts at text[i], moving i past it; answers its length.
  std::size_t take_run(std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    // Eight at a time while all eight fit: the digits of floats written in full are most of a
    // vector's text, and a loop a digit at a time branches on each.
    while (significant + 8 <= kExactDecimalDigits && i + 8 <= text.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, sizeof chunk);
      if (!eight_digits(chunk)) break;
      const std::uint64_t values = chunk - 0x3030303030303030;
      // Zeros before the first other digit count for nothing.
      const int leading_zeros = values == 0 ? 8 : std::countr_zero(values) / 8;
      mantissa = mantissa * 100000000 + value_of_eight(values);
      significant += significant == 0 ? 8 - leading_zeros : 8;
      i += 8;
    }
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      take_digit(static_cast<unsigned>(text[i] - '0'));
    }
    return i - start;
  }

  // Takes the value of one digit (0 to 9) as the next of the number.
  void take_digit(unsigned digit) {
    if (significant == 0 && digit == 0) return;
    if (significant < kExactDecimalDigits) {
      mantissa = mantissa * 10 + digit;
      ++significant;
    } else {
      significant = kExactDecimalDigits + 1;
    }
  }

 private:
  static_assert(std::endian::native == std::endian::little,
                "eight digits are read with the first in the lowest byte");

  // Whether each byte of `chunk` is an ASCII digit: its high half 3, and still 3 with 6 added.
  // A byte that carries into the next when 6 is added fails the first test itself.
  static bool eight_digits(std::uint64_t chunk) {
    constexpr std::uint64_t kHighHalves = 0xF0F0F0F0F0F0F0F0;
    return ((chunk & kHighHalves) | (((chunk + 0x0606060606060606) & kHighHalves) >> 4)) ==
           0x3333333333333333;
  }

  // The number eight digit values (0 to 9, the first in the lowest byte) spell: pairs of
  // digits first, then the four pairs weighted and summed in the upper half of one product.
  static std::uint64_t value_of_eight(std::uint64_t values) {
    constexpr std::uint64_t kPairs = 0x000000FF000000FF;
    values = values * 10 + (values >> 8);
    return ((values & kPairs) * (100 + (std::uint64_t{1000000} << 32)) +
            ((values >> 16) & kPairs) * (1 + (std::uint64_t{10000} << 32))) >>
           32;
  }
};

// The exponent at text[i] when an "e" or "E" stands there: the letter, an optional sign and
// digits, i moved past what was taken. `present` is false, and i stays, without the letter;
// `whole` is false when no digit follows it. The value is held at 100000, past every finite
// double, so that no count of digits overflows it.
struct DecimalExponent {
  bool present = false;
  bool whole = false;
  long value = 0;
};
inline DecimalExponent take_exponent(std::string_view text, std::size_t& i) {
  DecimalExponent exponent;
  if (i >= text.size() || (text[i] != 'e' && text[i] != 'E')) return exponent;
  exponent.present = true;
  ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t start = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    exponent.value = std::min(exponent.value * 10 + (text[i] - '0'), 100000L);
  }
  exponent.whole = i > start;
  if (negative) exponent.value = -exponent.value;
  return exponent;
}

// digits * 10^exponent as the nearest double, when one multiplication or division gives it
// exactly rounded: a mantissa of at most 2^53 whose digits all counted, and an exponent within
// [-22, 22]. Nothing otherwise, where a full conversion (parse_f64) must decide. The fast road
// of readers that gather the digits themselves as they scan a number; inline, since they call
// it for every number they read.
inline std::optional<double> exact_decimal(const DecimalDigits& digits, long exponent) {
  // A mantissa of at most 2^53 and a power of ten up to 10^22 are both exact doubles, so one
  // multiplication or division rounds the value once.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (digits.significant > kExactDecimalDigits || digits.mantissa > (std::uint64_t{1} << 53) ||
      exponent < -22 || exponent > 22)
    return std::nullopt;
  if (digits.mantissa == 0) return 0.0;
  const double value = static_cast<double>(digits.mantissa);
  return exponent < 0 ? value / kPowers[-exponent] : value * kPowers[exponent];
}

}  // namespace quorvel::platform::text

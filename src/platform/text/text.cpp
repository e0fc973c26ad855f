#include "platform/text/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include <locale.h>
#include <clocale>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace quorvel::platform::text {
namespace {

// The shortest round-trip digits of a finite non-zero magnitude and its decimal exponent:
// value = 0.d1d2d3... * 10^(exponent + 1), i.e. d1.d2d3... * 10^exponent.
struct Digits {
  std::string digits;
  int exponent;
};

template <typename F>
Digits shortest_digits(F magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), d.exponent);
  return d;
}

// Positional notation of d1.d2d3... * 10^exponent; `point_zero` adds ".0" to whole values.
std::string positional(const Digits& d, bool point_zero) {
  const int n = static_cast<int>(d.digits.size());
  std::string out;
  if (d.exponent >= n - 1) {
    out = d.digits;
    out.append(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
    if (point_zero) out += ".0";
  } else if (d.exponent >= 0) {
    out = d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  } else {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string exponential(const Digits& d, bool plus_sign = false) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  if (plus_sign && d.exponent >= 0) out += '+';
  out += std::to_string(d.exponent);
  return out;
}

template <typename F>
std::string special(F value, bool& handled) {
  handled = true;
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  handled = false;
  return {};
}

template <typename F>
std::string debug_form(F value) {
  bool handled;
  if (std::string s = special(value, handled); handled) return s;
  std::string sign = std::signbit(value) ? "-" : "";
  F magnitude = std::fabs(value);
  if (magnitude == 0) return sign + "0.0";
  Digits d = shortest_digits(magnitude);
  bool exp_form = magnitude >= F(1e16) || magnitude < F(1e-4);
  return sign + (exp_form ? exponential(d) : positional(d, true));
}

template <typename U>
std::expected<U, IntParseError> parse_digits(std::string_view digits, bool negative_overflow) {
  if (digits.empty()) return std::unexpected(IntParseError{IntErrorKind::InvalidDigit});
  U value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError{IntErrorKind::InvalidDigit});
    if (!overflow) {
      U next;
      if (__builtin_mul_overflow(value, U{10}, &next) ||
          __builtin_add_overflow(next, U(c - '0'), &next)) {
        overflow = true;
      } else {
        value = next;
      }
    }
  }
  if (overflow) {
    return std::unexpected(
        IntParseError{negative_overflow ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow});
  }
  return value;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != b[i]) return false;
  }
  return true;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

template <typename F>
std::string plain_form(F value) {
  bool handled;
  if (std::string s = special(value, handled); handled) return s;
  std::string sign = std::signbit(value) ? "-" : "";
  F magnitude = std::fabs(value);
  if (magnitude == 0) return sign + "0";
  return sign + positional(shortest_digits(magnitude), false);
}

}  // namespace

std::string float_plain(double value) { return plain_form(value); }
std::string float_plain(float value) { return plain_form(value); }

std::string float_debug(double value) { return debug_form(value); }

template <typename F>
std::string json_form(F value, int lowest_plain_power, int highest_plain_power) {
  if (!std::isfinite(value)) return "null";
  std::string sign = std::signbit(value) ? "-" : "";
  F magnitude = std::fabs(value);
  if (magnitude == 0) return sign + "0.0";
  Digits d = shortest_digits(magnitude);
  // The window is judged on the shortest digits, so a value prints the same way as the decimal
  // that reads back to it.
  bool exp_form = d.exponent < lowest_plain_power || d.exponent > highest_plain_power;
  return sign + (exp_form ? exponential(d, true) : positional(d, true));
}

std::string float_json(double value) { return json_form(value, -5, 15); }
std::string float_json(float value) { return json_form(value, -6, 12); }

std::string float_fixed(double value, int decimals) {
  bool handled;
  if (std::string s = special(value, handled); handled) return s;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

std::string grouped_digits(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}
std::string float_debug(float value) { return debug_form(value); }

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    if (auto d = utf8::decode(text, pos)) {
      c = d->code_point;
      pos += d->length;
    } else {
      c = 0xFFFD;
      ++pos;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (unicode::needs_debug_escape(c)) {
      char hex[16];
      auto res = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(hex, res.ptr);
      out += '}';
    } else {
      utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

std::string IntParseError::message() const {
  switch (kind_) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case IntErrorKind::NegOverflow:
      return "number too small to fit in target type";
  }
  return {};
}

std::expected<std::int64_t, IntParseError> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(IntParseError{IntErrorKind::Empty});
  bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  auto magnitude = parse_digits<std::uint64_t>(text, negative);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (*magnitude > kMax + 1) return std::unexpected(IntParseError{IntErrorKind::NegOverflow});
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::unexpected(IntParseError{IntErrorKind::PosOverflow});
  return static_cast<std::int64_t>(*magnitude);
}

std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(IntParseError{IntErrorKind::Empty});
  if (text[0] == '+') text.remove_prefix(1);
  return parse_digits<std::uint64_t>(text, false);
}

std::string FloatParseError::message() const {
  return kind_ == FloatErrorKind::Empty ? "cannot parse float from empty string"
                                        : "invalid float literal";
}

namespace {

// mantissa * 10^exponent rounded once to Float, when that is quick to get right: the common
// short decimal. exact_decimal gives the double; for a float it rounds again, which gives the
// value's own rounding unless the double landed exactly on a midpoint between two floats (then
// the value may lie to either side of it) or outside the normal floats. None when the slow road
// must decide.
template <typename Float>
std::optional<Float> short_decimal(const DecimalDigits& digits, long exponent) {
  const std::optional<double> value = exact_decimal(digits, exponent);
  if (!value) return std::nullopt;
  if constexpr (std::is_same_v<Float, double>) {
    return *value;
  } else {
    if (*value == 0) return Float{0};
    // A float keeps 24 of a double's 53 significand bits; the midpoint has the first of the 29
    // dropped bits set and the rest clear.
    constexpr std::uint64_t kDropped = (std::uint64_t{1} << 29) - 1;
    if ((std::bit_cast<std::uint64_t>(*value) & kDropped) == std::uint64_t{1} << 28)
      return std::nullopt;
    if (*value < std::numeric_limits<float>::min() || *value > std::numeric_limits<float>::max())
      return std::nullopt;
    return static_cast<float>(*value);
  }
}

// Reads the float grammar and converts with `convert` (a strto*_l of the wanted width), so that
// each width rounds once, straight from the decimal text.
template <typename Float, typename Convert>
std::expected<Float, FloatParseError> parse_float(std::string_view text, Convert convert) {
  if (text.empty()) return std::unexpected(FloatParseError{FloatErrorKind::Empty});
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<Float>::infinity()
                    : std::numeric_limits<Float>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<Float>::quiet_NaN();

  // Check the shape first: strtod alone would accept hex floats and stop early. On the way
  // the digits are read into an integer (while it stays exact) and the exponent too, for the
  // short form below.
  std::size_t i = 0;
  DecimalDigits digits;
  const std::size_t int_digits = digits.take_run(body, i);
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    frac_digits = digits.take_run(body, i);
  }
  if (int_digits + frac_digits == 0)
    return std::unexpected(FloatParseError{FloatErrorKind::Invalid});
  const DecimalExponent exponent = take_exponent(body, i);
  if ((exponent.present && !exponent.whole) || i != body.size()) {
    return std::unexpected(FloatParseError{FloatErrorKind::Invalid});
  }

  if (const std::optional<Float> fast =
          short_decimal<Float>(digits, exponent.value - static_cast<long>(frac_digits)))
    return negative ? -*fast : *fast;

  // from_chars rounds correctly, like strtod, without a copy or a locale; the magnitude is read
  // and the sign applied after, which rounding to nearest leaves exact. Where it declines
  // (a result out of range), strtod in the C locale saturates to infinity or zero.
  Float magnitude{};
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
  if (error == std::errc() && end == body.data() + body.size())
    return negative ? -magnitude : magnitude;
  std::string copy(text);
  return convert(copy.c_str(), nullptr, c_locale());
}

}  // namespace

std::expected<double, FloatParseError> parse_f64(std::string_view text) {
  return parse_float<double>(text, strtod_l);
}

std::expected<float, FloatParseError> parse_f32(std::string_view text) {
  return parse_float<float>(text, strtof_l);
}

}  // namespace quorvel::platform::text

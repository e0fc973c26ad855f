#include "quorvel_parser/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace quorvel::quorvel_parser {
namespace {

constexpr std::string_view kSourceTooLong = "statement text too long: {} bytes, at most {}";
constexpr std::string_view kUnterminatedString = "unterminated string literal";
constexpr std::string_view kUnexpectedCharacter = "unexpected character: '{}'";
constexpr std::string_view kUnexpectedInvisible = "unexpected character: {}";
constexpr std::string_view kInvalidFloat = "invalid float: {}";
constexpr std::string_view kOneWord = "one word";
constexpr std::string_view kShownCharacter = "'{}' ({})";

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_sign(char c) { return c == '-' || c == '+'; }

// Whether `c` goes on with a word: an ASCII letter or digit, "_", or any byte beyond ASCII.
bool continues_word(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether `rest` starts with a whole exponent: "e" or "E", an optional sign, and a digit.
bool starts_with_exponent(std::string_view rest) {
  if (rest.empty() || (rest[0] != 'e' && rest[0] != 'E')) return false;
  const std::size_t digit = rest.size() > 1 && is_sign(rest[1]) ? 2 : 1;
  return digit < rest.size() && is_ascii_digit(rest[digit]);
}

// Whether the point that `rest` follows, itself after digits, belongs to the number: an
// exponent follows it ("1.e5"), or an "e" and a sign with nothing of a word after them ("1.e",
// "1.e+"), or nothing the point may join to the digits as another form than a fraction does:
// a name or "*" after it (`1.x`, `1.eps`, `1.*`, read as a member), another point (`1..2`), or
// a character beyond ASCII.
bool point_ends_number(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] == 'e' || rest[0] == 'E') {
    const std::size_t after = rest.size() > 1 && is_sign(rest[1]) ? 2 : 1;
    return after >= rest.size() || is_ascii_digit(rest[after]) || !continues_word(rest[after]);
  }
  const char c = rest.front();
  return !(is_ascii_letter(c) || c == '_' || c == '*' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80);
}

}  // namespace

// Aligned to a cache line: the short forms call it once a component of every vector written as
// text, and how fast its loops run should not hang on where the code linked before it ends.
[[gnu::aligned(64)]] ScannedNumber scan_number(std::string_view text, bool negative) {
  const std::size_t n = text.size();
  auto digit_at = [&](std::size_t i) { return i < n && is_ascii_digit(text[i]); };
  ScannedNumber number;
  std::size_t i = 0;
  // Gathered on the way for the fast conversion.
  platform::text::DecimalDigits digits;
  const std::size_t whole_digits = digits.take_run(text, i);
  std::size_t fraction_digits = 0;
  bool bare_point = false;
  if (i < n && text[i] == '.') {
    if (digit_at(i + 1)) {
      ++i;
      fraction_digits = digits.take_run(text, i);
      number.is_float = true;
      // ".5": digits after the point only.
      bare_point = whole_digits == 0;
    } else if (whole_digits > 0 && point_ends_number(text.substr(i + 1))) {
      // "1.": digits before the point only.
      ++i;
      number.is_float = true;
      bare_point = true;
    }
  }
  if (whole_digits + fraction_digits == 0) return number;
  // After "1." an "e" is taken even without digits: point_ends_number found nothing of a word
  // after it, so "1.e" was meant as a number. Anywhere else it needs its digits ("12E").
  const bool exponent_follows =
      i < n && (text[i] == 'e' || text[i] == 'E') &&
      (starts_with_exponent(text.substr(i)) || (bare_point && fraction_digits == 0));
  platform::text::DecimalExponent exponent;
  if (exponent_follows) exponent = platform::text::take_exponent(text, i);
  number.is_float = number.is_float || exponent.present;
  if (bare_point) {
    // What follows starts with no digit, which the number would have taken.
    number.glued = name_length(text.substr(i));
    number.length = i + number.glued;
    number.value = std::unexpected(NumberFault::BarePoint);
    return number;
  }
  number.length = i;
  if (!number.is_float) {
    // More than kExactDecimalDigits digits are past every 64-bit integer.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (digits.significant > platform::text::kExactDecimalDigits || digits.mantissa > limit) {
      number.value = std::unexpected(NumberFault::OutOfRange);
    } else {
      number.value = negative ? static_cast<std::int64_t>(0 - digits.mantissa)
                              : static_cast<std::int64_t>(digits.mantissa);
    }
    return number;
  }
  std::optional<double> magnitude =
      platform::text::exact_decimal(digits, exponent.value - static_cast<long>(fraction_digits));
  if (!magnitude) {
    // Only long or far-off numbers come here, such as the 17 digits a float32 widened to a double
    // is written with. Their shape is read already, so from_chars, which rounds correctly, reads
    // the digits once more, and nothing else does. It declines out of the doubles' range, where
    // the full conversion gives an infinity past the largest, zero below the smallest.
    const std::string_view written = text.substr(0, i);
    double converted = 0;
    const auto [end, error] =
        std::from_chars(written.data(), written.data() + written.size(), converted);
    if (error == std::errc() && end == written.data() + written.size()) {
      magnitude = converted;
    } else if (const auto full = platform::text::parse_f64(written)) {
      magnitude = *full;
    }
  }
  if (!magnitude || !std::isfinite(*magnitude)) {
    number.value = std::unexpected(NumberFault::OutOfRange);
  } else {
    number.value = negative ? -*magnitude : *magnitude;
  }
  return number;
}

std::expected<NumberValue, NumberFault> read_number(std::string_view word) {
  const std::size_t sign = !word.empty() && is_sign(word.front()) ? 1 : 0;
  const ScannedNumber number = scan_number(word.substr(sign), sign == 1 && word.front() == '-');
  if (number.length == 0 || sign + number.length != word.size()) {
    return std::unexpected(NumberFault::NotANumber);
  }
  return number.value;
}

WordReading read_number_word(std::string_view word) {
  const std::size_t sign = !word.empty() && is_sign(word.front()) ? 1 : 0;
  const ScannedNumber number = scan_number(word.substr(sign), sign == 1 && word.front() == '-');
  const std::size_t end = sign + number.length;
  const bool bare_point = !number.value && number.value.error() == NumberFault::BarePoint;
  if (number.length == 0 || (end < word.size() && !bare_point)) return {};
  return {number.value, word.substr(0, end)};
}

namespace {

constexpr std::string_view kShownStart = "{}\u2026 ({} characters)";
constexpr std::string_view kQuotedExample = ", '{}',";
constexpr std::string_view kFloatExample = ", {}.0,";
constexpr std::string_view kFloatDescribed = ", with .0 after its digits,";
constexpr std::string_view kAdvice = " ({})";
constexpr std::string_view kAdviceSeparator = "; ";
constexpr std::string_view kShownDigit = "{} {} ({})";
constexpr std::string_view kWriteEither = "write {} for an integer, {} for a float";
constexpr std::string_view kTwoDigits = "{} and {}";

}  // namespace

std::string shown_number(std::string_view written) {
  if (written.size() <= kShownNumberLength) return std::string(written);
  std::size_t start = kShownNumberLength / 2;
  while (start > 0 && !platform::utf8::is_char_boundary(written, start)) --start;
  // Every text a number is read from is well-formed UTF-8, which char_count counts.
  return fmt::format(fmt::runtime(kShownStart), written.substr(0, start),
                     platform::utf8::char_count(written));
}

namespace {

// `written`, a number with a point that has a digit on one side only, as the language writes
// it: a 0 on the empty side of the point, and an "e" without digits left out ("1.e" -> "1.0").
std::string mend_bare_point(std::string_view written) {
  std::string fixed(written);
  const std::size_t point = fixed.find('.');
  const bool digit_before = point > 0 && is_ascii_digit(fixed[point - 1]);
  fixed.insert(digit_before ? point + 1 : point, 1, '0');
  if (is_sign(fixed.back())) fixed.pop_back();
  if (fixed.back() == 'e' || fixed.back() == 'E') fixed.pop_back();
  return fixed;
}

// What `mended`, a number as the language writes it, is as an integer: the integer it stands
// for, or a whole number past the 64-bit integers, whose range then says why none is written;
// neither for a fraction, which no integer writes.
struct AsInteger {
  std::optional<std::int64_t> value;
  bool past_range = false;
};
AsInteger as_integer(std::string_view mended) {
  const auto value = read_number(mended);
  if (!value) return {std::nullopt, value.error() == NumberFault::OutOfRange};
  const double x = std::get<double>(*value);
  if (std::trunc(x) != x) return {};
  // 2^63 itself is past the integers.
  if (std::fabs(x) >= 9223372036854775808.0) return {std::nullopt, true};
  return {static_cast<std::int64_t>(x)};
}

}  // namespace

std::string number_refusal(NumberFault fault, std::string_view written, NumberPlace place,
                           std::string_view word) {
  if (fault == NumberFault::NotANumber) return fmt::format(fmt::runtime(kInvalidFloat), written);
  if (word.empty()) word = written;
  const std::string shown = shown_number(written);
  const bool shown_whole = shown.size() == written.size();
  const bool labelled = place == NumberPlace::Statement;
  const bool takes_text = place == NumberPlace::Any || place == NumberPlace::Text || labelled;
  const bool takes_float = place == NumberPlace::Any || place == NumberPlace::Float ||
                           place == NumberPlace::Component || labelled;
  std::vector<std::string> advice;
  const auto add = [&](std::string_view label, std::string piece) {
    advice.push_back(labelled ? fmt::format(fmt::runtime(label), piece) : std::move(piece));
  };
  // Quoting keeps the whole word, what follows the number in it too (1.e5.com).
  const auto quote = [&] {
    add(kWhereText, fmt::format(fmt::runtime(kQuoteAdvice),
                                word.size() <= kShownNumberLength
                                    ? fmt::format(fmt::runtime(kQuotedExample), word)
                                    : ""));
  };
  std::string head;
  if (fault == NumberFault::OutOfRange) {
    const bool is_float = written.find_first_of(".eE") != std::string_view::npos;
    head = fmt::format(fmt::runtime(is_float ? kNumberOutOfRange : kIntegerOutOfRange), shown);
    // A float was meant as a number, but an integer past 64 bits may be an id.
    if (is_float ? place == NumberPlace::Text : takes_text) quote();
    if (place == NumberPlace::Integer) advice.emplace_back(kIntegerRange);
    if (!is_float && takes_float) {
      // The float form of an integer past 64 bits, where a float of the place holds it.
      const bool component = place == NumberPlace::Component;
      const auto value = platform::text::parse_f64(written);
      const double limit =
          component ? std::numeric_limits<float>::max() : std::numeric_limits<double>::max();
      if (value && std::fabs(*value) <= limit) {
        add(kWhereFloat, fmt::format(fmt::runtime(kFloatAdvice),
                                     shown_whole ? fmt::format(fmt::runtime(kFloatExample), written)
                                                 : std::string(kFloatDescribed),
                                     component ? 7 : 16));
      } else {
        add(kWhereFloat, fmt::format(fmt::runtime(kFloatRange), component ? 32 : 64,
                                     component ? "3.4e38" : "1.8e308"));
      }
    }
  } else {
    head = fmt::format(fmt::runtime(kBarePoint), shown);
    const std::size_t sign = is_sign(written.front()) ? 1 : 0;
    const std::size_t glued = scan_number(written.substr(sign)).glued;
    const std::string mended = mend_bare_point(written.substr(0, written.size() - glued));
    // A form of the number alone would drop the rest of the word, so none is advised then.
    const bool whole_word = glued == 0 && word.size() == written.size();
    const AsInteger integer =
        place == NumberPlace::Integer || labelled ? as_integer(mended) : AsInteger{};
    if (whole_word && place == NumberPlace::Integer) {
      // A fraction is no integer, in range or not, so none is advised.
      if (integer.value) {
        advice.push_back(fmt::format(fmt::runtime(kWriteAdvice), *integer.value));
      } else if (integer.past_range) {
        advice.emplace_back(kIntegerRange);
      }
    } else if (whole_word && labelled && integer.value) {
      // Where the place is not known, each form says where it is taken.
      advice.push_back(fmt::format(fmt::runtime(kWriteEither), *integer.value, mended));
    } else if (whole_word && takes_float) {
      add(kWhereFloat, fmt::format(fmt::runtime(kWriteAdvice), mended));
    }
    // Where the number was glued to a word, or the word goes on after it, the word may have
    // been meant as a text.
    if (place == NumberPlace::Text || (takes_text && !whole_word)) quote();
  }
  if (advice.empty()) return head;
  return head + fmt::format(fmt::runtime(kAdvice), fmt::join(advice, kAdviceSeparator));
}

std::size_t name_length(std::string_view text) {
  return platform::unicode::identifier_length(text, platform::unicode::IdentifierStart::Letter);
}

std::string script_list(const std::vector<std::string_view>& scripts) {
  std::string list;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    if (i > 0) list += i + 1 == scripts.size() ? " and " : ", ";
    list += scripts[i];
  }
  return list;
}

std::optional<std::string> quote_advice(std::string_view example, NumberPlace place) {
  if (place != NumberPlace::Any && place != NumberPlace::Text && place != NumberPlace::Statement) {
    return std::nullopt;
  }
  const std::string quote = fmt::format(
      fmt::runtime(kQuoteAdvice),
      example.empty() ? std::string() : fmt::format(fmt::runtime(kQuotedExample), example));
  return place == NumberPlace::Statement ? fmt::format(fmt::runtime(kWhereText), quote) : quote;
}

std::string mixed_scripts_refusal(std::string_view word, std::string_view run,
                                  const std::vector<std::string_view>& scripts, NumberPlace place) {
  std::string refusal = fmt::format(fmt::runtime(kMixedScripts), word, script_list(scripts),
                                    run == word ? std::string_view(kOneWord) : run);
  if (const auto advice = quote_advice(word, place)) {
    refusal += fmt::format(fmt::runtime(kAdvice), *advice);
  }
  return refusal;
}

std::string mixed_digit_systems(std::string_view word, const platform::unicode::DigitMix& mix) {
  const auto shown = [&](std::size_t at) {
    const auto decoded = platform::utf8::decode(word, at);
    const char32_t digit = decoded ? decoded->code_point : kReplacementCharacter;
    return fmt::format(fmt::runtime(kShownDigit),
                       platform::unicode::numbering_system_name(
                           platform::unicode::digit_zero(digit).value_or(digit)),
                       word.substr(at, decoded ? decoded->length : 1),
                       platform::unicode::code_point_and_name(digit));
  };
  return fmt::format(fmt::runtime(kTwoDigits), shown(mix.first), shown(mix.other));
}

std::string mixed_digits_refusal(std::string_view word, const platform::unicode::DigitMix& mix,
                                 NumberPlace place) {
  std::string refusal =
      fmt::format(fmt::runtime(kMixedDigits), word, mixed_digit_systems(word, mix));
  if (const auto advice = quote_advice(word, place)) {
    refusal += fmt::format(fmt::runtime(kAdvice), *advice);
  }
  return refusal;
}

std::string unexpected_character_refusal(char32_t c, NumberPlace place) {
  const bool word_like = platform::unicode::looks_like_word_character(c);
  // A character that shows nothing, or shows only on another, is named rather than shown, and
  // so is one a reader would take for a letter, which it may only look like.
  std::string message;
  if (platform::unicode::needs_debug_escape(c)) {
    message =
        fmt::format(fmt::runtime(kUnexpectedInvisible), platform::unicode::code_point_and_name(c));
  } else {
    std::string character;
    platform::utf8::append(character, c);
    message = word_like ? fmt::format(fmt::runtime(kUnexpectedInvisible),
                                      fmt::format(fmt::runtime(kShownCharacter), character,
                                                  platform::unicode::code_point_and_name(c)))
                        : fmt::format(fmt::runtime(kUnexpectedCharacter), character);
  }
  if (!word_like) return message;
  const auto advice = quote_advice({}, place);
  return fmt::format(fmt::runtime(kNotInWord), message,
                     advice ? std::string(kAdviceSeparator) + *advice : std::string());
}

std::optional<std::string> word_refusal(std::string_view source, Span span, NumberPlace place) {
  const std::string_view text = source.substr(span.start.offset, span.length());
  // A quoted text or a comment left open runs from its opening mark, which starts no word, to
  // the end of the text: it is refused as unterminated, whatever it holds.
  if (text.empty() || text.front() == '\'' || text.front() == '"' || text.starts_with("/*")) {
    return std::nullopt;
  }
  if (const auto mix = platform::unicode::mixed_digits(text)) {
    return mixed_digits_refusal(text, *mix, place);
  }
  if (name_length(text) == text.size()) {
    const std::vector<std::string_view> scripts = platform::unicode::mixed_scripts(text);
    if (scripts.empty()) return std::nullopt;
    return mixed_scripts_refusal(text, text, scripts, place);
  }
  const auto decoded = platform::utf8::decode(text, 0);
  if (!decoded || decoded->length != text.size() ||
      !platform::unicode::looks_like_word_character(decoded->code_point)) {
    return std::nullopt;
  }
  return unexpected_character_refusal(decoded->code_point, place);
}

std::string_view number_word(std::string_view text, std::size_t length) {
  std::size_t end = length;
  while (end < text.size() &&
         (continues_word(text[end]) ||
          (text[end] == '.' && end + 1 < text.size() && continues_word(text[end + 1])))) {
    ++end;
  }
  return text.substr(0, end);
}

std::expected<void, ParseError> check_source_length(std::size_t byte_length) {
  if (byte_length <= kMaxSourceBytes) return {};
  return std::unexpected(ParseError::custom(
      fmt::format(fmt::runtime(kSourceTooLong), byte_length, kMaxSourceBytes), Span::of(0, 0)));
}

std::expected<Lexer, ParseError> Lexer::create(std::string_view source) {
  QUORVEL_RETURN_IF_ERROR(check_source_length(source.size()));
  return Lexer(source);
}

Lexer::Char Lexer::peek() const {
  auto byte = static_cast<unsigned char>(source_[pos_]);
  if (byte < 0x80) return {byte, 1};
  if (auto decoded = platform::utf8::decode(source_, pos_)) {
    return {decoded->code_point, static_cast<std::uint32_t>(decoded->length)};
  }
  return {kReplacementCharacter, 1};
}

char Lexer::byte_at(std::size_t ahead) const {
  std::size_t index = pos_ + ahead;
  return index < source_.size() ? source_[index] : '\0';
}

bool Lexer::eat(char c) {
  if (at_end() || source_[pos_] != c) return false;
  ++pos_;
  return true;
}

std::optional<Token> Lexer::skip_trivia() {
  while (!at_end()) {
    const char byte = source_[pos_];
    if (byte == '-' && byte_at(1) == '-') {
      // The line feed itself is skipped as white space on the next round.
      pos_ += 2;
      while (!at_end() && source_[pos_] != '\n') ++pos_;
      continue;
    }
    if (byte == '/' && byte_at(1) == '*') {
      const std::uint32_t start = pos_;
      pos_ += 2;
      std::size_t depth = 1;
      while (depth > 0) {
        // A comment left open would hide the rest of the statement ("DELETE FROM t /* WHERE
        // ..." deleting every row), so it is an error, never a silent end.
        if (at_end()) return Token::error(std::string(kUnterminatedBlockComment), span_from(start));
        if (source_[pos_] == '/' && byte_at(1) == '*') {
          ++depth;
          pos_ += 2;
        } else if (source_[pos_] == '*' && byte_at(1) == '/') {
          --depth;
          pos_ += 2;
        } else {
          ++pos_;
        }
      }
      continue;
    }
    const Char c = peek();
    if (!platform::unicode::is_white_space(c.code_point)) break;
    pos_ += c.length;
  }
  return std::nullopt;
}

Token Lexer::next_token() {
  if (auto error = skip_trivia()) return std::move(*error);
  const std::uint32_t start = pos_;
  if (at_end()) return Token(TokenKind::Eof, span_from(start));

  const Char c = peek();
  pos_ += c.length;
  if (c.code_point < 0x80) {
    const char first = static_cast<char>(c.code_point);
    if (is_ascii_letter(first) || first == '_') return scan_word(start);
    if (first == '\'' || first == '"') return scan_string(start, first);
    if (is_ascii_digit(first) || (first == '.' && opens_bare_point(start))) {
      return scan_number(start);
    }
    if (auto op = scan_operator(start, first)) return std::move(*op);
  } else if (platform::unicode::is_identifier_start(c.code_point)) {
    return scan_word(start);
  } else if (platform::unicode::digit_zero(c.code_point)) {
    // A digit beyond ASCII starts no token, but one among digits of another system is named
    // with them.
    if (auto mixed = scan_mixed_digits(start, start)) return std::move(*mixed);
  }
  return Token::error(unexpected_character(c.code_point), span_from(start));
}

std::string Lexer::unexpected_character(char32_t c) {
  return unexpected_character_refusal(c, NumberPlace::Statement);
}

Token Lexer::scan_word(std::uint32_t start) {
  platform::unicode::DigitSystems digits;
  const platform::unicode::IdentifierRun run = platform::unicode::read_identifier(
      source_.substr(start), platform::unicode::IdentifierStart::Letter, digits);
  pos_ = start + static_cast<std::uint32_t>(run.length);
  const std::string_view word = source_.substr(start, pos_ - start);
  if (auto keyword = keyword_from_str(word)) return Token(*keyword, span_from(start));
  // Digits of two systems are named as such, before the scripts they belong to.
  if (const auto mix = digits.mix()) {
    return Token::error(mixed_digits_refusal(word, *mix, NumberPlace::Statement), span_from(start));
  }
  if (const auto scripts = platform::unicode::mixed_scripts(word, run); !scripts.empty()) {
    return Token::error(mixed_scripts_refusal(word, word, scripts, NumberPlace::Statement),
                        span_from(start));
  }
  return Token::ident(std::string(word), span_from(start));
}

Token Lexer::scan_string(std::uint32_t start, char quote) {
  std::string text;
  auto unterminated = [&] {
    return Token::error(std::string(kUnterminatedString), span_from(start));
  };
  auto take_char = [&] {
    const Char c = peek();
    platform::utf8::append(text, c.code_point);
    pos_ += c.length;
  };
  while (true) {
    if (at_end()) return unterminated();
    const char byte = source_[pos_];
    if (byte == quote) {
      ++pos_;
      if (eat(quote)) {
        text += quote;
        continue;
      }
      return Token::string_literal(std::move(text), span_from(start));
    }
    // The line feed is left for the white-space skipper, so the next line lexes normally.
    if (byte == '\n') return unterminated();
    if (byte != '\\') {
      take_char();
      continue;
    }
    ++pos_;
    if (at_end()) return unterminated();
    switch (source_[pos_]) {
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case '\\':
        text += '\\';
        break;
      case '\'':
        text += '\'';
        break;
      case '"':
        text += '"';
        break;
      case '0':
        text += '\0';
        break;
      default:
        // Not an escape: both characters stay, even a line feed.
        text += '\\';
        take_char();
        continue;
    }
    ++pos_;
  }
}

Token Lexer::scan_number(std::uint32_t start) {
  const ScannedNumber number = quorvel_parser::scan_number(source_.substr(start));
  pos_ = start + static_cast<std::uint32_t>(number.length);
  if (!number.value) {
    const std::string_view text = source_.substr(start);
    return Token::error(number_refusal(number.value.error(), text.substr(0, number.length),
                                       NumberPlace::Statement, number_word(text, number.length)),
                        span_from(start));
  }
  if (pos_ < source_.size() && continues_word(source_[pos_])) {
    if (auto mixed = scan_mixed_digits(start, pos_)) return std::move(*mixed);
  }
  // An "e" that no exponent's digits follow is taken with its sign into a refused number, so
  // that a statement never reads 3e as 3 and a name: only the short forms keep such a word.
  const std::string_view written = source_.substr(start, number.length);
  if (pos_ < source_.size() && (source_[pos_] == 'e' || source_[pos_] == 'E') &&
      written.find_first_of("eE") == std::string_view::npos) {
    ++pos_;
    if (pos_ < source_.size() && is_sign(source_[pos_])) ++pos_;
    return Token::error(
        number_refusal(NumberFault::NotANumber, source_.substr(start, pos_ - start)),
        span_from(start));
  }
  if (const auto* integer = std::get_if<std::int64_t>(&*number.value)) {
    return Token::integer(*integer, span_from(start));
  }
  return Token::float_literal(std::get<double>(*number.value), span_from(start));
}

std::optional<Token> Lexer::scan_mixed_digits(std::uint32_t start, std::uint32_t from) {
  platform::unicode::DigitSystems digits;
  digits.read(source_.substr(start, from - start), 0);
  const std::size_t run =
      platform::unicode::read_identifier(source_.substr(from),
                                         platform::unicode::IdentifierStart::LetterOrDigit, digits,
                                         from - start)
          .length;
  const std::string_view word = source_.substr(start, from - start + run);
  const std::optional<platform::unicode::DigitMix> mix = digits.mix();
  if (!mix) return std::nullopt;
  pos_ = start + static_cast<std::uint32_t>(word.size());
  return Token::error(mixed_digits_refusal(word, *mix, NumberPlace::Statement), span_from(start));
}

bool Lexer::opens_bare_point(std::uint32_t start) const {
  if (start + 1 >= source_.size() || !is_ascii_digit(source_[start + 1])) return false;
  if (start == 0) return true;
  const auto before = static_cast<unsigned char>(source_[start - 1]);
  // Any byte of a character beyond ASCII may end a word.
  if (before >= 0x80) return false;
  switch (before) {
    case '.':
    case '_':
    case ')':
    case ']':
    case '}':
    case '\'':
    case '"':
      return false;
    default:
      return !is_ascii_letter(static_cast<char>(before)) &&
             !is_ascii_digit(static_cast<char>(before));
  }
}

std::optional<Token> Lexer::scan_operator(std::uint32_t start, char first) {
  TokenKind kind;
  switch (first) {
    case '!':
      kind = eat('=') ? TokenKind::Ne : TokenKind::Bang;
      break;
    case '&':
      kind = eat('&') ? TokenKind::AndAnd : TokenKind::Amp;
      break;
    case '-':
      kind = eat('>') ? TokenKind::Arrow : TokenKind::Minus;
      break;
    case ':':
      kind = eat(':') ? TokenKind::ColonColon : TokenKind::Colon;
      break;
    case '<':
      kind = eat('=')   ? TokenKind::Le
             : eat('>') ? TokenKind::Ne
             : eat('<') ? TokenKind::Shl
                        : TokenKind::Lt;
      break;
    case '=':
      kind = eat('>') ? TokenKind::FatArrow : TokenKind::Eq;
      break;
    case '>':
      kind = eat('=') ? TokenKind::Ge : eat('>') ? TokenKind::Shr : TokenKind::Gt;
      break;
    case '|':
      kind = eat('|') ? TokenKind::Concat : TokenKind::Pipe;
      break;
    case '#':
      kind = TokenKind::Hash;
      break;
    case '$':
      kind = TokenKind::Dollar;
      break;
    case '%':
      kind = TokenKind::Percent;
      break;
    case '(':
      kind = TokenKind::LParen;
      break;
    case ')':
      kind = TokenKind::RParen;
      break;
    case '*':
      kind = TokenKind::Star;
      break;
    case '+':
      kind = TokenKind::Plus;
      break;
    case ',':
      kind = TokenKind::Comma;
      break;
    case '.':
      kind = TokenKind::Dot;
      break;
    case '/':
      kind = TokenKind::Slash;
      break;
    case ';':
      kind = TokenKind::Semicolon;
      break;
    case '?':
      kind = TokenKind::Question;
      break;
    case '@':
      kind = TokenKind::At;
      break;
    case '[':
      kind = TokenKind::LBracket;
      break;
    case ']':
      kind = TokenKind::RBracket;
      break;
    case '^':
      kind = TokenKind::Caret;
      break;
    case '{':
      kind = TokenKind::LBrace;
      break;
    case '}':
      kind = TokenKind::RBrace;
      break;
    case '~':
      kind = TokenKind::Tilde;
      break;
    default:
      return std::nullopt;
  }
  return Token(kind, span_from(start));
}

}  // namespace quorvel::quorvel_parser

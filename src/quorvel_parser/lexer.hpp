#pragma once

// Turns one statement text into tokens, one per call, never reading ahead of its caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel_parser/error.hpp"
#include "quorvel_parser/span.hpp"
#include "quorvel_parser/token.hpp"

namespace quorvel::quorvel_parser {

// The longest statement text whose byte offsets fit a span.
inline constexpr std::size_t kMaxSourceBytes = UINT32_MAX;

// The message of the error token for a block comment that never closes.
inline constexpr std::string_view kUnterminatedBlockComment = "unterminated block comment";

// The refusals of a number the language cannot read as written, each naming it as written,
// its sign included: the lexer's error tokens carry them, and the text commands refuse with the
// same words (number_refusal).
// A float past the largest finite double.
inline constexpr std::string_view kNumberOutOfRange = "{} is out of range";
// An integer past 64 bits, and the two ways to write it: quoted, a text that keeps every digit;
// as a float (with a point or an exponent), a number rounded to a double's 15 to 17 digits.
inline constexpr std::string_view kIntegerOutOfRange =
    "{0} is out of range for a 64-bit integer (quote it, '{0}', to keep it as written; as a "
    "float, {0}.0, it keeps about 16 digits)";
// A point with digits on one side only (".5", "1.", "1.e5"), and the number written as the
// language reads it.
inline constexpr std::string_view kBarePoint =
    "{} is not a number as the statements write one: a point needs a digit on each side "
    "(write {})";

// How the language writes a number: ASCII digits, then optionally "." and at least one digit,
// then optionally "e" or "E", a sign and digits. It is a float when it has a point or an
// exponent, else an integer. A sign before it is an operator of the statement, not part of it,
// except where a reader takes a sign with the number (read_number, and the parser where a sign
// stands right before one).
using NumberValue = std::variant<std::int64_t, double>;
enum class NumberFault {
  NotANumber,  // not written as the language writes numbers (an exponent without digits too)
  OutOfRange,  // an integer past 64 bits, or a float past the largest finite double
  BarePoint,   // a point with digits on one side only: ".5", "1.", "-.5e3", "1.e5"
};

// The number at the start of `text`, read in one pass: its extent, whether it is a float, and
// its value. `negative` says that a "-" stood before it, which the value takes (so that
// -9223372036854775808 is an integer). An integer is a 64-bit integer and a float a finite
// double; neither is ever cut, wrapped or made infinite, and a float too small for a double
// reads as zero, as rounding to the nearest double has it.
//
// The extent covers what a reader refuses whole: an exponent without digits ("1e", "1e+"), and
// a point with digits on one side only: ".5" (when `text` starts with the point, with any
// exponent after it) or "1." (a point after digits that nothing follows but a whole exponent,
// "1.e5", or what ends a number: white space, an operator, "," or a closing bracket; `1..2`,
// `1.x`, `1.*` and `1.e` are the number 1 and a point).
struct ScannedNumber {
  std::size_t length = 0;  // 0 when `text` starts with no number
  bool is_float = false;
  std::expected<NumberValue, NumberFault> value = std::unexpected(NumberFault::NotANumber);
};
ScannedNumber scan_number(std::string_view text, bool negative = false);

// The number that the whole of `word` writes: an optional "-" or "+", then one number as the
// lexer reads it, and nothing else. NotANumber for any other word ("nan", "inf", "0x10",
// "1_000", "2024-01-05"), BarePoint for ".5", "1.", "1.e5" and their signed forms.
std::expected<NumberValue, NumberFault> read_number(std::string_view word);

// The refusal of `written`, a number as written with its sign, that `fault` keeps from being
// read: kNumberOutOfRange or kIntegerOutOfRange, kBarePoint with the number as the language
// writes it (".5" -> "0.5", "-1." -> "-1.0", "1.e5" -> "1.0e5"), and for NotANumber the lexer's
// "invalid float: {}" of an exponent without digits.
std::string number_refusal(NumberFault fault, std::string_view written);

// How long the name (an identifier or a keyword) that starts `text` is, as the lexer reads
// one: a letter or "_", then letters, marks, digits or "_", those Unicode's identifier rules
// take and recommend (platform::unicode::identifier_length), so that no invisible character,
// no look-alike of a letter and no joiner outside the places some scripts need one joins a
// name. 0 when `text` starts with no name.
std::size_t name_length(std::string_view text);

// The refusal of a character that a reader could take for part of a word
// (platform::unicode::looks_like_word_character) but that no word outside quotes holds, around
// the lexer's "unexpected character: ..." naming it by code point.
inline constexpr std::string_view kNotInWord =
    "{} (a word outside quotes holds only the letters and digits of Unicode identifiers, UTS "
    "#39; quote it to keep it as written)";
// The refusal of a word written outside quotes whose run of letters `run` (all of `word`, or a
// part of it between marks such as "@" or "/") mixes the letters of `scripts`
// (platform::unicode::mixed_scripts): "Оslo mixes Cyrillic and Latin letters in one word, ...
// (quote it, 'Оslo', to keep it as written)", or "... letters in Оslo, ..." for a part.
inline constexpr std::string_view kMixedScripts =
    "{0} mixes {1} letters in {2}, which UTS #39 refuses as look-alikes (quote it, '{0}', to "
    "keep it as written)";
std::string mixed_scripts_refusal(std::string_view word, std::string_view run,
                                  const std::vector<std::string_view>& scripts);

// The script names of platform::unicode::mixed_scripts as a sentence names them: "Cyrillic
// and Latin", "Han, Hiragana and Hangul".
std::string script_list(const std::vector<std::string_view>& scripts);

// Refuses a text of `byte_length` bytes when its offsets would not fit a span, with a
// Custom error at the start of the text ("statement text too long: ..."). Every way into
// the lexer goes through this check.
std::expected<void, ParseError> check_source_length(std::size_t byte_length);

// A lexer borrows its text for its lifetime and holds nothing but its position: the text is
// scanned once, front to back, with one character of look-ahead.
//
// Lexing never fails. A problem in the text becomes a token of kind Error carrying a message
// ("unterminated string literal", "unterminated block comment", "unexpected character: 'c'",
// or "unexpected character: U+200B ZERO WIDTH SPACE" for one that shows nothing of itself,
// either followed by kNotInWord for one a reader could take for part of a word, kMixedScripts,
// and number_refusal's texts: "invalid float: 1e", "1e400 is out of range", ".5 is not a
// number ...") and scanning goes on after it; the parser
// decides whether that token is acceptable. A byte that starts no well-formed UTF-8
// character is read as one character U+FFFD, so spans stay within the text and on character
// boundaries of well-formed text.
class Lexer {
 public:
  // A lexer at the start of `source`, or the length error of `check_source_length`.
  static std::expected<Lexer, ParseError> create(std::string_view source);

  // The next token. At the end of the text, and on every call after it, an Eof token with
  // the empty span at the text's end (after trailing white space and comments).
  Token next_token();

 private:
  explicit Lexer(std::string_view source) : source_(source) {}

  struct Char {
    char32_t code_point;
    std::uint32_t length;
  };

  bool at_end() const { return pos_ >= source_.size(); }
  // The character at `pos_`, without consuming it.
  Char peek() const;
  // The byte at `pos_ + ahead`, or 0 past the end.
  char byte_at(std::size_t ahead) const;
  // Consumes the next character when it is `c`.
  bool eat(char c);

  // Skips white space and comments; an error token when a block comment never closes.
  std::optional<Token> skip_trivia();
  Token scan_word(std::uint32_t start);
  // The message of the error token for `c`, which starts no token.
  static std::string unexpected_character(char32_t c);
  Token scan_string(std::uint32_t start, char quote);
  // The number that starts at `start` (its first character already consumed).
  Token scan_number(std::uint32_t start);
  // Whether the "." at `start` opens a number written without a digit before its point
  // (".5"): a digit follows it, and it does not continue an operand or a word (`t.5`,
  // `1.5.2`, `1..2`).
  bool opens_bare_point(std::uint32_t start) const;
  std::optional<Token> scan_operator(std::uint32_t start, char first);

  Span span_from(std::uint32_t start) const { return Span::of(start, pos_); }

  std::string_view source_;
  std::uint32_t pos_ = 0;
};

}  // namespace quorvel::quorvel_parser

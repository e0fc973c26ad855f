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

#include "platform/text/unicode.hpp"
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
// same words (number_refusal). A number of more than kShownNumberLength characters is shown by
// its start and its length ("1111111111111111111111… (331 characters)"), so that the advice
// after it is never cut from the message.
inline constexpr std::size_t kShownNumberLength = 40;
// `written`, a number, as a refusal shows it: whole up to kShownNumberLength bytes, else its
// start and how many characters it holds.
std::string shown_number(std::string_view written);
// A float past the largest finite double.
inline constexpr std::string_view kNumberOutOfRange = "{} is out of range";
// An integer past 64 bits.
inline constexpr std::string_view kIntegerOutOfRange = "{} is out of range for a 64-bit integer";
// A point with digits on one side only (".5", "1.", "1.e5", "1.e").
inline constexpr std::string_view kBarePoint =
    "{} is not a number as the statements write one: a point needs a digit on each side";
// The advice after a refusal, in parentheses, each piece only where it works: where a text is
// taken, quoting; where a float is taken, the float form when one holds the number; where an
// integer is taken, the integer the number writes, or the integers' range.
inline constexpr std::string_view kQuoteAdvice = "quote it{} to keep it as written";
inline constexpr std::string_view kFloatAdvice =
    "write it as a float{} which keeps about {} digits";
inline constexpr std::string_view kFloatRange =
    "as a float it is out of range too: a {}-bit float holds at most about {}";
inline constexpr std::string_view kWriteAdvice = "write {}";
inline constexpr std::string_view kIntegerRange =
    "an integer column takes -9223372036854775808 to 9223372036854775807";
// Where the place of a number is not known when it is read, each piece says where it works.
inline constexpr std::string_view kWhereText = "where a text is taken, {}";
inline constexpr std::string_view kWhereFloat = "where a float is taken, {}";

// What the place a number is written in takes, which decides the advice of its refusal.
enum class NumberPlace {
  Any,        // texts, integers and floats alike: a node's or an edge's property
  Text,       // a text column
  Integer,    // an integer column or the row id
  Float,      // a float column
  Component,  // a vector's component, a 32-bit float
  Other,      // a place that takes no number (a bool column): no advice
  Statement,  // a value of a parsed statement, read before its place is known
};

// How the language writes a number: ASCII digits, then optionally "." and at least one digit,
// then optionally an exponent: "e" or "E", an optional sign and at least one digit. It is a
// float when it has a point or an exponent, else an integer. A sign before it is an operator
// of the statement, not part of it, except where a reader takes a sign with the number
// (read_number, and the parser where a sign stands right before one).
using NumberValue = std::variant<std::int64_t, double>;
enum class NumberFault {
  NotANumber,  // not written as the language writes numbers
  OutOfRange,  // an integer past 64 bits, or a float past the largest finite double
  BarePoint,   // a point with digits on one side only: ".5", "1.", "-.5e3", "1.e5", "1.e"
};

// The number at the start of `text`, read in one pass: its extent, whether it is a float, and
// its value. `negative` says that a "-" stood before it, which the value takes (so that
// -9223372036854775808 is an integer). An integer is a 64-bit integer and a float a finite
// double; neither is ever cut, wrapped or made infinite, and a float too small for a double
// reads as zero, as rounding to the nearest double has it.
//
// An "e" after the digits starts an exponent only when digits, or a sign and digits, follow
// it: "12E", "3e" and "2em" are the number and a word, as seats, flats and sizes are written
// (which the short forms keep as texts; a statement's lexer refuses the number with its "e").
// A point after digits belongs to the number when an exponent follows it ("1.e5"), an "e"
// that nothing of a word follows ("1.e", "1.e+"), or nothing of a word at all ("1.", "1.)");
// `1..2`, `1.x`, `1.eps` and `1.*` are the number 1 and a point.
//
// A number written with a point that has a digit on one side only (".5", "1.", "1.e5") was
// meant as a number, and is refused (BarePoint) together with the name glued to it ("1.E5x",
// ".5mm"; name_length), which no reader could tell from a text or a number.
struct ScannedNumber {
  std::size_t length = 0;  // 0 when `text` starts with no number; glued characters included
  std::size_t glued = 0;   // the characters glued to a refused number, within `length`
  bool is_float = false;
  std::expected<NumberValue, NumberFault> value = std::unexpected(NumberFault::NotANumber);
};
ScannedNumber scan_number(std::string_view text, bool negative = false);

// The number that the whole of `word` writes: an optional "-" or "+", then one number as the
// lexer reads it, and nothing else. NotANumber for any other word ("nan", "inf", "0x10",
// "1_000", "2024-01-05", "3e"), BarePoint for ".5", "1.", "1.e5", "1.e" and their signed
// forms.
std::expected<NumberValue, NumberFault> read_number(std::string_view word);

// How a word written without quotes reads where a value is taken, on both roads. A word that
// begins like a number (a digit, or a sign or a point right before one) is:
// - the number it writes, when the whole word is one (007, -1, 1.5e3), or refused when that
//   number is past its kind's range;
// - refused, when it begins with a number written with a bare point, whatever follows it
//   (1.e5, 1.e, 1.E5x, .5mm): it was meant as that number;
// - otherwise a text, which the short forms keep as written (1.2.3, 10:30, 2024-01-05, 12E,
//   5€, 50%, 0x10) and the parsed statements take only quoted.
// Any other word is a text. `reading` is empty for a text; `written` is the part of the word a
// refusal names (the number with its sign and what is glued to it).
struct WordReading {
  std::optional<std::expected<NumberValue, NumberFault>> reading;
  std::string_view written;
};
WordReading read_number_word(std::string_view word);

// The refusal of `written`, a number as written with its sign, that `fault` keeps from being
// read, with the advice that works in `place`: kNumberOutOfRange or kIntegerOutOfRange,
// kBarePoint, each followed by the pieces of advice in parentheses ("1.e5 is not a number as the
// statements write one: a point needs a digit on each side (write 1.0e5)"; ".5" -> "0.5",
// "-1." -> "-1.0", "1.e" -> "1.0"); and for NotANumber "invalid float: {}". Range advice is
// given only for a number past the range; in a statement, whose place is not known, a number
// that is whole is advised in both forms ("write 100000 for an integer, 1.0e5 for a float").
// `word`, when given, is the whole word the number begins (1.e5.com), which quoting keeps; a
// number that is not the whole of its word (1.e5.com, 1.E5x, .5mm) is advised no other form,
// which would drop the rest of the word, only the quoting where a text is taken.
std::string number_refusal(NumberFault fault, std::string_view written,
                           NumberPlace place = NumberPlace::Any, std::string_view word = {});
// The word a number that starts `text` and is `length` bytes long begins in a statement: the
// number, and what goes on with it without a blank, letters, digits and points (1.e5.com).
std::string_view number_word(std::string_view text, std::size_t length);

// How long the name (an identifier or a keyword) that starts `text` is, as the lexer reads
// one: a letter or "_", then letters, marks, digits or "_", those Unicode's identifier rules
// take and recommend (platform::unicode::identifier_length), so that no invisible character,
// no look-alike of a letter and no joiner outside the places some scripts need one joins a
// name. 0 when `text` starts with no name.
std::size_t name_length(std::string_view text);

// The quoting advice of a refused word, given only where `place` takes a text: "quote it,
// '{example}', to keep it as written" (without the example when it is empty) where a text is
// taken, "where a text is taken, quote it, ..." in a statement, whose lexer does not know the
// place; nothing where a number or no text is taken, where a quoted word would be refused too.
std::optional<std::string> quote_advice(std::string_view example, NumberPlace place);

// The refusal of a character that a reader could take for part of a word
// (platform::unicode::looks_like_word_character) but that no word outside quotes holds, around
// the lexer's "unexpected character: ..." naming it by code point, with quote_advice for
// `place` after the rule: "(a word outside quotes holds only ...; where a text is taken, quote
// it to keep it as written)".
inline constexpr std::string_view kNotInWord =
    "{} (a word outside quotes holds only the letters and digits of Unicode identifiers, UTS "
    "#39{})";
// The lexer's refusal of `c`, which starts no token ("unexpected character: '‘'"), with
// kNotInWord advised for `place` when a reader could take it for part of a word.
std::string unexpected_character_refusal(char32_t c, NumberPlace place);
// The refusal of a word written outside quotes whose run of letters `run` (all of `word`, or a
// part of it between marks such as "@" or "/") mixes the letters of `scripts`
// (platform::unicode::mixed_scripts): "Оslo mixes Cyrillic and Latin letters in one word, which
// UTS #39 refuses as look-alikes", or "... letters in Оslo, ..." for a part, then quote_advice
// for `place` in parentheses.
inline constexpr std::string_view kMixedScripts =
    "{0} mixes {1} letters in {2}, which UTS #39 refuses as look-alikes";
std::string mixed_scripts_refusal(std::string_view word, std::string_view run,
                                  const std::vector<std::string_view>& scripts, NumberPlace place);

// The refusal of a word written outside quotes whose digits are of two numbering systems
// (platform::unicode::mixed_digits, `mix`), naming the first digit of each and its system, then
// quote_advice for `place`: "1৪ mixes digits of two numbering systems in one word, ASCII 1
// (U+0031 DIGIT ONE) and Bengali ৪ (U+09EA BENGALI DIGIT FOUR), which UTS #39 refuses as
// look-alikes (quote it, '1৪', to keep it as written)".
inline constexpr std::string_view kMixedDigits =
    "{} mixes digits of two numbering systems in one word, {}, which UTS #39 refuses as "
    "look-alikes";
std::string mixed_digits_refusal(std::string_view word, const platform::unicode::DigitMix& mix,
                                 NumberPlace place);
// The two digits that `mix` finds in `word`, each after its system's name and before its code
// point and name: "ASCII 1 (U+0031 DIGIT ONE) and Bengali ৪ (U+09EA BENGALI DIGIT FOUR)".
std::string mixed_digit_systems(std::string_view word, const platform::unicode::DigitMix& mix);

// The script names of platform::unicode::mixed_scripts as a sentence names them: "Cyrillic
// and Latin", "Han, Hiragana and Hangul".
std::string script_list(const std::vector<std::string_view>& scripts);

// The lexer's refusal of the word or the character at `span` of `source`, an error token it made
// (kMixedScripts, kMixedDigits, kNotInWord), as advised for `place`: the parser words it again
// where it knows the place takes no text, a vector's component. Nothing for any other token.
std::optional<std::string> word_refusal(std::string_view source, Span span, NumberPlace place);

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
  // The refusal of the word from `start` to the end of the run of letters and digits at `from`
  // (what was read of it, then the rest) when its digits are of two numbering systems, as in
  // 1৪ or १2 (kMixedDigits); nothing, the position unmoved, when they are not.
  std::optional<Token> scan_mixed_digits(std::uint32_t start, std::uint32_t from);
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

#include "quorvel_parser/lexer.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace quorvel::quorvel_parser {
namespace {

// A token as the tables below write it: kind, payload and span.
struct Tok {
  TokenKind kind;
  std::string text;  // identifier, string or error message
  std::int64_t integer = 0;
  double number = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const Tok&, const Tok&) = default;
  friend void PrintTo(const Tok& t, std::ostream* os) {
    *os << as_str(t.kind) << "(" << platform::text::debug_quote(t.text) << ", " << t.integer << ", "
        << platform::text::float_plain(t.number) << ") " << t.start << ".." << t.end;
  }
};

Tok op(TokenKind kind, std::uint32_t start, std::uint32_t end) {
  return {kind, "", 0, 0, start, end};
}
Tok id(std::string name, std::uint32_t start, std::uint32_t end) {
  return {TokenKind::Ident, std::move(name), 0, 0, start, end};
}
Tok str(std::string text, std::uint32_t start, std::uint32_t end) {
  return {TokenKind::StringLiteral, std::move(text), 0, 0, start, end};
}
Tok num(std::int64_t value, std::uint32_t start, std::uint32_t end) {
  return {TokenKind::IntegerLiteral, "", value, 0, start, end};
}
Tok flt(double value, std::uint32_t start, std::uint32_t end) {
  return {TokenKind::FloatLiteral, "", 0, value, start, end};
}
Tok err(std::string message, std::uint32_t start, std::uint32_t end) {
  return {TokenKind::Error, std::move(message), 0, 0, start, end};
}
Tok eof(std::uint32_t at) { return {TokenKind::Eof, "", 0, 0, at, at}; }
// The error token of a character a reader could take for part of a word, shown as `shown`.
Tok not_in_word(std::string_view shown, std::uint32_t start, std::uint32_t end) {
  return err(fmt::format(fmt::runtime(kNotInWord), "unexpected character: " + std::string(shown),
                         "; where a text is taken, quote it to keep it as written"),
             start, end);
}

Tok summary(const Token& t) {
  return {t.kind(),           t.text(), t.int_value(), t.float_value(), t.span().start.offset,
          t.span().end.offset};
}

// Every token up to and including the first Eof.
std::vector<Tok> lex(std::string_view text) {
  auto lexer = Lexer::create(text);
  EXPECT_TRUE(lexer.has_value());
  std::vector<Tok> tokens;
  while (lexer && tokens.size() <= text.size() + 1) {
    tokens.push_back(summary(lexer->next_token()));
    if (tokens.back().kind == TokenKind::Eof) break;
  }
  return tokens;
}

struct Case {
  std::string text;
  std::vector<Tok> tokens;
};

void expect_tokens(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(lex(c.text), c.tokens) << platform::text::debug_quote(c.text);
}

TEST(Lexer, StatementWithSpans) {
  using K = TokenKind;
  expect_tokens({
      {"SELECT a, b FROM t WHERE x >= 10;",
       {op(K::Select, 0, 6), id("a", 7, 8), op(K::Comma, 8, 9), id("b", 10, 11),
        op(K::From, 12, 16), id("t", 17, 18), op(K::Where, 19, 24), id("x", 25, 26),
        op(K::Ge, 27, 29), num(10, 30, 32), op(K::Semicolon, 32, 33), eof(33)}},
      {"select SeLeCt Users  ",
       {op(K::Select, 0, 6), op(K::Select, 7, 13), id("Users", 14, 19), eof(21)}},
      {"", {eof(0)}},
  });
}

TEST(Lexer, Words) {
  using K = TokenKind;
  expect_tokens({
      {"_ _a1 DOT_PRODUCT dotproduct",
       {id("_", 0, 1), id("_a1", 2, 5), op(K::DotProduct, 6, 17), op(K::DotProduct, 18, 28),
        eof(28)}},
      // The letters, marks and digits Unicode recommends for identifiers continue a word; a
      // superscript is none of them.
      {"a\u00e91\u00b2 x",
       {id("a\u00e91", 0, 4), not_in_word("'\u00b2' (U+00B2 SUPERSCRIPT TWO)", 4, 6), id("x", 7, 8),
        eof(8)}},
      {"e\u0301", {id("e\u0301", 0, 3), eof(3)}},
      // Such a letter starts one: the okina is a letter, though it looks like a mark; a mark or a
      // digit does not.
      {"\u00dcBER \u00e9a \u02bbOkina",
       {id("\u00dcBER", 0, 5), id("\u00e9a", 6, 9), id("\u02bbOkina", 10, 17), eof(17)}},
      {"\u0915\u094d\u0937\u0947\u0924\u094d\u0930",
       {id("\u0915\u094d\u0937\u0947\u0924\u094d\u0930", 0, 21), eof(21)}},
      {"\u0301a", {not_in_word("U+0301 COMBINING ACUTE ACCENT", 0, 2), id("a", 2, 3), eof(3)}},
      {"1a", {num(1, 0, 1), id("a", 1, 2), eof(2)}},
      // A letter beyond ASCII that upper-cases to ASCII letters spells a keyword; a ligature,
      // which Unicode does not recommend for identifiers, spells none.
      {"\u0131nsert", {op(K::Insert, 0, 7), eof(7)}},
      {"o\ufb00set",
       {id("o", 0, 1), not_in_word("'\ufb00' (U+FB00 LATIN SMALL LIGATURE FF)", 1, 4),
        op(K::Set, 4, 7), eof(7)}},
  });
}

// A look-alike of a letter starts no word and ends one, named by code point, so that a value
// such as Ⓞslo is never read as the name slo, nor x½ as x.
TEST(Lexer, LookAlikesOfLettersAreRefusedByName) {
  expect_tokens({
      {"\u24c4slo",
       {not_in_word("'\u24c4' (U+24C4 CIRCLED LATIN CAPITAL LETTER O)", 0, 3), id("slo", 3, 6),
        eof(6)}},
      {"x\u00bd",
       {id("x", 0, 1), not_in_word("'\u00bd' (U+00BD VULGAR FRACTION ONE HALF)", 1, 3), eof(3)}},
      {"\u2160", {not_in_word("'\u2160' (U+2160 ROMAN NUMERAL ONE)", 0, 3), eof(3)}},
      {"\u02d0a",
       {not_in_word("'\u02d0' (U+02D0 MODIFIER LETTER TRIANGULAR COLON)", 0, 2), id("a", 2, 3),
        eof(3)}},
      {"\uff21", {not_in_word("'\uff21' (U+FF21 FULLWIDTH LATIN CAPITAL LETTER A)", 0, 3), eof(3)}},
      // A symbol no reader takes for a letter keeps the plain message.
      {"\u00a7", {err("unexpected character: '\u00a7'", 0, 2), eof(2)}},
  });
}

// A word whose letters mix scripts beyond the moderately restrictive level is one error token
// naming the scripts; Latin with Han and kana, or Cyrillic alone, is a word.
TEST(Lexer, WordsMixingScriptsAreRefused) {
  expect_tokens({
      {"\u041eslo x",
       {err("\u041eslo mixes Cyrillic and Latin letters in one word, which UTS #39 refuses as "
            "look-alikes (where a text is taken, quote it, '\u041eslo', to keep it as written)",
            0, 5),
        id("x", 6, 7), eof(7)}},
      {"\u041c\u043e\u0441\u043a\u0432\u0430 Tokyo\u6771\u4eac",
       {id("\u041c\u043e\u0441\u043a\u0432\u0430", 0, 12), id("Tokyo\u6771\u4eac", 13, 24),
        eof(24)}},
  });
}

// The refusal of a word whose digits mix numbering systems, in a statement, which does not know
// whether a text is taken where it stands.
std::string mixed_digits(std::string_view word, std::string_view first, std::string_view other) {
  return fmt::format(
      "{0} mixes digits of two numbering systems in one word, {1} and {2}, which UTS #39 refuses "
      "as look-alikes (where a text is taken, quote it, '{0}', to keep it as written)",
      word, first, other);
}

// A word whose digits come from two numbering systems is one error token naming a digit of
// each, whether it begins with a digit of either or with a letter; digits of one system stay
// as they were: a number, a name, or a character that starts no token.
TEST(Lexer, WordsMixingNumberingSystemsAreRefused) {
  using K = TokenKind;
  const std::string ascii_one = "ASCII 1 (U+0031 DIGIT ONE)";
  const std::string bengali_four = "Bengali \u09ea (U+09EA BENGALI DIGIT FOUR)";
  expect_tokens({
      {"1\u09ea x",
       {err("1\u09ea mixes digits of two numbering systems in one word, ASCII 1 (U+0031 DIGIT "
            "ONE) and Bengali \u09ea (U+09EA BENGALI DIGIT FOUR), which UTS #39 refuses as "
            "look-alikes (where a text is taken, quote it, '1\u09ea', to keep it as written)",
            0, 4),
        id("x", 5, 6), eof(6)}},
      {"3\u0663",
       {err(mixed_digits("3\u0663", "ASCII 3 (U+0033 DIGIT THREE)",
                         "Arabic-Indic \u0663 (U+0663 ARABIC-INDIC DIGIT THREE)"),
            0, 3),
        eof(3)}},
      {"\u0661\u06f1",
       {err(mixed_digits("\u0661\u06f1", "Arabic-Indic \u0661 (U+0661 ARABIC-INDIC DIGIT ONE)",
                         "Extended Arabic-Indic \u06f1 (U+06F1 EXTENDED ARABIC-INDIC DIGIT ONE)"),
            0, 4),
        eof(4)}},
      {"\u09672)",
       {err(mixed_digits("\u09672", "Devanagari \u0967 (U+0967 DEVANAGARI DIGIT ONE)",
                         "ASCII 2 (U+0032 DIGIT TWO)"),
            0, 4),
        op(K::RParen, 4, 5), eof(5)}},
      {"1.5\u09ea", {err(mixed_digits("1.5\u09ea", ascii_one, bengali_four), 0, 6), eof(6)}},
      {"-1a\u09ea",
       {op(K::Minus, 0, 1), err(mixed_digits("1a\u09ea", ascii_one, bengali_four), 1, 6), eof(6)}},
      {"room1\u09ea", {err(mixed_digits("room1\u09ea", ascii_one, bengali_four), 0, 8), eof(8)}},
      // One system to a word.
      {"2024 x\u0967\u0968 1x",
       {num(2024, 0, 4), id("x\u0967\u0968", 5, 12), num(1, 13, 14), id("x", 14, 15), eof(15)}},
      {"\u0967\u0968",
       {not_in_word("'\u0967' (U+0967 DEVANAGARI DIGIT ONE)", 0, 3),
        not_in_word("'\u0968' (U+0968 DEVANAGARI DIGIT TWO)", 3, 6), eof(6)}},
  });
}

// A character that shows nothing is in no word: the fillers that are letters and the
// variation selectors that are marks end one, named where they stand, and so do the joiners
// but where the scripts that need them place them.
TEST(Lexer, InvisibleCharactersEndAWord) {
  expect_tokens({
      {"Oslo\ufe0f", {id("Oslo", 0, 4), not_in_word("U+FE0F VARIATION SELECTOR-16", 4, 7), eof(7)}},
      {"Oslo\u3164", {id("Oslo", 0, 4), not_in_word("U+3164 HANGUL FILLER", 4, 7), eof(7)}},
      {"\u115fa", {not_in_word("U+115F HANGUL CHOSEONG FILLER", 0, 3), id("a", 3, 4), eof(4)}},
      {"a\u034fb",
       {id("a", 0, 1), not_in_word("U+034F COMBINING GRAPHEME JOINER", 1, 3), id("b", 3, 4),
        eof(4)}},
      {"a\U000e0101", {id("a", 0, 1), not_in_word("U+E0101 VARIATION SELECTOR-18", 1, 5), eof(5)}},
      {"\u17b4", {not_in_word("U+17B4 KHMER VOWEL INHERENT AQ", 0, 3), eof(3)}},
      {"Os\u200dlo",
       {id("Os", 0, 2), not_in_word("U+200D ZERO WIDTH JOINER", 2, 5), id("lo", 5, 7), eof(7)}},
      // Persian: a non-joiner between two letters that join on both sides.
      {"\u0645\u06cc\u200c\u062e", {id("\u0645\u06cc\u200c\u062e", 0, 9), eof(9)}},
  });
}

TEST(Lexer, WhiteSpaceAndStrayCharacters) {
  expect_tokens({
      {"a\u00a0b\u3000c\t\r\n\v\fd\u2028e\u0085f",
       {id("a", 0, 1), id("b", 3, 4), id("c", 7, 8), id("d", 13, 14), id("e", 17, 18),
        id("f", 20, 21), eof(21)}},
      // One that shows nothing of itself is named.
      {"a\u200bb",
       {id("a", 0, 1), err("unexpected character: U+200B ZERO WIDTH SPACE", 1, 4), id("b", 4, 5),
        eof(5)}},
      {"\ufeff`\\",
       {err("unexpected character: U+FEFF ZERO WIDTH NO-BREAK SPACE", 0, 3),
        err("unexpected character: '`'", 3, 4), err("unexpected character: '\\'", 4, 5), eof(5)}},
      {"\U0001F600", {err("unexpected character: '\U0001F600'", 0, 4), eof(4)}},
      {std::string("\0\x01", 2),
       {err("unexpected character: U+0000 <control-0000>", 0, 1),
        err("unexpected character: U+0001 <control-0001>", 1, 2), eof(2)}},
      // Bytes that are not UTF-8 are read one at a time as U+FFFD.
      {"a\xff"
       "b\xc3",
       {id("a", 0, 1), err("unexpected character: '\ufffd'", 1, 2), id("b", 2, 3),
        err("unexpected character: '\ufffd'", 3, 4), eof(4)}},
  });
}

TEST(Lexer, Comments) {
  using K = TokenKind;
  expect_tokens({
      {"a /* x /* y */ z */ b", {id("a", 0, 1), id("b", 20, 21), eof(21)}},
      {"a /* x */ */ b",
       {id("a", 0, 1), op(K::Star, 10, 11), op(K::Slash, 11, 12), id("b", 13, 14), eof(14)}},
      // Characters are examined in order: "*/*" closes first, "/*/" opens first.
      {"/* a */* b", {op(K::Star, 7, 8), id("b", 9, 10), eof(10)}},
      {"/*/ x */ y", {id("y", 9, 10), eof(10)}},
      {"a -- c\nb", {id("a", 0, 1), id("b", 7, 8), eof(8)}},
      {"-->x", {eof(4)}},
      {"a--", {id("a", 0, 1), eof(3)}},
      {"a-b - -",
       {id("a", 0, 1), op(K::Minus, 1, 2), id("b", 2, 3), op(K::Minus, 4, 5), op(K::Minus, 6, 7),
        eof(7)}},
      {"a /", {id("a", 0, 1), op(K::Slash, 2, 3), eof(3)}},
  });
}

// A block comment left open must not hide the rest of the statement.
TEST(Lexer, UnterminatedBlockCommentIsAnError) {
  using K = TokenKind;
  expect_tokens({
      {"a /* open", {id("a", 0, 1), err("unterminated block comment", 2, 9), eof(9)}},
      {"a /* /* */ b", {id("a", 0, 1), err("unterminated block comment", 2, 12), eof(12)}},
      {"/*", {err("unterminated block comment", 0, 2), eof(2)}},
      {"DELETE FROM t /* WHERE id = 1",
       {op(K::Delete, 0, 6), op(K::From, 7, 11), id("t", 12, 13),
        err("unterminated block comment", 14, 29), eof(29)}},
  });
}

TEST(Lexer, StringLiterals) {
  expect_tokens({
      {"'it''s'", {str("it's", 0, 7), eof(7)}},
      {"\"a\"\"b\"", {str("a\"b", 0, 6), eof(6)}},
      {"'' \"\"", {str("", 0, 2), str("", 3, 5), eof(5)}},
      {"'say \"hi\"' \"it's\"", {str("say \"hi\"", 0, 10), str("it's", 11, 17), eof(17)}},
      {R"('\n\r\t\\\'\"\0')", {str(std::string("\n\r\t\\'\"\0", 7), 0, 16), eof(16)}},
      // Not an escape: both characters stay, a line feed included.
      {"'\\u\\q\\\nx'", {str("\\u\\q\\\nx", 0, 9), eof(9)}},
      {"'a\rb\u00e9'", {str("a\rb\u00e9", 0, 7), eof(7)}},
      {std::string("'a\0b'", 5), {str(std::string("a\0b", 3), 0, 5), eof(5)}},
      {"'a\xff'", {str("a\ufffd", 0, 4), eof(4)}},
  });
}

TEST(Lexer, UnterminatedStrings) {
  expect_tokens({
      // The line feed ends the literal; the next line lexes as ordinary tokens.
      {"'ab\ncd'",
       {err("unterminated string literal", 0, 3), id("cd", 4, 6),
        err("unterminated string literal", 6, 7), eof(7)}},
      {"'abc", {err("unterminated string literal", 0, 4), eof(4)}},
      {"\"abc\\", {err("unterminated string literal", 0, 5), eof(5)}},
      {"'a''", {err("unterminated string literal", 0, 4), eof(4)}},
      {"'a\"", {err("unterminated string literal", 0, 3), eof(3)}},
  });
}

TEST(Lexer, Numbers) {
  using K = TokenKind;
  const auto bare = [](std::string_view written) {
    return number_refusal(NumberFault::BarePoint, written, NumberPlace::Statement);
  };
  const auto past = [](std::string_view written) {
    return number_refusal(NumberFault::OutOfRange, written, NumberPlace::Statement);
  };
  expect_tokens({
      {"9223372036854775807", {num(9223372036854775807LL, 0, 19), eof(19)}},
      {"9223372036854775808", {err(past("9223372036854775808"), 0, 19), eof(19)}},
      {"99999999999999999999999 1",
       {err(past("99999999999999999999999"), 0, 23), num(1, 24, 25), eof(25)}},
      {"007 0x10 1_000",
       {num(7, 0, 3), num(0, 4, 5), id("x10", 5, 8), num(1, 9, 10), id("_000", 10, 14), eof(14)}},
      {"1.5e3x", {flt(1500, 0, 5), id("x", 5, 6), eof(6)}},
      {"1.5.2", {flt(1.5, 0, 3), op(K::Dot, 3, 4), num(2, 4, 5), eof(5)}},
      {"1..2", {num(1, 0, 1), op(K::Dot, 1, 2), op(K::Dot, 2, 3), num(2, 3, 4), eof(4)}},
      // A point with digits on one side only is refused as a number, saying how to write it,
      // an exponent after it too, with or without its digits, and the letters glued to it;
      // where a name, "*" or a point may follow it, the point stays an operator.
      {"1.", {err(bare("1."), 0, 2), eof(2)}},
      {"[1., 2]",
       {op(K::LBracket, 0, 1), err(bare("1."), 1, 3), op(K::Comma, 3, 4), num(2, 5, 6),
        op(K::RBracket, 6, 7), eof(7)}},
      {"1.e5 2.E-3 3.e+1x",
       {err(bare("1.e5"), 0, 4), err(bare("2.E-3"), 5, 10), err(bare("3.e+1x"), 11, 17), eof(17)}},
      {"1.e 1.e+) 1.ex 1.e+x",
       {err(bare("1.e"), 0, 3), err(bare("1.e+"), 4, 8), op(K::RParen, 8, 9), num(1, 10, 11),
        op(K::Dot, 11, 12), id("ex", 12, 14), num(1, 15, 16), op(K::Dot, 16, 17), id("e", 17, 18),
        op(K::Plus, 18, 19), id("x", 19, 20), eof(20)}},
      {".5mm 1.E5_x\u00e9", {err(bare(".5mm"), 0, 4), err(bare("1.E5_x\u00e9"), 5, 13), eof(13)}},
      {"1.*", {num(1, 0, 1), op(K::Dot, 1, 2), op(K::Star, 2, 3), eof(3)}},
      {".5", {err(bare(".5"), 0, 2), eof(2)}},
      {"a=.5e3", {id("a", 0, 1), op(K::Eq, 1, 2), err(bare(".5e3"), 2, 6), eof(6)}},
      // After a name, a number or a closing bracket the point is a member access.
      {"t.5 (a).5",
       {id("t", 0, 1), op(K::Dot, 1, 2), num(5, 2, 3), op(K::LParen, 4, 5), id("a", 5, 6),
        op(K::RParen, 6, 7), op(K::Dot, 7, 8), num(5, 8, 9), eof(9)}},
      {"1e5 2E-3 4e+1 0.1",
       {flt(1e5, 0, 3), flt(2e-3, 4, 8), flt(40, 9, 13), flt(0.1, 14, 17), eof(17)}},
      // A float past the largest double is refused rather than read as an infinity; one too
      // small for a double rounds to zero.
      {"1e999 1e-999", {err("1e999 is out of range", 0, 5), flt(0, 6, 12), eof(12)}},
      // An "e" without digits after it makes no float: it is refused with its sign, never read
      // as the number and a name (the short forms keep 12E as a text).
      {"3e", {err("invalid float: 3e", 0, 2), eof(2)}},
      {"12E", {err("invalid float: 12E", 0, 3), eof(3)}},
      {"1ex", {err("invalid float: 1e", 0, 2), id("x", 2, 3), eof(3)}},
      {"1e+", {err("invalid float: 1e+", 0, 3), eof(3)}},
      {"1.5E-y", {err("invalid float: 1.5E-", 0, 5), id("y", 5, 6), eof(6)}},
      {"1e5e", {flt(1e5, 0, 3), id("e", 3, 4), eof(4)}},
      {"-5", {op(K::Minus, 0, 1), num(5, 1, 2), eof(2)}},
  });
}

// A word is a number only when it is written whole as the lexer reads one, after an optional
// sign; every other word is none, and a number its kind cannot hold is out of range.
TEST(Lexer, AWordIsANumberOnlyWhenWrittenAsTheLexerReadsOne) {
  using Read = std::expected<NumberValue, NumberFault>;
  const auto not_a_number = std::unexpected(NumberFault::NotANumber);
  const auto out_of_range = std::unexpected(NumberFault::OutOfRange);
  const auto bare_point = std::unexpected(NumberFault::BarePoint);
  const std::pair<std::string_view, Read> cases[] = {
      {"007", NumberValue{std::int64_t{7}}},
      {"-1", NumberValue{std::int64_t{-1}}},
      {"+5", NumberValue{std::int64_t{5}}},
      {"-9223372036854775808", NumberValue{std::numeric_limits<std::int64_t>::min()}},
      {"1.5e3", NumberValue{1500.0}},
      {"2E-3", NumberValue{2e-3}},
      {"-0.5", NumberValue{-0.5}},
      {"1e-999", NumberValue{0.0}},
      {"0.07213592529296875", NumberValue{0.07213592529296875}},
      {"-0.10000000149011612", NumberValue{-0.10000000149011612}},
      {"123456789012345678901234567890e-20", NumberValue{1234567890.12345678901234567890}},
      {"9223372036854775807", NumberValue{std::int64_t{9223372036854775807}}},
      {"9223372036854775808", out_of_range},
      {"18446744073709551616", out_of_range},
      {"-9223372036854775809", out_of_range},
      {"1e400", out_of_range},
      {"-1e400", out_of_range},
      {"nan", not_a_number},
      {"-Inf", not_a_number},
      {"infinity", not_a_number},
      {".5", bare_point},
      {"1.", bare_point},
      {"-.5", bare_point},
      {"+.5e3", bare_point},
      {"1.e5", bare_point},
      {"-2.E3", bare_point},
      {"1.E+5", bare_point},
      {"1.e", bare_point},
      {"1.e5x", bare_point},
      {"1..", not_a_number},
      {".", not_a_number},
      {"1e", not_a_number},
      {".5e", bare_point},
      {"3e", not_a_number},
      {"+.5e+", not_a_number},
      {"0x10", not_a_number},
      {"1_000", not_a_number},
      {"12abc", not_a_number},
      {"2024-01-05", not_a_number},
      {"--1", not_a_number},
      {"-", not_a_number},
      {"", not_a_number},
      {" 1", not_a_number},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(read_number(word), expected) << word;
}

// Both roads refuse a number with these words, naming it as written, sign included, and give
// only the advice that works where the number stands: quoting where a text is taken, the float
// form where a float holds it, the integer or the integers' range where an integer is taken.
// Where the place is not known when the number is read, each piece says where it works. A long
// number is shown by its start and length, so that its advice is never cut.
TEST(Lexer, NumberRefusalsGiveTheAdviceThatWorksWhereTheNumberStands) {
  using P = NumberPlace;
  constexpr NumberFault kRange = NumberFault::OutOfRange;
  constexpr NumberFault kBare = NumberFault::BarePoint;
  const std::string big = "12345678901234567890";
  const std::string past = big + " is out of range for a 64-bit integer";
  const std::string quote = "quote it, '" + big + "', to keep it as written";
  const std::string as_double = "write it as a float, " + big + ".0, which keeps about 16 digits";
  const std::string bare =
      " is not a number as the statements write one: a point needs a digit "
      "on each side";
  const std::string integers =
      "an integer column takes -9223372036854775808 to "
      "9223372036854775807";
  const std::string digits331(331, '1');
  const std::string long_shown = std::string(20, '1') + "\u2026 (331 characters)";
  const std::string digits400 = "9" + std::string(399, '0');
  struct Case {
    NumberFault fault;
    std::string written;
    NumberPlace place;
    std::string message;
    std::string word = {};  // the whole word, where more follows the number
  };
  const Case cases[] = {
      // An integer past 64 bits: a text keeps it quoted, a float rounds it, an integer column
      // takes none.
      {kRange, big, P::Any, past + " (" + quote + "; " + as_double + ")"},
      {kRange, big, P::Text, past + " (" + quote + ")"},
      {kRange, big, P::Integer, past + " (" + integers + ")"},
      {kRange, big, P::Float, past + " (" + as_double + ")"},
      {kRange, big, P::Component,
       past + " (write it as a float, " + big + ".0, which keeps about 7 digits)"},
      {kRange, big, P::Other, past},
      {kRange, big, P::Statement,
       past + " (where a text is taken, " + quote + "; where a float is taken, " + as_double + ")"},
      {kRange, "-9223372036854775809", P::Float,
       "-9223372036854775809 is out of range for a 64-bit integer (write it as a float, "
       "-9223372036854775809.0, which keeps about 16 digits)"},
      // Past the floats too, the float form is no advice.
      {kRange, digits400, P::Float,
       "9" + std::string(19, '0') +
           "\u2026 (400 characters) is out of range for a 64-bit integer (as a float it is out "
           "of range too: a 64-bit float holds at most about 1.8e308)"},
      {kRange, "1" + std::string(39, '0'), P::Component,
       "1" + std::string(39, '0') +
           " is out of range for a 64-bit integer (as a float it is out of range too: a 32-bit "
           "float holds at most about 3.4e38)"},
      {kRange, digits331, P::Integer,
       long_shown + " is out of range for a 64-bit integer (" + integers + ")"},
      {kRange, digits331, P::Text,
       long_shown + " is out of range for a 64-bit integer (quote it to keep it as written)"},
      {kRange, "1" + std::string(100, '0'), P::Any,
       "1" + std::string(19, '0') +
           "\u2026 (101 characters) is out of range for a 64-bit integer (quote it to keep it as "
           "written; write it as a float, with .0 after its digits, which keeps about 16 "
           "digits)"},
      // A float past the doubles was meant as a number; only a text column takes it quoted.
      {kRange, "-1e400", P::Any, "-1e400 is out of range"},
      {kRange, "-1e400", P::Statement, "-1e400 is out of range"},
      {kRange, "1e400", P::Text,
       "1e400 is out of range (quote it, '1e400', to keep it as written)"},
      {kRange, "1e400", P::Integer, "1e400 is out of range (" + integers + ")"},
      // A bare point: the number as the language writes it, where a number is taken.
      {kBare, "-.5", P::Any, "-.5" + bare + " (write -0.5)"},
      {kBare, "+1.", P::Float, "+1." + bare + " (write +1.0)"},
      {kBare, "-2.E+3", P::Component, "-2.E+3" + bare + " (write -2.0E+3)"},
      {kBare, "1.e", P::Any, "1.e" + bare + " (write 1.0)"},
      {kBare, "1.e+", P::Float, "1.e+" + bare + " (write 1.0)"},
      // Where the place is not known, every form that works, each saying where.
      {kBare, "1.e5", P::Statement,
       "1.e5" + bare + " (write 100000 for an integer, 1.0e5 for a float)"},
      {kBare, "-2.", P::Statement, "-2." + bare + " (write -2 for an integer, -2.0 for a float)"},
      {kBare, ".5", P::Statement, ".5" + bare + " (where a float is taken, write 0.5)"},
      {kBare, "1.e30", P::Statement, "1.e30" + bare + " (where a float is taken, write 1.0e30)"},
      {kBare, "1.e5", P::Integer, "1.e5" + bare + " (write 100000)"},
      {kBare, "-2.", P::Integer, "-2." + bare + " (write -2)"},
      // A fraction has no integer form; only a whole number past the integers is out of range.
      {kBare, ".5", P::Integer, ".5" + bare},
      {kBare, "-1.e-3", P::Integer, "-1.e-3" + bare},
      {kBare, "1.e30", P::Integer, "1.e30" + bare + " (" + integers + ")"},
      {kBare, "1.e400", P::Integer, "1.e400" + bare + " (" + integers + ")"},
      {kBare, "1.e5", P::Text, "1.e5" + bare + " (quote it, '1.e5', to keep it as written)"},
      {kBare, "1.e5", P::Other, "1.e5" + bare},
      // Quoting keeps the whole word, what follows the number too; a form of the number alone
      // would drop the rest of the word, so none is advised.
      {kBare, "1.e5", P::Text, "1.e5" + bare + " (quote it, '1.e5.com', to keep it as written)",
       "1.e5.com"},
      {kBare, "1.e5", P::Any, "1.e5" + bare + " (quote it, '1.e5.com', to keep it as written)",
       "1.e5.com"},
      {kBare, "1.e5", P::Integer, "1.e5" + bare, "1.e5.com"},
      {kBare, "1.e5", P::Float, "1.e5" + bare, "1.e5.com"},
      {kBare, "1.e5", P::Statement,
       "1.e5" + bare + " (where a text is taken, quote it, '1.e5.com', to keep it as written)",
       "1.e5.com"},
      // Glued to letters, it may have been meant as a text, and only quoting keeps the letters.
      {kBare, "1.E5x", P::Any, "1.E5x" + bare + " (quote it, '1.E5x', to keep it as written)"},
      {kBare, "1.E5x", P::Statement,
       "1.E5x" + bare + " (where a text is taken, quote it, '1.E5x', to keep it as written)"},
      {kBare, "-.5mm", P::Float, "-.5mm" + bare},
      {kBare, "1.E5x", P::Integer, "1.E5x" + bare},
      {NumberFault::NotANumber, "1e+", P::Any, "invalid float: 1e+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_refusal(c.fault, c.written, c.place, c.word), c.message)
        << c.written << " in place " << static_cast<int>(c.place);
  }
}

// How a word written without quotes reads, the same on both roads: a number, a text, or
// refused as the number it was meant as.
TEST(Lexer, AWordThatBeginsLikeANumberIsANumberATextOrRefused) {
  using Reading = std::optional<std::expected<NumberValue, NumberFault>>;
  const Reading text;
  const Reading bare = std::unexpected(NumberFault::BarePoint);
  const Reading past = std::unexpected(NumberFault::OutOfRange);
  const std::tuple<std::string_view, Reading, std::string_view> cases[] = {
      {"007", NumberValue{std::int64_t{7}}, "007"},
      {"-1", NumberValue{std::int64_t{-1}}, "-1"},
      {"1.5e3", NumberValue{1500.0}, "1.5e3"},
      {"12345678901234567890", past, "12345678901234567890"},
      {"-1e400", past, "-1e400"},
      {"1.e5", bare, "1.e5"},
      {"1.e", bare, "1.e"},
      {"+1.e+", bare, "+1.e+"},
      {"1.E5x", bare, "1.E5x"},
      {".5mm", bare, ".5mm"},
      // A bare point refuses the word whatever follows it; the refusal names what the lexer
      // reads as one token.
      {"1.E5-x", bare, "1.E5"},
      {"1.2.3", text, ""},
      {"10:30", text, ""},
      {"2024-01-05", text, ""},
      {"1.x", text, ""},
      {"1.eps", text, ""},
      {"12E", text, ""},
      {"3e+", text, ""},
      {"2em", text, ""},
      {"1e5x", text, ""},
      {"5\u20ac", text, ""},
      {"50%", text, ""},
      {"$5", text, ""},
      {"0x10", text, ""},
      {"12345678901234567890-1", text, ""},
      {"nan", text, ""},
      {"-", text, ""},
      {"", text, ""},
  };
  for (const auto& [word, reading, written] : cases) {
    const WordReading read = read_number_word(word);
    EXPECT_EQ(read.reading, reading) << word;
    if (read.reading) {
      EXPECT_EQ(read.written, written) << word;
    }
  }
}

TEST(Lexer, OperatorsByLongestMatch) {
  using K = TokenKind;
  expect_tokens({
      {"<=> <<= !!= == <>",
       {op(K::Le, 0, 2), op(K::Gt, 2, 3), op(K::Shl, 4, 6), op(K::Eq, 6, 7), op(K::Bang, 8, 9),
        op(K::Ne, 9, 11), op(K::Eq, 12, 13), op(K::Eq, 13, 14), op(K::Ne, 15, 17), eof(17)}},
      {"-> => :: : || && | & ! ~ ^ << >> >= > < =",
       {op(K::Arrow, 0, 2), op(K::FatArrow, 3, 5), op(K::ColonColon, 6, 8), op(K::Colon, 9, 10),
        op(K::Concat, 11, 13), op(K::AndAnd, 14, 16), op(K::Pipe, 17, 18), op(K::Amp, 19, 20),
        op(K::Bang, 21, 22), op(K::Tilde, 23, 24), op(K::Caret, 25, 26), op(K::Shl, 27, 29),
        op(K::Shr, 30, 32), op(K::Ge, 33, 35), op(K::Gt, 36, 37), op(K::Lt, 38, 39),
        op(K::Eq, 40, 41), eof(41)}},
      {"#$%()*+,./;?@[]{}",
       {op(K::Hash, 0, 1), op(K::Dollar, 1, 2), op(K::Percent, 2, 3), op(K::LParen, 3, 4),
        op(K::RParen, 4, 5), op(K::Star, 5, 6), op(K::Plus, 6, 7), op(K::Comma, 7, 8),
        op(K::Dot, 8, 9), op(K::Slash, 9, 10), op(K::Semicolon, 10, 11), op(K::Question, 11, 12),
        op(K::At, 12, 13), op(K::LBracket, 13, 14), op(K::RBracket, 14, 15), op(K::LBrace, 15, 16),
        op(K::RBrace, 16, 17), eof(17)}},
      {"|||", {op(K::Concat, 0, 2), op(K::Pipe, 2, 3), eof(3)}},
  });
}

TEST(Lexer, StaysAtEndOfInput) {
  for (std::string_view text : {"a  ", "a /* open", "'x"}) {
    auto lexer = Lexer::create(text);
    ASSERT_TRUE(lexer);
    while (lexer->next_token().kind() != TokenKind::Eof) {
    }
    for (int i = 0; i < 3; ++i) {
      Token again = lexer->next_token();
      EXPECT_EQ(again.kind(), TokenKind::Eof) << text;
      const auto end = static_cast<std::uint32_t>(text.size());
      EXPECT_EQ(again.span(), Span::of(end, end));
    }
  }
}

TEST(SourceLength, RefusesTextWhoseOffsetsDoNotFitASpan) {
  EXPECT_TRUE(check_source_length(0).has_value());
  EXPECT_TRUE(check_source_length(kMaxSourceBytes).has_value());
  auto refused = check_source_length(kMaxSourceBytes + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ParseErrorKind::Custom);
  EXPECT_EQ(refused.error().message(),
            "statement text too long: 4294967296 bytes, at most 4294967295");
  EXPECT_EQ(refused.error().span(), Span::of(0, 0));
}

// Reserves address space only: the pages are never written, so nothing is allocated.
TEST(SourceLength, LexerOverFourGibibytesIsRefused) {
  const std::size_t size = kMaxSourceBytes + 1;
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  std::string_view text(static_cast<const char*>(region), size);

  auto refused = Lexer::create(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "statement text too long: 4294967296 bytes, at most 4294967295");

  auto largest = Lexer::create(text.substr(0, kMaxSourceBytes));
  ASSERT_TRUE(largest.has_value());
  Token first = largest->next_token();
  EXPECT_EQ(first.kind(), TokenKind::Error);
  EXPECT_EQ(first.span(), Span::of(0, 1));
  munmap(region, size);
}

}  // namespace
}  // namespace quorvel::quorvel_parser

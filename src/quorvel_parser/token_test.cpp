/*
 * Checks the lookup from words to keyword kinds, the fixed texts of token kinds and what a token
 * shows of its payload. The lookup is tried with hand-picked words, with each keyword's own text
 * in two cases, and with the non-ASCII characters whose upper case ICU reports as pure ASCII. The
 * last two take the words they expect from as_str, so TokenKindText pins as_str itself with
 * literal strings. The tests share no state and can run in any order.
 */
#include "quorvel_parser/token.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "platform/text/utf8.hpp"

namespace quorvel::quorvel_parser {
namespace {

// Upper-casing can change the length of a word, so its raw size proves nothing: the fl ligature
// plus "oat" is six bytes but matches the five letters of FLOAT. Near misses, such as one extra S,
// must find nothing.
TEST(KeywordFromStr, MatchesAfterFullUpperCasing) {
  struct Case {
    // A std::string keeps the zero byte inside the seven-byte SEL\0ECT, which a plain C string
    // would cut down to SEL.
    std::string word;
    // Empty when the word is no keyword. That includes "identifier" and "eof", which as_str
    // yields, up to case, for kinds that are not keywords.
    std::optional<TokenKind> kind;
  } cases[] = {
      {"select", TokenKind::Select},
      {"Select", TokenKind::Select},
      {"SELECT", TokenKind::Select},
      {"dot_product", TokenKind::DotProduct},
      {"DOT_PRODUCT", TokenKind::DotProduct},
      {"DotProduct", TokenKind::DotProduct},
      {"dotproduct", TokenKind::DotProduct},
      {"gc", TokenKind::Gc},
      {"a\u017f", TokenKind::As},                    // long s upper-cases to S
      {"l\u0131m\u0131t", TokenKind::Limit},         // dotless i upper-cases to I
      {"\ufb02oat", TokenKind::Float},               // the fl ligature becomes two letters
      {"pa\u00dfes", TokenKind::Passes},             // sharp s becomes SS
      {"checkpo\u0131nts", TokenKind::Checkpoints},  // 12 bytes, 11 once upper-cased
      {"DOTPRODUCTS", std::nullopt},
      {"", std::nullopt},
      {"a", std::nullopt},
      {"SELECTS", std::nullopt},
      {"DOT_PRODUCTS", std::nullopt},
      {"\u0130n", std::nullopt},   // capital I with dot stays itself
      {"\u212aey", std::nullopt},  // the Kelvin sign is not the letter K
      {"s\u00e9lect", std::nullopt},
      {std::string("SEL\0ECT", 7), std::nullopt},
      {"SEL\xff", std::nullopt},
      {"identifier", std::nullopt},
      {"eof", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_from_str(c.word), c.kind) << c.word;
}

TEST(KeywordFromStr, EveryKeywordTextYieldsItsKind) {
  int keywords = 0;
  // Relies on the kinds being numbered from 0 without gaps.
  for (int n = 0; n < kTokenKindCount; ++n) {
    auto kind = static_cast<TokenKind>(n);
    std::string text(as_str(kind));
    std::string lower = text;
    // The inner cast is needed because std::tolower is undefined for a negative char.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!is_keyword(kind)) continue;
    ++keywords;
    EXPECT_EQ(keyword_from_str(text), kind) << text;
    EXPECT_EQ(keyword_from_str(lower), kind) << lower;
  }
  // Keeps the loop from passing on nothing if is_keyword turned false for some kinds. Adding or
  // removing a keyword means changing this number.
  EXPECT_EQ(keywords, 206);
}

// The matcher knows by heart which characters outside ASCII upper-case to ASCII letters.
// Check that against ICU for every code point: wherever such a character's upper case
// occurs inside a keyword, writing the character in its place must still match.
TEST(KeywordFromStr, AgreesWithUnicodeUpperCaseForEveryCodePoint) {
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are halves of UTF-16 pairs, not characters, and have no UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Two units, because code points above U+FFFF take a surrogate pair.
    UChar source[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, c);
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    // The string function applies the full mapping, where one character may become several, as
    // sharp s becomes SS. A mapping from one code point to one would miss those.
    int32_t upper_length = u_strToUpper(upper, 8, source, length, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string ascii;
    for (int32_t i = 0; i < upper_length && upper[i] < 0x80; ++i)
      ascii += static_cast<char>(upper[i]);
    // Keeps only upper cases that are ASCII throughout. U+01F0 becomes J and a combining caron:
    // the loop above stops with "J", size 1 against length 2, so it is skipped.
    if (ascii.empty() || static_cast<int32_t>(ascii.size()) != upper_length) continue;

    std::string character;
    platform::utf8::append(character, static_cast<char32_t>(c));
    for (int n = static_cast<int>(kFirstKeyword); n <= static_cast<int>(kLastKeyword); ++n) {
      std::string keyword(as_str(static_cast<TokenKind>(n)));
      auto at = keyword.find(ascii);
      if (at == std::string::npos) continue;
      std::string word = keyword;
      // The replaced stretch may be longer than one letter: for sharp s, the SS of PASSES at
      // position 2 gives way to the single character.
      word.replace(at, ascii.size(), character);
      EXPECT_EQ(keyword_from_str(word), static_cast<TokenKind>(n))
          << "U+" << std::hex << c << " in " << keyword;
    }
  }
}

TEST(TokenKindText, AsStrOfEveryGroup) {
  EXPECT_EQ(as_str(TokenKind::Ident), "identifier");
  EXPECT_EQ(as_str(TokenKind::IntegerLiteral), "integer");
  EXPECT_EQ(as_str(TokenKind::FloatLiteral), "float");
  EXPECT_EQ(as_str(TokenKind::StringLiteral), "string");
  EXPECT_EQ(as_str(TokenKind::True), "TRUE");
  EXPECT_EQ(as_str(TokenKind::DotProduct), "DOT_PRODUCT");
  EXPECT_EQ(as_str(TokenKind::Graph), "GRAPH");
  EXPECT_EQ(as_str(TokenKind::Plus), "+");
  EXPECT_EQ(as_str(TokenKind::Ne), "!=");
  EXPECT_EQ(as_str(TokenKind::FatArrow), "=>");
  EXPECT_EQ(as_str(TokenKind::Underscore), "_");
  EXPECT_EQ(as_str(TokenKind::Eof), "EOF");
  EXPECT_EQ(as_str(TokenKind::Error), "error");
  // The operators in kind order, 210 to 247.
  std::string operators;
  for (int n = static_cast<int>(TokenKind::Plus); n <= static_cast<int>(TokenKind::Underscore);
       ++n) {
    operators += as_str(static_cast<TokenKind>(n));
    // The space keeps neighbours apart; without it "<<" then "=" would read like "<" then "<=". It
    // also explains the blank that ends the expected text.
    operators += ' ';
  }
  EXPECT_EQ(
      operators,
      "+ - * / % = != < <= > >= || && ! ~ ^ & | << >> ( ) [ ] { } , . ; : :: -> => ? @ # $ _ ");
}

// Floats show without an exponent or a needless fraction. Strings gain quotes but no escaping, so
// a quote inside stays bare.
TEST(TokenDisplay, ShowsThePayload) {
  const Span at = Span::of(0, 1);
  struct Case {
    Token token;
    std::string text;
  } cases[] = {
      {Token::ident("Users", at), "Users"},
      {Token::integer(-5, at), "-5"},
      {Token::integer(std::numeric_limits<std::int64_t>::min(), at), "-9223372036854775808"},
      {Token::float_literal(100000.0, at), "100000"},
      {Token::float_literal(1.0, at), "1"},
      {Token::float_literal(1.5, at), "1.5"},
      {Token::float_literal(1e21, at), "1000000000000000000000"},
      {Token::float_literal(1e-7, at), "0.0000001"},
      {Token::float_literal(std::numeric_limits<double>::infinity(), at), "inf"},
      {Token::string_literal("it's", at), "'it's'"},
      {Token::string_literal(std::string("a\0b", 3), at), std::string("'a\0b'", 5)},
      {Token::error("unexpected character: '\u00a7'", at), "error: unexpected character: '\u00a7'"},
      {Token(TokenKind::Eof, at), "EOF"},
      {Token(TokenKind::Select, at), "SELECT"},
      {Token(TokenKind::Ne, at), "!="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.token.display(), c.text) << c.text;
}

// Asking for a payload the kind does not carry yields 0 or an empty text rather than failing, so
// callers must look at kind() first.
TEST(TokenPayload, AccessorsAnswerForTheirKindsOnly) {
  Token ident = Token::ident("x", Span::of(3, 4));
  EXPECT_EQ(ident.kind(), TokenKind::Ident);
  EXPECT_EQ(ident.span(), Span::of(3, 4));
  EXPECT_EQ(ident.text(), "x");
  EXPECT_EQ(ident.int_value(), 0);
  Token number = Token::integer(42, Span::of(0, 2));
  EXPECT_EQ(number.int_value(), 42);
  EXPECT_EQ(number.text(), "");
  Token copy = ident;
  EXPECT_EQ(copy.text(), "x");
}

}  // namespace
}  // namespace quorvel::quorvel_parser

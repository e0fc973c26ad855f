/*
 * Runs a JSON reader over short texts, pinning what it reads and the byte offset where it halts.
 * The string and number tests walk tables with a fresh cursor per row and compare the result only
 * where no fault is expected. The last test carries one cursor through a whole text, so each step
 * depends on those before it.
 */
#include "platform/text/json_cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::platform {
namespace {

// Each case: a string token, whether UTF-8 is checked, and either the decoded text or the
// fault with where the cursor stops and which byte caused it.
TEST(JsonCursor, StringsDecodeOrStopAtTheirFault) {
  struct Case {
    std::string_view text;
    bool validate;
    JsonFault fault;
    std::string decoded;
    // Counted from the start of the text: the first case gives 20 for a blank, a quote, `a`, eight
    // two-byte escapes and the closing quote, the final blank staying unread.
    std::size_t stop_at;
    std::size_t offending;
    bool low_half;
  } cases[] = {
      {R"( "a\"\\\/\b\f\n\r\t" )", false, JsonFault::None, "a\"\\/\b\f\n\r\t", 20, 0, false},
      {R"("\u00e9\ud83d\ude00")", true, JsonFault::None, "\xC3\xA9\xF0\x9F\x98\x80", 20, 0, false},
      {"\"\xFF\"", false, JsonFault::None, "\xFF", 3, 0, false},  // bytes as they are
      {"\"\xFF\"", true, JsonFault::InvalidUtf8, "", 1, 1, false},
      {R"("abc)", false, JsonFault::UnterminatedString, "", 4, 4, false},
      {"\"a\\", false, JsonFault::UnterminatedString, "", 3, 3, false},
      {"\"a\x01\"", false, JsonFault::ControlCharacter, "", 2, 2, false},
      {R"("\x")", false, JsonFault::InvalidEscape, "", 3, 2, false},
      {R"("\u12")", false, JsonFault::ShortUnicodeEscape, "", 3, 3, false},
      {R"("\u12g4")", false, JsonFault::BadUnicodeEscape, "", 3, 5, false},
      {R"("\udc00")", false, JsonFault::LoneTrailingSurrogate, "", 7, 3, false},
      {R"("\ud800x")", false, JsonFault::LoneLeadingSurrogate, "", 7, 3, false},
      {R"("\ud800\u0041")", false, JsonFault::LoneLeadingSurrogate, "", 13, 9, false},
      {R"("\ud800\u00z1")", false, JsonFault::BadUnicodeEscape, "", 9, 11, true},
      {R"("\ud800\u00")", false, JsonFault::ShortUnicodeEscape, "", 9, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonCursor cursor(c.text);
    ASSERT_EQ(cursor.peek(), '"');
    std::string out;
    const JsonStop stop = cursor.string(out, {.validate_utf8 = c.validate});
    EXPECT_EQ(stop.fault, c.fault);
    EXPECT_EQ(cursor.pos(), c.stop_at);
    if (c.fault == JsonFault::None) {
      EXPECT_EQ(out, c.decoded);
    } else {
      EXPECT_EQ(stop.offending, c.offending);
      EXPECT_EQ(stop.low_half, c.low_half);
    }
  }
}

TEST(JsonCursor, NumbersAreScannedNotConverted) {
  struct Case {
    std::string_view text;
    JsonFault fault;
    std::string_view number;
    // Judged by spelling, not value: `1E+9` is whole but has an exponent, so it is false.
    bool integer;
    std::size_t stop_at;
  } cases[] = {
      {" -0 ", JsonFault::None, "-0", true, 3},
      {"12.5e-3,", JsonFault::None, "12.5e-3", false, 7},
      {"01", JsonFault::None, "0", true, 1},  // the second digit is left for the caller
      {"1E+9", JsonFault::None, "1E+9", false, 4},
      {"-", JsonFault::NoDigits, "", true, 1},
      {"+1", JsonFault::NoDigits, "", true, 0},
      {"1.", JsonFault::NoFractionDigits, "", true, 2},
      {"1e+", JsonFault::NoExponentDigits, "", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonCursor cursor(c.text);
    JsonNumber number;
    EXPECT_EQ(cursor.number(number).fault, c.fault);
    EXPECT_EQ(cursor.pos(), c.stop_at);
    if (c.fault == JsonFault::None) {
      EXPECT_EQ(number.text, c.number);
      EXPECT_EQ(number.integer, c.integer);
    }
  }
}

TEST(JsonCursor, WhiteSpaceLiteralsAndPunctuation) {
  JsonCursor cursor(" \t\r\n[ true ,null]\n ");
  // A failed match must leave the bracket unread, or the next line would fail.
  EXPECT_FALSE(cursor.eat('{'));
  EXPECT_TRUE(cursor.eat('['));
  EXPECT_FALSE(cursor.literal("false"));
  EXPECT_TRUE(cursor.literal("true"));
  EXPECT_TRUE(cursor.eat(','));
  EXPECT_TRUE(cursor.literal("null"));
  EXPECT_FALSE(cursor.at_end());
  EXPECT_EQ(cursor.peek(), ']');
  EXPECT_TRUE(cursor.eat(']'));
  // A line feed and a blank still follow the bracket, so the end is judged past white space.
  EXPECT_TRUE(cursor.at_end());
  EXPECT_EQ(cursor.peek(), '\0');
  // The `'\0'` that `peek` gives at the end is a marker and must not match as a character.
  EXPECT_FALSE(cursor.eat('\0'));
}

}  // namespace
}  // namespace quorvel::platform

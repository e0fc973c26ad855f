#include "query_router/command_text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::query_router::command_text {
namespace {

using Views = std::vector<std::string_view>;

TEST(CommandText, TrimAndSplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xE3\x80\x80 a b\xC2\xA0\xE2\x80\x83"), "a b");  // U+3000, U+00A0, U+2003
  EXPECT_EQ(trim("\xE2\x80\x8B"), "\xE2\x80\x8B");                 // zero-width space is none
  EXPECT_EQ(trim("a\xFF"), "a\xFF");
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(split_pieces("a\xC2\xA0"
                         "b c",
                         2),
            (Views{"a", "b c"}));
  EXPECT_EQ(split_pieces("a  b", 3), (Views{"a", "", "b"}));
  EXPECT_EQ(split_pieces("a", 3), (Views{"a"}));
  EXPECT_EQ(split_words(" a \t b\xE3\x80\x80"
                        "c "),
            (Views{"a", "b", "c"}));
}

TEST(CommandText, KeywordsAreWordsBetweenWhiteSpaceOutsideQuotes) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string_view, std::string_view>> cut;
  };
  const Case cases[] = {
      {"t WHERE a=1", {{"t", "a=1"}}},
      {"t \n where\t\ta=1", {{"t", "a=1"}}},
      {"t\xE3\x80\x80WHERE a", {{"t", "a"}}},
      {"tWHERE a", std::nullopt},
      {"t WHEREa", std::nullopt},
      {"t WHERE", std::nullopt},
      {"WHERE a", std::nullopt},
      {"a = 'x WHERE y' WHERE b", {{"a = 'x WHERE y'", "b"}}},
      {"a = \"x WHERE y\" WHERE b", {{"a = \"x WHERE y\"", "b"}}},
      {"a = O'Brien WHERE b", {{"a = O'Brien", "b"}}},
      {"a = 'open WHERE b", std::nullopt},
      {"a='x' WHERE b", {{"a='x'", "b"}}},
  };
  for (const Case& c : cases) {
    std::optional<Cut> cut = cut_at_keyword(c.text, "WHERE");
    ASSERT_EQ(cut.has_value(), c.cut.has_value()) << c.text;
    if (cut) {
      EXPECT_EQ(cut->before, c.cut->first) << c.text;
      EXPECT_EQ(cut->after, c.cut->second) << c.text;
    }
  }
  EXPECT_EQ(split_outside_quotes("a='x,y', b=\"1,2\", c=it's,d", ','),
            (Views{"a='x,y'", " b=\"1,2\"", " c=it's", "d"}));
  EXPECT_EQ(find_outside_quotes("n = 'a>=b'", ">="), std::nullopt);
  EXPECT_EQ(find_outside_quotes("n >= 'a>=b'", ">="), 2u);
}

TEST(CommandText, AnUnclosedQuoteIsFoundWhereItOpens) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"a='x', b=\"y\"", std::nullopt},
      {"a=O'Brien", std::nullopt},
      {"a='it's'", std::nullopt},
      {"", std::nullopt},
      {"a='x", 2u},
      {"a='x', b=\"y", 9u},
      {"'", 0u},
      {"a = \"x' WHERE b", 4u},
  };
  for (const auto& [text, open] : cases) EXPECT_EQ(unclosed_quote(text), open) << text;
}

// The one-pass search of a statement's ends decides as the walk by characters does: quotes
// after every kind of character (white space of one and of several bytes, the opening
// punctuation, letters, a closing quote, damaged and cut-off characters), doubled and escaped
// quotes, and ";" inside and outside quoted values.
TEST(CommandText, StatementEndsMatchTheWalkByCharacters) {
  const auto walked = [](std::string_view text) {
    return StatementEnds{unclosed_quote(text), find_outside_quotes(text, ";")};
  };
  const std::string_view cases[] = {
      "",
      ";",
      "a;",
      "a; b",
      "EMBED k [1, 2, 3]",
      "INSERT t a='x;y'; ",
      "INSERT t a='x;y'; b",
      "a='it''s'; b",
      "a='it\\'s'; b",
      "a=\"say \\\"hi\\\"\"; b",
      "a=O'Brien;",
      "a=O'Brien; b='x",
      "'",
      "\"",
      "';'",
      "x';'",
      "a='x', b=\"y",
      "a = \"x' WHERE b; c",
      "a=('x;'); b",
      "a!='x';b",
      "a<'x;",
      "a\t'x;'",
      "a\n'x;",
      "a\xC2\xA0'x;'",          // U+00A0 NO-BREAK SPACE is white space
      "a\xE3\x80\x80'x;'",      // U+3000 IDEOGRAPHIC SPACE
      "a\xE2\x80\x8B'x;'",      // U+200B ZERO WIDTH SPACE is not
      "a\xC3\xA9'x;'",          // a letter of two bytes
      "a\xF0\x9F\x98\x80'x;'",  // a character of four bytes
      "a\xA0'x;'",              // a stray continuation byte
      "a\xC2'x;'",              // a cut-off character
      "a\xE3\x80'x;'",          // another, of three bytes
      "a\x80\x80\x80\x80'x;'",  // four continuation bytes
      "a \xC2\xA0\xA0'x;'",     // a whole space and a stray byte after it
      "\xC2\xA0'x'; 'y",
      "a='x'\"y\"; 'z'",
      "a=\"x'y\";z",
  };
  for (std::string_view text : cases) {
    const StatementEnds ends = statement_ends(text);
    const StatementEnds want = walked(text);
    EXPECT_EQ(ends.open_quote, want.open_quote) << text;
    EXPECT_EQ(ends.semicolon, want.semicolon) << text;
  }
  // Texts made of those pieces at random.
  const std::string_view pieces[] = {"'",
                                     "\"",
                                     ";",
                                     " ",
                                     "=",
                                     "(",
                                     "a",
                                     "\\",
                                     "\xC2\xA0",
                                     "\xE3\x80\x80",
                                     "\xE2\x80\x8B",
                                     "\xA0",
                                     "\xC2",
                                     "\xF0\x9F\x98\x80",
                                     "\t",
                                     ","};
  std::uint64_t state = 5;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t length = (state >> 33) % 12;
    for (std::size_t k = 0; k < length; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      text += pieces[(state >> 33) % std::size(pieces)];
    }
    const StatementEnds ends = statement_ends(text);
    const StatementEnds want = walked(text);
    ASSERT_EQ(ends.open_quote, want.open_quote) << text;
    ASSERT_EQ(ends.semicolon, want.semicolon) << text;
  }
}

}  // namespace
}  // namespace quorvel::query_router::command_text

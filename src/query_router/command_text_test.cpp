#include "query_router/command_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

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
  // Bytes that start no character, one of them the lead byte of an em space cut short, are part
  // of the word they stand in, and white space after them still ends it.
  EXPECT_EQ(split_words("a\xE2\x80\xE2\x80\x83"
                        "b"),
            (Views{"a\xE2\x80", "b"}));
  EXPECT_EQ(split_pieces("\x80\xC2 \xC2\xA0x", 3), (Views{"\x80\xC2", "", "x"}));
}

// Every code point between two letters: white space splits them, and nothing else does.
TEST(CommandText, EveryWhiteSpaceCharacterAndNoOtherSplitsWords) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text = "a";
    platform::utf8::append(text, c);
    text += "b";
    const std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
    const Views apart = {"a", "b"};
    const Views whole = {text};
    const bool space = platform::unicode::is_white_space(c);
    ASSERT_EQ(split_words(text), space ? apart : whole) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(split_pieces(text, 2), space ? apart : whole) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(has_white_space(text), space) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(word_at(text, 0), space ? "a" : text) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(trim(inner).empty(), space) << static_cast<std::uint32_t>(c);
  }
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
      {"a = 'it''s WHERE x' WHERE b", {{"a = 'it''s WHERE x'", "b"}}},
      {"a = 'Ada's WHERE x' WHERE b", {{"a = 'Ada's WHERE x'", "b"}}},
      {"a = 'x' y' WHERE b", {{"a = 'x' y'", "b"}}},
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
  EXPECT_EQ(split_outside_quotes("a='x'',y',b='Ada's, c',d", ','),
            (Views{"a='x'',y'", "b='Ada's, c'", "d"}));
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
  for (const auto& [text, open] : cases) EXPECT_EQ(statement_ends(text).open_quote, open) << text;
}

// Where a quoted value ends, and the text it stands for: a doubled quote of its kind is one
// quote, one between two letters or digits (of any script) is an apostrophe, and any other
// quote of its kind closes it, whatever follows.
TEST(CommandText, AQuotedValueEndsAtTheQuoteThatClosesIt) {
  struct Case {
    std::string_view text;
    std::optional<std::string> value;  // none when no quote closes it
    std::string_view after;
  };
  const Case cases[] = {
      {"'x'", "x", ""},
      {"'' AND b", "", " AND b"},
      {"'',b", "", ",b"},
      {"'O''Brien' x", "O'Brien", " x"},
      {"'''' x", "'", " x"},
      {"'it''' x", "it'", " x"},
      {"'Ada's book', b", "Ada's book", ", b"},
      {"'rock'n'roll'", "rock'n'roll", ""},
      {"'5'6'", "5'6", ""},
      {"'l\xC3\xA9'\xC3\xA9t\xC3\xA9'", "l\xC3\xA9'\xC3\xA9t\xC3\xA9", ""},  // l'été
      {"'Di' city='Oslo'", "Di", " city='Oslo'"},
      {"'Ada'AND city='Oslo'", "Ada'AND city=", "Oslo'"},
      {"'x'-- y'", "x", "-- y'"},
      {"'x''y", std::nullopt, ""},
      {"'O\\'Brien'", "O\\", "Brien'"},
      {"'a\xC2\xA0'b'", "a\xC2\xA0", "b'"},  // U+00A0 is white space, not a letter
      {"\"say \"\"hi\"\"\"", "say \"hi\"", ""},
      {"\"O'Brien\" x", "O'Brien", " x"},
      {"'x\"' y", "x\"", " y"},
      {"\"it\"s\"", "it\"s", ""},
      {"'open", std::nullopt, ""},
      {"'it''", std::nullopt, ""},
      {"'", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::size_t> end = quoted_end(c.text, 0);
    ASSERT_EQ(end.has_value(), c.value.has_value()) << c.text;
    if (!end) continue;
    EXPECT_EQ(unquote(c.text.substr(0, *end)), *c.value) << c.text;
    EXPECT_EQ(c.text.substr(*end), c.after) << c.text;
  }
}

// Where a text stops being one statement, as the walk by characters decided it before the
// one-pass search: quotes after every kind of character (white space of one and of several
// bytes, the opening punctuation, letters, a closing quote, damaged and cut-off characters),
// doubled and escaped quotes, and ";" inside and outside quoted values.
TEST(CommandText, StatementEndsAreTheOpenQuoteAndTheFirstSemicolonOutsideQuotes) {
  constexpr std::optional<std::size_t> kNone;
  struct Case {
    std::string_view text;
    std::optional<std::size_t> open_quote;
    std::optional<std::size_t> semicolon;
  };
  const Case cases[] = {
      {"", kNone, kNone},
      {";", kNone, 0u},
      {"a;", kNone, 1u},
      {"a; b", kNone, 1u},
      {"EMBED k [1, 2, 3]", kNone, kNone},
      {"INSERT t a='x;y'; ", kNone, 16u},
      {"INSERT t a='x;y'; b", kNone, 16u},
      {"a='it''s'; b", kNone, 9u},
      {"a='it\\'s'; b", kNone, 9u},
      {"a=\"say \\\"hi\\\"\"; b", kNone, 14u},
      {"a=O'Brien;", kNone, 9u},
      {"a=O'Brien; b='x", 13u, 9u},
      {"'", 0u, kNone},
      {"\"", 0u, kNone},
      {"';'", kNone, kNone},
      {"x';'", kNone, 2u},
      {"a='x', b=\"y", 9u, kNone},
      {"a = \"x' WHERE b; c", 4u, kNone},
      {"a=('x;'); b", kNone, 8u},
      {"a!='x';b", kNone, 6u},
      {"a<'x;", 2u, kNone},
      {"a\t'x;'", kNone, kNone},
      {"a\n'x;", 2u, kNone},
      {"a\xC2\xA0'x;'", kNone, kNone},       // U+00A0 NO-BREAK SPACE is white space
      {"a\xE3\x80\x80'x;'", kNone, kNone},   // U+3000 IDEOGRAPHIC SPACE
      {"a\xE2\x80\x8B'x;'", kNone, 6u},      // U+200B ZERO WIDTH SPACE is not
      {"a\xC3\xA9'x;'", kNone, 5u},          // a letter of two bytes
      {"a\xF0\x9F\x98\x80'x;'", kNone, 7u},  // a character of four bytes
      {"a\xA0'x;'", kNone, 4u},              // a stray continuation byte
      {"a\xC2'x;'", kNone, 4u},              // a cut-off character
      {"a\xE3\x80'x;'", kNone, 5u},          // another, of three bytes
      {"a\x80\x80\x80\x80'x;'", kNone, 7u},  // four continuation bytes
      {"a \xC2\xA0\xA0'x;'", kNone, 7u},     // a whole space and a stray byte after it
      {"\xC2\xA0'x'; 'y", 7u, 5u},
      {"a='x'\"y\"; 'z'", kNone, 8u},
      {"a=\"x'y\";z", kNone, 7u},
      {"a='x'';'", kNone, kNone},     // a doubled quote
      {"a='it's; b'", kNone, kNone},  // an apostrophe between letters
      {"a='it's'; b", kNone, 8u},
      {"a='x' ; 'y", 8u, 6u},
  };
  for (const Case& c : cases) {
    const StatementEnds ends = statement_ends(c.text);
    EXPECT_EQ(ends.open_quote, c.open_quote) << c.text;
    EXPECT_EQ(ends.semicolon, c.semicolon) << c.text;
  }
}

// The marker search reads many bytes at once: wherever a marker or a near miss stands, in
// texts of every length around its blocks, it answers as a plain substring search does.
TEST(CommandText, AMarkerIsFoundWhereverItStands) {
  const std::string_view pieces[] = {"--", "/*", "-", "/", "*", "*/", "-/", "/-", "-*"};
  for (std::size_t length = 0; length <= 50; ++length) {
    for (const std::string_view piece : pieces) {
      for (std::size_t at = 0; at + piece.size() <= length; ++at) {
        // A vector's text around it: a "-" every few bytes but no marker.
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += i % 4 == 1 ? '-' : '0';
        text.replace(at, piece.size(), piece);
        const bool plain =
            text.find("--") != std::string::npos || text.find("/*") != std::string::npos;
        EXPECT_EQ(holds_comment_marker(text), plain) << text;
      }
    }
  }
  EXPECT_FALSE(holds_comment_marker(""));
  EXPECT_FALSE(holds_comment_marker("-"));
}

// The words of everyday values hold only characters a word may; every other character is
// found where it starts, in either reading of quotes, and shown by code point and name, and so
// is a run of letters that mixes scripts, each run between marks judged on its own.
TEST(CommandText, AWordHoldsOnlyWhatAWordMay) {
  constexpr std::optional<std::size_t> kNone;
  struct Case {
    std::string_view text;
    std::optional<std::size_t> as_characters;   // Quotes::AreCharacters
    std::optional<std::size_t> outside_quotes;  // Quotes::OpenValues
  };
  const Case cases[] = {
      {"a@b.co 2024-01-05 12:30 C# 007 -1 +5 1.5e3 50% ~/x C:\\x", kNone, kNone},
      {"https://x.org/a?b=c&d=e Z\u00fcrich \u6771\u4eac $5 \u20ac5 5\u20ac snake_case", kNone,
       kNone},
      {"Zu\u0308rich \u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 Hawai\u02bbi #tag @user",
       kNone, kNone},
      // Runs apart are judged apart: Cyrillic before "@", Latin after it.
      {"\u0438\u0432\u0430\u043d@example.com \u041c\u043e\u0441\u043a\u0432\u0430/Oslo", kNone,
       kNone},
      {"", kNone, kNone},
      {"\u2018Oslo\u2019", 0u, 0u},
      {"Oslo\u2014keep", 4u, 4u},
      {"Oslo)", 4u, 4u},
      {"Oslo*/", 4u, 4u},
      {"a,b", 1u, 1u},
      {"a\007b", 1u, 1u},
      {"a\377b", 1u, 1u},
      {"ab\xc3", 2u, 2u},
      {"x\u200by", 1u, 1u},
      {"O'Brien", 1u, 1u},
      // Look-alikes of letters, a mark that begins a run, joiners where no script needs them.
      {"\u24c4slo", 0u, 0u},
      {"x\u00bd", 1u, 1u},
      {"a-\u0308b", 2u, 2u},
      {"Os\u200dlo", 2u, 2u},
      {"Os\u200clo", 2u, 2u},
      // A run mixing Cyrillic and Latin, found where it starts.
      {"a@\u041eslo", 2u, 2u},
      // A quoted value is a character like any other to a word, and passed over in a name.
      {"'q'", 0u, kNone},
      {"\"my key\" x", 0u, kNone},
      {"'q' \u00abx\u00bb", 0u, 4u},
      {"x='a'", 2u, kNone},
      {"'\u041eslo' x", 0u, kNone},
  };
  const auto at = [](std::string_view text, Quotes quotes) -> std::optional<std::size_t> {
    if (const std::optional<WordFault> fault = find_word_fault(text, quotes)) return fault->at;
    return std::nullopt;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(at(c.text, Quotes::AreCharacters), c.as_characters) << c.text;
    EXPECT_EQ(at(c.text, Quotes::OpenValues), c.outside_quotes) << c.text;
  }
  // A run that mixes scripts is found whole, with its scripts.
  const std::optional<WordFault> mixed =
      find_word_fault("x a@\u041eslo.org", Quotes::AreCharacters);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->end - mixed->at, std::string_view("\u041eslo").size());
  EXPECT_EQ(mixed->scripts, (std::vector<std::string_view>{"Cyrillic", "Latin"}));
  EXPECT_EQ(word_at("x a@\u041eslo.org", mixed->at), "a@\u041eslo.org");
  // The refusal names the whole word, between white space, and the character.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"city = \u2018Oslo\u2019",
       "\u2018Oslo\u2019 holds \u2018 (U+2018 LEFT SINGLE QUOTATION MARK)"},
      {"a Oslo\u2013keep b", "Oslo\u2013keep holds \u2013 (U+2013 EN DASH)"},
      {"x\tab\007c", "ab\007c holds U+0007 <control-0007>"},
      {"a\u00a0b\u200bc", "b\u200bc holds U+200B ZERO WIDTH SPACE"},
      {"k\xff", "k\xff holds the byte 0xFF, which starts no UTF-8 character"},
      {"\u24c4slo", "\u24c4slo holds \u24c4 (U+24C4 CIRCLED LATIN CAPITAL LETTER O)"},
      {"Os\u200dlo", "Os\u200dlo holds U+200D ZERO WIDTH JOINER"},
  };
  for (const auto& [text, start] : refusals) {
    const std::optional<WordFault> fault = find_word_fault(text, Quotes::AreCharacters);
    ASSERT_TRUE(fault) << text;
    const std::string refusal = foreign_character_refusal(text, fault->at, true);
    EXPECT_TRUE(
        refusal.starts_with(std::string(start) + ", which a word outside quotes cannot hold"))
        << refusal;
    EXPECT_TRUE(refusal.ends_with("to keep it as written")) << refusal;
    EXPECT_FALSE(foreign_character_refusal(text, fault->at, false).ends_with("as written"));
  }
}

}  // namespace
}  // namespace quorvel::query_router::command_text

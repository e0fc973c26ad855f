#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/utf8.hpp"

namespace quorvel::platform::unicode {
namespace {

TEST(Unicode, WhiteSpaceAndAlphanumerics) {
  for (char32_t c :
       {U'\t', U' ', U'\u0085', U'\u00a0', U'\u2000', U'\u200a', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << std::uint32_t(c);
  }
  for (char32_t c : {U'\u200b', U'\ufeff', U'a', U'\u180e'}) EXPECT_FALSE(is_white_space(c));
  for (char32_t c : {U'a', U'Z', U'7', U'\u00e9', U'\u00b2', U'\u2160', U'\u0663', U'\u4e2d'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << std::uint32_t(c);
  }
  for (char32_t c : {U'_', U'-', U'\u00a0', U'\u200b', U'\u2603'}) EXPECT_FALSE(is_alphanumeric(c));
  // White space beyond ASCII begins with a byte that a walk looking for it stops at.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (!is_white_space(c)) continue;
    std::string encoded;
    utf8::append(encoded, c);
    EXPECT_TRUE(may_start_white_space(static_cast<unsigned char>(encoded[0]))) << std::uint32_t(c);
  }
}

// Every code point: an identifier character is one UAX #31 takes (XID_Continue, XID_Start to
// begin) and UTS #39 allows (ICU's recommended and inclusion sets), and the answer for ASCII,
// given without ICU, is ICU's.
TEST(Identifiers, AreTheStandardsCharactersForEveryCodePoint) {
  UErrorCode status = U_ZERO_ERROR;
  const USet* recommended = uspoof_getRecommendedSet(&status);
  const USet* inclusion = uspoof_getInclusionSet(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool allowed = uset_contains(recommended, c) || uset_contains(inclusion, c);
    const bool character = allowed && u_hasBinaryProperty(c, UCHAR_XID_CONTINUE);
    const bool start = c == '_' || (allowed && u_hasBinaryProperty(c, UCHAR_XID_START));
    ASSERT_EQ(is_identifier_character(static_cast<char32_t>(c)), character) << c;
    ASSERT_EQ(is_identifier_start(static_cast<char32_t>(c)), start) << c;
  }
}

// What ICU's own look-ups say of `c` for the word rules, each asked on its own.
WordCharacter icu_word_character(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const bool allowed = uset_contains(uspoof_getRecommendedSet(&status), c) ||
                       uset_contains(uspoof_getInclusionSet(&status), c);
  WordCharacter character;
  character.identifier_start = c == '_' || (allowed && u_hasBinaryProperty(c, UCHAR_XID_START));
  character.identifier_character = allowed && u_hasBinaryProperty(c, UCHAR_XID_CONTINUE);
  character.currency_sign = u_charType(c) == U_CURRENCY_SYMBOL;
  if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) character.digit = u_charDigitValue(c);
  UScriptCode extensions[USCRIPT_CODE_LIMIT];
  const int32_t count = uscript_getScriptExtensions(c, extensions, USCRIPT_CODE_LIMIT, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << c;
  if (count > 1) {
    character.script = WordCharacter::kSeveralScripts;
  } else if (extensions[0] != USCRIPT_COMMON && extensions[0] != USCRIPT_INHERITED) {
    character.script = extensions[0];
  }
  return character;
}

// Every code point: the one look a character costs answers what ICU's look-ups answer, from the
// table for the Basic Multilingual Plane and from ICU beyond it.
TEST(WordCharacters, AnswerAsIcusLookUpsForEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const WordCharacter expected = icu_word_character(c);
    const WordCharacter character = word_character(static_cast<char32_t>(c));
    ASSERT_EQ(character.identifier_start, expected.identifier_start) << c;
    ASSERT_EQ(character.identifier_character, expected.identifier_character) << c;
    ASSERT_EQ(character.currency_sign, expected.currency_sign) << c;
    ASSERT_EQ(character.digit, expected.digit) << c;
    ASSERT_EQ(character.script, expected.script) << c;
  }
}

// Every code point of the table's plane, alone and beside a Latin letter, an ASCII digit and a
// Devanagari digit: one reading of the word finds the identifier, the scripts and the digits
// that ICU's look-ups, asked one rule at a time, find in it.
TEST(WordCharacters, OneReadingAgreesWithEachRuleForEveryCodePointOfThePlane) {
  struct Expected {
    std::size_t length = 0;
    bool one_script = true;
    std::optional<DigitMix> mix;
  };
  const auto expected_of = [](const std::u32string& word, IdentifierStart start) {
    Expected expected;
    std::optional<char32_t> zero;
    std::size_t first = 0;
    std::optional<int> only;
    for (const char32_t c : word) {
      const WordCharacter character = icu_word_character(static_cast<UChar32>(c));
      const bool taken = expected.length == 0
                             ? character.identifier_start ||
                                   (start == IdentifierStart::LetterOrDigit &&
                                    character.digit >= 0 && character.identifier_character)
                             : character.identifier_character;
      if (!taken) break;
      if (character.script == WordCharacter::kSeveralScripts ||
          (character.script != WordCharacter::kNoScript && only && *only != character.script)) {
        expected.one_script = false;
      }
      if (character.script != WordCharacter::kNoScript) only = character.script;
      if (character.digit >= 0) {
        const char32_t digit_zero = c - static_cast<char32_t>(character.digit);
        if (!zero) {
          zero = digit_zero;
          first = expected.length;
        } else if (digit_zero != *zero && !expected.mix) {
          expected.mix = DigitMix{first, expected.length};
        }
      }
      std::string encoded;
      utf8::append(encoded, c);
      expected.length += encoded.size();
    }
    return expected;
  };
  constexpr std::size_t kAt = 7;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    // Joiners are read with their context, which the joiner cases above test.
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x200C || c == 0x200D) continue;
    for (const std::u32string& word : {std::u32string{c}, std::u32string{U'a', c},
                                       std::u32string{c, U'1'}, std::u32string{U'\u0967', c}}) {
      std::string text;
      for (const char32_t d : word) utf8::append(text, d);
      for (const IdentifierStart start :
           {IdentifierStart::Letter, IdentifierStart::LetterOrDigit}) {
        const Expected expected = expected_of(word, start);
        DigitSystems digits;
        const IdentifierRun run = read_identifier(text, start, digits, kAt);
        ASSERT_EQ(run.length, expected.length) << text;
        ASSERT_EQ(identifier_length(text, start), expected.length) << text;
        ASSERT_EQ(run.one_script, expected.one_script) << text;
        ASSERT_EQ(digits.mix().has_value(), expected.mix.has_value()) << text;
        if (expected.mix) {
          ASSERT_EQ(digits.mix()->first, kAt + expected.mix->first) << text;
          ASSERT_EQ(digits.mix()->other, kAt + expected.mix->other) << text;
        }
      }
    }
  }
}

TEST(Identifiers, LettersAndTheirLookAlikes) {
  // Letters of any recommended script, the okina and the Japanese prolonged sound mark (letters
  // that look like a mark and a dash), begin and continue one.
  for (char32_t c : {U'a', U'_', U'\u00dc', U'\u00df', U'\u6771', U'\u0915', U'\u02bb', U'\u30fc',
                     U'\u041c', U'\u3005'}) {
    EXPECT_TRUE(is_identifier_start(c)) << std::uint32_t(c);
    EXPECT_TRUE(is_identifier_character(c)) << std::uint32_t(c);
  }
  // Digits, marks and the middle dot of Catalan continue one only.
  for (char32_t c : {U'7', U'\u0663', U'\u0301', U'\u094d', U'\u093f', U'\u00b7'}) {
    EXPECT_FALSE(is_identifier_start(c)) << std::uint32_t(c);
    EXPECT_TRUE(is_identifier_character(c)) << std::uint32_t(c);
  }
  // Look-alikes of letters (circled, Roman numeral, click, modifier letters that read as marks,
  // tatweel, full-width, superscript, fraction), letters of scripts in limited or no use
  // (Cherokee, Runic), connectors other than "_", and what was never a letter.
  for (char32_t c : {U'\u24c4', U'\u2160', U'\u01c3', U'\u01c0', U'\u02d0', U'\u02c8',    U'\u02ca',
                     U'\u02cb', U'\ua78c', U'\ua4f8', U'\u0640', U'\uff21', U'\u00b2',    U'\u00bd',
                     U'\u13a0', U'\u16a0', U'\u203f', U'$',      U'-',      U'\u20ac',    U'\u200c',
                     U'\u200d', U'\u3164', U'\ufe0f', U'\u034f', U'\u00ad', U'\U0001F600'}) {
    EXPECT_FALSE(is_identifier_start(c)) << std::uint32_t(c);
    EXPECT_FALSE(is_identifier_character(c)) << std::uint32_t(c);
  }
}

TEST(Identifiers, LengthTakesJoinersWhereTheStandardAllowsThem) {
  struct Case {
    std::string_view text;
    std::size_t length;  // as a name; as a run of a value too unless `run_length` says
  };
  const std::vector<Case> cases = {
      {"Oslo", 4},
      {"_a1 b", 3},
      {"Z\u00fcrich-x", 7},
      {"Hawai\u02bbi", 8},
      {"\u6771\u4eac1", 7},
      {"a\u00e91\u00b2", 4},  // a superscript is no digit
      {"x\u00bd", 1},
      {"\u24c4slo", 0},
      {"\u0301a", 0},
      // A non-joiner that breaks a cursive connection: Persian ی, then خ, both dual-joining.
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645", 17},
      // ... with transparent marks on both sides: beh, fatha, ZWNJ, fatha, alef.
      {"\u0628\u064e\u200c\u064e\u0627", 11},
      // A joiner and a non-joiner after a virama: Devanagari क, virama, then ष.
      {"\u0915\u094d\u200d\u0937", 12},
      {"\u0915\u094d\u200c\u0937", 12},
      // After a virama even where the word ends.
      {"\u0915\u094d\u200d", 9},
      // Nowhere else: between Latin letters, after a mark that is no virama, after alef (which
      // joins nothing on its left), before a letter that joins nothing on its right, twice in a
      // row, at the start.
      {"Os\u200dlo", 2},
      {"Os\u200clo", 2},
      {"e\u0301\u200dx", 3},
      {"\u0627\u200c\u0628", 2},
      {"\u0628\u200c\u0621", 2},
      {"\u0628\u200c", 2},
      {"\u0628\u200d\u0628", 2},
      {"\u0915\u094d\u200c\u200d\u0937", 9},
      {"\u200d\u0915", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identifier_length(c.text, IdentifierStart::Letter), c.length) << c.text;
  }
  // A run of a value may begin with a digit, of any recommended script, but not with a mark.
  EXPECT_EQ(identifier_length("2024", IdentifierStart::Letter), 0u);
  EXPECT_EQ(identifier_length("2024", IdentifierStart::LetterOrDigit), 4u);
  EXPECT_EQ(identifier_length("\u0663a", IdentifierStart::LetterOrDigit), 3u);
  EXPECT_EQ(identifier_length("\u0301a", IdentifierStart::LetterOrDigit), 0u);
  EXPECT_EQ(identifier_length("\u00b2", IdentifierStart::LetterOrDigit), 0u);
}

TEST(Identifiers, ScriptsMixedBeyondTheModeratelyRestrictiveLevel) {
  using Names = std::vector<std::string_view>;
  struct Case {
    std::string_view identifier;
    Names scripts;
  };
  const std::vector<Case> cases = {
      // One script, and Latin with Han and kana, with Hangul, or with one other script.
      {"Oslo", {}},
      {"\u041c\u043e\u0441\u043a\u0432\u0430", {}},
      {"Z\u00fcrich", {}},
      {"Tokyo\u6771\u4eac", {}},
      {"abc\u3072\u3089\u30ab\u30bf\u6f22\u5b57\u30fc", {}},
      {"Seoul\ud55c\uad6d", {}},
      {"abc\u0915", {}},
      {"\u0915\u094d\u200d\u0937", {}},
      {"\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", {}},
      // Cyrillic or Greek among Latin letters; Han and kana with Hangul.
      {"\u041eslo", {"Cyrillic", "Latin"}},
      {"Osl\u043e", {"Latin", "Cyrillic"}},
      {"\u03b1lpha", {"Greek", "Latin"}},
      {"\u6f22\u3072\ud55c", {"Han", "Hiragana", "Hangul"}},
      // A mark shared by kana stands for both.
      {"\u30fc\ud55c", {"Hiragana", "Katakana", "Hangul"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mixed_scripts(c.identifier), c.scripts) << c.identifier;
}

TEST(NumberingSystems, TheDigitsOfOneWordAreOfOneSystem) {
  struct Case {
    std::string_view word;
    std::optional<DigitMix> mix;  // where the first digit and the first of another system stand
  };
  const Case cases[] = {
      {"2024", std::nullopt},
      {"", std::nullopt},
      {"Oslo", std::nullopt},
      {"\u0967\u0968", std::nullopt},        // Devanagari alone
      {"\u0915\u0967\u0968", std::nullopt},  // ... after a Devanagari letter
      {"a\u0663b\u0664", std::nullopt},      // Arabic-Indic among letters
      {"1\u09ea", DigitMix{0, 1}},           // ASCII, then a Bengali four that reads as 8
      {"3\u0663", DigitMix{0, 1}},           // ... an Arabic-Indic three
      {"\u0661\u06f1", DigitMix{0, 2}},      // Arabic-Indic, then Extended Arabic-Indic
      {"\u09672", DigitMix{0, 3}},           // Devanagari, then ASCII
      {"Room1-\u09ea", DigitMix{4, 6}},      // across marks, the whole word
      {"x\u0967y\u0968z9", DigitMix{1, 9}},  // letters between
  };
  for (const Case& c : cases) {
    const std::optional<DigitMix> mix = mixed_digits(c.word);
    ASSERT_EQ(mix.has_value(), c.mix.has_value()) << c.word;
    if (mix) {
      EXPECT_EQ(mix->first, c.mix->first) << c.word;
      EXPECT_EQ(mix->other, c.mix->other) << c.word;
    }
  }
  EXPECT_EQ(digit_zero(U'7'), U'0');
  EXPECT_EQ(digit_zero(U'\u09ea'), U'\u09e6');
  EXPECT_EQ(digit_zero(U'x'), std::nullopt);
  EXPECT_EQ(digit_zero(U'\u00b2'), std::nullopt);  // a superscript is no decimal digit (No)
  EXPECT_EQ(digit_zero(U'\u2160'), std::nullopt);  // nor a Roman numeral (Nl)
  EXPECT_EQ(numbering_system_name(U'0'), "ASCII");
  EXPECT_EQ(numbering_system_name(U'\u09e6'), "Bengali");
  EXPECT_EQ(numbering_system_name(U'\u0660'), "Arabic-Indic");
  EXPECT_EQ(numbering_system_name(U'\u06f0'), "Extended Arabic-Indic");
  EXPECT_EQ(numbering_system_name(U'\u19d0'), "New Tai Lue");
}

// Every decimal digit of the standard: its system is the one its zero heads, every zero is
// named, and a digit beside a digit of its own system or of another is judged as ICU's spoof
// checker judges mixed numbers.
TEST(NumberingSystems, EveryDigitAgreesWithTheSpoofCheckersMixedNumbers) {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  uspoof_setChecks(checker, USPOOF_MIXED_NUMBERS, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::vector<char32_t> zeros;
  std::vector<char32_t> digits;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) continue;
    const auto digit = static_cast<char32_t>(c);
    digits.push_back(digit);
    const auto zero = static_cast<char32_t>(c - u_charDigitValue(c));
    ASSERT_EQ(digit_zero(digit), zero) << c;
    if (zeros.empty() || zeros.back() != zero) zeros.push_back(zero);
  }
  ASSERT_GT(zeros.size(), 60u);
  for (char32_t zero : zeros) {
    EXPECT_FALSE(numbering_system_name(zero).starts_with("U+")) << std::uint32_t(zero);
  }
  const auto spoof_mixed = [&](const std::string& word) {
    UErrorCode check_status = U_ZERO_ERROR;
    const int32_t failed = uspoof_check2UTF8(
        checker, word.data(), static_cast<int32_t>(word.size()), nullptr, &check_status);
    EXPECT_TRUE(U_SUCCESS(check_status)) << word;
    return (failed & USPOOF_MIXED_NUMBERS) != 0;
  };
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char32_t digit = digits[i];
    // A digit of the system after its own, and the digit after it in its own (or before, for a
    // nine).
    const char32_t zero = *digit_zero(digit);
    const auto at = std::find(zeros.begin(), zeros.end(), zero);
    const char32_t other = *(at + 1 == zeros.end() ? zeros.begin() : at + 1) + (i % 10);
    const char32_t same = digit - zero == 9 ? digit - 1 : digit + 1;
    for (const char32_t second : {other, same}) {
      std::string word;
      utf8::append(word, digit);
      utf8::append(word, second);
      ASSERT_EQ(mixed_digits(word).has_value(), spoof_mixed(word)) << word;
      ASSERT_EQ(mixed_digits(word).has_value(), second == other) << word;
    }
  }
  uspoof_close(checker);
}

TEST(Unicode, CharacterNames) {
  EXPECT_EQ(character_name(U'\u2018'), "LEFT SINGLE QUOTATION MARK");
  EXPECT_EQ(character_name(U'a'), "LATIN SMALL LETTER A");
  // A corrected name replaces a misspelt one; controls have only a label.
  EXPECT_EQ(character_name(U'\ufe18'),
            "PRESENTATION FORM FOR VERTICAL RIGHT WHITE LENTICULAR BRACKET");
  EXPECT_EQ(character_name(U'\u0007'), "<control-0007>");
  EXPECT_EQ(character_name(U'\u0378'), "<unassigned-0378>");
  EXPECT_EQ(code_point_and_name(U'\ufe0f'), "U+FE0F VARIATION SELECTOR-16");
  EXPECT_EQ(code_point_and_name(U'\U000e0101'), "U+E0101 VARIATION SELECTOR-18");
}

TEST(Unicode, ToUpperFullMapping) {
  struct Case {
    std::string in;
    std::string out;
  };
  // clang-format off
  const Case cases[] = {
      {"select", "SELECT"},
      {"", ""},
      {"\xC4\xB1nsert", "INSERT"},                 // dotless i
      {"stra\xC3\x9F" "e", "STRASSE"},             // sharp s grows
      {"\xEF\xAC\x81nd", "FIND"},                  // fi ligature grows
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
      {"a\xFF" "b", "A\xFF" "B"},                  // a stray byte stays
      {"\xC3\xA9\xC3", "\xC3\x89\xC3"},            // a cut-off character stays
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::platform::unicode

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::unicode {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// Whether a character whose UTF-8 form begins with `lead`, a byte beyond ASCII, may be white
// space: only 0xC2 (U+0085, U+00A0), 0xE1 (U+1680), 0xE2 (U+2000..U+205F) and 0xE3 (U+3000)
// begin one, so that a walk looking for white space passes every other character undecoded.
// No byte that continues a character is one of them.
inline bool may_start_white_space(unsigned char lead) {
  return lead == 0xC2 || (lead >= 0xE1 && lead <= 0xE3);
}

// The Alphabetic property, or a number of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The Default_Ignorable_Code_Point property: characters that show nothing where no font draws
// them, letters and marks among them (U+115F and U+3164 HANGUL FILLER, the variation selectors
// U+FE00..U+FE0F and U+E0100..U+E01EF, U+034F COMBINING GRAPHEME JOINER), besides the format
// characters (U+00AD, U+200B..U+200F, U+2060..U+206F, U+FEFF and others).
bool is_default_ignorable(char32_t c);

// Characters that a quoted diagnostic text shows as an escape: control, format, surrogate,
// private-use and unassigned characters, line and paragraph separators, spaces other than
// U+0020, combining marks (Grapheme_Extend) and the default-ignorable characters.
bool needs_debug_escape(char32_t c);

// General category Sc: "$", "€", "£", "¥" and the other currency signs.
bool is_currency_sign(char32_t c);

// Whether a reader cannot see `c` as itself where a text shows it: the characters that
// needs_debug_escape names, apart from white space, which shows as space, and the combining
// marks that show on the character before them (U+0308 COMBINING DIAERESIS).
bool is_unseen(char32_t c);

// ---- Identifiers ----
//
// The letters of a word written outside quotes, on every road: the characters Unicode's
// identifier syntax takes (UAX #31: XID_Start to begin one, XID_Continue after it) that its
// security mechanisms allow in identifiers (UTS #39: Identifier_Status Allowed, ICU's
// recommended and inclusion sets). Computed from ICU once, at first use; ASCII is answered
// without it. So a circled letter, a Roman numeral, a superscript, a fraction, a full-width
// letter, a click letter, a modifier letter that reads as a mark (U+02D0 MODIFIER LETTER
// TRIANGULAR COLON, U+0640 ARABIC TATWEEL) and the letters of scripts no longer in use are none.

// Whether `c` may begin an identifier: "_", or XID_Start and allowed.
bool is_identifier_start(char32_t c);

// Whether `c` may stand in an identifier after its first character: XID_Continue and allowed
// (letters, nonspacing and spacing marks, decimal digits, "_", U+00B7 MIDDLE DOT).
bool is_identifier_character(char32_t c);

// What may begin an identifier: a letter or "_" (a name), or also a decimal digit (a run of
// letters inside a value, such as 2024 or 1st).
enum class IdentifierStart { Letter, LetterOrDigit };

// What the word rules ask of one character, answered in one look: whether an identifier may
// begin with it or hold it, the value of a decimal digit, its script, and whether it is a
// currency sign. The characters of the Basic Multilingual Plane are answered from a table that
// ICU's properties fill once, at first use; ASCII and the other planes from ICU as they come.
struct WordCharacter {
  // No script counts for the character: its Script_Extensions are Common or Inherited alone.
  static constexpr int kNoScript = -1;
  // Its Script_Extensions name several scripts, or ICU cannot tell them.
  static constexpr int kSeveralScripts = -2;

  bool identifier_start = false;      // is_identifier_start
  bool identifier_character = false;  // is_identifier_character
  bool currency_sign = false;         // is_currency_sign
  // The value of a decimal digit (general category Nd), 0 to 9; -1 for any other character.
  int digit = -1;
  // The one script its Script_Extensions name, as ICU numbers them (UScriptCode), else
  // kNoScript or kSeveralScripts.
  int script = kNoScript;
};
WordCharacter word_character(char32_t c);

// The length in bytes of the identifier that begins `text`: one `start` character, then
// identifier characters, and U+200C ZERO WIDTH NON-JOINER and U+200D ZERO WIDTH JOINER only
// where UAX #31 allows them (A1: a non-joiner that breaks a cursive connection, between a
// left- or dual-joining letter and a right- or dual-joining one with only transparent
// characters between; A2 and B: either joiner after a letter, nonspacing marks and a virama,
// as in Persian and Indic words). 0 when no identifier begins there.
std::size_t identifier_length(std::string_view text, IdentifierStart start);

// The scripts whose letters `identifier` mixes beyond UTS #39's moderately restrictive level
// (ICU's spoof checker): Cyrillic or Greek with Latin, or Han with Hangul and kana, say, while
// Latin with one other recommended script, and Latin with Han and Japanese kana or with Hangul,
// stay. Named as Unicode names them ("Cyrillic", "Latin"), in the order they first occur, a
// character shared by several scripts (U+30FC KATAKANA-HIRAGANA PROLONGED SOUND MARK) standing
// for each; empty when the identifier stays within the level. ASCII is answered without ICU.
std::vector<std::string_view> mixed_scripts(std::string_view identifier);

// ---- Numbering systems ----
//
// UTS #39's mixed-number detection (ICU's spoof checker has it as a check of its own): the
// decimal digits of one word, every character of general category Nd, come from one numbering
// system, since a digit of one system can look like another digit of another (BENGALI DIGIT FOUR
// like an 8, ARABIC-INDIC DIGIT THREE like EXTENDED ARABIC-INDIC DIGIT THREE, which is another
// code point). Unicode keeps each system's ten digits consecutive, zero first, so a digit's
// system is named by its zero.

// The zero of the numbering system of `c`, a decimal digit ("0" for "7", U+09E6 BENGALI DIGIT
// ZERO for U+09EA BENGALI DIGIT FOUR); nothing for a character that is none. ASCII is answered
// without ICU.
std::optional<char32_t> digit_zero(char32_t c);

// Where `word` mixes numbering systems: the byte offsets of its first digit and of the first
// digit of another system than that one's; nothing when its digits are of one system, or it
// holds none. Bytes that start no well-formed character are passed over.
struct DigitMix {
  std::size_t first = 0;
  std::size_t other = 0;
};
std::optional<DigitMix> mixed_digits(std::string_view word);

// The numbering systems of one word's digits, told in the order the digits stand (see
// mixed_digits above): where the first digit stands, and where the first of another system
// than its own does. Later digits change nothing once a second system is found.
class DigitSystems {
 public:
  // Takes the digit at `at` whose system's zero is `zero`.
  void take(char32_t zero, std::size_t at) {
    if (!zero_) {
      zero_ = zero;
      first_ = at;
    } else if (zero != *zero_ && !other_) {
      other_ = at;
    }
  }
  // Takes the digits of `part`, which stands at `at`. Bytes that start no well-formed character
  // are passed over.
  void read(std::string_view part, std::size_t at);
  // The first digit and the first of another system, if the digits taken mix systems.
  std::optional<DigitMix> mix() const;

 private:
  std::optional<char32_t> zero_;
  std::size_t first_ = 0;
  std::optional<std::size_t> other_;
};

// What one reading of an identifier found.
struct IdentifierRun {
  // Its length in bytes, as identifier_length gives it.
  std::size_t length = 0;
  // Whether its letters are of one script alone (Common and Inherited apart), which every
  // restriction level but ASCII-only allows, so that mixed_scripts need not ask the spoof
  // checker.
  bool one_script = true;
};

// identifier_length, reading each character once for every word rule: the identifier sets,
// the scripts of its letters, and its decimal digits, which are told to `digits` at `at` plus
// their offset in `text`.
IdentifierRun read_identifier(std::string_view text, IdentifierStart start, DigitSystems& digits,
                              std::size_t at = 0);

// mixed_scripts of an identifier that read_identifier read as `run`, its letters not read again.
std::vector<std::string_view> mixed_scripts(std::string_view identifier, const IdentifierRun& run);

// The numbering system whose zero is `zero`, as its digits are named: "ASCII" for 0 to 9, else
// the name of the zero without "DIGIT ZERO", in title case ("Bengali", "Arabic-Indic",
// "Extended Arabic-Indic").
std::string numbering_system_name(char32_t zero);

// Whether a reader could take `c` for part of a word: a letter, mark, number or connector of
// any script (the Alphabetic property, general categories L, M, N and Pc, XID_Continue), or a
// zero-width joiner, whether or not an identifier may hold it.
bool looks_like_word_character(char32_t c);

// The character's code point and name as a refusal names it: "U+FE0F VARIATION SELECTOR-16".
std::string code_point_and_name(char32_t c);

// The character's name as the standard gives it ("LEFT SINGLE QUOTATION MARK"), its corrected
// name where the standard corrected one, else a label of its kind ("<control-0007>",
// "<unassigned-0378>").
std::string character_name(char32_t c);

// The full upper-case mapping of the root locale, which may change the length ("ß" -> "SS",
// "ﬁ" -> "FI", dotless "ı" -> "I"). Bytes that are not well-formed UTF-8 are kept as they are.
std::string to_upper(std::string_view utf8);

}  // namespace quorvel::platform::unicode

#pragma once

#include <string>
#include <string_view>

namespace quorvel::platform::unicode {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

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

// Whether a reader cannot see `c` as itself where a text shows it: the characters that
// needs_debug_escape names, apart from white space, which shows as space, and the combining
// marks that show on the character before them (U+0308 COMBINING DIAERESIS).
bool is_unseen(char32_t c);

// Whether `c` can stand inside a word of any script: a letter, a mark or a number (general
// categories L, M and N), a connector such as "_" (Pc) or a currency sign (Sc), unless it is
// default-ignorable. The zero-width joiners are not: a word holds one only between letters or
// marks (joins_letters).
bool is_word_character(char32_t c);

// U+200C ZERO WIDTH NON-JOINER and U+200D ZERO WIDTH JOINER.
bool is_joiner(char32_t c);

// Whether a joiner between `before` and `after` stands where words of several scripts hold one
// (a non-joiner between two Persian letters, a joiner after a Devanagari virama): both are
// letters or marks (general categories L and M) that are not default-ignorable.
bool joins_letters(char32_t before, char32_t after);

// Whether `c` may start a name: "_", or a letter of any script (the Alphabetic property, marks
// apart) that is not default-ignorable.
bool is_name_start(char32_t c);

// Whether `c` may stand in a name after its first character: "_", or a letter, a mark or a
// number of any script (Alphabetic, or general category M or N) that is not default-ignorable.
bool is_name_character(char32_t c);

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

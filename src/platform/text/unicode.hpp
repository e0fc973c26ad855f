#pragma once

#include <string>
#include <string_view>

namespace quorvel::platform::unicode {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// The Alphabetic property, or a number of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Characters that a quoted diagnostic text shows as an escape: control, format, surrogate,
// private-use and unassigned characters, line and paragraph separators, spaces other than
// U+0020, and combining marks (Grapheme_Extend).
bool needs_debug_escape(char32_t c);

// Whether `c` can stand inside a word of any script: a letter, a mark or a number (general
// categories L, M and N), a connector such as "_" (Pc), a currency sign (Sc), or one of the
// zero-width joiners U+200C and U+200D, which words of several scripts hold.
bool is_word_character(char32_t c);

// The character's name as the standard gives it ("LEFT SINGLE QUOTATION MARK"), its corrected
// name where the standard corrected one, else a label of its kind ("<control-0007>",
// "<unassigned-0378>").
std::string character_name(char32_t c);

// The full upper-case mapping of the root locale, which may change the length ("ß" -> "SS",
// "ﬁ" -> "FI", dotless "ı" -> "I"). Bytes that are not well-formed UTF-8 are kept as they are.
std::string to_upper(std::string_view utf8);

}  // namespace quorvel::platform::unicode

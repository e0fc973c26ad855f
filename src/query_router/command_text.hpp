#pragma once

// Cutting of command texts: trimming and splitting at Unicode white space, and finding
// keywords and separators outside quoted values.
//
// A quoted value starts with a single or double quote at the start of the text or right after
// white space or one of `=<>!,(`, and runs to the quote of the same kind that closes it (or to
// the end of the text when none does). Within it, two quotes of its kind in a row stand for one
// quote, as the parsed statements read them ('O''Brien'), and a quote of its kind between two
// letters or digits is an apostrophe inside a word ('Ada's book'); any other quote of its kind
// closes it. A quote anywhere else, as in O'Brien, is an ordinary character. Keywords and
// separators inside a quoted value are never found.
//
// Every function is pure; views point into the text passed in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/unicode.hpp"

namespace quorvel::query_router::command_text {

// The refusal of a text holding more than one statement, on either road.
inline constexpr std::string_view kOneStatement = "You can only execute one statement at a time.";

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Whether the text holds a Unicode white-space character.
bool has_white_space(std::string_view text);

// Cuts at single white-space characters from the left until `max_pieces` pieces exist; the last
// piece is the whole rest. Two white-space characters in a row make an empty piece.
std::vector<std::string_view> split_pieces(std::string_view text, std::size_t max_pieces);

// The runs of non-white-space characters.
std::vector<std::string_view> split_words(std::string_view text);

// ASCII letters compared without regard to case; every other byte exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

struct Cut {
  std::string_view before;  // up to the white space in front of the keyword
  std::string_view after;   // from the first character after the white space behind it
};

// The first occurrence of `keyword` (upper-case ASCII, matched without regard to case) as a
// word of its own outside quoted values, with one or more white-space characters on each side.
std::optional<Cut> cut_at_keyword(std::string_view text, std::string_view keyword);

// The first occurrence of `needle` outside quoted values.
std::optional<std::size_t> find_outside_quotes(std::string_view text, std::string_view needle);

// Cuts at every `separator` outside quoted values; every piece counts, empty ones too.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator);

// Where a text stops being one whole statement: the opening quote of a quoted value that no
// quote closes, and the first ";" outside quoted values (as find_outside_quotes finds it). One
// pass that moves by byte searches from one quote or ";" to the next, so a text without them
// costs three searches of its bytes.
struct StatementEnds {
  std::optional<std::size_t> open_quote;
  std::optional<std::size_t> semicolon;
};
StatementEnds statement_ends(std::string_view text);

// The refusal of a quoted value that no quote closes, on the text from its opening quote on.
inline constexpr std::string_view kUnterminatedQuote = "Unterminated quoted value: {}";
// The refusal of such a value when a quote of its kind inside it was read as an apostrophe
// because a letter or digit follows it ('Bo'LIMIT 1): the value up to that quote, and the
// words after it.
inline constexpr std::string_view kWordsAfterQuote =
    "Unexpected words after the quoted value {}: {} (a quote between two letters or digits is "
    "read as an apostrophe; put white space after the closing quote)";

// Where the quoted value whose opening quote is text[open] ends: just past its closing quote,
// or nothing when no quote closes it.
std::optional<std::size_t> quoted_end(std::string_view text, std::size_t open);

// The refusal of the quoted value whose opening quote, text[open], no quote closes:
// kWordsAfterQuote at its first apostrophe, which was most likely meant to close it, or
// kUnterminatedQuote when it holds none.
std::string unclosed_quote_refusal(std::string_view text, std::size_t open);

// The first comment marker of the statement language ("--" or "/*") outside quoted values:
// which it is, and the text from the start of the word that holds it (after the last white
// space outside quoted values before it) to the end.
struct Comment {
  std::string_view marker;
  std::string_view from_word;
};
std::optional<Comment> find_comment(std::string_view text);

// Whether "--" or "/*" stands anywhere in `text`, quoted or not.
bool holds_comment_marker(std::string_view text);

// What a whole quoted value (its quotes included, as quoted_end delimits it) stands for: the
// text between its quotes, with each doubled quote of its kind read as one.
std::string unquote(std::string_view quoted);

// A text of at least two characters that begins and ends with the same quote character.
bool is_quoted(std::string_view text);

// Whether every "[" of `text` is closed by a later "]" and every "]" closes one. Quotes are
// not looked at.
bool brackets_balance(std::string_view text);

// ---- Words outside quotes ----
//
// A word written outside quoted values (a value, an embedding key, the word between EDGE
// CREATE's ids) is runs of letters, each run an identifier as Unicode's identifier rules have
// it (platform::unicode::identifier_length: a letter, a digit or "_", then the letters, marks
// and digits UAX #31 takes and UTS #39 recommends, with a zero-width joiner only where UAX #31
// allows one), between currency signs and the marks that everyday values hold, kWordMarks:
// dates, times, e-mail addresses, paths and URLs with their queries (2024-01-05, 12:30,
// a@b.co, C:\x, ~/x, https://x.org/a?b=c&d=e), C#, -1, +5 and 1.5e3. Each run is judged on its
// own, so that the two sides of an e-mail address or of a path may be written in two scripts,
// but the letters of one run may not mix scripts beyond UTS #39's moderately restrictive level
// (platform::unicode::mixed_scripts: a Cyrillic О among Latin letters), and the digits of one
// word, whatever its runs, are of one numbering system (platform::unicode::mixed_digits: no
// Bengali ৪, which looks like an 8, beside ASCII digits). Every other character
// is refused by name rather than taken into the word: quotation marks of every kind (an ASCII
// quote that opens no quoted value, curly and angle quotes, backquotes, acute accents,
// full-width quotes), brackets, "," and ";" where the form reads neither, dashes other than
// "-", "*" (so "*/"), "!", "^", "|", symbols, control and format characters, every
// default-ignorable character but a joiner where a run may hold one, look-alikes of letters
// (circled letters, Roman numerals, fractions, superscripts, full-width letters), a mark that
// begins a run, and bytes that are no UTF-8.
inline constexpr std::string_view kWordMarks = "-.@:/\\?=&#+%~";

// The refusal of a character no word may hold: the word that holds it (from the white space
// before it to the white space after it) and the character, shown with its code point and
// name ("‘ (U+2018 LEFT SINGLE QUOTATION MARK)"; an invisible one by code point and name
// alone, a byte that is no UTF-8 as such), then kQuoteAsWritten where a text is taken.
inline constexpr std::string_view kForeignCharacter =
    "{} holds {}, which a word outside quotes cannot hold: such a word holds only the letters "
    "and digits of Unicode identifiers (UTS #39), currency signs, _ and - . @ : / \\ ? = & # + "
    "% ~";
inline constexpr std::string_view kQuoteAsWritten =
    "; quote it, with ' or \", to keep it as written";

// The first thing in `text` that no word may hold, white space apart, which separates words:
// a character, a run of letters that mixes scripts, or a word whose digits, every one of its
// decimal digits, mix numbering systems (platform::unicode::mixed_digits: 1৪, 12:٣٠).
// `Quotes::AreCharacters` reads `text` as unquoted words, in which a quote is one more character no
// word holds; `Quotes::OpenValues` passes over the quoted values in it, as the commands delimit
// them.
enum class Quotes { AreCharacters, OpenValues };
struct WordFault {
  std::size_t at = 0;                     // where the character, the run or the word starts
  std::size_t end = 0;                    // where it ends
  std::vector<std::string_view> scripts;  // the scripts the run mixes; empty for a character
  // For a word whose digits mix numbering systems, where in the word (from `at`) they do.
  std::optional<platform::unicode::DigitMix> digits;
};
std::optional<WordFault> find_word_fault(std::string_view text, Quotes quotes);

// The word of `text` that holds text[at]: from the white space before it to the white space
// after it.
std::string_view word_at(std::string_view text, std::size_t at);

// The character that starts at text[at] as a refusal shows it: itself where it can be seen,
// and always by code point and name, since a quote or a dash looks much like another ("‘
// (U+2018 LEFT SINGLE QUOTATION MARK)"); one that shows nothing by code point and name alone
// ("U+FE0F VARIATION SELECTOR-16"), a byte that is no UTF-8 as such.
std::string describe_character(std::string_view text, std::size_t at);

// kForeignCharacter for the character that starts at text[at], advising quotes when
// `quoting_works` (where the word stands, a quoted text is taken).
std::string foreign_character_refusal(std::string_view text, std::size_t at, bool quoting_works);

}  // namespace quorvel::query_router::command_text

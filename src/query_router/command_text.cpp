#include "query_router/command_text.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace quorvel::query_router::command_text {
namespace {

// The length of the white-space character at `pos`, 0 when there is none. Bytes that do not
// decode are never white space.
std::size_t space_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  if (!platform::unicode::may_start_white_space(c)) return 0;
  auto decoded = platform::utf8::decode(text, pos);
  if (!decoded || !platform::unicode::is_white_space(decoded->code_point)) return 0;
  return decoded->length;
}

// Where the first white space at or after `pos` starts; text.size() when there is none. The
// walk goes a byte at a time rather than a character at a time: a byte that continues a
// character starts no white space, so it finds the same white space without decoding.
std::size_t next_space(std::string_view text, std::size_t pos) {
  for (; pos < text.size(); ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return pos;
    if (platform::unicode::may_start_white_space(c) && space_length(text, pos) > 0) return pos;
  }
  return pos;
}

// Where the character that ends at `end` (> `begin`) starts, no earlier than `begin`. Every
// byte that does not continue a character is where a walk by characters stops, so the
// character before `end` starts at the nearest such byte before it; the caller checks that a
// whole character lies there, and takes the last byte alone otherwise.
std::size_t char_start_before(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t start = end - 1;
  while (start > begin && end - start < 4 && !platform::utf8::is_char_boundary(text, start)) {
    --start;
  }
  return start;
}

// The length of the white-space character that ends at `end` (> `begin`) and starts no
// earlier than `begin`, 0 when there is none.
std::size_t space_length_before(std::string_view text, std::size_t begin, std::size_t end) {
  const std::size_t start = char_start_before(text, begin, end);
  const std::size_t n = space_length(text, start);
  return n == end - start ? n : 0;
}

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_word_byte(char c) {
  return is_ascii_alphanumeric(static_cast<unsigned char>(c)) || c == '_';
}

// Whether a letter or digit starts at `pos`.
bool alphanumeric_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return is_ascii_alphanumeric(c);
  const auto decoded = platform::utf8::decode(text, pos);
  return decoded && platform::unicode::is_alphanumeric(decoded->code_point);
}

// Whether a letter or digit ends at `end`, starting no earlier than `begin`.
bool alphanumeric_before(std::string_view text, std::size_t begin, std::size_t end) {
  if (end <= begin) return false;
  const std::size_t start = char_start_before(text, begin, end);
  const auto decoded = platform::utf8::decode(text, start);
  return decoded && decoded->length == end - start &&
         platform::unicode::is_alphanumeric(decoded->code_point);
}

bool opens_quote_after(char previous) {
  switch (previous) {
    case '=':
    case '<':
    case '>':
    case '!':
    case ',':
    case '(':
      return true;
    default:
      return false;
  }
}

// Walks a text character by character, knowing for each whether it lies in a quoted value.
class QuoteWalker {
 public:
  explicit QuoteWalker(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  // Whether the character at pos() belongs to a quoted value (its quotes included).
  bool quoted() const { return pos_ < quoted_until_ || opens_here(); }

  void advance() {
    char c = text_[pos_];
    if (opens_here()) quoted_until_ = quoted_end(text_, pos_).value_or(text_.size());
    previous_ = c;
    // Commands are mostly ASCII, whose characters need no decoding.
    if (static_cast<unsigned char>(c) < 0x80) {
      previous_space_ = c == ' ' || (c >= 0x09 && c <= 0x0D);
      ++pos_;
      return;
    }
    previous_space_ = space_length(text_, pos_) > 0;
    pos_ += platform::utf8::length_at(text_, pos_);
  }

  // Moves on to `end` over a run of letters, which holds no white space and no quote.
  void pass_letters(std::size_t end) {
    previous_ = text_[end - 1];
    previous_space_ = false;
    pos_ = end;
  }

 private:
  bool opens_here() const {
    if (pos_ < quoted_until_) return false;
    char c = text_[pos_];
    if (c != '\'' && c != '"') return false;
    return pos_ == 0 || previous_space_ || opens_quote_after(previous_);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Where the quoted value the walk is in, or last was in, ends.
  std::size_t quoted_until_ = 0;
  char previous_ = 0;
  bool previous_space_ = false;
};

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = space_length(text, begin)) begin += n;
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_length_before(text, begin, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool has_white_space(std::string_view text) { return next_space(text, 0) < text.size(); }

std::vector<std::string_view> split_pieces(std::string_view text, std::size_t max_pieces) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pieces.size() + 1 < max_pieces && (pos = next_space(text, pos)) < text.size()) {
    pieces.push_back(text.substr(start, pos - start));
    pos += space_length(text, pos);
    start = pos;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (std::size_t n = space_length(text, pos)) pos += n;
    std::size_t start = pos;
    pos = next_space(text, pos);
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::optional<Cut> cut_at_keyword(std::string_view text, std::string_view keyword) {
  std::optional<std::size_t> space_start;  // where the white-space run before pos() began
  for (QuoteWalker walker(text); !walker.done(); walker.advance()) {
    std::size_t pos = walker.pos();
    if (space_length(text, pos) > 0) {
      if (!space_start) space_start = pos;
      continue;
    }
    std::optional<std::size_t> run = space_start;
    space_start.reset();
    if (!run || walker.quoted()) continue;
    std::size_t end = pos + keyword.size();
    if (end > text.size() || !ascii_iequals(text.substr(pos, keyword.size()), keyword)) continue;
    if (space_length(text, end) == 0) continue;
    std::size_t after = end;
    while (std::size_t n = space_length(text, after)) after += n;
    return Cut{text.substr(0, *run), text.substr(after)};
  }
  return std::nullopt;
}

std::optional<std::size_t> find_outside_quotes(std::string_view text, std::string_view needle) {
  for (QuoteWalker walker(text); !walker.done(); walker.advance()) {
    if (!walker.quoted() && text.substr(walker.pos()).starts_with(needle)) return walker.pos();
  }
  return std::nullopt;
}

std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (QuoteWalker walker(text); !walker.done(); walker.advance()) {
    if (!walker.quoted() && text[walker.pos()] == separator) {
      pieces.push_back(text.substr(start, walker.pos() - start));
      start = walker.pos() + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

namespace {

// Whether a quote at `pos`, outside quoted values, opens one: at the start of the text, or after
// white space or one of `=<>!,(`. Quotes and ";" are ASCII, which no well-formed character of
// several bytes contains and every walk by characters stops at, so the character before `pos`
// is the one a walk would have passed last.
bool quote_opens_at(std::string_view text, std::size_t pos) {
  return pos == 0 || opens_quote_after(text[pos - 1]) || space_length_before(text, 0, pos) > 0;
}

}  // namespace

bool holds_comment_marker(std::string_view text) {
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Sixteen pairs at a time: a search for "--" stops at every "-", and a vector written as text
  // holds one every few bytes.
  const __m128i dash = _mm_set1_epi8('-');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i star = _mm_set1_epi8('*');
  for (; i + 17 <= n; i += 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const __m128i pairs =
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(first, dash), _mm_cmpeq_epi8(second, dash)),
                     _mm_and_si128(_mm_cmpeq_epi8(first, slash), _mm_cmpeq_epi8(second, star)));
    if (_mm_movemask_epi8(pairs) != 0) return true;
  }
  for (; i + 1 < n; ++i) {
    if ((data[i] == '-' && data[i + 1] == '-') || (data[i] == '/' && data[i + 1] == '*')) {
      return true;
    }
  }
  return false;
}

StatementEnds statement_ends(std::string_view text) {
  const char* data = text.data();
  const std::size_t n = text.size();
  // The next position of `c` at or after `from`; n when there is none.
  const auto next = [&](char c, std::size_t from) -> std::size_t {
    if (from >= n) return n;
    const void* hit = std::memchr(data + from, c, n - from);
    return hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : n;
  };
  // Each kept position is the next of its byte from where the walk stands; a search runs again
  // only once the walk has passed it, so each byte is searched for across the text once.
  std::size_t single = next('\'', 0);
  std::size_t double_quote = next('"', 0);
  std::size_t semicolon = next(';', 0);
  StatementEnds ends;
  while (true) {
    const std::size_t at = std::min({single, double_quote, semicolon});
    if (at == n) return ends;
    const char c = text[at];
    if (c == ';') {
      // Only the first counts.
      ends.semicolon = at;
      semicolon = n;
      continue;
    }
    std::size_t after = at + 1;
    if (quote_opens_at(text, at)) {
      const std::optional<std::size_t> end = quoted_end(text, at);
      if (!end) {
        ends.open_quote = at;
        return ends;
      }
      after = *end;
    }
    if (single < after) single = next('\'', after);
    if (double_quote < after) double_quote = next('"', after);
    if (semicolon < after) semicolon = next(';', after);
  }
}

namespace {

// The walk of a quoted value from its opening quote: where it ends, if a quote closes it, and
// the first quote of its kind it passed over as an apostrophe.
struct QuotedScan {
  std::optional<std::size_t> end;
  std::optional<std::size_t> first_apostrophe;
};

QuotedScan scan_quoted(std::string_view text, std::size_t open) {
  const char quote = text[open];
  QuotedScan scan;
  std::size_t from = open + 1;
  while (true) {
    const std::size_t at = text.find(quote, from);
    if (at == std::string_view::npos) return scan;
    if (at + 1 < text.size() && text[at + 1] == quote) {
      from = at + 2;
    } else if (alphanumeric_before(text, open + 1, at) && alphanumeric_at(text, at + 1)) {
      if (!scan.first_apostrophe) scan.first_apostrophe = at;
      from = at + 1;
    } else {
      scan.end = at + 1;
      return scan;
    }
  }
}

}  // namespace

std::optional<std::size_t> quoted_end(std::string_view text, std::size_t open) {
  return scan_quoted(text, open).end;
}

std::string unclosed_quote_refusal(std::string_view text, std::size_t open) {
  if (const std::optional<std::size_t> at = scan_quoted(text, open).first_apostrophe) {
    return fmt::format(kWordsAfterQuote, text.substr(open, *at + 1 - open), text.substr(*at + 1));
  }
  return fmt::format(kUnterminatedQuote, text.substr(open));
}

std::optional<Comment> find_comment(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"--", "/*"};
  // Most texts hold no marker at all, and a byte search says so faster than the walk.
  if (!holds_comment_marker(text)) return std::nullopt;
  std::size_t word_start = 0;
  for (QuoteWalker walker(text); !walker.done(); walker.advance()) {
    if (walker.quoted()) continue;
    const std::size_t pos = walker.pos();
    if (const std::size_t n = space_length(text, pos)) {
      word_start = pos + n;
      continue;
    }
    for (const std::string_view marker : kMarkers) {
      if (text.substr(pos).starts_with(marker)) return Comment{marker, text.substr(word_start)};
    }
  }
  return std::nullopt;
}

std::string unquote(std::string_view quoted) {
  const char quote = quoted.front();
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string text;
  text.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    text += inner[i];
    if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) ++i;
  }
  return text;
}

bool is_quoted(std::string_view text) {
  return text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
         text.back() == text.front();
}

namespace {

// Whether the character at `pos`, not white space, stands between runs of letters as a word
// holds it: a mark of kWordMarks, "$" or another currency sign.
bool between_letters_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return c == '$' || kWordMarks.find(static_cast<char>(c)) != std::string_view::npos;
  const auto decoded = platform::utf8::decode(text, pos);
  return decoded && platform::unicode::is_currency_sign(decoded->code_point);
}

constexpr std::string_view kStrayByte = "the byte 0x{:02X}, which starts no UTF-8 character";
constexpr std::string_view kShownCharacter = "{} ({})";

}  // namespace

std::optional<WordFault> find_word_fault(std::string_view text, Quotes quotes) {
  // The word being read. Its digits can mix numbering systems only where a run beyond ASCII
  // stands in it: the digits of such a run are told as the run is read, and the rest of the
  // word's, before and after its runs, once one such run is found.
  std::size_t word_start = 0;
  bool beyond_ascii = false;
  platform::unicode::DigitSystems digits;
  std::size_t digits_told_to = 0;
  const auto tell_digits_to = [&](std::size_t to) {
    digits.read(text.substr(digits_told_to, to - digits_told_to), digits_told_to);
    digits_told_to = to;
  };
  const auto mixed_digits_up_to = [&](std::size_t word_end) -> std::optional<WordFault> {
    if (!beyond_ascii) return std::nullopt;
    tell_digits_to(word_end);
    const std::optional<platform::unicode::DigitMix> mix = digits.mix();
    if (!mix) return std::nullopt;
    return WordFault{word_start,
                     word_end,
                     {},
                     platform::unicode::DigitMix{mix->first - word_start, mix->other - word_start}};
  };
  for (QuoteWalker walker(text); !walker.done();) {
    const std::size_t pos = walker.pos();
    if (quotes == Quotes::OpenValues && walker.quoted()) {
      walker.advance();
      continue;
    }
    if (const std::size_t space = space_length(text, pos)) {
      if (std::optional<WordFault> mixed = mixed_digits_up_to(pos)) return mixed;
      word_start = pos + space;
      beyond_ascii = false;
      digits = {};
      digits_told_to = word_start;
      walker.advance();
      continue;
    }
    // A run of ASCII letters and digits, nearly every run, is whole where ASCII that is no
    // letter, or the end, follows it, and mixes no scripts.
    std::size_t ascii_end = pos;
    while (ascii_end < text.size() && is_ascii_word_byte(text[ascii_end])) ++ascii_end;
    if (ascii_end > pos &&
        (ascii_end == text.size() || static_cast<unsigned char>(text[ascii_end]) < 0x80)) {
      walker.pass_letters(ascii_end);
      continue;
    }
    if (between_letters_at(text, pos)) {
      walker.advance();
      continue;
    }
    tell_digits_to(pos);
    const platform::unicode::IdentifierRun run = platform::unicode::read_identifier(
        text.substr(pos), platform::unicode::IdentifierStart::LetterOrDigit, digits, pos);
    if (run.length == 0) {
      return WordFault{pos, pos + platform::utf8::length_at(text, pos), {}, {}};
    }
    std::vector<std::string_view> scripts =
        platform::unicode::mixed_scripts(text.substr(pos, run.length), run);
    if (!scripts.empty()) {
      // Digits of two systems, which belong to two scripts too, are named as such.
      const std::string_view word = word_at(text, pos);
      const auto at = static_cast<std::size_t>(word.data() - text.data());
      if (auto word_digits = platform::unicode::mixed_digits(word)) {
        return WordFault{at, at + word.size(), {}, word_digits};
      }
      return WordFault{pos, pos + run.length, std::move(scripts), {}};
    }
    beyond_ascii = true;
    digits_told_to = pos + run.length;
    walker.pass_letters(pos + run.length);
  }
  return mixed_digits_up_to(text.size());
}

std::string describe_character(std::string_view text, std::size_t pos) {
  const auto decoded = platform::utf8::decode(text, pos);
  if (!decoded) return fmt::format(kStrayByte, static_cast<unsigned char>(text[pos]));
  const char32_t c = decoded->code_point;
  std::string named = platform::unicode::code_point_and_name(c);
  if (platform::unicode::needs_debug_escape(c)) return named;
  return fmt::format(kShownCharacter, text.substr(pos, decoded->length), named);
}

std::string_view word_at(std::string_view text, std::size_t at) {
  std::size_t begin = at;
  while (begin > 0) {
    const std::size_t start = char_start_before(text, 0, begin);
    const std::size_t n = space_length(text, start);
    if (n > 0 && start + n == begin) break;
    begin = start;
  }
  const std::size_t end = next_space(text, at);
  return text.substr(begin, end - begin);
}

std::string foreign_character_refusal(std::string_view text, std::size_t at, bool quoting_works) {
  std::string refusal =
      fmt::format(kForeignCharacter, word_at(text, at), describe_character(text, at));
  if (quoting_works) refusal += kQuoteAsWritten;
  return refusal;
}

bool brackets_balance(std::string_view text) {
  std::size_t open = 0;
  for (char c : text) {
    if (c == '[') {
      ++open;
    } else if (c == ']') {
      if (open == 0) return false;
      --open;
    }
  }
  return open == 0;
}

}  // namespace quorvel::query_router::command_text

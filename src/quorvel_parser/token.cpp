/*
 * Maps words to keyword kinds, and gives tokens their payloads and the text that errors show. One
 * array of texts, built from the keyword and operator lists and indexed by a kind's number, serves
 * both directions: `as_str` reads it by index, and `keyword_from_str` searches a sorted table made
 * from its keyword part. A token's factory pairs the kind with a payload type. The accessors go by
 * that payload type, while `display` chooses the accessor from the kind.
 */
#include "quorvel_parser/token.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace quorvel::quorvel_parser {
namespace {

// Every tenth keyword, at the numbers the keyword table gives it.
static_assert(
    static_cast<int>(TokenKind::Is) == 14 && static_cast<int>(TokenKind::Join) == 24 &&
    static_cast<int>(TokenKind::By) == 34 && static_cast<int>(TokenKind::Distinct) == 44 &&
    static_cast<int>(TokenKind::Values) == 54 && static_cast<int>(TokenKind::Column) == 64 &&
    static_cast<int>(TokenKind::Restrict) == 74 && static_cast<int>(TokenKind::Float) == 84 &&
    static_cast<int>(TokenKind::Time) == 94 && static_cast<int>(TokenKind::Neighbors) == 104 &&
    static_cast<int>(TokenKind::Label) == 114 && static_cast<int>(TokenKind::Cosine) == 124 &&
    static_cast<int>(TokenKind::Connected) == 134 && static_cast<int>(TokenKind::Evict) == 144 &&
    static_cast<int>(TokenKind::Transaction) == 154 && static_cast<int>(TokenKind::Block) == 164 &&
    static_cast<int>(TokenKind::Unlink) == 174 && static_cast<int>(TokenKind::Artifacts) == 184 &&
    static_cast<int>(TokenKind::Tolerance) == 194 && static_cast<int>(TokenKind::Total) == 204);
// Swapping two entries that lie between the tenth ones would leave the assertion above true, so
// these pin five more numbers.
static_assert(static_cast<int>(TokenKind::Select) == 7 &&
              static_cast<int>(TokenKind::DotProduct) == 126 &&
              static_cast<int>(TokenKind::Begin) == 152 &&
              static_cast<int>(TokenKind::Repair) == 180 &&
              static_cast<int>(TokenKind::Meta) == 183);

// clang-format off
constexpr std::array<std::string_view, kTokenKindCount> kKindTexts = {
    "identifier", "integer", "float", "string",
#define QUORVEL_PARSER_TEXT(name, text) text,
    QUORVEL_PARSER_KEYWORDS(QUORVEL_PARSER_TEXT)
    QUORVEL_PARSER_OPERATORS(QUORVEL_PARSER_TEXT)
#undef QUORVEL_PARSER_TEXT
    "EOF", "error",
};
// clang-format on

constexpr std::string_view kDotProductSynonym = "DOTPRODUCT";
// Bounds on the upper-cased word, not on its source bytes: "OR" has 2 and "DOT_PRODUCT" has 11. A
// longer keyword needs a larger maximum, or the lookup refuses it before searching.
constexpr std::size_t kMinKeywordBytes = 2;
constexpr std::size_t kMaxKeywordBytes = 11;

// Keyword texts sorted for binary search, the synonym included.
struct KeywordEntry {
  std::string_view text;
  TokenKind kind;
};
// Both ends count: 209 - 4 + 1 = 206. The table holds one entry more, for the synonym.
constexpr std::size_t kKeywordCount =
    static_cast<std::size_t>(kLastKeyword) - static_cast<std::size_t>(kFirstKeyword) + 1;

// Built on the first call and shared afterwards; the language makes that initialisation safe
// across threads. The order is by bytes, so "DOTPRODUCT" comes before "DOT_PRODUCT" ('P' is below
// '_'), and both carry the same kind.
const std::array<KeywordEntry, kKeywordCount + 1>& sorted_keywords() {
  static const auto table = [] {
    std::array<KeywordEntry, kKeywordCount + 1> entries{};
    for (std::size_t i = 0; i < kKeywordCount; ++i) {
      auto kind = static_cast<TokenKind>(static_cast<std::size_t>(kFirstKeyword) + i);
      entries[i] = {kKindTexts[static_cast<std::size_t>(kind)], kind};
    }
    entries[kKeywordCount] = {kDotProductSynonym, TokenKind::DotProduct};
    std::sort(entries.begin(), entries.end(),
              [](const KeywordEntry& a, const KeywordEntry& b) { return a.text < b.text; });
    return entries;
  }();
  return table;
}

// The only characters outside ASCII whose full upper-case mapping is pure ASCII. Any other
// character outside ASCII upper-cases to text that holds a character outside ASCII, which no
// keyword does, so a word containing one is never a keyword.
struct AsciiUpper {
  char32_t code_point;
  std::string_view upper;
};
constexpr AsciiUpper kAsciiUppers[] = {
    {0x00DF, "SS"}, {0x0131, "I"},   {0x017F, "S"},   {0xFB00, "FF"}, {0xFB01, "FI"},
    {0xFB02, "FL"}, {0xFB03, "FFI"}, {0xFB04, "FFL"}, {0xFB05, "ST"}, {0xFB06, "ST"},
};

std::optional<std::string_view> ascii_upper_of(char32_t c) {
  for (const auto& entry : kAsciiUppers) {
    if (entry.code_point == c) return entry.upper;
  }
  return std::nullopt;
}

}  // namespace

// Upper-cases into a fixed buffer and gives up at the first character that cannot belong to a
// keyword. For example, "croß" becomes C, R, O, then "SS", and is found as CROSS.
std::optional<TokenKind> keyword_from_str(std::string_view word) {
  char upper[kMaxKeywordBytes];
  std::size_t length = 0;
  auto append = [&](std::string_view part) {
    // Checked before copying, so the buffer cannot overflow: with 10 bytes held, "SS" would make
    // 12 and is refused whole.
    if (length + part.size() > kMaxKeywordBytes) return false;
    std::copy(part.begin(), part.end(), upper + length);
    length += part.size();
    return true;
  };
  std::size_t pos = 0;
  while (pos < word.size()) {
    char c = word[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      // Digits and '_' pass unchanged, which lets "dot_product" match.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!append(std::string_view(&c, 1))) return std::nullopt;
      ++pos;
      continue;
    }
    auto decoded = platform::utf8::decode(word, pos);
    // Malformed UTF-8 makes the word a non-keyword, not an error.
    if (!decoded) return std::nullopt;
    auto mapped = ascii_upper_of(decoded->code_point);
    if (!mapped || !append(*mapped)) return std::nullopt;
    // Advances by the source length, which can differ from what was appended: U+FB01 takes 3 bytes
    // and adds the 2 of "FI".
    pos += decoded->length;
  }
  // Also covers the empty word, which skips the loop.
  if (length < kMinKeywordBytes) return std::nullopt;

  std::string_view key(upper, length);
  const auto& table = sorted_keywords();
  auto it = std::lower_bound(
      table.begin(), table.end(), key,
      [](const KeywordEntry& entry, std::string_view text) { return entry.text < text; });
  // The search yields the first entry not below the key, so equality must still be tested: "SELEC"
  // lands on SELECT and is rejected.
  if (it == table.end() || it->text != key) return std::nullopt;
  return it->kind;
}

std::string_view as_str(TokenKind kind) {
  auto index = static_cast<std::size_t>(kind);
  // The enum's byte can hold 250 to 255, beyond the last kind; those give an empty view.
  return index < kKindTexts.size() ? kKindTexts[index] : std::string_view{};
}

// The payload stays `monostate`, so the accessors return their empty or zero values.
Token::Token(TokenKind kind, Span span) : kind_(kind), span_(span) {}

Token::Token(TokenKind kind, Span span,
             std::variant<std::monostate, std::string, std::int64_t, double> payload)
    : kind_(kind), span_(span), payload_(std::move(payload)) {}

Token Token::ident(std::string name, Span span) {
  return Token(TokenKind::Ident, span, std::move(name));
}
Token Token::integer(std::int64_t value, Span span) {
  return Token(TokenKind::IntegerLiteral, span, value);
}
Token Token::float_literal(double value, Span span) {
  return Token(TokenKind::FloatLiteral, span, value);
}
Token Token::string_literal(std::string text, Span span) {
  return Token(TokenKind::StringLiteral, span, std::move(text));
}
Token Token::error(std::string message, Span span) {
  return Token(TokenKind::Error, span, std::move(message));
}

const std::string& Token::text() const {
  // Static, so that the returned reference outlives the call. Otherwise the reference points into
  // the token and is valid only as long as its payload.
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : kEmpty;
}

std::int64_t Token::int_value() const {
  const auto* value = std::get_if<std::int64_t>(&payload_);
  // A float token also gives 0, not its truncated value, so check the kind to tell a literal 0
  // apart.
  return value ? *value : 0;
}

double Token::float_value() const {
  const auto* value = std::get_if<double>(&payload_);
  return value ? *value : 0.0;
}

std::string Token::display() const {
  switch (kind_) {
    case TokenKind::Ident:
      return text();
    case TokenKind::IntegerLiteral:
      return std::to_string(int_value());
    case TokenKind::FloatLiteral:
      return platform::text::float_plain(float_value());
    case TokenKind::StringLiteral:
      return "'" + text() + "'";
    case TokenKind::Error:
      return "error: " + text();
    default:
      // Keywords keep no source spelling, so "select" is shown as SELECT.
      return std::string(as_str(kind_));
  }
}

}  // namespace quorvel::quorvel_parser

#include "quorvel_parser/lexer.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace quorvel::quorvel_parser {
namespace {

constexpr std::string_view kSourceTooLong = "statement text too long: {} bytes, at most {}";
constexpr std::string_view kUnterminatedString = "unterminated string literal";
constexpr std::string_view kUnexpectedCharacter = "unexpected character: '{}'";
constexpr std::string_view kInvalidFloat = "invalid float: {}";

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_sign(char c) { return c == '-' || c == '+'; }

}  // namespace

NumberSpelling number_spelling(std::string_view text) {
  auto digit_at = [&](std::size_t i) { return i < text.size() && is_ascii_digit(text[i]); };
  if (!digit_at(0)) return {};
  std::size_t i = 0;
  auto skip_digits = [&] {
    while (digit_at(i)) ++i;
  };
  skip_digits();
  bool is_float = false;
  if (i < text.size() && text[i] == '.' && digit_at(i + 1)) {
    ++i;
    skip_digits();
    is_float = true;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && is_sign(text[i])) ++i;
    skip_digits();
    is_float = true;
  }
  return {i, is_float};
}

std::expected<NumberValue, NumberFault> number_value(std::string_view text,
                                                     NumberSpelling spelling) {
  if (spelling.is_float) {
    const auto value = platform::text::parse_f64(text);
    // The spelling is digits throughout, so only an exponent without digits fails here.
    if (!value) return std::unexpected(NumberFault::NotANumber);
    if (!std::isfinite(*value)) return std::unexpected(NumberFault::OutOfRange);
    return *value;
  }
  // Digits alone, after an optional sign, fail only by not fitting.
  const auto value = platform::text::parse_i64(text);
  if (!value) return std::unexpected(NumberFault::OutOfRange);
  return *value;
}

std::expected<NumberValue, NumberFault> read_number(std::string_view word) {
  const std::size_t sign = !word.empty() && is_sign(word.front()) ? 1 : 0;
  const NumberSpelling spelling = number_spelling(word.substr(sign));
  if (spelling.length == 0 || sign + spelling.length != word.size()) {
    return std::unexpected(NumberFault::NotANumber);
  }
  return number_value(word, spelling);
}

std::size_t name_length(std::string_view text) {
  if (text.empty() || !(is_ascii_letter(text[0]) || text[0] == '_')) return 0;
  std::size_t pos = 1;
  while (pos < text.size()) {
    const char byte = text[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      if (!is_ascii_letter(byte) && !is_ascii_digit(byte) && byte != '_') break;
      ++pos;
      continue;
    }
    // A byte that starts no well-formed character is no letter.
    const auto decoded = platform::utf8::decode(text, pos);
    if (!decoded || !platform::unicode::is_alphanumeric(decoded->code_point)) break;
    pos += decoded->length;
  }
  return pos;
}

std::expected<void, ParseError> check_source_length(std::size_t byte_length) {
  if (byte_length <= kMaxSourceBytes) return {};
  return std::unexpected(ParseError::custom(
      fmt::format(fmt::runtime(kSourceTooLong), byte_length, kMaxSourceBytes), Span::of(0, 0)));
}

std::expected<Lexer, ParseError> Lexer::create(std::string_view source) {
  QUORVEL_RETURN_IF_ERROR(check_source_length(source.size()));
  return Lexer(source);
}

Lexer::Char Lexer::peek() const {
  auto byte = static_cast<unsigned char>(source_[pos_]);
  if (byte < 0x80) return {byte, 1};
  if (auto decoded = platform::utf8::decode(source_, pos_)) {
    return {decoded->code_point, static_cast<std::uint32_t>(decoded->length)};
  }
  return {kReplacementCharacter, 1};
}

char Lexer::byte_at(std::size_t ahead) const {
  std::size_t index = pos_ + ahead;
  return index < source_.size() ? source_[index] : '\0';
}

bool Lexer::eat(char c) {
  if (at_end() || source_[pos_] != c) return false;
  ++pos_;
  return true;
}

std::optional<Token> Lexer::skip_trivia() {
  while (!at_end()) {
    const char byte = source_[pos_];
    if (byte == '-' && byte_at(1) == '-') {
      // The line feed itself is skipped as white space on the next round.
      pos_ += 2;
      while (!at_end() && source_[pos_] != '\n') ++pos_;
      continue;
    }
    if (byte == '/' && byte_at(1) == '*') {
      const std::uint32_t start = pos_;
      pos_ += 2;
      std::size_t depth = 1;
      while (depth > 0) {
        // A comment left open would hide the rest of the statement ("DELETE FROM t /* WHERE
        // ..." deleting every row), so it is an error, never a silent end.
        if (at_end()) return Token::error(std::string(kUnterminatedBlockComment), span_from(start));
        if (source_[pos_] == '/' && byte_at(1) == '*') {
          ++depth;
          pos_ += 2;
        } else if (source_[pos_] == '*' && byte_at(1) == '/') {
          --depth;
          pos_ += 2;
        } else {
          ++pos_;
        }
      }
      continue;
    }
    const Char c = peek();
    if (!platform::unicode::is_white_space(c.code_point)) break;
    pos_ += c.length;
  }
  return std::nullopt;
}

Token Lexer::next_token() {
  if (auto error = skip_trivia()) return std::move(*error);
  const std::uint32_t start = pos_;
  if (at_end()) return Token(TokenKind::Eof, span_from(start));

  const Char c = peek();
  pos_ += c.length;
  if (c.code_point < 0x80) {
    const char first = static_cast<char>(c.code_point);
    if (is_ascii_letter(first) || first == '_') return scan_word(start);
    if (first == '\'' || first == '"') return scan_string(start, first);
    if (is_ascii_digit(first)) return scan_number(start);
    if (auto op = scan_operator(start, first)) return std::move(*op);
  }
  std::string character;
  platform::utf8::append(character, c.code_point);
  return Token::error(fmt::format(fmt::runtime(kUnexpectedCharacter), character), span_from(start));
}

Token Lexer::scan_word(std::uint32_t start) {
  pos_ = start + static_cast<std::uint32_t>(name_length(source_.substr(start)));
  const std::string_view word = source_.substr(start, pos_ - start);
  if (auto keyword = keyword_from_str(word)) return Token(*keyword, span_from(start));
  return Token::ident(std::string(word), span_from(start));
}

Token Lexer::scan_string(std::uint32_t start, char quote) {
  std::string text;
  auto unterminated = [&] {
    return Token::error(std::string(kUnterminatedString), span_from(start));
  };
  auto take_char = [&] {
    const Char c = peek();
    platform::utf8::append(text, c.code_point);
    pos_ += c.length;
  };
  while (true) {
    if (at_end()) return unterminated();
    const char byte = source_[pos_];
    if (byte == quote) {
      ++pos_;
      if (eat(quote)) {
        text += quote;
        continue;
      }
      return Token::string_literal(std::move(text), span_from(start));
    }
    // The line feed is left for the white-space skipper, so the next line lexes normally.
    if (byte == '\n') return unterminated();
    if (byte != '\\') {
      take_char();
      continue;
    }
    ++pos_;
    if (at_end()) return unterminated();
    switch (source_[pos_]) {
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case '\\':
        text += '\\';
        break;
      case '\'':
        text += '\'';
        break;
      case '"':
        text += '"';
        break;
      case '0':
        text += '\0';
        break;
      default:
        // Not an escape: both characters stay, even a line feed.
        text += '\\';
        take_char();
        continue;
    }
    ++pos_;
  }
}

Token Lexer::scan_number(std::uint32_t start) {
  const NumberSpelling spelling = number_spelling(source_.substr(start));
  pos_ = start + static_cast<std::uint32_t>(spelling.length);
  const std::string_view text = source_.substr(start, spelling.length);
  const auto value = number_value(text, spelling);
  if (!value) {
    const std::string_view message =
        value.error() == NumberFault::OutOfRange ? kNumberOutOfRange : kInvalidFloat;
    return Token::error(fmt::format(fmt::runtime(message), text), span_from(start));
  }
  if (const auto* integer = std::get_if<std::int64_t>(&*value)) {
    return Token::integer(*integer, span_from(start));
  }
  return Token::float_literal(std::get<double>(*value), span_from(start));
}

std::optional<Token> Lexer::scan_operator(std::uint32_t start, char first) {
  TokenKind kind;
  switch (first) {
    case '!':
      kind = eat('=') ? TokenKind::Ne : TokenKind::Bang;
      break;
    case '&':
      kind = eat('&') ? TokenKind::AndAnd : TokenKind::Amp;
      break;
    case '-':
      kind = eat('>') ? TokenKind::Arrow : TokenKind::Minus;
      break;
    case ':':
      kind = eat(':') ? TokenKind::ColonColon : TokenKind::Colon;
      break;
    case '<':
      kind = eat('=')   ? TokenKind::Le
             : eat('>') ? TokenKind::Ne
             : eat('<') ? TokenKind::Shl
                        : TokenKind::Lt;
      break;
    case '=':
      kind = eat('>') ? TokenKind::FatArrow : TokenKind::Eq;
      break;
    case '>':
      kind = eat('=') ? TokenKind::Ge : eat('>') ? TokenKind::Shr : TokenKind::Gt;
      break;
    case '|':
      kind = eat('|') ? TokenKind::Concat : TokenKind::Pipe;
      break;
    case '#':
      kind = TokenKind::Hash;
      break;
    case '$':
      kind = TokenKind::Dollar;
      break;
    case '%':
      kind = TokenKind::Percent;
      break;
    case '(':
      kind = TokenKind::LParen;
      break;
    case ')':
      kind = TokenKind::RParen;
      break;
    case '*':
      kind = TokenKind::Star;
      break;
    case '+':
      kind = TokenKind::Plus;
      break;
    case ',':
      kind = TokenKind::Comma;
      break;
    case '.':
      kind = TokenKind::Dot;
      break;
    case '/':
      kind = TokenKind::Slash;
      break;
    case ';':
      kind = TokenKind::Semicolon;
      break;
    case '?':
      kind = TokenKind::Question;
      break;
    case '@':
      kind = TokenKind::At;
      break;
    case '[':
      kind = TokenKind::LBracket;
      break;
    case ']':
      kind = TokenKind::RBracket;
      break;
    case '^':
      kind = TokenKind::Caret;
      break;
    case '{':
      kind = TokenKind::LBrace;
      break;
    case '}':
      kind = TokenKind::RBrace;
      break;
    case '~':
      kind = TokenKind::Tilde;
      break;
    default:
      return std::nullopt;
  }
  return Token(kind, span_from(start));
}

}  // namespace quorvel::quorvel_parser

/*
 * Builds the parser's errors and turns them into text. Most factories store only raw pieces, a
 * kind, a byte span and a payload, and message() adds the wording when it is asked for. An
 * unreadable token and a repeated key are worded at once instead, since they end up in kinds that
 * hold a finished sentence. format_with_source() puts message() above the source line, which
 * get_line() cuts out of the same text the span was measured in, and underlines the span there.
 */
#include "quorvel_parser/error.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quorvel::quorvel_parser {
namespace {

constexpr std::string_view kUnexpectedToken = "unexpected {}, expected {}";
constexpr std::string_view kUnexpectedEof = "unexpected end of input, expected {}";
constexpr std::string_view kInvalidNumber = "invalid number: {}";
constexpr std::string_view kUnterminatedString = "unterminated string literal";
constexpr std::string_view kUnknownCommand = "unknown command: {}";
constexpr std::string_view kDuplicateColumn = "duplicate column: {}";
constexpr std::string_view kDuplicateKey = "duplicate key: {}";
constexpr std::string_view kInvalidEscape = "invalid escape sequence: \\{}";
constexpr std::string_view kTooDeep = "expression nesting too deep";
constexpr std::string_view kEndOfStatement = "end of statement";
constexpr std::string_view kUnreadToken = "{}, expected {}";

constexpr std::string_view kErrorLine = "error: {}\n";
constexpr std::string_view kLocationLine = "  --> line {}:{}\n";
constexpr std::string_view kGutter = "   |";
constexpr std::string_view kSourceLine = "{:>3} | {}\n";
constexpr std::string_view kHelpLine = "   = help: {}\n";

}  // namespace

ParseError ParseError::unexpected(Token found, Span span, std::string expected) {
  // After this branch found() is empty and text() holds the whole sentence, not just the expected
  // part, so callers must look at kind() before they read either.
  if (found.kind() == TokenKind::Error) {
    return invalid_syntax(fmt::format(fmt::runtime(kUnreadToken), found.text(), expected), span);
  }
  ParseError error(ParseErrorKind::UnexpectedToken, span, std::move(expected));
  error.found_ = std::move(found);
  return error;
}

ParseError ParseError::unexpected_eof(std::string expected, Span span) {
  return ParseError(ParseErrorKind::UnexpectedEof, span, std::move(expected));
}

ParseError ParseError::after_statement(const Token& found) {
  return unexpected(found, found.span(), std::string(kEndOfStatement));
}

ParseError ParseError::invalid_syntax(std::string message, Span span) {
  return ParseError(ParseErrorKind::InvalidSyntax, span, std::move(message));
}

ParseError ParseError::invalid_number(std::string text, Span span) {
  return ParseError(ParseErrorKind::InvalidNumber, span, std::move(text));
}

ParseError ParseError::unterminated_string(Span span) {
  return ParseError(ParseErrorKind::UnterminatedString, span);
}

ParseError ParseError::unknown_command(std::string text, Span span) {
  return ParseError(ParseErrorKind::UnknownCommand, span, std::move(text));
}

ParseError ParseError::duplicate_column(std::string column, Span span) {
  return ParseError(ParseErrorKind::DuplicateColumn, span, std::move(column));
}

// There is no kind of its own for this, so text() returns the full sentence and the bare key can't
// be read back from the error.
ParseError ParseError::duplicate_key(std::string key, Span span) {
  return custom(fmt::format(fmt::runtime(kDuplicateKey), key), span);
}

// The character is kept as a code point and encoded as UTF-8 only in message().
ParseError ParseError::invalid_escape(char32_t character, Span span) {
  ParseError error(ParseErrorKind::InvalidEscape, span);
  error.character_ = character;
  return error;
}

ParseError ParseError::too_deep(Span span) { return ParseError(ParseErrorKind::TooDeep, span); }

ParseError ParseError::custom(std::string message, Span span) {
  return ParseError(ParseErrorKind::Custom, span, std::move(message));
}

// Copies the error and hands the copy to the overload for temporaries, so the original keeps its
// own hint or none.
ParseError ParseError::with_help(std::string help) const& {
  return ParseError(*this).with_help(std::move(help));
}

// A later hint replaces an earlier one. The result is moved out of this object, so chaining on a
// fresh error copies neither its token nor its texts.
ParseError ParseError::with_help(std::string help) && {
  help_ = std::move(help);
  return std::move(*this);
}

std::string ParseError::message() const {
  switch (kind_) {
    case ParseErrorKind::UnexpectedToken:
      return fmt::format(fmt::runtime(kUnexpectedToken), found_ ? found_->display() : std::string(),
                         text_);
    case ParseErrorKind::UnexpectedEof:
      return fmt::format(fmt::runtime(kUnexpectedEof), text_);
    // The payload is returned as it is, not used as a format string, so braces in it stay as
    // written.
    case ParseErrorKind::InvalidSyntax:
      return text_;
    case ParseErrorKind::InvalidNumber:
      return fmt::format(fmt::runtime(kInvalidNumber), text_);
    case ParseErrorKind::UnterminatedString:
      return std::string(kUnterminatedString);
    case ParseErrorKind::UnknownCommand:
      return fmt::format(fmt::runtime(kUnknownCommand), text_);
    case ParseErrorKind::DuplicateColumn:
      return fmt::format(fmt::runtime(kDuplicateColumn), text_);
    case ParseErrorKind::InvalidEscape: {
      std::string character;
      platform::utf8::append(character, character_);
      return fmt::format(fmt::runtime(kInvalidEscape), character);
    }
    case ParseErrorKind::TooDeep:
      return std::string(kTooDeep);
    case ParseErrorKind::Custom:
      return text_;
  }
  // Reached only if kind_ holds a value outside the enumerators, as each case above returns.
  return {};
}

std::string_view get_line(std::string_view source, std::size_t offset) {
  offset = std::min(offset, source.size());
  std::size_t begin = 0;
  // At offset 0 the subtraction below would wrap round to npos and search the whole text.
  if (offset > 0) {
    // The search starts one byte before the offset, so a line feed at the offset ends its own line
    // instead of starting the next: in "a\nbc", offset 1 gives "a" and offset 2 gives "bc".
    std::size_t line_feed = source.rfind('\n', offset - 1);
    if (line_feed != std::string_view::npos) begin = line_feed + 1;
  }
  std::size_t end = source.find('\n', offset);
  if (end == std::string_view::npos) end = source.size();
  // The result is a view into source and must not outlive it.
  return source.substr(begin, end - begin);
}

std::string ParseError::format_with_source(std::string_view source) const {
  const std::size_t start = std::min<std::size_t>(span_.start.offset, source.size());

  std::size_t line = 1;
  std::size_t column = 1;
  // Steps by whole characters, so one of several bytes adds one column. A start inside a character
  // counts that character as passed.
  for (std::size_t pos = 0; pos < start; pos += platform::utf8::length_at(source, pos)) {
    if (source[pos] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  const std::string_view line_text = get_line(source, start);

  // An empty or reversed span gets one caret, and the test keeps the unsigned subtraction from
  // wrapping.
  std::size_t carets =
      span_.end.offset > span_.start.offset ? span_.end.offset - span_.start.offset : 1;
  // What is left of the line from the start column on. For bytes 11 to 40 on a second line "FROM
  // foo bar" that begins at byte 9, the column is 3 and the room 12 - 2 = 10, so 29 carets become
  // 10. At the end of a line the room is 0 and one caret remains.
  const std::size_t room = line_text.size() > column - 1 ? line_text.size() - (column - 1) : 0;
  carets = std::max<std::size_t>(std::min(carets, room), 1);

  std::string out = fmt::format(fmt::runtime(kErrorLine), message());
  out += fmt::format(fmt::runtime(kLocationLine), line, column);
  out += kGutter;
  out += '\n';
  out += fmt::format(fmt::runtime(kSourceLine), line, line_text);
  out += kGutter;
  out += ' ';
  // One space stands for each character before the span, a tab included.
  out.append(column - 1, ' ');
  out.append(carets, '^');
  out += '\n';
  if (help_) out += fmt::format(fmt::runtime(kHelpLine), *help_);
  return out;
}

}  // namespace quorvel::quorvel_parser

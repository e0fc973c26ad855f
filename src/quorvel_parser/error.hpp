#pragma once

// The one error of a failed parse, and its rendering against the statement text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel_parser/span.hpp"
#include "quorvel_parser/token.hpp"

namespace quorvel::quorvel_parser {

enum class ParseErrorKind : std::uint8_t {
  UnexpectedToken = 0,     // found token, expected text
  UnexpectedEof = 1,       // expected text
  InvalidSyntax = 2,       // a sentence
  InvalidNumber = 3,       // the number's text
  UnterminatedString = 4,  // no payload
  UnknownCommand = 5,      // display text of the first token
  DuplicateColumn = 6,     // the column
  InvalidEscape = 7,       // one character
  TooDeep = 8,             // no payload
  Custom = 9,              // a sentence
};

// What went wrong (a kind with its payload), where (a byte span of the statement text) and
// an optional hint. A value type; copying copies the found token and texts.
class ParseError {
 public:
  // The token met where `expected` was wanted, payload included; at the end of input the
  // found token is EOF itself (routines that want "unexpected end of input" use
  // `unexpected_eof`). A token the lexer could not read is named by the lexer's own message
  // instead of the token's display text, which would wrap that message in a second "error: ":
  // InvalidSyntax "unexpected character: '§', expected expression".
  static ParseError unexpected(Token found, Span span, std::string expected);
  static ParseError unexpected_eof(std::string expected, Span span);
  // The token `found` left after a whole statement: "unexpected {token}, expected end of
  // statement", at the token, as `unexpected` names it.
  static ParseError after_statement(const Token& found);
  static ParseError invalid_syntax(std::string message, Span span);
  static ParseError invalid_number(std::string text, Span span);
  static ParseError unterminated_string(Span span);
  static ParseError unknown_command(std::string text, Span span);
  // A column named twice where each is named once (the columns of INSERT, the assignments of
  // UPDATE): "duplicate column: {column}".
  static ParseError duplicate_column(std::string column, Span span);
  // A key given twice in one braced list: Custom "duplicate key: {key}".
  static ParseError duplicate_key(std::string key, Span span);
  static ParseError invalid_escape(char32_t character, Span span);
  static ParseError too_deep(Span span);
  static ParseError custom(std::string message, Span span);

  // The same error with a hint shown on a line of its own.
  ParseError with_help(std::string help) const&;
  ParseError with_help(std::string help) &&;

  ParseErrorKind kind() const { return kind_; }
  Span span() const { return span_; }
  const std::optional<std::string>& help() const { return help_; }
  // The found token of UnexpectedToken; nothing for the other kinds.
  const std::optional<Token>& found() const { return found_; }
  // The text payload: the expected text, sentence, number, command or column; empty for
  // the kinds without one.
  const std::string& text() const { return text_; }
  // The character of InvalidEscape.
  char32_t character() const { return character_; }

  // The kind's message, e.g. "unexpected FROM, expected expression".
  std::string message() const;

  // The error rendered against the text that was parsed: five lines, or six with a hint,
  // each ending with a line feed:
  //   error: <message>
  //     --> line <line>:<column>
  //      |
  //   <line, right-aligned in 3> | <source line>
  //      | <column - 1 spaces><carets>
  //      = help: <hint>
  // Line and column of the span's start are 1-based, the column counted in characters and
  // only a line feed ending a line. The carets underline the span, at least one, and never
  // past the end of its first line. Offsets past the end of the text count as its end.
  std::string format_with_source(std::string_view source) const;

 private:
  ParseError(ParseErrorKind kind, Span span, std::string text = {})
      : kind_(kind), span_(span), text_(std::move(text)) {}

  ParseErrorKind kind_;
  Span span_;
  std::optional<std::string> help_;
  std::optional<Token> found_;
  std::string text_;
  char32_t character_ = 0;
};

// The line of `source` that holds byte `offset` (limited to the text's length), without its
// line feed. Only a line feed ends a line; a carriage return before it stays in the line.
std::string_view get_line(std::string_view source, std::size_t offset);

}  // namespace quorvel::quorvel_parser

/*
 * Pins the exact wording of parse errors and their rendering against source text. Tables pair an
 * error or an input with the full text expected of it, so a change to a word, a space or a line
 * feed shows up as a failed row. A sweep over many spans then checks only the shape of the
 * rendering, and a last test covers the span helpers that the positions rely on.
 */
#include "quorvel_parser/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace quorvel::quorvel_parser {
namespace {

// Checked when the test is built: a ParseError that no longer meets the concept stops compilation
// before any test runs.
static_assert(platform::ComponentError<ParseError>);

TEST(ParseErrorMessage, EveryKind) {
  // One span serves all the rows, because message() doesn't read it.
  const Span at = Span::of(0, 1);
  struct Case {
    // The constructor that takes a kind is private, so each row goes through a factory, and the
    // kind beside it shows which one that factory picks. For a repeated key and an unreadable
    // token this differs from what the factory's name suggests.
    ParseError error;
    ParseErrorKind kind;
    std::string message;
  } cases[] = {
      {ParseError::unexpected(Token(TokenKind::From, at), at, "expression"),
       ParseErrorKind::UnexpectedToken, "unexpected FROM, expected expression"},
      {ParseError::unexpected(Token::string_literal("x", at), at, "identifier"),
       ParseErrorKind::UnexpectedToken, "unexpected 'x', expected identifier"},
      {ParseError::unexpected(Token(TokenKind::Eof, at), at, "identifier"),
       ParseErrorKind::UnexpectedToken, "unexpected EOF, expected identifier"},
      // A token the lexer could not read is named by its message, here and after a whole
      // statement.
      {ParseError::unexpected(Token::error("unexpected character: '\u00a7'", at), at, "expression"),
       ParseErrorKind::InvalidSyntax, "unexpected character: '\u00a7', expected expression"},
      {ParseError::after_statement(Token(TokenKind::Where, at)), ParseErrorKind::UnexpectedToken,
       "unexpected WHERE, expected end of statement"},
      {ParseError::after_statement(Token::error("unexpected character: '\u00a7'", at)),
       ParseErrorKind::InvalidSyntax, "unexpected character: '\u00a7', expected end of statement"},
      {ParseError::unexpected_eof("INDEX", at), ParseErrorKind::UnexpectedEof,
       "unexpected end of input, expected INDEX"},
      {ParseError::invalid_syntax("expected STORE, GET, DELETE, BUILD INDEX, or BATCH after EMBED",
                                  at),
       ParseErrorKind::InvalidSyntax,
       "expected STORE, GET, DELETE, BUILD INDEX, or BATCH after EMBED"},
      {ParseError::invalid_number("12x", at), ParseErrorKind::InvalidNumber, "invalid number: 12x"},
      {ParseError::unterminated_string(at), ParseErrorKind::UnterminatedString,
       "unterminated string literal"},
      {ParseError::unknown_command("MATCH", at), ParseErrorKind::UnknownCommand,
       "unknown command: MATCH"},
      {ParseError::duplicate_column("id", at), ParseErrorKind::DuplicateColumn,
       "duplicate column: id"},
      {ParseError::duplicate_key("w", at), ParseErrorKind::Custom, "duplicate key: w"},
      {ParseError::invalid_escape(U'q', at), ParseErrorKind::InvalidEscape,
       "invalid escape sequence: \\q"},
      {ParseError::invalid_escape(U'\u00e9', at), ParseErrorKind::InvalidEscape,
       "invalid escape sequence: \\\u00e9"},
      {ParseError::too_deep(at), ParseErrorKind::TooDeep, "expression nesting too deep"},
      {ParseError::custom("Missing 'label' in node definition", at), ParseErrorKind::Custom,
       "Missing 'label' in node definition"},
  };
  // The expected message is printed with a kind mismatch, to tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    // Formatting the error itself must give the bare message, without location or source line.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    // No factory sets a hint; only with_help does.
    EXPECT_FALSE(c.error.help().has_value());
  }
}

TEST(ParseErrorMessage, FoundTokenKeepsItsPayload) {
  ParseError error =
      ParseError::unexpected(Token::ident("Users", Span::of(4, 9)), Span::of(4, 9), "INTO");
  // ASSERT stops the test here if the token is missing, since the next lines dereference the
  // optional.
  ASSERT_TRUE(error.found().has_value());
  EXPECT_EQ(error.found()->kind(), TokenKind::Ident);
  EXPECT_EQ(error.found()->text(), "Users");
  // text() is what was wanted, while the word that was met is in the found token.
  EXPECT_EQ(error.text(), "INTO");
  EXPECT_EQ(error.span(), Span::of(4, 9));
  EXPECT_FALSE(ParseError::unexpected_eof("INTO", Span::of(0, 0)).found().has_value());
}

// In "a\nbc\nd" the line feeds are at bytes 1 and 4, and each belongs to the line it ends, so
// offset 4 still gives "bc". Offset 99 is cut to 6, the end of the text, and gives "d". After a
// final line feed comes one more line, which is empty.
TEST(GetLine, OnlyLineFeedEndsALine) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    std::string_view line;
  } cases[] = {
      {"a\nbc\nd", 0, "a"}, {"a\nbc\nd", 1, "a"},  {"a\nbc\nd", 2, "bc"}, {"a\nbc\nd", 4, "bc"},
      {"a\nbc\nd", 5, "d"}, {"a\nbc\nd", 99, "d"}, {"a\r\nb", 1, "a\r"},  {"a\n", 2, ""},
      {"", 0, ""},          {"\n\n", 1, ""},       {"abc", 3, "abc"},
  };
  for (const auto& c : cases) {
    // The text is quoted in the failure output so that its line feeds and carriage returns can be
    // told apart.
    EXPECT_EQ(get_line(c.text, c.offset), c.line)
        << platform::text::debug_quote(c.text) << " at " << c.offset;
  }
}

// The expected last line of a rendering without a hint. The spaces are the column less one, as the
// separating space after the bar is added here.
std::string caret_line(std::size_t spaces, std::size_t carets) {
  return "   | " + std::string(spaces, ' ') + std::string(carets, '^') + "\n";
}

TEST(FormatWithSource, RendersLineColumnSourceAndCarets) {
  const std::string help_text = "SELECT a\nFROM foo bar\nWHERE x";
  struct Case {
    std::string source;
    // Spans count bytes while the rendering counts characters. In the row with "xyzzy" the
    // accented letter takes two bytes, so byte 13 has 12 characters before it and is column 13.
    ParseError error;
    std::string rendering;
  } cases[] = {
      {"SELECT FROM t",
       ParseError::unexpected(Token(TokenKind::From, Span::of(7, 11)), Span::of(7, 11),
                              "expression"),
       "error: unexpected FROM, expected expression\n"
       "  --> line 1:8\n"
       "   |\n"
       "  1 | SELECT FROM t\n" +
           caret_line(7, 4)},
      {"SHOW VECTOR", ParseError::unexpected_eof("INDEX", Span::of(11, 11)),
       "error: unexpected end of input, expected INDEX\n"
       "  --> line 1:12\n"
       "   |\n"
       "  1 | SHOW VECTOR\n" +
           caret_line(11, 1)},
      {help_text,
       ParseError::custom("no such column", Span::of(9, 12)).with_help("did you mean x?"),
       "error: no such column\n"
       "  --> line 2:1\n"
       "   |\n"
       "  2 | FROM foo bar\n" +
           caret_line(0, 3) + "   = help: did you mean x?\n"},
      // Underlined only up to the end of the span's first line.
      {help_text, ParseError::custom("m", Span::of(11, 40)),
       "error: m\n  --> line 2:3\n   |\n  2 | FROM foo bar\n" + caret_line(2, 10)},
      {"", ParseError::custom("m", Span::of(0, 0)),
       "error: m\n  --> line 1:1\n   |\n  1 | \n" + caret_line(0, 1)},
      {"SELECT a\n", ParseError::custom("m", Span::of(9, 9)),
       "error: m\n  --> line 2:1\n   |\n  2 | \n" + caret_line(0, 1)},
      {"SELECT a\n", ParseError::custom("m", Span::of(5, 5)),
       "error: m\n  --> line 1:6\n   |\n  1 | SELECT a\n" + caret_line(5, 1)},
      // Columns count characters, and the caret count is limited by bytes.
      {"SELECT '\u00e9', xyzzy", ParseError::custom("m", Span::of(13, 18)),
       "error: m\n  --> line 1:13\n   |\n  1 | SELECT '\u00e9', xyzzy\n" + caret_line(12, 5)},
      {"\tSELECT x", ParseError::custom("m", Span::of(8, 9)),
       "error: m\n  --> line 1:9\n   |\n  1 | \tSELECT x\n" + caret_line(8, 1)},
      {"\u00e9 a", ParseError::custom("m", Span::of(0, 2)),
       "error: m\n  --> line 1:1\n   |\n  1 | \u00e9 a\n" + caret_line(0, 2)},
      // A carriage return stays part of the line.
      {"SELECT a\r\nFROM", ParseError::custom("m", Span::of(8, 9)),
       "error: m\n  --> line 1:9\n   |\n  1 | SELECT a\r\n" + caret_line(8, 1)},
      {std::string(999, '\n') + "x", ParseError::custom("m", Span::of(999, 1000)),
       "error: m\n  --> line 1000:1\n   |\n1000 | x\n" + caret_line(0, 1)},
      // Offsets past the end of the text count as its end.
      {"abc", ParseError::custom("m", Span::of(10, 12)),
       "error: m\n  --> line 1:4\n   |\n  1 | abc\n" + caret_line(3, 1)},
      {"", ParseError::unterminated_string(Span::of(0, 0)).with_help("close it"),
       "error: unterminated string literal\n  --> line 1:1\n   |\n  1 | \n" + caret_line(0, 1) +
           "   = help: close it\n"},
  };
  for (const auto& c : cases) {
    // Compares the whole rendering at once, so padding and the last line feed are checked along
    // with the words.
    EXPECT_EQ(c.error.format_with_source(c.source), c.rendering)
        << platform::text::debug_quote(c.source);
  }
}

// Whatever span it is given, even one no lexer would make, the rendering is five complete
// lines.
TEST(FormatWithSource, AnySpanRendersFiveLines) {
  // Mixes characters of one, two and four bytes with a tab, a carriage return and line feeds, 15
  // bytes in all, so that some offsets fall inside a character.
  const std::string source = "a\u00e9\n\tb\r\n\U0001F600 c\n";
  // Two bytes past the end, to reach offsets that must be cut back to the text's length.
  const auto limit = static_cast<std::uint32_t>(source.size() + 2);
  for (std::uint32_t start = 0; start <= limit; ++start) {
    // The end starts from 0 again for each start, so reversed and empty spans are tried too: 18 by
    // 18 values, 324 spans.
    for (std::uint32_t end = 0; end <= limit; ++end) {
      std::string out = ParseError::custom("m", Span::of(start, end)).format_with_source(source);
      // Five is the count without a hint. A sixth line feed would mean that the source line was
      // printed with its own.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << start << ".." << end;
      EXPECT_EQ(out.back(), '\n');
      // Even an empty or reversed span must show at least one caret.
      EXPECT_NE(out.find('^'), std::string::npos);
    }
  }
}

TEST(SpanTest, MergeAndDebugText) {
  // A merge runs from the smaller start to the larger end, whichever order the two spans come in.
  EXPECT_EQ(Span::of(4, 9).merge(Span::of(2, 6)), Span::of(2, 9));
  // The gap between the spans is covered as well, and an empty span still stretches the result to
  // its position.
  EXPECT_EQ(Span::of(2, 3).merge(Span::of(7, 7)), Span::of(2, 7));
  EXPECT_EQ(Span::of(0, 6).debug(), "Span { start: BytePos(0), end: BytePos(6) }");
  EXPECT_EQ(BytePos{5}.debug(), "BytePos(5)");
  EXPECT_TRUE(Span::of(3, 3).empty());
}

}  // namespace
}  // namespace quorvel::quorvel_parser

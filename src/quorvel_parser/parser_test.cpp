/*
 * Drives the parser at three levels: whole statements through parse and parse_with_next, the steps
 * around a statement through a routine the test supplies, and single token operations and name
 * readers called directly on a Parser. Each input gets a fresh parser, so no position or lookahead
 * carries over from one case to the next. Spans are half-open byte offsets into the input, so a
 * two-byte character counts as two and an empty span has equal ends. Error messages are compared
 * word for word, which makes these tables part of the contract: rewording a message in the lexer
 * or the parser means changing them too.
 */
#include "quorvel_parser/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_parser/parser_impl.hpp"
#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::parser_over;

// Statements are parsed with a statement routine of the test's choosing
// (TEST_parse_statement_with), so that the steps around the routine (leading ";", the one
// ";" after it, the statement's span) can be checked before any statement grammar exists.

// A statement routine that consumes `tokens` tokens.
auto consuming(int tokens) {
  // Token kinds are never looked at and the result is fixed, so "SELECT 1" also comes back as
  // ShowTables. The tests can therefore use any text with the right number of tokens. The count is
  // captured by value because the lambda outlives this call.
  return [tokens](Parser& p) -> ParseResult<StatementKind> {
    for (int i = 0; i < tokens; ++i) p.advance();
    return StatementKind{StatementKind::ShowTables{}};
  };
}

// ---------------------------------------------------------------------------------------
// Statements

TEST(ParseStatement, SpanRunsToTheEndOfTheTokenAfterTheStatement) {
  // The end offset comes from the lookahead token, not from the last token of the statement. In
  // "SELECT 1; SELECT 2" the routine takes two tokens, the ";" at 8 is eaten, and the current
  // token is then the second SELECT at 10 to 16, so the span is 0 to 16. At the end of input the
  // lookahead is Eof, which sits after trailing blanks and comments: "  SELECT 1  " ends at 12,
  // not 10.
  struct Case {
    const char* text;
    int tokens;  // what the statement routine consumes
    // The start is that of the first token after any leading ";", so ";; ;SHOW TABLES" starts at
    // 4.
    std::uint32_t start, end;
    // The token the parser rests on afterwards. It is counted in the span but not consumed, so it
    // is still there for whoever reads on.
    TokenKind left_current;
  } cases[] = {
      {"SELECT 1;", 2, 0, 9, TokenKind::Eof},
      {"SELECT 1; SELECT 2", 2, 0, 16, TokenKind::Select},
      {"  SELECT 1  ", 2, 2, 12, TokenKind::Eof},
      {";SHOW TABLES", 2, 1, 12, TokenKind::Eof},
      {";; ;SHOW TABLES", 2, 4, 15, TokenKind::Eof},
      {"SHOW TABLES garbage", 2, 0, 19, TokenKind::Ident},
      {"SELECT 1;;", 2, 0, 10, TokenKind::Semicolon},  // only one ";" belongs to it
      {"SELECT 1 -- done\n", 2, 0, 17, TokenKind::Eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parser p = parser_over(c.text);
    auto statement = p.TEST_parse_statement_with(consuming(c.tokens));
    ASSERT_TRUE(statement.has_value()) << statement.error().message();
    // The tag shows that the routine's own result is handed through, whatever the text says.
    EXPECT_EQ(statement->kind.tag(), StatementKind::Tag::ShowTables);
    EXPECT_EQ(statement->span, Span::of(c.start, c.end));
    EXPECT_EQ(p.current().kind(), c.left_current);
  }
}

// The error must come out unchanged, with its kind and span intact. The leading ";" is skipped
// before the routine runs, so the routine sees x as the current token and the span is 1 to 2
// rather than 0 to 1.
TEST(ParseStatement, RoutineFailureIsTheStatementsFailure) {
  Parser p = parser_over(";x");
  auto statement = p.TEST_parse_statement_with([](Parser& parser) -> ParseResult<StatementKind> {
    return std::unexpected(ParseError::custom("boom", parser.current().span()));
  });
  ASSERT_FALSE(statement.has_value());
  EXPECT_EQ(statement.error().kind(), ParseErrorKind::Custom);
  EXPECT_EQ(statement.error().span(), Span::of(1, 2));
}

// A block comment left open right after a statement may hide part of it: without the
// refusal the WHERE clause inside the comment would silently vanish. Other lexical errors
// there are text after the statement like any other, and are not examined.
TEST(ParseStatement, AnOpenBlockCommentRightAfterTheStatementFailsIt) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: the statement parses
    std::uint32_t start, end;
  } cases[] = {
      {"DELETE FROM t /* WHERE id = 1", "unterminated block comment, expected end of statement", 14,
       29},
      {"DELETE FROM t; /* WHERE id = 1", "unterminated block comment, expected end of statement",
       15, 30},
      {"DELETE FROM t; 'x", nullptr, 0, 17},
      {"DELETE FROM t \xc2\xa7", nullptr, 0, 16},
      {"DELETE FROM t 99999999999999999999", nullptr, 0, 34},
      {"DELETE FROM t; DELETE /* open", nullptr, 0, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parser p = parser_over(c.text);
    // Three tokens are DELETE, FROM and t, so the table is about what follows a complete
    // statement.
    auto statement = p.TEST_parse_statement_with(consuming(3));
    if (c.message == nullptr) {
      ASSERT_TRUE(statement.has_value()) << statement.error().message();
      EXPECT_EQ(statement->span, Span::of(c.start, c.end));
      continue;
    }
    ASSERT_FALSE(statement.has_value());
    EXPECT_EQ(statement.error().message(), c.message);
    EXPECT_EQ(statement.error().span(), Span::of(c.start, c.end));
  }
}

// Leftover text is no failure here: the statement parses and the following token is returned
// beside it, so a caller can judge it. For "DELETE FROM t WHRE id = 1" that is the identifier WHRE
// at 14 to 18. One ";" is passed over first, which is why "DELETE FROM t;;" yields the second ";"
// at 14.
TEST(ParseStatement, ParseWithNextKeepsTheTokenAfterTheStatement) {
  struct Case {
    const char* text;
    TokenKind next;
    std::uint32_t start, end;
  } cases[] = {
      {"DELETE FROM t", TokenKind::Eof, 13, 13},
      {"DELETE FROM t ;  ", TokenKind::Eof, 17, 17},
      {"DELETE FROM t WHRE id = 1", TokenKind::Ident, 14, 18},
      {"DELETE FROM t;;", TokenKind::Semicolon, 14, 15},
      {"DELETE FROM t; DROP TABLE u", TokenKind::Drop, 15, 19},
      {";", TokenKind::Eof, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_with_next(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->next.kind(), c.next);
    EXPECT_EQ(parsed->next.span(), Span::of(c.start, c.end));
    // Both entry points must agree on the statement's span, so that asking for the next token does
    // not change what the statement covers.
    EXPECT_EQ(parsed->statement.span, parse(c.text)->span);
  }
  // They must also agree on the message when the statement itself is refused.
  EXPECT_EQ(parse_with_next("DELETE t").error().message(), parse("DELETE t").error().message());
}

// Input with no statement in it is a success of kind Empty, not an error. Its span is zero wide
// and lies at the end of input, after all blanks, comments and ";" have been skipped: "  ;  "
// gives 5 to 5, although the ";" stands at 2.
TEST(ParseStatement, EmptyStatements) {
  struct Case {
    const char* text;
    std::uint32_t at;
  } cases[] = {
      {"", 0}, {";;", 2}, {"  ;  ", 5}, {"-- only a comment", 17}, {"/* a */ ; /* b */", 17},
  };
  for (const auto& c : cases) {
    auto statement = parse(c.text);
    ASSERT_TRUE(statement.has_value()) << c.text;
    EXPECT_EQ(statement->kind.tag(), StatementKind::Tag::Empty) << c.text;
    EXPECT_EQ(statement->span, Span::of(c.at, c.at)) << c.text;
  }
}

// The error names and covers just the first token after leading ";", however much follows. A
// keyword is shown in its upper-case spelling, so "match" is reported as MATCH, while an
// identifier such as foo keeps the case it was written in.
TEST(ParseStatement, UnknownCommands) {
  struct Case {
    const char* text;
    const char* message;
    std::uint32_t start, end;
  } cases[] = {
      {"MATCH (n)", "unknown command: MATCH", 0, 5},
      {"match (n)", "unknown command: MATCH", 0, 5},
      {"42", "unknown command: 42", 0, 2},
      {"foo bar", "unknown command: foo", 0, 3},
      {"'str'", "unknown command: 'str'", 0, 5},
      {"1.5", "unknown command: 1.5", 0, 3},
      {"(SELECT 1)", "unknown command: (", 0, 1},
      {"; ;WITH x", "unknown command: WITH", 3, 7},
      // A lexical error is named by its message alone, "error:" said once by the rendering.
      {"\xc2\xa7", "unknown command: unexpected character: '\xc2\xa7'", 0, 2},
      {"\xef\xbb\xbfINSERT",
       "unknown command: unexpected character: U+FEFF ZERO WIDTH NO-BREAK SPACE", 0, 3},
  };
  for (const auto& c : cases) {
    auto statement = parse(c.text);
    ASSERT_FALSE(statement.has_value()) << c.text;
    EXPECT_EQ(statement.error().kind(), ParseErrorKind::UnknownCommand) << c.text;
    EXPECT_EQ(statement.error().message(), c.message);
    EXPECT_EQ(statement.error().span(), Span::of(c.start, c.end)) << c.text;
  }
}

// A number refused inside a vector is advised as the 32-bit float a component is; before and
// after the vector, where its place is not yet known, each piece of advice says where it works.
TEST(ParseStatement, ANumberRefusedInAVectorIsAdvisedAsAComponent) {
  // Twenty digits, above the signed 64-bit maximum of 9223372036854775807 though still below the
  // unsigned one, so the text is a well-formed number that fails on range alone.
  const std::string big = "12345678901234567890";
  const std::string past = big + " is out of range for a 64-bit integer";
  // Inside a vector a text is never accepted, so this advice leaves quoting out and quotes the
  // precision of a 32-bit float.
  const std::string component =
      past + " (write it as a float, " + big + ".0, which keeps about 7 digits)";
  // Outside a vector the parser offers both ways out, and the float is described with the roughly
  // 16 digits of a 64-bit one.
  const std::string anywhere = past + " (where a text is taken, quote it, '" + big +
                               "', to keep it as written; where a float is taken, write it as a "
                               "float, " +
                               big + ".0, which keeps about 16 digits)";
  // What matters is where the number stands relative to the brackets, not whether the statement
  // has a vector. The same digits get the component advice inside EMBEDDING [...], but the general
  // advice in the property map before it or in the LIMIT after SIMILAR's vector. In the "-1.e5"
  // row the sign belongs to the refused number and is kept in the suggested spelling.
  const std::pair<std::string, std::string> cases[] = {
      {"EMBED STORE 'k' [" + big + ", 1.0]", component},
      {"EMBED BATCH [('k', [1.0, " + big + "])]", component},
      {"SIMILAR [-1.e5, 1.0]",
       "-1.e5 is not a number as the statements write one: a point needs a digit on each side "
       "(write -1.0e5)"},
      {"ENTITY CREATE 'e' EMBEDDING [" + big + "]", component},
      {"ENTITY CREATE 'e' {v: " + big + "} EMBEDDING [1.0]", anywhere},
      {"SIMILAR [1.0, 2.0] LIMIT " + big, anywhere},
  };
  for (const auto& [text, message] : cases) {
    auto statement = parse(text);
    ASSERT_FALSE(statement.has_value()) << text;
    EXPECT_EQ(statement.error().message(), message) << text;
  }
}

// A word refused in a vector, which takes no text, is advised no quoting, whatever refused it:
// letters of two scripts, a look-alike, digits of two systems, or a number glued to more of a
// word; before or after the vector, where a text may be taken, quoting is advised where it is.
TEST(ParseStatement, AWordRefusedInAVectorIsAdvisedNoQuoting) {
  // The first letter is the Cyrillic capital O, which looks like the Latin one; the rest of the
  // word is Latin.
  const std::string scripts =
      "\u041eslo mixes Cyrillic and Latin letters in one word, which UTS #39 refuses as "
      "look-alikes";
  // The parenthesis is left open on purpose: the vector row closes it at once, while the property
  // row first adds the advice on quoting inside it.
  const std::string circled =
      "unexpected character: '\u24c4' (U+24C4 CIRCLED LATIN CAPITAL LETTER O) (a word outside "
      "quotes holds only the letters and digits of Unicode identifiers, UTS #39";
  const std::string digits =
      "1\u09ea mixes digits of two numbering systems in one word, ASCII 1 (U+0031 DIGIT ONE) and "
      "Bengali \u09ea (U+09EA BENGALI DIGIT FOUR), which UTS #39 refuses as look-alikes";
  // Unlike "-1.e5" above, the refused word 1.e5.com gets no corrected number in the message,
  // because it runs on past the exponent.
  const std::string bare =
      "1.e5 is not a number as the statements write one: a point needs a digit on each side";
  // The first four rows put the word inside a vector and the last three in a property map, so each
  // kind of refusal can be compared with and without the quoting advice. The glued number also
  // differs in its ending: neither of its rows carries ", expected expression".
  const std::pair<std::string, std::string> cases[] = {
      {"EMBED STORE 'k' [1.0, \u041eslo]", scripts + ", expected expression"},
      {"ENTITY CREATE 'e' EMBEDDING [\u24c4slo]", circled + "), expected expression"},
      {"SIMILAR [1\u09ea, 1.0]", digits + ", expected expression"},
      {"EMBED BATCH [('k', [1.e5.com])]", bare},
      {"ENTITY CREATE 'e' {v: \u041eslo} EMBEDDING [1.0]",
       scripts + " (where a text is taken, quote it, '\u041eslo', to keep it as written), expected "
                 "expression"},
      {"ENTITY CREATE 'e' {v: \u24c4slo}",
       circled + "; where a text is taken, quote it to keep it as written), expected expression"},
      {"ENTITY CREATE 'e' {v: 1.e5.com}",
       bare + " (where a text is taken, quote it, '1.e5.com', to keep it as written)"},
  };
  for (const auto& [text, message] : cases) {
    auto statement = parse(text);
    ASSERT_FALSE(statement.has_value()) << text;
    EXPECT_EQ(statement.error().message(), message) << text;
  }
}

// A quote or a comment left open in a vector is refused as what it is, whatever it holds and
// wherever in the vector it opens: digits of two systems inside it are no word of the vector.
TEST(ParseStatement, AQuoteLeftOpenInAVectorIsRefusedAsUnterminated) {
  // Which token was expected depends on where the quote opens. At the start of the vector or after
  // a comma a component is due, hence "expression"; straight after 1.0, with no comma, the vector
  // can only be closed, hence "]".
  const std::string quote = "unterminated string literal, expected expression";
  const std::string after = "unterminated string literal, expected ]";
  const std::string comment = "unterminated block comment, expected expression";
  // Several rows mix an ASCII digit with an Arabic-Indic or Bengali one inside the open quote.
  // Outside quotes such a word would be refused for its digits, so the expected text proves that
  // the open quote is reported first. Double quotes behave like single ones here.
  const std::pair<std::string, std::string> cases[] = {
      {"EMBED STORE 'k' ['\u0661 1]", quote},
      {"EMBED STORE 'k' [1.0, '\u0661 1]", quote},
      {"EMBED STORE 'k' [1.0 '\u0661 1]", after},
      {"EMBED STORE 'k' [\"1\u09ea]", quote},
      {"SIMILAR ['\u0661 1, 1.0]", quote},
      {"ENTITY CREATE 'e' EMBEDDING [1.0, '\u041eslo]", quote},
      {"EMBED BATCH [('k', ['\u0661 1])]", quote},
      {"EMBED STORE 'k' [1.0, /* \u0661 1]", comment},
  };
  for (const auto& [text, message] : cases) {
    auto statement = parse(text);
    ASSERT_FALSE(statement.has_value()) << text;
    EXPECT_EQ(statement.error().message(), message) << text;
  }
}

// The 33 statement keywords reach a statement routine in any case; every other keyword is
// an unknown command.
TEST(ParseStatement, DispatchCoversExactlyTheStatementKeywords) {
  const std::set<std::string> starts = {
      "SELECT",  "INSERT",     "UPDATE",      "DELETE",    "CREATE", "DROP",   "CONSTRAINT",
      "SHOW",    "DESCRIBE",   "BLOB",        "COUNT",     "NODE",   "EDGE",   "NEIGHBORS",
      "PATH",    "EMBED",      "SIMILAR",     "BATCH",     "FIND",   "ENTITY", "VAULT",
      "CACHE",   "CHECKPOINT", "CHECKPOINTS", "ROLLBACK",  "CHAIN",  "BEGIN",  "COMMIT",
      "ANALYZE", "CLUSTER",    "BLOBS",       "AGGREGATE", "GRAPH"};
  // A set drops duplicates silently, so the count catches a word listed twice as well as one left
  // out.
  ASSERT_EQ(starts.size(), 33u);
  // Walks the enumerators as integers with both ends included, which relies on the keywords
  // forming one unbroken run in TokenKind. A keyword added inside that run is tested without any
  // change here, and must be listed above if it starts a statement.
  for (int k = static_cast<int>(kFirstKeyword); k <= static_cast<int>(kLastKeyword); ++k) {
    const std::string word(as_str(static_cast<TokenKind>(k)));
    std::string lower = word;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char ch) { return static_cast<char>(std::tolower(ch)); });
    for (const std::string& text : {word, lower}) {
      auto statement = parse(text);
      // A bare keyword is seldom a full statement, so an ordinary parse error is expected and
      // still counts as dispatched. Only the UnknownCommand kind shows that no routine was chosen.
      const bool unknown = !statement && statement.error().kind() == ParseErrorKind::UnknownCommand;
      if (starts.contains(word)) {
        EXPECT_FALSE(unknown) << text;
      } else {
        ASSERT_TRUE(unknown) << text;
        // The upper-case word is expected for the lower-case input too, since the message spells
        // the keyword from its kind.
        EXPECT_EQ(statement.error().message(), "unknown command: " + word);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Token operations

TEST(ParserTokens, AdvancePeekAndEat) {
  // The steps share one parser and depend on their order. Note that advance returns the token
  // being consumed, not the one that becomes current.
  Parser p = parser_over("NOT IN x");
  EXPECT_EQ(p.peek().kind(), TokenKind::In);
  EXPECT_EQ(p.current().kind(), TokenKind::Not);  // peeking consumes nothing
  EXPECT_EQ(p.advance().kind(), TokenKind::Not);
  EXPECT_EQ(p.current().kind(), TokenKind::In);  // the peeked token comes next
  EXPECT_FALSE(p.eat(TokenKind::Not));
  EXPECT_EQ(p.current().kind(), TokenKind::In);
  EXPECT_TRUE(p.eat(TokenKind::In));
  EXPECT_TRUE(p.eat(TokenKind::Ident));  // any identifier: the kind is compared, not the name
  EXPECT_EQ(p.current().kind(), TokenKind::Eof);
  // Advancing at the end returns Eof again and stays there, so a loop that advances too often does
  // not run past the input.
  EXPECT_EQ(p.advance().kind(), TokenKind::Eof);
  EXPECT_EQ(p.current().kind(), TokenKind::Eof);
}

TEST(ParserTokens, ExpectReportsTheWantedTokensText) {
  struct Case {
    // An empty message marks the row that succeeds; its start and end are not checked. In the
    // failing rows the span is that of the token found, which is empty at the end of input.
    const char* text;
    TokenKind wanted;
    ParseErrorKind kind;
    const char* message;
    std::uint32_t start, end;
  } cases[] = {
      {"", TokenKind::Index, ParseErrorKind::UnexpectedEof,
       "unexpected end of input, expected INDEX", 0, 0},
      {"SHOW ", TokenKind::Show, ParseErrorKind::UnexpectedToken, "", 0, 0},
      {"]", TokenKind::LParen, ParseErrorKind::UnexpectedToken, "unexpected ], expected (", 0, 1},
      {"'c'", TokenKind::Ident, ParseErrorKind::UnexpectedToken,
       "unexpected 'c', expected identifier", 0, 3},
      {"  x", TokenKind::Comma, ParseErrorKind::UnexpectedToken, "unexpected x, expected ,", 2, 3},
  };
  for (const auto& c : cases) {
    Parser p = parser_over(c.text);
    auto token = p.expect(c.wanted);
    if (c.message[0] == '\0') {
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(token->kind(), c.wanted);
      EXPECT_EQ(p.current().kind(), TokenKind::Eof);
      continue;
    }
    ASSERT_FALSE(token.has_value()) << c.text;
    EXPECT_EQ(token.error().kind(), c.kind);
    EXPECT_EQ(token.error().message(), c.message);
    EXPECT_EQ(token.error().span(), Span::of(c.start, c.end));
    // Plain token mismatches carry no separate help text; the message says it all.
    EXPECT_FALSE(token.error().help().has_value());
    EXPECT_EQ(p.current().span(), Span::of(c.start, c.end));  // nothing consumed
  }
}

// ---------------------------------------------------------------------------------------
// Name readers

// The words that may stand for a name, as the grammar lists them.
const std::set<std::string> kSoftKeywords = {
    "INT",         "FLOAT",      "TEXT",        "BOOLEAN",    "BEGIN",     "COMMIT",
    "TRANSACTION", "HISTORY",    "DRIFT",       "CODEBOOK",   "GLOBAL",    "LOCAL",
    "ANALYZE",     "HEIGHT",     "TRANSITIONS", "TIP",        "BLOCK",     "CLUSTER",
    "CONNECT",     "DISCONNECT", "STATUS",      "NODES",      "LEADER",    "BLOBS",
    "INFO",        "LINK",       "UNLINK",      "LINKS",      "TAG",       "UNTAG",
    "VERIFY",      "GC",         "REPAIR",      "META",       "ARTIFACTS", "PAGERANK",
    "BETWEENNESS", "CLOSENESS",  "EIGENVECTOR", "CENTRALITY", "LOUVAIN",   "COMMUNITIES",
    "PROPAGATION", "DAMPING",    "TOLERANCE",   "ITERATIONS", "SAMPLING",  "RESOLUTION",
    "PASSES",      "WEIGHTED",   "VARIABLE",    "HOPS",       "DEPTH",     "SKIP",
    "TOTAL",       "PATTERN",    "AGGREGATE",   "PROPERTY",   "TYPE",      "GRAPH"};

TEST(ParserNames, SoftKeywordsAreExactlyTheListedWords) {
  ASSERT_EQ(kSoftKeywords.size(), 60u);
  // Goes over every token kind, not just the keywords, so a symbol or literal wrongly treated as a
  // soft keyword fails here as well. The comparison works both ways: a listed word that is refused
  // and an unlisted one that is accepted are both caught.
  for (int k = 0; k < kTokenKindCount; ++k) {
    const auto kind = static_cast<TokenKind>(k);
    EXPECT_EQ(is_soft_keyword(kind),
              is_keyword(kind) && kSoftKeywords.contains(std::string(as_str(kind))))
        << as_str(kind);
  }
}

TEST(ParserNames, EachReaderAcceptsItsWords) {
  // Each reader accepts more than the one before: identifiers alone, then soft keywords too, then
  // every keyword. An identifier keeps its case, as in Users, but a keyword yields its standard
  // spelling in lower case, so Status becomes status and dotproduct becomes dot_product.
  enum Reader { kIdent, kOrKeyword, kOrAnyKeyword };
  struct Case {
    const char* text;
    Reader reader;
    const char* name;  // the name read, or the error message
    bool ok;
    // The default fits all failing rows but one. On empty input the plain reader reports
    // UnexpectedEof and "end of input", while the two wider readers report an UnexpectedToken
    // named EOF.
    ParseErrorKind error_kind = ParseErrorKind::UnexpectedToken;
  } cases[] = {
      {"Users", kIdent, "Users", true},
      {"status", kIdent, "unexpected STATUS, expected identifier", false},
      {"", kIdent, "unexpected end of input, expected identifier", false,
       ParseErrorKind::UnexpectedEof},
      {"Users", kOrKeyword, "Users", true},
      {"Status", kOrKeyword, "status", true},
      {"GRAPH", kOrKeyword, "graph", true},
      {"int", kOrKeyword, "int", true},
      {"integer", kOrKeyword, "unexpected INTEGER, expected identifier", false},
      {"to", kOrKeyword, "unexpected TO, expected identifier", false},
      {"FOR", kOrKeyword, "unexpected FOR, expected identifier", false},
      {"label", kOrKeyword, "unexpected LABEL, expected identifier", false},
      {"'x'", kOrKeyword, "unexpected 'x', expected identifier", false},
      {"", kOrKeyword, "unexpected EOF, expected identifier", false},
      {"FROM", kOrAnyKeyword, "from", true},
      {"Dot_Product", kOrAnyKeyword, "dot_product", true},
      {"dotproduct", kOrAnyKeyword, "dot_product", true},
      {"x1", kOrAnyKeyword, "x1", true},
      {"42", kOrAnyKeyword, "unexpected 42, expected identifier", false},
      {"", kOrAnyKeyword, "unexpected EOF, expected identifier", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parser p = parser_over(c.text);
    // Taken before the read, because a successful read moves the parser on. The same span must
    // then appear in the name or in the error.
    const Span first = p.current().span();
    auto ident = c.reader == kIdent       ? p.expect_ident()
                 : c.reader == kOrKeyword ? p.expect_ident_or_keyword()
                                          : p.expect_ident_or_any_keyword();
    if (c.ok) {
      ASSERT_TRUE(ident.has_value()) << ident.error().message();
      EXPECT_EQ(ident->name, c.name);
      EXPECT_EQ(ident->span, first);
      EXPECT_EQ(p.current().kind(), TokenKind::Eof);
    } else {
      ASSERT_FALSE(ident.has_value());
      EXPECT_EQ(ident.error().kind(), c.error_kind);
      EXPECT_EQ(ident.error().message(), c.name);
      EXPECT_EQ(ident.error().span(), first);
      // A refused word stays current, so a caller can try another reading of it.
      EXPECT_EQ(p.current().span(), first);
    }
  }
}

}  // namespace
}  // namespace quorvel::quorvel_parser

/*
 * Feeds expression texts to the parser and compares the outcome with expected values written out
 * in tables. A case normally builds its own Parser over one text and parses once, so cases share
 * no parser state. Successful parses are compared through a compact printed tree and the token
 * left current, failed ones through kind, message and span. Separate tests check the spans inside
 * trees and bracketed expression lists. The depth tests at the end work with two limits, one on
 * how deeply the parser nests and one on how tall the resulting tree grows, mostly on a small
 * stack.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_parser/parser_impl.hpp"
#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::parser_over;
using test::repeat;
using test::run_on_small_stack;

// ---------------------------------------------------------------------------------------
// Trees

TEST(ParseExpr, Trees) {
  // Rows pin down grouping by the printed tree. For example "a || b + c" gives (Add (Concat a b)
  // c), so || binds tighter than +, while "a << 1 + 2" gives (Shl a (Add 1 2)), so shifts bind
  // looser. In "x BETWEEN 1 AND 5 AND y" the first AND belongs to BETWEEN and the second is the
  // logical operator. Parentheses leave no node of their own: "((a))" prints as plain a.
  struct Case {
    const char* text;
    const char* tree;
    // Parsing an expression stops at the first token that cannot continue it and does not complain
    // about that token. The default therefore makes a row without this field also check that the
    // whole text was consumed, while "a b" must stop with b still current.
    const char* rest = "EOF";  // the token left current
  } cases[] = {
      // Binding powers, all left-associative.
      {"a - b - c", "(Sub (Sub a b) c)"},
      {"a = b = c", "(Eq (Eq a b) c)"},
      {"a OR b AND c", "(Or a (And b c))"},
      {"a AND b OR c", "(Or (And a b) c)"},
      {"a || b + c", "(Add (Concat a b) c)"},
      {"a << 1 + 2", "(Shl a (Add 1 2))"},
      {"a >> 2 - 1", "(Shr a (Sub 2 1))"},
      {"a | b ^ c & d", "(BitOr a (BitXor b (BitAnd c d)))"},
      {"a & b ^ c | d", "(BitOr (BitXor (BitAnd a b) c) d)"},
      {"a * b + c % d / e", "(Add (Mul a b) (Div (Mod c d) e))"},
      {"a < b != c >= d", "(Ge (Ne (Lt a b) c) d)"},
      {"a <> b", "(Ne a b)"},
      {"a <= b OR a > b", "(Or (Le a b) (Gt a b))"},
      {"1 + 2 * 3 = 7 AND NOT x", "(And (Eq (Add 1 (Mul 2 3)) 7) (Not x))"},
      // Prefix operators take one operand with its postfix forms.
      {"NOT a = b", "(Eq (Not a) b)"},
      {"NOT a AND b", "(And (Not a) b)"},
      {"NOT x IN (1)", "(Not (in x [1]))"},
      {"-a IS NULL", "(Neg (is-null a))"},
      {"-5", "(Neg 5)"},
      {"- -5", "(Neg (Neg 5))"},
      // A sign right before a number reads with it: a negation stays one, the smallest
      // integer (whose magnitude no integer holds) and a number after "+" are literals.
      {"-9223372036854775808", "-9223372036854775808"},
      {"a = +5", "(Eq a 5)"},
      {"+1.5e3", "1500.0"},
      {"-0.5", "(Neg 0.5)"},
      {"!a AND ~b", "(And (Not a) (BitNot b))"},
      {"-a * b", "(Mul (Neg a) b)"},
      {"-a.b", "(Neg (. a b))"},
      // Postfix forms bind to the operand right before them, and chain left to right.
      {"a + b IN (1)", "(Add a (in b [1]))"},
      {"x BETWEEN 1 AND 5 AND y", "(And (between x 1 5) y)"},
      {"x BETWEEN -1 AND b.c", "(between x (Neg 1) (. b c))"},
      {"x LIKE a || b", "(Concat (like x a) b)"},
      {"x LIKE 'a%' OR y", "(Or (like x 'a%') y)"},
      {"x NOT IN (1, 2)", "(not-in x [1, 2])"},
      {"x NOT LIKE y", "(not-like x y)"},
      {"x NOT BETWEEN a AND b", "(not-between x a b)"},
      {"x IS NOT NULL", "(is-not-null x)"},
      {"x IN ()", "(in x [])"},
      {"x IS NULL IS NULL", "(is-null (is-null x))"},
      {"x IN (1) IN (2)", "(in (in x [1]) [2])"},
      {"x IN (1 + 2, (3))", "(in x [(Add 1 2), 3])"},
      {"a.b.c", "(. (. a b) c)"},
      {"t.c", "(. t c)"},
      {"t.*", "t.*"},
      {"(t).*", "t.*"},
      {"t.* , x", "t.*", ","},
      // Operands.
      {"(a)", "a"},
      {"((a))", "a"},
      {"()", "(tuple)"},
      {"(a, b)", "(tuple a b)"},
      {"(1, (2, 3), ())", "(tuple 1 (tuple 2 3) (tuple))"},
      {"[]", "[]"},
      {"[1, 2.5, -3]", "[1, 2.5, (Neg 3)]"},
      {"[[1], []]", "[[1], []]"},
      {"COUNT(*)", "COUNT(*)"},
      {"count(DISTINCT a, b)", "COUNT(DISTINCT a, b)"},
      {"sum(x)", "SUM(x)"},
      {"Avg(x) + mIn(y) - MAX(z)", "(Sub (Add AVG(x) MIN(y)) MAX(z))"},
      {"COUNT(DISTINCT)", "COUNT(DISTINCT)"},
      {"f()", "f()"},
      {"f(DISTINCT a)", "f(DISTINCT a)"},
      {"Upper(x)", "Upper(x)"},
      {"f(*, g(1), [2])", "f(*, g(1), [2])"},
      {"type", "type"},
      {"Graph", "graph"},
      {"INT", "int"},
      {"status + 1", "(Add status 1)"},
      {"type(x)", "type", "("},
      {"*", "*"},
      {"'it''s'", "'it's'"},
      {"TRUE OR false", "(Or TRUE FALSE)"},
      {"null", "NULL"},
      {"1.5e3", "1500.0"},
      {"007", "7"},
      {"CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END", "(case (when a 1) (when b 2) (else 3))"},
      {"CASE x WHEN 1 THEN 2 END", "(case x (when 1 2))"},
      {"case x + 1 when 2 then 'a' else 'b' end = 'a'",
       "(Eq (case (Add x 1) (when 2 'a') (else 'b')) 'a')"},
      {"CAST(a AS INT)", "(cast a Int)"},
      {"CAST(a AS VARCHAR(255))", "(cast a Varchar(Some(255)))"},
      {"CAST(a AS DECIMAL(10, 2))", "(cast a Decimal(Some(10), Some(2)))"},
      {"CAST(a AS numeric(7))", "(cast a Numeric(Some(7), None))"},
      {"CAST(a AS NUMERIC)", "(cast a Numeric(None, None))"},
      {"CAST(a AS CHAR)", "(cast a Char(None))"},
      {"CAST(a AS geo)", "(cast a Custom(\"geo\"))"},
      {"CAST(a AS VARCHAR(4294967295))", "(cast a Varchar(Some(4294967295)))"},
      {"CAST(CAST(a AS TEXT) AS BLOB)", "(cast (cast a Text) Blob)"},
      // Where an expression ends.
      {"a NOT b", "a", "NOT"},
      {"a && b", "a", "&&"},
      {"a ! b", "a", "!"},
      {"a ~ b", "a", "~"},
      {"a b", "a", "b"},
      {"x LIKE y ESCAPE z", "(like x y)", "ESCAPE"},
      {"a, b", "a", ","},
      {"a FROM t", "a", "FROM"},
      {"a AS b", "a", "AS"},
      {"1 2", "1", "2"},
      {"a;", "a", ";"},
  };
  for (const auto& c : cases) {
    // All rows share the same assertion lines, so without this trace a failure would not say which
    // text caused it.
    SCOPED_TRACE(c.text);
    Parser p = parser_over(c.text);
    auto e = p.TEST_parse_expr();
    // This must be a fatal check, because the next line dereferences e. The streamed e.error() is
    // evaluated only when the assertion fails, which is the only time an error exists to read.
    ASSERT_TRUE(e.has_value()) << e.error().format_with_source(c.text);
    EXPECT_EQ(compact(*e), c.tree);
    // The tree alone cannot show a premature stop: "a NOT b" yields the tree a, and only the token
    // left over tells that NOT was not consumed.
    EXPECT_EQ(p.current().display(), c.rest);
  }
}

// ---------------------------------------------------------------------------------------
// Errors

TEST(ParseExpr, Errors) {
  // Each row expects the first error met. "CASE END" fails with a missing expression because END
  // is read where an operand should start, whereas "CASE x END" gets past its operand and then
  // fails for having no WHEN clause, pointing at END.
  struct Case {
    const char* text;
    ParseErrorKind kind;
    const char* message;
    // Byte offsets into text, with end exclusive: in "a IS TRUE" the word TRUE covers 5 to 9, and
    // the two-byte character \xc2\xa7 covers 0 to 2. Errors at the end of input have an empty span
    // there, such as 3, 3 for "a +". A sign joined to a number is inside the span, so "a =
    // -9223372036854775809" starts at 4; with a blank between them, as in "- 9223372036854775808",
    // the span starts at the digits, at 2.
    std::uint32_t start, end;
  } cases[] = {
      {"", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected expression", 0, 0},
      {"   ", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected expression", 3, 3},
      {"a +", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected expression", 3, 3},
      {"(SELECT 1)", ParseErrorKind::UnexpectedToken, "unexpected SELECT, expected expression", 1,
       7},
      {"x IN (1,)", ParseErrorKind::UnexpectedToken, "unexpected ), expected expression", 8, 9},
      {"x IN 1", ParseErrorKind::UnexpectedToken, "unexpected 1, expected (", 5, 6},
      {"x IN (1", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected )", 7, 7},
      {"(a,)", ParseErrorKind::UnexpectedToken, "unexpected ), expected expression", 3, 4},
      {"(a b)", ParseErrorKind::UnexpectedToken, "unexpected b, expected )", 3, 4},
      {"f(1,)", ParseErrorKind::UnexpectedToken, "unexpected ), expected expression", 4, 5},
      {"f(1 2)", ParseErrorKind::UnexpectedToken, "unexpected 2, expected )", 4, 5},
      {"[1,]", ParseErrorKind::UnexpectedToken, "unexpected ], expected expression", 3, 4},
      {"[1 2]", ParseErrorKind::UnexpectedToken, "unexpected 2, expected ]", 3, 4},
      {"COUNT", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected (", 5, 5},
      {"count x", ParseErrorKind::UnexpectedToken, "unexpected x, expected (", 6, 7},
      {"DATE", ParseErrorKind::UnexpectedToken, "unexpected DATE, expected expression", 0, 4},
      {"to", ParseErrorKind::UnexpectedToken, "unexpected TO, expected expression", 0, 2},
      {"a.b.*", ParseErrorKind::InvalidSyntax, "qualified wildcard requires identifier", 0, 3},
      {"1.*", ParseErrorKind::InvalidSyntax, "qualified wildcard requires identifier", 0, 1},
      {"(1).*", ParseErrorKind::InvalidSyntax, "qualified wildcard requires identifier", 0, 3},
      {"t.count", ParseErrorKind::UnexpectedToken, "unexpected COUNT, expected identifier", 2, 7},
      {"t.Type", ParseErrorKind::UnexpectedToken, "unexpected TYPE, expected identifier", 2, 6},
      {"t.", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected identifier", 2, 2},
      {"a IS TRUE", ParseErrorKind::UnexpectedToken, "unexpected TRUE, expected NULL", 5, 9},
      {"a IS NOT", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected NULL", 8, 8},
      {"CASE x END", ParseErrorKind::InvalidSyntax, "CASE requires at least one WHEN clause", 7,
       10},
      {"CASE END", ParseErrorKind::UnexpectedToken, "unexpected END, expected expression", 5, 8},
      {"CASE WHEN a THEN 1", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected END",
       18, 18},
      {"CASE WHEN a 1 END", ParseErrorKind::UnexpectedToken, "unexpected 1, expected THEN", 12, 13},
      {"CAST(a)", ParseErrorKind::UnexpectedToken, "unexpected ), expected AS", 6, 7},
      {"CAST a AS INT", ParseErrorKind::UnexpectedToken, "unexpected a, expected (", 5, 6},
      {"CAST(a AS INT", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected )", 13,
       13},
      {"EXISTS (1)", ParseErrorKind::UnexpectedToken, "unexpected 1, expected SELECT", 8, 9},
      {"EXISTS SELECT", ParseErrorKind::UnexpectedToken, "unexpected SELECT, expected (", 7, 13},
      {"a == b", ParseErrorKind::UnexpectedToken, "unexpected =, expected expression", 3, 4},
      {"x BETWEEN 1 + 1 AND 5", ParseErrorKind::UnexpectedToken, "unexpected +, expected AND", 12,
       13},
      {"x BETWEEN 1", ParseErrorKind::UnexpectedEof, "unexpected end of input, expected AND", 11,
       11},
      {"x NOT IN 1", ParseErrorKind::UnexpectedToken, "unexpected 1, expected (", 9, 10},
      {"CAST(a AS VARCHAR(n))", ParseErrorKind::UnexpectedToken, "unexpected n, expected integer",
       18, 19},
      {"CAST(a AS DECIMAL(1,))", ParseErrorKind::UnexpectedToken, "unexpected ), expected integer",
       20, 21},
      {"CAST(a AS DECIMAL(1 2))", ParseErrorKind::UnexpectedToken, "unexpected 2, expected )", 20,
       21},
      {"CAST(a AS 5)", ParseErrorKind::UnexpectedToken, "unexpected 5, expected data type", 10, 11},
      {"CAST(a AS date2 x)", ParseErrorKind::UnexpectedToken, "unexpected x, expected )", 16, 17},
      {"CAST(a AS", ParseErrorKind::UnexpectedToken, "unexpected EOF, expected data type", 9, 9},
      // Type numbers are 32-bit; larger ones are refused, not wrapped.
      {"CAST(a AS VARCHAR(4294967296))", ParseErrorKind::InvalidNumber,
       "invalid number: 4294967296", 18, 28},
      {"CAST(a AS DECIMAL(10, 4294967298))", ParseErrorKind::InvalidNumber,
       "invalid number: 4294967298", 22, 32},
      {"CAST(a AS CHAR(9223372036854775807))", ParseErrorKind::InvalidNumber,
       "invalid number: 9223372036854775807", 15, 34},
      // Lexical errors are named by the lexer's message; a number that cannot be read as
      // written was the expression expected, so its message says all.
      {"\xc2\xa7", ParseErrorKind::InvalidSyntax,
       "unexpected character: '\xc2\xa7', expected expression", 0, 2},
      {"'abc", ParseErrorKind::InvalidSyntax, "unterminated string literal, expected expression", 0,
       4},
      // Where a number stands is not known when it is read, so each piece of advice says
      // where it works.
      {"a + 99999999999999999999", ParseErrorKind::InvalidSyntax,
       "99999999999999999999 is out of range for a 64-bit integer (where a text is taken, quote "
       "it, '99999999999999999999', to keep it as written; where a float is taken, write it as "
       "a float, 99999999999999999999.0, which keeps about 16 digits)",
       4, 24},
      {"a = .5", ParseErrorKind::InvalidSyntax,
       ".5 is not a number as the statements write one: a point needs a digit on each side "
       "(where a float is taken, write 0.5)",
       4, 6},
      // A sign right before a number is read with it, and named with it.
      {"a = -9223372036854775809", ParseErrorKind::InvalidSyntax,
       "-9223372036854775809 is out of range for a 64-bit integer (where a text is taken, quote "
       "it, '-9223372036854775809', to keep it as written; where a float is taken, write it as "
       "a float, -9223372036854775809.0, which keeps about 16 digits)",
       4, 24},
      {"[-1e400]", ParseErrorKind::InvalidSyntax, "-1e400 is out of range", 1, 7},
      {"a = +1.", ParseErrorKind::InvalidSyntax,
       "+1. is not a number as the statements write one: a point needs a digit on each side "
       "(write 1 for an integer, +1.0 for a float)",
       4, 7},
      {"- 9223372036854775808", ParseErrorKind::InvalidSyntax,
       "9223372036854775808 is out of range for a 64-bit integer (where a text is taken, quote "
       "it, '9223372036854775808', to keep it as written; where a float is taken, write it as a "
       "float, 9223372036854775808.0, which keeps about 16 digits)",
       2, 21},
      {"+ 5", ParseErrorKind::UnexpectedToken, "unexpected +, expected expression", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parser p = parser_over(c.text);
    auto e = p.TEST_parse_expr();
    // Fatal, since e.error() below may only be read when there is no value. If a text parses after
    // all, the message prints the tree it produced.
    ASSERT_FALSE(e.has_value()) << compact(*e);
    // Kind, message and span are checked separately and without stopping, so one run reports all
    // the differences of a row.
    EXPECT_EQ(e.error().kind(), c.kind);
    EXPECT_EQ(e.error().message(), c.message);
    EXPECT_EQ(e.error().span(), Span::of(c.start, c.end));
  }
}

TEST(ParseExpr, RenderedError) {
  // The newline puts the fault on the second line. The first line with its newline is 15 bytes
  // long and TRUE starts at offset 25, which gives column 25 - 15 + 1 = 11, and its four letters
  // give four carets.
  const std::string text = "price > 10 AND\nstatus IS TRUE";
  Parser p = parser_over(text);
  auto e = p.TEST_parse_expr();
  ASSERT_FALSE(e.has_value());
  // The same text that was parsed has to be passed in here, because the line, the column and the
  // quoted source line are all taken from it.
  EXPECT_EQ(e.error().format_with_source(text),
            "error: unexpected TRUE, expected NULL\n"
            "  --> line 2:11\n"
            "   |\n"
            "  2 | status IS TRUE\n"
            "   |           ^^^^\n");
}

// ---------------------------------------------------------------------------------------
// Spans

TEST(ParseExpr, Spans) {
  // Returns the tree by value so that it outlives the local parser and result. Callers must pass a
  // text that parses, as the result is dereferenced in either case. The check is an EXPECT because
  // an ASSERT returns without a value, which a lambda returning Expr does not allow.
  auto parse_one = [](std::string_view text) {
    Parser p = parser_over(text);
    auto e = p.TEST_parse_expr();
    EXPECT_TRUE(e.has_value()) << text;
    // Without the move, returning *e would copy the whole tree, because e is a wrapper around the
    // Expr and not the Expr itself.
    return std::move(*e);
  };

  Expr paren = parse_one("(a)");
  // The parentheses widen the span of the expression to 0 to 3 although they add no node, while
  // the identifier inside keeps its own narrower span of 1 to 2. Code that needs the bare name
  // must use the inner one.
  EXPECT_EQ(paren.span, Span::of(0, 3));
  EXPECT_EQ(paren.kind.get_if<Ident>()->span, Span::of(1, 2));
  EXPECT_EQ(parse_one("((a))").span, Span::of(0, 5));
  // Blanks outside the parentheses do not count: the opening one is at offset 1 and the closing
  // one at 9, so the span ends at 10 although the text is 11 bytes long.
  EXPECT_EQ(parse_one(" ( a + b ) ").span, Span::of(1, 10));

  Expr is_null = parse_one("x IS NULL AND y");
  EXPECT_EQ(is_null.span, Span::of(0, 15));
  // The left operand must end after NULL, at 9, and not stretch over the AND that follows; only
  // the enclosing Binary covers all 15 bytes.
  EXPECT_EQ(is_null.kind.get_if<ExprKind::Binary>()->left->span, Span::of(0, 9));

  // The span stops after the star at 3, before the comma that ends the expression.
  Expr wildcard = parse_one("t.*, x");
  EXPECT_EQ(wildcard.span, Span::of(0, 3));
  EXPECT_EQ(wildcard.kind.get_if<ExprKind::QualifiedWildcard>()->qualifier.span, Span::of(0, 1));
  Expr paren_wildcard = parse_one("(t).*");
  EXPECT_EQ(paren_wildcard.span, Span::of(0, 5));
  // The qualifier takes the span of the identifier itself, 1 to 2, and not the 0 to 3 of the
  // parenthesized form, while the wildcard as a whole starts at the opening parenthesis.
  EXPECT_EQ(paren_wildcard.kind.get_if<ExprKind::QualifiedWildcard>()->qualifier.span,
            Span::of(1, 2));

  Expr qualified = parse_one("t . c");
  EXPECT_EQ(qualified.span, Span::of(0, 5));
  // Blanks around the dot are accepted. The name has a span of its own, 4 to 5, so that a message
  // can point at the column alone.
  EXPECT_EQ(qualified.kind.get_if<ExprKind::Qualified>()->name.span, Span::of(4, 5));

  Expr call = parse_one("count ( * )");
  EXPECT_EQ(call.span, Span::of(0, 11));
  const auto* fc = call.kind.get_if<FunctionCall>();
  EXPECT_EQ(fc->name.span, Span::of(0, 5));
  // The star is stored as an ordinary argument with a span of its own: it sits at offset 8 between
  // blanks, and the call runs on to the closing parenthesis, ending at 11.
  EXPECT_EQ(fc->args.at(0).span, Span::of(8, 9));

  // In these rows the expression is the entire text, so start is 0 and end is the length of the
  // text. They check that a leading operator and a closing token such as END, ) or ] are counted
  // in, and the quotes of a string too.
  struct Case {
    const char* text;
    std::uint32_t start, end;
  } whole[] = {
      {"-a", 0, 2},
      {"NOT  x", 0, 6},
      {"a + b * c", 0, 9},
      {"CASE WHEN a THEN 1 END", 0, 22},
      {"CAST(a AS INT)", 0, 14},
      {"x IN (1, 2)", 0, 11},
      {"x NOT IN ()", 0, 11},
      {"x BETWEEN 1 AND 5", 0, 17},
      {"x LIKE y", 0, 8},
      {"[1, 2]", 0, 6},
      {"()", 0, 2},
      {"(1, 2)", 0, 6},
      {"f()", 0, 3},
      {"'abc'", 0, 5},
  };
  for (const auto& c : whole) EXPECT_EQ(parse_one(c.text).span, Span::of(c.start, c.end)) << c.text;
}

// ---------------------------------------------------------------------------------------
// Expression lists

TEST(ParseExpr, ExpressionLists) {
  // Covers the entry point that reads only a bracketed list. It insists on the opening bracket, so
  // "(1)" is refused here although it is a valid expression. The count takes in top-level elements
  // only: "[[1, 2], 'a']" has 2.
  struct Case {
    const char* text;
    std::size_t count;  // or the error when message is set
    // Null marks a row that must parse. When it is set, count is not looked at.
    const char* message = nullptr;
  } cases[] = {
      {"[1, 2, 3]", 3},
      {"[]", 0},
      {"[[1, 2], 'a']", 2},
      {"(1)", 0, "unexpected (, expected ["},
      {"[1 2]", 0, "unexpected 2, expected ]"},
      {"[1,]", 0, "unexpected ], expected expression"},
      {"", 0, "unexpected end of input, expected ["},
  };
  for (const auto& c : cases) {
    Parser p = parser_over(c.text);
    auto list = p.TEST_parse_expr_list();
    if (c.message) {
      ASSERT_FALSE(list.has_value()) << c.text;
      EXPECT_EQ(list.error().message(), c.message);
    } else {
      ASSERT_TRUE(list.has_value()) << c.text;
      EXPECT_EQ(list->size(), c.count);
      // The closing bracket must have been consumed as well; a parser still standing on it would
      // return the right count and yet break whatever is parsed next.
      EXPECT_EQ(p.current().kind(), TokenKind::Eof);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Deep input: refused with TooDeep, never a crash, on a small stack

TEST(ParseExprDepth, DeepInputFailsCleanly) {
  // Two shapes are mixed here. Nested forms such as parentheses and calls go deeper with each
  // opening token, while chains such as "+1" or ".b" group to the left and make the tree one level
  // taller per link. Some texts, such as the unclosed parentheses and the nested CAST, also break
  // off unfinished; expecting TooDeep for them shows that the limit is met before the end of input
  // is.
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"nested parentheses", repeat("(", 100000) + "1" + repeat(")", 100000)},
      {"unclosed parentheses", repeat("(", 100000)},
      {"sum chain", "1" + repeat("+1", 199999)},
      {"AND chain", "a" + repeat(" AND a", 200000)},
      {"minus chain", repeat("- ", 100000) + "1"},
      {"NOT chain", repeat("NOT ", 100000) + "x"},
      {"tilde chain", repeat("~", 100000) + "x"},
      {"bang chain", repeat("!", 100000) + "x"},
      {"member chain", "a" + repeat(".b", 200000)},
      {"IS NULL chain", "x" + repeat(" IS NULL", 200000)},
      {"IN chain", "x" + repeat(" IN (1)", 200000)},
      {"nested calls", repeat("f(", 100000) + "1" + repeat(")", 100000)},
      {"nested arrays", repeat("[", 100000) + repeat("]", 100000)},
      {"nested tuples", repeat("(1, ", 100000) + "1" + repeat(")", 100000)},
      {"nested CASE", repeat("CASE WHEN ", 100000) + "1"},
      {"nested CAST", repeat("CAST(", 100000) + "x"},
      {"nested BETWEEN", repeat("x BETWEEN ", 100000) + "1"},
      {"nested LIKE", repeat("x LIKE ", 100000) + "1"},
      {"right-nested sums", repeat("1 + (", 100000) + "1" + repeat(")", 100000)},
  };
  // The parser and its result are created and destroyed inside the lambda, so cleaning up whatever
  // was built before the failure happens on the small stack too. The texts are built beforehand
  // and captured by reference.
  run_on_small_stack([&] {
    for (const auto& [name, text] : inputs) {
      // The short name goes into the trace because the texts themselves run to hundreds of
      // thousands of characters.
      SCOPED_TRACE(name);
      Parser p = parser_over(text);
      auto e = p.TEST_parse_expr();
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().kind(), ParseErrorKind::TooDeep);
      EXPECT_EQ(e.error().message(), "expression nesting too deep");
    }
  });
}

TEST(ParseExprDepth, TheLimitsThemselves) {
  // Folds success and failure into one string, so a single comparison also catches a text that
  // fails for some reason other than depth.
  const auto parses = [](const std::string& text) {
    Parser p = parser_over(text);
    auto e = p.TEST_parse_expr();
    return e.has_value() ? std::string("ok") : e.error().message();
  };
  const std::string too_deep = "expression nesting too deep";
  // The limit n applies to nesting while parsing, and h to the height of the tree. They can be
  // reached separately: parentheses nest but add no node, and a chain of operators grows the tree
  // without nesting.
  const int n = static_cast<int>(kMaxNestingDepth);
  const int h = static_cast<int>(kMaxExprDepth);
  run_on_small_stack([&] {
    // The whole expression takes one level, each parenthesis one more.
    EXPECT_EQ(parses(repeat("(", n - 1) + "1" + repeat(")", n - 1)), "ok");
    // One parenthesis more than above: n of them plus the level of the whole expression make n +
    // 1.
    EXPECT_EQ(parses(repeat("(", n) + "1" + repeat(")", n)), too_deep);
    // The blanks keep the last sign apart from the 1, so it counts as an operator and not as part
    // of the number. Each minus takes one level, as a parenthesis does.
    EXPECT_EQ(parses(repeat("- ", n - 1) + "1"), "ok");
    EXPECT_EQ(parses(repeat("- ", n) + "1"), too_deep);
    // A chain of h - 1 operators builds a tree h nodes tall.
    EXPECT_EQ(parses("1" + repeat("+1", h - 1)), "ok");
    // One operator more gives h + 1 levels. On a small scale, "1+1+1" has two operators and a tree
    // 3 tall.
    EXPECT_EQ(parses("1" + repeat("+1", h)), too_deep);
    // Member access follows the same count as binary operators, with one node for each dot.
    EXPECT_EQ(parses("a" + repeat(".b", h - 1)), "ok");
    EXPECT_EQ(parses("a" + repeat(".b", h)), too_deep);
    // Heights add up through parentheses, calls and lists, which make no nesting of note.
    EXPECT_EQ(parses("(" + repeat("1+", h - 1) + "1)"), "ok");
    // The parenthesized part is already h tall, as the line above shows, so the added + 1 puts a
    // node on top and passes the limit.
    EXPECT_EQ(parses("(" + repeat("1+", h - 1) + "1) + 1"), too_deep);
    // The call itself is a node above its arguments, so an argument h tall makes h + 1.
    EXPECT_EQ(parses("f(" + repeat("1+", h - 1) + "1)"), too_deep);
    // With h - 2 operators the element is h - 1 tall, and the list node around it brings the total
    // to exactly h.
    EXPECT_EQ(parses("[" + repeat("1+", h - 2) + "1]"), "ok");
    // The tallest element decides, wherever it stands: the 0 in front is 1 tall, the second
    // element is h, and the list adds one.
    EXPECT_EQ(parses("[0, " + repeat("1+", h - 1) + "1]"), too_deep);
    EXPECT_EQ(parses("-(" + repeat("1+", h - 1) + "1)"), too_deep);
    // The operand x is short, but the items in the parentheses count towards the height as well.
    EXPECT_EQ(parses("x IN (" + repeat("1+", h - 1) + "1)"), too_deep);
    // The value after THEN counts like any other child, so a tall result is refused even under a
    // trivial condition.
    EXPECT_EQ(parses("CASE WHEN 1 THEN " + repeat("1+", h - 1) + "1 END"), too_deep);
  });
}

// The parser's own count of a tree's height is the height a walker over the finished tree
// measures, so the promise of kMaxExprDepth holds for the trees themselves.
TEST(ParseExprDepth, TreesAtTheLimitAreExactlyThatTall) {
  const int n = static_cast<int>(kMaxNestingDepth);
  const int h = static_cast<int>(kMaxExprDepth);
  // In the last text each "-(" adds one Neg node and its parenthesis adds none, so the height is
  // (n / 2 - 1) + (h - n / 2 + 1) = h. If n were 10 and h were 40, that would be 4 negations over
  // a chain of 35 operators, which is 36 tall, and together 40.
  const std::string texts[] = {
      "1" + repeat("+1", h - 1),
      "a" + repeat(".b", h - 1),
      "(" + repeat("1+", h - 1) + "1)",
      "[" + repeat("1+", h - 2) + "1]",
      // Deep through recursion, then tall through a chain on top.
      repeat("-(", n / 2 - 1) + repeat("1+", h - n / 2) + "1" + repeat(")", n / 2 - 1),
  };
  run_on_small_stack([&] {
    for (const std::string& text : texts) {
      Parser p = parser_over(text);
      auto e = p.TEST_parse_expr();
      ASSERT_TRUE(e.has_value()) << e.error().message();
      // An equality and not an upper bound: a parser that counted too high would refuse trees that
      // are still allowed, and one that counted too low would let taller ones through. Only the
      // start of the text is printed, as the whole is long.
      EXPECT_EQ(tree_height(*e), kMaxExprDepth) << text.substr(0, 20);
    }
  });
}

// Accepting a tree is not enough if later work on it can exhaust the stack, so parsing, copying,
// printing and destroying all take place inside the lambda.
TEST(ParseExprDepth, ATreeAtTheLimitCopiesPrintsAndFreesOnASmallStack) {
  run_on_small_stack([] {
    const int n = static_cast<int>(kMaxNestingDepth);
    // Deep through recursion, then tall through a chain on top.
    const std::string text = repeat("-(", n / 2 - 1) +
                             repeat("1+", static_cast<int>(kMaxExprDepth) - n) + "1" +
                             repeat(")", n / 2 - 1);
    Parser p = parser_over(text);
    auto e = p.TEST_parse_expr();
    ASSERT_TRUE(e.has_value()) << e.error().message();
    // Both trees are alive at once and both are destroyed when the lambda ends. Comparing their
    // debug output checks that the copy has the same structure as the source, and walks each tree
    // from top to bottom.
    Expr copy = *e;
    EXPECT_EQ(copy.debug(), e->debug());
  });
}

// The whole expression is level 1 and starts at offset 0, and the content of each parenthesis
// starts one byte further and one level deeper. With n = 4, offset 3 starts level 4, which is
// still allowed, and offset 4 starts level 5, which is refused.
TEST(ParseExprDepth, TooDeepPointsAtWhereTheLimitWasPassed) {
  const int n = static_cast<int>(kMaxNestingDepth);
  // The extra parentheses make sure that the token at offset n is itself a parenthesis, one byte
  // long. That none of them is closed does not matter, because the depth error comes first.
  const std::string text = repeat("(", n + 5) + "1";
  Parser p = parser_over(text);
  auto e = p.TEST_parse_expr();
  ASSERT_FALSE(e.has_value());
  // The first expression past the limit starts at parenthesis number n (counted from 0).
  EXPECT_EQ(e.error().span(),
            Span::of(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n) + 1));
}

}  // namespace
}  // namespace quorvel::quorvel_parser

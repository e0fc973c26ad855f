/*
 * Tests the pieces that statement families share, then their behaviour under very large input.
 * Property lists and direction words are parsed directly through the parser's TEST_ entry points,
 * and the result is compared as text together with the token left current. The last test runs
 * whole statements through parse() on a small stack, to show that long lists do not consume stack
 * per element and that deep nesting ends in an ordinary error.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel_parser/parser_impl.hpp"
#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::error_summary;
using test::parser_over;
using test::repeat;
using test::run_on_small_stack;

// "key=value, ..." with each key's span, then the token left current.
std::string properties_outcome(std::string_view text) {
  // The parser is kept in a variable because its current token is needed after the list has been
  // read.
  Parser p = parser_over(text);
  auto properties = p.TEST_parse_properties();
  // A failed list yields only the error summary: entries read before the fault do not appear, nor
  // does the current token.
  if (!properties) return error_summary(properties.error());
  std::string out;
  for (const Property& property : *properties) {
    if (!out.empty()) out += ", ";
    // Only the start of the key's span is printed. For "{a: 1} garbage" the result is "a@1=1 |
    // garbage": key at offset 1, value 1, and the following word unread.
    out += property.key.name + "@" + std::to_string(property.key.span.start.offset) + "=" +
           compact(property.value);
  }
  // The leftover token separates cases that all give an empty list: "x {a: 1}" stops at x with
  // nothing consumed, while "{} {}" stops at the second brace.
  return out + " | " + p.current().display();
}

// Covers three outcomes: no list at all, which is not an error, a complete list, and a refusal
// with its span. A trailing comma is refused because a key must follow every comma.
TEST(ParseProperties, Lists) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      // Not a list: nothing consumed.
      {"", " | EOF"},
      {"x {a: 1}", " | x"},
      {"{}", " | EOF"},
      {"{} {}", " | {"},
      // Written order, values of any expression form.
      {"{name: 'Ada', age: 36, active: true}", "name@1='Ada', age@14=36, active@23=TRUE | EOF"},
      {"{n: -1.5, l: [1, x], s: a + b * 2}",
       "n@1=(Neg 1.5), l@10=[1, x], s@21=(Add a (Mul b 2)) | EOF"},
      // Keys: identifiers as written, soft keywords in lower case.
      {"{Name: 'x', TYPE: 1, Status: 2, int: 3}",
       "Name@1='x', type@12=1, status@21=2, int@32=3 | EOF"},
      {"{a: 1} garbage", "a@1=1 | garbage"},
      // Refusals. A key given twice, at the second, however a keyword key was written.
      {"{a: 1, a: 2}", "custom 7..8: duplicate key: a"},
      {"{a: 1, b: 2, a: 1}", "custom 13..14: duplicate key: a"},
      {"{TYPE: 1, type: 2}", "custom 10..14: duplicate key: type"},
      {"{Name: 1, name: 2, NAME: 3}", "Name@1=1, name@10=2, NAME@19=3 | EOF"},
      {"{label: 'x'}", "token 1..6: unexpected LABEL, expected identifier"},
      {"{key: 'x'}", "token 1..4: unexpected KEY, expected identifier"},
      {"{'a': 1}", "token 1..4: unexpected 'a', expected identifier"},
      {"{a: 1,}", "token 6..7: unexpected }, expected identifier"},
      {"{a 1}", "token 3..4: unexpected 1, expected :"},
      {"{a: 1 b: 2}", "token 6..7: unexpected b, expected }"},
      {"{a: }", "token 4..5: unexpected }, expected expression"},
      {"{a: {b: 1}}", "token 4..5: unexpected {, expected expression"},  // lists do not nest
      {"{a: 1", "eof 5..5: unexpected end of input, expected }"},
      {"{", "token 1..1: unexpected EOF, expected identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(properties_outcome(c.text), c.outcome) << c.text;
}

// Successful rows show the enumerator's number, so they also fix the order of EdgeDirection: 0
// outgoing, 1 incoming, 2 both.
TEST(ParseDirection, Words) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"OUTGOING x", "0 | x"},
      {"incoming", "1 | EOF"},
      {"Both", "2 | EOF"},
      {"LEFT", "token 0..4: unexpected LEFT, expected OUTGOING, INCOMING, or BOTH | LEFT"},
      {"", "token 0..0: unexpected EOF, expected OUTGOING, INCOMING, or BOTH | EOF"},
      {"'both'", "token 0..6: unexpected 'both', expected OUTGOING, INCOMING, or BOTH | 'both'"},
  };
  for (const auto& c : cases) {
    Parser p = parser_over(c.text);
    auto direction = p.TEST_parse_direction();
    const std::string got =
        direction ? std::to_string(static_cast<int>(*direction)) : error_summary(direction.error());
    // The current token is added on failure too. "LEFT" still being there shows that a refused
    // word is not consumed.
    EXPECT_EQ(got + " | " + p.current().display(), c.outcome) << c.text;
  }
}

// Statements read their lists and options in loops: however long, they parse on a small
// stack, and a deep expression anywhere in them fails as deep expressions do.
TEST(StatementDepth, LongListsParseAndDeepOperandsFailCleanly) {
  // 100,000 pairs of parentheses around a 1, or 200,001 characters. It is placed in a different
  // operand position in each failing row, since every one of them has to reach the nesting limit
  // and not the end of the stack.
  const std::string deep = repeat("(", 100000) + "1" + repeat(")", 100000);
  // Left without its closing brace so that each row can finish it. The loop adds a0 to a99999
  // after the first key a, 100,001 distinct keys in all, and so the extra "a99999: 2" repeats the
  // very last one.
  std::string many_keys = "NODE CREATE t {a: 1";
  for (int i = 0; i < 100000; ++i) many_keys += ", a" + std::to_string(i) + ": 1";
  // The second string is either "ok" or the exact error message, without a span.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {many_keys + "}", "ok"},
      {many_keys + ", a99999: 2}", "duplicate key: a99999"},
      {"BATCH CREATE NODES [{}" + repeat(", {labels: [a, b]}", 100000) + "]", "ok"},
      {"BATCH DELETE EDGES [1" + repeat(", 1", 100000) + "]", "ok"},
      {"EMBED BATCH [('k', [1])" + repeat(", ('k', [1, 2])", 100000) + "]", "ok"},
      {"GRAPH PAGERANK" + repeat(" DAMPING 1 BOTH EDGE TYPE t", 100000), "ok"},
      {"NODE CREATE t {a: " + deep + "}", "expression nesting too deep"},
      {"EDGE CREATE 1 -> " + deep + " : t", "expression nesting too deep"},
      {"BATCH CREATE EDGES [{from: 1, to: " + deep + ", type: t}]", "expression nesting too deep"},
      {"EMBED BATCH [('a', [" + deep + "])]", "expression nesting too deep"},
      {"SIMILAR 'k' WHERE " + deep, "expression nesting too deep"},
      {"GRAPH LOUVAIN COMMUNITIES PASSES " + deep, "expression nesting too deep"},
      {"AGGREGATE NODE PROPERTY p SUM WHERE " + deep, "expression nesting too deep"},
      {"NEIGHBORS 1 BY SIMILAR [" + deep + "]", "expression nesting too deep"},
  };
  // The inputs are built beforehand, so only parsing and checking run on the small stack.
  // Recursion for each list element would exhaust it on the long rows.
  run_on_small_stack([&] {
    for (const auto& [text, expected] : inputs) {
      // Cut to 40 characters because the texts run to hundreds of thousands; the opening words are
      // enough to identify the row.
      SCOPED_TRACE(text.substr(0, 40));
      auto statement = parse(text);
      EXPECT_EQ(statement ? std::string("ok") : statement.error().message(), expected);
    }
  });
}

}  // namespace
}  // namespace quorvel::quorvel_parser

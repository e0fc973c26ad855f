/*
 * Checks AGGREGATE parsing by comparing strings: each statement of a table goes through `outcome`
 * together with `render`, and the result must equal the expected text. A success reads as the
 * rendered tree, with the next token behind a bar when the statement leaves text unread. A failure
 * reads as an error kind, its start and end offsets, and the message. Accepted and refused
 * statements can therefore share one table.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::optional_field;
using test::outcome;

std::string render(const StatementKind& kind) {
  // Indexed by the numeric value of `GraphAggregateFunction`, so the names must stand in the order
  // of its enumerators; otherwise the wrong function is printed.
  static constexpr const char* kFunctions[] = {"Sum", "Avg", "Min", "Max", "Count"};
  const auto* op = kind.get_if<GraphAggregateOp>();
  // An unexpected kind becomes text as well, so the case fails with the tag in its output instead
  // of dereferencing a null `op`.
  if (!op) return "unexpected statement kind " + std::to_string(static_cast<int>(kind.tag()));
  if (auto* v = std::get_if<GraphAggregateOp::NodeProperty>(&op->value)) {
    return "NodeProperty " + v->property.name + " " + kFunctions[static_cast<int>(v->function)] +
           optional_field("label", v->label) + optional_field("filter", v->filter);
  }
  if (auto* v = std::get_if<GraphAggregateOp::EdgeProperty>(&op->value)) {
    return "EdgeProperty " + v->property.name + " " + kFunctions[static_cast<int>(v->function)] +
           optional_field("type", v->edge_type) + optional_field("filter", v->filter);
  }
  return "a count, which no text builds";
}

// Offsets start at zero and the end is exclusive: NODES after "AGGREGATE " covers 10..15. At the
// end of the text both offsets equal its length, and the prefix depends on the check that failed:
// "eof" for a missing fixed word or expression, "token" for a missing name or a choice of words.
TEST(ParseAggregate, Statements) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"AGGREGATE NODE PROPERTY age AVG", "NodeProperty age Avg"},
      {"AGGREGATE NODE PROPERTY age MAX BY LABEL person WHERE age > 18",
       "NodeProperty age Max label=person filter=(Gt age 18)"},
      {"AGGREGATE NODE PROPERTY Status min BY LABEL Graph", "NodeProperty status Min label=graph"},
      {"AGGREGATE NODE PROPERTY age count WHERE x", "NodeProperty age Count filter=x"},
      {"AGGREGATE EDGE PROPERTY weight SUM BY TYPE knows", "EdgeProperty weight Sum type=knows"},
      // The clauses only in their order.
      {"AGGREGATE EDGE PROPERTY Type MIN WHERE a = 1 BY TYPE t",
       "EdgeProperty type Min filter=(Eq a 1) | BY"},
      // Nodes are narrowed by LABEL, edges by TYPE.
      {"AGGREGATE EDGE PROPERTY weight SUM BY LABEL knows",
       "token 38..43: unexpected LABEL, expected TYPE"},
      {"AGGREGATE NODE PROPERTY age SUM BY TYPE t",
       "token 35..39: unexpected TYPE, expected LABEL"},
      {"AGGREGATE NODE PROPERTY age SUM BY LABEL",
       "token 40..40: unexpected EOF, expected identifier"},
      {"AGGREGATE NODE PROPERTY age SUM BY", "eof 34..34: unexpected end of input, expected LABEL"},
      {"AGGREGATE NODE PROPERTY age MEDIAN",
       "token 28..34: unexpected MEDIAN, expected SUM, AVG, MIN, MAX, or COUNT"},
      {"AGGREGATE NODE PROPERTY age",
       "token 27..27: unexpected EOF, expected SUM, AVG, MIN, MAX, or COUNT"},
      {"AGGREGATE NODE PROPERTY age SUM WHERE",
       "eof 37..37: unexpected end of input, expected expression"},
      {"AGGREGATE NODES PROPERTY age SUM", "token 10..15: unexpected NODES, expected NODE or EDGE"},
      {"AGGREGATE", "token 9..9: unexpected EOF, expected NODE or EDGE"},
      {"AGGREGATE NODE age SUM", "token 15..18: unexpected age, expected PROPERTY"},
      {"AGGREGATE NODE PROPERTY count SUM", "token 24..29: unexpected COUNT, expected identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

}  // namespace
}  // namespace quorvel::quorvel_parser

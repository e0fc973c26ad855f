/*
 * Checks the NODE, EDGE, PATH and NEIGHBORS statements by parsing a text and comparing a one-line
 * rendering of the result with the expected string. test::outcome does the parsing and calls
 * render for a statement that was read; errors come out as kind, span and message instead.
 * Expressions print in prefix form, so "1 + 1" appears as (Add 1 1) and precedence can be seen. A
 * trailing " | WORD" marks the token at which the statement routine stopped, which is how the rows
 * check the order of clauses.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::optional_field;
using test::outcome;

// Shared by the node and edge listings, so the name prints as "label" for both: "EDGE LIST knows
// LIMIT 5" gives "Edge List label=knows limit=5".
std::string listing(const std::optional<Ident>& name, const std::optional<Expr>& limit,
                    const std::optional<Expr>& offset) {
  return optional_field("label", name) + optional_field("limit", limit) +
         optional_field("offset", offset);
}

std::string render(const StatementKind& kind) {
  if (auto* node = kind.get_if<NodeOp>()) {
    if (auto* v = std::get_if<NodeOp::Create>(&node->value)) {
      // Properties print in written order and always with braces, so a missing list and an empty
      // one both show as {}.
      return "Node Create " + v->label.name + " " + compact(v->properties);
    }
    if (auto* v = std::get_if<NodeOp::Get>(&node->value)) return "Node Get " + compact(v->id);
    if (auto* v = std::get_if<NodeOp::Delete>(&node->value)) return "Node Delete " + compact(v->id);
    // List is taken as the last alternative; std::get throws if the variant holds something else,
    // so an operation added without a branch above cannot pass as a listing.
    const auto& v = std::get<NodeOp::List>(node->value);
    return "Node List" + listing(v.label, v.limit, v.offset);
  }
  if (auto* edge = kind.get_if<EdgeOp>()) {
    if (auto* v = std::get_if<EdgeOp::Create>(&edge->value)) {
      // The separators are supplied here and not copied from the input, so "-1->-2:x" prints as
      // "(Neg 1) -> (Neg 2) : x {}".
      return "Edge Create " + compact(v->from) + " -> " + compact(v->to) + " : " +
             v->edge_type.name + " " + compact(v->properties);
    }
    if (auto* v = std::get_if<EdgeOp::Get>(&edge->value)) return "Edge Get " + compact(v->id);
    if (auto* v = std::get_if<EdgeOp::Delete>(&edge->value)) return "Edge Delete " + compact(v->id);
    const auto& v = std::get<EdgeOp::List>(edge->value);
    return "Edge List" + listing(v.edge_type, v.limit, v.offset);
  }
  if (auto* v = kind.get_if<StatementKind::Path>()) {
    // There is no field for SHORTEST to print: the rows with and without it expect the same "Path
    // 1 5".
    return "Path " + compact(v->from) + " " + compact(v->to) + optional_field("limit", v->limit);
  }
  if (auto* v = kind.get_if<StatementKind::Neighbors>()) {
    // The position of each name must equal the numeric value of its direction, as the value is
    // used as the index.
    static constexpr const char* kDirections[] = {"Outgoing", "Incoming", "Both"};
    // The direction is a plain member and always prints, so "NEIGHBORS 7" shows the default,
    // Outgoing. The similar_to list is tested for presence and not for length, so an empty vector
    // still prints as similar_to=[].
    return "Neighbors " + compact(v->node) + " " + kDirections[static_cast<int>(v->direction)] +
           optional_field("type", v->edge_type) +
           (v->similar_to ? " similar_to=" + compact(*v->similar_to) : "") +
           optional_field("limit", v->limit);
  }
  // A statement that was dispatched to another routine ends here and fails its row with the tag
  // that was found.
  return "unexpected statement kind " + std::to_string(static_cast<int>(kind.tag()));
}

// The statement to parse and its complete expected rendering; the comparison is exact, spaces
// included.
struct Case {
  const char* text;
  const char* outcome;
};

// Labels and property keys follow different rules, and the rows contrast them: type is allowed as
// a key but Status is refused as a label, and LABEL is refused as a key too. A repeated key is
// reported at its second place: in "NODE CREATE person {a: 1, a: 2}" the braces open at 19 and the
// second a is 26..27. A comma must be followed by another entry.
TEST(ParseNode, Statements) {
  const Case cases[] = {
      {"NODE CREATE person", "Node Create person {}"},
      {"NODE CREATE person {}", "Node Create person {}"},
      {"NODE CREATE person {name: 'Ada', age: 36, active: true}",
       "Node Create person {name='Ada', age=36, active=TRUE}"},
      {"NODE CREATE person {a: 1, a: 2}", "custom 26..27: duplicate key: a"},
      {"NODE CREATE t {type: 'x'}", "Node Create t {type='x'}"},
      {"NODE CREATE t {Name: 'x'}", "Node Create t {Name='x'}"},
      {"node get 1 + 1", "Node Get (Add 1 1)"},
      {"NODE DELETE id", "Node Delete id"},
      {"NODE LIST", "Node List"},
      {"NODE LIST;", "Node List"},
      {"NODE LIST person LIMIT 10 OFFSET 5", "Node List label=person limit=10 offset=5"},
      {"NODE LIST LIMIT 10", "Node List limit=10"},
      {"NODE LIST OFFSET 5 LIMIT 10", "Node List offset=5 | LIMIT"},
      // The label is a plain identifier, wherever it stands.
      {"NODE CREATE node", "token 12..16: unexpected NODE, expected identifier"},
      {"NODE CREATE Status", "token 12..18: unexpected STATUS, expected identifier"},
      {"NODE CREATE", "eof 11..11: unexpected end of input, expected identifier"},
      {"NODE LIST WHERE", "token 10..15: unexpected WHERE, expected identifier"},
      {"NODE LIST 'person'", "token 10..18: unexpected 'person', expected identifier"},
      // Property lists.
      {"NODE CREATE t {label: 'x'}", "token 15..20: unexpected LABEL, expected identifier"},
      {"NODE CREATE t {a: 1,}", "token 20..21: unexpected }, expected identifier"},
      {"NODE CREATE t {a 1}", "token 17..18: unexpected 1, expected :"},
      {"NODE CREATE t {a: 1 b: 2}", "token 20..21: unexpected b, expected }"},
      // The operation word.
      {"NODE", "syntax 4..4: expected CREATE, GET, DELETE, or LIST after NODE"},
      {"NODE FETCH 1", "syntax 5..10: expected CREATE, GET, DELETE, or LIST after NODE"},
      {"NODE GET", "eof 8..8: unexpected end of input, expected expression"},
  };
  // The failing statement is streamed after the comparison, since the rows have no names of their
  // own.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

// Shows where the two operands end: in "a.id -> b.id + 1 : Knows" the second one takes in the
// whole sum up to ":". Keys that are identifiers keep their case, so w and W are different and
// only the third key, w again at 36..37, is a duplicate.
TEST(ParseEdge, Statements) {
  const Case cases[] = {
      {"EDGE CREATE 1 -> 2 : knows {since: 2020}", "Edge Create 1 -> 2 : knows {since=2020}"},
      {"EDGE CREATE a.id -> b.id + 1 : Knows",
       "Edge Create (. a id) -> (Add (. b id) 1) : Knows {}"},
      {"EDGE CREATE -1->-2:x", "Edge Create (Neg 1) -> (Neg 2) : x {}"},
      {"EDGE GET 4", "Edge Get 4"},
      {"EDGE DELETE 4;", "Edge Delete 4"},
      {"EDGE LIST", "Edge List"},
      {"EDGE LIST knows LIMIT 5", "Edge List label=knows limit=5"},
      {"EDGE LIST OFFSET 2", "Edge List offset=2"},
      {"EDGE CREATE 1 TO 2 : knows", "token 14..16: unexpected TO, expected ->"},
      {"EDGE CREATE 1 -> 2 knows", "token 19..24: unexpected knows, expected :"},
      {"EDGE CREATE 1 -> 2 : type", "token 21..25: unexpected TYPE, expected identifier"},
      {"EDGE CREATE 1 -> 2 :", "eof 20..20: unexpected end of input, expected identifier"},
      {"EDGE CREATE 1 -> 2 : t {a: }", "token 27..28: unexpected }, expected expression"},
      {"EDGE CREATE 1 -> 2 : t {w: 1, W: 2, w: 3}", "custom 36..37: duplicate key: w"},
      {"EDGE", "syntax 4..4: expected CREATE, GET, DELETE, or LIST after EDGE"},
      {"EDGE UPDATE 1", "syntax 5..11: expected CREATE, GET, DELETE, or LIST after EDGE"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

// Each NEIGHBORS clause may be left out, but one written after its place is not read: "LIMIT 2
// BOTH" keeps the limit and the default direction and stops at BOTH. Once a clause has begun, its
// remaining parts are required, so BY without SIMILAR and ":" without a name are errors and not
// leftover words.
TEST(ParsePathAndNeighbors, Statements) {
  const Case cases[] = {
      {"PATH 1 TO 5", "Path 1 5"},
      {"PATH SHORTEST 1 TO 5", "Path 1 5"},
      {"PATH 'a' TO 'b' LIMIT 3", "Path 'a' 'b' limit=3"},
      {"PATH 1 5", "token 7..8: unexpected 5, expected TO"},
      {"PATH 1", "eof 6..6: unexpected end of input, expected TO"},
      {"PATH SHORTEST SHORTEST 1 TO 2", "token 14..22: unexpected SHORTEST, expected expression"},
      {"NEIGHBORS 7", "Neighbors 7 Outgoing"},
      {"NEIGHBORS 7 incoming", "Neighbors 7 Incoming"},
      {"NEIGHBORS 7 BOTH : knows LIMIT 3", "Neighbors 7 Both type=knows limit=3"},
      {"NEIGHBORS 'doc' BY SIMILAR [0.1, 0.2] LIMIT 5",
       "Neighbors 'doc' Outgoing similar_to=[0.1, 0.2] limit=5"},
      {"NEIGHBORS 7 BY SIMILAR []", "Neighbors 7 Outgoing similar_to=[]"},
      // Clauses only in their order.
      {"NEIGHBORS 7 : knows OUTGOING", "Neighbors 7 Outgoing type=knows | OUTGOING"},
      {"NEIGHBORS 7 LIMIT 2 BOTH", "Neighbors 7 Outgoing limit=2 | BOTH"},
      {"NEIGHBORS 7 LEFT", "Neighbors 7 Outgoing | LEFT"},
      {"NEIGHBORS 7 BY [1]", "token 15..16: unexpected [, expected SIMILAR"},
      {"NEIGHBORS 7 BY SIMILAR 1", "token 23..24: unexpected 1, expected ["},
      {"NEIGHBORS 7 : TYPE", "token 14..18: unexpected TYPE, expected identifier"},
      {"NEIGHBORS", "eof 9..9: unexpected end of input, expected expression"},
  };
  // An expectation that fails does not end the loop, so the remaining rows are still checked.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

}  // namespace
}  // namespace quorvel::quorvel_parser

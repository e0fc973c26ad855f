/*
 * Parses GRAPH statements and compares a one-line rendering of each result with the expected text,
 * row by row. test::outcome takes the statement and render; for a parsed statement the
 * StatementKind overload passes the algorithm or index operation on to its own overload. Errors
 * appear as their kind, span and message, and a trailing " | WORD" shows the token at which the
 * statement routine stopped. Spans count from 0 and exclude their end: in "GRAPH PAGERANK EDGE
 * follows" the last word is 20..27. The tests share no state, so rows can be added in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::optional_field;
using test::outcome;

// " edge_type=.. direction=..", the members every algorithm has.
template <typename Algorithm>
std::string common(const Algorithm& a) {
  // Indexed by the numeric value of the direction, so the names must stand in the order of the
  // enumerators; a further enumerator needs an entry here, or the index runs past the end.
  static constexpr const char* kDirections[] = {"Outgoing", "Incoming", "Both"};
  // The order is fixed whatever the statement wrote: "INCOMING EDGE TYPE follows" prints edge_type
  // first, then direction. An absent member adds no text, which is how the rows prove that an
  // option was not set.
  return optional_field("edge_type", a.edge_type) +
         (a.direction ? std::string(" direction=") + kDirections[static_cast<int>(*a.direction)]
                      : "");
}

std::string render(const GraphAlgorithm& algorithm) {
  using A = GraphAlgorithm;
  // Options print in this order and not as written: the row with DAMPING, ITERATIONS, TOLERANCE
  // expects damping, tolerance, iterations.
  if (auto* a = std::get_if<A::PageRank>(&algorithm.value)) {
    return "PageRank" + optional_field("damping", a->damping) +
           optional_field("tolerance", a->tolerance) + optional_field("iterations", a->iterations) +
           common(*a);
  }
  if (auto* a = std::get_if<A::Betweenness>(&algorithm.value)) {
    return "Betweenness" + optional_field("sampling", a->sampling) + common(*a);
  }
  // With no options of its own, only the common members can follow the name.
  if (auto* a = std::get_if<A::Closeness>(&algorithm.value)) return "Closeness" + common(*a);
  if (auto* a = std::get_if<A::Eigenvector>(&algorithm.value)) {
    return "Eigenvector" + optional_field("iterations", a->iterations) +
           optional_field("tolerance", a->tolerance) + common(*a);
  }
  if (auto* a = std::get_if<A::Louvain>(&algorithm.value)) {
    return "Louvain" + optional_field("resolution", a->resolution) +
           optional_field("passes", a->passes) + common(*a);
  }
  // The last alternative is fetched with std::get, which throws std::bad_variant_access for any
  // other one, so an algorithm added without a branch above fails the test instead of printing a
  // wrong name.
  const auto& a = std::get<A::LabelPropagation>(algorithm.value);
  return "LabelPropagation" + optional_field("iterations", a.iterations) + common(a);
}

std::string render(const GraphIndexOp& op) {
  using I = GraphIndexOp;
  // The name prints as the parser stored it, which makes the lower-casing of keywords visible:
  // "DROP ON NODE PROPERTY Type" gives "DropNodeIndex type".
  if (auto* v = std::get_if<I::CreateNodeIndex>(&op.value))
    return "CreateNodeIndex " + v->property.name;
  if (auto* v = std::get_if<I::CreateEdgeIndex>(&op.value))
    return "CreateEdgeIndex " + v->property.name;
  // Label and edge type indexes hold no property, so the bare name is the whole rendering.
  if (std::get_if<I::CreateLabelIndex>(&op.value)) return "CreateLabelIndex";
  if (std::get_if<I::CreateEdgeTypeIndex>(&op.value)) return "CreateEdgeTypeIndex";
  if (auto* v = std::get_if<I::DropNodeIndex>(&op.value))
    return "DropNodeIndex " + v->property.name;
  if (auto* v = std::get_if<I::DropEdgeIndex>(&op.value))
    return "DropEdgeIndex " + v->property.name;
  if (std::get_if<I::ShowNodeIndexes>(&op.value)) return "ShowNodeIndexes";
  // ShowEdgeIndexes is what remains after the checks above, so a branch for a new alternative
  // belongs before this line.
  return "ShowEdgeIndexes";
}

std::string render(const StatementKind& kind) {
  if (auto* v = kind.get_if<GraphAlgorithm>()) return render(*v);
  if (auto* v = kind.get_if<GraphIndexOp>()) return render(*v);
  // Reached when the text was parsed as some other statement. The tag number goes into the string,
  // so the row fails with a readable difference.
  return "unexpected statement kind " + std::to_string(static_cast<int>(kind.tag()));
}

// One row: a statement and the exact string expected for it. Both point to string literals, which
// live for the whole program, so nothing is owned here.
struct Case {
  const char* text;
  const char* outcome;
};

// The rows cover option values and their overwriting, then words that end a statement, then
// errors. Input that ends early shows two forms: "GRAPH BETWEENNESS" gives "eof 17..17" because
// expect wanted CENTRALITY, while "GRAPH" alone gives "token 5..5" because the choice of an
// algorithm was refused.
TEST(ParseGraphAlgorithm, Statements) {
  const Case cases[] = {
      {"GRAPH PAGERANK", "PageRank"},
      {"GRAPH PAGERANK DAMPING 0.85 ITERATIONS 20 TOLERANCE 0.0001",
       "PageRank damping=0.85 tolerance=0.0001 iterations=20"},
      {"GRAPH PAGERANK DAMPING 1 - 0.15 ITERATIONS 2 * 10",
       "PageRank damping=(Sub 1 0.15) iterations=(Mul 2 10)"},
      // The last of a repeated option wins.
      {"GRAPH PAGERANK ITERATIONS 10 ITERATIONS 30", "PageRank iterations=30"},
      {"GRAPH PAGERANK BOTH OUTGOING", "PageRank direction=Outgoing"},
      {"GRAPH PAGERANK EDGE TYPE a EDGE TYPE b", "PageRank edge_type=b"},
      {"GRAPH PAGERANK INCOMING EDGE TYPE follows",
       "PageRank edge_type=follows direction=Incoming"},
      {"GRAPH PAGERANK EDGE TYPE Status", "PageRank edge_type=status"},
      {"GRAPH BETWEENNESS CENTRALITY SAMPLING 0.5 BOTH", "Betweenness sampling=0.5 direction=Both"},
      {"GRAPH CLOSENESS CENTRALITY EDGE TYPE knows INCOMING",
       "Closeness edge_type=knows direction=Incoming"},
      {"GRAPH EIGENVECTOR CENTRALITY ITERATIONS 50 TOLERANCE 0.001",
       "Eigenvector iterations=50 tolerance=0.001"},
      {"GRAPH LOUVAIN COMMUNITIES RESOLUTION 1.2 PASSES 5", "Louvain resolution=1.2 passes=5"},
      {"graph label propagation iterations 10 outgoing",
       "LabelPropagation iterations=10 direction=Outgoing"},
      // Any other word ends the statement, an option of another algorithm included.
      {"GRAPH CLOSENESS CENTRALITY DAMPING 0.5", "Closeness | DAMPING"},
      {"GRAPH PAGERANK SAMPLING 0.5", "PageRank | SAMPLING"},
      {"GRAPH LOUVAIN COMMUNITIES ITERATIONS 3", "Louvain | ITERATIONS"},
      {"GRAPH PAGERANK DAMPING 0.85 garbage", "PageRank damping=0.85 | garbage"},
      {"GRAPH PAGERANK LEFT", "PageRank | LEFT"},
      // Errors.
      {"GRAPH PAGERANK EDGE follows", "token 20..27: unexpected follows, expected TYPE"},
      {"GRAPH PAGERANK EDGE TYPE", "token 24..24: unexpected EOF, expected identifier"},
      {"GRAPH PAGERANK EDGE TYPE label", "token 25..30: unexpected LABEL, expected identifier"},
      {"GRAPH PAGERANK DAMPING", "eof 22..22: unexpected end of input, expected expression"},
      {"GRAPH BETWEENNESS", "eof 17..17: unexpected end of input, expected CENTRALITY"},
      {"GRAPH EIGENVECTOR SAMPLING", "token 18..26: unexpected SAMPLING, expected CENTRALITY"},
      {"GRAPH LOUVAIN", "eof 13..13: unexpected end of input, expected COMMUNITIES"},
      {"GRAPH LABEL ITERATIONS 10", "token 12..22: unexpected ITERATIONS, expected PROPAGATION"},
      {"GRAPH CENTRALITY",
       "token 6..16: unexpected CENTRALITY, expected PAGERANK, BETWEENNESS, CLOSENESS, "
       "EIGENVECTOR, LOUVAIN, LABEL, "
       "or INDEX"},
      {"GRAPH",
       "token 5..5: unexpected EOF, expected PAGERANK, BETWEENNESS, CLOSENESS, EIGENVECTOR, "
       "LOUVAIN, LABEL, "
       "or INDEX"},
  };
  // EXPECT_EQ does not stop at a failure, so one run reports every row that differs, and the
  // streamed text tells which statement it was.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

// Follows the choice points of GRAPH INDEX from the operation through ON and the target to the
// property. The rows that stop early or put a wrong word in pin down which words are offered at
// each point: LABEL is offered after CREATE ON but not after DROP ON, and after CREATE ON EDGE
// only TYPE is named.
TEST(ParseGraphIndex, Statements) {
  const Case cases[] = {
      {"GRAPH INDEX CREATE ON NODE PROPERTY name", "CreateNodeIndex name"},
      {"GRAPH INDEX CREATE ON EDGE PROPERTY weight", "CreateEdgeIndex weight"},
      {"GRAPH INDEX CREATE ON EDGE TYPE", "CreateEdgeTypeIndex"},
      {"GRAPH INDEX CREATE ON LABEL", "CreateLabelIndex"},
      {"GRAPH INDEX DROP ON NODE PROPERTY Type", "DropNodeIndex type"},
      {"GRAPH INDEX DROP ON EDGE PROPERTY w", "DropEdgeIndex w"},
      {"GRAPH INDEX SHOW ON NODE", "ShowNodeIndexes"},
      {"GRAPH INDEX SHOW ON EDGE", "ShowEdgeIndexes"},
      {"GRAPH INDEX SHOW ON NODE PROPERTY x", "ShowNodeIndexes | PROPERTY"},
      {"GRAPH INDEX CREATE ON EDGE", "eof 26..26: unexpected end of input, expected TYPE"},
      {"GRAPH INDEX CREATE ON EDGE LABEL", "token 27..32: unexpected LABEL, expected TYPE"},
      {"GRAPH INDEX CREATE ON TABLE",
       "token 22..27: unexpected TABLE, expected NODE, EDGE, or LABEL"},
      {"GRAPH INDEX CREATE ON", "token 21..21: unexpected EOF, expected NODE, EDGE, or LABEL"},
      {"GRAPH INDEX CREATE NODE", "token 19..23: unexpected NODE, expected ON"},
      {"GRAPH INDEX CREATE ON NODE PROPERTY label",
       "token 36..41: unexpected LABEL, expected identifier"},
      {"GRAPH INDEX CREATE ON NODE PROPERTY", "token 35..35: unexpected EOF, expected identifier"},
      {"GRAPH INDEX DROP ON LABEL", "token 20..25: unexpected LABEL, expected NODE or EDGE"},
      {"GRAPH INDEX DROP ON NODE name", "token 25..29: unexpected name, expected PROPERTY"},
      {"GRAPH INDEX DROP ON EDGE", "eof 24..24: unexpected end of input, expected PROPERTY"},
      {"GRAPH INDEX SHOW ON", "token 19..19: unexpected EOF, expected NODE or EDGE"},
      {"GRAPH INDEX LIST", "token 12..16: unexpected LIST, expected CREATE, DROP, or SHOW"},
      {"GRAPH INDEX", "token 11..11: unexpected EOF, expected CREATE, DROP, or SHOW"},
  };
  // render is a set of overloads here; the function type that outcome takes selects the one for a
  // StatementKind, and that one calls the other two.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

}  // namespace
}  // namespace quorvel::quorvel_parser

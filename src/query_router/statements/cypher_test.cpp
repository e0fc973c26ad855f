/*
 * Checks how the query router runs Cypher MATCH, CREATE, MERGE and DELETE statements, both in what
 * they answer and in what they leave in the graph. Small builder functions put the syntax trees
 * together by hand, wrap them in a statement and pass them to the router, whose result is turned
 * into text and compared with a literal. The fixtures write through the router's own graph, so
 * stored records can be set up and inspected without going through a statement. Ids count up from
 * 1 for nodes and, separately, for edges, so the ids spelled out in expected answers depend on the
 * order of the setup calls.
 */
#include "query_router/statements/cypher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
#include "quorvel_parser/parser.hpp"

namespace quorvel::query_router {
namespace {

namespace ast = quorvel_parser;
using Element = ast::CypherElement;
using graph_engine::GraphEngine;
using graph_engine::PropertyMap;
using graph_engine::PropertyValue;
using testing::answer;
using Kind = ast::StatementKind;

// No statement text produces the Cypher trees; their expressions are borrowed from the WHERE
// clause of a SELECT.
ast::Expr expr(const std::string& text) {
  // The text lands directly after WHERE, so it has to be one complete expression of the SELECT
  // grammar; "a.age > 2.5" or "'Ann'" will do.
  auto statement = ast::parse("SELECT * FROM t WHERE " + text);
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so cannot be
  // used in a function that returns an expression.
  EXPECT_TRUE(statement.has_value()) << text;
  // A text that fails to parse has already been reported above; the default expression lets the
  // test run on instead of reading an empty result.
  if (!statement) return ast::Expr();
  // The fixed prefix makes the statement a SELECT with a WHERE clause, which is why neither is
  // tested here. The expression is copied out because the tree it sits in ends with this function.
  return *statement->kind.get_if<ast::SelectStmt>()->where_clause;
}

// A bare name, spelled as no parser would accept ("42", "+42").
ast::Expr name(const std::string& text) {
  // Goes round the parser, because DELETE names nodes by an identifier such as "42", while the
  // parsed text 42 is a literal and deletes nothing.
  return ast::Expr(ast::ExprKind{ast::Ident{text, {}}}, {});
}

ast::Ident ident(const std::string& text) { return ast::Ident{text, {}}; }

std::vector<ast::Ident> idents(const std::vector<std::string>& names) {
  std::vector<ast::Ident> out;
  for (const std::string& n : names) out.push_back(ident(n));
  return out;
}

// (var:L1:L2 {key: <expr text>, ...}); an empty variable leaves it out.
Element node(const std::string& var, const std::vector<std::string>& labels = {},
             std::vector<std::pair<std::string, std::string>> properties = {}) {
  // Property values pass through expr(), so the text decides the kind: "30" is an Int, "30.0" a
  // Float, "'Ann'" a string and "NULL" a null. The list keeps its order and any repeated key,
  // which the duplicate key tests rely on.
  Element::Node element;
  // The variable stays unset when the name is empty, which differs from a variable whose name is
  // the empty string.
  if (!var.empty()) element.variable = ident(var);
  element.labels = idents(labels);
  for (const auto& [key, value] : properties) {
    element.properties.push_back(ast::Property{ident(key), expr(value)});
  }
  return Element{std::move(element)};
}

// Leaving out the length gives a relationship of exactly one hop. An empty type list follows an
// edge of any type in MATCH, and makes CREATE use the type RELATED.
Element rel(const std::string& var, const std::vector<std::string>& types = {},
            ast::EdgeDirection direction = ast::EdgeDirection::Outgoing,
            std::optional<ast::CypherLengthRange> length = std::nullopt,
            std::vector<std::pair<std::string, std::string>> properties = {}) {
  Element::Relationship element;
  if (!var.empty()) element.variable = ident(var);
  element.types = idents(types);
  element.direction = direction;
  element.length = length;
  for (const auto& [key, value] : properties) {
    element.properties.push_back(ast::Property{ident(key), expr(value)});
  }
  return Element{std::move(element)};
}

// -[var:types {key: <expr text>, ...}]-> of one hop.
Element rel(const std::string& var, const std::vector<std::string>& types,
            std::vector<std::pair<std::string, std::string>> properties) {
  // Lets a call give the properties as third argument without spelling out direction and length
  // first.
  return rel(var, types, ast::EdgeDirection::Outgoing, std::nullopt, std::move(properties));
}

// Takes the elements as they come and does not check that nodes and relationships alternate, so a
// test can build a pattern that starts with a relationship or has two in a row.
ast::CypherPattern pattern(std::vector<Element> elements) {
  return ast::CypherPattern{std::move(elements), std::nullopt};
}

// Each return item is expression text: "a" returns the whole node, "a.name" one property, and
// forms the router refuses, such as "count(a.age)", can be given too. Without a where text the
// clause stays unset. Skip, limit, order and distinct are set on the returned statement by the
// tests that need them.
Kind::CypherMatch match(std::vector<ast::CypherPattern> patterns,
                        std::initializer_list<const char*> returns,
                        std::optional<std::string> where = std::nullopt) {
  Kind::CypherMatch statement;
  statement.patterns = std::move(patterns);
  if (where) statement.where_clause = expr(*where);
  for (const char* item : returns) statement.return_clause.items.push_back({expr(item), {}});
  return statement;
}

// The target is parsed like any other expression, so "n.seen" becomes a qualified name. The value
// may be something other than a literal, which is how the refusal of such values is tested.
ast::CypherSetItem set_item(const std::string& target, const std::string& value) {
  return ast::CypherSetItem{expr(target), expr(value)};
}

// The payload may be one statement struct or a Kind::Value that already holds one, as both can
// initialise a Kind. Successes and errors alike come back as text, such as "nodes [...]", "ids
// [1]", "count 1" or "Invalid argument: ...", so one string comparison covers either outcome.
template <typename Payload>
std::string run(const QueryRouter& router, Payload payload) {
  return answer(router.execute_statement(ast::Statement{Kind{std::move(payload)}, {}}));
}

// gtest makes a new fixture object for each test, so each begins with a router of its own, and
// with ids starting at 1 again.
class CypherTest : public ::testing::Test {
 protected:
  // This is the graph the router's statements work on. Writing to it directly skips the checks
  // made on statements, which is how a test can store a node with a label that CREATE refuses.
  GraphEngine& graph() { return *router_.graph(); }

  // A failed creation is reported and gives 0, which is no node's id here because ids start at 1.
  std::uint64_t add(const char* label, PropertyMap properties = {}) {
    auto id = graph().create_node(label, std::move(properties));
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  // The edge is directed, from the first node to the second, and has no properties. The default
  // type "K" is for tests where the type does not matter.
  std::uint64_t link(std::uint64_t from, std::uint64_t to, const char* type = "K") {
    auto id = graph().create_edge(from, to, type, {}, true);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  // Runs each statement; after a refusal, every record must be as it was.
  struct Case {
    // Says which case failed. A text beginning with "..." reads on from the case above it.
    const char* what;
    // Can hold a payload of any statement kind, so one table may mix MATCH, CREATE, MERGE and
    // DELETE.
    Kind::Value statement;
    // The complete answer text, including the error category in front, such as "Invalid argument:
    // " or "Graph error: ".
    std::string expected;
  };
  // The cases run in order on the one router_, so a write that succeeded would change the graph
  // for the cases after it. The tables passed here hold only reads and writes that are expected to
  // be refused; keep it so when adding a case.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The statement is copied inside the lambda, which leaves the case itself untouched however
      // often the helper calls it.
      testing::expect_answer_and_no_change_on_refusal(
          router_, [&] { return router_.execute_statement(ast::Statement{Kind{c.statement}, {}}); },
          c.expected, c.what);
    }
  }

  // Bare ids: "1,2,3" for a list of node results.
  std::string ids(const Kind::CypherMatch& statement) {
    // Meant for MATCH alone, since the result is read as a node list. It is shorter than run()
    // where only the choice and order of nodes matter: no results give "", and a node returned
    // twice is listed twice.
    auto result = router_.execute_statement(ast::Statement{Kind{statement}, {}});
    // A refusal comes back as its message, so it can never pass for the empty string of a MATCH
    // that found nothing.
    if (!result) return result.error().message();
    std::vector<std::uint64_t> out;
    for (const NodeResult& n : *result->get<QueryResult::Kind::Nodes>()) out.push_back(n.id);
    return fmt::format("{}", fmt::join(out, ","));
  }

  QueryRouter router_;
};

// When a key is repeated the last value wins, unlike in the property lists of node() and rel(),
// which keep both.
PropertyMap props(std::initializer_list<std::pair<const char*, PropertyValue>> entries) {
  PropertyMap map;
  for (const auto& [key, value] : entries) map.insert_or_assign(key, value);
  return map;
}

// ---- MATCH: start candidates and node tests ----

TEST_F(CypherTest, StartNodesComeFromABoundVariableOrTheFirstLabelOrEveryNode) {
  // The ids come out as Other 1, ann 2, Other 3 and bob 4. The two Other nodes show whether the
  // label narrows the candidates, and they turn up again in "1,2,3,4", where no label is given.
  add("Other");
  const std::uint64_t ann =
      add("Person",
          props({{"name", PropertyValue::of_string("Ann")}, {"age", PropertyValue::of_int(30)}}));
  add("Other");
  const std::uint64_t bob =
      add("Person",
          props({{"name", PropertyValue::of_string("x")}, {"age", PropertyValue::of_float(30.0)}}));
  // Replaces the label list and, with an empty property map, leaves name and age as they are.
  // Person stays first, so Admin is a label that only a test of all labels can see.
  ASSERT_TRUE(graph().update_node(bob, std::vector<std::string>{"Person", "Admin"}, {}));

  // With no pattern and no return item the answer is an empty node list rather than an error.
  EXPECT_EQ(run(router_, match({}, {})), "nodes []");
  // The Int 30 and the Float 30.0 both print as 30, so this text cannot tell the two nodes' ages
  // apart; the cases below do so by which id is found.
  EXPECT_EQ(
      run(router_, match({pattern({node("a", {"Person"})})}, {"a"})),
      fmt::format("nodes [{}:Person{{age=30, name=Ann}} {}:Person{{age=30, name=x}}]", ann, bob));

  // Each case is a pattern of a single node together with the ids it should find, where ann is 2
  // and bob is 4.
  struct Case {
    Element start;
    std::string expected;
  } cases[] = {
      {node("a", {"Person"}, {{"age", "30"}}), fmt::format("{}", ann)},  // Int 30 only
      {node("a", {"Person"}, {{"age", "30.0"}}), fmt::format("{}", bob)},
      {node("a", {"Person", "Admin"}), fmt::format("{}", bob)},
      {node("a", {"Admin", "Person"}), fmt::format("{}", bob)},
      {node("a", {"person"}), ""},  // labels are case-sensitive
      // A missing property is NULL, as it is in WHERE.
      {node("a", {"Person"}, {{"nick", "NULL"}}), fmt::format("{},{}", ann, bob)},
      {node("a", {"Person"}, {{"age", "NULL"}}), ""},
      // No label, nothing bound: every node is a candidate.
      {node("a", {}, {{"name", "'x'"}}), fmt::format("{}", bob)},
      {node("a"), "1,2,3,4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(match({pattern({c.start})}, {"a"})), c.expected) << c.expected;
  }

  // A variable bound by an earlier pattern starts the later one, label or not.
  const std::uint64_t friend_id = add("Friend");
  // The friend is added and linked after the table has run, because a fifth node would change the
  // answer of the case that expects every node.
  link(ann, friend_id);
  // The first pattern binds a to Ann, node 2. The second repeats a with no label or property and
  // still starts from node 2 alone, whose one edge leads to the friend, node 5.
  EXPECT_EQ(ids(match({pattern({node("a", {"Person"}, {{"name", "'Ann'"}})}),
                       pattern({node("a"), rel(""), node("b")})},
                      {"b"})),
            fmt::format("{}", friend_id));
  // A pattern that starts with a relationship matches nothing.
  EXPECT_EQ(ids(match({pattern({rel("r"), node("b")})}, {"b"})), "");
}

// ---- MATCH: relationship chains ----

TEST_F(CypherTest, ChainsFindNeighboursDepthFirstInDescendingIdOrder) {
  // The ids are a 1, b5 2, b9 3 and other 4; the digits in the variable names are not ids. What
  // the expected orders rest on is that b9 was created after b5.
  const std::uint64_t a = add("P");
  const std::uint64_t b5 = add("Q");
  const std::uint64_t b9 = add("Q");
  const std::uint64_t other = add("Q");
  link(a, b5, "KNOWS");
  link(a, b9, "KNOWS");
  link(a, other, "LIKES");
  // The one edge that points at a. It is what separates Incoming and Both from Outgoing in the
  // cases below.
  link(other, a, "KNOWS");

  // Only a has the label P, so each answer lists the neighbours of that single start node.
  auto one_hop = [&](const std::vector<std::string>& types, ast::EdgeDirection direction) {
    return ids(match({pattern({node("a", {"P"}), rel("r", types, direction), node("b")})}, {"b"}));
  };
  // Both KNOWS edges leave a, and the higher id comes first: 3, then 2.
  EXPECT_EQ(one_hop({"KNOWS"}, ast::EdgeDirection::Outgoing), fmt::format("{},{}", b9, b5));
  EXPECT_EQ(one_hop({}, ast::EdgeDirection::Outgoing), fmt::format("{},{},{}", other, b9, b5));
  // An edge of any of the types is followed.
  EXPECT_EQ(one_hop({"LIKES", "KNOWS"}, ast::EdgeDirection::Outgoing),
            fmt::format("{},{},{}", other, b9, b5));
  // No edge has the type OTHER; a type without edges adds nothing and does not stop LIKES from
  // matching.
  EXPECT_EQ(one_hop({"LIKES", "OTHER"}, ast::EdgeDirection::Outgoing), fmt::format("{}", other));
  EXPECT_EQ(one_hop({"KNOWS"}, ast::EdgeDirection::Incoming), fmt::format("{}", other));
  // Outgoing KNOWS edges reach 2 and 3 and the incoming one reaches 4, merged into one descending
  // list: 4, 3, 2.
  EXPECT_EQ(one_hop({"KNOWS"}, ast::EdgeDirection::Both), fmt::format("{},{},{}", other, b9, b5));

  // The target's node test applies; a pattern ending in a relationship is the start alone.
  EXPECT_EQ(ids(match({pattern({node("a", {"P"}), rel(""), node("b", {"Q"})})}, {"b"})),
            fmt::format("{},{},{}", other, b9, b5));
  // The only P node is a itself and it has no loop, so no neighbour passes the label test.
  EXPECT_EQ(ids(match({pattern({node("a", {"P"}), rel(""), node("b", {"P"})})}, {"b"})), "");
  EXPECT_EQ(ids(match({pattern({node("a", {"P"}), rel("r")})}, {"a"})), fmt::format("{}", a));
  // Two relationships in a row match nothing there.
  EXPECT_EQ(ids(match({pattern({node("a", {"P"}), rel(""), rel(""), node("b")})}, {"a"})), "");
  // Longer chains bind each node in turn.
  EXPECT_EQ(ids(match({pattern({node("a", {"P"}), rel("", {"LIKES"}), node("b"), rel("", {"KNOWS"}),
                                node("c")})},
                      {"a", "b", "c"})),
            fmt::format("{},{},{}", a, other, a));
}

TEST_F(CypherTest, VariableLengthHopsFollowTheirBounds) {
  // A chain of 12 nodes from the start, closed into a cycle, and a diamond off the start.
  std::vector<std::uint64_t> chain{add("S")};
  // chain[0] is the S node and chain[k] lies exactly k NEXT hops from it, up to chain[12]. That
  // lets the expectations below be written as ranges of hop counts.
  for (int i = 0; i < 12; ++i) chain.push_back(add("C"));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) link(chain[i], chain[i + 1], "NEXT");
  // The thirteenth edge, from chain[12] back to the start, so a walk with a high enough bound
  // would come round to the S node again.
  link(chain.back(), chain.front(), "NEXT");

  // An absent bound is passed on as absent, which keeps "no lower bound" and "no upper bound"
  // distinct from any number.
  auto reach = [&](std::optional<std::uint32_t> min, std::optional<std::uint32_t> max) {
    auto statement = match(
        {pattern({node("s", {"S"}),
                  rel("", {"NEXT"}, ast::EdgeDirection::Outgoing, ast::CypherLengthRange{min, max}),
                  node("x")})},
        {"x"});
    return ids(statement);
  };
  // Both ends are included, hence the + 1: span_of(3, 4) is the ids of chain[3] and chain[4].
  auto span_of = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint64_t> out(chain.begin() + from, chain.begin() + to + 1);
    return fmt::format("{}", fmt::join(out, ","));
  };
  // chain[11] and chain[12] exist but are missing from the answer, since an open upper bound stops
  // at 10 hops.
  EXPECT_EQ(reach(std::nullopt, std::nullopt), span_of(1, 10));  // [*]: 1 to 10 hops
  // The limit of 10 counts from the start node, not from the lower bound: 2 to 10 hops, not 2 to
  // 12.
  EXPECT_EQ(reach(2, std::nullopt), span_of(2, 10));
  EXPECT_EQ(reach(3, 4), span_of(3, 4));
  EXPECT_EQ(reach(0, 2), span_of(0, 2));  // from 0 hops the start itself, once
  // Zero hops follow no edge and yield the start node alone.
  EXPECT_EQ(reach(0, 0), span_of(0, 0));
  // A lower bound above the upper one is an empty range, answered with no results instead of an
  // error.
  EXPECT_EQ(reach(5, 2), "");
  // Going round the cycle never finds the start itself.
  EXPECT_EQ(reach(12, 20), span_of(12, 12));

  // A diamond apart from the chain: a leads to x and to y, and both lead to z, so two routes of
  // two hops reach the same node.
  const std::uint64_t a = add("D");
  const std::uint64_t x = add("M");
  const std::uint64_t y = add("M");
  const std::uint64_t z = add("Z");
  link(a, x);
  link(a, y);
  link(x, z);
  link(y, z);
  // x and y lie within one hop but fail the label Z. z is listed once for each route because the
  // statement does not ask for DISTINCT.
  EXPECT_EQ(
      ids(match({pattern({node("a", {"D"}),
                          rel("", {}, ast::EdgeDirection::Outgoing, ast::CypherLengthRange{1, 2}),
                          node("t", {"Z"})})},
                {"t"})),
      fmt::format("{},{}", z, z));
}

// ---- MATCH: projection, DISTINCT, SKIP and LIMIT ----

TEST_F(CypherTest, ReturnItemsProjectNodesAndSingleProperties) {
  // ann has name and score, bare has neither, so each projected property is read once where it
  // exists and once where it is missing. The Float 3.0 prints as 3.
  const std::uint64_t ann = add("P", props({{"name", PropertyValue::of_string("Ann")},
                                            {"score", PropertyValue::of_float(3.0)}}));
  const std::uint64_t bare =
      add("P", props({{"tags", PropertyValue::of_list(
                                   {PropertyValue::of_int(1), PropertyValue::of_string("x")})}}));
  // Gives bare a second label. Results print only the first, so it still appears as P below.
  ASSERT_TRUE(graph().update_node(bare, std::vector<std::string>{"P", "Q"}, {}));

  // A property the node lacks reads as NULL, as a stored NULL does.
  EXPECT_EQ(run(router_, match({pattern({node("a", {"P"})})}, {"a.name", "a.score"})),
            fmt::format(
                "nodes [{0}:P{{name=Ann}} {0}:P{{score=3}} {1}:P{{name=null}} {1}:P{{score=null}}]",
                ann, bare));
  // Returning the whole node lists just the properties it holds; the NULL for a missing one
  // appears only when that property is asked for by name.
  EXPECT_EQ(run(router_, match({pattern({node("a", {"P"})})}, {"a"})),
            fmt::format("nodes [{}:P{{name=Ann, score=3}} {}:P{{tags=[1, x]}}]", ann, bare));

  auto distinct = match({pattern({node("a", {"P"})})}, {"a", "a.name"});
  // The two items for each of two nodes make four results. DISTINCT goes by node id, not by what
  // was projected: a.name is dropped as a repeat of a, and the first of the pair, the whole node,
  // stays.
  distinct.return_clause.distinct = true;
  EXPECT_EQ(run(router_, distinct),
            fmt::format("nodes [{}:P{{name=Ann, score=3}} {}:P{{tags=[1, x]}}]", ann, bare));

  // Four results: ann, ann.name, bare, bare.name (NULL).
  struct Case {
    // SKIP and LIMIT count results, not nodes, and SKIP comes first. With SKIP 1 LIMIT 1, ann's
    // whole node is dropped and ann.name is kept, so the id is still ann's; the other order would
    // leave nothing.
    std::optional<ast::Expr> skip;
    std::optional<ast::Expr> limit;
    std::string expected;
  } cases[] = {
      {expr("2"), std::nullopt, fmt::format("{0},{0}", bare)},
      {expr("4"), std::nullopt, ""},
      {std::nullopt, expr("0"), ""},
      {std::nullopt, expr("5"), fmt::format("{0},{0},{1},{1}", ann, bare)},
      {expr("1"), expr("1"), fmt::format("{}", ann)},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no skip or limit carries over from the one before.
    auto statement = match({pattern({node("a", {"P"})})}, {"a", "a.name"});
    statement.skip = c.skip;
    statement.limit = c.limit;
    EXPECT_EQ(ids(statement), c.expected);
  }
}

// ---- MATCH: WHERE ----

TEST_F(CypherTest, WhereComparesValuesByKind) {
  // One property of each kind the comparisons need, among them a NaN and a whole-valued Float, for
  // the question whether 1.0 equals 1.
  const std::uint64_t n = add("P", props({{"age", PropertyValue::of_int(3)},
                                          {"name", PropertyValue::of_string("a")},
                                          {"flag", PropertyValue::of_bool(true)},
                                          {"nan", PropertyValue::of_float(std::nan(""))},
                                          {"f", PropertyValue::of_float(1.0)}}));
  const std::uint64_t m = add("Q");
  // The pattern needs this edge to match at all; it also gives b a node other than a, for the case
  // "a = b".
  link(n, m);
  const struct {
    // Ordering compares Int with Float by number, so 3 > 2.5 holds, but finds no order between
    // text and a number, between booleans, or against NULL. Equality also asks for the same kind,
    // so 3 = 3.0 fails. NaN fails even against itself, while a missing property equals null.
    const char* where;
    // The pattern has exactly one match, a as n and b as m, so a case answers either n's id or
    // nothing.
    bool kept;
  } cases[] = {
      {"a.age > 2.5", true},
      {"a.age >= 3", true},
      {"a.age < 3", false},
      {"a.age <= 3.0", true},
      {"a.age = 3.0", false},  // an Int never equals a Float
      {"a.f = 1.0", true},
      {"a.f = 1", false},
      {"a.name < 'b'", true},
      {"a.name < 'a'", false},
      {"'' < a.name", true},
      {"a.name > 1", false},
      {"a.flag > false", false},
      {"a.flag = true", true},
      {"a.nan = a.nan", false},
      {"a.nan < 1", false},
      {"a.nan >= 1", false},
      {"a.missing = null", true},
      {"a.missing <> null", false},
      {"a.missing <> 25", true},
      {"a.missing < 25", false},
      {"a = a", true},
      {"a = b", false},
      {"a.age = 3 AND a.name = 'a'", true},
      {"a.age = 3 AND a.name = 'b'", false},
      {"a.age = 4 OR a.name = 'a'", true},
      {"NOT (a.age = 3)", false},
      {"NOT (a.age = 4 OR a.flag = false)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(match({pattern({node("a", {"P"}), rel(""), node("b")})}, {"a"}, c.where)),
              c.kept ? fmt::format("{}", n) : "")
        << c.where;
  }
}

TEST_F(CypherTest, WhereRefusesWhatItCannotEvaluate) {
  // Refused before anything is read: the same answer on an empty graph as on a full one.
  const struct {
    // Some cases hide the unsupported form beneath a supported one, such as LIKE under NOT or % on
    // the right of OR, so the whole tree has to be searched, not just its top.
    const char* where;
    // The name the message ends with. It stands for the kind of expression, so IS NOT NULL is
    // reported as IS NULL too.
    const char* what;
  } cases[] = {
      {"a.x IN (1, 2)", "IN"},
      {"a.x LIKE 'a%'", "LIKE"},
      {"a.x BETWEEN 1 AND 2", "BETWEEN"},
      {"a.x IS NULL", "IS NULL"},
      {"a.x IS NOT NULL", "IS NULL"},
      {"EXISTS (SELECT * FROM t)", "EXISTS"},
      {"a.x + 1 = 2", "operator Add"},
      {"a.x = 1 OR a.y % 2 = 1", "operator Mod"},
      {"NOT a.x LIKE 'b'", "LIKE"},
      {"-a.x = 1", "unary minus"},
      {"length(a.x) > 1", "LENGTH(x)"},
      {"true", "literal"},
      {"a", "bare name"},
      {"a.x", "qualified name"},
  };
  // In the second pass the node has x = 1, which makes the left side of "a.x = 1 OR a.y % 2 = 1"
  // true. The statement is still refused, so the answer does not depend on how far evaluation
  // would get.
  for (bool filled : {false, true}) {
    if (filled) add("P", props({{"x", PropertyValue::of_int(1)}}));
    for (const auto& c : cases) {
      EXPECT_EQ(run(router_, match({pattern({node("a", {"P"})})}, {"a"}, c.where)),
                fmt::format("Invalid argument: Unsupported expression in WHERE clause: {}", c.what))
          << c.where;
    }
  }
}

// Leaving out start nodes by an equality of WHERE must not change any answer.
TEST_F(CypherTest, WhereEqualityOnTheStartNodeGivesTheAnswerOfTheFullMatch) {
  // Odd ids are Q and even ids are P. The property id runs 1, 2, 0, 1, 2 for nodes 1 to 5, so each
  // label has its own mix of values.
  for (std::int64_t i = 1; i <= 6; ++i) {
    PropertyMap p = props({{"id", PropertyValue::of_int(i % 3)}});
    // Node 6 holds the Float 0.0 instead of the Int 0. An equality with the literal 0 must pass it
    // over, whether the node is found by a scan or through the index.
    if (i == 6) p = props({{"id", PropertyValue::of_float(0.0)}});
    add(i % 2 == 0 ? "P" : "Q", p);
  }
  // Forms a ring, 1 to 2 and so on up to 6 back to 1, so that each node has a neighbour to bind to
  // b.
  for (std::uint64_t i = 1; i <= 6; ++i) link(i, i % 6 + 1);
  // Node 3 is Q with id 0. Its loop gives the pattern that names a at both ends a real match for
  // "a.id = 0".
  link(3, 3);

  const struct {
    std::vector<ast::CypherPattern> patterns;
    // The equalities vary in whether they may narrow the start nodes: with the literal first, on
    // the other node, contradicting each other inside an AND, under an OR where one side alone
    // decides nothing, and on variables bound by an earlier pattern.
    const char* where;
  } cases[] = {
      {{pattern({node("a", {"P"}), rel(""), node("b")})}, "a.id = 1"},
      {{pattern({node("a", {"P"}), rel(""), node("b")})}, "0 = a.id"},
      {{pattern({node("a", {"Q"}), rel(""), node("b")})}, "a.id = 0 AND b.id = 2"},
      {{pattern({node("a", {"Q"}), rel(""), node("b")})}, "a.id = 1 AND (b.id = 2 AND a.id = 2)"},
      {{pattern({node("a", {"Q"}), rel(""), node("b")})}, "a.id = 1 OR b.id = 1"},
      {{pattern({node("a", {"Q"}), rel(""), node("a")})}, "a.id = 0"},  // a is bound again
      {{pattern({node("b", {"P"})}), pattern({node("a", {"Q"}), rel(""), node("b")})}, "b.id = 1"},
      {{pattern({node("a", {"Q"})}), pattern({node("a"), rel(""), node("b")})}, "a.id = 1"},
  };
  // The second pass repeats every case with a property index on id, which may change how start
  // nodes are found but not the answer.
  for (bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(graph().create_node_property_index("id"));
    }
    for (const auto& c : cases) {
      // Here the equality stands where it can be used to leave out start nodes before any edge is
      // followed.
      auto pushed = match(c.patterns, {"a", "b"}, c.where);
      // The same predicate in a form that is only ever evaluated after matching.
      auto plain = match(c.patterns, {"a", "b"}, fmt::format("NOT NOT ({})", c.where));
      // Compares the complete answers, so the order of the results has to agree as well as their
      // content.
      EXPECT_EQ(run(router_, pushed), run(router_, plain)) << c.where << " indexed " << indexed;
    }
  }
  // Fixes one answer outright, since the loop above would also pass if both forms found nothing.
  // The P node with id 1 is node 4, and its ring edge leads to node 5.
  EXPECT_EQ(ids(match({pattern({node("a", {"P"}), rel(""), node("b")})}, {"b"}, "a.id = 1")), "5");
}

// ---- Every filter a pattern shows is applied, or the statement is refused ----

// Ada (36) -KNOWS-> Bo (no age) -KNOWS-> Di (a stored NULL age); no edge has `since`.
class PatternFilterTest : public CypherTest {
 protected:
  // Runs before each test on a new router, so Ada is 1, Bo 2 and Di 3. Bo lacks an age while Di
  // stores a NULL one; the tests expect both to read as NULL, though only Di's is printed with the
  // node.
  void SetUp() override {
    ada_ =
        add("Person",
            props({{"name", PropertyValue::of_string("Ada")}, {"age", PropertyValue::of_int(36)}}));
    bo_ = add("Person", props({{"name", PropertyValue::of_string("Bo")}}));
    di_ = add("Person",
              props({{"name", PropertyValue::of_string("Di")}, {"age", PropertyValue::of_null()}}));
    link(ada_, bo_, "KNOWS");
    link(bo_, di_, "KNOWS");
  }

  std::uint64_t ada_ = 0, bo_ = 0, di_ = 0;
};

// Works on its own copy, so the caller's statement keeps its order clause as it was.
Kind::CypherMatch ordered_by(Kind::CypherMatch statement, const char* item) {
  statement.order_by.push_back(ast::OrderByItem{expr(item), ast::SortDirection::Asc, {}});
  return statement;
}

// The limit is expression text and not a number, so a test can also pass what is no count, such as
// "a._x + 1".
Kind::CypherMatch counted(Kind::CypherMatch statement, const char* limit) {
  statement.limit = expr(limit);
  return statement;
}

// The ON CREATE list stays empty and the single assignment goes into the ON MATCH list.
Kind::CypherMerge merge_on_match(std::vector<Element> elements, const char* target,
                                 const char* value) {
  return Kind::CypherMerge{pattern(std::move(elements)), {}, {set_item(target, value)}};
}

TEST_F(PatternFilterTest, EveryFilterIsAppliedOrTheStatementRefused) {
  // The common start of the refusals for names that are bound to no node: a relationship variable,
  // or a name that no pattern has.
  const std::string not_a_node = "Invalid argument: WHERE and RETURN read node variables only; ";
  // Several MERGE cases have a match in the graph: Ada -KNOWS-> Bo fits both the pattern with two
  // types and the one of 1 to 2 hops. They are refused all the same, because a MERGE has to be
  // able to create what it describes, whether or not this run would need to.
  check({
      {"relationship properties are compared",
       match({pattern({node("a", {"Person"}), rel("", {"KNOWS"}, {{"since", "2020"}}), node("b")})},
             {"a"}),
       "nodes []"},
      {"a relationship's missing property is NULL",
       match({pattern({node("a", {"Person"}), rel("", {"KNOWS"}, {{"since", "NULL"}}), node("b")})},
             {"b.name"}),
       fmt::format("nodes [{}:Person{{name=Bo}} {}:Person{{name=Di}}]", bo_, di_)},
      {"a node WHERE matched is returned, its missing property NULL",
       match({pattern({node("a", {"Person"})})}, {"a.age"}, "a.age = NULL"),
       fmt::format("nodes [{}:Person{{age=null}} {}:Person{{age=null}}]", bo_, di_)},
      {"MERGE refuses a NULL property value",
       merge_on_match({node("n", {"Person"}, {{"nick", "NULL"}})}, "n.seen", "1"),
       "Invalid argument: MERGE cannot match or create property nick with a NULL value"},
      {"... in its relationship too",
       merge_on_match(
           {node("a", {"Person"}), rel("", {"KNOWS"}, {{"since", "NULL"}}), node("b", {"Person"})},
           "a.seen", "1"),
       "Invalid argument: MERGE cannot match or create property since with a NULL value"},
      {"MERGE creates one type",
       merge_on_match({node("a", {"Person"}), rel("", {"KNOWS", "LIKES"}), node("b")}, "a.seen",
                      "1"),
       "Invalid argument: MERGE creates a relationship of one type, not 2 (KNOWS|LIKES)"},
      {"MERGE creates one hop",
       merge_on_match(
           {node("a", {"Person"}),
            rel("", {"KNOWS"}, ast::EdgeDirection::Outgoing, ast::CypherLengthRange{1, 2}),
            node("b")},
           "a.seen", "1"),
       "Invalid argument: MERGE cannot create a relationship of variable length"},
      {"MERGE takes a whole path",
       merge_on_match({node("a", {"Person"}), rel("", {"KNOWS"})}, "a.seen", "1"),
       "Invalid argument: MERGE takes one path: a node, then relationships each followed by a "
       "node"},
      {"MERGE gives a node its labels and properties once",
       merge_on_match(
           {node("a", {"Person"}), rel("", {"KNOWS"}), node("a", {"City"}, {{"x", "1"}})}, "a.seen",
           "1"),
       "Invalid argument: MERGE gives node a its labels and properties where it first appears, "
       "not again"},
      {"MERGE sets literals", merge_on_match({node("n", {"Person"})}, "n.seen", "n.age"),
       "Invalid argument: MERGE sets a property to a literal value only: n.seen"},
      {"MERGE sets the nodes of its pattern",
       merge_on_match({node("n", {"Person"})}, "m.seen", "1"),
       "Invalid argument: MERGE sets properties of the nodes of its pattern only: m.seen names "
       "none"},
      {"a pattern compares literals",
       merge_on_match({node("n", {"Person"}, {{"name", "n.nick"}})}, "n.seen", "1"),
       "Invalid argument: Unsupported value of pattern property name: qualified name; a pattern "
       "compares literals only"},
      {"... in a relationship too",
       match(
           {pattern({node("a", {"Person"}), rel("", {"KNOWS"}, {{"since", "a.age"}}), node("b")})},
           {"a"}),
       "Invalid argument: Unsupported value of pattern property since: qualified name; a "
       "pattern compares literals only"},
      {"WHERE cannot read a relationship, which binds no edge",
       match({pattern({node("a", {"Person"}), rel("r", {"KNOWS"}), node("b")})}, {"a"},
             "r.since = 2020"),
       not_a_node + "r names no node of the pattern"},
      {"nor a name no pattern binds",
       match({pattern({node("a", {"Person"})})}, {"a"}, "c.age = NULL"),
       not_a_node + "c names no node of the pattern"},
      {"RETURN projects node variables",
       match({pattern({node("a", {"Person"}), rel("r", {"KNOWS"}), node("b")})}, {"a", "r"}),
       not_a_node + "r names no node of the pattern"},
      {"... and no aggregate", match({pattern({node("a", {"Person"})})}, {"count(a.age)"}),
       "Invalid argument: Unsupported expression in RETURN clause: COUNT(age)"},
      {"... and no literal", match({pattern({node("a", {"Person"})})}, {"a", "1"}),
       "Invalid argument: Unsupported expression in RETURN clause: literal"},
      {"the answer is not sorted",
       ordered_by(match({pattern({node("a", {"Person"})})}, {"a.age"}), "a.age"),
       "Invalid argument: MATCH does not sort its answer: ORDER BY is not supported"},
      {"a relationship variable names one relationship",
       match({pattern({node("a", {"Person"}), rel("r"), node("b"), rel("r"), node("c")})}, {"a"}),
       "Invalid argument: Relationship variable r is given twice; each relationship of a "
       "pattern needs its own"},
      {"a variable names nodes or relationships",
       match({pattern({node("a", {"Person"}), rel("a"), node("b")})}, {"b"}),
       "Invalid argument: Variable a names both a node and a relationship"},
  });
}

// Along one hop and along a range, an edge is followed only when it has one of the types and
// every property; a type or a property value no edge has finds nothing.
TEST_F(PatternFilterTest, RelationshipTypesAndPropertiesFilterEveryHop) {
  // Cy is node 4. Together with SetUp, Ada now has three edges: KNOWS to Bo without since, KNOWS
  // to Cy with 2020, and LIKES to Di with 2021. Cy leads on to Di by a KNOWS edge with 2020, and
  // Bo by one without since.
  const std::uint64_t cy = add("Person", props({{"name", PropertyValue::of_string("Cy")}}));
  auto since = [](std::int64_t year) { return props({{"since", PropertyValue::of_int(year)}}); };
  ASSERT_TRUE(graph().create_edge(ada_, cy, "KNOWS", since(2020), true));
  ASSERT_TRUE(graph().create_edge(cy, di_, "KNOWS", since(2020), true));
  ASSERT_TRUE(graph().create_edge(ada_, di_, "LIKES", since(2021), true));

  // The start is pinned to Ada by name, so an answer depends on the relationship element alone.
  auto from_ada = [&](Element hop) {
    return ids(match(
        {pattern({node("a", {"Person"}, {{"name", "'Ada'"}}), std::move(hop), node("b")})}, {"b"}));
  };
  // The same types and properties have to hold on each hop. With KNOWS and since 2020 the walk
  // goes Ada, Cy, Di; with since NULL it goes Ada, Bo, Di.
  auto range = [](std::vector<std::string> types,
                  std::vector<std::pair<std::string, std::string>> properties) {
    return rel("", std::move(types), ast::EdgeDirection::Outgoing, ast::CypherLengthRange{1, 3},
               std::move(properties));
  };
  const struct {
    const char* what;
    // The case of "2020.0" finds nothing because the stored years are Ints, and equality does not
    // cross from Float to Int.
    Element hop;
    std::string expected;
  } cases[] = {
      {"any type", rel(""), fmt::format("{},{},{}", cy, di_, bo_)},
      {"one type", rel("", {"KNOWS"}), fmt::format("{},{}", cy, bo_)},
      {"either type", rel("", {"LIKES", "KNOWS"}), fmt::format("{},{},{}", cy, di_, bo_)},
      {"a type no edge has", rel("", {"HATES"}), ""},
      {"a property", rel("", {}, {{"since", "2020"}}), fmt::format("{}", cy)},
      {"a type and a property", rel("", {"LIKES"}, {{"since", "2020"}}), ""},
      {"a property of another kind", rel("", {}, {{"since", "2020.0"}}), ""},
      {"a property no edge holds", rel("", {"KNOWS"}, {{"since", "NULL"}}), fmt::format("{}", bo_)},
      {"every hop of a range", range({"KNOWS"}, {{"since", "2020"}}),
       fmt::format("{},{}", cy, di_)},
      {"every hop of a range, missing as NULL", range({"KNOWS"}, {{"since", "NULL"}}),
       fmt::format("{},{}", bo_, di_)},
      {"a range of either type", range({"LIKES", "KNOWS"}, {{"since", "2021"}}),
       fmt::format("{}", di_)},
  };
  for (const auto& c : cases) EXPECT_EQ(from_ada(c.hop), c.expected) << c.what;
}

// A node variable given again, in the same pattern or a later one, names the node it is bound
// to: the pattern closes a cycle rather than binding the variable anew.
TEST_F(PatternFilterTest, AVariableGivenAgainNamesTheSameNode) {
  // Adds the way back from Bo to Ada, so these two form a cycle while the edge from Bo to Di still
  // leads out of it.
  link(bo_, ada_, "KNOWS");
  // One element can stand at several places because it has no variable; a named relationship given
  // twice is refused.
  const Element knows = rel("", {"KNOWS"});
  // The matches are Ada, Bo, Ada and Bo, Ada, Bo, which give 1,2 and then 2,1. The walk Ada, Bo,
  // Di is no match, since a would have to be both Ada and Di.
  EXPECT_EQ(ids(match({pattern({node("a", {"Person"}), knows, node("b"), knows, node("a")})},
                      {"a", "b"})),
            fmt::format("{},{},{},{}", ada_, bo_, bo_, ada_));
  // Di has no outgoing edge, so the first pattern binds nothing, and the second must not find a
  // pair of its own.
  EXPECT_EQ(ids(match({pattern({node("a", {"Person"}, {{"name", "'Di'"}}), knows, node("b")}),
                       pattern({node("b"), knows, node("a")})},
                      {"a"})),
            "");
  // Without WHERE both Ada and Bo would be answers for a, one for each way round the cycle; the
  // name leaves one.
  EXPECT_EQ(ids(match({pattern({node("a", {"Person"}), knows, node("b")}),
                       pattern({node("b"), knows, node("a")})},
                      {"a"}, "a.name = 'Ada'")),
            fmt::format("{}", ada_));
}

// A key is given once in a property map or SET list, and none begins with "_", which names the
// graph engine's own fields: what a statement would write so is refused before its first
// write, and what it would match so could never match.
TEST_F(PatternFilterTest, KeysAreGivenOnceAndNoneIsTheEnginesOwn) {
  // The message for a statement that would store such a key; the placeholder takes the key.
  const std::string write =
      "Graph error: Invalid property name '{}': names beginning with '_' "
      "are the engine's own fields";
  // The message for a statement that would read or compare such a key. Which of the two appears
  // tells whether the key stood where it is written or where it is matched.
  const std::string never =
      "Graph error: Condition on '{}' can never match: names beginning "
      "with '_' are the engine's own fields, never properties";
  // The texts are held in strings that the compiler cannot check as format strings, so fmt needs
  // them marked as runtime formats.
  auto named = [](const std::string& message, const char* key) {
    return fmt::format(fmt::runtime(message), key);
  };
  const auto create = [](std::vector<ast::CypherPattern> patterns) {
    return Kind::CypherCreate{std::move(patterns)};
  };
  // The name 'Zed' matches nobody, so its MERGE would take the ON CREATE list, while 'Ada' exists
  // and would take ON MATCH; both lists are checked. A repeated key is refused even with the same
  // value twice, as with w. In the first case a valid node stands before the bad key, and it must
  // not be left behind.
  check({
      {"CREATE refuses a key beginning with _ before its first node",
       create(
           {pattern({node("a", {"P"}, {{"k", "1"}})}), pattern({node("b", {"P"}, {{"_x", "1"}})})}),
       named(write, "_x")},
      {"... and on a relationship",
       create({pattern({node("a", {"P"}), rel("", {"R"}, {{"_w", "1"}}), node("b", {"P"})})}),
       named(write, "_w")},
      {"... the bare _ and dunder names too", create({pattern({node("a", {"P"}, {{"_", "1"}})})}),
       named(write, "_")},
      {"CREATE refuses a key given twice",
       create({pattern({node("a", {"P"}, {{"k", "1"}, {"k", "2"}})})}),
       "Invalid argument: duplicate key: k"},
      {"... in a relationship",
       create({pattern({node("a", {"P"}), rel("", {"R"}, {{"w", "1"}, {"w", "1"}}), node("b")})}),
       "Invalid argument: duplicate key: w"},
      {"MERGE sets no field of the engine's, even when it creates",
       Kind::CypherMerge{
           pattern({node("n", {"Person"}, {{"name", "'Zed'"}})}), {set_item("n._x", "1")}, {}},
       named(write, "_x")},
      {"... nor when it matches",
       merge_on_match({node("n", {"Person"}, {{"name", "'Ada'"}})}, "n.__init__", "1"),
       named(write, "__init__")},
      {"MERGE sets a property once per list",
       Kind::CypherMerge{pattern({node("n", {"Person"}, {{"name", "'Zed'"}})}),
                         {set_item("n.seen", "1"), set_item("n.seen", "2")},
                         {}},
       "Invalid argument: duplicate key: n.seen"},
      {"MERGE matches no key beginning with _",
       merge_on_match({node("n", {"Person"}, {{"_x", "1"}})}, "n.seen", "1"), named(never, "_x")},
      {"MERGE gives a key once",
       merge_on_match({node("n", {"Person"}, {{"name", "'Zed'"}, {"name", "'Zed'"}})}, "n.seen",
                      "1"),
       "Invalid argument: duplicate key: name"},
      {"MATCH compares no key beginning with _",
       match({pattern({node("a", {"Person"}, {{"_x", "1"}})})}, {"a"}), named(never, "_x")},
      {"... along a relationship",
       match(
           {pattern({node("a", {"Person"}), rel("", {"KNOWS"}, {{"_since", "NULL"}}), node("b")})},
           {"a"}),
       named(never, "_since")},
      {"... nor in WHERE, where != would have kept every node",
       match({pattern({node("a", {"Person"})})}, {"a"}, "a._x <> 1"), named(never, "_x")},
      {"RETURN reads no key beginning with _, which would be NULL for every node",
       match({pattern({node("a", {"Person"})})}, {"a", "a._x"}), named(never, "_x")},
      {"... nor does ORDER BY name one, though it is refused itself",
       ordered_by(match({pattern({node("a", {"Person"})})}, {"a"}), "a._x"), named(never, "_x")},
      {"... nor SKIP or LIMIT, which count only literals",
       counted(match({pattern({node("a", {"Person"})})}, {"a"}), "a._x"), named(never, "_x")},
      {"MATCH gives a key once",
       match({pattern({node("a", {"Person"}, {{"name", "'Ada'"}, {"name", "'Bo'"}})})}, {"a"}),
       "Invalid argument: duplicate key: name"},
      {"the same keys apart are two conditions",
       match({pattern({node("a", {"Person"}, {{"name", "'Ada'"}}), rel("", {"KNOWS"}),
                       node("b", {}, {{"name", "'Bo'"}})})},
             {"b"}),
       fmt::format("nodes [{}:Person{{name=Bo}}]", bo_)},
  });
}

// MATCH applies SKIP and LIMIT only as integers, a negative one counting as 0; any other count,
// which it could only pass over and answer every result, is refused by what it is, before
// anything is read.
TEST_F(PatternFilterTest, SkipAndLimitAreCountsOrTheStatementRefused) {
  // A clause other than "SKIP" sets the limit. The names are compared as string_view because == on
  // two char pointers would compare addresses.
  const auto counted_by = [](const char* clause, ast::Expr count) {
    auto statement = match({pattern({node("a", {"Person"})})}, {"a"});
    (std::string_view(clause) == "SKIP" ? statement.skip : statement.limit) = std::move(count);
    return statement;
  };
  const auto refused = [](const char* clause, const char* what) {
    return fmt::format("Invalid argument: MATCH takes {} as an integer literal only, not {}",
                       clause, what);
  };
  // A literal that holds -1, made without the parser. Another case passes the text "-1", so a
  // negative count is tried in both forms.
  const ast::Expr negative(ast::ExprKind{ast::Literal{ast::Literal::Integer{-1}}}, {});
  // Only an integer literal counts: "0 + 1" is refused although its value is fixed, and so are 1.0
  // and NULL. A negative count has opposite effects in the two clauses, as 0 skips nobody but
  // keeps nobody: SKIP -1 answers all three people and LIMIT -1 none.
  check({
      {"a float", counted_by("LIMIT", expr("1.0")), refused("LIMIT", "a float")},
      {"a float to skip", counted_by("SKIP", expr("2.0")), refused("SKIP", "a float")},
      {"a text", counted_by("LIMIT", expr("'1'")), refused("LIMIT", "a text")},
      {"arithmetic", counted_by("LIMIT", expr("0 + 1")), refused("LIMIT", "operator Add")},
      {"a property", counted_by("LIMIT", expr("a.age")), refused("LIMIT", "qualified name")},
      {"a name", counted_by("SKIP", expr("x")), refused("SKIP", "bare name")},
      {"a sign before a name", counted_by("SKIP", expr("-x")), refused("SKIP", "unary minus")},
      {"a negative count skips nothing", counted_by("SKIP", expr("-1")),
       fmt::format("nodes [{}:Person{{age=36, name=Ada}} {}:Person{{name=Bo}} "
                   "{}:Person{{age=null, name=Di}}]",
                   ada_, bo_, di_)},
      {"a negative literal keeps none", counted_by("LIMIT", negative), "nodes []"},
      {"NULL", counted_by("LIMIT", expr("NULL")), refused("LIMIT", "NULL")},
      {"a boolean", counted_by("SKIP", expr("true")), refused("SKIP", "a boolean")},
      {"a count", counted_by("SKIP", expr("2")),
       fmt::format("nodes [{}:Person{{age=null, name=Di}}]", di_)},
      {"no results", counted_by("LIMIT", expr("0")), "nodes []"},
  });
}

// The engine's own fields are named nowhere in a MATCH, however deep within an expression the
// name stands (arithmetic, signs, calls): the refusal names the field rather than the form.
TEST_F(PatternFilterTest, TheEnginesOwnFieldsAreRefusedWithinExpressions) {
  const std::string never =
      "Graph error: Condition on '_x' can never match: names beginning with '_' are the "
      "engine's own fields, never properties";
  // Gives each case a statement of its own to change.
  const auto people = [] { return match({pattern({node("a", {"Person"})})}, {"a"}); };
  // Most of these forms would be refused in any case: LIMIT 0 + 1 is turned down for its operator.
  // Expecting the message about _x shows that the search for such names comes before the check of
  // the form.
  check({
      {"LIMIT of a sum", counted(people(), "a._x + 1"), never},
      {"LIMIT of a negated name", counted(people(), "-a._x"), never},
      {"LIMIT of a call", counted(people(), "abs(a._x)"), never},
      {"SKIP of a product",
       [&] {
         // The helper used for the other counts sets only LIMIT, so SKIP is filled in here by a
         // lambda that is called on the spot.
         auto statement = people();
         statement.skip = expr("2 * a._x");
         return statement;
       }(),
       never},
      {"RETURN of a sum", match({pattern({node("a", {"Person"})})}, {"a._x + 1"}), never},
      {"WHERE of a sum", match({pattern({node("a", {"Person"})})}, {"a"}, "a._x + 1 > 2"), never},
      {"WHERE of a call", match({pattern({node("a", {"Person"})})}, {"a"}, "lower(a._x) = 'b'"),
       never},
      {"ORDER BY of a product", ordered_by(people(), "a._x * 2"), never},
  });
}

// ---- CREATE ----

TEST_F(CypherTest, CreateMakesNodesThenEdges) {
  // Answers with the text of the ids, in which new nodes come before new edges.
  auto create = [&](std::vector<ast::CypherPattern> patterns) {
    return run(router_, Kind::CypherCreate{std::move(patterns)});
  };
  EXPECT_EQ(create({pattern({node("a", {"Person"}, {{"name", "'Ann'"}, {"age", "30"}})})}),
            "ids [1]");
  // Two nodes side by side with no relationship between them are both created, unconnected. With
  // node a of the first pattern that makes three nodes and no edge.
  EXPECT_EQ(create({pattern({node("a")}),
                    pattern({node("", {"A", "B"}), node("", {}, {{"k", "2"}, {"n", "NULL"}})})}),
            "ids [2, 3, 4]");
  auto one = graph().get_node(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(one->properties,
            props({{"name", PropertyValue::of_string("Ann")}, {"age", PropertyValue::of_int(30)}}));
  // A node written without a label is stored with the label "Node".
  EXPECT_EQ(graph().get_node(2)->labels, std::vector<std::string>{"Node"});
  EXPECT_EQ(graph().get_node(3)->labels, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(graph().get_node(3)->properties.empty());
  // CREATE stores a NULL as a property of its own; it neither drops the key nor refuses it, as
  // MERGE does.
  EXPECT_EQ(graph().get_node(4)->properties,
            props({{"k", PropertyValue::of_int(2)}, {"n", PropertyValue::of_null()}}));

  struct Case {
    ast::EdgeDirection direction;
    // An edge has one type, so CREATE takes the first of several and falls back to RELATED when
    // there is none.
    std::vector<std::string> types;
    // True when the stored edge runs from the second node of the pattern to the first. That is so
    // for Incoming; Both is stored as a directed edge in written order.
    bool reversed;
    const char* type;
  } cases[] = {
      {ast::EdgeDirection::Outgoing, {"KNOWS", "LIKES"}, false, "KNOWS"},
      {ast::EdgeDirection::Incoming, {"KNOWS"}, true, "KNOWS"},
      {ast::EdgeDirection::Both, {"KNOWS"}, false, "KNOWS"},
      {ast::EdgeDirection::Outgoing, {}, false, "RELATED"},
  };
  for (const Case& c : cases) {
    Element hop = rel("r", c.types, c.direction);
    // Added afterwards because the form of rel() that takes a direction expects a length before
    // the properties.
    std::get<Element::Relationship>(hop.value).properties.push_back(
        ast::Property{ident("since"), expr("2020")});
    auto result = router_.execute_statement(ast::Statement{
        Kind{Kind::CypherCreate{{pattern({node("a", {"P"}), hop, node("b", {"P"})})}}}, {}});
    ASSERT_TRUE(result) << result.error().message();
    const auto& created = *result->get<QueryResult::Kind::Ids>();
    // The two nodes come first in pattern order, then the edge: created[0] is a, created[1] is b
    // and created[2] is an edge id, which may equal a node's id.
    ASSERT_EQ(created.size(), 3u);
    auto edge = graph().get_edge(created[2]);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->from, c.reversed ? created[1] : created[0]);
    EXPECT_EQ(edge->to, c.reversed ? created[0] : created[1]);
    EXPECT_EQ(edge->edge_type, c.type);
    EXPECT_TRUE(edge->directed);
    EXPECT_EQ(edge->properties, props({{"since", PropertyValue::of_int(2020)}}));
  }
}

TEST_F(CypherTest, CreateReusesBoundVariablesAndRefusesUnboundEnds) {
  const std::uint64_t before = graph().node_count();
  // The five node elements name only a and b, so nodes 1 and 2 are made once and then reused. The
  // second 1 and 2 in the answer are edge ids.
  EXPECT_EQ(run(router_, Kind::CypherCreate{{pattern({node("a", {"P"})}),
                                             pattern({node("a"), rel("", {"R"}), node("b", {"Q"})}),
                                             pattern({node("b"), rel("", {"R"}), node("a")})}}),
            "ids [1, 2, 1, 2]");
  EXPECT_EQ(graph().node_count(), before + 2);
  // The last pattern is written from b to a, so its edge starts at node 2, the one made for b.
  EXPECT_EQ(graph().get_edge(2)->from, 2u);
}

// A CREATE, a MERGE or a DELETE is applied whole or refused with nothing changed: everything
// it would make, set or delete is checked first, against the graph and against the statement's
// own other writes. The graph: U (k unique, t an Int) 1 {k: 1}; M and U 2 and 3; W (t an Int);
// an S edge (w unique) 4 from 1 to 2 with w 9; R edges need w; node 5 of the vault's label.
class WholeWriteTest : public CypherTest {
 protected:
  void SetUp() override { fill(graph()); }

  // Static and given the graph as an argument, so that a test can also fill routers of its own. A
  // failed ASSERT in here ends this function, not the test that called it.
  static void fill(GraphEngine& graph) {
    using graph_engine::ConstraintTarget;
    using graph_engine::ConstraintType;
    const auto int_type = ConstraintType::property_type(graph_engine::PropertyValueType::Int);
    for (graph_engine::Constraint constraint : {
             graph_engine::Constraint{"unique_k", ConstraintTarget::node_label("U"), "k",
                                      ConstraintType::unique()},
             graph_engine::Constraint{"typed_u", ConstraintTarget::node_label("U"), "t", int_type},
             graph_engine::Constraint{"typed_w", ConstraintTarget::node_label("W"), "t", int_type},
             graph_engine::Constraint{"unique_w", ConstraintTarget::edge_type("S"), "w",
                                      ConstraintType::unique()},
             graph_engine::Constraint{"weighed", ConstraintTarget::edge_type("R"), "w",
                                      ConstraintType::exists()},
         }) {
      // The constraints are in place before the first record, so the nodes and edges below have
      // passed them as well.
      ASSERT_TRUE(graph.create_constraint(std::move(constraint)));
    }
    // The ids are asserted because the cases below name them in their statements and expected
    // messages.
    ASSERT_EQ(graph.create_node("U", props({{"k", PropertyValue::of_int(1)}})), 1u);
    // Both nodes have label U and no k. A uniqueness constraint lets them through, as there is no
    // value to compare.
    for (std::uint64_t id : {2, 3}) {
      ASSERT_EQ(graph.create_node_with_labels({"M", "U"}, {}), id);
    }
    ASSERT_EQ(graph.create_edge(1, 2, "S", props({{"w", PropertyValue::of_int(9)}}), true), 1u);
    // Written straight to the engine, because a statement may not create this label. It becomes
    // node 4, which the DELETE cases name.
    ASSERT_EQ(graph.create_node("VaultEntity",
                                props({{"entity_key", PropertyValue::of_string("user:a")}})),
              4u);
    // Edge 2 ties the ordinary node 3 to node 4, so removing node 3 would also change the edges of
    // the vault's node.
    ASSERT_EQ(graph.create_edge(3, 4, "K", {}, true), 2u);
  }
};

Kind::Value create(std::vector<ast::CypherPattern> patterns) {
  return Kind::Value{Kind::CypherCreate{std::move(patterns)}};
}

// Lists that are left out stay empty, so a case shows only the assignments it is about.
Kind::Value merge(std::vector<Element> elements, std::vector<ast::CypherSetItem> on_create = {},
                  std::vector<ast::CypherSetItem> on_match = {}) {
  return Kind::Value{
      Kind::CypherMerge{pattern(std::move(elements)), std::move(on_create), std::move(on_match)}};
}

// Goes through name() because DELETE takes node ids as bare names; a parsed number would be passed
// over.
Kind::Value del(std::vector<const char*> items, bool detach) {
  std::vector<ast::Expr> names;
  for (const char* item : items) names.push_back(name(item));
  return Kind::Value{Kind::CypherDelete{std::move(names), detach}};
}

TEST_F(WholeWriteTest, ARefusedWriteChangesNothing) {
  const auto violated = [](const char* constraint, const std::string& message) {
    return fmt::format("Graph error: Constraint '{}' violated: {}", constraint, message);
  };
  const std::string vault_label =
      "Graph error: label 'VaultEntity' is reserved for the vault's access graph; only the vault "
      "creates such nodes";
  // Names a position within the statement's own writes: the first new value, input 0, already took
  // it. No stored node is involved, unlike in the message that ends with a node id.
  const std::string again_k =
      violated("unique_k", "Property 'k' value already given by batch input 0");
  const std::string again_w =
      violated("unique_w", "Property 'w' value already given by batch input 0");
  const std::string held_k = violated("unique_k", "Property 'k' value already exists on node 1");
  const std::string typed_u = violated("typed_u", "Property 't' must be type Int, got String");
  const std::string typed_w = violated("typed_w", "Property 't' must be type Int, got String");
  const std::string weighed = violated("weighed", "Property 'w' is required and cannot be null");
  const auto not_literal = [](const char* key, const char* form) {
    return fmt::format(
        "Invalid argument: Unsupported value of pattern property {}: {}; a pattern writes "
        "literals only",
        key, form);
  };
  // In many cases a write that would succeed stands before the one that is refused, so stopping at
  // the first error would leave a trace. For MERGE, 'zz' and 'w1' match no node and lead to ON
  // CREATE; {k: 1} matches node 1, and label M matches nodes 2 and 3, which would both be given k
  // = 5.
  check({
      // CREATE
      {"two new nodes with one unique value",
       create(
           {pattern({node("a", {"U"}, {{"k", "2"}})}), pattern({node("b", {"U"}, {{"k", "2"}})})}),
       again_k},
      {"... at the two ends of a relationship",
       create({pattern(
           {node("a", {"U"}, {{"k", "3"}}), rel("", {"T"}), node("b", {"U"}, {{"k", "3"}})})}),
       again_k},
      {"two new relationships with one unique value",
       create({pattern({node("a", {"X"}), rel("", {"S"}, {{"w", "1"}}), node("b", {"X"}),
                        rel("", {"S"}, {{"w", "1"}}), node("c", {"X"})})}),
       again_w},
      {"a relationship with a value a stored edge holds",
       create({pattern({node("a", {"X"}), rel("", {"S"}, {{"w", "9"}}), node("b", {"X"})})}),
       violated("unique_w", "Property 'w' value already exists on edge 1")},
      {"a value a stored node holds, in a later pattern",
       create({pattern({node("a", {"X"})}), pattern({node("b", {"U"}, {{"k", "1"}})})}), held_k},
      {"a value of the wrong type",
       create({pattern({node("a", {"X"})}), pattern({node("b", {"W"}, {{"t", "'text'"}})})}),
       typed_w},
      {"a relationship's constraint",
       create({pattern({node("a", {"X"}), rel("", {"R"}), node("b", {"X"})})}), weighed},
      {"an end without a variable",
       create({pattern({node("c", {"X"}), rel("", {"T"}), node("", {"X"})})}),
       "Invalid argument: Node not bound"},
      {"the vault's label after another node",
       create({pattern({node("a", {"X"}), rel("", {"T"}), node("b", {"VaultEntity"})})}),
       vault_label},
      {"a value that is a property of another node",
       create({pattern({node("b", {"X"}, {{"k", "1"}}), node("a", {"X"}, {{"v", "b.k"}})})}),
       not_literal("v", "qualified name")},
      {"a value that is arithmetic", create({pattern({node("a", {"X"}, {{"v", "1 + 1"}})})}),
       not_literal("v", "operator Add")},
      {"... on a relationship",
       create({pattern({node("a", {"X"}), rel("", {"T"}, {{"since", "-x"}}), node("b", {"X"})})}),
       not_literal("since", "unary minus")},
      // MERGE
      {"ON CREATE sets a value a stored node holds",
       merge({node("n", {"U"}, {{"name", "'zz'"}})}, {set_item("n.k", "1")}), held_k},
      {"ON CREATE sets a value of the wrong type after another",
       merge({node("n", {"W"}, {{"name", "'w1'"}})},
             {set_item("n.a", "1"), set_item("n.t", "'x'")}),
       typed_w},
      {"ON MATCH sets a value of the wrong type after another",
       merge({node("n", {"U"}, {{"k", "1"}})}, {}, {set_item("n.a", "5"), set_item("n.t", "'x'")}),
       typed_u},
      {"ON MATCH sets one unique value on two matches",
       merge({node("n", {"M"})}, {}, {set_item("n.k", "5")}), again_k},
      {"two new nodes with one unique value",
       merge({node("a", {"U"}, {{"k", "7"}}), rel("", {"T"}), node("b", {"U"}, {{"k", "7"}})}),
       again_k},
      {"the vault's label after another node",
       merge({node("a", {"Fresh"}), rel("", {"R"}), node("b", {"VaultEntity"})}), vault_label},
      {"a relationship a constraint refuses",
       merge({node("a", {"Fresh"}), rel("", {"R"}), node("b", {"Fresh"})}), weighed},
      // DELETE
      {"DETACH DELETE of a node and one that is not there", del({"1", "999"}, true),
       "Graph error: Node not found: 999"},
      {"DELETE of a node and one that is not there", del({"2", "+999"}, false),
       "Graph error: Node not found: 999"},
      {"DETACH DELETE of a node and one with an edge at the vault's", del({"1", "3"}, true),
       "Graph error: edge 2 touches the vault's access graph; statements cannot change it"},
      {"DELETE of a node and the vault's", del({"2", "4"}, false),
       "Graph error: node 4 belongs to the vault's access graph; statements cannot change it"},
  });
}

// Only a failure while writing stops a statement part way: its answer says so, and what it
// wrote before stays.
TEST_F(WholeWriteTest, AFailureWhileWritingSaysTheStatementStoppedPartWay) {
  // Added only when writing had begun. The refusals found by checking beforehand, in the test
  // above, do not carry it.
  const std::string part_way = " (the statement stopped part way: what it wrote before this stays)";
  const auto refused = [&](const char* key) {
    return fmt::format("Graph error: Storage error: Key not found: write refused: {}", key) +
           part_way;
  };
  const struct {
    const char* what;
    // The storage key whose write fails. New ids follow those of the filled graph, 4 nodes and 2
    // edges, so the next node is node:5 and the next edge edge:3.
    const char* refused_key;
    Kind::Value statement;
    std::string expected;
    // What the writes before the failure leave behind. CREATE has stored both nodes but no edge,
    // giving 6 and 2; a node written in part still counts, giving 5. DELETE of 1 and 2 has removed
    // node 1 and its edge, giving 3 and 1; DETACH DELETE of 2 has lost the edge but kept the node,
    // giving 4 and 1.
    std::uint64_t nodes, edges;  // afterwards; 4 and 2 before
  } cases[] = {
      {"CREATE whose edge cannot be written", "edge:3",
       create({pattern({node("a", {"X"}), rel("", {"T"}), node("b", {"X"})})}), refused("edge:3"),
       6, 2},
      {"CREATE whose first node is written only in part", "node:5:in",
       create({pattern({node("a", {"X"})})}), refused("node:5:in"), 5, 2},
      {"MERGE ON MATCH over two nodes, the second refused", "node:3",
       merge({node("n", {"M"})}, {}, {set_item("n.seen", "1")}), refused("node:3"), 4, 2},
      {"DELETE of two nodes, the second refused", "node:2", del({"1", "2"}, false),
       refused("node:2"), 3, 1},
      {"DETACH DELETE whose node cannot be deleted", "node:2", del({"2"}, true), refused("node:2"),
       4, 1},
  };
  for (const auto& c : cases) {
    // Each case needs a router of its own, because what a stopped statement wrote stays in the
    // graph.
    QueryRouter router;
    fill(*router.graph());
    // Set only after the graph is filled, since filling writes nodes 2 and 3 itself. The whole key
    // is compared, so refusing "node:2" does not also refuse longer keys that begin with it.
    router.graph()->TEST_refuse_writes(
        [key = std::string(c.refused_key)](std::string_view written) { return written == key; });
    EXPECT_EQ(run(router, c.statement), c.expected) << c.what;
    EXPECT_EQ(router.graph()->node_count(), c.nodes) << c.what;
    EXPECT_EQ(router.graph()->edge_count(), c.edges) << c.what;
  }
}

// ---- MERGE ----

TEST_F(CypherTest, MergeUpdatesEveryMatchOrCreatesOnce) {
  // Hides the namespace's merge() within this test: it takes a single node, runs the statement and
  // returns the answer's text.
  auto merge = [&](Element element, std::vector<ast::CypherSetItem> on_create,
                   std::vector<ast::CypherSetItem> on_match) {
    return run(router_, Kind::CypherMerge{pattern({std::move(element)}), std::move(on_create),
                                          std::move(on_match)});
  };
  const std::vector<ast::CypherSetItem> created{set_item("n.created", "true")};
  // Setting null removes a property in MERGE; it is not stored as a NULL, as a later check on gone
  // shows.
  const std::vector<ast::CypherSetItem> seen{set_item("n.seen", "1"), set_item("n.gone", "null")};

  // The graph is empty, so nothing matches and node 1 is created. Only the ON CREATE list applies,
  // which is why seen is missing from its properties.
  EXPECT_EQ(merge(node("n", {"Person"}, {{"name", "'Ann'"}}), created, seen), "ids [1]");
  EXPECT_EQ(graph().get_node(1)->properties, props({{"name", PropertyValue::of_string("Ann")},
                                                    {"created", PropertyValue::of_bool(true)}}));

  // A second Ann, node 2, which holds gone so that its removal can be seen; node 1 never had it.
  // Bob becomes node 3.
  add("Person",
      props({{"name", PropertyValue::of_string("Ann")}, {"gone", PropertyValue::of_int(5)}}));
  add("Person", props({{"name", PropertyValue::of_string("Bob")}}));
  // Both Anns match, so both are updated and none is created.
  EXPECT_EQ(merge(node("n", {"Person"}, {{"name", "'Ann'"}}), created, seen), "ids [1, 2]");
  for (std::uint64_t id : {1, 2}) {
    auto merged = graph().get_node(id);
    ASSERT_TRUE(merged);
    const PropertyMap& p = merged->properties;
    EXPECT_EQ(p.at("seen"), PropertyValue::of_int(1));
    EXPECT_EQ(p.at("name"), PropertyValue::of_string("Ann"));
    EXPECT_FALSE(p.contains("gone"));
  }
  // Bob has the label but another name, and must come through unchanged.
  EXPECT_FALSE(graph().get_node(3)->properties.contains("seen"));

  // Without a label every node is a candidate: what one MERGE created, the next one matches.
  EXPECT_EQ(merge(node("n", {}, {{"name", "'Ann'"}}), created, seen), "ids [1, 2]");
  // No node is called Cy, so this creates node 4; the same statement run again then matches it and
  // answers the same id.
  EXPECT_EQ(merge(node("n", {}, {{"name", "'Cy'"}}), created, seen), "ids [4]");
  EXPECT_EQ(merge(node("n", {}, {{"name", "'Cy'"}}), created, seen), "ids [4]");
  EXPECT_EQ(graph().get_node(4)->labels, std::vector<std::string>{"Node"});
  // Only ON MATCH sets seen, so this shows that the second of the two Cy statements matched
  // instead of creating.
  EXPECT_EQ(graph().get_node(4)->properties.at("seen"), PropertyValue::of_int(1));

  // A matched chain answers every node it binds, by variable name.
  link(2, 3);
  // Only the second Ann, node 2, has an outgoing edge, so x is 2 and a is Bob, 3. Sorted by name,
  // a comes before x, hence 3 before 2.
  EXPECT_EQ(
      run(router_,
          Kind::CypherMerge{
              pattern({node("x", {"Person"}, {{"name", "'Ann'"}}), rel(""), node("a")}), {}, {}}),
      "ids [3, 2]");
  // Nothing has the label New, so the whole path is made: nodes 5 and 6, then edge 2, as the link
  // above was edge 1.
  EXPECT_EQ(
      run(router_,
          Kind::CypherMerge{pattern({node("x", {"New"}), rel("r", {"T"}), node("y", {"New"})}),
                            {set_item("y.mark", "'made'")},
                            {}}),
      "ids [5, 6, 2]");
  EXPECT_EQ(graph().get_node(6)->properties, props({{"mark", PropertyValue::of_string("made")}}));
}

// ---- DELETE ----

TEST_F(CypherTest, DeleteTakesOnlyNumericNames) {
  struct Case {
    ast::Expr item;
    // A name counts as an id when it is digits with at most one leading + and fits in 64 bits;
    // 18446744073709551616 is 2^64, one too many. Other items are passed over with "count 0" and
    // not refused.
    bool deletes;
  } cases[] = {
      {name("1"), true},    {name("+2"), true},   {name("-3"), false},
      {name("++3"), false}, {name("abc"), false}, {name("3x"), false},
      {name(""), false},    {name("+"), false},   {name("18446744073709551616"), false},
      {expr("3"), false},
  };
  // Nodes 1 and 2 are deleted by the first two cases. Several malformed items point at 3, so
  // reading one of them too generously would delete node 3.
  for (int i = 0; i < 3; ++i) add("P");
  for (const Case& c : cases) {
    EXPECT_EQ(run(router_, Kind::CypherDelete{{c.item}, false}), c.deletes ? "count 1" : "count 0")
        << c.item.debug();
  }
  EXPECT_FALSE(graph().node_exists(1));
  EXPECT_FALSE(graph().node_exists(2));
  EXPECT_TRUE(graph().node_exists(3));
  // A well-formed id without a node is an error, in contrast to a name that is no id at all, which
  // is ignored.
  EXPECT_EQ(run(router_, Kind::CypherDelete{{name("42")}, false}),
            "Graph error: Node not found: 42");
  EXPECT_EQ(run(router_, Kind::CypherDelete{{name("42")}, true}),
            "Graph error: Node not found: 42");
  // A node named twice is deleted once.
  EXPECT_EQ(run(router_, Kind::CypherDelete{{name("3"), name("+3")}, false}), "count 1");
  EXPECT_FALSE(graph().node_exists(3));
}

TEST_F(CypherTest, DetachDeleteCountsTheEdgesItRemoved) {
  // Builds a centre with three edges, two going out to x and one coming in from y, so removal has
  // to cover both directions and parallel edges.
  auto star = [&] {
    const std::uint64_t centre = add("C");
    const std::uint64_t x = add("X");
    const std::uint64_t y = add("X");
    link(centre, x);
    link(centre, x, "OTHER");  // a second edge to the same neighbour
    link(y, centre);
    return std::pair{centre, x};
  };
  auto [centre, x] = star();
  // One node and its three edges.
  EXPECT_EQ(run(router_, Kind::CypherDelete{{name(std::to_string(centre))}, true}), "count 4");
  EXPECT_EQ(graph().edge_count(), 0u);
  EXPECT_TRUE(graph().node_exists(x));

  auto [plain, unused] = star();
  // Without DETACH the edges are removed as well, as the next check shows, but the count covers
  // only the node: 1 instead of 4.
  EXPECT_EQ(run(router_, Kind::CypherDelete{{name(std::to_string(plain))}, false}), "count 1");
  EXPECT_EQ(graph().edge_count(), 0u);

  // A loop and an undirected edge are each one edge.
  const std::uint64_t loop = add("L");
  const std::uint64_t other = add("L");
  link(loop, loop);
  ASSERT_TRUE(graph().create_edge(other, loop, "U", {}, /*directed=*/false));
  // The node, its loop and the undirected edge. Counting the loop once at each end would give 4.
  EXPECT_EQ(run(router_, Kind::CypherDelete{{name(std::to_string(loop))}, true}), "count 3");
  EXPECT_EQ(graph().edge_count(), 0u);

  // An edge between two nodes of one statement is one edge.
  const std::uint64_t left = add("L");
  // One edge goes each way between left and right, so the expected 4 is two nodes and two edges;
  // counting the edges separately for each node would give 6.
  const std::uint64_t right = add("L");
  link(left, right);
  link(right, left);
  EXPECT_EQ(
      run(router_,
          Kind::CypherDelete{{name(std::to_string(left)), name(std::to_string(right))}, true}),
      "count 4");
  EXPECT_EQ(graph().edge_count(), 0u);
}

TEST_F(CypherTest, WritesLeaveTheVaultsAccessGraphAlone) {
  // Stored through the engine, as a statement may not make such a node. It is the first node,
  // which is why the message below can name node 1.
  const std::uint64_t vault =
      add("VaultEntity", props({{"entity_key", PropertyValue::of_string("user:a")}}));
  const std::uint64_t other = add("P");
  // Makes the ordinary node a neighbour of the vault's, so that deleting it would take an edge
  // away from the vault's graph.
  const std::uint64_t edge = link(other, vault);
  const std::string node_text =
      "Graph error: node 1 belongs to the vault's access graph; "
      "statements cannot change it";

  EXPECT_EQ(run(router_, Kind::CypherCreate{{pattern({node("", {"VaultEntity"})})}}),
            "Graph error: label 'VaultEntity' is reserved for the vault's access graph; only the "
            "vault creates such nodes");
  // The pattern matches the stored node, so this is refused as a change to that node, not for its
  // label.
  EXPECT_EQ(run(router_, Kind::CypherMerge{pattern({node("n", {"VaultEntity"})}),
                                           {},
                                           {set_item("n.entity_key", "'user:b'")}}),
            node_text);
  // No MEMBER edge exists, so the path would have to be created, and the refusal is the one for
  // the reserved label.
  EXPECT_EQ(run(router_, Kind::CypherMerge{pattern({node("n", {"VaultEntity"}), rel("", {"MEMBER"}),
                                                    node("m", {"Fresh"})}),
                                           {},
                                           {}}),
            "Graph error: label 'VaultEntity' is reserved for the vault's access graph; only the "
            "vault creates such nodes");
  EXPECT_EQ(run(router_, Kind::CypherDelete{{name(std::to_string(vault))}, true}), node_text);
  // The node itself may be deleted; it is its edge to the vault's node that stops the statement.
  EXPECT_EQ(run(router_, Kind::CypherDelete{{name(std::to_string(other))}, true}),
            fmt::format("Graph error: edge {} touches the vault's access graph; statements cannot "
                        "change it",
                        edge));

  // Still the two nodes of the setup: neither a vault node nor the Fresh one was made, and neither
  // was deleted.
  EXPECT_EQ(graph().node_count(), 2u);
  EXPECT_EQ(graph().get_node(vault)->properties,
            props({{"entity_key", PropertyValue::of_string("user:a")}}));
  EXPECT_TRUE(graph().get_edge(edge));
}

}  // namespace
}  // namespace quorvel::query_router

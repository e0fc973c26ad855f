/*
 * Checks how a condition tree is judged against a single node or edge, and which trees are refused
 * before any judging. Tables of small conditions run against one fixed node and one fixed edge, so
 * each expected answer depends on the values set in the two sample builders. The remaining tests
 * build trees 200,000 levels deep, leaning left and leaning right, to hold evaluation and the
 * column check to a walk that does not use the call stack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

using graph_engine::Edge;
using graph_engine::Node;
using graph_engine::PropertyValue;
using relational_engine::Condition;
using relational_engine::Value;

// Equality tests whether the absolute difference is below the tolerance. A NaN operand makes that
// difference NaN, which is below nothing, so even NaN = NaN fails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity minus infinity is NaN, so an infinite property does not equal infinity either, although
// the two compare equal with ==.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The node that the table below is written against; changing a value here changes expected answers
// there. It has a property called "to" but none called "from", which shows that these names are
// plain property lookups on a node: one finds 3, the other is missing and compares as NULL.
Node sample_node() {
  Node node;
  node.id = 7;
  // Two labels, so that a label comparison has to accept any carried label and not just the first.
  node.labels = {"Person", "Admin"};
  // The number 30 is stored as an Int, a DateTime and inside a List, so a comparison that ignored
  // the kind would wrongly match the last two. The sum 0.1 + 0.2 is stored as about
  // 0.30000000000000004; it misses 0.3 by about 5.6e-17, which is below the tolerance of about
  // 2.2e-16, so the two count as equal.
  node.properties = {{"age", PropertyValue::of_int(30)},
                     {"sum", PropertyValue::of_float(0.1 + 0.2)},
                     {"big", PropertyValue::of_float(1e20)},
                     {"nan", PropertyValue::of_float(kNaN)},
                     {"inf", PropertyValue::of_float(kInf)},
                     {"name", PropertyValue::of_string("Ann")},
                     {"active", PropertyValue::of_bool(true)},
                     {"born", PropertyValue::of_datetime(30)},
                     {"tags", PropertyValue::of_list({PropertyValue::of_int(30)})},
                     {"nothing", PropertyValue::of_null()},
                     {"to", PropertyValue::of_int(3)}};
  return node;
}

// The edge that the edge table is written against. Its two ends differ, so mixing up "from" and
// "to" would change the answers.
Edge sample_edge() {
  Edge edge;
  edge.id = 12;
  edge.from = 3;
  edge.to = 4;
  edge.edge_type = "Knows";
  // "label" is a built-in column for nodes only; on an edge it falls through to the properties,
  // and this entry lets a case prove it.
  edge.properties = {{"weight", PropertyValue::of_float(0.5)},
                     {"label", PropertyValue::of_string("x")}};
  return edge;
}

// One row of a table: the condition, the answer it must give, and a text printed on failure, since
// the row has no other name in the output.
struct Case {
  const char* why;
  Condition condition;
  bool expected;
};

TEST(NodeConditions, PropertiesAndBuiltInColumns) {
  // Equality needs the same kind on both sides while ordering mixes Int and Float: 30 = 30.0 is
  // false, yet 30 >= 29.5 is true. Doubles near 1e20 lie 16384 apart, so the nearest neighbour is
  // far outside the tolerance. The negative id cases guard the sign test made before the cast to
  // unsigned: without it -1 would become the largest 64-bit value and id < -1 would hold. In the
  // nested case the first Or fails on both sides (age is not 1, and id != 7 is false), so the
  // answer comes from age > 18.
  const Case cases[] = {
      {"true matches anything", Condition::true_(), true},
      {"Int equals Int", Condition::eq("age", Value::of_int(30)), true},
      {"Int never equals Float", Condition::eq("age", Value::of_float(30.0)), false},
      {"Int never equals String", Condition::eq("age", Value::of_string("30")), false},
      {"ordering converts Int to float", Condition::ge("age", Value::of_float(29.5)), true},
      {"ordering Int with Int", Condition::lt("age", Value::of_int(30)), false},
      {"Le at equality", Condition::le("age", Value::of_int(30)), true},
      {"Gt below", Condition::gt("age", Value::of_int(29)), true},
      {"absolute float tolerance", Condition::eq("sum", Value::of_float(0.3)), true},
      {"large floats equal only themselves", Condition::eq("big", Value::of_float(1e20)), true},
      {"1e20 is not its neighbour",
       Condition::eq("big", Value::of_float(std::nextafter(1e20, 0.0))), false},
      {"NaN equals nothing", Condition::eq("nan", Value::of_float(kNaN)), false},
      {"infinity equals nothing", Condition::eq("inf", Value::of_float(kInf)), false},
      {"NaN orders with nothing", Condition::lt("nan", Value::of_float(1.0)), false},
      {"Float ordered against Int", Condition::gt("sum", Value::of_int(0)), true},
      {"String equality", Condition::eq("name", Value::of_string("Ann")), true},
      {"Strings are compared exactly", Condition::eq("name", Value::of_string("ann")), false},
      {"Strings have no order", Condition::lt("name", Value::of_string("Bob")), false},
      {"Bool equality", Condition::eq("active", Value::of_bool(true)), true},
      {"Bools have no order", Condition::ge("active", Value::of_bool(false)), false},
      {"DateTime equals nothing", Condition::eq("born", Value::of_int(30)), false},
      {"List equals nothing", Condition::eq("tags", Value::of_int(30)), false},
      // NULL is a value of its own, and a missing property is NULL, as a row's Null cell is.
      {"Null property = NULL", Condition::eq("nothing", Value::null()), true},
      {"Null property != NULL", Condition::ne("nothing", Value::null()), false},
      {"Null property != 1", Condition::ne("nothing", Value::of_int(1)), true},
      {"Null property orders with nothing", Condition::le("nothing", Value::null()), false},
      {"Ne of another kind is true", Condition::ne("age", Value::of_string("30")), true},
      {"Ne of the same value is false", Condition::ne("age", Value::of_int(30)), false},
      {"missing property = 1", Condition::eq("missing", Value::of_int(1)), false},
      {"missing property != 1", Condition::ne("missing", Value::of_int(1)), true},
      {"missing property > 1", Condition::gt("missing", Value::of_int(1)), false},
      {"missing property = NULL", Condition::eq("missing", Value::null()), true},
      {"missing property != NULL", Condition::ne("missing", Value::null()), false},
      {"missing property <= NULL", Condition::le("missing", Value::null()), false},
      {"a held value = NULL", Condition::eq("age", Value::null()), false},
      {"a held value != NULL", Condition::ne("age", Value::null()), true},
      {"id with Int", Condition::eq("id", Value::of_int(7)), true},
      {"id with its decimal text", Condition::eq("id", Value::of_string("7")), true},
      {"id text must be exact", Condition::eq("id", Value::of_string("07")), false},
      {"id with another Int", Condition::eq("id", Value::of_int(8)), false},
      {"id with a negative Int", Condition::eq("id", Value::of_int(-7)), false},
      {"id with a Float", Condition::eq("id", Value::of_float(7.0)), false},
      // Ne on a built-in column is the negation of Eq.
      {"id != own id", Condition::ne("id", Value::of_int(7)), false},
      {"id != own id as text", Condition::ne("id", Value::of_string("7")), false},
      {"id != other id", Condition::ne("id", Value::of_int(8)), true},
      // Orderings on the id compare numerically.
      {"id < 10", Condition::lt("id", Value::of_int(10)), true},
      {"id <= 7", Condition::le("id", Value::of_int(7)), true},
      {"id > 7", Condition::gt("id", Value::of_int(7)), false},
      {"id >= -1", Condition::ge("id", Value::of_int(-1)), true},
      {"id < -1", Condition::lt("id", Value::of_int(-1)), false},
      {"id > 6.5", Condition::gt("id", Value::of_float(6.5)), true},
      {"id ordered against text", Condition::lt("id", Value::of_string("9")), false},
      {"label among several", Condition::eq("label", Value::of_string("Admin")), true},
      {"label is case-sensitive", Condition::eq("label", Value::of_string("admin")), false},
      {"label with an Int", Condition::eq("label", Value::of_int(1)), false},
      {"label != a carried label", Condition::ne("label", Value::of_string("Person")), false},
      {"label != another label", Condition::ne("label", Value::of_string("Robot")), true},
      {"labels have no order", Condition::lt("label", Value::of_string("Z")), false},
      // Edge columns are properties on a node.
      {"to is a node property", Condition::eq("to", Value::of_int(3)), true},
      {"from is a node property", Condition::eq("from", Value::of_int(3)), false},
      {"And of true and false",
       Condition::eq("age", Value::of_int(30)).and_(Condition::eq("name", Value::of_string("Bob"))),
       false},
      {"And of two trues",
       Condition::eq("age", Value::of_int(30))
           .and_(Condition::eq("label", Value::of_string("Person"))),
       true},
      {"Or with a true right side",
       Condition::eq("age", Value::of_int(1)).or_(Condition::eq("name", Value::of_string("Ann"))),
       true},
      {"Or of two falses",
       Condition::eq("age", Value::of_int(1)).or_(Condition::eq("name", Value::of_string("Bob"))),
       false},
      {"nested",
       Condition::eq("age", Value::of_int(1))
           .or_(Condition::eq("name", Value::of_string("Ann"))
                    .and_(Condition::ne("id", Value::of_int(7))))
           .or_(Condition::gt("age", Value::of_int(18))),
       true},
  };
  const Node node = sample_node();
  for (const Case& c : cases) {
    // A mismatch is recorded and the loop goes on, so one run reports every failing row.
    EXPECT_EQ(UnifiedEngine::node_matches_condition(node, c.condition), c.expected) << c.why;
  }
  // A node without labels or properties: "x" is missing and so compares as NULL, which differs
  // from 1, and there is no label for a label comparison to match.
  Node bare;
  bare.id = 1;
  EXPECT_TRUE(UnifiedEngine::node_matches_condition(bare, Condition::true_()));
  EXPECT_TRUE(UnifiedEngine::node_matches_condition(bare, Condition::ne("x", Value::of_int(1))));
  EXPECT_FALSE(
      UnifiedEngine::node_matches_condition(bare, Condition::eq("label", Value::of_string(""))));
}

TEST(EdgeConditions, PropertiesAndBuiltInColumns) {
  // The id accepts its decimal text, but "from" and "to" accept only an Int, so the String "3"
  // does not equal the start node 3. Both "type" and "edge_type" read the same field.
  const Case cases[] = {
      {"true matches anything", Condition::true_(), true},
      {"id", Condition::eq("id", Value::of_int(12)), true},
      {"id as text", Condition::eq("id", Value::of_string("12")), true},
      {"from with an Int", Condition::eq("from", Value::of_int(3)), true},
      {"from with a String", Condition::eq("from", Value::of_string("3")), false},
      {"to with an Int", Condition::eq("to", Value::of_int(4)), true},
      {"type", Condition::eq("type", Value::of_string("Knows")), true},
      {"type is case-sensitive", Condition::eq("type", Value::of_string("knows")), false},
      {"edge_type", Condition::eq("edge_type", Value::of_string("Knows")), true},
      {"type with an Int", Condition::eq("type", Value::of_int(1)), false},
      {"from != its start", Condition::ne("from", Value::of_int(3)), false},
      {"to != another node", Condition::ne("to", Value::of_int(3)), true},
      {"type != its type", Condition::ne("type", Value::of_string("Knows")), false},
      {"edge_type != another type", Condition::ne("edge_type", Value::of_string("Likes")), true},
      {"from < 4", Condition::lt("from", Value::of_int(4)), true},
      {"to >= 5", Condition::ge("to", Value::of_int(5)), false},
      {"id > 11.5", Condition::gt("id", Value::of_float(11.5)), true},
      {"label is a property of an edge", Condition::eq("label", Value::of_string("x")), true},
      {"property ordering", Condition::le("weight", Value::of_float(0.5)), true},
      {"missing property != a text", Condition::ne("color", Value::of_string("red")), true},
      {"missing property = NULL", Condition::eq("color", Value::null()), true},
      {"missing property != NULL", Condition::ne("color", Value::null()), false},
  };
  const Edge edge = sample_edge();
  for (const Case& c : cases) {
    EXPECT_EQ(UnifiedEngine::edge_matches_condition(edge, c.condition), c.expected) << c.why;
  }
}

// A WHERE clause of many terms nests one level per term; evaluation must not recurse on it.
TEST(NodeConditions, LongChainsNeedNoDeepStack) {
  constexpr int kTerms = 200'000;
  // Each seed ends up as the leftmost leaf, the first one evaluated, and must leave its chain
  // undecided: age = 30 is true under And, age = 0 is false under Or.
  Condition all = Condition::eq("age", Value::of_int(30));
  Condition any = Condition::eq("age", Value::of_int(0));
  for (int i = 0; i < kTerms; ++i) {
    // The bound runs from 0 to 30 and the age is 30, so every term holds. No And is settled by its
    // left side, and all the terms must be evaluated.
    all = std::move(all).and_(Condition::ge("age", Value::of_int(i % 31)));
    // Only the last term added, the right side of the root, matches. The earlier ones compare with
    // -1 and fail, so the answer true is reached only after the whole chain has been unwound.
    any = std::move(any).or_(Condition::eq("age", Value::of_int(i == kTerms - 1 ? 30 : -1)));
  }
  const Node node = sample_node();
  EXPECT_TRUE(UnifiedEngine::node_matches_condition(node, all));
  EXPECT_TRUE(UnifiedEngine::node_matches_condition(node, any));
  // The opposite shape: each new level puts a leaf on the left and the tree so far on the right.
  // The age is neither 1 nor 2, so every left side fails and the walk has to go down to the
  // innermost leaf before it can answer false.
  Condition right_deep = Condition::eq("age", Value::of_int(1));
  for (int i = 0; i < kTerms; ++i) {
    right_deep = Condition::eq("age", Value::of_int(2)).or_(std::move(right_deep));
  }
  EXPECT_FALSE(UnifiedEngine::node_matches_condition(node, right_deep));
}

// No node or edge holds a property beginning with "_": a condition on one would match none
// (or, with !=, every one), so it is refused wherever it stands in the tree, however deep.
TEST(GraphConditions, AColumnBeginningWithUnderscoreIsRefused) {
  // The last row has two refusable columns and expects the leftmost. The check overwrites its
  // result on each refusal, so it gives "__init__" only if the walk stops there; going on would
  // report "_y".
  const struct {
    const char* why;
    Condition condition;
    const char* refused;  // the column named, or nullptr when the condition is taken
  } cases[] = {
      {"a property", Condition::eq("age", Value::of_int(1)), nullptr},
      {"the built-in columns",
       Condition::eq("id", Value::of_int(1)).and_(Condition::ne("label", Value::of_string("x"))),
       nullptr},
      {"no condition at all", Condition::true_(), nullptr},
      {"an underscore name", Condition::eq("_x", Value::of_int(1)), "_x"},
      {"the node's stored id field", Condition::eq("_id", Value::of_int(1)), "_id"},
      {"the bare underscore", Condition::ne("_", Value::of_int(1)), "_"},
      {"the first one, right of an OR",
       Condition::eq("age", Value::of_int(1))
           .or_(Condition::lt("__init__", Value::of_int(1))
                    .and_(Condition::eq("_y", Value::of_int(1)))),
       "__init__"},
  };
  for (const auto& c : cases) {
    auto checked = UnifiedEngine::check_graph_condition(c.condition);
    if (c.refused == nullptr) {
      EXPECT_TRUE(checked) << c.why;
      continue;
    }
    // This has to end the test on failure, because the next statement reads an error that exists
    // only when the condition was refused.
    ASSERT_FALSE(checked) << c.why;
    // The whole message is compared, prefix included, so any rewording in the engine has to be
    // made here too.
    EXPECT_EQ(checked.error().message(),
              std::string("Graph error: Condition on '") + c.refused +
                  "' can never match: names beginning with '_' are the engine's own fields, "
                  "never properties")
        << c.why;
  }
  // The refused column sits at the far right end, below 200,000 acceptable comparisons, so a check
  // that gave up at some depth would accept the tree.
  Condition deep = Condition::eq("_deep", Value::of_int(1));
  for (int i = 0; i < 200'000; ++i)
    deep = Condition::eq("age", Value::of_int(i)).or_(std::move(deep));
  EXPECT_FALSE(UnifiedEngine::check_graph_condition(deep));
}

}  // namespace
}  // namespace quorvel::tensor_unified

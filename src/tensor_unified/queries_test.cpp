/*
 * Runs the node, edge and row queries against real engines and checks the items that come out.
 * Records are created directly through the fixture's graph and relational engines, then read
 * through the unified engine, which works only because they share one store. Positions in the
 * results are checked as well as contents, so the tests also depend on scans returning ids in
 * ascending order.
 */
#include <gtest/gtest.h>

#include "tensor_unified/testing.hpp"
#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

using graph_engine::PropertyValue;
using relational_engine::Condition;
using relational_engine::Value;
using test::EngineFixture;
using Data = std::unordered_map<std::string, std::string>;

// Three nodes cover two labels, one label with a clashing property, and no label at all.
TEST(FindNodes, NodesBecomeGraphItems) {
  EngineFixture f;
  const auto a =
      f.graph.create_node_with_labels({"Person", "Admin"}, {{"age", PropertyValue::of_int(30)}})
          .value();
  const auto b = f.node("Person", {{"label", PropertyValue::of_string("own")},
                                   {"score", PropertyValue::of_float(0.5)}});
  // With neither labels nor properties, this node shows that the "label" entry is present but
  // empty.
  const auto c = f.graph.create_node_with_labels({}, {}).value();

  const auto items = f.engine.find_nodes(std::nullopt, nullptr);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].source, "graph");
  EXPECT_EQ(items[0].id, std::to_string(a));
  EXPECT_EQ(items[0].data, (Data{{"label", "Person:Admin"}, {"age", "30"}}));
  // A property named "label" takes the place of the labels.
  EXPECT_EQ(items[1].id, std::to_string(b));
  EXPECT_EQ(items[1].data, (Data{{"label", "own"}, {"score", "0.5"}}));
  EXPECT_EQ(items[2].id, std::to_string(c));
  EXPECT_EQ(items[2].data, (Data{{"label", ""}}));
  EXPECT_FALSE(items[0].embedding || items[0].score);

  // The label filter matches any one of a node's labels, not the joined text: "Admin" finds the
  // node shown as "Person:Admin".
  EXPECT_EQ(f.engine.find_nodes("Admin", nullptr).size(), 1u);
  EXPECT_TRUE(f.engine.find_nodes("Robot", nullptr).empty());
  const Condition adult = Condition::ge("age", Value::of_int(18));
  // Both the label and the condition must hold. Two nodes are labelled Person, but the second has
  // no age, and a missing property does not satisfy the comparison.
  EXPECT_EQ(f.engine.find_nodes("Person", &adult).size(), 1u);
  const Condition nobody = Condition::gt("age", Value::of_int(99));
  EXPECT_TRUE(f.engine.find_nodes(std::nullopt, &nobody).empty());
  // Node ids are never returned for "id != x" of their own id.
  const Condition not_a = Condition::ne("id", Value::of_int(static_cast<std::int64_t>(a)));
  const auto others = f.engine.find_nodes(std::nullopt, &not_a);
  // Three nodes less the one excluded by id leaves two, still in ascending order.
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].id, std::to_string(b));
}

// The two edges run in opposite directions between the same nodes, so swapping the endpoints
// anywhere would show.
TEST(FindEdges, EdgesBecomeGraphItems) {
  EngineFixture f;
  const auto a = f.node("N");
  const auto b = f.node("N");
  const auto e1 = f.edge(a, b, "Knows", {{"since", PropertyValue::of_int(2020)}});
  const auto e2 = f.edge(b, a, "Likes", {{"type", PropertyValue::of_string("own")}});

  const auto items = f.engine.find_edges(std::nullopt, nullptr);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].source, "graph");
  EXPECT_EQ(items[0].id, std::to_string(e1));
  EXPECT_EQ(items[0].data, (Data{{"from", std::to_string(a)},
                                 {"to", std::to_string(b)},
                                 {"type", "Knows"},
                                 {"since", "2020"}}));
  // A property named "type" takes the place of the edge type.
  EXPECT_EQ(items[1].id, std::to_string(e2));
  EXPECT_EQ(items[1].data,
            (Data{{"from", std::to_string(b)}, {"to", std::to_string(a)}, {"type", "own"}}));

  // The filter looks at the edge's real type. It finds the second edge although that edge's item
  // shows "own" as its type.
  EXPECT_EQ(f.engine.find_edges("Likes", nullptr).size(), 1u);
  // Types are compared exactly, so a difference in case alone is no match.
  EXPECT_TRUE(f.engine.find_edges("likes", nullptr).empty());
  // The condition name "from" refers to the edge's start node, which is not a stored property.
  // Only the second edge starts at b.
  const Condition from_b = Condition::eq("from", Value::of_int(static_cast<std::int64_t>(b)));
  const auto from = f.engine.find_edges(std::nullopt, &from_b);
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0].id, std::to_string(e2));
}

TEST(FindRows, RowsBecomeRelationalItems) {
  EngineFixture f;
  using relational_engine::ColumnType;
  ASSERT_TRUE(f.relational.create_table(
      "users", {.columns = {{"name", ColumnType::String, true}, {"age", ColumnType::Int, true}},
                .constraints = {}}));
  ASSERT_TRUE(f.relational.insert("users",
                                  {{"name", Value::of_string("Ann")}, {"age", Value::of_int(30)}}));
  ASSERT_TRUE(
      f.relational.insert("users", {{"name", Value::of_string("Bob")}, {"age", Value::null()}}));

  const auto all = f.engine.find_rows("users", nullptr).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].source, "relational");
  EXPECT_EQ(all[0].data, (Data{{"name", "Ann"}, {"age", "30"}}));
  EXPECT_EQ(all[1].data, (Data{{"name", "Bob"}, {"age", "null"}}));
  // The ids are compared with each other, not with fixed numbers, so the test does not depend on
  // how the engine numbers rows.
  EXPECT_NE(all[0].id, all[1].id);

  const Condition adult = Condition::ge("age", Value::of_int(18));
  const auto adults = f.engine.find_rows("users", &adult).value();
  // Bob's null age does not satisfy "at least 18", which leaves Ann.
  ASSERT_EQ(adults.size(), 1u);
  EXPECT_EQ(adults[0], all[0]);

  // An unknown table is an error, unlike an unknown label or edge type, which gives an empty list.
  // The engine's own message follows the "Relational error: " prefix.
  auto missing = f.engine.find_rows("nope", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), UnifiedError::Kind::RelationalError);
  EXPECT_EQ(missing.error().message(), "Relational error: Table not found: nope");
}

}  // namespace
}  // namespace quorvel::tensor_unified

/*
 * Checks the engine's property aggregation against summaries worked out by hand. The helper builds
 * a fresh engine for a list of values, aggregates over all nodes and again by label, requires both
 * to agree on count, min and max, and hands back the first answer for the case tables. Other tests
 * cover sums over longer lists, edge properties, and the order of kinds by calling the comparison
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::TensorStore;
using V = PropertyValue;

// Two absent values give the same text, so absence compares like a value.
std::string text(const std::optional<V>& value) { return value ? to_json(*value) : "none"; }

// Aggregates the values, one node each in the given order, over all nodes and by label.
PropertyAggregation over(const std::vector<V>& values) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  for (const V& value : values) EXPECT_TRUE(g.create_node("L", {{"p", value}}));
  // It shares the label, so a count that included nodes lacking "p" would be one too high.
  EXPECT_TRUE(g.create_node("L", {{"q", V::of_int(1)}}));  // without the property
  PropertyAggregation all = g.aggregate_node_property("p").value();
  auto by_label = g.aggregate_node_property_by_label("L", "p");
  EXPECT_TRUE(by_label);
  EXPECT_EQ(by_label->count, all.count);
  EXPECT_EQ(text(by_label->min), text(all.min));  // NaN is never equal to itself
  EXPECT_EQ(text(by_label->max), text(all.max));
  return all;
}

TEST(Aggregation, CountSumMeanAndTheOrderOfKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<V> values;
    std::uint64_t count;
    // The mean divides by the numeric values only: for 1, 2.5 and "z" it is 3.5 / 2 = 1.75
    // although the count is 3.
    std::optional<double> sum, avg;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Compared as doubles the two Ints
    // would tie and the first would stay min, so expecting the second as min proves the exact
    // comparison. Their sum does go through doubles and gives 2^54.
    std::optional<V> min, max;
  } cases[] = {
      {"mixed kinds",
       {V::of_int(1), V::of_float(2.5), V::of_string("z")},
       3,
       3.5,
       1.75,
       V::of_int(1),
       V::of_string("z")},
      {"a single Null", {V::of_null()}, 1, std::nullopt, std::nullopt, V::of_null(), V::of_null()},
      {"equal numbers: first is min, last is max",
       {V::of_int(2), V::of_float(2.0)},
       2,
       4.0,
       2.0,
       V::of_int(2),
       V::of_float(2.0)},
      {"any Null is the min",
       {V::of_int(5), V::of_null(), V::of_bool(false)},
       3,
       5.0,
       5.0,
       V::of_null(),
       V::of_int(5)},
      {"Bool below numbers, false below true",
       {V::of_bool(true), V::of_bool(false), V::of_int(-9)},
       3,
       -9.0,
       -9.0,
       V::of_bool(false),
       V::of_int(-9)},
      {"strings byte-wise, shorter first",
       {V::of_string("b"), V::of_string("ab"), V::of_string("\xc3\xa9"), V::of_string("a")},
       4,
       std::nullopt,
       std::nullopt,
       V::of_string("a"),
       V::of_string("\xc3\xa9")},
      {"stored DateTimes read back as Ints",
       {V::of_datetime(9), V::of_datetime(1)},
       2,
       10.0,
       5.0,
       V::of_int(1),
       V::of_int(9)},
      {"lists above strings",
       {V::of_list({V::of_int(2)}), V::of_string("x"), V::of_list({V::of_int(1)})},
       3,
       std::nullopt,
       std::nullopt,
       V::of_string("x"),
       V::of_list({V::of_int(1)})},
      {"Ints compare exactly",
       {V::of_int(9007199254740993), V::of_int(9007199254740992)},
       2,
       18014398509481984.0,
       9007199254740992.0,
       V::of_int(9007199254740992),
       V::of_int(9007199254740993)},
      {"no values", {}, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    PropertyAggregation a = over(c.values);
    EXPECT_EQ(a.count, c.count) << c.what;
    EXPECT_EQ(a.sum, c.sum) << c.what;
    EXPECT_EQ(a.avg, c.avg) << c.what;
    EXPECT_EQ(a.min, c.min) << c.what;
    EXPECT_EQ(a.max, c.max) << c.what;
  }
  // NaN equals every number: a leading NaN stays the min, and is replaced as the max.
  PropertyAggregation with_nan = over({V::of_float(nan), V::of_int(5), V::of_int(1)});
  // The assertion guards the dereference on the next line.
  ASSERT_TRUE(with_nan.min && with_nan.min->as_float());
  EXPECT_TRUE(std::isnan(*with_nan.min->as_float()));
  // 5 ties with the NaN and replaces it as max; 1 is then below 5 and changes nothing.
  EXPECT_EQ(with_nan.max, V::of_int(5));
  EXPECT_TRUE(std::isnan(*with_nan.sum));
  // Unstored DateTimes tie, while the stored ones in the table come back as Ints and are ordered 1
  // before 9.
  EXPECT_EQ(compare_for_aggregation(V::of_datetime(9), V::of_datetime(1)), 0);
  EXPECT_EQ(compare_for_aggregation(V::of_point(0, 0), V::of_bytes({1})), 1);
  EXPECT_EQ(compare_for_aggregation(V::of_map({}), V::of_map({{"a", V::of_int(1)}})), 0);
}

TEST(Aggregation, SumsFromAThousandValuesOnThePool) {
  // 999 and 1000 sit on either side of the thousand in the test's name.
  for (int n : {999, 1000, 4097}) {
    GraphEngine g = GraphEngine::with_store(TensorStore());
    std::vector<NodeInput> inputs;
    double expected = 0.0;
    for (int i = 0; i < n; ++i) {
      // Multiples of one half add without rounding here, so the order of adding cannot change the
      // sum and exact equality is fair. For n = 1000 the sum is 249750, the mean 249.75 and the
      // max 499.5.
      inputs.push_back({{"L"}, {{"p", V::of_float(0.5 * i)}}});
      expected += 0.5 * i;  // exact in binary at these sizes
    }
    ASSERT_TRUE(g.batch_create_nodes(std::move(inputs)));
    PropertyAggregation a = g.aggregate_node_property("p").value();
    EXPECT_EQ(a.count, std::uint64_t(n));
    EXPECT_EQ(a.sum, expected);
    EXPECT_EQ(a.avg, expected / n);
    EXPECT_EQ(a.max, V::of_float(0.5 * (n - 1)));
  }
}

TEST(Aggregation, EdgesAndEveryStoredRecordCount) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  auto a = g.create_node("N", {});
  ASSERT_TRUE(a);
  // Both edges are self-loops, so one node is both ends of each; the sum 2 + 0.5 shows that each
  // is still counted once.
  ASSERT_TRUE(g.create_edge(*a, *a, "T", {{"w", V::of_int(2)}}, true));
  ASSERT_TRUE(g.create_edge(*a, *a, "U", {{"w", V::of_float(0.5)}}, true));
  EXPECT_EQ(g.aggregate_edge_property("w")->sum, 2.5);
  EXPECT_EQ(g.aggregate_edge_property_by_type("U", "w")->sum, 0.5);
  // An unknown type or property gives an empty summary, not an error.
  EXPECT_EQ(g.aggregate_edge_property_by_type("None", "w")->count, 0u);
  EXPECT_EQ(g.aggregate_edge_property("missing")->count, 0u);
}

}  // namespace
}  // namespace quorvel::graph_engine

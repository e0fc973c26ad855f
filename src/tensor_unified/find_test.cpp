/*
 * Exercises find() on small in-memory graphs and one table, comparing descriptions, item ids and
 * item data. The tests share the two helpers below, one for queries expected to succeed and one
 * for those expected to fail. Many expectations spell out ids, so they depend on nodes and edges
 * being numbered from 1 in order of creation; adding a node early in a test shifts the later ones.
 */
#include <gtest/gtest.h>

#include "tensor_unified/testing.hpp"
#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

using relational_engine::Value;
using test::EngineFixture;
using Data = std::unordered_map<std::string, std::string>;
using Path = FindPattern::Path;

std::vector<std::string> ids_of(const std::vector<UnifiedItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// Reports a failure with its message and then returns an empty result, so the calling test goes on
// to its own checks instead of reading a missing value.
UnifiedResult found(const EngineFixture& f, FindPattern pattern,
                    std::optional<std::uint64_t> limit = std::nullopt) {
  auto result = f.engine.find(pattern, limit);
  EXPECT_TRUE(result) << result.error().message();
  return result.value_or(UnifiedResult{});
}

// If the query succeeds after all, the placeholder error keeps the test running, and its text then
// fails the caller's comparison.
UnifiedError failure(const EngineFixture& f, FindPattern pattern) {
  auto result = f.engine.find(pattern, std::nullopt);
  EXPECT_FALSE(result);
  return result ? UnifiedError::invalid_operation("no failure") : result.error();
}

TEST(Find, DescriptionsCountWhatWasFoundBeforeTheLimit) {
  EngineFixture f;
  // An empty graph is a result with no items, not an error.
  EXPECT_EQ(found(f, {FindPattern::Nodes{}}), (UnifiedResult{"Found 0 node(s)", {}}));

  // Every third node is a Person, starting with the first: i = 0, 3, ..., 54 gives 19 of the 57.
  for (int i = 0; i < 57; ++i) f.node(i % 3 == 0 ? "Person" : "Thing");
  const auto ten = found(f, {FindPattern::Nodes{}}, 10);
  EXPECT_EQ(ten.description, "Found 57 node(s)");
  EXPECT_EQ(ids_of(ten.items),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  // A limit of 0 is a real limit, distinct from none: it removes all items and leaves the count in
  // the description.
  const auto none = found(f, {FindPattern::Nodes{}}, 0);
  EXPECT_EQ(none.description, "Found 57 node(s)");
  EXPECT_TRUE(none.items.empty());
  // A limit above the number found leaves the items as they are.
  EXPECT_EQ(found(f, {FindPattern::Nodes{"Person"}}, 1000).items.size(), 19u);
  EXPECT_EQ(found(f, {FindPattern::Nodes{"Person"}}).description,
            "Found 19 node(s) with label 'Person'");

  f.edge(1, 2, "Knows");
  f.edge(2, 3, "Knows");
  f.edge(3, 1, "Likes");
  EXPECT_EQ(found(f, {FindPattern::Edges{}}).description, "Found 3 edge(s)");
  // Two edges match and one is returned, so the description and the item count differ on purpose.
  const auto knows = found(f, {FindPattern::Edges{"Knows"}}, 1);
  EXPECT_EQ(knows.description, "Found 2 edge(s) of type 'Knows'");
  ASSERT_EQ(knows.items.size(), 1u);
  EXPECT_EQ(knows.items[0].data, (Data{{"from", "1"}, {"to", "2"}, {"type", "Knows"}}));
}

TEST(Find, RowsOfATable) {
  EngineFixture f;
  ASSERT_TRUE(f.relational.create_table(
      "users",
      {.columns = {{"name", relational_engine::ColumnType::String, true}}, .constraints = {}}));
  ASSERT_TRUE(f.relational.insert("users", {{"name", Value::of_string("Ann")}}));
  ASSERT_TRUE(f.relational.insert("users", {{"name", Value::of_string("Bob")}}));
  // With two rows stored and a limit of 1, the description still says 2.
  const auto rows = found(f, {FindPattern::Rows{"users"}}, 1);
  EXPECT_EQ(rows.description, "Found 2 row(s) in table 'users'");
  ASSERT_EQ(rows.items.size(), 1u);
  EXPECT_EQ(rows.items[0].source, "relational");
  EXPECT_EQ(rows.items[0].data, (Data{{"name", "Ann"}}));

  // The relational engine's own message comes through behind the prefix, where an unknown label
  // would give NotFound.
  const UnifiedError error = failure(f, {FindPattern::Rows{"nope"}});
  EXPECT_EQ(error.kind(), UnifiedError::Kind::RelationalError);
  EXPECT_EQ(error.message(), "Relational error: Table not found: nope");
}

TEST(Find, EdgesOfOneTypeAreNotCapped) {
  EngineFixture f;
  const auto a = f.node("N");
  const auto b = f.node("N");
  // Even values of i give 125 edges of type T, more than the default path cap of 100, so a cap
  // applied here by mistake would show in the count.
  for (int i = 0; i < 250; ++i) f.edge(a, b, i % 2 == 0 ? "T" : "U");
  const auto edges = found(f, {Path{.via = "T"}});
  EXPECT_EQ(edges.description, "Found 125 'T' edge(s)");
  EXPECT_EQ(edges.items.size(), 125u);
  EXPECT_EQ(found(f, {Path{.via = "T"}}, 7).items.size(), 7u);

  // With neither end nor type there is nothing to search for, and the query is refused.
  const UnifiedError error = failure(f, {Path{}});
  EXPECT_EQ(error.kind(), UnifiedError::Kind::InvalidOperation);
  EXPECT_EQ(error.message(), "Invalid operation: " + std::string(kPathQueryNeedsEnd));
}

TEST(Find, ConnectionsStopAtThePathCap) {
  EngineFixture f;
  const auto hub = f.node("Hub");
  // The hub is node 1 and the leaves are 2 to 151. The first 30 edges are "near", the other 120
  // "far".
  for (int i = 0; i < 150; ++i) f.edge(hub, f.node("Leaf"), i < 30 ? "near" : "far");
  const std::string hub_text = std::to_string(hub);

  const auto capped = found(f, {Path{.from = hub_text}});
  EXPECT_EQ(capped.description, "Found 100 connection(s) from '" + hub_text + "'");
  ASSERT_EQ(capped.items.size(), 100u);
  EXPECT_EQ(capped.items[0].source, "graph:path");
  EXPECT_EQ(capped.items[0].id, "path:1:2");
  EXPECT_EQ(capped.items[0].data, (Data{{"from", "1"}, {"to", "2"}, {"length", "1"}}));
  // The limit of 5000 is lowered to 1000, which is still above the 150 connections, so all of them
  // return.
  EXPECT_EQ(found(f, {Path{.from = hub_text}}, 5000).items.size(), 150u);
  // Here the limit is also the cap of the search, so the description says 3, where a node query
  // would give the full count.
  EXPECT_EQ(found(f, {Path{.from = hub_text}}, 3).description,
            "Found 3 connection(s) from '" + hub_text + "'");
  EXPECT_EQ(found(f, {Path{.from = "Hub", .via = "near"}}).description,
            "Found 30 'near' connection(s) from 'Hub'");
  // The leaves have no outgoing edges.
  EXPECT_EQ(found(f, {Path{.from = "Leaf"}}).description, "Found 0 connection(s) from 'Leaf'");
}

TEST(Find, ConnectionsOfEveryResolvedNodeInTurn) {
  EngineFixture f;
  const auto first = f.node("Start");
  const auto second = f.node("Start");
  std::vector<std::uint64_t> leaves;
  // Both start nodes connect to the same 80 leaves. With a cap of 100, the first contributes all
  // 80 and the second only 20.
  for (int i = 0; i < 80; ++i) leaves.push_back(f.node("Leaf"));
  for (auto leaf : leaves) {
    f.edge(first, leaf, "e");
    f.edge(second, leaf, "e");
  }
  const auto items = found(f, {Path{.from = "Start"}}, 100).items;
  ASSERT_EQ(items.size(), 100u);
  // Positions 79 and 80 are the seam between the two start nodes, and 99 is the last item under
  // the cap: the second node's twentieth leaf.
  EXPECT_EQ(items[79].id, fmt::format("path:{}:{}", first, leaves[79]));
  EXPECT_EQ(items[80].id, fmt::format("path:{}:{}", second, leaves[0]));
  EXPECT_EQ(items[99].id, fmt::format("path:{}:{}", second, leaves[19]));
}

TEST(Find, IncomingConnectionsRunFromTheNeighbour) {
  EngineFixture f;
  const auto one = f.node("N");
  const auto two = f.node("N");
  f.node("N");
  const auto four = f.node("N");
  f.edge(one, four, "a");
  f.edge(two, four, "b");
  // The reference "4" is a node id in decimal, which is why a third, unconnected node is created
  // before the target.
  const auto result = found(f, {Path{.to = "4"}});
  EXPECT_EQ(result.description, "Found 2 connection(s) to '4'");
  ASSERT_EQ(result.items.size(), 2u);
  // The node asked about stands at the end of the id, as the edge runs from 1 to 4.
  EXPECT_EQ(result.items[0].id, "path:1:4");
  EXPECT_EQ(result.items[1].data, (Data{{"from", "2"}, {"to", "4"}, {"length", "1"}}));
  EXPECT_EQ(found(f, {Path{.via = "b", .to = "4"}}).description,
            "Found 1 'b' connection(s) to '4'");
}

TEST(Find, PathsBetweenEveryPairThatHasOne) {
  EngineFixture f;
  // Nodes 1 and 2 are starts and 3 to 6 are ends. Of the eight pairs, only 1 to 3, 1 to 4 and 2 to
  // 5 have a path.
  for (int i = 0; i < 6; ++i) f.node(i < 2 ? "Start" : "End");
  f.edge(1, 3, "road");
  f.edge(1, 4, "rail");
  f.edge(2, 5, "road");
  // Node 6 is reached from nowhere.

  const auto all = found(f, {Path{.from = "Start", .to = "End"}});
  EXPECT_EQ(all.description, "Found 3 path(s) from 'Start' to 'End'");
  EXPECT_EQ(ids_of(all.items), (std::vector<std::string>{"path:0", "path:1", "path:2"}));
  // Edges are numbered separately from nodes, so the road from 1 to 3 is edge 1.
  EXPECT_EQ(all.items[0].data,
            (Data{{"nodes", "1,3"}, {"edges", "1"}, {"length", "1"}, {"from", "1"}, {"to", "3"}}));

  // The rail path is dropped and the accepted paths are still numbered without gaps.
  const auto road = found(f, {Path{.from = "Start", .via = "road", .to = "End"}});
  EXPECT_EQ(road.description, "Found 2 path(s) from 'Start' via 'road' to 'End'");
  EXPECT_EQ(ids_of(road.items), (std::vector<std::string>{"path:0", "path:1"}));
  EXPECT_EQ(road.items[1].data.at("nodes"), "2,5");

  // Both nodes exist but no path joins them: that is an empty result, whereas the unresolvable
  // references below are errors.
  EXPECT_EQ(found(f, {Path{.from = "1", .to = "6"}}),
            (UnifiedResult{"Found 0 path(s) from '1' to '6'", {}}));
  // A path from a node to itself has no edges and passes any type.
  EXPECT_EQ(found(f, {Path{.from = "1", .via = "x", .to = "1"}}).items.size(), 1u);

  EXPECT_EQ(failure(f, {Path{.from = "Nowhere", .to = "End"}}).message(),
            "Entity not found: No nodes with label 'Nowhere'");
  EXPECT_EQ(failure(f, {Path{.from = "1", .to = "99"}}).message(),
            "Entity not found: Node 99 not found");
}

// Pairs without a path add nothing, so the pairs tried are bounded too: ten per item of the cap.
TEST(Find, PathSearchesBoundThePairsTheyTry) {
  EngineFixture f;
  const auto start = f.node("Start");
  std::vector<std::uint64_t> ends;
  for (int i = 0; i < 12; ++i) ends.push_back(f.node("End"));
  f.edge(start, ends[11], "e");  // only the twelfth pair has a path
  // A cap of 1 allows ten pairs, so the search ends before the twelfth. A cap of 2 allows twenty,
  // enough to try all twelve.
  EXPECT_EQ(found(f, {Path{.from = "Start", .to = "End"}}, 1).items.size(), 0u);
  EXPECT_EQ(found(f, {Path{.from = "Start", .to = "End"}}, 2).items.size(), 1u);
}

}  // namespace
}  // namespace quorvel::tensor_unified

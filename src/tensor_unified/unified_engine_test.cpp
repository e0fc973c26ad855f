/*
 * Exercises the graph side of the entity layer: scans, references, entity nodes and neighbours,
 * then the text forms of properties and paths. Each test that needs stored data builds its own
 * fixture, creates nodes and edges through it, and compares what the engine answers with the ids
 * handed back. The fixture's store, graph and engine work on the same data, so a test can plant a
 * raw record or refuse a write on one and see the effect through another. The text form tests call
 * static functions and need no fixture.
 */
#include "tensor_unified/unified_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor_unified/testing.hpp"

namespace quorvel::tensor_unified {
namespace {

using graph_engine::PropertyValue;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;
using test::EngineFixture;

// Keeps the order of the records, so comparing the result with a list checks the order of a scan
// as well as its content. Works for nodes and edges alike, since it reads only the id.
std::vector<std::uint64_t> ids_of(const auto& records) {
  std::vector<std::uint64_t> ids;
  for (const auto& record : records) ids.push_back(record.id);
  return ids;
}

TEST(Scans, ListEveryReadableRecordOnceInIdOrder) {
  EngineFixture f;
  const auto a = f.node("Person");
  const auto b = f.node("person");
  const auto c = f.node("Person");
  f.edge(a, b, "Knows");
  f.edge(b, c, "knows");
  // Only this edge's id is kept, because the filtered scan below must return the first and third
  // edges and skip the second, whose type differs in case.
  const auto e3 = f.edge(c, a, "Knows");
  // Keys that are not node records: no id after the prefix, or not a number at all; and a
  // record the graph engine cannot read as an edge.
  const TensorData junk =
      TensorData::from_fields({{"x", TensorValue::of_scalar(ScalarValue::of_int(1))}});
  for (const char* key :
       {"node:", "node:abc", "node:1x", "node:-1", "edge:", "edge:x", "edge:99"}) {
    // Writing straight to the store bypasses the graph engine, which is how keys and records of
    // the wrong shape get under its prefixes.
    ASSERT_TRUE(f.store.put(key, junk));
  }
  // "+{id}" names the node with that number; it is still listed once.
  ASSERT_TRUE(f.store.put("node:+" + std::to_string(a), junk));

  // Each node has its record and ":out"/":in" keys; the node comes out once.
  EXPECT_EQ(ids_of(f.engine.scan_nodes(std::nullopt)), (std::vector<std::uint64_t>{a, b, c}));
  // Labels are compared with case, so b, labelled "person", stays out.
  EXPECT_EQ(ids_of(f.engine.scan_nodes("Person")), (std::vector<std::uint64_t>{a, c}));
  EXPECT_TRUE(f.engine.scan_nodes("Robot").empty());

  // The count stays at three although "edge:99" has a well-formed id, because its record holds
  // only the field x.
  EXPECT_EQ(f.engine.scan_edges(std::nullopt).size(), 3u);
  EXPECT_EQ(ids_of(f.engine.scan_edges("Knows")), (std::vector<std::uint64_t>{1, e3}));
  EXPECT_EQ(f.engine.scan_edges("knows").size(), 1u);
}

TEST(ResolveNodeId, NumbersNameNodesAndOtherTextsNameLabels) {
  EngineFixture f;
  const auto a = f.node("Person");
  f.node("42");
  const auto c = f.node("Person");

  EXPECT_EQ(f.engine.resolve_node_id(std::to_string(c)).value(), std::vector<std::uint64_t>{c});
  // A sign and a leading zero still read as a number: for a = 1 the reference is "+01" and names
  // node 1.
  EXPECT_EQ(f.engine.resolve_node_id("+0" + std::to_string(a)).value(),
            std::vector<std::uint64_t>{a});
  EXPECT_EQ(f.engine.resolve_node_id("Person").value(), (std::vector<std::uint64_t>{a, c}));

  struct Failure {
    const char* reference;
    const char* message;
  };
  // A leading space or an empty text does not read as an id, so both fall through to the label
  // lookup and get its message instead of the one for a missing node.
  const Failure failures[] = {
      // A number is never taken for a label, even when a node carries it as one.
      {"42", "Entity not found: Node 42 not found"},
      {"person", "Entity not found: No nodes with label 'person'"},
      {" 1", "Entity not found: No nodes with label ' 1'"},
      {"", "Entity not found: No nodes with label ''"},
  };
  for (const Failure& failure : failures) {
    auto ids = f.engine.resolve_node_id(failure.reference);
    ASSERT_FALSE(ids) << failure.reference;
    EXPECT_EQ(ids.error().kind(), UnifiedError::Kind::NotFound);
    EXPECT_EQ(ids.error().message(), failure.message);
  }
}

TEST(EntityNodes, OneNodePerKeyCreatedOnlyOnRequest) {
  EngineFixture f;
  // A lookup alone must not make the node, which the count of zero confirms.
  EXPECT_EQ(f.engine.find_entity_node("user:1").value(), std::nullopt);
  EXPECT_EQ(f.graph.node_count(), 0u);

  const auto id = f.engine.get_or_create_entity_node("user:1").value();
  EXPECT_EQ(f.engine.get_or_create_entity_node("user:1").value(), id);
  EXPECT_EQ(f.engine.find_entity_node("user:1").value(), id);
  EXPECT_NE(f.engine.get_or_create_entity_node("user:2").value(), id);

  const auto node = f.graph.get_node(id).value();
  EXPECT_EQ(node.labels, std::vector<std::string>{"UnifiedEntity"});
  EXPECT_EQ(node.properties,
            (graph_engine::PropertyMap{{"entity_key", PropertyValue::of_string("user:1")}}));
  EXPECT_EQ(f.graph.node_count(), 2u);
  EXPECT_TRUE(f.graph.has_index(graph_engine::IndexTarget::Node, "entity_key"));

  // Keys are compared whole, embedded NULs included.
  const std::string with_nul("user:1\0x", 8);
  // The explicit length of 8 takes in the NUL and the x after it. A comparison that stopped at the
  // NUL would see "user:1" and wrongly find the node made above.
  EXPECT_EQ(f.engine.find_entity_node(with_nul).value(), std::nullopt);
}

TEST(EntityNodes, TheLowestIdWinsAmongSeveralNodesOfOneKey) {
  EngineFixture f;
  // The label differs from that of an entity node on purpose: the lookup goes by the property
  // alone, so this node wins through its lower id.
  const auto first = f.node("Other", {{"entity_key", PropertyValue::of_string("k")}});
  f.node("UnifiedEntity", {{"entity_key", PropertyValue::of_string("k")}});
  EXPECT_EQ(f.engine.find_entity_node("k").value(), first);
  EXPECT_EQ(f.engine.get_or_create_entity_node("k").value(), first);
}

TEST(EntityNodes, AFailedCreationIsReportedNotTurnedIntoNodeZero) {
  EngineFixture f;
  // Refuses only keys under "node:", so the creation fails when it writes the node's record.
  f.graph.TEST_refuse_writes([](std::string_view key) { return key.starts_with("node:"); });
  auto id = f.engine.get_or_create_entity_node("user:1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), UnifiedError::Kind::GraphError);
  EXPECT_TRUE(id.error().message().starts_with("Graph error: ")) << id.error().message();
  // Passing null lifts the refusal, and the lookup then shows that the failed creation left no
  // node behind.
  f.graph.TEST_refuse_writes(nullptr);
  EXPECT_EQ(f.engine.find_entity_node("user:1").value(), std::nullopt);
}

TEST(EntityNeighbours, EachNeighbourOnceInFirstEdgeOrder) {
  EngineFixture f;
  auto node_of = [&](const char* key) { return f.engine.get_or_create_entity_node(key).value(); };
  const auto a = node_of("a");
  const auto b = node_of("b");
  const auto c = node_of("c");
  const auto plain = f.node("Plain");
  const auto odd = f.node("Odd", {{"entity_key", PropertyValue::of_int(5)}});
  f.edge(c, a, "in");     // incoming, first edge
  f.edge(a, b, "out");    // outgoing
  f.edge(a, b, "again");  // second edge to b
  f.edge(a, plain, "x");  // no entity key
  f.edge(odd, a, "x");    // entity key that is no String
  f.edge(a, a, "self");   // self-loop
  // Edge ids follow the order of creation: c comes from the first edge, b from the second and is
  // not repeated for the third, and a from its self-loop, which is last.
  EXPECT_EQ(f.engine.get_entity_neighbors("a"), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(f.engine.get_entity_neighbors("b"), std::vector<std::string>{"a"});
  EXPECT_TRUE(f.engine.get_entity_neighbors("never-connected").empty());
  // The five nodes are a, b, c, plain and odd; asking for the neighbours of an unknown key added
  // none.
  EXPECT_EQ(f.graph.node_count(), 5u);
}

TEST(PropertyToString, EachKindHasItsText) {
  using PV = PropertyValue;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    PV value;
    const char* text;
  };
  // Map entries come out in key order, so b and a given in that order print as "{a: 2, b: true}".
  // Large floats are written without an exponent, and negative zero keeps its sign.
  const Case cases[] = {
      {PV::of_null(), "null"},
      {PV::of_int(-5), "-5"},
      {PV::of_float(1.0), "1"},
      {PV::of_float(2.5), "2.5"},
      {PV::of_float(1e20), "100000000000000000000"},
      {PV::of_float(-0.0), "-0"},
      {PV::of_float(nan), "NaN"},
      {PV::of_string("a, b"), "a, b"},
      {PV::of_bool(false), "false"},
      {PV::of_datetime(1700000000000), "1700000000000"},
      {PV::of_list({PV::of_int(1), PV::of_string("a")}), "[1, a]"},
      {PV::of_list({}), "[]"},
      {PV::of_list({PV::of_list({PV::of_float(0.5)}), PV::of_map({{"k", PV::of_null()}})}),
       "[[0.5], {k: null}]"},
      {PV::of_map({{"b", PV::of_bool(true)}, {"a", PV::of_int(2)}}), "{a: 2, b: true}"},
      {PV::of_map({}), "{}"},
      {PV::of_bytes({}), "<bytes:0>"},
      {PV::of_bytes({1, 2}), "<bytes:2>"},
      {PV::of_point(1.5, 2.0), "(1.5, 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnifiedEngine::property_to_string(c.value), c.text);
}

TEST(PathToUnifiedItem, PathsBecomeItems) {
  // The length counts edges, not nodes: three nodes joined by two edges give "2".
  const UnifiedItem item = UnifiedEngine::path_to_unified_item({{1, 2, 3}, {10, 11}}, 0);
  EXPECT_EQ(item.source, "graph:path");
  EXPECT_EQ(item.id, "path:0");
  EXPECT_EQ(
      item.data,
      (std::unordered_map<std::string, std::string>{
          {"nodes", "1,2,3"}, {"edges", "10,11"}, {"length", "2"}, {"from", "1"}, {"to", "3"}}));
  EXPECT_FALSE(item.embedding);
  EXPECT_FALSE(item.score);

  // A path of one node has no edges, so its length is 0 and the same node is both start and end.
  const UnifiedItem single = UnifiedEngine::path_to_unified_item({{9}, {}}, 4);
  EXPECT_EQ(single.id, "path:4");
  EXPECT_EQ(single.data,
            (std::unordered_map<std::string, std::string>{
                {"nodes", "9"}, {"edges", ""}, {"length", "0"}, {"from", "9"}, {"to", "9"}}));

  // Without nodes there is no first or last one, so "from" and "to" are left out rather than set
  // to empty texts.
  const UnifiedItem empty = UnifiedEngine::path_to_unified_item({}, 1);
  EXPECT_EQ(empty.data, (std::unordered_map<std::string, std::string>{
                            {"nodes", ""}, {"edges", ""}, {"length", "0"}}));
}

}  // namespace
}  // namespace quorvel::tensor_unified

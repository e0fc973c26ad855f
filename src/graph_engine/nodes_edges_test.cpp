#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "platform/env/mem_env.hpp"
#include "platform/logging.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using Ids = std::vector<std::uint64_t>;

TensorValue scalar(ScalarValue s) { return TensorValue::of_scalar(std::move(s)); }

class GraphOps : public ::testing::Test {
 protected:
  std::uint64_t node(std::string label = "N", PropertyMap properties = {}) {
    auto id = g.create_node(std::move(label), std::move(properties));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  std::uint64_t edge(std::uint64_t from, std::uint64_t to, bool directed = true,
                     std::string type = "E") {
    auto id = g.create_edge(from, to, std::move(type), {}, directed);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  Ids out(std::uint64_t n) { return g.get_edge_list(node_out_key(n)); }
  Ids in(std::uint64_t n) { return g.get_edge_list(node_in_key(n)); }
  TensorData record(std::string_view key) { return g.store().get(key).value_or(TensorData()); }

  GraphEngine g = GraphEngine::with_store(TensorStore());
};

TEST_F(GraphOps, NodeCreationWritesThreeRecords) {
  std::uint64_t id = node("Person", {{"name", PropertyValue::of_string("Ann")},
                                     {"born", PropertyValue::of_datetime(-5)}});
  ASSERT_EQ(id, 1u);
  TensorData r = record("node:1");
  EXPECT_EQ(*r.get("_id"), scalar(ScalarValue::of_int(1)));
  EXPECT_EQ(*r.get("_type"), scalar(ScalarValue::of_string("node")));
  EXPECT_EQ(*r.get("_labels"), TensorValue::of_pointers({"Person"}));
  ASSERT_TRUE(r.get("_created_at") && r.get("_created_at")->as_scalar()->as_int());
  EXPECT_EQ(*r.get("name"), scalar(ScalarValue::of_string("Ann")));
  EXPECT_EQ(*r.get("born"), scalar(ScalarValue::of_int(-5)));
  EXPECT_EQ(r.size(), 6u);
  EXPECT_TRUE(g.store().get("node:1:out")->empty());
  EXPECT_TRUE(g.store().get("node:1:in")->empty());

  auto read = g.get_node(1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(read->properties.at("born"), PropertyValue::of_int(-5));
  EXPECT_EQ(g.create_node_with_labels({"A", "B", "A"}, {}), 2u);
  EXPECT_EQ(g.get_node(2)->labels, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(g.get_node(3).error().message(), "Node not found: 3");
  EXPECT_FALSE(g.node_exists(3));
}

// Adjacency records and keys naming no id share the "node:" prefix and are no nodes.
TEST_F(GraphOps, ListNodesSkipsAdjacencyAndFiltersByLabel) {
  for (int i = 0; i < 12; ++i) node(i % 3 == 0 ? "Person" : "City");
  edge(1, 2);
  ASSERT_TRUE(g.store().put("node:x", TensorData()));  // a key naming no id
  auto ids = [](const std::vector<Node>& nodes) {
    Ids out;
    for (const Node& n : nodes) out.push_back(n.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(g.list_nodes(std::nullopt)), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(ids(g.list_nodes("Person")), (Ids{1, 4, 7, 10}));
  EXPECT_TRUE(g.list_nodes("Nobody").empty());
}

TEST_F(GraphOps, RefusedCreationsUseNoId) {
  std::uint64_t a = node();
  struct Case {
    const char* why;
    Result<std::uint64_t> result;
    const char* message;
  } cases[] = {
      {"both ends missing", g.create_edge(8, 9, "E", {}, true), "Node not found: 8"},
      {"target missing", g.create_edge(a, 9, "E", {}, true), "Node not found: 9"},
      {"source missing", g.create_edge(9, a, "E", {}, false), "Node not found: 9"},
      {"edge property on a system field",
       g.create_edge(a, a, "E", {{"_to", PropertyValue::of_int(5)}}, true),
       "Invalid property name '_to': names beginning with '_' are the engine's own fields"},
      {"node property on a system field",
       g.create_node("N", {{"_labels", PropertyValue::of_string("x")}}),
       "Invalid property name '_labels': names beginning with '_' are the engine's own fields"},
      {"edge property named as the engine's fields are",
       g.create_edge(a, a, "E", {{"_w", PropertyValue::of_int(5)}}, true),
       "Invalid property name '_w': names beginning with '_' are the engine's own fields"},
      {"node property named as the engine's fields are",
       g.create_node_with_labels({"N"}, {{"__init__", PropertyValue::of_int(1)}}),
       "Invalid property name '__init__': names beginning with '_' are the engine's own fields"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.why;
    EXPECT_EQ(c.result.error().message(), c.message) << c.why;
  }
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.node_count(), 1u);
  EXPECT_EQ(edge(a, a), 1u);
  EXPECT_EQ(node(), 2u);
}

// Stores written before such names were refused hold properties beginning with "_". Their
// files still load and their nodes and edges still read, without those fields, and are still
// written to; no write adds such a field again, nor changes the record when refused.
TEST(GraphSnapshots, FieldsBeginningWithUnderscoreStillLoad) {
  TensorStore written;
  {
    GraphEngine before = GraphEngine::with_store(written);
    const std::uint64_t a = *before.create_node("N", {{"name", PropertyValue::of_string("Ann")}});
    ASSERT_TRUE(before.create_edge(a, a, "E", {{"w", PropertyValue::of_int(1)}}, true));
    for (const char* key : {"node:1", "edge:1"}) {
      TensorData record = *written.get(key);
      record.set("_x", TensorValue::of_scalar(ScalarValue::of_int(7)));
      record.set("__init__", TensorValue::of_scalar(ScalarValue::of_string("old")));
      ASSERT_TRUE(written.put(key, std::move(record)));
    }
  }
  platform::MemEnv fs;
  ASSERT_TRUE(written.save_snapshot("/old", fs));
  auto loaded = TensorStore::load_snapshot("/old", fs);
  ASSERT_TRUE(loaded);
  GraphEngine g = GraphEngine::with_store(*loaded);

  EXPECT_EQ(g.get_node(1)->properties, (PropertyMap{{"name", PropertyValue::of_string("Ann")}}));
  EXPECT_EQ(g.get_edge(1)->properties, (PropertyMap{{"w", PropertyValue::of_int(1)}}));
  ASSERT_TRUE(g.update_node(1, std::nullopt, {{"age", PropertyValue::of_int(3)}}));
  EXPECT_EQ(g.get_node(1)->properties.size(), 2u);
  ASSERT_TRUE(g.create_edge(1, 1, "E", {}, true));

  const TensorData held = *loaded->get("node:1");
  EXPECT_EQ(*held.get("_x"), TensorValue::of_scalar(ScalarValue::of_int(7)));
  auto refused = g.update_node(1, std::nullopt, {{"_x", PropertyValue::of_int(8)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GraphError::Kind::ReservedPropertyName);
  EXPECT_EQ(*loaded->get("node:1"), held);
}

TEST_F(GraphOps, AdjacencyOfDirectedUndirectedAndSelfLoopEdges) {
  std::uint64_t a = node(), b = node();
  std::uint64_t directed = edge(a, b);
  std::uint64_t undirected = edge(a, b, false);
  std::uint64_t loop = edge(a, a);
  std::uint64_t undirected_loop = edge(b, b, false);
  EXPECT_EQ(out(a), (Ids{directed, undirected, loop}));
  EXPECT_EQ(in(a), (Ids{undirected, loop}));
  EXPECT_EQ(out(b), (Ids{undirected, undirected_loop}));
  EXPECT_EQ(in(b), (Ids{directed, undirected, undirected_loop}));

  auto read = g.get_edge(undirected);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->from, a);
  EXPECT_EQ(read->to, b);
  EXPECT_FALSE(read->directed);
  EXPECT_EQ(read->edge_type, "E");

  for (std::uint64_t e : {undirected, loop, undirected_loop}) ASSERT_TRUE(g.delete_edge(e));
  EXPECT_EQ(out(a), Ids{directed});
  EXPECT_EQ(in(a), Ids{});
  EXPECT_EQ(out(b), Ids{});
  EXPECT_EQ(in(b), Ids{directed});
  EXPECT_EQ(g.delete_edge(loop).error().message(), "Edge not found: 3");
  EXPECT_EQ(g.edge_count(), 1u);
}

TEST_F(GraphOps, UpdateSetsDeletesAndRelabels) {
  std::uint64_t n =
      node("Old", {{"keep", PropertyValue::of_int(1)}, {"drop", PropertyValue::of_int(2)}});
  TensorData legacy = record(node_key(n));
  legacy.set("_label", scalar(ScalarValue::of_string("Legacy")));
  ASSERT_TRUE(g.store().put(node_key(n), legacy));

  ASSERT_TRUE(g.update_node(n, std::nullopt,
                            {{"drop", PropertyValue::of_null()},
                             {"new", PropertyValue::of_list({PropertyValue::of_bool(true)})}}));
  Node after = *g.get_node(n);
  EXPECT_EQ(after.labels, std::vector<std::string>{"Old"});
  EXPECT_EQ(after.properties,
            (PropertyMap{{"keep", PropertyValue::of_int(1)},
                         {"new", PropertyValue::of_list({PropertyValue::of_bool(true)})}}));
  EXPECT_TRUE(after.updated_at.has_value());

  ASSERT_TRUE(g.update_node(n, std::vector<std::string>{"New", "Two"}, {}));
  EXPECT_EQ(g.get_node(n)->labels, (std::vector<std::string>{"New", "Two"}));
  EXPECT_EQ(*record(node_key(n)).get("_label"), scalar(ScalarValue::of_string("Legacy")));

  TensorData before = record(node_key(n));
  auto refused =
      g.update_node(n, std::vector<std::string>{"X"},
                    {{"ok", PropertyValue::of_int(1)}, {"_created_at", PropertyValue::of_int(0)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GraphError::Kind::ReservedPropertyName);
  EXPECT_EQ(record(node_key(n)), before);
  EXPECT_EQ(g.update_node(99, std::nullopt, {}).error().message(), "Node not found: 99");
}

// Both removal paths: below and from 100 distinct edge ids.
TEST_F(GraphOps, DeleteNodeRemovesEdgesFromTheOtherEndsOnBothPaths) {
  for (std::size_t degree : {6u, 99u, 100u, 150u}) {
    std::uint64_t hub = node("Hub");
    std::vector<std::uint64_t> others;
    Ids hub_edges;
    for (std::size_t i = 0; i < degree; ++i) {
      if (i % 3 == 0 || others.empty()) others.push_back(node());
      std::uint64_t other = others.back();
      // Outgoing, incoming and undirected edges, several to one neighbour.
      std::uint64_t e = i % 3 == 0   ? edge(hub, other)
                        : i % 3 == 1 ? edge(other, hub)
                                     : edge(other, hub, false);
      hub_edges.push_back(e);
    }
    std::uint64_t loop = edge(hub, hub, false);
    // An id whose edge record is already gone does not hold the deletion up; the other
    // end's lists keep naming it, as nothing tells which they are.
    std::uint64_t gone = hub_edges.back();
    ASSERT_TRUE(g.store().remove(edge_key(gone)));
    std::uint64_t kept_edge = edge(others.front(), others.back());
    const std::set<std::uint64_t> may_stay = {kept_edge, gone};

    ASSERT_TRUE(g.delete_node(hub)) << degree;
    EXPECT_FALSE(g.node_exists(hub));
    EXPECT_FALSE(g.store().exists(node_out_key(hub)));
    EXPECT_FALSE(g.store().exists(node_in_key(hub)));
    EXPECT_FALSE(g.get_edge(loop));
    for (std::uint64_t e : hub_edges) EXPECT_FALSE(g.store().exists(edge_key(e))) << e;
    for (std::uint64_t other : others) {
      for (std::uint64_t e : out(other)) EXPECT_TRUE(may_stay.contains(e)) << degree << " " << e;
      for (std::uint64_t e : in(other)) EXPECT_TRUE(may_stay.contains(e)) << degree << " " << e;
    }
    EXPECT_TRUE(g.get_edge(kept_edge));
  }
}

TEST_F(GraphOps, DeleteNodeKeepsCorruptedEdgesAndTheNodeOnBothPaths) {
  for (std::size_t degree : {5u, 120u}) {
    std::uint64_t hub = node("Hub");
    std::uint64_t other = node();
    Ids edges;
    for (std::size_t i = 0; i < degree; ++i) edges.push_back(edge(hub, other));
    TensorData broken = record(edge_key(edges[2]));
    broken.set("_to", scalar(ScalarValue::of_string("x")));
    ASSERT_TRUE(g.store().put(edge_key(edges[2]), broken));

    auto result = g.delete_node(hub);
    ASSERT_FALSE(result) << degree;
    EXPECT_EQ(result.error().kind(), GraphError::Kind::PartialDeletion);
    EXPECT_EQ(result.error().failed_edges(), Ids{edges[2]});
    EXPECT_EQ(result.error().message(),
              "Partial deletion of node " + std::to_string(hub) + ": 1 edges failed to delete");
    // The node is whole and the corrupted edge still stands, named by the hub's list.
    EXPECT_TRUE(g.get_node(hub));
    EXPECT_EQ(record(edge_key(edges[2])), broken);
    EXPECT_EQ(in(other), Ids{edges[2]});
    EXPECT_FALSE(g.get_edge(edges[0]));
  }
}

TEST_F(GraphOps, DeleteNodeWithMissingAdjacencyRecords) {
  std::uint64_t n = node();
  ASSERT_TRUE(g.store().remove(node_in_key(n)));
  EXPECT_TRUE(g.delete_node(n));
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.delete_node(n).error().message(), "Node not found: 1");
}

TEST_F(GraphOps, OlderAdjacencyRecordsAreReadAndConverted) {
  TensorData older;
  older.set("e9", scalar(ScalarValue::of_int(9)));
  older.set("e4", scalar(ScalarValue::of_int(4)));
  older.set("x", scalar(ScalarValue::of_int(1)));
  older.set("eleven", scalar(ScalarValue::of_string("11")));
  // Field order is the record's own (ascending names here).
  EXPECT_EQ(GraphEngine::extract_edge_ids(older), (Ids{4, 9}));

  ASSERT_TRUE(g.store().put("node:1:out", older));
  ASSERT_TRUE(g.remove_edge_from_list("node:1:out", 4));
  TensorData removed = record("node:1:out");
  EXPECT_FALSE(removed.has("e4"));
  EXPECT_TRUE(removed.has("e9"));
  EXPECT_FALSE(removed.has("_edges"));

  ASSERT_TRUE(g.store().put("node:1:out", older));
  ASSERT_TRUE(g.add_edge_to_list("node:1:out", 11));
  TensorData converted = record("node:1:out");
  EXPECT_EQ(*converted.get("_edges"), TensorValue::of_pointers({"4", "9", "11"}));
  EXPECT_FALSE(converted.has("e4"));
  EXPECT_FALSE(converted.has("e9"));
  EXPECT_TRUE(converted.has("eleven"));  // not a per-edge field
  ASSERT_TRUE(g.add_edge_to_list("node:1:out", 9));
  EXPECT_EQ(record("node:1:out"), converted);

  TensorData mixed;
  mixed.set("_edges", TensorValue::of_pointers({"3", "x", "+5", "-1", "3"}));
  EXPECT_EQ(GraphEngine::extract_edge_ids(mixed), (Ids{3, 5, 3}));

  ASSERT_TRUE(g.remove_edge_from_list("node:7:in", 1));
  EXPECT_FALSE(g.store().exists("node:7:in"));
  EXPECT_EQ(g.get_edge_list("node:7:in"), Ids{});
  ASSERT_TRUE(g.add_edge_to_list("node:7:in", 1));
  EXPECT_EQ(g.get_edge_list("node:7:in"), Ids{1});
}

TEST_F(GraphOps, ListingsSortAndPassOverUnreadableRecords) {
  for (int i = 0; i < 4; ++i) node();
  std::uint64_t e1 = edge(3, 1), e2 = edge(1, 2), e3 = edge(2, 4);
  TensorData broken = record(edge_key(e2));
  broken.remove("_from");
  ASSERT_TRUE(g.store().put(edge_key(e2), broken));
  ASSERT_TRUE(g.store().put("node:x", TensorData()));
  ASSERT_TRUE(g.store().put("edge:1:extra", TensorData()));

  std::vector<std::uint64_t> node_ids, edge_ids;
  for (const Node& n : g.all_nodes()) node_ids.push_back(n.id);
  for (const Edge& e : g.all_edges()) edge_ids.push_back(e.id);
  EXPECT_EQ(node_ids, (Ids{1, 2, 3, 4}));
  EXPECT_EQ(edge_ids, (Ids{e1, e3}));
}

TEST(GraphListings, StopAtTheSafetyLimitWithOneWarning) {
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink scoped(sink);
  TensorStore store;
  for (std::uint64_t id = 1; id <= 100001; ++id) ASSERT_TRUE(store.put(node_key(id), TensorData()));
  GraphEngine g = GraphEngine::with_store(store);
  sink->clear();
  std::vector<Node> nodes = g.all_nodes();
  ASSERT_EQ(nodes.size(), 100000u);
  EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end(),
                             [](const Node& a, const Node& b) { return a.id < b.id; }));
  int warnings = 0;
  for (const auto& entry : sink->entries()) {
    if (entry.level != platform::log::Level::Warn || entry.target != "graph_engine") continue;
    ++warnings;
    EXPECT_EQ(entry.message,
              "all_nodes() hit safety limit, use all_nodes_paginated() for large graphs");
    ASSERT_NE(entry.field("limit"), nullptr);
    EXPECT_EQ(std::get<std::uint64_t>(*entry.field("limit")), 100000u);
  }
  EXPECT_EQ(warnings, 1);
}

TEST(GraphSpans, OperationsOpenTheirSpans) {
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink scoped(sink);
  GraphEngine g = GraphEngine::with_store(TensorStore());
  ASSERT_TRUE(g.create_node("A", {}));
  ASSERT_TRUE(g.create_node("B", {}));
  ASSERT_TRUE(g.create_edge(1, 2, "E", {}, false));
  ASSERT_TRUE(g.get_node(2));
  std::vector<std::string> spans;
  for (const auto& entry : sink->entries()) {
    if (entry.kind != platform::log::CaptureSink::Entry::Kind::SpanEnter ||
        entry.target != "graph_engine") {
      continue;
    }
    spans.push_back(entry.message);
    if (entry.message == "create_edge") {
      EXPECT_EQ(std::get<bool>(*entry.field("directed")), false);
      EXPECT_EQ(std::get<std::uint64_t>(*entry.field("from")), 1u);
      EXPECT_EQ(std::get<std::uint64_t>(*entry.field("to")), 2u);
    }
    if (entry.message == "get_node") {
      EXPECT_EQ(std::get<std::uint64_t>(*entry.field("id")), 2u);
      EXPECT_EQ(std::get<std::uint64_t>(*entry.field("node_id")), 2u);
    }
  }
  EXPECT_EQ(spans,
            (std::vector<std::string>{"create_node", "create_node_with_labels", "create_node",
                                      "create_node_with_labels", "create_edge", "get_node"}));
}

// An adjacency record after listing `edge_id` as the engine has always written it: every id
// read from the record (once, appended when new) written out again under "_edges", and the
// older per-edge fields dropped. Kept here written out plainly, whatever the engine does to
// get there faster.
TensorData listed_the_plain_way(std::optional<TensorData> stored, std::uint64_t edge_id) {
  TensorData record = stored.value_or(TensorData());
  Ids ids = GraphEngine::extract_edge_ids(record);
  if (std::find(ids.begin(), ids.end(), edge_id) == ids.end()) ids.push_back(edge_id);
  std::vector<std::string> older;
  for (const auto& [name, value] : record) {
    if (name.size() > 1 && name[0] == 'e' && parse_id(name.substr(1))) older.push_back(name);
  }
  for (const std::string& name : older) record.remove(name);
  std::vector<std::string> texts;
  for (std::uint64_t id : ids) texts.push_back(std::to_string(id));
  record.set("_edges", TensorValue::of_pointers(std::move(texts)));
  return record;
}

// Random creations (a hub at most ends, self-loops, undirected edges), deletions and records
// written behind the engine's back in every form an adjacency record may take; after each
// creation the endpoints' records must be exactly what the plain rewrite gives, and the
// engine's in-memory adjacency must answer as one read afresh from the records.
TEST(GraphAdjacencyEncoding, AppendsStoreWhatAWholeRewriteStores) {
  const TensorData foreign_forms[] = {
      TensorData::from_fields({{"_edges", TensorValue::of_pointers({"+3", "05", "x", "7"})}}),
      TensorData::from_fields({{"e4", scalar(ScalarValue::of_int(4))},
                               {"eta", scalar(ScalarValue::of_int(9))},
                               {"e2", scalar(ScalarValue::of_string("2"))}}),
      TensorData::from_fields({{"_edges", TensorValue::of_pointers({"1", "2"})},
                               {"e1", scalar(ScalarValue::of_int(1))},
                               {"note", scalar(ScalarValue::of_int(5))}}),
      TensorData::from_fields({{"_edges", scalar(ScalarValue::of_int(8))}}),
      TensorData::from_fields({{"_edges", TensorValue::of_pointers({"6", "6", "0"})}}),
      TensorData(),
  };
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    TensorStore store;
    GraphEngine g = GraphEngine::with_store(store);
    Ids nodes;
    Ids edges;
    for (int i = 0; i < 12; ++i) nodes.push_back(*g.create_node("N", {}));
    const std::uint64_t hub = nodes[0];
    auto pick_node = [&] { return chance(35) ? hub : nodes[rng() % nodes.size()]; };
    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
      const int roll = static_cast<int>(rng() % 100);
      if (roll < 70 || edges.empty()) {
        const std::uint64_t from = pick_node();
        const std::uint64_t to = chance(10) ? from : pick_node();
        const bool directed = chance(60);
        const std::uint64_t next = g.edge_id_counter() + 1;
        std::vector<std::string> keys = {node_out_key(from), node_in_key(to)};
        if (!directed) keys.insert(keys.end(), {node_out_key(to), node_in_key(from)});
        std::map<std::string, std::optional<TensorData>> expected;
        for (const std::string& key : keys) {
          if (!expected.contains(key)) {
            auto stored = store.get(key);
            expected[key] = stored ? std::optional(*stored) : std::nullopt;
          }
        }
        for (const std::string& key : keys) {
          expected[key] = listed_the_plain_way(expected[key], next);
        }
        auto id = g.create_edge(from, to, "E", {}, directed);
        ASSERT_TRUE(id) << id.error().message();
        ASSERT_EQ(*id, next);
        edges.push_back(*id);
        for (const auto& [key, record] : expected)
          EXPECT_EQ(store.get(key).value(), *record) << key;
      } else if (roll < 80) {
        const std::size_t at = rng() % edges.size();
        ASSERT_TRUE(g.delete_edge(edges[at]));
        edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (roll < 85 && nodes.size() > 4) {
        const std::size_t at = 1 + rng() % (nodes.size() - 1);
        (void)g.delete_node(nodes[at]);  // edges at records written behind may stay
        nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(at));
        std::erase_if(edges, [&](std::uint64_t e) { return !store.exists(edge_key(e)); });
      } else if (roll < 90) {
        nodes.push_back(*g.create_node("N", {}));
      } else if (roll < 94) {
        const std::uint64_t n = pick_node();
        const std::string key = chance(50) ? node_out_key(n) : node_in_key(n);
        ASSERT_TRUE(store.put(key, foreign_forms[rng() % std::size(foreign_forms)]));
      } else if (roll < 97) {
        // A list in the engine's own form naming the id the next edge gets, now and then
        // with a record under that id, read by the engine before the edge comes.
        const std::uint64_t n = pick_node();
        const std::string key = chance(50) ? node_out_key(n) : node_in_key(n);
        ASSERT_TRUE(store.put(key, listed_the_plain_way(store.get(key).value_or(TensorData()),
                                                        g.edge_id_counter() + 1)));
        if (chance(30)) {
          ASSERT_TRUE(
              store.put(edge_key(g.edge_id_counter() + 1),
                        TensorData::from_fields(
                            {{"_from", scalar(ScalarValue::of_int(static_cast<std::int64_t>(n)))},
                             {"_to", scalar(ScalarValue::of_int(static_cast<std::int64_t>(n)))}})));
        }
        (void)g.neighbor_ids(n, std::nullopt, Direction::Both);
      }
      if (step % 100 == 99) {
        GraphEngine fresh = GraphEngine::with_store(store);
        for (std::uint64_t n : nodes) {
          for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
            EXPECT_EQ(g.get_neighbor_ids_filtered(n, std::nullopt, d, nullptr),
                      fresh.get_neighbor_ids_filtered(n, std::nullopt, d, nullptr))
                << n;
          }
        }
      }
    }
  }
}

// A hub with a few thousand edges each way, self-loops among them (an undirected one is
// listed once however many of its ends are at the hub), some edges deleted, and halfway its out
// list written back behind the engine with its ids reversed: after each creation its records
// must be what the plain rewrite gives, and an engine reading the store afresh must walk and
// search paths as this one does.
TEST(GraphAdjacencyEncoding, HubListsStayExact) {
  TensorStore store;
  GraphEngine g = GraphEngine::with_store(store);
  std::mt19937_64 rng(7);
  const std::uint64_t hub = *g.create_node("Hub", {});
  Ids leaves;
  for (int i = 0; i < 40; ++i) leaves.push_back(*g.create_node("Leaf", {}));
  Ids edges;
  auto expect_same_as_fresh = [&](int step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    GraphEngine fresh = GraphEngine::with_store(store);
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      EXPECT_EQ(g.get_neighbor_ids_filtered(hub, std::nullopt, d, nullptr),
                fresh.get_neighbor_ids_filtered(hub, std::nullopt, d, nullptr));
    }
    for (int i = 0; i < 10; ++i) {
      const std::uint64_t a = leaves[rng() % leaves.size()], b = leaves[rng() % leaves.size()];
      auto ours = g.find_path(a, b);
      auto theirs = fresh.find_path(a, b);
      ASSERT_EQ(ours.has_value(), theirs.has_value()) << a << "->" << b;
      if (ours) {
        EXPECT_EQ(*ours, *theirs) << a << "->" << b;
      }
    }
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    if (step == 1500) {
      auto record = store.get(node_out_key(hub));
      ASSERT_TRUE(record);
      std::vector<std::string> texts = *record->get("_edges")->as_pointers();
      std::reverse(texts.begin(), texts.end());
      ASSERT_TRUE(store.put(node_out_key(hub), TensorData::from_fields(
                                                   {{"_edges", TensorValue::of_pointers(texts)}})));
    }
    if (step % 10 == 9 && !edges.empty()) {
      const std::size_t at = rng() % edges.size();
      ASSERT_TRUE(g.delete_edge(edges[at]));
      edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const std::uint64_t leaf = rng() % 25 == 0 ? hub : leaves[rng() % leaves.size()];
    const bool outward = rng() % 2 == 0;
    const std::uint64_t from = outward ? hub : leaf, to = outward ? leaf : hub;
    const bool directed = rng() % 3 != 0;
    const std::uint64_t next = g.edge_id_counter() + 1;
    std::vector<std::string> keys = {node_out_key(from), node_in_key(to)};
    if (!directed) keys.insert(keys.end(), {node_out_key(to), node_in_key(from)});
    std::map<std::string, TensorData> expected;
    for (const std::string& key : keys) {
      if (!expected.contains(key)) expected[key] = store.get(key).value_or(TensorData());
      expected[key] = listed_the_plain_way(expected[key], next);
    }
    auto id = g.create_edge(from, to, "E", {}, directed);
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_EQ(*id, next);
    edges.push_back(*id);
    for (const auto& [key, record] : expected) ASSERT_EQ(store.get(key).value(), record) << key;
    if (step % 500 == 499 || step == 1501) expect_same_as_fresh(step);
  }
}

// An engine that starts over a store with nothing under the node prefix knows from the start
// that no node carries a label and no list is in another form; one that starts over a store
// with such a key finds out on its first write. Either way, node records and lists written
// behind its back afterwards are read as they are.
TEST(GraphRecordFacts, RecordsWrittenBehindTheEngineAreSeen) {
  for (const bool starts_empty : {true, false}) {
    SCOPED_TRACE(starts_empty ? "empty store" : "store with a key under the node prefix");
    TensorStore store;
    if (!starts_empty) {
      ASSERT_TRUE(store.put("node:note", TensorData()));
    }
    GraphEngine g = GraphEngine::with_store(store);
    const std::uint64_t a = *g.create_node("A", {}), b = *g.create_node("B", {});
    EXPECT_TRUE(g.node_has_label(a, "A"));
    EXPECT_FALSE(g.node_has_label(a, "B"));
    EXPECT_FALSE(g.node_has_label(b, "V"));
    ASSERT_TRUE(g.create_edge(a, b, "E", {}, true));

    ASSERT_TRUE(store.put(node_key(9),
                          TensorData::from_fields({{"_labels", TensorValue::of_pointers({"V"})}})));
    ASSERT_TRUE(store.put(
        node_key(10), TensorData::from_fields({{"_label", scalar(ScalarValue::of_string("W"))}})));
    EXPECT_TRUE(g.node_has_label(9, "V"));
    EXPECT_TRUE(g.node_has_label(10, "W"));
    EXPECT_FALSE(g.node_has_label(9, "W"));

    const TensorData foreign =
        TensorData::from_fields({{"_edges", TensorValue::of_pointers({"+1", "x"})}});
    ASSERT_TRUE(store.put(node_out_key(a), foreign));
    const std::uint64_t next = g.edge_id_counter() + 1;
    ASSERT_TRUE(g.create_edge(a, 9, "E", {}, true));
    EXPECT_EQ(store.get(node_out_key(a)).value(), listed_the_plain_way(foreign, next));
    EXPECT_EQ(*g.neighbor_ids(a, std::nullopt, Direction::Outgoing), (Ids{b, 9}));
  }
}

// Many writers change one hub's adjacency records at once; every edge still standing must
// be listed there, and no deleted one.
// Walks and rankings run beside the engine's writers and beside writes of graph-family keys
// made behind the engine, which make the adjacency read the records again. Whatever
// interleaving the threads find, the engine ends answering as one built afresh over the store.
TEST(GraphConcurrency, WalksRunBesideWritersAndRereads) {
  TensorStore store;
  GraphEngine g = GraphEngine::with_store(store);
  Ids nodes;
  for (int i = 0; i < 24; ++i) nodes.push_back(*g.create_node("N", {}));
  std::atomic<bool> writing{true};
  std::atomic<bool> ok{true};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      Ids mine;
      for (int i = 0; i < 300; ++i) {
        const std::uint64_t a = nodes[rng() % nodes.size()], b = nodes[rng() % nodes.size()];
        auto e = g.create_edge(a, b, rng() % 2 ? "a" : "b", {}, rng() % 3 != 0);
        if (!e) ok = false;
        if (e) mine.push_back(*e);
        if (!mine.empty() && rng() % 3 == 0) {
          if (!g.delete_edge(mine.back())) ok = false;
          mine.pop_back();
        }
      }
    });
  }
  // Keys of the graph's families that name no node or edge: each one makes the adjacency read
  // the records again, and changes no answer.
  threads.emplace_back([&](std::stop_token stop) {
    for (int i = 0; writing && !stop.stop_requested(); ++i) {
      (void)store.put((i % 2 ? "node:x" : "edge:x:") + std::to_string(i % 7), TensorData());
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(200 + t);
      // A bounded number of rounds, each first giving way: the adjacency's lock lets
      // readers in while a writer waits, and readers that never paused could hold it off.
      for (int round = 0; writing && round < 400; ++round) {
        std::this_thread::yield();
        const std::uint64_t a = nodes[rng() % nodes.size()], b = nodes[rng() % nodes.size()];
        if (!g.neighbor_ids(a, std::nullopt, Direction::Both)) ok = false;
        if (!g.edges_of(a, Direction::Outgoing)) ok = false;
        if (auto path = g.find_path(a, b);
            !path && path.error().kind() != GraphError::Kind::PathNotFound)
          ok = false;
        EdgePattern step;
        (void)g.get_pattern_neighbors(a, step);
        if (rng() % 16 == 0 && !g.pagerank()) ok = false;
      }
    });
  }
  for (int t = 0; t < 2; ++t) threads[t].join();
  writing = false;
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  ASSERT_TRUE(ok);

  GraphEngine fresh = GraphEngine::with_store(store);
  for (std::uint64_t n : nodes) {
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      EXPECT_EQ(*g.neighbor_ids(n, std::nullopt, d), *fresh.neighbor_ids(n, std::nullopt, d));
    }
  }
  EXPECT_EQ(g.pagerank()->scores, fresh.pagerank()->scores);
}

// A writer behind the engine that never stops changing keys under the graph's prefixes (each
// naming no node or edge) keeps the adjacency behind the store, and changes the records again
// while they are being read, every time. Reads must still end while it writes, and answer as
// the records do.
TEST(GraphConcurrency, ReadsAnswerBesideUnendingWritesOfGraphRecords) {
  TensorStore store;
  GraphEngine g = GraphEngine::with_store(store);
  // Enough records that reading them all takes far longer than one write of the store.
  const std::uint64_t hub = *g.create_node("Hub", {});
  Ids spokes;
  for (int i = 0; i < 1000; ++i) {
    spokes.push_back(*g.create_node("N", {}));
    ASSERT_TRUE(g.create_edge(hub, spokes.back(), "E", {}, true));
  }
  std::atomic<bool> writing{true};
  std::promise<bool> answered;
  std::future<bool> answers = answered.get_future();
  // Joined after the writer has stopped, however the test ends.
  std::jthread reader;
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 0; writing && !stop.stop_requested(); ++i) {
      (void)store.put("node:x" + std::to_string(i % 7), TensorData());
      std::this_thread::yield();
    }
  });
  reader = std::jthread([&] {
    bool right = true;
    for (int i = 0; i < 10; ++i) {
      auto ids = g.neighbor_ids(hub, std::nullopt, Direction::Outgoing);
      right = right && ids && *ids == spokes;
    }
    answered.set_value(right);
  });
  // Only reached when the reads never end while the writer runs; stopping it frees them.
  const bool finished = answers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  writing = false;
  writer.join();
  reader.join();
  EXPECT_TRUE(finished) << "the reads waited on the writer";
  EXPECT_TRUE(answers.get());
}

// A writer behind the engine moves one edge back and forth with plain puts of its records, as
// a rollback restores them: from the hub to `near` and listed in the hub's out list, or from
// the hub to `away` and listed there not. It unlists the edge before turning it away and turns
// it back before listing it again, so the store never holds a graph in which the hub reaches
// `away`. Readers beside it, each read finding the records changed since its last, must answer
// one of the graphs the store held, and complete their reads while the writer still writes.
TEST(GraphConcurrency, ReadsAnswerAGraphTheStoreHeldBesideAMovingEdge) {
  TensorStore store;
  GraphEngine g = GraphEngine::with_store(store);
  // A reading of the records takes the edges first and then the nodes, each family in the
  // order of its keys' bytes: the moving edge is the first of them all ("edge:1") and the
  // hub's lists the last ("node:99:out"), so that a reading spans as many of the writer's
  // moves as it can.
  const std::uint64_t near = *g.create_node("N", {}), away = *g.create_node("N", {});
  Ids spokes;
  for (int i = 0; i < 96; ++i) spokes.push_back(*g.create_node("N", {}));
  const std::uint64_t hub = *g.create_node("Hub", {});
  ASSERT_EQ(hub, 99u);
  const std::uint64_t moving = *g.create_edge(hub, near, "E", {}, true);
  ASSERT_EQ(moving, 1u);
  const std::uint64_t other = *g.create_edge(hub, away, "E", {}, true);
  const TensorData to_near = store.get(edge_key(moving)).value();
  TensorData to_away = to_near;
  to_away.set(kFieldTo, *store.get(edge_key(other)).value().get(kFieldTo));
  ASSERT_TRUE(g.delete_edge(other));
  for (std::uint64_t spoke : spokes) ASSERT_TRUE(g.create_edge(hub, spoke, "E", {}, true));
  const TensorData listed = store.get(node_out_key(hub)).value();
  std::vector<std::string> rest = *listed.get(kFieldEdges)->as_pointers();
  std::erase(rest, std::to_string(moving));
  TensorData unlisted = listed;
  unlisted.set(kFieldEdges, TensorValue::of_pointers(std::move(rest)));
  Ids with_near = spokes;
  with_near.push_back(near);
  std::sort(with_near.begin(), with_near.end());
  ASSERT_EQ(*g.neighbor_ids(hub, std::nullopt, Direction::Outgoing), with_near);

  constexpr int kReaders = 2;
  constexpr int kReadsEach = 2500;
  std::atomic<int> reading{kReaders};
  std::jthread writer([&] {
    while (reading > 0) {
      (void)store.put(node_out_key(hub), unlisted);
      (void)store.put(edge_key(moving), to_away);
      (void)store.put(edge_key(moving), to_near);
      (void)store.put(node_out_key(hub), listed);
    }
  });
  std::atomic<int> failed{0};
  std::atomic<int> mixed{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < kReadsEach; ++i) {
        // A key under the node prefix that names no node: each read finds the records changed
        // since the graph was read, and reads them again beside the writer.
        (void)store.put("node:note", TensorData());
        auto ids = g.neighbor_ids(hub, std::nullopt, Direction::Outgoing);
        if (!ids) {
          ++failed;
        } else if (*ids != spokes && *ids != with_near) {
          ++mixed;
        }
      }
      --reading;
    });
  }
  for (auto& reader : readers) reader.join();
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0) << "of " << kReaders * kReadsEach
                      << " reads, these answered a graph the store never held";
}

TEST(GraphConcurrency, AdjacencyChangesAreNeverLost) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  std::uint64_t hub = *g.create_node("Hub", {});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::vector<Ids> kept(kThreads);
  std::vector<std::jthread> threads;
  std::atomic<bool> ok{true};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto leaf = g.create_node("Leaf", {});
      if (!leaf) {
        ok = false;
        return;
      }
      for (int i = 0; i < kPerThread; ++i) {
        bool directed = i % 2 == 0;
        auto e = i % 3 == 0 ? g.create_edge(hub, *leaf, "E", {}, directed)
                            : g.create_edge(*leaf, hub, "E", {}, directed);
        if (!e) {
          ok = false;
          return;
        }
        if (i % 4 == 1) {
          if (!g.delete_edge(*e)) ok = false;
        } else {
          kept[t].push_back(*e);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(ok);
  std::set<std::uint64_t> expected;
  for (const Ids& ids : kept) expected.insert(ids.begin(), ids.end());
  std::set<std::uint64_t> listed;
  for (std::uint64_t e : g.get_edge_list(node_out_key(hub))) listed.insert(e);
  for (std::uint64_t e : g.get_edge_list(node_in_key(hub))) listed.insert(e);
  EXPECT_EQ(listed, expected);
  ASSERT_TRUE(g.delete_node(hub));
  for (std::uint64_t e : expected) EXPECT_FALSE(g.store().exists(edge_key(e)));
}

}  // namespace
}  // namespace quorvel::graph_engine

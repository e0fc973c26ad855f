/*
 * These tests drive a GraphEngine and compare what its property indexes hold and find with what
 * the stored records say. Most use a fixture whose engine and store share one set of records, so a
 * test can check markers directly, remove a record without the engine knowing, or open a second
 * engine and compare its rebuilt entries. Lookups are run with and without an index, and index
 * entries are checked after updates, deletions, a failed creation, writes made in the middle of a
 * back-fill, and concurrent writers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using Ids = std::vector<std::uint64_t>;
using V = PropertyValue;

// A failed lookup gives an empty list, just as a lookup with no match does, so an expectation of
// no ids does not by itself prove that the call succeeded.
template <typename Entity>
Ids ids_of(const Result<std::vector<Entity>>& found) {
  Ids ids;
  if (!found) return ids;
  for (const Entity& e : *found) ids.push_back(e.id);
  return ids;
}

// Files the value exactly as given and does not go through index_key, so expected entries must
// name the stored form: Int 6 for a node written with DateTime 6.
OrderedPropertyValue key_of(V value) { return OrderedPropertyValue::from(value); }

class Indexes : public ::testing::Test {
 protected:
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed creation is
  // recorded as a test failure and the test goes on with id 0.
  std::uint64_t node(std::vector<std::string> labels, PropertyMap properties = {}) {
    auto id = g.create_node_with_labels(std::move(labels), std::move(properties));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  std::uint64_t edge(std::uint64_t from, std::uint64_t to, std::string type,
                     PropertyMap properties = {}) {
    auto id = g.create_edge(from, to, std::move(type), std::move(properties), true);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  // The store must be declared before the engine, because members are initialised in declaration
  // order and the engine is built from it.
  TensorStore store;
  GraphEngine g = GraphEngine::with_store(store);
};

TEST_F(Indexes, CreateAndDropWithTheirMarkersAndErrors) {
  auto bad = g.create_node_property_index("a:b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid property name 'a:b': contains reserved character ':'");
  EXPECT_FALSE(g.create_edge_property_index("x:"));
  // Refused names must leave nothing behind: a marker written before the name check would turn up
  // in this scan and be read by the next engine opened on the store.
  EXPECT_TRUE(store.scan("_graph_idx:").empty());

  ASSERT_TRUE(g.create_node_property_index("age"));
  auto again = g.create_node_property_index("age");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Index already exists: Node.age");
  EXPECT_EQ(store.scan("_graph_idx:"), std::vector<std::string>{"_graph_idx:node:age"});
  EXPECT_EQ(*store.get("_graph_idx:node:age")->get("_type"),
            TensorValue::of_scalar(ScalarValue::of_string("index")));

  auto missing = g.drop_edge_index("weight");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Index not found: Edge.weight");

  // The built-in indexes come with the first node and the first edge.
  EXPECT_TRUE(g.get_indexed_edge_properties().empty());
  // One node and one self-loop are enough to bring in both built-in indexes, which is why creating
  // either by hand now reports a duplicate.
  std::uint64_t a = node({"A"});
  edge(a, a, "T");
  EXPECT_EQ(g.create_label_index().error().message(), "Index already exists: Node._label");
  EXPECT_EQ(g.create_edge_type_index().error().message(), "Index already exists: Edge._edge_type");
  EXPECT_EQ(g.get_indexed_node_properties(), (std::vector<std::string>{"_label", "age"}));
  EXPECT_EQ(g.get_indexed_edge_properties(), std::vector<std::string>{"_edge_type"});

  ASSERT_TRUE(g.create_edge_property_index("weight"));
  ASSERT_TRUE(g.drop_edge_index("weight"));
  EXPECT_FALSE(store.exists("_graph_idx:edge:weight"));
  EXPECT_EQ(g.get_indexed_edge_properties(), std::vector<std::string>{"_edge_type"});
  // A dropped built-in index stays dropped for this engine.
  ASSERT_TRUE(g.drop_node_index("_label"));
  // Creating the first node set up the label index, so a second creation is what would bring it
  // back if the engine looked only at whether the index exists.
  node({"A"});
  EXPECT_FALSE(g.has_index(IndexTarget::Node, "_label"));
}

TEST_F(Indexes, FailedMarkerWriteLeavesNoIndex) {
  node({"A"}, {{"age", V::of_int(1)}});
  // The hook is asked about each key before it is written, and true makes that write fail. Only
  // the marker is refused, so the failure comes from recording the index and not from reading the
  // nodes.
  g.TEST_refuse_writes([](std::string_view key) { return key == "_graph_idx:node:age"; });
  auto failed = g.create_node_property_index("age");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), GraphError::Kind::StorageError);
  EXPECT_FALSE(g.has_index(IndexTarget::Node, "age"));
  g.TEST_refuse_writes(nullptr);
  // The retry also proves the cleanup: an index left registered by the failed attempt would make
  // this call report that it already exists.
  EXPECT_TRUE(g.create_node_property_index("age"));
}

// Lookups through an index and by reading every record agree, save where the key order
// and value equality are meant to differ (NaN finds NaN only through the index).
TEST_F(Indexes, LookupsThroughAnIndexEqualScans) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ids in a fresh store start at 1, so the value at position n of this list belongs to node n.
  // The expected ids below rely on that: the DateTime is node 5, the two zeros are nodes 6 and 7,
  // and the NaN is node 8.
  const std::vector<V> stored = {
      V::of_int(30),
      V::of_float(30.0),
      V::of_int(30),
      V::of_string("30"),
      V::of_datetime(30),
      V::of_float(0.0),
      V::of_float(-0.0),
      V::of_float(nan),
      V::of_list({V::of_int(1), V::of_float(nan)}),  // stored as its text
      V::of_map({{"k", V::of_bool(true)}}),
      V::of_null(),
      V::of_string(R"({"Int":30})"),
  };
  Ids all;
  for (const V& value : stored) all.push_back(node({"N"}, {{"p", value}}));
  // This is node 13. It must stay out of the null lookup, which expects node 11 alone: a missing
  // property is not the same as a stored null.
  node({"N"});  // without the property

  struct Case {
    V lookup;
    Ids expected;
  } cases[] = {
      {V::of_int(30), {1, 3, 5}},  // a DateTime reads back as an Int
      {V::of_datetime(30), {1, 3, 5}},
      {V::of_float(30.0), {2}},
      {V::of_string("30"), {4}},
      {V::of_float(-0.0), {6, 7}},
      {V::of_list({V::of_int(1), V::of_float(nan)}), {9}},
      {V::of_map({{"k", V::of_bool(true)}}), {10}},
      {V::of_null(), {11}},
      {V::of_string(R"({"Int":30})"), {12}},
      {V::of_int(99), {}},
  };
  // No index on the property exists yet, so this pass compares record values. The same table is
  // run again once the index has been created.
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(g.find_nodes_by_property("p", c.lookup)), c.expected) << to_json(c.lookup);
  }
  // NaN equals nothing, itself included, so comparing values finds no node. The list holding a NaN
  // is still found above because it is compared as stored text.
  EXPECT_EQ(ids_of(g.find_nodes_by_property("p", V::of_float(nan))), Ids{});

  // All the nodes already exist, so the entries used from here on come entirely from the
  // back-fill.
  ASSERT_TRUE(g.create_node_property_index("p"));
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(g.find_nodes_by_property("p", c.lookup)), c.expected) << to_json(c.lookup);
  }
  EXPECT_EQ(ids_of(g.find_nodes_by_property("p", V::of_float(nan))), Ids{8});

  // Labels and types take the same two roads.
  EXPECT_EQ(ids_of(g.find_nodes_by_label("N")).size(), all.size() + 1);
  EXPECT_EQ(g.count_nodes_by_label("N"), all.size() + 1);
  // Edges are numbered separately from nodes, so these two are edges 1 and 2.
  edge(1, 2, "T", {{"w", V::of_int(1)}});
  edge(2, 3, "U", {{"w", V::of_int(1)}});
  EXPECT_EQ(ids_of(g.find_edges_by_type("T")), Ids{1});
  EXPECT_EQ(ids_of(g.find_edges_by_property("w", V::of_int(1))), (Ids{1, 2}));
  // The two lookups change roads here. Until now the type was found through its built-in index and
  // the weight by reading records; after the drop and the creation it is the other way round, and
  // the answers must not move.
  ASSERT_TRUE(g.drop_edge_index("_edge_type"));
  ASSERT_TRUE(g.create_edge_property_index("w"));
  EXPECT_EQ(ids_of(g.find_edges_by_type("T")), Ids{1});
  EXPECT_EQ(g.count_edges_by_type("U"), 1u);
  EXPECT_EQ(ids_of(g.find_edges_by_property("w", V::of_int(1))), (Ids{1, 2}));
}

// Every write keeps the indexes as a rebuild from the records would make them, so one
// stored value is filed under one key however it was written.
TEST_F(Indexes, WritesKeepIndexesEqualToARebuild) {
  ASSERT_TRUE(g.create_node_property_index("when"));
  ASSERT_TRUE(g.create_node_property_index("tags"));
  ASSERT_TRUE(g.create_edge_property_index("w"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // DateTime values and a list holding a NaN are used because they are stored in another form than
  // the one given, which is where a live index and a rebuilt one could disagree.
  std::uint64_t a = node({"A", "B"}, {{"when", V::of_datetime(5)}});
  std::uint64_t b =
      node({"B"}, {{"when", V::of_datetime(5)}, {"tags", V::of_list({V::of_float(nan)})}});
  std::uint64_t c = node({"C"}, {{"when", V::of_int(7)}});
  std::uint64_t e1 = edge(a, b, "T", {{"w", V::of_datetime(1)}});
  edge(b, c, "U", {{"w", V::of_int(2)}});
  edge(c, a, "T");

  ASSERT_TRUE(g.update_node(a, std::vector<std::string>{"C"}, {{"when", V::of_datetime(6)}}));
  // A null in an update takes the node out of the index on tags instead of filing it under null,
  // so that index ends up empty.
  ASSERT_TRUE(g.update_node(b, std::nullopt, {{"tags", V::of_null()}, {"when", V::of_int(6)}}));
  ASSERT_TRUE(g.delete_edge(e1));
  // Deleting the node also takes its two remaining edges along, which is why both edge indexes are
  // expected to be empty although only one edge was deleted by name.
  ASSERT_TRUE(g.delete_node(c));

  // Node a went from DateTime 5 to DateTime 6 and node b to Int 6. Both are stored as Int 6, so
  // they share one key, and the keys for 5 and 7 are gone instead of staying behind with empty
  // lists.
  EXPECT_EQ(g.TEST_index_entries(IndexTarget::Node, "when"),
            (GraphEngine::IndexEntries{{key_of(V::of_int(6)), {a, b}}}));
  EXPECT_TRUE(g.TEST_index_entries(IndexTarget::Node, "tags").empty());
  EXPECT_EQ(g.TEST_index_entries(IndexTarget::Node, "_label"),
            (GraphEngine::IndexEntries{{key_of(V::of_string("B")), {b}},
                                       {key_of(V::of_string("C")), {a}}}));
  EXPECT_TRUE(g.TEST_index_entries(IndexTarget::Edge, "w").empty());
  EXPECT_TRUE(g.TEST_index_entries(IndexTarget::Edge, "_edge_type").empty());

  // The second engine has only the markers and records to go by, so equal entries show that the
  // live updates match a rebuild, including the order of ids under a key.
  GraphEngine reopened = GraphEngine::with_store(store);
  for (auto [target, property] : {std::pair{IndexTarget::Node, "when"},
                                  {IndexTarget::Node, "tags"},
                                  {IndexTarget::Node, "_label"},
                                  {IndexTarget::Edge, "w"},
                                  {IndexTarget::Edge, "_edge_type"}}) {
    EXPECT_TRUE(reopened.has_index(target, property)) << property;
    EXPECT_EQ(reopened.TEST_index_entries(target, property), g.TEST_index_entries(target, property))
        << property;
  }
  EXPECT_TRUE(reopened.label_index_initialized());
  EXPECT_TRUE(reopened.edge_type_index_initialized());
}

TEST(IndexRebuild, ReadsMarkersAndTakesOnlyEntityKeys) {
  TensorStore store;
  auto put = [&](std::string key, TensorData record) { ASSERT_TRUE(store.put(key, record)); };
  auto with = [](std::vector<std::pair<std::string, TensorValue>> fields) {
    TensorData record;
    for (auto& [name, value] : fields) record.set(name, value);
    return record;
  };
  auto age = [](std::int64_t v) { return TensorValue::of_scalar(ScalarValue::of_int(v)); };
  // Only the first and last markers yield an index. An unknown target and a marker without a
  // property are passed over, and in the last one the part after the property is ignored, so it
  // yields the label index.
  for (std::string marker : {"_graph_idx:node:age", "_graph_idx:other:age", "_graph_idx:node",
                             "_graph_idx:node:_label:more"}) {
    put(marker, with({{"_type", TensorValue::of_scalar(ScalarValue::of_string("index"))}}));
  }
  // Labels are read in both stored forms: a pointer list files node 1 under P and Q, and a single
  // scalar files node 2 under Old.
  put("node:1", with({{"age", age(40)}, {"_labels", TensorValue::of_pointers({"P", "Q"})}}));
  put("node:2",
      with({{"age", age(40)}, {"_label", TensorValue::of_scalar(ScalarValue::of_string("Old"))}}));
  // This key is read as id 7, so its age of 41 is filed. The next two keys are not node records,
  // and their age of 99 must not appear.
  put("node:+7", with({{"age", age(41)}}));
  put("node:7:out", with({{"age", age(99)}}));
  put("node:x", with({{"age", age(99)}}));
  // A field that is not a scalar or other readable property value yields no entry, and the rebuild
  // carries on.
  put("node:3", with({{"age", TensorValue::of_pointers({"not a scalar"})}}));

  GraphEngine g = GraphEngine::with_store(store);
  EXPECT_EQ(g.get_indexed_node_properties(), (std::vector<std::string>{"_label", "age"}));
  EXPECT_TRUE(g.get_indexed_edge_properties().empty());
  EXPECT_EQ(
      g.TEST_index_entries(IndexTarget::Node, "age"),
      (GraphEngine::IndexEntries{{key_of(V::of_int(40)), {1, 2}}, {key_of(V::of_int(41)), {7}}}));
  EXPECT_EQ(g.TEST_index_entries(IndexTarget::Node, "_label"),
            (GraphEngine::IndexEntries{{key_of(V::of_string("Old")), {2}},
                                       {key_of(V::of_string("P")), {1}},
                                       {key_of(V::of_string("Q")), {1}}}));
  EXPECT_TRUE(g.label_index_initialized());
  EXPECT_FALSE(g.edge_type_index_initialized());
}

// A write made while a new index reads the store is neither lost nor overtaken by what the
// back-fill read before it.
TEST_F(Indexes, WritesDuringTheBackFillReachTheNewIndex) {
  std::uint64_t a = node({"N"}, {{"age", V::of_int(30)}});
  std::uint64_t b = node({"N"}, {{"age", V::of_int(40)}});
  std::uint64_t c = 0;
  bool done = false;
  // The hook runs inside the index creation, at the marker write, and calls back into the engine.
  // Creation therefore must not hold anything at that point that lookups, updates or deletions
  // wait for.
  g.TEST_refuse_writes([&](std::string_view key) {
    if (key == "_graph_idx:node:age" && !done) {  // the store is read; nothing merged yet
      done = true;
      EXPECT_FALSE(g.find_nodes_by_property("age", V::of_int(30)).value().empty());
      EXPECT_TRUE(g.update_node(a, std::nullopt, {{"age", V::of_int(31)}}));
      EXPECT_TRUE(g.delete_node(b));
      c = node({"N"}, {{"age", V::of_int(30)}});
    }
    return false;
  });
  ASSERT_TRUE(g.create_node_property_index("age"));
  // The back-fill had read a at 30 and b at 40. Merging that blindly would put a back under 30 and
  // revive b; the later writes must win, leaving c under 30 and a under 31.
  EXPECT_EQ(
      g.TEST_index_entries(IndexTarget::Node, "age"),
      (GraphEngine::IndexEntries{{key_of(V::of_int(30)), {c}}, {key_of(V::of_int(31)), {a}}}));
}

TEST_F(Indexes, LookupsPassOverEntitiesThatNoLongerLoad) {
  ASSERT_TRUE(g.create_node_property_index("age"));
  std::uint64_t a = node({"N"}, {{"age", V::of_int(30)}});
  std::uint64_t b = node({"N"}, {{"age", V::of_int(30)}});
  ASSERT_TRUE(store.remove(node_key(a)));  // gone behind the engine's back
  // The index still names both nodes, so the lookup has to load each candidate and leave out the
  // one whose record is gone.
  EXPECT_EQ(ids_of(g.find_nodes_by_property("age", V::of_int(30))), Ids{b});
  EXPECT_EQ(ids_of(g.find_nodes_by_label("N")), Ids{b});
  // A label given twice files the node twice; it is still found once.
  std::uint64_t d = node({"Twice", "Twice"});
  EXPECT_EQ(ids_of(g.find_nodes_by_label("Twice")), Ids{d});
}

TEST(IndexConcurrency, ConcurrentWritersAllReachTheIndexes) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  ASSERT_TRUE(g.create_node_property_index("k"));
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread deletes every fifth of its 200 nodes, some of them just after an update, so
      // 640 nodes remain. All threads use the same few keys, which makes them contend for the same
      // entries.
      for (int i = 0; i < kPerThread; ++i) {
        auto id = g.create_node("L", {{"k", V::of_int(i % 3)}});
        ASSERT_TRUE(id);
        if (i % 2 == 0) {
          ASSERT_TRUE(g.update_node(*id, std::nullopt, {{"k", V::of_int(t)}}));
        }
        if (i % 5 == 0) {
          ASSERT_TRUE(g.delete_node(*id));
        }
      }
    });
  }
  // The writers must be finished before the store is read for the rebuild; otherwise the two
  // engines could be compared at different moments.
  for (auto& thread : threads) thread.join();
  GraphEngine rebuilt = GraphEngine::with_store(g.store());
  for (const char* property : {"k", "_label"}) {
    // The number of keys is compared first because the loop below walks only the rebuilt keys and
    // would not notice an extra one in the live index.
    EXPECT_EQ(g.TEST_index_entries(IndexTarget::Node, property).size(),
              rebuilt.TEST_index_entries(IndexTarget::Node, property).size());
    for (auto& [key, ids] : rebuilt.TEST_index_entries(IndexTarget::Node, property)) {
      Ids live = g.TEST_index_entries(IndexTarget::Node, property)[key];
      // The order of ids under a key depends on how the threads interleaved, so both sides are
      // sorted before they are compared.
      std::sort(live.begin(), live.end());
      Ids expected = ids;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(live, expected) << property;
    }
  }
}

}  // namespace
}  // namespace quorvel::graph_engine

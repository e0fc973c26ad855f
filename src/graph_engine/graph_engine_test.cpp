/*
 * Checks what an engine takes from a store at start and how it hands out ids and timestamps
 * afterwards. The start tests seed a store with bare keys and pass it to GraphEngine::with_store,
 * so the counters, counts and index flags they expect follow from the spelling of the keys alone.
 * The id tests then push allocation to the end of the 64-bit range and run it from several threads
 * at once. The clock test drives whole node and edge writes through an environment whose time it
 * sets by hand.
 */
#include "graph_engine/graph_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/mem_env.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

// Each record gets the same single field, so a test built on this store can depend only on which
// keys are present.
TensorStore store_with(std::initializer_list<const char*> keys) {
  TensorStore store;
  for (const char* key : keys) {
    TensorData record;
    record.set("_type", TensorValue::of_scalar(ScalarValue::of_string("x")));
    EXPECT_TRUE(store.put(key, std::move(record)));
  }
  return store;
}

TEST(GraphEngineStart, EmptyStoreHandsOutOneFirst) {
  GraphEngine engine = GraphEngine::with_store(TensorStore());
  EXPECT_EQ(engine.allocate_node_id(), 1u);
  EXPECT_EQ(engine.allocate_node_id(), 2u);
  EXPECT_EQ(engine.allocate_edge_id(), 1u);
  EXPECT_EQ(engine.node_count(), 0u);
  EXPECT_EQ(engine.edge_count(), 0u);
  EXPECT_FALSE(engine.label_index_initialized());
  EXPECT_FALSE(engine.edge_type_index_initialized());
}

TEST(GraphEngineStart, CountersAndCountsFollowTheKeyRules) {
  TensorStore store = store_with({
      "node:5",
      "node:5:out",
      "node:5:in",  // adjacency keys are not nodes
      "node:12",
      "node:99:in",  // ids inside adjacency keys do not count
      "node:abc",
      "node:",      // counted, but hold no id
      "node:+20",   // an id, though not as the engine writes it
      "node:30:x",  // neither
      "edge:3",
      "edge:xyz",
      "edge:1:40",
      "edge:+2",
      "nodes:1000",
      "edge",
      "Edge:77",
  });
  GraphEngine engine = GraphEngine::with_store(store);
  EXPECT_EQ(engine.node_id_counter(), 20u);
  EXPECT_EQ(engine.edge_id_counter(), 40u);  // the part after the last ":"
  EXPECT_EQ(engine.node_count(), 5u);        // 5, 12, abc, "", +20
  EXPECT_EQ(engine.count_nodes(), 5u);
  // Edges are counted more strictly than nodes: "edge:xyz" is left out although "node:abc" was
  // counted, and "edge:1:40" raises the id counter to 40 without being counted as an edge.
  EXPECT_EQ(engine.edge_count(), 2u);  // 3 and +2
  EXPECT_EQ(engine.count_edges(), 2u);

  // Deleting the record with the largest id never lowers the counter; a fresh engine starts
  // from what is still there.
  ASSERT_TRUE(store.remove("node:+20"));
  EXPECT_EQ(engine.allocate_node_id(), 21u);
  // With "node:+20" gone the largest id left is 12, so a fresh engine hands out 13 while the
  // running one went on from 20 to 21.
  EXPECT_EQ(GraphEngine::with_store(store).allocate_node_id(), 13u);
}

// A marker is judged by its target word and the property right after it. A further piece such as
// ":extra" is ignored, while a label marker under "edge", or a longer name such as "_labels", sets
// neither flag.
TEST(GraphEngineStart, IndexFlagsComeFromStoredMarkers) {
  struct Case {
    std::initializer_list<const char*> keys;
    bool label, edge_type;
  } cases[] = {
      {{"_graph_idx:node:_label"}, true, false},
      {{"_graph_idx:edge:_edge_type", "_graph_idx:node:age"}, false, true},
      {{"_graph_idx:node:_label:extra", "_graph_idx:edge:_edge_type"}, true, true},
      {{"_graph_idx:edge:_label", "_graph_idx:node:_edge_type", "_graph_idx:node",
        "_graph_idx:other:_label", "_graph_idx:node:_labels"},
       false,
       false},
  };
  for (const auto& c : cases) {
    GraphEngine engine = GraphEngine::with_store(store_with(c.keys));
    EXPECT_EQ(engine.label_index_initialized(), c.label) << *c.keys.begin();
    EXPECT_EQ(engine.edge_type_index_initialized(), c.edge_type) << *c.keys.begin();
  }
}

TEST(GraphEngineIds, NeverWrapPastTheLargestId) {
  // The node counter starts two below the largest 64-bit value, which leaves exactly two ids, and
  // the edge counter starts at the largest value, which leaves none.
  GraphEngine engine = GraphEngine::with_store(
      store_with({"node:18446744073709551613", "edge:18446744073709551615"}));
  auto refused = engine.allocate_node_ids(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ID space exhausted for node");
  EXPECT_EQ(engine.node_id_counter(), 18446744073709551613u);  // unchanged

  // A block returns its first id, here ...614, and takes ...615 with it, so the single allocation
  // that follows has nothing left.
  EXPECT_EQ(engine.allocate_node_ids(2), 18446744073709551614u);
  auto single = engine.allocate_node_id();
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), GraphError::Kind::IdSpaceExhausted);
  EXPECT_EQ(engine.node_id_counter(), 18446744073709551615u);

  auto edge = engine.allocate_edge_id();
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().message(), "ID space exhausted for edge");
  // With the counter at its maximum even a request for zero ids is refused.
  EXPECT_FALSE(engine.allocate_edge_ids(0));
}

TEST(GraphEngineIds, ConcurrentAllocationsNeverShareAnId) {
  GraphEngine engine = GraphEngine::with_store(TensorStore());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Each thread appends only to its own inner vector, so collecting the ids needs no lock; they
  // are read after every thread has been joined.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Mix single ids and blocks of three.
        auto first = i % 2 == 0 ? engine.allocate_node_id() : engine.allocate_node_ids(3);
        // A failed assertion leaves only this lambda, so the thread stops early and the total
        // checked below comes out short.
        ASSERT_TRUE(first);
        for (std::uint64_t k = 0; k < (i % 2 == 0 ? 1u : 3u); ++k) got[t].push_back(*first + k);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& ids : got) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  // A thread makes 1000 single allocations and 1000 blocks of three, 4000 ids or twice kPerThread,
  // so four threads collect 16000.
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kPerThread * 2);
  // Once sorted, the ids must be exactly 1 to 16000, which rules out gaps as well as duplicates.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

TEST(GraphEngineClock, StampsComeFromTheStoresWallClock) {
  platform::MemEnv env;
  env.set_now_millis(1'700'000'000'123);
  GraphEngine engine = GraphEngine::with_store(tensor_store::TensorStore(env));
  const std::uint64_t a = engine.create_node("Person", {}).value();
  const std::uint64_t b = engine.create_node("Person", {}).value();
  env.set_now_millis(1'700'000'000'456);
  const std::uint64_t e = engine.create_edge(a, b, "KNOWS", {}, true).value();
  // An update that passes neither labels nor properties still moves updated_at to the current
  // time.
  ASSERT_TRUE(engine.update_node(a, std::nullopt, {}));

  const Node node = engine.get_node(a).value();
  EXPECT_EQ(node.created_at, 1'700'000'000'123u);
  EXPECT_EQ(node.updated_at, 1'700'000'000'456u);
  EXPECT_EQ(engine.get_edge(e).value().created_at, 1'700'000'000'456u);
}

}  // namespace
}  // namespace quorvel::graph_engine

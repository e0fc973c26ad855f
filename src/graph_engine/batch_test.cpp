/*
 * Exercises the batch create, delete and update calls of a graph engine over an in-process store,
 * checking returned results as well as the nodes, edges, counters and indexes left behind. Creates
 * and updates are expected to validate the whole input list first, so one bad item rejects the
 * batch with its position and changes nothing. Deletes, and updates that pass validation, go item
 * by item and list their failures in the result. Refused writes are simulated through a key
 * predicate installed on the engine, which separates failures during writing from failures during
 * validation. The tests compare exact ids and message texts, so changes to id assignment or
 * wording show up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::TensorData;
using tensor_store::TensorStore;
using Ids = std::vector<std::uint64_t>;
using V = PropertyValue;

// Folds success and failure into one string, so a single comparison checks both that a call failed
// and its exact message.
template <typename X>
std::string outcome(const Result<X>& result) {
  return result ? "ok" : result.error().message();
}

// Input i carries `k` = i, so each value of `k` is unique within the batch and identifies the
// input a node came from.
std::vector<NodeInput> numbered_nodes(int n, const char* label = "N") {
  std::vector<NodeInput> inputs;
  for (int i = 0; i < n; ++i) inputs.push_back({{label}, {{"k", V::of_int(i)}}});
  return inputs;
}

TEST(Batches, EmptyBatchesDoNothing) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  EXPECT_EQ(g.batch_create_nodes({})->count, 0u);
  EXPECT_EQ(g.batch_create_edges({})->count, 0u);
  EXPECT_EQ(g.batch_delete_nodes({})->count, 0u);
  EXPECT_EQ(g.batch_delete_edges({})->count, 0u);
  EXPECT_EQ(g.batch_update_nodes({})->count, 0u);
  EXPECT_EQ(g.node_id_counter(), 0u);
  // Not even the label index is created by an empty batch, and the counter above shows that no id
  // was taken.
  EXPECT_FALSE(g.has_index(IndexTarget::Node, "_label"));
}

// Below and from 100 inputs the nodes come out the same, with consecutive ids in input order
// after the counter, in their records and in the indexes.
TEST(Batches, NodesGetConsecutiveIdsOnBothPaths) {
  // Sizes 99 and 100 sit on either side of the threshold; 3 and 130 lie further from it.
  for (int n : {3, 99, 100, 130}) {
    TensorStore store;
    // This record must exist before the engine is built over the store: the engine then continues
    // after id 41, so input 0 becomes node 42.
    ASSERT_TRUE(store.put("node:41", TensorData()));
    GraphEngine g = GraphEngine::with_store(store);
    // Indexed before the batch, so the entries checked below have to come from the batch's own
    // index maintenance.
    ASSERT_TRUE(g.create_node_property_index("k"));
    auto made = g.batch_create_nodes(numbered_nodes(n));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->count, std::uint64_t(n));
    ASSERT_EQ(made->created_ids.size(), std::size_t(n));
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = 42 + i;
      EXPECT_EQ(made->created_ids[i], id);
      auto node = g.get_node(id);
      ASSERT_TRUE(node);
      EXPECT_EQ(node->labels, std::vector<std::string>{"N"});
      EXPECT_EQ(node->properties.at("k"), V::of_int(i));
      EXPECT_TRUE(store.exists(node_out_key(id)) && store.exists(node_in_key(id)));
      EXPECT_EQ(
          g.TEST_index_entries(IndexTarget::Node, "k").at(OrderedPropertyValue::from(V::of_int(i))),
          Ids{id});
    }
    // Ids taken equal inputs given: with n = 3 the nodes are 42, 43 and 44, and the counter rests
    // at 44.
    EXPECT_EQ(g.node_id_counter(), 41u + n);
    EXPECT_EQ(g.count_nodes_by_label("N"), std::uint64_t(n));
  }
}

TEST(Batches, NodeInputsAreValidatedBeforeAnyWrite) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  // `key` covers all nodes while `vip` covers only nodes labelled `Vip`; the cases below rely on
  // that difference in scope.
  ASSERT_TRUE(
      g.create_constraint({"key", ConstraintTarget::all_nodes(), "k", ConstraintType::unique()}));
  ASSERT_TRUE(g.create_constraint(
      {"vip", ConstraintTarget::node_label("Vip"), "v", ConstraintType::unique()}));
  // Node 1 holds `k` = 7, the stored value that the first case collides with, and accounts for the
  // 1 expected of both counters in the loop.
  ASSERT_TRUE(g.create_node("N", {{"k", V::of_int(7)}}));
  struct Case {
    std::vector<NodeInput> inputs;
    std::string expected;
  } cases[] = {
      {{{{"N"}, {{"k", V::of_int(1)}}},
        {{"N"}, {{"k", V::of_int(2)}}},
        {{"N"}, {{"k", V::of_int(3)}}},
        {{"N"}, {{"k", V::of_int(7)}}}},
       "Batch validation failed at index 3: Constraint 'key' violated: Property 'k' value "
       "already exists on node 1"},
      {{{{"N"}, {{"k", V::of_int(1)}}},
        {{"N"}, {{"k", V::of_int(2)}}},
        {{"N"}, {{"k", V::of_int(1)}}}},
       "Batch validation failed at index 2: Constraint 'key' violated: Property 'k' value "
       "already given by batch input 0"},
      {{{{"Vip"}, {{"v", V::of_int(1)}}},
        {{"N"}, {{"v", V::of_int(1)}}},
        {{"Vip", "N"}, {{"v", V::of_int(1)}}}},
       "Batch validation failed at index 2: Constraint 'vip' violated: Property 'v' value "
       "already given by batch input 0"},
      {{{{"N"}, {}}, {{"N"}, {{"_labels", V::of_int(1)}}}},
       "Batch validation failed at index 1: Invalid property name '_labels': names beginning "
       "with '_' are the engine's own fields"},
      {{{{"N"}, {}}, {{"N"}, {{"_x", V::of_int(1)}}}},
       "Batch validation failed at index 1: Invalid property name '_x': names beginning with "
       "'_' are the engine's own fields"},
  };
  // The cases share one engine, so each also shows that the previous rejection left nothing
  // behind. In the first, three valid inputs precede the bad one, yet the node count stays 1 and
  // no ids are consumed.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(g.batch_create_nodes(c.inputs)), c.expected);
    EXPECT_EQ(g.node_id_counter(), 1u);
    EXPECT_EQ(g.node_count(), 1u);
  }
  // A label-scoped value may repeat across labels within a batch.
  EXPECT_EQ(outcome(g.batch_create_nodes(
                {{{"Vip"}, {{"v", V::of_int(1)}}}, {{"N"}, {{"v", V::of_int(1)}}}})),
            "ok");
}

TEST(Batches, NodeWriteFailuresNameTheLowestInput) {
  // One size on each side of the 100-input threshold, since both must report the same failure.
  for (int n : {10, 120}) {
    GraphEngine g = GraphEngine::with_store(TensorStore());
    // The engine starts empty, so input i gets id i + 1: the refused keys belong to inputs 4 and
    // 7. The predicate names node 8 first, but the error must be for input 4.
    g.TEST_refuse_writes([](std::string_view key) { return key == "node:8" || key == "node:5"; });
    auto made = g.batch_create_nodes(numbered_nodes(n));
    ASSERT_FALSE(made);
    EXPECT_EQ(
        made.error().message(),
        "Batch creation failed at index 4: Storage error: Key not found: write refused: node:5");
    EXPECT_EQ(g.node_count(), std::uint64_t(n - 2));  // every other input is written
    // Refused inputs still use up their ids, so the counter reaches n although only n - 2 nodes
    // exist.
    EXPECT_EQ(g.node_id_counter(), std::uint64_t(n));
  }
}

TEST(Batches, Edges) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  ASSERT_TRUE(g.batch_create_nodes(numbered_nodes(3)));
  ASSERT_TRUE(
      g.create_constraint({"w", ConstraintTarget::edge_type("T"), "w", ConstraintType::unique()}));

  EXPECT_EQ(outcome(g.batch_create_edges({{1, 2, "T", {}, true}, {1, 99, "T", {}, true}})),
            "Batch validation failed at index 1: Node not found: 99");
  // With both endpoints missing, the error names the `from` node.
  EXPECT_EQ(outcome(g.batch_create_edges({{98, 99, "T", {}, true}})),
            "Batch validation failed at index 0: Node not found: 98");
  EXPECT_EQ(outcome(g.batch_create_edges({{1, 2, "T", {{"w", V::of_int(1)}}, true},
                                          {2, 3, "T", {{"w", V::of_int(1)}}, true}})),
            "Batch validation failed at index 1: Constraint 'w' violated: Property 'w' value "
            "already given by batch input 0");
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.edge_id_counter(), 0u);

  // The repeated `w` value is accepted here because the constraint covers type `T` and the second
  // edge is a `U`.
  auto made = g.batch_create_edges(
      {{1, 2, "T", {{"w", V::of_int(1)}}, true}, {2, 3, "U", {{"w", V::of_int(1)}}, false}});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->created_ids, (Ids{1, 2}));
  EXPECT_EQ(g.get_edge_list(node_out_key(3)), Ids{2});  // undirected: all four records
  EXPECT_EQ(g.get_edge_list(node_in_key(3)), Ids{2});
  EXPECT_EQ(g.get_edge_list(node_out_key(2)), Ids{2});
  // Edge 1 arrives at node 2, and undirected edge 2 is listed as incoming at both of its ends.
  EXPECT_EQ(g.get_edge_list(node_in_key(2)), (Ids{1, 2}));
  EXPECT_EQ(g.count_edges_by_type("U"), 1u);

  // A write failure is returned as it is; the edges before it stay, later ones are not
  // written.
  g.TEST_refuse_writes([](std::string_view key) { return key == "edge:4"; });
  // These inputs take ids 3, 4 and 5, and the second is refused. Unlike a failed node write, the
  // message carries no batch index.
  auto failed =
      g.batch_create_edges({{1, 3, "V", {}, true}, {1, 3, "V", {}, true}, {1, 3, "V", {}, true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Storage error: Key not found: write refused: edge:4");
  EXPECT_EQ(g.get_edge_list(node_out_key(1)), (Ids{1, 3}));
  // The counter stands at 5 because ids were taken for all three inputs, including the one never
  // written.
  EXPECT_EQ(g.edge_id_counter(), 5u);
}

TEST(Batches, DeletesAreBestEffort) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  ASSERT_TRUE(g.batch_create_nodes(numbered_nodes(3)));
  // A self-loop on node 3 touches neither node deleted next, so edge 1 is still there for the edge
  // batch.
  ASSERT_TRUE(g.create_edge(3, 3, "T", {}, true));
  // The repeated id fails on its second turn because the first already removed the node; it is
  // reported at index 2, and both earlier deletions stand.
  auto nodes = g.batch_delete_nodes({1, 2, 2});
  EXPECT_EQ(nodes->deleted_ids, (Ids{1, 2}));
  EXPECT_EQ(nodes->failed, (std::vector<GraphBatchItemError>{{2, 2, "Node not found: 2"}}));
  EXPECT_EQ(nodes->count, 2u);
  // The failing id comes first, showing that later items are still processed.
  auto edges = g.batch_delete_edges({5, 1});
  EXPECT_EQ(edges->deleted_ids, Ids{1});
  EXPECT_EQ(edges->failed, (std::vector<GraphBatchItemError>{{0, 5, "Edge not found: 5"}}));
  EXPECT_EQ(edges->count, 1u);
}

TEST(Batches, UpdatesValidateAllThenReportEachFailure) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  ASSERT_TRUE(g.batch_create_nodes(numbered_nodes(4)));
  ASSERT_TRUE(
      g.create_constraint({"key", ConstraintTarget::all_nodes(), "k", ConstraintType::unique()}));
  // Leaves the labels absent, so these updates change only `k`.
  auto set = [](std::uint64_t id, std::int64_t k) {
    return NodeUpdate{id, std::nullopt, {{"k", V::of_int(k)}}};
  };
  EXPECT_EQ(outcome(g.batch_update_nodes({set(1, 10), set(2, 11), set(9, 12)})),
            "Batch validation failed at index 2: Node not found: 9");
  // Nodes 1 to 4 start with `k` = 0 to 3, so the value 3 already belongs to node 4.
  EXPECT_EQ(outcome(g.batch_update_nodes({set(1, 10), set(2, 3)})),
            "Batch validation failed at index 1: Constraint 'key' violated: Property 'k' value "
            "already exists on node 4");
  EXPECT_EQ(outcome(g.batch_update_nodes({set(1, 10), set(2, 10)})),
            "Batch validation failed at index 1: Constraint 'key' violated: Property 'k' value "
            "already given by batch input 0");
  // Item 0 was valid in each rejected batch, so node 1 keeping 0 shows that validation finishes
  // before the first update is applied.
  EXPECT_EQ(g.get_node(1)->properties.at("k"), V::of_int(0));  // nothing applied

  // Two items for one node may agree; an item whose write fails is reported.
  g.TEST_refuse_writes([](std::string_view key) { return key == "node:3"; });
  // Both items for node 1 set `k` = 10 without tripping the unique constraint, because they
  // concern the same node. The last item replaces labels and passes no properties.
  auto updated = g.batch_update_nodes(
      {set(1, 10), set(1, 10), set(3, 30), NodeUpdate{4, std::vector<std::string>{"M"}, {}}});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->updated_ids, (Ids{1, 1, 4}));
  // Counts applied items, not distinct nodes: node 1 contributes two.
  EXPECT_EQ(updated->count, 3u);
  EXPECT_EQ(updated->failed, (std::vector<GraphBatchItemError>{
                                 {2, 3, "Storage error: Key not found: write refused: node:3"}}));
  EXPECT_EQ(g.get_node(4)->labels, std::vector<std::string>{"M"});
}

}  // namespace
}  // namespace quorvel::graph_engine

/*
 * Exercises the graph tensor by adding edges, letting them merge and comparing snapshots or CSR
 * copies with exact expected values. Several cases set a threshold far above their edge count, so
 * edges stay pending until an explicit merge or a snapshot folds them in. Others reach the
 * threshold on purpose, restore a saved state, or damage one field of a consistent snapshot. The
 * last case runs writers against a reader that takes snapshots, and checks the total once all
 * threads have joined.
 */
#include "tensor_store/slabs/graph_tensor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::tensor_store {
namespace {

using Edge = GraphEdgeSnapshot;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TensorData record_with(std::int64_t n) {
  TensorData record;
  record.set("n", TensorValue::of_scalar(ScalarValue::of_int(n)));
  return record;
}

TEST(GraphTensorTest, NewTensorSnapshotsEmpty) {
  GraphTensor tensor = GraphTensor::with_merge_threshold(GraphTensor::kDefaultMergeThreshold);
  // The snapshot merges first, but with nothing pending the CSR keeps its empty form, without even
  // a leading zero offset.
  EXPECT_EQ(tensor.snapshot(), (GraphTensorSnapshot{{}, {"default"}, 0, 0, {}}));
  EXPECT_EQ(tensor.csr(), CsrGraph{});
}

TEST(GraphTensorTest, TypesAreNumberedInOrderOfFirstUse) {
  GraphTensor tensor = GraphTensor::with_merge_threshold(100);
  tensor.add_edge(0, 1, "knows", false);
  // "default" has held number 0 since construction, so using it second takes no new number and
  // "likes" gets 2.
  tensor.add_edge(1, 2, "default", false);
  tensor.add_edge(2, 0, "likes", true);
  tensor.add_edge(0, 2, "knows", false);
  const GraphTensorSnapshot snapshot = tensor.snapshot();
  EXPECT_EQ(snapshot.edge_type_names, (std::vector<std::string>{"default", "knows", "likes"}));
  // Each expected edge reads id, source, target, type id, flag. Source 0 owns edges 0 and 3, so
  // edge 3 precedes edges 1 and 2 although it was added last.
  EXPECT_EQ(
      snapshot.edges,
      (std::vector<Edge>{
          {0, 0, 1, 1, false}, {3, 0, 2, 1, false}, {1, 1, 2, 0, false}, {2, 2, 0, 2, true}}));
}

TEST(GraphTensorTest, MergesAtTheThreshold) {
  GraphTensor tensor = GraphTensor::with_merge_threshold(3);
  tensor.add_edge(0, 1, "default", false);
  tensor.add_edge(1, 0, "default", true);
  EXPECT_EQ(tensor.pending_count(), 2u);
  EXPECT_EQ(tensor.csr().edge_count(), 0u);
  // The third edge reaches the threshold, so add_edge itself merges and the pending list is empty
  // on return.
  tensor.add_edge(1, 1, "default", false);
  EXPECT_EQ(tensor.pending_count(), 0u);
  const CsrGraph csr = tensor.csr();
  // Row 0 holds one edge and row 1 two, giving offsets 0, 1 and 3. Only the edge at position 1 was
  // flagged, hence the single set bit in the flag word.
  EXPECT_EQ(csr.row_offsets, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(csr.targets, (std::vector<std::uint64_t>{1, 0, 1}));
  EXPECT_EQ(csr.edge_ids, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(csr.flags.words()[0], 0b010u);
  EXPECT_EQ(csr.max_node, 1u);
}

TEST(GraphTensorTest, RowsKeepTheirEdgesAheadOfNewOnes) {
  GraphTensor tensor = GraphTensor::with_merge_threshold(100);
  tensor.add_edge(1, 2, "default", false);  // 0
  tensor.add_edge(1, 3, "default", false);  // 1
  tensor.merge();
  tensor.add_edge(0, 5, "default", false);  // 2
  tensor.add_edge(1, 4, "default", false);  // 3
  tensor.merge();
  const CsrGraph csr = tensor.csr();
  // Edge 2 fills row 0, and edges 0, 1 and 3 fill row 1 at positions 1 to 3. Rows 2 to 5 have no
  // outgoing edges, so their offsets repeat 4.
  EXPECT_EQ(csr.row_offsets, (std::vector<std::uint32_t>{0, 1, 4, 4, 4, 4, 4}))
      << "one row per id up to 5";
  EXPECT_EQ(csr.edge_ids, (std::vector<std::uint64_t>{2, 0, 1, 3}));
  EXPECT_EQ(csr.targets, (std::vector<std::uint64_t>{5, 2, 3, 4}));

  tensor.merge();
  EXPECT_EQ(tensor.csr(), csr) << "nothing pending: nothing changes";

  tensor.TEST_remove_edge(0);
  // A merge with nothing pending does nothing, so this edge is needed for the removal of edge 0 to
  // take effect. Marking it as well covers removal before an edge ever reaches the CSR.
  tensor.add_edge(3, 1, "default", false);  // 4
  tensor.TEST_remove_edge(4);
  tensor.merge();
  EXPECT_EQ(tensor.csr().edge_ids, (std::vector<std::uint64_t>{2, 1, 3}))
      << "removed edges, merged or pending";
  EXPECT_EQ(tensor.incoming(1), (Pairs{{3, 4}})) << "incoming lists every added edge";
}

TEST(GraphTensorTest, RestoreRenumbersInSnapshotOrderAndResumesTheCounters) {
  GraphTensor tensor = GraphTensor::with_merge_threshold(100);
  tensor.add_edge(5, 1, "default", false);
  tensor.add_edge(2, 3, "likes", true);
  tensor.add_edge(2, 2, "default", false);
  tensor.TEST_remove_edge(2);
  const GraphTensorSnapshot saved = tensor.snapshot();
  EXPECT_EQ(saved.edges, (std::vector<Edge>{{1, 2, 3, 1, true}, {0, 5, 1, 0, false}}))
      << "ascending source";
  // Two edges are saved but three ids were handed out, so the counter must not be derived from the
  // edge count.
  EXPECT_EQ(saved.next_edge_id, 3u);
  EXPECT_EQ(saved.max_node_id, 5u);

  GraphTensorSnapshot with_properties = saved;
  with_properties.properties.emplace("p", record_with(7));
  GraphTensor restored = GraphTensor::restore(with_properties);
  GraphTensorSnapshot again = restored.snapshot();
  // The saved ids 1 and 0 become 0 and 1 by position, while sources, targets, types and flags stay
  // as they were.
  EXPECT_EQ(again.edges, (std::vector<Edge>{{0, 2, 3, 1, true}, {1, 5, 1, 0, false}}));
  EXPECT_EQ(again.next_edge_id, 3u);
  EXPECT_EQ(again.max_node_id, 5u);
  EXPECT_EQ(again.properties, with_properties.properties);
  EXPECT_EQ(restored.add_edge(0, 0, "likes", false), 3u)
      << "the counter resumes at its saved value";
  // The new edge leaves node 0, the lowest source, so it comes first in the snapshot.
  EXPECT_EQ(restored.snapshot().edges.front().type_id, 1u) << "the saved names keep their ids";
}

TEST(GraphTensorTest, RestoreMergesAsItGoes) {
  GraphTensorSnapshot saved{{}, {"default"}, 0, 0, {}};
  constexpr std::uint64_t kEdges = 25'000;
  for (std::uint64_t i = 0; i < kEdges; ++i)
    saved.edges.push_back({i, i % 100, (i * 7) % 100, 0, i % 3 == 0});
  saved.next_edge_id = kEdges;
  saved.max_node_id = 99;
  GraphTensor restored = GraphTensor::restore(saved);
  // A restored tensor merges at 10,000 pending edges, so 25,000 edges cause two merges and leave
  // 5,000 waiting.
  EXPECT_EQ(restored.csr().edge_count(), 20'000u);
  EXPECT_EQ(restored.pending_count(), 5'000u);
  const GraphTensorSnapshot again = restored.snapshot();
  ASSERT_EQ(again.edges.size(), kEdges);
  // Rows gather their edges; within a row, the saved order holds.
  EXPECT_EQ(again.edges[0], (Edge{0, 0, 0, 0, true}));
  // Sources repeat every 100 edges, so row 0 holds edges 0, 100, 200 and so on. Edge 100 targets
  // 700 % 100 = 0, and its flag is false because 100 % 3 is 1.
  EXPECT_EQ(again.edges[1], (Edge{100, 0, 0, 0, false}));
  // Each of the 100 sources has 250 edges, so position 250 is the first of row 1.
  EXPECT_EQ(again.edges[250], (Edge{1, 1, 7, 0, false}));
}

TEST(GraphTensorTest, ClearKeepsTheRegistryAndTheThreshold) {
  GraphTensor tensor = GraphTensor::restore(
      GraphTensorSnapshot{{{0, 1, 2, 1, false}}, {"default", "x"}, 1, 2, {{"p", record_with(1)}}});
  tensor.clear();
  EXPECT_EQ(tensor.snapshot(), (GraphTensorSnapshot{{}, {"default", "x"}, 0, 0, {}}));
  EXPECT_TRUE(tensor.incoming(2).empty());
  // The edge counter restarts at 0, yet "x" is still type 1, as the last expectation shows.
  EXPECT_EQ(tensor.add_edge(4, 4, "x", false), 0u);
  EXPECT_EQ(tensor.pending_count(), 1u);
  EXPECT_EQ(tensor.snapshot().edges, (std::vector<Edge>{{0, 4, 4, 1, false}}));
}

TEST(GraphTensorSnapshotTest, ConsistencyTable) {
  const GraphTensorSnapshot good{{{0, 1, 2, 1, false}}, {"default", "x"}, 1, 2, {}};
  ASSERT_TRUE(good.consistent());
  struct Case {
    const char* why;
    std::function<void(GraphTensorSnapshot&)> damage;
  };
  const Case cases[] = {
      {"a node past the highest id", [](auto& s) { s.edges[0].to = 3; }},
      {"a highest id with no row count", [](auto& s) { s.max_node_id = ~std::uint64_t{0}; }},
      {"rows far beyond the input", [](auto& s) { s.max_node_id = std::uint64_t{1} << 40; }},
      {"an unregistered type", [](auto& s) { s.edges[0].type_id = 2; }},
      {"a name registered twice", [](auto& s) { s.edge_type_names[1] = "default"; }},
      {"a counter behind the renumbered edges", [](auto& s) { s.next_edge_id = 0; }},
  };
  // Each case starts from a fresh copy of the good snapshot, so a single damaged field must be
  // enough for rejection.
  for (const Case& c : cases) {
    GraphTensorSnapshot damaged = good;
    c.damage(damaged);
    EXPECT_FALSE(damaged.consistent()) << c.why;
  }
  GraphTensorSnapshot sparse = good;
  // With one edge the bound is 65,536 + 64 = 65,600 rows, which makes 65,599 the highest node id
  // allowed.
  sparse.max_node_id =
      GraphTensorSnapshot::kNodeRowsFree + GraphTensorSnapshot::kNodeRowsPerEdge - 1;
  EXPECT_TRUE(sparse.consistent()) << "the last row the bound allows";
}

// Writers add edges across many merges while a reader snapshots; nothing is lost or doubled.
TEST(GraphTensorConcurrencyTest, EveryEdgeMergesOnce) {
  GraphTensor tensor = GraphTensor::with_merge_threshold(64);
  constexpr int kWriters = 3;
  constexpr int kEdges = 3000;
  std::atomic<int> done{0};
  std::atomic<bool> disordered{false};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop variable changes while the threads
    // run. The other captures are references to locals that outlive the joins below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEdges; ++i)
        tensor.add_edge(i % 50, w, w == 0 ? "default" : "other", i % 2 == 0);
      done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    while (done.load() < kWriters) {
      const auto edges = tensor.snapshot().edges;
      for (std::size_t i = 1; i < edges.size(); ++i) {
        if (edges[i - 1].from > edges[i].from) disordered = true;
      }
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(disordered);
  const GraphTensorSnapshot final_state = tensor.snapshot();
  ASSERT_EQ(final_state.edges.size(), static_cast<std::size_t>(kWriters * kEdges));
  // The size check above, ids below 9,000 and no id seen twice together prove that every id from 0
  // to 8,999 appears exactly once.
  std::vector<bool> seen(kWriters * kEdges);
  for (const Edge& edge : final_state.edges) {
    ASSERT_LT(edge.id, seen.size());
    EXPECT_FALSE(seen[edge.id]) << edge.id;
    seen[edge.id] = true;
  }
  // Two writers may race to register "other", and it must still get a single entry.
  EXPECT_EQ(final_state.edge_type_names, (std::vector<std::string>{"default", "other"}));
}

}  // namespace
}  // namespace quorvel::tensor_store

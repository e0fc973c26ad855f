/*
 * Tests the graph algorithms in three ways: small graphs with answers derived by hand, random
 * graphs compared bit for bit with plain reimplementations, and larger graphs where parallel,
 * repeated and sequential runs must agree. Each graph owns a fresh engine whose node ids count up
 * from 1, which several cases rely on when they name nodes directly. Records are also removed or
 * rewritten through the store rather than the engine, to pin how edges to missing nodes, unsorted
 * lists and repeated entries are treated.
 */
#include "graph_engine/algorithms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_engine.hpp"
#include "graph_engine/snapshot.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::TensorData;
using tensor_store::TensorStore;
using Ids = std::vector<std::uint64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fresh engine with helpers to add nodes and edges by hand.
struct Graph {
  GraphEngine g = GraphEngine::with_store(TensorStore{});

  std::uint64_t node() { return *g.create_node("N", {}); }
  std::vector<std::uint64_t> nodes(int count) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < count; ++i) ids.push_back(node());
    return ids;
  }
  // The assertion needs a function returning void, and its failure ends only this helper, not the
  // calling test.
  void edge(std::uint64_t from, std::uint64_t to, bool directed = true, std::string type = "") {
    ASSERT_TRUE(g.create_edge(from, to, std::move(type), {}, directed));
  }
  // Leaves the node's edges and adjacency records in place, as a lost write would.
  void drop_node_record(std::uint64_t id) { ASSERT_TRUE(g.store().remove(node_key(id))); }
};

void expect_scores(const ScoreMap& actual, const ScoreMap& expected, double tolerance = 1e-12) {
  // Equal sizes plus a lookup of each expected id prove that both maps hold the same nodes.
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [id, score] : expected) {
    ASSERT_TRUE(actual.contains(id)) << "node " << id;
    EXPECT_NEAR(actual.at(id), score, tolerance) << "node " << id;
  }
}

void expect_same_bits(const ScoreMap& a, const ScoreMap& b) {
  // Equal sizes let the loop below advance both iterators while testing only one for the end.
  ASSERT_EQ(a.size(), b.size());
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    ASSERT_EQ(ia->first, ib->first);
    // Comparing bits tells 0.0 from -0.0 and accepts equal NaNs, neither of which `==` on doubles
    // does.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ia->second), std::bit_cast<std::uint64_t>(ib->second))
        << "node " << ia->first << ": " << ia->second << " vs " << ib->second;
  }
}

// Pins the exact order for seed 42. Community results depend on the visiting order, so a different
// shuffle would also upset the hand-derived runs further down.
TEST(SeededShuffle, FollowsTheEngineGenerator) {
  Ids ids = {1, 2, 3, 4, 5};
  internal::seeded_shuffle(ids, 42);
  EXPECT_EQ(ids, (Ids{2, 5, 4, 1, 3}));
  Ids one = {9};
  internal::seeded_shuffle(one, 42);
  EXPECT_EQ(one, (Ids{9}));
}

// ---- PageRank ----

TEST(PageRank, EmptyGraphAndNoIterations) {
  Graph empty;
  auto none = empty.g.pagerank();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->scores.empty());
  EXPECT_EQ(none->iterations, 0u);
  EXPECT_EQ(none->convergence, 0.0);
  EXPECT_TRUE(none->converged);

  Graph two;
  Ids n = two.nodes(2);
  two.edge(n[0], n[1]);
  PageRankConfig config;
  // With no iteration allowed the scores stay at the start value, 1/2 for each of two nodes, and
  // the run cannot count as converged.
  config.max_iterations = 0;
  auto start = two.g.pagerank(config);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->scores, (ScoreMap{{n[0], 0.5}, {n[1], 0.5}}));
  EXPECT_EQ(start->iterations, 0u);
  EXPECT_EQ(start->convergence, 1.7976931348623157e308);
  EXPECT_FALSE(start->converged);
}

// Each expected score follows from one step: (1 - d) / N, plus d / N times the score held by nodes
// without links, plus d times the shares arriving along edges, with d = 0.85 unless the config
// says otherwise.
TEST(PageRank, HandDerivedRuns) {
  struct Case {
    const char* name;
    // Fills the list with the nodes that should be scored, so a case that drops a record leaves
    // that node out.
    std::function<void(Graph&, Ids&)> build;
    PageRankConfig config;
    std::vector<double> scores;  // by node, in creation order
    std::uint64_t iterations;
    double convergence;
    bool converged;
  };
  auto with = [](auto change) {
    PageRankConfig c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"a lone node converges at once with the whole score",
       [](Graph& g, Ids& n) { n = g.nodes(1); },
       {},
       {1.0},
       1,
       0.0,
       true},
      {"converging in the last allowed iteration still counts",
       [](Graph& g, Ids& n) { n = g.nodes(1); },
       with([](PageRankConfig& c) { c.max_iterations = 1; }),
       {1.0},
       1,
       0.0,
       true},
      {"A->B, one iteration: B gets A's link share and both get A's dangling share",
       [](Graph& g, Ids& n) {
         // Both start at 0.5 and B has no links. Each gets 0.075 + 0.85 * 0.5 / 2 = 0.2875, and B
         // also 0.85 * 0.5 = 0.425, which makes 0.7125. Each score moved by 0.2125, a total change
         // of 0.425.
         n = g.nodes(2);
         g.edge(n[0], n[1]);
       },
       with([](PageRankConfig& c) { c.max_iterations = 1; }),
       {0.2875, 0.7125},
       1,
       0.425,
       false},
      {"an edge type nobody carries leaves every node dangling",
       [](Graph& g, Ids& n) {
         // All three nodes are dangling, so each gets 0.05 + 0.85 / 3 = 1/3, its start value, and
         // the first change is 0.
         n = g.nodes(3);
         g.edge(n[0], n[1], true, "road");
         g.edge(n[1], n[2], true, "road");
       },
       with([](PageRankConfig& c) { c.edge_type = "rail"; }),
       {1.0 / 3, 1.0 / 3, 1.0 / 3},
       1,
       0.0,
       true},
      {"an undirected edge passes score both ways",
       [](Graph& g, Ids& n) {
         // Each node hands its whole 0.5 to the other: 0.075 + 0.85 * 0.5 = 0.5.
         n = g.nodes(2);
         g.edge(n[0], n[1], false);
       },
       {},
       {0.5, 0.5},
       1,
       0.0,
       true},
      // A keeps its out-degree of 1 but its share goes nowhere: 0.15 + 0.85 * 0 each round.
      {"score along an edge to a node without a record is lost",
       [](Graph& g, Ids& n) {
         // Only one node is scored, so it starts at 1. Iteration 1 takes it to 0.15, a change of
         // 0.85, and iteration 2 changes nothing, hence two iterations.
         Ids all = g.nodes(2);
         g.edge(all[0], all[1]);
         g.drop_node_record(all[1]);
         n = {all[0]};
       },
       {},
       {0.15},
       2,
       0.0,
       true},
      // Out-degree 3 (two parallel edges and a self-loop): A keeps a third of its link
      // score, B gets two thirds. Iteration 1 from (0.5, 0.5): dangling share 0.2125.
      {"parallel edges and self-loops count once each",
       [](Graph& g, Ids& n) {
         // A ends near 0.4292 and B near 0.5708. They still sum to 1, because no share is lost.
         n = g.nodes(2);
         g.edge(n[0], n[1]);
         g.edge(n[0], n[1]);
         g.edge(n[0], n[0]);
       },
       with([](PageRankConfig& c) { c.max_iterations = 1; }),
       {0.075 + 0.2125 + 0.85 * 0.5 / 3, 0.075 + 0.2125 + 0.85 * 1.0 / 3},
       1,
       std::fabs(0.075 + 0.2125 + 0.85 * 0.5 / 3 - 0.5) +
           std::fabs(0.075 + 0.2125 + 0.85 * 1.0 / 3 - 0.5),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    Ids n;
    c.build(graph, n);
    auto result = graph.g.pagerank(c.config);
    ASSERT_TRUE(result);
    ScoreMap expected;
    // The expected values are paired with the ids the build step reported, in creation order.
    for (std::size_t i = 0; i < n.size(); ++i) expected[n[i]] = c.scores[i];
    expect_scores(result->scores, expected);
    EXPECT_EQ(result->iterations, c.iterations);
    EXPECT_NEAR(result->convergence, c.convergence, 1e-12);
    EXPECT_EQ(result->converged, c.converged);
  }
}

// A random graph with repeated edges, self-loops, undirected edges and two types, some
// node records dropped, and then changed behind the engine: an edge lost, an edge moved, a
// list out of order naming an edge twice, followed by more engine writes.
struct RandomGraph {
  Graph graph;
  Ids nodes;  // those whose records stay
  Ids dropped;

  RandomGraph(std::mt19937_64& rng, bool scattered, bool behind) {
    GraphEngine& g = graph.g;
    // Scattered graphs keep places 0, 13, 26, 39, 52 and 59 of 60 nodes. Six ids across a span of
    // 59 make `NodePositions` choose its hash map (59 / 4 = 14, more than 6). The other graphs
    // have 2 to 31 nodes and keep them all.
    Ids all = graph.nodes(scattered ? 60 : 2 + static_cast<int>(rng() % 30));
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!scattered || i % 13 == 0 || i + 1 == all.size()) nodes.push_back(all[i]);
    }
    Ids edges;
    // May be 0, which leaves a graph without edges.
    const std::size_t edge_count = rng() % (4 * nodes.size());
    for (std::size_t i = 0; i < edge_count; ++i) {
      // About two thirds of the edges have type "a" and about three quarters are directed. Drawing
      // both ends from a short list produces self-loops and repeated edges.
      edges.push_back(*g.create_edge(nodes[rng() % nodes.size()], nodes[rng() % nodes.size()],
                                     rng() % 3 ? "a" : "b", {}, rng() % 4 != 0));
    }
    // Edges to nodes that are then dropped still count in their sources' degrees.
    for (std::uint64_t id : all) {
      if (std::find(nodes.begin(), nodes.end(), id) != nodes.end()) continue;
      // About a quarter of the dropped nodes get an edge from the first kept node. It has to be
      // made while the node's record still exists.
      if (rng() % 4 == 0) graph.edge(nodes[0], id, rng() % 2 == 0);
      graph.drop_node_record(id);
      dropped.push_back(id);
    }
    // The draws below take a remainder by `edges.size()`, which must not be 0.
    if (!behind || edges.empty()) return;
    // Writes through this handle go past the engine's own methods.
    TensorStore store = g.store();
    (void)store.remove(edge_key(edges[rng() % edges.size()]));
    const std::uint64_t moved = edges[rng() % edges.size()];
    // The draw may pick the edge just removed, in which case there is no record to change.
    if (auto record = store.get(edge_key(moved))) {
      // Only the record's source changes. The adjacency lists still name the edge under its old
      // endpoints, so lists and record disagree.
      record->set(kFieldFrom,
                  tensor_store::TensorValue::of_scalar(tensor_store::ScalarValue::of_int(
                      static_cast<std::int64_t>(nodes[rng() % nodes.size()]))));
      EXPECT_TRUE(store.put(edge_key(moved), std::move(*record)));
    }
    const std::string key = node_out_key(nodes[rng() % nodes.size()]);
    Ids listed = g.get_edge_list(key);
    std::shuffle(listed.begin(), listed.end(), rng);
    // Repeats one id at the far end of the shuffled list: 9, 4, 7 becomes 9, 4, 7, 9. A reader
    // that only compares neighbouring entries would count that edge twice.
    if (!listed.empty()) listed.push_back(listed.front());
    std::vector<std::string> texts;
    for (std::uint64_t id : listed) texts.push_back(std::to_string(id));
    TensorData list;
    list.set(kFieldEdges, tensor_store::TensorValue::of_pointers(std::move(texts)));
    EXPECT_TRUE(store.put(key, std::move(list)));
    // The engine writes again after the outside changes, so its own updates meet lists in that
    // state.
    graph.edge(nodes[rng() % nodes.size()], nodes[rng() % nodes.size()], true, "a");
    (void)g.delete_edge(edges[rng() % edges.size()]);
  }
};

// Calls `check(random, rng, round)` on `rounds` random graphs drawn from `seed`, a third of
// them with scattered ids and every other one changed behind the engine.
template <typename Check>
void on_random_graphs(std::uint64_t seed, int rounds, Check&& check) {
  // A fixed seed, so a failing round can be run again.
  std::mt19937_64 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The two conditions combine over six rounds: round 0 is scattered only, rounds 1 and 5 are
    // changed only, round 3 is both, and rounds 2 and 4 are neither.
    RandomGraph random(rng, round % 3 == 0, round % 2 == 1);
    check(random, rng, round);
  }
}

// PageRank written out plainly over the records: each node's distinct edges as `edges_of`
// reads them, one score quotient per source, sums over each target's sources in source
// order, the change summed in node order.
PageRankScores plain_pagerank(const GraphEngine& g, const Ids& nodes, const PageRankConfig& c) {
  PageRankScores result;
  const std::size_t n = nodes.size();
  // Returns early, since the start value below divides by the number of nodes.
  if (n == 0) {
    result.converged = true;
    return result;
  }
  std::map<std::uint64_t, std::size_t> position;
  for (std::size_t i = 0; i < n; ++i) position[nodes[i]] = i;
  std::vector<double> degree(n, 0.0);
  std::vector<std::vector<std::size_t>> sources(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Result<std::vector<Edge>> edges = g.edges_of(nodes[i], c.direction);
    for (const Edge& e : *edges) {
      if (c.edge_type && e.edge_type != *c.edge_type) continue;
      // Counted before the far end is looked up, so an edge to a node without a record still
      // lowers the share of the others while its own share goes nowhere.
      degree[i] += 1.0;
      // For a self-loop both ends are this node, so it becomes a source of itself.
      auto far = position.find(e.from == nodes[i] ? e.to : e.from);
      if (far != position.end()) sources[far->second].push_back(i);
    }
  }
  const double count = static_cast<double>(n);
  std::vector<double> current(n, 1.0 / count), next(n);
  // Stays in the result when no iteration is allowed.
  result.convergence = std::numeric_limits<double>::max();
  for (std::uint64_t k = 1; k <= c.max_iterations; ++k) {
    double dangling = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (degree[i] == 0.0) dangling += current[i];
    }
    const double base = (1.0 - c.damping) / count + dangling * c.damping / count;
    double change = 0.0;
    for (std::size_t v = 0; v < n; ++v) {
      double sum = 0.0;
      // Shares are added in source order, which matters because floating-point sums depend on the
      // order and the comparison is by bits.
      for (std::size_t i : sources[v]) sum += current[i] / (degree[i] == 0.0 ? 1.0 : degree[i]);
      // Rounds once for the product and the sum together. A separate multiplication and addition
      // could differ in the last bit and fail the comparison.
      next[v] = std::fma(c.damping, sum, base);
    }
    // Summed in a loop of its own, in node order, for the same reason.
    for (std::size_t v = 0; v < n; ++v) change += std::fabs(next[v] - current[v]);
    current.swap(next);
    result.iterations = k;
    result.convergence = change;
    // Tested after the iteration count and change are stored, so the converging iteration is part
    // of the answer.
    if (change < c.tolerance) {
      result.converged = true;
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) result.scores[nodes[i]] = current[i];
  return result;
}

// The engine's PageRank against the plain one, bit for bit, on random graphs with repeated
// edges, self-loops, undirected edges and two types, with ids packed and scattered, and
// with lists and edges changed behind the engine: out of order, naming a lost edge, or an
// edge moved to other endpoints.
TEST(PageRank, EqualsThePlainComputation) {
  on_random_graphs(11, 120, [](RandomGraph& random, std::mt19937_64&, int round) {
    GraphEngine& g = random.graph.g;
    const Ids& nodes = random.nodes;
    GraphEngineLimits limits = g.limits();
    // The threshold alternates between 1 and 1000 every two rounds. No random graph has 1000
    // nodes, so both settings are compared with the same plain computation.
    limits.algorithm_parallel_threshold = round % 4 < 2 ? 1 : 1000;
    g.TEST_set_limits(limits);
    for (Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      // No edge has type "zz", so in that run every node is dangling.
      for (std::optional<std::string> type :
           {std::optional<std::string>(), std::optional<std::string>("a"),
            std::optional<std::string>("zz")}) {
        PageRankConfig config;
        config.direction = direction;
        config.edge_type = type;
        config.damping = round % 5 == 0 ? 0.5 : 0.85;
        auto ranked = g.pagerank(config);
        ASSERT_TRUE(ranked);
        const PageRankScores expected = plain_pagerank(g, nodes, config);
        expect_same_bits(ranked->scores, expected.scores);
        EXPECT_EQ(ranked->iterations, expected.iterations);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(ranked->convergence),
                  std::bit_cast<std::uint64_t>(expected.convergence));
        EXPECT_EQ(ranked->converged, expected.converged);
        auto listed = g.pagerank_list(config);
        ASSERT_TRUE(listed);
        // Compared without sorting, so the list form must give the ids in ascending order.
        EXPECT_EQ(listed->node_ids, nodes);
      }
    }
  });
}

// The neighbour snapshot written out plainly: each node's `get_neighbor_ids_filtered`
// ascending, nodes met first added as they are met when followed.
internal::NeighborSnapshot plain_neighbors(const GraphEngine& g, Ids ids,
                                           std::optional<std::string_view> type,
                                           Direction direction, bool follow) {
  internal::NeighborSnapshot s;
  // Stored before following can lengthen `s.ids`.
  s.listed = ids.size();
  s.ids = std::move(ids);
  std::map<std::uint64_t, std::uint32_t> index;
  // The first place of a repeated id wins, as in the engine's own position lookup.
  for (std::size_t i = 0; i < s.ids.size(); ++i)
    index.emplace(s.ids[i], static_cast<std::uint32_t>(i));
  std::vector<Ids> lists;
  // The size is read again on each turn, so nodes appended while following get their neighbours
  // read too. Taking them in the order met gives the same numbering as the engine's waves.
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    Ids reached = g.get_neighbor_ids_filtered(s.ids[i], type, direction, nullptr);
    std::sort(reached.begin(), reached.end());
    lists.push_back(reached);
    if (!follow) continue;
    for (std::uint64_t id : reached) {
      // The next free index is worked out before the append, and an id that is already known is
      // not added again.
      if (index.emplace(id, static_cast<std::uint32_t>(s.ids.size())).second) s.ids.push_back(id);
    }
  }
  s.offsets.push_back(0);
  for (const Ids& reached : lists) {
    for (std::uint64_t id : reached) {
      // Neighbours outside the list are dropped here; when following, none are left.
      if (auto found = index.find(id); found != index.end()) s.targets.push_back(found->second);
    }
    s.offsets.push_back(s.targets.size());
  }
  return s;
}

// The neighbour snapshot read from the adjacency against the plain per-node reads, for lists
// sorted or not, with repeats and ids without records, followed or not.
TEST(NeighborSnapshot, EqualsPerNodeReads) {
  on_random_graphs(12, 150, [](RandomGraph& random, std::mt19937_64& rng, int round) {
    const GraphEngine& g = random.graph.g;
    GraphEngine::State state(g.store());  // reads the adjacency from the records afresh
    Ids ids = random.nodes;
    if (round % 4 == 3) {
      // Breaks the ascending order, repeats one id and adds ids without records, so the snapshot
      // is tested on lists the engine itself would not normally supply.
      std::shuffle(ids.begin(), ids.end(), rng);
      ids.push_back(ids.front());
      ids.insert(ids.end(), random.dropped.begin(), random.dropped.end());
    } else if (round % 4 == 2) {
      // Keeps about a third of the nodes, so many neighbours fall outside the list. With 6 nodes,
      // 1 + 6 / 3 = 3 stay; two nodes become one, so the list never grows.
      ids.resize(1 + ids.size() / 3);
    }
    for (Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      for (std::optional<std::string_view> type :
           {std::optional<std::string_view>(), std::optional<std::string_view>("a"),
            std::optional<std::string_view>("zz")}) {
        for (bool follow : {false, true}) {
          // The parallel flag is on in two rounds of five, while the plain version is the same
          // sequential code each time.
          const internal::NeighborSnapshot read = internal::read_neighbors(
              state.adjacency, ids, type, direction, follow, round % 5 < 2);
          const internal::NeighborSnapshot plain = plain_neighbors(g, ids, type, direction, follow);
          EXPECT_EQ(read.ids, plain.ids);
          EXPECT_EQ(read.listed, plain.listed);
          EXPECT_EQ(read.offsets, plain.offsets);
          EXPECT_EQ(read.targets, plain.targets);
        }
      }
    }
  });
}

// What the engine's own writes leave in its adjacency answers as one read afresh from the
// records: every algorithm gives a new engine over the same store its bits.
TEST(GraphAlgorithms, KeptAdjacencyAnswersAsOneReadAfresh) {
  on_random_graphs(13, 40, [](RandomGraph& random, std::mt19937_64& rng, int) {
    GraphEngine& kept = random.graph.g;
    // Engine writes after the graph was read: the adjacency follows them from here.
    (void)kept.pagerank();
    // Six new edges, about a third of them deleted again at once, so both adding and removing must
    // reach the adjacency the engine keeps.
    for (int i = 0; i < 6; ++i) {
      const std::uint64_t a = random.nodes[rng() % random.nodes.size()];
      const std::uint64_t b = random.nodes[rng() % random.nodes.size()];
      auto edge = kept.create_edge(a, b, rng() % 2 ? "a" : "b", {}, rng() % 3 != 0);
      if (edge && rng() % 3 == 0) {
        ASSERT_TRUE(kept.delete_edge(*edge));
      }
    }
    // Shares the store but has read nothing yet, so its answers come from the records as they
    // stand now.
    GraphEngine fresh = GraphEngine::with_store(kept.store());
    PageRankConfig both;
    both.direction = Direction::Both;
    expect_same_bits(kept.pagerank(both)->scores, fresh.pagerank(both)->scores);
    expect_same_bits(kept.pagerank()->scores, fresh.pagerank()->scores);
    expect_same_bits(kept.eigenvector_centrality()->scores, fresh.eigenvector_centrality()->scores);
    expect_same_bits(kept.closeness_centrality()->scores, fresh.closeness_centrality()->scores);
    expect_same_bits(kept.betweenness_centrality()->scores, fresh.betweenness_centrality()->scores);
    EXPECT_EQ(*kept.label_propagation(), *fresh.label_propagation());
    // The lists answer what the maps hold, in their order.
    for (bool louvain : {true, false}) {
      const CommunityList list = louvain ? *kept.louvain_list() : *kept.label_propagation_list();
      const CommunityResult split =
          louvain ? *kept.louvain_communities() : *kept.label_propagation();
      std::map<std::uint64_t, std::uint64_t> listed;
      for (std::size_t i = 0; i < list.node_ids.size(); ++i)
        listed.emplace_hint(listed.end(), list.node_ids[i], list.community_ids[i]);
      // Checked separately, because the map built above sorts its keys and would hide a list in
      // the wrong order.
      EXPECT_TRUE(std::is_sorted(list.node_ids.begin(), list.node_ids.end()));
      EXPECT_EQ(listed, split.communities);
      EXPECT_EQ(list.members, split.members);
      EXPECT_EQ(list.community_count, split.community_count);
      EXPECT_EQ(list.modularity, split.modularity);
      EXPECT_EQ(list.passes, split.passes);
      EXPECT_EQ(list.iterations, split.iterations);
    }
    for (CentralityType type :
         {CentralityType::Closeness, CentralityType::Betweenness, CentralityType::Eigenvector}) {
      const CentralityList list = *kept.centrality_list(type);
      const CentralityScores scores =
          type == CentralityType::Closeness     ? *kept.closeness_centrality()
          : type == CentralityType::Betweenness ? *kept.betweenness_centrality()
                                                : *kept.eigenvector_centrality();
      ScoreMap listed;
      for (std::size_t i = 0; i < list.node_ids.size(); ++i)
        listed.emplace_hint(listed.end(), list.node_ids[i], list.scores[i]);
      EXPECT_TRUE(std::is_sorted(list.node_ids.begin(), list.node_ids.end()));
      expect_same_bits(listed, scores.scores);
      EXPECT_EQ(list.iterations, scores.iterations);
      EXPECT_EQ(list.converged, scores.converged);
      EXPECT_EQ(list.sample_count, scores.sample_count);
    }
    // Louvain is also run on a single type, since it reads edge weights by a path of its own
    // rather than through the neighbour snapshot.
    CommunityConfig typed;
    typed.edge_type = "a";
    EXPECT_EQ(*kept.louvain_communities(), *fresh.louvain_communities());
    EXPECT_EQ(*kept.louvain_communities(typed), *fresh.louvain_communities(typed));
  });
}

TEST(PageRank, ChainRunsToConvergenceAndIncomingMirrorsIt) {
  Graph graph;
  Ids n = graph.nodes(3);
  graph.edge(n[0], n[1]);
  graph.edge(n[1], n[2]);
  auto out = graph.g.pagerank();
  PageRankConfig incoming;
  // Reading incoming lists turns the chain around: score now gathers at the first node, so first
  // and last swap scores and the middle one keeps its own.
  incoming.direction = Direction::Incoming;
  auto in = graph.g.pagerank(incoming);
  ASSERT_TRUE(out && in);
  EXPECT_TRUE(out->converged);
  EXPECT_LT(out->convergence, 1e-6);
  EXPECT_GT(out->iterations, 1u);
  EXPECT_LT(out->scores.at(n[0]), out->scores.at(n[1]));
  EXPECT_LT(out->scores.at(n[1]), out->scores.at(n[2]));
  EXPECT_NEAR(in->scores.at(n[0]), out->scores.at(n[2]), 1e-12);
  EXPECT_NEAR(in->scores.at(n[1]), out->scores.at(n[1]), 1e-12);
  EXPECT_NEAR(in->scores.at(n[2]), out->scores.at(n[0]), 1e-12);
  EXPECT_EQ(in->iterations, out->iterations);
}

// ---- Centralities ----

TEST(Centrality, EmptyGraphFillsNoOptionalField) {
  Graph graph;
  // Goes through member pointers so one body checks all three. Default arguments do not apply to
  // such calls, which is why the empty option is passed explicitly.
  for (auto measure : {&GraphEngine::closeness_centrality, &GraphEngine::betweenness_centrality,
                       &GraphEngine::eigenvector_centrality}) {
    auto result = (graph.g.*measure)(std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->scores.empty());
    EXPECT_FALSE(result->iterations || result->converged || result->sample_count);
  }
}

// Closeness adds 1 / distance over the reached nodes and divides by the number of listed nodes
// less one. Betweenness adds the dependencies from every source and halves the sum.
TEST(Centrality, HandDerivedScores) {
  struct Case {
    const char* name;
    std::function<void(Graph&, Ids&)> build;
    CentralityConfig config;
    std::vector<double> closeness;
    std::vector<double> betweenness;
  };
  auto path = [](bool directed) {
    return [directed](Graph& g, Ids& n) {
      // Undirected, A reaches B at 1 and C at 2: (1 + 1/2) / 2 = 0.75, and B gets (1 + 1) / 2 = 1.
      // B lies between A and C in both directions, so its betweenness is 2 / 2 = 1. Read outgoing
      // only, the single path A to C leaves it 0.5.
      n = g.nodes(3);
      g.edge(n[0], n[1], directed);
      g.edge(n[1], n[2], directed);
    };
  };
  CentralityConfig outgoing;
  outgoing.direction = Direction::Outgoing;
  CentralityConfig other_type;
  other_type.edge_type = "rail";
  const Case cases[] = {
      {"a lone node", [](Graph& g, Ids& n) { n = g.nodes(1); }, {}, {0.0}, {0.0}},
      {"undirected path A-B-C", path(false), {}, {0.75, 1.0, 0.75}, {0.0, 1.0, 0.0}},
      {"directed path read both ways", path(true), {}, {0.75, 1.0, 0.75}, {0.0, 1.0, 0.0}},
      {"directed path read outgoing", path(true), outgoing, {0.75, 0.5, 0.0}, {0.0, 0.5, 0.0}},
      {"an edge type nobody carries", path(true), other_type, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      // C has edges but no record: closeness walks through it (A reaches C at 2 hops), the
      // Brandes search stops at the node list.
      {"a neighbour without a node record",
       [](Graph& g, Ids& n) {
         // Two nodes are listed, so closeness divides by 1: A gets 1 + 1/2 = 1.5 and B gets 1 + 1
         // = 2. The missing node adds distance but does not raise the divisor, which lets scores
         // exceed 1.
         Ids all = g.nodes(3);
         g.edge(all[0], all[1], false);
         g.edge(all[1], all[2], false);
         g.drop_node_record(all[2]);
         n = {all[0], all[1]};
       },
       {},
       {1.5, 2.0},
       {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    Ids n;
    c.build(graph, n);
    ScoreMap closeness, betweenness;
    for (std::size_t i = 0; i < n.size(); ++i) {
      closeness[n[i]] = c.closeness[i];
      betweenness[n[i]] = c.betweenness[i];
    }
    auto cl = graph.g.closeness_centrality(c.config);
    ASSERT_TRUE(cl);
    expect_scores(cl->scores, closeness);
    EXPECT_EQ(cl->centrality_type, CentralityType::Closeness);
    EXPECT_FALSE(cl->iterations || cl->converged || cl->sample_count);
    auto bc = graph.g.betweenness_centrality(c.config);
    ASSERT_TRUE(bc);
    expect_scores(bc->scores, betweenness);
    EXPECT_EQ(bc->centrality_type, CentralityType::Betweenness);
    // At the default ratio of 1 each listed node is a source.
    EXPECT_EQ(bc->sample_count, n.size());
    EXPECT_FALSE(bc->iterations || bc->converged);
  }
}

TEST(Centrality, BfsDistancesFollowEveryNeighbourId) {
  Graph graph;
  Ids n = graph.nodes(4);
  graph.edge(n[0], n[1]);
  graph.edge(n[1], n[2]);
  graph.edge(n[3], n[0]);
  // The middle node loses its record but keeps its edges, so the walk still passes through it at 1
  // and reaches the next at 2. The edge from the fourth node points inwards and is not followed.
  graph.drop_node_record(n[1]);
  EXPECT_EQ(graph.g.algo_bfs_distances(n[0], Direction::Outgoing, std::nullopt),
            (std::map<std::uint64_t, std::uint64_t>{{n[0], 0}, {n[1], 1}, {n[2], 2}}));
  EXPECT_EQ(graph.g.algo_bfs_distances(n[0], Direction::Both, "other"),
            (std::map<std::uint64_t, std::uint64_t>{{n[0], 0}}));
}

TEST(Centrality, BrandesSingleSourceStaysInsideTheGivenList) {
  Graph graph;
  Ids n = graph.nodes(4);  // path 1-2-3-4
  for (int i = 0; i < 3; ++i) graph.edge(n[i], n[i + 1], false);
  // A node's dependency adds 1 plus the dependency of each node behind it: 0 for the last, then 1,
  // 2 and 3. The source keeps its own value here, although it would not count towards betweenness.
  EXPECT_EQ(graph.g.brandes_single_source(n[0], n, Direction::Both, std::nullopt),
            (ScoreMap{{n[0], 3.0}, {n[1], 2.0}, {n[2], 1.0}, {n[3], 0.0}}));
  // Without node 3 in the list, 4 is out of reach; a source outside the list still starts.
  EXPECT_EQ(graph.g.brandes_single_source(n[0], {n[1], n[3]}, Direction::Both, std::nullopt),
            (ScoreMap{{n[1], 0.0}, {n[3], 0.0}}));
}

TEST(Centrality, BetweennessSampling) {
  Graph graph;
  Ids n = graph.nodes(4);  // path 1-2-3-4
  for (int i = 0; i < 3; ++i) graph.edge(n[i], n[i + 1], false);
  struct Case {
    // Searching from all four, node 2 lies on 1-3 and 1-4, each in both directions: 4 halved is 2.
    // Ratios above 1 behave as 1. With the two sampled sources, node 2 collects 2 + 1 = 3 and node
    // 3 collects 1, and the factor 4/2 * 0.5 = 1 leaves them as they are.
    double ratio;
    std::uint64_t sample_count;
    std::vector<double> scores;
  } cases[] = {
      // The seed from ratio 0.5 orders the positions 0, 2, 1, 3: sources 1 and 3.
      // Dependencies on 1: (2, 1, 0) for nodes 2..4; on 3: 1 for node 2. Sum ×4/2 ×0.5.
      {0.5, 2, {0.0, 3.0, 1.0, 0.0}},
      {1.0, 4, {0.0, 2.0, 2.0, 0.0}},
      {7.5, 4, {0.0, 2.0, 2.0, 0.0}},
      {kNaN, 4, {0.0, 2.0, 2.0, 0.0}},
      // Nothing searched: zeros, never N / 0.
      {0.0, 0, {0.0, 0.0, 0.0, 0.0}},
      {-1.0, 0, {0.0, 0.0, 0.0, 0.0}},
      {-std::numeric_limits<double>::infinity(), 0, {0.0, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    CentralityConfig config;
    config.sampling_ratio = c.ratio;
    auto result = graph.g.betweenness_centrality(config);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sample_count, c.sample_count);
    expect_scores(
        result->scores,
        {{n[0], c.scores[0]}, {n[1], c.scores[1]}, {n[2], c.scores[2]}, {n[3], c.scores[3]}});
    for (const auto& [id, score] : result->scores) EXPECT_FALSE(std::isnan(score));
  }
}

TEST(Centrality, Eigenvector) {
  CentralityConfig none;
  // Used at the end of this test to read the start values before any iteration.
  none.max_iterations = 0;
  {
    Graph graph;
    Ids n = graph.nodes(1);
    auto lone = graph.g.eigenvector_centrality();
    ASSERT_TRUE(lone);
    // Iteration 1 drops the score from 1 to 0, iteration 2 changes nothing.
    EXPECT_EQ(lone->scores, (ScoreMap{{n[0], 0.0}}));
    EXPECT_EQ(lone->iterations, 2u);
    EXPECT_EQ(lone->converged, true);
    EXPECT_FALSE(lone->sample_count);
  }
  {
    Graph graph;
    Ids n = graph.nodes(3);
    // Neighbours are read both ways by default, so each node sees the other two. From 1/3 each
    // they become 2/3, and scaling to length 1 gives 1/√3. The second iteration repeats that value
    // and converges.
    graph.edge(n[0], n[1]);
    graph.edge(n[1], n[2]);
    graph.edge(n[2], n[0]);
    auto triangle = graph.g.eigenvector_centrality();
    ASSERT_TRUE(triangle);
    EXPECT_EQ(triangle->iterations, 2u);
    EXPECT_EQ(triangle->converged, true);
    for (const auto& [id, score] : triangle->scores) EXPECT_EQ(score, 0.5773502691896257);
  }
  {
    // A path alternates between (1, 2, 1)/√6 and (1, 1, 1)/√3 and never settles.
    Graph graph;
    // Summing neighbours turns equal scores into (1, 2, 1) and those into (2, 2, 2). Odd
    // iterations therefore end on the first shape and even ones on the second, so the default
    // limit of 100 stops on equal scores.
    Ids n = graph.nodes(3);
    graph.edge(n[0], n[1], false);
    graph.edge(n[1], n[2], false);
    auto path = graph.g.eigenvector_centrality();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->iterations, 100u);
    EXPECT_EQ(path->converged, false);
    expect_scores(
        path->scores,
        {{n[0], 1 / std::sqrt(3.0)}, {n[1], 1 / std::sqrt(3.0)}, {n[2], 1 / std::sqrt(3.0)}});
    CentralityConfig one;
    // One iteration stops on the other shape, which shows the alternation.
    one.max_iterations = 1;
    expect_scores(
        graph.g.eigenvector_centrality(one)->scores,
        {{n[0], 1 / std::sqrt(6.0)}, {n[1], 2 / std::sqrt(6.0)}, {n[2], 1 / std::sqrt(6.0)}});
    auto start = graph.g.eigenvector_centrality(none);
    ASSERT_TRUE(start);
    // The start is 1/N per node and is not yet scaled to length 1.
    EXPECT_EQ(start->scores, (ScoreMap{{n[0], 1.0 / 3}, {n[1], 1.0 / 3}, {n[2], 1.0 / 3}}));
    EXPECT_EQ(start->iterations, 0u);
    EXPECT_EQ(start->converged, false);
  }
}

// ---- Communities ----

CommunityResult split(std::map<std::uint64_t, std::uint64_t> communities) {
  // Builds the fields both algorithms share from the assignment alone. The map is walked in id
  // order, so members come out ascending. The optional fields stay absent for the caller to fill
  // in.
  CommunityResult r;
  for (const auto& [node, community] : communities) r.members[community].push_back(node);
  r.community_count = r.members.size();
  // Moved last, after the loop has read it.
  r.communities = std::move(communities);
  return r;
}

TEST(Communities, EmptyGraphAndNodesWithoutEdges) {
  Graph empty;
  EXPECT_EQ(*empty.g.louvain_communities(), CommunityResult{});
  EXPECT_EQ(*empty.g.label_propagation(), CommunityResult{});

  Graph lonely;
  Ids n = lonely.nodes(3);
  CommunityResult singletons = split({{n[0], n[0]}, {n[1], n[1]}, {n[2], n[2]}});
  CommunityResult louvain = singletons;
  // Without edges Louvain reports 0 for modularity and passes, while label propagation below still
  // makes one pass to find that nothing changes.
  louvain.modularity = 0.0;
  louvain.passes = 0;
  EXPECT_EQ(*lonely.g.louvain_communities(), louvain);
  CommunityResult propagation = singletons;
  propagation.iterations = 1;
  EXPECT_EQ(*lonely.g.label_propagation(), propagation);
}

TEST(Communities, LouvainHandDerivedRuns) {
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;  // nodes 1 and 2
    CommunityConfig config;
    std::map<std::uint64_t, std::uint64_t> communities;
    // Adds weight minus k1 * k2 / 2m over the ordered pairs joined inside a community and divides
    // by 2m. The undirected edge has m = 1 and both k = 1: 2 * (1 - 1/2) / 2 = 0.5. The directed
    // one has a single pair and a target weight of 0: (1 - 0) / 2 = 0.5.
    double modularity;
    // Includes the last pass, which finds nothing to move: one pass joins the two nodes and a
    // second confirms it. When no gain is above 0 the first pass is already the last.
    std::uint64_t passes;
  };
  auto with = [](auto change) {
    CommunityConfig c;
    change(c);
    return c;
  };
  // Pass 1 visits 1 then 2, pass 2 visits 2 then 1.
  const Case cases[] = {
      {"an undirected edge joins both in community 2",
       [](Graph& g) { g.edge(1, 2, false); },
       {},
       {{1, 2}, {2, 2}},
       0.5,
       2},
      {"a directed edge moves its source; the target has no weight out",
       [](Graph& g) { g.edge(1, 2, true); },
       {},
       {{1, 2}, {2, 2}},
       0.5,
       2},
      {"resolution 0 makes every gain 0",
       [](Graph& g) { g.edge(1, 2, false); },
       with([](CommunityConfig& c) { c.resolution = 0.0; }),
       {{1, 1}, {2, 2}},
       0.0,
       1},
      // m = 2, k1 = 3 (self-loop 2 + edge 1), k2 = 1: only the self-loop pair is inside a
      // community: (2 - 9/4) / 4.
      {"no pass leaves singletons with their modularity",
       [](Graph& g) {
         g.edge(1, 2, false);
         g.edge(1, 1, false);
       },
       with([](CommunityConfig& c) { c.max_passes = 0; }),
       {{1, 1}, {2, 2}},
       -0.0625,
       0},
      // Node 2's record is gone: it weighs in the modularity as a community of its own but
      // is never joined; 1 has nowhere to go.
      {"an endpoint without a node record",
       [](Graph& g) {
         g.edge(1, 2, false);
         g.drop_node_record(2);
       },
       {},
       {{1, 1}},
       0.0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    // The ids are ignored because the build steps name nodes 1 and 2, which a fresh engine hands
    // out first.
    graph.nodes(2);
    c.build(graph);
    auto result = graph.g.louvain_communities(c.config);
    ASSERT_TRUE(result);
    CommunityResult expected = split(c.communities);
    expected.modularity = c.modularity;
    // A plain value assigned to an optional field, so the comparison also fails if the engine
    // leaves it absent.
    expected.passes = c.passes;
    EXPECT_EQ(*result, expected);
  }
}

TEST(Communities, LabelPropagationHandDerivedRuns) {
  struct Case {
    const char* name;
    int nodes;
    std::function<void(Graph&)> build;
    CommunityConfig config;
    std::map<std::uint64_t, std::uint64_t> communities;
    // Counts the final pass without changes, unless the limit stops the run earlier. In the tie
    // case node 5 changes in the first pass and the second finds nothing left to do.
    std::uint64_t iterations;
  };
  auto with = [](auto change) {
    CommunityConfig c;
    change(c);
    return c;
  };
  const Case cases[] = {
      // 1 is visited first and takes 2's label; then 2 sees its own label on 1.
      {"two joined nodes", 2, [](Graph& g) { g.edge(1, 2, false); }, {}, {{1, 2}, {2, 2}}, 2},
      {"no pass at all",
       2,
       [](Graph& g) { g.edge(1, 2, false); },
       with([](CommunityConfig& c) { c.max_iterations = 0; }),
       {{1, 1}, {2, 2}},
       0},
      {"stops after the last allowed pass even when it changed",
       2,
       [](Graph& g) { g.edge(1, 2, false); },
       with([](CommunityConfig& c) { c.max_iterations = 1; }),
       {{1, 2}, {2, 2}},
       1},
      // 5 sees labels 3 and 7 once each (outgoing only, so 3 and 7 see nobody).
      {"a tie goes to the smallest label",
       7,
       [](Graph& g) {
         // The edge to 7 is made before the edge to 3, so taking the first label met would give 7
         // and fail.
         g.edge(5, 7);
         g.edge(5, 3);
       },
       with([](CommunityConfig& c) { c.direction = Direction::Outgoing; }),
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 3}, {6, 6}, {7, 7}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    // Creates ids 1 up to the given number; nodes that no edge touches must keep their own label.
    graph.nodes(c.nodes);
    c.build(graph);
    auto result = graph.g.label_propagation(c.config);
    ASSERT_TRUE(result);
    CommunityResult expected = split(c.communities);
    expected.iterations = c.iterations;
    EXPECT_EQ(*result, expected);
  }
}

// ---- Whole graphs ----

// Every stored node is scored, also past the 100,000 records a listing returns, and
// Louvain weighs every stored edge.
TEST(GraphAlgorithms, ConsiderEveryStoredNode) {
  // One more than that limit, so a list cut there would come up one node short.
  constexpr std::uint64_t kNodes = 100001;
  TensorStore store;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    // An empty record under the node's key is enough for the node to count as stored.
    ASSERT_TRUE(store.put(node_key(id), TensorData()));
    // Edge id -> hub 1. Only the records: no adjacency, which Louvain does not read.
    TensorData edge;
    edge.set(kFieldFrom, tensor_store::TensorValue::of_scalar(
                             tensor_store::ScalarValue::of_int(static_cast<std::int64_t>(id))));
    // Edge 1 runs from node 1 to itself, so the hub has a self-loop among its edges.
    edge.set(kFieldTo, tensor_store::TensorValue::of_scalar(tensor_store::ScalarValue::of_int(1)));
    ASSERT_TRUE(store.put(edge_key(id), std::move(edge)));
  }
  // Made after the records are written, so the engine has to find them in the store.
  GraphEngine g = GraphEngine::with_store(store);
  EXPECT_EQ(g.pagerank()->scores.size(), kNodes);
  EXPECT_EQ(g.closeness_centrality()->scores.size(), kNodes);
  EXPECT_EQ(g.betweenness_centrality()->scores.size(), kNodes);
  EXPECT_EQ(g.eigenvector_centrality()->scores.size(), kNodes);
  EXPECT_EQ(g.label_propagation()->communities.size(), kNodes);
  auto louvain = g.louvain_communities();
  ASSERT_TRUE(louvain);
  EXPECT_EQ(louvain->communities.size(), kNodes);
  // Each edge pulls its source into the hub's community; a dropped edge would leave a
  // node alone.
  EXPECT_EQ(louvain->community_count, 1u);
}

// A random graph large enough for the pool: the parallel path gives the sequential bits,
// and a second run gives the first run's bits.
TEST(GraphAlgorithms, ParallelRunsEqualSequentialOnes) {
  Graph graph;
  Ids n = graph.nodes(300);
  std::mt19937_64 random(7);
  for (int i = 0; i < 1200; ++i) {
    graph.edge(n[random() % n.size()], n[random() % n.size()], random() % 3 != 0,
               random() % 4 == 0 ? "b" : "a");
  }
  // Leaves 299 stored nodes, and keeps edges to a missing node in play on both paths.
  graph.drop_node_record(n[17]);
  GraphEngine& g = graph.g;
  // If the threshold were higher, the first runs would be sequential too and the comparison would
  // prove nothing.
  ASSERT_LE(g.limits().algorithm_parallel_threshold, 300u);

  CentralityConfig sampled;
  sampled.sampling_ratio = 0.3;
  CentralityConfig typed;
  typed.edge_type = "a";
  typed.direction = Direction::Outgoing;
  PageRankConfig incoming;
  incoming.direction = Direction::Incoming;
  incoming.edge_type = "a";
  auto run_all = [&] {
    std::vector<ScoreMap> scores;
    for (const auto& config : {PageRankConfig{}, incoming}) {
      auto result = g.pagerank(config);
      // Requires more than one iteration, so the bits compared have passed through repeated
      // parallel steps.
      EXPECT_TRUE(result->iterations > 1);
      scores.push_back(result->scores);
      // Wraps the convergence in a one-entry map so that the same bitwise check covers it.
      scores.push_back({{0, result->convergence}});
    }
    for (const auto& config : {CentralityConfig{}, sampled, typed}) {
      scores.push_back(g.closeness_centrality(config)->scores);
      scores.push_back(g.betweenness_centrality(config)->scores);
      scores.push_back(g.eigenvector_centrality(config)->scores);
    }
    return scores;
  };
  // Taken before the limits change, to be compared with the runs at the end.
  auto louvain = g.louvain_communities();
  auto propagation = g.label_propagation();

  std::vector<ScoreMap> parallel = run_all();
  std::vector<ScoreMap> again = run_all();
  GraphEngineLimits sequential_limits = g.limits();
  // No node count reaches the largest value, so every later run is sequential. The other limits
  // keep their values.
  sequential_limits.algorithm_parallel_threshold = std::numeric_limits<std::uint64_t>::max();
  g.TEST_set_limits(sequential_limits);
  std::vector<ScoreMap> sequential = run_all();
  for (std::size_t i = 0; i < parallel.size(); ++i) {
    SCOPED_TRACE(i);
    // Against the second run this catches results that depend on thread timing; against the
    // sequential run it catches sums that depend on how the work was divided.
    expect_same_bits(parallel[i], again[i]);
    expect_same_bits(parallel[i], sequential[i]);
  }
  EXPECT_EQ(*g.louvain_communities(), *louvain);
  EXPECT_EQ(*g.label_propagation(), *propagation);
  // With 299 stored nodes, a count strictly between 1 and 299 shows that some nodes were joined
  // but not all, so the equality above compares a real split.
  EXPECT_GT(louvain->community_count, 1u);
  EXPECT_LT(louvain->community_count, 299u);
}

}  // namespace
}  // namespace quorvel::graph_engine

#include "graph_engine/traversal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "graph_engine/adjacency.hpp"
#include "graph_engine/graph_engine.hpp"
#include "graph_engine/records.hpp"
#include "platform/logging.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::TensorStore;
using Ids = std::vector<std::uint64_t>;
using PV = PropertyValue;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PropertyConditionTest, EvaluateAgainstStoredValues) {
  using enum CompareOp;
  const PropertyMap props = {
      {"i", PV::of_int(3)},
      {"f", PV::of_float(2.5)},
      {"nan", PV::of_float(kNaN)},
      {"s", PV::of_string("abc")},
      {"b", PV::of_bool(true)},
      {"null", PV::of_null()},
      {"dt", PV::of_datetime(5)},
      {"l", PV::of_list({})},
      {"sum", PV::of_float(0.1 + 0.2)},  // 0.30000000000000004
      {"one_up", PV::of_float(1.0 + std::numeric_limits<double>::epsilon())},
  };
  struct Case {
    const char* property;
    CompareOp op;
    PV value;
    bool holds;
  } cases[] = {
      // A missing property compares as a Null one.
      {"missing", Ne, PV::of_int(1), true},
      {"missing", Eq, PV::of_int(1), false},
      {"missing", Eq, PV::of_null(), true},
      {"missing", Ne, PV::of_null(), false},
      {"missing", Le, PV::of_null(), false},
      // Ints, and ints against floats as 64-bit floats.
      {"i", Eq, PV::of_int(3), true},
      {"i", Lt, PV::of_int(4), true},
      {"i", Ge, PV::of_int(4), false},
      {"i", Eq, PV::of_float(3.0), true},
      {"i", Gt, PV::of_float(2.9), true},
      {"f", Lt, PV::of_int(3), true},
      {"f", Eq, PV::of_float(2.5), true},
      // Eq within an absolute bound of 2^-52; the order comparisons stay exact.
      {"sum", Eq, PV::of_float(0.3), true},
      {"sum", Ne, PV::of_float(0.3), false},
      {"sum", Gt, PV::of_float(0.3), true},
      {"one_up", Eq, PV::of_int(1), false},
      {"one_up", Ne, PV::of_float(1.0), true},
      // NaN on either side compares with nothing.
      {"nan", Eq, PV::of_float(kNaN), false},
      {"nan", Le, PV::of_int(1), false},
      {"nan", Ne, PV::of_float(1.0), true},
      {"f", Ge, PV::of_float(kNaN), false},
      // Kind mismatches satisfy only Ne.
      {"s", Eq, PV::of_int(3), false},
      {"s", Ne, PV::of_int(3), true},
      {"i", Eq, PV::of_string("3"), false},
      {"i", Eq, PV::of_bool(true), false},
      {"null", Ne, PV::of_int(0), true},
      // Texts byte-wise.
      {"s", Lt, PV::of_string("abd"), true},
      {"s", Gt, PV::of_string("ab"), true},
      {"s", Eq, PV::of_string("abc"), true},
      {"s", Le, PV::of_string("\xc3\xa9"), true},
      // Bools: Eq and Ne only.
      {"b", Eq, PV::of_bool(true), true},
      {"b", Ne, PV::of_bool(false), true},
      {"b", Gt, PV::of_bool(false), false},
      {"b", Ge, PV::of_bool(true), false},
      // Null against Null: equal, and never ordered.
      {"null", Eq, PV::of_null(), true},
      {"null", Le, PV::of_null(), false},
      {"null", Ge, PV::of_null(), false},
      {"null", Lt, PV::of_null(), false},
      {"null", Ne, PV::of_null(), false},
      {"i", Eq, PV::of_null(), false},
      // DateTime, List and the other structured values never compare.
      {"dt", Eq, PV::of_datetime(5), false},
      {"dt", Ne, PV::of_datetime(5), true},
      {"l", Eq, PV::of_list({}), false},
      {"i", Eq, PV::of_point(0, 0), false},
      {"i", Ne, PV::of_bytes({3}), true},
  };
  for (const auto& c : cases) {
    PropertyCondition condition{c.property, c.op, c.value};
    EXPECT_EQ(condition.evaluate_properties(props), c.holds)
        << c.property << " op " << static_cast<int>(c.op) << " " << to_json(c.value);
  }
  EXPECT_TRUE((PropertyCondition{"x", Ne, PV::of_int(1)}).evaluate_properties({}));
}

// a -> b twice (types E and F), a -- c undirected, a -> a, d -> a with a property.
class Traversal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c", "d"}) {
      ASSERT_TRUE(g.create_node("N", {{"name", PV::of_string(name)}}));
    }
    ab = *g.create_edge(a, b, "E", {}, true);
    ab2 = *g.create_edge(a, b, "F", {{"w", PV::of_int(1)}}, true);
    ac = *g.create_edge(a, c, "E", {}, false);
    aa = *g.create_edge(a, a, "E", {}, true);
    da = *g.create_edge(d, a, "E", {{"w", PV::of_int(5)}}, true);
  }

  static Ids node_ids(const std::vector<Node>& nodes) {
    Ids ids;
    for (const Node& n : nodes) ids.push_back(n.id);
    return ids;
  }
  static Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  GraphEngine g = GraphEngine::with_store(TensorStore());
  const std::uint64_t a = 1, b = 2, c = 3, d = 4;
  std::uint64_t ab = 0, ab2 = 0, ac = 0, aa = 0, da = 0;
};

TEST_F(Traversal, NeighboursAndEdgesByDirection) {
  using enum Direction;
  struct Case {
    std::uint64_t node;
    Direction direction;
    Ids neighbors;     // sorted nodes
    Ids neighbor_ids;  // following undirected edges both ways, sorted here
    Ids edges;
  } cases[] = {
      {a, Outgoing, {b, c}, {b, c}, {ab, ab2, ac, aa}},
      {a, Incoming, {c, d}, {c, d}, {ac, aa, da}},
      {a, Both, {b, c, d}, {b, c, d}, {ab, ab2, ac, aa, da}},
      {b, Outgoing, {}, {}, {}},
      {b, Incoming, {a}, {a}, {ab, ab2}},
      {c, Outgoing, {a}, {a}, {ac}},
      {c, Incoming, {a}, {a}, {ac}},
      {d, Incoming, {}, {}, {}},
  };
  for (const auto& k : cases) {
    auto direction = direction_name(k.direction);
    auto nodes = g.neighbors(k.node, std::nullopt, k.direction);
    ASSERT_TRUE(nodes);
    EXPECT_EQ(node_ids(*nodes), k.neighbors) << k.node << " " << direction;
    EXPECT_EQ(sorted(g.get_neighbor_ids_filtered(k.node, std::nullopt, k.direction, nullptr)),
              k.neighbor_ids)
        << k.node << " " << direction;
    auto edges = g.edges_of(k.node, k.direction);
    ASSERT_TRUE(edges);
    Ids edge_ids;
    for (const Edge& e : *edges) edge_ids.push_back(e.id);
    EXPECT_EQ(edge_ids, k.edges) << k.node << " " << direction;
  }
  EXPECT_EQ(g.neighbors(9, std::nullopt, Both).error().message(), "Node not found: 9");
  EXPECT_EQ(g.edges_of(9, Both).error().message(), "Node not found: 9");
  EXPECT_EQ(g.get_neighbor_ids_filtered(9, std::nullopt, Both, nullptr), Ids{});
}

TEST_F(Traversal, NeighbourFilters) {
  using enum Direction;
  auto ids = [&](std::optional<std::string_view> type, const NeighborFilter* filter) {
    return node_ids(*g.neighbors(a, type, Both, filter));
  };
  EXPECT_EQ(ids("F", nullptr), Ids{b});
  EXPECT_EQ(ids("", nullptr), Ids{});
  NeighborFilter heavy{{}, {{"w", CompareOp::Gt, PV::of_int(2)}}};
  EXPECT_EQ(ids(std::nullopt, &heavy), Ids{d});
  NeighborFilter not_c{{{"name", CompareOp::Ne, PV::of_string("c")}}, {}};
  EXPECT_EQ(ids("E", &not_c), (Ids{b, d}));
  // Neighbour ids apply only the edge conditions.
  EXPECT_EQ(sorted(g.get_neighbor_ids_filtered(a, std::nullopt, Both, &not_c)), (Ids{b, c, d}));
  EXPECT_EQ(g.get_neighbor_ids_filtered(a, std::nullopt, Both, &heavy), Ids{d});

  // A test of the whole edge: each edge is asked once, even an undirected one that both lists
  // name, and a neighbour is reached when any edge to it passes.
  auto along = [&](Direction direction, auto follows) {
    std::vector<std::uint64_t> asked;
    auto nodes = g.neighbors_along(a, direction, [&](const Edge& edge) {
      asked.push_back(edge.id);
      return follows(edge);
    });
    Ids once = sorted(asked);
    once.erase(std::unique(once.begin(), once.end()), once.end());
    EXPECT_EQ(sorted(asked), once);
    return node_ids(*nodes);
  };
  const auto typed = [](std::string_view type) {
    return [type](const Edge& edge) { return edge.edge_type == type; };
  };
  EXPECT_EQ(along(Both, typed("F")), Ids{b});
  EXPECT_EQ(along(Both, typed("E")), (Ids{b, c, d}));  // never a itself over its loop
  EXPECT_EQ(along(Outgoing, [](const Edge& edge) { return edge.properties.contains("w"); }),
            Ids{b});
  EXPECT_EQ(along(Incoming, [](const Edge&) { return true; }), (Ids{c, d}));
  EXPECT_EQ(g.neighbors_along(9, Both, [](const Edge&) { return true; }).error().message(),
            "Node not found: 9");
}

TEST_F(Traversal, DanglingEdgeIdsArePassedOver) {
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink scoped(sink);
  ASSERT_TRUE(g.store().remove(edge_key(ab)));
  ASSERT_TRUE(g.store().remove(node_key(d)));  // a neighbour without its record
  EXPECT_EQ(node_ids(*g.neighbors(a, std::nullopt, Direction::Both)), (Ids{b, c}));
  EXPECT_EQ(g.edges_of(a, Direction::Outgoing)->size(), 3u);
  int orphaned = 0;
  for (const auto& entry : sink->entries()) {
    if (entry.level != platform::log::Level::Warn || entry.target != "graph_engine") continue;
    ++orphaned;
    EXPECT_EQ(entry.message, "orphaned edge ID in edge list");
    EXPECT_EQ(std::get<std::uint64_t>(*entry.field("edge_id")), ab);
  }
  EXPECT_EQ(orphaned, 1);
  EXPECT_EQ(g.find_path(b, a)->edges, Ids{ab2});
}

TEST_F(Traversal, PathsWalkEdgesBothWays) {
  struct Case {
    std::uint64_t from, to;
    Path path;
  } cases[] = {
      {b, a, {{b, a}, {ab}}},  // against the edge's direction
      {a, a, {{a}, {}}},
      {b, d, {{b, a, d}, {ab, da}}},
      {c, b, {{c, a, b}, {ac, ab}}},
  };
  for (const auto& k : cases) {
    auto path = g.find_path(k.from, k.to);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, k.path) << k.from << " -> " << k.to;
  }
  std::uint64_t lone = *g.create_node("N", {});
  EXPECT_EQ(g.find_path(a, lone).error().message(), "No path found between nodes");
  EXPECT_EQ(g.find_path(9, 10).error().message(), "Node not found: 9");
  EXPECT_EQ(g.find_path(a, 10).error().message(), "Node not found: 10");
}

TEST_F(Traversal, ShortestPathTiesGoToTheEarlierListEntry) {
  // a -> e -> x and a -> f -> x, with a's edge to e created first; then the reverse order.
  for (bool e_first : {true, false}) {
    std::uint64_t e = *g.create_node("N", {}), f = *g.create_node("N", {});
    std::uint64_t x = *g.create_node("N", {});
    std::uint64_t first = *g.create_edge(a, e_first ? e : f, "E", {}, true);
    ASSERT_TRUE(g.create_edge(a, e_first ? f : e, "E", {}, true));
    ASSERT_TRUE(g.create_edge(e, x, "E", {}, true));
    ASSERT_TRUE(g.create_edge(f, x, "E", {}, true));
    auto path = g.find_path(a, x);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->nodes[1], e_first ? e : f);
    EXPECT_EQ(path->edges[0], first);
  }
}

TEST_F(Traversal, PathFiltersSkipIntermediateNodesButNeverTheTarget) {
  // b's only way to d is through a, whose name fails the condition.
  NeighborFilter skip_a{{{"name", CompareOp::Ne, PV::of_string("a")}}, {}};
  EXPECT_FALSE(g.find_path(b, d, &skip_a));
  EXPECT_TRUE(g.find_path(b, a, &skip_a));
  NeighborFilter light{{}, {{"w", CompareOp::Lt, PV::of_int(3)}}};
  EXPECT_EQ(g.find_path(b, a, &light)->edges, Ids{ab2});
  EXPECT_EQ(g.find_path(a, d, &light).error().kind(), GraphError::Kind::PathNotFound);
}

// A search from both ends must stay off once a listing turns one-sided: here the target's
// in list is removed behind the engine, so nothing leads back from it, while the walk from
// the start still reaches it. The start's many neighbours would make a search from both
// ends turn to the target's side first.
TEST_F(Traversal, PathsStayExactWhenAListingTurnsOneSided) {
  Ids n;
  for (int i = 0; i < 7; ++i) n.push_back(*g.create_node("N", {}));
  const std::uint64_t s = n[0], t = n[3];
  Path chain{{s, n[1], n[2], t}, {}};
  for (int i = 0; i < 3; ++i) chain.edges.push_back(*g.create_edge(n[i], n[i + 1], "E", {}, true));
  for (int i = 4; i < 7; ++i) ASSERT_TRUE(g.create_edge(s, n[i], "E", {}, true));
  EXPECT_EQ(*g.find_path(s, t), chain);
  ASSERT_TRUE(g.store().remove(node_in_key(t)));
  EXPECT_EQ(*g.find_path(s, t), chain);
  EXPECT_EQ(g.find_path(t, s).error().kind(), GraphError::Kind::PathNotFound);
  const NeighborFilter no_conditions;
  EXPECT_EQ(*g.find_path(s, t, &no_conditions), chain);
}

// A graph filled straight from lists, as records behind the engine can leave it.
struct Listing {
  std::uint64_t node;
  bool out;
  Ids edges;
};
struct EdgeRecord {
  std::uint64_t id, from, to;
  bool directed = true;
};

AdjacencyGraph graph_of(const Ids& records, const std::vector<EdgeRecord>& edges,
                        const std::vector<Listing>& lists) {
  AdjacencyGraph graph;
  for (std::uint64_t id : records) {
    AdjacencyChange change;
    change.kind = AdjacencyChange::Kind::Node;
    change.id = id;
    graph.apply(std::move(change));
  }
  for (const EdgeRecord& e : edges) {
    AdjacencyChange change;
    change.kind = AdjacencyChange::Kind::Edge;
    change.id = e.id;
    change.link = EdgeLink{e.from, e.to, 0, e.directed};
    change.type = "E";
    graph.apply(std::move(change));
  }
  for (const Listing& l : lists) {
    AdjacencyChange change;
    change.kind = AdjacencyChange::Kind::Adjacency;
    change.id = l.node;
    change.out = l.out;
    change.edges = l.edges;
    graph.apply(std::move(change));
  }
  return graph;
}

// Edges listed at one end only, counted as lists and edge records change.
TEST(PathSearch, OneSidedEdgesAreCounted) {
  // Nodes 1, 2, 3 have records, 4 and 5 none. 10 is 1 -> 2, 11 is 2 -- 3 undirected, 12 is
  // 4 -> 5, 13 is 2 -> 4, 14 is 1 -> 1.
  const Ids records = {1, 2, 3};
  const std::vector<EdgeRecord> edges = {
      {10, 1, 2}, {11, 2, 3, false}, {12, 4, 5}, {13, 2, 4}, {14, 1, 1}};
  struct Case {
    const char* why;
    std::vector<Listing> lists;
    std::size_t one_sided;
  } cases[] = {
      {"each edge at both ends", {{1, true, {10}}, {2, false, {10, 11}}, {3, true, {11}}}, 0},
      {"an undirected edge in one list of each end, twice at one",
       {{2, true, {11}}, {2, false, {11}}, {3, false, {11}}},
       0},
      {"a directed edge at its start only", {{1, true, {10}}}, 1},
      {"a directed edge at its end only", {{2, false, {10}}}, 1},
      {"an undirected edge at one end only", {{2, true, {11}}, {2, false, {11}}}, 1},
      {"at a node without a record", {{4, true, {13, 12}}, {2, true, {13}}}, 1},
      {"two edges, each at one end", {{1, true, {10}}, {3, true, {11}}}, 2},
      {"ids without an edge record, and an edge the list's node is not on",
       {{1, true, {10, 99}}, {2, false, {10}}, {3, true, {10}}},
       0},
      {"a self-loop", {{1, true, {14}}}, 0},
  };
  for (const auto& k : cases) {
    AdjacencyGraph graph = graph_of(records, edges, k.lists);
    EXPECT_EQ(graph.one_sided_edges(), k.one_sided) << k.why;
  }

  // The count follows later changes: a list emptied, an edge moved, an edge record gone.
  AdjacencyGraph graph = graph_of(records, edges, {{1, true, {10}}, {2, false, {10, 13}}});
  EXPECT_EQ(graph.one_sided_edges(), 1u);  // 13 is not at 4
  AdjacencyChange change;
  change.kind = AdjacencyChange::Kind::Adjacency;
  change.id = 4;
  change.out = false;
  change.edges = {13};
  graph.apply(change);
  EXPECT_EQ(graph.one_sided_edges(), 0u);
  change = {};
  change.kind = AdjacencyChange::Kind::Edge;
  change.id = 10;
  change.link = EdgeLink{1, 3, 0, true};
  graph.apply(change);
  EXPECT_EQ(graph.one_sided_edges(), 1u);  // 10 is listed at 1 but not at 3
  change.link.reset();
  graph.apply(change);
  EXPECT_EQ(graph.one_sided_edges(), 0u);
  change = {};
  change.kind = AdjacencyChange::Kind::Adjacency;
  change.id = 2;
  change.out = false;
  change.removed = true;
  graph.apply(change);
  EXPECT_EQ(graph.one_sided_edges(), 1u);  // 13 is at 4 only
}

// The count kept through random rewrites of lists (an id added, one removed, the list
// reordered or replaced) and of edge records, against a count made afresh each time.
TEST(PathSearch, OneSidedEdgesFollowEveryRewrite) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t node_count = 2 + rng() % 5;
    auto any_node = [&] { return 1 + rng() % node_count; };
    std::map<std::uint64_t, EdgeRecord> edges;
    std::map<std::pair<std::uint64_t, bool>, Ids> lists;
    AdjacencyGraph graph;
    for (int step = 0; step < 40; ++step) {
      const std::uint64_t edge_id = 100 + rng() % 8;
      AdjacencyChange change;
      if (rng() % 3 == 0) {
        change.kind = AdjacencyChange::Kind::Edge;
        change.id = edge_id;
        if (rng() % 4 == 0) {
          edges.erase(edge_id);
        } else {
          edges[edge_id] = {edge_id, any_node(), any_node()};
          change.link = EdgeLink{edges[edge_id].from, edges[edge_id].to, 0, true};
        }
      } else {
        const std::pair<std::uint64_t, bool> key{any_node(), rng() % 2 == 0};
        Ids& list = lists[key];
        switch (rng() % 4) {
          case 0:
            list.insert(list.begin() + static_cast<long>(rng() % (list.size() + 1)), edge_id);
            break;
          case 1:
            if (!list.empty()) list.erase(list.begin() + static_cast<long>(rng() % list.size()));
            break;
          case 2:
            std::shuffle(list.begin(), list.end(), rng);
            break;
          case 3:
            list.assign(rng() % 4, edge_id);
            break;
        }
        change.kind = AdjacencyChange::Kind::Adjacency;
        change.id = key.first;
        change.out = key.second;
        change.edges = list;
        change.removed = list.empty() && rng() % 2 == 0;
      }
      graph.apply(std::move(change));
      std::size_t one_sided = 0;
      for (const auto& [id, e] : edges) {
        auto listed_at = [&](std::uint64_t node) {
          for (bool out : {true, false}) {
            const Ids& ids = lists[{node, out}];
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
          }
          return false;
        };
        if (e.from != e.to && listed_at(e.from) != listed_at(e.to)) ++one_sided;
      }
      ASSERT_EQ(graph.one_sided_edges(), one_sided) << "round " << round << " step " << step;
    }
  }
}

// A cache read from records behind the engine counts as one kept in step change by change.
TEST(PathSearch, OneSidedEdgesAfterARebuild) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    TensorStore store;
    GraphEngine g = GraphEngine::with_store(store);
    Ids nodes, edges;
    for (int i = 0; i < 6; ++i) nodes.push_back(*g.create_node("N", {}));
    for (int i = 0; i < 12; ++i) {
      edges.push_back(*g.create_edge(nodes[rng() % 6], nodes[rng() % 6], "E", {}, rng() % 2));
    }
    for (int i = 0; i < static_cast<int>(rng() % 3); ++i) {
      const std::uint64_t n = nodes[rng() % 6];
      (void)store.remove(rng() % 2 ? node_in_key(n) : node_out_key(n));
    }
    AdjacencyGraph read;
    read.rebuild(store);
    std::vector<std::string> keys = store.scan("");
    std::shuffle(keys.begin(), keys.end(), rng);
    AdjacencyGraph kept;
    for (const std::string& key : keys) {
      auto record = store.get(key);
      kept.apply(AdjacencyGraph::change_for(key, &*record));
    }
    EXPECT_EQ(read.one_sided_edges(), kept.one_sided_edges()) << "round " << round;
  }
}

// Random small graphs as records can leave them: multi-edges, self-loops, undirected edges,
// lists in any order, nodes without records, ids without edge records, edges listed at
// nodes they do not touch, entries twice, and listings at one end only. The cache counts
// the edges listed at one end only, and wherever there are none, the search from both ends
// returns the walk's path between every pair of nodes.
TEST(PathSearch, FromBothEndsFindsTheWalksPath) {
  std::mt19937_64 rng(7);
  auto chance = [&](int one_in) { return rng() % one_in == 0; };
  for (int round = 0; round < 4000; ++round) {
    const std::uint64_t node_count = 2 + rng() % 9;
    auto any_node = [&] { return 1 + rng() % node_count; };
    Ids records;
    for (std::uint64_t id = 1; id <= node_count; ++id) {
      if (!chance(8)) records.push_back(id);
    }
    std::vector<EdgeRecord> edges;
    std::map<std::pair<std::uint64_t, bool>, Ids> lists;
    const std::size_t edge_count = rng() % (3 * node_count);
    for (std::uint64_t i = 0; i < edge_count; ++i) {
      EdgeRecord e{100 + i, any_node(), chance(6) ? 0 : any_node(), !chance(3)};
      if (e.to == 0) e.to = e.from;
      lists[{e.from, true}].push_back(e.id);
      lists[{e.to, false}].push_back(e.id);
      if (!e.directed) {
        lists[{e.from, false}].push_back(e.id);
        lists[{e.to, true}].push_back(e.id);
      }
      edges.push_back(e);
    }
    auto any_list = [&]() -> Ids& { return lists[{any_node(), chance(2)}]; };
    const int changes = chance(2) ? 0 : 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < changes && !edges.empty(); ++i) {
      const std::uint64_t edge_id = edges[rng() % edges.size()].id;
      switch (rng() % 5) {
        case 0: {  // a listing dropped
          Ids& list = any_list();
          if (!list.empty()) list.erase(list.begin() + static_cast<long>(rng() % list.size()));
          break;
        }
        case 1:  // an id without an edge record
          any_list().push_back(999);
          break;
        case 2:  // an edge listed wherever, perhaps at a node it does not touch
          any_list().push_back(edge_id);
          break;
        case 3: {  // an entry twice
          Ids& list = any_list();
          if (!list.empty()) list.push_back(list[rng() % list.size()]);
          break;
        }
        case 4:  // an edge record gone
          std::erase_if(edges, [&](const EdgeRecord& e) { return e.id == edge_id; });
          break;
      }
    }
    std::vector<Listing> listings;
    for (auto& [key, ids] : lists) {
      if (chance(2)) std::shuffle(ids.begin(), ids.end(), rng);
      listings.push_back({key.first, key.second, ids});
    }
    const AdjacencyGraph graph = graph_of(records, edges, listings);
    std::size_t one_sided = 0;
    for (const EdgeRecord& e : edges) {
      auto listed_at = [&](std::uint64_t node) {
        for (bool out : {true, false}) {
          const Ids& ids = lists[{node, out}];
          if (std::find(ids.begin(), ids.end(), e.id) != ids.end()) return true;
        }
        return false;
      };
      if (e.from != e.to && listed_at(e.from) != listed_at(e.to)) ++one_sided;
    }
    ASSERT_EQ(graph.one_sided_edges(), one_sided) << "round " << round;
    if (one_sided != 0) continue;
    for (std::uint64_t from = 1; from <= node_count; ++from) {
      for (std::uint64_t to = 1; to <= node_count; ++to) {
        EXPECT_EQ(path_search::from_both_ends(graph, from, to),
                  path_search::breadth_first(graph, from, to))
            << "round " << round << ": " << from << " -> " << to;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::graph_engine

/*
 * Checks path matching against a small fixed graph and, in a second suite, against larger graphs
 * whose start nodes sit just below, at and above the count where matching moves to the pool. Small
 * helpers build the steps, the engine matches them, and each match is rendered as one short text,
 * so comparing string lists checks bindings and order together. Expected texts name nodes and
 * edges by id, and ids are expected to follow creation order from 1. Reordering the creation calls
 * in the fixture therefore changes the expected values too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::TensorStore;
using V = PropertyValue;

// A null argument leaves its optional empty, so the step binds no variable or accepts a node
// whatever its labels. The checks are needed because building a std::string from a null pointer is
// undefined.
NodePattern node_step(const char* variable = nullptr, const char* label = nullptr) {
  NodePattern p;
  if (variable) p.variable = variable;
  if (label) p.label = label;
  return p;
}

// Without a range the step is a single hop and its variable binds an Edge; with one, even 1..1,
// the variable binds a Path.
EdgePattern edge_step(const char* variable = nullptr, Direction direction = Direction::Outgoing,
                      std::optional<HopRange> range = std::nullopt) {
  EdgePattern p;
  if (variable) p.variable = variable;
  p.direction = direction;
  p.variable_length = range;
  return p;
}

// "a=1 e=e3 p=1-2-3": each binding by name, nodes by id, edges as e{id}, paths by node ids.
std::string show(const PatternMatch& match) {
  std::string out;
  // The bindings are a std::map, so the names come out sorted and not in step order: a hop from a
  // over e to b shows as "a=1 b=2 e=e1".
  for (const auto& [name, binding] : match.bindings) {
    if (!out.empty()) out += ' ';
    out += name + '=';
    if (const Node* n = std::get_if<Node>(&binding)) {
      out += std::to_string(n->id);
    } else if (const Edge* e = std::get_if<Edge>(&binding)) {
      out += 'e' + std::to_string(e->id);
    } else {
      // Only Path is left once Node and Edge have been ruled out, so this get cannot throw. A path
      // of zero hops holds one node and shows without a dash, as in "p=1".
      const Path& p = std::get<Path>(binding);
      for (std::size_t i = 0; i < p.nodes.size(); ++i) {
        out += (i ? "-" : "") + std::to_string(p.nodes[i]);
      }
    }
  }
  return out;
}

// Keeps the order of the matches, so the tests also fix the order in which they are found.
std::vector<std::string> shown(const PatternMatchResult& result) {
  std::vector<std::string> out;
  for (const PatternMatch& m : result.matches) out.push_back(show(m));
  return out;
}

// 1 -> 2 -> 3 -> 4 -> 5 (a chain of KNOWS edges 1..4), 6 <-> 7 (edges 5 and 6, a cycle),
// a self-loop on 8 (edge 7) and an undirected LIKES edge between 1 and 6 (edge 8).
class Patterns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node 1 is the only Start, nodes 2 to 8 are Mid, and 2, 4, 6 and 8 are Even as well. The
    // property i repeats the expected id, which lets a condition pick a node by value.
    for (int i = 1; i <= 8; ++i) {
      std::vector<std::string> labels = {i == 1 ? "Start" : "Mid"};
      if (i % 2 == 0) labels.push_back("Even");
      ASSERT_TRUE(g.create_node_with_labels(labels, {{"i", V::of_int(i)}}));
    }
    // The property w holds the source id, so edges 1 to 7 have w = 1, 2, 3, 4, 6, 7 and 8.
    for (auto [from, to] : {std::pair{1, 2}, {2, 3}, {3, 4}, {4, 5}, {6, 7}, {7, 6}, {8, 8}}) {
      ASSERT_TRUE(g.create_edge(from, to, "KNOWS", {{"w", V::of_int(from)}}, true));
    }
    // This edge is undirected, so outgoing and incoming steps from node 1 both reach 6 over it. It
    // has no w, which keeps it out of conditions on that property.
    ASSERT_TRUE(g.create_edge(1, 6, "LIKES", {}, false));
  }
  // An absent limit leaves the engine's default in force.
  std::vector<std::string> run(PathPattern path, std::optional<std::uint64_t> limit = {}) {
    auto result = g.match_pattern(Pattern{std::move(path), limit});
    EXPECT_TRUE(result);
    return shown(*result);
  }
  GraphEngine g = GraphEngine::with_store(TensorStore());
};

TEST_F(Patterns, StepsRangesAndDirections) {
  auto range = [](std::uint64_t lo, std::uint64_t hi) { return HopRange{lo, hi}; };
  EdgePattern knows = edge_step("e").with_edge_type("KNOWS");
  // Asking for w >= 3 drops edges 1 and 2 by value and edge 8 for lack of the property, leaving
  // edges 3 to 7.
  EdgePattern heavy = edge_step("e");
  heavy.conditions = {{"w", CompareOp::Ge, V::of_int(3)}};
  // The stored i is an Int and the condition a Float, so a match on node 4 shows that equality
  // crosses the two numeric types.
  NodePattern even_i = node_step("b");
  even_i.conditions = {{"i", CompareOp::Eq, V::of_float(4.0)}};
  NodePattern start_by_value = node_step("a");
  start_by_value.conditions = {{"i", CompareOp::Eq, V::of_int(7)}};
  // No node holds x, and a missing property is NULL.
  NodePattern without_x = node_step("a");
  // The first condition holds for all eight nodes, so the second alone narrows the result to 7 and
  // 8.
  without_x.conditions = {{"x", CompareOp::Eq, V::of_null()}, {"i", CompareOp::Ge, V::of_int(7)}};

  // Order matters in the expected lists. For the range 1..2 in both directions from node 1, the
  // paths 1-2 and 1-6 are reported first; then 6, reached last, is expanded before 2, giving 1-6-7
  // ahead of 1-2-3. Single hops may return over the edge just used, as in "a=1 b=2 c=1", while
  // ranges do not revisit a node of their path.
  struct Case {
    const char* what;
    PathPattern path;
    std::vector<std::string> expected;
  } cases[] = {
      {"one node step", PathPattern{{node_step("a", "Even")}}, {"a=2", "a=4", "a=6", "a=8"}},
      {"an unknown label", PathPattern{{node_step("a", "Nobody")}}, {}},
      {"one hop",
       PathPattern::make(node_step("a", "Start"), edge_step("e"), node_step("b")),
       {"a=1 b=2 e=e1", "a=1 b=6 e=e8"}},
      {"typed hop",
       PathPattern::make(node_step("a", "Start"), knows, node_step("b")),
       {"a=1 b=2 e=e1"}},
      {"edge conditions",
       PathPattern::make(node_step("a", "Mid"), heavy, node_step("b")),
       {"a=3 b=4 e=e3", "a=4 b=5 e=e4", "a=6 b=7 e=e5", "a=7 b=6 e=e6", "a=8 b=8 e=e7"}},
      {"node conditions with float equality",
       PathPattern::make(node_step("a", "Mid"), edge_step(), even_i),
       {"a=3 b=4"}},
      {"start from an equality lookup",
       PathPattern::make(start_by_value, edge_step("e"), node_step("b")),
       {"a=7 b=6 e=e6"}},
      {"start from a property the nodes lack", PathPattern{{without_x}}, {"a=7", "a=8"}},
      {"incoming",
       PathPattern::make(node_step("a", "Start"), edge_step("e", Direction::Incoming),
                         node_step("b")),
       {"a=1 b=6 e=e8"}},
      {"both ways, back over the same edge",
       PathPattern::make(node_step("a", "Start"), edge_step(nullptr, Direction::Both),
                         node_step("b"))
           .extend(edge_step(nullptr, Direction::Both), node_step("c")),
       {"a=1 b=2 c=3", "a=1 b=2 c=1", "a=1 b=6 c=7", "a=1 b=6 c=1"}},
      {"a self-loop reaches its node",
       PathPattern::make(node_step("a", "Even"), knows, node_step("b", "Even")),
       {"a=8 b=8 e=e7"}},
      {"a variable bound twice keeps the later node",
       PathPattern::make(node_step("a", "Start"), knows, node_step("a")),
       {"a=2 e=e1"}},
      {"range 1..3",
       PathPattern::make(node_step("a", "Start"),
                         edge_step("p", Direction::Outgoing, range(1, 3)).with_edge_type("KNOWS"),
                         node_step("b")),
       {"a=1 b=2 p=1-2", "a=1 b=3 p=1-2-3", "a=1 b=4 p=1-2-3-4"}},
      {"range 0..2",
       PathPattern::make(node_step("a", "Start"),
                         edge_step("p", Direction::Outgoing, range(0, 2)).with_edge_type("KNOWS"),
                         node_step("b")),
       {"a=1 b=1 p=1", "a=1 b=2 p=1-2", "a=1 b=3 p=1-2-3"}},
      {"range 0..0",
       PathPattern::make(node_step("a", "Start"), edge_step("p", Direction::Outgoing, range(0, 0)),
                         node_step("b")),
       {"a=1 b=1 p=1"}},
      {"range with min above max",
       PathPattern::make(node_step("a", "Start"), edge_step("p", Direction::Outgoing, range(3, 1)),
                         node_step("b")),
       {}},
      {"range tests only the last node",
       PathPattern::make(node_step("a", "Start"),
                         edge_step("p", Direction::Outgoing, range(1, 4)).with_edge_type("KNOWS"),
                         node_step("b", "Even")),
       {"a=1 b=2 p=1-2", "a=1 b=4 p=1-2-3-4"}},
      {"a cycle is never walked back to its start",
       PathPattern::make(start_by_value,
                         edge_step("p", Direction::Outgoing, range(1, 5)).with_edge_type("KNOWS"),
                         node_step("b")),
       {"a=7 b=6 p=7-6"}},
      {"the deepest most recent path comes first",
       PathPattern::make(node_step("a", "Start"), edge_step("p", Direction::Both, range(1, 2)),
                         node_step("b")),
       {"a=1 b=2 p=1-2", "a=1 b=6 p=1-6", "a=1 b=7 p=1-6-7", "a=1 b=3 p=1-2-3"}},
      {"a range inside a longer path",
       PathPattern::make(
           node_step("a", "Start"),
           edge_step(nullptr, Direction::Outgoing, range(2, 2)).with_edge_type("KNOWS"),
           node_step("b"))
           .extend(edge_step("e"), node_step("c")),
       {"a=1 b=3 c=4 e=e3"}},
      {"an edge step first", PathPattern{{edge_step(), node_step()}}, {}},
      {"two node steps in a row", PathPattern{{node_step("a", "Start"), node_step("b")}}, {}},
      {"a trailing edge step", PathPattern{{node_step("a", "Start"), edge_step()}}, {}},
      {"no steps", PathPattern{}, {}},
  };
  // The path is moved out, so a case can run only once; its description marks a failing row.
  for (Case& c : cases) EXPECT_EQ(run(std::move(c.path)), c.expected) << c.what;
}

TEST_F(Patterns, LimitsAndCounters) {
  auto each_mid = [] { return PathPattern{{node_step("a", "Mid")}}; };  // nodes 2..8
  // Seven nodes are Mid. Limit 2 stops with five start nodes unexamined, and limit 0 with all
  // seven, so both are truncated. Limit 7 is reached on the last start node, which leaves none, so
  // it is not.
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t found;
    bool truncated;
  } cases[] = {{2, 2, true}, {7, 7, false}, {0, 0, true}, {std::nullopt, 7, false}};
  for (const Case& c : cases) {
    auto result = g.match_pattern(Pattern{each_mid(), c.limit});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stats.matches_found, c.found);
    EXPECT_EQ(result->matches.size(), c.found);
    EXPECT_EQ(result->stats.truncated, c.truncated);
  }
  // Limit reached inside the only start node: not truncated, though matches were left.
  auto inner = g.match_pattern(
      Pattern{PathPattern::make(node_step("a", "Start"), edge_step(nullptr, Direction::Both),
                                node_step("b")),
              1});
  // Node 1 has the neighbours 2 and 6, so a second match existed when the limit of 1 was hit.
  EXPECT_EQ(inner->matches.size(), 1u);
  EXPECT_FALSE(inner->stats.truncated);

  // Start node 1: candidates 2 and 6 over the out list; only 6 is Even.
  auto counted = g.match_pattern(
      Pattern{PathPattern::make(node_step("a", "Start"), edge_step(), node_step("b", "Even")), {}});
  // Nodes 2 and 6 both carry Even and pass the node step, which gives 1 start node + 2 candidates
  // = 3.
  EXPECT_EQ(counted->stats.nodes_evaluated, 3u);  // the start, then 2 and 6
  // The outgoing candidates of node 1 are edge 1 and the undirected edge 8.
  EXPECT_EQ(counted->stats.edges_evaluated, 2u);

  Pattern two_hops{PathPattern::make(node_step("a", "Mid"), edge_step(), node_step("b")), 1};
  // The seven are 2-3, 3-4, 4-5, 6-7, 6-1 over the undirected edge, 7-6 and 8-8; node 5 has no
  // outgoing edge.
  EXPECT_EQ(g.count_pattern_matches(two_hops), 7u);  // the limit is ignored
  // Existence does not depend on the limit either: a limit of 0 still answers true.
  EXPECT_EQ(g.pattern_exists(Pattern{two_hops.path, 0}), true);
  EXPECT_EQ(g.pattern_exists(Pattern{PathPattern{{node_step("a", "Nobody")}}, {}}), false);
}

// From 100 start nodes the matching runs on the pool; its matches equal those of matching
// each start node on its own, in start order.
TEST(PatternsInParallel, EqualTheSequentialMatches) {
  // The three sizes lie one below the threshold, on it and well above it.
  for (int starts : {99, 100, 150}) {
    GraphEngine g = GraphEngine::with_store(TensorStore());
    std::vector<std::uint64_t> hubs;
    for (int i = 0; i < starts; ++i) {
      // The shared label S selects all hubs at once, while S0, S1 and so on select one each for
      // the sequential runs.
      hubs.push_back(*g.create_node_with_labels({"S", "S" + std::to_string(i)}, {}));
    }
    for (int i = 0; i < starts; ++i) {
      // Hubs get 0 to 3 outgoing edges by turns, so start nodes yield unequal numbers of matches.
      // The targets are computed, not random: hub 3 of 100 points to the hubs at indexes 22, 23
      // and 24.
      for (int k = 1; k <= i % 4; ++k) {
        ASSERT_TRUE(g.create_edge(hubs[i], hubs[(i * 7 + k) % starts], "E", {}, true));
      }
    }
    auto pattern = [](const std::string& label) {
      return PathPattern::make(node_step("a", label.c_str()), edge_step("e"), node_step("b"))
          .extend(edge_step("f", Direction::Both), node_step("c"));
    };
    // Collects the expected sequence: the matches of each start node alone, appended in start
    // order.
    std::vector<std::string> each;
    for (int i = 0; i < starts; ++i) {
      auto one = g.match_pattern(Pattern{pattern("S" + std::to_string(i)), {}});
      for (std::string& m : shown(*one)) each.push_back(std::move(m));
    }
    for (std::uint64_t limit :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{37}, std::uint64_t{100000}}) {
      auto all = g.match_pattern(Pattern{pattern("S"), limit});
      ASSERT_TRUE(all);
      // A limited run must return exactly the first matches of the sequential order, not just any
      // set of that size.
      const std::size_t expected = std::min<std::size_t>(limit, each.size());
      EXPECT_EQ(shown(*all), std::vector<std::string>(each.begin(), each.begin() + expected))
          << starts << " starts, limit " << limit;
      EXPECT_EQ(all->stats.matches_found, expected);
      // Limits 1 and 37 are used up by early start nodes, so start nodes remain whenever matches
      // do. The largest limit exceeds the total and must not report truncation.
      EXPECT_EQ(all->stats.truncated, limit < each.size()) << starts << " starts, limit " << limit;
    }
  }
}

}  // namespace
}  // namespace quorvel::graph_engine

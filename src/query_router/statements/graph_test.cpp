/*
 * Runs graph statements and checks both the answer and what the engine holds afterwards.
 * Statements arrive in two ways: as text through the fixture's run, ok, error and ids helpers, or
 * as hand-built syntax trees passed to execute_statement. Test data is mostly created directly in
 * the engine, and the tests count on ids being handed out from 1 in creation order, for nodes and
 * edges separately. Algorithm results are compared with a direct engine call on the same graph, so
 * those tests cover how options and figures are carried over rather than the mathematics. Refusal
 * tests often follow up with counts or reads to show that nothing changed.
 */
#include "query_router/statements/graph_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
#include "quorvel_parser/ast.hpp"

namespace quorvel::query_router {
namespace {

namespace ast = quorvel_parser;
namespace ge = graph_engine;
using Kind = QueryResult::Kind;
using tensor_checkpoint::DestructiveOp;

// Complete messages, with the prefix that the error kind adds, because the tests compare them for
// equality and not by their beginning.
constexpr const char* kExpectedPositive = "Invalid argument: Expected positive integer";
constexpr const char* kExpectedNumber = "Invalid argument: Expected number";

// The graph statements (NODE, EDGE, NEIGHBORS, PATH and the node and edge listings) on a
// router of their own.
class GraphStatements : public ::testing::Test {
 protected:
  // Statements of the text-command words go to the parsed road directly; the others take
  // the road `execute` picks for them.
  Result<QueryResult> run(const std::string& text) {
    // The test is a case-sensitive prefix match, so NODE LIST and NEIGHBORS ... BY SIMILAR take
    // the parsed road too, while GRAPH, CONSTRAINT, AGGREGATE, BATCH and ENTITY statements go
    // through execute.
    for (const char* word : {"NODE", "EDGE", "NEIGHBORS", "PATH"}) {
      if (text.starts_with(word)) return router_.execute_parsed(text);
    }
    return router_.execute(text);
  }
  // Expects success and hands back the result. The error text is streamed into the expectation,
  // which evaluates it only on failure, when there is an error to read. After a failure the caller
  // gets a default QueryResult, so the test goes on.
  QueryResult ok(const std::string& text) {
    auto result = run(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error().message();
    return result ? std::move(*result) : QueryResult();
  }
  // The counterpart of ok: an unexpected success is recorded as a failure and yields an empty
  // string, which then also fails the caller's comparison with a message.
  std::string error(const std::string& text) {
    auto result = run(text);
    EXPECT_FALSE(result.has_value()) << text;
    return result ? std::string() : result.error().message();
  }
  // get returns null when the result is of another kind, so a wrong kind is recorded and answered
  // with an empty list instead of being dereferenced.
  std::vector<std::uint64_t> ids(const std::string& text) {
    QueryResult result = ok(text);
    EXPECT_EQ(result.kind(), Kind::Ids) << text;
    return result.get<Kind::Ids>() ? *result.get<Kind::Ids>() : std::vector<std::uint64_t>{};
  }
  ge::GraphEngine& graph() { return *router_.graph(); }
  // Goes straight to the engine, so that a test's data does not depend on the statements under
  // test. The result is dereferenced unchecked: the arguments must be ones the engine accepts.
  std::uint64_t node(std::string label = "n", ge::PropertyMap properties = {}) {
    return *graph().create_node(std::move(label), std::move(properties));
  }
  // Both end nodes must exist already. The final argument makes the edge directed, which the
  // neighbour, path and pattern tests rely on.
  std::uint64_t edge(std::uint64_t from, std::uint64_t to, std::string type = "knows",
                     ge::PropertyMap properties = {}) {
    return *graph().create_edge(from, to, std::move(type), std::move(properties), true);
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with an empty graph
  // and with ids at 1. That is why statement texts can name ids literally.
  QueryRouter router_;
};

// Property values come back as text whatever their stored type: the integer 36 as "36" and the
// boolean true as "true".
TEST_F(GraphStatements, NodeCreateGetAndLabels) {
  EXPECT_EQ(ids("NODE CREATE person {name: 'Ada', age: 36, ok: true}"),
            std::vector<std::uint64_t>{1});
  QueryResult got = ok("NODE GET 1");
  ASSERT_EQ(got.kind(), Kind::Nodes);
  EXPECT_EQ(
      *got.get<Kind::Nodes>(),
      (std::vector<NodeResult>{{1, "person", {{"age", "36"}, {"name", "Ada"}, {"ok", "true"}}}}));

  // A node with several labels shows them joined by a colon in the single label field, and a node
  // without labels shows the empty string.
  const std::uint64_t both = *graph().create_node_with_labels({"Person", "Employee"}, {});
  const std::uint64_t none = *graph().create_node_with_labels({}, {});
  EXPECT_EQ(ok("NODE GET " + std::to_string(both)).get<Kind::Nodes>()->front().label,
            "Person:Employee");
  EXPECT_EQ(ok("NODE GET " + std::to_string(none)).get<Kind::Nodes>()->front().label, "");
}

// Node 1 exists, so "1.0" and "1 + 0" would find a node if they were evaluated. They are refused
// for their form: an id has to be written as an integer literal.
TEST_F(GraphStatements, IdsMustBeNonNegativeIntegerLiterals) {
  node();
  for (const char* text : {"NODE GET 'x'", "NODE GET 1.0", "NODE GET -1", "NODE GET 1 + 0",
                           "NODE DELETE 'x'", "EDGE GET 2.5", "EDGE DELETE -3",
                           "EDGE CREATE 1 -> 'b' : knows", "NEIGHBORS 'a'", "PATH 1 TO -1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error(text), kExpectedPositive);
  }
  // One node and no edge remain, so neither the refused creation nor the refused deletions touched
  // the graph.
  EXPECT_EQ(graph().count_edges(), 0u);
  EXPECT_EQ(graph().count_nodes(), 1u);
  // Zero passes the literal check and is refused later by the engine, hence the different error
  // kind.
  EXPECT_EQ(error("NODE GET 0"), "Graph error: Node not found: 0");
}

// Nodes 1 and 2 exist, which leaves the property value as the edge statement's one fault. In the
// node statement a: 1 converts before b: 1 + 1 is refused, and still no node may be left behind.
TEST_F(GraphStatements, RefusedPropertyValueCreatesNothing) {
  node();
  node();
  EXPECT_TRUE(error("NODE CREATE t {a: 1, b: 1 + 1}")
                  .starts_with("Invalid argument: Invalid property value: "));
  EXPECT_TRUE(error("EDGE CREATE 1 -> 2 : t {w: 2 * 3}")
                  .starts_with("Invalid argument: Invalid property value: "));
  EXPECT_EQ(graph().count_nodes(), 2u);
  EXPECT_EQ(graph().count_edges(), 0u);
}

// Follows one edge through its life. The stored edge is read from the engine as well, because
// EdgeResult carries just id, ends and type: direction and properties would go unchecked
// otherwise.
TEST_F(GraphStatements, EdgeCreateGetDelete) {
  const std::uint64_t a = node();
  const std::uint64_t b = node();
  const std::vector<std::uint64_t> created = ids("EDGE CREATE 1 -> 2 : knows {since: 2020}");
  ASSERT_EQ(created.size(), 1u);
  const ge::Edge stored = *graph().get_edge(created[0]);
  EXPECT_TRUE(stored.directed);
  EXPECT_EQ(stored.properties.at("since"), ge::PropertyValue::of_int(2020));

  QueryResult got = ok("EDGE GET " + std::to_string(created[0]));
  EXPECT_EQ(*got.get<Kind::Edges>(), (std::vector<EdgeResult>{{created[0], a, b, "knows"}}));

  EXPECT_EQ(ok("EDGE DELETE " + std::to_string(created[0])), QueryResult::count(1));
  EXPECT_EQ(graph().count_edges(), 0u);
  // A missing edge and a missing end node are both engine errors that name the id at fault: 99 for
  // the deletion, 77 for the creation.
  EXPECT_EQ(error("EDGE DELETE 99"), "Graph error: Edge not found: 99");
  EXPECT_EQ(error("EDGE CREATE 1 -> 77 : knows"), "Graph error: Node not found: 77");
}

// Node 2 survives, yet the edge count drops to 0: an edge cannot outlive one of its ends. A second
// deletion is an error and not a count of 0.
TEST_F(GraphStatements, NodeDeleteTakesItsEdges) {
  const std::uint64_t a = node();
  const std::uint64_t b = node();
  edge(a, b);
  EXPECT_EQ(ok("NODE DELETE 1"), QueryResult::count(1));
  EXPECT_EQ(graph().count_edges(), 0u);
  EXPECT_FALSE(graph().node_exists(a));
  EXPECT_EQ(error("NODE DELETE 1"), "Graph error: Node not found: 1");
}

// With a, b and c as nodes 1, 2 and 3, the neighbours of 1 are 2 going out and 3 coming in. The
// parallel edges and the loop check that a neighbour is listed once and that a node is not its own
// neighbour.
TEST_F(GraphStatements, NeighborsFollowTheWrittenDirection) {
  const std::uint64_t a = node();
  const std::uint64_t b = node();
  const std::uint64_t c = node();
  edge(a, b);
  edge(a, b, "likes");  // a second edge to the same neighbour
  edge(c, a);
  edge(a, a);  // a loop names no neighbour
  // Without a direction the answer equals OUTGOING. A type that no edge has gives an empty list,
  // not an error.
  const struct {
    const char* text;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"NEIGHBORS 1", {b}},         {"NEIGHBORS 1 OUTGOING", {b}}, {"NEIGHBORS 1 INCOMING", {c}},
      {"NEIGHBORS 1 BOTH", {b, c}}, {"NEIGHBORS 1 : likes", {b}},  {"NEIGHBORS 1 BOTH : hates", {}},
      {"NEIGHBORS 3", {a}},
  };
  // The loop variable hides node c from here on; the expected lists were filled in before that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ids(c.text), c.expected);
  }
  // An unknown node is an error, unlike a known node without matching neighbours.
  EXPECT_EQ(error("NEIGHBORS 9"), "Graph error: Node not found: 9");
  // The direction comes before the type: one written after it is refused, not ignored.
  const std::string refused = error("NEIGHBORS 1 : hates BOTH");
  // The message runs over several lines, and the comparison stops at the first line break.
  EXPECT_EQ(refused.substr(0, refused.find('\n')),
            "Parse error: error: unexpected BOTH, expected end of statement");
}

// The edges are 1 -> 2 and 3 -> 2, so the route from 1 to 3 exists only if the second edge may be
// walked backwards. No route gives an empty path, a node to itself gives a path of that one node,
// and an unknown node is an error.
TEST_F(GraphStatements, PathAnswers) {
  const std::uint64_t a = node();
  const std::uint64_t b = node();
  const std::uint64_t c = node();
  node();  // 4, joined to nothing
  edge(a, b);
  edge(c, b);  // walked against its direction
  EXPECT_EQ(ok("PATH 1 TO 3"), QueryResult::path({a, b, c}));
  EXPECT_EQ(ok("PATH 1 TO 4"), QueryResult::path({}));
  EXPECT_EQ(ok("PATH 1 TO 1"), QueryResult::path({a}));
  EXPECT_EQ(error("PATH 1 TO 9"), "Graph error: Node not found: 9");
}

// Three nodes and three edges give small figures to page through. The first listing also shows
// that a node without properties is returned with an empty property set.
TEST_F(GraphStatements, ListingsPageThroughNodesAndEdges) {
  using V = ge::PropertyValue;
  node("person", {{"name", V::of_string("Ada")}});
  node("city");
  node("person");
  edge(1, 2, "lives_in");
  edge(3, 2, "lives_in");
  edge(1, 3, "knows");
  const QueryResult people = ok("NODE LIST person");
  ASSERT_EQ(people.kind(), Kind::Nodes);
  EXPECT_EQ(*people.get<Kind::Nodes>(),
            (std::vector<NodeResult>{{1, "person", {{"name", "Ada"}}}, {3, "person", {}}}));
  // OFFSET skips before LIMIT counts: LIMIT 2 OFFSET 2 over three nodes leaves one. LIMIT 0 is
  // accepted and gives nothing, and an unknown label gives an empty listing instead of an error.
  const struct {
    const char* text;
    std::size_t count;
  } cases[] = {
      {"NODE LIST", 3},          {"NODE LIST LIMIT 0", 0}, {"NODE LIST LIMIT 2 OFFSET 2", 1},
      {"NODE LIST nobody", 0},   {"EDGE LIST", 3},         {"EDGE LIST lives_in", 2},
      {"EDGE LIST OFFSET 1", 2}, {"EDGE LIST LIMIT 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const QueryResult result = ok(c.text);
    // get is null for any kind but the stored one, so this picks the node cases; what is left must
    // be an edge listing.
    if (const auto* nodes = result.get<Kind::Nodes>()) {
      EXPECT_EQ(nodes->size(), c.count);
    } else {
      ASSERT_EQ(result.kind(), Kind::Edges);
      EXPECT_EQ(result.get<Kind::Edges>()->size(), c.count);
    }
  }
  // The fields are edge id, source, target and type: the third edge created runs from node 1 to
  // node 3.
  EXPECT_EQ(*ok("EDGE LIST knows").get<Kind::Edges>(),
            (std::vector<EdgeResult>{{3, 1, 3, "knows"}}));
  EXPECT_EQ(error("NODE LIST LIMIT -1"), kExpectedPositive);
  EXPECT_EQ(error("EDGE LIST OFFSET 0.5"), kExpectedPositive);
}

// 'far' is connected before 'near', so the expected order can come only from the ranking and not
// from the order of connection. The query [1, 0] equals the embedding of 'near', which gives the
// full score of 1.
TEST_F(GraphStatements, NeighborsBySimilarityRankTheEntitysNeighbours) {
  ok("ENTITY CREATE 'hub'");
  ok("ENTITY CREATE 'near' EMBEDDING [1.0, 0.0]");
  ok("ENTITY CREATE 'far' EMBEDDING [0.0, 1.0]");
  ok("ENTITY CONNECT 'hub' -> 'far' : links");
  ok("ENTITY CONNECT 'hub' -> 'near' : links");
  const QueryResult ranked = ok("NEIGHBORS 'hub' BY SIMILAR [1, 0]");
  ASSERT_EQ(ranked.kind(), Kind::Similar);
  const auto& hits = *ranked.get<Kind::Similar>();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].key, "near");
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].key, "far");
  EXPECT_EQ(ok("NEIGHBORS 'hub' BY SIMILAR [1, 0] LIMIT 1").get<Kind::Similar>()->size(), 1u);

  // With BY SIMILAR the start is an entity key, so a number is refused there. In the LIMIT case
  // the vector has one component against stored ones of two, yet the limit is what gets reported:
  // options are converted before any search runs.
  const struct {
    const char* text;
    const char* message;
  } refusals[] = {
      {"NEIGHBORS 1 BY SIMILAR [1]", "Invalid argument: Expected string"},
      {"NEIGHBORS 'hub' BY SIMILAR ['x']", kExpectedNumber},
      {"NEIGHBORS 'hub' BY SIMILAR [1] LIMIT -1", kExpectedPositive},
      // The key is converted before the vector.
      {"NEIGHBORS 2 BY SIMILAR ['x']", "Invalid argument: Expected string"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error(c.text), c.message);
  }
}

// A directed chain with a hub: 1 -> 2 -> 3, 4 -> 2, 2 -> 5.
class GraphAlgorithmsTest : public GraphStatements {
 protected:
  // The edge from 2 to 5 has a type of its own, so a filter on knows really removes something from
  // the graph.
  void SetUp() override {
    for (int i = 0; i < 5; ++i) node();
    edge(1, 2);
    edge(2, 3);
    edge(4, 2);
    edge(2, 5, "other");
  }
};

// The engine is called with a configuration built by hand and must give the same figures as the
// statement. Scores are compared exactly, not within a tolerance, which holds as long as both runs
// do the same computation.
TEST_F(GraphAlgorithmsTest, PageRankDefaultsAndOptions) {
  ge::PageRankConfig outgoing;  // 0.85, 1e-6, 100, outgoing, no type
  const QueryResult plain = ok("GRAPH PAGERANK");
  const PageRankResult& result = *plain.get<Kind::PageRank>();
  const ge::PageRankScores expected = *graph().pagerank(outgoing);
  ASSERT_EQ(result.items.size(), expected.scores.size());
  for (const PageRankItem& item : result.items) {
    EXPECT_EQ(item.score, expected.scores.at(item.node_id));
  }
  EXPECT_EQ(result.iterations, expected.iterations);
  EXPECT_EQ(result.converged, expected.converged);
  EXPECT_EQ(result.convergence, expected.convergence);

  // Sets each field that the statement below writes out. ITERATIONS 0 is a legal value and must
  // reach the engine as 0, not be taken for a missing option.
  ge::PageRankConfig both;
  both.direction = ge::Direction::Both;
  both.edge_type = "knows";
  both.damping = 0.5;
  both.max_iterations = 0;
  const QueryResult written = ok("GRAPH PAGERANK DAMPING 0.5 ITERATIONS 0 EDGE TYPE knows BOTH");
  EXPECT_EQ(written.get<Kind::PageRank>()->iterations, graph().pagerank(both)->iterations);
  // Compares the first item with the first entry of the engine's scores, so it also depends on the
  // items keeping that order.
  EXPECT_EQ(written.get<Kind::PageRank>()->items.front().score,
            graph().pagerank(both)->scores.begin()->second);
  // Guards against a router that ignores the options: the written form has to differ from the
  // plain one.
  EXPECT_NE(written, plain);

  // An integer is a number.
  EXPECT_EQ(ok("GRAPH PAGERANK DAMPING 1"), ok("GRAPH PAGERANK DAMPING 1.0"));
}

// Fractional options such as DAMPING or RESOLUTION ask for a number, counting ones such as
// ITERATIONS or PASSES for an integer of 0 or more. Negative values fail both, because a negated
// number is an expression and not a literal.
TEST_F(GraphAlgorithmsTest, BadOptionsAreRefused) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"GRAPH PAGERANK DAMPING 'x'", kExpectedNumber},
      {"GRAPH PAGERANK DAMPING -0.5", kExpectedNumber},
      {"GRAPH PAGERANK TOLERANCE x", kExpectedNumber},
      {"GRAPH PAGERANK ITERATIONS 2.5", kExpectedPositive},
      {"GRAPH PAGERANK ITERATIONS -1", kExpectedPositive},
      {"GRAPH BETWEENNESS CENTRALITY SAMPLING 'half'", kExpectedNumber},
      {"GRAPH EIGENVECTOR CENTRALITY ITERATIONS 1.5", kExpectedPositive},
      {"GRAPH LOUVAIN COMMUNITIES RESOLUTION -1", kExpectedNumber},
      {"GRAPH LOUVAIN COMMUNITIES PASSES 0.5", kExpectedPositive},
      {"GRAPH LABEL PROPAGATION ITERATIONS -2", kExpectedPositive},
      // The first bad option in reading order is the one reported.
      {"GRAPH PAGERANK ITERATIONS 2.5 DAMPING 'x'", kExpectedNumber},
  };
  // In the last case ITERATIONS is written first, but the message is the one for DAMPING: options
  // are checked in a fixed order, not in the order of the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error(c.text), c.message);
  }
}

// The three centralities share one result type and differ in which optional figures they fill.
// Betweenness reports a sample count, here 5 because without SAMPLING all five nodes are used.
TEST_F(GraphAlgorithmsTest, CentralitiesCarryTheirKindAndFigures) {
  // The payload is copied out, since the QueryResult from ok is a temporary that is gone after
  // this statement; a pointer or reference into it would dangle. The other results in these tests
  // are copied for the same reason.
  const CentralityResult betweenness = *ok("GRAPH BETWEENNESS CENTRALITY").get<Kind::Centrality>();
  EXPECT_EQ(betweenness.centrality_type, CentralityType::Betweenness);
  EXPECT_EQ(betweenness.sample_count, std::optional<std::uint64_t>(5));
  EXPECT_EQ(betweenness.items.size(), 5u);
  const ge::CentralityScores expected = *graph().betweenness_centrality(ge::CentralityConfig{});
  for (const CentralityItem& item : betweenness.items) {
    EXPECT_EQ(item.score, expected.scores.at(item.node_id));
  }

  const CentralityResult closeness = *ok("GRAPH CLOSENESS CENTRALITY").get<Kind::Centrality>();
  EXPECT_EQ(closeness.centrality_type, CentralityType::Closeness);
  // Closeness leaves the iteration count unset, and the eigenvector search below has to set it.
  EXPECT_FALSE(closeness.iterations.has_value());
  EXPECT_EQ(closeness.items.size(), 5u);

  const CentralityResult eigen =
      *ok("GRAPH EIGENVECTOR CENTRALITY ITERATIONS 3").get<Kind::Centrality>();
  EXPECT_EQ(eigen.centrality_type, CentralityType::Eigenvector);
  ASSERT_TRUE(eigen.iterations.has_value());
  // An upper bound and not an equality, because the search may settle before it has used its three
  // rounds.
  EXPECT_LE(*eigen.iterations, 3u);
}

// Both searches answer with the same result type. The Louvain figures must equal a direct engine
// run with the default configuration; label propagation reports iterations but leaves modularity
// unset.
TEST_F(GraphAlgorithmsTest, CommunitiesFromBothSearches) {
  const CommunityResult louvain = *ok("GRAPH LOUVAIN COMMUNITIES").get<Kind::Communities>();
  const ge::CommunityResult expected = *graph().louvain_communities(ge::CommunityConfig{});
  EXPECT_EQ(louvain.community_count, expected.community_count);
  EXPECT_EQ(louvain.members, expected.members);
  EXPECT_EQ(louvain.modularity, expected.modularity);
  EXPECT_EQ(louvain.passes, expected.passes);
  ASSERT_EQ(louvain.items.size(), expected.communities.size());
  for (const CommunityItem& item : louvain.items) {
    // The community is looked up by node id, so the order of the items does not matter.
    EXPECT_EQ(item.community_id, expected.communities.at(item.node_id));
  }

  const CommunityResult labels = *ok("GRAPH LABEL PROPAGATION").get<Kind::Communities>();
  EXPECT_TRUE(labels.iterations.has_value());
  EXPECT_FALSE(labels.modularity.has_value());
  EXPECT_EQ(labels.items.size(), 5u);
}

// The table crosses targets with constraint kinds. The TYPE rows show that case is ignored and
// that the unknown names datetime and text both become String.
TEST_F(GraphStatements, ConstraintsAreCreatedShownAndDropped) {
  const struct {
    const char* text;
    ConstraintInfo expected;
  } cases[] = {
      {"CONSTRAINT CREATE u ON NODE person PROPERTY email UNIQUE",
       {"u", "Node(person)", "email", "UNIQUE"}},
      {"CONSTRAINT CREATE e ON EDGE PROPERTY since EXISTS", {"e", "AllEdges", "since", "EXISTS"}},
      {"CONSTRAINT CREATE t1 ON NODE PROPERTY a TYPE Int", {"t1", "AllNodes", "a", "TYPE(Int)"}},
      {"CONSTRAINT CREATE t2 ON EDGE knows PROPERTY w TYPE float",
       {"t2", "Edge(knows)", "w", "TYPE(Float)"}},
      {"CONSTRAINT CREATE t3 ON NODE PROPERTY b TYPE bool", {"t3", "AllNodes", "b", "TYPE(Bool)"}},
      {"CONSTRAINT CREATE t4 ON NODE PROPERTY c TYPE datetime",
       {"t4", "AllNodes", "c", "TYPE(String)"}},
      {"CONSTRAINT CREATE t5 ON NODE PROPERTY d TYPE text",
       {"t5", "AllNodes", "d", "TYPE(String)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ok(c.text), QueryResult::empty());
    // Reading each constraint back right after its creation checks the whole round trip: parsed
    // form, engine constraint, display strings.
    EXPECT_EQ(ok("CONSTRAINT GET " + c.expected.name), QueryResult::constraints({c.expected}));
  }
  // Each creation in the loop has to persist beside the others, so the listing is as long as the
  // table.
  EXPECT_EQ(ok("CONSTRAINT LIST").get<Kind::Constraints>()->size(), std::size(cases));

  // The clash is on the name alone: label person is the same, but the property is another one.
  EXPECT_EQ(error("CONSTRAINT CREATE u ON NODE person PROPERTY x UNIQUE"),
            "Graph error: Constraint already exists: u");
  // Shows that the constraint is enforced and not just stored. The first node with this email is
  // accepted, although it lacks the properties a to d that the type constraints mention; the
  // second breaks u.
  ok("NODE CREATE person {email: 'a@x'}");
  EXPECT_TRUE(
      error("NODE CREATE person {email: 'a@x'}").starts_with("Graph error: Constraint 'u'"));

  // After the drop GET answers with an empty list, whereas a second DROP is an error.
  EXPECT_EQ(ok("CONSTRAINT DROP u"), QueryResult::empty());
  EXPECT_EQ(ok("CONSTRAINT GET u"), QueryResult::constraints({}));
  EXPECT_EQ(error("CONSTRAINT DROP u"), "Graph error: Constraint not found: u");
}

// Creating an index twice, or dropping one that does not exist, is an error that names the index
// by its side and property, such as Node.name.
TEST_F(GraphStatements, GraphIndexes) {
  EXPECT_EQ(ok("GRAPH INDEX CREATE ON EDGE TYPE"), QueryResult::empty());
  EXPECT_EQ(error("GRAPH INDEX CREATE ON EDGE TYPE"),
            "Graph error: Index already exists: Edge._edge_type");
  // The node comes first, so the index on name is created over a graph that already holds a value
  // for it.
  node("n", {{"name", ge::PropertyValue::of_string("a")}});
  EXPECT_EQ(ok("GRAPH INDEX CREATE ON NODE PROPERTY name"), QueryResult::empty());
  EXPECT_EQ(ok("GRAPH INDEX CREATE ON EDGE PROPERTY weight"), QueryResult::empty());
  const auto node_indexes = *ok("GRAPH INDEX SHOW ON NODE").get<Kind::GraphIndexes>();
  // Looks for membership only, so the test still holds if the engine lists further indexed
  // properties.
  EXPECT_NE(std::find(node_indexes.begin(), node_indexes.end(), "name"), node_indexes.end());
  EXPECT_EQ(ok("GRAPH INDEX SHOW ON EDGE"),
            QueryResult::graph_indexes(graph().get_indexed_edge_properties()));
  EXPECT_EQ(error("GRAPH INDEX CREATE ON NODE PROPERTY name"),
            "Graph error: Index already exists: Node.name");
  EXPECT_EQ(ok("GRAPH INDEX DROP ON NODE PROPERTY name"), QueryResult::empty());
  EXPECT_EQ(error("GRAPH INDEX DROP ON EDGE PROPERTY nothing"),
            "Graph error: Index not found: Edge.nothing");
  // This test never creates a label index, yet the engine has one by now, so the statement can
  // only be refused.
  EXPECT_TRUE(
      error("GRAPH INDEX CREATE ON LABEL").starts_with("Graph error: Index already exists"));
}

// Integer and float ages are mixed on purpose: 3 + 4.5 + 100 gives 107.5, and the average over
// label person is (3 + 4.5) / 2 = 3.75. A property that no node has gives 0 for MAX.
TEST_F(GraphStatements, AggregatesPickTheirFunction) {
  using V = ge::PropertyValue;
  node("person", {{"age", V::of_int(3)}, {"tag", V::of_string("b")}});
  node("person", {{"age", V::of_float(4.5)}, {"tag", V::of_string("a")}});
  node("robot", {{"age", V::of_int(100)}});
  edge(1, 2, "knows", {{"w", V::of_int(2)}});
  edge(2, 3, "likes", {{"w", V::of_int(7)}});
  const struct {
    const char* text;
    AggregateResultValue expected;
  } cases[] = {
      {"AGGREGATE NODE PROPERTY age SUM", AggregateResultValue::sum(107.5)},
      {"AGGREGATE NODE PROPERTY age AVG BY LABEL person", AggregateResultValue::avg(3.75)},
      {"AGGREGATE NODE PROPERTY age MIN BY LABEL person", AggregateResultValue::min(3.0)},
      {"AGGREGATE NODE PROPERTY age MAX", AggregateResultValue::max(100.0)},
      {"AGGREGATE NODE PROPERTY age COUNT", AggregateResultValue::count(3)},
      // Texts are no numbers: no sum, and a text minimum shows as 0.
      {"AGGREGATE NODE PROPERTY tag SUM", AggregateResultValue::sum(0.0)},
      {"AGGREGATE NODE PROPERTY tag AVG", AggregateResultValue::avg(0.0)},
      {"AGGREGATE NODE PROPERTY tag MIN", AggregateResultValue::min(0.0)},
      {"AGGREGATE NODE PROPERTY missing MAX", AggregateResultValue::max(0.0)},
      {"AGGREGATE EDGE PROPERTY w SUM", AggregateResultValue::sum(9.0)},
      {"AGGREGATE EDGE PROPERTY w MAX BY TYPE knows", AggregateResultValue::max(2.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ok(c.text), QueryResult::aggregate(c.expected));
  }
  // WHERE gets through the parser and is then refused. Dropping it silently would give a figure
  // over the wrong set of nodes or edges.
  for (const char* text : {"AGGREGATE NODE PROPERTY age MAX BY LABEL person WHERE age > 3",
                           "AGGREGATE EDGE PROPERTY w SUM WHERE w = 2"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(error(text).starts_with("Invalid argument: AGGREGATE does not support WHERE"));
  }
}

// Wraps a hand-built tree for execute_statement, which takes a tree in place of text. The second
// member is left value-initialised.
ast::Statement statement(ast::StatementKind kind) { return ast::Statement{std::move(kind), {}}; }

// An absent name counts everything, a given one filters by label or edge type. Type y is on no
// edge, and the answer is then 0 and not an error.
TEST_F(GraphStatements, CountingAggregatesBuiltByHosts) {
  node("a");
  node("a");
  node("b");
  edge(1, 2, "x");
  using Op = ast::GraphAggregateOp;
  // Takes the operation by value and moves it into a new statement, so each call runs a tree of
  // its own.
  auto count = [&](Op op) {
    return router_.execute_statement(statement(ast::StatementKind{std::move(op)}));
  };
  EXPECT_EQ(*count(Op{Op::CountNodes{}}), QueryResult::aggregate(AggregateResultValue::count(3)));
  EXPECT_EQ(*count(Op{Op::CountNodes{ast::Ident{"a", {}}}}),
            QueryResult::aggregate(AggregateResultValue::count(2)));
  EXPECT_EQ(*count(Op{Op::CountEdges{}}), QueryResult::aggregate(AggregateResultValue::count(1)));
  EXPECT_EQ(*count(Op{Op::CountEdges{ast::Ident{"y", {}}}}),
            QueryResult::aggregate(AggregateResultValue::count(0)));
}

// A host's CONSTRAINT, GRAPH INDEX and AGGREGATE name only a property a statement text could
// name: what the text roads' word rules refuse (":", blanks, the empty name, a look-alike) is
// refused in the engine, where every road's tree runs, with nothing made, and no constraint on
// "" refuses every later node.
TEST_F(GraphStatements, HostsNameOnlyPropertiesAStatementCouldWrite) {
  using V = ge::PropertyValue;
  node("person", {{"age", V::of_int(3)}});
  edge(1, 1, "knows", {{"w", V::of_int(2)}});
  const auto id = [](std::string name) { return ast::Ident{std::move(name), {}}; };
  // Returns a closure that can be called repeatedly: the tree stays inside it, and each call runs
  // a copy.
  const auto run_tree = [&](ast::StatementKind kind) {
    return [this, kind = std::move(kind)] { return router_.execute_statement(statement(kind)); };
  };
  // Two places to fill: the refused name and the character that breaks the rule. As this is a
  // run-time string, formatting it needs fmt::runtime to pass by the compile-time check of the
  // format.
  const std::string word =
      "Graph error: Invalid property name '{}': a name is one word, a letter, then letters, marks, "
      "digits or _, those Unicode recommends for identifiers, and {} is none";
  // One name for each rule: a reserved character, a blank, the empty name, and a word whose first
  // letter is Cyrillic while the rest is Latin.
  const struct {
    std::string property;
    std::string refusal;
  } names[] = {
      {"a:b", "Graph error: Invalid property name 'a:b': contains reserved character ':'"},
      {"a b", fmt::format(fmt::runtime(word), "a b", "U+0020 SPACE")},
      {"", "Graph error: Invalid property name '': the empty name names no property"},
      {"\u041eslo",
       "Graph error: Invalid property name '\u041eslo': it mixes Cyrillic and Latin "
       "letters, which UTS #39 refuses in one word as look-alikes"},
  };
  using Aggregate = ast::GraphAggregateOp;
  for (const auto& n : names) {
    std::vector<ast::StatementKind> trees;
    // Three constraint kinds on two sides make 6 trees, and 2 indexes and 4 aggregates follow, so
    // each name is tried in 12 trees. The constraints can share the name c because none of them
    // may come into being.
    for (ast::ConstraintKind kind : {ast::ConstraintKind{ast::ConstraintKind::Unique{}},
                                     ast::ConstraintKind{ast::ConstraintKind::Exists{}},
                                     ast::ConstraintKind{ast::ConstraintKind::Type{id("Int")}}}) {
      for (ast::ConstraintOn on : {ast::ConstraintOn::Node, ast::ConstraintOn::Edge}) {
        trees.emplace_back(ast::ConstraintOp{
            ast::ConstraintOp::Create{id("c"), on, std::nullopt, id(n.property), kind}});
      }
    }
    trees.emplace_back(ast::GraphIndexOp{ast::GraphIndexOp::CreateNodeIndex{id(n.property)}});
    trees.emplace_back(ast::GraphIndexOp{ast::GraphIndexOp::CreateEdgeIndex{id(n.property)}});
    trees.emplace_back(ast::GraphAggregateOp{Aggregate::NodeProperty{
        id(n.property), ast::GraphAggregateFunction::Count, std::nullopt, std::nullopt}});
    trees.emplace_back(ast::GraphAggregateOp{Aggregate::NodeProperty{
        id(n.property), ast::GraphAggregateFunction::Sum, id("person"), std::nullopt}});
    trees.emplace_back(ast::GraphAggregateOp{Aggregate::EdgeProperty{
        id(n.property), ast::GraphAggregateFunction::Max, std::nullopt, std::nullopt}});
    trees.emplace_back(ast::GraphAggregateOp{Aggregate::EdgeProperty{
        id(n.property), ast::GraphAggregateFunction::Avg, id("knows"), std::nullopt}});
    // The helper gets the expected refusal, with the property name as the label of the case.
    // Moving the tree out is fine, since the list is rebuilt for the next name.
    for (ast::StatementKind& tree : trees) {
      testing::expect_answer_and_no_change_on_refusal(router_, run_tree(std::move(tree)), n.refusal,
                                                      n.property);
    }
  }
  EXPECT_TRUE(ok("NODE CREATE person {age: 4}").get<Kind::Ids>());
}

// An argument left out leaves its field unset: without a variable the node is matched but not
// bound, and without a label any label fits.
ast::NodePatternSpec node_spec(std::optional<std::string> variable,
                               std::optional<std::string> label = std::nullopt) {
  ast::NodePatternSpec spec;
  if (variable) spec.variable = ast::Ident{*variable, {}};
  if (label) spec.label = ast::Ident{*label, {}};
  return spec;
}

// from and to are positions in the pattern's node list, counted from 0, not ids of graph nodes.
ast::EdgePatternSpec edge_spec(std::size_t from, std::size_t to,
                               std::optional<std::string> variable = std::nullopt,
                               std::optional<std::string> type = std::nullopt) {
  ast::EdgePatternSpec spec;
  if (variable) spec.variable = ast::Ident{*variable, {}};
  if (type) spec.edge_type = ast::Ident{*type, {}};
  spec.from = from;
  spec.to = to;
  return spec;
}

// Puts the value straight into an integer literal, so integer(-1) is a negative literal, while a
// text's -1 arrives as a negation.
ast::Expr integer(std::int64_t value) {
  return ast::Expr{ast::ExprKind{ast::Literal{ast::Literal::Integer{value}}}, {}};
}

// Offers the same pattern to the three pattern statements. The helpers take the pattern by value,
// so a test can pass one pattern to match, count and exists in turn and hold them to the same
// answer or refusal.
class GraphPatternTest : public GraphStatements {
 protected:
  // 1:person -knows-> 2:person -likes-> 3:city, and 4:person alone.
  void SetUp() override {
    node("person");
    node("person");
    node("city");
    node("person");
    edge(1, 2, "knows");
    edge(2, 3, "likes");
  }
  Result<QueryResult> match(ast::PatternSpec spec, std::optional<ast::Expr> limit = {}) {
    return router_.execute_statement(statement(ast::StatementKind{
        ast::GraphPatternOp{ast::GraphPatternOp::Match{std::move(spec), std::move(limit)}}}));
  }
  Result<QueryResult> count(ast::PatternSpec spec) {
    return router_.execute_statement(statement(
        ast::StatementKind{ast::GraphPatternOp{ast::GraphPatternOp::Count{std::move(spec)}}}));
  }
  Result<QueryResult> exists(ast::PatternSpec spec) {
    return router_.execute_statement(statement(
        ast::StatementKind{ast::GraphPatternOp{ast::GraphPatternOp::Exists{std::move(spec)}}}));
  }
};

// Only 1 -> 2 -> 3 fits: the second edge must be of type likes and end at a city. The four
// bindings are a, b, c and r; the second edge has no variable and is therefore not bound.
TEST_F(GraphPatternTest, ChainBindsNodesAndEdges) {
  ast::PatternSpec spec{{node_spec("a", "person"), node_spec("b"), node_spec("c", "city")},
                        {edge_spec(0, 1, "r"), edge_spec(1, 2, std::nullopt, "likes")}};
  QueryResult result = *match(spec);
  const PatternMatchResultValue& found = *result.get<Kind::PatternMatch>();
  ASSERT_EQ(found.matches.size(), 1u);
  const auto& bindings = found.matches[0].bindings;
  EXPECT_EQ(bindings.at("a"), BindingValue(BindingNode{1, "person"}));
  EXPECT_EQ(bindings.at("b"), BindingValue(BindingNode{2, "person"}));
  EXPECT_EQ(bindings.at("r"), BindingValue(BindingEdge{1, "knows", 1, 2}));
  EXPECT_EQ(bindings.size(), 4u);
  EXPECT_EQ(found.stats.matches_found, 1u);
}

// Each property a pattern gives must hold for its node or edge, one the node or edge lacks
// reading as NULL.
TEST_F(GraphPatternTest, PropertiesOfNodesAndEdgesAreCompared) {
  using V = ge::PropertyValue;
  // Gives node 2 a name and adds a second knows edge, 1 -> 4, with since. The pattern below then
  // has two candidates that differ in both properties: 1 -> 2 has the name and no since, 1 -> 4
  // the reverse.
  ASSERT_TRUE(graph().update_node(2, std::nullopt, {{"name", V::of_string("Bo")}}));
  edge(1, 4, "knows", {{"since", V::of_int(2020)}});
  const auto property = [](const char* key, ast::Literal value) {
    return ast::Property{ast::Ident{key, {}}, ast::Expr{ast::ExprKind{std::move(value)}, {}}};
  };
  const ast::Property since_2020 = property("since", ast::Literal{ast::Literal::Integer{2020}});
  const ast::Property since_null = property("since", ast::Literal{ast::Literal::Null{}});
  const ast::Property named_bo = property("name", ast::Literal{ast::Literal::String{"Bo"}});
  const ast::Property unnamed = property("name", ast::Literal{ast::Literal::Null{}});
  // Counts over those two candidates. Asking for since 2020 leaves 1 -> 4, asking for since NULL
  // leaves 1 -> 2. Since 2020 together with the name Bo fits neither, because the conditions on
  // edge and target must hold at once.
  const struct {
    std::vector<ast::Property> edge;
    std::vector<ast::Property> target;
    std::uint64_t count;
  } cases[] = {
      {{}, {}, 2},
      {{since_2020}, {}, 1},
      {{since_null}, {}, 1},
      {{property("since", ast::Literal{ast::Literal::Integer{2021}})}, {}, 0},
      {{}, {named_bo}, 1},
      {{}, {unnamed}, 1},
      {{since_2020}, {named_bo}, 0},
      {{since_null}, {named_bo}, 1},
  };
  // The pattern is rebuilt for each case, so conditions from one row cannot leak into the next.
  for (const auto& c : cases) {
    ast::PatternSpec spec{{node_spec("a", "person"), node_spec("b")},
                          {edge_spec(0, 1, "r", "knows")}};
    spec.edges[0].properties = c.edge;
    spec.nodes[1].properties = c.target;
    EXPECT_EQ(*count(spec), QueryResult::aggregate(AggregateResultValue::count(c.count)))
        << c.edge.size() << " edge and " << c.target.size() << " node properties";
  }
}

// A pattern gives each key once, and none beginning with "_", which no node or edge holds; every
// pattern statement refuses either.
TEST_F(GraphPatternTest, APatternGivesEachKeyOnceAndNoneOfTheEnginesOwn) {
  const auto property = [](const char* key) {
    return ast::Property{ast::Ident{key, {}},
                         ast::Expr{ast::ExprKind{ast::Literal{ast::Literal::Integer{1}}}, {}}};
  };
  // The bad key is not always the first: _id follows a valid key, and the repeated w has v in
  // between, so a check of the first key or of adjacent keys would not be enough. The two refusals
  // also differ in error kind.
  const struct {
    std::vector<ast::Property> node;
    std::vector<ast::Property> edge;
    const char* message;
  } cases[] = {
      {{property("_x")},
       {},
       "Graph error: Condition on '_x' can never match: names beginning with '_' are the "
       "engine's own fields, never properties"},
      {{},
       {property("since"), property("_id")},
       "Graph error: Condition on '_id' can never match: names beginning with '_' are the "
       "engine's own fields, never properties"},
      {{property("k"), property("k")}, {}, "Invalid argument: duplicate key: k"},
      {{}, {property("w"), property("v"), property("w")}, "Invalid argument: duplicate key: w"},
  };
  for (const auto& c : cases) {
    ast::PatternSpec spec{{node_spec("a", "person"), node_spec("b")},
                          {edge_spec(0, 1, "r", "knows")}};
    spec.nodes[1].properties = c.node;
    spec.edges[0].properties = c.edge;
    // The three statements run before the loop body starts, each on its own copy of the pattern.
    for (auto result : {match(spec), count(spec), exists(spec)}) {
      ASSERT_FALSE(result.has_value()) << c.message;
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// A pattern the engine's path cannot match whole is refused by every pattern statement.
TEST_F(GraphPatternTest, PatternsThatAreNoPathAreRefused) {
  // A valid path from node 0 over 1 to 2. Each case below spoils it in one place, so the message
  // can be traced to that change.
  ast::PatternSpec chain{{node_spec("a", "person"), node_spec("b"), node_spec("c", "city")},
                         {edge_spec(0, 1, "r"), edge_spec(1, 2, std::nullopt, "likes")}};
  auto changed = [&](auto change) {
    ast::PatternSpec spec = chain;
    change(spec);
    return spec;
  };
  // Edge 0 ends at position 1, so edge 1 must start there. With no edges left, position 0 still
  // counts as the start and position 1 is the first one reported. The name r belongs to edge 0, so
  // giving it to a node shows that nodes and edges share one set of variables.
  const struct {
    ast::PatternSpec spec;
    const char* message;
  } cases[] = {
      {changed([](ast::PatternSpec& s) { s.edges[1].from = 0; }),
       "Pattern edge 1 starts at node 0, but the path before it ends at node 1"},
      {changed([](ast::PatternSpec& s) { s.edges[1].to = 0; }),
       "Pattern node 0 is reached twice; a pattern is a path that never returns to a node"},
      {changed([](ast::PatternSpec& s) { s.edges.pop_back(); }),
       "Pattern node 2 is on no edge of the path"},
      {changed([](ast::PatternSpec& s) { s.edges.clear(); }),
       "Pattern node 1 is on no edge of the path"},
      {changed([](ast::PatternSpec& s) { s.nodes[2].variable = ast::Ident{"r", {}}; }),
       "Pattern variable r is given twice"},
      {changed([](ast::PatternSpec& s) {
         s.nodes[1].properties.push_back(ast::Property{
             ast::Ident{"name", {}}, ast::Expr{ast::ExprKind{ast::Ident{"x", {}}}, {}}});
       }),
       "Unsupported value of pattern property name: bare name; a pattern compares literals "
       "only"},
  };
  for (const auto& c : cases) {
    for (auto result : {match(c.spec), count(c.spec), exists(c.spec)}) {
      ASSERT_FALSE(result.has_value()) << c.message;
      EXPECT_EQ(result.error().message(), std::string("Invalid argument: ") + c.message);
    }
  }
}

// A pattern of one node counts edges followed and not nodes: there are three persons but two
// matches.
TEST_F(GraphPatternTest, SingleNodeFollowsEachOutgoingEdge) {
  ast::PatternSpec people{{node_spec("p", "person")}, {}};
  // Node 1 and node 2 have one outgoing edge each; node 4 has none.
  EXPECT_EQ(*count(people), QueryResult::aggregate(AggregateResultValue::count(2)));
  EXPECT_EQ(*exists(people), QueryResult::value("true"));
  // The city node exists, but nothing leaves it, so the answer is false. EXISTS answers with the
  // text true or false.
  EXPECT_EQ(*exists(ast::PatternSpec{{node_spec("c", "city")}, {}}), QueryResult::value("false"));

  // Two matches are available and the limit keeps one, which the result admits through its
  // truncated flag.
  QueryResult limited = *match(people, integer(1));
  EXPECT_EQ(limited.get<Kind::PatternMatch>()->matches.size(), 1u);
  EXPECT_TRUE(limited.get<Kind::PatternMatch>()->stats.truncated);
}

TEST_F(GraphPatternTest, MalformedPatternsAreRefused) {
  EXPECT_EQ(match(ast::PatternSpec{}).error().message(),
            "Invalid argument: Pattern must have at least one node");
  // The pattern has positions 0 and 1, so an edge to position 2 points just past the end.
  const ast::PatternSpec out_of_range{{node_spec("a"), node_spec("b")}, {edge_spec(0, 2)}};
  for (auto result : {match(out_of_range), count(out_of_range), exists(out_of_range)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "Invalid argument: Pattern edge 0 refers to node 2, but the pattern has 2 node(s)");
  }
  // The limit here is a true literal with a negative value, so this is the range check at work and
  // not the check for a literal.
  EXPECT_EQ(match(ast::PatternSpec{{node_spec("a")}, {}}, integer(-1)).error().message(),
            kExpectedPositive);
}

// In a batch element labels, from, to and type are taken as structure, and the other keys become
// properties. An empty element is a valid node without labels or properties.
TEST_F(GraphStatements, BatchCreation) {
  QueryResult nodes = ok("BATCH CREATE NODES [{labels: [person, admin], name: 'Ada'}, {}]");
  EXPECT_EQ(nodes,
            QueryResult::batch_result({"CREATE_NODES", 2, std::vector<std::uint64_t>{1, 2}}));
  EXPECT_EQ(ge::PropertyValue::of_string("Ada"), graph().get_node(1)->properties.at("name"));
  EXPECT_EQ(graph().get_node(1)->labels, (std::vector<std::string>{"person", "admin"}));

  EXPECT_EQ(ok("BATCH CREATE EDGES [{from: 1, to: 2, type: knows, since: 2020}]"),
            QueryResult::batch_result({"CREATE_EDGES", 1, std::vector<std::uint64_t>{1}}));
  EXPECT_TRUE(graph().get_edge(1)->directed);
  // An empty batch succeeds with a count of 0 and an empty id list, where the deletions leave the
  // id list unset.
  EXPECT_EQ(ok("BATCH CREATE NODES []"),
            QueryResult::batch_result({"CREATE_NODES", 0, std::vector<std::uint64_t>{}}));

  // Nothing is stored through a value that does not convert, nor to a node that is no id.
  EXPECT_TRUE(error("BATCH CREATE NODES [{a: 1}, {b: 1 + 1}]")
                  .starts_with("Invalid argument: Invalid property value: "));
  EXPECT_TRUE(error("BATCH CREATE EDGES [{from: 1, to: 2, type: t, w: 2 * 3}]")
                  .starts_with("Invalid argument: Invalid property value: "));
  // The text 'a' is read as node 0, which does not exist, hence the id in the message. The valid
  // edge at index 0 must not be stored either.
  EXPECT_EQ(error("BATCH CREATE EDGES [{from: 1, to: 2, type: t}, {from: 'a', to: 2, type: t}]"),
            "Graph error: Batch validation failed at index 1: Node not found: 0");
  // The totals are those of the successful batches above: two nodes and one edge.
  EXPECT_EQ(graph().count_nodes(), 2u);
  EXPECT_EQ(graph().count_edges(), 1u);
}

// The edges 1, 2 and 3 form a chain over four nodes. Deleting edge 3 and then nodes 1 and 2, which
// take edges 1 and 2 with them, leaves no edge.
TEST_F(GraphStatements, BatchDeletion) {
  for (int i = 0; i < 4; ++i) node();
  edge(1, 2);
  edge(2, 3);
  edge(3, 4);
  EXPECT_EQ(ok("BATCH DELETE EDGES [3]"), QueryResult::batch_result({"DELETE_EDGES", 1, {}}));
  EXPECT_EQ(ok("BATCH DELETE NODES [1, 2]"), QueryResult::batch_result({"DELETE_NODES", 2, {}}));
  EXPECT_EQ(graph().count_edges(), 0u);
  EXPECT_EQ(ok("BATCH DELETE NODES []"), QueryResult::batch_result({"DELETE_NODES", 0, {}}));

  // An element that is no id refuses the statement before anything is deleted.
  EXPECT_EQ(error("BATCH DELETE NODES [3, 'x']"), kExpectedPositive);
  EXPECT_EQ(error("BATCH DELETE EDGES [-1]"), kExpectedPositive);
  // Node 3 came first in the refused list and is a valid id, so its survival shows that the ids
  // are converted before the first deletion.
  EXPECT_TRUE(graph().node_exists(3));

  // Ids the engine could not delete are named, together with what was deleted.
  EXPECT_EQ(error("BATCH DELETE NODES [3, 9]"),
            "Graph error: DELETE_NODES: 1 of 2 nodes done; not done: 9 (Node not found: 9)");
  // Unlike a bad literal, an id the engine does not know does not undo the rest: node 3 is gone
  // although the statement reports an error.
  EXPECT_FALSE(graph().node_exists(3));
  EXPECT_EQ(error("BATCH DELETE EDGES [7]"),
            "Graph error: DELETE_EDGES: 0 of 1 edges done; not done: 7 (Edge not found: 7)");
}

// Node 5 has two edges, node 7 two and node 9 its loop, which adds up to 5. The edge between 5 and
// 7 is in that sum twice, so the distinct count is 4.
TEST_F(GraphStatements, BatchDeletePreviewCountsEdges) {
  for (int i = 0; i < 9; ++i) node();
  edge(5, 6);
  edge(5, 7);  // shared by two listed nodes, counted once
  edge(7, 8);
  edge(9, 9);
  const DestructivePreview nodes = batch_delete_nodes_preview(graph(), {5, 7, 9});
  EXPECT_EQ(nodes.command, "BATCH DELETE NODES (3)");
  EXPECT_EQ(nodes.samples, (std::vector<std::string>{"node 5", "node 7", "node 9"}));
  EXPECT_EQ(nodes.op, (DestructiveOp{DestructiveOp::NodeDelete{5, 4}}));
  // A node that does not exist previews with 0 edges; the preview itself does not fail.
  EXPECT_EQ(batch_delete_nodes_preview(graph(), {42}).op,
            (DestructiveOp{DestructiveOp::NodeDelete{42, 0}}));

  // Lines keep the order of the request, and the operation carries the first id as listed, 2, not
  // the smallest.
  const DestructivePreview edges = batch_delete_edges_preview({2, 1});
  EXPECT_EQ(edges.command, "BATCH DELETE EDGES (2)");
  EXPECT_EQ(edges.samples, (std::vector<std::string>{"edge 2", "edge 1"}));
  EXPECT_EQ(edges.op, (DestructiveOp{DestructiveOp::EdgeDelete{2}}));
}

// A batch update changes only the keys it names.
TEST_F(GraphStatements, BatchUpdate) {
  using V = ge::PropertyValue;
  node("n", {{"a", V::of_int(1)}, {"b", V::of_int(2)}});
  node("n", {{"a", V::of_int(1)}});
  EXPECT_EQ(ok("BATCH UPDATE NODES [{id: 1, a: 5, b: NULL}, {id: 2, c: 'x'}]"),
            QueryResult::batch_result({"UPDATE_NODES", 2, {}}));
  const ge::Node first = *graph().get_node(1);
  EXPECT_EQ(first.properties.at("a"), V::of_int(5));
  EXPECT_FALSE(first.properties.contains("b"));  // Null removes
  EXPECT_EQ(graph().get_node(2)->properties.at("c"), V::of_string("x"));

  // A value that does not convert is refused rather than stored as Null, which would delete.
  EXPECT_TRUE(error("BATCH UPDATE NODES [{id: 1, a: 1 + 1}]")
                  .starts_with("Invalid argument: Invalid property value: "));
  // An id that is no integer literal is refused as in the single-node statements, and a keeps the
  // 5 from the first batch.
  EXPECT_EQ(error("BATCH UPDATE NODES [{id: 'x', a: 1}]"), kExpectedPositive);
  EXPECT_EQ(graph().get_node(1)->properties.at("a"), V::of_int(5));
  // The batch is validated as a whole before anything is written: node 9 at index 1 is missing, so
  // the valid update of node 1 to a: 2 is not applied either.
  EXPECT_TRUE(error("BATCH UPDATE NODES [{id: 1, a: 2}, {id: 9, a: 2}]")
                  .starts_with("Graph error: Batch validation failed at index 1"));
  EXPECT_EQ(graph().get_node(1)->properties.at("a"), V::of_int(5));
}

}  // namespace
}  // namespace quorvel::query_router

/*
 * Runs FIND and ENTITY statements against an in-process router and compares each answer, rendered
 * as one line of text, with the exact text expected. Each test builds its own router, so ids start
 * again at 1 and the steps inside a test depend on the ones before them. Statements reach the
 * router as text through `execute` or `execute_parsed`, or as a syntax tree through
 * `execute_statement`, which is how path searches are tried. The last tests need no router: they
 * check the pure conversions of unified items into nodes and edges.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
#include "query_router/statements/unified_ops.hpp"
#include "quorvel_parser/parser.hpp"

namespace quorvel::query_router {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorValue;
using testing::answer;
using testing::expect_steps;

// The entry point that the step lists run through; a test that must cover the other entry points
// calls them itself.
constexpr testing::Road kExecute = &QueryRouter::execute;

// Two people who know each other's city, and a small table.
void fill_graph_and_table(const QueryRouter& router) {
  // The order fixes the ids that other tests spell out. Nodes, edges and rows are numbered
  // separately, each from 1, and the two edges name nodes created above them, so a new node
  // belongs after 'Oslo'. Node 3 has no `age`.
  expect_steps(router, kExecute,
               {
                   {"NODE CREATE person name='Ann', age=30", "ids [1]"},
                   {"NODE CREATE person name='Bob', age=20", "ids [2]"},
                   {"NODE CREATE city name='Oslo'", "ids [3]"},
                   {"EDGE CREATE 1 -> 2 knows", "ids [1]"},
                   {"EDGE CREATE 1 -> 3 lives", "ids [2]"},
                   {"CREATE TABLE t (a:int, b:text)", "empty"},
                   {"INSERT t a=1, b='x'", "ids [1]"},
                   {"INSERT t a=2, b='y'", "ids [2]"},
               });
}

// Without a WHERE the description counts all matches and LIMIT shortens only the list: LIMIT 1
// over two persons still says 2 but lists [1]. Zero is an accepted limit, while a negative number
// or a text is refused.
TEST(UnifiedArms, FindWithoutWhereAnswersTheEnginesDescription) {
  QueryRouter router;
  fill_graph_and_table(router);
  expect_steps(router, kExecute,
               {
                   {"FIND NODE person", "unified Found 2 node(s) with label 'person' [1, 2]"},
                   {"FIND NODE person LIMIT 1", "unified Found 2 node(s) with label 'person' [1]"},
                   {"FIND EDGE LIMIT 0", "unified Found 2 edge(s) []"},
                   {"FIND ROWS FROM t", "unified Found 2 row(s) in table 't' [1, 2]"},
                   {"FIND NODE LIMIT 'x'", "Invalid argument: Expected positive integer"},
                   {"FIND NODE LIMIT -1", "Invalid argument: Expected positive integer"},
               });
}

// With a WHERE the description counts the items returned, after the limit: two persons have age >
// 1, yet LIMIT 0 answers "Found 0 nodes". The noun is singular for exactly one. The last two steps
// fix the order of checks: the same bare `age` is a parse error alone, but a bad LIMIT beside it
// is reported first.
TEST(UnifiedArms, FindWithWhereScansAndCounts) {
  QueryRouter router;
  fill_graph_and_table(router);
  expect_steps(router, kExecute,
               {
                   {"FIND NODE person WHERE age > 25", "unified Found 1 node [1]"},
                   {"FIND NODE WHERE age > 100", "unified Found 0 nodes []"},
                   {"FIND NODE person WHERE age > 1 LIMIT 0", "unified Found 0 nodes []"},
                   {"FIND NODE WHERE age > 1 OR name = 'Oslo'", "unified Found 3 nodes [1, 2, 3]"},
                   {"FIND EDGE knows WHERE id >= 1", "unified Found 1 edge [1]"},
                   {"FIND EDGE WHERE id >= 1 LIMIT 5", "unified Found 2 edges [1, 2]"},
                   {"FIND ROWS FROM t WHERE a = 2", "unified Found 1 row [2]"},
                   {"FIND ROWS FROM t WHERE a > 0 LIMIT 1", "unified Found 1 row [1]"},
                   {"FIND ROWS FROM missing WHERE a = 1",
                    "Relational error: Relational error: Table not found: missing"},
                   {"FIND NODE WHERE age", "Parse error: Expected binary expression in condition"},
                   {"FIND NODE WHERE age LIMIT 'x'", "Invalid argument: Expected positive integer"},
               });
}

// A node or edge without a property compares as a row whose cell is NULL, and so does an
// embedding without a metadata entry: the same condition finds the same ids among the nodes,
// the edges, the rows and the embeddings, on every road that reads it.
TEST(UnifiedArms, AMissingPropertyComparesAsNullOnBothRoads) {
  QueryRouter router;
  // Id 1 holds 25, id 2 lacks the value, id 3 holds 40 and id 4 holds NULL, in every family.
  expect_steps(router, kExecute,
               {
                   {"NODE CREATE Person name='Ada', age=25", "ids [1]"},
                   {"NODE CREATE Person name='Bo'", "ids [2]"},
                   {"NODE CREATE Person {name: 'Cy', age: 40}", "ids [3]"},
                   {"NODE CREATE Person {name: 'Di', age: NULL}", "ids [4]"},
                   {"EDGE CREATE 1 -> 2 : knows {age: 25}", "ids [1]"},
                   {"EDGE CREATE 2 -> 3 knows", "ids [2]"},
                   {"EDGE CREATE 3 -> 4 : knows {age: 40}", "ids [3]"},
                   {"EDGE CREATE 4 -> 1 : knows {age: NULL}", "ids [4]"},
                   {"CREATE TABLE p (name:text, age:int?)", "empty"},
                   {"INSERT p name='Ada', age=25", "ids [1]"},
                   {"INSERT p name='Bo'", "ids [2]"},
                   {"INSERT p name='Cy', age=40", "ids [3]"},
                   {"INSERT p name='Di', age=NULL", "ids [4]"},
               });
  // The expected ids follow from 25, missing, 40 and NULL for ids 1 to 4. Equality treats NULL as
  // a value: `age != 25` keeps 2 and 4 as well as 3. Ordering never matches a NULL on either side:
  // `age >= 25` leaves out 2 and 4, and `age <= NULL` finds nothing.
  const struct {
    const char* condition;
    const char* ids;
  } cases[] = {
      {"age = NULL", "[2, 4]"},
      {"age != 25", "[2, 3, 4]"},
      {"age != NULL", "[1, 3]"},
      {"age != 25 AND age != NULL", "[3]"},
      {"age = 25 OR age = NULL", "[1, 2, 4]"},
      {"age < 30", "[1]"},
      {"age <= NULL", "[]"},
      {"age >= 25", "[1, 3]"},
  };
  // The ids of the answer, or the whole answer when it holds none.
  const auto ids = [](const Result<QueryResult>& result) {
    // Cuts "unified Found 2 nodes [2, 4]" down to "[2, 4]", since the wording differs between
    // nodes, edges and rows. An error without a bracket comes back whole, so a failed comparison
    // shows its message.
    const std::string shown = answer(result);
    const std::size_t list = shown.find('[');
    return list == std::string::npos ? shown : shown.substr(list);
  };
  // Embeddings keyed 1 to 4 with the same values as metadata entries, searched by SIMILAR's
  // filter, which only the parsed road reads; every one scores alike, so the keys are sorted.
  for (const char* key : {"1", "2", "3", "4"}) {
    ASSERT_TRUE(router.vector()->store_embedding(key, {1.0f, 0.0f}));
  }
  const auto age = [](ScalarValue value) {
    return vector_engine::Metadata{{"age", TensorValue::of_scalar(std::move(value))}};
  };
  // Key 2 gets no metadata and stands for the missing value, while key 4 holds an explicit null;
  // the two must be found by the same conditions.
  ASSERT_TRUE(router.vector()->update_metadata("1", age(ScalarValue::of_int(25))));
  ASSERT_TRUE(router.vector()->update_metadata("3", age(ScalarValue::of_int(40))));
  ASSERT_TRUE(router.vector()->update_metadata("4", age(ScalarValue::of_null())));
  // Gives the hits the same "[1, 3]" shape as the FIND answers, so that one expected text serves
  // both. A refusal becomes its message and fails the comparison readably.
  const auto keys = [](const Result<QueryResult>& result) {
    if (!result) return answer(result);
    std::vector<std::string> found;
    for (const SimilarResult& hit : *result->get<QueryResult::Kind::Similar>()) {
      found.push_back(hit.key);
    }
    // The sort is by text, which agrees with numeric order only while the keys have one digit:
    // "10" would come before "2".
    std::sort(found.begin(), found.end());
    return fmt::format("[{}]", fmt::join(found, ", "));
  };
  // Each condition is checked seven times: three families on two roads, then once as a similarity
  // filter. The eight conditions thus make 56 comparisons, and the streamed statement tells which
  // one failed.
  for (const auto& c : cases) {
    for (const char* family : {"NODE Person", "EDGE knows", "ROWS FROM p"}) {
      const std::string statement = fmt::format("FIND {} WHERE {}", family, c.condition);
      EXPECT_EQ(ids(router.execute(statement)), c.ids) << statement << " through execute";
      EXPECT_EQ(ids(router.execute_parsed(statement)), c.ids) << statement << " parsed";
    }
    const std::string similar = fmt::format("SIMILAR [1.0, 0.0] WHERE {}", c.condition);
    EXPECT_EQ(keys(router.execute_parsed(similar)), c.ids) << similar;
  }
}

// One node more than the default of 100 shows the cut. The explicit LIMIT 101 then returns them
// all, so 100 is a default and not a ceiling. The nodes carry no properties, yet `id > 0` holds
// for each, because `id` can be tested like a property.
TEST(UnifiedArms, FindWithWhereStopsAtAHundredWithoutLimit) {
  QueryRouter router;
  for (int i = 0; i < 101; ++i) {
    ASSERT_TRUE(router.graph()->create_node("item", {}).has_value());
  }
  auto found = router.execute("FIND NODE item WHERE id > 0");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->get<QueryResult::Kind::Unified>()->description, "Found 100 nodes");
  found = router.execute("FIND NODE item WHERE id > 0 LIMIT 101");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->get<QueryResult::Kind::Unified>()->items.size(), 101U);
}

// Parses `text` for its WHERE and LIMIT, then replaces the parsed pattern with `path`. The text
// must be a FIND that parses, because its Find part is read straight afterwards.
quorvel_parser::Statement find_over_path(std::string_view text,
                                         quorvel_parser::FindPattern::Path path) {
  auto statement = quorvel_parser::parse(text);
  EXPECT_TRUE(statement.has_value()) << text;
  statement->kind.get_if<quorvel_parser::StatementKind::Find>()->pattern.value = std::move(path);
  return std::move(*statement);
}

// An end given as nullopt stays open in the pattern. The names carry an empty span, as no source
// text stands behind them.
quorvel_parser::FindPattern::Path path_of(std::optional<std::string> from,
                                          std::optional<std::string> via,
                                          std::optional<std::string> to) {
  const auto ident = [](const std::optional<std::string>& name) {
    return name ? std::optional(quorvel_parser::Ident{.name = *name, .span = {}}) : std::nullopt;
  };
  return {.from = ident(from), .via = ident(via), .to = ident(to)};
}

// The ends that are given choose the search. With neither, the engine refuses; with only a start,
// it lists connections, here the two edges leaving node 1, as "path:1:2" and "path:1:3"; with
// both, it lists paths numbered from 0.
TEST(UnifiedArms, FindOfPathsFromAHostBuiltStatement) {
  QueryRouter router;
  fill_graph_and_table(router);
  EXPECT_EQ(answer(router.execute_statement(find_over_path("FIND", {}))),
            "Graph error: Invalid operation: " + std::string(tensor_unified::kPathQueryNeedsEnd));
  EXPECT_EQ(answer(router.execute_statement(find_over_path("FIND", path_of("1", {}, {})))),
            "unified Found 2 connection(s) from '1' [path:1:2, path:1:3]");
  EXPECT_EQ(answer(router.execute_statement(find_over_path("FIND", path_of("1", {}, "3")))),
            "unified Found 1 path(s) from '1' to '3' [path:0]");
}

// The path and connection searches test no condition, so a WHERE given to one (true of every
// node, false of every node, or naming the engine's own fields) is refused rather than answered
// as if nothing were found, before anything is read.
TEST(UnifiedArms, FindOverPathsRefusesAWhere) {
  QueryRouter router;
  fill_graph_and_table(router);
  const std::string refused =
      "Invalid argument: FIND over paths and connections takes no WHERE: their search has no "
      "condition to test";
  // The last form has no end and would be refused for that on its own, as the test above shows;
  // with a WHERE it must give the WHERE refusal instead, so that check comes first.
  const std::vector<quorvel_parser::FindPattern::Path> forms = {
      path_of("1", {}, "3"), path_of("1", "lives", "3"), path_of("person", {}, {}),
      path_of({}, {}, "3"),  path_of({}, "knows", {}),   path_of({}, {}, {})};
  // `_x` matters here because a scan refuses a column beginning with "_" with a graph error; over
  // paths the refusal of the WHERE itself must win.
  for (const char* where : {"FIND WHERE age >= 0", "FIND WHERE name = 'a'", "FIND WHERE _x = 1",
                            "FIND WHERE age >= 0 LIMIT 5"}) {
    for (const quorvel_parser::FindPattern::Path& form : forms) {
      testing::expect_answer_and_no_change_on_refusal(
          router, [&] { return router.execute_statement(find_over_path(where, form)); }, refused,
          where);
    }
  }
}

// The steps share one router and lean on each other. 'u2' is never created, yet ENTITY CONNECT
// accepts it, and the edge ids in the answers count up from 1. A key may be quoted or bare: `u1`
// and 'u1' name the same entity.
TEST(UnifiedArms, EntityLifecycle) {
  QueryRouter router;
  expect_steps(
      router, kExecute,
      {
          // A field that is not a text refuses the statement and creates nothing.
          {"ENTITY CREATE 'u1' {name: 'Ann', age: 30} EMBEDDING [1, 0]",
           "Invalid argument: Invalid property value: 30"},
          {"ENTITY GET u1", "Not found: Entity not found: u1"},
          {"ENTITY CREATE 'u1' {name: 'Bea'} EMBEDDING [1, 0]", "value Entity 'u1' created"},
          {"ENTITY GET u1", "unified Entity: u1 [u1]"},
          {"ENTITY UPDATE 'u1' {name: 'Cy'}", "value Entity 'u1' updated"},
          {"ENTITY CONNECT 'u1' -> 'u2' : follows",
           "value Connected 'u1' -> 'u2' with edge 'edge:follows:1'"},
          {"ENTITY CONNECT 'u2' -> u1 : follows",
           "value Connected 'u2' -> 'u1' with edge 'edge:follows:2'"},
          {"ENTITY DELETE 'u1'", "value Entity 'u1' deleted"},
          {"ENTITY GET 'u1'", "Not found: Entity not found: u1"},
          {"ENTITY UPDATE 'ghost' {a: 'b'}", "Not found: Entity not found: ghost"},
          {"ENTITY DELETE 'ghost'", "Not found: Entity not found: ghost"},
          // Refused conversions create nothing.
          {"ENTITY CREATE 'x' EMBEDDING [1, 'a']", "Invalid argument: Expected number"},
          {"ENTITY GET 'x'", "Not found: Entity not found: x"},
          {"ENTITY CREATE 1", "Invalid argument: Expected string"},
          {"ENTITY CONNECT 'a' -> 2 : e", "Invalid argument: Expected string"},
          {"ENTITY CREATE '_x'",
           "Vector error: Invalid operation: entity key '_x' names records of another subsystem"},
      });
}

// A refused ENTITY statement, parsed or built by a host, has made nothing on its way: the
// look-up of the entity's node for the vault's check makes no index, and ENTITY CONNECT asks the
// graph's constraints before it makes a node.
TEST(UnifiedArms, ARefusedEntityStatementMakesNothing) {
  // Each `setup` must succeed before `statement` is refused with `expected`. In the last case 'u1'
  // and 'u2' already have nodes when the constraint arrives, so only 'u3' still needs one, and its
  // text key breaks the Int rule.
  const struct {
    std::vector<std::string> setup;
    std::string statement;
    std::string expected;
  } cases[] = {
      {{"ENTITY CREATE 'e2' {a: 'v'}"},
       "ENTITY UPDATE 'e2' {_x: 'w'}",
       "Invalid argument: field name '_x' is reserved for system fields"},
      {{}, "ENTITY UPDATE 'ghost' {a: 'b'}", "Not found: Entity not found: ghost"},
      {{}, "ENTITY DELETE 'ghost'", "Not found: Entity not found: ghost"},
      {{"CONSTRAINT CREATE weighted ON EDGE follows PROPERTY weight EXISTS"},
       "ENTITY CONNECT 'u1' -> 'u2' : follows",
       "Graph error: Graph error: Constraint 'weighted' violated: Property 'weight' is required "
       "and cannot be null"},
      {{"ENTITY CONNECT 'u1' -> 'u2' : follows",
        "CONSTRAINT CREATE keyed ON NODE UnifiedEntity PROPERTY entity_key TYPE Int"},
       "ENTITY CONNECT 'u1' -> 'u3' : follows",
       "Graph error: Graph error: Constraint 'keyed' violated: Property 'entity_key' must be "
       "type Int, got String"},
  };
  for (const auto& c : cases) {
    for (const bool host : {false, true}) {
      // A new router for each run keeps the setup and any leftovers of one road from reaching the
      // other.
      QueryRouter router;
      for (const std::string& step : c.setup) ASSERT_TRUE(router.execute_parsed(step)) << step;
      testing::expect_answer_and_no_change_on_refusal(
          router,
          [&] {
            // The host road parses here and hands over the tree, so the router sees no statement
            // text; both roads must refuse with the same message.
            if (!host) return router.execute_parsed(c.statement);
            auto tree = quorvel_parser::parse(c.statement);
            EXPECT_TRUE(tree.has_value()) << c.statement;
            return router.execute_statement(*tree);
          },
          c.expected, c.statement);
    }
  }
}

// A refused update must leave the entity as it was: the old `name` is still there and no `age` has
// been added.
TEST(UnifiedArms, EntityGetShowsTheKeptFields) {
  QueryRouter router;
  ASSERT_EQ(answer(router.execute("ENTITY CREATE 'u' {name: 'Bea'}")), "value Entity 'u' created");
  ASSERT_FALSE(router.execute("ENTITY UPDATE 'u' {age: 30}").has_value());
  auto got = router.execute("ENTITY GET 'u'");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const UnifiedItem& item = got->get<QueryResult::Kind::Unified>()->items.at(0);
  EXPECT_TRUE(item.data.contains("name"));
  // Looks for the name inside the stored text, so the test does not depend on how the engine
  // writes a value.
  EXPECT_NE(item.data.at("name").find("Bea"), std::string::npos) << item.data.at("name");
  EXPECT_FALSE(item.data.contains("age"));
}

// A batch is all or nothing: 'c1' and 'd1' are valid and come first, yet neither exists after a
// later entry is refused. The index in the message counts from 0, so '_d2', the second entry, is
// index 1. An empty list succeeds with a count of 0.
TEST(UnifiedArms, EntityBatch) {
  QueryRouter router;
  expect_steps(
      router, kExecute,
      {
          {"ENTITY BATCH CREATE []", "batch ENTITY CREATE 0"},
          {"ENTITY BATCH CREATE [{key: 'b1'}, {key: 'b2', embedding: [1]}]",
           "batch ENTITY CREATE 2"},
          {"ENTITY GET 'b2'", "unified Entity: b2 [b2]"},
          // A refused conversion or a refused definition stops the batch before it writes.
          {"ENTITY BATCH CREATE [{key: 'c1', n: 'v'}, {key: 'c2', embedding: [1, 'x']}]",
           "Invalid argument: Expected number"},
          {"ENTITY GET 'c1'", "Not found: Entity not found: c1"},
          {"ENTITY BATCH CREATE [{key: 'd1', n: 'v'}, {key: '_d2', n: 'v'}]",
           "Vector error: Batch operation failed at index 1 (key: _d2): Invalid operation: entity "
           "key '_d2' names records of another subsystem"},
          {"ENTITY GET 'd1'", "Not found: Entity not found: d1"},
      });
}

// The whole text must be a number, so "4x" gives 0 and not 4. The largest 64-bit value is kept and
// the next one gives 0 instead of wrapping. A result of 0 therefore does not tell a real zero from
// unreadable text.
TEST(UnifiedItems, UnsignedIds) {
  const struct {
    std::string_view text;
    std::uint64_t id;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"-1", 0},
      {"-0", 0},
      {"4x", 0},
      {"+", 0},
      {"", 0},
      {" 1", 0},
      {"++1", 0},
      {"18446744073709551616", 0},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(unsigned_id(c.text), c.id) << c.text;
}

// Covers a complete item and one with gaps. The id "x" becomes 0 and a missing label becomes
// empty, and "label" is taken out of the properties instead of appearing twice.
TEST(UnifiedItems, NodesAndEdges) {
  std::vector<UnifiedItem> items(2);
  items[0].id = "7";
  items[0].data = {{"label", "person"}, {"name", "Ann"}};
  items[1].id = "x";
  items[1].data = {{"name", "Bob"}};
  EXPECT_EQ(items_to_nodes(items), (std::vector<NodeResult>{{7, "person", {{"name", "Ann"}}},
                                                            {0, "", {{"name", "Bob"}}}}));

  // Only `data` is replaced; the ids "7" and "x" stay from above, since the conversion took a copy
  // of the items. "+2" reads as 2, "one" gives 0 just as an absent end does, and the extra entry
  // "w" has no place in an edge.
  items[0].data = {{"from", "1"}, {"to", "+2"}, {"type", "knows"}, {"w", "3"}};
  items[1].data = {{"from", "one"}};
  EXPECT_EQ(items_to_edges(items), (std::vector<EdgeResult>{{7, 1, 2, "knows"}, {0, 0, 0, ""}}));
}

}  // namespace
}  // namespace quorvel::query_router

/*
 * Checks the statement tables and the path from text to result, mostly on a router with nothing
 * attached to it. The first tests compare family, caching and writing for each kind with lists
 * kept here, and run hand-built statements for kinds that no text produces. The next group feeds
 * text through execute_parsed and execute_parsed_local and pins down how errors are rendered and
 * what may follow a statement. The last group fixes which refusal comes first when both an
 * identity and a service are missing. Most tests are tables of cases, with SCOPED_TRACE naming the
 * failing text.
 */
#include "query_router/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging.hpp"
#include "query_router/query_router.hpp"
#include "quorvel_parser/parser.hpp"

namespace quorvel::query_router {
namespace {

using quorvel_parser::StatementKind;
using Tag = StatementKind::Tag;
using F = StatementFamily;

// Compared with the whole message, which for this refusal has no leading error category such as
// "Vault error:".
constexpr const char* kAuthRequired =
    "Authentication required: call SET IDENTITY before vault operations";

// Parses text that is expected to be valid. A failure is recorded without ending the test, and the
// Empty kind is returned so that the caller's loop can go on to its next case. The error is read
// only when the expectation fails, because gtest evaluates the streamed message only then.
StatementKind parsed_kind(const std::string& text) {
  auto statement = quorvel_parser::parse(text);
  EXPECT_TRUE(statement.has_value()) << text << ": " << statement.error().message();
  return statement ? std::move(statement->kind) : StatementKind{StatementKind::Empty{}};
}

// One statement of every kind the parser produces, with the family whose runner runs it.
struct KindCase {
  const char* text;
  Tag tag;
  F family;
};

// Holds 36 rows. Their order does not matter to the test, which finds its slot by tag; a new kind
// that has a textual form needs a row here.
const KindCase kParsedKinds[] = {
    {"SELECT * FROM t", Tag::Select, F::Relational},
    {"INSERT INTO t VALUES (1)", Tag::Insert, F::Relational},
    {"UPDATE t SET a = 1", Tag::Update, F::Relational},
    {"DELETE FROM t", Tag::Delete, F::Relational},
    {"CREATE TABLE t (a INT)", Tag::CreateTable, F::Relational},
    {"DROP TABLE t", Tag::DropTable, F::Relational},
    {"CREATE INDEX ix ON t (a)", Tag::CreateIndex, F::Relational},
    {"DROP INDEX ON t (a)", Tag::DropIndex, F::Relational},
    {"SHOW TABLES", Tag::ShowTables, F::Relational},
    {"SHOW EMBEDDINGS", Tag::ShowEmbeddings, F::Vector},
    {"SHOW VECTOR INDEX", Tag::ShowVectorIndex, F::Vector},
    {"COUNT EMBEDDINGS", Tag::CountEmbeddings, F::Vector},
    {"DESCRIBE TABLE t", Tag::Describe, F::Relational},
    {"NODE CREATE person {name: 'Ada'}", Tag::Node, F::Graph},
    {"EDGE GET 1", Tag::Edge, F::Graph},
    {"NEIGHBORS 7", Tag::Neighbors, F::Graph},
    {"PATH 1 TO 5", Tag::Path, F::Graph},
    {"EMBED STORE 'k' [1, 2]", Tag::Embed, F::Vector},
    {"SIMILAR 'k' LIMIT 3", Tag::Similar, F::Vector},
    {"FIND NODE person", Tag::Find, F::Unified},
    {"ENTITY GET 'k'", Tag::Entity, F::Unified},
    {"VAULT GET 'k'", Tag::Vault, F::Service},
    {"CACHE STATS", Tag::Cache, F::Service},
    {"BLOB STATS", Tag::Blob, F::Service},
    {"BLOBS", Tag::Blobs, F::Service},
    {"CHECKPOINT 'nightly'", Tag::Checkpoint, F::Service},
    {"ROLLBACK TO 'nightly'", Tag::Rollback, F::Service},
    {"CHECKPOINTS", Tag::Checkpoints, F::Service},
    {"CHAIN HEIGHT", Tag::Chain, F::Service},
    {"CLUSTER STATUS", Tag::Cluster, F::Service},
    {"GRAPH PAGERANK", Tag::GraphAlgorithm, F::Graph},
    {"CONSTRAINT LIST", Tag::Constraint, F::Graph},
    {"GRAPH INDEX SHOW ON NODE", Tag::GraphIndex, F::Graph},
    {"AGGREGATE NODE PROPERTY age SUM", Tag::GraphAggregate, F::Graph},
    {"BATCH DELETE EDGES [4, 5]", Tag::Batch, F::Graph},
    {";", Tag::Empty, F::Empty},
};

// Ticks off every tag in a vector as its family is checked, so a kind that is in neither list
// shows up at the end as a slot still false.
TEST(StatementDispatch, EveryKindHasOneArmFamily) {
  std::vector<bool> seen(static_cast<std::size_t>(Tag::Empty) + 1);
  for (const auto& c : kParsedKinds) {
    SCOPED_TRACE(c.text);
    const StatementKind kind = parsed_kind(c.text);
    // Checks the parser's choice of kind first; the family is then looked up from the tag the
    // parser gave, not from the one in the table.
    EXPECT_EQ(kind.tag(), c.tag);
    EXPECT_EQ(statement_family(kind.tag()), c.family);
    seen[static_cast<std::size_t>(c.tag)] = true;
  }
  // No text parses into these; they are built by hand and dispatched all the same.
  const std::pair<Tag, F> by_hand[] = {
      {Tag::GraphPattern, F::Graph},  {Tag::CypherMatch, F::Cypher}, {Tag::CypherCreate, F::Cypher},
      {Tag::CypherDelete, F::Cypher}, {Tag::CypherMerge, F::Cypher},
  };
  for (const auto& [tag, family] : by_hand) {
    EXPECT_EQ(statement_family(tag), family) << statement_kind_name(tag);
    seen[static_cast<std::size_t>(tag)] = true;
  }
  // The 36 parsed rows and the 5 built by hand fill all 41 slots. A kind added before Empty
  // enlarges the vector and fails here by name until a case covers it.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i]) << statement_kind_name(static_cast<Tag>(i));
  }
}

// Text with nothing to run is a success with an Empty result, not a parse error, whether it is
// blank, a lone semicolon or just a comment.
TEST(StatementDispatch, EmptyStatementAnswersEmptyOnBothRoads) {
  QueryRouter router;
  for (const char* text : {"", ";", "  ;  ", "-- nothing"}) {
    SCOPED_TRACE(text);
    auto parsed = router.execute_parsed(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->kind(), QueryResult::Kind::Empty);
    auto local = router.execute_parsed_local(text);
    ASSERT_TRUE(local.has_value()) << local.error().message();
    EXPECT_EQ(local->kind(), QueryResult::Kind::Empty);
  }
}

TEST(StatementDispatch, EachStatementRunsInOneSpan) {
  namespace log = platform::log;
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink guard(sink);
  QueryRouter router;
  // The sink is installed before the router is built, so whatever construction logs is dropped
  // here and the count below covers the statement alone.
  sink->clear();
  ASSERT_TRUE(router.execute_parsed("CLUSTER LEADER").has_value());
  const auto entries = sink->entries();
  // Exactly one enter and one exit: parsing and running CLUSTER LEADER may add no entry of their
  // own. This statement serves well because it succeeds without identity or cluster.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, log::CaptureSink::Entry::Kind::SpanEnter);
  EXPECT_EQ(entries[0].level, log::Level::Info);
  EXPECT_EQ(entries[0].target, "query_router");
  EXPECT_EQ(entries[0].message, "execute_statement");
  EXPECT_TRUE(entries[0].fields.empty());
  EXPECT_EQ(entries[1].kind, log::CaptureSink::Entry::Kind::SpanExit);
  // The shared id proves that the exit belongs to the span entered first.
  EXPECT_EQ(entries[1].span_id, entries[0].span_id);
}

// Calls execute_statement directly, since no text parses into these kinds. Default-built
// statements succeed on an empty router, and the kind of the result shows which sort of answer
// came back; create and merge both give Ids.
TEST(StatementDispatch, HandBuiltCypherKindsReachTheirArm) {
  QueryRouter router;
  const std::pair<StatementKind, QueryResult::Kind> cases[] = {
      {StatementKind{StatementKind::CypherMatch{}}, QueryResult::Kind::Nodes},
      {StatementKind{StatementKind::CypherCreate{}}, QueryResult::Kind::Ids},
      {StatementKind{StatementKind::CypherDelete{}}, QueryResult::Kind::Count},
      {StatementKind{StatementKind::CypherMerge{}}, QueryResult::Kind::Ids},
  };
  for (const auto& [kind, answer] : cases) {
    auto result = router.execute_statement(quorvel_parser::Statement{kind, {}});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->kind(), answer);
  }
}

// Only these kinds are read from and kept in the result cache.
TEST(StatementDispatch, CachedKinds) {
  // Walks all tags by number, so a kind that is wrongly cached is caught as well as one wrongly
  // left out. Extending the cached set means changing the list here too.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(Tag::Empty); ++i) {
    const Tag tag = static_cast<Tag>(i);
    const bool cached =
        tag == Tag::Select || tag == Tag::Neighbors || tag == Tag::Path || tag == Tag::Similar;
    EXPECT_EQ(statement_is_cached(tag), cached) << statement_kind_name(tag);
  }
}

// What is read is never refused for what follows it; what writes is, case by case.
TEST(StatementDispatch, WhichStatementsWrite) {
  // Kinds whose answer depends on the operation appear with both a read and a write where it
  // matters, such as NODE GET beside NODE CREATE. BLOB GET appears twice because only the form
  // with TO writes.
  struct Case {
    const char* text;
    bool writes;
  } cases[] = {
      {"SELECT * FROM t", false},
      {"SHOW TABLES", false},
      {"DESCRIBE TABLE t", false},
      {"NODE GET 1", false},
      {"NODE LIST", false},
      {"NODE CREATE person", true},
      {"NODE DELETE 1", true},
      {"EDGE LIST", false},
      {"EDGE DELETE 1", true},
      {"EMBED GET 'k'", false},
      {"EMBED DELETE 'k'", true},
      {"EMBED BUILD INDEX", true},
      {"ENTITY GET 'k'", false},
      {"ENTITY DELETE 'k'", true},
      {"ENTITY UPDATE 'k' {a: 1}", true},
      {"FIND NODE person", false},
      {"VAULT GET 'k'", false},
      {"VAULT LIST", false},
      {"VAULT DELETE 'k'", true},
      {"VAULT SET 'k' 'v'", true},
      {"CACHE STATS", false},
      {"CACHE GET 'p'", false},
      {"CACHE CLEAR", true},
      {"CACHE EVICT 5", true},
      {"BLOB INFO 'id'", false},
      {"BLOB GET 'id'", false},
      {"BLOB GET 'id' TO '/tmp/out'", true},
      {"BLOB DELETE 'id'", true},
      {"BLOB GC", true},
      {"BLOBS", false},
      {"CHECKPOINT", true},
      {"ROLLBACK TO 'x'", true},
      {"CHECKPOINTS", false},
      {"CHAIN HEIGHT", false},
      {"COMMIT CHAIN", true},
      {"CLUSTER STATUS", false},
      {"CLUSTER DISCONNECT", true},
      {"GRAPH PAGERANK", false},
      {"CONSTRAINT LIST", false},
      {"CONSTRAINT DROP c", true},
      {"GRAPH INDEX SHOW ON NODE", false},
      {"GRAPH INDEX DROP ON NODE PROPERTY age", true},
      {"AGGREGATE NODE PROPERTY age SUM", false},
      {"BATCH DELETE NODES [1]", true},
      {"INSERT INTO t VALUES (1)", true},
      {"DROP INDEX ON t (a)", true},
  };
  // The statements are parsed and classified but not executed, so no file is written and no
  // service is needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(statement_writes(parsed_kind(c.text)), c.writes);
  }
}

// ---------------------------------------------------------------------------------------
// The parsed road

std::string rendering(const std::string& text) {
  // Gives the expected text for a parse failure by calling the parser directly, so the tests can
  // compare the router's error with it. If the text parses after all, the expectation fails and an
  // empty string is returned.
  auto statement = quorvel_parser::parse(text);
  EXPECT_FALSE(statement.has_value()) << text;
  return statement ? std::string() : statement.error().format_with_source(text);
}

TEST(ParsedRoad, ParseErrorsAreRenderedAgainstTheStatementText) {
  QueryRouter router;
  // The texts fail in different places: at a missing operand, at an unfinished condition, on a
  // second line and right after the first word.
  const std::string texts[] = {"SELECT FROM", "DELETE FROM t WHERE", "SELECT *\nFROM t WHERE (",
                               "NODE GET", "VAULT"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Both ways in must give the same error, with kind and text equal to the parser's own
    // rendering.
    for (bool local : {false, true}) {
      auto result = local ? router.execute_parsed_local(text) : router.execute_parsed(text);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), RouterError::parse_error(rendering(text)));
    }
  }
  auto result = router.execute_parsed("SELECT *\nFROM");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Parse error: error: unexpected end of input, expected identifier\n"
            "  --> line 2:5\n"
            "   |\n"
            "  2 | FROM\n"
            "   |     ^\n");
}

TEST(ParsedRoad, WritingStatementsRefuseTokensAfterThem) {
  struct Case {
    const char* text;
    const char* found;  // the refused token as the message names it
    // Counted from 1 in the statement text. In the first case "DELETE FROM t " takes 14
    // characters, so WHRE begins at 15.
    unsigned column;
  } cases[] = {
      {"DELETE FROM t WHRE id = 1", "WHRE", 15},
      {"UPDATE t SET a = 1 WERE id = 2", "WERE", 20},
      {"INSERT INTO t VALUES (1) (2)", "(", 26},
      {"DROP TABLE t u", "u", 14},
      {"NODE DELETE 1 2", "2", 15},
      {"EMBED DELETE 'k' 'j'", "'j'", 18},
      {"ENTITY DELETE 'k' x", "x", 19},
      {"BATCH DELETE NODES [1] [2]", "[", 24},
      {"VAULT DELETE 'k' 'j'", "'j'", 18},
      {"ROLLBACK TO 'a' 'b'", "'b'", 17},
  };
  QueryRouter router;
  // With a caller named, a missing identity cannot be the reason for any of the refusals below.
  router.set_identity("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = router.execute_parsed(c.text);
    ASSERT_FALSE(result.has_value());
    // The kind matters for the vault and rollback rows: with no service attached they would fail
    // anyway, but with another kind of error. ParseError shows that the extra token is noticed
    // before the service is asked for.
    ASSERT_EQ(result.error().kind(), RouterError::Kind::ParseError);
    const std::string& rendered = result.error().text();
    // Compares just the first line of the rendering; the position is checked separately below.
    EXPECT_EQ(rendered.substr(0, rendered.find('\n')),
              std::string("error: unexpected ") + c.found + ", expected end of statement");
    // The line break after the number keeps a column such as 2 from matching the beginning of 26.
    EXPECT_NE(rendered.find(":" + std::to_string(c.column) + "\n"), std::string::npos) << rendered;
    EXPECT_EQ(router.execute_parsed_local(c.text).error(), result.error());
  }
}

// The words before WHRE form a complete DELETE without a condition. If the rest were ignored, that
// statement would empty the table, so the test looks at the rows as well as the error.
TEST(ParsedRoad, AMistypedDeleteLeavesEveryRow) {
  using relational_engine::Column;
  using relational_engine::ColumnType;
  using relational_engine::Condition;
  using relational_engine::Value;
  QueryRouter router;
  // Rows are set up and read back through the engine itself, which keeps the parsed path out of
  // everything but the one statement under test.
  auto& engine = *router.relational();
  ASSERT_TRUE(engine.create_table("t", {{Column{"id", ColumnType::Int, false}}, {}}));
  for (std::int64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(engine.insert("t", {{"id", Value::of_int(id)}}));

  auto result = router.execute_parsed("DELETE FROM t WHRE id = 1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), RouterError::Kind::ParseError);
  // All three rows must remain, including the one with id 1 that the mistyped condition was aimed
  // at.
  EXPECT_EQ(engine.select("t", Condition::true_())->size(), 3u);
}

// The rule for trailing tokens covers reads too, and the error names only the first extra word.
TEST(ParsedRoad, ReadStatementsRefuseWhatFollowsThemToo) {
  QueryRouter router;
  auto result = router.execute_parsed("CLUSTER STATUS extra words");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text().substr(0, result.error().text().find('\n')),
            "error: unexpected extra, expected end of statement");
  // A closing semicolon and blanks after it do not count as trailing text, so the same statement
  // succeeds.
  EXPECT_EQ(*router.execute_parsed("CLUSTER STATUS ; "),
            QueryResult::value("Cluster: single-node mode (not connected)"));
}

// Text after a semicolon gets a fixed message with no position or quoted line, unlike the
// unexpected-token errors. CLUSTER STATUS succeeds by itself, so its failure here shows that the
// first statement's answer is not returned when a second follows.
TEST(ParsedRoad, OneStatementAtATime) {
  QueryRouter router;
  // The cases include a second semicolon with nothing before it, and a second statement that
  // stands behind a line break and a comment.
  for (const char* text : {"CLUSTER STATUS; DELETE FROM t", "DELETE FROM t; DELETE FROM u",
                           "DELETE FROM t;;", "SHOW TABLES ;\n -- x\n SHOW TABLES"}) {
    auto result = router.execute_parsed(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(),
              RouterError::parse_error("You can only execute one statement at a time."))
        << text << ": " << result.error().message();
  }
}

TEST(ParsedRoad, ALongLineIsQuotedAroundTheErrorWithItsPosition) {
  QueryRouter router;
  // The prefix is 26 characters long, so the whole line has 26 + 5000 + 4 + 5000 = 10030. Quoting
  // all of it would far exceed the limit of 800 checked below.
  const std::string text =
      "FIND NODE WHERE a = 1 AND " + std::string(5000, 'x') + " ?? " + std::string(5000, 'y');
  auto result = router.execute_parsed(text);
  ASSERT_FALSE(result.has_value());
  const std::string rendered = result.error().message();
  EXPECT_LT(rendered.size(), 800u) << rendered;
  // Line and column of the whole text; the line shown is cut at both ends around the error.
  const std::size_t column = 26 + 5000 + 2;
  // The position still refers to the full text: 26 characters of prefix, 5000 of x and one space
  // come before the first question mark, which puts it at column 5028.
  EXPECT_NE(rendered.find(fmt::format("  --> line 1:{}\n", column)), std::string::npos) << rendered;
  // The excerpt keeps 60 characters before the error, 59 of x and a space, and 100 from the error
  // onwards: two question marks, a space and 97 of y. An ellipsis marks each cut end.
  const std::string shown =
      "  1 | \u2026" + std::string(59, 'x') + " ?? " + std::string(97, 'y') + "\u2026\n";
  EXPECT_NE(rendered.find(shown), std::string::npos) << rendered;
  // The carets stand under the "??" of the line shown.
  EXPECT_NE(rendered.find("\n   | " + std::string(61, ' ') + "^"), std::string::npos) << rendered;
}

// ---------------------------------------------------------------------------------------
// Service statements while no service is attached

TEST(ServiceStatements, GuardsAnswerInTheirOrder) {
  // The two columns hold the answer without a usable identity and with one. Where they are equal,
  // identity plays no part in the refusal; where they differ, identity is asked for first and the
  // missing service is reported only once a caller is named.
  struct Case {
    const char* text;
    const char* without_identity;
    const char* with_identity;
  } cases[] = {
      // The vault names itself before it asks who is calling.
      {"VAULT SET 'k' 'v'", "Vault error: Vault not initialized",
       "Vault error: Vault not initialized"},
      {"VAULT LIST", "Vault error: Vault not initialized", "Vault error: Vault not initialized"},
      {"CACHE INIT", kAuthRequired, "Cache error: Cache not initialized"},
      {"CACHE PUT 'p' 'r'", kAuthRequired, "Cache error: Cache not initialized"},
      {"BLOB INIT", kAuthRequired, "Blob error: Use router.init_blob() to initialize blob storage"},
      {"BLOB PUT 'a.txt' 'hello'", kAuthRequired, "Blob error: Blob store not initialized"},
      {"BLOB GC FULL", kAuthRequired, "Blob error: Blob store not initialized"},
      {"BLOBS BY TAG 'doc'", kAuthRequired, "Blob error: Blob store not initialized"},
      {"CHAIN HEIGHT", kAuthRequired, "Chain error: Chain not initialized"},
      {"BEGIN CHAIN", kAuthRequired, "Chain error: Chain not initialized"},
      // Checkpoints need no identity.
      {"CHECKPOINT 'before'", "Checkpoint error: Checkpoint manager not initialized",
       "Checkpoint error: Checkpoint manager not initialized"},
      {"ROLLBACK TO 'before'", "Checkpoint error: Checkpoint manager not initialized",
       "Checkpoint error: Checkpoint manager not initialized"},
      {"CHECKPOINTS LIMIT 5", "Checkpoint error: Checkpoint manager not initialized",
       "Checkpoint error: Checkpoint manager not initialized"},
      // Guards come before any conversion: a refused operand is never reached.
      {"VAULT GET 1", "Vault error: Vault not initialized", "Vault error: Vault not initialized"},
      {"CACHE EVICT 1.5", kAuthRequired, "Cache error: Cache not initialized"},
      {"CHECKPOINTS LIMIT 'x'", "Checkpoint error: Checkpoint manager not initialized",
       "Checkpoint error: Checkpoint manager not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new router for each case keeps the name set at the end of one case from reaching the next.
    QueryRouter router;
    // The anonymous call takes the local road and the two later ones the other, so the table
    // exercises both.
    auto anonymous = router.execute_parsed_local(c.text);
    ASSERT_FALSE(anonymous.has_value());
    EXPECT_EQ(anonymous.error().message(), c.without_identity);
    // A name of no characters names nobody.
    router.set_identity("");
    auto nameless = router.execute_parsed(c.text);
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(nameless.error().message(), c.without_identity);
    router.set_identity("alice");
    // Having a name only moves the refusal on to the next guard; the statement still fails because
    // no service is attached.
    auto named = router.execute_parsed(c.text);
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().message(), c.with_identity);
  }
}

// The status queries succeed with fixed texts when no cluster is attached, while connecting and
// disconnecting fail. A string operand to CONNECT is repeated in the refusal, but a number is
// rejected for its type before that message is made.
TEST(ServiceStatements, ClusterAnswersForASingleNode) {
  struct Case {
    const char* text;
    // Decides which branch of the loop applies; when it holds a value, the error column is left
    // empty and not read.
    std::optional<QueryResult> answer;  // nothing: fails with `error`
    const char* error;
  } cases[] = {
      {"CLUSTER STATUS", QueryResult::value("Cluster: single-node mode (not connected)"), ""},
      {"CLUSTER NODES", QueryResult::value("No cluster nodes (single-node mode)"), ""},
      {"CLUSTER LEADER", QueryResult::value("No leader (single-node mode)"), ""},
      {"CLUSTER DISCONNECT", std::nullopt, "Invalid argument: Not connected to cluster"},
      {"CLUSTER CONNECT '10.0.0.1:7000'", std::nullopt,
       "Invalid argument: CLUSTER CONNECT '10.0.0.1:7000' requires shell support. Use the shell "
       "command or call router.init_cluster() from code."},
      {"CLUSTER CONNECT 7000", std::nullopt,
       "Invalid argument: Expected string literal or identifier"},
  };
  QueryRouter router;  // no identity: CLUSTER asks for none
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = router.execute_parsed(c.text);
    if (c.answer) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // Compares the complete result, text included, not just its kind.
      EXPECT_EQ(*result, *c.answer);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorvel::query_router

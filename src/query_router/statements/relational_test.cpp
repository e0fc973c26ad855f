/*
 * Sends relational SQL text through a QueryRouter and pins the exact text of the rows, ids, counts
 * and refusals that come back. The fixture's helpers pass through one run() call and reduce its
 * result to a plain value, so most checks compare strings. Statements build on the tables and row
 * ids left by earlier ones in the same test, which makes their order part of what is checked.
 * Other tests call merge_rows, sort_rows, compare_values and group_key directly, and the inner
 * join tests take the engine's own join as the reference.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query_router/query_router.hpp"
#include "query_router/results/text_format.hpp"
#include "query_router/statements/select_exec.hpp"
#include "query_router/statements/testing.hpp"
#include "quorvel_parser/parser.hpp"

namespace quorvel::query_router {
namespace {

using relational_engine::Row;
using relational_engine::Value;

// Rows as one text: each row's preview ("_id=1, a=Int(1)"), rows joined by " | ".
std::string render(const std::vector<Row>& rows) {
  // No rows give an empty text, which is why an expected "" in the case tables below means a rows
  // answer holding nothing.
  std::string text;
  for (const Row& row : rows) {
    if (!text.empty()) text += " | ";
    text += preview_row_text(row);
  }
  return text;
}

// GoogleTest builds a new fixture object for every test, so each test starts with its own router
// and must create the tables it uses. Aggregates below derives from this class to add a filled
// table.
class RelationalArms : public ::testing::Test {
 protected:
  // Takes the SQL path, execute_parsed. The short forms such as "INSERT p name=Dup" go through
  // router_.execute instead, so a test of those must call the router itself. The result comes back
  // whole, leaving the caller to look at either its value or its error.
  Result<QueryResult> run(std::string_view text) { return router_.execute_parsed(text); }

  // For statements whose answer does not matter. ASSERT_TRUE needs a function returning void, and
  // on failure it leaves this helper but not the calling test, so the test goes on and may report
  // further failures caused by the missing setup. The message after << is evaluated just when the
  // check fails, so error() is not asked of a successful result.
  void exec(std::string_view text) {
    auto result = run(text);
    ASSERT_TRUE(result.has_value()) << text << ": " << result.error().message();
  }

  // A refusal comes back as "error: " and its message, and an answer of another kind as "not
  // rows". Neither can be mistaken for the empty text of a query that found nothing.
  std::string rows(std::string_view text) {
    auto result = run(text);
    if (!result) return "error: " + result.error().message();
    const auto* rows = result->get<QueryResult::Kind::Rows>();
    if (rows == nullptr) return "not rows";
    return render(*rows);
  }

  // A statement that succeeds gives "no error", so a test expecting a refusal fails on the
  // comparison instead of reading an error that is not there.
  std::string error(std::string_view text) {
    auto result = run(text);
    return result ? "no error" : result.error().message();
  }

  // Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value, and
  // therefore has to return by hand before touching the result. The empty list returned then is no
  // false success for a caller expecting no ids, since the failed expectation is already recorded.
  std::vector<std::uint64_t> ids(std::string_view text) {
    auto result = run(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error().message();
    if (!result) return {};
    const auto* ids = result->get<QueryResult::Kind::Ids>();
    EXPECT_NE(ids, nullptr) << text;
    return ids ? *ids : std::vector<std::uint64_t>{};
  }

  // Falls back to 0 on failure. A caller that expects 0 still fails, because the expectation above
  // the return has been recorded by then.
  std::uint64_t count(std::string_view text) {
    auto result = run(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error().message();
    if (!result) return 0;
    const auto* n = result->get<QueryResult::Kind::Count>();
    EXPECT_NE(n, nullptr) << text;
    return n ? *n : 0;
  }

  // For answers that are one text, such as DESCRIBE. It follows rows() in prefixing a refusal with
  // "error: ", so a test can pin either outcome with the same call.
  std::string value(std::string_view text) {
    auto result = run(text);
    if (!result) return "error: " + result.error().message();
    const auto* value = result->get<QueryResult::Kind::Value>();
    return value ? *value : "not a value";
  }

  // a(a_id, name) and b(id, title): a's rows 1 x, 2 y, 3 z; b's rows 1 one, 2 two, 9 nine.
  void make_join_tables() {
    // Keys 1 and 2 meet, 3 exists just on the left and 9 just on the right, so every outer join
    // has an unmatched row to show. The key columns have different names, which lets ON a_id = id
    // be written without qualifiers. Note that b's key 9 sits in the row whose row id is 3.
    exec("CREATE TABLE a (a_id INT, name TEXT)");
    exec("CREATE TABLE b (id INT, title TEXT)");
    exec("INSERT INTO a VALUES (1, 'x'), (2, 'y'), (3, 'z')");
    exec("INSERT INTO b VALUES (1, 'one'), (2, 'two'), (9, 'nine')");
  }

  QueryRouter router_;
};

// Row ids tell what was stored. A refusal for surplus values, an unknown column or a repeated
// column leaves no row behind, while a value that fails to convert in a later row leaves the
// earlier rows of its statement in the table.
TEST_F(RelationalArms, InsertPairsValuesWithColumnsAndKeepsEarlierRowsOnRefusal) {
  exec("CREATE TABLE t (a INT, b TEXT)");
  // The bare name done in the second row is taken as text: the SELECT further down reads it back
  // as String("done").
  EXPECT_EQ(ids("INSERT INTO t VALUES (1, 'x'), (2, done)"), (std::vector<std::uint64_t>{1, 2}));
  // Surplus names leave their columns Null. Surplus values, and values under a column the
  // table lacks, would be lost: the statement is refused before any of its rows is stored.
  EXPECT_EQ(ids("INSERT INTO t (a, b) VALUES (3)"), std::vector<std::uint64_t>{3});
  EXPECT_EQ(error("INSERT INTO t (a) VALUES (4, 'lost')"),
            "Parse error: INSERT has 2 values for 1 columns");
  EXPECT_EQ(error("INSERT INTO t (a, b) VALUES (4, 'x'), (5, 'y', 'lost')"),
            "Parse error: INSERT has 3 values for 2 columns");
  EXPECT_EQ(error("INSERT INTO t (a, bb) VALUES (4, 'lost')"),
            "Relational error: Column not found: bb");
  // A column named twice would keep one of its values without a word.
  EXPECT_EQ(error("INSERT INTO t (b, a, a) VALUES ('w', 5, 6)"),
            "Parse error: error: duplicate column: a\n"
            "  --> line 1:22\n"
            "   |\n"
            "  1 | INSERT INTO t (b, a, a) VALUES ('w', 5, 6)\n"
            "   |                      ^\n");
  // Id 4 follows directly on id 3, so none of the four refused statements above stored a row. The
  // value w also lands in b and 6 in a, by the order of the column list and not that of the table.
  EXPECT_EQ(ids("INSERT INTO t (b, a) VALUES ('w', 6)"), std::vector<std::uint64_t>{4});
  EXPECT_EQ(rows("SELECT * FROM t"),
            "_id=1, a=Int(1), b=String(\"x\") | _id=2, a=Int(2), b=String(\"done\") | "
            "_id=3, a=Int(3), b=Null | _id=4, a=Int(6), b=String(\"w\")");

  // The second row's value is a minus before a name, which no conversion accepts.
  EXPECT_EQ(error("INSERT INTO t VALUES (7, 'kept'), (-x, 'refused')").substr(0, 48),
            "Parse error: Cannot convert expression to value:");
  // The row before the failing one is there under id 5, so this refusal does not undo the
  // statement's earlier work.
  EXPECT_EQ(rows("SELECT b FROM t WHERE a = 7"), "_id=5, b=String(\"kept\")");
  EXPECT_EQ(error("INSERT INTO nowhere VALUES (1)"), "Relational error: Table not found: nowhere");
}

// Covers both halves of fitting: an integer is turned into the Float its column holds, and names
// or literals that cannot fit are refused. The same rules are expected of INSERT, SELECT, UPDATE
// and DELETE.
TEST_F(RelationalArms, NamesAndLiteralsAreFittedToTheTableOrRefused) {
  exec("CREATE TABLE t (a INT, x FLOAT, ok BOOLEAN, s TEXT)");
  // An integer for a Float column is that Float, stored or compared.
  EXPECT_EQ(ids("INSERT INTO t (a, x) VALUES (1, 2)"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ids("INSERT INTO t VALUES (2, 3, TRUE, 'b')"), std::vector<std::uint64_t>{2});
  EXPECT_EQ(rows("SELECT a FROM t WHERE x = 2"), "_id=1, a=Int(1)");
  // Just row 2 qualifies, with x stored as 3.0, since row 1 holds 2.0. Both integers in the
  // statement meet the Float column: the 3 is fitted for the comparison and the 5 for storing,
  // which the next line reads back as Float(5.0).
  EXPECT_EQ(count("UPDATE t SET x = 5 WHERE x >= 3"), 1u);
  EXPECT_EQ(rows("SELECT x FROM t WHERE a = 2"), "_id=2, x=Float(5.0)");
  EXPECT_EQ(ids("INSERT INTO t SELECT a, x FROM t WHERE a = 1"), std::vector<std::uint64_t>{3});

  // Exactness depends on the 53 significant bits of a double. 9007199254740993 is 2^53 + 1 and
  // falls between the neighbouring doubles 2^53 and 2^53 + 2; 9223372036854775807 is 2^63 - 1 and
  // needs 63 bits. The OR cases show that the whole condition is checked, whichever side holds the
  // comparison that does not fit.
  const std::pair<const char*, const char*> refused[] = {
      {"INSERT INTO t (a, nosuch) VALUES (9, 1)", "Relational error: Column not found: nosuch"},
      {"SELECT * FROM t WHERE nosuch = 1", "Relational error: Column not found: nosuch"},
      {"UPDATE t SET a = 9 WHERE nosuch = 1", "Relational error: Column not found: nosuch"},
      {"UPDATE t SET nosuch = 9", "Relational error: Column not found: nosuch"},
      {"DELETE FROM t WHERE nosuch != 1", "Relational error: Column not found: nosuch"},
      {"SELECT * FROM t WHERE ok = 1",
       "Relational error: Type mismatch for column ok: expected Bool"},
      {"SELECT COUNT(*) FROM t WHERE a = 'x'",
       "Relational error: Type mismatch for column a: expected Int"},
      {"UPDATE t SET a = 9 WHERE s = 1",
       "Relational error: Type mismatch for column s: expected String"},
      {"DELETE FROM t WHERE x != 'one' OR a = 1",
       "Relational error: Type mismatch for column x: expected Float"},
      // An integer no double holds exactly is refused with the reason, never rounded unasked,
      // however it reaches the column.
      {"INSERT INTO t (a, x) VALUES (9, 9007199254740993)",
       "Relational error: Float column x cannot hold 9007199254740993 exactly (write "
       "9007199254740993.0 to take it rounded)"},
      {"UPDATE t SET x = -9223372036854775807",
       "Relational error: Float column x cannot hold -9223372036854775807 exactly (write "
       "-9223372036854775807.0 to take it rounded)"},
      {"SELECT * FROM t WHERE a = 1 OR x > 9223372036854775807",
       "Relational error: Float column x cannot hold 9223372036854775807 exactly (write "
       "9223372036854775807.0 to take it rounded)"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(error(text), message) << text;
  // Null meets every kind.
  EXPECT_EQ(rows("SELECT a FROM t WHERE ok = NULL"), "_id=1, a=Int(1) | _id=3, a=Int(1)");
  // The refused statements would have written a = 9, put other values in x or removed rows. The
  // three rows stand as they were before the table of refusals, so each was refused before it
  // changed anything.
  EXPECT_EQ(rows("SELECT a, x FROM t"),
            "_id=1, a=Int(1), x=Float(2.0) | _id=2, a=Int(2), x=Float(5.0) | "
            "_id=3, a=Int(1), x=Float(2.0)");
}

// Integers copied from an integer column meet a float column as written integers do: the ones
// a double holds exactly are taken, and the first one it does not stops the copy with the
// reason, the rows before it kept.
TEST_F(RelationalArms, IntegersCopiedIntoAFloatColumnAreTakenOnlyWhereExact) {
  // Source and target columns share the name x, because INSERT ... SELECT pairs cells by name. Of
  // the three integers, -9007199254740992 is -2^53 and exact as a double, the second is 2^53 + 1
  // and is not, and 3 would fit.
  exec("CREATE TABLE src (x INT)");
  exec("CREATE TABLE dst (x FLOAT)");
  EXPECT_EQ(ids("INSERT INTO src VALUES (-9007199254740992), (9007199254740993), (3)"),
            (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(error("INSERT INTO dst SELECT * FROM src"),
            "Relational error: Float column x cannot hold 9007199254740993 exactly (write "
            "9007199254740993.0 to take it rounded)");
  // One row is left: the copy stopped at the second source row, so the 3 behind it was not reached
  // even though it fits.
  EXPECT_EQ(rows("SELECT x FROM dst"), "_id=1, x=Float(-9007199254740992.0)");
}

// The two tables order their shared columns differently and each has one the other lacks. A cell
// without a counterpart in the target is dropped and a target column without a source cell becomes
// Null, unlike INSERT ... VALUES, which refuses a name the table lacks.
TEST_F(RelationalArms, InsertSelectCopiesCellsByColumnName) {
  exec("CREATE TABLE src (a INT, name TEXT, extra INT)");
  exec("CREATE TABLE dst (name TEXT, a INT, other TEXT)");
  exec("INSERT INTO src VALUES (1, 'x', 10), (2, 'y', 20)");
  EXPECT_EQ(ids("INSERT INTO dst SELECT * FROM src WHERE a > 1"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(rows("SELECT * FROM dst"), "_id=1, name=String(\"y\"), a=Int(2), other=Null");
  // The column list narrows what is taken: name is selected and exists in dst, but it is not
  // listed, so it stays Null in the new rows 2 and 3.
  EXPECT_EQ(ids("INSERT INTO dst (a) SELECT a, name FROM src"), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(rows("SELECT name, a FROM dst WHERE a = 1"), "_id=2, name=Null, a=Int(1)");
  // Nothing selected: the target is never looked at.
  EXPECT_TRUE(ids("INSERT INTO missing SELECT * FROM src WHERE a > 5").empty());
  EXPECT_EQ(error("INSERT INTO dst SELECT * FROM nowhere"),
            "Relational error: Table not found: nowhere");
}

// Steps share one table and run in order: the counts expected of the later UPDATE and DELETE
// statements depend on the values written by the earlier ones.
TEST_F(RelationalArms, UpdateAndDeleteCountRowsAndRefuseUnknownColumns) {
  exec("CREATE TABLE t (a INT, b TEXT)");
  exec("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')");
  // Column 23 is where the second b starts: "UPDATE t SET " takes 13 characters, the first b
  // stands at 14, and "b = 'p', " is 9 long. The position thus points at the repetition and not at
  // the first use.
  EXPECT_TRUE(error("UPDATE t SET b = 'p', b = 'q' WHERE a >= 2")
                  .starts_with("Parse error: error: duplicate column: b\n  --> line 1:23\n"));
  EXPECT_EQ(rows("SELECT b FROM t"),
            "_id=1, b=String(\"x\") | _id=2, b=String(\"y\") | _id=3, b=String(\"z\")");
  EXPECT_EQ(count("UPDATE t SET b = 'q' WHERE a >= 2"), 2u);
  EXPECT_EQ(rows("SELECT b FROM t"),
            "_id=1, b=String(\"x\") | _id=2, b=String(\"q\") | "
            "_id=3, b=String(\"q\")");
  // Without WHERE every row counts, and all three now hold a = 0. That matters to the refusal of
  // aa = 0 below, where the correctly spelt column would have matched.
  EXPECT_EQ(count("UPDATE t SET a = 0"), 3u);

  // A misspelt column must not make != true for every row.
  EXPECT_EQ(error("DELETE FROM t WHERE bb != 'x'"), "Relational error: Column not found: bb");
  EXPECT_EQ(error("UPDATE t SET a = 1 WHERE aa = 0"), "Relational error: Column not found: aa");
  EXPECT_EQ(count("DELETE FROM t WHERE b = 'none'"), 0u);
  EXPECT_EQ(count("DELETE FROM t WHERE b = 'q'"), 2u);
  EXPECT_EQ(rows("SELECT * FROM t"), "_id=1, a=Int(0), b=String(\"x\")");
  EXPECT_EQ(count("DELETE FROM t"), 1u);
  EXPECT_EQ(error("DELETE FROM nowhere"), "Relational error: Table not found: nowhere");
  // The table is empty by now, so this refusal comes from the shape of the condition and not from
  // evaluating it on a row.
  EXPECT_EQ(error("DELETE FROM t WHERE a IS NULL"),
            "Parse error: Expected binary expression in condition");
}

// The parser refuses a column named twice, but a host may build a tree, or edit a parsed one,
// that names one twice. Where it runs it is refused as the short forms refuse one, whatever
// else it gives (fewer values than columns, rows to copy), and nothing is written.
TEST_F(RelationalArms, ATreeThatNamesAColumnTwiceIsRefusedWhereItRuns) {
  // The row Ada, Oslo is the single one expected throughout. It also feeds the INSERT ... SELECT
  // case, which would copy it if the refusal came too late.
  exec("CREATE TABLE p (name TEXT, city TEXT)");
  exec("INSERT INTO p VALUES ('Ada', 'Oslo')");
  using Edit = void (*)(quorvel_parser::StatementKind&);
  struct Case {
    const char* text;
    Edit edit;
  };
  // Dereferences the optional column list and writes to its second entry, so it fits just those
  // INSERT texts that list at least two columns. It captures nothing, which lets it convert to the
  // plain function pointer Edit.
  const Edit second_column_name = [](quorvel_parser::StatementKind& kind) {
    (*kind.get_if<quorvel_parser::InsertStmt>()->columns)[1].name = "name";
  };
  const Case cases[] = {
      {"INSERT INTO p (name, city) VALUES ('Dup', 'Rome')", second_column_name},
      {"INSERT INTO p (name, city) VALUES ('Dup')", second_column_name},
      {"INSERT INTO p (name, city) VALUES ('Dup', 'Rome'), ('Eve', 'Bonn')", second_column_name},
      {"INSERT INTO p (name, city) SELECT name, city FROM p", second_column_name},
      {"UPDATE p SET city = 'X', name = 'Y'",
       [](quorvel_parser::StatementKind& kind) {
         kind.get_if<quorvel_parser::UpdateStmt>()->assignments[1].column.name = "city";
       }},
  };
  const std::string all_rows = "_id=1, name=String(\"Ada\"), city=String(\"Oslo\")";
  for (const Case& c : cases) {
    // The text itself names its columns once, so it parses, and the repetition is put into the
    // tree afterwards. Writing it in the text would have the parser refuse it and the check at
    // execution would not be reached.
    auto statement = quorvel_parser::parse(c.text);
    ASSERT_TRUE(statement) << c.text;
    c.edit(statement->kind);
    // These messages lack the "error: " prefix, the line and the marked excerpt that a parsed text
    // gets in the tests above, since execute_statement is handed a tree and no source text. The
    // UPDATE case repeats city and the INSERT cases repeat name.
    const std::string expected = statement->kind.get_if<quorvel_parser::UpdateStmt>() != nullptr
                                     ? "Parse error: duplicate column: city"
                                     : "Parse error: duplicate column: name";
    testing::expect_answer_and_no_change_on_refusal(
        router_, [&] { return router_.execute_statement(*statement); }, expected, c.text);
    EXPECT_EQ(rows("SELECT * FROM p"), all_rows) << c.text;
  }
  // The short forms refuse theirs with the same words.
  EXPECT_EQ(testing::answer(router_.execute("INSERT p name=Dup, name=Rome")),
            "Parse error: duplicate column: name");
  EXPECT_EQ(testing::answer(router_.execute("UPDATE p SET city=X, city=Y")),
            "Parse error: duplicate column: city");
  EXPECT_EQ(rows("SELECT * FROM p"), all_rows);
}

// The thirteen SQL types fall onto Int, Float, String and Bool; lengths and precisions such as
// VARCHAR(20) or DECIMAL(10, 2) do not show in the description. Just the explicit NOT NULL on i is
// reported, and PRIMARY KEY on k adds no such mark.
TEST_F(RelationalArms, CreateTableMapsTypesAndNullability) {
  exec(
      "CREATE TABLE t (i INT NOT NULL, g INTEGER, h BIGINT, s SMALLINT, f FLOAT, d DOUBLE, "
      "r REAL, n DECIMAL(10, 2), m NUMERIC, v VARCHAR(20), c CHAR(3), x TEXT, "
      "k BOOLEAN PRIMARY KEY)");
  EXPECT_EQ(value("DESCRIBE TABLE t"),
            "Table: t\nColumns:\n  i Int NOT NULL\n  g Int\n  h Int\n  s Int\n  f Float\n"
            "  d Float\n  r Float\n  n Float\n  m Float\n  v String\n  c String\n  x String\n"
            "  k Bool\n");
  EXPECT_EQ(error("CREATE TABLE u (a INT, d DATE)"), "Parse error: Unsupported data type: Date");
  EXPECT_EQ(error("CREATE TABLE u (a INT, id uuid)"),
            "Parse error: Unsupported data type: Custom(\"uuid\")");
  // Listing t alone also proves that the two refused CREATE TABLE statements left no table u
  // behind, although their first column was valid.
  auto tables = run("SHOW TABLES");
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(*tables->get<QueryResult::Kind::TableList>(), std::vector<std::string>{"t"});
  exec("DROP TABLE t");
  EXPECT_EQ(error("DROP TABLE t"), "Relational error: Table not found: t");
}

TEST_F(RelationalArms, IndexStatements) {
  exec("CREATE TABLE t (a INT, b INT)");
  // Names two columns, of which the first gets the index, as the two has_index checks expect. The
  // index name is no handle for dropping it later: that is done by table and column.
  exec("CREATE INDEX i ON t (a, b)");
  EXPECT_TRUE(router_.relational()->has_index("t", "a"));
  EXPECT_FALSE(router_.relational()->has_index("t", "b"));
  EXPECT_EQ(error("DROP INDEX i"),
            "Parse error: Named index 'i' not supported. Use: DROP INDEX ON table(column)");
  // Column b has no index, and IF EXISTS turns that into a success. The last line drops a missing
  // index without IF EXISTS and expects an error; its 18 compared characters are just the prefix
  // "Relational error: ", leaving the rest of the wording free.
  exec("DROP INDEX IF EXISTS ON t(b)");
  exec("DROP INDEX ON t(a)");
  EXPECT_FALSE(router_.relational()->has_index("t", "a"));
  EXPECT_EQ(error("DROP INDEX ON t(a)").substr(0, 18), "Relational error: ");
}

// The one node has the label Person, yet describing the label Nobody reports a total of 1. The
// totals belong to the graph, and a label or edge type that does not occur is answered and not
// refused, unlike an unknown table.
TEST_F(RelationalArms, DescribeNodeAndEdgeCountTheWholeGraph) {
  ASSERT_TRUE(router_.graph()->create_node("Person", {}));
  EXPECT_EQ(value("DESCRIBE NODE Nobody"),
            "Node label 'Nobody': Use NODE LIST Nobody to see nodes. Total nodes in graph: 1");
  EXPECT_EQ(value("DESCRIBE EDGE knows"),
            "Edge type 'knows': Use EDGE LIST knows to see edges. Total edges in graph: 0");
  EXPECT_EQ(value("DESCRIBE TABLE nowhere"), "error: Relational error: Table not found: nowhere");
}

TEST_F(RelationalArms, SingleTableSelectProjectsSortsAndCuts) {
  exec("CREATE TABLE t (k INT, name TEXT, score FLOAT)");
  exec(
      "INSERT INTO t VALUES (1, 'b', 2.5), (2, 'a', NULL), (3, 'c', 1.0), (4, 'a', 0.5), "
      "(5, NULL, 3.0)");
  struct Case {
    const char* query;
    const char* rows;
  };
  // The cases fix the order of the steps: filter, project, sort, skip, take. Sorting sees just the
  // projected cells, so a column left out of the select list cannot order the rows. DESC turns the
  // whole ascending order round, the place of Null included, which is why NULLS LAST with DESC has
  // Null in front. A LIMIT that is not a number, such as 'x', cuts nothing.
  const Case cases[] = {
      // Column references project in select order, qualifiers and aliases dropped.
      {"SELECT score, t.k AS kk FROM t WHERE k <= 2",
       "_id=1, k=Int(1), score=Float(2.5) | _id=2, k=Int(2), score=Null"},
      // Any other item returns every column.
      {"SELECT k, k + 1 FROM t WHERE k = 1",
       "_id=1, k=Int(1), name=String(\"b\"), score=Float(2.5)"},
      {"SELECT k, name FROM t ORDER BY name, k DESC",
       "_id=4, k=Int(4), name=String(\"a\") | _id=2, k=Int(2), name=String(\"a\") | "
       "_id=1, k=Int(1), name=String(\"b\") | _id=3, k=Int(3), name=String(\"c\") | "
       "_id=5, k=Int(5), name=Null"},
      // Sorted first, then cut: ascending with nulls last, skip 1, take 2.
      {"SELECT * FROM t ORDER BY name LIMIT 2 OFFSET 1",
       "_id=4, k=Int(4), name=String(\"a\"), score=Float(0.5) | "
       "_id=1, k=Int(1), name=String(\"b\"), score=Float(2.5)"},
      {"SELECT score, k FROM t ORDER BY score DESC LIMIT 2",
       "_id=2, score=Null, k=Int(2) | _id=5, score=Float(3.0), k=Int(5)"},
      {"SELECT score, k FROM t ORDER BY score DESC NULLS LAST LIMIT 2",
       "_id=2, score=Null, k=Int(2) | _id=5, score=Float(3.0), k=Int(5)"},
      {"SELECT score, k FROM t ORDER BY score DESC NULLS FIRST LIMIT 2",
       "_id=5, score=Float(3.0), k=Int(5) | _id=1, score=Float(2.5), k=Int(1)"},
      {"SELECT score, k FROM t ORDER BY score NULLS FIRST LIMIT 2",
       "_id=2, score=Null, k=Int(2) | _id=4, score=Float(0.5), k=Int(4)"},
      // The sort column was projected away: engine order stays.
      {"SELECT k FROM t ORDER BY score LIMIT 2", "_id=1, k=Int(1) | _id=2, k=Int(2)"},
      {"SELECT k FROM t LIMIT 0", ""},
      {"SELECT k FROM t OFFSET 5", ""},
      {"SELECT k FROM t WHERE k > 3 LIMIT 'x'", "_id=4, k=Int(4) | _id=5, k=Int(5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.query), c.rows) << c.query;
}

TEST_F(RelationalArms, SelectRefusals) {
  make_join_tables();
  // Stays empty, so a join with it has no pairs. The last case uses that to show that a WHERE is
  // checked before there is a row to evaluate it on.
  exec("CREATE TABLE c (id INT)");
  struct Case {
    const char* query;
    const char* message;
  };
  // A WHERE on one table and a WHERE after a join are refused in different words. NOT gives
  // "Expected binary expression in condition" for the single table but "Unsupported expression in
  // condition: NOT" for the join, so a change to one text does not cover the other.
  const Case cases[] = {
      {"SELECT 1", "Missing argument: FROM clause"},
      {"SELECT * FROM (SELECT * FROM a) s", "Parse error: Subqueries not yet supported"},
      {"SELECT * FROM a JOIN b ON a_id = id JOIN c ON a_id = id",
       "Parse error: Multiple JOINs not yet supported; use single JOIN"},
      {"SELECT * FROM a JOIN (SELECT * FROM b) s ON a_id = id",
       "Parse error: Subquery JOINs not yet supported"},
      {"SELECT * FROM a JOIN b",
       "Parse error: JOIN requires ON or USING clause (except CROSS/NATURAL)"},
      {"SELECT * FROM a JOIN b ON a_id < id",
       "Parse error: JOIN ON condition must be an equality comparison (a.col = b.col)"},
      {"SELECT * FROM a JOIN b ON a_id = 1",
       "Parse error: Expected column reference in JOIN condition"},
      {"SELECT * FROM a JOIN b USING (a_id, id)",
       "Parse error: JOIN USING with multiple columns not yet supported"},
      {"SELECT * FROM a JOIN b ON a.a_id = z.id",
       "Parse error: Unknown table in JOIN condition: z"},
      // A qualifier that is no name is shown as written.
      {"SELECT * FROM a JOIN b ON a.a_id = s . b.id",
       "Parse error: Unknown table in JOIN condition: s . b"},
      {"SELECT * FROM a JOIN b ON a.a_id = a.name",
       "Parse error: JOIN ON condition must compare a column of each table"},
      {"SELECT DISTINCT name FROM a", "Parse error: SELECT DISTINCT is not supported"},
      {"SELECT * FROM nowhere", "Relational error: Table not found: nowhere"},
      {"SELECT * FROM a WHERE NOT (a_id = 1)",
       "Parse error: Expected binary expression in condition"},
      {"SELECT * FROM a JOIN b ON a_id = id WHERE NOT a.name",
       "Parse error: Unsupported expression in condition: NOT"},
      {"SELECT * FROM a JOIN b ON a_id = id WHERE a.a_id IN (1, 2)",
       "Parse error: Unsupported expression in condition: IN"},
      {"SELECT * FROM a JOIN b ON a_id = id WHERE a.a_id = 1 OR a.name LIKE 'x%'",
       "Parse error: Unsupported expression in condition: LIKE"},
      // Operands are evaluated left to right: the first refused one is named.
      {"SELECT * FROM a JOIN b ON a_id = id WHERE a.a_id = 1 OR (a.name LIKE 'x%' AND "
       "a.a_id IN (1)) OR NOT a.name",
       "Parse error: Unsupported expression in condition: LIKE"},
      {"SELECT * FROM a JOIN b ON a_id = id WHERE a.a_id + 1 = 2",
       "Parse error: Unsupported expression in condition: operator Add"},
      {"SELECT * FROM a JOIN b ON a_id = id WHERE UPPER(a.name) = 'X'",
       "Parse error: Unsupported expression in condition: UPPER(name)"},
      // Refused even when no pair is there to evaluate it on.
      {"SELECT * FROM a JOIN c ON a_id = id WHERE c.id IS NULL",
       "Parse error: Unsupported expression in condition: IS NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.query), c.message) << c.query;
}

TEST_F(RelationalArms, JoinMergesPairsUnderQualifiers) {
  make_join_tables();
  // The alias x replaces the table name as qualifier on every cell of the left side. Selecting
  // x.name alone still gives whole merged rows, which carry the left row's id and keep both
  // original row ids as cells x._id and b._id.
  EXPECT_EQ(rows("SELECT x.name FROM a x JOIN b ON a_id = id"),
            "_id=1, x._id=Int(1), x.a_id=Int(1), x.name=String(\"x\"), b._id=Int(1), "
            "b.id=Int(1), b.title=String(\"one\") | "
            "_id=2, x._id=Int(2), x.a_id=Int(2), x.name=String(\"y\"), b._id=Int(2), "
            "b.id=Int(2), b.title=String(\"two\")");
  // Qualifiers decide which table each ON column belongs to, whichever side it is written on.
  EXPECT_EQ(rows("SELECT * FROM a JOIN b ON b.id = a.a_id WHERE a.a_id = 2"),
            "_id=2, a._id=Int(2), a.a_id=Int(2), a.name=String(\"y\"), b._id=Int(2), "
            "b.id=Int(2), b.title=String(\"two\")");
  // An absent side adds no cells; a right-only row takes the right row's id.
  EXPECT_EQ(rows("SELECT * FROM a LEFT JOIN b ON a_id = id WHERE a.a_id = 3"),
            "_id=3, a._id=Int(3), a.a_id=Int(3), a.name=String(\"z\")");
  // Key 9 is b's third row, so the merged row has id 3 although no row of a takes part in it.
  EXPECT_EQ(rows("SELECT * FROM a RIGHT JOIN b ON a_id = id WHERE b.id = 9"),
            "_id=3, b._id=Int(3), b.id=Int(9), b.title=String(\"nine\")");
  // The winner is a's row 3, which has no b.id cell. A missing cell sorts like Null, and under
  // DESC that comes before the largest value, 9.
  EXPECT_EQ(rows("SELECT * FROM a FULL JOIN b ON a_id = id ORDER BY b.id DESC LIMIT 1"),
            "_id=3, a._id=Int(3), a.a_id=Int(3), a.name=String(\"z\")");
  // Of the nine pairs, the condition keeps a's row 1 with b's keys 2 and 9. Both merged rows have
  // _id=1, so ids in a join's answer are not unique and cannot serve as keys.
  EXPECT_EQ(rows("SELECT * FROM a CROSS JOIN b WHERE a.a_id = 1 AND b.id > 1"),
            "_id=1, a._id=Int(1), a.a_id=Int(1), a.name=String(\"x\"), b._id=Int(2), "
            "b.id=Int(2), b.title=String(\"two\") | "
            "_id=1, a._id=Int(1), a.a_id=Int(1), a.name=String(\"x\"), b._id=Int(3), "
            "b.id=Int(9), b.title=String(\"nine\")");
}

// The inner join's rows are the engine join's pairs, each merged by merge_rows: tables with
// repeated and Null keys, the probe on one thread and on the pool, and aliases.
TEST_F(RelationalArms, InnerJoinRowsAreTheEnginePairsMerged) {
  exec("CREATE TABLE a (k INT, x FLOAT, name TEXT)");
  exec("CREATE TABLE b (k INT, y INT)");
  // A fixed seed gives the same tables on each run. One key in six is NULL on average and the rest
  // fall in 0 to 19, so even the small round is likely to repeat keys and produce several pairs
  // for one row.
  std::mt19937_64 random(3);
  auto key = [&] {
    return random() % 6 == 0 ? std::string("NULL") : std::to_string(random() % 20);
  };
  // The tables are not emptied between rounds, so the second round joins 1230 rows with 50, the 30
  // and 10 of the first round among them.
  for (const auto& [rows_a, rows_b] : {std::pair{30, 10}, std::pair{1200, 40}}) {
    std::string insert_a = "INSERT INTO a VALUES ";
    for (int i = 0; i < rows_a; ++i) {
      insert_a += fmt::format("{}({}, {}.5, 'n{}')", i ? ", " : "", key(), i % 7, i);
    }
    std::string insert_b = "INSERT INTO b VALUES ";
    for (int i = 0; i < rows_b; ++i) insert_b += fmt::format("{}({}, {})", i ? ", " : "", key(), i);
    exec(insert_a);
    exec(insert_b);
    // Fetched once per round, since the two texts below differ in the alias and in how ON is
    // written but join the same columns. The texts are compared in full, so the order of the pairs
    // counts as well as their content.
    const auto pairs = router_.relational()->join("a", "b", "k", "k").value();
    for (const auto& [text, left] : {std::pair{"SELECT * FROM a JOIN b ON a.k = b.k", "a"},
                                     std::pair{"SELECT * FROM a p INNER JOIN b ON k = k", "p"}}) {
      std::vector<Row> want;
      for (const auto& [x, y] : pairs) want.push_back(merge_rows(&x, &y, left, "b"));
      EXPECT_EQ(rows(text), render(want)) << text;
    }
  }
}

// The same on random tables keyed by each column type, with clashing column names, empty sides,
// a join on the row id, a projection (the join answers whole merged rows) and a WHERE after the
// join, which keeps the merged pairs it holds for.
TEST_F(RelationalArms, InnerJoinRowsMatchTheEnginePairsOnRandomTables) {
  // Pairs a column type with a way to write the number n as a literal of it: 3 becomes 3, 3.25 or
  // 'k3'. The same n yields the same literal in both tables, which is what makes keys meet.
  struct KeyType {
    const char* type;
    std::string (*literal)(std::uint64_t);
  };
  const KeyType types[] = {
      {"INT", [](std::uint64_t n) { return std::to_string(n); }},
      {"FLOAT", [](std::uint64_t n) { return fmt::format("{}.25", n); }},
      {"TEXT", [](std::uint64_t n) { return fmt::format("'k{}'", n); }},
  };
  struct Query {
    const char* text;
    const char* left;
    const char* on_a;
    const char* on_b;
  };
  // on_a and on_b repeat for the engine what ON says in the text, and left repeats the alias, so
  // all must change together. on_a names a's column even where the text writes b's side first, as
  // in b.k = q.k.
  const Query queries[] = {
      {"SELECT * FROM a JOIN b ON a.k = b.k", "a", "k", "k"},
      {"SELECT b.name, a.k FROM a q JOIN b ON b.k = q.k", "q", "k", "k"},
      {"SELECT * FROM a JOIN b ON a.k = b.name", "a", "k", "name"},
      {"SELECT * FROM a JOIN b ON a._id = b.y", "a", "_id", "y"},
  };
  std::mt19937_64 random(11);
  int round = 0;
  for (const KeyType& type : types) {
    for (const auto& [count_a, count_b] : {std::pair{0, 5}, std::pair{7, 0}, std::pair{0, 0},
                                           std::pair{25, 9}, std::pair{1500, 30}}) {
      exec(fmt::format("CREATE TABLE a (k {}, name TEXT, x FLOAT)", type.type));
      // b.name takes the key type rather than TEXT, so that a.k = b.name compares values of one
      // kind. It also shares its name with a.name, which the merged rows must tell apart by
      // qualifier.
      exec(fmt::format("CREATE TABLE b (k {}, name {}, y INT)", type.type, type.type));
      auto key = [&] {
        return random() % 5 == 0 ? std::string("NULL") : type.literal(random() % 12);
      };
      for (int i = 0; i < count_a; ++i) {
        exec(fmt::format("INSERT INTO a VALUES ({}, 'n{}', {}.5)", key(), i % 4, i % 7));
      }
      for (int i = 0; i < count_b; ++i) {
        // The order in which C++ evaluates these arguments is unspecified, so compilers may draw
        // the keys differently. The test holds either way, because the expected rows are computed
        // from whatever was stored. y runs from 0 to 8 or is NULL, and also serves as the partner
        // of a._id in the last query.
        exec(fmt::format("INSERT INTO b VALUES ({}, {}, {})", key(), key(),
                         random() % 3 == 0 ? std::string("NULL") : std::to_string(i % 9)));
      }
      for (const Query& query : queries) {
        const auto pairs = router_.relational()->join("a", "b", query.on_a, query.on_b);
        ASSERT_TRUE(pairs.has_value()) << pairs.error().message();
        std::vector<Row> want;
        std::vector<Row> want_where;
        // Builds both expectations from one walk over the pairs. A NULL in y has no integer to
        // read and is left out of want_where, matching b.y > 4 not holding for it; of the values
        // stored, 5 to 8 are kept.
        for (const auto& [x, y] : *pairs) {
          want.push_back(merge_rows(&x, &y, query.left, "b"));
          const Value* cell = y.get("y");
          if (cell->as_int() && *cell->as_int() > 4) want_where.push_back(want.back());
        }
        EXPECT_EQ(rows(query.text), render(want)) << query.text << " round " << round;
        const std::string where = fmt::format("{} WHERE b.y > 4", query.text);
        EXPECT_EQ(rows(where), render(want_where)) << where << " round " << round;
      }
      // Both tables go at the end of each size, because the next one creates them again under the
      // same names, possibly with another key type.
      exec("DROP TABLE a");
      exec("DROP TABLE b");
      ++round;
    }
  }
}

TEST_F(RelationalArms, JoinWhereEvaluatesConditionsOnMergedRows) {
  make_join_tables();
  exec("CREATE TABLE f (id FLOAT, title TEXT)");
  exec("INSERT INTO f VALUES (1.0, ''), (2.0, 'two')");
  struct Case {
    const char* where;
    const char* row_ids;  // ids of the kept merged rows, "," between
  };
  // The join alone gives merged rows 1 and 2, and each case says which of them stay. A column that
  // does not exist, as in a.missing = 1, matches nothing here and is not refused, whereas a
  // single-table WHERE refuses it. A bare 1 counts as true and NULL as false.
  const Case cases[] = {
      // Conditions combine as conditions, not as the truthiness of their values.
      {"a.a_id = 1 AND b.id = 1", "1"},
      {"a.a_id = 1 OR b.id = 2", "1,2"},
      {"(a.a_id = 1 OR a.a_id = 2) AND b.title = 'two'", "2"},
      // Bare cells by truthiness; the unqualified name finds the left table's cell first.
      {"a.name AND b.title", "1,2"},
      {"name = 'y'", "2"},
      {"a.missing = 1", ""},
      {"a.a_id != 1", "2"},
      {"1", "1,2"},
      {"NULL", ""},
  };
  for (const Case& c : cases) {
    auto result = run(std::string("SELECT * FROM a JOIN b ON a_id = id WHERE ") + c.where);
    ASSERT_TRUE(result.has_value()) << c.where << ": " << result.error().message();
    std::string ids;
    for (const Row& row : *result->get<QueryResult::Kind::Rows>()) {
      ids += (ids.empty() ? "" : ",") + std::to_string(row.id);
    }
    EXPECT_EQ(ids, c.row_ids) << c.where;
  }
  // Int 1 and Float 1.0 are not equal, yet they order as numbers.
  EXPECT_EQ(rows("SELECT * FROM a CROSS JOIN f WHERE a.a_id = f.id"), "");
  // The two <= comparisons together hold where the numbers are equal across kinds: 1 with 1.0 and
  // 2 with 2.0. The first pair then falls away because its title is the empty text, which counts
  // as false, leaving row 2.
  EXPECT_EQ(
      rows("SELECT * FROM a CROSS JOIN f WHERE a.a_id <= f.id AND f.id <= a.a_id AND f.title"),
      "_id=2, a._id=Int(2), a.a_id=Int(2), a.name=String(\"y\"), f._id=Int(2), "
      "f.id=Float(2.0), f.title=String(\"two\")");
}

TEST(SortRows, OrdersByComparableValuesAndSurvivesIncomparableOnes) {
  // Gets the ORDER BY items from the parser, so sort_rows is tested on the same structure a real
  // statement would hand it.
  auto parse_order = [](std::string_view text) {
    auto statement =
        quorvel_parser::parse(std::string("SELECT * FROM t ORDER BY ") + std::string(text));
    EXPECT_TRUE(statement.has_value());
    return statement->kind.get_if<quorvel_parser::SelectStmt>()->order_by;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN, Null, bytes and values of different kinds have no order among themselves, so comparisons
  // over this mix are not consistent. A standard sort given such an ordering has undefined
  // behaviour; sort_rows must still return every row.
  std::vector<Value> values = {Value::of_float(1.0),  Value::of_float(nan), Value::of_float(0.5),
                               Value::of_string("s"), Value::of_int(-3),    Value::of_bytes({1}),
                               Value::null(),         Value::of_float(0.5), Value::of_bool(true),
                               Value::of_int(7)};
  // Many lengths and rotations, so every merge width meets the inconsistent pairs.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
      // 7 shares no factor with the ten values, so any ten rows in a row hold all of them, in the
      // order 0, 7, 4, 1, 8, 5, 2, 9, 6, 3. Row ids start at 1 so that each can be traced
      // afterwards.
      rows.push_back(Row{i + 1, {{"v", values[(i * 7) % values.size()]}}});
    }
    sort_rows(rows, parse_order("v DESC"));
    // Checks for a rearrangement and not for a particular order, since the mix has no single right
    // one. No id may come twice, and with the size still n this means none was lost. The extra
    // slot is for index 0, which no row uses.
    std::vector<bool> seen(n + 1, false);
    for (const Row& row : rows) {
      ASSERT_FALSE(seen[row.id]) << "row " << row.id << " twice";
      seen[row.id] = true;
    }
    EXPECT_EQ(rows.size(), n);
  }

  // Stable: rows equal on every item keep their order; a later item breaks ties only.
  std::vector<Row> rows = {
      Row{1, {{"g", Value::of_int(2)}, {"h", Value::of_string("b")}}},
      Row{2, {{"g", Value::of_int(1)}, {"h", Value::of_string("z")}}},
      Row{3, {{"g", Value::of_int(2)}, {"h", Value::of_string("a")}}},
      Row{4, {{"g", Value::of_int(1)}, {"h", Value::of_string("z")}}},
      Row{5, {{"g", Value::of_int(2)}, {"h", Value::of_string("a")}}},
  };
  // Sorting by g puts rows 2 and 4 before 1, 3 and 5. Rows 2 and 4 agree on h too and keep their
  // order; in the other group h = a brings 3 and 5, again in their old order, ahead of row 1 with
  // b.
  sort_rows(rows, parse_order("g, h"));
  std::vector<std::uint64_t> order;
  for (const Row& row : rows) order.push_back(row.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 4, 3, 5, 1}));
}

TEST(CompareValues, OrdersNumbersAcrossKindsAndNothingElseAcrossKinds) {
  using std::partial_ordering;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value a, b;
    partial_ordering order;
  };
  // Int 1 and Float 1.0 are equivalent here, although = in a join's WHERE does not hold for them.
  // Strings compare by unsigned bytes: 0xC3 is above the 0x7A of z, while a signed comparison
  // would put it below. Null is unordered even against Null, and so are two byte values.
  const Case cases[] = {
      {Value::of_int(-2), Value::of_int(1), partial_ordering::less},
      {Value::of_int(1), Value::of_float(1.0), partial_ordering::equivalent},
      {Value::of_float(2.5), Value::of_int(2), partial_ordering::greater},
      {Value::of_float(nan), Value::of_float(nan), partial_ordering::unordered},
      {Value::of_string("ab"), Value::of_string("abc"), partial_ordering::less},
      {Value::of_string("\xc3\xa9"), Value::of_string("z"), partial_ordering::greater},
      {Value::of_bool(false), Value::of_bool(true), partial_ordering::less},
      {Value::null(), Value::null(), partial_ordering::unordered},
      {Value::of_bytes({1}), Value::of_bytes({2}), partial_ordering::unordered},
      {Value::of_string("1"), Value::of_int(1), partial_ordering::unordered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_values(c.a, c.b), c.order) << c.a.debug_text() << " " << c.b.debug_text();
  }
}

// Adds a filled table t before each test, so tests using this fixture must pick other names for
// tables of their own. The NULL amount in dept b separates counting rows from counting values, and
// gives a group whose amounts are all missing.
class Aggregates : public RelationalArms {
 protected:
  void SetUp() override {
    exec("CREATE TABLE t (dept TEXT, team TEXT, amount INT, rate FLOAT)");
    exec(
        "INSERT INTO t VALUES ('a', 'x', 5, 1.5), ('b', 'x', NULL, 0.0), ('a', 'y', 3, 2.5), "
        "('c', 'z', 10, 1.0), ('a', 'x', 1, 1.0)");
  }
};

TEST_F(Aggregates, WithoutGroupByEachAggregateIsOneCell) {
  struct Case {
    const char* query;
    const char* rows;
  };
  // Over five rows the amounts 5, 3, 10 and 1 count 4 and sum to 19, and the rates sum to 6, so
  // AVG is 1.2. Cell names are built afresh: count(amount) becomes COUNT(amount) and t.rate loses
  // its qualifier. SUM is a Float even over integers, and with no values it is 0.0 while AVG, MIN
  // and MAX are Null.
  const Case cases[] = {
      {"SELECT COUNT(*), count(amount), sum(amount), AVG(rate), MIN(dept), MAX(t.rate) FROM t",
       "_id=0, COUNT(*)=Int(5), COUNT(amount)=Int(4), SUM(amount)=Float(19.0), "
       "AVG(rate)=Float(1.2), MIN(dept)=String(\"a\"), MAX(rate)=Float(2.5)"},
      // Plain items are dropped; ORDER BY and LIMIT do not apply to the one row.
      {"SELECT dept, COUNT(*) AS n FROM t WHERE dept = 'a' ORDER BY dept LIMIT 0",
       "_id=0, n=Int(3)"},
      {"SELECT COUNT(*), SUM(amount), AVG(amount), MIN(amount), MAX(amount) FROM t "
       "WHERE amount > 100",
       "_id=0, COUNT(*)=Int(0), SUM(amount)=Float(0.0), AVG(amount)=Null, MIN(amount)=Null, "
       "MAX(amount)=Null"},
      // Not aggregates of a column: a plain select of every column.
      {"SELECT SUM(amount + 1) FROM t WHERE amount = 10",
       "_id=4, dept=String(\"c\"), team=String(\"z\"), amount=Int(10), rate=Float(1.0)"},
      {"SELECT COUNT(*) FROM t GROUP BY dept HAVING COUNT(*) > 5", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.query), c.rows) << c.query;
  EXPECT_EQ(error("SELECT COUNT(nope) FROM t"), "Relational error: Column not found: nope");
  EXPECT_EQ(error("SELECT COUNT(DISTINCT dept) FROM t"),
            "Parse error: COUNT(dept) with DISTINCT is not supported");
}

TEST_F(Aggregates, GroupByComputesPerGroupAndFiltersWithHaving) {
  struct Case {
    const char* query;
    const char* rows;
  };
  // For dept a the amounts 5, 3 and 1 give SUM 9 and AVG 3. With dept and team as keys, the pair
  // a, x holds 5 and 1, so n is 2 and it alone passes n > 1. WHERE acts before grouping: amount >=
  // 3 leaves two rows of a and one of c, and HAVING then drops c.
  const Case cases[] = {
      // Plain items first, from the group's first row; groups in the order first met.
      {"SELECT COUNT(*), dept, SUM(amount), AVG(amount), MIN(team), MAX(rate) FROM t "
       "GROUP BY dept",
       "_id=0, dept=String(\"a\"), COUNT(*)=Int(3), SUM(amount)=Float(9.0), "
       "AVG(amount)=Float(3.0), MIN(team)=String(\"x\"), MAX(rate)=Float(2.5) | "
       "_id=0, dept=String(\"b\"), COUNT(*)=Int(1), SUM(amount)=Float(0.0), AVG(amount)=Null, "
       "MIN(team)=String(\"x\"), MAX(rate)=Float(0.0) | "
       "_id=0, dept=String(\"c\"), COUNT(*)=Int(1), SUM(amount)=Float(10.0), "
       "AVG(amount)=Float(10.0), MIN(team)=String(\"z\"), MAX(rate)=Float(1.0)"},
      {"SELECT dept, team, COUNT(amount) AS n FROM t GROUP BY dept, t.team HAVING n > 1",
       "_id=0, dept=String(\"a\"), team=String(\"x\"), n=Int(2)"},
      {"SELECT dept, COUNT(*) FROM t WHERE amount >= 3 GROUP BY dept HAVING COUNT(*) > 1 "
       "AND dept = 'a'",
       "_id=0, dept=String(\"a\"), COUNT(*)=Int(2)"},
      // A qualified plain item looks for a cell the single-table rows do not have.
      {"SELECT t.dept, UPPER(dept) FROM t WHERE dept = 'c' GROUP BY dept",
       "_id=0, dept=Null, ?=Null"},
      {"SELECT COUNT(*) FROM t GROUP BY dept HAVING COUNT(*) > 5", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.query), c.rows) << c.query;
  // HAVING finds an aggregate by the name of its cell. The alias n replaces the name COUNT(*), so
  // the aggregate can no longer be written out there, whereas HAVING n > 1 works in the cases
  // above.
  EXPECT_EQ(error("SELECT dept, COUNT(*) AS n FROM t GROUP BY dept HAVING COUNT(*) > 1"),
            "Parse error: Unsupported expression in condition: COUNT(*)");
  EXPECT_EQ(error("SELECT COUNT(*) FROM t GROUP BY amount + 1"),
            "Parse error: GROUP BY supports only column names");
  EXPECT_EQ(error("SELECT dept FROM t GROUP BY dept HAVING dept IS NULL"),
            "Parse error: Unsupported expression in condition: IS NULL");
  // Refused even when no group comes about.
  EXPECT_EQ(error("SELECT dept FROM t WHERE dept = 'none' GROUP BY dept HAVING NOT dept"),
            "Parse error: Unsupported expression in condition: NOT");
  EXPECT_EQ(error("SELECT COUNT(*) FROM nowhere GROUP BY dept"),
            "Relational error: Table not found: nowhere");
}

TEST_F(Aggregates, GroupKeysKeepDifferentTuplesApart) {
  exec("CREATE TABLE k (p TEXT, q TEXT, r FLOAT)");
  // Joined with a plain separator these two tuples would read alike.
  exec("INSERT INTO k VALUES ('a|S:b', 'c', 0.0), ('a', 'b|S:c', 0.0)");
  // Matches p exactly, so just the second row gets -0.0 and the first, whose p is a|S:b, keeps
  // 0.0. The two zeros are what the GROUP BY r check below needs.
  ASSERT_TRUE(router_.relational()->update(
      "k", relational_engine::Condition::eq("p", Value::of_string("a")),
      {{"r", Value::of_float(-0.0)}}));
  EXPECT_EQ(
      rows("SELECT p, COUNT(*) FROM k GROUP BY p, q"),
      "_id=0, p=String(\"a|S:b\"), COUNT(*)=Int(1) | _id=0, p=String(\"a\"), COUNT(*)=Int(1)");
  // 0.0 and -0.0 stay apart.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM k GROUP BY r"),
            "_id=0, COUNT(*)=Int(1) | _id=0, COUNT(*)=Int(1)");

  const Value a = Value::of_string("a");
  const Value one = Value::of_int(1);
  const Value one_f = Value::of_float(1.0);
  // Every part is written with its length in front: S:a has 3 characters, and an absent cell reads
  // as NULL with 4. The two tuples above thus become 7:S:a|S:b3:S:c and 3:S:a7:S:b|S:c, which
  // differ although their parts joined by a bar would be the same.
  EXPECT_EQ(group_key({&a, nullptr}), "3:S:a4:NULL");
  // Grouping goes by kind as well as number, so Int 1 and Float 1.0 form separate groups even
  // though compare_values calls them equivalent.
  EXPECT_NE(group_key({&one}), group_key({&one_f}));
  EXPECT_EQ(group_key({}), "");
}

TEST_F(Aggregates, GroupMinAndMaxKeepTheFirstKindAndStickToNaN) {
  exec("CREATE TABLE m (g INT, amount INT, rate FLOAT)");
  // All rows fall into one group, with Null first in both columns. The Nulls must be passed over,
  // so that the values are met in the order 5, 3 for amount and NaN, 2.0 for rate once the update
  // below has run.
  exec("INSERT INTO m VALUES (1, NULL, NULL), (1, 5, 1.0), (1, 3, 2.0)");
  // rate's NaN cannot be written as a literal: set it through the engine.
  ASSERT_TRUE(router_.relational()->update(
      "m", relational_engine::Condition::eq("amount", Value::of_int(5)),
      {{"rate", Value::of_float(std::numeric_limits<double>::quiet_NaN())}}));
  // MIN and MAX replace the value they hold just when the next one compares as smaller or larger.
  // Nothing does so against NaN, so the NaN met first stays for both, while amount goes from 5 to
  // 3 for MIN and keeps 5 for MAX.
  EXPECT_EQ(rows("SELECT MIN(amount), MAX(amount), MAX(rate), MIN(rate) FROM m GROUP BY g"),
            "_id=0, MIN(amount)=Int(3), MAX(amount)=Int(5), MAX(rate)=Float(NaN), "
            "MIN(rate)=Float(NaN)");
}

}  // namespace
}  // namespace quorvel::query_router

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"
#include "query_router/command_text.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/text_format.hpp"
#include "query_router/statements/graph_ops.hpp"
#include "query_router/text_commands/text_commands.hpp"
#include "quorvel_parser/lexer.hpp"
#include "tensor_blob/testing.hpp"
#include "tensor_cache/cache.hpp"

namespace quorvel::query_router {
namespace {

using relational_engine::Condition;
using relational_engine::Row;
using relational_engine::Value;

// One line per answer: the error's message, or the result kind with its payload.
std::string answer(const Result<QueryResult>& result) {
  if (!result) return result.error().message();
  const QueryResult& r = *result;
  switch (r.kind()) {
    case QueryResult::Kind::Empty:
      return "empty";
    case QueryResult::Kind::Count:
      return fmt::format("count {}", *r.get<QueryResult::Kind::Count>());
    case QueryResult::Kind::Ids:
      return fmt::format("ids [{}]", fmt::join(*r.get<QueryResult::Kind::Ids>(), ", "));
    case QueryResult::Kind::Path:
      return fmt::format("path [{}]", fmt::join(*r.get<QueryResult::Kind::Path>(), ", "));
    case QueryResult::Kind::Rows: {
      std::vector<std::string> rows;
      for (const auto& row : *r.get<QueryResult::Kind::Rows>())
        rows.push_back(preview_row_text(row));
      return fmt::format("rows [{}]", fmt::join(rows, " | "));
    }
    case QueryResult::Kind::Nodes: {
      std::vector<std::string> nodes;
      for (const auto& node : *r.get<QueryResult::Kind::Nodes>()) {
        std::vector<std::string> properties;
        for (const auto& [k, v] : node.properties) properties.push_back(k + "=" + v);
        nodes.push_back(
            fmt::format("{} {} {{{}}}", node.id, node.label, fmt::join(properties, ", ")));
      }
      return fmt::format("nodes [{}]", fmt::join(nodes, " | "));
    }
    case QueryResult::Kind::Edges: {
      std::vector<std::string> edges;
      for (const auto& e : *r.get<QueryResult::Kind::Edges>()) {
        edges.push_back(fmt::format("{} {}->{} {}", e.id, e.from, e.to, e.label));
      }
      return fmt::format("edges [{}]", fmt::join(edges, " | "));
    }
    case QueryResult::Kind::Similar: {
      std::vector<std::string> hits;
      for (const auto& hit : *r.get<QueryResult::Kind::Similar>()) {
        hits.push_back(fmt::format("{} {}", hit.key, hit.score));
      }
      return fmt::format("similar [{}]", fmt::join(hits, " | "));
    }
    case QueryResult::Kind::Value:
      return "value " + *r.get<QueryResult::Kind::Value>();
    case QueryResult::Kind::Unified: {
      std::vector<std::string> ids;
      for (const UnifiedItem& item : r.get<QueryResult::Kind::Unified>()->items) {
        ids.push_back(item.id);
      }
      return fmt::format("unified [{}]", fmt::join(ids, ", "));
    }
    default:
      return std::string(kind_name(r.kind()));
  }
}

struct Step {
  std::string command;
  std::string expected;
};

using Road = Result<QueryResult> (QueryRouter::*)(std::string_view) const;
constexpr Road kText = &QueryRouter::execute;
constexpr Road kParsed = &QueryRouter::execute_parsed;

// The refusals of a label, an edge type, a table and a column that are no names, before the
// word.
constexpr std::string_view kTypeNotAName =
    "Parse error: EDGE CREATE takes an edge type that is a name (a letter or _, then letters, "
    "marks, digits or _, those Unicode recommends for identifiers): ";
constexpr std::string_view kLabelNotAName =
    "Parse error: NODE CREATE takes a label that is a name (a letter or _, then letters, marks, "
    "digits or _, those Unicode recommends for identifiers): ";
constexpr std::string_view kTableNotAName =
    "Parse error: CREATE TABLE takes a table that is a name (a letter, then letters, marks, "
    "digits or _, those Unicode recommends for identifiers): ";

// The refusal of a character no word may hold, in `word`, the character `shown` as the message
// shows it.
std::string foreign(std::string_view word, std::string_view shown) {
  return fmt::format("Parse error: {}{}", fmt::format(command_text::kForeignCharacter, word, shown),
                     command_text::kQuoteAsWritten);
}

// The parsed road's refusal of a character a reader could take for part of a word, `shown` as
// the message shows it, before what the parser expected there.
std::string not_in_word(std::string_view shown) {
  return "Parse error: error: " +
         fmt::format(fmt::runtime(quorvel_parser::kNotInWord),
                     "unexpected character: " + std::string(shown),
                     "; where a text is taken, quote it to keep it as written");
}

// The refusal of a short form holding a comment, from the word that holds `marker` on.
std::string comment_refusal(std::string_view from_word, std::string_view marker = "--") {
  return fmt::format(
      "Parse error: {} holds a comment ({}): the short forms read none; quote the value or leave "
      "the comment out",
      from_word, marker);
}

// A step on the road that `execute` takes for it, or on the parsed statements'.
struct RoadStep {
  Road road;
  std::string command;
  std::string expected;
};

// Runs the steps in order on one router, so each step sees what the ones before it did.
void run_script(QueryRouter& router, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    EXPECT_EQ(answer(router.execute(step.command)), step.expected) << step.command;
  }
}

TEST(CommandEntry, FirstWordPicksTheRoad) {
  QueryRouter router;
  run_script(router,
             {
                 {"", "Parse error: Empty command"},
                 {" \t\r\n ", "Parse error: Empty command"},
                 {"\xE3\x80\x80", "Parse error: Empty command"},  // ideographic space
                 {"describe t", "Unknown command: DESCRIBE"},
                 {"COUNT nodes", "Unknown command: COUNT"},
                 {"BLOBS", "Unknown command: BLOBS"},
                 {"checkpoints", "Unknown command: CHECKPOINTS"},
                 {"foo", "Unknown command: FOO"},
                 {"stra\xC3\x9F"
                  "e x",
                  "Unknown command: STRASSE"},
                 {"select", "Missing argument: table name"},
                 {"  SeLeCt\t", "Missing argument: table name"},
                 {"\xC4\xB1nsert t", "Missing argument: table name and values"},  // dotless i
                 {"node", "Missing argument: subcommand"},
                 {"neighbors", "Missing argument: node id"},
             });
}

TEST(CommandEntry, ParsedRoadRendersParseErrorsAgainstTheText) {
  QueryRouter router;
  auto result = router.execute("  SHOW   ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RouterError::Kind::ParseError);
  EXPECT_NE(result.error().text().find("error: "), std::string::npos);
  EXPECT_NE(result.error().text().find("SHOW"), std::string::npos);
}

TEST(CommandEntry, LogSpanNamesTheCommandWordNeverTheText) {
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink installed(sink);
  QueryRouter router;
  (void)router.execute("select secrets where password = 'hunter2'");
  (void)router.execute("hunter2 is not a command");
  std::vector<std::string> commands;
  for (const auto& entry : sink->entries()) {
    if (entry.kind != platform::log::CaptureSink::Entry::Kind::SpanEnter ||
        entry.message != "execute") {
      continue;
    }
    const auto* command = entry.field("command");
    const auto* length = entry.field("length");
    ASSERT_NE(command, nullptr);
    ASSERT_NE(length, nullptr);
    commands.push_back(std::get<std::string>(*command));
    for (const auto& [key, value] : entry.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(text->find("hunter2"), std::string::npos) << key;
      }
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"SELECT", ""}));
}

TEST(RelationalText, TablesRowsAndTheirErrors) {
  QueryRouter router;
  run_script(
      router,
      {
          {"CREATE TABLE users (id:int, name:text?, score:Double?, ok:BOOLEAN?)", "empty"},
          {"create table users (id:int)", "Relational error: Table already exists: users"},
          {"CREATE  TABLE\tt2 (a:INTEGER, b:string?"
           "?)",
           "empty"},
          {"CREATE TABLE t3 ()", "Parse error: Invalid column definition: "},
          {"CREATE TABLE t3 (a:int,)", "Parse error: Invalid column definition: "},
          {"CREATE TABLE t3 (a:varchar)", "Parse error: Unknown type: VARCHAR"},
          {"CREATE TABLE t3 (a:int?, b)", "Parse error: Invalid column definition: b"},
          {"CREATE TABLE t3 a:int", "Parse error: Missing column definitions"},
          {"CREATE TABLE t3 (a:int", "Parse error: Missing closing parenthesis"},
          {"CREATE TABLE t3 )a:int(", "Parse error: Missing closing parenthesis"},
          {"CREATE TABLES t3 (a:int)", "Parse error: Expected CREATE TABLE or CREATE INDEX"},
          {"CREATE TABLE", "Parse error: Expected CREATE TABLE or CREATE INDEX"},
          {"CREATE INDEX users", "Missing argument: table and column names"},

          {"INSERT users id=1, name='Alice', score=2.5, ok=true", "ids [1]"},
          {"INSERT users id=2, name=\"Bob\", score=null", "ids [2]"},
          {"insert users id=3, name='a,b', ok=FALSE", "ids [3]"},
          {"INSERT users id=4, name='a!=b'", "ids [4]"},
          {"INSERT users id=5, name=\"O'Brien\"", "ids [5]"},
          {"INSERT users", "Missing argument: table name and values"},
          {"INSERT users id=6, name=Carl Smith",
           "Parse error: Unexpected words after INSERT users id=6, name=Carl: Smith"},
          {"INSERT users id=6, nickname", "Parse error: Invalid assignment: nickname"},
          {"INSERT users id=6, name=a, id=7", "Parse error: duplicate column: id"},
          {"INSERT users id=6, Id=7", "Relational error: Column not found: Id"},
          {"INSERT INTO users id=6", "Parse error: Invalid assignment: users id=6"},
          {"INSERT users id=6, name=", "Parse error: Missing value after name="},
          {"INSERT users id=6, name='Di", "Parse error: Unterminated quoted value: 'Di"},
          {"INSERT users id=6; INSERT users id=7",
           "Parse error: You can only execute one statement at a time."},
          {"INSERT users id='6'", "Relational error: Type mismatch for column id: expected Int"},

          {"SELECT users WHERE id = 3",
           R"(rows [_id=3, id=Int(3), name=String("a,b"), score=Null, ok=Bool(false)])"},
          {"SELECT * FROM users WHERE name = 'a!=b'",
           R"(rows [_id=4, id=Int(4), name=String("a!=b"), score=Null, ok=Null])"},
          {"SELECT name FROM users WHERE name = 'O''Brien' AND id >= 5",
           R"(rows [_id=5, id=Int(5), name=String("O'Brien"), score=Null, ok=Null])"},
          {"select * from users where id > 1 and id < 4 limit 1",
           R"(rows [_id=2, id=Int(2), name=String("Bob"), score=Null, ok=Null])"},
          {"SELECT * FROM users WHERE id = 1 OR id = 2",
           R"(rows [_id=1, id=Int(1), name=String("Alice"), score=Float(2.5), ok=Bool(true) | )"
           R"(_id=2, id=Int(2), name=String("Bob"), score=Null, ok=Null])"},
          {"SELECT * FROM users WHERE id>4 LIMIT two",
           "Invalid argument: Invalid LIMIT value: two"},
          {"SELECT * FROM users LIMIT 5 WHERE id = 1",
           "Parse error: Unexpected words after SELECT * FROM users: LIMIT 5"},
          {"SELECT users WHERE id >= 1 LIMIT 1 OFFSET 2",
           R"(rows [_id=3, id=Int(3), name=String("a,b"), score=Null, ok=Bool(false)])"},
          {"SELECT * FROM users OFFSET 4 LIMIT 9;",
           R"(rows [_id=5, id=Int(5), name=String("O'Brien"), score=Null, ok=Null])"},
          {"SELECT users WHERE id = 1 LIMIT 1 OFFSET",
           "Invalid argument: Invalid LIMIT value: 1 OFFSET"},
          {"SELECT users WHERE id <", "Parse error: Missing value after id <"},
          {"SELECT users WHERE ok = 1",
           "Relational error: Type mismatch for column ok: expected Bool"},
          {"SELECT users WHERE score = 'x' OR id = 1",
           "Relational error: Type mismatch for column score: expected Float"},
          {"SELECT users WHERE id", "Parse error: Invalid condition: id"},
          {"SELECT nobody", "Relational error: Table not found: nobody"},

          {"UPDATE users SET score=1.5\n  WHERE\tid = 2", "count 1"},
          // A column given twice would keep one of its values without a word.
          {"UPDATE users SET ok=true, ok=false WHERE name = 'a,b'",
           "Parse error: duplicate column: ok"},
          {"UPDATE users SET ok=false WHERE name = 'a,b'", "count 1"},
          {"UPDATE users SET a=1 WHERE bad", "Parse error: Invalid condition: bad"},
          {"UPDATE users SET score=1.5 WHERE nmae = 'Bob'",
           "Relational error: Column not found: nmae"},
          {"UPDATE users WHERE id = 1", "Parse error: Missing SET clause"},
          {"UPDATE users SET nope=1", "Relational error: Column not found: nope"},
          {"SELECT users WHERE score = 1.5",
           R"(rows [_id=2, id=Int(2), name=String("Bob"), score=Float(1.5), ok=Null])"},

          {"DELETE users WHERE name = 'a!=b'", "count 1"},
          {"DELETE users  WHERE id = 5", "count 1"},
          {"DELETE users WHERE nmae != 'x'", "Relational error: Column not found: nmae"},
          {"DELETE users WHERE _id = 99", "count 0"},
          {"DELETE", "Missing argument: table name"},
          {"DELETE nobody", "Relational error: Table not found: nobody"},
          {"SELECT users WHERE id >= 0",
           R"(rows [_id=1, id=Int(1), name=String("Alice"), score=Float(2.5), ok=Bool(true) | )"
           R"(_id=2, id=Int(2), name=String("Bob"), score=Float(1.5), ok=Null | )"
           R"(_id=3, id=Int(3), name=String("a,b"), score=Null, ok=Bool(false)])"},

          {"CREATE INDEX users name", "empty"},
          {"SELECT users WHERE name = 'Bob'",
           R"(rows [_id=2, id=Int(2), name=String("Bob"), score=Float(1.5), ok=Null])"},
          {"DROP INDEX users", "Missing argument: table and column names"},
          {"DROP INDEX users name extra",
           "Parse error: Unexpected words after DROP INDEX users name: extra"},
          {"DROP INDEX users name", "empty"},
          {"DROP INDEX users name", "Relational error: Index not found on users.name"},
          {"CREATE TABLE t4 (a:int:x)", "Parse error: Invalid column definition: a:int:x"},
          {"CREATE TABLE t4 (a b:int)", "Parse error: Invalid column definition: a b:int"},
          {"CREATE TABLE t 4 (a:int)", "Parse error: Unexpected words after CREATE TABLE t: 4"},
          {"DROP VIEW users", "Parse error: Expected DROP TABLE or DROP INDEX"},
          {"DROP TABLE nobody", "Relational error: Table not found: nobody"},
          {"DROP TABLE users", "empty"},
          {"SELECT users", "Relational error: Table not found: users"},
      });
}

// The select list is not read, so a word in it that would pick the rows or write them is
// refused by name rather than answered with every row; names alone are still passed over.
TEST(RelationalText, SelectListWordsThatPickOrWriteRowsAreRefused) {
  QueryRouter router;
  ASSERT_TRUE(router.execute("CREATE TABLE t (top:int, distinct:text)"));
  ASSERT_TRUE(router.execute("INSERT t top=1, distinct='x'"));
  ASSERT_TRUE(router.execute("INSERT t top=1, distinct='x'"));
  const std::string both =
      "rows [_id=1, top=Int(1), distinct=String(\"x\") | "
      "_id=2, top=Int(1), distinct=String(\"x\")]";
  run_script(
      router,
      {
          {"SELECT DISTINCT top FROM t", "Parse error: SELECT DISTINCT is not supported"},
          {"select distinct * from t where top = 1",
           "Parse error: SELECT DISTINCT is not supported"},
          {"SELECT UNIQUE top FROM t", "Parse error: SELECT UNIQUE is not supported"},
          {"SELECT TOP 1 * FROM t", "Parse error: SELECT TOP is not supported"},
          {"SELECT TOP (1) * FROM t", "Parse error: SELECT TOP is not supported"},
          {"SELECT * INTO u FROM t", "Parse error: SELECT INTO is not supported"},
          {"SELECT top, distinct\tinto\tu FROM t", "Parse error: SELECT INTO is not supported"},
          {"SELECT u", "Relational error: Table not found: u"},
          // Already refused before: the words after the table are named.
          {"SELECT DISTINCT t", "Parse error: Unexpected words after SELECT DISTINCT: t"},
          {"SELECT * FROM t UNION SELECT * FROM t",
           "Parse error: Unexpected words after SELECT * FROM t: UNION SELECT * FROM t"},
          {"SELECT * FROM t GROUP BY top",
           "Parse error: Unexpected words after SELECT * FROM t: GROUP BY top"},
          {"SELECT * FROM t WHERE top = 1 HAVING top > 0",
           "Parse error: Unexpected words after SELECT * FROM t WHERE top = 1: HAVING top > 0"},
          // Columns of those names, a quoted word and ALL (which keeps every row) are
          // a list like any other.
          {"SELECT top FROM t", both},
          {"SELECT distinct FROM t", both},
          {"SELECT top, distinct FROM t", both},
          {"SELECT 'into x' FROM t", both},
          {"SELECT ALL top FROM t", both},
      });
}

// Table p holds (Ada, Oslo), (Bo, Rome), (Cy, Oslo), each with an age, and t (x, y), (w, z).
void fill_people_and_letters(QueryRouter& router) {
  for (const char* statement : {
           "CREATE TABLE p (name:text, city:text?, note:text?, age:int?)",
           "INSERT p name='Ada', city='Oslo', age=36",
           "INSERT p name='Bo', city='Rome', age=20",
           "INSERT p name='Cy', city='Oslo', age=25",
           "CREATE TABLE t (a:text, b:text?)",
           "INSERT t a='x', b='y'",
           "INSERT t a='w', b='z'",
       }) {
    ASSERT_TRUE(router.execute(statement)) << statement;
  }
}

// Rows in short: each row's id and the values it holds that are not NULL, texts as stored.
std::string short_rows(const Result<QueryResult>& result) {
  if (!result || result->kind() != QueryResult::Kind::Rows) return answer(result);
  std::vector<std::string> rows;
  for (const Row& row : *result->get<QueryResult::Kind::Rows>()) {
    std::vector<std::string> values{std::to_string(row.id)};
    for (const auto& [column, value] : row.values) {
      if (const auto* text = std::get_if<std::string>(&value.payload())) {
        values.push_back(*text);
      } else if (const auto* n = std::get_if<std::int64_t>(&value.payload())) {
        values.push_back(std::to_string(*n));
      }
    }
    rows.push_back(fmt::format("{}", fmt::join(values, " ")));
  }
  return fmt::format("rows [{}]", fmt::join(rows, " | "));
}

// A value of the short forms is one token: a quote closes a quoted value where white space
// and more words follow it, and those words are refused by name with nothing changed, rather
// than stored as part of the value or compared with it.
TEST(ShortForms, WordsAfterAValueAreRefusedAndNothingChanges) {
  const std::string after = "Parse error: Unexpected words after ";
  const std::string mixes =
      " mixes AND and OR; the short form cannot group them: use FIND ROWS FROM p WHERE \u2026, "
      "which reads parentheses";
  const std::pair<std::string, std::string> cases[] = {
      // An SQL comment: every row deleted or changed, Ada's too.
      {"DELETE p WHERE city != 'Oslo' -- keep 'Oslo'", comment_refusal("-- keep 'Oslo'")},
      {"UPDATE p SET city='Bergen' WHERE name != 'Ada' -- all but 'Ada'",
       comment_refusal("-- all but 'Ada'")},
      {"SELECT p WHERE name = 'Ada' -- it's 'me'", comment_refusal("-- it's 'me'")},
      {"INSERT p name='Di', note='x' -- 'y'", comment_refusal("-- 'y'")},
      // Operators of other languages: every row deleted, or a text stored.
      {"DELETE t WHERE a != 'x' && b != 'z'", after + "DELETE t WHERE a != 'x': && b != 'z'"},
      {"UPDATE t SET b = 'q' || 'r' WHERE a = 'x'", after + "UPDATE t SET b = 'q': || 'r'"},
      {"INSERT t a='m' || 'n', b='o'", after + "INSERT t a='m': || 'n'"},
      // A forgotten comma, or AND between assignments: the next assignment stored in the value.
      {"INSERT p name='Di' city='Oslo'", after + "INSERT p name='Di': city='Oslo'"},
      {"UPDATE p SET city='Paris' note='moved' WHERE name = 'Bo'",
       after + "UPDATE p SET city='Paris': note='moved'"},
      {"UPDATE p SET city='Paris' AND note='moved' WHERE name = 'Bo'",
       after + "UPDATE p SET city='Paris': AND note='moved'"},
      {"NODE CREATE Person name='Eve' city='Oslo'",
       after + "NODE CREATE Person name='Eve': city='Oslo'"},
      {"NODE CREATE Person name='Eve' age=30", after + "NODE CREATE Person name='Eve': age=30"},
      // Joins the condition does not read: compared as one text, and no row found.
      {"SELECT p WHERE name = 'Ada' city = 'Oslo'",
       after + "SELECT p WHERE name = 'Ada': city = 'Oslo'"},
      {"SELECT p WHERE name = 'Ada' && city = 'Oslo'",
       after + "SELECT p WHERE name = 'Ada': && city = 'Oslo'"},
      {"SELECT p WHERE name = 'Ada' || city = 'Oslo'",
       after + "SELECT p WHERE name = 'Ada': || city = 'Oslo'"},
      {"SELECT p WHERE name = 'Ada' XOR city = 'Oslo'",
       after + "SELECT p WHERE name = 'Ada': XOR city = 'Oslo'"},
      // The quote after Ada stands between two letters, so it is read as an apostrophe; the
      // one after "=" closes the value.
      {"SELECT p WHERE name='Ada'AND city='Oslo'",
       after + "SELECT p WHERE name='Ada'AND city=': Oslo'"},
      // An operator mistyped: the value may not start with an operator character.
      {"SELECT p WHERE name=='Ada'", "Parse error: Invalid condition: name=='Ada'"},
      {"SELECT p WHERE name=>'Ada'", "Parse error: Invalid condition: name=>'Ada'"},
      {"SELECT p WHERE name=<'Ada'", "Parse error: Invalid condition: name=<'Ada'"},
      {"INSERT p name=='Di'", "Parse error: Invalid assignment: name=='Di'"},
      // Clauses the text SELECT does not read.
      {"SELECT * FROM p WHERE city = 'Oslo' UNION SELECT * FROM p WHERE name = 'Ada'",
       after + "SELECT * FROM p WHERE city = 'Oslo': UNION SELECT * FROM p WHERE name = 'Ada'"},
      {"SELECT * FROM p WHERE city = 'Oslo' HAVING city = 'Oslo'",
       after + "SELECT * FROM p WHERE city = 'Oslo': HAVING city = 'Oslo'"},
      {"SELECT * FROM p WHERE city = 'Oslo' ORDER BY 'city'",
       after + "SELECT * FROM p WHERE city = 'Oslo': ORDER BY 'city'"},
      {"SELECT * FROM p WHERE city = 'Oslo' GROUP BY 'city'",
       after + "SELECT * FROM p WHERE city = 'Oslo': GROUP BY 'city'"},
      {"SELECT * FROM p WHERE city = 'Oslo' EXCEPT SELECT * FROM p WHERE name = 'Ada'",
       after + "SELECT * FROM p WHERE city = 'Oslo': EXCEPT SELECT * FROM p WHERE name = 'Ada'"},
      {"SELECT * FROM p WHERE city = 'Oslo' FETCH FIRST 1 ROWS ONLY",
       after + "SELECT * FROM p WHERE city = 'Oslo': FETCH FIRST 1 ROWS ONLY"},
      {"DELETE p WHERE name = 'Ada' RETURNING name = 'x'",
       after + "DELETE p WHERE name = 'Ada': RETURNING name = 'x'"},
      {"UPDATE p SET note = 'x' WHERE name = 'Ada' OR name = 'Bo' RETURNING 'x'",
       after + "UPDATE p SET note = 'x' WHERE name = 'Ada' OR name = 'Bo': RETURNING 'x'"},
      {"UPDATE p SET note = 'x' WHERE name = 'Ada' AND city = 'Oslo' WHERE age = '1'",
       after + "UPDATE p SET note = 'x' WHERE name = 'Ada' AND city = 'Oslo': WHERE age = '1'"},
      // Unquoted values are one word, and hold no quote.
      {"SELECT p WHERE name = Ada city = Oslo", after + "SELECT p WHERE name = Ada: city = Oslo"},
      {"INSERT p name=O'Brien", foreign("O'Brien", "' (U+0027 APOSTROPHE)")},
      {"DELETE p WHERE name = Ada'", foreign("Ada'", "' (U+0027 APOSTROPHE)")},
      // AND and OR together: FIND ROWS answers Ada and Bo for the first, the short form used
      // to answer Ada alone.
      {"SELECT * FROM p WHERE name = 'Bo' OR name = 'Ada' AND age > 30",
       "Parse error: Condition name = 'Bo' OR name = 'Ada' AND age > 30" + mixes},
      {"DELETE p WHERE city = 'Rome' OR city = 'Oslo' AND age > 30",
       "Parse error: Condition city = 'Rome' OR city = 'Oslo' AND age > 30" + mixes},
      {"UPDATE p SET note='x' WHERE name = 'Ada' and age > 1 or city = 'Rome'",
       "Parse error: Condition name = 'Ada' and age > 1 or city = 'Rome'" + mixes},
      {"SELECT p WHERE (age > 30 OR age < 21) AND city = 'Oslo' LIMIT 1",
       "Parse error: Condition (age > 30 OR age < 21) AND city = 'Oslo'" + mixes},
  };
  QueryRouter untouched;
  fill_people_and_letters(untouched);
  const auto dump = [](const QueryRouter& router) {
    return answer(router.execute("SELECT p")) + "\n" + answer(router.execute("SELECT t")) + "\n" +
           answer(router.execute("NODE LIST"));
  };
  for (const auto& [statement, message] : cases) {
    QueryRouter router;
    fill_people_and_letters(router);
    EXPECT_EQ(answer(router.execute(statement)), message) << statement;
    EXPECT_EQ(dump(router), dump(untouched)) << statement;
  }
}

// What the one-token reading keeps: delimiters, operators and keywords inside quotes, an
// apostrophe inside a word, the other kind of quote, and the delimiters the forms read after a
// quoted value, in any case and with or without blanks around them.
TEST(ShortForms, QuotedValuesKeepWhatTheyHold) {
  const std::vector<std::vector<Step>> cases = {
      {{"INSERT p name='Smith, John', city='a = b AND c, d OR e'", "ids [4]"},
       {"SELECT p WHERE city = 'a = b AND c, d OR e'", "rows [4 Smith, John a = b AND c, d OR e]"},
       {"SELECT p WHERE name='Smith, John' AND city != 'Oslo'",
        "rows [4 Smith, John a = b AND c, d OR e]"}},
      {{"INSERT p name=\"O'Brien\", city='it's', note='Ada's book'", "ids [4]"},
       {"SELECT p WHERE name = \"O'Brien\" AND city = 'it's'", "rows [4 O'Brien it's Ada's book]"},
       {"SELECT p WHERE note = \"Ada's book\"", "rows [4 O'Brien it's Ada's book]"},
       {"SELECT p WHERE note = 'Ada's book' OR city = 'Rome'",
        "rows [2 Bo Rome 20 | 4 O'Brien it's Ada's book]"}},
      {{"INSERT p name='Di',city='Oslo'", "ids [4]"},
       {"INSERT p name = 'Ed' , city = \"Oslo\" ;", "ids [5]"},
       {"SELECT * FROM p WHERE city = 'Oslo' LIMIT 2 OFFSET 1", "rows [3 Cy Oslo 25 | 4 Di Oslo]"},
       {"SELECT p WHERE city = \"Oslo\" offset 3", "rows [5 Ed Oslo]"},
       {"select * from p where city='Oslo' limit 1", "rows [1 Ada Oslo 36]"},
       {"select p where city = 'Oslo' and name != 'Ada' and age > 1", "rows [3 Cy Oslo 25]"},
       {"select p where name = 'Bo' or name = 'Di'", "rows [2 Bo Rome 20 | 4 Di Oslo]"},
       {"update p set note='moved, again', city='Paris' where name = 'Bo' or name = 'Ed'",
        "count 2"},
       {"SELECT p WHERE note = 'moved, again'",
        "rows [2 Bo Paris moved, again 20 | 5 Ed Paris moved, again]"},
       {"delete p where city = 'Paris' or city = 'Oslo';", "count 5"}},
      {{"INSERT p name='', city='x'", "ids [4]"},
       {"SELECT p WHERE name = '' AND city = 'x'", "rows [4  x]"},
       {"SELECT p WHERE name = \"\"", "rows [4  x]"}},
      {{"NODE CREATE Person name='Smith, John', note='x = y' , city=\"O'Brien's\"", "ids [1]"},
       {"NODE LIST Person", "nodes [1 Person {city=O'Brien's, name=Smith, John, note=x = y}]"}},
  };
  for (const auto& steps : cases) {
    QueryRouter router;
    fill_people_and_letters(router);
    for (const Step& step : steps) {
      EXPECT_EQ(short_rows(router.execute(step.command)), step.expected) << step.command;
    }
  }
}

// A doubled quote inside a quoted value is one quote on both roads, so that a value stored by
// one road is found by the other.
TEST(ShortForms, ADoubledQuoteIsOneQuoteOnBothRoads) {
  QueryRouter router;
  fill_people_and_letters(router);
  run_script(router,
             {
                 {"INSERT p name='O''Brien', note=\"say \"\"hi\"\"\"", "ids [4]"},
                 {"UPDATE p SET city='it''s' WHERE name = 'O''Brien'", "count 1"},
                 {"NODE CREATE Person name='O''Brien'", "ids [1]"},
                 {"NODE CREATE Person {name: 'O''Brien'}", "ids [2]"},
                 {"NODE LIST Person", "nodes [1 Person {name=O'Brien} | 2 Person {name=O'Brien}]"},
             });
  EXPECT_EQ(short_rows(router.execute("SELECT p WHERE name = \"O'Brien\" AND city = \"it's\"")),
            "rows [4 O'Brien it's say \"hi\"]");
  EXPECT_EQ(short_rows(router.execute("SELECT p WHERE note = 'say \"hi\"'")),
            "rows [4 O'Brien it's say \"hi\"]");
  EXPECT_EQ(answer(router.execute("FIND ROWS FROM p WHERE name = 'O''Brien'")), "unified [4]");
  EXPECT_EQ(answer(router.execute("FIND ROWS FROM p WHERE note = \"say \"\"hi\"\"\"")),
            "unified [4]");
  EXPECT_EQ(answer(router.execute("FIND NODE Person WHERE name = 'O''Brien'")), "unified [1, 2]");
  run_script(router, {
                         {"DELETE p WHERE name = 'O''Brien' AND note = 'say \"hi\"'", "count 1"},
                         {"SELECT p WHERE name = 'O''Brien'", "rows []"},
                     });
}

// The first line of an answer as short_rows shows it: a refusal of the parsed road goes on to
// point at the statement's text on the lines after it.
std::string first_line(const Result<QueryResult>& result) {
  const std::string shown = short_rows(result);
  return shown.substr(0, shown.find('\n'));
}

// What a router holds: its tables and rows, nodes, the first two edges (edge ids count up, so
// a second one shows any edge added to one) and embeddings.
std::string held(const QueryRouter& router) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", short_rows(router.execute("SELECT p")),
                     short_rows(router.execute("SELECT t")), answer(router.execute("SELECT f")),
                     answer(router.execute("SHOW TABLES")), answer(router.execute("NODE LIST")),
                     answer(router.execute("EDGE GET 1")), answer(router.execute("EDGE GET 2")),
                     answer(router.execute("SHOW EMBEDDINGS")));
}

// Runs each list of steps on a fresh router holding the people, the letters, an empty float
// table f and what `setup` adds, each step on its road; a step refused must leave all that it
// held unchanged.
void run_refusing_steps(const std::vector<RoadStep>& steps,
                        const std::vector<std::string>& setup = {}) {
  QueryRouter router;
  fill_people_and_letters(router);
  ASSERT_TRUE(router.execute("CREATE TABLE f (x:float?)"));
  for (const std::string& statement : setup) ASSERT_TRUE(router.execute(statement)) << statement;
  for (const RoadStep& step : steps) {
    const std::string before = held(router);
    const Result<QueryResult> result = (router.*step.road)(step.command);
    EXPECT_EQ(first_line(result), step.expected) << step.command;
    if (!result) {
      EXPECT_EQ(held(router), before) << step.command;
    }
  }
}

// Values that the short forms read against their words: a comment glued to a word joined the
// value, a word became a number it does not spell, a number too large became an infinity, a
// vector took components no float holds, and a node took its first property for its label.
// Each is read as the statements read it or refused by name, on both roads where both read
// it, and a refusal changes nothing. Table p holds (Ada, Oslo), (Bo, Rome), (Cy, Oslo).
TEST(ShortForms, ValuesAreReadAsTheStatementsReadThemOrRefused) {
  const std::string out_of_float = " is out of range for a 32-bit float";
  const std::string parsed_error = "Parse error: error: ";
  const std::string past_integers = " is out of range for a 64-bit integer";
  const std::string as_float =
      " (write it as a float, 99999999999999999999.0, which keeps about 16 digits)";
  const std::string where_taken =
      " (where a text is taken, quote it, '99999999999999999999', to keep it as written; where "
      "a float is taken, write it as a float, 99999999999999999999.0, which keeps about 16 "
      "digits)";
  const std::string needs_label = "Parse error: NODE CREATE needs a label before its properties: ";
  const std::string not_a_name(kLabelNotAName);
  const std::vector<std::vector<RoadStep>> cases = {
      // A comment, glued to a word or not, is refused by the short forms; the parsed road reads
      // it as the comment it is. Inside quotes it is text.
      {{kText, "DELETE p WHERE city != Oslo--keep", comment_refusal("Oslo--keep")},
       {kText, "DELETE p WHERE city != Oslo--", comment_refusal("Oslo--")},
       {kText, "DELETE p WHERE city != Oslo/*keep*/", comment_refusal("Oslo/*keep*/", "/*")},
       {kText, "UPDATE p SET city=Bergen WHERE name != Ada--all_but_Ada",
        comment_refusal("Ada--all_but_Ada")},
       {kText, "DELETE p WHERE name = Bo--x", comment_refusal("Bo--x")},
       {kText, "SELECT p -- every row", comment_refusal("-- every row")},
       {kText, "NODE CREATE Person name=Ann--x", comment_refusal("name=Ann--x")},
       {kText, "EMBED k--x [1, 0]", comment_refusal("k--x [1, 0]")},
       {kText, "SELECT p WHERE name = 'Bo--x' OR city = \"/*\"", "rows []"},
       {kParsed, "UPDATE p SET city = 'Bergen' WHERE name != Ada--all_but_Ada", "count 2"},
       {kParsed, "DELETE FROM p WHERE name = Bo--x", "count 1"},
       {kText, "SELECT p", "rows [1 Ada Oslo 36 | 3 Cy Bergen 25]"}},
      // nan, inf and infinity are words; a number past what its kind holds is refused.
      {{kText, "NODE CREATE Person name=Nan", "ids [1]"},
       {kText, "NODE CREATE Person name=Inf", "ids [2]"},
       {kText, "NODE CREATE Person name=infinity", "ids [3]"},
       {kParsed, "NODE CREATE Person {name: Nan}", "ids [4]"},
       {kText, "FIND NODE Person WHERE name = 'Nan'", "unified [1, 4]"},
       {kText, "NODE LIST Person",
        "nodes [1 Person {name=Nan} | 2 Person {name=Inf} | 3 Person {name=infinity} | "
        "4 Person {name=Nan}]"},
       {kText, "NODE CREATE Person age=1e400", "Parse error: 1e400 is out of range"},
       {kParsed, "NODE CREATE Person {age: 1e400}", parsed_error + "1e400 is out of range"},
       {kText, "INSERT f x=1e400", "Parse error: 1e400 is out of range"},
       {kText, "INSERT f x=-1e400", "Parse error: -1e400 is out of range"},
       {kParsed, "INSERT INTO f (x) VALUES (-1e400)", parsed_error + "-1e400 is out of range"},
       {kText, "INSERT f x=99999999999999999999",
        "Parse error: 99999999999999999999" + past_integers + as_float},
       {kParsed, "INSERT INTO f (x) VALUES (99999999999999999999)",
        parsed_error + "99999999999999999999" + past_integers + where_taken},
       {kText, "UPDATE f SET x=1 WHERE x < -1e400", "Parse error: -1e400 is out of range"},
       {kText, "INSERT f x=nan", "Relational error: Type mismatch for column x: expected Float"},
       {kParsed, "INSERT INTO f (x) VALUES (nan)",
        "Relational error: Type mismatch for column x: expected Float"}},
      // A vector holds finite 32-bit floats only, on every road that writes or searches one.
      {{kText, "EMBED n [nan, 1.0]", "Invalid argument: Invalid float: nan"},
       {kText, "EMBED z [1e39, 1.0]", "Invalid argument: 1e39" + out_of_float},
       {kParsed, "EMBED STORE 'z' [1.0, -1e39]", "Invalid argument: -1e39" + out_of_float},
       {kParsed, "EMBED BATCH [('y', [1.0, 1.0]), ('z', [1e39, 1.0])]",
        "Invalid argument: 1e39" + out_of_float},
       {kText, "ENTITY CREATE 'z' EMBEDDING [1.0, 1e39]", "Invalid argument: 1e39" + out_of_float},
       {kText, "ENTITY GET 'z'", "Not found: Entity not found: z"},
       {kText, "EMBED m [1.0, 1.0000001]", "empty"},
       {kText, "EMBED o [1.0, -1.0]", "empty"},
       {kText, "SIMILAR [1e39, 1.0] TOP 3", "Invalid argument: 1e39" + out_of_float},
       {kParsed, "SIMILAR [1e39, 1.0] LIMIT 3", "Invalid argument: 1e39" + out_of_float},
       {kText, "SIMILAR [1.0, 1.0] TOP 3", "similar [m 1 | o 0]"}},
      // NODE CREATE's first word is a label, a name as the parsed road reads one; any run of
      // white space is one delimiter.
      {{kText, "NODE CREATE name='x'", needs_label + "name='x'"},
       {kText, "NODE CREATE name=x", needs_label + "name=x"},
       {kText, "NODE CREATE  name='x', age=3", needs_label + "name='x', age=3"},
       {kText, "NODE CREATE name = 'x'", needs_label + "name = 'x'"},
       {kText, "NODE CREATE {name: 'x'}", needs_label + "{name: 'x'}"},
       {kText, "NODE CREATE 'Person' name='x'", not_a_name + "'Person'"},
       {kText, "NODE CREATE Person-1", not_a_name + "Person-1"},
       {kText, "NODE CREATE  Person name='x'", "ids [1]"},
       {kText, "NODE \t CREATE\tPerson \t name='y'", "ids [2]"},
       {kParsed, "NODE CREATE Person {name: 'z'}", "ids [3]"},
       {kText, "NODE LIST Person",
        "nodes [1 Person {name=x} | 2 Person {name=y} | 3 Person {name=z}]"}},
      // A quote between two letters is an apostrophe, so a value glued to the next word never
      // closes; the words after it are named. Only SELECT reads LIMIT.
      {{kText, "SELECT p WHERE name='Bo'LIMIT 1",
        "Parse error: Unexpected words after the quoted value 'Bo': LIMIT 1 (a quote between two "
        "letters or digits is read as an apostrophe; put white space after the closing quote)"},
       {kText, "SELECT p WHERE name='Bo' LIMIT 1", "rows [2 Bo Rome 20]"},
       {kText, "DELETE p WHERE name = 'Ada' LIMIT 1",
        "Parse error: Unexpected words after DELETE p WHERE name = 'Ada': LIMIT 1"},
       {kText, "INSERT p name='Di", "Parse error: Unterminated quoted value: 'Di"}},
      // Words that stay what they were: numbers as the statements write them, texts otherwise.
      {{kText, "NODE CREATE Person zip=007, a=-1, x=1.5e3, lang=C#, email=a@b.co, date=2024-01-05",
        "ids [1]"},
       {kText, "NODE LIST Person",
        "nodes [1 Person {a=-1, date=2024-01-05, email=a@b.co, lang=C#, x=1500, zip=7}]"},
       {kText, "INSERT p name=a@b.co, city=C#, note=2024-01-05, age=-1", "ids [4]"},
       {kText, "SELECT p WHERE name = a@b.co and age = -1 or city = C#",
        "Parse error: Condition name = a@b.co and age = -1 or city = C# mixes AND and OR; the "
        "short form cannot group them: use FIND ROWS FROM p WHERE \u2026, which reads "
        "parentheses"},
       {kText, "SELECT p WHERE note = 2024-01-05 and age = -1", "rows [4 a@b.co C# 2024-01-05 -1]"},
       {kText, "INSERT f x=1.5e3", "ids [1]"},
       {kText, "INSERT f x=-2", "ids [2]"},
       {kText, "SELECT f WHERE x = 1500 or x < -1.5", "rows [1 | 2]"}},
  };
  for (const auto& steps : cases) run_refusing_steps(steps);
}

// A number refused is refused with the advice that works where it stands, and the advice
// taken is read: an integer column gives its range, a float column and a vector component the
// float form, a text column and a property quoting. A long number is shown by its start and
// length, its advice whole. Table p holds (Ada, Oslo, 36), (Bo, Rome, 20), (Cy, Oslo, 25).
TEST(ShortForms, ARefusedNumberIsAdvisedAsItsPlaceTakesIt) {
  const std::string big = "12345678901234567890";
  const std::string past = big + " is out of range for a 64-bit integer";
  const std::string integers =
      " (an integer column takes -9223372036854775808 to 9223372036854775807)";
  const std::string quote = "quote it, '" + big + "', to keep it as written";
  const std::string as_double = "write it as a float, " + big + ".0, which keeps about 16 digits";
  const std::string parsed_error = "Parse error: error: ";
  const std::string digits(331, '7');
  const std::string long_shown = std::string(20, '7') + "\u2026 (331 characters)";
  const std::string bare =
      " is not a number as the statements write one: a point needs a digit on each side";
  run_refusing_steps(
      {
          {kText, "INSERT p name='Di', age=" + big, "Parse error: " + past + integers},
          {kText, "INSERT p name='" + big + "', age=" + digits,
           "Parse error: " + long_shown + " is out of range for a 64-bit integer" + integers},
          {kText, "SELECT p WHERE age > " + big, "Parse error: " + past + integers},
          {kText, "UPDATE p SET age=3.e1 WHERE name = 'Bo'",
           "Parse error: 3.e1" + bare + " (write 30)"},
          {kText, "UPDATE p SET age=30 WHERE name = 'Bo'", "count 1"},
          // A fraction is within the integers' range, which is not advised for it.
          {kText, "DELETE p WHERE age < .5", "Parse error: .5" + bare},
          {kText, "INSERT p name=" + big, "Parse error: " + past + " (" + quote + ")"},
          {kText, "INSERT p name='" + big + "'", "ids [4]"},
          {kText, "INSERT f x=" + big, "Parse error: " + past + " (" + as_double + ")"},
          {kText, "INSERT f x=" + big + ".0", "ids [1]"},
          {kText, "INSERT f x=" + digits,
           "Parse error: " + long_shown +
               " is out of range for a 64-bit integer (as a float it is out of range too: a 64-bit "
               "float holds at most about 1.8e308)"},
          {kText, "EMBED v [" + big + ", 1.0]",
           "Parse error: " + past + " (write it as a float, " + big +
               ".0, which keeps about 7 digits)"},
          {kParsed, "EMBED STORE 'v' [" + big + ", 1.0]",
           parsed_error + past + " (write it as a float, " + big +
               ".0, which keeps about 7 digits)"},
          {kText, "EMBED v [" + big + ".0, 1.0]", "empty"},
          {kText, "NODE CREATE Person id=" + big,
           "Parse error: " + past + " (" + quote + "; " + as_double + ")"},
          {kText, "NODE CREATE Person id='" + big + "'", "ids [3]"},
          {kParsed, "FIND ROWS FROM p WHERE age = " + big,
           parsed_error + past + " (where a text is taken, " + quote +
               "; where a float is taken, " + as_double + ")"},
          {kParsed, "FIND ROWS FROM p WHERE age = " + digits,
           parsed_error + long_shown +
               " is out of range for a 64-bit integer (where a text is taken, quote it to keep it "
               "as "
               "written; where a float is taken, as a float it is out of range too: a 64-bit float "
               "holds at most about 1.8e308)"},
      },
      {"NODE CREATE Person name='Ann'", "NODE CREATE Person name='Bob'", "EDGE CREATE 1 -> 2 knows",
       "EMBED k [1.0, 0.0]"});
}

// A word that begins like a number reads the same on both roads: a number, a text that the
// short forms keep as written, or refused as the number it was meant as, with the way to write
// it.
TEST(ShortForms, NumberWordsReadAlikeOnBothRoads) {
  const std::string bare =
      " is not a number as the statements write one: a point needs a digit on each side";
  const std::string parsed_error = "Parse error: error: ";
  run_refusing_steps({
      {kText, "NODE CREATE Person v=1.E5x",
       "Parse error: 1.E5x" + bare + " (quote it, '1.E5x', to keep it as written)"},
      {kParsed, "NODE CREATE Person {v: 1.E5x}",
       parsed_error + "1.E5x" + bare +
           " (where a text is taken, quote it, '1.E5x', to keep it as written)"},
      {kText, "INSERT f x=1.e", "Parse error: 1.e" + bare + " (write 1.0)"},
      {kParsed, "INSERT INTO f (x) VALUES (1.e)",
       parsed_error + "1.e" + bare + " (write 1 for an integer, 1.0 for a float)"},
      {kText, "INSERT f x=1.0", "ids [1]"},
      {kText, "UPDATE p SET note=1.E5x WHERE name = 'Ada'",
       "Parse error: 1.E5x" + bare + " (quote it, '1.E5x', to keep it as written)"},
      {kText, "UPDATE p SET note='1.E5x' WHERE name = 'Ada'", "count 1"},
      {kText,
       "NODE CREATE Person a=1.2.3, b=007, c=10:30, d=$5, e=5\u20ac, f=50%, g=-1, "
       "h=1.5e3, i=12E, j=2em, k=1.eps",
       "ids [1]"},
      {kText, "NODE LIST Person",
       "nodes [1 Person {a=1.2.3, b=7, c=10:30, d=$5, e=5\u20ac, f=50%, g=-1, h=1500, i=12E, "
       "j=2em, k=1.eps}]"},
  });
}

// A character that shows nothing, glued to a word outside quotes, made the word another than
// the one that shows: `city != Oslo` and a variation selector deleted every row. Both roads
// refuse it by name and change nothing; a joiner between two letters or marks stays in a
// value, as Persian and Devanagari words hold one. Table p holds (Ada, Oslo), (Bo, Rome),
// (Cy, Oslo).
TEST(ShortForms, InvisibleCharactersAreRefusedOnBothRoads) {
  const std::string vs16 = "U+FE0F VARIATION SELECTOR-16";
  const std::string filler = "U+3164 HANGUL FILLER";
  const std::string zwj = "U+200D ZERO WIDTH JOINER";
  const std::vector<std::vector<RoadStep>> cases = {
      {{kText, "DELETE p WHERE city != Oslo\ufe0f", foreign("Oslo\ufe0f", vs16)},
       {kParsed, "DELETE FROM p WHERE city != Oslo\ufe0f",
        not_in_word(vs16) + ", expected end of statement"},
       {kText, "DELETE p WHERE city != Oslo\u3164", foreign("Oslo\u3164", filler)},
       {kParsed, "DELETE FROM p WHERE city != Oslo\u3164",
        not_in_word(filler) + ", expected end of statement"},
       {kText, "UPDATE p SET note=x WHERE city = Oslo\u200d", foreign("Oslo\u200d", zwj)},
       {kText, "SELECT p WHERE city = \u200dOslo", foreign("\u200dOslo", zwj)},
       {kText, "SELECT p WHERE city = Os\u200d\u200dlo", foreign("Os\u200d\u200dlo", zwj)},
       {kText, "SELECT p WHERE city = Oslo\u200d1", foreign("Oslo\u200d1", zwj)},
       {kText, "DELETE p WHERE city != Oslo", "count 1"}},
      {{kText, "NODE CREATE Person name=Ada\ufe0f", foreign("Ada\ufe0f", vs16)},
       {kParsed, "NODE CREATE Person {name: Ada\ufe0f}", not_in_word(vs16) + ", expected }"},
       {kText, "NODE CREATE Person\ufe0f name=Ada",
        std::string(kLabelNotAName) + "Person\ufe0f, which holds " + vs16},
       {kText, "EDGE CREATE 1 -> 2 knows\u034f",
        std::string(kTypeNotAName) + "knows\u034f, which holds U+034F COMBINING GRAPHEME JOINER"},
       {kText, "EMBED k\U000e0101 [1, 0]", foreign("k\U000e0101", "U+E0101 VARIATION SELECTOR-18")},
       {kText, "CREATE TABLE u\u17b4 (a:int)",
        std::string(kTableNotAName) + "u\u17b4, which holds U+17B4 KHMER VOWEL INHERENT AQ"}},
      // Joiners between letters or marks stay in a value, and find it again.
      {{kText,
        "INSERT p name=\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645, "
        "city=\u0915\u094d\u200d\u0937",
        "ids [4]"},
       {kText, "SELECT p WHERE city = \u0915\u094d\u200d\u0937",
        "rows [4 \u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u0915\u094d\u200d\u0937]"},
       {kText, "INSERT p name=Hawai\u02bbi", "ids [5]"},
       {kText, "SELECT p WHERE name = Hawai\u02bbi", "rows [5 Hawai\u02bbi]"}},
  };
  for (const auto& steps : cases) run_refusing_steps(steps);
}

// One alphabet on both roads: a look-alike of a letter, a joiner no script needs there and a
// word mixing Cyrillic with Latin are refused naming the character or the scripts, and delete
// nothing; the parsed road took `!= Ⓞslo` for `!= slo` and `!= Оslo` for another word.
TEST(ShortForms, LookAlikesJoinersAndMixedScriptsAreRefusedOnBothRoads) {
  const std::string circled = "\u24c4 (U+24C4 CIRCLED LATIN CAPITAL LETTER O)";
  const std::string mixed = fmt::format(fmt::runtime(quorvel_parser::kMixedScripts), "\u041eslo",
                                        "Cyrillic and Latin", "one word");
  const std::vector<std::vector<RoadStep>> cases = {
      {{kParsed, "DELETE FROM p WHERE city != \u24c4slo",
        not_in_word("'\u24c4' (U+24C4 CIRCLED LATIN CAPITAL LETTER O)") + ", expected expression"},
       {kText, "DELETE p WHERE city != \u24c4slo", foreign("\u24c4slo", circled)},
       {kParsed, "DELETE FROM p WHERE city != \u2160slo",
        not_in_word("'\u2160' (U+2160 ROMAN NUMERAL ONE)") + ", expected expression"},
       {kParsed, "CREATE TABLE \u24b6 (a INT)",
        not_in_word("'\u24b6' (U+24B6 CIRCLED LATIN CAPITAL LETTER A)") + ", expected identifier"},
       {kText, "CREATE TABLE x\u00bd (a:int)",
        std::string(kTableNotAName) +
            "x\u00bd, which holds \u00bd (U+00BD VULGAR FRACTION ONE HALF)"},
       {kText, "DELETE p WHERE city != Os\u200dlo",
        foreign("Os\u200dlo", "U+200D ZERO WIDTH JOINER")},
       {kParsed, "DELETE FROM p WHERE city != Os\u200dlo",
        not_in_word("U+200D ZERO WIDTH JOINER") + ", expected end of statement"},
       {kText, "EMBED Os\u200clo [1, 0]", foreign("Os\u200clo", "U+200C ZERO WIDTH NON-JOINER")},
       {kText, "DELETE p WHERE city != \u041eslo",
        "Parse error: " + mixed + " (quote it, '\u041eslo', to keep it as written)"},
       {kParsed, "DELETE FROM p WHERE city != \u041eslo",
        "Parse error: error: " + mixed +
            " (where a text is taken, quote it, '\u041eslo', to keep it as written), expected "
            "expression"},
       {kParsed, "DELETE FROM p WHERE city != Oslo", "count 1"}},
  };
  for (const auto& steps : cases) run_refusing_steps(steps);
}

// A message that shows a character no one sees names it by code point and name, on both roads,
// and the parsed road says "error:" once for it.
TEST(ShortForms, MessagesNameTheCharactersThatShowNothing) {
  const std::string parsed_error = "Parse error: error: ";
  const std::string bom = "U+FEFF ZERO WIDTH NO-BREAK SPACE";
  const std::string zwsp = "U+200B ZERO WIDTH SPACE";
  run_refusing_steps({
      {kText, "\ufeffINSERT p name='Di'",
       "Unknown command: \ufeffINSERT (holds " + bom + ", which shows nothing)"},
      {kParsed, "\ufeffINSERT INTO p (name) VALUES ('Di')",
       parsed_error + "unknown command: unexpected character: " + bom},
      {kText, "SELECT p\u200b",
       "Relational error: Table not found: p\u200b (holds " + zwsp + ", which shows nothing)"},
      {kParsed, "SELECT * FROM p\u200b",
       parsed_error + "unexpected character: " + zwsp + ", expected end of statement"},
      {kText, "DELETE p WHERE ag\u200be\u2060 = 1",
       "Relational error: Column not found: ag\u200be\u2060 (holds " + zwsp +
           ", U+2060 WORD JOINER, which show nothing)"},
  });
}

// Names hold letters, marks and digits of any script, one rule for every name a statement
// stores or finds: what the short forms store under a name that starts with a letter beyond
// ASCII, FIND and the parsed statements name, and a name that is not one is refused by the
// form that would store it.
TEST(Names, LettersOfAnyScriptNameWhatBothRoadsStoreAndFind) {
  const std::string not_a_name(kLabelNotAName);
  const std::vector<std::vector<RoadStep>> cases = {
      {{kText, "NODE CREATE \u00dcBER stra\u00dfe=x", "ids [1]"},
       {kParsed, "NODE CREATE \u00dcBER {stra\u00dfe: 'y'}", "ids [2]"},
       {kText, "EDGE CREATE 1 -> 2 \u0915\u094d\u0937\u0947\u0924\u094d\u0930", "ids [1]"},
       {kText, "FIND NODE \u00dcBER WHERE stra\u00dfe = 'x'", "unified [1]"},
       {kText, "FIND EDGE \u0915\u094d\u0937\u0947\u0924\u094d\u0930", "unified [1]"},
       {kText, "NODE LIST \u00dcBER",
        "nodes [1 \u00dcBER {stra\u00dfe=x} | 2 \u00dcBER {stra\u00dfe=y}]"},
       {kText, "NODE CREATE \u00dcBER a-b=1",
        "Parse error: NODE CREATE takes a property that is a name (a letter, then letters, "
        "marks, digits or _, those Unicode recommends for identifiers): a-b"},
       {kText, "NODE CREATE 1st", not_a_name + "1st"},
       {kText, "NODE CREATE \u0301a",
        not_a_name + "\u0301a, which holds U+0301 COMBINING ACUTE ACCENT"}},
      {{kText, "CREATE TABLE \u6771\u4eac (\u00e9t\u00e9:int, \u0646\u0627\u0645:text?)", "empty"},
       {kText, "INSERT \u6771\u4eac \u00e9t\u00e9=1, \u0646\u0627\u0645=a", "ids [1]"},
       {kText, "FIND ROWS FROM \u6771\u4eac WHERE \u00e9t\u00e9 = 1", "unified [1]"},
       {kParsed, "SELECT * FROM \u6771\u4eac WHERE \u0646\u0627\u0645 = 'a'", "rows [1 1 a]"},
       {kText, "CREATE TABLE my-table (a:int)", std::string(kTableNotAName) + "my-table"},
       {kText, "CREATE TABLE u (a-b:int)",
        "Parse error: CREATE TABLE takes a column that is a name (a letter, then letters, "
        "marks, digits or _, those Unicode recommends for identifiers): a-b"}},
  };
  for (const auto& steps : cases) {
    QueryRouter router;
    for (const RoadStep& step : steps) {
      EXPECT_EQ(first_line((router.*step.road)(step.command)), step.expected) << step.command;
    }
  }
}

// Words of every shape, stored through both roads on a node and in a table's float and text
// columns: the short forms store what the statements read, the number the word writes or
// else the word as a text, or both refuse, and a refusal stores nothing. Both roads read a
// sign right before a number with it, and refuse alike a number its kind cannot hold or one
// written with a point that has digits on one side only.
TEST(ShortForms, EveryShapeOfWordIsStoredAsTheStatementsReadIt) {
  std::vector<std::string> words = {
      "nan",   "NaN",    "-inf",  "INF",          "Infinity",        ".5",
      "-.5",   "0x10",   "1_000", "C#",           "a@b.co",          "2024-01-05",
      "12:30", "a/b",    "x.y",   "a-b",          "Oslo--keep",      "Oslo--",
      "--1",   "a/*b*/", "/*",    "Oslo -- keep", "Oslo /* keep */",
  };
  for (const char* sign : {"", "-", "+"}) {
    for (const char* digits : {"0", "7", "007", "9223372036854775807", "18446744073709551616"}) {
      for (const char* fraction : {"", ".5", "."}) {
        for (const char* exponent : {"", "e3", "E-2", "e+400", "e400", "e"}) {
          words.push_back(fmt::format("{}{}{}{}", sign, digits, fraction, exponent));
        }
      }
    }
  }
  struct Target {
    std::string text;    // the short form, "{}" standing for the word
    std::string parsed;  // the parsed statement
    std::string column;  // where the value is read back: a row's column, or the node's "v"
  };
  const Target targets[] = {
      {"NODE CREATE G v={}", "NODE CREATE G {{v: {}}}", ""},
      {"INSERT g x={}", "INSERT INTO g (x) VALUES ({})", "x"},
      {"INSERT g s={}", "INSERT INTO g (s) VALUES ({})", "s"},
  };
  QueryRouter router;
  ASSERT_TRUE(router.execute("CREATE TABLE g (x:float?, s:text?)"));
  const auto rows = [&] { return router.relational()->select("g", Condition::true_()).value(); };
  const auto held = [&] { return router.graph()->node_count() + rows().size(); };
  // What storing `word` did: the value stored, read back, or why it was refused, with the
  // refusals that the roads word differently put alike.
  const auto store = [&](Road road, const Target& target, const std::string& statement,
                         std::string_view word) -> std::string {
    const std::size_t before = held();
    const Result<QueryResult> result = (router.*road)(statement);
    if (!result) {
      EXPECT_EQ(held(), before) << statement;
      const std::string message = result.error().message();
      if (message.find(" holds a comment (") != std::string::npos) return "comment";
      if (word.starts_with('-') || word.starts_with('+')) word.remove_prefix(1);
      if (message.find(fmt::format("{} is out of range", word)) != std::string::npos) {
        return "out of range";
      }
      if (message.find(fmt::format("{} is not a number as the statements write one", word)) !=
          std::string::npos) {
        return "bare point";
      }
      return "refused: " + message;
    }
    const std::uint64_t id = result->get<QueryResult::Kind::Ids>()->front();
    if (target.column.empty()) {
      return "stored " + property_debug_text(router.graph()->get_node(id)->properties.at("v"));
    }
    for (const Row& row : rows()) {
      if (row.id == id) return "stored " + row.get(target.column)->debug_text();
    }
    return "lost";
  };
  for (const std::string& word : words) {
    for (const Target& target : targets) {
      std::string expected = "comment";
      if (word.find("--") == std::string::npos && word.find("/*") == std::string::npos) {
        // The word as the statements read it; a word they read as no value at all is a text.
        expected = store(kParsed, target, fmt::format(fmt::runtime(target.parsed), word), word);
        if (expected.starts_with("refused") && !expected.starts_with("refused: Relational")) {
          const std::string text = fmt::format("'{}'", word);
          expected = store(kParsed, target, fmt::format(fmt::runtime(target.parsed), text), text);
        }
      }
      EXPECT_EQ(store(kText, target, fmt::format(fmt::runtime(target.text), word), word), expected)
          << target.text << " with " << word;
    }
  }
}

// A word is a number only as the statements write one; every other word is a text, and a
// number its kind cannot hold is refused.
TEST(RelationalText, ValuesReadInOrder) {
  struct Case {
    std::string text;
    Result<Value> value;
  };
  const auto refused = [](std::string message) {
    return platform::fail(RouterError::parse_error(std::move(message)));
  };
  const Case cases[] = {
      {"null", Value::null()},
      {" NuLL ", Value::null()},
      {"TRUE", Value::of_bool(true)},
      {"false", Value::of_bool(false)},
      {"'true'", Value::of_string("true")},
      {"\"a 'b'\"", Value::of_string("a 'b'")},
      {"'", Value::of_string("'")},
      {"'a\"", Value::of_string("'a\"")},
      {"042", Value::of_int(42)},
      {"+5", Value::of_int(5)},
      {"-9223372036854775808", Value::of_int(-9223372036854775807LL - 1)},
      {"9223372036854775808", refused("9223372036854775808 is out of range for a 64-bit integer "
                                      "(quote it, '9223372036854775808', to keep it as written; "
                                      "write it as a float, 9223372036854775808.0, which keeps "
                                      "about 16 digits)")},
      {"1e3", Value::of_float(1000.0)},
      {"-1e400", refused("-1e400 is out of range")},
      {".5",
       refused(".5 is not a number as the statements write one: a point needs a digit on each "
               "side (write 0.5)")},
      {"-7.",
       refused("-7. is not a number as the statements write one: a point needs a digit on each "
               "side (write -7.0)")},
      {"1.E+5",
       refused("1.E+5 is not a number as the statements write one: a point needs a digit on "
               "each side (write 1.0E+5)")},
      // A bare point refuses the word it starts, whatever is glued to it.
      {"7.e", refused("7.e is not a number as the statements write one: a point needs a digit "
                      "on each side (write 7.0)")},
      {"7.e5x", refused("7.e5x is not a number as the statements write one: a point needs a "
                        "digit on each side (quote it, '7.e5x', to keep it as written)")},
      {"7.x", Value::of_string("7.x")},
      {"7.eps", Value::of_string("7.eps")},
      {"12E", Value::of_string("12E")},
      {"1.2.3", Value::of_string("1.2.3")},
      {".net", Value::of_string(".net")},
      {"-INF", Value::of_string("-INF")},
      {"nan", Value::of_string("nan")},
      {"12abc", Value::of_string("12abc")},
      {"0x10", Value::of_string("0x10")},
      {"", Value::of_string("")},
  };
  for (const Case& c : cases) EXPECT_EQ(text_commands::parse_value(c.text), c.value) << c.text;
}

TEST(RelationalText, ConditionsGroupAndCutOutsideQuotes) {
  auto eq = [](std::string column, Value value) {
    return Condition::eq(std::move(column), std::move(value));
  };
  struct Case {
    std::string text;
    Condition condition;
  };
  const Case cases[] = {
      {"a=1 or b=2 OR c=3",
       eq("a", Value::of_int(1)).or_(eq("b", Value::of_int(2)).or_(eq("c", Value::of_int(3))))},
      {"a=1 and b=2 and c=3",
       eq("a", Value::of_int(1)).and_(eq("b", Value::of_int(2)).and_(eq("c", Value::of_int(3))))},
      {"x=1\tAND\n\ny=2", eq("x", Value::of_int(1)).and_(eq("y", Value::of_int(2)))},
      {"name = 'a>=b'", eq("name", Value::of_string("a>=b"))},
      {"name = 'x AND y=1'", eq("name", Value::of_string("x AND y=1"))},
      {"name = 'x OR y' AND n = 1",
       eq("name", Value::of_string("x OR y")).and_(eq("n", Value::of_int(1)))},
      {"a >= 5", Condition::ge("a", Value::of_int(5))},
      {"a<=5", Condition::le("a", Value::of_int(5))},
      {"a != 'x'", Condition::ne("a", Value::of_string("x"))},
      {"a>5", Condition::gt("a", Value::of_int(5))},
      {"a<5", Condition::lt("a", Value::of_int(5))},
      {"a<'b>=c'", Condition::lt("a", Value::of_string("b>=c"))},
      {"= 5", eq("", Value::of_int(5))},
  };
  for (const Case& c : cases) {
    auto parsed = text_commands::parse_condition(c.text, "t", c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_TRUE(*parsed == c.condition) << c.text;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"a", "Invalid condition: a"},
      {"  ", "Invalid condition: "},
      {"a ! 1", "Invalid condition: a ! 1"},
      // The first operator is the comparison's: what follows it is the value.
      {"a=>5", "Invalid condition: a=>5"},
      {"a <> 5", "Invalid condition: a <> 5"},
      {"x = two words", "Unexpected words after x = two: words"},
      {"a=1 AND", "Unexpected words after a=1: AND"},
      {"a OR b=2 AND c=3",
       "Condition a OR b=2 AND c=3 mixes AND and OR; the short form cannot group them: use FIND "
       "ROWS FROM t WHERE \u2026, which reads parentheses"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = text_commands::parse_condition(text, "t", text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "Parse error: " + message);
  }
}

TEST(RelationalText, AHundredThousandJoinsFailCleanly) {
  QueryRouter router;
  ASSERT_TRUE(router.execute("CREATE TABLE t (a:int)"));
  ASSERT_TRUE(router.execute("INSERT t a=1"));
  std::string where = "a=1";
  for (int i = 0; i < 100'000; ++i) where += " AND a=1";
  auto condition = text_commands::parse_condition(where, "t", where);
  ASSERT_TRUE(condition);
  auto deleted = router.execute("DELETE t WHERE " + where);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), RouterError::Kind::RelationalError);
  EXPECT_EQ(answer(router.execute("SELECT t")), "rows [_id=1, a=Int(1)]");
}

// One limit of 65 comparisons, whatever joins or groups them, on both roads and over a table
// with rows or without: grouping keeps the nesting shallow, so the count is what is bounded.
// Nested one group inside the next, 65 comparisons are read in every statement that takes a
// condition on rows; only parentheses beyond any grouping reach the parser's nesting limit.
// Conditions on graph nodes and edges count no comparisons: the parser's limits alone bound
// them.
TEST(RelationalText, EveryFormOfConditionIsReadWithinItsLimits) {
  using Road = Result<QueryResult> (QueryRouter::*)(std::string_view) const;
  constexpr Road kText = &QueryRouter::execute;
  constexpr Road kParsed = &QueryRouter::execute_parsed;
  // `n` comparisons joined by `join`, each group of `group` in parentheses when `parens`.
  const auto joined = [](int n, std::string_view join, int group, bool parens) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      const bool opens = i % group == 0;
      const bool closes = i % group == group - 1 || i == n - 1;
      if (i > 0) text += opens ? " OR " : fmt::format(" {} ", join);
      if (opens && parens) text += "(";
      text += fmt::format("a = {}", i);
      if (closes && parens) text += ")";
    }
    return text;
  };
  // a = 100 OR (a = 101 OR (...)), of values no row holds, so that the writes change nothing.
  const auto right_nested = [](int n) {
    std::string text;
    for (int i = 0; i < n - 1; ++i) text += fmt::format("a = {} OR (", 100 + i);
    return text + fmt::format("a = {}", 99 + n) + std::string(static_cast<std::size_t>(n - 1), ')');
  };
  // ((a = 100 AND a = 101) OR a = 102) AND ... likewise.
  const auto left_nested = [](int n) {
    std::string text = std::string(static_cast<std::size_t>(n - 2), '(') + "a = 100";
    for (int i = 1; i < n - 1; ++i) {
      text += fmt::format(" {} a = {})", i % 2 ? "AND" : "OR", 100 + i);
    }
    return text + fmt::format(" OR a = {}", 99 + n);
  };
  const auto in_parentheses = [](int pairs) {
    const auto n = static_cast<std::size_t>(pairs);
    return std::string(n, '(') + "a = 1" + std::string(n, ')');
  };
  const std::string read;
  const std::string too_many = "Relational error: Condition holds more than 65 comparisons";
  const std::string too_deep = "Parse error: error: expression nesting too deep";
  struct Case {
    Road road;
    std::string statement;
    const std::string& refusal;  // empty when the statement is read
  };
  const Case cases[] = {
      {kText, "SELECT t WHERE " + joined(65, "OR", 65, false), read},
      {kText, "SELECT t WHERE " + joined(66, "OR", 66, false), too_many},
      {kText, "UPDATE t SET a=1 WHERE " + joined(66, "AND", 66, false), too_many},
      {kText, "DELETE t WHERE " + joined(66, "OR", 66, false), too_many},
      {kText, "FIND ROWS FROM t WHERE " + joined(65, "AND", 5, true), read},
      {kText, "FIND ROWS FROM t WHERE " + joined(66, "AND", 33, true), too_many},
      {kText, "FIND ROWS FROM t WHERE " + joined(257, "AND", 16, true), too_many},
      // Each group in the parentheses of the one before, both ways round.
      {kText, "FIND ROWS FROM t WHERE " + right_nested(65), read},
      {kText, "FIND ROWS FROM t WHERE " + left_nested(65), read},
      {kText, "FIND ROWS FROM t WHERE " + right_nested(66), too_many},
      {kText, "FIND ROWS FROM t WHERE " + left_nested(66), too_many},
      {kParsed, "SELECT * FROM t WHERE " + right_nested(65), read},
      {kParsed, "SELECT * FROM t WHERE " + left_nested(65), read},
      {kParsed, "SELECT * FROM t WHERE " + right_nested(66), too_many},
      {kParsed, "UPDATE t SET a = 1 WHERE " + right_nested(65), read},
      {kParsed, "UPDATE t SET a = 1 WHERE " + left_nested(65), read},
      {kParsed, "UPDATE t SET a = 1 WHERE " + left_nested(66), too_many},
      {kParsed, "DELETE FROM t WHERE " + right_nested(65), read},
      {kParsed, "DELETE FROM t WHERE " + left_nested(65), read},
      {kParsed, "DELETE FROM t WHERE " + right_nested(66), too_many},
      // The router evaluates a join's condition itself, without the engine's depth limit.
      {kParsed, "SELECT * FROM t JOIN u ON t.a = u.a WHERE " + right_nested(66), read},
      // Parentheses that group nothing: the condition and the value right of "=" take a level
      // each, a SELECT four before its condition.
      {kText, "FIND ROWS FROM t WHERE " + in_parentheses(158), read},
      {kText, "FIND ROWS FROM t WHERE " + in_parentheses(159), too_deep},
      {kParsed, "SELECT * FROM t WHERE " + in_parentheses(154), read},
      {kParsed, "SELECT * FROM t WHERE " + in_parentheses(155), too_deep},
      // Nested, two levels a comparison; in a row, a tree one node taller a comparison.
      {kText, "FIND NODE WHERE " + right_nested(80), read},
      {kText, "FIND NODE WHERE " + right_nested(81), too_deep},
      {kText, "FIND EDGE WHERE " + right_nested(80), read},
      {kText, "FIND EDGE WHERE " + left_nested(81), read},
      {kText, "FIND NODE WHERE " + joined(999, "OR", 999, false), read},
      {kText, "FIND NODE WHERE " + joined(1000, "OR", 1000, false), too_deep},
      {kText, "FIND EDGE WHERE " + joined(999, "AND", 999, false), read},
      {kText, "FIND EDGE WHERE " + joined(1000, "AND", 1000, false), too_deep},
  };
  // The first line of an answer: a parse error goes on with where in the text it stopped.
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  for (const bool rows : {false, true}) {
    QueryRouter router;
    ASSERT_TRUE(router.execute("CREATE TABLE t (a:int)"));
    ASSERT_TRUE(router.execute("CREATE TABLE u (a:int)"));
    if (rows) {
      ASSERT_TRUE(router.execute("INSERT t a=1"));
    }
    for (const Case& c : cases) {
      auto result = (router.*c.road)(c.statement);
      if (c.refusal.empty()) {
        EXPECT_TRUE(result) << c.statement << ": " << result.error().message();
      } else {
        EXPECT_EQ(first_line(answer(result)), c.refusal) << c.statement;
      }
    }
    EXPECT_EQ(answer(router.execute("SELECT t")), rows ? "rows [_id=1, a=Int(1)]" : "rows []");
  }
}

TEST(VectorText, EmbedAndSimilar) {
  QueryRouter router;
  run_script(router,
             {
                 {"SIMILAR [1, 0]", "similar []"},
                 {"EMBED a [1, 0]", "empty"},
                 {"embed b 0,1", "empty"},
                 {"EMBED \"c\"  [[1.0, 1.0]]", "empty"},
                 {"EMBED d", "Missing argument: key and vector"},
                 {"EMBED d []", "Invalid argument: Invalid float: "},
                 {"EMBED d [1,,2]", "Invalid argument: Invalid float: "},
                 {"EMBED d [1, x]", "Invalid argument: Invalid float: x"},
                 {"SIMILAR [1, 0] TOP 2", "similar [a 1 | \"c\" 0.70710677]"},
                 {"SIMILAR a top +1", "similar [a 1]"},
                 {"SIMILAR \"c\"\tTOP\t1", "similar [\"c\" 1.0000001]"},
                 {"SIMILAR b", "similar [b 1 | \"c\" 0.70710677 | a 0]"},
                 {"SIMILAR [1, 0] TOP -1", "Invalid argument: Invalid TOP value"},
                 {"SIMILAR [1, 0] TOP 5x", "Invalid argument: Invalid TOP value"},
                 {"SIMILAR [1, 0] TOP 0", "Vector error: Invalid top_k value (must be > 0)"},
                 {"SIMILAR TOP 5", "Vector error: Embedding not found: TOP 5"},
                 {"SIMILAR nobody", "Vector error: Embedding not found: nobody"},
                 {"SIMILAR", "Missing argument: key or vector"},
             });
  // A vector in brackets ends with them: the words after it are refused, not read into it.
  const std::string after = "Parse error: Unexpected words after ";
  run_script(router,
             {
                 {"EMBED d [1, 0] extra", after + "EMBED d [1, 0]: extra"},
                 {"EMBED d [1, 0] ]", after + "EMBED d [1, 0]: ]"},
                 {"SIMILAR [1, 0] LIMIT 1", after + "SIMILAR [1, 0]: LIMIT 1"},
                 {"SIMILAR [1, 0] LIMIT 1 TOP 1", after + "SIMILAR [1, 0]: LIMIT 1"},
                 {"SIMILAR [1, 0],[0, 1]", after + "SIMILAR [1, 0]: ,[0, 1]"},
                 {"SIMILAR [1, 0] CONNECTED TO a", after + "SIMILAR [1, 0]: CONNECTED TO a"},
                 {"SIMILAR d", "Vector error: Embedding not found: d"},
                 {"SIMILAR [[1, 0]]  TOP 1", "similar [a 1]"},
             });
  // Nor does a vector whose brackets do not pair: nothing is stored under its key.
  const std::string unbalanced = "Parse error: Unbalanced brackets in vector: ";
  run_script(router, {
                         {"EMBED k [[[[[[1.0, 2.0", unbalanced + "[[[[[[1.0, 2.0"},
                         {"EMBED k2 [1.0, 2.0", unbalanced + "[1.0, 2.0"},
                         {"EMBED k2 1.0, 2.0]", unbalanced + "1.0, 2.0]"},
                         {"EMBED k2 [1.0, 2.0]] extra", after + "EMBED k2 [1.0, 2.0]: ] extra"},
                         {"EMBED k2 [[1.0], [2.0]", unbalanced + "[[1.0], [2.0]"},
                         {"SIMILAR [1, 0 TOP 1", unbalanced + "[1, 0"},
                         {"SIMILAR [[1, 0] TOP 1", unbalanced + "[[1, 0]"},
                         {"SIMILAR k", "Vector error: Embedding not found: k"},
                         {"SIMILAR k2", "Vector error: Embedding not found: k2"},
                     });
}

// Every statement that takes a key finds what it stored when the key is spelt as it was
// stored. The text commands take an embedding key as written, quotes included, so `"k"`, `'k'`
// and `k` are three keys; a table, a label or an edge type is a name, as the parsed road reads
// one, so a quoted one is refused. The parsed statements (ENTITY, CACHE, EMBED GET) read a key
// as a text, so `'k'` and `k` are the same key there.
TEST(Names, EveryCommandThatTakesAKeyFindsItBySpellingItAsStored) {
  const std::vector<std::vector<RoadStep>> cases = {
      // EMBED and SIMILAR by key, each spelling its own key.
      {{kText, "EMBED \"k\" [1, 0]", "empty"},
       {kText, "SIMILAR \"k\" TOP 1", "similar [\"k\" 1]"},
       {kText, "SIMILAR k TOP 1", "Vector error: Embedding not found: k"},
       {kText, "SIMILAR 'k' TOP 1", "Vector error: Embedding not found: 'k'"},
       {kParsed, "EMBED GET 'k'", "Vector error: Embedding not found: k"}},
      {{kText, "EMBED 'k' [1, 0]", "empty"},
       {kText, "SIMILAR 'k' TOP 1", "similar ['k' 1]"},
       {kText, "SIMILAR \"k\" TOP 1", "Vector error: Embedding not found: \"k\""}},
      {{kText, "EMBED k [1, 0]", "empty"},
       {kText, "SIMILAR k TOP 1", "similar [k 1]"},
       {kParsed, "EMBED GET 'k'", "value [1.0, 0.0]"},
       {kParsed, "EMBED GET k", "value [1.0, 0.0]"}},
      // A key stored by the parsed road is found by the text road under its bare spelling.
      {{kParsed, "EMBED STORE 'p' [0, 1]", "empty"},
       {kText, "SIMILAR p TOP 1", "similar [p 1]"},
       {kParsed, "SIMILAR 'p' LIMIT 1", "similar [p 1]"}},
      // Tables.
      {{kText, "CREATE TABLE \"t\" (a:int)", std::string(kTableNotAName) + "\"t\""},
       {kText, "CREATE TABLE t (a:int)", "empty"},
       {kText, "INSERT \"t\" a=1", "Relational error: Table not found: \"t\""},
       {kText, "INSERT t a=1", "ids [1]"},
       {kParsed, "SELECT * FROM t", "rows [_id=1, a=Int(1)]"}},
      // Node labels and edge types.
      {{kText, "NODE CREATE 'city'\tname='Oslo'", std::string(kLabelNotAName) + "'city'"},
       {kText, "NODE CREATE city\tname='Oslo'", "ids [1]"},
       {kText, "NODE LIST 'city'", "nodes []"},
       {kText, "NODE LIST city", "nodes [1 city {name=Oslo}]"},
       {kText, "NODE CREATE city", "ids [2]"},
       {kText, "EDGE CREATE 1 -> 2 \"knows\"", std::string(kTypeNotAName) + "\"knows\""},
       {kText, "EDGE CREATE 1 -> 2 knows", "ids [1]"},
       {kText, "EDGE GET 1", "edges [1 1->2 knows]"},
       {kText, "FIND EDGE knows", "unified [1]"}},
      // Entities.
      {{kText, "ENTITY CREATE 'e' {name: 'a'}", "value Entity 'e' created"},
       {kText, "ENTITY GET 'e'", "unified [e]"},
       {kText, "ENTITY GET \"e\"", "unified [e]"},
       {kText, "ENTITY UPDATE 'e' {name: 'b'}", "value Entity 'e' updated"},
       {kText, "ENTITY DELETE 'e'", "value Entity 'e' deleted"},
       {kText, "ENTITY GET 'e'", "Not found: Entity not found: e"}},
      // The response cache.
      {{kText, "CACHE PUT 'q' 'r'", "value OK"},
       {kText, "CACHE GET 'q'", "value r"},
       {kText, "CACHE GET q", "value r"},
       {kText, "CACHE GET \"q\"", "value r"}},
  };
  for (const auto& steps : cases) {
    QueryRouter router;
    router.set_identity("alice");
    tensor_cache::CacheConfig cache;
    cache.embedding_dim = 2;
    router.init_cache(cache);
    for (const RoadStep& step : steps) {
      EXPECT_EQ(answer((router.*step.road)(step.command)), step.expected) << step.command;
    }
  }

  // Artifacts: the store names the artifact; its metadata keys are texts as ENTITY keys are.
  QueryRouter router;
  router.set_identity("alice");
  ASSERT_TRUE(router.init_blob(
      tensor_blob::testing::config_of(4),
      std::shared_ptr<platform::AsyncRuntime>(platform::AsyncRuntime::create(1).value())));
  const std::string id = answer(router.execute("BLOB PUT 'a.txt' 'hello'")).substr(6);
  for (const auto& [command, expected] : std::vector<std::pair<std::string, std::string>>{
           {fmt::format("BLOB META SET '{}' 'k' 'v'", id), "empty"},
           {fmt::format("BLOB META GET '{}' 'k'", id), "value v"},
           {fmt::format("BLOB META GET \"{}\" k", id), "value v"},
           {fmt::format("BLOB META GET '{}' '\"k\"'", id), "value (not found)"},
       }) {
    EXPECT_EQ(answer(router.execute(command)), expected) << command;
  }
}

TEST(VectorText, VectorLiterals) {
  const std::pair<std::string, std::vector<float>> read[] = {
      {"[1, -2.5, 1e-3]", {1.0f, -2.5f, 1e-3f}},
      {" [[0.1]] ", {0.1f}},
      {"3,4", {3.0f, 4.0f}},
      {"[3.4028235e38, -3.4028235e38]", {3.4028235e38f, -3.4028235e38f}},
      {"[99999999999999999999.0, +1e20]", {1e20f, 1e20f}},
      {"[ -0.5 ,+2\t,3 ]", {-0.5f, 2.0f, 3.0f}},
  };
  for (const auto& [text, vector] : read)
    EXPECT_EQ(text_commands::parse_vector(text).value(), vector) << text;
  // A component is a number as the statements write one, and one a finite 32-bit float holds.
  const std::string invalid = "Invalid argument: Invalid float: ";
  const std::string out_of_range = " is out of range for a 32-bit float";
  const std::pair<std::string, std::string> refused[] = {
      {"", invalid},
      {"[]", invalid},
      {"[1,]", invalid},
      {"[1, 0x2]", invalid + "0x2"},
      {"[1 2]", invalid + "1 2"},
      {"[nan, 1.0]", invalid + "nan"},
      {"[1, -Infinity]", invalid + "-Infinity"},
      {"[inf]", invalid + "inf"},
      {"[.5]",
       "Parse error: .5 is not a number as the statements write one: a point needs a digit on "
       "each side (write 0.5)"},
      {"[1, 2.]",
       "Parse error: 2. is not a number as the statements write one: a point needs a digit on "
       "each side (write 2.0)"},
      // An integer past 64 bits is refused as such, not as past what a float holds, and
      // written as the float a component is.
      {"[99999999999999999999, 1.0]",
       "Parse error: 99999999999999999999 is out of range for a 64-bit integer (write it as a "
       "float, 99999999999999999999.0, which keeps about 7 digits)"},
      {"['99999999999999999999', 1.0]", invalid + "'99999999999999999999'"},
      {"[1e39, 1.0]", "Invalid argument: 1e39" + out_of_range},
      {"[1, -3.5e38]", "Invalid argument: -3.5e38" + out_of_range},
      {"[1e400]", "Invalid argument: 1e400" + out_of_range},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = text_commands::parse_vector(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
  // Brackets are checked before the components, each "]" closing an earlier "[".
  for (const std::string shown :
       {"[1, 2", "[[[[[[1.0, 2.0", "1, 2]", "[[1, 2]", "[1, 2]]", "]1, 2[", "[1], [2", "[x, 2"}) {
    auto parsed = text_commands::parse_vector(" " + shown + " ");
    ASSERT_FALSE(parsed) << shown;
    EXPECT_EQ(parsed.error().message(), "Parse error: Unbalanced brackets in vector: " + shown);
  }
}

// EMBED and SIMILAR read a vector written plainly in one pass, and every other through
// parse_vector: whichever reads it, the vector is the one parse_vector reads from the same
// text, and a refusal is parse_vector's, in the same words.
TEST(VectorText, EmbedAndSimilarReadEveryVectorAsParseVectorDoes) {
  const std::string texts[] = {"[1, -2.5, 1e-3]",
                               "[ -0.5 ,+2\t,3 ]",
                               "[0.10000000149011612, -0.01440903265029192]",
                               "[99999999999999999999.0, 1E20]",
                               "[1e-50, -0, 007]",
                               "[3.4028235e38]",
                               "[3.4028236e38]",
                               "[18446744073709551616.0]",
                               "[9223372036854775807, -9223372036854775808]",
                               "[.5]",
                               "[1.]",
                               "[1., 2]",
                               "[-.5]",
                               "[1e39]",
                               "[1e400]",
                               "[-1e400]",
                               "[99999999999999999999]",
                               "[nan]",
                               "[inf, 1]",
                               "[]",
                               "[ ]",
                               "[1,]",
                               "[,1]",
                               "[1 2]",
                               "[1,,2]",
                               "[[1, 2]]",
                               "[1, [2]]",
                               "[1",
                               "[0x10]",
                               "[1e]",
                               "[1e+]",
                               "[+-1]",
                               "[- 1]",
                               "[1_0]",
                               "[1\u00a0]",
                               "[1]  ",
                               "[\u0661]",
                               "[1] x"};
  for (const std::string& text : texts) {
    const Result<std::vector<float>> expected = text_commands::parse_vector(text);
    for (const std::string_view form : {"EMBED k {}", "SIMILAR {} TOP 1"}) {
      QueryRouter router;
      ASSERT_TRUE(router.execute("EMBED other [1]"));
      const std::string statement = fmt::format(fmt::runtime(form), text);
      const Result<QueryResult> result = router.execute(statement);
      if (text == "[1] x") {
        EXPECT_EQ(answer(result), fmt::format("Parse error: Unexpected words after {}: x",
                                              statement.substr(0, statement.find(" x"))))
            << statement;
        continue;
      }
      if (!expected) {
        EXPECT_EQ(answer(result), expected.error().message()) << statement;
        continue;
      }
      if (form.starts_with("SIMILAR")) {
        // A search answers, or names the dimension no stored embedding has.
        EXPECT_TRUE(result || answer(result).starts_with("Vector error: Query vector has"))
            << statement << ": " << answer(result);
        continue;
      }
      ASSERT_TRUE(result) << statement << ": " << answer(result);
      EXPECT_EQ(router.vector()->get_embedding("k").value(), *expected) << statement;
    }
  }
}

// A value written without quotes holds no bracket, paired or not, so no part of a vector or
// of a bracketed list is ever taken for a word; in quotes it is a text like any other.
TEST(VectorText, ValuesWithBracketsAreRefusedUnlessQuoted) {
  QueryRouter router;
  const auto refused = foreign;
  const std::string open = "[ (U+005B LEFT SQUARE BRACKET)";
  const std::string close = "] (U+005D RIGHT SQUARE BRACKET)";
  run_script(router, {
                         {"CREATE TABLE t (v:text)", "empty"},
                         {"INSERT t v=[1.0", refused("[1.0", open)},
                         {"INSERT t v=1.0]", refused("1.0]", close)},
                         {"NODE CREATE doc v=[[1.0]", refused("[[1.0]", open)},
                         {"NODE CREATE doc w=1, v=[1.0", refused("[1.0", open)},
                         {"UPDATE t SET v=[2] WHERE v = [1", refused("[1", open)},
                         {"SELECT t WHERE v != 1]", refused("1]", close)},
                         {"INSERT t v=[1.0]", refused("[1.0]", open)},
                         {"INSERT t v='[1.0'", "ids [1]"},
                         {"INSERT t v='[1.0]'", "ids [2]"},
                         {"SELECT t WHERE v = '[1.0]'", "rows [_id=2, v=String(\"[1.0]\")]"},
                         {"NODE CREATE doc v=\"1.0]\"", "ids [1]"},
                         {"NODE LIST", "nodes [1 doc {v=1.0]}]"},
                     });
}

TEST(GraphText, NodesEdgesPathsAndTheirErrors) {
  QueryRouter router;
  run_script(
      router,
      {
          {"NODE LIST", "nodes []"},
          {"NODE CREATE Person name='Alice', age=30, active=true", "ids [1]"},
          {"node create Person", "ids [2]"},
          {"NODE CREATE person note='a,b=c', score=2.50", "ids [3]"},
          {"NODE CREATE Thing {name: 'x', n: 1}", "ids [4]"},
          {"NODE CREATE Person name='Eve', nickname", "Parse error: Invalid assignment: nickname"},
          {"NODE CREATE Person name=Eve Smith",
           "Parse error: Unexpected words after NODE CREATE Person name=Eve: Smith"},
          {"NODE CREATE  name=1",
           "Parse error: NODE CREATE needs a label before its properties: name=1"},
          {"NODE CREATE Person name=", "Parse error: Missing value after name="},
          {"NODE CREATE", "Missing argument: label"},
          {"node get 1", "nodes [1 Person {active=true, age=30, name=Alice}]"},
          {"NODE GET +3", "nodes [3 person {note=a,b=c, score=2.5}]"},
          {"NODE GET 4", "nodes [4 Thing {n=1, name=x}]"},
          {"NODE GET  1", "nodes [1 Person {active=true, age=30, name=Alice}]"},
          {"NODE GET 1 x", "Parse error: Unexpected words after NODE GET 1: x"},
          {"NODE GET -1", "Invalid argument: Invalid node ID"},
          {"NODE GET 18446744073709551616", "Invalid argument: Invalid node ID"},
          {"NODE GET", "Missing argument: node id"},
          {"NODE GET 99", "Graph error: Node not found: 99"},
          {"NODE LIST Person", "nodes [1 Person {active=true, age=30, name=Alice} | 2 Person {}]"},
          {"NODE LIST Person LIMIT 1",
           "Parse error: Unexpected words after NODE LIST Person: LIMIT 1"},
          {"NODE FIND 1", "Unknown command: NODE FIND"},

          {"EDGE CREATE 1 -> 2", "ids [1]"},
          {"EDGE CREATE 2 TO 3 KNOWS UNDIRECTED", "ids [2]"},
          {"edge create 3 x 1 UNDIRECTED KNOWS directed", "ids [3]"},
          {"EDGE CREATE 1 -> 4 : likes", "ids [4]"},
          {"EDGE CREATE 1 -> 4 : likes {since: 2020}", "ids [5]"},
          {"EDGE GET 1", "edges [1 1->2 edge]"},
          {"EDGE GET 3", "edges [3 3->1 KNOWS]"},
          {"EDGE GET 5", "edges [5 1->4 likes]"},
          {"EDGE CREATE 1 -> 2 knows likes",
           "Parse error: EDGE CREATE takes one edge type, found: knows likes"},
          {"EDGE CREATE 1 2", "Parse error: Invalid edge definition"},
          {"EDGE CREATE a -> 2", "Invalid argument: Invalid from node ID"},
          {"EDGE CREATE 1 -> b", "Invalid argument: Invalid to node ID"},
          {"EDGE CREATE 1 -> 99", "Graph error: Node not found: 99"},
          {"EDGE CREATE", "Missing argument: edge definition"},
          {"EDGE GET", "Missing argument: edge id"},
          {"EDGE GET x", "Invalid argument: Invalid edge ID"},
          {"EDGE", "Missing argument: subcommand"},
          {"EDGE DROP 1", "Unknown command: EDGE DROP"},

          {"NEIGHBORS 1", "ids [2, 3, 4]"},
          {"neighbors 1 out", "ids [2, 4]"},
          {"NEIGHBORS 1 IN", "ids [3]"},
          {"NEIGHBORS 1 UP", "Invalid argument: Unknown direction: UP"},
          {"NEIGHBORS 1 IN x", "Parse error: Unexpected words after NEIGHBORS 1 IN: x"},
          {"NEIGHBORS x", "Invalid argument: Invalid node ID"},
          {"NEIGHBORS 99", "Graph error: Node not found: 99"},
          {"PATH 1 TO 3", "path [1, 3]"},
          {"PATH 2 to 1 extra words",
           "Parse error: Unexpected words after PATH 2 to 1: extra words"},
          {"PATH 2 TO 4", "path [2, 1, 4]"},
          {"PATH 4 TO 3", "path [4, 1, 3]"},
          {"NODE CREATE Lonely", "ids [5]"},
          {"PATH 1 TO 5", "path []"},
          {"PATH 1 4", "Missing argument: from and to node ids"},
          {"PATH x TO y", "Invalid argument: Invalid from node ID"},
          {"PATH 1 TO y", "Invalid argument: Invalid to node ID"},
          {"PATH 1 TO 99", "Graph error: Node not found: 99"},

          {"NODE DELETE 4 5", "Parse error: Unexpected words after NODE DELETE 4: 5"},
          {"NODE DELETE 4", "count 1"},
          {"NODE DELETE 1", "count 1"},
          {"NEIGHBORS 2", "ids [3]"},
          {"NODE DELETE 1", "Graph error: Node not found: 1"},
          {"NODE DELETE one", "Invalid argument: Invalid node ID"},
          {"NODE LIST", "nodes [2 Person {} | 3 person {note=a,b=c, score=2.5} | 5 Lonely {}]"},
      });
}

TEST(GraphText, NodePreviewShowsLabelsAndAtMostThreeProperties) {
  QueryRouter router;
  ASSERT_TRUE(router.execute("NODE CREATE Person a=1, b='x', c=2.0, d=null"));
  ASSERT_TRUE(router.execute("NODE CREATE Person"));
  ASSERT_TRUE(router.execute("EDGE CREATE 1 -> 2"));
  auto [neighbours, samples] = collect_node_info(*router.graph(), 1);
  EXPECT_EQ(neighbours, 1u);
  EXPECT_EQ(samples,
            (std::vector<std::string>{R"(label='Person', a=Int(1), b=String("x"), c=Float(2.0))"}));
  auto missing = collect_node_info(*router.graph(), 7);
  EXPECT_EQ(missing.first, 0u);
  EXPECT_TRUE(missing.second.empty());
}

}  // namespace
}  // namespace quorvel::query_router

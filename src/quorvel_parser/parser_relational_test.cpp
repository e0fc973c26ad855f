/*
 * Checks what the parser makes of SELECT, INSERT, UPDATE, DELETE, CREATE and DROP text, and where
 * it refuses it. Accepted statements go through parse() and are written back as one line of
 * SQL-like text by the compact() overloads, which table-driven cases compare with an expected
 * string. Refused statements are compared by error kind, message and source span. Two further
 * tests build deeply nested queries and conditions from the parser's own limit constants and run
 * them on a small stack, so a limit set too high for the stack shows up there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quorvel_parser/parser.hpp"
#include "quorvel_parser/parser_impl.hpp"
#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::parser_over;
using test::repeat;
using test::run_on_small_stack;

// The separator goes in front of an element rather than after it, so one name comes out bare, a
// and b give "a, b", and an empty list gives an empty string.
std::string names(const std::vector<Ident>& idents) {
  std::string out;
  for (std::size_t i = 0; i < idents.size(); ++i) out += (i ? ", " : "") + idents[i].name;
  return out;
}

// A dash marks an identifier that was left out, so an absent column shows in the expected text:
// REFERENCES u without a column list is written as "REFERENCES u(-)", and with column b as
// "REFERENCES u(b)".
std::string optional_name(const std::optional<Ident>& ident) { return ident ? ident->name : "-"; }

// Picks the text by the type of the active alternative, at compile time. The lambda has no
// fallback return, so a new kind of column constraint needs its own branch. Expressions inside
// DEFAULT and CHECK go to the overload imported from the test namespace; that using-declaration
// keeps it visible beside the overloads declared here.
std::string compact(const ColumnConstraint& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ColumnConstraint::NotNull>) return "NOT NULL";
        if constexpr (std::is_same_v<T, ColumnConstraint::Null>) return "NULL";
        if constexpr (std::is_same_v<T, ColumnConstraint::Unique>) return "UNIQUE";
        if constexpr (std::is_same_v<T, ColumnConstraint::PrimaryKey>) return "PRIMARY KEY";
        if constexpr (std::is_same_v<T, ColumnConstraint::Default>)
          return "DEFAULT " + compact(v.expr);
        if constexpr (std::is_same_v<T, ColumnConstraint::Check>) return "CHECK " + compact(v.expr);
        if constexpr (std::is_same_v<T, ColumnConstraint::References>) {
          // A column-level reference holds at most one target column, so this is an optional name
          // and not a list. The refusal of "REFERENCES u (b, c)" at its comma depends on the same
          // rule.
          return "REFERENCES " + v.table.name + "(" + optional_name(v.column) + ")";
        }
      },
      c.value);
}

// Works like the column overload, but its key constraints carry lists of columns. The name given
// after CONSTRAINT is not written, so "CONSTRAINT pk PRIMARY KEY (a)" and a plain "PRIMARY KEY
// (a)" come out the same and these tests do not tell them apart.
std::string compact(const TableConstraint& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TableConstraint::PrimaryKey>)
          return "PRIMARY KEY (" + names(v.columns) + ")";
        if constexpr (std::is_same_v<T, TableConstraint::Unique>)
          return "UNIQUE (" + names(v.columns) + ")";
        if constexpr (std::is_same_v<T, TableConstraint::ForeignKey>) {
          // The referencing side may list several columns while the referenced side has one
          // optional column: "FOREIGN KEY (a, b) REFERENCES u (c)" is accepted as written, and a
          // missing target column becomes "u(-)".
          return "FOREIGN KEY (" + names(v.columns) + ") REFERENCES " + v.ref_table.name + "(" +
                 optional_name(v.ref_column) + ")";
        }
        if constexpr (std::is_same_v<T, TableConstraint::Check>) return "CHECK " + compact(v.expr);
      },
      c.value);
}

// The payload of a relational statement written back as SQL, with expressions in the compact
// form of the expression tests and data types by their debug text.
std::string compact(const StatementKind& kind) {
  // get_if gives null unless the statement holds that type, so at most one of these blocks runs.
  // SELECT is handed on whole to the imported overload, which also serves the query of INSERT ...
  // SELECT further down.
  if (const auto* s = kind.get_if<SelectStmt>()) return compact(*s);
  if (const auto* s = kind.get_if<InsertStmt>()) {
    std::string out = "INSERT INTO " + s->table.name;
    // The column list is optional, and its absence is kept apart from a list: "INSERT INTO t
    // VALUES ..." prints no parentheses after the table name.
    if (s->columns) out += " (" + names(*s->columns) + ")";
    // The source is either literal rows or a query. Whatever is not Values is read as Select, and
    // std::get throws if it is neither, so a third kind of source would need a branch of its own.
    if (const auto* rows = std::get_if<InsertSource::Values>(&s->source.value)) {
      out += " VALUES";
      for (std::size_t i = 0; i < rows->rows.size(); ++i) {
        // Rows are written with the length they were given. Nothing here or in the expected
        // results ties a row's length to the column list, which is why "(a, b) VALUES (1)" can be
        // an accepted case.
        out += (i ? ", (" : " (") + test::compact_list(rows->rows[i], ", ") + ")";
      }
    } else {
      out += " " + compact(*std::get<InsertSource::Select>(s->source.value).query);
    }
    return out;
  }
  if (const auto* s = kind.get_if<UpdateStmt>()) {
    std::string out = "UPDATE " + s->table.name + " SET ";
    for (std::size_t i = 0; i < s->assignments.size(); ++i) {
      out += (i ? ", " : "") + s->assignments[i].column.name + " = " +
             compact(s->assignments[i].value);
    }
    // A missing WHERE adds nothing to the text, so an unconditional UPDATE is visibly different
    // from one whose condition was parsed.
    if (s->where_clause) out += " WHERE " + compact(*s->where_clause);
    return out;
  }
  if (const auto* s = kind.get_if<DeleteStmt>()) {
    return "DELETE FROM " + s->table.name +
           (s->where_clause ? " WHERE " + compact(*s->where_clause) : "");
  }
  if (const auto* s = kind.get_if<CreateTableStmt>()) {
    std::string out = std::string("CREATE TABLE ") + (s->if_not_exists ? "IF NOT EXISTS " : "") +
                      s->name.name + " (";
    for (std::size_t i = 0; i < s->columns.size(); ++i) {
      const ColumnDef& c = s->columns[i];
      // Types are shown by their debug text, which also tells absent arguments from given ones:
      // DECIMAL(10) reads "Decimal(Some(10), None)" and a bare NUMERIC reads "Numeric(None,
      // None)".
      out += (i ? ", " : "") + c.name.name + " " + c.data_type.debug();
      for (const ColumnConstraint& constraint : c.constraints) out += " " + compact(constraint);
    }
    out += ")";
    // Table constraints are stored apart from the columns, so they are written after the closing
    // parenthesis wherever they stood in the source. For "(a INT, CONSTRAINT pk PRIMARY KEY (a), b
    // TEXT)" the result is "(a Int, b Text) PRIMARY KEY (a)". Their order among themselves is
    // kept.
    for (const TableConstraint& constraint : s->constraints) out += " " + compact(constraint);
    return out;
  }
  if (const auto* s = kind.get_if<CreateIndexStmt>()) {
    return std::string("CREATE ") + (s->unique ? "UNIQUE " : "") + "INDEX " +
           (s->if_not_exists ? "IF NOT EXISTS " : "") + s->name.name + " ON " + s->table.name +
           " (" + names(s->columns) + ")";
  }
  if (const auto* s = kind.get_if<DropTableStmt>()) {
    return std::string("DROP TABLE ") + (s->if_exists ? "IF EXISTS " : "") + s->name.name +
           (s->cascade ? " CASCADE" : "");
  }
  if (const auto* s = kind.get_if<DropIndexStmt>()) {
    std::string out = std::string("DROP INDEX ") + (s->if_exists ? "IF EXISTS " : "");
    // DROP INDEX has two forms, by index name or by table and column. The suffix "(and more)"
    // makes a case fail if a named drop also carries a table or column, since no expected text
    // contains it. "DROP INDEX ix ON t (a)" therefore proves that the ON part was not stored.
    if (s->name) return out + s->name->name + (s->table || s->column ? " (and more)" : "");
    return out + "ON " + optional_name(s->table) + " (" + optional_name(s->column) + ")";
  }
  // Reached for statement kinds without a branch above. The result matches no expected payload, so
  // a case parsed into such a kind fails its comparison instead of passing unnoticed.
  return "?";
}

// One accepted statement. Both members are plain C strings meant to point at literals; the payload
// is compared by content because the other side of the comparison is a std::string.
struct Case {
  const char* text;
  const char* payload;  // the compact payload
};

// The payload alone is compared, not how much of the text was read. That lets a case record where
// parsing stops: "SELECT * FROM a, b" yields "SELECT * FROM a" with no error.
void expect_payloads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto statement = parse(c.text);
    // A failed ASSERT returns from this helper, which skips the remaining cases and keeps the code
    // below from reading a statement that is not there. The streamed operands are evaluated just
    // on failure, so error() is not called on a successful result.
    ASSERT_TRUE(statement.has_value()) << c.text << "\n"
                                       << statement.error().format_with_source(c.text);
    EXPECT_EQ(compact(statement->kind), c.payload) << c.text;
  }
}

// One refused statement with the error expected for it. The span is half open and counted from
// zero: in "SELECT FROM t" the word FROM is 7 to 11. At the end of input it is empty and sits at
// the text's length, as 6 to 6 for "SELECT".
struct Refusal {
  const char* text;
  ParseErrorKind kind;
  const char* message;
  std::uint32_t start, end;
};

void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    auto statement = parse(c.text);
    // If the statement parses after all, its payload goes into the failure message, which shows
    // what was accepted. The checks below use EXPECT, so a wrong kind, message and span are all
    // reported for the same case.
    ASSERT_FALSE(statement.has_value()) << c.text << " gave " << compact(statement->kind);
    EXPECT_EQ(statement.error().kind(), c.kind) << c.text;
    EXPECT_EQ(statement.error().message(), c.message) << c.text;
    EXPECT_EQ(statement.error().span(), Span::of(c.start, c.end)) << c.text;
  }
}

using K = ParseErrorKind;

// ---------------------------------------------------------------------------------------
// SELECT

TEST(ParseSelect, Payloads) {
  // The expected text is a normal form, not a copy of the input. ALL disappears, aliases gain AS,
  // a bare JOIN becomes Inner and a sort key without a direction becomes Asc. Clauses have a fixed
  // order and a misplaced one is left unread: "OFFSET 2 LIMIT 5" keeps the offset and drops the
  // limit from the payload.
  expect_payloads({
      {"SELECT 1", "SELECT 1"},
      {"select a, b FROM t", "SELECT a, b FROM t"},
      {"SELECT ALL a FROM t", "SELECT a FROM t"},
      {"SELECT DISTINCT a FROM t", "SELECT DISTINCT a FROM t"},
      {"SELECT a b, c AS d, * FROM t", "SELECT a AS b, c AS d, * FROM t"},
      {"SELECT t.*, COUNT(*) AS n FROM t", "SELECT t.*, COUNT(*) AS n FROM t"},
      {"SELECT * FROM t1 x LEFT OUTER JOIN t2 AS y ON x.id = y.id",
       "SELECT * FROM t1 AS x Left JOIN t2 AS y ON (Eq (. x id) (. y id))"},
      {"SELECT * FROM a JOIN b", "SELECT * FROM a Inner JOIN b"},
      {"SELECT * FROM a INNER JOIN b ON a.x = b.x",
       "SELECT * FROM a Inner JOIN b ON (Eq (. a x) (. b x))"},
      {"SELECT * FROM a CROSS JOIN b ON a.x = b.x",
       "SELECT * FROM a Cross JOIN b ON (Eq (. a x) (. b x))"},
      {"SELECT * FROM a NATURAL JOIN b USING (id)", "SELECT * FROM a Natural JOIN b USING (id)"},
      {"SELECT * FROM a RIGHT JOIN b USING (id, ts) FULL OUTER JOIN c",
       "SELECT * FROM a Right JOIN b USING (id, ts) Full JOIN c"},
      {"SELECT * FROM a LEFT JOIN b JOIN c ON c.k = 1",
       "SELECT * FROM a Left JOIN b Inner JOIN c ON (Eq (. c k) 1)"},
      {"SELECT * FROM (SELECT x FROM t) AS s", "SELECT * FROM (SELECT x FROM t) AS s"},
      {"SELECT * FROM a JOIN (SELECT 1) s ON TRUE",
       "SELECT * FROM a Inner JOIN (SELECT 1) AS s ON TRUE"},
      {"SELECT a FROM t WHERE a > 1 AND b IS NULL",
       "SELECT a FROM t WHERE (And (Gt a 1) (is-null b))"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a, b HAVING COUNT(*) > 1",
       "SELECT a, COUNT(*) FROM t GROUP BY a, b HAVING (Gt COUNT(*) 1)"},
      {"SELECT a FROM t HAVING a > 1", "SELECT a FROM t HAVING (Gt a 1)"},
      {"SELECT a FROM t ORDER BY a DESC NULLS FIRST, b",
       "SELECT a FROM t ORDER BY a Desc NULLS First, b Asc"},
      {"SELECT a FROM t ORDER BY a ASC NULLS LAST", "SELECT a FROM t ORDER BY a Asc NULLS Last"},
      {"SELECT a FROM t LIMIT 5 + 5 OFFSET 2", "SELECT a FROM t LIMIT (Add 5 5) OFFSET 2"},
      {"SELECT a FROM t OFFSET 2 LIMIT 5", "SELECT a FROM t OFFSET 2"},
      // Every clause in its place; one out of its place ends the query.
      {"SELECT DISTINCT a x FROM t y JOIN u ON a = 1 WHERE b GROUP BY c HAVING d ORDER BY e LIMIT "
       "1 OFFSET 2",
       "SELECT DISTINCT a AS x FROM t AS y Inner JOIN u ON (Eq a 1) WHERE b GROUP BY c HAVING d "
       "ORDER BY e Asc "
       "LIMIT 1 OFFSET 2"},
      {"SELECT a FROM t WHERE b FROM u", "SELECT a FROM t WHERE b"},
      {"SELECT a FROM t GROUP BY a WHERE b", "SELECT a FROM t GROUP BY a"},
      {"SELECT * FROM a, b", "SELECT * FROM a"},
      {"SELECT a FROM t UNION SELECT b FROM u", "SELECT a FROM t"},
      // Subqueries in expressions go through the same body.
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a)",
       "SELECT a FROM t WHERE (exists SELECT 1 FROM u WHERE (Eq (. u a) (. t a)))"},
      {"SELECT a FROM t WHERE a NOT IN (SELECT b FROM u LIMIT 3)",
       "SELECT a FROM t WHERE (not-in a (SELECT b FROM u LIMIT 3))"},
      {"SELECT 1;", "SELECT 1"},
  });
}

TEST(ParseSelect, Refusals) {
  // A missing token at the end of the text has kind UnexpectedEof, and a wrong token has
  // UnexpectedToken. OUTER is refused after CROSS and INNER though LEFT OUTER is accepted, and
  // NATURAL must be followed directly by JOIN. After NULLS, a word that is not FIRST is reported
  // against LAST.
  expect_refusals({
      {"SELECT", K::UnexpectedEof, "unexpected end of input, expected expression", 6, 6},
      {"SELECT FROM t", K::UnexpectedToken, "unexpected FROM, expected expression", 7, 11},
      {"SELECT a, FROM t", K::UnexpectedToken, "unexpected FROM, expected expression", 10, 14},
      {"SELECT a AS FROM t", K::UnexpectedToken, "unexpected FROM, expected identifier", 12, 16},
      {"SELECT a AS 'b'", K::UnexpectedToken, "unexpected 'b', expected identifier", 12, 15},
      {"SELECT * FROM table", K::UnexpectedToken, "unexpected TABLE, expected identifier", 14, 19},
      {"SELECT * FROM", K::UnexpectedEof, "unexpected end of input, expected identifier", 13, 13},
      {"SELECT * FROM t AS", K::UnexpectedEof, "unexpected end of input, expected identifier", 18,
       18},
      {"SELECT * FROM (t)", K::UnexpectedToken, "unexpected t, expected SELECT", 15, 16},
      {"SELECT * FROM (SELECT 1", K::UnexpectedEof, "unexpected end of input, expected )", 23, 23},
      {"SELECT * FROM a NATURAL LEFT JOIN b", K::UnexpectedToken, "unexpected LEFT, expected JOIN",
       24, 28},
      {"SELECT * FROM a CROSS OUTER JOIN b", K::UnexpectedToken, "unexpected OUTER, expected JOIN",
       22, 27},
      {"SELECT * FROM a INNER OUTER JOIN b", K::UnexpectedToken, "unexpected OUTER, expected JOIN",
       22, 27},
      {"SELECT * FROM a LEFT b", K::UnexpectedToken, "unexpected b, expected JOIN", 21, 22},
      {"SELECT * FROM a JOIN", K::UnexpectedEof, "unexpected end of input, expected identifier", 20,
       20},
      {"SELECT * FROM a JOIN b USING ()", K::UnexpectedToken, "unexpected ), expected identifier",
       30, 31},
      {"SELECT * FROM a JOIN b USING id", K::UnexpectedToken, "unexpected id, expected (", 29, 31},
      {"SELECT * FROM a JOIN b USING (id", K::UnexpectedEof, "unexpected end of input, expected )",
       32, 32},
      {"SELECT * FROM a JOIN b ON", K::UnexpectedEof,
       "unexpected end of input, expected expression", 25, 25},
      {"SELECT a FROM t WHERE", K::UnexpectedEof, "unexpected end of input, expected expression",
       21, 21},
      {"SELECT a FROM t GROUP a", K::UnexpectedToken, "unexpected a, expected BY", 22, 23},
      {"SELECT a FROM t ORDER a", K::UnexpectedToken, "unexpected a, expected BY", 22, 23},
      {"SELECT a FROM t ORDER BY a,", K::UnexpectedEof,
       "unexpected end of input, expected expression", 27, 27},
      {"SELECT a FROM t ORDER BY a NULLS", K::UnexpectedEof,
       "unexpected end of input, expected LAST", 32, 32},
      {"SELECT a FROM t ORDER BY a NULLS LOW", K::UnexpectedToken, "unexpected LOW, expected LAST",
       33, 36},
      {"SELECT a FROM t LIMIT", K::UnexpectedEof, "unexpected end of input, expected expression",
       21, 21},
      {"SELECT a FROM t WHERE EXISTS (SELECT)", K::UnexpectedToken,
       "unexpected ), expected expression", 36, 37},
  });
}

TEST(ParseSelect, RenderedError) {
  // The error offset counts from the start of the whole text, but the report needs a line and
  // column. HIGH begins at offset 33; the second line begins at 9, so it is at index 24 there,
  // shown as column 25 because columns count from one.
  const std::string text = "SELECT a\nFROM t ORDER BY a NULLS HIGH";
  auto statement = parse(text);
  ASSERT_FALSE(statement.has_value());
  EXPECT_EQ(statement.error().format_with_source(text),
            "error: unexpected HIGH, expected LAST\n"
            "  --> line 2:25\n"
            "   |\n"
            "  2 | FROM t ORDER BY a NULLS HIGH\n"
            "   |                         ^^^^\n");
}

TEST(ParseSelect, Spans) {
  // The blanks around the semicolon are deliberate input: they let the spans below tell the end of
  // the last name, the end of the semicolon and the end of the text apart, at 65, 67 and 68.
  const std::string text = "SELECT * FROM t1 AS x LEFT JOIN (SELECT 1) y ON x.a = y.a JOIN t3 ; ";
  auto statement = parse(text);
  ASSERT_TRUE(statement.has_value()) << statement.error().message();
  const auto& from = *statement->kind.get_if<SelectStmt>()->from;
  // A table reference spans its first token and its alias.
  EXPECT_EQ(from.table.span, Span::of(14, 21));
  // For a subquery the first token is the opening parenthesis at 32, and the alias y ends at 44.
  // The ON condition after it is not part of the table reference.
  EXPECT_EQ(from.joins.at(0).table.span, Span::of(32, 44));
  EXPECT_EQ(from.joins.at(1).table.span, Span::of(63, 65));
  // A join spans its first keyword to the end of the token after it.
  EXPECT_EQ(from.joins.at(0).span, Span::of(22, 62));
  // The token after the last join is the semicolon, which ends at 67, so the span runs past the
  // table name that ends at 65. The first join likewise takes in the JOIN keyword that starts the
  // second one. Code that reports these spans must expect that extra token.
  EXPECT_EQ(from.joins.at(1).span, Span::of(58, 67));
  // The statement's span goes to the end of the text, here 68, and so includes the semicolon and
  // the blank behind it.
  EXPECT_EQ(statement->span, Span::of(0, 68));
}

// ---------------------------------------------------------------------------------------
// INSERT, UPDATE, DELETE

TEST(ParseDml, Payloads) {
  // Column names keep their case and differ by it, so a and A may stand in the same list. A minus
  // sign is parsed as an operator on the number: -1 becomes "(Neg 1)", not a negative literal.
  expect_payloads({
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b')", "INSERT INTO t VALUES (1, 'a'), (2, 'b')"},
      {"insert into t (a, b) values (1)", "INSERT INTO t (a, b) VALUES (1)"},
      {"INSERT INTO t VALUES (-1, x + 1, NULL)", "INSERT INTO t VALUES ((Neg 1), (Add x 1), NULL)"},
      {"INSERT INTO t (a) SELECT x FROM u WHERE x > 0",
       "INSERT INTO t (a) SELECT x FROM u WHERE (Gt x 0)"},
      {"INSERT INTO t SELECT * FROM u;", "INSERT INTO t SELECT * FROM u"},
      {"UPDATE t SET a = 1, b = b + 1 WHERE id = 3",
       "UPDATE t SET a = 1, b = (Add b 1) WHERE (Eq id 3)"},
      {"UPDATE t SET a = 1", "UPDATE t SET a = 1"},
      {"UPDATE t SET a = 1, A = 2", "UPDATE t SET a = 1, A = 2"},
      {"INSERT INTO t (a, A) VALUES (1, 2)", "INSERT INTO t (a, A) VALUES (1, 2)"},
      {"UPDATE t SET a = b WHERE a IN (SELECT b FROM u)",
       "UPDATE t SET a = b WHERE (in a (SELECT b FROM u))"},
      {"DELETE FROM t", "DELETE FROM t"},
      {"DELETE FROM t WHERE a BETWEEN 1 AND 2", "DELETE FROM t WHERE (between a 1 2)"},
  });
}

TEST(ParseDml, Refusals) {
  // A missing source after the table or column list is InvalidSyntax, placed at whatever token
  // stands there, even at the end of input. In "SET a == 1" the first = is taken as the
  // assignment, so the second one, at 16, is refused as the start of an expression.
  expect_refusals({
      {"INSERT INTO t", K::InvalidSyntax, "INSERT requires VALUES or SELECT clause", 13, 13},
      {"INSERT INTO t (a) DEFAULT VALUES", K::InvalidSyntax,
       "INSERT requires VALUES or SELECT clause", 18, 25},
      {"INSERT INTO t (a) VALUE (1)", K::InvalidSyntax, "INSERT requires VALUES or SELECT clause",
       18, 23},
      {"INSERT t VALUES (1)", K::UnexpectedToken, "unexpected t, expected INTO", 7, 8},
      {"INSERT INTO", K::UnexpectedEof, "unexpected end of input, expected identifier", 11, 11},
      {"INSERT INTO table VALUES (1)", K::UnexpectedToken, "unexpected TABLE, expected identifier",
       12, 17},
      {"INSERT INTO t () VALUES (1)", K::UnexpectedToken, "unexpected ), expected identifier", 15,
       16},
      {"INSERT INTO t (a, ) VALUES (1)", K::UnexpectedToken, "unexpected ), expected identifier",
       18, 19},
      {"INSERT INTO t (a VALUES (1)", K::UnexpectedToken, "unexpected VALUES, expected )", 17, 23},
      // A column named twice, at the second; names compare as written, as tables store them.
      {"INSERT INTO t (a, b, a) VALUES (1, 2, 3)", K::DuplicateColumn, "duplicate column: a", 21,
       22},
      {"INSERT INTO t (a, a) SELECT x, y FROM u", K::DuplicateColumn, "duplicate column: a", 18,
       19},
      {"UPDATE t SET a = 1, b = 2, a = 3", K::DuplicateColumn, "duplicate column: a", 27, 28},
      {"UPDATE t SET a = 1, a = 1 WHERE id = 3", K::DuplicateColumn, "duplicate column: a", 20, 21},
      {"INSERT INTO t VALUES ()", K::UnexpectedToken, "unexpected ), expected expression", 22, 23},
      {"INSERT INTO t VALUES 1", K::UnexpectedToken, "unexpected 1, expected (", 21, 22},
      {"INSERT INTO t VALUES (1),", K::UnexpectedEof, "unexpected end of input, expected (", 25,
       25},
      {"INSERT INTO t VALUES (1 2)", K::UnexpectedToken, "unexpected 2, expected )", 24, 25},
      {"INSERT INTO t SELECT", K::UnexpectedEof, "unexpected end of input, expected expression", 20,
       20},
      {"UPDATE t WHERE a = 1", K::UnexpectedToken, "unexpected WHERE, expected SET", 9, 14},
      {"UPDATE t SET t.a = 1", K::UnexpectedToken, "unexpected ., expected =", 14, 15},
      {"UPDATE t SET a", K::UnexpectedEof, "unexpected end of input, expected =", 14, 14},
      {"UPDATE t SET a = 1,", K::UnexpectedEof, "unexpected end of input, expected identifier", 19,
       19},
      {"UPDATE t SET a == 1", K::UnexpectedToken, "unexpected =, expected expression", 16, 17},
      {"UPDATE SET a = 1", K::UnexpectedToken, "unexpected SET, expected identifier", 7, 10},
      {"DELETE t", K::UnexpectedToken, "unexpected t, expected FROM", 7, 8},
      {"DELETE FROM t WHERE", K::UnexpectedEof, "unexpected end of input, expected expression", 19,
       19},
  });
}

// ---------------------------------------------------------------------------------------
// CREATE, DROP

TEST(ParseDdl, Payloads) {
  // Words such as text, status and type still serve as column names, and an unknown type name is
  // kept as Custom. Contradictory or repeated constraints, such as NULL NOT NULL or UNIQUE UNIQUE,
  // are accepted and kept in order; the parser does not judge them.
  expect_payloads({
      {"CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY, name VARCHAR(100) NOT NULL DEFAULT 'x')",
       "CREATE TABLE IF NOT EXISTS t (id Int PRIMARY KEY, name Varchar(Some(100)) NOT NULL DEFAULT "
       "'x')"},
      {"CREATE TABLE t (a INT, CONSTRAINT pk PRIMARY KEY (a), b TEXT)",
       "CREATE TABLE t (a Int, b Text) PRIMARY KEY (a)"},
      {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u)",
       "CREATE TABLE t (a Int) FOREIGN KEY (a) REFERENCES u(-)"},
      {"CREATE TABLE t (a INT, b INT, FOREIGN KEY (a, b) REFERENCES u (c), UNIQUE (a, b), CHECK (a "
       "< b))",
       "CREATE TABLE t (a Int, b Int) FOREIGN KEY (a, b) REFERENCES u(c) UNIQUE (a, b) CHECK (Lt a "
       "b)"},
      {"CREATE TABLE t (a DECIMAL(10), b NUMERIC, c CHAR)",
       "CREATE TABLE t (a Decimal(Some(10), None), b Numeric(None, None), c Char(None))"},
      {"CREATE TABLE t (a geo)", "CREATE TABLE t (a Custom(\"geo\"))"},
      {"CREATE TABLE t (text TEXT, status INT, type BOOLEAN)",
       "CREATE TABLE t (text Text, status Int, type Boolean)"},
      {"CREATE TABLE t (a INT NULL NOT NULL UNIQUE UNIQUE REFERENCES u (b) CHECK (a > 0))",
       "CREATE TABLE t (a Int NULL NOT NULL UNIQUE UNIQUE REFERENCES u(b) CHECK (Gt a 0))"},
      // DEFAULT takes a whole expression; NOT NULL after it is still a constraint.
      {"CREATE TABLE t (a INT DEFAULT 1 + 2 NOT NULL, b INT DEFAULT -1)",
       "CREATE TABLE t (a Int DEFAULT (Add 1 2) NOT NULL, b Int DEFAULT (Neg 1))"},
      {"CREATE TABLE t (a INT REFERENCES u)", "CREATE TABLE t (a Int REFERENCES u(-))"},
      {"CREATE INDEX ix ON t (a)", "CREATE INDEX ix ON t (a)"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS ix ON t (a, b)",
       "CREATE UNIQUE INDEX IF NOT EXISTS ix ON t (a, b)"},
      {"DROP TABLE t", "DROP TABLE t"},
      {"DROP TABLE IF EXISTS t CASCADE", "DROP TABLE IF EXISTS t CASCADE"},
      {"DROP INDEX ix", "DROP INDEX ix"},
      {"DROP INDEX IF EXISTS ON t (a)", "DROP INDEX IF EXISTS ON t (a)"},
      {"DROP INDEX ix ON t (a)", "DROP INDEX ix"},
  });
}

TEST(ParseDdl, Refusals) {
  // Where the parser expects one of several things, such as TABLE or INDEX, a data type or a table
  // constraint, the end of input is reported as UnexpectedToken with "EOF" in the message. A
  // single expected token gives UnexpectedEof. CHECK at the start of an item opens a constraint,
  // so "check INT" fails for want of a parenthesis.
  expect_refusals({
      {"CREATE", K::UnexpectedToken, "unexpected EOF, expected TABLE or INDEX", 6, 6},
      {"CREATE VIEW v", K::UnexpectedToken, "unexpected VIEW, expected TABLE or INDEX", 7, 11},
      {"CREATE UNIQUE TABLE t (a INT)", K::UnexpectedToken, "unexpected TABLE, expected INDEX", 14,
       19},
      {"CREATE TABLE IF EXISTS t (a INT)", K::UnexpectedToken, "unexpected EXISTS, expected NOT",
       16, 22},
      {"CREATE TABLE IF NOT t (a INT)", K::UnexpectedToken, "unexpected t, expected EXISTS", 20,
       21},
      {"CREATE TABLE t", K::UnexpectedEof, "unexpected end of input, expected (", 14, 14},
      {"CREATE TABLE t ()", K::UnexpectedToken, "unexpected ), expected identifier", 16, 17},
      {"CREATE TABLE t (a INT,)", K::UnexpectedToken, "unexpected ), expected identifier", 22, 23},
      {"CREATE TABLE t (a)", K::UnexpectedToken, "unexpected ), expected data type", 17, 18},
      {"CREATE TABLE t (a", K::UnexpectedToken, "unexpected EOF, expected data type", 17, 17},
      {"CREATE TABLE t (a VARCHAR(n))", K::UnexpectedToken, "unexpected n, expected integer", 26,
       27},
      {"CREATE TABLE t (check INT)", K::UnexpectedToken, "unexpected INT, expected (", 22, 25},
      {"CREATE TABLE t (a INT b INT)", K::UnexpectedToken, "unexpected b, expected )", 22, 23},
      {"CREATE TABLE t (a INT NOT)", K::UnexpectedToken, "unexpected ), expected NULL", 25, 26},
      {"CREATE TABLE t (a INT PRIMARY)", K::UnexpectedToken, "unexpected ), expected KEY", 29, 30},
      {"CREATE TABLE t (a INT CHECK a > 0)", K::UnexpectedToken, "unexpected a, expected (", 28,
       29},
      {"CREATE TABLE t (a INT REFERENCES u (b, c))", K::UnexpectedToken, "unexpected ,, expected )",
       37, 38},
      {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u (b, c))", K::UnexpectedToken,
       "unexpected ,, expected )", 54, 55},
      {"CREATE TABLE t (a INT, FOREIGN KEY (a) u)", K::UnexpectedToken,
       "unexpected u, expected REFERENCES", 39, 40},
      {"CREATE TABLE t (a INT, FOREIGN (a) REFERENCES u)", K::UnexpectedToken,
       "unexpected (, expected KEY", 31, 32},
      {"CREATE TABLE t (a INT, PRIMARY KEY ())", K::UnexpectedToken,
       "unexpected ), expected identifier", 36, 37},
      {"CREATE TABLE t (a INT, CONSTRAINT c a INT)", K::UnexpectedToken,
       "unexpected a, expected table constraint", 36, 37},
      {"CREATE TABLE t (a INT, CONSTRAINT c", K::UnexpectedToken,
       "unexpected EOF, expected table constraint", 35, 35},
      {"CREATE TABLE t (a INT, CONSTRAINT CHECK (a > 0))", K::UnexpectedToken,
       "unexpected CHECK, expected identifier", 34, 39},
      {"CREATE INDEX ON t (a)", K::UnexpectedToken, "unexpected ON, expected identifier", 13, 15},
      {"CREATE INDEX ix t (a)", K::UnexpectedToken, "unexpected t, expected ON", 16, 17},
      {"CREATE INDEX ix ON t ()", K::UnexpectedToken, "unexpected ), expected identifier", 22, 23},
      {"CREATE INDEX ix ON t", K::UnexpectedEof, "unexpected end of input, expected (", 20, 20},
      {"DROP", K::UnexpectedToken, "unexpected EOF, expected TABLE or INDEX", 4, 4},
      {"DROP VIEW v", K::UnexpectedToken, "unexpected VIEW, expected TABLE or INDEX", 5, 9},
      {"DROP TABLE IF t", K::UnexpectedToken, "unexpected t, expected EXISTS", 14, 15},
      {"DROP TABLE IF NOT EXISTS t", K::UnexpectedToken, "unexpected NOT, expected EXISTS", 14, 17},
      {"DROP TABLE", K::UnexpectedEof, "unexpected end of input, expected identifier", 10, 10},
      {"DROP INDEX ON t a", K::UnexpectedToken, "unexpected a, expected (", 16, 17},
      {"DROP INDEX ON t (a, b)", K::UnexpectedToken, "unexpected ,, expected )", 18, 19},
      {"DROP INDEX", K::UnexpectedEof, "unexpected end of input, expected identifier", 10, 10},
  });
}

// ---------------------------------------------------------------------------------------
// Nested queries: refused with TooDeep, never a crash, on a small stack

// The deepest chains of nested queries the limit lets through parse on a small stack, and
// one more level is refused. Each query adds its own nesting cost and the expression or
// table reference around it.
TEST(ParseSelectDepth, NestedQueriesAtTheLimit) {
  struct Shape {
    const char* name;
    const char* open;   // repeated before the innermost query
    const char* close;  // repeated after it
    // Must agree with what the parser charges for one repetition. The two expression shapes pay
    // for a SELECT plus the expression holding the subquery; the FROM shape pays for the SELECT
    // alone.
    int levels_each;    // nesting levels one repetition takes
  };
  const int select_levels = static_cast<int>(kSelectNestingCost);
  const Shape shapes[] = {
      {"EXISTS in the select list", "SELECT EXISTS (", ")", select_levels + 1},
      {"IN in WHERE", "SELECT 1 FROM t WHERE a IN (", ")", select_levels + 1},
      {"subquery in FROM", "SELECT * FROM (", ") s", select_levels},
  };
  const int n = static_cast<int>(kMaxNestingDepth);
  run_on_small_stack([&] {
    for (const Shape& shape : shapes) {
      // Division rounds down, so fits is the largest depth within the limit and fits + 1 is over
      // it. With a limit of 100 and a SELECT cost of 4, for example, EXISTS gives 95 / 5 = 19,
      // using 4 + 95 + 1 = 100 levels; FROM gives 95 / 4 = 23, using 97, and one more would need
      // 101.
      SCOPED_TRACE(shape.name);
      // The outermost query takes its own levels, and the innermost its expression 1.
      const int fits = (n - select_levels - 1) / shape.levels_each;
      const auto text = [&](int depth) {
        return repeat(shape.open, static_cast<std::size_t>(depth)) + "SELECT 1" +
               repeat(shape.close, static_cast<std::size_t>(depth));
      };
      auto deepest = parse(text(fits));
      EXPECT_TRUE(deepest.has_value()) << deepest.error().message();
      auto deeper = parse(text(fits + 1));
      ASSERT_FALSE(deeper.has_value());
      EXPECT_EQ(deeper.error().kind(), ParseErrorKind::TooDeep);
      // Ten thousand levels make about 160,000 characters for the EXISTS shape. The parser has to
      // give up at its limit and return an error; following the text all the way down would take
      // far more recursion than the two cases above.
      auto far_too_deep = parse(text(10000));
      ASSERT_FALSE(far_too_deep.has_value());
      EXPECT_EQ(far_too_deep.error().kind(), ParseErrorKind::TooDeep);
    }
  });
}

// A condition on rows holds at most 65 comparisons (the query router refuses more), and every
// grouping of them parses, on a small stack. Nested one group inside the next, a comparison
// takes two levels: one for the operand right of OR, one for the parentheses. The deepest
// condition each statement reads, one comparison inside as many parentheses as the limit
// leaves, parses too, and one more pair is refused.
TEST(ParseConditionDepth, SixtyFiveComparisonsParseHoweverTheyAreGrouped) {
  // a = 1 OR (a = 2 OR (... (a = n)))
  const auto right_nested = [](int n) {
    // For n = 3 this gives "a = 1 OR (a = 2 OR (a = 3))", with one group fewer than comparisons.
    // At 65 comparisons there are 64 groups, or 128 levels at two apiece, and the nesting limit
    // must leave room for them on top of what the statement itself takes.
    std::string text;
    for (int i = 1; i < n; ++i) text += "a = " + std::to_string(i) + " OR (";
    return text + "a = " + std::to_string(n) + repeat(")", static_cast<std::size_t>(n - 1));
  };
  // (((a = 1 OR a = 2) OR a = 3) ...) OR a = n
  const auto left_nested = [](int n) {
    // For n = 4 this gives "((a = 1 OR a = 2) OR a = 3) OR a = 4". The last comparison stands
    // outside the groups, hence n - 2 parentheses. n must be at least 2, because a negative count
    // would turn into a huge one in the cast.
    std::string text = repeat("(", static_cast<std::size_t>(n - 2)) + "a = 1";
    for (int i = 2; i < n; ++i) text += " OR a = " + std::to_string(i) + ")";
    return text + " OR a = " + std::to_string(n);
  };
  const auto in_parentheses = [](int pairs) {
    const auto n = static_cast<std::size_t>(pairs);
    return repeat("(", n) + "a = 1" + repeat(")", n);
  };
  struct Statement {
    const char* prefix;
    // The JOIN statement has the same figure as the plain SELECT: its ON condition is finished
    // before WHERE begins, so the levels used there no longer count.
    int levels_before;  // taken before the condition begins
  };
  const int select_levels = static_cast<int>(kSelectNestingCost);
  const Statement statements[] = {
      {"FIND ROWS FROM t WHERE ", 0},
      {"UPDATE t SET a = 1 WHERE ", 0},
      {"DELETE FROM t WHERE ", 0},
      {"SELECT * FROM t WHERE ", select_levels},
      {"SELECT * FROM t JOIN u ON t.a = u.a WHERE ", select_levels},
  };
  const int n = static_cast<int>(kMaxNestingDepth);
  run_on_small_stack([&] {
    for (const Statement& statement : statements) {
      SCOPED_TRACE(statement.prefix);
      const std::string prefix = statement.prefix;
      // These two use EXPECT, so a failure in one grouping does not hide the result of the other
      // or of the parenthesis checks after them.
      for (const std::string& condition : {right_nested(65), left_nested(65)}) {
        auto parsed = parse(prefix + condition);
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
      }
      // The condition is one level and the value right of "=" one more.
      const int pairs = n - statement.levels_before - 2;
      auto deepest = parse(prefix + in_parentheses(pairs));
      EXPECT_TRUE(deepest.has_value()) << deepest.error().message();
      auto deeper = parse(prefix + in_parentheses(pairs + 1));
      ASSERT_FALSE(deeper.has_value());
      EXPECT_EQ(deeper.error().kind(), ParseErrorKind::TooDeep);
    }
  });
}

}  // namespace
}  // namespace quorvel::quorvel_parser

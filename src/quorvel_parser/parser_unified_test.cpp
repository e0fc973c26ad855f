/*
 * Checks the parser on FIND and ENTITY statements by comparing text with text. Each table row
 * pairs a statement with the line expected from it; render_find or render_entity turns an accepted
 * statement into that line, while a refused one is expected as an error kind, a byte range and a
 * message. Where a row holds " | ", the word after it is the one at which the statement ended. Two
 * further tests look at what the rendered lines leave out: the layout of a printed error and the
 * spans stored with names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel_parser/parser.hpp"
#include "quorvel_parser/parser_impl.hpp"
#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::expect_outcomes;
using test::Overloaded;

// The dash keeps a missing name visible: FIND EDGE gives "Edges(-)", which cannot be mistaken for
// an empty name, "Edges()".
std::string name_or_dash(const std::optional<Ident>& name) { return name ? name->name : "-"; }

// An absent vector and an empty one must render differently: no value adds nothing, while
// EMBEDDING [] adds " EMBEDDING []". The leading space belongs to the result, so callers append it
// directly after the properties.
std::string embedding(const std::optional<std::vector<Expr>>& vector) {
  return vector ? " EMBEDDING " + compact(*vector) : "";
}

// FIND written back with its target as Nodes(label), Edges(type) or Rows(table), "-" for a
// name left out.
std::string render_find(const StatementKind& kind) {
  // get_if gives null for another kind of statement. Returning a plain text then makes the row
  // fail with a readable mismatch instead of dereferencing null.
  const auto* find = kind.get_if<StatementKind::Find>();
  if (!find) return "not a FIND";
  // std::visit needs the same return type from every lambda, which is why the Path one wraps its
  // literal in std::string. A new pattern alternative needs its own lambda here before the test
  // compiles.
  std::string out =
      "FIND " +
      std::visit(
          Overloaded{
              [](const FindPattern::Nodes& p) { return "Nodes(" + name_or_dash(p.label) + ")"; },
              [](const FindPattern::Edges& p) {
                return "Edges(" + name_or_dash(p.edge_type) + ")";
              },
              [](const FindPattern::Rows& p) { return "Rows(" + p.table.name + ")"; },
              [](const FindPattern::Path&) { return std::string("Path"); },
          },
          find->pattern.value);
  // Clauses are written in the order the grammar takes them: WHERE, RETURN, LIMIT. compact puts
  // the operator first, so "age > 30" comes out as "(Gt age 30)" and shows how the expression was
  // grouped.
  if (find->where_clause) out += " WHERE " + compact(*find->where_clause);
  for (std::size_t i = 0; i < find->return_items.size(); ++i) {
    const SelectItem& item = find->return_items[i];
    // The index picks the lead-in: item 0 opens the clause with " RETURN ", later items follow a
    // comma. "RETURN a, b AS c" is thus rebuilt as " RETURN a, b AS c", and an empty list writes
    // no RETURN at all.
    out += (i ? ", " : " RETURN ") + compact(item.expr) +
           (item.alias ? " AS " + item.alias->name : "");
  }
  // The limit is kept as an expression and not worked out by the parser: LIMIT 1 + 1 renders as
  // "(Add 1 1)", not as 2.
  if (find->limit) out += " LIMIT " + compact(*find->limit);
  return out;
}

// The ENTITY operation by its variant name, then its fields: properties always as {...}, an
// embedding only when given.
std::string render_entity(const StatementKind& kind) {
  // EntityOp is itself the payload of the statement kind, so it is fetched directly, and its own
  // variant then tells the operations apart.
  const auto* op = kind.get_if<EntityOp>();
  if (!op) return "not an ENTITY";
  return std::visit(Overloaded{
                        [](const EntityOp::Create& c) {
                          return "Create " + compact(c.key) + " " + compact(c.properties) +
                                 embedding(c.embedding);
                        },
                        [](const EntityOp::Update& u) {
                          // Both parts of an update may be missing or empty on their own. "ENTITY
                          // UPDATE 'user:1' EMBEDDING []" renders "{}" for the properties it did
                          // not give, followed by the empty embedding it did give.
                          return "Update " + compact(u.key) + " " + compact(u.properties) +
                                 embedding(u.embedding);
                        },
                        [](const EntityOp::Get& g) { return "Get " + compact(g.key); },
                        [](const EntityOp::Delete& d) { return "Delete " + compact(d.key); },
                        [](const EntityOp::Connect& c) {
                          // The edge type is printed exactly as stored, so the row written with
                          // "Status" shows that the parser put the soft keyword into lower case.
                          return "Connect " + compact(c.from) + " -> " + compact(c.to) + " : " +
                                 c.edge_type.name;
                        },
                        [](const EntityOp::Batch& b) {
                          std::string out;
                          for (const BatchEntityDef& e : b.entities) {
                            // The separator is left out only while out is empty, which holds just
                            // for the first entity, since each one adds at least its braces. The
                            // parentheses around the second operand matter: they make it a
                            // std::string before the separator is added, as two C strings cannot
                            // be joined with "+".
                            out += (out.empty() ? "" : ", ") +
                                   ("{key=" + compact(e.key) + " " + compact(e.properties) +
                                    embedding(e.embedding) + "}");
                          }
                          return "Batch [" + out + "]";
                        },
                    },
                    op->value);
}

// ---------------------------------------------------------------------------------------
// FIND

TEST(ParseFind, Outcomes) {
  // Ranges are half-open byte offsets from the start of the statement. In "FIND ROWS users", FIND
  // takes 0..4 and ROWS 5..9, so the unexpected word is at 10..15. At the end of input the range
  // is empty and sits at the text's length, as 9..9 for "FIND ROWS". Keywords are reported in
  // capitals whatever their case in the text, so "type" appears as TYPE.
  expect_outcomes(
      {
          {"FIND", "FIND Nodes(-)"},
          {"FIND NODE person WHERE age > 30 LIMIT 10",
           "FIND Nodes(person) WHERE (Gt age 30) LIMIT 10"},
          {"find vertex person", "FIND Nodes(person)"},
          {"FIND NODE Person;", "FIND Nodes(Person)"},
          {"FIND EDGE RETURN x", "FIND Edges(-) RETURN x"},
          {"FIND EDGE knows WHERE weight >= 0.5", "FIND Edges(knows) WHERE (Ge weight 0.5)"},
          {"FIND ROWS FROM users WHERE id = 1", "FIND Rows(users) WHERE (Eq id 1)"},
          {"FIND RETURN a, b AS c LIMIT 3", "FIND Nodes(-) RETURN a, b AS c LIMIT 3"},
          {"FIND NODE p WHERE a RETURN n.name LIMIT 1 + 1",
           "FIND Nodes(p) WHERE a RETURN (. n name) LIMIT (Add 1 1)"},
          // Any condition is taken; what it means is the executor's business.
          {"FIND WHERE x", "FIND Nodes(-) WHERE x"},
          // A word that names no target is left for the clauses, or ends the statement.
          {"FIND ENTITY", "FIND Nodes(-) | ENTITY"},
          // The clauses come in one order; one out of it ends the statement.
          {"FIND NODE LIMIT 5 WHERE x = 1", "FIND Nodes(-) LIMIT 5 | WHERE"},
          {"FIND NODE p RETURN a WHERE b", "FIND Nodes(p) RETURN a | WHERE"},
          {"FIND EDGE LIMIT 1 RETURN a", "FIND Edges(-) LIMIT 1 | RETURN"},

          {"FIND ROWS users", "token 10..15: unexpected users, expected FROM"},
          {"FIND ROWS", "eof 9..9: unexpected end of input, expected FROM"},
          {"FIND ROWS FROM", "eof 14..14: unexpected end of input, expected identifier"},
          {"FIND ROWS FROM 'users'", "token 15..22: unexpected 'users', expected identifier"},
          // The name after NODE, VERTEX or EDGE is a plain identifier: no string, no keyword,
          // and ";" does not stand for a missing one.
          {"FIND NODE 'person'", "token 10..18: unexpected 'person', expected identifier"},
          {"FIND NODE;", "token 9..10: unexpected ;, expected identifier"},
          {"FIND VERTEX type", "token 12..16: unexpected TYPE, expected identifier"},
          {"FIND EDGE 7", "token 10..11: unexpected 7, expected identifier"},
          {"FIND WHERE", "eof 10..10: unexpected end of input, expected expression"},
          {"FIND RETURN", "eof 11..11: unexpected end of input, expected expression"},
          {"FIND RETURN a,", "eof 14..14: unexpected end of input, expected expression"},
          {"FIND RETURN a AS", "eof 16..16: unexpected end of input, expected identifier"},
          {"FIND NODE p LIMIT", "eof 17..17: unexpected end of input, expected expression"},
      },
      render_find);
}

// The input ends at offset 28 and the second line starts at 17, after 16 characters and the
// newline. The column counts from 1, so 28 - 17 + 1 gives 12, one place past the final ">", and
// the caret must stand there.
TEST(ParseFind, RenderedErrorOnALaterLine) {
  const std::string text = "FIND NODE person\nWHERE age >";
  auto statement = parse(text);
  // A fatal check, because error() may only be read when the parse has failed.
  ASSERT_FALSE(statement.has_value());
  // The same text has to be passed in again, since the source line is printed from it.
  EXPECT_EQ(statement.error().format_with_source(text),
            "error: unexpected end of input, expected expression\n"
            "  --> line 2:12\n"
            "   |\n"
            "  2 | WHERE age >\n"
            "   |            ^\n");
}

// The rendered lines carry no positions, so the spans of names are checked here. "users" covers
// 15..20 and the alias "x" 30..31. The alias is written without AS, so this also covers the short
// form, and its span takes in the name alone.
TEST(ParseFind, NamesKeepTheirSpans) {
  auto statement = parse("FIND ROWS FROM users RETURN a x");
  ASSERT_TRUE(statement.has_value()) << statement.error().message();
  // Both dereferences depend on the fatal check above: a failed parse has no statement to look
  // into.
  const auto& find = *statement->kind.get_if<StatementKind::Find>();
  EXPECT_EQ(std::get<FindPattern::Rows>(find.pattern.value).table.span, Span::of(15, 20));
  // at(0) throws if the list is empty, so a lost RETURN item fails the test instead of reading out
  // of bounds.
  EXPECT_EQ(find.return_items.at(0).alias->span, Span::of(30, 31));
}

// ---------------------------------------------------------------------------------------
// ENTITY

TEST(ParseEntity, Outcomes) {
  // A duplicate is reported at its second appearance: in "[{key: 'a', KEY: 'b'}]" the first key is
  // at 22..25 and the error names 32..35. The edge type after ":" follows a rule of its own: it
  // takes soft keywords, and at the end of input it gives a token error naming EOF where other
  // places give an eof error. Trailing commas are refused in vectors, in batch objects and in the
  // batch list.
  expect_outcomes(
      {
          {"ENTITY CREATE 'user:1'", "Create 'user:1' {}"},
          {"ENTITY CREATE 'user:1' {name: 'Ann', age: 30} EMBEDDING [0.1, 0.2]",
           "Create 'user:1' {name='Ann', age=30} EMBEDDING [0.1, 0.2]"},
          // Property keys take the soft keywords, in lower case.
          {"entity create 'u' {Type: 1, STATUS: 2}", "Create 'u' {type=1, status=2}"},
          {"ENTITY UPDATE 'user:1' EMBEDDING []", "Update 'user:1' {} EMBEDDING []"},
          {"ENTITY UPDATE 'u' {n: 1}", "Update 'u' {n=1}"},
          {"ENTITY GET 'user:' || id", "Get (Concat 'user:' id)"},
          {"ENTITY DELETE 'user:1';", "Delete 'user:1'"},
          {"ENTITY CONNECT 'a' -> 'b' : follows", "Connect 'a' -> 'b' : follows"},
          {"ENTITY CONNECT 'a' -> 'b' : Status", "Connect 'a' -> 'b' : status"},
          {"ENTITY BATCH CREATE []", "Batch []"},
          // key and embedding in any letter case; every other field is a property, in order.
          {"ENTITY BATCH CREATE [{KEY: 'a', Embedding: [1, 2], age: 3}]",
           "Batch [{key='a' {age=3} EMBEDDING [1, 2]}]"},
          // A key, an embedding or a property given twice is refused, in any letter case.
          {"ENTITY BATCH CREATE [{key: 'a', KEY: 'b'}]", "custom 32..35: duplicate key: key"},
          {"ENTITY BATCH CREATE [{key: 'c', embedding: [1], embedding: []}]",
           "custom 48..57: duplicate key: embedding"},
          {"ENTITY BATCH CREATE [{key: 'c', n: 1, n: 2}]", "custom 38..39: duplicate key: n"},
          // Field names take any keyword, in lower case, and identifiers as written.
          {"ENTITY BATCH CREATE [{key: 1, SELECT: 2, Name: 3}]",
           "Batch [{key=1 {select=2, Name=3}}]"},

          {"ENTITY",
           "syntax 6..6: expected CREATE, GET, UPDATE, DELETE, CONNECT, or BATCH after ENTITY"},
          {"ENTITY LIST",
           "syntax 7..11: expected CREATE, GET, UPDATE, DELETE, CONNECT, or BATCH after ENTITY"},
          {"ENTITY CREATE", "eof 13..13: unexpected end of input, expected expression"},
          // KEY is no soft keyword, so it is no property key outside a batch.
          {"ENTITY CREATE 'u' {key: 'x'}", "token 19..22: unexpected KEY, expected identifier"},
          {"ENTITY CREATE 'u' {name 'x'}", "token 24..27: unexpected 'x', expected :"},
          {"ENTITY CREATE 'u' EMBEDDING", "eof 27..27: unexpected end of input, expected ["},
          {"ENTITY UPDATE 'u' EMBEDDING [1,]", "token 31..32: unexpected ], expected expression"},
          {"ENTITY CONNECT 'a' 'b' : x", "token 19..22: unexpected 'b', expected ->"},
          {"ENTITY CONNECT 'a' -> 'b' x", "token 26..27: unexpected x, expected :"},
          {"ENTITY CONNECT 'a' -> 'b' : 'x'", "token 28..31: unexpected 'x', expected identifier"},
          {"ENTITY CONNECT 'a' -> 'b' :", "token 27..27: unexpected EOF, expected identifier"},
          {"ENTITY BATCH [{key: 'a'}]", "token 13..14: unexpected [, expected CREATE"},
          {"ENTITY BATCH", "eof 12..12: unexpected end of input, expected CREATE"},
          {"ENTITY BATCH CREATE {key: 'a'}", "token 20..21: unexpected {, expected ["},
          // The missing key is reported at the token after the object's "}".
          {"ENTITY BATCH CREATE [{name: 'x'}]",
           "syntax 32..33: batch entity definition requires 'key' field"},
          {"ENTITY BATCH CREATE [{}, {key: 1}]",
           "syntax 23..24: batch entity definition requires 'key' field"},
          {"ENTITY BATCH CREATE [{}",
           "syntax 23..23: batch entity definition requires 'key' field"},
          {"ENTITY BATCH CREATE [{key: 'a'},]", "token 32..33: unexpected ], expected {"},
          {"ENTITY BATCH CREATE [{key: 'a'} {key: 'b'}]", "token 32..33: unexpected {, expected ]"},
          {"ENTITY BATCH CREATE [{key: 'a',}]", "token 31..32: unexpected }, expected identifier"},
          {"ENTITY BATCH CREATE [{key 'a'}]", "token 26..29: unexpected 'a', expected :"},
          {"ENTITY BATCH CREATE [{key: 'a' name: 1}]", "token 31..35: unexpected name, expected }"},
          {"ENTITY BATCH CREATE [{'key': 'a'}]",
           "token 22..27: unexpected 'key', expected identifier"},
          {"ENTITY BATCH CREATE [{key: 'a', embedding: 5}]",
           "token 43..44: unexpected 5, expected ["},
          {"ENTITY BATCH CREATE [{key: 'a'}", "eof 31..31: unexpected end of input, expected ]"},
      },
      render_entity);
}

}  // namespace
}  // namespace quorvel::quorvel_parser

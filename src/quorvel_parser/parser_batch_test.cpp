/*
 * Checks the BATCH forms by turning each parsed tree back into one line of text and comparing it
 * with a table. `render` picks the operation, `objects` writes the list around its entries, and
 * `entries` appends the ordinary properties of one object. Refused statements appear in the same
 * tables as an error kind, an offset range and a message, so a change in where an error is
 * reported fails a case just as a changed tree does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::outcome;

// The entries of one object after its fixed members: " a=1 b=2".
std::string entries(const std::vector<Property>& properties) {
  std::string out;
  for (const Property& p : properties) out += " " + p.key.name + "=" + compact(p.value);
  return out;
}

// Leaves the inside of each object to the callback, so node definitions, edges and updates share
// the same brackets and separators. An empty list gives [].
template <typename Object, typename RenderObject>
std::string objects(const std::vector<Object>& list, RenderObject render_object) {
  std::string out;
  // `out` is empty only before the first object, since even an object without members adds its
  // braces; the separator therefore appears only between objects.
  for (const Object& object : list)
    out += std::string(out.empty() ? "" : ", ") + "{" + render_object(object) + "}";
  return "[" + out + "]";
}

// Members are written in a fixed order whatever order the text used: {type: NODE, to: 2, from: 1}
// prints as {1 -> 2 : node}. Ordinary properties keep the order of the tree, so a reordering by
// the parser would show.
std::string render(const StatementKind& kind) {
  const auto* op = kind.get_if<BatchOp>();
  if (!op) return "unexpected statement kind " + std::to_string(static_cast<int>(kind.tag()));
  if (auto* v = std::get_if<BatchOp::CreateNodes>(&op->value)) {
    return "CreateNodes " + objects(v->nodes, [](const BatchNodeDef& d) {
             std::string labels;
             for (const Ident& label : d.labels) labels += (labels.empty() ? "" : ",") + label.name;
             const std::string rest = entries(d.properties);
             // Without labels, the space that `entries` puts before the first property is cut off:
             // " x=1" becomes "x=1". The empty case is kept apart because substr(1) throws on an
             // empty string. An empty labels list prints like an absent one.
             return labels.empty() ? (rest.empty() ? rest : rest.substr(1))
                                   : "labels=" + labels + rest;
           });
  }
  if (auto* v = std::get_if<BatchOp::CreateEdges>(&op->value)) {
    return "CreateEdges " + objects(v->edges, [](const BatchEdgeDef& d) {
             return compact(d.from) + " -> " + compact(d.to) + " : " + d.edge_type.name +
                    entries(d.properties);
           });
  }
  if (auto* v = std::get_if<BatchOp::DeleteNodes>(&op->value))
    return "DeleteNodes " + compact(v->ids);
  if (auto* v = std::get_if<BatchOp::DeleteEdges>(&op->value))
    return "DeleteEdges " + compact(v->ids);
  // Updates are the one form left; `std::get` throws if `op` holds anything else, so a new
  // operation needs a branch above.
  return "UpdateNodes " +
         objects(std::get<BatchOp::UpdateNodes>(op->value).updates, [](const BatchNodeUpdate& u) {
           return "id=" + compact(u.id) + entries(u.properties);
         });
}

// Used by all the tests below: a statement and the exact string expected for it, be it a tree or
// an error.
struct Case {
  const char* text;
  const char* outcome;
};

// A repeated key is reported at its second place: in the case with labels, x and labels again,
// 40..46 covers the last of them. A comma must be followed by another entry, so [a,] and {a: 1},]
// fail at the bracket behind the comma.
TEST(ParseBatch, CreateNodes) {
  const Case cases[] = {
      {"BATCH CREATE NODES []", "CreateNodes []"},
      {"BATCH CREATE NODE [{labels: [person], name: 'Ada'}, {}]",
       "CreateNodes [{labels=person name='Ada'}, {}]"},
      // Keys stay in order; a key given twice is refused, "labels" among them.
      {"BATCH CREATE NODES [{labels: [a, Status], x: 1, y: 2}]",
       "CreateNodes [{labels=a,status x=1 y=2}]"},
      {"BATCH CREATE NODES [{labels: [a], x: 1, labels: [b]}]",
       "custom 40..46: duplicate key: labels"},
      {"BATCH CREATE NODES [{x: 1}, {labels: [a], x: 1, x: 2}]", "custom 48..49: duplicate key: x"},
      {"BATCH CREATE NODES [{labels: []}]", "CreateNodes [{}]"},
      // "labels" matches only as written; otherwise it is an ordinary property.
      {"BATCH CREATE NODES [{LABELS: [a]}]", "CreateNodes [{LABELS=[a]}]"},
      {"BATCH CREATE NODES [{type: 'x', age: 1 + 1}]", "CreateNodes [{type='x' age=(Add 1 1)}]"},
      {"BATCH CREATE NODES [{labels: [a,]}]", "token 32..33: unexpected ], expected identifier"},
      {"BATCH CREATE NODES [{labels: ['person']}]",
       "token 30..38: unexpected 'person', expected identifier"},
      {"BATCH CREATE NODES [{labels: person}]", "token 29..35: unexpected person, expected ["},
      {"BATCH CREATE NODES [{label: 'x'}]", "token 21..26: unexpected LABEL, expected identifier"},
      {"BATCH CREATE NODES [{a: 1},]", "token 27..28: unexpected ], expected {"},
      {"BATCH CREATE NODES [{a 1}]", "token 23..24: unexpected 1, expected :"},
      {"BATCH CREATE NODES [{a: 1}", "eof 26..26: unexpected end of input, expected ]"},
      {"BATCH CREATE NODES {a: 1}", "token 19..20: unexpected {, expected ["},
  };
  // The streamed text names the failing row, and `EXPECT_EQ` lets the rows after it run.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

// Edge keys accept keywords that node keys refuse, so Select is stored as select, and from and
// FROM count as the same key. The two unclosed lists show the order of checks: with 'from'
// missing, the object fails before the list looks for its bracket; with all three keys present,
// the missing ] is reported.
TEST(ParseBatch, CreateEdges) {
  const Case cases[] = {
      {"BATCH CREATE EDGES [{from: 1, to: 2, type: knows, since: 2020}]",
       "CreateEdges [{1 -> 2 : knows since=2020}]"},
      // Keys are any words, in lower case; the type is any word too.
      {"BATCH CREATE EDGES [{FROM: 1, TO: 2, TYPE: knows}]", "CreateEdges [{1 -> 2 : knows}]"},
      {"BATCH CREATE EDGE [{type: NODE, to: 2, from: 1}]", "CreateEdges [{1 -> 2 : node}]"},
      {"BATCH CREATE EDGES [{from: 1, to: 2, type: a, Select: 1}]",
       "CreateEdges [{1 -> 2 : a select=1}]"},
      // A key given twice, however a keyword key was written.
      {"BATCH CREATE EDGES [{from: 1, FROM: 3, to: 2, type: a}]",
       "custom 30..34: duplicate key: from"},
      {"BATCH CREATE EDGES [{from: 1, to: 2, type: a, type: b}]",
       "custom 46..50: duplicate key: type"},
      {"BATCH CREATE EDGES [{from: 1, to: 2, type: a, w: 1, w: 2}]",
       "custom 52..53: duplicate key: w"},
      {"BATCH CREATE EDGES [{from: 1, to: 2, type: 'knows'}]",
       "token 43..50: unexpected 'knows', expected identifier"},
      // Required keys, checked in the order from, to, type, at the token after the object.
      {"BATCH CREATE EDGES [{to: 2, type: knows}]",
       "custom 40..41: Missing 'from' in edge definition"},
      {"BATCH CREATE EDGES [{from: 1, type: knows}]",
       "custom 42..43: Missing 'to' in edge definition"},
      {"BATCH CREATE EDGES [{from: 1, to: 2}, {from: 3, to: 4, type: x}]",
       "custom 36..37: Missing 'type' in edge definition"},
      {"BATCH CREATE EDGES [{}]", "custom 22..23: Missing 'from' in edge definition"},
      {"BATCH CREATE EDGES [{to: 1}", "custom 27..27: Missing 'from' in edge definition"},
      {"BATCH CREATE EDGES [{from: 1, to: 2, type: knows}",
       "eof 49..49: unexpected end of input, expected ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

// Repeated keys are judged within one object: both updates may set s, and only the second s inside
// the same object is refused. DELETE takes plain expressions instead of objects, and a bare 4
// without brackets fails. The lower-case statement shows that keywords match in either case.
TEST(ParseBatch, UpdateAndDelete) {
  const Case cases[] = {
      {"BATCH UPDATE NODES [{id: 7, status: 'done'}]", "UpdateNodes [{id=7 status='done'}]"},
      {"BATCH UPDATE NODES [{status: 'done', id: 1, id: 2}]", "custom 44..46: duplicate key: id"},
      {"BATCH UPDATE NODES [{id: 1, s: 1}, {id: 2, s: 1, s: 2}]",
       "custom 49..50: duplicate key: s"},
      {"BATCH UPDATE NODES []", "UpdateNodes []"},
      // "id" matches only as written.
      {"BATCH UPDATE NODES [{ID: 7}]", "custom 27..28: Missing 'id' in node update"},
      {"BATCH UPDATE NODES [{status: 'x'}, {id: 1}]", "custom 33..34: Missing 'id' in node update"},
      {"BATCH UPDATE NODE [{id: 7}]", "token 13..17: unexpected NODE, expected NODES"},
      {"BATCH UPDATE EDGES [{id: 7}]", "token 13..18: unexpected EDGES, expected NODES"},
      {"BATCH DELETE EDGES [4, 5]", "DeleteEdges [4, 5]"},
      {"BATCH DELETE EDGE []", "DeleteEdges []"},
      {"BATCH DELETE NODES [1, 2 + 3]", "DeleteNodes [1, (Add 2 3)]"},
      {"batch delete node [7]", "DeleteNodes [7]"},
      {"BATCH DELETE NODES 4", "token 19..20: unexpected 4, expected ["},
      {"BATCH DELETE NODES [1,]", "token 22..23: unexpected ], expected expression"},
      {"BATCH DROP NODES [1]", "token 6..10: unexpected DROP, expected CREATE, DELETE, or UPDATE"},
      {"BATCH", "token 5..5: unexpected EOF, expected CREATE, DELETE, or UPDATE"},
      {"BATCH CREATE ROWS []", "token 13..17: unexpected ROWS, expected NODES or EDGES"},
      {"BATCH CREATE", "token 12..12: unexpected EOF, expected NODES or EDGES"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

}  // namespace
}  // namespace quorvel::quorvel_parser

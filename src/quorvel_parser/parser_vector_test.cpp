/*
 * Checks the parser on EMBED and SIMILAR statements with tables that pair a statement with its
 * expected outcome as one line of text. The render overloads turn an accepted statement into that
 * line, with the one for statement kinds calling the one for EMBED operations. Refused statements
 * are expected as an error kind, a byte range and a message, and a word after " | " is where the
 * statement ended.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::optional_field;
using test::outcome;

// Tries the alternatives one by one and takes Batch as what is left. An operation added without a
// branch here would reach std::get below, which throws std::bad_variant_access.
std::string render(const EmbedOp& op) {
  if (auto* v = std::get_if<EmbedOp::Store>(&op.value))
    return "Store " + compact(v->key) + " " + compact(v->vector);
  if (auto* v = std::get_if<EmbedOp::Get>(&op.value)) return "Get " + compact(v->key);
  if (auto* v = std::get_if<EmbedOp::Delete>(&op.value)) return "Delete " + compact(v->key);
  if (std::get_if<EmbedOp::BuildIndex>(&op.value)) return "BuildIndex";
  std::string items;
  for (const auto& [key, vector] : std::get<EmbedOp::Batch>(op.value).items) {
    // An empty string marks the first item, which opens with "(" alone; later ones put ", " before
    // it. Two items give "('a' [1, 2]), ('b' [3])".
    items += (items.empty() ? "(" : ", (") + compact(key) + " " + compact(vector) + ")";
  }
  return "Batch [" + items + "]";
}

// Optional parts are written only when set, in the order the grammar takes them, so a row shows
// both what was read and what was left out.
std::string render(const StatementKind& kind) {
  if (auto* v = kind.get_if<StatementKind::Embed>()) {
    return "Embed " + render(v->op) + (v->collection ? " into=" + *v->collection : "");
  }
  if (auto* v = kind.get_if<SimilarQuery>()) {
    // Indexed by the metric's numeric value, so the names must stay in the order of the
    // SimilarMetric enumerators. An unset metric never reaches the array.
    static constexpr const char* kMetrics[] = {"Cosine", "Euclidean", "DotProduct"};
    // Null here means the target is the vector form, which the std::get below relies on.
    const auto* key = std::get_if<SimilarTarget::Key>(&v->target.value);
    return "Similar " +
           (key ? "key=" + compact(key->key)
                : "vector=" + compact(std::get<SimilarTarget::Vector>(v->target.value).elements)) +
           optional_field("connected_to", v->connected_to) + optional_field("limit", v->limit) +
           (v->metric ? std::string(" metric=") + kMetrics[static_cast<int>(*v->metric)] : "") +
           (v->collection ? " into=" + *v->collection : "") + optional_field("filter", v->filter);
  }
  // Another kind of statement yields its tag number, so the row fails with a hint at what was
  // parsed instead.
  return "unexpected statement kind " + std::to_string(static_cast<int>(kind.tag()));
}

// Numbers keep their written form, so 1.0 and 2 stay distinct, and -3 is a negation applied to 3,
// shown as "(Neg 3)". Offsets count bytes from the start: in "EMBED STORE 'k' 1" the key takes
// 12..15, so the misplaced number is at 16..17. The collection name keeps its letter case, as Coll
// shows.
TEST(ParseEmbed, Statements) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"EMBED STORE 'k' [1.0, 2, -3]", "Embed Store 'k' [1.0, 2, (Neg 3)]"},
      {"EMBED STORE 'k' []", "Embed Store 'k' []"},
      {"EMBED STORE k [1]", "Embed Store k [1]"},
      {"EMBED GET 'k' INTO coll", "Embed Get 'k' into=coll"},
      {"EMBED GET 'k' INTO Coll garbage", "Embed Get 'k' into=Coll | garbage"},
      {"embed delete 'a' || 'b'", "Embed Delete (Concat 'a' 'b')"},
      {"EMBED BUILD INDEX INTO c", "Embed BuildIndex into=c"},
      {"EMBED BATCH []", "Embed Batch []"},
      {"EMBED BATCH [('a', [1,2]), ('b', [3])]", "Embed Batch [('a' [1, 2]), ('b' [3])]"},
      {"EMBED BATCH [(k || '1', [])] INTO c", "Embed Batch [((Concat k '1') [])] into=c"},
      // The operation word.
      {"EMBED", "syntax 5..5: expected STORE, GET, DELETE, BUILD INDEX, or BATCH after EMBED"},
      {"EMBED FOO", "syntax 6..9: expected STORE, GET, DELETE, BUILD INDEX, or BATCH after EMBED"},
      {"EMBED LIST",
       "syntax 6..10: expected STORE, GET, DELETE, BUILD INDEX, or BATCH after EMBED"},
      // Operands and punctuation.
      {"EMBED STORE 'k'", "eof 15..15: unexpected end of input, expected ["},
      {"EMBED STORE 'k' 1", "token 16..17: unexpected 1, expected ["},
      {"EMBED BUILD", "eof 11..11: unexpected end of input, expected INDEX"},
      {"EMBED BATCH", "eof 11..11: unexpected end of input, expected ["},
      {"EMBED BATCH [('a' [1])]", "token 18..19: unexpected [, expected ,"},
      {"EMBED BATCH [('a', [1]),]", "token 24..25: unexpected ], expected ("},
      {"EMBED BATCH [('a', [1,])]", "token 22..23: unexpected ], expected expression"},
      {"EMBED BATCH [('a', [1]) ('b', [2])]", "token 24..25: unexpected (, expected ]"},
      {"EMBED BATCH ['a', [1]]", "token 13..16: unexpected 'a', expected ("},
      // INTO takes a plain identifier.
      {"EMBED STORE 'k' [1] INTO 'c'", "token 25..28: unexpected 'c', expected identifier"},
      {"EMBED GET 'k' INTO status", "token 19..25: unexpected STATUS, expected identifier"},
      {"EMBED GET 'k' INTO", "eof 18..18: unexpected end of input, expected identifier"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the statement's text is added to
  // tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

// The brackets decide the form before any expression is read: "[1] || x" is the vector [1] with
// "||" left over, whereas "k || '1'" is a single key. Both spellings, dot_product and DotProduct,
// give the same metric. A clause out of order is no error in itself: the statement ends before it,
// and the row shows that word after the bar.
TEST(ParseSimilar, Statements) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"SIMILAR [1, 2, 3]", "Similar vector=[1, 2, 3]"},
      {"SIMILAR []", "Similar vector=[]"},
      {"SIMILAR 'k'", "Similar key='k'"},
      {"SIMILAR k || '1' LIMIT 3", "Similar key=(Concat k '1') limit=3"},
      // A leading "[" is always the vector form, never an array expression as the key.
      {"SIMILAR [1] || x", "Similar vector=[1] | ||"},
      {"SIMILAR 'k' CONNECTED TO 'n' LIMIT 5 COSINE INTO c WHERE x = 1",
       "Similar key='k' connected_to='n' limit=5 metric=Cosine into=c filter=(Eq x 1)"},
      {"SIMILAR [0.5] EUCLIDEAN", "Similar vector=[0.5] metric=Euclidean"},
      {"SIMILAR 'k' dot_product", "Similar key='k' metric=DotProduct"},
      {"SIMILAR 'k' DotProduct", "Similar key='k' metric=DotProduct"},
      // Clauses only in their order: one out of order ends the statement.
      {"SIMILAR 'k' LIMIT 5 CONNECTED TO 'n'", "Similar key='k' limit=5 | CONNECTED"},
      {"SIMILAR 'k' WHERE a > 1 LIMIT 2", "Similar key='k' filter=(Gt a 1) | LIMIT"},
      {"SIMILAR 'k' INTO c COSINE", "Similar key='k' into=c | COSINE"},
      {"SIMILAR 'k' COSINE EUCLIDEAN", "Similar key='k' metric=Cosine | EUCLIDEAN"},
      // Errors.
      {"SIMILAR", "eof 7..7: unexpected end of input, expected expression"},
      {"SIMILAR 'k' CONNECTED 'n'", "token 22..25: unexpected 'n', expected TO"},
      {"SIMILAR 'k' CONNECTED TO", "eof 24..24: unexpected end of input, expected expression"},
      {"SIMILAR 'k' INTO", "eof 16..16: unexpected end of input, expected identifier"},
      {"SIMILAR 'k' INTO 'c'", "token 17..20: unexpected 'c', expected identifier"},
      {"SIMILAR [1,", "eof 11..11: unexpected end of input, expected expression"},
      {"SIMILAR [1 2]", "token 11..12: unexpected 2, expected ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

}  // namespace
}  // namespace quorvel::quorvel_parser

/*
 * Checks the parsing of SHOW, COUNT and DESCRIBE with one table of statements and expected
 * strings. Each text goes through outcome(), which is handed render() to turn a parsed
 * StatementKind into a short description. The expected string also shows where parsing stopped, as
 * a leftover token after " | ", or the error with its span and message. A row therefore pins both
 * the result and the extent of what was read. A new kind of catalogue statement needs a branch in
 * render() before its rows can pass.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::optional_field;
using test::outcome;

// Tries the alternatives one after another and prints the first that matches, with its operands.
// SHOW CODEBOOK is looked for inside ChainOp because parse_show() returns it there. Any other kind
// falls through to a text with its numeric tag, so a wrong statement shows up as a mismatch and
// not a crash.
std::string render(const StatementKind& kind) {
  if (kind.get_if<StatementKind::ShowTables>()) return "ShowTables";
  if (auto* v = kind.get_if<StatementKind::ShowEmbeddings>()) {
    return "ShowEmbeddings" + optional_field("limit", v->limit);
  }
  if (kind.get_if<StatementKind::ShowVectorIndex>()) return "ShowVectorIndex";
  if (kind.get_if<StatementKind::CountEmbeddings>()) return "CountEmbeddings";
  if (auto* v = kind.get_if<StatementKind::Describe>()) {
    // Indexed by the enumerator's value, so the names must keep the order of DescribeTarget, and a
    // new enumerator needs an entry or the index runs past the end.
    static constexpr const char* kTargets[] = {"Table", "Node", "Edge"};
    // Appends the name's span as start..end with the end exclusive. In "DESCRIBE EDGE knows" the
    // name starts at offset 14 and has five letters, giving "knows@14..19".
    return std::string("Describe ") + kTargets[static_cast<int>(v->target)] + " " + v->name.name +
           "@" + std::to_string(v->name.span.start.offset) + ".." +
           std::to_string(v->name.span.end.offset);
  }
  if (auto* v = kind.get_if<ChainOp>()) {
    if (std::get_if<ChainOp::ShowCodebookGlobal>(&v->value)) return "Chain ShowCodebookGlobal";
    if (auto* local = std::get_if<ChainOp::ShowCodebookLocal>(&v->value)) {
      return "Chain ShowCodebookLocal " + compact(local->key);
    }
  }
  return "unexpected statement kind " + std::to_string(static_cast<int>(kind.tag()));
}

// Error rows begin with "eof" when expect() or an expression meets the end of input, and with
// "token" when a choice point refuses what it finds, even if that is the EOF token with its empty
// span, as in "token 4..4" for "SHOW".
TEST(ParseCatalog, Statements) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      // SHOW
      {"SHOW TABLES", "ShowTables"},
      {"show Tables;", "ShowTables"},
      {"SHOW TABLES garbage", "ShowTables | garbage"},
      {"SHOW EMBEDDINGS", "ShowEmbeddings"},
      {"SHOW EMBEDDINGS LIMIT 5", "ShowEmbeddings limit=5"},
      {"SHOW EMBEDDINGS LIMIT 'x'", "ShowEmbeddings limit='x'"},  // no type is checked here
      {"SHOW EMBEDDINGS 5", "ShowEmbeddings | 5"},
      {"SHOW VECTOR INDEX", "ShowVectorIndex"},
      {"SHOW CODEBOOK GLOBAL", "Chain ShowCodebookGlobal"},
      {"SHOW CODEBOOK LOCAL 'users' || x", "Chain ShowCodebookLocal (Concat 'users' x)"},
      {"SHOW",
       "token 4..4: unexpected EOF, expected TABLES, EMBEDDINGS, VECTOR INDEX, or CODEBOOK"},
      {"SHOW FOO",
       "token 5..8: unexpected FOO, expected TABLES, EMBEDDINGS, VECTOR INDEX, or CODEBOOK"},
      {"SHOW embedding",
       "token 5..14: unexpected EMBEDDING, expected TABLES, EMBEDDINGS, VECTOR INDEX, or CODEBOOK"},
      {"SHOW VECTOR", "eof 11..11: unexpected end of input, expected INDEX"},
      {"SHOW VECTOR INDEXES", "token 12..19: unexpected INDEXES, expected INDEX"},
      {"SHOW CODEBOOK", "token 13..13: unexpected EOF, expected GLOBAL or LOCAL"},
      {"SHOW CODEBOOK ALL", "token 14..17: unexpected ALL, expected GLOBAL or LOCAL"},
      {"SHOW CODEBOOK LOCAL", "eof 19..19: unexpected end of input, expected expression"},
      {"SHOW EMBEDDINGS LIMIT", "eof 21..21: unexpected end of input, expected expression"},
      // COUNT
      {"COUNT EMBEDDINGS", "CountEmbeddings"},
      {"COUNT", "token 5..5: unexpected EOF, expected EMBEDDINGS"},
      {"COUNT x", "token 6..7: unexpected x, expected EMBEDDINGS"},
      {"COUNT(*)", "token 5..6: unexpected (, expected EMBEDDINGS"},
      // DESCRIBE: a plain identifier only, with its own span.
      {"DESCRIBE EDGE knows", "Describe Edge knows@14..19"},
      {"DESCRIBE TABLE users", "Describe Table users@15..20"},
      {"describe node Person", "Describe Node Person@14..20"},
      {"DESCRIBE users", "token 9..14: unexpected users, expected TABLE, NODE, or EDGE"},
      {"DESCRIBE", "token 8..8: unexpected EOF, expected TABLE, NODE, or EDGE"},
      {"DESCRIBE TABLE", "eof 14..14: unexpected end of input, expected identifier"},
      {"DESCRIBE TABLE status", "token 15..21: unexpected STATUS, expected identifier"},
      {"DESCRIBE TABLE 'users'", "token 15..22: unexpected 'users', expected identifier"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and streaming the text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

}  // namespace
}  // namespace quorvel::quorvel_parser

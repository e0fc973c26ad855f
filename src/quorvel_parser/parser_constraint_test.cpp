/*
 * Checks how CONSTRAINT statements parse by comparing short texts instead of syntax trees. Each
 * table row pairs a statement with the text expected of it; the helper outcome takes the statement
 * and render, which turns a parsed statement into one line. Rows that should be refused hold the
 * error text with its span instead, so one loop covers both results.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::optional_field;
using test::outcome;

std::string render(const StatementKind& kind) {
  const auto* op = kind.get_if<ConstraintOp>();
  // No row expects this text, so a statement parsed as another kind shows up as a mismatch that
  // carries its tag number.
  if (!op) return "unexpected statement kind " + std::to_string(static_cast<int>(kind.tag()));
  if (auto* v = std::get_if<ConstraintOp::Create>(&op->value)) {
    std::string constraint = "Unique";
    // Unique is the fallback: it stays unless the kind holds Exists or Type.
    if (std::get_if<ConstraintKind::Exists>(&v->kind.value)) constraint = "Exists";
    if (auto* type = std::get_if<ConstraintKind::Type>(&v->kind.value))
      constraint = "Type " + type->name.name;
    return "Create " + v->name.name + (v->on == ConstraintOn::Node ? " Node" : " Edge") +
           optional_field("label", v->label) + " property=" + v->property.name + " " + constraint;
  }
  if (auto* v = std::get_if<ConstraintOp::Drop>(&op->value)) return "Drop " + v->name.name;
  if (auto* v = std::get_if<ConstraintOp::Get>(&op->value)) return "Get " + v->name.name;
  // Reached when the value is neither Create, Drop nor Get, so a new operation needs its own
  // branch above or it will print as List.
  return "List";
}

// Spans are offsets with an exclusive end: INTEGER starts at 53 and has seven letters, hence
// 53..60. A refusal at the end of input has an empty span, such as 10..10 after the ten letters of
// CONSTRAINT.
TEST(ParseConstraint, Statements) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"CONSTRAINT CREATE uniq_email ON NODE person PROPERTY email UNIQUE",
       "Create uniq_email Node label=person property=email Unique"},
      {"CONSTRAINT CREATE has_since ON EDGE PROPERTY since EXISTS",
       "Create has_since Edge property=since Exists"},
      {"CONSTRAINT CREATE age_int ON NODE person PROPERTY age TYPE int",
       "Create age_int Node label=person property=age Type int"},
      {"CONSTRAINT CREATE Status ON EDGE Type PROPERTY Graph UNIQUE",
       "Create status Edge label=type property=graph Unique"},
      {"CONSTRAINT LIST", "List"},
      {"CONSTRAINT DROP uniq_email", "Drop uniq_email"},
      {"constraint get Status", "Get status"},
      {"CONSTRAINT LIST garbage", "List | garbage"},
      // INTEGER is no word that may stand for a name; INT, FLOAT, TEXT and BOOLEAN are.
      {"CONSTRAINT CREATE c ON NODE person PROPERTY age TYPE INTEGER",
       "token 53..60: unexpected INTEGER, expected identifier"},
      {"CONSTRAINT CREATE c ON NODE person PROPERTY age TYPE 'int'",
       "token 53..58: unexpected 'int', expected identifier"},
      {"CONSTRAINT CREATE c ON TABLE t PROPERTY x UNIQUE",
       "token 23..28: unexpected TABLE, expected NODE or EDGE"},
      {"CONSTRAINT CREATE c ON NODE PROPERTY x PRIMARY",
       "token 39..46: unexpected PRIMARY, expected UNIQUE, EXISTS, or TYPE"},
      {"CONSTRAINT CREATE c ON NODE PROPERTY x",
       "token 38..38: unexpected EOF, expected UNIQUE, EXISTS, or TYPE"},
      {"CONSTRAINT CREATE c ON NODE person",
       "eof 34..34: unexpected end of input, expected PROPERTY"},
      {"CONSTRAINT CREATE c ON NODE label PROPERTY x UNIQUE",
       "token 28..33: unexpected LABEL, expected identifier"},
      {"CONSTRAINT CREATE c NODE", "token 20..24: unexpected NODE, expected ON"},
      {"CONSTRAINT CREATE", "token 17..17: unexpected EOF, expected identifier"},
      {"CONSTRAINT DROP", "token 15..15: unexpected EOF, expected identifier"},
      {"CONSTRAINT SHOW", "token 11..15: unexpected SHOW, expected CREATE, DROP, LIST, or GET"},
      {"CONSTRAINT", "token 10..10: unexpected EOF, expected CREATE, DROP, LIST, or GET"},
  };
  // The statement is streamed into the failure message, since the rows share one assertion.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

}  // namespace
}  // namespace quorvel::quorvel_parser

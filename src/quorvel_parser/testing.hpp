#pragma once

// Helpers for the parser's tests: a parser over a text, compact renderings of expressions,
// queries, errors and statement outcomes, a tree's height, and a thread with a small stack for the
// tests of deep input.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/testing.hpp"
#include "platform/text/text.hpp"
#include "quorvel_parser/ast_children.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser::test {

using platform::test::repeat;

// A parser at the first token of `text`; a text the lexer refuses fails the calling test.
inline Parser parser_over(std::string_view text) {
  auto parser = Parser::create(text);
  EXPECT_TRUE(parser.has_value());
  return std::move(*parser);
}

// A compact rendering of an expression: (Op a b) for operators, name(args) for calls, [..]
// for arrays, (tuple ..), (case ..), (in x [..]), (between x lo hi), (like x p),
// (is-null x), (. t c) for t.c, t.* and *. Negated forms are written not-in, not-like,
// not-between, is-not-null. Strings are shown between single quotes, unescaped. A query is
// written back as SQL with its expressions in this form and its join kinds, directions and
// null orders by their debug names.
inline std::string compact(const Expr& e);
inline std::string compact(const SelectStmt& s);

inline std::string compact_list(const std::vector<Expr>& list, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i)
    out += (i ? std::string(separator) : "") + compact(list[i]);
  return out;
}

// "[a, b]"
inline std::string compact(const std::vector<Expr>& list) {
  return "[" + compact_list(list, ", ") + "]";
}

inline std::string compact(const Expr& e) {
  const ExprKind& k = e.kind;
  if (auto* v = k.get_if<Literal>()) {
    switch (v->tag()) {
      case Literal::Tag::Null:
        return "NULL";
      case Literal::Tag::Boolean:
        return std::get<Literal::Boolean>(v->value).value ? "TRUE" : "FALSE";
      case Literal::Tag::Integer:
        return std::to_string(std::get<Literal::Integer>(v->value).value);
      case Literal::Tag::Float:
        return platform::text::float_debug(std::get<Literal::Float>(v->value).value);
      case Literal::Tag::String:
        return "'" + std::get<Literal::String>(v->value).value + "'";
    }
  }
  if (auto* v = k.get_if<Ident>()) return v->name;
  if (auto* v = k.get_if<ExprKind::Qualified>())
    return "(. " + compact(*v->qualifier) + " " + v->name.name + ")";
  if (auto* v = k.get_if<ExprKind::Binary>()) {
    return "(" + std::string(debug(v->op)) + " " + compact(*v->left) + " " + compact(*v->right) +
           ")";
  }
  if (auto* v = k.get_if<ExprKind::Unary>())
    return "(" + std::string(debug(v->op)) + " " + compact(*v->operand) + ")";
  if (auto* v = k.get_if<FunctionCall>()) {
    std::string args = compact_list(v->args, ", ");
    if (v->distinct) args = args.empty() ? "DISTINCT" : "DISTINCT " + args;
    return v->name.name + "(" + args + ")";
  }
  if (auto* v = k.get_if<CaseExpr>()) {
    std::string out = "(case";
    if (v->operand) out += " " + compact(*v->operand);
    for (const auto& w : v->when_clauses)
      out += " (when " + compact(w.condition) + " " + compact(w.result) + ")";
    if (v->else_clause) out += " (else " + compact(*v->else_clause) + ")";
    return out + ")";
  }
  if (auto* v = k.get_if<ExprKind::Exists>()) return "(exists " + compact(*v->query) + ")";
  if (auto* v = k.get_if<ExprKind::Subquery>()) return "(" + compact(*v->query) + ")";
  if (auto* v = k.get_if<ExprKind::In>()) {
    const auto* values = std::get_if<InList::Values>(&v->list.value);
    return std::string(v->negated ? "(not-in " : "(in ") + compact(*v->expr) + " " +
           (values ? compact(values->values)
                   : "(" + compact(*std::get<InList::Subquery>(v->list.value).query) + ")") +
           ")";
  }
  if (auto* v = k.get_if<ExprKind::Between>()) {
    return std::string(v->negated ? "(not-between " : "(between ") + compact(*v->expr) + " " +
           compact(*v->low) + " " + compact(*v->high) + ")";
  }
  if (auto* v = k.get_if<ExprKind::Like>()) {
    return std::string(v->negated ? "(not-like " : "(like ") + compact(*v->expr) + " " +
           compact(*v->pattern) + ")";
  }
  if (auto* v = k.get_if<ExprKind::IsNull>()) {
    return std::string(v->negated ? "(is-not-null " : "(is-null ") + compact(*v->expr) + ")";
  }
  if (auto* v = k.get_if<ExprKind::Array>()) return compact(v->elements);
  if (auto* v = k.get_if<ExprKind::Tuple>()) {
    return v->elements.empty() ? "(tuple)" : "(tuple " + compact_list(v->elements, " ") + ")";
  }
  if (auto* v = k.get_if<ExprKind::Cast>())
    return "(cast " + compact(*v->expr) + " " + v->type.debug() + ")";
  if (k.get_if<ExprKind::Wildcard>()) return "*";
  if (auto* v = k.get_if<ExprKind::QualifiedWildcard>()) return v->qualifier.name + ".*";
  return "?";
}

// "{a=1, b=(Add x 1)}", keys as stored.
inline std::string compact(const std::vector<Property>& properties) {
  std::string out;
  for (const Property& property : properties) {
    out += (out.empty() ? "" : ", ") + property.key.name + "=" + compact(property.value);
  }
  return "{" + out + "}";
}

// " <name>=<value>" when `value` is present, the value compact or an Ident's name; nothing
// when it is absent.
inline std::string optional_field(std::string_view name, const std::optional<Expr>& value) {
  return value ? " " + std::string(name) + "=" + compact(*value) : "";
}
inline std::string optional_field(std::string_view name, const std::optional<Ident>& value) {
  return value ? " " + std::string(name) + "=" + value->name : "";
}

inline std::string compact_alias(const std::optional<Ident>& alias) {
  return alias ? " AS " + alias->name : "";
}

inline std::string compact(const TableRef& ref) {
  std::string out;
  if (const auto* table = std::get_if<TableRefKind::Table>(&ref.kind.value)) {
    out = table->name.name;
  } else {
    out = "(" + compact(*std::get<TableRefKind::Subquery>(ref.kind.value).query) + ")";
  }
  return out + compact_alias(ref.alias);
}

inline std::string compact(const SelectStmt& s) {
  std::string out = s.distinct ? "SELECT DISTINCT " : "SELECT ";
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    out += (i ? ", " : "") + compact(s.columns[i].expr) + compact_alias(s.columns[i].alias);
  }
  if (s.from) {
    out += " FROM " + compact(s.from->table);
    for (const Join& join : s.from->joins) {
      out += " " + std::string(debug(join.kind)) + " JOIN " + compact(join.table);
      if (!join.condition) continue;
      if (const auto* on = std::get_if<JoinCondition::On>(&join.condition->value)) {
        out += " ON " + compact(on->expr);
      } else {
        out += " USING (";
        const auto& columns = std::get<JoinCondition::Using>(join.condition->value).columns;
        for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + columns[i].name;
        out += ")";
      }
    }
  }
  if (s.where_clause) out += " WHERE " + compact(*s.where_clause);
  if (!s.group_by.empty()) out += " GROUP BY " + compact_list(s.group_by, ", ");
  if (s.having) out += " HAVING " + compact(*s.having);
  for (std::size_t i = 0; i < s.order_by.size(); ++i) {
    const OrderByItem& item = s.order_by[i];
    out +=
        (i ? ", " : " ORDER BY ") + compact(item.expr) + " " + std::string(debug(item.direction));
    if (item.nulls) out += " NULLS " + std::string(debug(*item.nulls));
  }
  if (s.limit) out += " LIMIT " + compact(*s.limit);
  if (s.offset) out += " OFFSET " + compact(*s.offset);
  return out;
}

// An error as "<kind> <start>..<end>: <message>", the kind written token, eof, syntax,
// custom, or its number for the kinds statement routines do not raise themselves.
inline std::string error_summary(const ParseError& error) {
  std::string kind;
  switch (error.kind()) {
    case ParseErrorKind::UnexpectedToken:
      kind = "token";
      break;
    case ParseErrorKind::UnexpectedEof:
      kind = "eof";
      break;
    case ParseErrorKind::InvalidSyntax:
      kind = "syntax";
      break;
    case ParseErrorKind::Custom:
      kind = "custom";
      break;
    default:
      kind = std::to_string(static_cast<int>(error.kind()));
      break;
  }
  return kind + " " + std::to_string(error.span().start.offset) + ".." +
         std::to_string(error.span().end.offset) + ": " + error.message() +
         (error.help() ? " (help: " + *error.help() + ")" : "");
}

// One statement of `text` through the whole parser: `render(kind)` of its payload, followed
// by " | <token>" naming the token where the statement stopped when text remains after it
// (and its ";"); or the error_summary of its failure.
inline std::string outcome(std::string_view text, std::string (*render)(const StatementKind&)) {
  auto parser = Parser::create(text);
  if (!parser) return error_summary(parser.error());
  auto statement = parser->parse_statement();
  if (!statement) return error_summary(statement.error());
  std::string out = render(statement->kind);
  if (parser->current().kind() != TokenKind::Eof) out += " | " + parser->current().display();
  return out;
}

// A row of a table of statements: the text and its `outcome`.
struct OutcomeCase {
  const char* text;
  const char* outcome;
};

template <typename Render>
void expect_outcomes(const std::vector<OutcomeCase>& cases, Render&& render) {
  for (const OutcomeCase& c : cases) EXPECT_EQ(outcome(c.text, render), c.outcome) << c.text;
}

// Lambdas gathered into one overload set, for std::visit over a payload's alternatives.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Runs `body` on a thread whose whole stack is small, so that a test fails with a crash
// where code would use stack in proportion to its input.
//
// 256 KiB, the stack the parser promises to fit in (parser.hpp). The unoptimised
// address-sanitizer build takes a little over twice the parser's frames, so it gets four times
// as much; the bound still stands far below what unbounded recursion over the inputs of these
// tests would take.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSmallStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t kSmallStackBytes = 256 * 1024;
#endif

inline void run_on_small_stack(const std::function<void()>& body,
                               std::size_t bytes = kSmallStackBytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace quorvel::quorvel_parser::test

#include "query_router/statements/expr_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_parser/parser.hpp"

namespace quorvel::query_router {
namespace {

using graph_engine::PropertyValue;
using quorvel_parser::Expr;
using relational_engine::Condition;
using relational_engine::Value;
using vector_engine::FilterCondition;
using vector_engine::FilterValue;

constexpr std::string_view kWhere = "SELECT * FROM t WHERE ";

// The expression of the WHERE clause of "SELECT * FROM t WHERE <text>".
Expr expr(const std::string& text) {
  auto statement = quorvel_parser::parse(std::string(kWhere) + text);
  EXPECT_TRUE(statement.has_value()) << text << ": " << statement.error().message();
  if (!statement) return Expr();
  return *statement->kind.get_if<quorvel_parser::SelectStmt>()->where_clause;
}

// The property list of "NODE CREATE n {<text>}".
std::vector<quorvel_parser::Property> properties(const std::string& text) {
  auto statement = quorvel_parser::parse("NODE CREATE n {" + text + "}");
  EXPECT_TRUE(statement.has_value()) << text << ": " << statement.error().message();
  if (!statement) return {};
  const auto& op = statement->kind.get_if<quorvel_parser::NodeOp>()->value;
  return std::get<quorvel_parser::NodeOp::Create>(op).properties;
}

TEST(ExprConvert, LiteralsAndNamesBecomeValues) {
  struct Case {
    const char* text;
    Value value;
    PropertyValue property;
  } cases[] = {
      {"NULL", Value::null(), PropertyValue::of_null()},
      {"TRUE", Value::of_bool(true), PropertyValue::of_bool(true)},
      {"42", Value::of_int(42), PropertyValue::of_int(42)},
      {"2.5", Value::of_float(2.5), PropertyValue::of_float(2.5)},
      {"'x y'", Value::of_string("x y"), PropertyValue::of_string("x y")},
      {"done", Value::of_string("done"), PropertyValue::of_string("done")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(*expr_to_value(expr(c.text)), c.value);
    EXPECT_EQ(*expr_to_property_value(expr(c.text)), c.property);
  }
  // NULL as a filter value is NULL, not the text "null", so that a missing entry matches it.
  auto null_filter = expr_to_filter_value(expr("NULL"));
  ASSERT_TRUE(null_filter.has_value());
  EXPECT_EQ(null_filter->kind(), FilterValue::Kind::Null);
  EXPECT_EQ(std::get<std::int64_t>(expr_to_filter_value(expr("7"))->payload()), 7);
  EXPECT_EQ(std::get<std::string>(expr_to_filter_value(expr("tag"))->payload()), "tag");
}

// Nothing is evaluated: a minus sign before anything but a number literal, arithmetic or a
// call is refused by every conversion, each with its own kind and text. A refusal that shows
// the expression shows the statement's own text of it.
TEST(ExprConvert, EverythingButALiteralOrANameIsRefused) {
  for (const char* text :
       {"- -1", "-a", "-'1'", "NOT 1", "~1", "1 + 1", "f(1)", "t.a", "(1, 2)", "[1]"}) {
    SCOPED_TRACE(text);
    const std::string statement = std::string(kWhere) + text;
    const StatementTextScope quoted(statement);
    const Expr e = expr(text);
    EXPECT_EQ(expr_to_value(e).error(),
              RouterError::parse_error(std::string("Cannot convert expression to value: ") + text));
    EXPECT_EQ(expr_to_filter_value(e).error(),
              RouterError::parse_error(std::string("Cannot convert expression to filter value: ") +
                                       text));
    EXPECT_EQ(expr_to_property_value(e).error(),
              RouterError::invalid_argument("Cannot convert expression to property value"));
    EXPECT_EQ(expr_to_f32(e).error(), RouterError::invalid_argument("Expected number"));
    EXPECT_EQ(expr_to_u64(e).error(), RouterError::invalid_argument("Expected positive integer"));
    EXPECT_EQ(expr_to_string(e).error(), RouterError::invalid_argument("Expected string"));
    EXPECT_EQ(eval_string_expr(e).error(),
              RouterError::invalid_argument("Expected string literal or identifier"));
    EXPECT_EQ(expr_to_bytes(e).error(),
              RouterError::invalid_argument("Expected string literal for blob data"));
  }
  EXPECT_EQ(expr("-1").kind.debug(),
            "Unary(Neg, Expr { kind: Literal(Integer(1)), span: Span { start: "
            "BytePos(23), end: BytePos(24) } })");
}

// A minus sign before a number literal is the negative number wherever a literal becomes a
// value; a count or an option still refuses it.
TEST(ExprConvert, NegatedNumberLiteralsAreNegativeNumbers) {
  EXPECT_EQ(*expr_to_value(expr("-1")), Value::of_int(-1));
  EXPECT_EQ(*expr_to_value(expr("-0.5")), Value::of_float(-0.5));
  EXPECT_EQ(*expr_to_value(expr("-9223372036854775807")), Value::of_int(-9223372036854775807));
  EXPECT_EQ(*expr_to_property_value(expr("-2")), PropertyValue::of_int(-2));
  EXPECT_EQ(std::get<double>(expr_to_filter_value(expr("-2.5"))->payload()), -2.5);
  EXPECT_EQ(*expr_to_f32(expr("-0.5")), -0.5f);
  EXPECT_EQ(*expr_to_f32(expr("-3")), -3.0f);
  EXPECT_EQ(expr_to_u64(expr("-1")).error(),
            RouterError::invalid_argument("Expected positive integer"));
  const auto condition = expr_to_condition(expr("age >= -1"));
  ASSERT_TRUE(condition.has_value()) << condition.error().message();
  EXPECT_EQ(condition->value(), Value::of_int(-1));
}

TEST(ExprConvert, NumbersTextsAndBytes) {
  EXPECT_EQ(*expr_to_u64(expr("0")), 0u);
  EXPECT_EQ(*expr_to_u64(expr("9223372036854775807")), 9223372036854775807u);
  EXPECT_FALSE(expr_to_u64(expr("1.5")).has_value());
  EXPECT_FALSE(expr_to_u64(expr("'3'")).has_value());

  EXPECT_EQ(*expr_to_f32(expr("16777217")), 16777216.0f);  // nearest, ties to even
  EXPECT_EQ(*expr_to_f32(expr("0.1")), 0.1f);
  // A vector holds finite 32-bit floats only: a number past the largest one is refused by name.
  EXPECT_EQ(*expr_to_f32(expr("3.4028235e38")), 3.4028235e38f);
  for (const std::string text : {"1e39", "-1e300"}) {
    const std::string where = std::string(kWhere) + text;
    const StatementTextScope scope(where);
    EXPECT_EQ(expr_to_f32(expr(text)).error(),
              RouterError::invalid_argument(text + " is out of range for a 32-bit float"));
  }
  EXPECT_FALSE(expr_to_f32(expr("'1'")).has_value());

  EXPECT_EQ(*expr_to_string(expr("'é'")), "é");
  EXPECT_EQ(*eval_string_expr(expr("name")), "name");
  EXPECT_FALSE(expr_to_string(expr("1")).has_value());
  EXPECT_EQ(*expr_to_bytes(expr("'a\\x'")), std::vector<std::uint8_t>({'a', '\\', 'x'}));
  // A bare name is a string for texts but not blob data.
  EXPECT_FALSE(expr_to_bytes(expr("name")).has_value());
}

TEST(ExprConvert, ComparisonTreesBecomeConditions) {
  struct Case {
    const char* text;
    Condition condition;
  } cases[] = {
      {"age >= 18 AND name = 'x'",
       Condition::ge("age", Value::of_int(18)).and_(Condition::eq("name", Value::of_string("x")))},
      {"t.age = 1", Condition::eq("age", Value::of_int(1))},
      {"a <> 1 OR a != 2",
       Condition::ne("a", Value::of_int(1)).or_(Condition::ne("a", Value::of_int(2)))},
      {"a < 1 OR (b <= 2.5 AND c > NULL)",
       Condition::lt("a", Value::of_int(1))
           .or_(Condition::le("b", Value::of_float(2.5)).and_(Condition::gt("c", Value::null())))},
      // The right side is a value, never a column.
      {"a = b", Condition::eq("a", Value::of_string("b"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto condition = expr_to_condition(expr(c.text));
    ASSERT_TRUE(condition.has_value()) << condition.error().message();
    EXPECT_EQ(*condition, c.condition);
  }
}

TEST(ExprConvert, RefusedConditionsAndFilters) {
  struct Case {
    const char* text;
    const char* condition_error;
    const char* filter_error;
  } cases[] = {
      {"1 = age", "Expected column name", "Expected column name"},
      {"age + 1 = 2", "Expected column name", "Expected column name"},
      {"a = 1 AND b LIKE 'x%'", "Expected binary expression in condition",
       "Expected binary expression in filter condition"},
      {"NOT (a = 1)", "Expected binary expression in condition",
       "Expected binary expression in filter condition"},
      {"a = 1 OR a || 'x'", "Unsupported operator in condition: Concat",
       "Unsupported operator in filter condition: Concat"},
      {"a + 1", "Unsupported operator in condition: Add",
       "Unsupported operator in filter condition: Add"},
      {"a", "Expected binary expression in condition",
       "Expected binary expression in filter condition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expr_to_condition(expr(c.text)).error().message(),
              RouterError::parse_error(c.condition_error).message());
    EXPECT_EQ(expr_to_filter_condition(expr(c.text)).error().message(),
              RouterError::parse_error(c.filter_error).message());
  }
  // A minus sign before a name on the right is refused by the value conversions, which show
  // the operand as written, its parentheses too.
  const std::string statement = std::string(kWhere) + "age = (-a)";
  const StatementTextScope quoted(statement);
  const Expr minus = expr("age = (-a)");
  EXPECT_EQ(expr_to_condition(minus).error(),
            RouterError::parse_error("Cannot convert expression to value: (-a)"));
  EXPECT_EQ(expr_to_filter_condition(minus).error(),
            RouterError::parse_error("Cannot convert expression to filter value: (-a)"));
}

// Without the statement's text on this thread (a tree a host built, or one parsed elsewhere), or
// for a node the parser did not make, the expression is named by its form, never dumped.
TEST(ExprConvert, RefusalsWithoutTheTextNameTheForm) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"1 + 1", "operator Add"}, {"f(1)", "F(?)"}, {"[1]", "array"}, {"-a", "unary minus"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(
        expr_to_value(expr(c.text)).error(),
        RouterError::parse_error(std::string("Cannot convert expression to value: ") + c.shown));
  }
  // A text that does not reach the expression's span is not quoted either.
  const StatementTextScope quoted("SELECT");
  EXPECT_EQ(expr_to_value(expr("1 + 1")).error(),
            RouterError::parse_error("Cannot convert expression to value: operator Add"));
}

TEST(ExprConvert, FilterConditionsKeepTheirShape) {
  auto filter = expr_to_filter_condition(expr("t.kind = NULL AND (n > 2 OR ok = TRUE)"));
  ASSERT_TRUE(filter.has_value()) << filter.error().message();
  ASSERT_EQ(filter->kind(), FilterCondition::Kind::And);
  const FilterCondition& left = filter->left();
  EXPECT_EQ(left.kind(), FilterCondition::Kind::Eq);
  EXPECT_EQ(left.field(), "kind");
  EXPECT_EQ(left.values().at(0).kind(), FilterValue::Kind::Null);
  const FilterCondition& right = filter->right();
  ASSERT_EQ(right.kind(), FilterCondition::Kind::Or);
  EXPECT_EQ(right.left().kind(), FilterCondition::Kind::Gt);
  EXPECT_EQ(right.left().field(), "n");
  EXPECT_EQ(std::get<std::int64_t>(right.left().values().at(0).payload()), 2);
  EXPECT_EQ(right.right().kind(), FilterCondition::Kind::Eq);
  EXPECT_EQ(std::get<bool>(right.right().values().at(0).payload()), true);
}

TEST(ExprConvert, PropertyLists) {
  // The parser gives each key once; a list a host builds may give one again.
  std::vector<quorvel_parser::Property> twice = properties("a: 1");
  twice.push_back(properties("a: 2").front());
  const graph_engine::PropertyMap last_wins{{"a", PropertyValue::of_int(2)}};
  EXPECT_EQ(*properties_to_map(twice), last_wins);
  EXPECT_EQ(properties_to_map_or_null(twice), last_wins);

  const std::string statement = "NODE CREATE n {b: 'x', a: 1 + 1}";
  const StatementTextScope quoted(statement);
  const auto refused = properties("b: 'x', a: 1 + 1");
  EXPECT_EQ(properties_to_map(refused).error(),
            RouterError::invalid_argument("Invalid property value: 1 + 1"));
  EXPECT_EQ(properties_to_map_or_null(refused),
            (graph_engine::PropertyMap{{"a", PropertyValue::of_null()},
                                       {"b", PropertyValue::of_string("x")}}));

  // Only texts and names survive as texts; other values leave their key out.
  EXPECT_EQ(properties_to_string_map(properties("a: 1, b: 'x', c: name, d: TRUE")),
            (StringMap{{"b", "x"}, {"c", "name"}}));
}

TEST(ExprConvert, BatchEntitiesStopAtTheFirstRefusal) {
  auto statement = quorvel_parser::parse(
      "ENTITY BATCH CREATE [{key: 'a', name: 'Ada', embedding: [1, 2.5]}, "
      "{key: 'b'}, {key: 1}, {key: 'c', embedding: [1, -x]}, {key: 'd', age: 3}]");
  ASSERT_TRUE(statement.has_value()) << statement.error().message();
  const auto& batch = std::get<quorvel_parser::EntityOp::Batch>(
      statement->kind.get_if<quorvel_parser::EntityOp>()->value);
  ASSERT_EQ(batch.entities.size(), 5u);

  auto first = batch_entity_to_input(batch.entities[0]);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->key, "a");
  EXPECT_EQ(first->properties, (StringMap{{"name", "Ada"}}));
  EXPECT_EQ(first->embedding, (std::vector<float>{1.0f, 2.5f}));

  auto second = batch_entity_to_input(batch.entities[1]);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->embedding.has_value());

  EXPECT_EQ(batch_entity_to_input(batch.entities[2]).error(),
            RouterError::invalid_argument("Expected string"));
  EXPECT_EQ(batch_entity_to_input(batch.entities[3]).error(),
            RouterError::invalid_argument("Expected number"));
  // A field that is not a text is refused rather than left out.
  EXPECT_EQ(batch_entity_to_input(batch.entities[4]).error().kind(),
            RouterError::Kind::InvalidArgument);
  EXPECT_TRUE(
      batch_entity_to_input(batch.entities[4]).error().message().find("Invalid property value: ") !=
      std::string::npos);
}

TEST(ExprConvert, PropertyTextsOfAGraphMap) {
  const graph_engine::PropertyMap map{
      {"f", PropertyValue::of_float(3.0)},
      {"l", PropertyValue::of_list({PropertyValue::of_int(1), PropertyValue::of_string("x")})},
      {"n", PropertyValue::of_null()},
      {"b", PropertyValue::of_bytes({1, 2, 3})},
  };
  EXPECT_EQ(properties_to_strings(map),
            (StringMap{{"f", "3"}, {"l", "[1, x]"}, {"n", "null"}, {"b", "<3 bytes>"}}));
}

}  // namespace
}  // namespace quorvel::query_router

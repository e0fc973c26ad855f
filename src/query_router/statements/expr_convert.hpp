#pragma once

// How statement runners take their operands from the syntax tree. Nothing here evaluates an
// expression: each conversion accepts a literal or a name, maps it onto the type an engine or
// service expects, and refuses every other form (arithmetic, calls, CASE, sub-queries, and a
// number written with a minus sign, which is a unary expression) with its own error. Two
// conversions build filter trees out of comparisons joined by AND and OR.
//
// Refusals: `expr_to_value`, `expr_to_filter_value`, `expr_to_condition` and
// `expr_to_filter_condition` fail with RouterError::ParseError, every other conversion with
// RouterError::InvalidArgument. A refusal leaves no partial result. Where a message shows an
// expression it shows `expression_text`.
//
// Every function may be called from any thread; none changes anything but its result.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph_engine/property_value.hpp"
#include "query_router/error.hpp"
#include "quorvel_parser/ast.hpp"
#include "quorvel_parser/lexer.hpp"
#include "relational_engine/condition.hpp"
#include "relational_engine/value.hpp"
#include "vector_engine/filter.hpp"

namespace quorvel::query_router {

using StringMap = std::map<std::string, std::string, std::less<>>;

// The statement text that the statement run on this thread was parsed from, for as long as
// the scope lives: the roads that parse a statement hold one while they run it, so a refusal
// can quote an expression as its writer wrote it. Scopes nest; the innermost one counts.
class StatementTextScope {
 public:
  explicit StatementTextScope(std::string_view text);
  ~StatementTextScope();
  StatementTextScope(const StatementTextScope&) = delete;
  StatementTextScope& operator=(const StatementTextScope&) = delete;

 private:
  std::string_view outer_;
};

// `expr` as a message shows it: the piece of the statement text (StatementTextScope) that its
// span covers, parentheses included. An expression with no such piece (a statement that was not
// parsed on this thread, or a node the parser did not make) is named by its form ("operator
// Add", "CASE", "array").
std::string expression_text(const quorvel_parser::Expr& expr);

// A literal by its kind (Null, Bool, Int, Float, String); a bare name gives a String holding
// the name. ParseError "Cannot convert expression to value: {}" with the expression's text.
Result<relational_engine::Value> expr_to_value(const quorvel_parser::Expr& expr);

// The literal value of kind `L` (quorvel_parser::Literal::Integer, ::Float, ...) that `expr` is,
// or null when it is another expression or another kind of literal.
template <typename L>
const L* literal_of(const quorvel_parser::Expr& expr) {
  const auto* literal = expr.kind.get_if<quorvel_parser::Literal>();
  return literal == nullptr ? nullptr : std::get_if<L>(&literal->value);
}

// An integer or float literal, or a negated one, as the nearest 32-bit float (ties to even).
// InvalidArgument "Expected number", or f32_out_of_range naming the expression when the nearest
// 32-bit float is no finite one, so a vector never holds an infinity or a NaN.
Result<float> expr_to_f32(const quorvel_parser::Expr& expr);

// The nearest 32-bit float to `number` (an integer rounded once), or nothing when that is no
// finite float: a magnitude past the largest float (1e39), an infinity or NaN. Inline, since
// a vector's reader calls it for every component.
inline std::optional<float> to_finite_f32(const quorvel_parser::NumberValue& number) {
  // Every 64-bit integer lies within a float's range.
  if (const auto* integer = std::get_if<std::int64_t>(&number)) return static_cast<float>(*integer);
  const double value = std::get<double>(number);
  // Half a unit in the last place past the largest float: magnitudes below it round to a
  // finite float, and the tie at it rounds to even, which is the infinity. NaN compares false.
  constexpr double kFloatRoundingLimit = 0x1.ffffffp127;
  if (!(value < kFloatRoundingLimit && value > -kFloatRoundingLimit)) return std::nullopt;
  return static_cast<float>(value);
}
// InvalidArgument "{} is out of range for a 32-bit float", naming a number as written.
RouterError f32_out_of_range(std::string_view written);

// Each element by `expr_to_f32`, in order; the first refusal is the answer.
Result<std::vector<float>> exprs_to_vector(const std::vector<quorvel_parser::Expr>& elements);

// An integer literal of 0 or more. InvalidArgument "Expected positive integer".
Result<std::uint64_t> expr_to_u64(const quorvel_parser::Expr& expr);

// A string literal's UTF-8 bytes. InvalidArgument "Expected string literal for blob data".
Result<std::vector<std::uint8_t>> expr_to_bytes(const quorvel_parser::Expr& expr);

// A string literal's text or a bare name. InvalidArgument "Expected string".
Result<std::string> expr_to_string(const quorvel_parser::Expr& expr);

// A string literal's text or a bare name. InvalidArgument "Expected string literal or
// identifier".
Result<std::string> eval_string_expr(const quorvel_parser::Expr& expr);

// A literal by its kind (Null, Bool, Int, Float, String); a bare name gives a String holding
// the name. ParseError "Cannot convert expression to filter value: {}".
Result<vector_engine::FilterValue> expr_to_filter_value(const quorvel_parser::Expr& expr);

// A literal by its kind (Null, Bool, Int, Float, String); a bare name gives a String holding
// the name. InvalidArgument "Cannot convert expression to property value".
Result<graph_engine::PropertyValue> expr_to_property_value(const quorvel_parser::Expr& expr);

// Property lists written as {key: value, ...}, each key once as the parser reads them; in a
// list built otherwise, a key given twice keeps its last value.
//
// `properties_to_map` converts each value as `expr_to_property_value` does and fails with
// InvalidArgument "Invalid property value: {}" carrying the first refused value's expression;
// `properties_to_map_or_null` puts Null in place of a refused value; `properties_to_string_map`
// converts each value as `expr_to_string` does and leaves out the keys whose value it refuses.
Result<graph_engine::PropertyMap> properties_to_map(
    const std::vector<quorvel_parser::Property>& properties);
graph_engine::PropertyMap properties_to_map_or_null(
    const std::vector<quorvel_parser::Property>& properties);
StringMap properties_to_string_map(const std::vector<quorvel_parser::Property>& properties);
// Entity fields: like `properties_to_string_map`, but a value `expr_to_string` refuses fails
// the whole list with InvalidArgument "Invalid property value: {}" instead of being left out,
// so a statement never reports success for a field it did not store.
Result<StringMap> properties_to_entity_fields(
    const std::vector<quorvel_parser::Property>& properties);

// One entity of ENTITY BATCH, ready for the unified engine.
struct BatchEntityInput {
  std::string key;
  StringMap properties;
  std::optional<std::vector<float>> embedding;
};

// The key by `expr_to_string`, the properties by `properties_to_entity_fields`, then each
// embedding component in order by `expr_to_f32`; the first refusal ends the conversion.
Result<BatchEntityInput> batch_entity_to_input(const quorvel_parser::BatchEntityDef& entity);

// A relational condition from a tree of comparisons joined by AND and OR. Each comparison
// (=, !=, <>, <, <=, >, >=) has a column on the left, a bare name or object.field (the field
// is used), and a value on the right by `expr_to_value`, so in a = b the name b is the text
// "b". Refusals, all ParseError: "Expected binary expression in condition" (anything but a
// binary form, NOT, IS NULL, LIKE, IN and BETWEEN included), "Expected column name",
// "Unsupported operator in condition: {}" with the operator's name, and those of
// `expr_to_value`. The left side of AND and OR is converted first.
Result<relational_engine::Condition> expr_to_condition(const quorvel_parser::Expr& expr);

// The same over embedding metadata: values by `expr_to_filter_value`, refusals "Expected
// binary expression in filter condition", "Expected column name" and "Unsupported operator in
// filter condition: {}". A tree taller than the parser's kMaxExprDepth, which only a host
// builds, is refused first with "expression nesting too deep", as the parser refuses one: the
// filter made of it is evaluated level by level.
Result<vector_engine::FilterCondition> expr_to_filter_condition(const quorvel_parser::Expr& expr);

// Each property's text as graph answers show it (`property_to_string`, text_format.hpp).
StringMap properties_to_strings(const graph_engine::PropertyMap& properties);

}  // namespace quorvel::query_router

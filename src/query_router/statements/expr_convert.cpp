#include "query_router/statements/expr_convert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "query_router/results/text_format.hpp"
#include "query_router/statements/select_exec.hpp"
#include "quorvel_parser/ast_children.hpp"
#include "quorvel_parser/error.hpp"
#include "quorvel_parser/parser.hpp"

namespace quorvel::query_router {
namespace {

using graph_engine::PropertyValue;
using platform::fail;
using quorvel_parser::BinaryOp;
using quorvel_parser::Expr;
using quorvel_parser::ExprKind;
using quorvel_parser::Literal;
using relational_engine::Condition;
using relational_engine::Value;
using vector_engine::FilterCondition;
using vector_engine::FilterValue;

constexpr std::string_view kCannotConvertValue = "Cannot convert expression to value: {}";
constexpr std::string_view kCannotConvertFilterValue =
    "Cannot convert expression to filter value: {}";
constexpr std::string_view kCannotConvertPropertyValue =
    "Cannot convert expression to property value";
constexpr std::string_view kInvalidPropertyValue = "Invalid property value: {}";
constexpr std::string_view kExpectedNumber = "Expected number";
constexpr std::string_view kOutOfFloatRange = "{} is out of range for a 32-bit float";
constexpr std::string_view kExpectedPositiveInteger = "Expected positive integer";
constexpr std::string_view kExpectedBlobData = "Expected string literal for blob data";
constexpr std::string_view kExpectedString = "Expected string";
constexpr std::string_view kExpectedStringOrIdentifier = "Expected string literal or identifier";
constexpr std::string_view kExpectedConditionBinary = "Expected binary expression in condition";
constexpr std::string_view kExpectedFilterBinary = "Expected binary expression in filter condition";
constexpr std::string_view kExpectedColumnName = "Expected column name";
constexpr std::string_view kUnsupportedConditionOperator = "Unsupported operator in condition: {}";
constexpr std::string_view kUnsupportedFilterOperator =
    "Unsupported operator in filter condition: {}";

thread_local std::string_view statement_text;

RouterError invalid(std::string_view message) {
  return RouterError::invalid_argument(std::string(message));
}

// The number a minus sign before a number literal stands for. Only that one form is read: any
// other unary form, a minus before a minus included, gives nothing, and so does an integer
// whose negation does not fit.
std::optional<quorvel_parser::NumberValue> negated_number(const Expr& expr) {
  const auto* unary = expr.kind.get_if<ExprKind::Unary>();
  if (unary == nullptr || unary->op != quorvel_parser::UnaryOp::Neg) return std::nullopt;
  if (const auto* integer = literal_of<Literal::Integer>(*unary->operand)) {
    if (integer->value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -integer->value;
  }
  if (const auto* number = literal_of<Literal::Float>(*unary->operand)) return -number->value;
  return std::nullopt;
}

// The conversions that accept every literal, a negated number literal and a bare name differ
// only in the target type: `Target` supplies one constructor per literal kind and one for a
// name.
template <typename Target>
std::optional<typename Target::Type> literal_or_name(const Expr& expr) {
  if (const auto* name = expr.kind.get_if<quorvel_parser::Ident>()) return Target::name(name->name);
  if (auto negated = negated_number(expr)) {
    return std::visit([](auto v) -> typename Target::Type { return Target::of(v); }, *negated);
  }
  const auto* literal = expr.kind.get_if<Literal>();
  if (literal == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& v) -> typename Target::Type {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Literal::Null>) {
          return Target::null();
        } else if constexpr (std::is_same_v<T, Literal::String>) {
          return Target::name(v.value);
        } else {
          return Target::of(v.value);
        }
      },
      literal->value);
}

struct ToValue {
  using Type = Value;
  static Value null() { return Value::null(); }
  static Value name(const std::string& text) { return Value::of_string(text); }
  static Value of(bool v) { return Value::of_bool(v); }
  static Value of(std::int64_t v) { return Value::of_int(v); }
  static Value of(double v) { return Value::of_float(v); }
};

struct ToFilterValue {
  using Type = FilterValue;
  static FilterValue null() { return FilterValue::of_null(); }
  static FilterValue name(const std::string& text) { return FilterValue::of_string(text); }
  static FilterValue of(bool v) { return FilterValue::of_bool(v); }
  static FilterValue of(std::int64_t v) { return FilterValue::of_int(v); }
  static FilterValue of(double v) { return FilterValue::of_float(v); }
};

struct ToPropertyValue {
  using Type = PropertyValue;
  static PropertyValue null() { return PropertyValue::of_null(); }
  static PropertyValue name(const std::string& text) { return PropertyValue::of_string(text); }
  static PropertyValue of(bool v) { return PropertyValue::of_bool(v); }
  static PropertyValue of(std::int64_t v) { return PropertyValue::of_int(v); }
  static PropertyValue of(double v) { return PropertyValue::of_float(v); }
};

// A string literal's text or a bare name's, for the two conversions that differ only in
// their refusal.
const std::string* string_or_name(const Expr& expr) {
  if (const auto* name = expr.kind.get_if<quorvel_parser::Ident>()) return &name->name;
  const auto* literal = expr.kind.get_if<Literal>();
  if (literal == nullptr) return nullptr;
  const auto* text = std::get_if<Literal::String>(&literal->value);
  return text == nullptr ? nullptr : &text->value;
}

// A comparison leaf of either filter tree: both name their leaves alike.
template <typename Node, typename V>
Node compare(BinaryOp op, std::string name, V value) {
  switch (op) {
    case BinaryOp::Eq:
      return Node::eq(std::move(name), std::move(value));
    case BinaryOp::Ne:
      return Node::ne(std::move(name), std::move(value));
    case BinaryOp::Lt:
      return Node::lt(std::move(name), std::move(value));
    case BinaryOp::Le:
      return Node::le(std::move(name), std::move(value));
    case BinaryOp::Gt:
      return Node::gt(std::move(name), std::move(value));
    default:
      return Node::ge(std::move(name), std::move(value));
  }
}

// The two filter trees are read alike; `Tree` names the target's value, joins and refusal
// texts. A relational condition keeps the shape that was written, so the engine sees the
// grouping it was given. An embedding filter is evaluated by recursion over its tree, so each
// run of one operator (a OR b OR c ..., however parenthesised) becomes a balanced tree whose
// height grows with the logarithm of its length.
struct RelationalTree {
  using Type = Condition;
  static constexpr bool kBalanceRuns = false;
  static constexpr std::string_view kExpectedBinary = kExpectedConditionBinary;
  static constexpr std::string_view kUnsupported = kUnsupportedConditionOperator;
  static Result<Value> value(const Expr& expr) { return expr_to_value(expr); }
  static Condition join(BinaryOp op, Condition left, Condition right) {
    return op == BinaryOp::And ? std::move(left).and_(std::move(right))
                               : std::move(left).or_(std::move(right));
  }
};

struct FilterTree {
  using Type = FilterCondition;
  static constexpr bool kBalanceRuns = true;
  static constexpr std::string_view kExpectedBinary = kExpectedFilterBinary;
  static constexpr std::string_view kUnsupported = kUnsupportedFilterOperator;
  static Result<FilterValue> value(const Expr& expr) { return expr_to_filter_value(expr); }
  static FilterCondition join(BinaryOp op, FilterCondition left, FilterCondition right) {
    return op == BinaryOp::And ? FilterCondition::and_(std::move(left), std::move(right))
                               : FilterCondition::or_(std::move(left), std::move(right));
  }
};

const ExprKind::Binary* logical_join(const Expr& expr) {
  const auto* binary = expr.kind.get_if<ExprKind::Binary>();
  if (binary == nullptr || (binary->op != BinaryOp::And && binary->op != BinaryOp::Or)) {
    return nullptr;
  }
  return binary;
}

// One comparison, or the refusal of anything that is neither a comparison nor AND / OR.
template <typename Tree>
Result<typename Tree::Type> comparison(const Expr& expr) {
  const auto* binary = expr.kind.get_if<ExprKind::Binary>();
  if (binary == nullptr) return fail(RouterError::parse_error(std::string(Tree::kExpectedBinary)));
  switch (binary->op) {
    case BinaryOp::Eq:
    case BinaryOp::Ne:
    case BinaryOp::Lt:
    case BinaryOp::Le:
    case BinaryOp::Gt:
    case BinaryOp::Ge: {
      std::string column;
      if (const auto* name = binary->left->kind.get_if<quorvel_parser::Ident>()) {
        column = name->name;
      } else if (const auto* qualified = binary->left->kind.get_if<ExprKind::Qualified>()) {
        column = qualified->name.name;
      } else {
        return fail(RouterError::parse_error(std::string(kExpectedColumnName)));
      }
      QUORVEL_ASSIGN_OR_RETURN(auto value, Tree::value(*binary->right));
      return compare<typename Tree::Type>(binary->op, std::move(column), std::move(value));
    }
    default:
      return fail(RouterError::parse_error(
          fmt::format(fmt::runtime(Tree::kUnsupported), quorvel_parser::debug(binary->op))));
  }
}

// The operands of the run of `op` that `join` heads, left to right: every operand reached
// through joins of the same operator, whatever their parentheses.
void run_operands(const ExprKind::Binary& join, std::vector<const Expr*>& operands) {
  std::vector<const Expr*> pending = {join.right.get(), join.left.get()};
  while (!pending.empty()) {
    const Expr* next = pending.back();
    pending.pop_back();
    const ExprKind::Binary* inner = logical_join(*next);
    if (inner != nullptr && inner->op == join.op) {
      pending.push_back(inner->right.get());
      pending.push_back(inner->left.get());
    } else {
      operands.push_back(next);
    }
  }
}

// The last `count` values, taken off `values`, joined by `op`: neighbours first, level by
// level, so two make one join and more a tree of logarithmic height, in their order.
template <typename Tree>
typename Tree::Type join_balanced(BinaryOp op, std::vector<typename Tree::Type>& values,
                                  std::size_t count) {
  const std::size_t first = values.size() - count;
  while (count > 1) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; i += 2) {
      auto& left = values[first + i];
      values[first + kept] = i + 1 < count
                                 ? Tree::join(op, std::move(left), std::move(values[first + i + 1]))
                                 : std::move(left);
      ++kept;
    }
    count = kept;
  }
  typename Tree::Type joined = std::move(values[first]);
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(first), values.end());
  return joined;
}

// Converts with work lists rather than recursion, so a chain of any length takes the same
// native stack. Operands are converted left to right, so the refusal is that of the first
// operand refused, as the statement reads.
template <typename Tree>
Result<typename Tree::Type> to_tree(const Expr& root) {
  using Type = typename Tree::Type;
  // An operand to convert, or (expr == nullptr) the join of the last `count` values by `op`.
  struct Step {
    const Expr* expr;
    BinaryOp op;
    std::size_t count;
  };
  std::vector<Step> steps = {{&root, BinaryOp::And, 0}};
  std::vector<Type> values;
  std::vector<const Expr*> operands;
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    if (step.expr == nullptr) {
      values.push_back(join_balanced<Tree>(step.op, values, step.count));
      continue;
    }
    const ExprKind::Binary* join = logical_join(*step.expr);
    if (join == nullptr) {
      QUORVEL_ASSIGN_OR_RETURN(Type leaf, comparison<Tree>(*step.expr));
      values.push_back(std::move(leaf));
      continue;
    }
    operands.clear();
    if constexpr (Tree::kBalanceRuns) {
      run_operands(*join, operands);
    } else {
      operands = {join->left.get(), join->right.get()};
    }
    steps.push_back({nullptr, join->op, operands.size()});
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
      steps.push_back({*it, BinaryOp::And, 0});
    }
  }
  return std::move(values.back());
}

}  // namespace

StatementTextScope::StatementTextScope(std::string_view text)
    : outer_(std::exchange(statement_text, text)) {}

StatementTextScope::~StatementTextScope() { statement_text = outer_; }

std::string expression_text(const Expr& expr) {
  const std::size_t start = expr.span.start.offset;
  const std::size_t end = expr.span.end.offset;
  if (start < end && end <= statement_text.size()) {
    return std::string(statement_text.substr(start, end - start));
  }
  return expression_form_name(expr);
}

Result<Value> expr_to_value(const Expr& expr) {
  if (auto value = literal_or_name<ToValue>(expr)) return std::move(*value);
  return fail(RouterError::parse_error(fmt::format(kCannotConvertValue, expression_text(expr))));
}

Result<std::vector<float>> exprs_to_vector(const std::vector<Expr>& elements) {
  std::vector<float> vector;
  vector.reserve(elements.size());
  for (const Expr& element : elements) {
    QUORVEL_ASSIGN_OR_RETURN(float component, expr_to_f32(element));
    vector.push_back(component);
  }
  return vector;
}

Result<float> expr_to_f32(const Expr& expr) {
  std::optional<quorvel_parser::NumberValue> number;
  if (const auto* integer = literal_of<Literal::Integer>(expr)) {
    number = integer->value;
  } else if (const auto* floating = literal_of<Literal::Float>(expr)) {
    number = floating->value;
  } else {
    number = negated_number(expr);
  }
  if (!number) return fail(invalid(kExpectedNumber));
  if (const std::optional<float> component = to_finite_f32(*number)) return *component;
  return fail(f32_out_of_range(expression_text(expr)));
}

RouterError f32_out_of_range(std::string_view written) {
  return invalid(fmt::format(kOutOfFloatRange, quorvel_parser::shown_number(written)));
}

Result<std::uint64_t> expr_to_u64(const Expr& expr) {
  const auto* integer = literal_of<Literal::Integer>(expr);
  if (integer == nullptr || integer->value < 0) return fail(invalid(kExpectedPositiveInteger));
  return static_cast<std::uint64_t>(integer->value);
}

Result<std::vector<std::uint8_t>> expr_to_bytes(const Expr& expr) {
  const auto* text = literal_of<Literal::String>(expr);
  if (text == nullptr) return fail(invalid(kExpectedBlobData));
  return std::vector<std::uint8_t>(text->value.begin(), text->value.end());
}

Result<std::string> expr_to_string(const Expr& expr) {
  if (const std::string* text = string_or_name(expr)) return *text;
  return fail(invalid(kExpectedString));
}

Result<std::string> eval_string_expr(const Expr& expr) {
  if (const std::string* text = string_or_name(expr)) return *text;
  return fail(invalid(kExpectedStringOrIdentifier));
}

Result<FilterValue> expr_to_filter_value(const Expr& expr) {
  if (auto value = literal_or_name<ToFilterValue>(expr)) return std::move(*value);
  return fail(
      RouterError::parse_error(fmt::format(kCannotConvertFilterValue, expression_text(expr))));
}

Result<PropertyValue> expr_to_property_value(const Expr& expr) {
  if (auto value = literal_or_name<ToPropertyValue>(expr)) return std::move(*value);
  return fail(invalid(kCannotConvertPropertyValue));
}

Result<graph_engine::PropertyMap> properties_to_map(
    const std::vector<quorvel_parser::Property>& properties) {
  graph_engine::PropertyMap map;
  for (const auto& property : properties) {
    auto value = literal_or_name<ToPropertyValue>(property.value);
    if (!value) {
      return fail(RouterError::invalid_argument(
          fmt::format(kInvalidPropertyValue, expression_text(property.value))));
    }
    map.insert_or_assign(property.key.name, std::move(*value));
  }
  return map;
}

graph_engine::PropertyMap properties_to_map_or_null(
    const std::vector<quorvel_parser::Property>& properties) {
  graph_engine::PropertyMap map;
  for (const auto& property : properties) {
    map.insert_or_assign(
        property.key.name,
        literal_or_name<ToPropertyValue>(property.value).value_or(PropertyValue::of_null()));
  }
  return map;
}

StringMap properties_to_string_map(const std::vector<quorvel_parser::Property>& properties) {
  StringMap map;
  for (const auto& property : properties) {
    if (const std::string* text = string_or_name(property.value)) {
      map.insert_or_assign(property.key.name, *text);
    }
  }
  return map;
}

Result<StringMap> properties_to_entity_fields(
    const std::vector<quorvel_parser::Property>& properties) {
  StringMap map;
  for (const auto& property : properties) {
    const std::string* text = string_or_name(property.value);
    if (text == nullptr) {
      return fail(RouterError::invalid_argument(
          fmt::format(kInvalidPropertyValue, expression_text(property.value))));
    }
    map.insert_or_assign(property.key.name, *text);
  }
  return map;
}

Result<BatchEntityInput> batch_entity_to_input(const quorvel_parser::BatchEntityDef& entity) {
  BatchEntityInput input;
  QUORVEL_ASSIGN_OR_RETURN(input.key, expr_to_string(entity.key));
  QUORVEL_ASSIGN_OR_RETURN(input.properties, properties_to_entity_fields(entity.properties));
  if (entity.embedding) {
    QUORVEL_ASSIGN_OR_RETURN(input.embedding, exprs_to_vector(*entity.embedding));
  }
  return input;
}

Result<Condition> expr_to_condition(const Expr& expr) { return to_tree<RelationalTree>(expr); }

Result<FilterCondition> expr_to_filter_condition(const Expr& expr) {
  // An embedding filter is evaluated, and freed, level by level, so a tree a host built is held
  // to the height the parser allows before anything is made of it.
  if (quorvel_parser::tree_height(expr) > quorvel_parser::kMaxExprDepth) {
    return fail(
        RouterError::parse_error(quorvel_parser::ParseError::too_deep(expr.span).message()));
  }
  return to_tree<FilterTree>(expr);
}

StringMap properties_to_strings(const graph_engine::PropertyMap& properties) {
  StringMap texts;
  for (const auto& [key, value] : properties) texts.emplace(key, property_to_string(value));
  return texts;
}

}  // namespace quorvel::query_router

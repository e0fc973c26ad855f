#include "query_router/statements/expr_convert.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "platform/error.hpp"
#include "query_router/results/text_format.hpp"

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
constexpr std::string_view kNullFilterText = "null";

RouterError invalid(std::string_view message) {
  return RouterError::invalid_argument(std::string(message));
}

template <typename L>
const L* literal_of(const Expr& expr) {
  const auto* literal = expr.kind.get_if<Literal>();
  return literal == nullptr ? nullptr : std::get_if<L>(&literal->value);
}

// The number a minus sign before a number literal stands for. Only that one form is read: any
// other unary form, a minus before a minus included, gives nothing, and so does an integer
// whose negation does not fit.
std::optional<std::variant<std::int64_t, double>> negated_number(const Expr& expr) {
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
  static FilterValue null() { return FilterValue::of_string(std::string(kNullFilterText)); }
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

// The two filter trees share their shape; `Tree` names the target's value, joins and
// refusal texts.
struct RelationalTree {
  using Type = Condition;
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
  static constexpr std::string_view kExpectedBinary = kExpectedFilterBinary;
  static constexpr std::string_view kUnsupported = kUnsupportedFilterOperator;
  static Result<FilterValue> value(const Expr& expr) { return expr_to_filter_value(expr); }
  static FilterCondition join(BinaryOp op, FilterCondition left, FilterCondition right) {
    return op == BinaryOp::And ? FilterCondition::and_(std::move(left), std::move(right))
                               : FilterCondition::or_(std::move(left), std::move(right));
  }
};

// The parser bounds the height of every tree it builds, so the recursion is bounded too.
template <typename Tree>
Result<typename Tree::Type> to_tree(const Expr& expr) {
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
    case BinaryOp::And:
    case BinaryOp::Or: {
      QUORVEL_ASSIGN_OR_RETURN(auto left, to_tree<Tree>(*binary->left));
      QUORVEL_ASSIGN_OR_RETURN(auto right, to_tree<Tree>(*binary->right));
      return Tree::join(binary->op, std::move(left), std::move(right));
    }
    default:
      return fail(RouterError::parse_error(
          fmt::format(fmt::runtime(Tree::kUnsupported), quorvel_parser::debug(binary->op))));
  }
}

}  // namespace

Result<Value> expr_to_value(const Expr& expr) {
  if (auto value = literal_or_name<ToValue>(expr)) return std::move(*value);
  return fail(RouterError::parse_error(fmt::format(kCannotConvertValue, expr.kind.debug())));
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
  if (const auto* integer = literal_of<Literal::Integer>(expr)) {
    return static_cast<float>(integer->value);
  }
  if (const auto* number = literal_of<Literal::Float>(expr))
    return static_cast<float>(number->value);
  if (auto negated = negated_number(expr)) {
    return std::visit([](auto v) { return static_cast<float>(v); }, *negated);
  }
  return fail(invalid(kExpectedNumber));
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
  return fail(RouterError::parse_error(fmt::format(kCannotConvertFilterValue, expr.kind.debug())));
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
          fmt::format(kInvalidPropertyValue, property.value.kind.debug())));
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
          fmt::format(kInvalidPropertyValue, property.value.kind.debug())));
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
  return to_tree<FilterTree>(expr);
}

StringMap properties_to_strings(const graph_engine::PropertyMap& properties) {
  StringMap texts;
  for (const auto& [key, value] : properties) texts.emplace(key, property_to_string(value));
  return texts;
}

}  // namespace quorvel::query_router

#pragma once

// `Condition`: the WHERE tree of the relational engine. Comparisons of one column of a row with
// one value (Eq, Ne, Lt, Le, Gt, Ge), And and Or of two conditions, and True.
//
// A condition owns its whole tree; copies are deep. Evaluation reads the tree and the row and
// changes nothing, so one condition may be evaluated for many rows on many threads at once.
// Trees of any depth can be built, copied and destroyed without deep recursion; evaluation
// refuses nodes deeper than the caller's maximum.
//
// Comparisons never convert between kinds: Int and Float neither equal nor order each other,
// Null equals Null but orders with nothing, Bool orders with nothing. A column the row does not
// hold makes every comparison false except Ne, which is true. The column "_id" is the row id as
// an Int (ids above the largest Int compare as the largest Int), unless the row holds a value
// of that name.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "relational_engine/error.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::relational_engine {

class Condition {
 public:
  enum class Kind : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, And, Or, True };

  static Condition eq(std::string column, Value value) {
    return leaf(Kind::Eq, std::move(column), std::move(value));
  }
  static Condition ne(std::string column, Value value) {
    return leaf(Kind::Ne, std::move(column), std::move(value));
  }
  static Condition lt(std::string column, Value value) {
    return leaf(Kind::Lt, std::move(column), std::move(value));
  }
  static Condition le(std::string column, Value value) {
    return leaf(Kind::Le, std::move(column), std::move(value));
  }
  static Condition gt(std::string column, Value value) {
    return leaf(Kind::Gt, std::move(column), std::move(value));
  }
  static Condition ge(std::string column, Value value) {
    return leaf(Kind::Ge, std::move(column), std::move(value));
  }
  // The condition every row satisfies.
  static Condition true_() { return Condition(Kind::True); }

  // And / Or of this condition (left) and `other` (right). `and` and `or` are C++ operator
  // spellings, hence the trailing underscore.
  Condition and_(Condition other) &&;
  Condition or_(Condition other) &&;

  Condition(const Condition& other);
  Condition& operator=(const Condition& other);
  Condition(Condition&&) noexcept = default;
  Condition& operator=(Condition&&) noexcept;
  ~Condition();

  Kind kind() const { return kind_; }
  // The compared column and value of a comparison; empty for And, Or and True.
  const std::string& column() const { return column_; }
  const Value& value() const { return value_; }
  // The operands of And and Or; nullptr for the other kinds.
  const Condition* left() const { return left_.get(); }
  const Condition* right() const { return right_.get(); }

  // Calls `visit(const Condition&)` with each comparison of the tree, depth first, left operand
  // first, stepping over And, Or and True, until `visit` returns false. Walks with its own
  // stack, so trees of any depth are safe. Returns whether every comparison was visited.
  template <typename Visit>
  bool for_each_comparison(Visit&& visit) const {
    std::vector<const Condition*> pending = {this};
    while (!pending.empty()) {
      const Condition* node = pending.back();
      pending.pop_back();
      switch (node->kind()) {
        case Kind::And:
        case Kind::Or:
          pending.push_back(node->right());
          pending.push_back(node->left());
          break;
        case Kind::True:
          break;
        default:
          if (!visit(*node)) return false;
      }
    }
    return true;
  }

  // Whether `row` satisfies the condition, the node itself standing at `depth`. Fails with
  // ConditionTooDeep (carrying `max_depth`) when evaluation reaches a node deeper than
  // `max_depth`; the test precedes everything else of the node, and short-circuited operands
  // are never reached. Callers start at depth 0.
  platform::Result<bool, RelationalError> evaluate_with_depth(const Row& row, std::size_t depth,
                                                              std::size_t max_depth) const;

  // The comparison steps of the evaluation: whether the row's `column` compares to `value` with
  // the wanted order (less or greater), at most / at least. False when the column is missing or
  // the two values are not comparable.
  static bool compare_ord(const Row& row, std::string_view column, const Value& value,
                          std::partial_ordering wanted);
  static bool compare_ord_le(const Row& row, std::string_view column, const Value& value);
  static bool compare_ord_ge(const Row& row, std::string_view column, const Value& value);

  // Deep structural equality: same kinds, columns, values (by Value equality) and operands.
  friend bool operator==(const Condition& a, const Condition& b);

 private:
  explicit Condition(Kind kind) : kind_(kind) {}
  static Condition leaf(Kind kind, std::string column, Value value);
  Condition join(Kind kind, Condition other) &&;
  void release_children() noexcept;

  Kind kind_;
  std::string column_;
  Value value_;
  std::unique_ptr<Condition> left_;
  std::unique_ptr<Condition> right_;
};

}  // namespace quorvel::relational_engine

/*
 * Builds, copies, compares and evaluates the tree of comparisons, And and Or that a row is tested
 * against. The factories make each node with two operands or none, which lets the walks here test
 * left_ alone. Evaluation finds a leaf's cell through row_value, then tests equality directly or
 * turns cell and value into a partial ordering, where a missing column counts as unordered.
 * Copying, comparing and destroying keep their pending nodes in a vector, while evaluation
 * recurses and relies on its depth limit to bound the call stack.
 */
#include "relational_engine/condition.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace quorvel::relational_engine {

namespace {

// The value a comparison reads from the row: the first pair of that name, else the row id for
// "_id", else nothing. `id_slot` holds the row id's value when that is the answer.
const Value* row_value(const Row& row, std::string_view column, Value& id_slot) {
  for (const auto& [name, value] : row.values) {
    if (name == column) return &value;
  }
  if (column != kRowIdColumn) return nullptr;
  // An id of 2^63 cast without the minimum would become a negative Int and order below id 1;
  // clamped first, it becomes 2^63 - 1.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  id_slot = Value::of_int(static_cast<std::int64_t>(std::min(row.id, kMax)));
  // The result points into the caller's slot, so the slot must live as long as the pointer is
  // read.
  return &id_slot;
}

std::partial_ordering order_of(const Row& row, std::string_view column, const Value& value) {
  Value id_slot;
  const Value* cell = row_value(row, column, id_slot);
  return cell == nullptr ? std::partial_ordering::unordered : cell->partial_cmp_value(value);
}

}  // namespace

Condition Condition::leaf(Kind kind, std::string column, Value value) {
  Condition c(kind);
  c.column_ = std::move(column);
  c.value_ = std::move(value);
  return c;
}

Condition Condition::join(Kind kind, Condition other) && {
  Condition c(kind);
  // Only the root's fields and child pointers move into the new node, so joining costs the same
  // however deep the tree is.
  c.left_ = std::make_unique<Condition>(std::move(*this));
  c.right_ = std::make_unique<Condition>(std::move(other));
  return c;
}

Condition Condition::and_(Condition other) && {
  return std::move(*this).join(Kind::And, std::move(other));
}
Condition Condition::or_(Condition other) && {
  return std::move(*this).join(Kind::Or, std::move(other));
}

// Copying and destroying walk the tree with an explicit stack: the router builds long chains
// of And and Or from WHERE text, and a recursive walk of such a chain could exhaust the stack.
Condition::Condition(const Condition& other)
    : kind_(other.kind_), column_(other.column_), value_(other.value_) {
  // Each pair is a source node and its copy, whose own fields are already filled in and whose
  // operands are still to be made.
  std::vector<std::pair<const Condition*, Condition*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [source, target] = pending.back();
    pending.pop_back();
    if (source->left_ == nullptr) continue;
    for (auto [from, to] : {std::pair{source->left_.get(), &target->left_},
                            std::pair{source->right_.get(), &target->right_}}) {
      // make_unique cannot reach the private constructor, hence the plain new.
      auto node = std::unique_ptr<Condition>(new Condition(from->kind_));
      node->column_ = from->column_;
      node->value_ = from->value_;
      // The raw pointer outlives the move below, which passes on ownership but leaves the node at
      // its address.
      pending.emplace_back(from, node.get());
      *to = std::move(node);
    }
  }
}

Condition& Condition::operator=(const Condition& other) {
  // The whole copy exists before the old tree is released, so a copy that throws leaves this
  // condition unchanged, and assigning from one of its own operands works.
  if (this != &other) *this = Condition(other);
  return *this;
}

Condition& Condition::operator=(Condition&& other) noexcept {
  if (this != &other) {
    // The old operands are destroyed before `other` is read, so `other` must not be a node inside
    // this tree.
    release_children();
    // The source keeps its kind but loses its operands, so a moved-from And or Or must be assigned
    // again before it is evaluated.
    kind_ = other.kind_;
    column_ = std::move(other.column_);
    value_ = std::move(other.value_);
    left_ = std::move(other.left_);
    right_ = std::move(other.right_);
  }
  return *this;
}

Condition::~Condition() { release_children(); }

void Condition::release_children() noexcept {
  std::vector<std::unique_ptr<Condition>> doomed;
  if (left_) doomed.push_back(std::move(left_));
  if (right_) doomed.push_back(std::move(right_));
  while (!doomed.empty()) {
    std::unique_ptr<Condition> node = std::move(doomed.back());
    doomed.pop_back();
    // The operands leave the node before it dies at the end of the pass, so its destructor finds
    // nothing to release and the calls do not nest.
    if (node->left_) doomed.push_back(std::move(node->left_));
    if (node->right_) doomed.push_back(std::move(node->right_));
  }
}

bool operator==(const Condition& a, const Condition& b) {
  std::vector<std::pair<const Condition*, const Condition*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Equal kinds mean both nodes have operands or neither has, so y's pointers need no test
    // below. NaN equals nothing, so a comparison with NaN differs even from its own copy.
    if (x->kind_ != y->kind_ || x->column_ != y->column_ || !(x->value_ == y->value_)) return false;
    if (x->left_ != nullptr) {
      pending.emplace_back(x->left_.get(), y->left_.get());
      pending.emplace_back(x->right_.get(), y->right_.get());
    }
  }
  return true;
}

bool Condition::compare_ord(const Row& row, std::string_view column, const Value& value,
                            std::partial_ordering wanted) {
  // A missing column yields unordered, so `wanted` must not be unordered or rows without the
  // column would match.
  return order_of(row, column, value) == wanted;
}

bool Condition::compare_ord_le(const Row& row, std::string_view column, const Value& value) {
  const auto order = order_of(row, column, value);
  // Testing for "not greater" instead would also accept unordered, letting missing columns and NaN
  // through.
  return order == std::partial_ordering::less || order == std::partial_ordering::equivalent;
}

bool Condition::compare_ord_ge(const Row& row, std::string_view column, const Value& value) {
  const auto order = order_of(row, column, value);
  return order == std::partial_ordering::greater || order == std::partial_ordering::equivalent;
}

platform::Result<bool, RelationalError> Condition::evaluate_with_depth(
    const Row& row, std::size_t depth, std::size_t max_depth) const {
  if (depth > max_depth) return platform::fail(RelationalError::condition_too_deep(max_depth));
  switch (kind_) {
    case Kind::Eq:
    case Kind::Ne: {
      Value id_slot;
      const Value* cell = row_value(row, column_, id_slot);
      const bool equal = cell != nullptr && *cell == value_;
      // Against Null, a stored Null makes Ne false, but a missing column makes it true, since no
      // cell means not equal.
      return kind_ == Kind::Eq ? equal : !equal;
    }
    case Kind::Lt:
      return compare_ord(row, column_, value_, std::partial_ordering::less);
    case Kind::Gt:
      return compare_ord(row, column_, value_, std::partial_ordering::greater);
    case Kind::Le:
      return compare_ord_le(row, column_, value_);
    case Kind::Ge:
      return compare_ord_ge(row, column_, value_);
    case Kind::And:
    case Kind::Or: {
      QUORVEL_ASSIGN_OR_RETURN(bool left, left_->evaluate_with_depth(row, depth + 1, max_depth));
      // And stops at the first false, Or at the first true.
      if (left == (kind_ == Kind::Or)) return left;
      // Here the left operand was true for And or false for Or, so the right one alone decides the
      // result.
      return right_->evaluate_with_depth(row, depth + 1, max_depth);
    }
    case Kind::True:
      return true;
  }
  return false;
}

}  // namespace quorvel::relational_engine

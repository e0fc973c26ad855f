/*
 * Tests conditions from outside, by evaluating them against small rows and by copying, comparing
 * and moving whole trees. Most evaluations go through holds, which starts at depth 0 and treats an
 * evaluation error as a test failure; the depth tests call evaluate_with_depth directly where they
 * expect an error. Deep trees come from chain_of_ands, whose true left operands force evaluation
 * down to the last leaf.
 */
#include "relational_engine/condition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::relational_engine {
namespace {

// The expected error message in the depth test spells this number out, so the two must change
// together.
constexpr std::size_t kMaxDepth = 64;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An error fails the test even where false is expected, so a refused condition cannot pass for one
// that does not hold. The message is read only on failure, when there is an error to read.
bool holds(const Condition& condition, const Row& row) {
  auto result = condition.evaluate_with_depth(row, 0, kMaxDepth);
  EXPECT_TRUE(result) << result.error().message();
  return result.value_or(false);
}

// A chain of `levels` And nodes, each with a true leaf on its left, ending in `last`.
Condition chain_of_ands(std::size_t levels, Condition last) {
  Condition tree = std::move(last);
  // Each pass puts the tree so far on the right of a new root, so `last` ends at depth `levels`.
  // With 2 levels the root is at depth 0, the second And at depth 1 and `last` at depth 2.
  for (std::size_t i = 0; i < levels; ++i) tree = Condition::true_().and_(std::move(tree));
  return tree;
}

TEST(ConditionEvaluation, Comparisons) {
  // "i" and "f" hold the same number in different kinds, so a case that mixes Int and Float can
  // fail only because of the kinds.
  const Row row{3,
                {{"i", Value::of_int(5)},
                 {"f", Value::of_float(5.0)},
                 {"s", Value::of_string("b")},
                 {"n", Value::null()},
                 {"flag", Value::of_bool(true)},
                 {"nan", Value::of_float(kNaN)}}};
  // `why` is printed when a case fails, as the loop below reports every case from the same line.
  struct Case {
    Condition condition;
    bool holds;
    const char* why;
  } cases[] = {
      {Condition::eq("i", Value::of_int(5)), true, "equal ints"},
      {Condition::eq("i", Value::of_float(5.0)), false, "Int never equals Float"},
      {Condition::ge("i", Value::of_float(5.0)), false, "Int and Float do not order"},
      {Condition::lt("f", Value::of_float(5.5)), true, "float order"},
      {Condition::le("f", Value::of_float(5.0)), true, "at most, equal"},
      {Condition::gt("s", Value::of_string("a")), true, "text order"},
      {Condition::ge("s", Value::of_string("bb")), false, "a proper prefix is less"},
      {Condition::eq("n", Value::null()), true, "Null equals Null"},
      {Condition::ne("i", Value::null()), true, "a value is not Null"},
      {Condition::le("n", Value::null()), false, "Null orders with nothing"},
      {Condition::lt("flag", Value::of_bool(true)), false, "Bool orders with nothing"},
      {Condition::ge("flag", Value::of_bool(true)), false, "not even at least itself"},
      {Condition::lt("i", Value::of_float(kNaN)), false, "NaN orders with nothing"},
      {Condition::ne("nan", Value::of_float(kNaN)), true, "NaN equals nothing"},
      {Condition::ne("missing", Value::of_int(1)), true, "Ne holds on a missing column"},
      {Condition::eq("missing", Value::null()), false, "a missing column is not Null"},
      {Condition::lt("missing", Value::of_int(1)), false, "missing: no order"},
      {Condition::eq("_id", Value::of_int(3)), true, "the row id"},
      {Condition::ge("_id", Value::of_float(3.0)), false, "the row id is an Int"},
      {Condition::lt("_id", Value::of_int(4)), true, "the row id orders as an Int"},
      {Condition::true_(), true, "True"},
      {Condition::eq("i", Value::of_int(5)).and_(Condition::eq("s", Value::of_string("x"))), false,
       "And"},
      {Condition::eq("i", Value::of_int(6)).or_(Condition::eq("s", Value::of_string("b"))), true,
       "Or"},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(c.condition, row), c.holds) << c.why;
  // True reads nothing from the row, so even a row without columns satisfies it.
  EXPECT_TRUE(holds(Condition::true_(), Row{}));
}

TEST(ConditionEvaluation, RowIdColumn) {
  // A real column named "_id" wins over the row id.
  const Row shadowed{3, {{"_id", Value::of_string("x")}}};
  EXPECT_TRUE(holds(Condition::eq("_id", Value::of_string("x")), shadowed));
  // The row's id is 3, yet the stored text is what gets compared, and a text does not equal an
  // Int.
  EXPECT_FALSE(holds(Condition::eq("_id", Value::of_int(3)), shadowed));

  // Ids above the largest Int compare as the largest Int.
  const auto kMaxInt = Value::of_int(std::numeric_limits<std::int64_t>::max());
  // 2^63 is the first id that does not fit an Int and the second value is the last possible id, so
  // both ends of the clamped range are covered.
  for (std::uint64_t id : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_TRUE(holds(Condition::eq("_id", kMaxInt), Row{id, {}})) << id;
  }
}

TEST(ConditionEvaluation, DepthLimit) {
  const Row row{1, {}};
  // Leaves of a chain of 64 Ands stand at depth 64: still evaluated.
  EXPECT_TRUE(holds(chain_of_ands(64, Condition::true_()), row));

  // The 65 Ands stand at depths 0 to 64, so the deepest one is still accepted and the error comes
  // from its left leaf at depth 65.
  auto too_deep = chain_of_ands(65, Condition::true_()).evaluate_with_depth(row, 0, kMaxDepth);
  // Stops the test here if evaluation succeeded, since the lines below read the error.
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind(), RelationalError::Kind::ConditionTooDeep);
  EXPECT_EQ(too_deep.error().message(), "Condition nesting exceeds maximum depth of 64");

  // A false left operand hides the too-deep right side; a true one reaches it.
  auto hidden = Condition::eq("a", Value::of_int(1)).and_(chain_of_ands(100, Condition::true_()));
  // The row has no column "a", so Eq is false and And returns before it enters the chain.
  EXPECT_FALSE(holds(hidden, row));
  // With "a" equal to 1 the left side holds, and evaluation runs into the chain until a node at
  // depth 65 is refused.
  EXPECT_FALSE(hidden.evaluate_with_depth(Row{1, {{"a", Value::of_int(1)}}}, 0, kMaxDepth));
  auto short_or = Condition::true_().or_(chain_of_ands(100, Condition::true_()));
  EXPECT_TRUE(holds(short_or, row));

  // The test precedes even a True node at the root.
  EXPECT_FALSE(Condition::true_().evaluate_with_depth(row, 5, 4));
}

TEST(ConditionTree, DeepChainsCopyCompareAndDestroyWithoutRecursion) {
  // At 300000 levels, one nested call per level could exhaust the stack, so building, copying,
  // comparing and destroying must all manage without.
  Condition deep = chain_of_ands(300000, Condition::eq("x", Value::of_int(1)));
  Condition copy = deep;
  EXPECT_TRUE(copy == deep);
  // Differs from `deep` only in the value of its last leaf, so comparing the two has to reach the
  // bottom of the chain to find the difference.
  Condition other = chain_of_ands(300000, Condition::eq("x", Value::of_int(2)));
  EXPECT_FALSE(other == deep);
  // The move assignment also has to release the 300000 levels `copy` held before; afterwards
  // `copy` ends in 2 while `deep` ends in 1.
  copy = std::move(other);
  EXPECT_FALSE(copy == deep);
}

TEST(ConditionTree, CopiesAreDeep) {
  Condition original =
      Condition::eq("a", Value::of_string("x")).or_(Condition::lt("b", Value::of_int(2)));
  Condition copy = original;
  // Destroys the original's operands, so the checks below would not find them if the copy had
  // shared its nodes.
  original = Condition::true_();
  // Must hold before the operands are read, because left() and right() are null for kinds other
  // than And and Or.
  ASSERT_EQ(copy.kind(), Condition::Kind::Or);
  EXPECT_EQ(copy.left()->column(), "a");
  EXPECT_EQ(copy.left()->value(), Value::of_string("x"));
  EXPECT_EQ(copy.right()->kind(), Condition::Kind::Lt);
  EXPECT_EQ(copy.right()->value(), Value::of_int(2));
}

}  // namespace
}  // namespace quorvel::relational_engine

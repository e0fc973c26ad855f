/*
 * Checks the engine's aggregates on one table, above all that two ways of computing them agree:
 * folding a column's cells straight from the slab, and folding the rows of a select. A second
 * engine over the same store, configured with a result limit, is held to the select, so both read
 * identical data. Row counts lie on both sides of 1000, where folds go from strict row order to
 * runs on the pool and the rule for ties and NaN changes. Random data comes from fixed seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "relational_engine/lib.hpp"
#include "relational_engine/simd.hpp"

namespace quorvel::relational_engine {
namespace {

Value I(std::int64_t v) { return Value::of_int(v); }
Value F(double v) { return Value::of_float(v); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each test starts with a new engine and an empty table whose columns all accept Null. Ids count
// up from 1 in insertion order, which the tests that delete by _id depend on.
class Aggregates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.create_table(
        "t", Schema{{Column{"n", ColumnType::Int, true}, Column{"x", ColumnType::Float, true},
                     Column{"s", ColumnType::String, true}},
                    {}}));
  }

  // A failed insert leaves only this helper, not the calling test, because ASSERT returns from the
  // function it stands in.
  void add(Value n, Value x = Value::null(), Value s = Value::null()) {
    ASSERT_TRUE(
        engine_.insert("t", {{"n", std::move(n)}, {"x", std::move(x)}, {"s", std::move(s)}}));
  }

  // Some tests open further engines on this one's store and still insert through engine_, so they
  // need both to see the same rows.
  RelationalEngine engine_ = RelationalEngine::with_store(tensor_store::TensorStore());
};

// A sum over nothing is 0, while an average, minimum or maximum over nothing has no value.
TEST_F(Aggregates, EmptyTables) {
  const Condition all = Condition::true_();
  EXPECT_EQ(engine_.count("t", all), 0u);
  // A condition other than True leaves the row_count shortcut and goes through the column filters.
  EXPECT_EQ(engine_.count("t", Condition::eq("n", I(1))), 0u);
  EXPECT_EQ(engine_.count_column("t", "n", all), 0u);
  EXPECT_EQ(engine_.sum("t", "n", all), 0.0);
  EXPECT_EQ(engine_.avg("t", "n", all), std::nullopt);
  EXPECT_EQ(engine_.min("t", "n", all), std::nullopt);
  EXPECT_EQ(engine_.max("t", "n", all), std::nullopt);
  EXPECT_EQ(engine_.count("nope", all).error().message(), "Table not found: nope");
}

// Nulls count as rows but not as values: n holds 1, Null and 3, so the count is 3, the sum 4 and
// the average 4 / 2, not 4 / 3.
TEST_F(Aggregates, NullsAndOtherKindsAreLeftOut) {
  add(I(1), Value::null(), Value::of_string("b"));
  add(Value::null(), Value::null(), Value::of_string("a"));
  add(I(3), Value::null(), Value::of_string("c"));
  const Condition all = Condition::true_();
  EXPECT_EQ(engine_.count("t", all), 3u);
  EXPECT_EQ(engine_.count_column("t", "n", all), 2u);
  // The condition leaves the rows with "b" and "a", and only the first of them has an n.
  EXPECT_EQ(engine_.count_column("t", "n", Condition::ne("s", Value::of_string("c"))), 1u);
  EXPECT_EQ(engine_.sum("t", "n", all), 4.0);
  EXPECT_EQ(engine_.avg("t", "n", all), 2.0);
  EXPECT_EQ(engine_.min("t", "n", all), I(1));
  EXPECT_EQ(engine_.max("t", "n", all), I(3));
  // Strings are no numbers and add nothing to a sum, yet they have an order, so the minimum below
  // finds one.
  EXPECT_EQ(engine_.sum("t", "s", all), 0.0);
  EXPECT_EQ(engine_.min("t", "s", all), Value::of_string("a"));
  // count_column looks the name up in the schema and refuses it. The sum and average do not: they
  // fall back to the select, find no value in any row and answer as for an empty column.
  for (const char* column : {"_id", "nope"}) {
    EXPECT_EQ(engine_.count_column("t", column, all).error().message(),
              std::string("Column not found: ") + column);
    EXPECT_EQ(engine_.sum("t", column, all), 0.0);
    EXPECT_EQ(engine_.avg("t", column, all), std::nullopt);
  }
  ASSERT_EQ(engine_.delete_rows("t", Condition::eq("_id", I(2))), 1u);
  EXPECT_EQ(engine_.count("t", all), 2u);
  EXPECT_EQ(engine_.count("t", Condition::ne("s", Value::of_string("z"))), 2u);
}

// The total, 2^63, is one more than the largest 64-bit integer. With two values the exact integer
// path allows magnitudes up to 2^52, so these are added as doubles instead.
TEST_F(Aggregates, IntegersAreSummedAsFloats) {
  add(I(std::int64_t{1} << 62));
  add(I(std::int64_t{1} << 62));
  EXPECT_EQ(engine_.sum("t", "n", Condition::true_()), std::ldexp(1.0, 63));
}

// A NaN orders against nothing, so in row order it is never replaced once it is the result, and
// never replaces a number that came first.
TEST_F(Aggregates, InOrderTheFirstOfIncomparableValuesStays) {
  add(I(0), F(kNaN));
  add(I(0), F(1.0));
  add(I(0), F(2.0));
  EXPECT_TRUE(std::isnan(*engine_.min("t", "x", Condition::true_()).value()->as_float()));
  EXPECT_TRUE(std::isnan(*engine_.max("t", "x", Condition::true_()).value()->as_float()));
  ASSERT_EQ(engine_.delete_rows("t", Condition::eq("_id", I(1))), 1u);
  // The expectations below hold only if this row comes after the two that remain, not in the
  // deleted row's place.
  add(I(0), F(kNaN));
  EXPECT_EQ(engine_.min("t", "x", Condition::true_()), F(1.0));
  EXPECT_EQ(engine_.max("t", "x", Condition::true_()), F(2.0));
}

// From 1000 rows the folds run on the pool; without ties their results are the in-order ones.
TEST_F(Aggregates, ParallelFoldsMatchTheInOrderFold) {
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < 1500; ++i) {
    // 2003 is prime and does not divide 7919, so the 1500 values are distinct, as a result free of
    // ties needs. They range from -1000 at i = 0 to 1002 at i = 280.
    const std::int64_t n = (i * 7919) % 2003 - 1000;
    total += n;
    // A quarter of a small integer is exact in binary, so the float minimum can be compared with
    // ==.
    add(I(n), F(static_cast<double>(n) / 4));
  }
  const Condition all = Condition::true_();
  EXPECT_EQ(engine_.sum("t", "n", all), static_cast<double>(total));
  EXPECT_EQ(engine_.avg("t", "n", all), static_cast<double>(total) / 1500);
  EXPECT_EQ(engine_.min("t", "n", all), I(-1000));
  EXPECT_EQ(engine_.max("t", "n", all), I(1002));
  EXPECT_EQ(engine_.min("t", "x", all), F(-250.0));
}

// A NaN met first stays the in-order answer; on the pool the later, comparable value wins.
TEST_F(Aggregates, TheRoadsDifferOnlyForIncomparableValues) {
  add(I(0), F(kNaN));
  // Brings the table to exactly 1000 rows, the smallest number that is folded on the pool.
  for (int i = 1; i < 1000; ++i) add(I(i), F(i));
  // Leaves out just the last row. The remaining 999 are folded in order, where the leading NaN
  // stays.
  const auto in_order = engine_.min("t", "x", Condition::lt("n", I(999)));
  ASSERT_TRUE(in_order.value());
  EXPECT_TRUE(std::isnan(*in_order.value()->as_float()));
  EXPECT_EQ(engine_.min("t", "x", Condition::true_()), F(1.0));
}

// Integer and float columns are folded straight from the slab's columns; a result limit sends
// the same work through select. Both must give the same answers, to the bit.
TEST_F(Aggregates, ColumnReadsAgreeWithSelectedRows) {
  RelationalConfig limited;
  // No table here gets near this limit. Its mere presence makes the column road decline, so this
  // engine always folds a select's rows.
  limited.max_query_result_rows = 1'000'000;
  const auto rows_road = RelationalEngine::with_store_and_config(engine_.store(), limited);
  std::mt19937_64 random(99);
  const double floats[] = {0.0, -0.0, 1.5, -2.25, kNaN, 1e300, 3.0};
  // Rows pile up over the rounds: the first three stay at 120 or fewer, and the fourth takes the
  // table past 1000.
  for (int round = 0; round < 6; ++round) {
    const int n = round < 3 ? 40 : 1300;
    for (int i = 0; i < n; ++i) {
      // Only nine different integers and seven floats occur, so ties are frequent, including 0.0
      // against -0.0.
      add(random() % 6 == 0 ? Value::null() : I(static_cast<std::int64_t>(random() % 9) - 4),
          random() % 6 == 0 ? Value::null() : F(floats[random() % std::size(floats)]));
    }
    // Deleting leaves holes among the slots, so a row's index and its slot number no longer match.
    ASSERT_TRUE(engine_.delete_rows("t", Condition::eq("n", I(3))));
    const Condition conditions[] = {
        Condition::true_(),
        Condition::gt("n", I(-2)),
        Condition::lt("x", F(2.0)).or_(Condition::eq("n", I(0))),
        Condition::true_().or_(Condition::gt("n", I(1))),
        Condition::lt("x", F(0.0)).or_(Condition::true_()),
        Condition::true_().and_(Condition::lt("n", I(2))),
        Condition::gt("n", I(0)).and_(Condition::true_().or_(Condition::eq("n", I(1))))};
    for (const Condition& c : conditions) {
      EXPECT_EQ(engine_.count("t", c), rows_road.count("t", c));
      for (const char* column : {"n", "x"}) {
        // Comparing bytes tells 0.0 from -0.0, which == calls equal, and lets a NaN match a NaN of
        // the same bits, which == never does.
        const auto same_bits = [](const auto& a, const auto& b) {
          return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(*a)) == 0);
        };
        EXPECT_TRUE(same_bits(std::optional<double>(engine_.sum("t", column, c).value()),
                              std::optional<double>(rows_road.sum("t", column, c).value())));
        EXPECT_TRUE(
            same_bits(engine_.avg("t", column, c).value(), rows_road.avg("t", column, c).value()));
        for (auto fold : {&RelationalEngine::min, &RelationalEngine::max}) {
          const auto a = (engine_.*fold)("t", column, c).value();
          const auto b = (rows_road.*fold)("t", column, c).value();
          ASSERT_EQ(a.has_value(), b.has_value());
          if (a) {
            // As text, two NaN results compare equal.
            EXPECT_EQ(a->debug_text(), b->debug_text()) << column << " round " << round;
          }
        }
      }
    }
  }
}

// The column road packs each run of rows and folds it with vector loops (integer sums exactly
// where no partial sum can round, float sums of several runs side by side); the row road folds
// row by row. Both must agree to the bit on tables of many runs, with the vector paths on and
// off: nulls, deleted rows, integers too large to sum exactly, NaN, infinities and signed
// zeros, and conditions selecting everything, a part, or nothing.
TEST_F(Aggregates, PackedRunFoldsAgreeWithRowByRowFolds) {
  RelationalConfig limited;
  limited.max_query_result_rows = 1'000'000;
  const auto rows_road = RelationalEngine::with_store_and_config(engine_.store(), limited);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // 0.1 and 7.0 / 3 are inexact and 1e300 swallows small addends, so adding a run's values in
  // another order would show in the sum.
  const double floats[] = {0.0, -0.0, 1.5, -2.25, 0.1, 1e300, -1e300, 3.0, 1e-300, 7.0 / 3};
  // Far above 2^53 / 4096 = 2^41, the largest magnitude a full run may hold and still be summed as
  // integers. Doubles of this size are 256 apart, so the additions really round.
  const std::int64_t huge = std::int64_t{1} << 60;
  std::mt19937_64 random(7);
  struct Shape {
    int rows;
    int null_in;  // one value in this many is Null; 0: none
    bool odd;     // NaN, infinities and integers too large to sum exactly now and then
  };
  // Each shape adds to the rows already there. The totals pass from under 1000 to one run, then to
  // about 11 and 18 runs, more than one group of eight. Odd values from the third shape stay for
  // the later ones.
  const Shape shapes[] = {
      {0, 5, false}, {900, 5, false}, {2500, 3, true}, {40000, 50, false}, {30000, 2, true}};
  const auto same_bits = [](const auto& a, const auto& b) {
    return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(*a)) == 0);
  };
  for (const Shape& shape : shapes) {
    for (int i = 0; i < shape.rows; ++i) {
      const bool odd = shape.odd && random() % 997 == 0;
      const std::int64_t n =
          odd ? (random() % 2 ? huge : -huge) + static_cast<std::int64_t>(random() % 1000)
              : static_cast<std::int64_t>(random() % 2001) - 1000;
      // Multiplying by n also varies the signs, so a zero factor gives both 0.0 and -0.0.
      const double x = odd ? (random() % 3 == 0 ? kNaN
                              : random() % 2    ? kInf
                                                : -kInf)
                           : floats[random() % std::size(floats)] * static_cast<double>(n);
      const auto null = [&] { return shape.null_in != 0 && random() % shape.null_in == 0; };
      add(null() ? Value::null() : I(n), null() ? Value::null() : F(x));
    }
    ASSERT_TRUE(engine_.delete_rows("t", Condition::eq("n", I(17))));
    // The last condition matches only the huge negative integers, so it selects nothing as long as
    // none has been added.
    const Condition conditions[] = {Condition::true_(), Condition::gt("n", I(-300)),
                                    Condition::lt("x", F(2.0)).or_(Condition::eq("n", I(0))),
                                    Condition::lt("n", I(-5000))};
    for (const bool vectors : {true, false}) {
      // Returns the setting it replaces, which is put back after the comparisons so that later
      // tests keep it.
      const bool before = simd::TEST_allow_vectors(vectors);
      for (const Condition& c : conditions) {
        for (const char* column : {"n", "x"}) {
          const std::string where = std::string(column) + " rows " + std::to_string(shape.rows);
          EXPECT_TRUE(same_bits(std::optional<double>(engine_.sum("t", column, c).value()),
                                std::optional<double>(rows_road.sum("t", column, c).value())))
              << where;
          EXPECT_TRUE(
              same_bits(engine_.avg("t", column, c).value(), rows_road.avg("t", column, c).value()))
              << where;
          for (auto fold : {&RelationalEngine::min, &RelationalEngine::max}) {
            const auto a = (engine_.*fold)("t", column, c).value();
            const auto b = (rows_road.*fold)("t", column, c).value();
            ASSERT_EQ(a.has_value(), b.has_value()) << where;
            if (!a) continue;
            EXPECT_EQ(a->debug_text(), b->debug_text()) << where;
            // Equal zeros of different sign must be settled the same way on both roads, so the
            // bits are compared too.
            EXPECT_TRUE(same_bits(a->as_float(), b->as_float())) << where;
          }
        }
      }
      simd::TEST_allow_vectors(before);
    }
  }
}

// A True side under Or selects every live row, never the slots of deleted ones.
TEST_F(Aggregates, DeletedRowsStayOutUnderTrueOrSides) {
  add(I(10));
  add(I(20));
  add(I(30));
  ASSERT_EQ(engine_.delete_rows("t", Condition::eq("n", I(20))), 1u);
  // No n exceeds 100, so the True side alone supplies the rows. Counting the deleted slot would
  // give 3 rows and a sum of 60.
  for (const Condition& c : {Condition::true_().or_(Condition::gt("n", I(100))),
                             Condition::gt("n", I(100)).or_(Condition::true_())}) {
    EXPECT_EQ(engine_.count("t", c), 2u);
    EXPECT_EQ(engine_.sum("t", "n", c), 40.0);
    EXPECT_EQ(engine_.avg("t", "n", c), 20.0);
    EXPECT_EQ(engine_.min("t", "n", c), I(10));
    EXPECT_EQ(engine_.max("t", "n", c), I(30));
    EXPECT_EQ(engine_.select_columnar("t", c, ColumnarSelectOptions{}).value().size(), 2u);
  }
}

// Folding straight from the column still keeps the select's time-out.
TEST_F(Aggregates, ColumnFoldsKeepTheSelectDeadline) {
  add(I(1));
  RelationalConfig timed;
  // Zero is a limit that has already run out, not the absence of one, so even a select of one row
  // fails.
  timed.default_query_timeout_ms = 0;
  const auto engine = RelationalEngine::with_store_and_config(engine_.store(), timed);
  const auto selected = engine.select("t", Condition::true_());
  ASSERT_FALSE(selected);
  // True reads the column without a filter and the second condition runs the filter first; both
  // must stop at the deadline.
  for (const Condition& c : {Condition::true_(), Condition::gt("n", I(0))}) {
    const auto summed = engine.sum("t", "n", c);
    ASSERT_FALSE(summed);
    // The select's own message is the yardstick, so the caller cannot tell which road was taken.
    EXPECT_EQ(summed.error().message(), selected.error().message());
  }
}

// The outermost condition is an And, so the shortcut for True does not apply. The column filters
// must decline so that matching_rows can report the error instead of a count.
TEST_F(Aggregates, DeepConditionsFailTheCount) {
  add(I(1));
  Condition deep = Condition::eq("n", I(1));
  // Wraps the comparison in 65 Ands, enough to pass the limit of 64.
  for (int i = 0; i < 65; ++i) deep = Condition::true_().and_(std::move(deep));
  EXPECT_EQ(engine_.count("t", deep).error().message(),
            "Condition nesting exceeds maximum depth of 64");
}

}  // namespace
}  // namespace quorvel::relational_engine

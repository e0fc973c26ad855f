/*
 * Checks the bitmap filters and folds against plain loops, and the columnar select against the row
 * select. The first tests call the simd functions directly, switching the vector paths on and off
 * around the same assertions. The fixture's tests then go through an engine holding one table, and
 * compare three answers where they can: the slots of the raw bitmap, the rows of the columnar
 * select and the rows of the projection select. Random data uses fixed seeds, so a failure repeats
 * on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

using Ids = std::vector<std::uint64_t>;

Value I(std::int64_t v) { return Value::of_int(v); }
Value F(double v) { return Value::of_float(v); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every filter against the one-value-at-a-time test, over lengths that end inside a step of
// four and inside a word, with the vector paths on and off.
TEST(SimdFilters, EveryBitIsTheValuesOwnComparison) {
  for (const bool vectors : {true, false}) {
    // The call hands back the previous setting, which is put back at the end of the round so that
    // later tests run as they would have.
    const bool before = simd::TEST_allow_vectors(vectors);
    // Seeded inside the loop, so the vector and the plain paths are given identical data.
    std::mt19937_64 random(7);
    const std::vector<double> special = {
        0.0, -0.0, 1.0, -1.0, kNaN, 1e-300, std::numeric_limits<double>::infinity()};
    for (std::size_t n : {0u, 1u, 3u, 4u, 6u, 63u, 64u, 65u, 130u, 200u}) {
      std::vector<std::int64_t> ints(n);
      std::vector<double> floats(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Values run from -3 to 3, so the literals -1, 0 and 2 are often met exactly and the
        // strict and non-strict filters differ.
        ints[i] = static_cast<std::int64_t>(random() % 7) - 3;
        floats[i] = special[random() % special.size()];
      }
      // The smallest integer catches a comparison done by subtraction, which would overflow. Index
      // 2 falls in the remainder when n is 3 and in a full step of four when n is 4.
      if (n > 2) ints[2] = std::numeric_limits<std::int64_t>::min();
      // Only lengths 130 and 200 reach this; index 70 is bit 6 of the second word.
      if (n > 70) ints[70] = std::numeric_limits<std::int64_t>::max();
      using IntFilter =
          void (*)(std::span<const std::int64_t>, std::int64_t, std::span<std::uint64_t>);
      const std::pair<IntFilter, bool (*)(std::int64_t, std::int64_t)> int_filters[] = {
          {simd::filter_eq_i64, [](std::int64_t a, std::int64_t b) { return a == b; }},
          {simd::filter_ne_i64, [](std::int64_t a, std::int64_t b) { return a != b; }},
          {simd::filter_lt_i64, [](std::int64_t a, std::int64_t b) { return a < b; }},
          {simd::filter_le_i64, [](std::int64_t a, std::int64_t b) { return a <= b; }},
          {simd::filter_gt_i64, [](std::int64_t a, std::int64_t b) { return a > b; }},
          {simd::filter_ge_i64, [](std::int64_t a, std::int64_t b) { return a >= b; }},
      };
      for (const auto& [filter, test] : int_filters) {
        for (std::int64_t literal : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{2}}) {
          // One word more than the values need, to show that nothing is set past the end: for n =
          // 65 there are three words, and bits 65 to 191 must stay zero.
          std::vector<std::uint64_t> words((n + 63) / 64 + 1, 0);
          filter(ints, literal, words);
          for (std::size_t i = 0; i < words.size() * 64; ++i) {
            const bool bit = (words[i / 64] >> (i % 64)) & 1;
            // The test on i comes first because the loop runs past the last value, where ints[i]
            // must not be read.
            ASSERT_EQ(bit, i < n && test(ints[i], literal)) << "n " << n << " at " << i;
          }
        }
      }
      using FloatFilter = void (*)(std::span<const double>, double, std::span<std::uint64_t>);
      const std::pair<FloatFilter, bool (*)(double, double)> float_filters[] = {
          {simd::filter_eq_f64, [](double a, double b) { return a == b; }},
          {simd::filter_lt_f64, [](double a, double b) { return a < b; }},
          {simd::filter_gt_f64, [](double a, double b) { return a > b; }},
      };
      for (const auto& [filter, test] : float_filters) {
        for (double literal : special) {
          std::vector<std::uint64_t> words((n + 63) / 64, 0);
          filter(floats, literal, words);
          for (std::size_t i = 0; i < n; ++i) {
            // With a NaN literal or a NaN value the three comparisons are false, so a filter must
            // leave the bit clear.
            ASSERT_EQ(((words[i / 64] >> (i % 64)) & 1) != 0, test(floats[i], literal));
          }
        }
      }
    }
    simd::TEST_allow_vectors(before);
  }
}

// Packing keeps the values at the set bits in bit order; the summaries and extremes are the
// plain loops' answers; both with the vector paths on and off.
TEST(SimdFolds, PackSummariseAndExtremesMatchPlainLoops) {
  // Seeded once outside the loop, so the two rounds fold different data; each is checked against
  // its own plain loops.
  std::mt19937_64 random(11);
  const std::vector<double> special = {
      0.0, -0.0, 2.5, -1.0, kNaN, 1e300, -std::numeric_limits<double>::infinity()};
  for (const bool vectors : {true, false}) {
    const bool before = simd::TEST_allow_vectors(vectors);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 64u, 100u}) {
      std::vector<std::int64_t> ints(64);
      std::vector<double> floats(64);
      for (std::size_t i = 0; i < 64; ++i) {
        // A signed shift by 0 to 63 bits varies the magnitude, from full-width numbers down to 0
        // and -1.
        ints[i] = static_cast<std::int64_t>(random()) >> (random() % 64);
        // Odd lengths draw from the whole list; even ones stop at the first four entries, leaving
        // out NaN, 1e300 and infinity.
        floats[i] = special[random() % (n % 2 ? special.size() : 4)];
      }
      // No bits, all bits, about half, about a quarter, and only the lowest.
      const std::uint64_t masks[] = {0, ~std::uint64_t{0}, random(), random() & random(), 1};
      for (const std::uint64_t mask : masks) {
        std::vector<std::int64_t> packed_ints(64);
        std::vector<double> packed_floats(64);
        std::vector<std::int64_t> want_ints;
        std::vector<double> want_floats;
        for (std::size_t b = 0; b < 64; ++b) {
          if ((mask >> b) & 1) {
            want_ints.push_back(ints[b]);
            want_floats.push_back(floats[b]);
          }
        }
        ASSERT_EQ(simd::pack_i64(ints.data(), mask, packed_ints.data()), want_ints.size());
        ASSERT_EQ(simd::pack_f64(floats.data(), mask, packed_floats.data()), want_floats.size());
        // The buffers have room for 64 values; they are cut to the packed count so that whole
        // vectors can be compared.
        packed_ints.resize(want_ints.size());
        packed_floats.resize(want_floats.size());
        EXPECT_EQ(packed_ints, want_ints);
        EXPECT_TRUE(std::equal(packed_floats.begin(), packed_floats.end(), want_floats.begin(),
                               want_floats.end(), [](double a, double b) {
                                 // Compared as bit patterns, since == would reject a correctly
                                 // copied NaN and accept 0.0 in place of -0.0.
                                 return std::bit_cast<std::uint64_t>(a) ==
                                        std::bit_cast<std::uint64_t>(b);
                               }));
      }
      std::vector<std::int64_t> values(n);
      std::vector<double> reals(n);
      for (std::size_t i = 0; i < n; ++i) {
        values[i] = static_cast<std::int64_t>(random()) >> (random() % 64);
        // The factor spreads the values out. At index 0 an infinity times zero gives another NaN,
        // which is why the unordered flag is worked out from the products and not from the list.
        reals[i] = special[random() % (n % 2 ? special.size() : 4)] * static_cast<double>(i);
      }
      const simd::IntSummary summary = simd::summarise_i64(values);
      std::uint64_t sum = 0;
      // Added as unsigned so that the expected sum wraps modulo 2^64; signed overflow would be
      // undefined.
      for (std::int64_t v : values) sum += static_cast<std::uint64_t>(v);
      EXPECT_EQ(summary.sum, sum);
      EXPECT_EQ(summary.low, n ? *std::min_element(values.begin(), values.end()) : 0);
      EXPECT_EQ(summary.high, n ? *std::max_element(values.begin(), values.end()) : 0);
      // The extremes below dereference min_element and max_element, which return the end iterator
      // for an empty range.
      if (n == 0) continue;
      const bool unordered =
          std::any_of(reals.begin(), reals.end(), [](double x) { return x != x; });
      for (const bool least : {true, false}) {
        const simd::FloatExtreme extreme = simd::extreme_f64(reals, least);
        EXPECT_EQ(extreme.unordered, unordered) << n;
        // With a NaN present only the flag is checked; the value of best is left open.
        if (unordered) continue;
        EXPECT_EQ(extreme.best, least ? *std::min_element(reals.begin(), reals.end())
                                      : *std::max_element(reals.begin(), reals.end()));
      }
    }
    simd::TEST_allow_vectors(before);
  }
}

TEST(SimdFilters, FiltersOnlySetBitsAndIndicesComeInOrder) {
  std::vector<std::uint64_t> words = {0b1000, 0};
  // The filter adds bits and clears none: values 0 and 2 match, giving 0b0101, and the earlier
  // 0b1000 stays, so the word becomes 0b1101.
  simd::filter_eq_i64(std::vector<std::int64_t>{1, 2, 1}, 1, words);
  EXPECT_EQ(words, (std::vector<std::uint64_t>{0b1101, 0}));
  words[1] = std::uint64_t{1} << 63 | 1;
  // The second argument does not limit the result: 0 still yields five indices, and 5000 with no
  // words yields none. Bit 63 of the second word is index 64 + 63 = 127.
  EXPECT_EQ(simd::selected_indices(words, 0), (Ids{0, 2, 3, 64, 127}));
  EXPECT_EQ(simd::selected_indices({}, 5000), Ids{});
}

// GoogleTest builds a new fixture for each test, so each starts with an empty table "t" whose
// first row gets id 1. The three columns are nullable, which lets tests insert Null in "x" and
// "f".
class Columnar : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.create_table(
        "t", Schema{{Column{"x", ColumnType::Int, true}, Column{"f", ColumnType::Float, true},
                     Column{"s", ColumnType::String, true}},
                    {}}));
  }

  void add(Value x, Value f, std::string s = "s") {
    ASSERT_TRUE(engine_.insert(
        "t", {{"x", std::move(x)}, {"f", std::move(f)}, {"s", Value::of_string(std::move(s))}}));
  }

  Ids bitmap_ids(const Condition& condition) {
    auto bitmap = engine_.apply_slab_vectorized_filter("t", condition);
    EXPECT_TRUE(bitmap);
    if (!bitmap) return {};
    Ids ids;
    // Turns a slot into a row id, which holds only while rows fill slots in insertion order: slot
    // 0 holds id 1.
    for (std::uint64_t slot : simd::selected_indices(bitmap->words, 0)) ids.push_back(slot + 1);
    return ids;
  }

  static Ids ids(const Result<std::vector<Row>>& rows) {
    Ids out;
    for (const Row& row : rows.value()) out.push_back(row.id);
    return out;
  }

  Ids columnar(const Condition& condition) {
    return ids(engine_.select_columnar("t", condition, {std::nullopt, true}));
  }
  // This is the same call the columnar select falls back to, so comparing the two proves something
  // only for conditions the bitmap can answer.
  Ids row_road(const Condition& condition) {
    return ids(engine_.select_with_projection("t", condition, std::nullopt));
  }

  RelationalEngine engine_ = RelationalEngine::with_store(tensor_store::TensorStore());
};

TEST_F(Columnar, ComparisonsOfIntAndFloatColumns) {
  add(I(5), F(1.0));
  add(Value::null(), F(kNaN));
  add(I(0), F(-0.0));
  add(I(7), F(2.0));
  add(I(3), F(1e-300));
  struct Case {
    Condition condition;
    Ids expected;
  };
  // By id, x is 5, Null, 0, 7, 3 and f is 1.0, NaN, -0.0, 2.0, 1e-300. Equality with 0.0 finds row
  // 3, as -0.0 equals 0.0, yet not row 5, so floats are compared without a tolerance. The NaN in
  // row 2 meets none of the float comparisons, but True joined by Or still brings that row back.
  const Case cases[] = {
      {Condition::eq("x", I(0)), {3}},
      {Condition::ne("x", I(0)), {1, 2, 4, 5}},  // Null is unequal to every literal
      {Condition::lt("x", I(6)), {1, 3, 5}},
      {Condition::le("x", I(5)), {1, 3, 5}},
      {Condition::ge("x", I(5)), {1, 4}},
      {Condition::eq("f", F(0.0)), {3}},
      {Condition::eq("f", F(kNaN)), {}},
      {Condition::eq("f", F(2e-300)), {}},
      {Condition::lt("f", F(1.5)), {1, 3, 5}},
      {Condition::gt("f", F(0.0)), {1, 4, 5}},
      {Condition::gt("x", I(1)).and_(Condition::lt("f", F(1.5))), {1, 5}},
      {Condition::eq("x", I(0)).or_(Condition::gt("f", F(1.5))), {3, 4}},
      {Condition::true_().and_(Condition::eq("x", I(7))), {4}},
      {Condition::true_().or_(Condition::eq("x", I(7))), {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bitmap_ids(c.condition), c.expected);
    EXPECT_EQ(columnar(c.condition), c.expected);
    EXPECT_EQ(row_road(c.condition), c.expected);
  }
  ASSERT_EQ(engine_.delete_rows("t", Condition::eq("_id", I(1))), 1u);
  // Rows 1, 4 and 5 had x above 1. The deleted row drops out through the live bits, while rows 4
  // and 5 keep slots 3 and 4.
  EXPECT_EQ(bitmap_ids(Condition::gt("x", I(1))), (Ids{4, 5}));
}

TEST_F(Columnar, WhatColumnsCannotAnswerTakesTheRowRoad) {
  add(I(5), F(1.0));
  add(I(1), F(2.0), "b");
  // Float columns have no filter for not-equal, at-most or at-least. String, Null and Bool
  // literals have no filter at all, a Float literal cannot be tested against the integer column,
  // and "nope" and "_id" are not columns the slab can read.
  const Condition row_road_only[] = {
      Condition::ne("f", F(1.0)),        Condition::le("f", F(1.0)),
      Condition::ge("f", F(1.0)),        Condition::eq("s", Value::of_string("b")),
      Condition::eq("x", Value::null()), Condition::eq("x", Value::of_bool(true)),
      Condition::eq("x", F(5.0)),        Condition::ne("x", F(5.0)),
      Condition::eq("nope", I(1)),       Condition::eq("_id", I(1)),
  };
  for (const Condition& condition : row_road_only) {
    EXPECT_EQ(engine_.apply_slab_vectorized_filter("t", condition), std::nullopt);
    EXPECT_EQ(columnar(condition), row_road(condition));
  }
  // Row 1 holds the integer 5 and is still returned, because an Int is unequal to a Float even
  // when the numbers agree.
  EXPECT_EQ(columnar(Condition::ne("x", F(5.0))), (Ids{1, 2}));
  EXPECT_EQ(columnar(Condition::true_()), (Ids{1, 2}));
  EXPECT_FALSE(engine_.has_columnar_data("t", "nope"));
  EXPECT_FALSE(engine_.has_columnar_data("nope", "x"));
  EXPECT_TRUE(engine_.has_columnar_data("t", "s"));
  // A table without a schema is sent to the row road, whose error comes back unchanged.
  EXPECT_EQ(engine_.select_columnar("nope", Condition::eq("x", I(1)), {std::nullopt, true})
                .error()
                .message(),
            "Table not found: nope");
}

TEST_F(Columnar, ProjectionOrderDependsOnTheRoad) {
  add(I(5), F(1.0));
  const std::vector<std::string> listed = {"f", "x", "nope"};
  auto columnar_rows = engine_.select_columnar("t", Condition::gt("x", I(0)), {listed, true});
  auto row_rows = engine_.select_columnar("t", Condition::gt("x", I(0)), {listed, false});
  using Pairs = std::vector<std::pair<std::string, Value>>;
  // The columnar road drops unlisted columns from a row already in schema order, whereas the row
  // road follows the order of the list. Both leave out "nope" silently.
  EXPECT_EQ(columnar_rows.value()[0].values, (Pairs{{"x", I(5)}, {"f", F(1.0)}}));
  EXPECT_EQ(row_rows.value()[0].values, (Pairs{{"f", F(1.0)}, {"x", I(5)}}));
}

TEST_F(Columnar, EmptyTablesAndWordBoundaries) {
  auto empty = engine_.apply_slab_vectorized_filter("t", Condition::eq("x", I(1)));
  ASSERT_TRUE(empty);
  // An empty table gives an empty bitmap, not nullopt, so the select ends with no rows instead of
  // turning to the row road.
  EXPECT_EQ(*empty, SelectionBitmap{});
  EXPECT_EQ(columnar(Condition::eq("x", I(1))), Ids{});
  for (int i = 0; i < 65; ++i) add(I(i), F(i));
  auto bitmap = engine_.apply_slab_vectorized_filter("t", Condition::ge("x", I(64)));
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->slot_count, 65u);
  // Only x = 64 qualifies. It sits in slot 64, which is bit 0 of the second word.
  EXPECT_EQ(bitmap->words, (std::vector<std::uint64_t>{0, 1}));
}

// The columnar road against the row road on random tables and conditions.
TEST_F(Columnar, AgreesWithTheRowRoadOnRandomTablesAndConditions) {
  std::mt19937_64 random(2024);
  const double floats[] = {0.0, -0.0, 1.5, -2.0, kNaN, 3.0};
  auto value_for = [&](bool is_int) {
    if (random() % 5 == 0) return Value::null();
    return is_int ? I(static_cast<std::int64_t>(random() % 7) - 3)
                  : F(floats[random() % std::size(floats)]);
  };
  auto leaf = [&]() {
    const bool on_int = random() % 2 == 0;
    const char* column = on_int ? "x" : "f";
    // Mostly literals of the column's kind; sometimes the other kind.
    Value literal = value_for(random() % 6 == 0 ? !on_int : on_int);
    // A Null literal would send both sides of the comparison down the row road, so it is replaced
    // by a zero of the column's own kind.
    if (literal.is_null()) literal = on_int ? I(0) : F(0.0);
    switch (random() % 6) {
      case 0:
        return Condition::eq(column, literal);
      case 1:
        return Condition::ne(column, literal);
      case 2:
        return Condition::lt(column, literal);
      case 3:
        return Condition::le(column, literal);
      case 4:
        return Condition::gt(column, literal);
      default:
        return Condition::ge(column, literal);
    }
  };
  // Takes itself as an argument because a lambda cannot name itself. Depth 3 allows at most eight
  // leaves, and a third of the inner steps stop early with a leaf.
  auto tree = [&](auto& self, int depth) -> Condition {
    if (depth == 0 || random() % 3 == 0) return random() % 12 == 0 ? Condition::true_() : leaf();
    Condition left = self(self, depth - 1);
    Condition right = self(self, depth - 1);
    return random() % 2 == 0 ? std::move(left).and_(std::move(right))
                             : std::move(left).or_(std::move(right));
  };
  for (int table = 0; table < 20; ++table) {
    // The table is emptied, not created again. In the first round there is nothing to delete, and
    // that must count as success too.
    ASSERT_TRUE(engine_.delete_rows("t", Condition::true_()));
    // Up to 139 rows, so the bitmaps span from zero to three words.
    const std::size_t rows = random() % 140;
    for (std::size_t i = 0; i < rows; ++i) add(value_for(true), value_for(false));
    if (rows > 0) {
      // Deleting by value leaves gaps between live rows, which the bitmap has to mask out.
      ASSERT_TRUE(engine_.delete_rows("t", Condition::eq("x", I(2))));
    }
    for (int q = 0; q < 40; ++q) {
      const Condition condition = tree(tree, 3);
      // The id lists are compared in order, so both roads must return the same rows in the same
      // sequence.
      ASSERT_EQ(columnar(condition), row_road(condition)) << "table " << table << " query " << q;
    }
  }
}

}  // namespace
}  // namespace quorvel::relational_engine

/*
 * Checks how metadata filters compare values, evaluate conditions and steer a vector search. The
 * first two tests are tables: one compares a stored value with a filter value, the other evaluates
 * conditions against a single record. Two search tests then use a fixture of 100 records, held
 * both as plain embeddings and in the collection "docs", so that one query and one expected answer
 * cover both search paths. The last test sets a time limit of zero to show in which order
 * arguments, zero queries and the clock are looked at.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vector_engine/vector_engine.hpp"

namespace quorvel::vector_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using Floats = std::vector<float>;
using Hits = std::vector<SearchResult>;
using V = FilterValue;
using C = FilterCondition;

// Used on both sides of a comparison below, since a NaN has no order whether it is the stored
// value or the filter value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TensorValue scalar(ScalarValue value) { return TensorValue::of_scalar(std::move(value)); }

// The result describes the stored value relative to the filter value, so a stored -2 against 5 is
// Less. Ints and floats compare by number across the two types, while other mixed kinds stay
// NotComparable even when they look alike, as "5" and 5 do. Strings compare as unsigned bytes: "B"
// (66) comes before "a" (97), and the lead byte 0xC3 (195) comes after "z" (122).
TEST(Filter, CompareMatrix) {
  struct Case {
    TensorValue stored;
    FilterValue value;
    Ordering expected;
  } cases[] = {
      {scalar(ScalarValue::of_int(5)), V::of_int(5), Ordering::Equal},
      {scalar(ScalarValue::of_int(-2)), V::of_int(5), Ordering::Less},
      {scalar(ScalarValue::of_int(5)), V::of_float(5.0), Ordering::Equal},  // Int as a float
      {scalar(ScalarValue::of_float(5.5)), V::of_int(5), Ordering::Greater},
      {scalar(ScalarValue::of_float(kNaN)), V::of_float(1.0), Ordering::NotComparable},
      {scalar(ScalarValue::of_int(1)), V::of_float(kNaN), Ordering::NotComparable},
      {scalar(ScalarValue::of_string("B")), V::of_string("a"), Ordering::Less},     // bytes
      {scalar(ScalarValue::of_string("ab")), V::of_string("abc"), Ordering::Less},  // shorter
      {scalar(ScalarValue::of_string("\xc3\xa9")), V::of_string("z"), Ordering::Greater},
      {scalar(ScalarValue::of_bool(false)), V::of_bool(true), Ordering::Less},
      {scalar(ScalarValue::of_null()), V::of_null(), Ordering::Equal},
      {scalar(ScalarValue::of_int(5)), V::of_string("5"), Ordering::NotComparable},
      {scalar(ScalarValue::of_string("5")), V::of_int(5), Ordering::NotComparable},
      {scalar(ScalarValue::of_bool(true)), V::of_int(1), Ordering::NotComparable},
      {scalar(ScalarValue::of_null()), V::of_int(0), Ordering::NotComparable},
      {scalar(ScalarValue::of_int(5)), V::of_null(), Ordering::NotComparable},
      {scalar(ScalarValue::of_bytes({1})), V::of_string("\x01"), Ordering::NotComparable},
      {TensorValue::of_vector({1.0f}), V::of_float(1.0), Ordering::NotComparable},
      {TensorValue::of_pointer("5"), V::of_string("5"), Ordering::NotComparable},
  };
  // These rows have no name, so the index in the failure message is what identifies the failing
  // one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(VectorEngine::compare_tensor_value_to_filter(cases[i].stored, cases[i].value),
              cases[i].expected)
        << "case " << i;
  }
}

// Conditions name a field without the "meta:" prefix under which the record keeps it. The bare
// "price" of 99 is a decoy: a lookup that forgot the prefix would find 99, and the "eq float" row,
// which expects 5, would fail.
TEST(Filter, ConditionsOverOneRecord) {
  TensorData record;
  record.set("vector", TensorValue::of_vector({1}));
  record.set("meta:price", scalar(ScalarValue::of_int(5)));
  record.set("meta:name", scalar(ScalarValue::of_string("Bob")));
  record.set("meta:flag", scalar(ScalarValue::of_bool(false)));
  record.set("meta:nan", scalar(ScalarValue::of_float(kNaN)));
  record.set("meta:none", scalar(ScalarValue::of_null()));
  record.set("price", scalar(ScalarValue::of_int(99)));  // not metadata
  // Ne is not simply the opposite of eq. A null field is ne to 1 although the two have no order,
  // but a NaN field is neither eq nor ne to a number, so both conditions come out false. The table
  // needs both sorts of row to keep these apart.
  struct Case {
    const char* what;
    FilterCondition condition;
    bool expected;
  } cases[] = {
      {"eq float", C::eq("price", V::of_float(5.0)), true},
      {"le int", C::le("price", V::of_int(5)), true},
      {"eq string", C::eq("price", V::of_string("5")), false},
      {"ne other", C::ne("price", V::of_int(4)), true},
      // NULL, stored or missing, is a value of its own that no ordering holds for.
      {"held value eq null", C::eq("price", V::of_null()), false},
      {"held value ne null", C::ne("price", V::of_null()), true},
      {"null eq null", C::eq("none", V::of_null()), true},
      {"null ne null", C::ne("none", V::of_null()), false},
      {"null ne other", C::ne("none", V::of_int(1)), true},
      {"null le null", C::le("none", V::of_null()), false},
      {"null lt other", C::lt("none", V::of_int(1)), false},
      {"missing eq null", C::eq("weight", V::of_null()), true},
      {"missing ne null", C::ne("weight", V::of_null()), false},
      {"missing eq other", C::eq("weight", V::of_int(1)), false},
      {"missing ne other", C::ne("weight", V::of_int(1)), true},
      {"missing ge other", C::ge("weight", V::of_int(1)), false},
      {"missing ge null", C::ge("weight", V::of_null()), false},
      {"missing in null", C::in("weight", {V::of_int(1), V::of_null()}), true},
      {"missing in others", C::in("weight", {V::of_int(1)}), false},
      {"held value in null", C::in("price", {V::of_null()}), false},
      {"in", C::in("price", {V::of_string("5"), V::of_int(5)}), true},
      {"in empty", C::in("price", {}), false},
      {"nan eq", C::eq("nan", V::of_float(kNaN)), false},
      {"nan ne", C::ne("nan", V::of_float(1.0)), false},
      {"nan ge", C::ge("nan", V::of_float(1.0)), false},
      {"bool lt", C::lt("flag", V::of_bool(true)), true},
      {"gt", C::gt("name", V::of_string("Alice")), true},
      {"contains empty", C::contains("name", ""), true},
      {"contains on int", C::contains("price", ""), false},
      {"contains", C::contains("name", "ob"), true},
      {"starts longer prefix", C::starts_with("name", "Bobby"), false},
      {"starts", C::starts_with("name", "Bo"), true},
      {"exists null", C::exists("none"), true},
      {"exists missing", C::exists("weight"), false},
      {"true", C::true_(), true},
      {"and", C::and_(C::exists("name"), C::eq("price", V::of_int(5))), true},
      {"and false", C::and_(C::exists("weight"), C::true_()), false},
      {"or", C::or_(C::exists("weight"), C::eq("name", V::of_string("Bob"))), true},
      {"or false", C::or_(C::exists("weight"), C::exists("height")), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VectorEngine::evaluate_filter(record, c.condition), c.expected) << c.what;
  // A constant condition looks up no field, so it has to hold for a record without any.
  EXPECT_TRUE(VectorEngine::evaluate_filter(TensorData{}, C::true_()));
}

// 100 plain records, the first `matching` of them tagged; record i points away from the query
// by an angle growing with i, so the tagged ones score highest only when they come first.
struct Fixture {
  // Angles run from 0 to 0.99 radians, where the cosine strictly falls, so no two records tie
  // against the query {1, 0}. With tagged_last and 4 matches the tagged records are r96 to r99.
  // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit Fixture(int matching, bool tagged_last = false) {
    for (int i = 0; i < 100; ++i) {
      const std::string key = "r" + std::to_string(i);
      const float angle = 0.01f * static_cast<float>(i);
      EXPECT_TRUE(engine.store_embedding(key, {std::cos(angle), std::sin(angle)}).has_value());
      EXPECT_TRUE(engine
                      .store_in_collection_with_metadata(
                          "docs", key, {std::cos(angle), std::sin(angle)},
                          {{"tag", scalar(ScalarValue::of_bool(tagged_last ? i >= 100 - matching
                                                                           : i < matching))}})
                      .has_value());
      // The plain record gets its tag in a second step, while the collection record is stored
      // together with its own. Both must follow the same rule, or the two search paths would be
      // tested on different data.
      const bool tagged = tagged_last ? i >= 100 - matching : i < matching;
      EXPECT_TRUE(
          engine.update_metadata(key, {{"tag", scalar(ScalarValue::of_bool(tagged))}}).has_value());
    }
  }
  // Members are initialized in declaration order and the engine is built from the store, so the
  // store has to be declared first. It is then also destroyed last.
  TensorStore store;
  VectorEngine engine = VectorEngine::with_store(store);
};

// The 100 records make each count a percentage. Nine matches still choose the pre-filter and ten
// no longer do, so a share exactly at the threshold belongs to the post-filter.
TEST(FilteredSearch, AutoPreFiltersOnlyWhenFewerThanTheThresholdMatch) {
  const FilterCondition tagged = C::eq("tag", V::of_bool(true));
  struct Case {
    int matching;
    FilterStrategy expected;
  } cases[] = {{5, FilterStrategy::PreFilter},
               {9, FilterStrategy::PreFilter},
               {10, FilterStrategy::PostFilter},
               {50, FilterStrategy::PostFilter}};
  // The tags are fixed when the fixture is built, so each count needs a new one.
  for (const Case& c : cases) {
    Fixture f(c.matching);
    EXPECT_EQ(f.engine.TEST_plain_strategy(tagged, std::nullopt), c.expected) << c.matching;
    EXPECT_EQ(f.engine.TEST_collection_strategy("docs", tagged, std::nullopt), c.expected)
        << c.matching;
  }
  // One tagged record alone would lead to the pre-filter. The next two checks get the post-filter
  // all the same: first because true_() matches all 100 records, then because a strategy named in
  // the config overrides the automatic choice.
  Fixture few(1);
  EXPECT_EQ(few.engine.TEST_plain_strategy(C::true_(), std::nullopt), FilterStrategy::PostFilter);
  EXPECT_EQ(
      few.engine.TEST_plain_strategy(tagged, FilteredSearchConfig{FilterStrategy::PostFilter}),
      FilterStrategy::PostFilter);
  // Zero matches out of zero records must not count as a small share, so an empty store yields the
  // post-filter for both search paths.
  TensorStore empty;
  EXPECT_EQ(VectorEngine::with_store(empty).TEST_plain_strategy(tagged, std::nullopt),
            FilterStrategy::PostFilter);
  EXPECT_EQ(VectorEngine::with_store(empty).TEST_collection_strategy("docs", tagged, std::nullopt),
            FilterStrategy::PostFilter);
}

// Every strategy finds the same best matches, also when they rank far below the records that
// fail the filter (the over-fetched candidate list then holds none of them at first).
TEST(FilteredSearch, EveryStrategyFindsTheBestMatches) {
  Fixture f(4, /*tagged_last=*/true);
  const FilterCondition tagged = C::eq("tag", V::of_bool(true));
  const Floats q = {1, 0};
  // Four records carry the tag, but r99 is the farthest of them and top_k is 3, so it drops out.
  // The order matters too, as the comparison below is between whole lists.
  const std::vector<std::string> want = {"r96", "r97", "r98"};
  for (FilterStrategy strategy :
       {FilterStrategy::Auto, FilterStrategy::PreFilter, FilterStrategy::PostFilter}) {
    const FilteredSearchConfig config{strategy, 0.1f, 3};
    const auto plain = f.engine.search_similar_filtered(q, 3, tagged, config);
    const auto in_docs = f.engine.search_filtered_in_collection("docs", q, 3, tagged, config);
    // These are ASSERT rather than EXPECT because the loops below dereference both results.
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(in_docs.has_value());
    std::vector<std::string> plain_keys, docs_keys;
    for (const auto& hit : *plain) plain_keys.push_back(hit.key);
    for (const auto& hit : *in_docs) docs_keys.push_back(hit.key);
    EXPECT_EQ(plain_keys, want) << int(strategy);
    EXPECT_EQ(docs_keys, want) << int(strategy);
    // Query and record both have length one, so their cosine is the cosine of the angle between
    // them, which for r96 is 96 * 0.01 = 0.96 radians.
    EXPECT_FLOAT_EQ((*plain)[0].score, std::cos(0.96f));
  }
}

TEST(FilteredSearch, ArgumentsZeroQueriesAndTimeOuts) {
  TensorStore store;
  VectorEngineConfig config;
  // With no time allowed, a search that gets as far as checking the clock fails. Other answers
  // below therefore show that they were decided earlier.
  config.search_timeout = std::chrono::nanoseconds(0);
  const VectorEngine engine = VectorEngine::with_config(store, config);
  ASSERT_TRUE(engine.store_in_collection("docs", "k", {1, 0}).has_value());
  const FilterCondition any = C::true_();
  // Both arguments are invalid here, and the message shows that the empty query is reported before
  // the zero top_k.
  EXPECT_EQ(engine.search_similar_filtered({}, 0, any).error().message(), "Empty vector provided");
  EXPECT_EQ(engine.search_similar_filtered(Floats{1}, 0, any).error().message(),
            "Invalid top_k value (must be > 0)");
  EXPECT_EQ(engine.search_filtered_in_collection("docs", Floats{1}, 0, any).error().message(),
            "Invalid top_k value (must be > 0)");
  // With valid arguments the time limit is what remains to fail. The message carries the name of
  // the search, which tells the plain search and the collection search apart.
  EXPECT_EQ(engine.search_similar_filtered(Floats{1, 0}, 1, any).error().message(),
            "search timeout: search_similar_filtered exceeded 0ms");
  EXPECT_EQ(engine.search_filtered_in_collection("docs", Floats{1, 0}, 1, any).error().message(),
            "search timeout: search_filtered_in_collection exceeded 0ms");
  // The zero-query answer comes before the strategy and the clock.
  EXPECT_EQ(engine.search_filtered_in_collection("docs", Floats{0, 0}, 1, any), Hits{});
}

}  // namespace
}  // namespace quorvel::vector_engine

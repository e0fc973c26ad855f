/*
 * Checks the exact texts of row previews, graph properties and embeddings. Each test runs a table
 * of values and expected strings, so a change to quoting, number form or separators shows up as a
 * plain text difference. Properties are checked in both their answer and preview forms from the
 * same value.
 */
#include "query_router/results/text_format.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::query_router {
namespace {

using graph_engine::PropertyValue;
using relational_engine::Row;
using relational_engine::Value;

// The rows cover the edges of the format: 1e16 and 1.5e-5 take an exponent while -0.0001 stays
// plain, quotes, backslash and newline are escaped, the largest unsigned 64-bit id prints without
// a sign, and a row with no cells still ends in ", ".
TEST(PreviewRowText, RendersTheIdAndEveryCellsDebugText) {
  struct Case {
    Row row;
    const char* text;
  } cases[] = {
      {Row{7, {{"a", Value::of_int(1)}, {"b", Value::null()}}}, "_id=7, a=Int(1), b=Null"},
      {Row{1, {{"x", Value::of_float(2.0)}}}, "_id=1, x=Float(2.0)"},
      {Row{1, {{"x", Value::of_float(1e16)}}}, "_id=1, x=Float(1e16)"},
      {Row{1, {{"x", Value::of_float(1.5e-5)}}}, "_id=1, x=Float(1.5e-5)"},
      {Row{1, {{"x", Value::of_float(-0.0001)}}}, "_id=1, x=Float(-0.0001)"},
      {Row{2, {{"s", Value::of_string("say \"hi\"\\\n")}}},
       "_id=2, s=String(\"say \\\"hi\\\"\\\\\\n\")"},
      {Row{3, {{"ok", Value::of_bool(false)}, {"raw", Value::of_bytes({0, 255})}}},
       "_id=3, ok=Bool(false), raw=Bytes([0, 255])"},
      {Row{18446744073709551615ull, {{"n", Value::of_int(-9)}}},
       "_id=18446744073709551615, n=Int(-9)"},
      {Row{4, {}}, "_id=4, "},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_row_text(c.row), c.text);
}

// The string holds a comma on purpose: the answer form leaves it bare, so three items read as "[1,
// x, y, null]", while the preview form quotes it and keeps the items distinct.
PropertyValue sample_list() {
  return PropertyValue::of_list(
      {PropertyValue::of_int(1), PropertyValue::of_string("x, y"), PropertyValue::of_null()});
}

// g++ 12 warns falsely that a moved map's variant may be uninitialised here; clang has no such
// warning to silence.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The keys are given as b, then a, yet both expected texts start with a, so the output follows key
// order and not the order of insertion.
PropertyValue sample_map() {
  return PropertyValue::of_map(
      {{"b", PropertyValue::of_bool(true)}, {"a", PropertyValue::of_float(2.5)}});
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(PropertyText, AnswerAndPreviewFormsOfEveryKind) {
  // NaN never equals itself, but only texts are compared here, so it can sit in the table like
  // other values.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    PropertyValue value;
    const char* answer;
    const char* preview;
  };
  // The two forms differ most on floats: 1e20 is written out in full as an answer but stays "1e20"
  // in a preview, and 1.0 loses its fraction only in the answer. Negative zero keeps its sign in
  // both.
  const std::vector<Case> cases = {
      {PropertyValue::of_null(), "null", "Null"},
      {PropertyValue::of_int(-42), "-42", "Int(-42)"},
      {PropertyValue::of_float(1.0), "1", "Float(1.0)"},
      {PropertyValue::of_float(1e20), "100000000000000000000", "Float(1e20)"},
      {PropertyValue::of_float(1e-7), "0.0000001", "Float(1e-7)"},
      {PropertyValue::of_float(-0.0), "-0", "Float(-0.0)"},
      {PropertyValue::of_float(kNaN), "NaN", "Float(NaN)"},
      {PropertyValue::of_float(-std::numeric_limits<double>::infinity()), "-inf", "Float(-inf)"},
      {PropertyValue::of_string("a \"b\""), "a \"b\"", "String(\"a \\\"b\\\"\")"},
      {PropertyValue::of_bool(true), "true", "Bool(true)"},
      {PropertyValue::of_datetime(1700000000000), "1700000000000", "DateTime(1700000000000)"},
      {sample_list(), "[1, x, y, null]", "List([Int(1), String(\"x, y\"), Null])"},
      {sample_map(), "{a: 2.5, b: true}", "Map({\"a\": Float(2.5), \"b\": Bool(true)})"},
      {PropertyValue::of_list({}), "[]", "List([])"},
      {PropertyValue::of_map({}), "{}", "Map({})"},
      {PropertyValue::of_bytes({1, 2, 3}), "<3 bytes>", "Bytes([1, 2, 3])"},
      {PropertyValue::of_point(51.5, -0.125), "POINT(51.5, -0.125)",
       "Point { lat: 51.5, lon: -0.125 }"},
      {PropertyValue::of_point(1.0, 0.0), "POINT(1, 0)", "Point { lat: 1.0, lon: 0.0 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(property_to_string(c.value), c.answer);
    EXPECT_EQ(property_debug_text(c.value), c.preview);
  }
}

// The switch to an exponent is tested from both sides, with 0.0001 plain and 1e-5 not; non-finite
// components print as bare words, and an empty vector still gives its brackets.
TEST(VectorText, ComponentsInTheThirtyTwoBitDebugForm) {
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> vector;
    const char* text;
  } cases[] = {
      {{1.0f, -0.5f}, "[1.0, -0.5]"},
      {{0.1f}, "[0.1]"},  // the 32-bit digits, not those of the widened value
      {{1e-5f, 1.5e16f, 0.0001f, 0.0f}, "[1e-5, 1.5e16, 0.0001, 0.0]"},
      {{std::nanf(""), kInf, -kInf}, "[NaN, inf, -inf]"},
      {{}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_text(c.vector), c.text);
}

}  // namespace
}  // namespace quorvel::query_router

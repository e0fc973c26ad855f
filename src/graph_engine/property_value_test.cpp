/*
 * Pins down the texts, stored scalars and index keys that property values turn into, and what each
 * reads back as. Most tests walk a table of cases: a value goes through `to_scalar` and
 * `from_scalar`, or `to_json` and `from_json`, and both the intermediate form and the result are
 * compared with literals. The key tests instead convert values with `OrderedPropertyValue::from`
 * and compare the keys with one another. The tests share just constants and pure helpers, so they
 * may run in any order.
 */
#include "graph_engine/property_value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using PV = PropertyValue;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Wraps the values as a List, so that nested cases in the tables stay short.
PV list(std::vector<PV> items) { return PV::of_list(std::move(items)); }

// `depth` lists around an Int: 2 * depth + 1 nested JSON objects and arrays.
PV nested_list(int depth) {
  // The Int itself is written as {"Int":1}, which is the one odd level in the depth formula.
  PV value = PV::of_int(1);
  // Each pass adds two levels, the object {"List":...} and the array inside it, so depth 2 gives
  // {"List":[{"List":[{"Int":1}]}]}, five levels.
  for (int i = 0; i < depth; ++i) value = list({value});
  return value;
}

// Writing a value to a record field and reading it back.
TEST(PropertyValueStored, WrittenScalarAndWhatReadsBack) {
  // `stored` and `read_back` are separate columns because a round trip need not return the value
  // it started from: DateTime 12 comes back as Int 12, and a list holding NaN comes back as a
  // String. A top-level NaN can't be a row here, since it would compare unequal to itself.
  struct Case {
    const char* why;
    PV value;
    ScalarValue stored;
    PV read_back;
  } cases[] = {
      {"null", PV::of_null(), ScalarValue::of_null(), PV::of_null()},
      {"int", PV::of_int(-7), ScalarValue::of_int(-7), PV::of_int(-7)},
      {"float", PV::of_float(2.5), ScalarValue::of_float(2.5), PV::of_float(2.5)},
      {"bool", PV::of_bool(true), ScalarValue::of_bool(true), PV::of_bool(true)},
      {"bytes", PV::of_bytes({0, 255}), ScalarValue::of_bytes({0, 255}), PV::of_bytes({0, 255})},
      {"datetime is stored and read as an int", PV::of_datetime(12), ScalarValue::of_int(12),
       PV::of_int(12)},
      {"plain text", PV::of_string("Alice"), ScalarValue::of_string("Alice"),
       PV::of_string("Alice")},
      {"empty text", PV::of_string(""), ScalarValue::of_string(""), PV::of_string("")},
      {"list as tagged json", list({PV::of_int(1), PV::of_null()}),
       ScalarValue::of_string(R"({"List":[{"Int":1},"Null"]})"),
       list({PV::of_int(1), PV::of_null()})},
      {"point", PV::of_point(1.5, 2.5),
       ScalarValue::of_string(R"({"Point":{"lat":1.5,"lon":2.5}})"), PV::of_point(1.5, 2.5)},
      {"map in ascending key order",
       PV::of_map({{"b", PV::of_bool(false)}, {"a", PV::of_string("x\"y")}}),
       ScalarValue::of_string(R"({"Map":{"a":{"String":"x\"y"},"b":{"Bool":false}}})"),
       PV::of_map({{"a", PV::of_string("x\"y")}, {"b", PV::of_bool(false)}})},
      {"a non-finite float inside a list cannot be read back", list({PV::of_float(kNaN)}),
       ScalarValue::of_string(R"({"List":[{"Float":null}]})"),
       PV::of_string(R"({"List":[{"Float":null}]})")},
      // Texts that would read back as another value keep their identity.
      {"text holding a value's form", PV::of_string(R"({"Int":5})"),
       ScalarValue::of_string(R"({"String":"{\"Int\":5}"})"), PV::of_string(R"({"Int":5})")},
      {"text holding a string's form", PV::of_string(R"({"String":"x"})"),
       ScalarValue::of_string(R"({"String":"{\"String\":\"x\"}"})"),
       PV::of_string(R"({"String":"x"})")},
      {"text that only looks like json", PV::of_string("{not json"),
       ScalarValue::of_string("{not json"), PV::of_string("{not json")},
      {"text starting with a bracket", PV::of_string("[1,2]"), ScalarValue::of_string("[1,2]"),
       PV::of_string("[1,2]")},
  };
  for (const auto& c : cases) {
    // For the String {"Int":5} this must yield the wrapped {"String":...} text; stored bare, it
    // would read back as Int 5. The text {not json parses as no value, so it stays bare.
    ScalarValue stored = c.value.to_scalar();
    EXPECT_EQ(stored, c.stored) << c.why;
    // Reads from the scalar actually produced, not from the expected column, so this covers the
    // whole round trip.
    EXPECT_EQ(PV::from_scalar(stored), c.read_back) << c.why;
  }
}

TEST(PropertyValueStored, FloatsKeepTheirBits) {
  // These are the values for which == says too little: NaN never equals itself, and -0.0 equals
  // 0.0. The bits are therefore compared, which also catches a lost NaN sign. 5e-324 is the
  // smallest positive double and would become 0 if subnormals were flushed.
  for (double x : {kNaN, -kNaN, kInf, -kInf, -0.0, 5e-324}) {
    ScalarValue stored = PV::of_float(x).to_scalar();
    // Stops the test before the dereference below if the scalar is of another kind.
    ASSERT_TRUE(stored.as_float());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*stored.as_float()), std::bit_cast<std::uint64_t>(x));
    PV back = PV::from_scalar(stored);
    ASSERT_TRUE(back.as_float());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back.as_float()), std::bit_cast<std::uint64_t>(x));
  }
}

// Stored texts as other writers may have left them.
TEST(PropertyValueStored, ReadingStoredTexts) {
  // Only the reading direction is tested, because `to_scalar` would not write these texts for the
  // values: an Int is stored as a native Int, and a point as an object with `lat` and `lon`, not
  // as an array. Rejected texts must come back unchanged, including their whitespace; a leading
  // space alone is enough to make {"Int":1} plain text.
  struct Case {
    const char* text;
    PV value;
  } cases[] = {
      {R"({"Bool":true})", PV::of_bool(true)},
      {R"({"Int":5})", PV::of_int(5)},
      {R"({"Null":null})", PV::of_null()},
      {R"({"Float":3})", PV::of_float(3.0)},
      {R"({"DateTime":-4})", PV::of_datetime(-4)},
      {R"({"Point":[1.5,2.5]})", PV::of_point(1.5, 2.5)},
      {R"({"Point":{"lon":2.5,"alt":[1,{"x":null}],"lat":1.5}})", PV::of_point(1.5, 2.5)},
      {"{ \"Int\" :\t5 }\r\n ", PV::of_int(5)},
      // Not a value's form: the text itself.
      {R"({"Int":3.0})", PV::of_string(R"({"Int":3.0})")},
      {R"({"Point":{"lat":1.5}})", PV::of_string(R"({"Point":{"lat":1.5}})")},
      {R"( {"Int":1})", PV::of_string(R"( {"Int":1})")},
      {R"({"Int":1}x)", PV::of_string(R"({"Int":1}x)")},
      {R"("Null")", PV::of_string(R"("Null")")},
      {"[]", PV::of_string("[]")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PV::from_scalar(ScalarValue::of_string(c.text)), c.value) << c.text;
  }
}

// The two forms differ only in bytes and points, at any depth.
TEST(PropertyValueText, AnswerAndFieldForms) {
  // The point sits in a map inside the list, so the chosen form has to be handed down through both
  // containers to reach it.
  const PV value = PV::of_list({PV::of_int(-3), PV::of_float(1.0), PV::of_string("a b"),
                                PV::of_map({{"k", PV::of_point(1.5, -2)}}), PV::of_bytes({1, 2, 3}),
                                PV::of_null()});
  EXPECT_EQ(property_to_string(value, PropertyTextForm::Answer),
            "[-3, 1, a b, {k: POINT(1.5, -2)}, <3 bytes>, null]");
  EXPECT_EQ(property_to_string(value, PropertyTextForm::Field),
            "[-3, 1, a b, {k: (1.5, -2)}, <bytes:3>, null]");
}

TEST(PropertyValueJson, WrittenTexts) {
  struct Case {
    PV value;
    const char* json;
  } cases[] = {
      {PV::of_null(), R"("Null")"},
      {PV::of_int(std::numeric_limits<std::int64_t>::min()), R"({"Int":-9223372036854775808})"},
      {PV::of_float(5.0), R"({"Float":5.0})"},
      {PV::of_float(1e16), R"({"Float":1e+16})"},
      {PV::of_float(1.5e-6), R"({"Float":1.5e-6})"},
      {PV::of_float(-0.0), R"({"Float":-0.0})"},
      {PV::of_float(-kInf), R"({"Float":null})"},
      {PV::of_bool(false), R"({"Bool":false})"},
      {PV::of_datetime(1700000000000), R"({"DateTime":1700000000000})"},
      {PV::of_string("q\" b\\ \b\t\n\f\r \x01\x1f \x7f é"),
       "{\"String\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f é\"}"},
      {PV::of_bytes({}), R"({"Bytes":[]})"},
      {PV::of_bytes({0, 7, 255}), R"({"Bytes":[0,7,255]})"},
      {list({}), R"({"List":[]})"},
      {list({list({PV::of_string("a")}), PV::of_point(-1, 0.25)}),
       R"({"List":[{"List":[{"String":"a"}]},{"Point":{"lat":-1.0,"lon":0.25}}]})"},
      {PV::of_map({}), R"({"Map":{}})"},
      {PV::of_map({{"k\n", PV::of_map({{"", PV::of_null()}})}}),
       R"({"Map":{"k\n":{"Map":{"":"Null"}}}})"},
  };
  for (const auto& c : cases) {
    // The text comparison is what fixes the sign of -0.0; the value comparison further down would
    // accept 0.0 as well.
    EXPECT_EQ(to_json(c.value), c.json);
    auto back = from_json(c.json);
    // Looks only at a top-level float. A row with a non-finite float inside a list or map would
    // pass this check and then fail the assertion below, as its null is refused too.
    if (c.value.kind() == PropertyValueType::Float && !std::isfinite(*c.value.as_float())) {
      EXPECT_FALSE(back) << "null is no float";
      continue;
    }
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, c.value) << c.json;
  }
}

TEST(PropertyValueJson, ReaderDecodesEscapesAndNumbers) {
  struct Case {
    const char* json;
    PV value;
  } cases[] = {
      {R"({"String":"\u00e9\/\ud83d\ude00"})", PV::of_string("é/\U0001F600")},
      {R"({"Float":-0})", PV::of_float(-0.0)},
      {R"({"Float":1E2})", PV::of_float(100.0)},
      {R"({"Float":18446744073709551616})", PV::of_float(18446744073709551616.0)},
      {R"({"Int":-0})", PV::of_int(0)},
      {R"({"Int":9223372036854775807})", PV::of_int(std::numeric_limits<std::int64_t>::max())},
      {R"({"Map":{"a":{"Int":1},"a":{"Int":2}}})", PV::of_map({{"a", PV::of_int(2)}})},
      {R"({"\u0049nt":1})", PV::of_int(1)},
  };
  for (const auto& c : cases) {
    auto value = from_json(c.json);
    ASSERT_TRUE(value) << c.json << ": " << value.error().message();
    EXPECT_EQ(*value, c.value) << c.json;
  }
}

TEST(PropertyValueJson, ReaderRefusesWhatIsNotAValue) {
  // Most rows are one small step from an accepted text, so each isolates one rule:
  // 9223372036854775808 is one above the largest Int, 256 one above the largest byte, and 1e2 is a
  // whole number but not written as an integer. A repeated `lat` is refused, unlike a repeated map
  // key.
  const char* cases[] = {
      R"("Int")",  // only Null may be named without a payload
      R"("Nothing")",
      R"(5)",
      R"([{"Int":1}])",
      R"(true)",
      R"({})",
      R"({"Int":5,"Float":1.0})",
      R"({"Integer":5})",
      R"({"Null":0})",
      R"({"Int":1e2})",
      R"({"Int":9223372036854775808})",
      R"({"Int":-9223372036854775809})",
      R"({"Int":01})",
      R"({"Int":+1})",
      R"({"Float":null})",
      R"({"Float":1e400})",
      R"({"Float":1.})",
      R"({"String":5})",
      R"({"String":"a\qb"})",
      "{\"String\":\"tab\there\"}",  // a raw control character
      R"({"String":"\ud800"})",      // lone surrogate
      R"({"String":"\udc00"})",
      R"({"Bool":1})",
      R"({"Bytes":[256]})",
      R"({"Bytes":[-1]})",
      R"({"Bytes":[1.0]})",
      R"({"List":[5]})",
      R"({"List":[{"Int":1},]})",
      R"({"Map":{"a":5}})",
      R"({"Map":{1:{"Int":1}}})",
      R"({"Point":[1.5]})",
      R"({"Point":[1.5,2.5,3.5]})",
      R"({"Point":{"lat":1,"lat":2,"lon":3}})",
      R"({"Point":{"lat":null,"lon":3}})",
      R"({"Point":{"lat":1,"lon":2,"x":tru}})",
      R"({"Int":1)",
      "",
  };
  for (const char* json : cases) EXPECT_FALSE(from_json(json)) << json;
}

TEST(PropertyValueJson, NestingStopsAt127ArraysAndObjects) {
  // 63 lists around an Int nest 127 deep; one more list is two too many.
  EXPECT_TRUE(from_json(to_json(nested_list(63))));
  // 64 lists give 2 * 64 + 1 = 129 levels. No depth gives exactly 128, since the formula is always
  // odd.
  EXPECT_FALSE(from_json(to_json(nested_list(64))));
  PV deep = nested_list(64);
  // Writing has no depth limit, so `to_scalar` still stores the full JSON text; `from_scalar` then
  // can't parse it and falls back to a String holding that text.
  PV back = PV::from_scalar(deep.to_scalar());
  ASSERT_TRUE(back.as_string());
  EXPECT_EQ(*back.as_string(), to_json(deep));
  // Members a point skips count too.
  std::string skipped(200, '[');
  // Closing every bracket makes the text well formed, so depth is the only ground for refusal: two
  // objects and 200 arrays nest 202 deep.
  skipped += std::string(200, ']');
  EXPECT_FALSE(from_json(R"({"Point":{"lat":1,"lon":2,"x":)" + skipped + "}}"));
}

TEST(PropertyValueType, JsonForms) {
  EXPECT_EQ(to_json(PropertyValueType::DateTime), R"("DateTime")");
  EXPECT_EQ(type_name(PropertyValueType::Point), "Point");
  struct Case {
    const char* json;
    // Empty means that the text must be refused.
    std::optional<PropertyValueType> type;
  } cases[] = {
      {R"("Int")", PropertyValueType::Int},   {R"( {"Map" : null} )", PropertyValueType::Map},
      {R"("Null")", PropertyValueType::Null}, {R"("int")", std::nullopt},
      {R"({"Int":1})", std::nullopt},         {R"({"Int":null,"Float":null})", std::nullopt},
      {R"("Int" x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto type = type_from_json(c.json);
    // Folds a failed read into an empty optional, so accepted and refused texts share one
    // comparison.
    EXPECT_EQ(type ? std::optional(*type) : std::nullopt, c.type) << c.json;
  }
}

TEST(PropertyValueEquality, NoCrossVariantEqualityAndIeeeFloats) {
  // The NaN and zero rows are repeated with points because a point compares its coordinates as
  // floats do. Map rows give the same entries in a different order and must still be equal, while
  // list order counts.
  struct Case {
    PV a, b;
    bool equal;
  } cases[] = {
      {PV::of_int(5), PV::of_float(5.0), false},
      {PV::of_int(5), PV::of_datetime(5), false},
      {PV::of_datetime(5), PV::of_datetime(5), true},
      {PV::of_float(kNaN), PV::of_float(kNaN), false},
      {PV::of_float(0.0), PV::of_float(-0.0), true},
      {PV::of_point(0.0, kNaN), PV::of_point(0.0, kNaN), false},
      {PV::of_point(-0.0, 1), PV::of_point(0.0, 1), true},
      {list({PV::of_int(1), PV::of_int(2)}), list({PV::of_int(2), PV::of_int(1)}), false},
      {PV::of_map({{"a", PV::of_int(1)}, {"b", PV::of_null()}}),
       PV::of_map({{"b", PV::of_null()}, {"a", PV::of_int(1)}}), true},
      {PV::of_map({{"a", PV::of_int(1)}}), PV::of_map({{"a", PV::of_float(1)}}), false},
      {PV::of_string("a"), PV::of_bytes({'a'}), false},
      {PV::of_null(), PV::of_null(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << to_json(c.a) << " vs " << to_json(c.b);
    // Equality must hold or fail the same way from both sides.
    EXPECT_EQ(c.b == c.a, c.equal) << to_json(c.b) << " vs " << to_json(c.a);
  }
}

TEST(OrderedPropertyValue, TotalOrderAcrossAndWithinKinds) {
  // Strictly ascending, with no two equal keys, because the loops below take the position as the
  // expected order. A new row must go exactly where it sorts; adding -0.0 next to 0.0 would fail,
  // so keys that coincide are tested separately. The last three are ordered by their JSON texts,
  // where List, Map and Point first differ at L < M < P.
  std::vector<PV> ascending = {
      PV::of_null(),
      PV::of_bool(false),
      PV::of_bool(true),
      PV::of_int(std::numeric_limits<std::int64_t>::min()),
      PV::of_int(-1),
      PV::of_int(0),
      PV::of_float(kNaN),
      PV::of_float(-kInf),
      PV::of_float(-1.0),
      PV::of_float(kInf),
      PV::of_string(""),
      PV::of_string("a"),
      PV::of_string("ab"),
      PV::of_string("\xc3\xa9"),  // bytes above 0x7f sort after ASCII
      PV::of_datetime(-5),
      PV::of_datetime(0),
      PV::of_bytes({}),
      PV::of_bytes({0}),
      PV::of_bytes({200}),
      list({}),            // {"List":[]}
      PV::of_map({}),      // {"Map":{}}
      PV::of_point(1, 2),  // {"Point":...}
  };
  // Compares every pair in both directions, and each key with a second one built from the same
  // value, so NaN at i == j must be equal to itself.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = OrderedPropertyValue::from(ascending[i]);
      auto b = OrderedPropertyValue::from(ascending[j]);
      // Int 0 at index 5 and NaN at index 6 must give a < b, since the kind decides before the
      // payload is looked at.
      EXPECT_EQ(a < b, i < j) << to_json(ascending[i]) << " vs " << to_json(ascending[j]);
      EXPECT_EQ(a == b, i == j) << to_json(ascending[i]) << " vs " << to_json(ascending[j]);
    }
  }
}

TEST(OrderedPropertyValue, KeysThatMeetAndKeysThatDoNot) {
  auto key = [](const PV& v) { return OrderedPropertyValue::from(v); };
  // Unlike `PropertyValue` equality, keys treat all NaNs as one, whatever their sign, so an index
  // can find a NaN again.
  EXPECT_EQ(key(PV::of_float(kNaN)), key(PV::of_float(-kNaN)));
  EXPECT_EQ(key(PV::of_float(0.0)), key(PV::of_float(-0.0)));
  EXPECT_NE(key(PV::of_int(1)), key(PV::of_float(1.0)));
  EXPECT_NE(key(PV::of_int(5)), key(PV::of_datetime(5)));
  EXPECT_EQ(key(PV::of_point(1.5, 2.5)).kind(), OrderedPropertyValue::Kind::Json);
  // The payload is fetched by index because std::string occurs twice in the variant, at 4 for
  // String and 7 for Json, and can't be named by type.
  EXPECT_EQ(std::get<7>(key(PV::of_point(1.5, 2.5)).payload()),
            R"({"Point":{"lat":1.5,"lon":2.5}})");
  // A text and a list of it are different keys even where the list's JSON is the text.
  PV text = PV::of_string(R"({"List":[]})");
  // Both payloads are the same characters, {"List":[]}, so only the kind, String against Json,
  // keeps the keys apart.
  EXPECT_NE(key(text), key(list({})));
  // The key holds the raw text, not the wrapped {"String":...} form that `to_scalar` would store
  // for it.
  EXPECT_EQ(std::get<4>(key(text).payload()), R"({"List":[]})");
}

}  // namespace
}  // namespace quorvel::graph_engine

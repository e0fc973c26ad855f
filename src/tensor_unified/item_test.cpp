/*
 * Pins down how values, rows and items turn into text, JSON and binary form, and how the JSON and
 * binary forms turn back. The value tests come first because a row becomes an item by giving each
 * column's value its text. The JSON tests write known items, read them back and then feed the
 * reader hand-written text, both accepted and refused. Exact strings and error messages are
 * compared, so a change of wording, member order or number format fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "binary_codec/binary_codec.hpp"
#include "tensor_unified/item_json.hpp"
#include "tensor_unified/item_shapes.hpp"
#include "tensor_unified/unified_item.hpp"

namespace quorvel::tensor_unified {
namespace {

using relational_engine::JsonDocument;
using relational_engine::Row;
using relational_engine::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ValueToString, EachKindHasItsText) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value::null(), "null"},
      {Value::of_int(-42), "-42"},
      {Value::of_int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      // Floats: shortest digits, never an exponent, no point for whole values.
      {Value::of_float(3.0), "3"},
      {Value::of_float(2.5), "2.5"},
      {Value::of_float(-0.0), "-0"},
      {Value::of_float(0.0001), "0.0001"},
      {Value::of_float(1e20), "100000000000000000000"},
      {Value::of_float(kNaN), "NaN"},
      {Value::of_float(kInf), "inf"},
      {Value::of_float(-kInf), "-inf"},
      {Value::of_string("a \"b\""), "a \"b\""},
      {Value::of_bool(true), "true"},
      {Value::of_bool(false), "false"},
      {Value::of_bytes({}), "<0 bytes>"},
      {Value::of_bytes({1, 2, 3}), "<3 bytes>"},
      // Compact text: no spaces, members ordered by name.
      {Value::of_json(JsonDocument::parse(R"({"b": [1, 2.5], "a": "x"})").value()),
       R"({"a":"x","b":[1,2.5]})"},
  };
  // Comparing text rather than values lets the NaN case work, since NaN is unequal even to itself.
  // The debug text names the failing case.
  for (const Case& c : cases) EXPECT_EQ(value_to_string(c.value), c.text) << c.value.debug_text();
  // The text keeps an embedded NUL rather than stopping at it.
  EXPECT_EQ(value_to_string(Value::of_string(std::string("nul\0in", 6))).size(), 6u);
}

// A row gives up its id and its named values; the source is fixed to "relational" whatever the row
// holds.
TEST(RowAsUnified, RowsBecomeRelationalItems) {
  // The id is the largest unsigned 64-bit number. Passing it through a signed type on the way to
  // text would give "-1" instead.
  const UnifiedItem empty = as_unified(Row{.id = 18446744073709551615ull, .values = {}});
  EXPECT_EQ(empty, UnifiedItem::create("relational", "18446744073709551615"));

  // Four values under three distinct names, so the resulting map has three entries. The null score
  // stays as the text "null" rather than being dropped.
  Row row{.id = 7,
          .values = {{"name", Value::of_string("Ann")},
                     {"age", Value::of_int(30)},
                     {"name", Value::of_string("Bea")},
                     {"score", Value::null()}}};
  const UnifiedItem item = as_unified(row);
  EXPECT_EQ(item.source, "relational");
  EXPECT_EQ(item.id, "7");
  // A repeated column keeps its later value.
  EXPECT_EQ(item.data, (std::unordered_map<std::string, std::string>{
                           {"name", "Bea"}, {"age", "30"}, {"score", "null"}}));
  // The column called "score" is plain data: it does not fill the item's own score, which stays
  // absent.
  EXPECT_FALSE(item.embedding);
  EXPECT_FALSE(item.score);
}

// The second set must overwrite. An insert that leaves an existing key alone would keep "A", and
// the query code relies on replacement when a property shares a built-in entry's name.
TEST(UnifiedItem, SetReplacesAnExistingEntry) {
  UnifiedItem item = UnifiedItem::create("graph", "1");
  item.set("label", "A");
  item.set("label", "B");
  EXPECT_EQ(item.data, (std::unordered_map<std::string, std::string>{{"label", "B"}}));
}

// Fills in every optional part. The quote in the label forces JSON escaping, and 0.1f has no exact
// binary form, so it shows whether floats are written with the shortest digits that fit a float:
// widened to double it would print as 0.10000000149011612.
UnifiedItem sample_item() {
  UnifiedItem item = UnifiedItem::create("graph", "1");
  item.set("label", "Per\"son");
  item.embedding = std::vector<float>{0.5f, 1.0f, 0.1f};
  item.score = 0.25f;
  return item;
}

TEST(ItemJson, WritesTheFiveMembersInOrder) {
  // A whole float keeps its point here, so 1.0f is written "1.0", whereas the text of a float
  // value 3.0 is just "3". The two formats are separate and must not be merged.
  EXPECT_EQ(to_json(sample_item()), R"({"source":"graph","id":"1","data":{"label":"Per\"son"},)"
                                    R"("embedding":[0.5,1.0,0.1],"score":0.25})");
  EXPECT_EQ(to_json(UnifiedItem::create("unified", "k")),
            R"({"source":"unified","id":"k","data":{},"embedding":null,"score":null})");

  // Values that JSON cannot hold are null.
  UnifiedItem odd = UnifiedItem::create("vector+graph", "k");
  // The infinite element turns into null in its own place, so the array keeps its length of two.
  // The second element shows that JSON numbers may use an exponent, which the value text does not.
  odd.embedding = std::vector<float>{std::numeric_limits<float>::infinity(), 1e-7f};
  odd.score = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(to_json(odd),
            R"({"source":"vector+graph","id":"k","data":{},"embedding":[null,1e-7],"score":null})");
}

TEST(ItemJson, ReadsBackWhatItWrites) {
  UnifiedItem many = UnifiedItem::create("relational", "3");
  // Forty entries, up to column39 with "1521", exercise a map whose iteration order is
  // unspecified. The comparison after reading back does not depend on that order.
  for (int i = 0; i < 40; ++i) many.set("column" + std::to_string(i), std::to_string(i * i));
  // The item with an empty source and id checks that empty strings survive and are not taken for
  // missing fields.
  for (const UnifiedItem& item : {sample_item(), many, UnifiedItem::create("", "")}) {
    auto back = item_from_json(to_json(item));
    // The assertion has to stop the test before the result is dereferenced, because a failed read
    // holds an error instead of an item.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, item);
  }

  // A score that is not a number is written as null and reads back absent.
  UnifiedItem nan_score = sample_item();
  nan_score.score = std::numeric_limits<float>::quiet_NaN();
  auto back = item_from_json(to_json(nan_score));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->score);
  // The fields are checked one by one because the item as a whole cannot match: the written score
  // was NaN and the one read back is absent.
  EXPECT_EQ(back->embedding, nan_score.embedding);

  const UnifiedResult result{"Found 2 node(s)", {sample_item(), many}};
  auto result_back = result_from_json(to_json(result));
  ASSERT_TRUE(result_back) << result_back.error().message();
  EXPECT_EQ(*result_back, result);
}

// The reader takes more shapes than the writer produces: any member order, extra members, integers
// for floats, and a bare array holding the five fields in order.
TEST(ItemJson, ReaderAcceptsEveryWrittenShape) {
  // Building the item in a lambda that is called at once lets it be const even though it needs a
  // set call.
  const UnifiedItem plain = [] {
    UnifiedItem item = UnifiedItem::create("graph", "2");
    item.set("a", "b");
    return item;
  }();
  UnifiedItem scored = plain;
  // Both values are whole numbers, so the integer spelling [1,-2] and the float spelling
  // [1.0,-2.0] must read to the same item.
  scored.score = 1.0f;
  scored.embedding = std::vector<float>{1.0f, -2.0f};
  struct Case {
    const char* name;
    const char* text;
    UnifiedItem expected;
  };
  const Case cases[] = {
      {"members in any order", R"({"data":{"a":"b"},"id":"2","source":"graph"})", plain},
      {"unknown members skipped", R"({"source":"graph","x":[1,{}],"id":"2","data":{"a":"b"}})",
       plain},
      {"null optionals",
       R"({"source":"graph","id":"2","data":{"a":"b"},"embedding":null,"score":null})", plain},
      {"integers as floats",
       R"({"source":"graph","id":"2","data":{"a":"b"},"embedding":[1,-2],"score":1})", scored},
      {"the five-element array", R"(["graph","2",{"a":"b"},[1.0,-2.0],1.0])", scored},
      {"array with nulls", R"( ["graph", "2", {"a": "b"}, null, null] )", plain},
  };
  for (const Case& c : cases) {
    auto item = item_from_json(c.text);
    ASSERT_TRUE(item) << c.name << ": " << item.error().message();
    EXPECT_EQ(*item, c.expected) << c.name;
  }
}

// Each refusal has its own message. Leaving out an optional member of an object is fine, but the
// array form must have exactly five elements, with null standing for an absent one.
TEST(ItemJson, ReaderRefusesMalformedItems) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"source":"graph","id":"2"})", "missing field `data`"},
      {R"({"id":"2","data":{}})", "missing field `source`"},
      {R"(["graph","2",{},null])", "invalid length 4, expected struct UnifiedItem with 5 elements"},
      {R"(["graph","2",{},null,null,null])",
       "invalid length 6, expected struct UnifiedItem with 5 elements"},
      {R"("graph")", "invalid type: string, expected struct UnifiedItem"},
      {R"({"source":1,"id":"2","data":{}})", "invalid type: number, expected a string"},
      {R"({"source":"g","id":"2","data":{"a":1}})", "invalid type: number, expected a string"},
      {R"({"source":"g","id":"2","data":[]})", "invalid type: array, expected a map"},
      // A non-finite element was written as null: such an item never reads back.
      {R"({"source":"g","id":"2","data":{},"embedding":[null]})",
       "invalid type: null, expected f32"},
      {R"({"source":"g","id":"2","data":{},"score":"1"})", "invalid type: string, expected f32"},
  };
  for (const Case& c : cases) {
    auto item = item_from_json(c.text);
    // The check comes before the error is read, since a successful result has no error to ask for.
    ASSERT_FALSE(item) << c.text;
    EXPECT_EQ(item.error().message(), c.message) << c.text;
  }
  // Text that is not one JSON value, or names a member twice.
  for (const char* text : {"", "{", R"({"source":"a","source":"b","id":"1","data":{}})",
                           R"({"source":"a","id":"1","data":{}} x)"}) {
    // Just the refusal is checked for these, not the message, so the wording of syntax errors may
    // change without touching this test.
    EXPECT_FALSE(item_from_json(text)) << text;
  }
}

// A tuple with the same field types in the same order serves as the reference layout. Reordering,
// adding or removing an encoded field makes the bytes differ and would break data already written.
TEST(ItemBinaryForm, FieldsInDeclarationOrder) {
  using Fields = std::tuple<std::string, std::string, std::unordered_map<std::string, std::string>,
                            std::optional<std::vector<float>>, std::optional<float>>;
  const UnifiedItem item = sample_item();
  const Fields fields{item.source, item.id, item.data, item.embedding, item.score};
  const auto bytes = binary_codec::encode(item).value();
  EXPECT_EQ(bytes, binary_codec::encode(fields).value());
  // Equal bytes prove the layout on the writing side; decoding proves that the reader follows the
  // same order.
  EXPECT_EQ(binary_codec::decode<UnifiedItem>(bytes).value(), item);

  const UnifiedResult result{"Found 1 node(s)", {item, UnifiedItem::create("graph", "2")}};
  const auto result_bytes = binary_codec::encode(result).value();
  // The result is laid out as its description followed by the list of items, with each item nested
  // in the form checked above.
  EXPECT_EQ(result_bytes, binary_codec::encode(std::tuple<std::string, std::vector<UnifiedItem>>(
                                                   result.description, result.items))
                              .value());
  EXPECT_EQ(binary_codec::decode<UnifiedResult>(result_bytes).value(), result);
}

}  // namespace
}  // namespace quorvel::tensor_unified

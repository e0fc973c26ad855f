/*
 * Checks records and field values through their public methods: editing and lookup by name, the
 * byte order of iteration, bulk building with repeated names, the numbering of kinds, and the
 * exact diagnostic text. The record tests fill fields with small integers and read the names back
 * in iteration order, so one comparison shows both the order and the absence of duplicates. The
 * value tests run tables of cases through a loop. Failed comparisons of TensorValues print the
 * same debug_text that the last test pins down.
 */
#include "tensor_store/slabs/tensor_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::tensor_store {

// gtest finds this by argument-dependent lookup, so it has to sit in the namespace of TensorValue,
// outside the unnamed one below.
void PrintTo(const TensorValue& value, std::ostream* os) { *os << value.debug_text(); }

namespace {

TensorValue int_value(std::int64_t n) { return TensorValue::of_scalar(ScalarValue::of_int(n)); }

std::vector<std::string> names_of(const TensorData& record) {
  std::vector<std::string> names;
  for (const auto& [name, value] : record) names.push_back(name);
  return names;
}

TEST(TensorData, SetReplacesAndGetHasRemoveAgree) {
  TensorData record;
  EXPECT_EQ(record.get("x"), nullptr);
  EXPECT_FALSE(record.has("x"));
  // On an empty record the search returns end, which remove must test before it looks at a name.
  EXPECT_FALSE(record.remove("x").has_value());
  EXPECT_TRUE(record.empty());

  record.set("x", int_value(1));
  // The empty name sorts before x, so this goes in at the front and not through the append path;
  // the second x below then finds the last slot and replaces its value, leaving the size at 2.
  record.set("", TensorValue::of_pointer("node:1"));
  record.set("x", int_value(2));
  EXPECT_EQ(record.size(), 2u);
  ASSERT_NE(record.get("x"), nullptr);
  EXPECT_EQ(*record.get("x"), int_value(2));
  EXPECT_TRUE(record.has(""));

  // A deep copy, so it would still show the old state if removing an absent name changed the
  // record.
  TensorData before = record;
  EXPECT_FALSE(record.remove("absent").has_value());
  EXPECT_EQ(record, before);

  std::optional<TensorValue> taken = record.remove("x");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, int_value(2));
  EXPECT_FALSE(record.has("x"));
  EXPECT_EQ(names_of(record), std::vector<std::string>{""});
}

// Field order is that of the names' bytes, whatever the order of writing, so stored forms of
// equal records are identical.
TEST(TensorData, IterationFollowsNameBytes) {
  // Name bytes compare as unsigned: B is 0x42, _ is 0x5f, a is 0x61, b is 0x62, and 0xc3 comes
  // last, where a signed comparison would put it before B. A prefix sorts first, so a precedes ab,
  // and 0x62 is below 0x7f, so ab precedes the name ending in 0x7f.
  const std::vector<std::string> written = {"b", "\xc3\xa9", "_id", "", "a", "B", "ab", "a\x7f"};
  TensorData forward;
  TensorData backward;
  for (std::size_t k = 0; k < written.size(); ++k) {
    forward.set(written[k], int_value(static_cast<std::int64_t>(k)));
    // Writes the same pairs from the far end: the number is the name's position in written, not
    // the turn it is set in, so both records must end up equal.
    backward.set(written[written.size() - 1 - k],
                 int_value(static_cast<std::int64_t>(written.size() - 1 - k)));
  }
  const std::vector<std::string> want = {"", "B", "_id", "a", "ab", "a\x7f", "b", "\xc3\xa9"};
  EXPECT_EQ(names_of(forward), want);
  EXPECT_EQ(names_of(backward), want);
  EXPECT_EQ(forward, backward);
  for (std::size_t k = 0; k < written.size(); ++k) {
    EXPECT_EQ(*forward.get(written[k]), int_value(static_cast<std::int64_t>(k))) << written[k];
  }
}

TEST(TensorData, FromFieldsInAnyOrderLastNameWins) {
  std::vector<TensorData::Field> fields;
  fields.emplace_back("b", int_value(1));
  fields.emplace_back("a", int_value(2));
  // This later b must win although a lies between the two. The input is out of order, so
  // from_fields has to sort, giving the empty name, a, b=1, b=3 before it merges.
  fields.emplace_back("b", int_value(3));
  fields.emplace_back("", int_value(4));
  TensorData record = TensorData::from_fields(std::move(fields));
  EXPECT_EQ(names_of(record), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(*record.get("b"), int_value(3));
  EXPECT_EQ(*record.get("a"), int_value(2));
}

// The kind numbers are the variant indices of the stored form; a reordering breaks files.
TEST(Values, KindsAndPayloadIndices) {
  struct ScalarCase {
    ScalarValue value;
    ScalarValue::Kind kind;
    std::size_t index;
  } scalars[] = {
      {ScalarValue::of_null(), ScalarValue::Kind::Null, 0},
      {ScalarValue::of_bool(false), ScalarValue::Kind::Bool, 1},
      {ScalarValue::of_int(-1), ScalarValue::Kind::Int, 2},
      {ScalarValue::of_float(0.5), ScalarValue::Kind::Float, 3},
      {ScalarValue::of_string(""), ScalarValue::Kind::String, 4},
      {ScalarValue::of_bytes({}), ScalarValue::Kind::Bytes, 5},
  };
  for (const auto& c : scalars) {
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.payload().index(), c.index);
    EXPECT_EQ(static_cast<std::size_t>(c.kind), c.index);
  }
  struct ValueCase {
    TensorValue value;
    TensorValue::Kind kind;
    std::size_t index;
  } values[] = {
      {TensorValue::of_scalar(ScalarValue::of_null()), TensorValue::Kind::Scalar, 0},
      {TensorValue::of_vector({}), TensorValue::Kind::Vector, 1},
      {TensorValue::of_sparse(SparseVector(3)), TensorValue::Kind::Sparse, 2},
      {TensorValue::of_pointer("k"), TensorValue::Kind::Pointer, 3},
      {TensorValue::of_pointers({}), TensorValue::Kind::Pointers, 4},
  };
  for (const auto& c : values) {
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.payload().index(), c.index);
    EXPECT_EQ(static_cast<std::size_t>(c.kind), c.index);
  }

  // A pointer and a string scalar hold the same type but are different kinds.
  TensorValue pointer = TensorValue::of_pointer("node:1");
  // Variants with different indices are unequal whatever they hold, and here Pointer is 3 and
  // Scalar is 0, so the shared text does not matter.
  TensorValue text = TensorValue::of_scalar(ScalarValue::of_string("node:1"));
  EXPECT_NE(pointer, text);
  EXPECT_EQ(pointer.as_scalar(), nullptr);
  EXPECT_EQ(text.as_pointer(), nullptr);
  EXPECT_EQ(*pointer.as_pointer(), "node:1");
  EXPECT_EQ(*text.as_scalar()->as_string(), "node:1");
  EXPECT_FALSE(ScalarValue::of_int(1).as_float().has_value());
  EXPECT_EQ(ScalarValue::of_int(1).as_int(), 1);

  // Rebuilding from a payload gives back the same value.
  TensorValue sparse = TensorValue::of_sparse(SparseVector::from_parts(4, {3, 1}, {2, 1}));
  // payload() gives a const reference, so the constructor gets a copy and sparse is left intact
  // for the comparison.
  EXPECT_EQ(TensorValue(sparse.payload()), sparse);
}

TEST(Values, DebugText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    TensorValue value;
    const char* text;
  } cases[] = {
      {TensorValue::of_scalar(ScalarValue::of_null()), "Scalar(Null)"},
      {TensorValue::of_scalar(ScalarValue::of_bool(true)), "Scalar(Bool(true))"},
      {TensorValue::of_scalar(ScalarValue::of_bool(false)), "Scalar(Bool(false))"},
      {TensorValue::of_scalar(ScalarValue::of_int(42)), "Scalar(Int(42))"},
      {TensorValue::of_scalar(ScalarValue::of_int(std::numeric_limits<std::int64_t>::min())),
       "Scalar(Int(-9223372036854775808))"},
      {TensorValue::of_scalar(ScalarValue::of_float(1.0)), "Scalar(Float(1.0))"},
      {TensorValue::of_scalar(ScalarValue::of_float(1e20)), "Scalar(Float(1e20))"},
      {TensorValue::of_scalar(ScalarValue::of_float(1e-5)), "Scalar(Float(1e-5))"},
      {TensorValue::of_scalar(ScalarValue::of_float(-0.0)), "Scalar(Float(-0.0))"},
      {TensorValue::of_scalar(ScalarValue::of_float(nan)), "Scalar(Float(NaN))"},
      {TensorValue::of_scalar(ScalarValue::of_float(-std::numeric_limits<double>::infinity())),
       "Scalar(Float(-inf))"},
      {TensorValue::of_scalar(ScalarValue::of_string("a\"b\\c\n\t")),
       R"(Scalar(String("a\"b\\c\n\t")))"},
      {TensorValue::of_scalar(ScalarValue::of_string("")), R"(Scalar(String("")))"},
      {TensorValue::of_scalar(ScalarValue::of_bytes({})), "Scalar(Bytes([]))"},
      {TensorValue::of_scalar(ScalarValue::of_bytes({0, 7, 255})), "Scalar(Bytes([0, 7, 255]))"},
      {TensorValue::of_vector({}), "Vector([])"},
      {TensorValue::of_vector({0.5f, 1.0f, 0.1f, 1e16f}), "Vector([0.5, 1.0, 0.1, 1e16])"},
      {TensorValue::of_sparse(SparseVector::from_parts(8, {5, 1}, {1.0f, 0.5f})),
       "Sparse(SparseVector { dimension: 8, positions: [1, 5], values: [0.5, 1.0] })"},
      {TensorValue::of_pointer("node:1"), R"(Pointer("node:1"))"},
      {TensorValue::of_pointers({}), "Pointers([])"},
      {TensorValue::of_pointers({"a", "b\""}), R"(Pointers(["a", "b\""]))"},
  };
  // Compares text and not values, so the NaN case can be checked although NaN is unequal to
  // itself.
  for (const auto& c : cases) EXPECT_EQ(c.value.debug_text(), c.text);
  // A scalar on its own has no Scalar(...) around it; TensorValue::debug_text adds that.
  EXPECT_EQ(ScalarValue::of_null().debug_text(), "Null");
  EXPECT_EQ(ScalarValue::of_int(-3).debug_text(), "Int(-3)");
}

}  // namespace
}  // namespace quorvel::tensor_store

/*
 * Pins down how cells, JSON documents, ordered-index keys and result rows behave, mostly through
 * tables of cases that one loop walks. Small helpers turn literals into values; the tests put them
 * through one operation or a round trip and compare the outcome with a literal text, an ordering
 * or the starting value. The tests share nothing but constants and these helpers, so they can run
 * in any order. Many expected texts are key and JSON forms that are kept in storage, so editing
 * one here means that entries written earlier no longer match.
 */
#include "relational_engine/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "binary_codec/binary_codec.hpp"

namespace quorvel::relational_engine {
namespace {

// The sign of this NaN matters below: it is positive, with bits 7ff8000000000000, and -kNaN sets
// the top bit as well. The two get different sortable keys.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A helper that returns a value cannot use ASSERT, so a text that fails to parse records a failure
// and yields the null document. The calling test then runs on, and its later mismatches may only
// be consequences of that first failure.
JsonDocument doc(std::string_view text) {
  auto parsed = JsonDocument::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(JsonDocument());
}

Value json(std::string_view text) { return Value::of_json(doc(text)); }
Value str(std::string s) { return Value::of_string(std::move(s)); }
Value bytes(std::vector<std::uint8_t> b) { return Value::of_bytes(std::move(b)); }

TEST(ValueEquality, SameKindAndPayloadOnly) {
  struct Case {
    Value a, b;
    bool equal;
    const char* why;
  } cases[] = {
      {Value::null(), Value::null(), true, "Null equals Null"},
      {Value::of_int(1), Value::of_float(1.0), false, "no equality across kinds"},
      {Value::of_int(7), Value::of_int(7), true, "same integer"},
      {Value::of_float(0.0), Value::of_float(-0.0), true, "IEEE: 0.0 == -0.0"},
      {Value::of_float(kNaN), Value::of_float(kNaN), false, "IEEE: NaN is unequal to itself"},
      {str("a"), bytes({'a'}), false, "text is not bytes"},
      {str("ab"), str("ab"), true, "same bytes"},
      {Value::of_bool(false), Value::null(), false, "false is not Null"},
      {json("1"), json("1.0"), false, "unsigned and float documents differ"},
      {json("-1"), json("-1.0"), false, "negative integer and float documents differ"},
      {json("1.0"), json("1e0"), true, "two spellings of one float"},
      {json(R"({"a":1,"b":[true,null]})"), json(R"({"b":[true,null],"a":1})"), true,
       "member order is irrelevant"},
      {json(R"({"a":1})"), json(R"({"a":1,"b":2})"), false, "extra member"},
      {json("[1,2]"), json("[2,1]"), false, "array order matters"},
      {json("0.0"), json("-0.0"), true, "JSON floats compare as numbers"},
      {json("\"x\""), str("x"), false, "a JSON string is not a String"},
  };
  // Both directions are checked because equality has to be symmetric, also for pairs of different
  // kinds, where each operand takes its turn on the left.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.why;
    EXPECT_EQ(c.b == c.a, c.equal) << c.why;
  }
}

// Reassigning the source after the copy shows that the copy does not follow it.
TEST(ValueEquality, CopiesAreEqualAndIndependent) {
  Value original = str("abc");
  Value copy = original;
  original = Value::of_int(1);
  EXPECT_EQ(copy, str("abc"));
}

// For Json only the null document is false. The documents false, 0, the empty string, [] and {}
// count as true, although the plain values Bool false, Int 0 and the empty String do not.
TEST(ValueTruthiness, ByKind) {
  struct Case {
    Value value;
    bool truthy;
  } cases[] = {
      {Value::null(), false},
      {Value::of_int(0), false},
      {Value::of_int(-3), true},
      {Value::of_float(0.0), false},
      {Value::of_float(-0.0), false},
      {Value::of_float(kNaN), true},
      {Value::of_float(0.5), true},
      {str(""), false},
      {str("0"), true},
      {Value::of_bool(false), false},
      {Value::of_bool(true), true},
      {bytes({}), false},
      {bytes({0}), true},
      {json("null"), false},
      {json("false"), true},
      {json("0"), true},
      {json("\"\""), true},
      {json("[]"), true},
      {json("{}"), true},
  };
  // The debug text is streamed so that a failure names the case; the loop itself would only show
  // the two booleans.
  for (const auto& c : cases) EXPECT_EQ(c.value.is_truthy(), c.truthy) << c.value.debug_text();
}

// Null and Bool pairs are unordered even against an equal value, so a condition such as
// less-or-equal cannot hold for them through this comparison.
TEST(ValueOrder, PartialCmp) {
  using O = std::partial_ordering;
  struct Case {
    Value a, b;
    O order;
  } cases[] = {
      {Value::of_int(1), Value::of_int(2), O::less},
      {Value::of_int(-1), Value::of_int(-1), O::equivalent},
      {Value::of_float(-0.0), Value::of_float(0.0), O::equivalent},
      {Value::of_float(kNaN), Value::of_float(1.0), O::unordered},
      {Value::of_float(kInf), Value::of_float(1e308), O::greater},
      {str("ab"), str("abc"), O::less},         // a proper prefix is less
      {str("\xc3\xa9"), str("z"), O::greater},  // bytes compare unsigned
      {bytes({0xff}), bytes({0x00, 0x01}), O::greater},
      {json("[1]"), json("{}"), O::less},  // "[" < "{" in the compact texts
      {Value::null(), Value::null(), O::unordered},
      {Value::of_bool(true), Value::of_bool(true), O::unordered},
      {Value::of_int(1), Value::of_float(1.0), O::unordered},
      {str("1"), Value::of_int(1), O::unordered},
  };
  // Two std::partial_ordering::unordered results compare equal to each other, so EXPECT_EQ can
  // check the unordered rows as well.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.partial_cmp_value(c.b), c.order)
        << c.a.debug_text() << " vs " << c.b.debug_text();
  }
}

// Floats are keyed by their bits read as an unsigned decimal number. For 1.0 the bits are
// 3ff0000000000000, which is 1023 times 2^52, or 4607182418800017408. For -0.0 only the sign bit
// is set, giving 2^63, or 9223372036854775808, so the equal values 0.0 and -0.0 get different
// keys.
TEST(ValueKeys, HashKeys) {
  struct Case {
    Value value;
    const char* key;
  } cases[] = {
      {Value::null(), "null"},
      {Value::of_int(42), "i:42"},
      {Value::of_int(std::numeric_limits<std::int64_t>::min()), "i:-9223372036854775808"},
      {Value::of_float(0.0), "f:0"},
      {Value::of_float(-0.0), "f:9223372036854775808"},
      {Value::of_float(1.0), "f:4607182418800017408"},
      {Value::of_bool(true), "b:true"},
      {Value::of_bool(false), "b:false"},
      {str("abc"), "s:ef09e0f4895a251d"},
      {bytes({'a', 'b', 'c'}), "y:4aa3e4b34416e6c9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.hash_key(), c.key) << c.value.debug_text();

  // NaN is unequal to itself but keeps one key; hashed keys are short whatever the value.
  EXPECT_EQ(Value::of_float(kNaN).hash_key(), Value::of_float(kNaN).hash_key());
  // The bound is the two characters of the "s:" prefix plus at most 16 hex digits for a 64-bit
  // hash. Leading zeros are dropped, so a key may be shorter.
  EXPECT_LE(str(std::string(10000, 'x')).hash_key().size(), 18u);
  // The hashed message of a String carries a terminator, that of Bytes a length prefix, so the
  // two kinds never collide on equal bytes, and a Json string hashes its quoted text.
  EXPECT_NE(str("abc").hash_key().substr(2), bytes({'a', 'b', 'c'}).hash_key().substr(2));
  // substr(2) cuts off the kind prefix. Without that the keys would differ by their first letter
  // alone and the check would say nothing about the hashes.
  EXPECT_NE(json("\"abc\"").hash_key().substr(2), str("abc").hash_key().substr(2));
  // Equal documents need equal hash keys, or a hash join would miss the match. Members are sorted
  // in the compact text, so both spellings hash the same bytes.
  EXPECT_EQ(json(R"({"b":1,"a":2})").hash_key(), json(R"({"a":2,"b":1})").hash_key());
}

TEST(ValueKeys, SortableKeys) {
  struct Case {
    Value value;
    const char* key;
  } cases[] = {
      {Value::null(), "0"},
      {Value::of_int(5), "i8000000000000005"},
      {Value::of_int(-1), "i7fffffffffffffff"},
      {Value::of_int(std::numeric_limits<std::int64_t>::min()), "i0000000000000000"},
      {Value::of_float(1.0), "fbff0000000000000"},
      {Value::of_float(-1.0), "f400fffffffffffff"},
      {Value::of_float(0.0), "f8000000000000000"},
      {Value::of_float(-0.0), "f0000000000000000"},  // passes x >= 0.0: below every other float
      {Value::of_float(-kInf), "f000fffffffffffff"},
      {Value::of_float(kNaN), "f8007ffffffffffff"},  // fails x >= 0.0: bits inverted
      {str("a:b"), "sa:b"},
      {Value::of_bool(false), "b0"},
      {Value::of_bool(true), "b1"},
      {bytes({0x00, 0xab, 0x10}), "y00ab10"},
      {json(R"({"b":[1.5,-2],"a":"\n"})"), R"(j{"a":"\n","b":[1.5,-2]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.sortable_key(), c.key) << c.value.debug_text();
}

// Entries filed under these texts are found by range, so string order has to agree with numeric
// order. The fixed width of 16 digits is what makes that possible: without padding, "10" would
// sort before "9".
TEST(ValueKeys, SortableKeysFollowTheValuesOrder) {
  const std::vector<Value> ints = {Value::of_int(std::numeric_limits<std::int64_t>::min()),
                                   Value::of_int(-300),
                                   Value::of_int(-1),
                                   Value::of_int(0),
                                   Value::of_int(1),
                                   Value::of_int(256),
                                   Value::of_int(std::numeric_limits<std::int64_t>::max())};
  // Neither -0.0 nor NaN belongs in this list. The key of -0.0 is all zeros and sorts below that
  // of negative infinity, and a positive NaN's key lands just above that of 0.0.
  const std::vector<Value> floats = {Value::of_float(-kInf), Value::of_float(-1e300),
                                     Value::of_float(-2.5),  Value::of_float(-1e-300),
                                     Value::of_float(0.0),   Value::of_float(1e-300),
                                     Value::of_float(3.0),   Value::of_float(kInf)};
  // The inner loop starts at 1 because each value is compared with its predecessor; strict
  // less-than also rules out two neighbours sharing a key.
  for (const auto* values : {&ints, &floats}) {
    for (std::size_t i = 1; i < values->size(); ++i) {
      EXPECT_LT((*values)[i - 1].sortable_key(), (*values)[i].sortable_key())
          << (*values)[i].debug_text();
    }
  }
  // Across kinds the first character decides: "0" < "b" < "f" < "i" < "j" < "s" < "y".
  std::vector<std::string> kinds = {bytes({}).sortable_key(),
                                    str("").sortable_key(),
                                    json("1").sortable_key(),
                                    Value::of_int(0).sortable_key(),
                                    Value::of_float(0.0).sortable_key(),
                                    Value::of_bool(true).sortable_key(),
                                    Value::null().sortable_key()};
  // The list above is written from the highest kind to the lowest, so the reverse iterators walk
  // it upwards.
  EXPECT_TRUE(std::is_sorted(kinds.rbegin(), kinds.rend()));
}

// Unlike partial_cmp_value, this order must place every pair, since an ordered container needs
// NaN, Null and Bool to have a definite position.
TEST(OrderedKeyOrder, TotalOrderAcrossKinds) {
  // Ascending; each row is strictly above the previous one.
  const std::vector<Value> ascending = {
      Value::null(),
      Value::of_bool(false),
      Value::of_bool(true),
      Value::of_int(-5),
      Value::of_int(1000),
      Value::of_float(kNaN),  // every Int before every Float
      Value::of_float(-kInf),
      Value::of_float(0.5),
      Value::of_float(kInf),
      str(""),
      str("a"),
      str("\xc3\xa9"),
      bytes({}),
      bytes({0x01}),
      json("[]"),
      json("{}"),
  };
  // All pairs are compared, not just neighbours, so the diagonal checks that each key is
  // equivalent to itself, NaN included, and the mirrored pairs check that swapping operands
  // reverses the result.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto order =
          OrderedKey::from_value(ascending[i]) <=> OrderedKey::from_value(ascending[j]);
      // The table is ascending, so comparing the indexes gives the expected answer: for i = 2 and
      // j = 5 it is less, because Bool true stands before the NaN.
      EXPECT_EQ(order, i <=> j) << ascending[i].debug_text() << " vs " << ascending[j].debug_text();
    }
  }
  // Values that are equal keys though not equal values, or not comparable values.
  EXPECT_EQ(OrderedKey::from_value(Value::of_float(kNaN)),
            OrderedKey::from_value(Value::of_float(-kNaN)));
  // The in-memory key merges the two zeros, although their sortable keys differ: all zeros for
  // -0.0 and 8000000000000000 for 0.0.
  EXPECT_EQ(OrderedKey::from_value(Value::of_float(-0.0)),
            OrderedKey::from_value(Value::of_float(0.0)));
  EXPECT_EQ(OrderedKey::from_value(json(R"({"a":1,"b":2})")),
            OrderedKey::from_value(json(R"({"b":2,"a":1})")));
}

// The list holds -kNaN but not kNaN. The bits fff8000000000000 invert to 0007ffffffffffff and
// invert back to a NaN. The positive NaN's key 8007ffffffffffff decodes by flipping the sign bit
// to 0007ffffffffffff, a subnormal number, so it would fail the equality below and is checked
// separately after the loop.
TEST(OrderedKeyOrder, BackFromSortableKeys) {
  const std::vector<Value> values = {
      Value::null(),
      Value::of_bool(false),
      Value::of_bool(true),
      Value::of_int(-7),
      Value::of_int(std::numeric_limits<std::int64_t>::max()),
      Value::of_float(-2.5),
      Value::of_float(0.0),
      Value::of_float(-0.0),
      Value::of_float(-kNaN),
      Value::of_float(-kInf),
      str(""),
      str("a:b"),
      bytes({}),
      bytes({0, 0xff}),
      json(R"({"a":[1,2.5]})"),
  };
  for (const Value& value : values) {
    const auto key = OrderedKey::from_sortable_key(value.sortable_key());
    // The optional is dereferenced next, so an empty result has to end the test here.
    ASSERT_TRUE(key) << value.debug_text();
    EXPECT_EQ(*key, OrderedKey::from_value(value)) << value.debug_text();
    EXPECT_EQ(key->kind(), OrderedKey::from_value(value).kind());
  }
  // A positive NaN's key is that of a tiny positive number, which is what comes back.
  EXPECT_EQ(OrderedKey::from_sortable_key(Value::of_float(kNaN).sortable_key())->kind(),
            OrderedKey::Kind::Float);
  // In turn: no kind letter, an unknown one, too few digits, digits that are not hex, a boolean
  // other than 0 or 1, half a byte, and too many digits. A lenient decoder would give two stored
  // texts the same key.
  for (std::string_view bad :
       {"", "x", "i123", "fzz00000000000000", "b2", "y0", "i80000000000000000"}) {
    EXPECT_FALSE(OrderedKey::from_sortable_key(bad)) << bad;
  }
}

TEST(JsonDocuments, CompactText) {
  struct Case {
    const char* input;
    const char* compact;
  } cases[] = {
      {" { \"b\" : 1 , \"a\" : [ true , null ] } ", R"({"a":[true,null],"b":1})"},
      {"1.0", "1.0"},
      {"1e16", "1e+16"},
      {"-0.0", "-0.0"},
      {"0.00001", "0.00001"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"("tab\t quote\" slash\/ \u0001 \u00e9")", "\"tab\\t quote\\\" slash/ \\u0001 \xc3\xa9\""},
      {R"({"\u00e9":1,"z":2})", "{\"z\":2,\"\xc3\xa9\":1}"},  // members by bytes: 'z' < 0xC3
  };
  for (const auto& c : cases) EXPECT_EQ(doc(c.input).compact_text(), c.compact) << c.input;

  // The compact text reads back as an equal document.
  for (const auto& c : cases) EXPECT_EQ(doc(doc(c.input).compact_text()), doc(c.input)) << c.input;
  EXPECT_EQ(JsonDocument().compact_text(), "null");
  EXPECT_EQ(JsonDocument::of_string("a\"b").compact_text(), R"("a\"b")");
}

// The bad inputs include a second value after a complete one and a string holding the byte ff,
// which cannot occur in UTF-8.
TEST(JsonDocuments, RefusesWhatIsNotOneDocument) {
  for (std::string_view text : {"", "{", "[1,]", "1 2", "nul", "\"\xff\"", "{'a':1}"}) {
    EXPECT_FALSE(JsonDocument::parse(text)) << text;
  }
  // Nesting is bounded so that no walk of a document can exhaust the stack.
  EXPECT_TRUE(JsonDocument::parse(std::string(128, '[') + std::string(128, ']')));
  // The 128 levels accepted just above are the limit itself. This text goes far beyond it, and the
  // refusal has to come back as an ordinary error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto refused = JsonDocument::parse(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "JSON nests deeper than 128 levels");
}

// Each text is checked in both directions: the value must write exactly it, and reading it must
// give the value back.
TEST(ValueJson, WrittenForms) {
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value::null(), R"("Null")"},
      {Value::of_int(-5), R"({"Int":-5})"},
      {Value::of_float(1.0), R"({"Float":1.0})"},
      {Value::of_float(2.5e-7), R"({"Float":2.5e-7})"},
      {Value::of_float(kNaN), R"({"Float":null})"},
      {Value::of_float(-kInf), R"({"Float":null})"},
      {str("a\"\n/"), R"({"String":"a\"\n/"})"},
      {Value::of_bool(true), R"({"Bool":true})"},
      {bytes({0, 255}), R"({"Bytes":[0,255]})"},
      {bytes({}), R"({"Bytes":[]})"},
      {json(R"({"z":[1,-2,3.5],"a":null})"), R"({"Json":{"a":null,"z":[1,-2,3.5]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_json(), c.text) << c.value.debug_text();
    auto back = Value::from_json(c.text);
    // The kind is tested first because as_float holds nothing for other kinds and is dereferenced
    // here. NaN and the infinities are all written as null, so the reader could not tell which one
    // was meant.
    if (c.value.kind() == Value::Kind::Float && !std::isfinite(*c.value.as_float())) {
      EXPECT_FALSE(back) << "a Float written as null does not read back";
    } else {
      ASSERT_TRUE(back) << c.text;
      EXPECT_EQ(*back, c.value) << c.text;
    }
  }
}

// Reading is looser than writing in a few places, such as the object form of Null and an integer
// given for a Float, but it never narrows: 1.0 is refused as an Int.
TEST(ValueJson, ReaderAcceptsAndRefuses) {
  struct Accepted {
    const char* text;
    Value value;
  } accepted[] = {
      {R"({"Null":null})", Value::null()},
      {R"({"Float":3})", Value::of_float(3.0)},  // an integer becomes a float
      {R"({"Int":9223372036854775807})", Value::of_int(std::numeric_limits<std::int64_t>::max())},
      {R"( {"Json" : "text"} )", Value::of_json(JsonDocument::of_string("text"))},
  };
  for (const auto& c : accepted) {
    auto value = Value::from_json(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
  // 9223372036854775808 is one above the largest Int, and 256 and -1 lie just outside a byte. The
  // repeated "Int" member is refused here, whereas JsonDocument::parse would keep the last one.
  for (std::string_view text :
       {R"("Int")", R"({"Null":0})", R"({"Int":9223372036854775808})", R"({"Int":1.0})",
        R"({"Float":null})", R"({"Bytes":[256]})", R"({"Bytes":[-1]})", R"({"Bool":1})",
        R"({"String":1})", R"({"Text":"a"})", R"({"Int":1,"Bool":true})", R"({"Int":1,"Int":2})",
        R"({})", "[]", "nul"}) {
    EXPECT_FALSE(Value::from_json(text)) << text;
  }
}

// Cells are written as [name, value] pairs in an array rather than as object members, which keeps
// their order and allows a column name to appear twice.
TEST(RowJson, RoundTripAndReaderForms) {
  Row row{7, {{"name", str("ann")}, {"age", Value::of_int(30)}, {"note", Value::null()}}};
  const std::string text = row.to_json();
  EXPECT_EQ(text,
            R"({"id":7,"values":[["name",{"String":"ann"}],["age",{"Int":30}],["note","Null"]]})");
  ASSERT_TRUE(Row::from_json(text));
  EXPECT_EQ(*Row::from_json(text), row);

  struct Case {
    const char* text;
    bool ok;
    const char* why;
  } cases[] = {
      {R"({"values":[],"id":1})", true, "members in either order"},
      {R"({"id":1,"values":[],"extra":{"x":1}})", true, "unknown members are skipped"},
      {R"([1,[["a",{"Int":2}]]])", true, "the array form"},
      {R"({"id":1})", false, "missing values"},
      {R"({"values":[]})", false, "missing id"},
      {R"({"id":1,"values":[],"id":2})", false, "a member named twice"},
      {R"({"id":-1,"values":[]})", false, "negative id"},
      {R"({"id":1,"values":[["a",{"Int":2},3]]})", false, "a cell of three elements"},
      {R"({"id":1,"values":[[1,{"Int":2}]]})", false, "a cell name that is not text"},
      {R"([1])", false, "an array of one element"},
  };
  // Only acceptance is compared; the contents of the rows read from these texts are not looked at.
  for (const auto& c : cases) EXPECT_EQ(Row::from_json(c.text).has_value(), c.ok) << c.why;
}

// The row carries a pair that is itself named "_id", placed first, to show that the name is
// refused before any search. Lookup is case-sensitive, so "A" finds nothing.
TEST(RowGet, FirstMatchAndNeverTheId) {
  Row row{3, {{"_id", Value::of_int(99)}, {"a", Value::of_int(1)}, {"a", Value::of_int(2)}}};
  EXPECT_EQ(row.get("_id"), nullptr);
  ASSERT_NE(row.get("a"), nullptr);
  EXPECT_EQ(*row.get("a"), Value::of_int(1));
  EXPECT_EQ(row.get("A"), nullptr);
}

TEST(ValueDebug, KindAndPayload) {
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value::null(), "Null"},
      {Value::of_int(42), "Int(42)"},
      {Value::of_float(1.0), "Float(1.0)"},
      {Value::of_float(0.1), "Float(0.1)"},
      {str("a\"b\n"), R"(String("a\"b\n"))"},
      {Value::of_bool(false), "Bool(false)"},
      {bytes({1, 2}), "Bytes([1, 2])"},
      {json(R"({"a":[1]})"), R"(Json({"a":[1]}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug_text(), c.text);
}

// The largest id checks that all 64 bits survive, and the last row that an empty cell list does. A
// NaN could not be used, as the row comparison below would fail even after a perfect round trip.
TEST(RowBinary, RoundTripsEveryReadableKind) {
  const std::vector<Row> rows = {
      Row{1, {{"n", Value::null()}, {"i", Value::of_int(-9)}, {"f", Value::of_float(-0.0)}}},
      Row{std::numeric_limits<std::uint64_t>::max(),
          {{"s", str("é")}, {"b", Value::of_bool(true)}, {"y", bytes({0, 9})}}},
      Row{5, {}},
  };
  auto encoded = encode_rows(rows);
  ASSERT_TRUE(encoded);
  auto decoded = decode_rows(*encoded);
  ASSERT_TRUE(decoded);
  // The loop indexes the decoded list by the size of the source, so a shorter result must stop the
  // test first.
  ASSERT_EQ(decoded->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((*decoded)[i], rows[i]);
  // Row equality treats -0.0 and 0.0 as the same, so the comparison above would not notice a lost
  // sign.
  EXPECT_TRUE(std::signbit(*(*decoded)[0].values[2].second.as_float()));
}

TEST(RowBinary, JsonHasNoBinaryForm) {
  const std::vector<Row> with_json = {Row{1, {{"j", json("1")}}}};
  EXPECT_FALSE(encode_rows(with_json));

  // A peer that writes a seventh kind (a text under index 6) produces a list no reader takes.
  using Foreign = std::variant<std::monostate, std::int64_t, double, std::string, bool,
                               std::vector<std::uint8_t>, std::string>;
  using ForeignRow = std::tuple<std::uint64_t, std::vector<std::pair<std::string, Foreign>>>;
  // The first row is well formed on purpose: its presence shows that one unreadable cell rejects
  // the whole list instead of returning the rows before it.
  std::vector<ForeignRow> foreign = {
      {1, {{"a", Foreign(std::in_place_index<1>, 5)}}},
      {2, {{"j", Foreign(std::in_place_index<6>, "{}")}}},
  };
  // From here on this local hides the helper function of the same name.
  auto bytes = binary_codec::encode(foreign);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(decode_rows(*bytes));
  // With the offending row gone, the same foreign type decodes. That ties the refusal above to
  // kind index 6 and not to the way the peer declares its rows.
  foreign.pop_back();
  auto readable = binary_codec::encode(foreign);
  ASSERT_TRUE(readable);
  ASSERT_TRUE(decode_rows(*readable));
  EXPECT_EQ(decode_rows(*readable)->front(), (Row{1, {{"a", Value::of_int(5)}}}));
}

}  // namespace
}  // namespace quorvel::relational_engine

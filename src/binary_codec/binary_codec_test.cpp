/*
 * Pins the codec to exact bytes and checks which inputs it turns down. The small types declared
 * here get their Shape specializations in the codec's own namespace, and these must come before
 * the first encode or decode of such a type. Hand-written hex drives the golden and refusal tests,
 * so they do not depend on the encoder to make their input. The remaining tests pass values
 * through encode and decode, comparing by equality or, for floats, bit by bit, and the random test
 * encodes the decoded value once more to compare the bytes.
 */
#include "binary_codec/binary_codec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>

#include "binary_codec/testing.hpp"
#include "platform/testing.hpp"

namespace quorvel::binary_codec::test {

// A small record with a column of nearly every block kind.
struct Item {
  std::uint32_t id = 0;
  std::string label;
  float weight = 0;
  bool active = false;
  // Two states matter to the bytes: an absent parent adds only its presence mark, and a present
  // one adds a number to a separate content column.
  std::optional<std::uint64_t> parent;
  friend bool operator==(const Item&, const Item&) = default;
};

// A structure whose middle field is sometimes absent: its content column comes last.
struct Abc {
  std::uint8_t a = 0;
  // For {1, nullopt, 2} and {3, 4, 5} the columns are 1 3 for a, the presence marks 0 1, then 2 5
  // for c, and only after them the single content value 4.
  std::optional<std::uint8_t> b;
  std::uint8_t c = 0;
  friend bool operator==(const Abc&, const Abc&) = default;
};

// Has no state, so it takes no bytes at all, and decoding it from anything but empty input fails.
struct Marker {
  friend bool operator==(const Marker&, const Marker&) = default;
};

// The values run from 0 to 2 without gaps, and the count given to UnitEnum below has to grow with
// them.
enum class Colour { Red, Green, Blue };

// Shaped like the store's records: a map from field name to a value of five kinds, one of
// which holds a scalar of six kinds and one a sparse vector kept behind accessors.
class Sparse {
 public:
  Sparse() = default;
  // Stores what it is given without checks: positions may be unsorted or repeated, and the two
  // vectors may differ in length. The edge value test relies on that.
  Sparse(std::uint64_t dimension, std::vector<std::uint32_t> positions, std::vector<float> values)
      : dimension_(dimension), positions_(std::move(positions)), values_(std::move(values)) {}
  // Takes the decoded parts as an rvalue. The names bound below refer into that tuple, so the
  // moves empty its vectors instead of copying them.
  static Sparse from_parts(
      std::tuple<std::uint64_t, std::vector<std::uint32_t>, std::vector<float>>&& parts) {
    auto& [dimension, positions, values] = parts;
    return Sparse(dimension, std::move(positions), std::move(values));
  }
  // Returns references, so encoding copies no vector, but the tuple must not outlive the object it
  // came from.
  std::tuple<const std::uint64_t&, const std::vector<std::uint32_t>&, const std::vector<float>&>
  parts() const {
    return {dimension_, positions_, values_};
  }
  std::uint64_t dimension() const { return dimension_; }
  const std::vector<std::uint32_t>& positions() const { return positions_; }
  const std::vector<float>& values() const { return values_; }
  // Compares the three members in turn, which lets a Value holding a Sparse be compared after a
  // round trip.
  friend bool operator==(const Sparse&, const Sparse&) = default;

 private:
  std::uint64_t dimension_ = 0;
  std::vector<std::uint32_t> positions_;
  std::vector<float> values_;
};

using Scalar = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                            std::vector<std::uint8_t>>;
using Value =
    std::variant<Scalar, std::vector<float>, Sparse, std::string, std::vector<std::string>>;
using Record = std::map<std::string, Value>;

}  // namespace quorvel::binary_codec::test

namespace quorvel::binary_codec {
// The order of the member pointers is the order of the columns. Reordering them changes the bytes
// even though the struct stays the same, and the golden list of items would then fail.
template <>
struct Shape<test::Item> : Fields<&test::Item::id, &test::Item::label, &test::Item::weight,
                                  &test::Item::active, &test::Item::parent> {};
template <>
struct Shape<test::Abc> : Fields<&test::Abc::a, &test::Abc::b, &test::Abc::c> {};
template <>
struct Shape<test::Marker> : Unit<test::Marker> {};
// The 3 is the number of enumerators: indexes 0 to 2 are accepted, and 3 is refused by both encode
// and decode.
template <>
struct Shape<test::Colour> : UnitEnum<test::Colour, 3> {};
// Encoding reads the object through `parts` and decoding rebuilds it through `from_parts`. The
// tuple type between them fixes the columns, so its element types must agree with what both
// functions use.
template <>
struct Shape<test::Sparse>
    : Via<test::Sparse, std::tuple<std::uint64_t, std::vector<std::uint32_t>, std::vector<float>>,
          &test::Sparse::parts, &test::Sparse::from_parts> {};
}  // namespace quorvel::binary_codec

namespace quorvel::binary_codec::test {
namespace {

using platform::test::repeat;

// One row of the table. The value's type is hidden inside the two functions, so rows of unrelated
// types fit in one vector and one loop can run them.
struct Golden {
  std::string name;
  std::function<platform::Result<Bytes, CodecError>()> encode;
  std::function<bool(const Bytes&)> decodes_back;
  std::string hex;
};

// Both lambdas hold their own copy of the value, so a row stays usable after the arguments are
// gone. The type is deduced from the argument, which is why rows spell out integer widths.
template <typename T>
Golden golden(std::string name, T value, std::string expected) {
  return Golden{
      std::move(name),
      [value] { return binary_codec::encode(value); },
      [value](const Bytes& bytes) {
        auto decoded = binary_codec::decode<T>(bytes);
        // A failed decode is tested before it is dereferenced. The comparison uses ==, so a NaN
        // could not pass here; those are checked by their bits in a test of their own.
        return decoded && *decoded == value;
      },
      std::move(expected),
  };
}

const Item kFirst{7, "ab", 1.0f, true, std::nullopt};
// The only one of the two with a parent, so the parent content column holds one number for two
// items. 300 does not fit in one byte, so that number needs a wider form than the ids 7 and 9.
const Item kSecond{9, "c", -2.5f, false, 300};

// Every vector written out by hand from the format: block by block, in column order.
std::vector<Golden> golden_cases() {
  // Adjacent string literals join into one, so the line breaks only show where blocks end and do
  // not affect the comparison. Some neighbours differ by little yet take different forms: the
  // bytes 200 to 205 are written as an offset block, while 200 to 204, one value fewer, are
  // written out plainly. Width matters as well, as the number 5 has different bytes as u16, u32
  // and u64.
  return {
      golden("list of items", std::vector<Item>{kFirst, kSecond},
             "02"
             "040709"
             "0201616263"
             "000080000020"
             "3fc0"
             "01"
             "0001"
             "042c01"),
      golden("u64 offset", std::vector<std::uint64_t>{1000, 1001, 1002, 1003, 1004, 1005},
             "06"
             "05e803000000000000044ecf"),
      golden("i64 negative offset", std::vector<std::int64_t>{-3, -2, -1, 0, 1, 2},
             "06"
             "05fdffffffffffffff044ecf"),
      golden("u64 5", std::uint64_t{5}, "0605"),
      golden("u16 5", std::uint16_t{5}, "0500"),
      golden("u32 5", std::uint32_t{5}, "0405"),
      golden("i64 -1", std::int64_t{-1}, "00ffffffffffffffff"),
      golden("i128 -1", static_cast<__int128>(-1), "00" + repeat("ff", 16)),
      golden("u128 5", static_cast<unsigned __int128>(5), "0805"),
      golden("f64 0.0", 0.0, "0600"),
      golden("f64 1.0", 1.0, "00000000000000f03f"),
      golden("f64 column of close values is offset",
             std::vector<double>{1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
             "06"
             "05000000000000f03f"
             "0a00"),
      golden("f32 1.0", 1.0f, "0000803f"),
      golden("nine trues", std::vector<bool>(9, true),
             "09"
             "ff01"),
      golden("bytes 0 1 1", std::vector<std::uint8_t>{0, 1, 1},
             "03"
             "0a06"),
      golden("bytes 200..205", std::vector<std::uint8_t>{200, 201, 202, 203, 204, 205},
             "06"
             "03c84ecf"),
      golden("bytes 200..204", std::vector<std::uint8_t>{200, 201, 202, 203, 204},
             "05"
             "00c8c9cacbcc"),
      golden("signed bytes -3..2", std::vector<std::int8_t>{-3, -2, -1, 0, 1, 2},
             "06"
             "03fd4ecf"),
      golden("string of 300 bytes", std::string(300, 'a'), "ff042c01" + repeat("61", 300)),
      golden("string of 255 bytes", std::string(255, 'b'), "ff06ff" + repeat("62", 255)),
      golden("empty string", std::string(), "00"),
      golden("list of empty lists", std::vector<std::vector<std::uint32_t>>{{}, {}},
             "02"
             "0000"),
      golden("empty then non-empty list", std::vector<std::vector<std::uint32_t>>{{}, {7}},
             "02"
             "0001"
             "0407"),
      golden("absent optional", std::optional<std::uint32_t>{}, "00"),
      golden("present optional", std::optional<std::uint32_t>{5},
             "01"
             "0405"),
      golden("optional content after later columns",
             std::vector<Abc>{{1, std::nullopt, 2}, {3, 4, 5}},
             "02"
             "0103"
             "0001"
             "0205"
             "04"),
      golden("map", std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 2}},
             "02"
             "0101"
             "6162"
             "040102"),
      golden("sequence of pairs is written like a map",
             std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 2}},
             "02"
             "0101"
             "6162"
             "040102"),
      golden("enumeration",
             std::vector<std::variant<std::monostate, std::uint32_t, std::string>>{{}, 7u, "x", 9u},
             "04"
             "0830"
             "040709"
             "0178"),
      golden("fixed array is a tuple", std::array<std::uint8_t, 4>{'Q', 'U', 'O', 'R'}, "51554f52"),
      golden("tuple", std::tuple<std::uint8_t, std::string>{7, ""},
             "07"
             "00"),
      golden("unit", std::monostate{}, ""),
      golden("unit structure", Marker{}, ""),
      golden("enum without payloads", std::vector<Colour>{Colour::Red, Colour::Green, Colour::Blue},
             "03"
             "0815"),
      golden("empty record", Record{}, "00"),
      golden("record with an integer", Record{{"x", Scalar{std::int64_t{5}}}},
             "01"
             "0178"
             "00"
             "02"
             "0605"),
      golden("record with a sparse vector", Record{{"", Sparse(10, {3, 1}, {0.5f, -1.0f})}},
             "01"
             "00"
             "02"
             "060a"
             "02"
             "040301"
             "02"
             "0000000000803fbf"),
  };
}

// Decoding starts from the hex in the table and not from the encoder's output, so an encoder and a
// decoder that were wrong in the same way would still be caught. The ASSERT keeps a failed encode
// from being dereferenced.
TEST(Codec, GoldenVectorsEncodeAndDecodeBack) {
  for (const Golden& c : golden_cases()) {
    auto bytes = c.encode();
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(hex(*bytes), c.hex) << c.name;
    EXPECT_TRUE(c.decodes_back(unhex(c.hex))) << c.name;
  }
}

TEST(Codec, RefusesMalformedInput) {
  struct Refusal {
    const char* name;
    // True when the bytes were accepted, so the loop below expects false.
    std::function<bool(const Bytes&)> decodes;
    std::string hex;
  };
  // Makes a check for one type. The type travels as an empty type_identity argument because a
  // lambda's own template parameter is awkward to name in a call.
  auto as = []<typename T>(std::type_identity<T>) {
    return [](const Bytes& bytes) { return decode<T>(bytes).has_value(); };
  };
  auto bytes = as(std::type_identity<std::vector<std::uint8_t>>{});
  auto item_list = as(std::type_identity<std::vector<Item>>{});
  auto record = as(std::type_identity<Record>{});
  auto text = as(std::type_identity<std::string>{});
  auto texts = as(std::type_identity<std::vector<std::string>>{});
  // Rows are meant to carry one fault each on top of a plausible value: "trailing byte" is the
  // golden list of items plus one byte. In "strings split a character" the joined text is valid
  // UTF-8, but the lengths 1 and 1 cut its only character in two, so validity has to hold per
  // string. In the last row two lengths of 2^63 add up to 2^64, which wraps to 0 in 64 bits.
  const Refusal cases[] = {
      {"byte block header 12", bytes,
       "03"
       "0c0000"},
      {"u64 level 4", as(std::type_identity<std::uint64_t>{}), "0805"},
      {"u32 level 3", as(std::type_identity<std::uint32_t>{}), "0605"},
      {"trailing byte", item_list,
       "02"
       "040709"
       "0201616263"
       "0000800000203fc0"
       "01"
       "0001"
       "042c01"
       "00"},
      {"trailing byte after a unit", as(std::type_identity<std::monostate>{}), "00"},
      {"empty input", as(std::type_identity<std::uint8_t>{}), ""},
      {"string cut inside a character", text, "01c3"},
      {"strings split a character", texts,
       "02"
       "0101"
       "c3a9"},
      {"invalid UTF-8", text, "01ff"},
      {"surrogate in UTF-8", text, "03eda080"},
      {"text shorter than its lengths", text, "0561626364"},
      {"optional index 2", as(std::type_identity<std::optional<std::uint8_t>>{}), "02"},
      {"enumeration index past the last variant",
       as(std::type_identity<std::variant<std::monostate, std::uint32_t>>{}), "02"},
      {"enum index past the last enumerator", as(std::type_identity<Colour>{}), "03"},
      {"value kind 5", record,
       "01"
       "0178"
       "05"},
      {"scalar kind 6", record,
       "01"
       "0178"
       "00"
       "06"},
      {"length total above 2^51 - 2", text, "ff00ffffffffffff0700"},
      {"lengths overflow 64 bits", as(std::type_identity<std::vector<std::vector<std::uint8_t>>>{}),
       "02"
       "ffff00"
       "0000000000000080"
       "0000000000000080"},
  };
  for (const Refusal& c : cases) EXPECT_FALSE(c.decodes(unhex(c.hex))) << c.name;

  // The same bytes without the faults decode, so the rows above fail for their fault.
  EXPECT_TRUE(text(unhex("02c3a9")));
  // The same two text bytes as in the split case, now under a single length of 2.
  EXPECT_TRUE(
      texts(unhex("01"
                  "02"
                  "c3a9")));
}

TEST(Codec, EveryProperPrefixIsRefused) {
  // Holds a scalar text, byte vector and integer, a float vector, a sparse vector and a list of
  // strings, so the cuts below fall in many kinds of column.
  const Record record{
      {"name", Scalar{std::string("quorvel")}},
      {"vector", std::vector<float>{1.0f, 2.0f, 3.0f}},
      {"sparse", Sparse(100, {1, 50}, {0.25f, 4.0f})},
      {"links", std::vector<std::string>{"node:1", "node:2"}},
      {"blob", Scalar{std::vector<std::uint8_t>{1, 2, 3, 250}}},
      {"count", Scalar{std::int64_t{-12345}}},
  };
  // Two equal records make the columns hold entries from both, so a cut can fall between them as
  // well as inside one.
  const Bytes full = encode(std::vector<Record>{record, record}).value();
  // Shows that the whole input decodes, so the failures below come from the missing bytes alone.
  ASSERT_TRUE(decode<std::vector<Record>>(full));
  // Runs from the empty input up to one byte short of the end. No prefix may pass, since a shorter
  // input that decoded would mean that the last bytes were not needed.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(decode<std::vector<Record>>(std::span(full.data(), n)))
        << "prefix of " << n << " bytes";
  }
}

// Declared counts far beyond the input are refused without making room for them; under the
// address sanitizer an attempt to allocate such sizes would abort the test.
TEST(Codec, HugeDeclaredCountsAllocateNothing) {
  // One long length of 2^40, then a few bytes.
  const std::string huge =
      "ff"
      "00"
      "0000000000010000";
  // 2^40 floats would take 4 TiB, while only four bytes follow the length. The lines below repeat
  // this for packed bytes, string lengths, structures, nested lists, maps and text, which reach
  // their columns in different ways.
  EXPECT_FALSE(decode<std::vector<float>>(unhex(huge + "0000803f")));
  EXPECT_FALSE(decode<std::vector<std::uint8_t>>(unhex(huge + "0a00")));
  EXPECT_FALSE(decode<std::vector<std::string>>(unhex(huge + "0a")));
  EXPECT_FALSE(decode<std::vector<Item>>(unhex(huge + "0a0000")));
  EXPECT_FALSE(decode<std::vector<std::vector<std::uint64_t>>>(unhex(huge + "00")));
  EXPECT_FALSE(decode<Record>(unhex(huge + "0a0000")));
  EXPECT_FALSE(decode<std::string>(unhex(huge + "6162")));
}

TEST(Codec, EncodingRefusesValuesThatCannotBeReadBack) {
  // c3 opens a two-byte character that never gets its second byte. One bad string fails the whole
  // call, although the first one is fine.
  auto bad = encode(std::vector<std::string>{"fine", std::string("\xc3")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "data does not match its declared shape");
  // Keys are held to the same rule as values.
  EXPECT_FALSE(encode(Record{{"\xff", Scalar{}}}));
  // The cast itself is well defined, because a scoped enum has int beneath it; it is the encoder
  // that refuses the index 3.
  EXPECT_FALSE(encode(static_cast<Colour>(3)));
  // The counterpart that must pass: c3 with its second byte, and an empty string.
  EXPECT_TRUE(encode(std::vector<std::string>{"\xc3\xa9", ""}));
}

TEST(Codec, FloatBitsSurvive) {
  // Both NaNs carry extra low bits, so replacing them with a standard NaN would be noticed.
  const std::uint64_t nan64 = 0x7ff8000000000123ull;
  const std::uint32_t nan32 = 0x7fc00123u;
  const double doubles[] = {
      std::bit_cast<double>(nan64), -0.0, std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()};
  const float floats[] = {std::bit_cast<float>(nan32), -0.0f,
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::denorm_min()};
  Record record;
  // Doubles go in one by one as scalars named d0 to d4, while the floats share one vector, so both
  // ways of storing a float are covered.
  for (std::size_t i = 0; i < std::size(doubles); ++i)
    record["d" + std::to_string(i)] = Scalar{doubles[i]};
  record["v"] = std::vector<float>(std::begin(floats), std::end(floats));
  auto back = decode<Record>(encode(record).value()).value();
  for (std::size_t i = 0; i < std::size(doubles); ++i) {
    const double got = std::get<double>(std::get<Scalar>(back.at("d" + std::to_string(i))));
    // Bits are compared because == calls a NaN unequal to itself and treats -0.0 and 0.0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(doubles[i]));
  }
  const auto& vector = std::get<std::vector<float>>(back.at("v"));
  // Stops the test on a wrong size, since the loop indexes the original array by the decoded size.
  ASSERT_EQ(vector.size(), std::size(floats));
  for (std::size_t i = 0; i < vector.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(vector[i]), std::bit_cast<std::uint32_t>(floats[i]));
  }
}

TEST(Codec, RecordEdgeValuesRoundTrip) {
  // Scalar text and the plain string under "pointer" are separate alternatives of Value, and
  // variant equality also compares which one is held, so mixing them up would fail. "long text"
  // comes to 1003 bytes, 1000 plus a three-byte character, and the sparse vector has three
  // positions but one value.
  const Record record{
      {"", Scalar{std::string()}},
      {"null", Scalar{}},
      {"bool", Scalar{true}},
      {"min", Scalar{std::numeric_limits<std::int64_t>::min()}},
      {"max", Scalar{std::numeric_limits<std::int64_t>::max()}},
      {"bytes", Scalar{std::vector<std::uint8_t>{}}},
      {"long text", Scalar{std::string(1000, 'z') + "\xe2\x82\xac"}},
      {"vector", std::vector<float>{}},
      {"pointer", std::string("node:1")},
      {"pointers", std::vector<std::string>{}},
      // Taken as stored: unsorted, duplicate and out-of-range positions are not checked.
      {"sparse", Sparse(4, {9, 2, 2}, {1.0f})},
  };
  const Bytes bytes = encode(record).value();
  EXPECT_EQ(decode<Record>(bytes).value(), record);

  // Hash maps go through in their own order and come back equal.
  const std::unordered_map<std::string, Value> hashed(record.begin(), record.end());
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments. Only equality is checked, because the order of a hash map is not fixed.
  EXPECT_EQ((decode<std::unordered_map<std::string, Value>>(encode(hashed).value()).value()),
            hashed);
}

TEST(Codec, RepeatedMapKeyKeepsTheLastValue) {
  // Two entries with key "a": values 1 then 2.
  auto map = decode<std::map<std::string, std::uint32_t>>(unhex("02"
                                                                "0101"
                                                                "6161"
                                                                "040102"))
                 .value();
  // Two entries were declared but one remains, so a decoded map can be smaller than its count, and
  // encoding it again gives different bytes.
  EXPECT_EQ(map, (std::map<std::string, std::uint32_t>{{"a", 2}}));
}

// Random lists of records of every value kind and of varied sizes read back unchanged and
// encode again to the same bytes.
TEST(Codec, RandomRecordListsRoundTrip) {
  // The fixed seed gives the same numbers on each run. Taking remainders instead of using the
  // library's distributions keeps the values independent of the standard library in use.
  std::mt19937_64 rng(1234);
  // Returns 0 to n - 1, so n must not be 0.
  auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  auto random_text = [&] {
    // Whole characters of one to four bytes plus an empty piece, so any sequence of them is valid
    // UTF-8 that the encoder must accept.
    static const char* fragments[] = {"a",    "bc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                      "key:", ""};
    std::string s;
    // About one text in four has 300 pieces, enough to need long lengths; the others have 0 to 5,
    // so empty texts occur too.
    const std::size_t n = pick(4) == 0 ? 300 : pick(6);
    for (std::size_t i = 0; i < n; ++i) s += fragments[pick(std::size(fragments))];
    return s;
  };
  auto random_scalar = [&]() -> Scalar {
    switch (pick(6)) {
      case 0:
        return Scalar{};
      case 1:
        return Scalar{pick(2) == 1};
      case 2:
        // A shift of 0 to 63 bits spreads the numbers over many widths. Without a shift the top
        // bit may be set, which gives a negative number.
        return Scalar{static_cast<std::int64_t>(rng() >> pick(64))};
      case 3:
        // Multiples of 1/8 from -125 to 124.875. They are exact and never NaN, so == works on the
        // records.
        return Scalar{static_cast<double>(static_cast<std::int64_t>(rng() % 2000) - 1000) / 8.0};
      case 4:
        return Scalar{random_text()};
      default: {
        std::vector<std::uint8_t> b(pick(20));
        // Sets one ceiling from 1 to 256 for the whole vector. A range of 2 yields only 0 and 1,
        // which can be packed, while 256 allows any byte.
        const unsigned range = 1 + pick(256);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() % range);
        return Scalar{b};
      }
    }
  };
  auto random_value = [&]() -> Value {
    switch (pick(5)) {
      case 0:
        return random_scalar();
      case 1: {
        // About a third are empty; the rest have 1 to 40 elements.
        std::vector<float> v(pick(3) == 0 ? 0 : 1 + pick(40));
        for (auto& x : v)
          x = static_cast<float>(static_cast<std::int64_t>(rng() % 20000) - 10000) / 64.0f;
        return v;
      }
      case 2: {
        std::vector<std::uint32_t> positions(pick(10));
        std::vector<float> values(positions.size());
        // The shift varies the size of the positions and the cast keeps the low 32 bits. They are
        // left unsorted and may repeat, as Sparse does not check them.
        for (auto& p : positions) p = static_cast<std::uint32_t>(rng() >> pick(64));
        for (auto& x : values) x = static_cast<float>(rng() % 1000) / 3.0f;
        return Sparse(rng() >> 32, positions, values);
      }
      case 3:
        return random_text();
      default: {
        std::vector<std::string> keys(pick(5));
        for (auto& k : keys) k = random_text();
        return keys;
      }
    }
  };
  // The rounds share one generator, so repeating a failed round means running the ones before it
  // too.
  for (int round = 0; round < 100; ++round) {
    std::vector<Record> records(pick(12));
    for (auto& r : records) {
      const std::size_t fields = pick(8);
      // A repeated key overwrites the earlier value, so a record may end up with fewer entries
      // than `fields`. The right side of an assignment is evaluated first, so the value is drawn
      // before the key.
      for (std::size_t i = 0; i < fields; ++i) r[random_text()] = random_value();
    }
    const Bytes bytes = encode(records).value();
    auto back = decode<std::vector<Record>>(bytes);
    ASSERT_TRUE(back) << "round " << round;
    ASSERT_EQ(*back, records) << "round " << round;
    // Holds because Record is an ordered map: equal records iterate in the same order and so give
    // the same columns.
    ASSERT_EQ(encode(*back).value(), bytes);
  }
}

}  // namespace
}  // namespace quorvel::binary_codec::test

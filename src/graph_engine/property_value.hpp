#pragma once

// Property values of graph nodes and edges, and the forms they take elsewhere:
//
// - `PropertyValue`: the value of one property. A plain value that owns its payload; copies
//   are deep. Equality is by variant and then by payload, floats by IEEE comparison (NaN is
//   unequal to itself, 0.0 equals -0.0); no value of one variant equals one of another, so
//   Int(5), Float(5.0) and DateTime(5) are three different values.
// - The stored form: each property is one scalar field of a record (`to_scalar`,
//   `from_scalar`). Lists, maps and points are stored as their JSON text. DateTime is stored
//   as an Int and reads back as one.
// - The JSON form (`to_json`, `from_json`): compact, externally tagged ({"Int":5}, "Null").
// - `OrderedPropertyValue`: the key under which property indexes file a value, with a total
//   order (NaN equals NaN and sorts before every other float; 0.0 equals -0.0).
//
// Nothing here keeps state or locks; every function may be called from any thread.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::graph_engine {

// The kinds of property values, in the order of `PropertyValue`'s variants.
enum class PropertyValueType : std::uint8_t {
  Null,
  Int,
  Float,
  String,
  Bool,
  DateTime,
  List,
  Map,
  Bytes,
  Point
};

// The variant's name: "Null", "Int", ..., "DateTime", ..., "Point".
std::string_view type_name(PropertyValueType type);

// A geographic point; compared by IEEE equality of each coordinate.
struct Point {
  double lat = 0.0;
  double lon = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

class PropertyValue {
 public:
  using Kind = PropertyValueType;
  using List = std::vector<PropertyValue>;
  // Entries iterate in ascending byte order of their keys, so equal maps have equal JSON
  // texts and therefore equal index keys.
  using Map = std::map<std::string, PropertyValue, std::less<>>;
  using Bytes = std::vector<std::uint8_t>;
  // Indexed by `Kind`; Int and DateTime share a payload type and differ by index.
  using Payload = std::variant<std::monostate, std::int64_t, double, std::string, bool,
                               std::int64_t, List, Map, Bytes, Point>;

  PropertyValue() = default;  // Null
  explicit PropertyValue(Payload payload) : payload_(std::move(payload)) {}

  static PropertyValue of_null() { return PropertyValue(); }
  static PropertyValue of_int(std::int64_t v) { return make<1>(v); }
  static PropertyValue of_float(double v) { return make<2>(v); }
  static PropertyValue of_string(std::string v) { return make<3>(std::move(v)); }
  static PropertyValue of_bool(bool v) { return make<4>(v); }
  static PropertyValue of_datetime(std::int64_t v) { return make<5>(v); }
  static PropertyValue of_list(List v) { return make<6>(std::move(v)); }
  static PropertyValue of_map(Map v) { return make<7>(std::move(v)); }
  static PropertyValue of_bytes(Bytes v) { return make<8>(std::move(v)); }
  static PropertyValue of_point(double lat, double lon) { return make<9>(Point{lat, lon}); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // The payload when the value is of that kind, else nothing.
  bool is_null() const { return kind() == Kind::Null; }
  const std::int64_t* as_int() const { return std::get_if<1>(&payload_); }
  const double* as_float() const { return std::get_if<2>(&payload_); }
  const std::string* as_string() const { return std::get_if<3>(&payload_); }
  const bool* as_bool() const { return std::get_if<4>(&payload_); }
  const std::int64_t* as_datetime() const { return std::get_if<5>(&payload_); }
  const List* as_list() const { return std::get_if<6>(&payload_); }
  const Map* as_map() const { return std::get_if<7>(&payload_); }
  const Bytes* as_bytes() const { return std::get_if<8>(&payload_); }
  const Point* as_point() const { return std::get_if<9>(&payload_); }

  // The scalar a record field holds for this value. Never fails. A String whose text would
  // read back as another value (the text {"Int":5}) is stored as its own JSON form, so that
  // every String reads back as itself.
  tensor_store::ScalarValue to_scalar() const;
  // The value a stored scalar stands for. Never fails: a String that starts with "{" or "["
  // and holds the complete JSON form of a value is that value, any other text is a String.
  static PropertyValue from_scalar(const tensor_store::ScalarValue& scalar);

  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

 private:
  template <std::size_t I, typename T>
  static PropertyValue make(T&& v) {
    return PropertyValue(Payload(std::in_place_index<I>, std::forward<T>(v)));
  }

  Payload payload_;
};

// Properties of one node or edge, by name, in ascending byte order of the names.
using PropertyMap = PropertyValue::Map;

// How `property_to_string` writes the two kinds that have no text of their own. The query
// router's node and edge answers and the unified layer's item fields have always differed
// here, and both are kept as their readers know them.
enum class PropertyTextForm : std::uint8_t {
  Answer,  // bytes "<3 bytes>", points "POINT(1.5, 2)": the router's node and edge answers
  Field,   // bytes "<bytes:3>", points "(1.5, 2)": the data fields of unified items
};

// A property as a plain one-line text: "null", integers and date-times in decimal, floats by
// `float_plain` (1.0 -> "1"), texts without quotes, "true"/"false", lists "[1, x]", maps
// "{k: v}" in key order, bytes and points as `form` says. Texts inside lists and maps are
// neither quoted nor escaped. Pure; never fails.
std::string property_to_string(const PropertyValue& value, PropertyTextForm form);

// Why a text holds no property value; only a diagnostic, callers act on the failure alone.
struct JsonError {
  enum class Kind : std::uint8_t { Syntax, Invalid };
  Kind kind_;
  std::string detail_;
  Kind kind() const { return kind_; }
  std::string message() const { return detail_; }
};

// The compact JSON form of `value`. Never fails; NaN and the infinities are written as null,
// which `from_json` refuses.
std::string to_json(const PropertyValue& value);
void append_json(std::string& out, const PropertyValue& value);

// Reads one value in JSON form; JSON whitespace may surround it and separate its tokens.
// Refuses anything that is not exactly one value's form, including text nested deeper than
// 127 arrays and objects.
platform::Result<PropertyValue, JsonError> from_json(std::string_view text);

// A type's JSON form is its name as a JSON string ("Int"); the reader also takes an object
// whose single key is the name and whose value is null ({"Int":null}).
std::string to_json(PropertyValueType type);
platform::Result<PropertyValueType, JsonError> type_from_json(std::string_view text);

// One value of an externally tagged enumeration: the variant's name alone ("Unique"), or an
// object with the name as its single key ({"NodeLabel":"Person"}), whose value null stands
// for no payload. `payload` is the value's JSON text as written, for the caller to read;
// `payload_string` its decoded text when it is a JSON string.
struct TaggedJson {
  std::string name;
  std::optional<std::string> payload;
  std::optional<std::string> payload_string;
};
platform::Result<TaggedJson, JsonError> tagged_from_json(std::string_view text);

// The key under which an index files a value. Lists, maps and points are filed under their
// JSON text.
class OrderedPropertyValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, DateTime, Bytes, Json };
  using Payload = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::int64_t, std::vector<std::uint8_t>, std::string>;

  OrderedPropertyValue() = default;  // Null
  explicit OrderedPropertyValue(Payload payload) : payload_(std::move(payload)) {}
  static OrderedPropertyValue from(const PropertyValue& value);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // First by kind in declaration order, then by payload: false < true, integers signed,
  // floats numerically with NaN first and equal to NaN, texts and bytes byte-wise.
  friend std::weak_ordering operator<=>(const OrderedPropertyValue& a,
                                        const OrderedPropertyValue& b);
  friend bool operator==(const OrderedPropertyValue& a, const OrderedPropertyValue& b) {
    return (a <=> b) == 0;
  }

 private:
  Payload payload_;
};

}  // namespace quorvel::graph_engine

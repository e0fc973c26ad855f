/*
 * Converts property values to and from tagged JSON, display text and stored scalars, and gives
 * them a total order. The writer emits {"Type":payload}, with a bare "Null" for null, and the
 * reader accepts that form again within a nesting limit. Scalar storage builds on both: lists,
 * maps and points are kept as tagged JSON in a string, and loading parses strings that could be
 * such JSON. A change to the written form therefore has to be matched in the reader, and it also
 * affects stored data and the order of lists, maps and points.
 */
#include "graph_engine/property_value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/text/json_cursor.hpp"
#include "platform/text/text.hpp"

namespace quorvel::graph_engine {
namespace {

using platform::fail;
using platform::Result;
using platform::text::append_json_string;
using tensor_store::ScalarValue;

// Indexed by the numeric value of PropertyValueType in both directions, so the order must follow
// the enum and Null must stay first. The names are also the JSON tags, so renaming one makes JSON
// already written with it unreadable.
constexpr std::string_view kTypeNames[] = {"Null",     "Int",  "Float", "String", "Bool",
                                           "DateTime", "List", "Map",   "Bytes",  "Point"};

// Each list, map or point level takes two, so values nest at most 63 levels.
constexpr int kMaxJsonDepth = 127;

// The Answer and Field forms differ only in these texts: three bytes show as "<3 bytes>" in one
// and "<bytes:3>" in the other.
constexpr std::string_view kBytesAnswer = "<{} bytes>";
constexpr std::string_view kBytesField = "<bytes:{}>";
constexpr std::string_view kPointAnswer = "POINT({}, {})";
constexpr std::string_view kPointField = "({}, {})";

// ---- writer ----

void append_tag(std::string& out, PropertyValueType type) {
  // Leaves the object open; append_json writes the payload and then the closing brace.
  out += "{\"";
  out += type_name(type);
  out += "\":";
}

// ---- reader ----

// A strict reader of the JSON forms over the shared cursor. It decodes only what a property
// value can hold and skips the values of unknown point members without keeping them. Texts
// are taken byte for byte (no UTF-8 check), so any text the writer wrote reads back.
class Reader {
 public:
  explicit Reader(std::string_view text) : cursor_(text) {}

  // Takes exactly one value; anything but the end of the text after it is an error.
  Result<PropertyValue, JsonError> read_document() {
    auto value = read_value();
    if (!value) return value;
    if (!cursor_.at_end()) return syntax("trailing characters");
    return value;
  }

  // An externally tagged variant: "Name", {"Name":null}, or {"Name":payload}.
  Result<TaggedJson, JsonError> read_tagged_document() {
    TaggedJson out;
    char c = peek();
    if (c == '"') {
      QUORVEL_ASSIGN_OR_RETURN(out.name, read_string());
    } else if (c == '{') {
      // This brace is stepped over without enter(), so it does not count towards the depth limit;
      // containers inside the payload do.
      step();
      QUORVEL_ASSIGN_OR_RETURN(out.name, read_string());
      QUORVEL_RETURN_IF_ERROR(expect(':'));
      if (peek() == '"') {
        // A string payload is read twice: first decoded into payload_string, then, after going
        // back to its start, skipped as raw text. The caller gets both forms.
        const std::size_t start = cursor_.pos();
        QUORVEL_ASSIGN_OR_RETURN(out.payload_string, read_string());
        cursor_.set_pos(start);
      }
      // Puts the start of the slice on the first byte of the payload, so no leading blanks end up
      // in the raw text.
      cursor_.skip_ws();
      const std::size_t start = cursor_.pos();
      QUORVEL_RETURN_IF_ERROR(skip_value());
      // A payload of null counts as no payload, so {"Int":null} and "Int" give the same result.
      // The string "null" keeps its quotes in the slice and stays a payload.
      if (std::string_view payload = cursor_.text().substr(start, cursor_.pos() - start);
          payload != "null") {
        out.payload = std::string(payload);
      }
      QUORVEL_RETURN_IF_ERROR(expect('}'));
    } else {
      return syntax("expected a variant name");
    }
    if (!cursor_.at_end()) return syntax("trailing characters");
    return out;
  }

  // Accepts "Int" as well as {"Int":null}, since both arrive here without a payload.
  Result<PropertyValueType, JsonError> read_type_document() {
    QUORVEL_ASSIGN_OR_RETURN(TaggedJson tagged, read_tagged_document());
    if (tagged.payload) return invalid("a type name takes no payload");
    std::optional<PropertyValueType> type = type_of(tagged.name);
    if (!type) return invalid("unknown type name");
    return *type;
  }

 private:
  // The inverse of type_name: the index of the name is the enum value. Case matters, so "int" is
  // unknown.
  static std::optional<PropertyValueType> type_of(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kTypeNames); ++i) {
      if (kTypeNames[i] == name) return static_cast<PropertyValueType>(i);
    }
    return std::nullopt;
  }

  // The position is wherever the cursor stands now, so callers that have stepped past a byte
  // report the place after it. The unexpected result converts to whichever Result the caller
  // returns.
  std::unexpected<JsonError> syntax(std::string_view what) const {
    return fail(
        JsonError{JsonError::Kind::Syntax, fmt::format("{} at byte {}", what, cursor_.pos())});
  }
  // Used where the text breaks a rule of property values, such as an unknown variant, a number out
  // of range or too deep nesting.
  std::unexpected<JsonError> invalid(std::string_view what) const {
    return fail(
        JsonError{JsonError::Kind::Invalid, fmt::format("{} at byte {}", what, cursor_.pos())});
  }

  char peek() { return cursor_.peek(); }
  // Past the byte `peek` showed (past the end too, where an error then names that place).
  void step() { cursor_.set_pos(cursor_.pos() + 1); }

  Result<void, JsonError> expect(char c) {
    if (peek() != c) return syntax(fmt::format("expected '{}'", c));
    step();
    return {};
  }
  Result<void, JsonError> expect_literal(std::string_view word) {
    if (!cursor_.literal(word)) return syntax(fmt::format("expected {}", word));
    return {};
  }

  // The caller has already seen the opening bracket, and this steps past it. The depth is checked
  // first, so hostile or accidental deep nesting ends in an error before the recursion goes on.
  // With 63 nested lists the brackets and tags take 126 and the tag of an innermost Int takes the
  // 127th; one more list would need 128 and fail.
  Result<void, JsonError> enter() {
    if (++depth_ > kMaxJsonDepth) return invalid("nesting too deep");
    step();
    return {};
  }
  void leave() { --depth_; }

  // Lists the members of an object: `member(key)` reads each member's value; keys are
  // decoded before they are handed over.
  // An array or object: `item()` reads each element or member, separated by commas.
  template <typename Item>
  Result<void, JsonError> read_container(char open, char close, Item&& item) {
    // The item callback must consume exactly one element, because the next byte is taken to be a
    // comma or the closing bracket.
    if (peek() != open) return syntax(fmt::format("expected '{}'", open));
    QUORVEL_RETURN_IF_ERROR(enter());
    // Empty containers are handled apart, so a trailing comma is refused: after the comma in [1,]
    // another item is expected and "]" is not one.
    if (peek() != close) {
      while (true) {
        QUORVEL_RETURN_IF_ERROR(item());
        char c = peek();
        step();
        if (c == close) break;
        if (c != ',') return syntax(fmt::format("expected ',' or '{}'", close));
      }
    } else {
      step();
    }
    leave();
    return {};
  }

  // `member(key)` reads the value of each member; keys are decoded before they are handed
  // over.
  template <typename Member>
  Result<void, JsonError> read_object(Member&& member) {
    // Duplicate keys are passed on as they come; the callback decides whether they overwrite, fail
    // or are ignored.
    return read_container('{', '}', [&]() -> Result<void, JsonError> {
      if (peek() != '"') return syntax("expected a key");
      QUORVEL_ASSIGN_OR_RETURN(std::string key, read_string());
      QUORVEL_RETURN_IF_ERROR(expect(':'));
      return member(std::move(key));
    });
  }

  template <typename Element>
  Result<void, JsonError> read_array(Element&& element) {
    return read_container('[', ']', element);
  }

  // Recurses through read_payload for lists and maps. The tag object counts as a level of its own,
  // which is why a nested list costs two.
  Result<PropertyValue, JsonError> read_value() {
    char c = peek();
    if (c == '"') {
      QUORVEL_ASSIGN_OR_RETURN(std::string name, read_string());
      // Null is the only variant without a payload; {"Null":null} is accepted too and gives the
      // same value.
      if (name == kTypeNames[0]) return PropertyValue::of_null();
      return invalid("a bare variant name other than Null");
    }
    if (c != '{') return invalid("expected a property value");
    QUORVEL_RETURN_IF_ERROR(enter());
    if (peek() != '"') return syntax("expected a variant name");
    QUORVEL_ASSIGN_OR_RETURN(std::string name, read_string());
    QUORVEL_RETURN_IF_ERROR(expect(':'));
    std::optional<PropertyValueType> type = type_of(name);
    if (!type) return invalid("unknown variant");
    QUORVEL_ASSIGN_OR_RETURN(PropertyValue value, read_payload(*type));
    QUORVEL_RETURN_IF_ERROR(expect('}'));
    leave();
    return value;
  }

  // Reads the part after the tag's colon and leaves the closing brace of the tag to read_value.
  Result<PropertyValue, JsonError> read_payload(PropertyValueType type) {
    switch (type) {
      case PropertyValueType::Null:
        QUORVEL_RETURN_IF_ERROR(expect_literal("null"));
        return PropertyValue::of_null();
      case PropertyValueType::Int: {
        QUORVEL_ASSIGN_OR_RETURN(std::int64_t n, read_i64());
        return PropertyValue::of_int(n);
      }
      case PropertyValueType::DateTime: {
        QUORVEL_ASSIGN_OR_RETURN(std::int64_t n, read_i64());
        return PropertyValue::of_datetime(n);
      }
      case PropertyValueType::Float: {
        QUORVEL_ASSIGN_OR_RETURN(double x, read_f64());
        return PropertyValue::of_float(x);
      }
      case PropertyValueType::String: {
        if (peek() != '"') return invalid("expected a string");
        QUORVEL_ASSIGN_OR_RETURN(std::string s, read_string());
        return PropertyValue::of_string(std::move(s));
      }
      case PropertyValueType::Bool: {
        // A failed first attempt must leave the cursor in place, since "false" is then tried from
        // the same position.
        if (cursor_.literal("true")) return PropertyValue::of_bool(true);
        QUORVEL_RETURN_IF_ERROR(expect_literal("false"));
        return PropertyValue::of_bool(false);
      }
      case PropertyValueType::List: {
        PropertyValue::List items;
        QUORVEL_RETURN_IF_ERROR(read_array([&]() -> Result<void, JsonError> {
          QUORVEL_ASSIGN_OR_RETURN(PropertyValue item, read_value());
          items.push_back(std::move(item));
          return {};
        }));
        return PropertyValue::of_list(std::move(items));
      }
      case PropertyValueType::Map: {
        PropertyValue::Map entries;
        QUORVEL_RETURN_IF_ERROR(read_object([&](std::string key) -> Result<void, JsonError> {
          QUORVEL_ASSIGN_OR_RETURN(PropertyValue item, read_value());
          // The last of several equal keys wins, so {"a":{"Int":1},"a":{"Int":2}} keeps 2.
          entries.insert_or_assign(std::move(key), std::move(item));
          return {};
        }));
        return PropertyValue::of_map(std::move(entries));
      }
      case PropertyValueType::Bytes: {
        PropertyValue::Bytes bytes;
        QUORVEL_RETURN_IF_ERROR(read_array([&]() -> Result<void, JsonError> {
          QUORVEL_ASSIGN_OR_RETURN(std::int64_t n, read_i64());
          // The check comes before the cast, which would otherwise wrap 256 to 0.
          if (n < 0 || n > 255) return invalid("byte out of range");
          bytes.push_back(static_cast<std::uint8_t>(n));
          return {};
        }));
        return PropertyValue::of_bytes(std::move(bytes));
      }
      case PropertyValueType::Point:
        return read_point();
    }
    return invalid("unknown variant");
  }

  // Takes [lat, lon] as well as {"lat":..,"lon":..}; the writer uses only the object form. The
  // optionals tell a missing coordinate from one that is 0.
  Result<PropertyValue, JsonError> read_point() {
    std::optional<double> lat, lon;
    if (peek() == '[') {
      int count = 0;
      QUORVEL_RETURN_IF_ERROR(read_array([&]() -> Result<void, JsonError> {
        // Refuses a third element before reading it. Too few elements pass here and are caught by
        // the check at the end, so [1] fails for lack of lon.
        if (count == 2) return invalid("a point has two coordinates");
        QUORVEL_ASSIGN_OR_RETURN(double x, read_f64());
        (count++ == 0 ? lat : lon) = x;
        return {};
      }));
    } else {
      QUORVEL_RETURN_IF_ERROR(read_object([&](std::string key) -> Result<void, JsonError> {
        // Picks the target by key; a null slot marks an unknown member, whose value is still
        // checked as JSON.
        std::optional<double>* slot = key == "lat" ? &lat : key == "lon" ? &lon : nullptr;
        if (slot == nullptr) return skip_value();
        // Unlike map entries, a repeated coordinate is an error and does not overwrite the first.
        if (slot->has_value()) return invalid("duplicate coordinate");
        QUORVEL_ASSIGN_OR_RETURN(double x, read_f64());
        *slot = x;
        return {};
      }));
    }
    if (!lat || !lon) return invalid("a point needs lat and lon");
    return PropertyValue::of_point(*lat, *lon);
  }

  // Any JSON value, checked and dropped.
  Result<void, JsonError> skip_value() {
    // Nested values go through the same container readers, so skipped content obeys the depth
    // limit too, one level for each bracket.
    switch (peek()) {
      case '"': {
        QUORVEL_RETURN_IF_ERROR(read_string());
        return {};
      }
      case '{':
        return read_object([&](std::string) { return skip_value(); });
      case '[':
        return read_array([&] { return skip_value(); });
      case 't':
        return expect_literal("true");
      case 'f':
        return expect_literal("false");
      case 'n':
        return expect_literal("null");
      default: {
        QUORVEL_RETURN_IF_ERROR(scan_number());
        return {};
      }
    }
  }

  // The text is a view into the reader's input and must not outlive it.
  struct NumberText {
    std::string_view text;
    bool integer;  // no fraction and no exponent
  };

  // Finds only the extent and shape of the number; read_i64 and read_f64 do the conversion, each
  // with its own range rule.
  Result<NumberText, JsonError> scan_number() {
    platform::JsonNumber number;
    switch (cursor_.number(number).fault) {
      case platform::JsonFault::None:
        return NumberText{number.text, number.integer};
      case platform::JsonFault::NoFractionDigits:
        return syntax("expected a digit after the point");
      case platform::JsonFault::NoExponentDigits:
        return syntax("expected an exponent");
      default:
        return syntax("expected a number");
    }
  }

  Result<std::int64_t, JsonError> read_i64() {
    QUORVEL_ASSIGN_OR_RETURN(NumberText number, scan_number());
    // The spelling decides, not the value: 1.0 and 1e3 are refused as integers although both are
    // whole.
    if (!number.integer) return invalid("expected an integer");
    auto n = platform::text::parse_i64(number.text);
    if (!n) return invalid("integer out of range");
    return *n;
  }

  // Takes integer spellings as well, so {"Float":1} reads as 1.0.
  Result<double, JsonError> read_f64() {
    QUORVEL_ASSIGN_OR_RETURN(NumberText number, scan_number());
    double x = 0;
    auto res = std::from_chars(number.text.data(), number.text.data() + number.text.size(), x);
    // Out of range is refused rather than read as an infinity: no written value holds one.
    if (res.ec != std::errc() || !std::isfinite(x)) return invalid("number out of range");
    return x;
  }

  // Decodes into a fresh string and turns each cursor fault into a message. Lone surrogates are
  // reported as Invalid, the other faults as Syntax.
  Result<std::string, JsonError> read_string() {
    if (peek() != '"') return syntax("expected a string");
    std::string out;
    const platform::JsonStop stop = cursor_.string(out, {.validate_utf8 = false});
    switch (stop.fault) {
      case platform::JsonFault::None:
        return out;
      case platform::JsonFault::ControlCharacter:
        // Moves just past the offending byte, so the reported position is one after it.
        cursor_.set_pos(stop.offending + 1);
        return syntax("control character in string");
      case platform::JsonFault::InvalidEscape:
        return syntax("bad escape");
      case platform::JsonFault::ShortUnicodeEscape:
        return syntax("short unicode escape");
      case platform::JsonFault::BadUnicodeEscape:
        cursor_.set_pos(stop.offending + 1);
        return syntax("bad unicode escape");
      case platform::JsonFault::LoneTrailingSurrogate:
        return invalid("lone trailing surrogate");
      case platform::JsonFault::LoneLeadingSurrogate:
        return invalid("lone leading surrogate");
      default:
        return syntax("unterminated string");
    }
  }

  platform::JsonCursor cursor_;
  // Counts the containers open now. A failed read does not count back down, which is harmless
  // because each Reader serves one document and an error ends it.
  int depth_ = 0;
};

// The first byte with bit 0x20 set is "{" for both "{" and "[".
bool may_hold_json(std::string_view s) {
  // "[" is 0x5B and becomes 0x7B once 0x20 is set, and "{" is 0x7B already. This cheap test spares
  // ordinary texts a parse. Both directions of the scalar conversion use it, so they agree on
  // which strings need a closer look.
  return !s.empty() && (static_cast<unsigned char>(s[0]) | 0x20) == 0x7B;
}

// Orders by unsigned byte value; on a common prefix the shorter text comes first, so "ab" < "abc".
int compare_bytes(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for length 0.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::weak_ordering sign_to_order(int c) {
  return c < 0   ? std::weak_ordering::less
         : c > 0 ? std::weak_ordering::greater
                 : std::weak_ordering::equivalent;
}

}  // namespace

// Indexes without a bounds check, so the argument must be one of the named enum values.
std::string_view type_name(PropertyValueType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}

void append_json(std::string& out, const PropertyValue& value) {
  using T = PropertyValueType;
  // Null is written bare and has to return before the tag is opened. A list of 1 and null becomes
  // {"List":[{"Int":1},"Null"]}.
  if (value.is_null()) {
    out += "\"Null\"";
    return;
  }
  append_tag(out, value.kind());
  switch (value.kind()) {
    case T::Null:
      break;
    case T::Int:
      out += std::to_string(*value.as_int());
      break;
    case T::DateTime:
      out += std::to_string(*value.as_datetime());
      break;
    case T::Float:
      out += platform::text::float_json(*value.as_float());
      break;
    case T::String:
      append_json_string(out, *value.as_string());
      break;
    case T::Bool:
      out += *value.as_bool() ? "true" : "false";
      break;
    case T::List: {
      out += '[';
      bool first = true;
      for (const PropertyValue& item : *value.as_list()) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      break;
    }
    case T::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : *value.as_map()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json(out, item);
      }
      out += '}';
      break;
    }
    case T::Bytes: {
      out += '[';
      bool first = true;
      for (std::uint8_t b : *value.as_bytes()) {
        if (!first) out += ',';
        first = false;
        // The overload for int is chosen by promotion, so the byte 65 is written as 65 and not as
        // "A".
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case T::Point: {
      const Point& p = *value.as_point();
      out += "{\"lat\":";
      out += platform::text::float_json(p.lat);
      out += ",\"lon\":";
      out += platform::text::float_json(p.lon);
      out += '}';
      break;
    }
  }
  // Closes the object that append_tag opened.
  out += '}';
}

// Meant for display, not for reading back: strings and map keys appear without quotes or escapes,
// and bytes show only their count.
std::string property_to_string(const PropertyValue& value, PropertyTextForm form) {
  using Kind = PropertyValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Int:
      return std::to_string(*value.as_int());
    case Kind::Float:
      return platform::text::float_plain(*value.as_float());
    case Kind::String:
      return *value.as_string();
    case Kind::Bool:
      return *value.as_bool() ? "true" : "false";
    case Kind::DateTime:
      return std::to_string(*value.as_datetime());
    case Kind::List:
      // The form is passed down, so bytes and points inside lists and maps follow the caller's
      // choice.
      return platform::text::debug_list(*value.as_list(), [form](const PropertyValue& item) {
        return property_to_string(item, form);
      });
    case Kind::Map: {
      std::string out = "{";
      for (const auto& [key, item] : *value.as_map()) {
        // The text starts as "{", so a size above 1 means an entry has been written and a
        // separator is due.
        if (out.size() > 1) out += ", ";
        out += key;
        out += ": ";
        out += property_to_string(item, form);
      }
      out += '}';
      return out;
    }
    case Kind::Bytes:
      // The format text is picked at run time, which is why fmt::runtime is needed in place of the
      // compile-time check. Both candidates take one argument here and two for points.
      return fmt::format(
          fmt::runtime(form == PropertyTextForm::Answer ? kBytesAnswer : kBytesField),
          value.as_bytes()->size());
    case Kind::Point:
      return fmt::format(
          fmt::runtime(form == PropertyTextForm::Answer ? kPointAnswer : kPointField),
          platform::text::float_plain(value.as_point()->lat),
          platform::text::float_plain(value.as_point()->lon));
  }
  return "null";
}

std::string to_json(const PropertyValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

Result<PropertyValue, JsonError> from_json(std::string_view text) {
  return Reader(text).read_document();
}

// Needs no escaping, since the type names are plain letters.
std::string to_json(PropertyValueType type) {
  std::string out = "\"";
  out += type_name(type);
  out += '"';
  return out;
}

Result<PropertyValueType, JsonError> type_from_json(std::string_view text) {
  return Reader(text).read_type_document();
}

Result<TaggedJson, JsonError> tagged_from_json(std::string_view text) {
  return Reader(text).read_tagged_document();
}

ScalarValue PropertyValue::to_scalar() const {
  switch (kind()) {
    case Kind::Null:
      return ScalarValue::of_null();
    case Kind::Int:
      return ScalarValue::of_int(*as_int());
    // The scalar is a plain integer and does not record that it was a DateTime, so from_scalar
    // returns an Int for it.
    case Kind::DateTime:
      return ScalarValue::of_int(*as_datetime());
    case Kind::Float:
      return ScalarValue::of_float(*as_float());
    case Kind::Bool:
      return ScalarValue::of_bool(*as_bool());
    case Kind::Bytes:
      return ScalarValue::of_bytes(*as_bytes());
    case Kind::String: {
      // Texts that look like a stored list or map would otherwise read back as something
      // else; their own tagged form reads back as exactly this String.
      const std::string& s = *as_string();
      // The text {"Int":5} would load as the integer 5, so it is stored wrapped as
      // {"String":"{\"Int\":5}"}. A text such as {"a":1} does not parse as a property value and is
      // stored as it stands.
      if (may_hold_json(s) && from_json(s)) return ScalarValue::of_string(to_json(*this));
      return ScalarValue::of_string(s);
    }
    case Kind::List:
    case Kind::Map:
    case Kind::Point:
      return ScalarValue::of_string(to_json(*this));
  }
  return ScalarValue::of_null();
}

// Undoes to_scalar for strings: one that parses as tagged JSON becomes that value, which also
// unwraps protected strings. A parse failure is no error here and just means the text is a plain
// String.
PropertyValue PropertyValue::from_scalar(const ScalarValue& scalar) {
  switch (scalar.kind()) {
    case ScalarValue::Kind::Null:
      return of_null();
    case ScalarValue::Kind::Bool:
      return of_bool(*scalar.as_bool());
    case ScalarValue::Kind::Int:
      return of_int(*scalar.as_int());
    case ScalarValue::Kind::Float:
      return of_float(*scalar.as_float());
    case ScalarValue::Kind::Bytes:
      return of_bytes(*scalar.as_bytes());
    case ScalarValue::Kind::String: {
      const std::string& s = *scalar.as_string();
      if (may_hold_json(s)) {
        if (auto parsed = from_json(s)) return std::move(*parsed);
      }
      return of_string(s);
    }
  }
  return of_null();
}

// The variant index is also the sort rank between types: Null, Bool, Int, Float, String, DateTime,
// Bytes, then the JSON text of lists, maps and points. Moving an alternative changes the order of
// mixed values.
OrderedPropertyValue OrderedPropertyValue::from(const PropertyValue& value) {
  using T = PropertyValueType;
  // The payload is chosen by index and not by type, because Int and DateTime, like String and the
  // JSON text, would be ambiguous by type alone.
  auto make = [](auto index, auto&& payload) {
    return OrderedPropertyValue(Payload(index, std::forward<decltype(payload)>(payload)));
  };
  switch (value.kind()) {
    case T::Null:
      return OrderedPropertyValue();
    case T::Bool:
      return make(std::in_place_index<1>, *value.as_bool());
    case T::Int:
      return make(std::in_place_index<2>, *value.as_int());
    case T::Float:
      return make(std::in_place_index<3>, *value.as_float());
    case T::String:
      return make(std::in_place_index<4>, *value.as_string());
    case T::DateTime:
      return make(std::in_place_index<5>, *value.as_datetime());
    case T::Bytes:
      return make(std::in_place_index<6>, *value.as_bytes());
    case T::List:
    case T::Map:
    case T::Point:
      return make(std::in_place_index<7>, to_json(value));
  }
  return OrderedPropertyValue();
}

std::weak_ordering operator<=>(const OrderedPropertyValue& a, const OrderedPropertyValue& b) {
  // Values of different types compare by rank alone, so Int 5 sorts before Float 1.0. After this
  // line both sides hold the same alternative, which the gets below rely on.
  if (a.payload_.index() != b.payload_.index()) return a.payload_.index() <=> b.payload_.index();
  const auto& x = a.payload_;
  const auto& y = b.payload_;
  switch (a.kind()) {
    case OrderedPropertyValue::Kind::Null:
      return std::weak_ordering::equivalent;
    case OrderedPropertyValue::Kind::Bool:
      return std::get<1>(x) <=> std::get<1>(y);
    case OrderedPropertyValue::Kind::Int:
      return std::get<2>(x) <=> std::get<2>(y);
    case OrderedPropertyValue::Kind::DateTime:
      return std::get<5>(x) <=> std::get<5>(y);
    case OrderedPropertyValue::Kind::Float: {
      double p = std::get<3>(x), q = std::get<3>(y);
      bool pn = std::isnan(p), qn = std::isnan(q);
      // NaN is made equal to itself and less than every number. With the built-in comparison it
      // would be unordered, and sorted containers need a consistent order.
      if (pn || qn)
        return pn && qn ? std::weak_ordering::equivalent
               : pn     ? std::weak_ordering::less
                        : std::weak_ordering::greater;
      // Zero and negative zero come out equivalent, as neither is less than the other.
      return p < q   ? std::weak_ordering::less
             : q < p ? std::weak_ordering::greater
                     : std::weak_ordering::equivalent;
    }
    case OrderedPropertyValue::Kind::String:
      return sign_to_order(compare_bytes(std::get<4>(x), std::get<4>(y)));
    case OrderedPropertyValue::Kind::Json:
      // Compares written text, not element values: a list holding Int 10 sorts before one holding
      // Int 9, because "1" < "9". The tag comes first in the text, so lists precede maps and maps
      // precede points.
      return sign_to_order(compare_bytes(std::get<7>(x), std::get<7>(y)));
    case OrderedPropertyValue::Kind::Bytes: {
      const auto& p = std::get<6>(x);
      const auto& q = std::get<6>(y);
      return sign_to_order(
          compare_bytes(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()),
                        std::string_view(reinterpret_cast<const char*>(q.data()), q.size())));
    }
  }
  return std::weak_ordering::equivalent;
}

}  // namespace quorvel::graph_engine

/*
 * Gives relational values, rows and JSON documents their equality, order, index keys, and text and
 * binary forms. JSON text passes through one parser that limits depth and normalises numbers; the
 * tree then becomes a document, or is read as a value or row by the json_form functions. A
 * document carries its tree together with its compact text, made once, and later ordering, hashing
 * and printing use that text. Values yield two kinds of index key: hash_key for equality and
 * sortable_key for text order, the second of which OrderedKey can read back into a typed key.
 */
#include "relational_engine/value.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binary_codec/binary_codec.hpp"
#include "platform/crypto/siphash.hpp"
#include "platform/text/hex.hpp"
#include "platform/text/text.hpp"
#include "relational_engine/codec_shapes.hpp"
#include "relational_engine/json_form.hpp"
#include "relational_engine/json_text.hpp"

namespace quorvel::relational_engine {

using nlohmann::json;

// ---- JSON documents -----------------------------------------------------------------------

struct JsonDocument::Impl {
  // The two members must describe the same document: equality walks the tree, while ordering, hash
  // keys and output read the text.
  json tree;
  std::string compact;
};

// Gives the free functions of this file a way to build a document and to reach its tree. Trees
// passed to make must already have normalised numbers, because make stores them as they come; the
// callers that take arbitrary trees see to that.
class JsonDocumentAccess {
 public:
  static JsonDocument make(json tree) {
    auto impl = std::make_shared<JsonDocument::Impl>();
    impl->tree = std::move(tree);
    json_text::append_compact(impl->tree, impl->compact);
    return JsonDocument(std::move(impl));
  }
  static const json& tree(const JsonDocument& document) { return document.impl_->tree; }
};

namespace {

// A non-negative integer is always of the unsigned kind, however the tree was built, so that
// equality by kind means the same for parsed and constructed documents.
void normalise_numbers(json& node) {
  // Works in place and recurses into children, so the depth of the tree must be bounded
  // beforehand: the parser does it while reading, document_from_json with deeper_than. A signed 5
  // becomes an unsigned 5; -5 stays signed and floats are left alone.
  switch (node.type()) {
    case json::value_t::number_integer:
      if (node.get<std::int64_t>() >= 0)
        node = static_cast<std::uint64_t>(node.get<std::int64_t>());
      break;
    case json::value_t::array:
    case json::value_t::object:
      for (auto& child : node) normalise_numbers(child);
      break;
    default:
      break;
  }
}

// Whether the tree nests more than `budget` arrays and objects deep; walks no deeper than that.
bool deeper_than(const json& node, int budget) {
  // Only arrays and objects use up budget. With a budget of 1, [1] passes, while [[1]] reaches the
  // inner array with budget 0 and is too deep. An empty array counts as a level too, which matches
  // how the parser counts.
  if (!node.is_structured()) return false;
  if (budget == 0) return true;
  for (const auto& child : node) {
    if (deeper_than(child, budget - 1)) return true;
  }
  return false;
}

// Compares by kind first, so 1 and 1.0 differ, the one being unsigned and the other a float. This
// relies on normalised numbers: otherwise a signed 1 and an unsigned 1 would differ as well.
bool same_document(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::number_unsigned:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case json::value_t::number_integer:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_document(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Objects keep their members sorted by name, so walking both in step finds equal members
      // whatever order they were written in.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same_document(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      return a == b;  // binary and discarded values never reach a document
  }
}

// Thrown from inside the parser's callback to stop it; caught before `parse_text` returns.
struct ParseStop {
  std::string reason;
};

}  // namespace

namespace json_text {

// Appends to the caller's string so that nested calls build one text without temporary copies. No
// blanks are written and members come in the tree's sorted order, so {"b": 1, "a": 2} becomes
// {"a":2,"b":1}.
void append_compact(const json& node, std::string& out) {
  switch (node.type()) {
    case json::value_t::null:
      out += "null";
      break;
    case json::value_t::boolean:
      out += node.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(node.get<std::uint64_t>());
      break;
    case json::value_t::number_integer:
      out += std::to_string(node.get<std::int64_t>());
      break;
    case json::value_t::number_float:
      out += platform::text::float_json(node.get<double>());
      break;
    case json::value_t::string:
      platform::text::append_json_string(out, node.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : node) {
        if (!first) out += ',';
        first = false;
        append_compact(item, out);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!first) out += ',';
        first = false;
        platform::text::append_json_string(out, it.key());
        out += ':';
        append_compact(it.value(), out);
      }
      out += '}';
      break;
    }
    default:
      out += "null";
      break;
  }
}

// Limits are checked from the parser's callback while the text is read, so an overdeep text stops
// at the bracket that crosses the limit instead of first becoming a tree. Both kinds of failure, a
// stop from the callback and the library's own exceptions, come back as Syntax errors and do not
// leave this function.
platform::Result<json, JsonFormError> parse(std::string_view text, bool refuse_repeated_names) {
  // One set of member names per open object, innermost last; depth counts every open
  // array and object.
  std::vector<std::set<std::string>> names;
  int depth = 0;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (++depth > json_form::kMaxJsonDepth) {
          throw ParseStop{
              fmt::format("JSON nests deeper than {} levels", json_form::kMaxJsonDepth)};
        }
        // Only objects get a set. Arrays need none, because a key event always belongs to the
        // innermost open object, whose set is on top.
        if (event == json::parse_event_t::object_start && refuse_repeated_names)
          names.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        --depth;
        if (event == json::parse_event_t::object_end && refuse_repeated_names) names.pop_back();
        break;
      case json::parse_event_t::key:
        // The same name in two different objects is fine: {"a":{"a":1}} uses two sets, whereas
        // {"a":1,"a":2} fails at the second key.
        if (refuse_repeated_names && !names.back().insert(parsed.get<std::string>()).second) {
          throw ParseStop{fmt::format("duplicate member `{}`", parsed.get<std::string>())};
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    // Returning true keeps the element; false would make the parser drop it from the tree.
    return true;
  };
  try {
    json tree = json::parse(text.begin(), text.end(), watch);
    // Done before the tree leaves, so later readers can test for the unsigned kind alone to
    // recognise a non-negative integer.
    normalise_numbers(tree);
    return tree;
  } catch (const ParseStop& stop) {
    return platform::fail(JsonFormError(JsonFormError::Kind::Syntax, stop.reason));
  } catch (const json::exception& e) {
    return platform::fail(JsonFormError(JsonFormError::Kind::Syntax, e.what()));
  }
}

}  // namespace json_text

JsonDocument::JsonDocument() {
  // Default documents share one immutable null, built on first use; the initialisation of a local
  // static is thread-safe. The tree needs no setting, since a default json is null already.
  static const std::shared_ptr<const Impl> kNull = [] {
    auto impl = std::make_shared<Impl>();
    impl->compact = "null";
    return impl;
  }();
  impl_ = kNull;
}

platform::Result<JsonDocument, JsonFormError> JsonDocument::parse(std::string_view text) {
  // Repeated member names are accepted in a plain document, unlike in the JSON form of values and
  // rows.
  QUORVEL_ASSIGN_OR_RETURN(json tree, json_text::parse(text, /*refuse_repeated_names=*/false));
  return JsonDocumentAccess::make(std::move(tree));
}

// The text becomes the content of a JSON string and is not parsed: the characters 12 give the
// document "12", not the number 12.
JsonDocument JsonDocument::of_string(std::string_view text) {
  return JsonDocumentAccess::make(json(std::string(text)));
}

const std::string& JsonDocument::compact_text() const { return impl_->compact; }

bool JsonDocument::is_null() const { return impl_->tree.is_null(); }

bool operator==(const JsonDocument& a, const JsonDocument& b) {
  // Documents that share one Impl are equal without walking the tree.
  return a.impl_ == b.impl_ || same_document(a.impl_->tree, b.impl_->tree);
}

// ---- values ------------------------------------------------------------------------------

std::optional<std::int64_t> Value::as_int() const {
  // Payload positions are fixed numbers here and in the other accessors, so reordering the
  // variant's alternatives means changing these too. A value of another kind gives nullopt;
  // nothing is converted.
  if (const auto* v = std::get_if<1>(&payload_)) return *v;
  return std::nullopt;
}

std::optional<double> Value::as_float() const {
  if (const auto* v = std::get_if<2>(&payload_)) return *v;
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
  if (const auto* v = std::get_if<4>(&payload_)) return *v;
  return std::nullopt;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // Variant equality is per alternative: IEEE for doubles, JSON equality for documents.
  return a.payload_ == b.payload_;
}

bool Value::is_truthy() const {
  switch (kind()) {
    case Kind::Null:
      return false;
    case Kind::Int:
      return *as_int() != 0;
    case Kind::Float:
      // Written as a negated equality so that NaN counts as true, while 0.0 and -0.0 both count as
      // false.
      return !(*as_float() == 0.0);
    case Kind::String:
      return !as_string()->empty();
    case Kind::Bool:
      return *as_bool();
    case Kind::Bytes:
      return !as_bytes()->empty();
    case Kind::Json:
      // Only a JSON null is false; the documents false, 0 and "" are all true.
      return !as_json()->is_null();
  }
  return false;
}

namespace {

// Compares as unsigned bytes, so 0x80 and above sort after ASCII even where char is signed. When
// one sequence is a prefix of the other the shorter comes first: "ab" before "abc".
template <typename Bytes>
std::strong_ordering compare_bytes(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

std::string hash_hex(std::uint64_t hash) { return fmt::format("{:x}", hash); }

// The fixed 16 digits make text order equal to unsigned numeric order: 9 and 16 become ...09 and
// ...10. hash_hex above does not pad, so its texts serve for equality only.
std::string sortable_hex(std::uint64_t bits) { return fmt::format("{:016x}", bits); }

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

}  // namespace

// Unordered is the answer for different kinds, for two nulls or two booleans, and for a NaN on
// either side, so less, equal and greater are all false then. Equality needs operator==, which
// does compare nulls and booleans.
std::partial_ordering Value::partial_cmp_value(const Value& other) const {
  if (kind() != other.kind()) return std::partial_ordering::unordered;
  switch (kind()) {
    case Kind::Int:
      return *as_int() <=> *other.as_int();
    case Kind::Float:
      return *as_float() <=> *other.as_float();
    case Kind::String:
      return compare_bytes(*as_string(), *other.as_string());
    case Kind::Bytes:
      return compare_bytes(*as_bytes(), *other.as_bytes());
    case Kind::Json:
      // Documents are ordered by their text and not by meaning: 10 comes before 9, because '1' is
      // less than '9'.
      return compare_bytes(as_json()->compact_text(), other.as_json()->compact_text());
    case Kind::Null:
    case Kind::Bool:
      return std::partial_ordering::unordered;
  }
  return std::partial_ordering::unordered;
}

// The prefix keeps kinds apart, so Int 1 ("i:1") cannot meet Bool true ("b:true"). Strings, bytes
// and documents are reduced to a 64-bit hash, so equal keys do not prove equal values of those
// kinds; a reader of the index must still compare the values.
std::string Value::hash_key() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Int:
      return "i:" + std::to_string(*as_int());
    case Kind::Float:
      // The key follows the bit pattern and not numeric equality: 0.0 gives f:0, while -0.0 gives
      // f:9223372036854775808.
      return "f:" + std::to_string(std::bit_cast<std::uint64_t>(*as_float()));
    case Kind::Bool:
      return *as_bool() ? "b:true" : "b:false";
    case Kind::String:
      return "s:" + hash_hex(platform::siphash13_str(*as_string()));
    case Kind::Bytes: {
      platform::SipHasher13 hasher;
      // The length goes in before the content, so changing either step changes the key of every
      // stored Bytes value.
      hasher.write_u64_le(as_bytes()->size());
      hasher.write(std::as_bytes(std::span(*as_bytes())));
      return "y:" + hash_hex(hasher.finish());
    }
    case Kind::Json:
      return "j:" + hash_hex(platform::siphash13_str(as_json()->compact_text()));
  }
  return {};
}

std::string Value::sortable_key() const {
  switch (kind()) {
    case Kind::Null:
      return "0";
    case Kind::Int:
      // Flipping the sign bit moves negative numbers below the others in unsigned order: -1
      // becomes i7fffffffffffffff, 0 becomes i8000000000000000 and 5 becomes i8000000000000005.
      return "i" + sortable_hex(static_cast<std::uint64_t>(*as_int()) ^ kSignBit);
    case Kind::Float: {
      const double x = *as_float();
      const auto bits = std::bit_cast<std::uint64_t>(x);
      // A negative number has all its bits inverted, since a larger magnitude must sort lower:
      // -2.0 gives 3fffffffffffffff and -1.0 gives 400fffffffffffff. 1.0 only has its sign bit
      // flipped, giving bff0000000000000.
      return "f" + sortable_hex(x >= 0.0 ? bits ^ kSignBit : ~bits);
    }
    case Kind::String:
      return "s" + *as_string();
    case Kind::Bool:
      return *as_bool() ? "b1" : "b0";
    case Kind::Bytes:
      return "y" + platform::hex_encode(std::span<const std::uint8_t>(*as_bytes()));
    case Kind::Json:
      return "j" + as_json()->compact_text();
  }
  return {};
}

std::string_view kind_name(Value::Kind kind) {
  // Indexed by the enum's numeric value, so the names must stay in the order of the enumerators.
  // append_json writes these names and value_from_json matches them, so renaming one breaks stored
  // text.
  static constexpr std::string_view kNames[] = {"Null", "Int",   "Float", "String",
                                                "Bool", "Bytes", "Json"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string Value::debug_text() const {
  std::string payload;
  switch (kind()) {
    case Kind::Null:
      return "Null";
    case Kind::Int:
      payload = std::to_string(*as_int());
      break;
    case Kind::Float:
      payload = platform::text::float_debug(*as_float());
      break;
    case Kind::String:
      payload = platform::text::debug_quote(*as_string());
      break;
    case Kind::Bool:
      payload = *as_bool() ? "true" : "false";
      break;
    case Kind::Bytes:
      payload =
          platform::text::debug_list(*as_bytes(), [](std::uint8_t b) { return std::to_string(b); });
      break;
    case Kind::Json:
      payload = as_json()->compact_text();
      break;
  }
  return fmt::format("{}({})", kind_name(kind()), payload);
}

// ---- JSON form ---------------------------------------------------------------------------

void Value::append_json(std::string& out) const {
  // Null is written as the bare string "Null"; the other kinds are an object with one member named
  // after the kind, so Int 5 becomes {"Int":5}. value_from_json reads both shapes back.
  if (kind() == Kind::Null) {
    out += "\"Null\"";
    return;
  }
  out += "{\"";
  out += kind_name(kind());
  out += "\":";
  switch (kind()) {
    case Kind::Null:
      break;
    case Kind::Int:
      out += std::to_string(*as_int());
      break;
    case Kind::Float:
      out += platform::text::float_json(*as_float());
      break;
    case Kind::String:
      platform::text::append_json_string(out, *as_string());
      break;
    case Kind::Bool:
      out += *as_bool() ? "true" : "false";
      break;
    case Kind::Bytes: {
      out += '[';
      for (std::size_t i = 0; i < as_bytes()->size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string((*as_bytes())[i]);
      }
      out += ']';
      break;
    }
    case Kind::Json:
      // The compact text is JSON already, so it goes in unquoted as a nested document.
      out += as_json()->compact_text();
      break;
  }
  out += '}';
}

std::string Value::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

void Row::append_json(std::string& out) const {
  // Cells are written as pairs in an array, which keeps their order and would keep repeated names:
  // {"id":1,"values":[["a",{"Int":5}]]}.
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"values\":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    platform::text::append_json_string(out, values[i].first);
    out += ',';
    values[i].second.append_json(out);
    out += ']';
  }
  out += "]}";
}

std::string Row::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

namespace {

JsonFormError shape_error(std::string text) {
  return JsonFormError(JsonFormError::Kind::Shape, std::move(text));
}

platform::Result<std::int64_t, JsonFormError> read_i64(const json& node) {
  if (node.is_number_integer()) {
    // The unsigned kind also counts as an integer, so it is tested first: 9223372036854775808 is
    // one past the greatest i64 and would turn negative if read as signed.
    if (node.is_number_unsigned()) {
      const auto u = node.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return platform::fail(shape_error(fmt::format("integer {} out of range for i64", u)));
      }
      return static_cast<std::int64_t>(u);
    }
    return node.get<std::int64_t>();
  }
  return platform::fail(shape_error("invalid type: expected i64"));
}

platform::Result<std::uint64_t, JsonFormError> read_u64(const json& node) {
  if (node.is_number_unsigned()) return node.get<std::uint64_t>();
  // Also takes a non-negative number of the signed kind, which a tree built in code and not parsed
  // may hold.
  if (node.is_number_integer() && node.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(node.get<std::int64_t>());
  return platform::fail(shape_error("invalid type: expected u64"));
}

platform::Result<std::vector<std::pair<std::string, Value>>, JsonFormError> read_cells(
    const json& node) {
  if (!node.is_array())
    return platform::fail(shape_error("invalid type: expected a sequence of cells"));
  std::vector<std::pair<std::string, Value>> cells;
  cells.reserve(node.size());
  for (const auto& cell : node) {
    // Each cell must be exactly a name and a value. The first bad cell fails the whole list, so no
    // partial row comes back.
    if (!cell.is_array() || cell.size() != 2) {
      return platform::fail(shape_error("invalid cell: expected a sequence of name and value"));
    }
    if (!cell[0].is_string())
      return platform::fail(shape_error("invalid type: expected a column name"));
    QUORVEL_ASSIGN_OR_RETURN(Value value, json_form::value_from_json(cell[1]));
    cells.emplace_back(cell[0].get<std::string>(), std::move(value));
  }
  return cells;
}

}  // namespace

namespace json_form {

// Takes "Null" as a bare string or an object with exactly one member whose name is the kind.
// Payloads are checked strictly by kind, so {"Int":1.0} and {"Bool":1} are refused.
platform::Result<Value, JsonFormError> value_from_json(const json& node) {
  if (node.is_string()) {
    if (node.get_ref<const std::string&>() == "Null") return Value::null();
    return platform::fail(
        shape_error(fmt::format("unknown variant `{}`", node.get<std::string>())));
  }
  if (!node.is_object() || node.size() != 1) {
    return platform::fail(
        shape_error("invalid value: expected a kind name or an object with one member"));
  }
  const std::string& name = node.begin().key();
  const json& payload = node.begin().value();
  if (name == "Null") {
    if (!payload.is_null())
      return platform::fail(shape_error("invalid type: expected null under `Null`"));
    return Value::null();
  }
  if (name == "Int") {
    QUORVEL_ASSIGN_OR_RETURN(std::int64_t n, read_i64(payload));
    return Value::of_int(n);
  }
  if (name == "Float") {
    // Integers are accepted for a Float, so {"Float":3} gives 3.0.
    if (!payload.is_number()) return platform::fail(shape_error("invalid type: expected f64"));
    return Value::of_float(payload.get<double>());
  }
  if (name == "String") {
    if (!payload.is_string()) return platform::fail(shape_error("invalid type: expected a string"));
    return Value::of_string(payload.get<std::string>());
  }
  if (name == "Bool") {
    if (!payload.is_boolean())
      return platform::fail(shape_error("invalid type: expected a boolean"));
    return Value::of_bool(payload.get<bool>());
  }
  if (name == "Bytes") {
    if (!payload.is_array())
      return platform::fail(shape_error("invalid type: expected a sequence of bytes"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(payload.size());
    for (const auto& item : payload) {
      // Only the unsigned kind passes, which suits parsed trees since their non-negative integers
      // are normalised to it. The range is tested before the cast, so 256 is refused and does not
      // become 0.
      if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
        return platform::fail(shape_error("invalid value: expected u8"));
      }
      bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return Value::of_bytes(std::move(bytes));
  }
  if (name == "Json") {
    QUORVEL_ASSIGN_OR_RETURN(JsonDocument document, document_from_json(payload));
    return Value::of_json(std::move(document));
  }
  return platform::fail(shape_error(fmt::format("unknown variant `{}`", name)));
}

platform::Result<Row, JsonFormError> row_from_json(const json& node) {
  Row row;
  // A row may come as the pair [id, values] or as an object with both members. Other members of
  // the object are ignored, whereas an array of any length but 2 is refused.
  if (node.is_array()) {
    if (node.size() != 2)
      return platform::fail(shape_error("invalid length: expected a sequence of id and values"));
    QUORVEL_ASSIGN_OR_RETURN(row.id, read_u64(node[0]));
    QUORVEL_ASSIGN_OR_RETURN(row.values, read_cells(node[1]));
    return row;
  }
  if (!node.is_object()) return platform::fail(shape_error("invalid type: expected a row"));
  const auto id = node.find("id");
  const auto values = node.find("values");
  if (id == node.end()) return platform::fail(shape_error("missing field `id`"));
  if (values == node.end()) return platform::fail(shape_error("missing field `values`"));
  QUORVEL_ASSIGN_OR_RETURN(row.id, read_u64(*id));
  QUORVEL_ASSIGN_OR_RETURN(row.values, read_cells(*values));
  return row;
}

platform::Result<JsonDocument, JsonFormError> document_from_json(const json& node) {
  // The node may come from a tree that did not pass through the parser, so its depth is checked
  // before the recursive steps of copying, normalising and printing.
  if (deeper_than(node, kMaxJsonDepth)) {
    return platform::fail(
        shape_error(fmt::format("JSON nests deeper than {} levels", kMaxJsonDepth)));
  }
  json tree = node;
  normalise_numbers(tree);
  return JsonDocumentAccess::make(std::move(tree));
}

const json& document_json(const JsonDocument& document) {
  return JsonDocumentAccess::tree(document);
}

}  // namespace json_form

platform::Result<Value, JsonFormError> Value::from_json(std::string_view text) {
  // Repeated names are refused throughout the text, so also inside the document under a Json kind,
  // although JsonDocument::parse would accept that same document.
  QUORVEL_ASSIGN_OR_RETURN(json tree, json_text::parse(text, /*refuse_repeated_names=*/true));
  return json_form::value_from_json(tree);
}

platform::Result<Row, JsonFormError> Row::from_json(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(json tree, json_text::parse(text, /*refuse_repeated_names=*/true));
  return json_form::row_from_json(tree);
}

const Value* Row::get(std::string_view column) const {
  // The row id lives in Row::id, so asking for its column gives null even if a cell has that name.
  // Otherwise the first cell with the name wins; the pointer is into this row and lasts only as
  // long as its cells stay put.
  if (column == kRowIdColumn) return nullptr;
  for (const auto& [name, value] : values) {
    if (name == column) return &value;
  }
  return nullptr;
}

// ---- ordered keys ------------------------------------------------------------------------

OrderedKey OrderedKey::from_value(const Value& value) {
  // The alternative's index decides how keys of different kinds sort, and it differs from the
  // order of kinds in Value: here Bool comes second, before Int.
  switch (value.kind()) {
    case Value::Kind::Null:
      return OrderedKey(Payload(std::in_place_index<0>));
    case Value::Kind::Bool:
      return OrderedKey(Payload(std::in_place_index<1>, *value.as_bool()));
    case Value::Kind::Int:
      return OrderedKey(Payload(std::in_place_index<2>, *value.as_int()));
    case Value::Kind::Float:
      return OrderedKey(Payload(std::in_place_index<3>, *value.as_float()));
    case Value::Kind::String:
      return OrderedKey(Payload(std::in_place_index<4>, *value.as_string()));
    case Value::Kind::Bytes:
      return OrderedKey(Payload(std::in_place_index<5>, *value.as_bytes()));
    case Value::Kind::Json:
      return OrderedKey(Payload(std::in_place_index<6>, JsonText{value.as_json()->compact_text()}));
  }
  return OrderedKey(Payload{});
}

// Reverses Value::sortable_key and gives nullopt for text that does not fit, such as an unknown
// tag, a number without exactly 16 hex digits or bad hex after y. Strings and documents are taken
// as they stand, without parsing the JSON.
std::optional<OrderedKey> OrderedKey::from_sortable_key(std::string_view text) {
  if (text == "0") return OrderedKey(Payload(std::in_place_index<0>));
  if (text == "b0" || text == "b1")
    return OrderedKey(Payload(std::in_place_index<1>, text == "b1"));
  if (text.empty()) return std::nullopt;
  const char tag = text.front();
  const std::string_view rest = text.substr(1);
  switch (tag) {
    case 'i':
    case 'f': {
      std::uint64_t bits = 0;
      if (rest.size() != 16) return std::nullopt;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), bits, 16);
      // The end is checked as well, because from_chars succeeds on a valid prefix: a digit run
      // broken by a stray letter would otherwise pass as a shorter number.
      if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
      if (tag == 'i')
        return OrderedKey(
            Payload(std::in_place_index<2>, static_cast<std::int64_t>(bits ^ kSignBit)));
      // Keys of values >= 0.0 carry the sign bit set; the others are inverted bit patterns.
      const std::uint64_t pattern = (bits & kSignBit) != 0 ? bits ^ kSignBit
                                    : bits == 0            ? kSignBit
                                                           : ~bits;
      return OrderedKey(Payload(std::in_place_index<3>, std::bit_cast<double>(pattern)));
    }
    case 's':
      return OrderedKey(Payload(std::in_place_index<4>, std::string(rest)));
    case 'y': {
      auto bytes = platform::hex_decode(rest);
      if (!bytes) return std::nullopt;
      return OrderedKey(Payload(std::in_place_index<5>, std::move(*bytes)));
    }
    case 'j':
      return OrderedKey(Payload(std::in_place_index<6>, JsonText{std::string(rest)}));
    default:
      return std::nullopt;
  }
}

// Unlike partial_cmp_value this orders any two keys, as a sorted container needs. Kinds sort
// first, by payload index: Null, Bool, Int, Float, String, Bytes, Json. Int 9 therefore comes
// before Float 1.0.
std::weak_ordering operator<=>(const OrderedKey& a, const OrderedKey& b) {
  if (a.payload_.index() != b.payload_.index()) return a.payload_.index() <=> b.payload_.index();
  switch (a.kind()) {
    case OrderedKey::Kind::Null:
      return std::weak_ordering::equivalent;
    case OrderedKey::Kind::Bool:
      return std::get<1>(a.payload_) <=> std::get<1>(b.payload_);
    case OrderedKey::Kind::Int:
      return std::get<2>(a.payload_) <=> std::get<2>(b.payload_);
    case OrderedKey::Kind::Float: {
      const double x = std::get<3>(a.payload_);
      const double y = std::get<3>(b.payload_);
      // NaN sorts below every other float and is equivalent to any other NaN; leaving it unordered
      // would break the total order. 0.0 and -0.0 are equivalent though their bits differ, hence
      // the weak ordering.
      if (std::isnan(x) || std::isnan(y))
        return !std::isnan(y)   ? std::weak_ordering::less
               : !std::isnan(x) ? std::weak_ordering::greater
                                : std::weak_ordering::equivalent;
      return x < y   ? std::weak_ordering::less
             : y < x ? std::weak_ordering::greater
                     : std::weak_ordering::equivalent;
    }
    case OrderedKey::Kind::String:
      return compare_bytes(std::get<4>(a.payload_), std::get<4>(b.payload_));
    case OrderedKey::Kind::Bytes:
      return compare_bytes(std::get<5>(a.payload_), std::get<5>(b.payload_));
    case OrderedKey::Kind::Json:
      return compare_bytes(std::get<6>(a.payload_).text, std::get<6>(b.payload_).text);
  }
  return std::weak_ordering::equivalent;
}

// Encodes from a span while decode_rows reads a vector, so a round trip depends on the codec
// laying out both sequences alike.
platform::Result<std::vector<std::uint8_t>, binary_codec::CodecError> encode_rows(
    std::span<const Row> rows) {
  return binary_codec::encode(rows);
}

platform::Result<std::vector<Row>, binary_codec::CodecError> decode_rows(
    std::span<const std::uint8_t> bytes) {
  return binary_codec::decode<std::vector<Row>>(bytes);
}

}  // namespace quorvel::relational_engine

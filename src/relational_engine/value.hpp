#pragma once

// Cell values and result rows of the relational engine.
//
// `Value` is one cell: Null, Int, Float, String, Bool, Bytes or Json, numbered in that order.
// `Row` is one result row: its id and its (column name, value) pairs. `OrderedKey` is the key
// of the engine's in-memory ordered indexes, with a total order over every value.
//
// All of them are plain values: a copy never shares anything observable with its source, they
// carry no lock, and every operation here is a pure function that may run on any thread.
//
// Equality follows the values, not their representation: there is no equality across kinds
// (Int 1 is not Float 1.0), Float equality is IEEE equality (NaN is unequal to itself, 0.0
// equals -0.0), and two Json documents are equal only when numbers keep their kind (the
// documents 1, 1.0 and a negative-integer 1 are three different things).
//
// The texts produced here (hash keys, sortable keys, JSON forms) are stored in the shared store
// and in result caches; they never change from one build to the next.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binary_codec/codec_error.hpp"
#include "platform/error.hpp"

namespace quorvel::relational_engine {

// The error of the JSON readers of this file: the input is not JSON, or not the expected form.
class JsonFormError {
 public:
  enum class Kind : std::uint8_t { Syntax, Shape };

  JsonFormError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

  friend bool operator==(const JsonFormError&, const JsonFormError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

class JsonDocumentAccess;

// One JSON document: null, a boolean, a number, a string, an array or an object.
//
// A number keeps the kind the reader gave it: an unsigned integer, a negative integer, or a
// 64-bit float (written with a fraction or an exponent). Object members are ordered by the
// bytes of their names. A document is immutable; copies share it.
class JsonDocument {
 public:
  // The JSON null document.
  JsonDocument();

  // One document, surrounding whitespace allowed. Fails on anything that is not exactly one
  // JSON value; an object member named twice keeps the value given last.
  static platform::Result<JsonDocument, JsonFormError> parse(std::string_view text);

  // The JSON string holding `text`.
  static JsonDocument of_string(std::string_view text);

  // The compact text: no whitespace, members in order, floats in the shortest form that
  // reads back, strings with only the escapes JSON requires. The document's display form and
  // the text under which indexes and the slab keep it.
  const std::string& compact_text() const;

  bool is_null() const;

  // JSON equality with number kinds kept apart.
  friend bool operator==(const JsonDocument& a, const JsonDocument& b);

 private:
  struct Impl;
  explicit JsonDocument(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend class JsonDocumentAccess;

  std::shared_ptr<const Impl> impl_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Int, Float, String, Bool, Bytes, Json };
  using Payload = std::variant<std::monostate, std::int64_t, double, std::string, bool,
                               std::vector<std::uint8_t>, JsonDocument>;

  Value() = default;  // Null
  explicit Value(Payload payload) : payload_(std::move(payload)) {}

  static Value null() { return Value(); }
  static Value of_int(std::int64_t v) { return Value(Payload(std::in_place_index<1>, v)); }
  static Value of_float(double v) { return Value(Payload(std::in_place_index<2>, v)); }
  static Value of_string(std::string v) {
    return Value(Payload(std::in_place_index<3>, std::move(v)));
  }
  static Value of_bool(bool v) { return Value(Payload(std::in_place_index<4>, v)); }
  static Value of_bytes(std::vector<std::uint8_t> v) {
    return Value(Payload(std::in_place_index<5>, std::move(v)));
  }
  static Value of_json(JsonDocument v) {
    return Value(Payload(std::in_place_index<6>, std::move(v)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // The payload when the value is of that kind, else nothing.
  bool is_null() const { return kind() == Kind::Null; }
  std::optional<std::int64_t> as_int() const;
  std::optional<double> as_float() const;
  const std::string* as_string() const { return std::get_if<3>(&payload_); }
  std::optional<bool> as_bool() const;
  const std::vector<std::uint8_t>* as_bytes() const { return std::get_if<5>(&payload_); }
  const JsonDocument* as_json() const { return std::get_if<6>(&payload_); }

  // Null, zero, -0.0, empty texts and byte strings, false and the JSON null document are
  // false; everything else (NaN, the JSON false document) is true.
  bool is_truthy() const;

  // The order of two values of one comparable kind: Int with Int, Float with Float (unordered
  // when either is NaN), String, Bytes and Json by unsigned bytes (Json by compact text).
  // Every other pair is unordered: Null and Bool compare with nothing, not even themselves.
  std::partial_ordering partial_cmp_value(const Value& other) const;

  // The text under which hash indexes file the value and hash joins match it: "null",
  // "i:-5", "f:<bit pattern in decimal>", "b:true", and for String, Bytes and Json a
  // SipHash-1-3 in lower-case hex without leading zeros ("s:ef09e0f4895a251d"). Distinct
  // values of one kind may share a hash key; 0.0 and -0.0 do not.
  std::string hash_key() const;

  // The text under which stored ordered-index entries are filed: "0", "i"/"f" and 16 hex
  // digits that sort like the numbers, "s" and the text, "b0"/"b1", "y" and hex bytes, "j"
  // and the compact text.
  std::string sortable_key() const;

  // "Null", or the kind's name and the payload in parentheses: Int(42), Float(1.5),
  // String("a\"b"), Bool(true), Bytes([1, 2]), Json({"a":1}).
  std::string debug_text() const;

  // Compact JSON: "Null" as a bare string, else a one-member object named after the kind
  // ({"Int":5}, {"Float":1.5}, {"Bytes":[1,2]}, {"Json":<the document>}); a NaN or infinite
  // Float is written as {"Float":null}, which does not read back.
  std::string to_json() const;
  void append_json(std::string& out) const;
  static platform::Result<Value, JsonFormError> from_json(std::string_view text);

  friend bool operator==(const Value& a, const Value& b);

 private:
  Payload payload_;
};

// "Null", "Int", "Float", "String", "Bool", "Bytes", "Json".
std::string_view kind_name(Value::Kind kind);

// The name under which conditions and indexes reach a row's id; never one of its values.
inline constexpr std::string_view kRowIdColumn = "_id";

struct Row {
  std::uint64_t id = 0;
  std::vector<std::pair<std::string, Value>> values;

  // The value of the first pair named exactly `column`; nothing for "_id", which is the row
  // id and never one of the values, and nothing when no pair has the name.
  const Value* get(std::string_view column) const;

  // {"id":7,"values":[["name",<value>],...]}.
  std::string to_json() const;
  void append_json(std::string& out) const;
  // The object form (members in any order, others skipped, each of the two exactly once) or
  // the array [id, values]. No member of any object in the text may be named twice.
  static platform::Result<Row, JsonFormError> from_json(std::string_view text);

  friend bool operator==(const Row&, const Row&) = default;
};

// The binary form of a list of rows: each row the tuple (id u64, sequence of (name, value)),
// a value an enumeration of its kind with the payload. A Json value has no binary form:
// writing one fails, and reading a value of kind 6 or above fails the whole list.
platform::Result<std::vector<std::uint8_t>, binary_codec::CodecError> encode_rows(
    std::span<const Row> rows);
platform::Result<std::vector<Row>, binary_codec::CodecError> decode_rows(
    std::span<const std::uint8_t> bytes);

// The key of the in-memory ordered indexes. Keys order first by kind (Null < Bool < Int <
// Float < String < Bytes < Json, so every Int sorts before every Float), then within a kind:
// false < true; numbers numerically with all NaNs equal and below every number and -0.0
// equal to 0.0; texts, bytes and Json compact texts by unsigned bytes.
class OrderedKey {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Bytes, Json };
  struct JsonText {
    std::string text;
  };
  using Payload = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::vector<std::uint8_t>, JsonText>;

  static OrderedKey from_value(const Value& value);
  // The key of the value whose `Value::sortable_key` is `text`; nothing for a text no value
  // gives. Where two floats share a sortable key the number comes back: -0.0 for the NaN whose
  // bits are all ones, and the tiny positive number whose key a positive NaN shares. No
  // comparison holds for a NaN, so a range never misses a row by it.
  static std::optional<OrderedKey> from_sortable_key(std::string_view text);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  friend std::weak_ordering operator<=>(const OrderedKey& a, const OrderedKey& b);
  friend bool operator==(const OrderedKey& a, const OrderedKey& b) { return (a <=> b) == 0; }

 private:
  explicit OrderedKey(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

}  // namespace quorvel::relational_engine

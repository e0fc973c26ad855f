#pragma once

// Records and field values: every piece of data the system keeps lives in the store as a
// `TensorData` record under a string key. A record is a set of named fields, each holding
// one `TensorValue`: a scalar, a dense vector of 32-bit floats, a sparse vector, a pointer to
// another key, or a list of such pointers. The store never follows or checks pointers.
//
// All three types are plain values: copies are deep and share nothing with their source,
// and they carry no lock, so a value is shared read-only or guarded by its owner.
//
// The kinds are numbered in declaration order and each type's payload is a std::variant
// whose index is the kind's number, so stored forms can walk a value by `kind()` and
// `payload()` and rebuild it from a payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_store {

// The scalar inside `TensorValue::Kind::Scalar`.
class ScalarValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Bytes };
  using Payload = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::vector<std::uint8_t>>;

  // The position in `Payload` of the alternative that holds a value of `kind`.
  static constexpr std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }

  ScalarValue() = default;  // Null
  explicit ScalarValue(Payload payload) : payload_(std::move(payload)) {}

  static ScalarValue of_null() { return ScalarValue(); }
  static ScalarValue of_bool(bool value) {
    return ScalarValue(Payload(std::in_place_index<index(Kind::Bool)>, value));
  }
  static ScalarValue of_int(std::int64_t value) {
    return ScalarValue(Payload(std::in_place_index<index(Kind::Int)>, value));
  }
  static ScalarValue of_float(double value) {
    return ScalarValue(Payload(std::in_place_index<index(Kind::Float)>, value));
  }
  static ScalarValue of_string(std::string value) {
    return ScalarValue(Payload(std::in_place_index<index(Kind::String)>, std::move(value)));
  }
  static ScalarValue of_bytes(std::vector<std::uint8_t> value) {
    return ScalarValue(Payload(std::in_place_index<index(Kind::Bytes)>, std::move(value)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // The payload when the value is of that kind, else nothing.
  bool is_null() const { return kind() == Kind::Null; }
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_int() const;
  std::optional<double> as_float() const;
  const std::string* as_string() const { return std::get_if<index(Kind::String)>(&payload_); }
  const std::vector<std::uint8_t>* as_bytes() const {
    return std::get_if<index(Kind::Bytes)>(&payload_);
  }

  // "Null", or the kind's name with the payload in parentheses: Bool(true), Int(42),
  // Float(1.0), String("text"), Bytes([1, 2]).
  std::string debug_text() const;

  // Floats compare as numbers (NaN is unequal to itself).
  friend bool operator==(const ScalarValue&, const ScalarValue&) = default;

 private:
  Payload payload_;
};

template <ScalarValue::Kind kind, typename T>
inline constexpr bool kScalarHolds =
    std::is_same_v<std::variant_alternative_t<ScalarValue::index(kind), ScalarValue::Payload>, T>;
static_assert(kScalarHolds<ScalarValue::Kind::Null, std::monostate> &&
              kScalarHolds<ScalarValue::Kind::Bool, bool> &&
              kScalarHolds<ScalarValue::Kind::Int, std::int64_t> &&
              kScalarHolds<ScalarValue::Kind::Float, double> &&
              kScalarHolds<ScalarValue::Kind::String, std::string> &&
              kScalarHolds<ScalarValue::Kind::Bytes, std::vector<std::uint8_t>> &&
              std::variant_size_v<ScalarValue::Payload> == 6);

// The value of one field.
class TensorValue {
 public:
  enum class Kind : std::uint8_t { Scalar, Vector, Sparse, Pointer, Pointers };
  // Pointer and Pointers hold the keys of other records.
  using Payload = std::variant<ScalarValue, std::vector<float>, SparseVector, std::string,
                               std::vector<std::string>>;

  // The position in `Payload` of the alternative that holds a value of `kind`.
  static constexpr std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }

  TensorValue() = default;  // Scalar(Null)
  explicit TensorValue(Payload payload) : payload_(std::move(payload)) {}

  static TensorValue of_scalar(ScalarValue value) {
    return TensorValue(Payload(std::in_place_index<index(Kind::Scalar)>, std::move(value)));
  }
  static TensorValue of_vector(std::vector<float> value) {
    return TensorValue(Payload(std::in_place_index<index(Kind::Vector)>, std::move(value)));
  }
  static TensorValue of_sparse(SparseVector value) {
    return TensorValue(Payload(std::in_place_index<index(Kind::Sparse)>, std::move(value)));
  }
  // An embedding in the form it is stored in: Sparse when at least `min_sparsity` of its
  // components are zeros (magnitude at most 1e-6) and it is short enough to be laid out again
  // (SparseVector::kMaxDenseDimension), else Vector; an empty one is a Vector. The sparse form
  // keeps every component that is not exactly 0.0, so either form reads back bit for bit.
  static TensorValue of_embedding(std::vector<float> value, float min_sparsity);
  static TensorValue of_pointer(std::string key) {
    return TensorValue(Payload(std::in_place_index<index(Kind::Pointer)>, std::move(key)));
  }
  static TensorValue of_pointers(std::vector<std::string> keys) {
    return TensorValue(Payload(std::in_place_index<index(Kind::Pointers)>, std::move(keys)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // The payload when the value is of that kind, else nullptr.
  const ScalarValue* as_scalar() const { return std::get_if<index(Kind::Scalar)>(&payload_); }
  const std::vector<float>* as_vector() const {
    return std::get_if<index(Kind::Vector)>(&payload_);
  }
  const SparseVector* as_sparse() const { return std::get_if<index(Kind::Sparse)>(&payload_); }
  const std::string* as_pointer() const { return std::get_if<index(Kind::Pointer)>(&payload_); }
  const std::vector<std::string>* as_pointers() const {
    return std::get_if<index(Kind::Pointers)>(&payload_);
  }
  // The key list for changing in place, e.g. appending one key without copying the rest.
  std::vector<std::string>* as_pointers() { return std::get_if<index(Kind::Pointers)>(&payload_); }

  // The kind's name with the payload in parentheses: Scalar(Int(42)), Vector([0.5, 1.0]),
  // Sparse(SparseVector { ... }), Pointer("node:1"), Pointers(["a", "b"]).
  std::string debug_text() const;

  friend bool operator==(const TensorValue&, const TensorValue&) = default;

 private:
  Payload payload_;
};

template <TensorValue::Kind kind, typename T>
inline constexpr bool kValueHolds =
    std::is_same_v<std::variant_alternative_t<TensorValue::index(kind), TensorValue::Payload>, T>;
static_assert(kValueHolds<TensorValue::Kind::Scalar, ScalarValue> &&
              kValueHolds<TensorValue::Kind::Vector, std::vector<float>> &&
              kValueHolds<TensorValue::Kind::Sparse, SparseVector> &&
              kValueHolds<TensorValue::Kind::Pointer, std::string> &&
              kValueHolds<TensorValue::Kind::Pointers, std::vector<std::string>> &&
              std::variant_size_v<TensorValue::Payload> == 5);

// One record: a map from field name (any UTF-8 text, the empty name included) to value, each
// name at most once.
//
// Fields are kept sorted by the bytes of their names, so iteration visits them in that order
// on every run; callers should still not give the order a meaning. Lookups are a binary
// search and allocate nothing. Records are small, so a flat list beats a hash map here.
class TensorData {
 public:
  using Field = std::pair<std::string, TensorValue>;

  TensorData() = default;
  // A record of `fields` given in any order; of several fields with one name the last wins.
  static TensorData from_fields(std::vector<Field> fields);

  // Stores `value` under a copy of `name`, replacing any earlier value of that field.
  void set(std::string_view name, TensorValue value);
  // The field's value, or nullptr when the record has no such field. The pointer is valid
  // until the record is next changed.
  const TensorValue* get(std::string_view name) const;
  // As `get`, for changing the value in place.
  TensorValue* get(std::string_view name);
  bool has(std::string_view name) const { return get(name) != nullptr; }
  // Takes the field out of the record and returns its value; nothing when it is absent.
  std::optional<TensorValue> remove(std::string_view name);

  // Every field once, in ascending order of name bytes.
  std::span<const Field> iter() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void reserve(std::size_t fields) { fields_.reserve(fields); }

  friend bool operator==(const TensorData&, const TensorData&) = default;

 private:
  std::vector<Field>::iterator find_slot(std::string_view name);

  std::vector<Field> fields_;
};

}  // namespace quorvel::tensor_store

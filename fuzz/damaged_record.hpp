#pragma once

// The shared part of the fuzz targets that damage one stored record of a service: the input
// chooses a record of the service's fixture (its role) and what becomes of it, in one of
// three ways, each reachable from the same seed by small mutations:
//
//   byte 0        the role, taken modulo the fixture's number of roles
//   byte 1 % 3    0: the rest is a whole record in its stored form (the binary codec's
//                    TensorData), which replaces the original;
//                 1: the rest is a list of edits applied to the original record;
//                 2: the record is removed.
//
// An edit is one byte of kind, one byte naming the field (an index into the service's own
// field names and then the record's, or a name spelled out when the index is past both),
// and the value's bytes:
//
//   kind % 12     0 remove the field   1 Null        2 Bool          3 Int (8 bytes LE)
//                 4 Int (1 byte, signed)             5 Float (8 bytes LE)
//                 6 String              7 Bytes       8 Vector (n, then n floats)
//                 9 Sparse (dimension 8 bytes, n, then n pairs of position and value)
//                10 Pointer            11 Pointers (n, then n strings)
//
// Strings and byte lists are a length byte and as many bytes as remain of it; counts are one
// byte. Texts that are not UTF-8 make the input useless (a loaded record never holds one).

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binary_codec/binary_codec.hpp"
#include "platform/text/utf8.hpp"
#include "tensor_store/slabs/codec_shapes.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::fuzzing {

// Reads the input front to back; past the end every read gives zeros or nothing.
class InputReader {
 public:
  explicit InputReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> rest() const { return bytes_; }

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, bytes_.size());
    auto taken = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return taken;
  }
  template <typename T>
  T number() {
    std::uint8_t raw[sizeof(T)] = {};
    auto taken = take(sizeof(T));
    std::memcpy(raw, taken.data(), taken.size());
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }
  std::string text() {
    auto taken = take(byte());
    return std::string(taken.begin(), taken.end());
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// What the input makes of the chosen record: nothing usable, its removal, or a new record.
struct Damage {
  enum class Kind { Useless, Remove, Replace };
  Kind kind = Kind::Useless;
  tensor_store::TensorData record;
};

namespace detail {

// A field name spelled out in the input.
inline std::string checked_name(InputReader& in, bool& valid) {
  std::string name = in.text();
  valid = valid && platform::utf8::is_valid(name);
  return name;
}

// One edited value; nothing when the edit removes the field, and `valid` cleared when a text
// is not UTF-8.
inline std::optional<tensor_store::TensorValue> edited_value(std::uint8_t kind, InputReader& in,
                                                             bool& valid) {
  using tensor_store::ScalarValue;
  using tensor_store::TensorValue;
  auto scalar = [](ScalarValue value) { return TensorValue::of_scalar(std::move(value)); };
  auto checked = [&](std::string text) {
    valid = valid && platform::utf8::is_valid(text);
    return text;
  };
  switch (kind % 12) {
    case 0:
      return std::nullopt;
    case 1:
      return scalar(ScalarValue::of_null());
    case 2:
      return scalar(ScalarValue::of_bool(in.byte() & 1));
    case 3:
      return scalar(ScalarValue::of_int(in.number<std::int64_t>()));
    case 4:
      return scalar(ScalarValue::of_int(static_cast<std::int8_t>(in.byte())));
    case 5:
      return scalar(ScalarValue::of_float(in.number<double>()));
    case 6:
      return scalar(ScalarValue::of_string(checked(in.text())));
    case 7: {
      auto bytes = in.take(in.byte());
      return scalar(ScalarValue::of_bytes({bytes.begin(), bytes.end()}));
    }
    case 8: {
      std::vector<float> values(in.byte());
      for (float& v : values) v = in.number<float>();
      return TensorValue::of_vector(std::move(values));
    }
    case 9: {
      const auto dimension = in.number<std::uint64_t>();
      std::vector<std::uint32_t> positions(in.byte());
      std::vector<float> values(positions.size());
      for (std::size_t i = 0; i < positions.size(); ++i) {
        positions[i] = in.number<std::uint32_t>();
        values[i] = in.number<float>();
      }
      // As a loaded record may hold it: the parts unchecked.
      return TensorValue::of_sparse(tensor_store::SparseVector::from_stored_parts(
          dimension, std::move(positions), std::move(values)));
    }
    case 10:
      return TensorValue::of_pointer(checked(in.text()));
    default: {
      std::vector<std::string> keys(in.byte());
      for (std::string& key : keys) key = checked(in.text());
      return TensorValue::of_pointers(std::move(keys));
    }
  }
}

}  // namespace detail

// Reads the damage (bytes 1 onwards; byte 0, the role, the caller has read) to `original`.
// `names` are the field names the service reads, offered to edits before the record's own.
inline Damage read_damage(InputReader& in, const tensor_store::TensorData& original,
                          std::span<const std::string_view> names) {
  Damage damage;
  switch (in.byte() % 3) {
    case 0: {
      auto record = binary_codec::decode<tensor_store::TensorData>(in.rest());
      if (!record) return damage;
      damage.kind = Damage::Kind::Replace;
      damage.record = std::move(*record);
      return damage;
    }
    case 1: {
      tensor_store::TensorData record = original;
      std::vector<std::string> known(names.begin(), names.end());
      for (const auto& [name, value] : original) known.push_back(name);
      bool valid = true;
      while (!in.empty() && valid) {
        const std::uint8_t kind = in.byte();
        const std::uint8_t which = in.byte();
        const std::string name =
            which < known.size() ? known[which] : detail::checked_name(in, valid);
        auto value = detail::edited_value(kind, in, valid);
        if (value) {
          record.set(name, std::move(*value));
        } else {
          record.remove(name);
        }
      }
      if (!valid) return damage;
      damage.kind = Damage::Kind::Replace;
      damage.record = std::move(record);
      return damage;
    }
    default:
      damage.kind = Damage::Kind::Remove;
      return damage;
  }
}

// Puts the damage in place of the record under `key`; false when the input is useless.
inline bool apply_damage(tensor_store::TensorStore& store, const std::string& key,
                         const Damage& damage) {
  switch (damage.kind) {
    case Damage::Kind::Useless:
      return false;
    case Damage::Kind::Remove:
      (void)store.remove(key);
      return true;
    case Damage::Kind::Replace:
      (void)store.put(key, damage.record);
      return true;
  }
  return false;
}

// Reads the role and the damage from the input and puts it in place of the role's record in
// `store`; false when the input is useless. `roles` are the keys of the fixture's records.
inline bool damage_one_record(InputReader& in, tensor_store::TensorStore& store,
                              std::span<const std::string> roles,
                              std::span<const std::string_view> names) {
  if (roles.empty()) return false;
  const std::string& key = roles[in.byte() % roles.size()];
  auto original = store.get(key);
  const Damage damage = read_damage(in, original ? *original : tensor_store::TensorData(), names);
  return apply_damage(store, key, damage);
}

// The whole run of a service target over one input: a fresh fixture, the damage the input
// describes, then the reads of the instance that was running when the record was damaged, a
// second instance over the same store (which takes the records as it finds them) and its
// reads, then the writes of both. `Fixture` builds the service over its own store and has
// `store`, `roles`, `first()` (the running instance), `second()` (a pointer to a new one),
// `read(service)` and `write(service)`.
template <typename Fixture>
int run_service_target(std::span<const std::uint8_t> input,
                       std::span<const std::string_view> names) {
  InputReader in(input);
  Fixture fixture;
  if (!damage_one_record(in, fixture.store, fixture.roles, names)) return 0;
  fixture.read(fixture.first());
  auto second = fixture.second();
  fixture.read(*second);
  fixture.write(fixture.first());
  fixture.write(*second);
  return 0;
}

}  // namespace quorvel::fuzzing

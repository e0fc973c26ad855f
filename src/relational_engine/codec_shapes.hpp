#pragma once

// The binary codec's shapes of the relational engine's cells and rows, so that rows can be
// written into and read from the binary form of any record that carries them.
//
//   Value  an enumeration of its first six kinds in declaration order; Json has no binary
//          form: writing one fails, and reading kind 6 or above fails the whole value
//   Row    a tuple (id u64, sequence of (column name, Value))

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binary_codec/binary_codec.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::binary_codec {

// A value is written as the enumeration of its first six kinds; Json, kind 6, has no form,
// so writing it fails and reading index 6 is refused like any unknown variant.
template <>
struct Shape<relational_engine::Value> {
  using Readable = std::variant<std::monostate, std::int64_t, double, std::string, bool,
                                std::vector<std::uint8_t>>;
  static constexpr bool kWritesBytes = true;

  static void encode(const relational_engine::Value& value, EncodeColumn& column) {
    Readable readable;
    switch (value.kind()) {
      case relational_engine::Value::Kind::Null:
        break;
      case relational_engine::Value::Kind::Int:
        readable.emplace<1>(*value.as_int());
        break;
      case relational_engine::Value::Kind::Float:
        readable.emplace<2>(*value.as_float());
        break;
      case relational_engine::Value::Kind::String:
        readable.emplace<3>(*value.as_string());
        break;
      case relational_engine::Value::Kind::Bool:
        readable.emplace<4>(*value.as_bool());
        break;
      case relational_engine::Value::Kind::Bytes:
        readable.emplace<5>(*value.as_bytes());
        break;
      case relational_engine::Value::Kind::Json:
        column.fail();
        return;
    }
    Shape<Readable>::encode(readable, column);
  }

  static relational_engine::Value decode(DecodeColumn& column) {
    Readable readable = Shape<Readable>::decode(column);
    return std::visit(
        [](auto&& payload) {
          using P = std::decay_t<decltype(payload)>;
          using relational_engine::Value;
          if constexpr (std::is_same_v<P, std::monostate>)
            return Value::null();
          else if constexpr (std::is_same_v<P, std::int64_t>)
            return Value::of_int(payload);
          else if constexpr (std::is_same_v<P, double>)
            return Value::of_float(payload);
          else if constexpr (std::is_same_v<P, std::string>)
            return Value::of_string(std::move(payload));
          else if constexpr (std::is_same_v<P, bool>)
            return Value::of_bool(payload);
          else
            return Value::of_bytes(std::move(payload));
        },
        std::move(readable));
  }
};

namespace relational_shapes {
using RowParts =
    std::tuple<std::uint64_t, std::vector<std::pair<std::string, relational_engine::Value>>>;
inline std::tuple<const std::uint64_t&,
                  const std::vector<std::pair<std::string, relational_engine::Value>>&>
row_parts(const relational_engine::Row& row) {
  return {row.id, row.values};
}
inline relational_engine::Row row_from_parts(RowParts&& parts) {
  return relational_engine::Row{std::get<0>(parts), std::move(std::get<1>(parts))};
}
}  // namespace relational_shapes

template <>
struct Shape<relational_engine::Row>
    : Via<relational_engine::Row, relational_shapes::RowParts, &relational_shapes::row_parts,
          &relational_shapes::row_from_parts> {};

}  // namespace quorvel::binary_codec

#pragma once

// Shapes: how a C++ type maps onto the codec's declared shapes.
//
// `Shape<T>` describes T. Built in are the scalar shapes (bool, integers of 8 to 128 bits,
// float, double), std::string (a string), std::vector (a sequence; a byte list is a
// std::vector<std::uint8_t>), maps (any container with key_type, mapped_type and
// insert_or_assign), std::pair, std::tuple and std::array (tuples), std::optional (an
// optional) and std::variant (an enumeration whose alternatives are its variants in order;
// std::monostate is a variant without data). A std::span<const T> encodes as a sequence
// (for views; it has no decode). A map's bytes are those of a sequence of (key, value) pairs.
//
// A record type is described by specialising Shape for it, in any component, with one of:
//
//   // A structure: its fields in declaration order.
//   template <> struct binary_codec::Shape<Point> : binary_codec::Fields<&Point::x_, &Point::y_>
//   {};
//
//   // A unit structure.
//   template <> struct binary_codec::Shape<Marker> : binary_codec::Unit<Marker> {};
//
//   // An enum class without payloads, with its number of enumerators.
//   template <> struct binary_codec::Shape<Colour> : binary_codec::UnitEnum<Colour, 3> {};
//
//   // A type written as another shape: `view` gives what is encoded (the other shape's
//   // value, or a tuple of references to its parts), `make` builds the type back.
//   template <> struct binary_codec::Shape<Range>
//       : binary_codec::Via<Range, std::tuple<std::uint64_t, std::uint64_t>, &Range::parts,
//       &Range::from_parts> {};
//
// An enumeration with payloads is a std::variant of its payload types (a structure per
// variant that carries several fields), or a type described by a Fields or Via over one.
//
// Every Shape has `encode(const T&, EncodeColumn&)`, `decode(DecodeColumn&) -> T` and
// `kWritesBytes` (false for shapes that never write a byte: units and empty tuples).
// Decoded types must be default-constructible where Fields and UnitEnum build them.
// Sequence elements (and map entries) must write bytes: a sequence of units would let a few
// bytes declare any number of values, which no reader could bound.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binary_codec/columns.hpp"

namespace quorvel::binary_codec {

using detail::BlockKind;
using detail::DecodeColumn;
using detail::EncodeColumn;

template <typename T>
struct Shape;

namespace detail {

template <typename T>
inline constexpr bool kWritesBytes = Shape<std::remove_cvref_t<T>>::kWritesBytes;

template <typename T>
void encode_as(const T& value, EncodeColumn& column) {
  Shape<std::remove_cvref_t<T>>::encode(value, column);
}

template <typename T>
T decode_as(DecodeColumn& column) {
  return Shape<T>::decode(column);
}

template <std::size_t Bytes, bool Signed>
constexpr BlockKind integer_kind() {
  if constexpr (Bytes == 1)
    return Signed ? BlockKind::I8 : BlockKind::U8;
  else if constexpr (Bytes == 2)
    return Signed ? BlockKind::I16 : BlockKind::U16;
  else if constexpr (Bytes == 4)
    return Signed ? BlockKind::I32 : BlockKind::U32;
  else if constexpr (Bytes == 8)
    return Signed ? BlockKind::I64 : BlockKind::U64;
  else
    return Signed ? BlockKind::I128 : BlockKind::U128;
}

// Integers of every width except 128 bits, which the standard library does not count as
// integral in strict mode; those have their own specialisations below.
template <typename T>
concept FixedInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                       !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <typename T>
struct UnsignedOf {
  using type = std::make_unsigned_t<T>;
};
template <>
struct UnsignedOf<__int128> {
  using type = uint128;
};
template <>
struct UnsignedOf<uint128> {
  using type = uint128;
};

template <typename T, bool Signed>
struct IntegerShape {
  static constexpr bool kWritesBytes = true;
  static constexpr BlockKind kKind = integer_kind<sizeof(T), Signed>();
  using Unsigned = typename UnsignedOf<T>::type;

  static void encode(T value, EncodeColumn& column) {
    const auto pattern = static_cast<Unsigned>(value);
    if constexpr (sizeof(T) == 1)
      column.put_byte(kKind, pattern);
    else if constexpr (sizeof(T) == 16)
      column.put_wide(kKind, pattern);
    else
      column.put_word(kKind, pattern);
  }
  static T decode(DecodeColumn& column) {
    if constexpr (sizeof(T) == 1)
      return static_cast<T>(column.get_byte(kKind));
    else if constexpr (sizeof(T) == 16)
      return static_cast<T>(column.get_wide(kKind));
    else
      return static_cast<T>(static_cast<Unsigned>(column.get_word(kKind)));
  }
};

template <typename T>
concept MapLike = requires(T& map, typename T::key_type key, typename T::mapped_type value) {
  typename T::key_type;
  typename T::mapped_type;
  map.insert_or_assign(std::move(key), std::move(value));
  map.size();
};

template <typename T>
concept Reservable = requires(T& container, std::size_t n) { container.reserve(n); };

// Tuples and structures: field i goes to child column i.
template <typename Tuple, std::size_t... I>
void encode_fields(const Tuple& fields, EncodeColumn& column, std::index_sequence<I...>) {
  (encode_as(std::get<I>(fields), column.child(I)), ...);
}

template <typename T>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

}  // namespace detail

// ---- scalars ------------------------------------------------------------------------------

template <detail::FixedInteger T>
struct Shape<T> : detail::IntegerShape<T, std::is_signed_v<T>> {};
template <>
struct Shape<__int128> : detail::IntegerShape<__int128, true> {};
template <>
struct Shape<unsigned __int128> : detail::IntegerShape<unsigned __int128, false> {};

template <>
struct Shape<bool> {
  static constexpr bool kWritesBytes = true;
  static void encode(bool value, EncodeColumn& column) { column.put_bool(value); }
  static bool decode(DecodeColumn& column) { return column.get_bool(); }
};

template <>
struct Shape<float> {
  static constexpr bool kWritesBytes = true;
  static void encode(float value, EncodeColumn& column) { column.put_f32s(&value, 1); }
  static float decode(DecodeColumn& column) { return column.get_f32(); }
};

// A 64-bit float is the 64-bit integer of its bit pattern.
template <>
struct Shape<double> {
  static constexpr bool kWritesBytes = true;
  static void encode(double value, EncodeColumn& column) {
    column.put_word(BlockKind::U64, std::bit_cast<std::uint64_t>(value));
  }
  static double decode(DecodeColumn& column) {
    return std::bit_cast<double>(column.get_word(BlockKind::U64));
  }
};

template <>
struct Shape<std::string> {
  static constexpr bool kWritesBytes = true;
  static void encode(const std::string& value, EncodeColumn& column) { column.put_string(value); }
  static std::string decode(DecodeColumn& column) { return std::string(column.get_string()); }
};

// A unit: writes nothing.
template <>
struct Shape<std::monostate> {
  static constexpr bool kWritesBytes = false;
  static void encode(const std::monostate&, EncodeColumn&) {}
  static std::monostate decode(DecodeColumn&) { return {}; }
};

// ---- sequences and maps -------------------------------------------------------------------

namespace detail {

template <typename T>
void encode_sequence(const T* values, std::size_t n, EncodeColumn& column) {
  column.put_length(n);
  if (n == 0) return;
  EncodeColumn& elements = column.child(0);
  if constexpr (std::is_same_v<T, float>) {
    elements.put_f32s(values, n);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    elements.put_bytes(values, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) encode_as(values[i], elements);
  }
}

}  // namespace detail

template <typename T, typename Alloc>
struct Shape<std::vector<T, Alloc>> {
  // Elements that write nothing would let a few bytes declare any number of them.
  static_assert(detail::kWritesBytes<T>, "a sequence's elements must write bytes");
  static constexpr bool kWritesBytes = true;
  using Vector = std::vector<T, Alloc>;

  static void encode(const Vector& values, EncodeColumn& column) {
    if constexpr (std::is_same_v<T, bool>) {
      column.put_length(values.size());
      if (values.empty()) return;
      EncodeColumn& elements = column.child(0);
      for (bool value : values) elements.put_bool(value);
    } else {
      detail::encode_sequence(values.data(), values.size(), column);
    }
  }

  static Vector decode(DecodeColumn& column) {
    Vector values;
    const std::uint64_t n = column.get_length();
    if (n == 0) return values;
    DecodeColumn& elements = column.child(0);
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, std::uint8_t>) {
      constexpr BlockKind kind = std::is_same_v<T, float> ? BlockKind::F32 : BlockKind::U8;
      if (!elements.has(kind, n)) return values;
      if constexpr (std::is_same_v<T, float>) {
        if (elements.skips_floats()) {
          elements.skip(static_cast<std::size_t>(n));
          return values;
        }
      }
      values.resize(static_cast<std::size_t>(n));
      if constexpr (std::is_same_v<T, float>)
        elements.take_f32s(values.data(), values.size());
      else
        elements.take_bytes(values.data(), values.size());
    } else {
      // The first element loads the element columns, whose blocks bound n by the input
      // they occupy; only then is room made for all n.
      values.push_back(detail::decode_as<T>(elements));
      if (column.failed()) return values;
      values.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 1; i < n && !column.failed(); ++i)
        values.push_back(detail::decode_as<T>(elements));
    }
    return values;
  }
};

// A read-only view written as a sequence, for Via views over a type's own storage. It has
// no decode: a Via reads the sequence back as a std::vector.
template <typename T>
struct Shape<std::span<const T>> {
  static_assert(detail::kWritesBytes<T>, "a sequence's elements must write bytes");
  static constexpr bool kWritesBytes = true;
  static void encode(std::span<const T> values, EncodeColumn& column) {
    detail::encode_sequence(values.data(), values.size(), column);
  }
};

// A map is its entry count, then its keys and its values as two columns; entries go in the
// map's iteration order. On reading, a key that occurs twice keeps the value read last.
template <detail::MapLike M>
struct Shape<M> {
  using Key = typename M::key_type;
  using Value = typename M::mapped_type;
  static_assert(detail::kWritesBytes<Key> || detail::kWritesBytes<Value>,
                "a map's entries must write bytes");
  static constexpr bool kWritesBytes = true;

  static void encode(const M& map, EncodeColumn& column) {
    column.put_length(map.size());
    if (map.empty()) return;
    EncodeColumn& keys = column.child(0);
    EncodeColumn& values = column.child(1);
    for (const auto& [key, value] : map) {
      detail::encode_as(key, keys);
      detail::encode_as(value, values);
    }
  }

  static M decode(DecodeColumn& column) {
    M map;
    const std::uint64_t n = column.get_length();
    if (n == 0) return map;
    DecodeColumn& keys = column.child(0);
    DecodeColumn& values = column.child(1);
    for (std::uint64_t i = 0; i < n && !column.failed(); ++i) {
      Key key = detail::decode_as<Key>(keys);
      Value value = detail::decode_as<Value>(values);
      map.insert_or_assign(std::move(key), std::move(value));
      if constexpr (detail::Reservable<M>) {
        if (i == 0 && !column.failed()) map.reserve(static_cast<std::size_t>(n));
      }
    }
    return map;
  }
};

// ---- tuples -------------------------------------------------------------------------------

// Element types may be references, so that a Via can encode a tuple of references.
template <typename... Ts>
struct Shape<std::tuple<Ts...>> {
  static constexpr bool kWritesBytes = (false || ... || detail::kWritesBytes<Ts>);
  static void encode(const std::tuple<Ts...>& value, EncodeColumn& column) {
    detail::encode_fields(value, column, std::index_sequence_for<Ts...>{});
  }
  static std::tuple<Ts...> decode(DecodeColumn& column) {
    return decode_fields(column, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static std::tuple<Ts...> decode_fields(DecodeColumn& column, std::index_sequence<I...>) {
    // Braced initialisation evaluates the fields in order, as the columns require.
    return std::tuple<Ts...>{detail::decode_as<Ts>(column.child(I))...};
  }
};

template <typename A, typename B>
struct Shape<std::pair<A, B>> {
  static constexpr bool kWritesBytes = detail::kWritesBytes<A> || detail::kWritesBytes<B>;
  static void encode(const std::pair<A, B>& value, EncodeColumn& column) {
    detail::encode_as(value.first, column.child(0));
    detail::encode_as(value.second, column.child(1));
  }
  static std::pair<A, B> decode(DecodeColumn& column) {
    return std::pair<A, B>{detail::decode_as<A>(column.child(0)),
                           detail::decode_as<B>(column.child(1))};
  }
};

// A fixed-size array is a tuple: each element is a column of its own.
template <typename T, std::size_t N>
struct Shape<std::array<T, N>> {
  static constexpr bool kWritesBytes = N > 0 && detail::kWritesBytes<T>;
  static void encode(const std::array<T, N>& value, EncodeColumn& column) {
    for (std::size_t i = 0; i < N; ++i) detail::encode_as(value[i], column.child(i));
  }
  static std::array<T, N> decode(DecodeColumn& column) {
    return decode_elements(column, std::make_index_sequence<N>{});
  }

 private:
  template <std::size_t... I>
  static std::array<T, N> decode_elements(DecodeColumn& column, std::index_sequence<I...>) {
    return std::array<T, N>{detail::decode_as<T>(column.child(I))...};
  }
};

// ---- optionals and enumerations -----------------------------------------------------------

template <typename T>
struct Shape<std::optional<T>> {
  static constexpr bool kWritesBytes = true;
  static void encode(const std::optional<T>& value, EncodeColumn& column) {
    column.put_byte(BlockKind::Variant, value ? 1 : 0);
    if (value) detail::encode_as(*value, column.child(1));
  }
  static std::optional<T> decode(DecodeColumn& column) {
    switch (column.get_byte(BlockKind::Variant)) {
      case 0:
        return std::nullopt;
      case 1:
        return detail::decode_as<T>(column.child(1));
      default:
        column.fail();
        return std::nullopt;
    }
  }
};

template <typename... Ts>
struct Shape<std::variant<Ts...>> {
  static_assert(sizeof...(Ts) <= 256, "a variant index is one byte");
  static constexpr bool kWritesBytes = true;
  using Variant = std::variant<Ts...>;

  static void encode(const Variant& value, EncodeColumn& column) {
    if (value.valueless_by_exception()) {
      column.fail();
      return;
    }
    column.put_byte(BlockKind::Variant, static_cast<std::uint8_t>(value.index()));
    std::visit(
        [&](const auto& payload) {
          using P = std::remove_cvref_t<decltype(payload)>;
          if constexpr (!std::is_same_v<P, std::monostate>)
            detail::encode_as(payload, column.child(value.index()));
        },
        value);
  }

  static Variant decode(DecodeColumn& column) {
    const std::size_t index = column.get_byte(BlockKind::Variant);
    if (index >= sizeof...(Ts)) {
      column.fail();
      return Variant{};
    }
    return kDecoders[index](column);
  }

 private:
  using Decoder = Variant (*)(DecodeColumn&);
  template <std::size_t I>
  static Variant decode_alternative(DecodeColumn& column) {
    using P = std::variant_alternative_t<I, Variant>;
    if constexpr (std::is_same_v<P, std::monostate>)
      return Variant(std::in_place_index<I>);
    else
      return Variant(std::in_place_index<I>, detail::decode_as<P>(column.child(I)));
  }
  static constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Decoder, sizeof...(Ts)>{&decode_alternative<I>...};
  }(std::index_sequence_for<Ts...>{});
};

// ---- helpers for record types -------------------------------------------------------------

// A structure given by pointers to its data members, in declaration order.
template <auto First, auto... Rest>
struct Fields {
  using Type = typename detail::MemberOf<decltype(First)>::Class;
  static constexpr bool kWritesBytes =
      (detail::kWritesBytes<typename detail::MemberOf<decltype(First)>::Type> || ... ||
       detail::kWritesBytes<typename detail::MemberOf<decltype(Rest)>::Type>);

  static void encode(const Type& value, EncodeColumn& column) {
    encode_members(value, column, std::make_index_sequence<1 + sizeof...(Rest)>{});
  }
  static Type decode(DecodeColumn& column) {
    Type value{};
    decode_members(value, column, std::make_index_sequence<1 + sizeof...(Rest)>{});
    return value;
  }

 private:
  static constexpr std::tuple<decltype(First), decltype(Rest)...> kMembers{First, Rest...};
  template <std::size_t I>
  using FieldType = typename detail::MemberOf<
      std::tuple_element_t<I, std::tuple<decltype(First), decltype(Rest)...>>>::Type;

  template <std::size_t... I>
  static void encode_members(const Type& value, EncodeColumn& column, std::index_sequence<I...>) {
    (detail::encode_as(value.*std::get<I>(kMembers), column.child(I)), ...);
  }
  template <std::size_t... I>
  static void decode_members(Type& value, DecodeColumn& column, std::index_sequence<I...>) {
    ((value.*std::get<I>(kMembers) = detail::decode_as<FieldType<I>>(column.child(I))), ...);
  }
};

// A unit structure: writes nothing.
template <typename T>
struct Unit {
  static constexpr bool kWritesBytes = false;
  static void encode(const T&, EncodeColumn&) {}
  static T decode(DecodeColumn&) { return T{}; }
};

// An enum class whose enumerators 0 .. Count − 1 are variants without data.
template <typename E, std::size_t Count>
struct UnitEnum {
  static_assert(std::is_enum_v<E> && Count >= 1 && Count <= 256);
  static constexpr bool kWritesBytes = true;
  static void encode(E value, EncodeColumn& column) {
    // A value outside the enumerators would be refused when read back; a negative one
    // becomes a large unsigned number here.
    const auto index = static_cast<std::make_unsigned_t<std::underlying_type_t<E>>>(value);
    if (index >= Count) column.fail();
    column.put_byte(BlockKind::Variant, static_cast<std::uint8_t>(index));
  }
  static E decode(DecodeColumn& column) {
    const std::uint8_t index = column.get_byte(BlockKind::Variant);
    if (index >= Count) {
      column.fail();
      return E{};
    }
    return static_cast<E>(index);
  }
};

// T written as the shape Repr: View(t) gives a Repr, or a value that encodes exactly like
// one (a tuple of references to T's parts); Make(Repr&&) builds T back. Make must accept
// any Repr: decoded parts are taken as stored, and after a failure they hold whatever was
// read before it.
template <typename T, typename Repr, auto View, auto Make>
struct Via {
  static constexpr bool kWritesBytes = detail::kWritesBytes<Repr>;
  static void encode(const T& value, EncodeColumn& column) {
    detail::encode_as(std::invoke(View, value), column);
  }
  static T decode(DecodeColumn& column) {
    return std::invoke(Make, detail::decode_as<Repr>(column));
  }
};

}  // namespace quorvel::binary_codec

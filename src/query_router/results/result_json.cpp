/*
 * Writes query results as JSON and reads them back, driven by the field lists for records and by
 * kind names for tagged unions. Overloads of `write` and `read` cover scalars, containers, records
 * and unions and call each other recursively, so a type nested at any level is handled by the
 * overload that fits it. Reading goes through one `Reader`, which owns the cursor, the nesting
 * count and the first failure; the `read` overloads fill their output regardless, and only the
 * entry point decides whether the result is kept. Rows and unified items are cut out as text and
 * passed to their own parsers.
 */
#include "query_router/results/result_json.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <locale.h>

#include "platform/text/json_cursor.hpp"
#include "platform/text/text.hpp"
#include "query_router/results/result_fields.hpp"
#include "tensor_unified/item_json.hpp"

namespace quorvel::query_router {
namespace {

using fields::Record;
using fields::RecordSpec;
using platform::text::append_json_string;
using platform::text::float_json;

// ---- declarations ---------------------------------------------------------------------------

template <typename T>
concept TaggedUnion = requires(const T& value) {
  // The payload is expected to be a `std::variant` whose alternative index equals the kind's
  // number; reading relies on that when it casts an index to `Kind`.
  typename T::Payload;
  typename T::Kind;
  value.payload();
};

// Tells the record reader which fields an object may leave out.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The declared type of field I, found by applying its member pointer to an imagined object and
// dropping the reference.
template <typename T, std::size_t I>
using FieldType =
    std::remove_cvref_t<decltype(std::declval<T&>().*std::get<I>(RecordSpec<T>::kMembers))>;

// Indexed by the enumeration's number, so the order must follow its declaration; the reader turns
// the position of a matching name back into the value.
constexpr std::array<std::string_view, 3> kCentralityTypeNames{"Betweenness", "Closeness",
                                                               "Eigenvector"};

// ---- writing --------------------------------------------------------------------------------

void write(std::string& out, std::uint64_t value);
// All overloads are declared before any body. The templates call `write` for nested standard
// types, whose argument-dependent lookup does not search this namespace, so an overload first
// declared further down would not be found.
void write(std::string& out, double value);
void write(std::string& out, float value);
void write(std::string& out, bool value);
void write(std::string& out, const std::string& value);
void write(std::string& out, const std::vector<std::uint8_t>& bytes);
void write(std::string& out, const Row& row);
void write(std::string& out, const UnifiedItem& item);
void write(std::string& out, CentralityType type);
template <typename T>
void write(std::string& out, const std::vector<T>& list);
template <typename T>
void write(std::string& out, const std::optional<T>& value);
template <typename T>
void write(std::string& out, const std::map<std::string, T>& map);
template <typename T>
void write(std::string& out, const std::map<std::uint64_t, T>& map);
template <Record T>
void write(std::string& out, const T& record);
template <TaggedUnion T>
void write(std::string& out, const T& value);

// `format_int` ignores the locale, so no digit grouping can slip into the text.
void write(std::string& out, std::uint64_t value) { out += fmt::format_int(value).str(); }
void write(std::string& out, double value) { out += float_json(value); }
void write(std::string& out, float value) { out += float_json(value); }
void write(std::string& out, bool value) { out += value ? "true" : "false"; }
void write(std::string& out, const std::string& value) { append_json_string(out, value); }
void write(std::string& out, const Row& row) { row.append_json(out); }
void write(std::string& out, const UnifiedItem& item) { tensor_unified::append_json(out, item); }

// Preferred over the list template because it is not a template. The bytes 0 and 255 become
// [0,255].
void write(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    // The byte is formatted as an integer, so 65 comes out as 65 and not as the letter A.
    out += fmt::format_int(bytes[i]).str();
  }
  out += ']';
}

// `type` must be one of the three declared values, as the index is not checked.
void write(std::string& out, CentralityType type) {
  append_json_string(out, kCentralityTypeNames[static_cast<std::size_t>(type)]);
}

template <typename T>
void write(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    write(out, list[i]);
  }
  out += ']';
}

// An empty optional is still written, so a record's object always has all its keys, with null for
// the absent values.
template <typename T>
void write(std::string& out, const std::optional<T>& value) {
  if (value) {
    write(out, *value);
  } else {
    out += "null";
  }
}

// A `std::map` iterates in key order, so equal maps give identical text.
template <typename T>
void write(std::string& out, const std::map<std::string, T>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    write(out, value);
  }
  out += '}';
}

// JSON member names must be strings, so the numbers are quoted. The order is numeric: 9 comes
// before 10.
template <typename T>
void write(std::string& out, const std::map<std::uint64_t, T>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += fmt::format_int(key).str();
    out += "\":";
    write(out, value);
  }
  out += '}';
}

template <Record T>
void write(std::string& out, const T& record) {
  using Spec = RecordSpec<T>;
  out += '{';
  // The comma fold runs left to right, which keeps the fields in list order, and only field 0 goes
  // without a leading comma. Names are appended without escaping, so a name in a field list must
  // not contain a quote, a backslash or a control character.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((out += (I == 0 ? "\"" : ",\""), out += Spec::kFields[I],
      out += "\":", write(out, record.*std::get<I>(Spec::kMembers))),
     ...);
  }(std::make_index_sequence<Spec::kFields.size()>{});
  out += '}';
}

// A kind without payload becomes its bare name as a string, and any other a one-member object from
// name to payload. A union inside a union, such as a chain answer, gives one such object inside
// another.
template <TaggedUnion T>
void write(std::string& out, const T& value) {
  std::visit(
      [&](const auto& payload) {
        // The name is taken from the value and not from the payload's type, since several kinds
        // may carry the same type.
        const std::string_view name = kind_name(value.kind());
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(payload)>, std::monostate>) {
          append_json_string(out, name);
        } else {
          out += "{\"";
          out += name;
          out += "\":";
          write(out, payload);
          out += '}';
        }
      },
      value.payload());
}

// ---- reading --------------------------------------------------------------------------------

// Decoded arrays and objects that may be open at once.
constexpr int kMaxOpen = 127;

// Created on first use, once even with several threads, and kept for the life of the process.
// Number parsing needs it because the plain `strtod` follows the process locale, where the decimal
// point may be a comma.
locale_t c_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A single pass over the text through the shared JSON cursor. A failure is sticky: the first
// one is kept with its position, every later read answers a default value at once, and
// callers stop at their next check.
class Reader {
 public:
  // Holds a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : cursor_(text) {}

  bool ok() const { return !failed_; }
  int open() const { return open_; }

  // Records the cursor's position at the moment of the call. Callers that have already consumed a
  // value move the cursor back to its start first, so that the error points at the value and not
  // behind it.
  void fail(ResultJsonError::Kind kind, std::string detail) {
    if (failed_) return;
    failed_ = true;
    kind_ = kind;
    detail_ = std::move(detail);
    fail_pos_ = cursor_.pos();
  }
  // Shape is for well-formed JSON that does not fit the type, syntax for text that is not JSON.
  void fail_shape(std::string detail) { fail(ResultJsonError::Kind::Shape, std::move(detail)); }
  void fail_syntax(std::string detail) { fail(ResultJsonError::Kind::Syntax, std::move(detail)); }

  ResultJsonError error() const {
    const std::string_view text = cursor_.text();
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    for (std::size_t i = 0; i < fail_pos_ && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return ResultJsonError(kind_, detail_, line, column);
  }

  bool at_end() { return cursor_.at_end(); }
  // The next character after whitespace, or NUL at the end.
  char peek() { return cursor_.peek(); }
  // Answers false after a failure, which is also what ends the comma loops of the callers.
  bool eat(char c) { return !failed_ && cursor_.eat(c); }
  void expect(char c) {
    if (!eat(c))
      fail_syntax(cursor_.pos() >= cursor_.text().size() ? "unexpected end of input"
                                                         : fmt::format("expected `{}`", c));
  }

  // Opens an array or object that is being decoded, within the nesting budget.
  bool enter(char open) {
    if (failed_) return false;
    // The type is checked before the budget, so a scalar in place of an array is reported as such
    // even at the deepest level.
    if (peek() != open) {
      fail_shape(open == '[' ? "expected an array" : "expected an object");
      return false;
    }
    // With 127 open, the next one is refused. This bounds the recursion of the `read` overloads
    // and so their use of the stack.
    if (open_ >= kMaxOpen) {
      fail_shape("recursion limit exceeded");
      return false;
    }
    ++open_;
    step();
    return true;
  }
  // Pairs with an `enter` that returned true. Paths that return early on a failure skip it, which
  // does no harm because the count is not consulted again once the reader has failed.
  void leave() { --open_; }

  bool literal(std::string_view word) { return !failed_ && cursor_.literal(word); }

  std::string string();
  std::uint64_t u64();
  template <typename F>
  F floating();
  bool boolean();
  // Passes over one well-formed value of any depth without decoding it; answers how deeply it
  // nests (0 for a scalar).
  int skip_value();
  // The text of the next value, checked to be well-formed and to fit the nesting budget.
  std::string_view value_text();

 private:
  // Past the byte `peek` showed.
  void step() { cursor_.set_pos(cursor_.pos() + 1); }
  // The returned view points into the text and is empty after a failure.
  std::string_view number_token();

  platform::JsonCursor cursor_;
  // Counts only the containers being decoded; those passed over by `skip_value` are tracked there.
  int open_ = 0;
  bool failed_ = false;
  ResultJsonError::Kind kind_ = ResultJsonError::Kind::Syntax;
  std::string detail_;
  std::size_t fail_pos_ = 0;
};

// Decodes escapes and checks UTF-8. After a failure the text decoded so far may be returned, so
// callers check `ok` before using it.
std::string Reader::string() {
  std::string out;
  if (failed_) return out;
  if (peek() != '"') {
    fail_shape("expected a string");
    return out;
  }
  using platform::JsonFault;
  const platform::JsonStop stop = cursor_.string(out, {.validate_utf8 = true});
  switch (stop.fault) {
    case JsonFault::None:
      break;
    case JsonFault::ControlCharacter:
      fail_syntax("control character in string");
      break;
    case JsonFault::InvalidUtf8:
      fail_syntax("invalid UTF-8 in string");
      break;
    case JsonFault::InvalidEscape:
      fail_syntax("invalid escape");
      break;
    case JsonFault::ShortUnicodeEscape:
    case JsonFault::BadUnicodeEscape:
      // `low_half` separates a fault in the second half of a surrogate pair from a malformed
      // escape on its own.
      fail_syntax(stop.low_half ? "lone surrogate" : "invalid \\u escape");
      break;
    case JsonFault::LoneTrailingSurrogate:
    case JsonFault::LoneLeadingSurrogate:
      fail_syntax("lone surrogate");
      break;
    default:
      fail_syntax("unterminated string");
      break;
  }
  return out;
}

std::string_view Reader::number_token() {
  platform::JsonNumber number;
  switch (cursor_.number(number).fault) {
    case platform::JsonFault::None:
      return number.text;
    // No digits at all usually means a value of another type, such as a string, so it counts as a
    // shape error; a number that starts well and goes wrong is a syntax error.
    case platform::JsonFault::NoDigits:
      fail_shape("expected a number");
      return {};
    default:
      fail_syntax("invalid number");
      return {};
  }
}

std::uint64_t Reader::u64() {
  if (failed_) return 0;
  // Whitespace is skipped first so that `start` is the number's first character, where the errors
  // below are to point.
  const std::size_t start = (cursor_.skip_ws(), cursor_.pos());
  const std::string_view token = number_token();
  if (failed_) return 0;
  // Judged by spelling and not by value: 1.0 and 1e3 are refused although they are whole.
  if (token.find_first_of(".eE") != std::string_view::npos) {
    cursor_.set_pos(start);
    fail_shape("expected an integer, found a float");
    return 0;
  }
  // -0 is refused as well, since only the sign is looked at.
  if (token.front() == '-') {
    cursor_.set_pos(start);
    fail_shape("expected an unsigned integer, found a negative one");
    return 0;
  }
  // By now the token is plain digits, so what remains to fail is size: 18446744073709551616 is one
  // too many.
  auto value = platform::text::parse_u64(token);
  if (!value) {
    cursor_.set_pos(start);
    fail_shape("integer out of range");
    return 0;
  }
  return *value;
}

template <typename F>
F Reader::floating() {
  if (failed_) return 0;
  const std::size_t start = (cursor_.skip_ws(), cursor_.pos());
  // Copied because `strtod_l` and `strtof_l` need a terminating NUL, which a view into the text
  // does not have.
  const std::string token(number_token());
  if (failed_) return 0;
  // The number is read straight into its own width, so it is rounded once.
  F value;
  if constexpr (std::is_same_v<F, float>) {
    value = strtof_l(token.c_str(), nullptr, c_locale());
  } else {
    value = strtod_l(token.c_str(), nullptr, c_locale());
  }
  // Overflow comes back as infinity: 1e400 is refused for a double, and 1e39 already for a float.
  // A number too small to represent is not refused here.
  if (std::isinf(value)) {
    cursor_.set_pos(start);
    fail_shape("number out of range");
    return 0;
  }
  return value;
}

bool Reader::boolean() {
  // On a failed reader both literals answer false and the new failure is ignored, so the first
  // error stands.
  if (literal("true")) return true;
  if (!literal("false")) fail_shape("expected a boolean");
  return false;
}

int Reader::skip_value() {
  // Iterative, so that text nested deeper than the stack allows is passed over safely.
  std::vector<char> open;
  // The largest size `open` reaches: 2 for [1,{"a":2}], 1 for an empty array.
  int deepest = 0;
  // The loop alternates between two states: a value is due, or one has just ended and a comma or
  // closing bracket must follow.
  bool need_value = true;
  while (!failed_) {
    if (need_value) {
      const char c = peek();
      if (c == '{' || c == '[') {
        step();
        open.push_back(c);
        deepest = std::max(deepest, static_cast<int>(open.size()));
        // An empty container is complete at once, so no value is due; otherwise the first value
        // is, after its key if it is an object.
        if (eat(c == '{' ? '}' : ']')) {
          open.pop_back();
          need_value = false;
        } else if (c == '{') {
          string();
          expect(':');
        }
        continue;
      }
      if (c == '"') {
        // Strings are decoded and thrown away, so bad escapes and bad UTF-8 are found in skipped
        // values too.
        string();
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal("true") && !literal("false") && !literal("null"))
          fail_syntax("expected value");
      } else if (c == '-' || is_digit(c)) {
        number_token();
      } else {
        fail_syntax(c == '\0' ? "unexpected end of input" : "expected value");
      }
      need_value = false;
      continue;
    }
    // Nothing is open after a complete value, so it was the outermost one. The cursor stays right
    // behind it.
    if (open.empty()) break;
    if (eat(',')) {
      // Inside an object a comma must be followed by another key, which is why a trailing comma
      // fails here.
      if (open.back() == '{') {
        string();
        expect(':');
      }
      need_value = true;
    } else {
      // The bracket has to match the innermost open one. If it does not, the failure ends the loop
      // and the pop no longer matters.
      expect(open.back() == '{' ? '}' : ']');
      open.pop_back();
    }
  }
  return deepest;
}

std::string_view Reader::value_text() {
  cursor_.skip_ws();
  const std::size_t start = cursor_.pos();
  const int depth = skip_value();
  if (failed_) return {};
  // The containers already open count as well: with 125 open, a value nested 2 deep fits and one
  // nested 3 deep does not.
  if (open_ + depth > kMaxOpen) {
    cursor_.set_pos(start);
    fail_shape("recursion limit exceeded");
    return {};
  }
  return cursor_.text().substr(start, cursor_.pos() - start);
}

void read(Reader& r, std::monostate& out);
// Declared ahead of the bodies for the same reason as the `write` overloads.
void read(Reader& r, std::uint64_t& out);
void read(Reader& r, double& out);
void read(Reader& r, float& out);
void read(Reader& r, bool& out);
void read(Reader& r, std::string& out);
void read(Reader& r, std::vector<std::uint8_t>& out);
void read(Reader& r, Row& out);
void read(Reader& r, UnifiedItem& out);
void read(Reader& r, CentralityType& out);
template <typename T>
void read(Reader& r, std::vector<T>& out);
template <typename T>
void read(Reader& r, std::optional<T>& out);
template <typename T>
void read(Reader& r, std::map<std::string, T>& out);
template <typename T>
void read(Reader& r, std::map<std::uint64_t, T>& out);
template <Record T>
void read(Reader& r, T& out);
template <TaggedUnion T>
void read(Reader& r, T& out);

// Kinds without payload have nothing to read.
void read(Reader&, std::monostate&) {}
void read(Reader& r, std::uint64_t& out) { out = r.u64(); }
void read(Reader& r, double& out) { out = r.floating<double>(); }
void read(Reader& r, float& out) { out = r.floating<float>(); }
void read(Reader& r, bool& out) { out = r.boolean(); }
void read(Reader& r, std::string& out) { out = r.string(); }

// The row is scanned twice, first to find its end and then by its own parser. That parser
// therefore sees only well-formed text whose depth is within the budget.
void read(Reader& r, Row& out) {
  const std::string_view text = r.value_text();
  if (!r.ok()) return;
  auto row = Row::from_json(text);
  // The cursor is already past the row, so the position reported is the row's end, while the
  // message is the parser's own.
  if (!row) return r.fail_shape(row.error().message());
  out = std::move(*row);
}

void read(Reader& r, UnifiedItem& out) {
  const std::string_view text = r.value_text();
  if (!r.ok()) return;
  auto item = tensor_unified::item_from_json(text);
  if (!item) return r.fail_shape(item.error().message());
  out = std::move(*item);
}

// Reads the elements of an array with `each`, the array counting against the budget.
template <typename Each>
void read_array(Reader& r, Each each) {
  if (!r.enter('[')) return;
  if (!r.eat(']')) {
    // After a comma another element must follow: for [1,] `each` meets the bracket and fails.
    do {
      each();
    } while (r.ok() && r.eat(','));
    r.expect(']');
  }
  r.leave();
}

void read(Reader& r, std::vector<std::uint8_t>& out) {
  read_array(r, [&] {
    const std::uint64_t byte = r.u64();
    // The return leaves the lambda before anything is added; the failure then ends the loop in
    // `read_array`.
    if (byte > 255) return r.fail_shape("byte out of range");
    out.push_back(static_cast<std::uint8_t>(byte));
  });
}

template <typename T>
void read(Reader& r, std::vector<T>& out) {
  read_array(r, [&] {
    // Value-initialised, so the element type must be default constructible.
    T element{};
    read(r, element);
    out.push_back(std::move(element));
  });
}

template <typename T>
void read(Reader& r, std::optional<T>& out) {
  // Null is tried first, so an optional whose inner type also accepts null could not keep the two
  // apart.
  if (r.literal("null")) {
    out.reset();
    return;
  }
  T value{};
  read(r, value);
  out = std::move(value);
}

// Reads the members of an object with `member(key)`, which reads the member's value.
template <typename Member>
void read_object(Reader& r, Member member) {
  if (!r.enter('{')) return;
  if (!r.eat('}')) {
    do {
      std::string key = r.string();
      r.expect(':');
      // Stops before `member` is called with a key that was not read properly.
      if (!r.ok()) break;
      member(std::move(key));
    } while (r.ok() && r.eat(','));
    r.expect('}');
  }
  r.leave();
}

template <typename T>
void read(Reader& r, std::map<std::string, T>& out) {
  read_object(r, [&](std::string key) {
    T value{};
    read(r, value);
    // A repeated key keeps its last value, as in the binary form: {"k":"first","k":"last"} gives
    // "last".
    out.insert_or_assign(std::move(key), std::move(value));
  });
}

template <typename T>
void read(Reader& r, std::map<std::uint64_t, T>& out) {
  read_object(r, [&](std::string key) {
    auto number = platform::text::parse_u64(key);
    // The parse result is tested first, so `front` is reached only for a key that did parse. A
    // signed key is refused whatever its value.
    if (!number || key.front() == '+' || key.front() == '-') {
      return r.fail_shape(fmt::format("expected an unsigned integer key, found \"{}\"", key));
    }
    T value{};
    read(r, value);
    out.insert_or_assign(*number, std::move(value));
  });
}

template <Record T>
void read(Reader& r, T& out) {
  using Spec = RecordSpec<T>;
  constexpr std::size_t kCount = Spec::kFields.size();
  // Turns a runtime index into a member access: the fold compares it with each I, and the
  // short-circuit stops after the field that matched.
  auto read_field = [&]<std::size_t... I>(std::size_t index, std::index_sequence<I...>) {
    static_cast<void>(((index == I && (read(r, out.*std::get<I>(Spec::kMembers)), true)) || ...));
  };
  // Computed at compile time from the field types; true marks a field that may be missing from an
  // object.
  constexpr auto kOptional = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, kCount>{IsOptional<FieldType<T, I>>::value...};
  }(std::make_index_sequence<kCount>{});

  const char c = r.peek();
  // The positional form needs every field, optionals included, which must then be given as null.
  if (c == '[') {
    if (!r.enter('[')) return;
    for (std::size_t i = 0; i < kCount && r.ok(); ++i) {
      // Stops when no comma follows or the array ends early. For `NodeResult`, [1,"P"] fails at i
      // = 2 with "invalid length 2, expected NodeResult with 3 elements".
      if ((i > 0 && !r.eat(',')) || r.peek() == ']') {
        return r.fail_shape(
            fmt::format("invalid length {}, expected {} with {} elements", i, Spec::kName, kCount));
      }
      read_field(i, std::make_index_sequence<kCount>{});
    }
    if (r.ok() && !r.eat(']')) {
      return r.fail_shape(fmt::format("more than {} elements for {}", kCount, Spec::kName));
    }
    r.leave();
    return;
  }
  if (c != '{') return r.fail_shape(fmt::format("expected {}", Spec::kName));
  std::array<bool, kCount> seen{};
  read_object(r, [&](std::string key) {
    std::size_t index = 0;
    while (index < kCount && Spec::kFields[index] != key) ++index;
    if (index == kCount) {
      // Unknown fields are ignored, but their values must still be well-formed. Without the skip
      // the cursor would stay in front of the value.
      r.skip_value();
    } else if (seen[index]) {
      // Records are stricter than maps: a field given twice is an error, even with equal values.
      r.fail_shape(fmt::format("duplicate field `{}`", key));
    } else {
      seen[index] = true;
      read_field(index, std::make_index_sequence<kCount>{});
    }
  });
  // Runs after the whole object, so fields may come in any order. A missing optional keeps what
  // `out` already held, which is empty for the fresh values that callers pass.
  for (std::size_t i = 0; i < kCount && r.ok(); ++i) {
    if (!seen[i] && !kOptional[i]) {
      r.fail_shape(fmt::format("missing field `{}`", Spec::kFields[i]));
    }
  }
}

// A tagged union's value: the kind's name as a bare string (kinds without payload only), or a
// one-member object whose value is null (without payload) or the payload. `read_payload(k)`
// reads the payload of kind k; `has_payload(k)` tells which kinds carry one.
template <std::size_t N, typename HasPayload, typename ReadPayload>
void read_tagged(Reader& r, const std::array<std::string_view, N>& names, HasPayload has_payload,
                 ReadPayload read_payload, auto on_bare) {
  // Names are compared exactly, case included, and the position found is the kind's number.
  auto kind_of = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k] == name) return k;
    }
    r.fail_shape(fmt::format("unknown variant `{}`", name));
    return std::nullopt;
  };
  const char c = r.peek();
  if (c == '"') {
    const std::string name = r.string();
    if (!r.ok()) return;
    auto kind = kind_of(name);
    if (!kind) return;
    // For such a kind the bare string gives nothing to build the payload from.
    if (has_payload(*kind)) return r.fail_shape(fmt::format("variant `{}` needs a value", name));
    on_bare(*kind);
    return;
  }
  if (c != '{') return r.fail_shape("expected a variant");
  if (!r.enter('{')) return;
  const std::string name = r.string();
  r.expect(':');
  if (!r.ok()) return;
  auto kind = kind_of(name);
  if (!kind) return;
  // The name comes first in the text, so the kind is known before its value is read and no
  // look-ahead is needed.
  if (has_payload(*kind)) {
    read_payload(*kind);
  } else if (r.literal("null")) {
    on_bare(*kind);
  } else {
    return r.fail_shape(fmt::format("variant `{}` takes no value", name));
  }
  // Only one member is allowed, so a comma here is a syntax error.
  r.expect('}');
  r.leave();
}

void read(Reader& r, CentralityType& out) {
  // No kind carries a payload, so "Closeness" and {"Closeness":null} both select number 1.
  read_tagged(
      r, kCentralityTypeNames, [](std::size_t) { return false; }, [](std::size_t) {},
      [&](std::size_t kind) { out = static_cast<CentralityType>(kind); });
}

template <TaggedUnion T>
void read(Reader& r, T& out) {
  using Payload = typename T::Payload;
  constexpr std::size_t kCount = std::variant_size_v<Payload>;
  // Built once per union type, on the first read, by asking `kind_name` for each index.
  static const auto kNames = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{kind_name(static_cast<typename T::Kind>(I))...};
  }(std::make_index_sequence<kCount>{});
  static constexpr auto kHasPayload = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, kCount>{
        !std::is_same_v<std::variant_alternative_t<I, Payload>, std::monostate>...};
  }(std::make_index_sequence<kCount>{});

  // Reads into a default payload of the type belonging to `kind`, then builds the union. The
  // assignment happens even if the read failed; the entry point discards the result in that case.
  auto read_alternative = [&]<std::size_t... I>(std::size_t kind, std::index_sequence<I...>) {
    static_cast<void>(((kind == I && ([&] {
                          std::variant_alternative_t<I, Payload> payload{};
                          read(r, payload);
                          // Built by index and not by type, so two kinds that carry the same
                          // payload type stay distinct.
                          out = T(Payload(std::in_place_index<I>, std::move(payload)));
                        }(), true)) ||
                       ...));
  };
  auto make_bare = [&]<std::size_t... I>(std::size_t kind, std::index_sequence<I...>) {
    static_cast<void>(((kind == I && ([&] {
                          // The fold is compiled for all kinds, so the condition removes those
                          // with a payload; `read_tagged` does not call this function for them.
                          if constexpr (!kHasPayload[I]) out = T(Payload(std::in_place_index<I>));
                        }(), true)) ||
                       ...));
  };
  read_tagged(
      r, kNames, [](std::size_t kind) { return kHasPayload[kind]; },
      [&](std::size_t kind) { read_alternative(kind, std::make_index_sequence<kCount>{}); },
      [&](std::size_t kind) { make_bare(kind, std::make_index_sequence<kCount>{}); });
}

}  // namespace

std::string ResultJsonError::message() const {
  return fmt::format("{} at line {} column {}", detail_, line_, column_);
}

// Appends to `out` and leaves what it already holds in place, so a result can be written into a
// larger document.
void append_json(std::string& out, const QueryResult& result) { write(out, result); }

std::string to_json(const QueryResult& result) {
  std::string out;
  write(out, result);
  return out;
}

platform::Result<QueryResult, ResultJsonError> query_result_from_json(std::string_view text) {
  Reader reader(text);
  QueryResult result;
  read(reader, result);
  // One document per text: whatever but whitespace follows the value is an error, checked only if
  // the value itself was read.
  if (reader.ok() && !reader.at_end()) reader.fail_syntax("trailing characters");
  // `result` may be partly filled at this point; returning only the error keeps that from the
  // caller.
  if (!reader.ok()) return platform::fail(reader.error());
  return result;
}

}  // namespace quorvel::query_router

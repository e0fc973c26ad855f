#pragma once

// `JsonWriter`: compact JSON text (no spaces or line breaks) written front to back, so object
// keys stay in the order they are written. Strings are escaped by `text::append_json_string`
// and floats written by `text::float_json`.
//
//   JsonWriter json;
//   json.begin_array().begin_object().key("expires_at_ms").value(5).key("entity").value("u:1");
//   json.end_object().end_array();
//   json.text();  // [{"expires_at_ms":5,"entity":"u:1"}]
//
// The caller writes a well-formed sequence: a key before each value inside an object, and
// each container closed once. Not thread-safe.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

class JsonWriter {
 public:
  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  JsonWriter& value(double number);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T number) {
    if constexpr (std::is_signed_v<T>) {
      return signed_value(number);
    } else {
      return unsigned_value(number);
    }
  }
  JsonWriter& null();
  // Text that is already JSON, written as one value.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& signed_value(std::int64_t number);
  JsonWriter& unsigned_value(std::uint64_t number);
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void separate();

  std::string out_;
  // One entry per open container: whether something has been written in it yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

}  // namespace quorvel::platform

/*
 * Translates one cell at a time between the engine's value and the slab's, switching on the kind
 * in both directions. Writing only reads the value it is given, while reading owns its cell and
 * can move strings and bytes out of it. Json alone changes form on the way, so it is the one kind
 * that has to be parsed again when read.
 */
#include "relational_engine/column_value.hpp"

#include "platform/logging.hpp"
#include "relational_engine/engine_state.hpp"

namespace quorvel::relational_engine {

tensor_store::ColumnValue to_column_value(const Value& value) {
  using tensor_store::ColumnValue;
  // The accessors are dereferenced unchecked, so each one must stay under the label of its own
  // kind.
  switch (value.kind()) {
    case Value::Kind::Null:
      return ColumnValue::of_null();
    case Value::Kind::Int:
      return ColumnValue::of_int(*value.as_int());
    case Value::Kind::Float:
      return ColumnValue::of_float(*value.as_float());
    case Value::Kind::String:
      return ColumnValue::of_string(*value.as_string());
    case Value::Kind::Bool:
      return ColumnValue::of_bool(*value.as_bool());
    case Value::Kind::Bytes:
      return ColumnValue::of_bytes(*value.as_bytes());
    case Value::Kind::Json:
      return ColumnValue::of_json(value.as_json()->compact_text());
  }
  return ColumnValue::of_null();
}

Value from_column_value(tensor_store::ColumnValue cell) {
  // The index given to std::get has to be the one belonging to the kind in the label.
  auto& payload = cell.payload();
  switch (cell.kind()) {
    case tensor_store::ColumnValue::Kind::Null:
      return Value::null();
    case tensor_store::ColumnValue::Kind::Int:
      return Value::of_int(std::get<1>(payload));
    case tensor_store::ColumnValue::Kind::Float:
      return Value::of_float(std::get<2>(payload));
    case tensor_store::ColumnValue::Kind::String:
      return Value::of_string(std::move(std::get<3>(payload)));
    case tensor_store::ColumnValue::Kind::Bool:
      return Value::of_bool(std::get<4>(payload));
    case tensor_store::ColumnValue::Kind::Bytes:
      return Value::of_bytes(std::move(std::get<5>(payload)));
    case tensor_store::ColumnValue::Kind::Json: {
      // Bound by reference, not moved, because the fallback below still needs the text after a
      // failed parse.
      const std::string& text = std::get<6>(payload);
      auto document = JsonDocument::parse(text);
      if (document) return Value::of_json(std::move(*document));
      platform::log::warn(kLogTarget, "Malformed JSON in column value, storing as string",
                          {{"error", document.error().message()}});
      return Value::of_json(JsonDocument::of_string(text));
    }
  }
  return Value::null();
}

}  // namespace quorvel::relational_engine

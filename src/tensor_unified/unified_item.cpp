/*
 * Turns relational cells and rows into the text-only items the entity layer answers with. A row
 * becomes an item named by its row id, and each cell goes through value_to_string before it is
 * stored under its column name.
 */
#include "tensor_unified/unified_item.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/text/text.hpp"

namespace quorvel::tensor_unified {
namespace {

constexpr const char* kSourceRelational = "relational";
constexpr const char* kNullText = "null";
constexpr const char* kBytesText = "<{} bytes>";

}  // namespace

UnifiedItem UnifiedItem::create(std::string source, std::string id) {
  UnifiedItem item;
  item.source = std::move(source);
  item.id = std::move(id);
  return item;
}

void UnifiedItem::set(std::string key, std::string value) {
  data.insert_or_assign(std::move(key), std::move(value));
}

std::string value_to_string(const relational_engine::Value& value) {
  using Kind = relational_engine::Value::Kind;
  // The kind selects the accessor, so each one is dereferenced only for the kind it belongs to. A
  // Null and the String "null" give the same text, so the kind cannot be recovered from an item.
  switch (value.kind()) {
    case Kind::Null:
      return kNullText;
    case Kind::Int:
      return std::to_string(*value.as_int());
    case Kind::Float:
      return platform::text::float_plain(*value.as_float());
    case Kind::String:
      return *value.as_string();
    case Kind::Bool:
      return *value.as_bool() ? "true" : "false";
    case Kind::Bytes:
      return fmt::format(kBytesText, value.as_bytes()->size());
    case Kind::Json:
      return value.as_json()->compact_text();
  }
  return kNullText;
}

UnifiedItem as_unified(const relational_engine::Row& row) {
  UnifiedItem item = UnifiedItem::create(kSourceRelational, std::to_string(row.id));
  for (const auto& [column, value] : row.values) item.set(column, value_to_string(value));
  return item;
}

}  // namespace quorvel::tensor_unified

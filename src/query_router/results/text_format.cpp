/*
 * Builds the one-line debug texts of rows, graph properties and embeddings. Row samples go through
 * the single-row text, and a property text calls itself for list and map items, so nested values
 * are written to their full depth.
 */
#include "query_router/results/text_format.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace quorvel::query_router {
namespace {

using graph_engine::PropertyValue;
namespace text = platform::text;

constexpr std::string_view kPreviewRow = "_id={}, {}";
constexpr std::size_t kPreviewSamples = 5;
// Doubled braces are fmt's escape for a literal brace.
constexpr std::string_view kPointDebug = "Point {{ lat: {}, lon: {} }}";

}  // namespace

std::string preview_row_text(const relational_engine::Row& row) {
  std::string cells;
  for (const auto& [column, value] : row.values) {
    // Each cell adds at least "=", so `cells` is non-empty from the second cell on, even after an
    // empty column name.
    if (!cells.empty()) cells += ", ";
    cells += column;
    cells += '=';
    cells += value.debug_text();
  }
  // A row without cells keeps the separator: "_id=4, ".
  return fmt::format(kPreviewRow, row.id, cells);
}

std::vector<std::string> preview_samples(std::span<const relational_engine::Row> rows) {
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < rows.size() && i < kPreviewSamples; ++i) {
    samples.push_back(preview_row_text(rows[i]));
  }
  return samples;
}

std::string property_debug_text(const PropertyValue& value) {
  const std::string_view name = graph_engine::type_name(value.kind());
  auto wrap = [&](const std::string& content) { return fmt::format("{}({})", name, content); };
  // Each accessor is dereferenced only under the case of its own kind.
  switch (value.kind()) {
    case PropertyValue::Kind::Null:
      return std::string(name);
    case PropertyValue::Kind::Int:
      return wrap(std::to_string(*value.as_int()));
    case PropertyValue::Kind::Float:
      return wrap(text::float_debug(*value.as_float()));
    case PropertyValue::Kind::String:
      return wrap(text::debug_quote(*value.as_string()));
    case PropertyValue::Kind::Bool:
      return wrap(*value.as_bool() ? "true" : "false");
    case PropertyValue::Kind::DateTime:
      return wrap(std::to_string(*value.as_datetime()));
    case PropertyValue::Kind::List:
      return wrap(text::debug_list(*value.as_list(), property_debug_text));
    case PropertyValue::Kind::Map: {
      std::string out = "{";
      for (const auto& [key, item] : *value.as_map()) {
        // The text starts as "{", so a size above 1 means an entry is already there.
        if (out.size() > 1) out += ", ";
        out += text::debug_quote(key);
        out += ": ";
        out += property_debug_text(item);
      }
      out += '}';
      return wrap(out);
    }
    case PropertyValue::Kind::Bytes:
      // `std::to_string` writes a byte as a number; appended directly it would be a character.
      return wrap(
          text::debug_list(*value.as_bytes(), [](std::uint8_t b) { return std::to_string(b); }));
    case PropertyValue::Kind::Point:
      return fmt::format(kPointDebug, text::float_debug(value.as_point()->lat),
                         text::float_debug(value.as_point()->lon));
  }
  return {};
}

std::string vector_text(std::span<const float> vector) {
  // The `float` parameter keeps the 32-bit digits; widened to double, 0.1f would read
  // 0.10000000149011612.
  return text::debug_list(vector, [](float x) { return text::float_debug(x); });
}

}  // namespace quorvel::query_router

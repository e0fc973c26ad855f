#pragma once

// The router's one-line texts of values: what previews, listings and graph answers show.
// Number texts come from platform/text.hpp (`float_plain`, `float_debug`, `float_json`,
// `float_fixed`); the forms here put them together. Every function is pure and never fails.

#include <span>
#include <string>
#include <vector>

#include "graph_engine/property_value.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::query_router {

// A row in destructive-operation previews: "_id=7, a=Int(1), b=Null", each cell as
// "{column}={value's debug text}" and the cells joined by ", ".
std::string preview_row_text(const relational_engine::Row& row);

// The sample texts a destructive-operation preview shows for the rows it would destroy: the
// `preview_row_text` of the first five, in their order.
std::vector<std::string> preview_samples(std::span<const relational_engine::Row> rows);

// A graph property as answers show it: `graph_engine::property_to_string` in the answer form
// (bytes "<3 bytes>", points "POINT(lat, lon)").
inline std::string property_to_string(const graph_engine::PropertyValue& value) {
  return graph_engine::property_to_string(value, graph_engine::PropertyTextForm::Answer);
}

// A graph property in node and edge previews: "Null", or the kind's name with its content in
// parentheses (Int(5), Float(2.0), String("a\"b"), DateTime(5), List([Int(1)]),
// Map({"k": Bool(true)}), Bytes([1, 2])), and a point as Point { lat: 1.0, lon: 2.0 }.
std::string property_debug_text(const graph_engine::PropertyValue& value);

// An embedding as a list: "[1.0, -0.5, 1e-5]", each component by the 32-bit `float_debug`.
std::string vector_text(std::span<const float> vector);

}  // namespace quorvel::query_router

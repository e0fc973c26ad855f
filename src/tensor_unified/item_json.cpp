/*
 * Writes unified items and results as JSON text and reads them back. Writing appends to a string
 * the caller owns, with a result calling the item writer for each of its items. Reading parses the
 * text into a tree and then checks its shape; an item in object or array form is first reduced to
 * five pointers in field order, so both forms share the same checks. The first problem found ends
 * the reading and is returned as a JsonFormError.
 */
#include "tensor_unified/item_json.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/text/text.hpp"
#include "relational_engine/json_text.hpp"

namespace quorvel::tensor_unified {
namespace {

using json = nlohmann::json;
using platform::text::append_json_string;

// The readers look members up by these names, but the writers spell them inside their own
// literals, so a renamed member has to change in both places.
constexpr std::string_view kSource = "source";
constexpr std::string_view kId = "id";
constexpr std::string_view kData = "data";
constexpr std::string_view kEmbedding = "embedding";
constexpr std::string_view kScore = "score";
constexpr std::string_view kDescription = "description";
constexpr std::string_view kItems = "items";

// Sizes the pointer array and the name list, and is the exact length required of the array form.
constexpr std::size_t kItemFieldCount = 5;
constexpr const char* kItemExpectation = "struct UnifiedItem";
constexpr const char* kResultExpectation = "struct UnifiedResult";
constexpr const char* kMissingField = "missing field `{}`";
constexpr const char* kInvalidType = "invalid type: {}, expected {}";
constexpr const char* kInvalidLength = "invalid length {}, expected {} with {} elements";

JsonFormError shape_error(std::string text) {
  return JsonFormError(JsonFormError::Kind::Shape, std::move(text));
}

// Names the JSON type that was found: a number in place of a text gives "invalid type: number,
// expected a string".
JsonFormError invalid_type(const json& node, std::string_view expected) {
  return shape_error(fmt::format(kInvalidType, node.type_name(), expected));
}

// JSON has no notation for NaN or infinity, so the check must come before the number is formatted.
void append_float(std::string& out, float value) {
  out += std::isfinite(value) ? platform::text::float_json(value) : std::string("null");
}

platform::Result<std::string, JsonFormError> read_text(const json& node) {
  if (!node.is_string()) return platform::fail(invalid_type(node, "a string"));
  return node.get<std::string>();
}

// Integers are accepted too, so 1 reads as 1.0. The value is fetched as a double and then
// narrowed. Null is not a number and is refused here.
platform::Result<float, JsonFormError> read_float(const json& node) {
  if (!node.is_number()) return platform::fail(invalid_type(node, "f32"));
  return static_cast<float>(node.get<double>());
}

// Values must already be strings: {"age": 5} is refused, not converted, and one such value fails
// the whole item.
platform::Result<std::unordered_map<std::string, std::string>, JsonFormError> read_data(
    const json& node) {
  if (!node.is_object()) return platform::fail(invalid_type(node, "a map"));
  std::unordered_map<std::string, std::string> data;
  data.reserve(node.size());
  for (const auto& [key, value] : node.items()) {
    QUORVEL_ASSIGN_OR_RETURN(std::string text, read_text(value));
    data.insert_or_assign(key, std::move(text));
  }
  return data;
}

// Null means no embedding, while [] gives an embedding that is present and empty. The writer keeps
// the same distinction.
platform::Result<std::optional<std::vector<float>>, JsonFormError> read_embedding(
    const json& node) {
  if (node.is_null()) return std::nullopt;
  if (!node.is_array()) return platform::fail(invalid_type(node, "a sequence"));
  std::vector<float> embedding;
  embedding.reserve(node.size());
  for (const json& element : node) {
    QUORVEL_ASSIGN_OR_RETURN(float value, read_float(element));
    embedding.push_back(value);
  }
  return embedding;
}

// Null has to be handled first, since read_float would refuse it.
platform::Result<std::optional<float>, JsonFormError> read_score(const json& node) {
  if (node.is_null()) return std::nullopt;
  return read_float(node);
}

// The item's five values, in field order, from either written form; a member that is absent
// stays nullptr.
platform::Result<UnifiedItem, JsonFormError> item_from_fields(
    const std::array<const json*, kItemFieldCount>& fields) {
  // The order must match the first three positions of `fields`, because the index picks both the
  // pointer and the name in the message. All three are checked before any value is read, so a
  // missing "data" is reported ahead of a "source" of the wrong type.
  constexpr std::array<std::string_view, 3> kRequired = {kSource, kId, kData};
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    if (fields[i] == nullptr)
      return platform::fail(shape_error(fmt::format(kMissingField, kRequired[i])));
  }
  UnifiedItem item;
  QUORVEL_ASSIGN_OR_RETURN(item.source, read_text(*fields[0]));
  QUORVEL_ASSIGN_OR_RETURN(item.id, read_text(*fields[1]));
  QUORVEL_ASSIGN_OR_RETURN(item.data, read_data(*fields[2]));
  // A null pointer means the member was not written at all; a written null arrives as a pointer to
  // a null node and is handled by the reader.
  if (fields[3] != nullptr) {
    QUORVEL_ASSIGN_OR_RETURN(item.embedding, read_embedding(*fields[3]));
  }
  if (fields[4] != nullptr) {
    QUORVEL_ASSIGN_OR_RETURN(item.score, read_score(*fields[4]));
  }
  return item;
}

}  // namespace

// Appends without clearing, so text already in `out` stays in front. This lets a result write all
// its items into one string.
void append_json(std::string& out, const UnifiedItem& item) {
  out += "{\"source\":";
  append_json_string(out, item.source);
  out += ",\"id\":";
  append_json_string(out, item.id);
  out += ",\"data\":{";
  // The map offers no position to test, so a flag decides whether a comma is due; an empty map
  // gives {}.
  bool first = true;
  for (const auto& [key, value] : item.data) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
  }
  out += "},\"embedding\":";
  if (item.embedding) {
    out += '[';
    for (std::size_t i = 0; i < item.embedding->size(); ++i) {
      if (i != 0) out += ',';
      append_float(out, (*item.embedding)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"score\":";
  if (item.score) {
    append_float(out, *item.score);
  } else {
    out += "null";
  }
  out += '}';
}

std::string to_json(const UnifiedItem& item) {
  std::string out;
  append_json(out, item);
  return out;
}

void append_json(std::string& out, const UnifiedResult& result) {
  out += "{\"description\":";
  append_json_string(out, result.description);
  out += ",\"items\":[";
  for (std::size_t i = 0; i < result.items.size(); ++i) {
    if (i != 0) out += ',';
    append_json(out, result.items[i]);
  }
  out += "]}";
}

std::string to_json(const UnifiedResult& result) {
  std::string out;
  append_json(out, result);
  return out;
}

// Collects pointers into `node` without copying any value; they are used only during this call,
// while the caller's tree is alive.
platform::Result<UnifiedItem, JsonFormError> item_from_json_tree(const json& node) {
  std::array<const json*, kItemFieldCount> fields{};
  if (node.is_array()) {
    if (node.size() != kItemFieldCount) {
      return platform::fail(
          shape_error(fmt::format(kInvalidLength, node.size(), kItemExpectation, kItemFieldCount)));
    }
    // Position alone decides the meaning here. A null in the fourth or fifth place reads as
    // absent, but in the first three it is refused as a wrong type.
    for (std::size_t i = 0; i < kItemFieldCount; ++i) fields[i] = &node[i];
    return item_from_fields(fields);
  }
  if (!node.is_object()) return platform::fail(invalid_type(node, kItemExpectation));
  constexpr std::array<std::string_view, kItemFieldCount> kNames = {kSource, kId, kData, kEmbedding,
                                                                    kScore};
  for (const auto& [key, value] : node.items()) {
    // `value` refers to the element inside the tree, so its address stays usable after the loop. A
    // key that matches no name leaves the pointers untouched and is thereby skipped.
    for (std::size_t i = 0; i < kItemFieldCount; ++i) {
      if (key == kNames[i]) fields[i] = &value;
    }
  }
  return item_from_fields(fields);
}

// Accepts only the object form, though each item inside may use either form. Both members must be
// present before either is read, so a missing "items" is reported ahead of a description of the
// wrong type.
platform::Result<UnifiedResult, JsonFormError> result_from_json_tree(const json& node) {
  if (!node.is_object()) return platform::fail(invalid_type(node, kResultExpectation));
  const auto description = node.find(kDescription);
  if (description == node.end()) {
    return platform::fail(shape_error(fmt::format(kMissingField, kDescription)));
  }
  const auto items = node.find(kItems);
  if (items == node.end()) return platform::fail(shape_error(fmt::format(kMissingField, kItems)));
  UnifiedResult result;
  QUORVEL_ASSIGN_OR_RETURN(result.description, read_text(*description));
  if (!items->is_array()) return platform::fail(invalid_type(*items, "a sequence"));
  result.items.reserve(items->size());
  // One unreadable item fails the whole result; no partial list is returned. An empty array gives
  // a result without items.
  for (const json& item : *items) {
    QUORVEL_ASSIGN_OR_RETURN(UnifiedItem read, item_from_json_tree(item));
    result.items.push_back(std::move(read));
  }
  return result;
}

platform::Result<UnifiedItem, JsonFormError> item_from_json(std::string_view text) {
  // Repeated names have to be caught during parsing, because the tree no longer shows them. The
  // shape is checked only after the whole text has parsed, so a syntax error at the end wins over
  // a missing member.
  QUORVEL_ASSIGN_OR_RETURN(
      json tree, relational_engine::json_text::parse(text, /*refuse_repeated_names=*/true));
  return item_from_json_tree(tree);
}

platform::Result<UnifiedResult, JsonFormError> result_from_json(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(
      json tree, relational_engine::json_text::parse(text, /*refuse_repeated_names=*/true));
  return result_from_json_tree(tree);
}

}  // namespace quorvel::tensor_unified

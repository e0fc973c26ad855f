#pragma once

// The JSON form of unified items and results, in which the router's result cache keeps them.
//
// An item is written as one compact object with the members "source", "id", "data",
// "embedding" and "score", in that order: texts as JSON strings, "data" as an object of
// strings in the map's own (undefined) order, "embedding" as an array of numbers and "score"
// as a number, each null when absent. Numbers take the JSON form of 32-bit floats
// (platform::text::float_json); a score or embedding element that is not finite is written as
// null, so an item with such an embedding element does not read back.
//
// The reader takes the object with its members in any order, skips members it does not know,
// requires "source", "id" and "data" ("missing field `data`"), refuses a member given twice
// ("duplicate field `id`"), and reads a missing or null "embedding" or "score" as absent. It
// also takes the array of the five values in field order ("invalid length 4, expected struct
// UnifiedItem with 5 elements" otherwise). A value of the wrong JSON type is refused with an
// "invalid type: ..." message.
//
// A result is the object {"description": text, "items": [items]}, read back the same way.
//
// Pure functions; any thread. Only the JSON library's forward declarations are included: the
// tree readers serve callers that parse a larger document holding items.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"
#include "relational_engine/value.hpp"
#include "tensor_unified/unified_item.hpp"

namespace quorvel::tensor_unified {

using relational_engine::JsonFormError;

void append_json(std::string& out, const UnifiedItem& item);
std::string to_json(const UnifiedItem& item);
void append_json(std::string& out, const UnifiedResult& result);
std::string to_json(const UnifiedResult& result);

// From text: one JSON value, surrounding whitespace allowed.
platform::Result<UnifiedItem, JsonFormError> item_from_json(std::string_view text);
platform::Result<UnifiedResult, JsonFormError> result_from_json(std::string_view text);

// From a parsed tree. A tree cannot show a member given twice; callers that parse text
// themselves refuse repeated members while parsing.
platform::Result<UnifiedItem, JsonFormError> item_from_json_tree(const nlohmann::json& node);
platform::Result<UnifiedResult, JsonFormError> result_from_json_tree(const nlohmann::json& node);

}  // namespace quorvel::tensor_unified

#pragma once

// The component's own JSON text conventions, shared by its .cpp files: one compact writer
// (so a document's text, and with it every key built from it, is the same wherever it is
// written) and one guarded reader.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::relational_engine::json_text {

// Compact text of a tree: no whitespace, members in the tree's order, floats as
// platform::text::float_json writes them.
void append_compact(const nlohmann::json& node, std::string& out);

// One JSON value; refuses text nesting deeper than json_form::kMaxJsonDepth and, when asked,
// any object that names a member twice. Non-negative integers come back unsigned.
platform::Result<nlohmann::json, JsonFormError> parse(std::string_view text,
                                                      bool refuse_repeated_names);

}  // namespace quorvel::relational_engine::json_text

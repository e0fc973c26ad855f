#pragma once

// Reading and building relational values from JSON trees that a caller has already parsed
// (a cached result holds rows inside a larger document). Only the forward declarations of the
// JSON library are pulled in; callers that walk trees include the library themselves.
//
// A parsed tree cannot show an object member given twice (the parser keeps one of them), so a
// caller that must refuse such text checks it while parsing.

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::relational_engine::json_form {

// The most deeply nested document any reader of this component accepts; deeper text is
// refused rather than walked.
inline constexpr int kMaxJsonDepth = 128;

// The forms written by `Value::append_json` and `Row::append_json`.
platform::Result<Value, JsonFormError> value_from_json(const nlohmann::json& node);
platform::Result<Row, JsonFormError> row_from_json(const nlohmann::json& node);

// A document holding a copy of `node`; fails only when it nests deeper than kMaxJsonDepth.
platform::Result<JsonDocument, JsonFormError> document_from_json(const nlohmann::json& node);

// The document's tree, valid as long as any copy of the document lives.
const nlohmann::json& document_json(const JsonDocument& document);

}  // namespace quorvel::relational_engine::json_form

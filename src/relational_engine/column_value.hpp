#pragma once

// Conversions between the engine's `Value` and the relational slab's cell value `ColumnValue`:
// the same kind with the same payload, a Json document as its compact text.

#include "relational_engine/value.hpp"
#include "tensor_store/slabs/relational_slab.hpp"

namespace quorvel::relational_engine {

tensor_store::ColumnValue to_column_value(const Value& value);

// A Json cell whose text does not parse is not an error: it becomes the JSON string holding
// that text, and a WARN event "Malformed JSON in column value, storing as string" with the
// field `error` reports it.
Value from_column_value(tensor_store::ColumnValue cell);

}  // namespace quorvel::relational_engine

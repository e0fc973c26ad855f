#pragma once

// What the relational statements and the relational text commands share.

#include <string_view>

#include "query_router/error.hpp"
#include "relational_engine/condition.hpp"
#include "relational_engine/lib.hpp"

namespace quorvel::query_router {

// Refuses a condition naming a column that `table` lacks (RelationalError "Column not found:
// {}"); a table that cannot be read is left for the engine call to report. Such a comparison
// is false for every row (true with !=), which would turn a mistyped UPDATE or DELETE into
// one over the whole table.
Result<void> check_condition_columns(const relational_engine::RelationalEngine& engine,
                                     std::string_view table,
                                     const relational_engine::Condition& condition);

}  // namespace quorvel::query_router

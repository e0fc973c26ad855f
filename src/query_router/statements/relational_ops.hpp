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

// An integer literal compared with or stored into a Float column of `schema` becomes that
// Float when the conversion is exact; every other value stays as written, for the engine to
// refuse or not to match. Without a schema (a table that cannot be read) nothing changes.
relational_engine::Value fit_to_column(const relational_engine::Schema* schema,
                                       std::string_view column, relational_engine::Value value);
// The condition with fit_to_column applied to every comparison.
relational_engine::Condition fit_condition_to_columns(const relational_engine::Condition& condition,
                                                      const relational_engine::Schema& schema);

}  // namespace quorvel::query_router

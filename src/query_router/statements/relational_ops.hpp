#pragma once

// What the relational statements and the relational text commands share: fitting the names and
// literals a statement gives to the table it names, before the engine is asked.

#include <cstddef>
#include <string>
#include <string_view>

#include "query_router/error.hpp"
#include "quorvel_parser/error.hpp"
#include "relational_engine/condition.hpp"
#include "relational_engine/lib.hpp"

namespace quorvel::query_router {

// The most comparisons a condition on rows may hold, however its comparisons are grouped. The
// engine evaluates a condition to its max_condition_depth (64 in every engine the system
// builds), which a chain of one comparison more reaches; within this count no grouping is ever
// too deep, and no grouping lets a longer condition through.
inline constexpr std::size_t kMaxConditionComparisons =
    relational_engine::RelationalConfig{}.max_condition_depth + 1;

// The condition as `schema`'s table can answer it. First, a condition of more than
// kMaxConditionComparisons comparisons is refused (RelationalError "Condition holds more than
// 65 comparisons"), whatever the table. Then refused with the engine's own texts:
// - a comparison naming a column the table lacks (RelationalError "Column not found: {}"): it
//   would be false for every row (true with !=), turning a mistyped UPDATE or DELETE into one
//   over the whole table;
// - a literal of a kind that can never equal the column's values, Null and the column's own
//   kind apart (RelationalError "Type mismatch for column {}: expected {}", as INSERT answers):
//   comparisons never convert between kinds, so it would match no row (every row with !=).
// An integer compared with a Float column first becomes that Float where the conversion is
// exact; one that no double holds exactly is refused (RelationalError "Float column {} cannot
// hold {} exactly (write {}.0 to take it rounded)"). The row id column "_id" is left as written.
// Without a schema (a table that cannot be read) the condition comes back unchanged, for the engine
// call to report the table. Walks the tree with its own stack, so conditions of any depth are safe.
Result<relational_engine::Condition> fit_condition(const relational_engine::Schema* schema,
                                                   relational_engine::Condition condition);

// Values to be stored into `schema`'s table: a column the table lacks is refused
// (RelationalError "Column not found: {}"), since the engine passes over such a name and its
// value would be lost while the write reports success; an integer for a Float column becomes
// that Float where the conversion is exact, and is refused as fit_condition refuses it where
// it is not. Other kinds are left for the engine to refuse.
// Without a schema the values come back unchanged.
Result<relational_engine::ValueMap> fit_values(const relational_engine::Schema* schema,
                                               relational_engine::ValueMap values);

// How a statement refuses a name it gives twice: quorvel_parser::ParseError::duplicate_column
// for a row's columns, duplicate_key for a node's properties.
using NamedTwice = quorvel_parser::ParseError (*)(std::string, quorvel_parser::Span);

// Refuses `name` when `given`, the values a statement has given so far, holds it already:
// ParseError with the words of `twice` ("duplicate column: name"), as the parser refuses such a
// statement. Every INSERT and UPDATE builds its values through here, the short forms and the
// statements alike, whoever built the statement's tree, before anything is written: a column
// given twice would otherwise be stored with its last value while the write reports success.
// Names are compared byte for byte, as the tables and the graph store them.
Result<void> refuse_named_again(const relational_engine::ValueMap& given, std::string_view name,
                                NamedTwice twice = &quorvel_parser::ParseError::duplicate_column);

// An integer literal meeting a Float column of `schema` becomes that Float when the conversion
// is exact; every other value stays as written. Without a schema nothing changes.
relational_engine::Value fit_to_column(const relational_engine::Schema* schema,
                                       std::string_view column, relational_engine::Value value);

}  // namespace quorvel::query_router

#pragma once

// The JSON form of a `QueryResult`: the text the result cache keeps. It is stored in the shared
// store and travels inside snapshots, so it is fixed to the character.
//
// Writing is compact (nothing between tokens). A tagged union is its kind's name: the bare
// string for a kind without payload ("Empty"), else a one-member object {"Count":3} whose value
// is the payload or the object of the kind's named fields. A record is an object of its fields
// in declaration order, an absent optional written as null. Numbers: u64 in decimal, f64 and
// f32 by `float_json` (NaN and the infinities as null), bytes as arrays of integers. Map members
// come in the map's order, u64 keys as quoted decimals. Rows and their cells take the
// relational engine's JSON form.
//
// Reading is lenient where stored texts may differ and strict elsewhere: record members in any
// order, unknown members skipped (their values must still be JSON), a record also as the array
// of its fields in order; a repeated member, a missing required field, a wrong type, a number
// out of range, or anything after the value but whitespace fails. At most 127 decoded arrays
// and objects may be open at once. A failed read gives an error and no partial result.
//
// Both directions are pure, one pass over the data, and may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "query_router/results/result.hpp"

namespace quorvel::query_router {

// Why a text is not the JSON form of a result, and where reading stopped (1-based line and
// column, counted in bytes). Only a diagnostic: callers treat every failure alike.
class ResultJsonError {
 public:
  enum class Kind : std::uint8_t {
    Syntax,  // not JSON
    Shape,   // JSON, but not the form of a result
  };

  ResultJsonError(Kind kind, std::string detail, std::uint64_t line, std::uint64_t column)
      : kind_(kind), detail_(std::move(detail)), line_(line), column_(column) {}

  Kind kind() const { return kind_; }
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }
  // "{detail} at line {line} column {column}".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  std::uint64_t line_;
  std::uint64_t column_;
};

// Appends the JSON text of `result` to `out`. Never fails.
void append_json(std::string& out, const QueryResult& result);
std::string to_json(const QueryResult& result);

// The result that `text` holds: exactly one value, whitespace (space, tab, line feed, carriage
// return) around it allowed.
platform::Result<QueryResult, ResultJsonError> query_result_from_json(std::string_view text);

}  // namespace quorvel::query_router

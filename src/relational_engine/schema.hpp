#pragma once

// A table's declared shape: its columns (name, type, nullability) and its table constraints.
// Plain values, built field by field; the catalogue stores them in the table's schema record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::relational_engine {

// The declared type of a column. The numbers are also the slab's column type codes.
enum class ColumnType : std::uint8_t { Int, Float, String, Bool, Bytes, Json };

// "Int", "Float", "String", "Bool", "Bytes", "Json".
std::string_view column_type_name(ColumnType type);
// The name the schema record stores: "int", "float", "string", "bool", "bytes", "json".
std::string_view column_type_stored_name(ColumnType type);
// The type of a stored name, exact and lower case; nothing for any other text.
std::optional<ColumnType> column_type_from_stored_name(std::string_view name);
// Whether a non-Null value is of exactly this type (no conversions: an Int is not a Float).
bool value_has_type(const Value& value, ColumnType type);

struct Column {
  std::string name;
  ColumnType column_type = ColumnType::Int;
  bool nullable = true;

  friend bool operator==(const Column&, const Column&) = default;
};

enum class ReferentialAction : std::uint8_t { Restrict, Cascade, SetNull, SetDefault, NoAction };

struct PrimaryKeyConstraint {
  std::string name;
  std::vector<std::string> columns;
  friend bool operator==(const PrimaryKeyConstraint&, const PrimaryKeyConstraint&) = default;
};

struct UniqueConstraint {
  std::string name;
  std::vector<std::string> columns;
  friend bool operator==(const UniqueConstraint&, const UniqueConstraint&) = default;
};

struct ForeignKeyConstraint {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  ReferentialAction on_delete = ReferentialAction::Restrict;
  ReferentialAction on_update = ReferentialAction::Restrict;
  friend bool operator==(const ForeignKeyConstraint&, const ForeignKeyConstraint&) = default;
};

struct NotNullConstraint {
  std::string name;
  std::string column;
  friend bool operator==(const NotNullConstraint&, const NotNullConstraint&) = default;
};

// A table constraint; the alternatives are its kinds in declaration order.
using Constraint =
    std::variant<PrimaryKeyConstraint, UniqueConstraint, ForeignKeyConstraint, NotNullConstraint>;

struct Schema {
  std::vector<Column> columns;
  std::vector<Constraint> constraints;

  // The first column named exactly `name`, or nullptr.
  const Column* find_column(std::string_view name) const;

  friend bool operator==(const Schema&, const Schema&) = default;
};

// The stored text of a list of constraints: a compact JSON array, each constraint a one-member
// object named after its kind ({"PrimaryKey":{"name":..,"columns":[..]}}), fields in
// declaration order, actions as their names ("Cascade").
std::string constraints_to_json(std::span<const Constraint> constraints);
// Reads that text back, members of each object in any order. Fails on text that is not one
// JSON array, a missing member, an unknown kind or action, or a value of the wrong JSON type.
platform::Result<std::vector<Constraint>, JsonFormError> constraints_from_json(
    std::string_view text);

}  // namespace quorvel::relational_engine

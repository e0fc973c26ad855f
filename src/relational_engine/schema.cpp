/*
 * Turns column types into names and back, and lists of table constraints into compact JSON and
 * back. Enum values serve as positions in the name tables: writing indexes a table by the value,
 * and reading searches it and casts the position back. The JSON writers append to one string
 * handed down by reference, from the list to the constraint to its fields. The reader first parses
 * the whole text into a tree, then descends from constraint to field, copies the strings out, and
 * returns the first failure it meets.
 */
#include "relational_engine/schema.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "relational_engine/json_text.hpp"

namespace quorvel::relational_engine {

using nlohmann::json;

namespace {

// Indexed by ColumnType, so the order must be the enum's: String is 2 and finds "String".
constexpr std::array<std::string_view, 6> kTypeNames = {"Int",  "Float", "String",
                                                        "Bool", "Bytes", "Json"};
// Same order as ColumnType, and also searched in reverse when a stored name is read. A changed
// spelling would no longer match text written with the old one.
constexpr std::array<std::string_view, 6> kStoredTypeNames = {"int",  "float", "string",
                                                              "bool", "bytes", "json"};
// Indexed by ReferentialAction when writing and searched when reading, so both directions depend
// on the enum's order.
constexpr std::array<std::string_view, 5> kActionNames = {"Restrict", "Cascade", "SetNull",
                                                          "SetDefault", "NoAction"};

// The member names that tag a constraint's kind. Writer and reader share these constants, which
// keeps the two in step.
constexpr std::string_view kPrimaryKey = "PrimaryKey";
constexpr std::string_view kUnique = "Unique";
constexpr std::string_view kForeignKey = "ForeignKey";
constexpr std::string_view kNotNull = "NotNull";

}  // namespace

std::string_view column_type_name(ColumnType type) {
  // The index is not range-checked, so the type must be one of the six enumerators.
  return kTypeNames[static_cast<std::size_t>(type)];
}

std::string_view column_type_stored_name(ColumnType type) {
  return kStoredTypeNames[static_cast<std::size_t>(type)];
}

std::optional<ColumnType> column_type_from_stored_name(std::string_view name) {
  for (std::size_t i = 0; i < kStoredTypeNames.size(); ++i) {
    // The position found is the enum value: "bool" sits at 3 and becomes ColumnType::Bool.
    if (kStoredTypeNames[i] == name) return static_cast<ColumnType>(i);
  }
  return std::nullopt;
}

// For example, Float is 1, so the value's kind must be 2. Null matches no type, so a caller that
// accepts nulls for a nullable column has to test for them separately.
bool value_has_type(const Value& value, ColumnType type) {
  // Value kinds 1..6 are the column types 0..5 in the same order.
  return !value.is_null() &&
         static_cast<std::size_t>(value.kind()) == static_cast<std::size_t>(type) + 1;
}

// The pointer refers into `columns`: adding or removing columns, or destroying the schema, can
// leave it dangling.
const Column* Schema::find_column(std::string_view name) const {
  for (const Column& column : columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

// ---- constraints as JSON -----------------------------------------------------------------

namespace {

// The quotes come from append_json_string, so just the colon is added here.
void append_field(std::string_view name, std::string& out) {
  platform::text::append_json_string(out, name);
  out += ':';
}

void append_names(const std::vector<std::string>& names, std::string& out) {
  out += '[';
  // The comma goes before an element, never after, so an empty list comes out as [].
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    platform::text::append_json_string(out, names[i]);
  }
  out += ']';
}

void append_constraint(const Constraint& constraint, std::string& out) {
  // Opens two objects and leaves both open after the name: a unique constraint u gives
  // {"Unique":{"name":"u" at this point. The branches below then continue with a comma, and the
  // closing braces are added once at the end.
  auto open = [&](std::string_view kind, const std::string& name) {
    out += '{';
    append_field(kind, out);
    out += '{';
    append_field("name", out);
    platform::text::append_json_string(out, name);
  };
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // These two kinds have the same members and differ in the tag alone, so they share a
        // branch chosen at compile time.
        if constexpr (std::is_same_v<C, PrimaryKeyConstraint> ||
                      std::is_same_v<C, UniqueConstraint>) {
          open(std::is_same_v<C, PrimaryKeyConstraint> ? kPrimaryKey : kUnique, c.name);
          out += ',';
          append_field("columns", out);
          append_names(c.columns, out);
        } else if constexpr (std::is_same_v<C, ForeignKeyConstraint>) {
          open(kForeignKey, c.name);
          out += ',';
          append_field("columns", out);
          append_names(c.columns, out);
          out += ',';
          append_field("referenced_table", out);
          platform::text::append_json_string(out, c.referenced_table);
          out += ',';
          append_field("referenced_columns", out);
          append_names(c.referenced_columns, out);
          out += ',';
          append_field("on_delete", out);
          platform::text::append_json_string(out,
                                             kActionNames[static_cast<std::size_t>(c.on_delete)]);
          out += ',';
          append_field("on_update", out);
          platform::text::append_json_string(out,
                                             kActionNames[static_cast<std::size_t>(c.on_update)]);
        } else {
          // NotNullConstraint is the one alternative left. A kind added to the variant would also
          // land here, so it needs its own branch above.
          open(kNotNull, c.name);
          out += ',';
          append_field("column", out);
          platform::text::append_json_string(out, c.column);
        }
      },
      constraint);
  // Closes the fields object and then the one-member object around it.
  out += "}}";
}

JsonFormError shape_error(std::string text) {
  return JsonFormError(JsonFormError::Kind::Shape, std::move(text));
}

// The result points into `object`, so the tree must outlive it. A member holding JSON null counts
// as present and is turned down later by the type checks.
platform::Result<const json*, JsonFormError> member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end())
    return platform::fail(shape_error(fmt::format("missing field `{}`", name)));
  return &*it;
}

platform::Result<std::string, JsonFormError> read_text(const json& object, const char* name) {
  QUORVEL_ASSIGN_OR_RETURN(const json* node, member(object, name));
  // get<std::string>() throws on another JSON type, so testing first turns that case into an
  // ordinary error result.
  if (!node->is_string())
    return platform::fail(
        shape_error(fmt::format("invalid type for `{}`: expected a string", name)));
  return node->get<std::string>();
}

platform::Result<std::vector<std::string>, JsonFormError> read_names(const json& object,
                                                                     const char* name) {
  QUORVEL_ASSIGN_OR_RETURN(const json* node, member(object, name));
  if (!node->is_array())
    return platform::fail(
        shape_error(fmt::format("invalid type for `{}`: expected a sequence", name)));
  // An empty array is accepted and gives an empty vector; repeated names are kept as they come.
  std::vector<std::string> names;
  for (const auto& item : *node) {
    if (!item.is_string())
      return platform::fail(
          shape_error(fmt::format("invalid type in `{}`: expected a string", name)));
    names.push_back(item.get<std::string>());
  }
  return names;
}

platform::Result<ReferentialAction, JsonFormError> read_action(const json& object,
                                                               const char* name) {
  QUORVEL_ASSIGN_OR_RETURN(std::string text, read_text(object, name));
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    // Reverses the cast made when writing: "SetNull" is found at 2. Case must match exactly.
    if (kActionNames[i] == text) return static_cast<ReferentialAction>(i);
  }
  return platform::fail(shape_error(fmt::format("unknown variant `{}`", text)));
}

platform::Result<Constraint, JsonFormError> read_constraint(const json& node) {
  // nlohmann::json gives size() 1 for a plain number or string as well, so the object test is
  // needed too. Together they guarantee that begin() has a key and a value to read.
  if (!node.is_object() || node.size() != 1) {
    return platform::fail(shape_error("invalid type: expected an object with one member"));
  }
  const std::string& kind = node.begin().key();
  const json& fields = node.begin().value();
  if (!fields.is_object())
    return platform::fail(
        shape_error(fmt::format("invalid type for `{}`: expected an object", kind)));
  if (kind == kPrimaryKey || kind == kUnique) {
    QUORVEL_ASSIGN_OR_RETURN(std::string name, read_text(fields, "name"));
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> columns, read_names(fields, "columns"));
    // The moves happen just in the branch that returns, so for a unique constraint both locals are
    // still intact on the next line.
    if (kind == kPrimaryKey) return PrimaryKeyConstraint{std::move(name), std::move(columns)};
    return UniqueConstraint{std::move(name), std::move(columns)};
  }
  if (kind == kForeignKey) {
    // Fields are looked up by name, so their order in the text is free and extra members are
    // ignored. With several bad fields, the first in the order below is the one reported.
    ForeignKeyConstraint fk;
    QUORVEL_ASSIGN_OR_RETURN(fk.name, read_text(fields, "name"));
    QUORVEL_ASSIGN_OR_RETURN(fk.columns, read_names(fields, "columns"));
    QUORVEL_ASSIGN_OR_RETURN(fk.referenced_table, read_text(fields, "referenced_table"));
    QUORVEL_ASSIGN_OR_RETURN(fk.referenced_columns, read_names(fields, "referenced_columns"));
    QUORVEL_ASSIGN_OR_RETURN(fk.on_delete, read_action(fields, "on_delete"));
    QUORVEL_ASSIGN_OR_RETURN(fk.on_update, read_action(fields, "on_update"));
    return fk;
  }
  if (kind == kNotNull) {
    NotNullConstraint nn;
    QUORVEL_ASSIGN_OR_RETURN(nn.name, read_text(fields, "name"));
    QUORVEL_ASSIGN_OR_RETURN(nn.column, read_text(fields, "column"));
    return nn;
  }
  return platform::fail(shape_error(fmt::format("unknown variant `{}`", kind)));
}

}  // namespace

std::string constraints_to_json(std::span<const Constraint> constraints) {
  std::string out = "[";
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (i > 0) out += ',';
    append_constraint(constraints[i], out);
  }
  out += ']';
  return out;
}

platform::Result<std::vector<Constraint>, JsonFormError> constraints_from_json(
    std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(json tree, json_text::parse(text, /*refuse_repeated_names=*/false));
  if (!tree.is_array())
    return platform::fail(shape_error("invalid type: expected a sequence of constraints"));
  std::vector<Constraint> constraints;
  // All or nothing: one bad constraint ends the loop with its error, and those already read are
  // dropped.
  for (const auto& item : tree) {
    QUORVEL_ASSIGN_OR_RETURN(Constraint constraint, read_constraint(item));
    constraints.push_back(std::move(constraint));
  }
  return constraints;
}

}  // namespace quorvel::relational_engine

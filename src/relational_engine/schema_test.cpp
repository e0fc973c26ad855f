/*
 * Checks the schema's names and constraint JSON against literal expected values, so that a
 * reordered name table or a changed stored format shows up. One test runs through the column
 * types, one pins the exact written text and reads it back, and one gives the reader text it must
 * accept or refuse.
 */
#include "relational_engine/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::relational_engine {
namespace {

TEST(ColumnTypes, NamesAndStoredNames) {
  struct Case {
    ColumnType type;
    const char* name;
    const char* stored;
    Value sample;
  } cases[] = {
      {ColumnType::Int, "Int", "int", Value::of_int(1)},
      {ColumnType::Float, "Float", "float", Value::of_float(1.0)},
      {ColumnType::String, "String", "string", Value::of_string("a")},
      {ColumnType::Bool, "Bool", "bool", Value::of_bool(true)},
      {ColumnType::Bytes, "Bytes", "bytes", Value::of_bytes({1})},
      {ColumnType::Json, "Json", "json", Value::of_json(JsonDocument())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_type_name(c.type), c.name);
    EXPECT_EQ(column_type_stored_name(c.type), c.stored);
    EXPECT_EQ(column_type_from_stored_name(c.stored), c.type);
    // Tries the six samples against each type, 36 pairs in all. Comparing addresses makes the
    // expected answer true just where a sample meets its own row, so an Int value must fail as
    // Float.
    for (const auto& other : cases)
      EXPECT_EQ(value_has_type(other.sample, c.type), &other == &c) << c.name;
    EXPECT_FALSE(value_has_type(Value::null(), c.type));
  }
  // Near misses: wrong case, a longer word, no text, and a trailing space that must not be
  // trimmed.
  for (std::string_view bad : {"Int", "INT", "integer", "", "int "})
    EXPECT_FALSE(column_type_from_stored_name(bad)) << bad;
}

TEST(ConstraintJson, WrittenFormAndRoundTrip) {
  const std::vector<Constraint> constraints = {
      PrimaryKeyConstraint{"pk", {"id"}},
      UniqueConstraint{"u", {"a", "b"}},
      ForeignKeyConstraint{"fk",
                           {"owner"},
                           "users",
                           {"id"},
                           ReferentialAction::Cascade,
                           ReferentialAction::NoAction},
      NotNullConstraint{"nn", "email"},
  };
  const std::string text = constraints_to_json(constraints);
  // The adjacent literals join into one string, which fixes the field order and the absence of
  // spaces.
  EXPECT_EQ(
      text,
      R"([{"PrimaryKey":{"name":"pk","columns":["id"]}},)"
      R"({"Unique":{"name":"u","columns":["a","b"]}},)"
      R"({"ForeignKey":{"name":"fk","columns":["owner"],"referenced_table":"users","referenced_columns":["id"],)"
      R"("on_delete":"Cascade","on_update":"NoAction"}},)"
      R"({"NotNull":{"name":"nn","column":"email"}}])");
  auto back = constraints_from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, constraints);
  EXPECT_EQ(constraints_to_json({}), "[]");

  // Casts 0 to 4 to cover the five actions. on_update stays at SetNull, so mixing up the two
  // action fields would show for the other four values. The empty column lists make the round trip
  // as well.
  for (int action = 0; action < 5; ++action) {
    ForeignKeyConstraint fk{
        "f", {}, "t", {}, static_cast<ReferentialAction>(action), ReferentialAction::SetNull};
    auto read = constraints_from_json(constraints_to_json(std::vector<Constraint>{fk}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->front(), Constraint(fk));
  }
}

TEST(ConstraintJson, Reader) {
  // Spaces around the tokens and swapped members must make no difference.
  auto reordered = constraints_from_json(R"( [ {"NotNull": {"column":"c","name":"n"}} ] )");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->front(), Constraint(NotNullConstraint{"n", "c"}));

  // Besides text that is no JSON array, these cover an unknown kind, a missing member, a string in
  // place of a list, a number in place of a name, an unknown action, and two kinds in one object.
  for (
      std::string_view bad :
      {"", "{}", "not json", R"([{"Check":{"name":"c"}}])", R"([{"NotNull":{"name":"n"}}])",
       R"([{"Unique":{"name":"u","columns":"a"}}])", R"([{"Unique":{"name":1,"columns":[]}}])",
       R"([{"ForeignKey":{"name":"f","columns":[],"referenced_table":"t","referenced_columns":[],"on_delete":"Drop","on_update":"Cascade"}}])",
       R"([{"NotNull":{"name":"n","column":"c"},"Unique":{"name":"u","columns":[]}}])"}) {
    EXPECT_FALSE(constraints_from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel::relational_engine

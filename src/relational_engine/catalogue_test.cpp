/*
 * Checks that tables are created, read back and dropped as intended, and that the row checks
 * behind primary key, unique, not-null and foreign key constraints refuse the right rows. Results
 * are looked at through the engine's own methods and also straight in the tensor store and its
 * relational slab, where some tests plant records by hand. One fixture supplies a new engine; a
 * second builds on it with two linked tables and a few rows. Rows go in through the slab, so
 * constraints are checked only where a test asks for it. The last tests cover the conversion
 * between engine values and slab cells.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/logging.hpp"
#include "relational_engine/column_value.hpp"
#include "relational_engine/lib.hpp"

namespace quorvel::relational_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

TensorValue text(std::string s) {
  return TensorValue::of_scalar(ScalarValue::of_string(std::move(s)));
}

Column col(std::string name, ColumnType type, bool nullable = true) {
  return Column{std::move(name), type, nullable};
}

class Catalogue : public ::testing::Test {
 protected:
  tensor_store::RelationalSlab& slab() { return engine_.store().router().relational(); }

  // Sorting makes the result comparable with a fixed list, whatever order the scan gives.
  std::vector<std::string> sorted_keys(std::string_view prefix) {
    auto keys = engine_.store().scan(prefix);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Writes a row straight into the slab, as the row operations would.
  void add_row(std::string_view table, std::vector<Value> values) {
    // The values must be in column order, and no constraint is checked on the way. A failed
    // assertion ends this helper but not the calling test, which goes on and is marked as failed.
    std::vector<tensor_store::ColumnValue> cells;
    for (const Value& v : values) cells.push_back(to_column_value(v));
    ASSERT_TRUE(slab().insert(table, std::move(cells)));
  }

  // GoogleTest builds the fixture anew for each test, so tables and counts do not carry over.
  RelationalEngine engine_ = RelationalEngine::with_store(tensor_store::TensorStore());
};

TEST_F(Catalogue, CreateWritesTheSchemaRecordAndTheSlabTable) {
  Schema schema{{col("id", ColumnType::Int, false), col("doc", ColumnType::Json, false),
                 col("n", ColumnType::Int)},
                {}};
  ASSERT_TRUE(engine_.create_table("users", schema));
  EXPECT_EQ(engine_.table_count(), 1u);

  auto record = engine_.store().get("_meta:table:users");
  ASSERT_TRUE(record);
  // The comparison covers the whole record, so it also shows that no "_constraints" field is
  // written for a schema without constraints.
  EXPECT_EQ(*record, TensorData::from_fields({{"_type", text("table")},
                                              {"_name", text("users")},
                                              {"_columns", text("id,doc,n")},
                                              {"_col:id", text("int:notnull")},
                                              {"_col:doc", text("json:notnull")},
                                              {"_col:n", text("int:null")}}));
  auto slab_schema = slab().get_schema("users");
  ASSERT_TRUE(slab_schema);
  ASSERT_EQ(slab_schema->columns.size(), 3u);
  // Shows that the cast from the engine's column type to the slab's lands on the matching type,
  // which holds only while the two enumerations keep their numbers in step.
  EXPECT_EQ(slab_schema->columns[1],
            tensor_store::ColumnDef::make("doc", tensor_store::SlabColumnType::Json, false));
  EXPECT_EQ(slab_schema->note, std::nullopt);

  auto read = engine_.get_schema("users");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, schema);
  EXPECT_EQ(engine_.list_tables(), std::vector<std::string>{"users"});

  // Names differ by case; a table without columns is a table.
  ASSERT_TRUE(engine_.create_table("Users", Schema{}));
  // Having no columns is stored as empty text, not as a missing field. Without the field,
  // get_schema would answer that there is no such table.
  EXPECT_EQ(
      engine_.store().get("_meta:table:Users")->get("_columns")->as_scalar()->as_string()->size(),
      0u);
  EXPECT_TRUE(engine_.get_schema("Users")->columns.empty());
}

TEST_F(Catalogue, CreateRefusals) {
  ASSERT_TRUE(engine_.create_table("t", Schema{{col("a", ColumnType::Int)}, {}}));
  // Some cases depend on the order of checks in create_table: "_t" has a bad column name too, yet
  // the table name is reported, because it is validated first. The "dup" case gives one name to
  // constraints of two kinds, which is refused just as for two of one kind.
  struct Case {
    std::string table;
    Schema schema;
    const char* error;
  } cases[] = {
      {"_t", Schema{{col("_c", ColumnType::Int)}, {}},
       "Invalid name: Table name cannot start with underscore (reserved)"},
      {"u", Schema{{col("ok", ColumnType::Int), col("b:c", ColumnType::Int)}, {}},
       "Invalid name: Column name cannot contain colon"},
      {"t", Schema{{col("b", ColumnType::Int)}, {}}, "Table already exists: t"},
      {"u", Schema{{col("a", ColumnType::Int)}, {UniqueConstraint{"u", {"zz"}}}},
       "Column not found: zz"},
      {"u",
       Schema{{col("a", ColumnType::Int)},
              {UniqueConstraint{"dup", {"a"}}, NotNullConstraint{"dup", "a"}}},
       "Constraint 'dup' already exists on table 'u'"},
      {"u", Schema{{col("a", ColumnType::Int), col("a", ColumnType::String)}, {}},
       "Column 'a' already exists in table 'u'"},
  };
  for (const auto& c : cases) {
    auto result = engine_.create_table(c.table, c.schema);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
  // Nothing of the refused tables was written, and the existing table is untouched.
  EXPECT_EQ(sorted_keys("_meta:table:"), std::vector<std::string>{"_meta:table:t"});
  // The column is still "a" and not "b", so the refused second create of "t" did not overwrite the
  // record.
  EXPECT_EQ(engine_.get_schema("t")->columns, std::vector<Column>{col("a", ColumnType::Int)});
  EXPECT_FALSE(slab().get_schema("u"));
  EXPECT_EQ(engine_.table_count(), 1u);

  // A slab table without a schema record is reported as the slab reports it.
  ASSERT_TRUE(slab().create_table("orphan", tensor_store::TableSchema{}));
  // The existence test looks for a schema record, which "orphan" lacks. The refusal therefore
  // comes from the slab and arrives as a storage error, not as "already exists".
  auto orphan = engine_.create_table("orphan", Schema{});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), RelationalError::Kind::StorageError);
}

TEST_F(Catalogue, TableLimit) {
  RelationalConfig config;
  config.max_tables = 2;
  auto engine = RelationalEngine::with_store_and_config(tensor_store::TensorStore(), config);
  ASSERT_TRUE(engine.create_table("a", Schema{}));
  ASSERT_TRUE(engine.create_table("b", Schema{}));
  auto third = engine.create_table("c", Schema{});
  ASSERT_FALSE(third);
  // The number in the message is the count of tables that exist, 2, not the 3 there would have
  // been.
  EXPECT_EQ(third.error().message(), "Too many tables: 2 tables exceeds maximum of 2");
  // The drop brings the count from 2 down to 1, which makes room for one more.
  ASSERT_TRUE(engine.drop_table("a"));
  EXPECT_TRUE(engine.create_table("c", Schema{}));
}

TEST_F(Catalogue, GetSchemaOfHandWrittenRecords) {
  // Records written by hand show what the reader tolerates and what it refuses. In the first, the
  // empty name between the commas is skipped, and "int:NULL" gives a column that is not nullable,
  // because only the exact "null" means nullable. A "_constraints" field that is not text counts
  // as none. Column metadata that is not text counts as missing, while a "_columns" field that is
  // not text makes the whole table count as not found.
  struct Case {
    std::vector<std::pair<std::string, TensorValue>> fields;
    const char* error;  // nullptr: read
    std::vector<Column> columns;
  } cases[] = {
      {{{"_columns", text("a,,b")}, {"_col:a", text("int:NULL")}, {"_col:b", text("bool:null")}},
       nullptr,
       {col("a", ColumnType::Int, false), col("b", ColumnType::Bool, true)}},
      {{{"_columns", text("")}, {"_constraints", text("[]")}}, nullptr, {}},
      {{{"_columns", text("a")},
        {"_col:a", text("int:null")},
        {"_constraints", TensorValue::of_vector({1.0f})}},
       nullptr,
       {col("a", ColumnType::Int)}},
      {{{"_columns", text("a")}, {"_col:a", text("int")}},
       "Schema corrupted for table 't': malformed type string for column 'a': 'int'",
       {}},
      {{{"_columns", text("a")}, {"_col:a", text("int:null:x")}},
       "Schema corrupted for table 't': malformed type string for column 'a': 'int:null:x'",
       {}},
      {{{"_columns", text("a")}, {"_col:a", text("integer:null")}},
       "Schema corrupted for table 't': unknown column type 'integer' for column 'a'",
       {}},
      {{{"_columns", text("a")}},
       "Schema corrupted for table 't': missing metadata for column 'a'",
       {}},
      {{{"_columns", text("a")}, {"_col:a", TensorValue::of_pointer("int:null")}},
       "Schema corrupted for table 't': missing metadata for column 'a'",
       {}},
      {{{"_type", text("table")}}, "Table not found: t", {}},
      {{{"_columns", TensorValue::of_scalar(ScalarValue::of_int(1))}}, "Table not found: t", {}},
  };
  for (const auto& c : cases) {
    // Each case overwrites the one before under the same key. No slab table is made for "t", so
    // get_schema is shown to work from the record alone.
    ASSERT_TRUE(engine_.store().put("_meta:table:t", TensorData::from_fields(c.fields)));
    auto schema = engine_.get_schema("t");
    if (c.error == nullptr) {
      ASSERT_TRUE(schema) << schema.error().message();
      EXPECT_EQ(schema->columns, c.columns);
      EXPECT_TRUE(schema->constraints.empty());
    } else {
      ASSERT_FALSE(schema) << c.error;
      EXPECT_EQ(schema.error().message(), c.error);
    }
  }
  ASSERT_TRUE(engine_.store().put(
      "_meta:table:t",
      TensorData::from_fields({{"_columns", text("")}, {"_constraints", text("[oops")}})));
  auto bad = engine_.get_schema("t");
  ASSERT_FALSE(bad);
  // Only the start of the message is fixed here; what follows it is the JSON parser's own text.
  EXPECT_TRUE(bad.error().message().starts_with(
      "Schema corrupted for table 't': invalid constraints JSON: "))
      << bad.error().message();
  // An unreadable table is still listed, and still dropped.
  EXPECT_EQ(engine_.list_tables(), std::vector<std::string>{"t"});
  // The slab has no table "t", so this also shows that drop_table goes on when the slab has
  // nothing to drop.
  EXPECT_TRUE(engine_.drop_table("t"));
  EXPECT_FALSE(engine_.get_schema("missing"));
  EXPECT_EQ(engine_.get_schema("missing").error().message(), "Table not found: missing");
}

TEST_F(Catalogue, ConstraintsComeBackUnchanged) {
  // The two actions differ, so swapping on_delete and on_update on the way through JSON would show
  // up in the comparison.
  const ForeignKeyConstraint fk{
      "fk", {"owner"}, "users", {"id"}, ReferentialAction::Cascade, ReferentialAction::NoAction};
  Schema schema{{col("id", ColumnType::Int, false), col("owner", ColumnType::Int)},
                {PrimaryKeyConstraint{"pk", {"id"}}, fk}};
  ASSERT_TRUE(engine_.create_table("orders", schema));
  EXPECT_EQ(engine_.get_schema("orders").value(), schema);
  const std::string stored =
      *engine_.store().get("_meta:table:orders")->get("_constraints")->as_scalar()->as_string();
  // Compares positions in the stored text: the delete action has to come before the update action.
  EXPECT_LT(stored.find("\"on_delete\":\"Cascade\""), stored.find("\"on_update\":\"NoAction\""));
}

TEST_F(Catalogue, DropRemovesOnlyThatTable) {
  // "t2" and "tx" begin with "t", so a scan for the bare table name would take their index keys as
  // well.
  for (const char* name : {"t", "t2", "tx"})
    ASSERT_TRUE(engine_.create_table(name, Schema{{col("a", ColumnType::Int)}, {}}));
  add_row("t", {Value::of_int(1)});
  // Empty records under index-shaped keys are enough, since drop_table goes by the keys. The first
  // four begin with "_idx:t:" or "_btree:t:" and must go. The other four must stay, among them
  // "_idx:t", which has no colon after the table name.
  const std::vector<std::string> index_keys = {
      "_idx:t:a",  "_idx:t:a:i:1",  "_btree:t:a",  "_btree:t:a:i8000000000000001",
      "_idx:t2:a", "_idx:tx:a:i:1", "_btree:t2:a", "_idx:t"};
  for (const auto& key : index_keys) ASSERT_TRUE(engine_.store().put(key, TensorData{}));

  ASSERT_TRUE(engine_.drop_table("t"));
  EXPECT_FALSE(slab().get_schema("t"));
  EXPECT_FALSE(engine_.store().exists("_meta:table:t"));
  EXPECT_EQ(sorted_keys("_idx:"),
            (std::vector<std::string>{"_idx:t", "_idx:t2:a", "_idx:tx:a:i:1"}));
  EXPECT_EQ(sorted_keys("_btree:"), std::vector<std::string>{"_btree:t2:a"});
  // Three tables were created and one was dropped.
  EXPECT_EQ(engine_.table_count(), 2u);
  auto tables = engine_.list_tables();
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, (std::vector<std::string>{"t2", "tx"}));

  // The existence test comes before the removals, so a second drop fails without touching the
  // three "_idx:" keys that survived the first.
  auto again = engine_.drop_table("t");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Table not found: t");
  EXPECT_EQ(sorted_keys("_idx:").size(), 3u);

  // The name is free again, and its rows start over.
  ASSERT_TRUE(engine_.create_table("t", Schema{{col("a", ColumnType::Int)}, {}}));
  // The row added before the drop went with the old slab table and does not come back with the new
  // one.
  EXPECT_EQ(slab().row_count("t").value(), 0u);
}

TEST_F(Catalogue, DroppingTablesThatPredateTheEngineKeepsTheCountAtZero) {
  ASSERT_TRUE(engine_.create_table("old", Schema{}));
  // A new engine over the same store sees the old table, but its count starts at 0 because it has
  // created nothing itself.
  auto fresh = RelationalEngine::with_store(engine_.store());
  ASSERT_TRUE(fresh.get_schema("old"));
  ASSERT_TRUE(fresh.drop_table("old"));
  // The count is unsigned, so a plain decrement would have wrapped it to a huge number.
  EXPECT_EQ(fresh.table_count(), 0u);
}

// ---- constraints ---------------------------------------------------------------------------

class Constraints : public Catalogue {
 protected:
  // GoogleTest runs this before each test of the fixture. The foreign key makes orders.owner refer
  // to users.id.
  void SetUp() override {
    ASSERT_TRUE(engine_.create_table(
        "users", Schema{{col("id", ColumnType::Int), col("email", ColumnType::String),
                         col("nick", ColumnType::String)},
                        {PrimaryKeyConstraint{"users_pk", {"id"}},
                         UniqueConstraint{"users_email", {"email"}},
                         NotNullConstraint{"users_nick", "nick"}}}));
    ASSERT_TRUE(engine_.create_table(
        "orders", Schema{{col("id", ColumnType::Int), col("owner", ColumnType::Int)},
                         {ForeignKeyConstraint{"orders_owner",
                                               {"owner"},
                                               "users",
                                               {"id"},
                                               ReferentialAction::Cascade,
                                               ReferentialAction::Restrict}}}));
    // These become rows 1 and 2, so in "users" the row ids and the key values agree. User 2 has a
    // Null email and no orders, while both orders belong to user 1.
    add_row("users", {Value::of_int(1), Value::of_string("a@x"), Value::of_string("ann")});
    add_row("users", {Value::of_int(2), Value::null(), Value::of_string("bob")});
    add_row("orders", {Value::of_int(10), Value::of_int(1)});
    add_row("orders", {Value::of_int(11), Value::of_int(1)});
  }

  // Checks the values against the stored schema without writing them. An empty `own` stands for an
  // insert; otherwise it is the id of the row being rewritten.
  Result<void> check(std::string_view table, std::vector<Value> values,
                     std::optional<std::uint64_t> own = {}) {
    return engine_.check_row_constraints(table, engine_.get_schema(table).value(), values, own);
  }
};

TEST_F(Constraints, RowsThatWouldBreakAConstraintAreRefused) {
  const auto s = [](const char* v) { return Value::of_string(v); };
  // Each refused row breaks just one constraint, so the expected message does not hinge on the
  // order of the checks. The rows with an own id show both sides: row 1 may keep id 1, but row 2
  // may not take it. The last order is refused although user 1 exists, because Float 1.0 does not
  // equal Int 1.
  struct Case {
    const char* table;
    std::vector<Value> values;
    std::optional<std::uint64_t> own;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"users", {Value::of_int(3), s("c@x"), s("cy")}, {}, nullptr},
      {"users",
       {Value::of_int(1), s("c@x"), s("cy")},
       {},
       "Primary key violation on 'users_pk' columns [id]: duplicate value '1'"},
      {"users", {Value::null(), s("c@x"), s("cy")}, {}, "Null not allowed for column: id"},
      {"users",
       {Value::of_int(3), s("a@x"), s("cy")},
       {},
       "Unique constraint 'users_email' violation on columns [email]: duplicate value 'a@x'"},
      {"users", {Value::of_int(3), Value::null(), s("cy")}, {}, nullptr},  // Nulls never collide
      {"users",
       {Value::of_int(3), s("c@x"), Value::null()},
       {},
       "Null not allowed for column: nick"},
      {"users", {Value::of_int(1), s("a@x"), s("ann2")}, 1, nullptr},  // rewriting row 1 itself
      {"users",
       {Value::of_int(1), s("z@x"), s("ann2")},
       2,
       "Primary key violation on 'users_pk' columns [id]: duplicate value '1'"},
      {"orders", {Value::of_int(12), Value::of_int(2)}, {}, nullptr},
      {"orders", {Value::of_int(12), Value::null()}, {}, nullptr},  // a Null key refers to nothing
      {"orders",
       {Value::of_int(12), Value::of_int(9)},
       {},
       "Foreign key constraint 'orders_owner' violation: value in 'orders' not found in 'users'"},
      {"orders",
       {Value::of_int(12), Value::of_float(1.0)},
       {},
       "Foreign key constraint 'orders_owner' violation: value in 'orders' not found in 'users'"},
  };
  for (const auto& c : cases) {
    auto result = check(c.table, c.values, c.own);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST_F(Constraints, ReferencedRowsAreHeldBack) {
  const auto schema = engine_.get_schema("users").value();
  // The old values must match what is stored, since the key that other rows may refer to is taken
  // from them.
  const std::vector<Value> ann = {Value::of_int(1), Value::of_string("a@x"),
                                  Value::of_string("ann")};
  const std::vector<Value> bob = {Value::of_int(2), Value::null(), Value::of_string("bob")};

  // Passing no new values asks about a deletion. Both orders have owner 1, hence the 2 in the
  // message.
  auto deleting_ann = engine_.check_referencing_rows("users", schema, 1, ann, std::nullopt);
  ASSERT_FALSE(deleting_ann);
  EXPECT_EQ(deleting_ann.error().message(),
            "Foreign key constraint 'orders_owner' restricts operation: 2 row(s) in 'orders' "
            "reference 'users'");
  // No order has owner 2, so nothing holds this row back.
  EXPECT_TRUE(engine_.check_referencing_rows("users", schema, 2, bob, std::nullopt));

  // Rewriting ann is fine while her id stays; changing the id is held back.
  std::vector<Value> renamed = ann;
  // The key is 1 before and after, so the check moves on without searching the orders.
  renamed[2] = Value::of_string("anne");
  EXPECT_TRUE(
      engine_.check_referencing_rows("users", schema, 1, ann, std::span<const Value>(renamed)));
  std::vector<Value> renumbered = ann;
  // The key would go from 1 to 5 and leave two orders referring to a user that is gone.
  renumbered[0] = Value::of_int(5);
  EXPECT_FALSE(
      engine_.check_referencing_rows("users", schema, 1, ann, std::span<const Value>(renumbered)));
}

TEST_F(Constraints, ARowReferringToItselfDoesNotHoldItselfBack) {
  // The referring and the referenced table are the same here, which is the case where the check
  // leaves the row itself out of the search.
  ASSERT_TRUE(engine_.create_table(
      "nodes", Schema{{col("id", ColumnType::Int), col("parent", ColumnType::Int)},
                      {ForeignKeyConstraint{"parent_fk",
                                            {"parent"},
                                            "nodes",
                                            {"id"},
                                            ReferentialAction::Restrict,
                                            ReferentialAction::Restrict}}}));
  // Row 1 is its own parent, and row 2 has row 1 as its parent.
  add_row("nodes", {Value::of_int(1), Value::of_int(1)});
  add_row("nodes", {Value::of_int(2), Value::of_int(1)});
  const auto schema = engine_.get_schema("nodes").value();
  EXPECT_TRUE(check("nodes", {Value::of_int(3), Value::of_int(2)}));
  // Row 1's reference to itself is left out, but row 2 refers to it as well, so the deletion is
  // refused.
  EXPECT_FALSE(engine_.check_referencing_rows(
      "nodes", schema, 1, std::vector{Value::of_int(1), Value::of_int(1)}, std::nullopt));
  // No stored row has parent 2. The row with id 3 above was only checked, not added.
  EXPECT_TRUE(engine_.check_referencing_rows(
      "nodes", schema, 2, std::vector{Value::of_int(2), Value::of_int(1)}, std::nullopt));
}

// ---- slab cells --------------------------------------------------------------------------

TEST(ColumnValues, ConvertBothWays) {
  // The list has one value per kind, Null included, so a new kind needs an entry here to be
  // covered.
  const std::vector<Value> values = {
      Value::null(),
      Value::of_int(-4),
      Value::of_float(-0.0),
      Value::of_string("s"),
      Value::of_bool(true),
      Value::of_bytes({1, 2}),
      Value::of_json(JsonDocument::parse(R"({"b":1.0,"a":[]})").value())};
  for (const Value& value : values) {
    auto cell = to_column_value(value);
    // The two kind enumerations have to number their members alike; comparing them as integers
    // catches one that is out of step.
    EXPECT_EQ(static_cast<int>(cell.kind()), static_cast<int>(value.kind()));
    EXPECT_EQ(from_column_value(cell), value) << value.debug_text();
  }
  // The cell holds compact JSON text with its keys in sorted order, though "b" came first in the
  // input, and 1.0 is not shortened to 1.
  EXPECT_EQ(*to_column_value(values.back()).as_json(), R"({"a":[],"b":1.0})");
}

TEST(ColumnValues, MalformedJsonCellBecomesAJsonString) {
  // The guard routes log output to the sink while it is in scope, so the warning can be examined
  // below.
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink guard(sink);
  // Without quotes, abc is not JSON. The conversion does not fail but keeps the raw text as a JSON
  // string, so the kind is still Json and not String.
  const Value value = from_column_value(tensor_store::ColumnValue::of_json("abc"));
  EXPECT_EQ(value, Value::of_json(JsonDocument::of_string("abc")));
  EXPECT_EQ(value.kind(), Value::Kind::Json);
  auto entries = sink->entries();
  // One malformed cell gives one warning, and the parse error travels with it as a field.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, platform::log::Level::Warn);
  EXPECT_EQ(entries[0].message, "Malformed JSON in column value, storing as string");
  EXPECT_NE(entries[0].field("error"), nullptr);
  // Surrounding whitespace is fine.
  EXPECT_EQ(from_column_value(tensor_store::ColumnValue::of_json(" [1] ")),
            Value::of_json(JsonDocument::parse("[1]").value()));
}

}  // namespace
}  // namespace quorvel::relational_engine

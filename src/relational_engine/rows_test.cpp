/*
 * Drives RelationalEngine through its public calls and checks the rows, persisted index records,
 * error texts and log events that inserts, selects, updates, deletes, transactions and deadlines
 * leave behind. The Rows fixture gives its tests one table; add() fills it, while contents() and
 * index_records() turn cells and index entries into text, so that a snapshot taken before a
 * refused write can be compared with one taken after. Some tests reach below the engine, through
 * store() and its router, to plant damage or change rows behind its locks. The RowBlocks tests
 * build their own seeded table and hold select_block to whatever select answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/env/mem_env.hpp"
#include "platform/logging.hpp"
#include "relational_engine/column_value.hpp"
#include "relational_engine/lib.hpp"
#include "relational_engine/row_block.hpp"
#include "relational_engine/transaction.hpp"

namespace quorvel::relational_engine {
namespace {

namespace log = platform::log;
using Entry = log::CaptureSink::Entry;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

constexpr std::uint64_t kMillisecond = 1'000'000;  // in nanoseconds

// The helper fixes the kind of the literal: F(2) converts its argument to double and makes a
// Float, while I(2) makes an Int. The type checks tell the two apart, so they cannot be swapped.
Value I(std::int64_t v) { return Value::of_int(v); }
Value S(std::string v) { return Value::of_string(std::move(v)); }
Value F(double v) { return Value::of_float(v); }

// A capturing sink that can also act at a chosen span or event, to move the clock on or to
// change the table at the very moment a step begins.
class HookSink : public log::CaptureSink {
 public:
  // May be empty, in which case the sink only records. It runs inside the logging call, so
  // whatever it changes is in place before the engine takes its next step.
  std::function<void(std::string_view)> hook;

  void event(const log::Record& record) override {
    // Recording comes first, so the entry that triggered the hook is already in entries() when the
    // hook acts.
    CaptureSink::event(record);
    if (hook) hook(record.message);
  }
  void span_enter(std::uint64_t id, const log::Record& record) override {
    CaptureSink::span_enter(id, record);
    if (hook) hook(record.message);
  }

  // Copies the entries, so the result stays valid after clear(). Span entries are left out even
  // when their level matches.
  std::vector<Entry> events(log::Level level) const {
    std::vector<Entry> out;
    for (const Entry& e : entries()) {
      if (e.kind == Entry::Kind::Event && e.level == level) out.push_back(e);
    }
    return out;
  }
};

class Rows : public ::testing::Test {
 protected:
  void SetUp() override { make_engine(RelationalConfig{}); }

  // A fresh engine with table t (id Int not null, name String, score Float).
  void make_engine(RelationalConfig config, std::vector<Constraint> constraints = {}) {
    // Replaces the engine that was there, rows and transactions included. Tests that need a limit
    // or a constraint call this again after SetUp, and must do so before adding rows or indexes.
    engine_ = RelationalEngine::with_store_and_config(tensor_store::TensorStore(env_), config);
    // A failed ASSERT returns from this helper only; the calling test carries on with an engine
    // that has no table.
    ASSERT_TRUE(engine_.create_table(
        "t", Schema{{Column{"id", ColumnType::Int, false}, Column{"name", ColumnType::String, true},
                     Column{"score", ColumnType::Float, true}},
                    std::move(constraints)}));
  }

  // Returns the new row's id, which is not the `id` column: add(10, "a") on a fresh table gives 1.
  std::uint64_t add(std::int64_t id, std::string name, double score = 0.5) {
    auto row =
        engine_.insert("t", {{"id", I(id)}, {"name", S(std::move(name))}, {"score", F(score)}});
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failure the caller gets 0.
    EXPECT_TRUE(row) << row.error().message();
    return row.value_or(0);
  }

  // The rows of t as (id, name) texts, ascending by row id.
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    const std::vector<Row> rows = engine_.select("t", Condition::true_()).value();
    for (const Row& row : rows) {
      // Both cells are dereferenced unchecked, so this helper needs every row of t to hold a
      // non-Null id and name. Tests that insert Null names read their rows in other ways.
      out.push_back(std::to_string(row.id) + ":" + std::to_string(*row.get("id")->as_int()) + ":" +
                    *row.get("name")->as_string());
    }
    return out;
  }

  // Keeps the order of the rows, so comparing with a list also checks the order. A failed select
  // is recorded as a test failure and then read as no ids.
  std::vector<std::uint64_t> ids_of(const Result<std::vector<Row>>& rows) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::uint64_t> ids;
    for (const Row& row : rows.value_or(std::vector<Row>{})) ids.push_back(row.id);
    return ids;
  }

  // Every index record of t, with its ids: the whole persisted index state.
  std::vector<std::string> index_records() {
    // A line is the key, then " =" and the ids in stored order, such as "_idx:t:_id:i:1 = 1". A
    // record with an empty list, like the one that marks an index as present, shows as its bare
    // key, and one that is no id list shows as "= corrupt".
    std::vector<std::string> out;
    for (std::string_view family : {"_idx:t:", "_btree:t:"}) {
      for (const std::string& key : engine_.store().scan(family)) {
        const auto record = engine_.store().get(key).value();
        const auto ids = RelationalEngine::tensor_to_id_list(record);
        std::string line = key;
        if (!ids) line += " = corrupt";
        if (ids && !ids->empty()) line += " =";
        for (std::uint64_t id : ids.value_or(std::vector<std::uint64_t>{}))
          line += " " + std::to_string(id);
        out.push_back(line);
      }
    }
    // The two families are scanned one after the other; sorting gives snapshots and hand-written
    // lists one common order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Marks an ordered index on a column, as a loaded store may hold one.
  void mark_btree(std::string_view column) {
    // Writes the marker record alone and files no existing row, so tests call it before adding the
    // rows they expect to find in the ordered index.
    TensorData meta;
    meta.set("_type", TensorValue::of_scalar(ScalarValue::of_string("btree")));
    ASSERT_TRUE(engine_.store().put(std::string("_btree:t:") + std::string(column), meta));
  }

  // The environment of every store here: its clocks move only when a test moves them.
  platform::MemEnv env_;
  // Declared after env_ because its store is built on env_: members are initialised in declaration
  // order and destroyed in reverse. SetUp replaces this first engine before a test body runs.
  RelationalEngine engine_ = RelationalEngine::with_store(tensor_store::TensorStore(env_));
};

// ---- insert, select, projection, count ---------------------------------------------------

TEST_F(Rows, InsertAssignsIdsThatAreNeverReused) {
  EXPECT_EQ(add(10, "a"), 1u);
  EXPECT_EQ(add(20, "b"), 2u);
  // Deletes the newest row, the case in which numbering from the highest id present would hand out
  // 2 again.
  ASSERT_EQ(engine_.delete_rows("t", Condition::eq("_id", I(2))), 1u);
  EXPECT_EQ(add(30, "c"), 3u);
  EXPECT_EQ(engine_.row_count("t"), 2u);
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:10:a", "3:30:c"}));

  // Unknown names are dropped; columns not given are Null.
  auto id = engine_.insert("t", {{"id", I(40)}, {"nope", S("x")}});
  ASSERT_TRUE(id);
  auto rows = engine_.select("t", Condition::eq("_id", I(static_cast<std::int64_t>(*id)))).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values, (std::vector<std::pair<std::string, Value>>{
                                {"id", I(40)}, {"name", Value::null()}, {"score", Value::null()}}));
}

TEST_F(Rows, ValueChecksRefuseBeforeAnyTransaction) {
  struct Case {
    const char* why;
    ValueMap values;
    const char* message;
  };
  const Case cases[] = {
      {"non-nullable column missing", {{"name", S("a")}}, "Null not allowed for column: id"},
      {"explicit Null", {{"id", Value::null()}}, "Null not allowed for column: id"},
      {"Int into Float",
       {{"id", I(1)}, {"score", I(1)}},
       "Type mismatch for column score: expected Float"},
      {"Float into Int", {{"id", F(1.0)}}, "Type mismatch for column id: expected Int"},
  };
  // An empty transaction is used to read the id counter. If a refused insert had begun a
  // transaction, the id taken after the loop would be higher than before + 1.
  const std::uint64_t before = engine_.begin_transaction();
  ASSERT_TRUE(engine_.commit(before));
  // The insert given the schema its caller read checks the values just as the one that reads
  // it.
  const Schema schema = engine_.get_schema("t").value();
  for (const Case& c : cases) {
    for (const bool given : {false, true}) {
      auto refused = given ? engine_.insert("t", schema, c.values) : engine_.insert("t", c.values);
      ASSERT_FALSE(refused) << c.why;
      EXPECT_EQ(refused.error().message(), c.message) << c.why;
    }
  }
  EXPECT_EQ(engine_.begin_transaction(), before + 1);  // no id used up
  EXPECT_EQ(engine_.row_count("t"), 0u);
  // The empty value map would also fail the non-null check on a real table; here the missing table
  // is what gets reported.
  EXPECT_EQ(engine_.insert("nope", {}).error().message(), "Table not found: nope");
}

TEST_F(Rows, SelectOrdersByIdWhetherFromAnIndexOrAScan) {
  add(1, "x");
  add(2, "y");
  add(3, "x");
  add(4, "x");
  // Taken while no index exists, so this is the scan's answer, and the indexed selects below are
  // measured against it.
  const auto scanned = ids_of(engine_.select("t", Condition::eq("name", S("x"))));
  EXPECT_EQ(scanned, (std::vector<std::uint64_t>{1, 3, 4}));
  ASSERT_TRUE(engine_.create_index("t", "name"));
  // Ids enter the entry in the order the rows are filed; make that differ from id order.
  ASSERT_EQ(engine_.update("t", Condition::eq("_id", I(1)), {{"name", S("x")}}), 1u);
  // Row 1 has been filed again behind 3 and 4, so this matches the scan only if the candidates are
  // put in id order before they are returned.
  EXPECT_EQ(ids_of(engine_.select("t", Condition::eq("name", S("x")))), scanned);
  // The index only narrows: the whole condition is evaluated on every candidate.
  EXPECT_EQ(
      ids_of(engine_.select("t", Condition::eq("name", S("x")).and_(Condition::gt("id", I(1))))),
      (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(ids_of(engine_.select("t", Condition::eq("name", S("zzz")))),
            std::vector<std::uint64_t>{});
}

// Conditions that whole columns answer select what evaluating every row selects: Nulls,
// NaN, signed zeros and deleted rows included.
TEST_F(Rows, ColumnAnsweredConditionsSelectWhatEveryRowSelects) {
  // NaN equals nothing and the two zeros equal each other, so a filter that compared bits instead
  // of numbers would part from row-by-row evaluation on these scores.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> scores = {1.5, -0.0, 0.0, nan, -3.0, 2.5, 1.5, 7.0};
  for (std::size_t i = 0; i < scores.size(); ++i)
    add(static_cast<std::int64_t>(i % 5), "r", scores[i]);
  ASSERT_TRUE(
      engine_.insert("t", {{"id", I(9)}, {"name", Value::null()}, {"score", Value::null()}}));
  // Takes out the row with id 2 and score 0.0. Row 8 also has id 2 (7 % 5), so eq("id", 2) must
  // now answer row 8 alone.
  ASSERT_TRUE(engine_.delete_rows("t", Condition::eq("_id", I(3))));
  const std::vector<Row> all = engine_.select("t", Condition::true_()).value();

  std::vector<Condition> conditions;
  // Five literals under six comparisons give 30 conditions. The literal's kind picks the column,
  // so an Int meets `id` and a Float meets `score`.
  for (const Value& literal : {I(2), F(1.5), F(0.0), F(nan), F(-0.0)}) {
    const std::string column = literal.kind() == Value::Kind::Int ? "id" : "score";
    for (auto make : {&Condition::eq, &Condition::ne, &Condition::lt, &Condition::le,
                      &Condition::gt, &Condition::ge})
      conditions.push_back(make(column, literal));
  }
  // Keeps rows 1, 6, 7 and 8. Row 2 has a small enough id, but its score of -0.0 is not above 0.0.
  conditions.push_back(Condition::lt("id", I(3)).and_(Condition::gt("score", F(0.0))));
  // Row 5 has id 4 and score -3.0, so it meets both sides and has to be answered once, not twice.
  conditions.push_back(Condition::eq("id", I(4)).or_(Condition::lt("score", F(0.0))));
  conditions.push_back(Condition::true_().or_(Condition::gt("id", I(1))));
  // Joins an Int comparison with a String one. Row 9 has id 9 and passes the first, but its name
  // is Null and it drops out on the second.
  conditions.push_back(Condition::gt("id", I(0)).and_(Condition::eq("name", S("r"))));
  for (const Condition& condition : conditions) {
    std::vector<std::uint64_t> expected;
    for (const Row& row : all) {
      // Each row read back is judged by itself, and this is the yardstick for the engine's answer.
      // As `all` is in id order, the expected list is too.
      if (condition.evaluate_with_depth(row, 0, 100).value()) expected.push_back(row.id);
    }
    EXPECT_EQ(ids_of(engine_.select("t", condition)), expected);
  }
}

TEST_F(Rows, ProjectionKeepsListOrder) {
  add(7, "a", 1.5);
  auto rows = engine_.select_with_projection(
      "t", Condition::true_(), std::vector<std::string>{"score", "_id", "id", "nope", "id"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row id travels in Row::id whatever the list names, which is why "_id" adds no cell below.
  // The unknown "nope" adds none either, while "id", listed twice, comes twice.
  EXPECT_EQ((*rows)[0].id, 1u);
  EXPECT_EQ((*rows)[0].values, (std::vector<std::pair<std::string, Value>>{
                                   {"score", F(1.5)}, {"id", I(7)}, {"id", I(7)}}));
  // No list at all means all three columns of t.
  auto whole = engine_.select_with_projection("t", Condition::true_(), std::nullopt);
  EXPECT_EQ(whole.value()[0].values.size(), 3u);
}

TEST_F(Rows, ResultLimitAppliesToTheWholeResult) {
  RelationalConfig config;
  config.max_query_result_rows = 2;
  make_engine(config);
  add(1, "a");
  add(2, "a");
  // Exactly at the limit is allowed. With a third match the select is refused outright, not cut to
  // two rows.
  EXPECT_EQ(ids_of(engine_.select("t", Condition::eq("name", S("a")))).size(), 2u);
  add(3, "a");
  auto refused = engine_.select("t", Condition::eq("name", S("a")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "select result too large: 3 rows exceeds maximum of 2");
}

// ---- update and delete -------------------------------------------------------------------

TEST_F(Rows, UpdateAndDeleteThroughAnIndexMoveTheEntries) {
  // Both indexes exist before the first row, so their entries come from the upkeep done by insert,
  // update and delete, not from a build over existing rows.
  ASSERT_TRUE(engine_.create_index("t", "name"));
  ASSERT_TRUE(engine_.create_index("t", "_id"));
  add(1, "a");
  add(2, "b");
  add(3, "a");
  EXPECT_EQ(engine_.update("t", Condition::eq("name", S("a")), {{"name", S("c")}}), 2u);
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1:c", "2:2:b", "3:3:c"}));
  // The entry for "c" now holds rows 1 and 3; the second half of the condition leaves only row 3
  // to delete.
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("name", S("c")).and_(Condition::ge("id", I(3)))),
            1u);
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1:c", "2:2:b"}));

  const std::string b_key = "_idx:t:name:" + S("b").hash_key();
  const std::string c_key = "_idx:t:name:" + S("c").hash_key();
  // The two bare keys are the index markers. There is no line for "a": once both its rows had
  // moved to "c", its record was removed and not kept as an empty list.
  std::vector<std::string> expected = {"_idx:t:_id",  "_idx:t:_id:i:1 = 1", "_idx:t:_id:i:2 = 2",
                                       "_idx:t:name", b_key + " = 2",       c_key + " = 1"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(index_records(), expected);

  // A condition that matches nothing is a success with count 0, not an error.
  EXPECT_EQ(engine_.update("t", Condition::eq("name", S("zzz")), {{"name", S("q")}}), 0u);
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("id", I(99))), 0u);
}

TEST_F(Rows, UpdateListChecksRefuseBeforeAnyChange) {
  add(1, "a");
  struct Case {
    ValueMap updates;
    const char* message;
  };
  // `_id` can be used in a condition but is not a column that an update may set, so it is refused
  // with the same text as an unknown name.
  const Case cases[] = {
      {{{"nope", I(1)}}, "Column not found: nope"},
      {{{"_id", I(1)}}, "Column not found: _id"},
      {{{"id", Value::null()}}, "Null not allowed for column: id"},
      {{{"score", I(2)}}, "Type mismatch for column score: expected Float"},
  };
  for (const Case& c : cases) {
    // The condition matches row 1, so an update that got past the checks would have something to
    // change.
    auto refused = engine_.update("t", Condition::true_(), c.updates);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  EXPECT_EQ(contents(), std::vector<std::string>{"1:1:a"});
}

// A refusal at the second row of a statement takes back the first row's change, cells and
// index entries alike, in every kind of write.
TEST_F(Rows, AFailurePartWayLeavesNothingOfTheWrite) {
  // The unique constraint has to be given when the table is created, so the engine from SetUp is
  // replaced.
  make_engine(RelationalConfig{}, {UniqueConstraint{"name_unique", {"name"}}});
  ASSERT_TRUE(engine_.create_index("t", "name"));
  add(1, "a");
  add(2, "b");
  add(3, "c");
  const auto rows_before = contents();
  const auto index_before = index_records();

  // Rows 2 and 3 both match. Row 2 takes "z" first and row 3 then collides with it, so the
  // constraint is checked against the statement's own earlier change, and that change must be
  // undone.
  auto updated = engine_.update("t", Condition::ge("id", I(2)), {{"name", S("z")}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), RelationalError::Kind::UniqueViolation);
  EXPECT_EQ(contents(), rows_before);
  EXPECT_EQ(index_records(), index_before);

  // The single-row case: the clash is with row 1, which was there before the statement.
  auto duplicate = engine_.insert("t", {{"id", I(4)}, {"name", S("a")}});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(),
            "Unique constraint 'name_unique' violation on columns [name]: duplicate value 'a'");
  EXPECT_EQ(engine_.row_count("t"), 3u);
  EXPECT_EQ(index_records(), index_before);
}

TEST_F(Rows, AnInsertWhoseIndexUpkeepFailsIsTakenBackWhole) {
  ASSERT_TRUE(engine_.create_index("t", "_id"));
  ASSERT_TRUE(engine_.create_index("t", "name"));
  add(1, "a");
  // The entry the next row would join holds 12 bytes, which no id list does.
  TensorData corrupt;
  corrupt.set("ids", TensorValue::of_scalar(ScalarValue::of_bytes(std::vector<std::uint8_t>(12))));
  const std::string key = "_idx:t:name:" + S("b").hash_key();
  ASSERT_TRUE(engine_.store().put(key, corrupt));
  // Taken after the bad entry is in place, so the snapshot holds its "= corrupt" line, and the
  // refused insert must leave that line as it is.
  const auto index_before = index_records();

  auto refused = engine_.insert("t", {{"id", I(2)}, {"name", S("b")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Index data corrupted: ID list has 12 bytes, expected multiple of 8");
  EXPECT_EQ(contents(), std::vector<std::string>{"1:1:a"});
  // Compares the whole record, since index_records() would print the same "= corrupt" for a record
  // damaged in a different way.
  EXPECT_EQ(engine_.store().get(key).value(), corrupt);
  EXPECT_EQ(index_records(), index_before);  // the "_id" entry of row 2 is gone again
}

// Rollback puts index entries back only into the kind of index they came from: a hash entry
// never appears for a column with an ordered index only, nor the reverse.
TEST_F(Rows, RollbackKeepsEachIndexKindApart) {
  make_engine(RelationalConfig{}, {UniqueConstraint{"id_unique", {"id"}}});
  ASSERT_TRUE(engine_.create_index("t", "name"));
  // Gives t one index of each kind on different columns: a hash index on name and an ordered one
  // on score. It comes before the rows so that their scores are filed.
  mark_btree("score");
  add(1, "a", 1.0);
  add(2, "b", 2.0);
  const auto index_before = index_records();
  // Makes sure that the ordered index really is kept up by insert. Without an entry here the
  // comparison after the refusal would prove nothing about it.
  ASSERT_NE(std::find(index_before.begin(), index_before.end(),
                      "_btree:t:score:" + F(1.0).sortable_key() + " = 1"),
            index_before.end());

  // The id of the second row collides with the first's new id: the update is refused there.
  auto refused =
      engine_.update("t", Condition::true_(), {{"id", I(7)}, {"name", S("q")}, {"score", F(9)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RelationalError::Kind::UniqueViolation);
  EXPECT_EQ(index_records(), index_before);
  // score has only an ordered index and name only a hash one. An undo that filed old values in
  // both kinds would leave keys under these two prefixes.
  EXPECT_TRUE(engine_.store().scan("_idx:t:score").empty());
  EXPECT_TRUE(engine_.store().scan("_btree:t:name").empty());
}

// A delete refused at its second row puts the first back, with its entries in each kind of
// index it had and in no other.
TEST_F(Rows, ADeleteRefusedPartWayRestoresWhatItDeleted) {
  // The child table's Restrict rule supplies the refusal: a row of t cannot be deleted while a
  // child row names its id.
  ASSERT_TRUE(
      engine_.create_table("child", Schema{{Column{"parent", ColumnType::Int, true}},
                                           {ForeignKeyConstraint{"fk",
                                                                 {"parent"},
                                                                 "t",
                                                                 {"id"},
                                                                 ReferentialAction::Restrict,
                                                                 ReferentialAction::Restrict}}}));
  ASSERT_TRUE(engine_.create_index("t", "name"));
  mark_btree("score");
  add(1, "a", 1.0);
  add(2, "b", 2.0);
  // Only id 2 is referenced, so row 1 can be deleted before row 2 is refused.
  ASSERT_TRUE(engine_.insert("child", {{"parent", I(2)}}));
  const auto index_before = index_records();

  auto refused = engine_.delete_rows("t", Condition::true_());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Foreign key constraint 'fk' restricts operation: 1 row(s) in 'child' reference 't'");
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1:a", "2:2:b"}));
  EXPECT_EQ(index_records(), index_before);
  EXPECT_TRUE(engine_.store().scan("_idx:t:score").empty());
  EXPECT_TRUE(engine_.store().scan("_btree:t:name").empty());
  // Row 1, score 1.0, must be found by a range on the column with the ordered index; row 2, score
  // 2.0, lies outside it.
  EXPECT_EQ(ids_of(engine_.select("t", Condition::lt("score", F(1.5)))),
            std::vector<std::uint64_t>{1});
  // Nothing references id 1, so it can be deleted by itself. This also needs the refused statement
  // to have given up its lock on row 1.
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("id", I(1))), 1u);
}

// ---- transactions ------------------------------------------------------------------------

TEST_F(Rows, ARowHeldByAnotherTransactionStopsTheWholeWrite) {
  add(1, "a");
  add(2, "b");
  // This transaction stays open through the whole test, and with it the lock on each row it
  // writes.
  const std::uint64_t holder = engine_.begin_transaction();
  ASSERT_EQ(engine_.tx_update(holder, "t", Condition::eq("id", I(2)), {{"name", S("h")}}), 1u);

  auto blocked = engine_.update("t", Condition::true_(), {{"name", S("x")}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), RelationalError::Kind::LockConflict);
  // A plain update runs in a transaction of its own, which takes the next id after the holder's.
  // "t.2" is the table and row id of the contested row.
  EXPECT_EQ(blocked.error().message(), "Lock conflict: tx " + std::to_string(holder + 1) +
                                           " blocked by tx " + std::to_string(holder) + " on t.2");
  // Row 1 was free but keeps "a", because one locked row refuses the whole statement. Row 2
  // already shows "h": a select sees values that are written but not yet committed.
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1:a", "2:2:h"}));
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("_id", I(2))).error().kind(),
            RelationalError::Kind::LockConflict);
  // Rows the holder did not touch stay free; its own writes go on.
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("_id", I(1))), 1u);
  // A transaction is not blocked by its own lock, so it can delete the row that it updated
  // earlier.
  EXPECT_EQ(engine_.tx_delete(holder, "t", Condition::eq("_id", I(2))), 1u);

  ASSERT_TRUE(engine_.rollback(holder));
  // Undoing the delete and then the update brings row 2 back as "b". Row 1 stays gone, since its
  // delete ran in a separate transaction that had already ended.
  EXPECT_EQ(contents(), std::vector<std::string>{"2:2:b"});
  // Succeeds only if the rollback released the lock on row 2.
  EXPECT_EQ(engine_.update("t", Condition::true_(), {{"name", S("x")}}), 1u);
}

TEST_F(Rows, EndedAndUnknownTransactionsAreRefused) {
  const std::uint64_t tx = engine_.begin_transaction();
  EXPECT_TRUE(engine_.rollback(tx));  // no changes: nothing to undo
  const std::string gone = "Transaction not found: " + std::to_string(tx);
  EXPECT_EQ(engine_.commit(tx).error().message(), gone);
  EXPECT_EQ(engine_.rollback(tx).error().message(), gone);
  EXPECT_EQ(engine_.tx_insert(tx, "t", {{"id", I(1)}}).error().message(), gone);
  // Even with an empty update list the ended transaction is what gets reported.
  EXPECT_EQ(engine_.tx_update(tx, "t", Condition::true_(), {}).error().message(), gone);
  EXPECT_EQ(engine_.tx_delete(tx, "t", Condition::true_()).error().message(), gone);

  const std::uint64_t ending = engine_.begin_transaction();
  // Sets the phase by hand: the transaction is still known but no longer active, and that gives a
  // different refusal from an unknown id.
  engine_.transactions().set_phase(ending, TxPhase::Committing);
  EXPECT_EQ(engine_.commit(ending).error().message(),
            "Transaction not active: " + std::to_string(ending));
  EXPECT_EQ(engine_.row_count("t"), 0u);
}

TEST_F(Rows, ARollbackReportsEveryStepThatFailed) {
  const std::uint64_t tx = engine_.begin_transaction();
  // tx_insert answers the new row's id, where tx_update and tx_delete answer a count; 1 and 2 here
  // are row ids.
  ASSERT_EQ(engine_.tx_insert(tx, "t", {{"id", I(1)}}), 1u);
  ASSERT_EQ(engine_.tx_insert(tx, "t", {{"id", I(2)}}), 2u);
  // Drops the table in the storage below the engine while the transaction is open, so neither undo
  // step can find its row.
  ASSERT_TRUE(engine_.store().router().relational().drop_table("t"));

  auto failed = engine_.rollback(tx);
  ASSERT_FALSE(failed);
  // Changes are undone newest first, so row 2 is named before row 1. The first failure does not
  // stop the rollback, and both are counted.
  EXPECT_EQ(failed.error().message(),
            "Rollback failed for tx " + std::to_string(tx) +
                ": 2 error(s) during rollback: Failed to delete row 2 from table 't': table not "
                "found: t; Failed to delete row 1 from table 't': table not found: t");
  EXPECT_EQ(engine_.transactions().get(tx), std::nullopt);  // ended all the same
}

// The text of each kind of failed step, with the row or index it names.
TEST_F(Rows, EachRollbackStepNamesWhatItCouldNotPutBack) {
  // "a" is the value that row 1 has before the change, so putting its index entry back has to go
  // through this key.
  const std::string corrupt_key = "_idx:t:name:" + S("a").hash_key();
  TensorData corrupt;
  corrupt.set("ids", TensorValue::of_scalar(ScalarValue::of_bytes(std::vector<std::uint8_t>(12))));
  struct Case {
    std::function<void(std::uint64_t)> write;  // the transaction's change
    bool drop_slab_table;                      // else: corrupt the index entry of "a"
    std::string step;
  };
  // Each case pairs one write with one kind of damage so that just one undo step fails, and the
  // message counts 1 error. The score update, for example, touches no indexed column, so only its
  // cells are left to restore.
  const Case cases[] = {
      {[&](std::uint64_t tx) {
         ASSERT_EQ(engine_.tx_update(tx, "t", Condition::true_(), {{"score", F(2)}}), 1u);
       },
       true, "Failed to restore row 1 in table 't': table not found: t"},
      {[&](std::uint64_t tx) { ASSERT_EQ(engine_.tx_delete(tx, "t", Condition::true_()), 1u); },
       true, "Failed to restore deleted row 1 in table 't': table not found: t"},
      {[&](std::uint64_t tx) {
         ASSERT_EQ(engine_.tx_update(tx, "t", Condition::true_(), {{"name", S("b")}}), 1u);
       },
       false,
       "Failed to add index entry for t.name: Index data corrupted: ID list has 12 bytes, "
       "expected multiple of 8"},
      {[&](std::uint64_t tx) { ASSERT_EQ(engine_.tx_delete(tx, "t", Condition::true_()), 1u); },
       false,
       "Failed to add index entry for t.name: Index data corrupted: ID list has 12 bytes, "
       "expected multiple of 8"},
  };
  for (const Case& c : cases) {
    // Every case damages its store, so each one starts from a new engine.
    make_engine(RelationalConfig{});
    ASSERT_TRUE(engine_.create_index("t", "name"));
    add(1, "a");
    const std::uint64_t tx = engine_.begin_transaction();
    // The write comes before the damage, because it has to succeed; only the undo is meant to
    // fail.
    c.write(tx);
    if (c.drop_slab_table) {
      ASSERT_TRUE(engine_.store().router().relational().drop_table("t"));
    } else {
      // By now the write has taken row 1 out of the entry for "a". This puts an unreadable record
      // under that key, and the rollback meets it when it files the row again.
      ASSERT_TRUE(engine_.store().put(corrupt_key, corrupt));
    }
    auto failed = engine_.rollback(tx);
    ASSERT_FALSE(failed) << c.step;
    EXPECT_EQ(failed.error().message(), "Rollback failed for tx " + std::to_string(tx) +
                                            ": 1 error(s) during rollback: " + c.step);
  }
}

// Update and delete read each row again once it is locked: a row changed in between so that
// it no longer matches is left as the other writer left it.
TEST_F(Rows, RowsChangedBeforeTheirLockAreReadAgain) {
  add(1, "a");
  add(2, "a");
  auto sink = std::make_shared<HookSink>();
  log::ScopedSink guard(sink);
  // Writes made through this reference go straight to the stored table, past the engine's
  // transactions and row locks, which lets them stand in for another writer.
  auto& slab = engine_.store().router().relational();
  const std::vector<std::pair<std::string, tensor_store::ColumnValue>> rename = {
      {"name", tensor_store::ColumnValue::of_string("other")}};
  sink->hook = [&](std::string_view name) {
    // try_lock is entered after the rows have been matched and before they are changed, the gap
    // this test is about. Position 0 in the table is row id 1, and repeating the rename does no
    // harm.
    if (name == "try_lock") {
      ASSERT_TRUE(slab.update_row("t", 0, rename));
    }
  };
  // Both rows held "a" when the update looked for them, but row 1 is renamed before its lock is
  // held, so only row 2 is counted.
  EXPECT_EQ(engine_.update("t", Condition::eq("name", S("a")), {{"score", F(9)}}), 1u);
  ASSERT_TRUE(slab.update_row("t", 1, rename));
  // Position 1 is row id 2. With it renamed as well, no row holds "a" any more and nothing is
  // deleted.
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("name", S("a"))), 0u);
  sink->hook = nullptr;

  auto rows = engine_.select("t", Condition::true_()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].get("score"), F(0.5));  // not overwritten from the stale copy
  EXPECT_EQ(*rows[1].get("score"), F(9));
}

// ---- deadlines, slow reports, index-miss event -------------------------------------------

TEST_F(Rows, ExpiredDeadlinesStopBeforeAnyChange) {
  add(1, "a");
  // Zero is a deadline that has already passed, not the absence of one: the clock does not move
  // here, yet every call is refused.
  QueryOptions now{0};
  EXPECT_EQ(engine_.select_with_options("t", Condition::true_(), now).error().message(),
            "Query timeout: select exceeded 0ms");
  // The same counter reading as in the value-check test: the refused update and delete must not
  // have taken a transaction id.
  const std::uint64_t before = engine_.begin_transaction();
  ASSERT_TRUE(engine_.commit(before));
  EXPECT_EQ(engine_.update_with_options("t", Condition::true_(), {{"name", S("x")}}, now)
                .error()
                .message(),
            "Query timeout: update exceeded 0ms");
  EXPECT_EQ(engine_.delete_rows_with_options("t", Condition::true_(), now).error().message(),
            "Query timeout: delete exceeded 0ms");
  EXPECT_EQ(engine_.begin_transaction(), before + 1);
  EXPECT_EQ(contents(), std::vector<std::string>{"1:1:a"});

  // A deadline that passes while the table is read stops the select after its scan.
  auto sink = std::make_shared<HookSink>();
  log::ScopedSink guard(sink);
  // The event is logged as the full scan begins. Moving the clock 400 ms there passes the 300 ms
  // deadline after the first check has let the select through, so the error names the later check.
  sink->hook = [&](std::string_view name) {
    if (name == "index miss: falling back to full table scan") env_.advance(400 * kMillisecond);
  };
  EXPECT_EQ(
      engine_.select_with_options("t", Condition::true_(), QueryOptions{300}).error().message(),
      "Query timeout: select (after scan) exceeded 300ms");
}

TEST_F(Rows, SlowOperationsAreReportedAfterSuccessAndFailure) {
  RelationalConfig config;
  config.slow_query_threshold_ms = 0;
  make_engine(config);
  // Needed for the indexed report below: eq on id is then answered by a lookup, while ne falls
  // back to a scan.
  ASSERT_TRUE(engine_.create_index("t", "id"));
  auto sink = std::make_shared<HookSink>();
  log::ScopedSink guard(sink);
  // Every step below takes 2 ms, so each operation exceeds the 0 ms threshold.
  sink->hook = [&](std::string_view name) {
    if (name == "tx_insert" || name == "tx_update" || name == "tx_delete" || name == "has_index" ||
        name == "index miss: falling back to full table scan")
      env_.advance(2 * kMillisecond);
  };
  // A null message means that the call must fail and that nothing is reported.
  struct Case {
    std::function<bool()> run;
    const char* message;
    const char* count_field;
    std::uint64_t count;
  };
  // The cases share one table and depend on their order: the insert supplies the row that the
  // selects look for, the update changes and the last case deletes.
  const Case cases[] = {
      {[&] { return engine_.insert("t", {{"id", I(1)}}).has_value(); }, "slow query detected",
       "row_count", 1},
      {[&] { return engine_.select("t", Condition::eq("id", I(1))).has_value(); },
       "slow query detected (indexed)", "row_count", 1},
      {[&] { return engine_.select("t", Condition::ne("id", I(1))).has_value(); },
       "slow query detected (full scan)", "row_count", 0},
      {[&] { return engine_.update("t", Condition::true_(), {{"name", S("x")}}).has_value(); },
       "slow update detected", "rows_updated", 1},
      {[&] { return engine_.update("t", Condition::true_(), {{"nope", S("x")}}).has_value(); },
       nullptr, nullptr, 0},  // refused before its transaction: no report
      {[&] { return engine_.delete_rows("t", Condition::true_()).has_value(); },
       "slow delete detected", "rows_deleted", 1},
  };
  for (const Case& c : cases) {
    // Without this the warnings of earlier cases would be counted again.
    sink->clear();
    EXPECT_EQ(c.run(), c.message != nullptr);
    const auto warnings = sink->events(log::Level::Warn);
    if (c.message == nullptr) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.message;
    EXPECT_EQ(warnings[0].message, c.message);
    // std::get throws if the field holds another type, so these two lines also pin the table name
    // as a string and the count as an unsigned 64-bit number.
    EXPECT_EQ(std::get<std::string>(*warnings[0].field("table")), "t");
    EXPECT_EQ(std::get<std::uint64_t>(*warnings[0].field(c.count_field)), c.count) << c.message;
  }

  // A write that fails in its transaction is reported with no rows.
  add(1, "a");
  // The open transaction holds the only row, so the update below passes its checks and then fails
  // on the lock, inside its own transaction.
  const std::uint64_t holder = engine_.begin_transaction();
  ASSERT_EQ(engine_.tx_update(holder, "t", Condition::true_(), {{"name", S("h")}}), 1u);
  sink->clear();
  ASSERT_FALSE(engine_.update("t", Condition::true_(), {{"name", S("x")}}));
  const auto warnings = sink->events(log::Level::Warn);
  ASSERT_FALSE(warnings.empty());
  // Only the last warning is judged, so others may come before the slow report.
  EXPECT_EQ(warnings.back().message, "slow update detected");
  EXPECT_EQ(std::get<std::uint64_t>(*warnings.back().field("rows_updated")), 0u);
}

TEST_F(Rows, OnlyAFullScanReportsAnIndexMiss) {
  ASSERT_TRUE(engine_.create_index("t", "id"));
  add(1, "a");
  auto sink = std::make_shared<HookSink>();
  log::ScopedSink guard(sink);
  // An indexed lookup must log nothing at all at Debug level, not merely no miss.
  ASSERT_TRUE(engine_.select("t", Condition::eq("id", I(1))));
  EXPECT_TRUE(sink->events(log::Level::Debug).empty());
  ASSERT_TRUE(engine_.select("t", Condition::eq("name", S("a"))));
  const auto misses = sink->events(log::Level::Debug);
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(misses[0].message, "index miss: falling back to full table scan");
  EXPECT_EQ(std::get<std::string>(*misses[0].field("table")), "t");
}

// ---- row blocks --------------------------------------------------------------------------

namespace block_test {

// A row as text that tells apart everything a reader could: kinds, float bits, bytes.
std::string text_of(const Row& row) {
  std::string out = std::to_string(row.id);
  for (const auto& [name, value] : row.values) {
    out += " " + name + "=" + value.debug_text();
    // Equality cannot do this job: 0.0 equals -0.0 and NaN differs from itself. The bits settle
    // both, as 0.0 gives "#0" and -0.0 gives "#9223372036854775808".
    if (auto number = value.as_float())
      out += "#" + std::to_string(std::bit_cast<std::uint64_t>(*number));
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) out.push_back(text_of(row));
  return out;
}

// Readers take a Json cell's text as it stands, so it must be the compact text of the
// document the row holds.
std::vector<std::string> texts_of(const RowBlock& block) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < block.row_count(); ++i) {
    // Rebuilds a Row from the block, so that text_of renders both forms by the same code and any
    // difference lies in the data.
    const Row row = block.row(i);
    for (std::size_t j = 0; j < block.columns.size(); ++j) {
      // The pointer is null for cells of other kinds and for Nulls, so only Json cells get the
      // text check.
      if (const JsonDocument* document = row.values[j].second.as_json()) {
        EXPECT_EQ(block.cells.text(block.cell(i, j)), document->compact_text());
      }
    }
    out.push_back(text_of(row));
  }
  return out;
}

// The kinds, levels and messages of what was logged: timings aside, the whole trace.
std::vector<std::string> trace_of(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const Entry& entry : sink.entries()) {
    out.push_back(std::to_string(static_cast<int>(entry.kind)) + "/" +
                  std::to_string(static_cast<int>(entry.level)) + "/" + entry.message);
  }
  return out;
}

// A table of every column type, Nulls in each, some rows deleted, a hash index on `i`.
RelationalEngine typed_engine(RelationalConfig config, std::uint64_t seed) {
  // Uses a store of its own instead of the fixture's environment, since these tests never move a
  // clock.
  auto engine = RelationalEngine::with_store_and_config(tensor_store::TensorStore(), config);
  EXPECT_TRUE(engine.create_table(
      "k", Schema{{Column{"i", ColumnType::Int, true}, Column{"f", ColumnType::Float, true},
                   Column{"s", ColumnType::String, true}, Column{"b", ColumnType::Bool, true},
                   Column{"y", ColumnType::Bytes, true}, Column{"j", ColumnType::Json, true}},
                  {}}));
  EXPECT_TRUE(engine.create_index("k", "i"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> floats = {-0.0, 0.0, 1.5, nan, -2.25, 1e300};
  // The last text needs its explicit length: built from the literal alone it would end at the zero
  // byte and become "a".
  const std::vector<std::string> texts = {"", "a", "\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                          std::string("a\0b", 3)};
  // The document null is a value in its own right, distinct from a Null cell, and both can occur
  // in column j.
  const std::vector<std::string> documents = {
      "null", "1", "2.5", "\"x\"", "[1,{\"a\":2}]", "{\"b\":1,\"a\":[]}", "-3"};
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same table on every
  // platform. Plain remainders are used because the library distributions give no such promise.
  // Adding or reordering a draw changes the table for every seed.
  std::mt19937_64 random(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int n = 0; n < 200; ++n) {
    ValueMap row;
    // One cell in five on average becomes Null. The value is drawn before this check either way,
    // so a Null uses up as many draws as a value.
    auto maybe = [&](const char* column, Value value) {
      row.emplace(column, pick(5) == 0 ? Value::null() : std::move(value));
    };
    // Gives -5 to 5, so the conditions on 2 and -5 can match and the one on 99 cannot.
    maybe("i", I(static_cast<std::int64_t>(pick(11)) - 5));
    maybe("f", F(floats[pick(floats.size())]));
    maybe("s", S(texts[pick(texts.size())]));
    maybe("b", Value::of_bool(pick(2) == 0));
    std::vector<std::uint8_t> bytes(pick(4));
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(pick(256));
    maybe("y", Value::of_bytes(std::move(bytes)));
    maybe("j", Value::of_json(JsonDocument::parse(documents[pick(documents.size())]).value()));
    EXPECT_TRUE(engine.insert("k", row));
  }
  // Json texts as no insert writes them, but a store written elsewhere may hold: spaced out,
  // and not JSON at all.
  for (const char* stored : {" [1, 2.50] ", "{oops"}) {
    // Six cells, one for each column in schema order; index 5 is j. The row is put in below the
    // engine, which neither checks the text nor files the row in the index on i.
    std::vector<tensor_store::ColumnValue> cells(6);
    cells[5] = tensor_store::ColumnValue::of_json(stored);
    EXPECT_TRUE(engine.store().router().relational().insert("k", std::move(cells)));
  }
  // Rows filed again in descending id order make an index answer ids out of order.
  for (std::int64_t id = 12; id > 0; --id)
    EXPECT_TRUE(engine.update("k", Condition::eq("_id", I(id)), {{"i", I(2)}}));
  // Draws may repeat, and deleting a missing row succeeds with 0, so up to 20 rows go. Only ids 1
  // to 200 are drawn, so the two rows with odd Json texts stay.
  for (int n = 0; n < 20; ++n)
    EXPECT_TRUE(
        engine.delete_rows("k", Condition::eq("_id", I(static_cast<std::int64_t>(pick(200)) + 1))));
  return engine;
}

// Conditions for every road: scans, index lookups, whole-column filters, and their mixtures.
std::vector<Condition> road_conditions() {
  // eq on i can use the hash index, 99 matches nothing, and the range above _id 150 takes in the
  // two rows added below the engine.
  std::vector<Condition> conditions = {
      Condition::true_(),
      Condition::eq("i", I(2)),
      Condition::eq("i", I(99)),
      Condition::lt("i", I(0)),
      Condition::ge("i", I(3)).and_(Condition::lt("f", F(1.0))),
      Condition::gt("f", F(0.0)),
      Condition::ne("f", F(1.5)),
      Condition::eq("s", S("\xc3\xa9")),
      Condition::eq("b", Value::of_bool(true)).or_(Condition::eq("i", I(-5))),
      Condition::eq("_id", I(7)),
      Condition::gt("_id", I(150)),
      Condition::true_().or_(Condition::gt("i", I(1))),
      Condition::eq("i", I(1)).or_(Condition::eq("i", I(2))),
  };
  return conditions;
}

}  // namespace block_test

TEST(RowBlocks, HoldWhatSelectAnswersOnEveryRoad) {
  using block_test::texts_of;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    RelationalEngine engine = block_test::typed_engine(RelationalConfig{}, seed);
    for (const Condition& condition : block_test::road_conditions()) {
      auto rows = engine.select("k", condition);
      auto block = engine.select_block("k", condition);
      ASSERT_TRUE(rows) << rows.error().message();
      ASSERT_TRUE(block) << block.error().message();
      // The seed is printed on failure, which is enough to build the same table again.
      EXPECT_EQ(texts_of(*block), texts_of(*rows)) << seed;
      // The column list must be complete even when no row matches, as with i equal to 99.
      EXPECT_EQ(block->columns, (std::vector<std::string>{"i", "f", "s", "b", "y", "j"}));
      // A cut keeps the first rows, as a cut list would.
      const std::size_t keep = rows->size() / 2;
      // With 5 rows, 2 are kept. The cells that remain must still lead to their own texts after
      // the cut.
      block->truncate(keep);
      rows->resize(keep);
      EXPECT_EQ(texts_of(*block), texts_of(*rows));
    }
  }
}

TEST(RowBlocks, FailAndLogAsSelectDoes) {
  RelationalConfig config;
  // typed_engine leaves at least 182 rows, 200 inserted and 2 added directly less at most 20
  // deleted, so the two cases that match the whole table go well past 50.
  config.max_query_result_rows = 50;
  RelationalEngine engine = block_test::typed_engine(config, 4);
  struct Case {
    const char* why;
    std::string table;
    Condition condition;
  };
  const Case cases[] = {
      {"a missing table", "nope", Condition::true_()},
      {"too many rows from a scan", "k", Condition::true_()},
      {"too many rows from a column filter", "k", Condition::gt("_id", I(0))},
      {"a lookup under the limit", "k", Condition::eq("i", I(2))},
      {"a condition naming no column", "k", Condition::eq("zz", I(1))},
      {"an empty answer", "k", Condition::eq("s", S("none"))},
  };
  for (const Case& c : cases) {
    // Separate sinks keep the two traces apart, so they can be compared entry by entry.
    auto rows_sink = std::make_shared<log::CaptureSink>();
    auto block_sink = std::make_shared<log::CaptureSink>();
    // Called on the spot so that the guard ends with the lambda and the sink catches this one
    // select and nothing else.
    Result<std::vector<Row>> rows = [&] {
      log::ScopedSink guard(rows_sink);
      return engine.select(c.table, c.condition);
    }();
    Result<RowBlock> block = [&] {
      log::ScopedSink guard(block_sink);
      return engine.select_block(c.table, c.condition);
    }();
    // Once both are known to succeed or fail together, each branch below can use the value or the
    // error of both.
    ASSERT_EQ(rows.has_value(), block.has_value()) << c.why;
    if (rows) {
      EXPECT_EQ(block_test::texts_of(*block), block_test::texts_of(*rows)) << c.why;
    } else {
      EXPECT_EQ(block.error().message(), rows.error().message()) << c.why;
    }
    // Compared for failures too: the block form must log the same events and spans in the same
    // order even when it is refused.
    EXPECT_EQ(block_test::trace_of(*block_sink), block_test::trace_of(*rows_sink)) << c.why;
  }
}

}  // namespace
}  // namespace quorvel::relational_engine

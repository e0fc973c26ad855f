#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging.hpp"
#include "relational_engine/column_value.hpp"
#include "relational_engine/lib.hpp"
#include "relational_engine/transaction.hpp"

namespace quorvel::relational_engine {
namespace {

namespace log = platform::log;
using Entry = log::CaptureSink::Entry;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

Value I(std::int64_t v) { return Value::of_int(v); }
Value S(std::string v) { return Value::of_string(std::move(v)); }
Value F(double v) { return Value::of_float(v); }

// A capturing sink that can also act at a chosen span or event, to slow an operation down or
// to change the table at the very moment a step begins.
class HookSink : public log::CaptureSink {
 public:
  std::function<void(std::string_view)> hook;

  void event(const log::Record& record) override {
    CaptureSink::event(record);
    if (hook) hook(record.message);
  }
  void span_enter(std::uint64_t id, const log::Record& record) override {
    CaptureSink::span_enter(id, record);
    if (hook) hook(record.message);
  }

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
    engine_ = RelationalEngine::with_store_and_config(tensor_store::TensorStore(), config);
    ASSERT_TRUE(engine_.create_table(
        "t", Schema{{Column{"id", ColumnType::Int, false}, Column{"name", ColumnType::String, true},
                     Column{"score", ColumnType::Float, true}},
                    std::move(constraints)}));
  }

  std::uint64_t add(std::int64_t id, std::string name, double score = 0.5) {
    auto row =
        engine_.insert("t", {{"id", I(id)}, {"name", S(std::move(name))}, {"score", F(score)}});
    EXPECT_TRUE(row) << row.error().message();
    return row.value_or(0);
  }

  // The rows of t as (id, name) texts, ascending by row id.
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    const std::vector<Row> rows = engine_.select("t", Condition::true_()).value();
    for (const Row& row : rows) {
      out.push_back(std::to_string(row.id) + ":" + std::to_string(*row.get("id")->as_int()) + ":" +
                    *row.get("name")->as_string());
    }
    return out;
  }

  std::vector<std::uint64_t> ids_of(const Result<std::vector<Row>>& rows) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::uint64_t> ids;
    for (const Row& row : rows.value_or(std::vector<Row>{})) ids.push_back(row.id);
    return ids;
  }

  // Every index record of t, with its ids: the whole persisted index state.
  std::vector<std::string> index_records() {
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
    std::sort(out.begin(), out.end());
    return out;
  }

  // Marks an ordered index on a column, as a loaded store may hold one.
  void mark_btree(std::string_view column) {
    TensorData meta;
    meta.set("_type", TensorValue::of_scalar(ScalarValue::of_string("btree")));
    ASSERT_TRUE(engine_.store().put(std::string("_btree:t:") + std::string(column), meta));
  }

  RelationalEngine engine_ = RelationalEngine::with_store(tensor_store::TensorStore());
};

// ---- insert, select, projection, count ---------------------------------------------------

TEST_F(Rows, InsertAssignsIdsThatAreNeverReused) {
  EXPECT_EQ(add(10, "a"), 1u);
  EXPECT_EQ(add(20, "b"), 2u);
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
  const std::uint64_t before = engine_.begin_transaction();
  ASSERT_TRUE(engine_.commit(before));
  for (const Case& c : cases) {
    auto refused = engine_.insert("t", c.values);
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error().message(), c.message) << c.why;
  }
  EXPECT_EQ(engine_.begin_transaction(), before + 1);  // no id used up
  EXPECT_EQ(engine_.row_count("t"), 0u);
  EXPECT_EQ(engine_.insert("nope", {}).error().message(), "Table not found: nope");
}

TEST_F(Rows, SelectOrdersByIdWhetherFromAnIndexOrAScan) {
  add(1, "x");
  add(2, "y");
  add(3, "x");
  add(4, "x");
  const auto scanned = ids_of(engine_.select("t", Condition::eq("name", S("x"))));
  EXPECT_EQ(scanned, (std::vector<std::uint64_t>{1, 3, 4}));
  ASSERT_TRUE(engine_.create_index("t", "name"));
  // Ids enter the entry in the order the rows are filed; make that differ from id order.
  ASSERT_EQ(engine_.update("t", Condition::eq("_id", I(1)), {{"name", S("x")}}), 1u);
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
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> scores = {1.5, -0.0, 0.0, nan, -3.0, 2.5, 1.5, 7.0};
  for (std::size_t i = 0; i < scores.size(); ++i)
    add(static_cast<std::int64_t>(i % 5), "r", scores[i]);
  ASSERT_TRUE(
      engine_.insert("t", {{"id", I(9)}, {"name", Value::null()}, {"score", Value::null()}}));
  ASSERT_TRUE(engine_.delete_rows("t", Condition::eq("_id", I(3))));
  const std::vector<Row> all = engine_.select("t", Condition::true_()).value();

  std::vector<Condition> conditions;
  for (const Value& literal : {I(2), F(1.5), F(0.0), F(nan), F(-0.0)}) {
    const std::string column = literal.kind() == Value::Kind::Int ? "id" : "score";
    for (auto make : {&Condition::eq, &Condition::ne, &Condition::lt, &Condition::le,
                      &Condition::gt, &Condition::ge})
      conditions.push_back(make(column, literal));
  }
  conditions.push_back(Condition::lt("id", I(3)).and_(Condition::gt("score", F(0.0))));
  conditions.push_back(Condition::eq("id", I(4)).or_(Condition::lt("score", F(0.0))));
  conditions.push_back(Condition::true_().or_(Condition::gt("id", I(1))));
  conditions.push_back(Condition::gt("id", I(0)).and_(Condition::eq("name", S("r"))));
  for (const Condition& condition : conditions) {
    std::vector<std::uint64_t> expected;
    for (const Row& row : all) {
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
  EXPECT_EQ((*rows)[0].id, 1u);
  EXPECT_EQ((*rows)[0].values, (std::vector<std::pair<std::string, Value>>{
                                   {"score", F(1.5)}, {"id", I(7)}, {"id", I(7)}}));
  auto whole = engine_.select_with_projection("t", Condition::true_(), std::nullopt);
  EXPECT_EQ(whole.value()[0].values.size(), 3u);
}

TEST_F(Rows, ResultLimitAppliesToTheWholeResult) {
  RelationalConfig config;
  config.max_query_result_rows = 2;
  make_engine(config);
  add(1, "a");
  add(2, "a");
  EXPECT_EQ(ids_of(engine_.select("t", Condition::eq("name", S("a")))).size(), 2u);
  add(3, "a");
  auto refused = engine_.select("t", Condition::eq("name", S("a")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "select result too large: 3 rows exceeds maximum of 2");
}

// ---- update and delete -------------------------------------------------------------------

TEST_F(Rows, UpdateAndDeleteThroughAnIndexMoveTheEntries) {
  ASSERT_TRUE(engine_.create_index("t", "name"));
  ASSERT_TRUE(engine_.create_index("t", "_id"));
  add(1, "a");
  add(2, "b");
  add(3, "a");
  EXPECT_EQ(engine_.update("t", Condition::eq("name", S("a")), {{"name", S("c")}}), 2u);
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1:c", "2:2:b", "3:3:c"}));
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("name", S("c")).and_(Condition::ge("id", I(3)))),
            1u);
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1:c", "2:2:b"}));

  const std::string b_key = "_idx:t:name:" + S("b").hash_key();
  const std::string c_key = "_idx:t:name:" + S("c").hash_key();
  std::vector<std::string> expected = {"_idx:t:_id",  "_idx:t:_id:i:1 = 1", "_idx:t:_id:i:2 = 2",
                                       "_idx:t:name", b_key + " = 2",       c_key + " = 1"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(index_records(), expected);

  EXPECT_EQ(engine_.update("t", Condition::eq("name", S("zzz")), {{"name", S("q")}}), 0u);
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("id", I(99))), 0u);
}

TEST_F(Rows, UpdateListChecksRefuseBeforeAnyChange) {
  add(1, "a");
  struct Case {
    ValueMap updates;
    const char* message;
  };
  const Case cases[] = {
      {{{"nope", I(1)}}, "Column not found: nope"},
      {{{"_id", I(1)}}, "Column not found: _id"},
      {{{"id", Value::null()}}, "Null not allowed for column: id"},
      {{{"score", I(2)}}, "Type mismatch for column score: expected Float"},
  };
  for (const Case& c : cases) {
    auto refused = engine_.update("t", Condition::true_(), c.updates);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  EXPECT_EQ(contents(), std::vector<std::string>{"1:1:a"});
}

// A refusal at the second row of a statement takes back the first row's change, cells and
// index entries alike, in every kind of write.
TEST_F(Rows, AFailurePartWayLeavesNothingOfTheWrite) {
  make_engine(RelationalConfig{}, {UniqueConstraint{"name_unique", {"name"}}});
  ASSERT_TRUE(engine_.create_index("t", "name"));
  add(1, "a");
  add(2, "b");
  add(3, "c");
  const auto rows_before = contents();
  const auto index_before = index_records();

  auto updated = engine_.update("t", Condition::ge("id", I(2)), {{"name", S("z")}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), RelationalError::Kind::UniqueViolation);
  EXPECT_EQ(contents(), rows_before);
  EXPECT_EQ(index_records(), index_before);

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
  const auto index_before = index_records();

  auto refused = engine_.insert("t", {{"id", I(2)}, {"name", S("b")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Index data corrupted: ID list has 12 bytes, expected multiple of 8");
  EXPECT_EQ(contents(), std::vector<std::string>{"1:1:a"});
  EXPECT_EQ(engine_.store().get(key).value(), corrupt);
  EXPECT_EQ(index_records(), index_before);  // the "_id" entry of row 2 is gone again
}

// Rollback puts index entries back only into the kind of index they came from: a hash entry
// never appears for a column with an ordered index only, nor the reverse.
TEST_F(Rows, RollbackKeepsEachIndexKindApart) {
  make_engine(RelationalConfig{}, {UniqueConstraint{"id_unique", {"id"}}});
  ASSERT_TRUE(engine_.create_index("t", "name"));
  mark_btree("score");
  add(1, "a", 1.0);
  add(2, "b", 2.0);
  const auto index_before = index_records();
  ASSERT_NE(std::find(index_before.begin(), index_before.end(),
                      "_btree:t:score:" + F(1.0).sortable_key() + " = 1"),
            index_before.end());

  // The id of the second row collides with the first's new id: the update is refused there.
  auto refused =
      engine_.update("t", Condition::true_(), {{"id", I(7)}, {"name", S("q")}, {"score", F(9)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RelationalError::Kind::UniqueViolation);
  EXPECT_EQ(index_records(), index_before);
  EXPECT_TRUE(engine_.store().scan("_idx:t:score").empty());
  EXPECT_TRUE(engine_.store().scan("_btree:t:name").empty());
}

// A delete refused at its second row puts the first back, with its entries in each kind of
// index it had and in no other.
TEST_F(Rows, ADeleteRefusedPartWayRestoresWhatItDeleted) {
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
  EXPECT_EQ(ids_of(engine_.select("t", Condition::lt("score", F(1.5)))),
            std::vector<std::uint64_t>{1});
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("id", I(1))), 1u);
}

// ---- transactions ------------------------------------------------------------------------

TEST_F(Rows, ARowHeldByAnotherTransactionStopsTheWholeWrite) {
  add(1, "a");
  add(2, "b");
  const std::uint64_t holder = engine_.begin_transaction();
  ASSERT_EQ(engine_.tx_update(holder, "t", Condition::eq("id", I(2)), {{"name", S("h")}}), 1u);

  auto blocked = engine_.update("t", Condition::true_(), {{"name", S("x")}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), RelationalError::Kind::LockConflict);
  EXPECT_EQ(blocked.error().message(), "Lock conflict: tx " + std::to_string(holder + 1) +
                                           " blocked by tx " + std::to_string(holder) + " on t.2");
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1:a", "2:2:h"}));
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("_id", I(2))).error().kind(),
            RelationalError::Kind::LockConflict);
  // Rows the holder did not touch stay free; its own writes go on.
  EXPECT_EQ(engine_.delete_rows("t", Condition::eq("_id", I(1))), 1u);
  EXPECT_EQ(engine_.tx_delete(holder, "t", Condition::eq("_id", I(2))), 1u);

  ASSERT_TRUE(engine_.rollback(holder));
  EXPECT_EQ(contents(), std::vector<std::string>{"2:2:b"});
  EXPECT_EQ(engine_.update("t", Condition::true_(), {{"name", S("x")}}), 1u);
}

TEST_F(Rows, EndedAndUnknownTransactionsAreRefused) {
  const std::uint64_t tx = engine_.begin_transaction();
  EXPECT_TRUE(engine_.rollback(tx));  // no changes: nothing to undo
  const std::string gone = "Transaction not found: " + std::to_string(tx);
  EXPECT_EQ(engine_.commit(tx).error().message(), gone);
  EXPECT_EQ(engine_.rollback(tx).error().message(), gone);
  EXPECT_EQ(engine_.tx_insert(tx, "t", {{"id", I(1)}}).error().message(), gone);
  EXPECT_EQ(engine_.tx_update(tx, "t", Condition::true_(), {}).error().message(), gone);
  EXPECT_EQ(engine_.tx_delete(tx, "t", Condition::true_()).error().message(), gone);

  const std::uint64_t ending = engine_.begin_transaction();
  engine_.transactions().set_phase(ending, TxPhase::Committing);
  EXPECT_EQ(engine_.commit(ending).error().message(),
            "Transaction not active: " + std::to_string(ending));
  EXPECT_EQ(engine_.row_count("t"), 0u);
}

TEST_F(Rows, ARollbackReportsEveryStepThatFailed) {
  const std::uint64_t tx = engine_.begin_transaction();
  ASSERT_EQ(engine_.tx_insert(tx, "t", {{"id", I(1)}}), 1u);
  ASSERT_EQ(engine_.tx_insert(tx, "t", {{"id", I(2)}}), 2u);
  ASSERT_TRUE(engine_.store().router().relational().drop_table("t"));

  auto failed = engine_.rollback(tx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Rollback failed for tx " + std::to_string(tx) +
                ": 2 error(s) during rollback: Failed to delete row 2 from table 't': table not "
                "found: t; Failed to delete row 1 from table 't': table not found: t");
  EXPECT_EQ(engine_.transactions().get(tx), std::nullopt);  // ended all the same
}

// The text of each kind of failed step, with the row or index it names.
TEST_F(Rows, EachRollbackStepNamesWhatItCouldNotPutBack) {
  const std::string corrupt_key = "_idx:t:name:" + S("a").hash_key();
  TensorData corrupt;
  corrupt.set("ids", TensorValue::of_scalar(ScalarValue::of_bytes(std::vector<std::uint8_t>(12))));
  struct Case {
    std::function<void(std::uint64_t)> write;  // the transaction's change
    bool drop_slab_table;                      // else: corrupt the index entry of "a"
    std::string step;
  };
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
    make_engine(RelationalConfig{});
    ASSERT_TRUE(engine_.create_index("t", "name"));
    add(1, "a");
    const std::uint64_t tx = engine_.begin_transaction();
    c.write(tx);
    if (c.drop_slab_table) {
      ASSERT_TRUE(engine_.store().router().relational().drop_table("t"));
    } else {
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
  auto& slab = engine_.store().router().relational();
  const std::vector<std::pair<std::string, tensor_store::ColumnValue>> rename = {
      {"name", tensor_store::ColumnValue::of_string("other")}};
  sink->hook = [&](std::string_view name) {
    if (name == "try_lock") {
      ASSERT_TRUE(slab.update_row("t", 0, rename));
    }
  };
  EXPECT_EQ(engine_.update("t", Condition::eq("name", S("a")), {{"score", F(9)}}), 1u);
  ASSERT_TRUE(slab.update_row("t", 1, rename));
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
  QueryOptions now{0};
  EXPECT_EQ(engine_.select_with_options("t", Condition::true_(), now).error().message(),
            "Query timeout: select exceeded 0ms");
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
  sink->hook = [](std::string_view name) {
    if (name == "index miss: falling back to full table scan")
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
  };
  EXPECT_EQ(
      engine_.select_with_options("t", Condition::true_(), QueryOptions{300}).error().message(),
      "Query timeout: select (after scan) exceeded 300ms");
}

TEST_F(Rows, SlowOperationsAreReportedAfterSuccessAndFailure) {
  RelationalConfig config;
  config.slow_query_threshold_ms = 0;
  make_engine(config);
  ASSERT_TRUE(engine_.create_index("t", "id"));
  auto sink = std::make_shared<HookSink>();
  log::ScopedSink guard(sink);
  // Every step below takes at least 2 ms, so each operation exceeds the 0 ms threshold.
  sink->hook = [](std::string_view name) {
    if (name == "tx_insert" || name == "tx_update" || name == "tx_delete" || name == "has_index" ||
        name == "index miss: falling back to full table scan")
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  struct Case {
    std::function<bool()> run;
    const char* message;
    const char* count_field;
    std::uint64_t count;
  };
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
    sink->clear();
    EXPECT_EQ(c.run(), c.message != nullptr);
    const auto warnings = sink->events(log::Level::Warn);
    if (c.message == nullptr) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.message;
    EXPECT_EQ(warnings[0].message, c.message);
    EXPECT_EQ(std::get<std::string>(*warnings[0].field("table")), "t");
    EXPECT_EQ(std::get<std::uint64_t>(*warnings[0].field(c.count_field)), c.count) << c.message;
  }

  // A write that fails in its transaction is reported with no rows.
  add(1, "a");
  const std::uint64_t holder = engine_.begin_transaction();
  ASSERT_EQ(engine_.tx_update(holder, "t", Condition::true_(), {{"name", S("h")}}), 1u);
  sink->clear();
  ASSERT_FALSE(engine_.update("t", Condition::true_(), {{"name", S("x")}}));
  const auto warnings = sink->events(log::Level::Warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back().message, "slow update detected");
  EXPECT_EQ(std::get<std::uint64_t>(*warnings.back().field("rows_updated")), 0u);
}

TEST_F(Rows, OnlyAFullScanReportsAnIndexMiss) {
  ASSERT_TRUE(engine_.create_index("t", "id"));
  add(1, "a");
  auto sink = std::make_shared<HookSink>();
  log::ScopedSink guard(sink);
  ASSERT_TRUE(engine_.select("t", Condition::eq("id", I(1))));
  EXPECT_TRUE(sink->events(log::Level::Debug).empty());
  ASSERT_TRUE(engine_.select("t", Condition::eq("name", S("a"))));
  const auto misses = sink->events(log::Level::Debug);
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(misses[0].message, "index miss: falling back to full table scan");
  EXPECT_EQ(std::get<std::string>(*misses[0].field("table")), "t");
}

}  // namespace
}  // namespace quorvel::relational_engine

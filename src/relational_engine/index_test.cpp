#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/mem_env.hpp"
#include "relational_engine/column_value.hpp"
#include "relational_engine/lib.hpp"
#include "tensor_store/durability/wal.hpp"

namespace quorvel::relational_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;
using Ids = std::vector<std::uint64_t>;

TensorData ids_record(std::vector<std::uint8_t> bytes) {
  TensorData record;
  record.set("ids", TensorValue::of_scalar(ScalarValue::of_bytes(std::move(bytes))));
  return record;
}

class Indexes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.create_table("users", Schema{{Column{"name", ColumnType::String, true},
                                                      Column{"age", ColumnType::Int, true},
                                                      Column{"score", ColumnType::Float, true}},
                                                     {}}));
  }

  // Appends a row to the slab as the row operations would, and returns its row id.
  std::uint64_t add_row(std::vector<Value> values, std::string_view table = "users") {
    std::vector<tensor_store::ColumnValue> cells;
    for (const Value& v : values) cells.push_back(to_column_value(v));
    auto slot = engine_.store().router().relational().insert(table, std::move(cells));
    EXPECT_TRUE(slot);
    return slot.value_or(0) + 1;
  }

  std::optional<Ids> ids_at(const std::string& key) {
    auto record = engine_.store().get(key);
    if (!record) return std::nullopt;
    return RelationalEngine::tensor_to_id_list(*record).value();
  }

  std::vector<std::string> keys(std::string_view prefix) {
    auto found = engine_.store().scan(prefix);
    std::sort(found.begin(), found.end());
    return found;
  }

  std::optional<Ids> lookup(const Condition& condition) {
    auto result = engine_.try_index_lookup("users", condition);
    EXPECT_TRUE(result) << result.error().message();
    return result.value_or(std::nullopt);
  }

  RelationalEngine engine_ = RelationalEngine::with_store(tensor_store::TensorStore());
};

TEST(IdLists, DecodeForms) {
  struct Case {
    TensorData record;
    std::optional<Ids> ids;
    const char* error;
  } cases[] = {
      {TensorData{}, Ids{}, nullptr},
      {ids_record({1, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0x80}),
       Ids{1, 0x8000000000000102}, nullptr},
      {ids_record(std::vector<std::uint8_t>(12)), std::nullopt,
       "Index data corrupted: ID list has 12 bytes, expected multiple of 8"},
      {TensorData::from_fields(
           {{"ids", TensorValue::of_vector({3.0f, -1.0f, std::nanf(""), 2.9f, 1e30f, 0.5f})}}),
       Ids{3, 0, 0, 2, std::numeric_limits<std::uint64_t>::max(), 0}, nullptr},
      {TensorData::from_fields({{"ids", TensorValue::of_scalar(ScalarValue::of_int(5))}}),
       std::nullopt,
       "Index data corrupted: expected Bytes or Vector for 'ids', got Scalar(Int(5))"},
  };
  for (const auto& c : cases) {
    auto ids = RelationalEngine::tensor_to_id_list(c.record);
    if (c.ids) {
      ASSERT_TRUE(ids);
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().message(), c.error);
    }
  }
}

TEST_F(Indexes, CreateBackFillsEveryLiveRow) {
  const auto ann = add_row({Value::of_string("ann"), Value::of_int(42), Value::null()});
  const auto gone = add_row({Value::of_string("gone"), Value::of_int(42), Value::null()});
  const auto bob = add_row({Value::of_string("bob"), Value::null(), Value::of_float(1.5)});
  const auto cy = add_row({Value::of_string("cy"), Value::of_int(42), Value::null()});
  ASSERT_TRUE(engine_.store().router().relational().delete_row("users", gone - 1).value());

  ASSERT_TRUE(engine_.create_index("users", "age"));
  EXPECT_TRUE(engine_.has_index("users", "age"));
  EXPECT_EQ(keys("_idx:"), (std::vector<std::string>{"_idx:users:age", "_idx:users:age:i:42",
                                                     "_idx:users:age:null"}));
  auto meta = engine_.store().get("_idx:users:age").value();
  EXPECT_EQ(*meta.get("_type")->as_scalar()->as_string(), "index");
  EXPECT_EQ(*meta.get("_table")->as_scalar()->as_string(), "users");
  EXPECT_EQ(*meta.get("_column")->as_scalar()->as_string(), "age");
  // Ids as 8 little-endian bytes each, in row order.
  EXPECT_EQ(*engine_.store().get("_idx:users:age:i:42")->get("ids"),
            TensorValue::of_scalar(
                ScalarValue::of_bytes({1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(ids_at("_idx:users:age:i:42"), (Ids{ann, cy}));
  EXPECT_EQ(ids_at("_idx:users:age:null"), Ids{bob});

  // The row id itself may be indexed.
  ASSERT_TRUE(engine_.create_index("users", "_id"));
  EXPECT_EQ(
      keys("_idx:users:_id:"),
      (std::vector<std::string>{"_idx:users:_id:i:1", "_idx:users:_id:i:3", "_idx:users:_id:i:4"}));
  EXPECT_EQ(lookup(Condition::eq("_id", Value::of_int(3))), Ids{bob});

  // A table without rows gets only the index record.
  ASSERT_TRUE(engine_.create_table("empty", Schema{{Column{"a", ColumnType::Int, true}}, {}}));
  ASSERT_TRUE(engine_.create_index("empty", "a"));
  EXPECT_EQ(keys("_idx:empty:"), std::vector<std::string>{"_idx:empty:a"});
}

TEST_F(Indexes, CreateAndDropRefusals) {
  ASSERT_TRUE(engine_.create_index("users", "age"));
  struct Case {
    const char* table;
    const char* column;
    const char* error;
  } cases[] = {
      {"missing", "_x", "Invalid name: Column name cannot start with underscore (reserved)"},
      {"missing", "age", "Table not found: missing"},
      {"users", "height", "Column not found: height"},
      {"users", "age", "Index already exists on users.age"},
  };
  for (const auto& c : cases) {
    auto result = engine_.create_index(c.table, c.column);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(keys("_idx:"), std::vector<std::string>{"_idx:users:age"});

  EXPECT_EQ(engine_.drop_index("users", "name").error().message(), "Index not found on users.name");
  EXPECT_EQ(engine_.drop_index("missing", "name").error().message(), "Table not found: missing");
}

TEST_F(Indexes, IndexLimitCountsIndexesNotEntries) {
  RelationalConfig config;
  config.max_indexes_per_table = 2;
  auto engine = RelationalEngine::with_store_and_config(engine_.store(), config);
  for (int i = 0; i < 50; ++i)
    add_row({Value::of_string("n" + std::to_string(i)), Value::of_int(i), Value::null()});
  ASSERT_TRUE(engine.create_index("users", "name"));
  ASSERT_TRUE(engine.create_index("users", "age"));  // one index present: allowed
  auto third = engine.create_index("users", "score");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "Too many indexes on table 'users': 2 indexes exceeds maximum of 2");
  // Ordered indexes count as well.
  ASSERT_TRUE(engine.drop_index("users", "age"));
  ASSERT_TRUE(engine_.store().put("_btree:users:age", TensorData{}));
  EXPECT_EQ(engine.create_index("users", "score").error().kind(),
            RelationalError::Kind::TooManyIndexes);
}

TEST_F(Indexes, FailedBackFillLeavesNoIndex) {
  add_row({Value::of_string("a"), Value::of_int(1), Value::null()});
  add_row({Value::of_string("b"), Value::of_int(2), Value::null()});
  add_row({Value::of_string("c"), Value::of_int(3), Value::null()});
  // An undecodable entry for the second row's value stops the back-fill half-way.
  ASSERT_TRUE(engine_.store().put("_idx:users:age:i:2", ids_record(std::vector<std::uint8_t>(12))));
  auto created = engine_.create_index("users", "age");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "Index data corrupted: ID list has 12 bytes, expected multiple of 8");
  EXPECT_FALSE(engine_.has_index("users", "age"));
  EXPECT_TRUE(keys("_idx:users:age").empty());
  // Lookups scan, and the index can be built once the bad record is gone.
  EXPECT_EQ(lookup(Condition::eq("age", Value::of_int(1))), std::nullopt);
  ASSERT_TRUE(engine_.create_index("users", "age"));
  EXPECT_EQ(ids_at("_idx:users:age:i:2"), Ids{2});
}

TEST_F(Indexes, AddAndRemoveEntries) {
  const std::string key = "_idx:users:age:i:7";
  const Value seven = Value::of_int(7);
  ASSERT_TRUE(engine_.index_add("users", "age", seven, 3));
  ASSERT_TRUE(engine_.index_add("users", "age", seven, 1));
  ASSERT_TRUE(engine_.index_add("users", "age", seven, 3));  // already held
  EXPECT_EQ(ids_at(key), (Ids{3, 1}));
  ASSERT_TRUE(engine_.index_remove("users", "age", seven, 9));  // not held: written back as it is
  EXPECT_EQ(ids_at(key), (Ids{3, 1}));
  ASSERT_TRUE(engine_.index_remove("users", "age", seven, 3));
  EXPECT_EQ(ids_at(key), Ids{1});
  ASSERT_TRUE(engine_.index_remove("users", "age", seven, 1));  // the last id takes the entry
  EXPECT_FALSE(engine_.store().exists(key));
  EXPECT_TRUE(engine_.index_remove("users", "age", seven, 1));  // an absent entry is no error

  // A legacy entry is read and written back in the byte form.
  ASSERT_TRUE(
      engine_.store().put(key, TensorData::from_fields({{"ids", TensorValue::of_vector({5.0f})}})));
  ASSERT_TRUE(engine_.index_add("users", "age", seven, 6));
  EXPECT_EQ(engine_.store().get(key)->get("ids")->kind(), TensorValue::Kind::Scalar);
  EXPECT_EQ(ids_at(key), (Ids{5, 6}));

  // A corrupted entry is reported and left as it was.
  const TensorData bad = ids_record(std::vector<std::uint8_t>(3));
  ASSERT_TRUE(engine_.store().put(key, bad));
  EXPECT_EQ(engine_.index_add("users", "age", seven, 1).error().kind(),
            RelationalError::Kind::IndexCorrupted);
  EXPECT_EQ(engine_.index_remove("users", "age", seven, 1).error().kind(),
            RelationalError::Kind::IndexCorrupted);
  EXPECT_EQ(engine_.store().get(key).value(), bad);
}

// Many rows under one value: the record under the entry's key holds the newest ids and the
// count of full chunks kept beside it; lookups answer every id once, in filing order.
TEST_F(Indexes, EntryOfManyIds) {
  ASSERT_TRUE(engine_.create_index("users", "age"));
  const std::string key = "_idx:users:age:i:7";
  const Value seven = Value::of_int(7);
  Ids filed;
  for (std::uint64_t id = 1; id <= 200; ++id) {
    ASSERT_TRUE(engine_.index_add("users", "age", seven, id));
    filed.push_back(id);
  }
  EXPECT_EQ(keys(key), (std::vector<std::string>{key, key + "#0", key + "#1", key + "#2"}));
  EXPECT_EQ(ids_at(key + "#1")->front(), 65u);
  EXPECT_EQ(*engine_.store().get(key)->get("chunks"),
            TensorValue::of_scalar(ScalarValue::of_int(3)));
  EXPECT_EQ(ids_at(key), (Ids{193, 194, 195, 196, 197, 198, 199, 200}));
  EXPECT_EQ(lookup(Condition::eq("age", seven)), filed);

  // An id filed again in a sealed chunk is answered once and removed whole.
  ASSERT_TRUE(engine_.index_add("users", "age", seven, 5));
  EXPECT_EQ(lookup(Condition::eq("age", seven)), filed);
  ASSERT_TRUE(engine_.index_remove("users", "age", seven, 5));
  std::erase(filed, 5);
  EXPECT_EQ(lookup(Condition::eq("age", seven)), filed);

  // A removal is listed beside the open chunk: the chunk holding the id is not rewritten.
  for (std::uint64_t id = 65; id <= 128; ++id) {
    ASSERT_TRUE(engine_.index_remove("users", "age", seven, id));
    std::erase(filed, id);
  }
  EXPECT_EQ(ids_at(key + "#1")->front(), 65u);
  EXPECT_EQ(lookup(Condition::eq("age", seven)), filed);
  // Once removals reach half the ids filed, the live ids are written again as fresh chunks
  // and the old ones go.
  for (std::uint64_t id = 1; id <= 40; ++id) {
    ASSERT_TRUE(engine_.index_remove("users", "age", seven, id));
    std::erase(filed, id);
  }
  EXPECT_FALSE(engine_.store().exists(key + "#0"));
  EXPECT_EQ(keys(key).size(), 2u);  // 96 ids: one sealed chunk and the head
  EXPECT_EQ(lookup(Condition::eq("age", seven)), filed);
  // The last id takes the entry with its chunks.
  for (std::uint64_t id = 1; id <= 200; ++id)
    ASSERT_TRUE(engine_.index_remove("users", "age", seven, id));
  EXPECT_TRUE(keys(key).empty());
}

// Entries written as one list of any length (snapshots from before chunks) are read as they
// are, and move to chunks when their value next gets a row.
TEST_F(Indexes, OneListEntryOfEarlierFiles) {
  ASSERT_TRUE(engine_.create_index("users", "age"));
  const std::string key = "_idx:users:age:i:7";
  Ids filed;
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t id = 1; id <= 100; ++id) {
    filed.push_back(id);
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<std::uint8_t>(id >> (8 * b)));
  }
  ASSERT_TRUE(engine_.store().put(key, ids_record(bytes)));
  EXPECT_EQ(lookup(Condition::eq("age", Value::of_int(7))), filed);
  ASSERT_TRUE(engine_.index_add("users", "age", Value::of_int(7), 101));
  filed.push_back(101);
  EXPECT_EQ(ids_at(key + "#0")->size(), 100u);
  EXPECT_EQ(ids_at(key), Ids{101});
  EXPECT_EQ(lookup(Condition::eq("age", Value::of_int(7))), filed);
}

TEST_F(Indexes, ConcurrentWritersOfOneEntryLoseNothing) {
  ASSERT_TRUE(engine_.create_index("users", "age"));
  constexpr int kThreads = 8;
  constexpr int kIds = 100;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i)
        (void)engine_.index_add("users", "age", Value::null(), t * kIds + i + 1);
    });
  }
  for (auto& thread : threads) thread.join();
  auto ids = lookup(Condition::eq("age", Value::null())).value();
  std::sort(ids.begin(), ids.end());
  Ids expected(kThreads * kIds);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(ids, expected);
}

TEST_F(Indexes, IndexedColumnsAndDrop) {
  // Names chosen to sort around the ':' that separates a column from its entries.
  const std::vector<std::string> columns = {"c", "c!", "c;", "c0", "cz"};
  std::vector<Column> schema;
  for (const auto& c : columns) schema.push_back(Column{c, ColumnType::Int, true});
  ASSERT_TRUE(engine_.create_table("t", Schema{schema, {}}));
  for (int i = 0; i < 20; ++i) add_row(std::vector<Value>(columns.size(), Value::of_int(i)), "t");
  for (const auto& c : columns) ASSERT_TRUE(engine_.create_index("t", c));
  // Entries without an index record name no index.
  ASSERT_TRUE(engine_.index_add("t", "orphan", Value::of_int(1), 1));

  auto indexed = engine_.get_indexed_columns("t");
  std::sort(indexed.begin(), indexed.end());
  auto expected = columns;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(indexed, expected);
  EXPECT_TRUE(engine_.get_indexed_columns("users").empty());
  EXPECT_TRUE(engine_.get_indexed_columns("t:c").empty());

  ASSERT_TRUE(engine_.drop_index("t", "c"));
  EXPECT_FALSE(engine_.has_index("t", "c"));
  EXPECT_TRUE(keys("_idx:t:c:").empty());
  EXPECT_EQ(keys("_idx:t:c0:").size(), 20u);
  EXPECT_EQ(keys("_idx:t:c!").size(), 21u);
  indexed = engine_.get_indexed_columns("t");
  EXPECT_EQ(indexed.size(), columns.size() - 1);
}

TEST_F(Indexes, LookupByConditionKind) {
  const auto a = add_row({Value::of_string("a"), Value::of_int(1), Value::of_float(0.0)});
  const auto b = add_row({Value::of_string("b"), Value::of_int(2), Value::of_float(-0.0)});
  const auto c = add_row({Value::of_string("c"), Value::of_int(1), Value::of_float(2.0)});
  ASSERT_TRUE(engine_.create_index("users", "age"));
  ASSERT_TRUE(engine_.create_index("users", "score"));
  const auto age = [](std::int64_t n) { return Condition::eq("age", Value::of_int(n)); };

  struct Case {
    Condition condition;
    std::optional<Ids> ids;
    const char* why;
  } cases[] = {
      {age(1), Ids{a, c}, "equality through the hash index"},
      {age(9), Ids{}, "a value no row holds: a present empty list"},
      {Condition::eq("name", Value::of_string("a")), std::nullopt, "no index on the column"},
      {Condition::eq("score", Value::of_float(0.0)), Ids{a, b}, "0.0 finds -0.0 as well"},
      {Condition::eq("score", Value::of_float(-0.0)), Ids{b, a}, "and -0.0 finds 0.0"},
      {age(2).and_(age(1)), Ids{b}, "And: the left side when it gives a list"},
      {Condition::ne("age", Value::of_int(1)).and_(age(2)), Ids{b}, "And: else the right side"},
      {age(1).or_(age(2)), std::nullopt, "Or is never answered"},
      {Condition::ne("age", Value::of_int(1)), std::nullopt, "nor Ne"},
      {Condition::true_(), std::nullopt, "nor True"},
      {Condition::lt("age", Value::of_int(5)), std::nullopt, "ranges need an ordered index"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.condition), c.ids) << c.why;

  // Nesting beyond the depth limit is left to the scan, on either side of an And.
  Condition right_deep = age(1);
  Condition left_deep = age(1);
  for (int i = 0; i < 70; ++i) {
    right_deep = Condition::ne("x", Value::null()).and_(std::move(right_deep));
    left_deep = std::move(left_deep).and_(Condition::true_());
  }
  EXPECT_EQ(lookup(right_deep), std::nullopt);
  EXPECT_EQ(lookup(left_deep), std::nullopt);

  // A corrupted entry is the one failure.
  ASSERT_TRUE(engine_.store().put("_idx:users:age:i:1", ids_record({1})));
  EXPECT_EQ(engine_.try_index_lookup("users", age(1)).error().kind(),
            RelationalError::Kind::IndexCorrupted);
}

// ---- ordered indexes ---------------------------------------------------------------------

TEST_F(Indexes, OrderedIndexMaintenanceAndRanges) {
  EXPECT_EQ(engine_.btree_range_lookup("users", "age", Value::of_int(5), RangeOp::Lt),
            std::nullopt);
  ASSERT_TRUE(engine_.store().put("_btree:users:age", TensorData{}));
  EXPECT_TRUE(engine_.has_btree_index("users", "age"));
  EXPECT_EQ(engine_.get_btree_indexed_columns("users"), std::vector<std::string>{"age"});
  // The map exists once the index is touched, even empty.
  EXPECT_EQ(engine_.btree_range_lookup("users", "age", Value::of_int(5), RangeOp::Lt), Ids{});

  ASSERT_TRUE(engine_.btree_index_add("users", "age", Value::of_int(10), 1));
  ASSERT_TRUE(engine_.btree_index_add("users", "age", Value::null(), 2));
  ASSERT_TRUE(engine_.btree_index_add("users", "age", Value::of_int(5), 3));
  ASSERT_TRUE(engine_.btree_index_add("users", "age", Value::of_int(5), 4));
  ASSERT_TRUE(engine_.btree_index_add("users", "age", Value::of_int(5), 3));
  EXPECT_EQ(engine_.btree_entry_count(), 3u);
  EXPECT_EQ(ids_at("_btree:users:age:i8000000000000005"), (Ids{3, 4}));
  EXPECT_EQ(ids_at("_btree:users:age:0"), Ids{2});

  struct Case {
    RangeOp op;
    std::int64_t bound;
    Ids ids;
  } cases[] = {
      {RangeOp::Lt, 10, {2, 3, 4}},  // Null sorts below every Int
      {RangeOp::Le, 10, {2, 3, 4, 1}}, {RangeOp::Gt, 5, {1}},
      {RangeOp::Ge, 5, {3, 4, 1}},     {RangeOp::Lt, -100, {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_.btree_range_lookup("users", "age", Value::of_int(c.bound), c.op), c.ids)
        << static_cast<int>(c.op) << " " << c.bound;
  }
  // Every Float key sorts above every Int key.
  ASSERT_TRUE(engine_.btree_index_add("users", "age", Value::of_float(-1e9), 5));
  EXPECT_EQ(engine_.btree_range_lookup("users", "age", Value::of_int(1000), RangeOp::Gt), Ids{5});
  EXPECT_EQ(lookup(Condition::ge("age", Value::of_int(10))), (Ids{1, 5}));
  EXPECT_EQ(lookup(Condition::eq("age", Value::of_int(10))),
            std::nullopt);  // equality is for hash indexes

  ASSERT_TRUE(engine_.btree_index_remove("users", "age", Value::of_int(5), 3));
  ASSERT_TRUE(engine_.btree_index_remove("users", "age", Value::of_int(5), 4));
  EXPECT_FALSE(engine_.store().exists("_btree:users:age:i8000000000000005"));
  EXPECT_EQ(engine_.btree_entry_count(), 3u);
  EXPECT_EQ(engine_.btree_range_lookup("users", "age", Value::of_int(10), RangeOp::Le),
            (Ids{2, 1}));
  EXPECT_TRUE(engine_.btree_index_remove("users", "age", Value::of_int(77), 1));

  // Dropping the table forgets its maps.
  ASSERT_TRUE(engine_.drop_table("users"));
  EXPECT_EQ(engine_.btree_entry_count(), 0u);
  EXPECT_TRUE(keys("_btree:").empty());
}

// An ordered entry of up to 64 ids is the plain list it always was; past that its chunks are
// kept where the listing of the column's entries, which builds the map, does not meet them.
TEST_F(Indexes, OrderedEntryOfManyIds) {
  ASSERT_TRUE(engine_.store().put("_btree:users:age", TensorData{}));
  const std::string key = "_btree:users:age:i8000000000000007";
  const Value seven = Value::of_int(7);
  Ids filed;
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t id = 1; id <= 200; ++id) {
    ASSERT_TRUE(engine_.btree_index_add("users", "age", seven, id));
    filed.push_back(id);
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<std::uint8_t>(id >> (8 * b)));
    if (id == 64) {
      EXPECT_EQ(engine_.store().get(key).value(), ids_record(bytes));
    }
  }
  EXPECT_EQ(keys("_btree:users:age:"), std::vector<std::string>{key});
  EXPECT_EQ(keys("_btree:users:age,:").size(), 3u);
  EXPECT_EQ(engine_.get_btree_indexed_columns("users"), std::vector<std::string>{"age"});
  EXPECT_EQ(RelationalEngine::with_store(engine_.store())
                .btree_range_lookup("users", "age", seven, RangeOp::Ge),
            filed);
  ASSERT_TRUE(engine_.drop_table("users"));
  EXPECT_TRUE(keys("_btree:").empty());
}

TEST_F(Indexes, OrderedEntryBudget) {
  RelationalConfig config;
  config.max_btree_entries = 1;
  auto engine = RelationalEngine::with_store_and_config(engine_.store(), config);
  ASSERT_TRUE(engine.btree_index_add("users", "age", Value::of_int(1), 1));
  ASSERT_TRUE(engine.btree_index_add("users", "age", Value::of_int(1), 2));  // an existing key
  auto full = engine.btree_index_add("users", "age", Value::of_int(2), 3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "btree_index_add result too large: 2 rows exceeds maximum of 1");
  EXPECT_FALSE(engine.store().exists("_btree:users:age:i8000000000000002"));
  ASSERT_TRUE(engine.btree_index_remove("users", "age", Value::of_int(1), 1));
  ASSERT_TRUE(engine.btree_index_remove("users", "age", Value::of_int(1), 2));
  EXPECT_EQ(engine.btree_entry_count(), 0u);
  EXPECT_TRUE(engine.btree_index_add("users", "age", Value::of_int(2), 3));
}

TEST_F(Indexes, OrderedMapsAreRebuiltFromStoredEntries) {
  ASSERT_TRUE(engine_.store().put("_btree:users:score", TensorData{}));
  const std::vector<Value> values = {Value::null(),
                                     Value::of_bool(false),
                                     Value::of_int(-3),
                                     Value::of_float(-0.0),
                                     Value::of_float(2.5),
                                     Value::of_string("s:x"),
                                     Value::of_bytes({0, 255}),
                                     Value::of_json(JsonDocument::parse("[1]").value())};
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_TRUE(engine_.btree_index_add("users", "score", values[i], i + 1));

  // An engine started over the same store knows nothing of the maps until it touches them.
  auto restarted = RelationalEngine::with_store(engine_.store());
  EXPECT_EQ(restarted.btree_range_lookup("users", "score", Value::of_float(0.0), RangeOp::Ge),
            (Ids{4, 5, 6, 7, 8}));
  EXPECT_EQ(restarted.btree_entry_count(), values.size());
  ASSERT_TRUE(restarted.btree_index_add("users", "score", Value::of_float(1.0), 9));
  EXPECT_EQ(restarted.btree_range_lookup("users", "score", Value::of_float(3.0), RangeOp::Lt),
            (Ids{1, 2, 3, 4, 9, 5}));

  // A later add on an untouched column loads that column's entries first.
  auto again = RelationalEngine::with_store(engine_.store());
  ASSERT_TRUE(again.btree_index_add("users", "score", Value::of_int(-3), 10));
  EXPECT_EQ(again.btree_range_lookup("users", "score", Value::of_int(0), RangeOp::Lt),
            (Ids{1, 2, 3, 10}));
}

// ---- maintenance against a plain model ---------------------------------------------------

// What an index answers, kept the plain way: per value, the ids in the order filed, each once.
// Values are Ints, or Null as nothing, which sorts first as Null keys do.
class ModelIndex {
 public:
  using Key = std::optional<std::int64_t>;

  void add(Key value, std::uint64_t id) {
    Ids& ids = lists_[value];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  void remove(Key value, std::uint64_t id) {
    auto it = lists_.find(value);
    if (it == lists_.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) lists_.erase(it);
  }
  Ids of(Key value) const {
    auto it = lists_.find(value);
    return it == lists_.end() ? Ids{} : it->second;
  }
  // Every list from `value`'s key on, in key order: what a Ge range answers.
  Ids from(Key value) const {
    Ids ids;
    for (auto it = lists_.lower_bound(value); it != lists_.end(); ++it)
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    return ids;
  }

 private:
  std::map<Key, Ids> lists_;
};

Value value_of(ModelIndex::Key key) { return key ? Value::of_int(*key) : Value::null(); }

// The answers of the hash and the ordered index on t.c for every value of `probes`, against
// the model; the ordered answers through an engine built afresh over the store as well, which
// reads the ordered entries' records.
void expect_answers(const RelationalEngine& engine, const ModelIndex& model,
                    const std::vector<ModelIndex::Key>& probes, const std::string& where) {
  const auto restarted = RelationalEngine::with_store(engine.store());
  for (const auto& probe : probes) {
    const std::string at = where + " value " + (probe ? std::to_string(*probe) : "null");
    auto hash = engine.try_index_lookup("t", Condition::eq("c", value_of(probe)));
    ASSERT_TRUE(hash) << at << ": " << hash.error().message();
    EXPECT_EQ(*hash, model.of(probe)) << at;
    EXPECT_EQ(engine.btree_range_lookup("t", "c", value_of(probe), RangeOp::Ge), model.from(probe))
        << at;
    EXPECT_EQ(restarted.btree_range_lookup("t", "c", value_of(probe), RangeOp::Ge),
              model.from(probe))
        << at << " (rebuilt from records)";
  }
}

RelationalEngine engine_with_t(tensor_store::TensorStore store = tensor_store::TensorStore()) {
  auto engine = RelationalEngine::with_store(std::move(store));
  EXPECT_TRUE(engine.create_table(
      "t", Schema{{Column{"k", ColumnType::Int, false}, Column{"c", ColumnType::Int, true}}, {}}));
  EXPECT_TRUE(engine.create_index("t", "c"));
  EXPECT_TRUE(engine.store().put("_btree:t:c", TensorData{}));
  return engine;
}

RelationalEngine saved_and_loaded(const RelationalEngine& engine) {
  platform::MemEnv fs;
  EXPECT_TRUE(engine.store().save_snapshot("/s", fs));
  auto loaded = tensor_store::TensorStore::load_snapshot("/s", fs);
  EXPECT_TRUE(loaded);
  return RelationalEngine::with_store(std::move(*loaded));
}

// Ids filed into and taken out of both kinds of index at random, with an engine restarted over
// its store and a save and load between steps: every answer is the model's.
TEST(IndexModel, FilingAndRemovalMatchAPlainList) {
  struct Case {
    std::uint64_t seed;
    std::int64_t values;  // Ints 0..values-1, and Null
    std::uint64_t max_id;
    std::uint64_t adds;  // percent of the steps
    int steps;
    const char* why;
  } cases[] = {
      {1, 1, 900, 60, 8000, "two values: entries of hundreds of ids, many compactions"},
      {2, 1, 400, 50, 8000, "entries growing and shrinking across the chunk size"},
      {3, 3, 200, 55, 4000, "entries around one chunk's size"},
      {4, 30, 60, 50, 3000, "many values: entries of a few ids stay plain lists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto engine = engine_with_t();
    ModelIndex model;
    std::vector<ModelIndex::Key> probes = {std::nullopt};
    for (std::int64_t v = 0; v < c.values; ++v) probes.push_back(v);
    std::mt19937_64 random(c.seed);
    const auto pick_value = [&] { return probes[random() % probes.size()]; };
    for (int step = 0; step < c.steps; ++step) {
      const std::uint64_t roll = random() % 100;
      const ModelIndex::Key value = pick_value();
      const Ids held = model.of(value);
      if (roll < c.adds) {
        // Mostly ids the value lacks; now and then one it holds, which changes nothing.
        const std::uint64_t id =
            !held.empty() && roll < 5 ? held[random() % held.size()] : 1 + random() % c.max_id;
        ASSERT_TRUE(engine.index_add("t", "c", value_of(value), id));
        ASSERT_TRUE(engine.btree_index_add("t", "c", value_of(value), id));
        model.add(value, id);
      } else if (roll < 97) {
        // Mostly ids the value holds; now and then any id.
        const std::uint64_t id =
            !held.empty() && roll < 93 ? held[random() % held.size()] : 1 + random() % c.max_id;
        ASSERT_TRUE(engine.index_remove("t", "c", value_of(value), id));
        ASSERT_TRUE(engine.btree_index_remove("t", "c", value_of(value), id));
        model.remove(value, id);
      } else if (roll < 99) {
        engine = RelationalEngine::with_store(engine.store());
      } else {
        engine = saved_and_loaded(engine);
      }
      if (step % 200 == 0) expect_answers(engine, model, probes, "step " + std::to_string(step));
    }
    expect_answers(engine, model, probes, "end");
    expect_answers(saved_and_loaded(engine), model, probes, "end, saved and loaded");
  }
}

// Row operations at random, alone and in transactions that commit or roll back, on t(k, c)
// with k the row id - 1, mirrored on the model.
struct RowWorkload {
  explicit RowWorkload(RelationalEngine start) : engine(std::move(start)) {}

  RelationalEngine engine;
  ModelIndex model;
  std::map<std::uint64_t, ModelIndex::Key> rows;  // live row id -> c
  std::uint64_t next_id = 1;
  std::vector<ModelIndex::Key> probes = {std::nullopt, 0, 1, 2};

  void run(std::uint64_t seed, int steps) {
    std::mt19937_64 random(seed);
    const auto pick_value = [&] { return probes[random() % probes.size()]; };
    const auto k_of = [](std::uint64_t id) {
      return Value::of_int(static_cast<std::int64_t>(id) - 1);
    };
    const auto by_id = [&](std::uint64_t id) { return Condition::eq("k", k_of(id)); };
    std::vector<std::function<void()>> undo;  // of the open transaction, newest last
    bool in_tx = false;
    std::uint64_t tx = 0;  // the open transaction, while `in_tx`
    for (int step = 0; step < steps; ++step) {
      const std::uint64_t roll = random() % 100;
      if (!in_tx && roll < 4) {
        tx = engine.begin_transaction();
        in_tx = true;
        continue;
      }
      if (in_tx && roll < 8) {
        if (random() % 2 == 0) {
          ASSERT_TRUE(engine.commit(tx));
        } else {
          ASSERT_TRUE(engine.rollback(tx));
          for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
        }
        undo.clear();
        in_tx = false;
        continue;
      }
      if (roll < 55 || rows.empty()) {
        const ModelIndex::Key value = pick_value();
        const std::uint64_t id = next_id++;  // ids are never reused
        const ValueMap cells = {{"k", k_of(id)}, {"c", value_of(value)}};
        auto inserted = in_tx ? engine.tx_insert(tx, "t", cells) : engine.insert("t", cells);
        ASSERT_TRUE(inserted);
        ASSERT_EQ(*inserted, id);
        model.add(value, id);
        rows[id] = value;
        if (in_tx) undo.push_back([this, id, value] { model.remove(value, id), rows.erase(id); });
        continue;
      }
      const auto [id, old] =
          *std::next(rows.begin(), static_cast<std::ptrdiff_t>(random() % rows.size()));
      if (roll < 80) {
        // Also to the value the row has: the row is filed again, last.
        const ModelIndex::Key value = pick_value();
        const ValueMap cells = {{"c", value_of(value)}};
        auto updated = in_tx ? engine.tx_update(tx, "t", by_id(id), cells)
                             : engine.update("t", by_id(id), cells);
        ASSERT_TRUE(updated);
        model.remove(old, id);
        model.add(value, id);
        rows[id] = value;
        if (in_tx) {
          undo.push_back([this, id, old, value] {
            model.remove(value, id), model.add(old, id), rows[id] = old;
          });
        }
      } else {
        auto deleted =
            in_tx ? engine.tx_delete(tx, "t", by_id(id)) : engine.delete_rows("t", by_id(id));
        ASSERT_TRUE(deleted);
        model.remove(old, id);
        rows.erase(id);
        if (in_tx) undo.push_back([this, id, old] { model.add(old, id), rows[id] = old; });
      }
      if (step % 100 == 0) expect_answers(engine, model, probes, "step " + std::to_string(step));
    }
    if (in_tx) {
      ASSERT_TRUE(engine.commit(tx));
    }
    expect_answers(engine, model, probes, "end");
    expect_answers(saved_and_loaded(engine), model, probes, "end, saved and loaded");
  }

  // Once every row is gone, the indexes answer nothing and keep no entry record.
  void expect_nothing_left_after_deleting_all() {
    ASSERT_TRUE(engine.delete_rows("t", Condition::true_()));
    model = ModelIndex();
    expect_answers(engine, model, probes, "all deleted");
    EXPECT_EQ(engine.store().scan("_idx:t:"), std::vector<std::string>{"_idx:t:c"});
    EXPECT_EQ(engine.store().scan("_btree:t:"), std::vector<std::string>{"_btree:t:c"});
  }
};

TEST(IndexModel, RowOperationsAndRollbacks) {
  RowWorkload work{engine_with_t()};
  work.run(7, 4000);
  work.expect_nothing_left_after_deleting_all();
}

#ifndef QUORVEL_RELATIONAL_TESTDATA
#error "QUORVEL_RELATIONAL_TESTDATA must name the folder of the relational engine's test data"
#endif

// indexes_before_chunks.snap was saved by the engine before ordered entries had chunks and
// removals were listed: rows i = 0..299 inserted as (k = i, c = i % 3) into t with a hash
// index on c and the record "_btree:t:c"; rows with i % 7 == 0 deleted, then rows with
// i % 3 == 2 and i < 200; rows 40..49 updated to c = 5; rows 300..309 inserted with c = 0.
// Its hash entries past 64 ids are chunks without counts, one of them with its first chunk
// emptied and deleted; its ordered entries are plain lists of up to 93 ids.
TEST(IndexModel, EntriesOfEarlierFilesLoadAndMoveToChunks) {
  auto store = tensor_store::TensorStore::load_snapshot(QUORVEL_RELATIONAL_TESTDATA
                                                        "/indexes_before_chunks.snap");
  ASSERT_TRUE(store) << store.error().message();
  RowWorkload work{RelationalEngine::with_store(*store)};
  work.probes = {std::nullopt, 0, 1, 2, 5};
  const auto remove = [&](std::uint64_t id) {
    if (auto it = work.rows.find(id); it != work.rows.end()) {
      work.model.remove(it->second, id);
      work.rows.erase(it);
    }
  };
  for (std::uint64_t i = 0; i < 300; ++i) {
    work.model.add(static_cast<std::int64_t>(i % 3), i + 1);
    work.rows[i + 1] = static_cast<std::int64_t>(i % 3);
  }
  for (std::uint64_t i = 0; i < 300; i += 7) remove(i + 1);
  for (std::uint64_t i = 2; i < 200; i += 3) remove(i + 1);
  for (std::uint64_t i = 40; i < 50; ++i) {
    if (!work.rows.contains(i + 1)) continue;
    remove(i + 1);
    work.model.add(5, i + 1);
    work.rows[i + 1] = 5;
  }
  for (std::uint64_t i = 300; i < 310; ++i) {
    work.model.add(0, i + 1);
    work.rows[i + 1] = 0;
  }
  work.next_id = 311;
  expect_answers(work.engine, work.model, work.probes, "as loaded");
  ASSERT_EQ(work.model.of(1).size(), 83u);  // the fixture is the one described

  work.run(11, 3000);
  work.expect_nothing_left_after_deleting_all();
}

// A store failure at any step of a removal that compacts an entry leaves the entry answering
// as before the removal or as after it, and the removal done again answers as after it.
TEST(IndexModel, FailedCompactionLosesNothing) {
  Ids before, after;
  for (std::uint64_t id = 100; id <= 200; ++id) before.push_back(id);
  after.assign(before.begin() + 1, before.end());
  const Value one = Value::of_int(1);
  for (std::uint64_t call = 1;; ++call) {
    SCOPED_TRACE("failing call " + std::to_string(call));
    platform::MemEnv fs;
    auto engine = engine_with_t();
    engine.store().router().attach_wal(tensor_store::TensorWal::open(fs, "/wal", {}).value());
    for (std::uint64_t id = 1; id <= 200; ++id) {
      ASSERT_TRUE(engine.index_add("t", "c", one, id));
      ASSERT_TRUE(engine.btree_index_add("t", "c", one, id));
    }
    for (std::uint64_t id = 1; id < 100; ++id) {
      ASSERT_TRUE(engine.index_remove("t", "c", one, id));
      ASSERT_TRUE(engine.btree_index_remove("t", "c", one, id));
    }
    engine.set_durable(true);
    fs.reset_calls();
    fs.fail_call(call);
    const bool hash_done = engine.index_remove("t", "c", one, 100).has_value();
    const bool ordered_done = engine.btree_index_remove("t", "c", one, 100).has_value();
    engine.set_durable(false);
    const auto hash = [&] { return engine.try_index_lookup("t", Condition::eq("c", one)).value(); };
    const auto ordered = [&] {
      return RelationalEngine::with_store(engine.store())
          .btree_range_lookup("t", "c", one, RangeOp::Ge);
    };
    EXPECT_TRUE(hash() == before || hash() == after);
    EXPECT_TRUE(ordered() == before || ordered() == after);
    if (hash_done && ordered_done) {
      // Nothing failed: this removal did compact both entries.
      EXPECT_EQ(hash(), after);
      EXPECT_EQ(ordered(), after);
      EXPECT_FALSE(engine.store().exists("_idx:t:c:i:1#0"));
      EXPECT_FALSE(engine.store().exists("_btree:t:c,:i8000000000000001#0"));
      break;
    }
    ASSERT_TRUE(engine.index_remove("t", "c", one, 100));
    ASSERT_TRUE(engine.btree_index_remove("t", "c", one, 100));
    EXPECT_EQ(hash(), after);
    EXPECT_EQ(ordered(), after);
  }
}

}  // namespace
}  // namespace quorvel::relational_engine

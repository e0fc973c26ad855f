#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/env/mem_env.hpp"
#include "platform/logging.hpp"
#include "relational_engine/lib.hpp"
#include "relational_engine/row_block.hpp"

namespace quorvel::relational_engine {
namespace {

namespace log = platform::log;

Value I(std::int64_t v) { return Value::of_int(v); }
Value F(double v) { return Value::of_float(v); }

// A pair as "a-id/b-id", an absent side as "-".
template <typename A, typename B>
std::vector<std::string> shape(const std::vector<std::pair<A, B>>& pairs) {
  auto id = [](const auto& side) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(side)>, Row>) {
      return std::to_string(side.id);
    } else {
      return side ? std::to_string(side->id) : "-";
    }
  };
  std::vector<std::string> out;
  for (const auto& [a, b] : pairs) out.push_back(id(a) + "/" + id(b));
  return out;
}

using Shape = std::vector<std::string>;

class Joins : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* table : {"a", "b"}) {
      ASSERT_TRUE(engine_.create_table(
          table,
          Schema{{Column{"k", ColumnType::Int, true}, Column{"f", ColumnType::Float, true}}, {}}));
    }
  }

  void add(const char* table, Value k, Value f = Value::null()) {
    ASSERT_TRUE(engine_.insert(table, {{"k", std::move(k)}, {"f", std::move(f)}}));
  }

  // The store's environment: its clocks move only when a test moves them.
  platform::MemEnv env_;
  RelationalEngine engine_ = RelationalEngine::with_store(tensor_store::TensorStore(env_));
};

// a: 1, Null, 2, 3    b: 2, 1, Null, 2, 9
TEST_F(Joins, EquiJoinsPairRowsInTheirOrders) {
  for (Value k : {I(1), Value::null(), I(2), I(3)}) add("a", k);
  for (Value k : {I(2), I(1), Value::null(), I(2), I(9)}) add("b", k);
  EXPECT_EQ(shape(engine_.join("a", "b", "k", "k").value()), (Shape{"1/2", "2/3", "3/1", "3/4"}));
  EXPECT_EQ(shape(engine_.left_join("a", "b", "k", "k").value()),
            (Shape{"1/2", "2/3", "3/1", "3/4", "4/-"}));
  EXPECT_EQ(shape(engine_.right_join("a", "b", "k", "k").value()),
            (Shape{"3/1", "1/2", "2/3", "3/4", "-/5"}));
  EXPECT_EQ(shape(engine_.full_join("a", "b", "k", "k").value()),
            (Shape{"1/2", "2/3", "3/1", "3/4", "4/-", "-/5"}));
  // A join column neither table holds: nothing meets.
  EXPECT_EQ(shape(engine_.join("a", "b", "k", "nope").value()), Shape{});
  EXPECT_EQ(shape(engine_.left_join("a", "b", "k", "nope").value()),
            (Shape{"1/-", "2/-", "3/-", "4/-"}));
  EXPECT_EQ(shape(engine_.right_join("a", "b", "nope", "k").value()).size(), 5u);
  // "_id" is the row id as an Int.
  EXPECT_EQ(shape(engine_.join("a", "b", "_id", "k").value()), (Shape{"1/2", "2/1", "2/4"}));
  EXPECT_EQ(engine_.join("a", "nope", "k", "k").error().message(), "Table not found: nope");
}

TEST_F(Joins, OnlyEqualValuesOfOneKindMeet) {
  add("a", I(1), F(1.0));
  add("a", I(2), F(0.0));
  add("a", I(3), F(std::numeric_limits<double>::quiet_NaN()));
  add("b", Value::null(), F(-0.0));
  add("b", Value::null(), F(std::numeric_limits<double>::quiet_NaN()));
  add("b", Value::null(), F(1.0));
  // Int 1 never meets Float 1.0; 0.0 and -0.0 never meet; NaN meets nothing.
  EXPECT_EQ(shape(engine_.join("a", "b", "k", "f").value()), Shape{});
  EXPECT_EQ(shape(engine_.join("a", "b", "f", "f").value()), Shape{"1/3"});
  EXPECT_EQ(shape(engine_.full_join("a", "b", "f", "f").value()),
            (Shape{"1/3", "2/-", "3/-", "-/1", "-/2"}));
}

TEST_F(Joins, TheParallelProbeGivesTheOneThreadOrder) {
  for (int i = 0; i < 999; ++i) add("a", I(i % 7));
  for (int i = 0; i < 20; ++i) add("b", I(i % 5));
  // 999 rows of a probe on one thread; 1000 in parallel. The pairs of the first 999 rows come
  // first and unchanged, then the four of the new row.
  const auto one_thread = shape(engine_.join("a", "b", "k", "k").value());
  add("a", I(1));
  const auto parallel = shape(engine_.join("a", "b", "k", "k").value());
  ASSERT_EQ(parallel.size(), one_thread.size() + 4);
  EXPECT_TRUE(std::equal(one_thread.begin(), one_thread.end(), parallel.begin()));
  EXPECT_EQ(Shape(parallel.end() - 4, parallel.end()),
            (Shape{"1000/2", "1000/7", "1000/12", "1000/17"}));
}

// Every pair of the inner join against a nested loop over both whole tables: a row of table_a
// meets each row of table_b, in order, whose join value has the same hash key and is equal
// (so Null meets Null, 0.0 never meets -0.0 and NaN meets nothing). Random tables with
// repeated and Null keys, deleted rows, one table empty, the probe on one thread and on the
// pool, and joins on Int, Float, mixed and "_id" columns.
TEST_F(Joins, InnerJoinsAgreeWithANestedLoop) {
  std::mt19937_64 random(5);
  const double floats[] = {0.0, -0.0, 1.0, 2.5, std::numeric_limits<double>::quiet_NaN()};
  auto key = [&](int null_in) { return random() % null_in == 0 ? Value::null() : I(random() % 9); };
  auto real = [&] {
    return random() % 7 == 0 ? Value::null() : F(floats[random() % std::size(floats)]);
  };
  const std::pair<const char*, const char*> ons[] = {{"k", "k"},   {"f", "f"},   {"k", "f"},
                                                     {"_id", "k"}, {"k", "_id"}, {"f", "nope"}};
  for (const auto& [rows_a, rows_b] :
       {std::pair{0, 40}, std::pair{300, 0}, std::pair{900, 60}, std::pair{400, 700}}) {
    for (int i = 0; i < rows_a; ++i) add("a", key(5), real());
    for (int i = 0; i < rows_b; ++i) add("b", key(11), real());
    ASSERT_TRUE(engine_.delete_rows("a", Condition::eq("k", I(4))));
    ASSERT_TRUE(engine_.delete_rows("b", Condition::eq("k", I(8))));
    const auto a = engine_.select("a", Condition::true_()).value();
    const auto b = engine_.select("b", Condition::true_()).value();
    for (const auto& [on_a, on_b] : ons) {
      JoinedRows want;
      for (const Row& x : a) {
        for (const Row& y : b) {
          auto value = [](const Row& row, std::string_view column) -> std::optional<Value> {
            if (const Value* v = row.get(column)) return *v;
            if (column == "_id") return I(static_cast<std::int64_t>(row.id));
            return std::nullopt;
          };
          const auto u = value(x, on_a);
          const auto v = value(y, on_b);
          if (u && v && u->hash_key() == v->hash_key() && *u == *v) want.emplace_back(x, y);
        }
      }
      const auto got = engine_.join("a", "b", on_a, on_b);
      ASSERT_TRUE(got);
      // As text, where a NaN equals itself.
      auto texts = [](const JoinedRows& pairs) {
        std::vector<std::string> out;
        for (const auto& [x, y] : pairs) out.push_back(x.to_json() + y.to_json());
        return out;
      };
      EXPECT_EQ(texts(*got), texts(want))
          << on_a << " " << on_b << " rows " << a.size() << " x " << b.size();
    }
  }
}

// The inner join read as blocks and as columns gives the pairs of join(), cell for cell: random
// tables of every column type with Nulls, repeated keys, NaN and -0.0, long and short texts
// and deleted rows, Int keys close together and far apart, joined on each column, on "_id", across
// types and on a missing column.
TEST(JoinReads, BlocksAndColumnsGiveTheRowsOfJoin) {
  auto engine = RelationalEngine::with_store(tensor_store::TensorStore());
  const Schema schema{{Column{"k", ColumnType::Int, true}, Column{"f", ColumnType::Float, true},
                       Column{"s", ColumnType::String, true}, Column{"t", ColumnType::Bool, true},
                       Column{"y", ColumnType::Bytes, true}, Column{"j", ColumnType::Json, true}},
                      {}};
  ASSERT_TRUE(engine.create_table("a", schema));
  ASSERT_TRUE(engine.create_table("b", schema));
  std::mt19937_64 random(17);
  const double floats[] = {0.0, -0.0, 1.5, std::numeric_limits<double>::quiet_NaN()};
  const char* texts[] = {"", "a", "b", "a text longer than any short string"};
  const char* documents[] = {"1", "1.0", "{\"a\":[1,2]}", "\"a\""};
  auto pick = [&](auto make) { return random() % 5 == 0 ? Value::null() : make(); };
  // Keys spread far apart from the third round on, so that Int keys are hashed rather than
  // looked up by offset.
  std::int64_t spread = 1;
  auto row = [&]() -> ValueMap {
    return {
        {"k", pick([&] { return I(static_cast<std::int64_t>(random() % 9) * spread); })},
        {"f", pick([&] { return F(floats[random() % std::size(floats)]); })},
        {"s", pick([&] { return Value::of_string(texts[random() % std::size(texts)]); })},
        {"t", pick([&] { return Value::of_bool(random() % 2 == 0); })},
        {"y", pick([&] { return Value::of_bytes(std::vector<std::uint8_t>(random() % 3, 7)); })},
        {"j", pick([&] {
           return Value::of_json(
               JsonDocument::parse(documents[random() % std::size(documents)]).value());
         })}};
  };
  // Every cell exactly: its kind, and a Float's bits (NaN and -0.0 included).
  auto exact = [](const Row& row) {
    std::string text = std::to_string(row.id);
    for (const auto& [name, value] : row.values) {
      text += " " + name + "=" + std::string(kind_name(value.kind()));
      text += value.as_float() ? std::to_string(std::bit_cast<std::uint64_t>(*value.as_float()))
                               : value.to_json();
    }
    return text;
  };
  const std::pair<const char*, const char*> ons[] = {
      {"k", "k"}, {"f", "f"},   {"s", "s"},   {"t", "t"},    {"y", "y"},
      {"j", "j"}, {"_id", "k"}, {"k", "_id"}, {"k", "nope"}, {"s", "j"}};
  for (const auto& [rows_a, rows_b] :
       {std::pair{0, 30}, std::pair{40, 0}, std::pair{60, 25}, std::pair{1400, 90}}) {
    if (rows_a == 60) spread = 1'000'003;
    for (int i = 0; i < rows_a; ++i) ASSERT_TRUE(engine.insert("a", row()));
    for (int i = 0; i < rows_b; ++i) ASSERT_TRUE(engine.insert("b", row()));
    ASSERT_TRUE(engine.delete_rows("a", Condition::eq("k", I(3))));
    ASSERT_TRUE(engine.delete_rows("b", Condition::eq("k", I(5))));
    for (const auto& [on_a, on_b] : ons) {
      const auto pairs = engine.join("a", "b", on_a, on_b);
      ASSERT_TRUE(pairs);
      std::vector<std::string> want;
      for (const auto& [x, y] : *pairs) want.push_back(exact(x) + " / " + exact(y));
      const auto columns = join_match_columns(engine, "a", "b", on_a, on_b, QueryOptions{});
      ASSERT_TRUE(columns);
      auto row_of = [](const ColumnBlock& block, std::size_t i) {
        Row out{block.id(i), {}};
        for (std::size_t c = 0; c < block.columns.size(); ++c)
          out.values.emplace_back(block.columns[c], block.value(block.cell(i, c)));
        return out;
      };
      std::vector<std::string> by_columns;
      for (const auto& [i, j] : columns->pairs)
        by_columns.push_back(exact(row_of(columns->a, i)) + " / " + exact(row_of(columns->b, j)));
      EXPECT_EQ(by_columns, want) << on_a << " " << on_b << " rows " << rows_a;
    }
  }
}

TEST_F(Joins, CrossJoinsAreCappedAtAMillionPairs) {
  EXPECT_EQ(engine_.cross_join("a", "b").value().size(), 0u);
  for (int i = 0; i < 1000; ++i) add("a", I(i));
  for (int i = 0; i < 1000; ++i) add("b", I(i));
  auto product = engine_.cross_join("a", "b");
  ASSERT_TRUE(product);
  ASSERT_EQ(product->size(), 1'000'000u);
  EXPECT_EQ((*product)[1000].first.id, 2u);
  EXPECT_EQ((*product)[1000].second.id, 1u);
  add("a", I(0));
  EXPECT_EQ(engine_.cross_join("a", "b").error().message(),
            "CROSS JOIN result too large: 1001000 rows exceeds maximum of 1000000");
}

TEST_F(Joins, NaturalJoinsOnSharedNamesOrCrossJoins) {
  ASSERT_TRUE(engine_.create_table("c", Schema{{Column{"other", ColumnType::Int, true}}, {}}));
  add("a", I(1), F(0.5));
  add("a", Value::null(), Value::null());
  add("b", I(1), F(0.5));
  add("b", I(1), F(0.75));
  add("b", Value::null(), Value::null());
  EXPECT_EQ(shape(engine_.natural_join("a", "b").value()), (Shape{"1/1", "2/3"}));
  ASSERT_TRUE(engine_.insert("c", {{"other", I(4)}}));
  EXPECT_EQ(shape(engine_.natural_join("a", "c").value()), (Shape{"1/1", "2/1"}));
}

TEST_F(Joins, OnlyTheInnerJoinKeepsADeadlineAndReportsSlowness) {
  add("a", I(1));
  add("b", I(1));
  EXPECT_EQ(engine_.join_with_options("a", "b", "k", "k", QueryOptions{0}).error().message(),
            "Query timeout: join exceeded 0ms");

  RelationalConfig config;
  config.slow_query_threshold_ms = 0;
  auto engine = RelationalEngine::with_store_and_config(engine_.store(), config);
  // Make every table read take a moment, so that the 0 ms threshold is passed.
  struct Slow : log::CaptureSink {
    explicit Slow(platform::MemEnv& env) : env(env) {}
    void span_enter(std::uint64_t id, const log::Record& record) override {
      if (record.message == "select") env.advance(2'000'000);
      CaptureSink::span_enter(id, record);
    }
    platform::MemEnv& env;
  };
  auto slow = std::make_shared<Slow>(env_);
  log::ScopedSink slow_guard(slow);
  auto slow_joins = [&] {
    std::vector<std::string> found;
    for (const auto& e : slow->entries()) {
      if (e.kind == log::CaptureSink::Entry::Kind::Event && e.message == "slow join detected")
        found.push_back(std::to_string(std::get<std::uint64_t>(*e.field("result_count"))));
    }
    return found;
  };
  ASSERT_TRUE(engine.left_join("a", "b", "k", "k"));
  ASSERT_TRUE(engine.full_join("a", "b", "k", "k"));
  EXPECT_EQ(slow_joins(), std::vector<std::string>{});
  ASSERT_TRUE(engine.join("a", "b", "k", "k"));
  EXPECT_EQ(slow_joins(), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace quorvel::relational_engine

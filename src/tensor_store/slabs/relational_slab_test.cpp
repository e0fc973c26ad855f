/*
 * Checks a store of typed tables at three levels: one column's cells, one table with its integer
 * indexes, and the whole slab with packs, snapshots and concurrent use. The slab tests write rows,
 * then read the same data by another path (row scans, column copies with bit masks, packed
 * columns) and compare the results. Two rules run through them: a slot number stays with its row
 * for the life of the table, and liveness and nullness are kept in bits beside the cells. Small
 * helpers build rows whose contents follow from one number, so expected values can be computed
 * again.
 */
#include "tensor_store/slabs/relational_slab.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <functional>
#include <thread>

namespace quorvel::tensor_store {
namespace {

using V = ColumnValue;
using Kind = RelationalError::Kind;

}  // namespace

// Stands outside the unnamed namespaces because googletest finds PrintTo by argument-dependent
// lookup, which does not see through to an unnamed namespace's members.
void PrintTo(const ColumnValue& value, std::ostream* out) {
  *out << "kind " << static_cast<int>(value.kind()) << ": ";
  std::visit(
      [out](const auto& payload) {
        using P = std::remove_cvref_t<decltype(payload)>;
        // The branches must be `if constexpr`: neither std::monostate nor a byte vector has a
        // stream operator, so a plain `if` would not compile. Bytes print as a length only.
        if constexpr (std::is_same_v<P, std::monostate>)
          *out << "Null";
        else if constexpr (std::is_same_v<P, std::vector<std::uint8_t>>)
          *out << payload.size() << " bytes";
        else
          *out << payload;
      },
      value.payload());
}

namespace {

TableSchema schema_of(std::vector<ColumnDef> columns) {
  return TableSchema{std::move(columns), std::nullopt};
}

// id Int, name String (nullable), score Float (nullable).
TableSchema people_schema() {
  return schema_of({ColumnDef::make("id", SlabColumnType::Int, false),
                    ColumnDef::make("name", SlabColumnType::String, true),
                    ColumnDef::make("score", SlabColumnType::Float, true)});
}

// Multiplying by 0.5 is exact for these small ids, so the rows can be compared with ==. person(3)
// is {3, "p3", 1.5}.
std::vector<V> person(std::int64_t id) {
  return {V::of_int(id), V::of_string("p" + std::to_string(id)), V::of_float(id * 0.5)};
}

// Keeps the order and repeats of the rows given, so tests can check the order of a read as well as
// its contents.
std::vector<RowId> slots_of(const std::vector<SlabRow>& rows) {
  std::vector<RowId> slots;
  for (const SlabRow& row : rows) slots.push_back(row.row_id);
  return slots;
}

// googletest builds a new fixture for each test, so each starts with an empty "people" table whose
// first insert gets slot 0. A failed assertion in SetUp keeps the test body from running.
class RelationalSlabTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(slab.create_table("people", people_schema())); }
  RowId insert_person(std::int64_t id) { return slab.insert("people", person(id)).value(); }

  RelationalSlab slab;
};

TEST_F(RelationalSlabTest, SlotsAreNeverReused) {
  for (int id = 0; id < 3; ++id) EXPECT_EQ(insert_person(id), static_cast<RowId>(id));
  // Deleting tells three cases apart: true for a live row, false for a slot that is dead or was
  // never handed out, and an error only for a missing table.
  EXPECT_EQ(slab.delete_row("people", 1).value(), true);
  EXPECT_EQ(slab.delete_row("people", 1).value(), false) << "already deleted";
  EXPECT_EQ(slab.delete_row("people", 10).value(), false) << "never allocated";

  EXPECT_EQ(slots_of(slab.scan_all("people").value()), (std::vector<RowId>{0, 2}));
  // Counts live rows, not slots: three were allocated and one is deleted, which leaves 2.
  EXPECT_EQ(slab.row_count("people").value(), 2u);
  // The counter moves on past the hole at slot 1, so an old row id can never come to name a
  // different row.
  EXPECT_EQ(insert_person(3), 3u);

  // The row returns to its own slot rather than to the end, so the scan, which goes in slot order,
  // lists 1 between 0 and 2.
  ASSERT_TRUE(slab.restore_deleted_row("people", 1, person(1)));
  const auto rows = slab.scan_all("people").value();
  EXPECT_EQ(slots_of(rows), (std::vector<RowId>{0, 1, 2, 3}));
  EXPECT_EQ(rows[1].values, person(1));
  EXPECT_EQ(slab.row_count("people").value(), 4u);

  // Slot 1 is live by now. Restoring a deleted row needs a dead slot, and a live one is refused
  // with the same "row not found" error.
  const auto again = slab.restore_deleted_row("people", 1, person(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "row not found: 1");

  ASSERT_TRUE(slab.drop_table("people"));
  ASSERT_TRUE(slab.create_table("people", people_schema()));
  EXPECT_EQ(insert_person(9), 0u) << "a table created again starts at slot 0";
}

TEST_F(RelationalSlabTest, RefusedInsertsTakeNoSlot) {
  const auto short_row = slab.insert("people", {V::of_int(1), V::of_null()});
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().message(), "column mismatch: expected 3, got 2");

  // The first value fits its column and the second does not. The later checks on `id` therefore
  // show that the whole row is validated before the first column is touched; otherwise the columns
  // would differ in length.
  const auto wrong_kind = slab.insert("people", {V::of_int(1), V::of_int(2), V::of_float(1.0)});
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().kind(), Kind::ValueTypeMismatch);
  EXPECT_EQ(wrong_kind.error().message(), "value type mismatch for column: name");

  EXPECT_EQ(slab.row_count("people").value(), 0u);
  EXPECT_EQ(slab.get_int_column("people", "id").value().cells.size(), 0u) << "no column grew";
  EXPECT_EQ(insert_person(1), 0u);
}

TEST_F(RelationalSlabTest, NullnessComesFromTheMask) {
  ASSERT_TRUE(
      slab.create_table("n", schema_of({ColumnDef::make("x", SlabColumnType::Int, true),
                                        ColumnDef::make("s", SlabColumnType::String, true)})));
  ASSERT_EQ(slab.insert("n", {V::of_null(), V::of_string("a")}).value(), 0u);
  ASSERT_EQ(slab.insert("n", {V::of_int(7), V::of_string("b")}).value(), 1u);

  auto column = slab.get_int_column("n", "x").value();
  // A Null in an Int column still takes up a cell, filled with 0, so that cell index and slot stay
  // equal. Only bit 0 of the mask tells this 0 from a real one.
  EXPECT_EQ(column.cells, (std::vector<std::int64_t>{0, 7}));
  EXPECT_EQ(column.null_words, (std::vector<std::uint64_t>{0b01}));
  EXPECT_EQ(slab.scan_all("n").value()[0].values[0], V::of_null());

  const std::pair<std::string, V> to_null[] = {{"x", V::of_null()}, {"s", V::of_null()}};
  ASSERT_TRUE(slab.update_row("n", 1, to_null));
  EXPECT_EQ(slab.scan_all("n").value()[1].values, (std::vector<V>{V::of_null(), V::of_null()}));
  column = slab.get_int_column("n", "x").value();
  EXPECT_EQ(column.cells, (std::vector<std::int64_t>{0, 7})) << "the Int cell keeps its content";
  // Bits 0 and 1 are both set now. Code that reads cells directly must consult the mask, since the
  // stale 7 is still there.
  EXPECT_EQ(column.null_words, (std::vector<std::uint64_t>{0b11}));

  // The mask alone decides: a value written back over the same cell is seen again.
  const std::pair<std::string, V> back[] = {
      {"x", V::of_int(8)}, {"nope", V::of_int(1)}, {"x", V::of_int(9)}};
  // Pairs are applied in order, so the second "x" wins and the cell ends at 9. Writing a value
  // clears the Null bit, while "s", which is not named, stays Null.
  ASSERT_TRUE(slab.update_row("n", 1, back)) << "an unknown column name is skipped";
  EXPECT_EQ(slab.scan_all("n").value()[1].values, (std::vector<V>{V::of_int(9), V::of_null()}));
}

TEST_F(RelationalSlabTest, WritesToDeadSlotsAreRefused) {
  insert_person(0);
  insert_person(1);
  ASSERT_TRUE(slab.delete_row("people", 1).value());
  const std::pair<std::string, V> update[] = {{"id", V::of_int(5)}};

  // The calls are wrapped so that each runs inside the loop below, against the state its
  // predecessors left. Slot 1 is deleted and slot 2 was never allocated. The spans over person(1)
  // point into a temporary that lives until the end of the return expression, long enough for the
  // call.
  const std::function<platform::Result<void, RelationalError>()> writes[] = {
      [&] { return slab.update_row("people", 1, update); },
      [&] { return slab.update_row("people", 2, update); },
      [&] { return slab.restore_row("people", 1, person(1)); },
      [&] { return slab.restore_row("people", 0, {person(1).data(), 2}); },  // one value short
      [&] { return slab.restore_deleted_row("people", 0, person(1)); },      // live, not deleted
      [&] { return slab.restore_deleted_row("people", 1, {person(1).data(), 2}); },
  };
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    const auto result = writes[i]();
    ASSERT_FALSE(result) << i;
    // A row with too few values gives RowNotFound too, not the column mismatch that insert
    // reports.
    EXPECT_EQ(result.error().kind(), Kind::RowNotFound) << i;
  }
  // None of the refused writes left a trace: slot 0 keeps its first values and slot 1 stays dead.
  EXPECT_EQ(slab.scan_all("people").value(), (std::vector<SlabRow>{{0, person(0)}}));

  ASSERT_TRUE(slab.restore_row("people", 0, person(4)));
  EXPECT_EQ(slab.scan_all("people").value(), (std::vector<SlabRow>{{0, person(4)}}));
}

TEST_F(RelationalSlabTest, RowsByIndicesKeepOrderAndRepeats) {
  for (int id = 0; id < 3; ++id) insert_person(id);
  ASSERT_TRUE(slab.delete_row("people", 0).value());
  // Slot 0 is dead and 99 was never allocated; both are dropped without an error, so the result
  // can be shorter than the request and its positions need not line up with it.
  const std::uint64_t slots[] = {2, 0, 2, 99, 1};
  EXPECT_EQ(slots_of(slab.get_rows_by_indices("people", slots).value()),
            (std::vector<RowId>{2, 2, 1}));
}

TEST_F(RelationalSlabTest, ColumnReadsCoverEverySlot) {
  // 65 rows are one more than a 64-bit mask word covers, which forces a second word.
  for (int id = 0; id < 65; ++id) insert_person(id);
  ASSERT_TRUE(slab.delete_row("people", 64).value());
  ASSERT_TRUE(slab.delete_row("people", 1).value());

  const auto ids = slab.get_int_column("people", "id").value();
  ASSERT_EQ(ids.cells.size(), 65u) << "deleted slots included";
  EXPECT_EQ(ids.cells[64], 64);
  ASSERT_EQ(ids.live_words.size(), 2u);
  // Every bit is set but bit 1, the deleted slot 1.
  EXPECT_EQ(ids.live_words[0], ~std::uint64_t{0b10});
  EXPECT_EQ(ids.live_words[1], 0u) << "slot 64 is bit 0 of the second word";
  EXPECT_EQ(ids.null_words, (std::vector<std::uint64_t>{0, 0}));

  const auto scores = slab.get_float_column("people", "score").value();
  EXPECT_EQ(scores.cells[3], 1.5);

  // A column of another kind is as missing as one that does not exist.
  for (const auto& [column, result] :
       {std::pair{"score", slab.get_int_column("people", "score").error()},
        std::pair{"id", slab.get_float_column("people", "id").error()},
        std::pair{"nope", slab.get_int_column("people", "nope").error()}}) {
    // The message names the column alone and does not say that its type was the problem.
    EXPECT_EQ(result.message(), std::string("column not found: ") + column);
  }
}

// The value a packed cell stands for.
V value_of(const PackedColumns& packed, std::size_t row, std::size_t column) {
  const PackedRows::Cell cell = packed.cell(row, column);
  // A cell of size 0 is not looked up in the packed text; its text is simply empty.
  const std::string_view text = cell.size == 0 ? std::string_view() : packed.text(cell);
  switch (cell.kind) {
    case V::Kind::Null:
      break;
    case V::Kind::Int:
      return V::of_int(static_cast<std::int64_t>(cell.word));
    case V::Kind::Float:
      // The word carries the bit pattern of the double, not a converted number: 1.5 is
      // 0x3FF8000000000000. A static_cast here would give a huge integer value instead.
      return V::of_float(std::bit_cast<double>(cell.word));
    case V::Kind::String:
      return V::of_string(std::string(text));
    case V::Kind::Bool:
      return V::of_bool(cell.word != 0);
    case V::Kind::Bytes:
      return V::of_bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
    case V::Kind::Json:
      return V::of_json(std::string(text));
  }
  return V::of_null();
}

// Column packs hold what row reads give, cell for cell: a table of every column type whose
// integer and float columns are first whole (copied in one piece), then hold Nulls, cells set
// to Null over a value, and deleted slots; all rows and rows by indices with repeats, dead and
// unallocated slots.
TEST(RelationalSlabColumnsTest, ColumnPacksHoldTheCellsOfRowReads) {
  RelationalSlab slab;
  ASSERT_TRUE(
      slab.create_table("t", schema_of({ColumnDef::make("i", SlabColumnType::Int, true),
                                        ColumnDef::make("f", SlabColumnType::Float, true),
                                        ColumnDef::make("s", SlabColumnType::String, true),
                                        ColumnDef::make("b", SlabColumnType::Bool, true),
                                        ColumnDef::make("y", SlabColumnType::Bytes, true),
                                        ColumnDef::make("j", SlabColumnType::Json, true)})));
  // Integers and floats never pass through `maybe`, so those two columns start without Nulls. With
  // `nulls` set, every third row is Null in the other four. Odd rows hold an empty string, which
  // must stay distinct from Null. Row 3 without Nulls is {1, 0.75, "", false, no bytes, "[3]"}.
  auto row = [](int n, bool nulls) {
    auto maybe = [&](V value) { return nulls && n % 3 == 0 ? V::of_null() : value; };
    return std::vector<V>{V::of_int(n * 7 - 20),
                          V::of_float(n % 4 == 0 ? -0.0 : n * 0.25),
                          maybe(V::of_string(n % 2 ? "" : "text number " + std::to_string(n))),
                          maybe(V::of_bool(n % 2 == 0)),
                          maybe(V::of_bytes(std::vector<std::uint8_t>(n % 3, 9))),
                          maybe(V::of_json("[" + std::to_string(n) + "]"))};
  };
  // An empty `slots` means all rows. Rows and packs are read by separate calls and must agree in
  // count, order and cells.
  auto check = [&](const char* when, std::span<const std::uint64_t> slots) {
    const auto rows =
        slots.empty() ? slab.scan_all("t").value() : slab.get_rows_by_indices("t", slots).value();
    const auto packed = slots.empty() ? slab.pack_all_columns("t").value()
                                      : slab.pack_columns_by_indices("t", slots).value();
    // A failed ASSERT returns from this lambda only, and the test goes on with its next step. It
    // guards the loop below against indexing past a shorter pack.
    ASSERT_EQ(packed.row_count(), rows.size()) << when;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(packed.slots[r], rows[r].row_id) << when;
      for (std::size_t c = 0; c < 6; ++c)
        EXPECT_EQ(value_of(packed, r, c), rows[r].values[c])
            << when << " row " << r << " col " << c;
      EXPECT_EQ(value_of(packed, r, 6), V::of_null()) << "past the last column";
    }
  };
  // The first ten rows have no Nulls at all, which is where the empty byte vectors come from:
  // later rows with n % 3 == 0 are Null there.
  for (int n = 0; n < 70; ++n) ASSERT_TRUE(slab.insert("t", row(n, n >= 10)));
  check("whole", {});
  const std::uint64_t slots[] = {5, 0, 5, 69, 1000, 12, 3};
  check("whole, by indices", slots);
  // Row 12 held 64 in "i" before this, so the pack must follow the mask and not the cell.
  const std::pair<std::string, V> to_null[] = {{"i", V::of_null()}, {"f", V::of_null()}};
  ASSERT_TRUE(slab.update_row("t", 12, to_null));
  check("with Nulls", {});
  // Slots 0 and 5 are in the index list, 64 is the first bit of the second mask word and 69 is the
  // last row. Of the list only 12 and 3 are still live afterwards.
  for (const RowId slot : {0, 5, 64, 69}) ASSERT_TRUE(slab.delete_row("t", slot).value());
  check("with deletes", {});
  check("with deletes, by indices", slots);
  EXPECT_EQ(slab.pack_all_columns("u").error().message(), "table not found: u");
  EXPECT_EQ(slab.pack_columns_by_indices("u", slots).error().message(), "table not found: u");
}

TEST_F(RelationalSlabTest, EveryOperationNamesAMissingTable) {
  const std::pair<std::string, V> update[] = {{"id", V::of_int(1)}};
  const std::uint64_t slots[] = {0};
  // Taking the error inside each lambda gives calls with different result types one common
  // signature. Several pass empty values or slot 0, so the missing table must be reported ahead of
  // any complaint about the row.
  const std::function<RelationalError()> calls[] = {
      [&] { return slab.drop_table("t").error(); },
      [&] { return slab.insert("t", {}).error(); },
      [&] { return slab.update_row("t", 0, update).error(); },
      [&] { return slab.restore_row("t", 0, {}).error(); },
      [&] { return slab.restore_deleted_row("t", 0, {}).error(); },
      [&] { return slab.delete_row("t", 0).error(); },
      [&] { return slab.scan_all("t").error(); },
      [&] { return slab.get_rows_by_indices("t", slots).error(); },
      [&] { return slab.get_int_column("t", "id").error(); },
      [&] { return slab.get_float_column("t", "id").error(); },
      [&] { return slab.row_count("t").error(); },
  };
  for (const auto& call : calls) EXPECT_EQ(call().message(), "table not found: t");
  EXPECT_FALSE(slab.get_schema("t").has_value());

  const auto twice = slab.create_table("people", schema_of({}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "table already exists: people");
  EXPECT_EQ(slab.get_schema("people"), people_schema()) << "the first schema stays";
}

TEST(RelationalErrorTest, MessagesOfTheUnusedKinds) {
  EXPECT_EQ(RelationalError::index_creation_failed("c").message(),
            "index creation failed for column: c");
  EXPECT_EQ(RelationalError::column_already_exists("c").message(), "column already exists: c");
}

// What each column store does with each kind of value written over a cell holding `start`.
TEST(ColumnStorageTest, SetTakesItsOwnKindAndNullOnlyWhereACellCanBeAbsent) {
  const std::vector<V> every_kind = {V::of_null(),      V::of_int(2),     V::of_float(2.5),
                                     V::of_string("b"), V::of_bool(true), V::of_bytes({2}),
                                     V::of_json("[2]")};
  struct Case {
    SlabColumnType type;
    V start;
    // False where a store has no way to mark a cell as absent. There a Null written by `set`
    // changes nothing, and the table's mask has to record it.
    bool takes_null;
    V null_cell;  // what a pushed Null leaves in the store
  };
  const Case cases[] = {
      {SlabColumnType::Int, V::of_int(1), false, V::of_int(0)},
      {SlabColumnType::Float, V::of_float(1.5), false, V::of_float(0.0)},
      {SlabColumnType::String, V::of_string("a"), true, V::of_null()},
      {SlabColumnType::Bool, V::of_bool(true), false, V::of_bool(false)},
      {SlabColumnType::Bytes, V::of_bytes({1}), true, V::of_null()},
      {SlabColumnType::Json, V::of_json("[1]"), true, V::of_null()},
  };
  for (const Case& c : cases) {
    for (const V& value : every_kind) {
      // A new store for each pairing, so no earlier write can affect the result. The 4 adds no
      // cells: after one push the size is 1.
      ColumnStorage store = ColumnStorage::make(c.type, 4);
      ASSERT_TRUE(store.accepts(c.start));
      store.push(c.start);
      store.set(0, value);
      store.set(1, value);  // past the end: nothing
      ASSERT_EQ(store.size(), 1u);
      const bool own_kind = value.kind() == c.start.kind();
      // An Int cell holding 1 becomes 2 when set to Int 2, and stays 1 when set to Null or to a
      // Float. A String cell holding "a" becomes Null when set to Null and ignores an Int.
      const V expected = own_kind                            ? value
                         : (value.is_null() && c.takes_null) ? V::of_null()
                                                             : c.start;
      EXPECT_EQ(store.get(0), expected)
          << static_cast<int>(c.type) << " set to kind " << static_cast<int>(value.kind());
      // `accepts` is wider than `set`: it admits Null for all types, even those whose `set`
      // ignores it.
      EXPECT_EQ(store.accepts(value), own_kind || value.is_null());
    }
    ColumnStorage store = ColumnStorage::make(c.type, 0);
    store.push(V::of_null());
    EXPECT_EQ(store.get(0), c.null_cell) << "Null cell of type " << static_cast<int>(c.type);
    EXPECT_EQ(store.get(1), V::of_null()) << "past the end";
  }
}

TEST(TableStorageTest, InsertKeepsExistingIntIndexesOnly) {
  // Two columns share the name "k", so the index must be fed from the Int one and not from the
  // String one.
  TableStorage table =
      TableStorage::for_schema(schema_of({ColumnDef::make("k", SlabColumnType::Int, true),
                                          ColumnDef::make("k", SlabColumnType::String, true)}));
  // Naming the key creates the index, with an empty list under 5. "gone" gets one as well although
  // no column has that name, and inserts must leave it alone.
  table.int_indexes["k"][5] = {};
  table.int_indexes["gone"][5] = {};
  table.insert({V::of_int(5), V::of_null()});
  table.insert({V::of_null(), V::of_string("x")});
  table.insert({V::of_int(5), V::of_null()});
  table.insert({V::of_int(6), V::of_null()});
  // Rows 0 and 2 hold 5. Row 1 is Null in the Int column and appears under neither 5 nor 6, and
  // row 3 adds the new key 6 to the existing index.
  EXPECT_EQ(table.int_indexes["k"][5], (std::vector<RowId>{0, 2}));
  EXPECT_EQ(table.int_indexes["k"][6], (std::vector<RowId>{3}));
  EXPECT_EQ(table.int_indexes["gone"][5], (std::vector<RowId>{}));
  EXPECT_TRUE(table.consistent());
}

TEST(RelationalSlabSnapshotTest, SnapshotsAreDeepCopiesAndRestoreAsTheyStand) {
  RelationalSlab slab;
  EXPECT_TRUE(slab.snapshot().empty());
  ASSERT_TRUE(slab.create_table("a", people_schema()));
  ASSERT_TRUE(slab.insert("a", person(1)));
  const RelationalSlabSnapshot before = slab.snapshot();
  ASSERT_TRUE(slab.insert("a", person(2)));
  // The insert after the snapshot moved the live table's counter to 2, and the copy still says 1.
  EXPECT_EQ(before.at("a").next_row_id, 1u);

  RelationalSlab restored = RelationalSlab::restore(before);
  EXPECT_EQ(restored.scan_all("a").value(), (std::vector<SlabRow>{{0, person(1)}}));
  // The slot counter is restored along with the rows, so the next insert takes slot 1.
  EXPECT_EQ(restored.insert("a", person(3)).value(), 1u);

  slab.clear();
  EXPECT_TRUE(slab.snapshot().empty());
  // False here means an error, not a count of zero: clearing removes the tables themselves.
  EXPECT_FALSE(slab.row_count("a"));
}

// Writers append while readers scan; every row a reader sees is whole.
TEST(RelationalSlabConcurrencyTest, ReadersSeeWholeRows) {
  RelationalSlab slab;
  ASSERT_TRUE(
      slab.create_table("t", schema_of({ColumnDef::make("a", SlabColumnType::Int, false),
                                        ColumnDef::make("b", SlabColumnType::Int, false)})));
  constexpr int kWriters = 3;
  constexpr int kRows = 2000;
  std::atomic<bool> torn{false};
  std::atomic<int> done{0};
  // Declared after the slab and both atomics, so it is destroyed before them; a jthread joins in
  // its destructor, and no thread can outlive what it refers to.
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRows; ++i) {
        // Each writer has its own range of values, so writer 1 inserts 2000 to 3999. The second
        // column is always the negative of the first, which makes a half-written row visible.
        const std::int64_t v = w * kRows + i;
        (void)slab.insert("t", {V::of_int(v), V::of_int(-v)});
        // Slots go out in order of arrival, so v / 2 is some row, not the one just inserted. It
        // may be dead or not yet allocated, and the false returned then is ignored.
        if (i % 3 == 0) (void)slab.delete_row("t", static_cast<RowId>(v / 2));
      }
      done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    while (done.load() < kWriters) {
      const auto column = slab.get_int_column("t", "a").value();
      // The mask needs one word for each 64 cells, rounded up: 65 cells need 2. Any other size
      // would mean the cells and the mask were copied at different moments.
      if (column.live_words.size() != (column.cells.size() + 63) / 64) torn = true;
      const auto rows = slab.scan_all("t").value();
      for (const SlabRow& row : rows) {
        if (*row.values[0].as_int() != -*row.values[1].as_int()) torn = true;
      }
    }
  });
  // All threads must finish before the checks below, which compare results of separate calls and
  // hold only once nothing is writing.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  const auto rows = slab.scan_all("t").value();
  EXPECT_EQ(slab.row_count("t").value(), rows.size());
  // All 6000 inserts took a slot, and deletes do not lower the counter.
  EXPECT_EQ(slab.snapshot().at("t").next_row_id, static_cast<std::uint64_t>(kWriters * kRows));
  EXPECT_TRUE(slab.snapshot().at("t").consistent());
}

}  // namespace
}  // namespace quorvel::tensor_store

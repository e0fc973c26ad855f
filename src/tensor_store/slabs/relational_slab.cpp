/*
 * Holds relational tables in memory, column by column, behind one reader-writer lock. A row is a
 * slot number shared by the cell in each column, that column's null bit and the table's live bit:
 * inserting appends to all of them, while deleting only clears the live bit, so the other rows
 * keep their slot numbers. Writers lock exclusively, and an insert checks the whole row before it
 * touches storage. Readers lock shared and build their results under the lock, as rows of values,
 * packed rows, packed columns or slices of one column. The null masks have the last word on what
 * is Null, because number and Bool cells have no Null of their own.
 */
#include "tensor_store/slabs/relational_slab.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include <absl/strings/string_view.h>
#include <fmt/format.h>

namespace quorvel::tensor_store {

namespace relational_slab {

// The same fields serve several kinds: name_ is a table or a column name, and first_ is the
// expected width for ColumnMismatch but the slot for RowNotFound.
std::string RelationalError::message() const {
  switch (kind_) {
    case Kind::TableNotFound:
      return fmt::format("table not found: {}", name_);
    case Kind::TableAlreadyExists:
      return fmt::format("table already exists: {}", name_);
    case Kind::ColumnMismatch:
      return fmt::format("column mismatch: expected {}, got {}", first_, second_);
    case Kind::IndexCreationFailed:
      return fmt::format("index creation failed for column: {}", name_);
    case Kind::RowNotFound:
      return fmt::format("row not found: {}", first_);
    case Kind::ColumnNotFound:
      return fmt::format("column not found: {}", name_);
    case Kind::ColumnAlreadyExists:
      return fmt::format("column already exists: {}", name_);
    case Kind::ValueTypeMismatch:
      return fmt::format("value type mismatch for column: {}", name_);
  }
  // With no default in the switch, a compiler can warn when a new kind has no case; this return
  // covers the path past it.
  return {};
}

}  // namespace relational_slab

namespace {

// Cells reserved per column when a table is made. It is spare capacity, not a limit, and Bool
// columns take no notice of it.
constexpr std::size_t kInitialColumnRoom = 100;

// Borrows the characters, so looking up a table needs no temporary std::string; the view must not
// outlive `key`.
absl::string_view lookup_key(std::string_view key) {
  return absl::string_view(key.data(), key.size());
}

// The value kind each column type holds, by SlabColumnType number.
constexpr ColumnValue::Kind kKindOfColumn[] = {
    ColumnValue::Kind::Int,  ColumnValue::Kind::Float, ColumnValue::Kind::String,
    ColumnValue::Kind::Bool, ColumnValue::Kind::Bytes, ColumnValue::Kind::Json,
};

// The pointer is const or not to match `tables`, so readers and writers share one lookup. It
// points into the map and must not be used after the lock is released, since drop_table may then
// free the table.
template <typename Table>
auto find_table(Table& tables, std::string_view name) -> decltype(&tables.begin()->second) {
  auto it = tables.find(lookup_key(name));
  return it == tables.end() ? nullptr : &it->second;
}

using PackedCell = PackedRows::Cell;

// The cell keeps an offset rather than a pointer, as `bytes` may move while it grows. The offset
// must be taken before the append: with 5 bytes already there, the payload "abc" gives word 5 and
// size 3 and leaves 8 bytes.
PackedCell text_cell(ColumnValue::Kind kind, std::string_view payload, std::string& bytes) {
  PackedCell cell{bytes.size(), payload.size(), kind};
  bytes.append(payload);
  return cell;
}

// The cell at `slot` of column `j`, as read_row gives it, without copying a text into a value
// of its own.
PackedCell packed_cell(const TableStorage& storage, std::size_t j, RowId slot, std::string& bytes) {
  // The mask is asked first because a number or Bool cell under a set null bit still holds some
  // ordinary value, which would otherwise be given out as real.
  if (storage.null_masks[j].get(slot)) return {};
  const ColumnStorage::Cells& cells = storage.columns[j].cells();
  if (slot >= storage.columns[j].size()) return {};
  switch (cells.index()) {
    case 0:
      return {static_cast<std::uint64_t>(std::get<0>(cells)[slot]), 0, ColumnValue::Kind::Int};
    case 1:
      // The bits are kept, not the rounded number, so PackedRows::number gets back exactly the
      // stored double.
      return {std::bit_cast<std::uint64_t>(std::get<1>(cells)[slot]), 0, ColumnValue::Kind::Float};
    case 2: {
      const auto& cell = std::get<2>(cells)[slot];
      // An empty optional is Null as well, while a present but empty text is a String cell of size
      // 0.
      return cell ? text_cell(ColumnValue::Kind::String, *cell, bytes) : PackedCell{};
    }
    case 3:
      return {std::get<3>(cells).get(slot) ? 1u : 0u, 0, ColumnValue::Kind::Bool};
    case 4: {
      const auto& cell = std::get<4>(cells)[slot];
      if (!cell) return {};
      return text_cell(ColumnValue::Kind::Bytes,
                       std::string_view(reinterpret_cast<const char*>(cell->data()), cell->size()),
                       bytes);
    }
    case 5: {
      const auto& cell = std::get<5>(cells)[slot];
      return cell ? text_cell(ColumnValue::Kind::Json, *cell, bytes) : PackedCell{};
    }
  }
  return {};
}

// Appends one slot and exactly out.width cells, so the cells of the r-th packed row start at r *
// width. `out` must come from packed_for on the same table, which sets that width.
void pack_row(const TableStorage& storage, RowId slot, PackedRows& out) {
  out.slots.push_back(slot);
  for (std::size_t j = 0; j < out.width; ++j)
    out.cells.push_back(packed_cell(storage, j, slot, out.bytes));
}

// `rows` only sizes the reservations, so a caller may pass an upper bound and pack fewer rows.
PackedRows packed_for(const TableStorage& storage, std::size_t rows) {
  PackedRows packed;
  packed.width = storage.columns.size();
  packed.slots.reserve(rows);
  packed.cells.reserve(rows * packed.width);
  return packed;
}

// The cells of `slots` (live, below next_row_id) column by column, as packed_cell reads them.
// Integer and float columns, nearly every column read this way, skip the visit of the kinds;
// when `every_slot` says the slots are 0, 1, ... next_row_id - 1, one without Nulls is copied
// whole.
PackedColumns pack_columns(const TableStorage& storage, std::vector<RowId> slots, bool every_slot) {
  PackedColumns packed;
  const std::size_t rows = slots.size();
  packed.columns.resize(storage.columns.size());
  for (std::size_t j = 0; j < storage.columns.size(); ++j) {
    PackedColumns::Column& column = packed.columns[j];
    // Both vectors start value-initialised, and `scalars` below leaves the entries of Null cells
    // that way.
    column.kinds.resize(rows);
    column.words.resize(rows);
    const ColumnStorage::Cells& cells = storage.columns[j].cells();
    const platform::BitVector& nulls = storage.null_masks[j];
    const std::size_t stored = storage.columns[j].size();
    auto scalars = [&](const auto& values, ColumnValue::Kind kind) {
      // All three conditions are needed for a plain copy: position must equal slot, the column
      // must be as long as the result, and no cell may be Null. Slots 0, 1, 2 over three stored
      // cells match the column's memory word for word; slots 0, 2, left after a delete, do not and
      // take the loop below.
      if (every_slot && rows == stored && nulls.count_ones() == 0) {
        std::fill(column.kinds.begin(), column.kinds.end(), kind);
        // An empty table's vectors may hold no storage at all, and memcpy takes no null.
        if (rows != 0)
          std::memcpy(column.words.data(), values.data(), rows * sizeof(std::uint64_t));
        return;
      }
      for (std::size_t r = 0; r < rows; ++r) {
        const RowId slot = slots[r];
        // Skipping a Null keeps its word at zero, so the old number that ColumnStorage::set leaves
        // under a null bit does not show through.
        if (slot >= stored || nulls.get(slot)) continue;
        column.kinds[r] = kind;
        // Gives the same bits as the memcpy above, so both paths agree: the integer -1 becomes the
        // word 2^64 - 1, and a double keeps its exact pattern.
        column.words[r] = std::bit_cast<std::uint64_t>(values[slot]);
      }
    };
    if (const auto* ints = std::get_if<0>(&cells)) {
      scalars(*ints, ColumnValue::Kind::Int);
      continue;
    }
    if (const auto* floats = std::get_if<1>(&cells)) {
      scalars(*floats, ColumnValue::Kind::Float);
      continue;
    }
    // Alternative 3 is Bool, whose value fits in the word. Sizes are filled for String, Bytes and
    // Json columns and stay empty for the rest.
    const bool texts = cells.index() != 3;
    if (texts) column.sizes.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      // All text columns share packed.bytes, so a text's word is an offset into the whole buffer,
      // not into its column. If the first text column took 10 bytes, the first text of the next
      // one starts at 10.
      const PackedCell cell = packed_cell(storage, j, slots[r], packed.bytes);
      column.kinds[r] = cell.kind;
      column.words[r] = cell.word;
      if (texts) column.sizes[r] = cell.size;
    }
  }
  // Moved only now, because the loops above read `slots` for every column.
  packed.slots = std::move(slots);
  return packed;
}

RelationalError table_not_found(std::string_view name) {
  return RelationalError::table_not_found(std::string(name));
}

// The index of the first column of that name, or nothing.
std::optional<std::size_t> column_index(const TableSchema& schema, std::string_view name) {
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.columns[i].name == name) return i;
  }
  return std::nullopt;
}

// Writes a whole row into a live slot: every cell, and every null bit from the value.
void write_row(TableStorage& storage, RowId slot, std::span<const ColumnValue> values) {
  // `values` must not be longer than the table is wide; both callers check that the widths are
  // equal. The null bit is written even for a value that is not Null, since the slot may have held
  // a Null before.
  for (std::size_t j = 0; j < values.size(); ++j) {
    storage.columns[j].set(slot, values[j]);
    storage.null_masks[j].set(slot, values[j].is_null());
  }
}

// `Index` is the alternative of ColumnStorage::Cells that stores T: 0 for std::int64_t and 1 for
// double. The caller must hold the lock.
template <typename T, std::size_t Index>
platform::Result<ColumnSlice<T>, RelationalError> column_slice(const RelationalSlabSnapshot& tables,
                                                               std::string_view table,
                                                               std::string_view column) {
  const TableStorage* storage = find_table(tables, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  const auto index = column_index(storage->schema, column);
  // A missing column and a column of another type both end as a null pointer here and get the same
  // column_not_found error. Past that check `index` is known to hold a value.
  const auto* cells = index ? std::get_if<Index>(&storage->columns[*index].cells()) : nullptr;
  if (cells == nullptr)
    return platform::fail(RelationalError::column_not_found(std::string(column)));
  const auto live = storage->live_rows.words();
  const auto nulls = storage->null_masks[*index].words();
  // The cells cover every slot, deleted and Null ones included, so position i is slot i. The words
  // of the live and null masks go along so that the reader can tell which cells count.
  return ColumnSlice<T>{*cells, {live.begin(), live.end()}, {nulls.begin(), nulls.end()}};
}

}  // namespace

// ---- ColumnStorage ------------------------------------------------------------------------

ColumnStorage ColumnStorage::make(SlabColumnType type, std::size_t room) {
  // Each type must select the alternative whose index is its own number, because `accepts` uses
  // that index to look up kKindOfColumn. The emplace matters even for an empty column, as a
  // variant's index is the only record of the column's type here.
  ColumnStorage storage;
  switch (type) {
    case SlabColumnType::Int:
      storage.cells_.emplace<0>().reserve(room);
      break;
    case SlabColumnType::Float:
      storage.cells_.emplace<1>().reserve(room);
      break;
    case SlabColumnType::String:
      storage.cells_.emplace<2>().reserve(room);
      break;
    case SlabColumnType::Bool:
      storage.cells_.emplace<3>();
      break;
    case SlabColumnType::Bytes:
      storage.cells_.emplace<4>().reserve(room);
      break;
    case SlabColumnType::Json:
      storage.cells_.emplace<5>().reserve(room);
      break;
  }
  return storage;
}

std::size_t ColumnStorage::size() const {
  return std::visit([](const auto& cells) { return cells.size(); }, cells_);
}

// Null fits every column, and otherwise the kind must match exactly. Nothing is converted, so an
// Int offered to a Float column is refused.
bool ColumnStorage::accepts(const ColumnValue& value) const {
  return value.is_null() || value.kind() == kKindOfColumn[cells_.index()];
}

// A payload alternative is numbered one above its cell alternative: Int is 1 in the payload and 0
// in the cells. The value must have passed `accepts`, as std::get throws std::bad_variant_access
// on another kind. A Null still appends a cell, which keeps the column's length in step with the
// slot numbers.
void ColumnStorage::push(const ColumnValue& value) {
  const auto& payload = value.payload();
  switch (cells_.index()) {
    case 0:
      // The 0 only fills the place; the null bit pushed by TableStorage::insert is what makes the
      // cell Null.
      std::get<0>(cells_).push_back(value.is_null() ? 0 : std::get<1>(payload));
      break;
    case 1:
      std::get<1>(cells_).push_back(value.is_null() ? 0.0 : std::get<2>(payload));
      break;
    case 2:
      std::get<2>(cells_).push_back(value.is_null() ? std::nullopt
                                                    : std::optional(std::get<3>(payload)));
      break;
    case 3:
      std::get<3>(cells_).push_back(!value.is_null() && std::get<4>(payload));
      break;
    case 4:
      std::get<4>(cells_).push_back(value.is_null() ? std::nullopt
                                                    : std::optional(std::get<5>(payload)));
      break;
    case 5:
      std::get<5>(cells_).push_back(value.is_null() ? std::nullopt
                                                    : std::optional(std::get<6>(payload)));
      break;
  }
}

// Overwrites one existing cell and never extends the column; a slot past the end is ignored. A
// Null empties a String, Bytes or Json cell but leaves a number or Bool cell as it was, so the
// caller must write the null bit too.
void ColumnStorage::set(std::size_t slot, const ColumnValue& value) {
  if (slot >= size()) return;
  const auto& payload = value.payload();
  const bool null = value.is_null();
  switch (cells_.index()) {
    case 0:
      if (const auto* v = std::get_if<1>(&payload)) std::get<0>(cells_)[slot] = *v;
      break;
    case 1:
      if (const auto* v = std::get_if<2>(&payload)) std::get<1>(cells_)[slot] = *v;
      break;
    case 2:
      if (const auto* v = std::get_if<3>(&payload))
        std::get<2>(cells_)[slot] = *v;
      else if (null)
        std::get<2>(cells_)[slot].reset();
      break;
    case 3:
      if (const auto* v = std::get_if<4>(&payload)) std::get<3>(cells_).set(slot, *v);
      break;
    case 4:
      if (const auto* v = std::get_if<5>(&payload))
        std::get<4>(cells_)[slot] = *v;
      else if (null)
        std::get<4>(cells_)[slot].reset();
      break;
    case 5:
      if (const auto* v = std::get_if<6>(&payload))
        std::get<5>(cells_)[slot] = *v;
      else if (null)
        std::get<5>(cells_)[slot].reset();
      break;
  }
}

// Knows nothing of the null masks: an Int pushed as Null comes back as 0 from here. Code that
// wants the row's true value must ask the mask first, as read_row does.
ColumnValue ColumnStorage::get(std::size_t slot) const {
  if (slot >= size()) return ColumnValue::of_null();
  switch (cells_.index()) {
    case 0:
      return ColumnValue::of_int(std::get<0>(cells_)[slot]);
    case 1:
      return ColumnValue::of_float(std::get<1>(cells_)[slot]);
    case 2: {
      const auto& cell = std::get<2>(cells_)[slot];
      return cell ? ColumnValue::of_string(*cell) : ColumnValue::of_null();
    }
    case 3:
      return ColumnValue::of_bool(std::get<3>(cells_).get(slot));
    case 4: {
      const auto& cell = std::get<4>(cells_)[slot];
      return cell ? ColumnValue::of_bytes(*cell) : ColumnValue::of_null();
    }
    case 5: {
      const auto& cell = std::get<5>(cells_)[slot];
      return cell ? ColumnValue::of_json(*cell) : ColumnValue::of_null();
    }
  }
  return ColumnValue::of_null();
}

// ---- TableStorage -------------------------------------------------------------------------

TableStorage TableStorage::for_schema(TableSchema schema) {
  // The columns and null masks start with no cells, matching a table that has not issued a slot
  // yet.
  TableStorage storage;
  storage.columns.reserve(schema.columns.size());
  for (const ColumnDef& column : schema.columns) {
    storage.columns.push_back(ColumnStorage::make(column.column_type, kInitialColumnRoom));
  }
  storage.null_masks.resize(schema.columns.size());
  // Moved last, since the lines above still read the schema.
  storage.schema = std::move(schema);
  return storage;
}

// Expects one accepted value per column, which RelationalSlab::insert checks beforehand. Each
// column, null mask and the live mask grows by one, so the new cells sit at index next_row_id:
// after 5 inserts, with or without deletes, the next row gets slot 5.
RowId TableStorage::insert(std::vector<ColumnValue> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    columns[i].push(values[i]);
    null_masks[i].push_back(values[i].is_null());
  }
  live_rows.push_back(true);
  const RowId row_id = next_row_id++;
  ++live_count;
  // Each index maps a value to the slots inserted with it, in ascending order. Two rows with 7, at
  // slots 0 and 3, give the list 0, 3 under 7. A Null has no integer and is not listed, and an
  // index on a name that the schema lacks is passed over.
  for (auto& [column, by_value] : int_indexes) {
    const auto index = column_index(schema, column);
    if (!index) continue;
    if (const std::int64_t* value = values[*index].as_int()) by_value[*value].push_back(row_id);
  }
  return row_id;
}

// Does not ask whether the slot is live, so callers test that first.
std::vector<ColumnValue> TableStorage::read_row(RowId slot) const {
  std::vector<ColumnValue> row;
  row.reserve(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    row.push_back(null_masks[j].get(slot) ? ColumnValue::of_null() : columns[j].get(slot));
  }
  return row;
}

// Lengths count every slot ever issued, while live_count leaves out the deleted ones. After three
// inserts and one delete, each column and mask must have length 3 and the live mask two set bits.
bool TableStorage::consistent() const {
  const std::size_t width = schema.columns.size();
  if (columns.size() != width || null_masks.size() != width) return false;
  if (live_rows.size() != next_row_id || live_rows.count_ones() != live_count) return false;
  for (std::size_t j = 0; j < width; ++j) {
    if (columns[j].size() != next_row_id || null_masks[j].size() != next_row_id) return false;
  }
  return true;
}

// ---- PackedRows ---------------------------------------------------------------------------

double PackedRows::number(const Cell& cell) const { return std::bit_cast<double>(cell.word); }

// Keeps the first `count` rows; a count at or above the present number changes nothing. With width
// 3, a count of 2 keeps 6 cells. The byte buffer is not cut, so the offsets in the kept cells
// still hold.
void PackedRows::truncate(std::size_t count) {
  if (count >= slots.size()) return;
  slots.resize(count);
  cells.resize(count * width);
}

// ---- RelationalSlab -----------------------------------------------------------------------

platform::Result<void, RelationalError> RelationalSlab::create_table(std::string_view table,
                                                                     TableSchema schema) {
  std::unique_lock lock(mutex_);
  // One search does two jobs: it finds an existing table of that name, or else the place where the
  // new one belongs, which then serves as the insertion hint.
  auto it = tables_.lower_bound(lookup_key(table));
  if (it != tables_.end() && it->first == table) {
    return platform::fail(RelationalError::table_already_exists(std::string(table)));
  }
  tables_.emplace_hint(it, std::string(table), TableStorage::for_schema(std::move(schema)));
  return {};
}

platform::Result<void, RelationalError> RelationalSlab::drop_table(std::string_view table) {
  std::unique_lock lock(mutex_);
  if (tables_.erase(lookup_key(table)) == 0) return platform::fail(table_not_found(table));
  return {};
}

// Returns a copy, because the table may be dropped as soon as the lock is released.
std::optional<TableSchema> RelationalSlab::get_schema(std::string_view table) const {
  std::shared_lock lock(mutex_);
  const TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return std::nullopt;
  return storage->schema;
}

platform::Result<RowId, RelationalError> RelationalSlab::insert(std::string_view table,
                                                                std::vector<ColumnValue> values) {
  std::unique_lock lock(mutex_);
  TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  // The row must name every column, with an explicit Null where there is no value. This check also
  // keeps the indexing in the loop below and in TableStorage::insert within bounds.
  if (values.size() != storage->columns.size()) {
    return platform::fail(RelationalError::column_mismatch(storage->columns.size(), values.size()));
  }
  // Checked before anything is appended, so that a refused row leaves every column as long
  // as the others.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!storage->columns[i].accepts(values[i])) {
      return platform::fail(RelationalError::value_type_mismatch(storage->schema.columns[i].name));
    }
  }
  return storage->insert(std::move(values));
}

// Updates are applied in the order given, so a column named twice ends with the later value. Names
// that the schema lacks are skipped, and both failures come before the first write.
platform::Result<void, RelationalError> RelationalSlab::update_row(
    std::string_view table, RowId slot,
    std::span<const std::pair<std::string, ColumnValue>> updates) {
  std::unique_lock lock(mutex_);
  TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  if (!storage->is_live(slot)) return platform::fail(RelationalError::row_not_found(slot));
  for (const auto& [name, value] : updates) {
    const auto index = column_index(storage->schema, name);
    if (!index) continue;
    storage->columns[*index].set(slot, value);
    // Cell and null bit are written as a pair: a number cell keeps its old value when set to Null,
    // and a cell that was Null must lose its bit when it gets a value.
    storage->null_masks[*index].set(slot, value.is_null());
  }
  return {};
}

// Overwrites every cell of a live row. A wrong number of values is reported as row_not_found, just
// as a dead slot is.
platform::Result<void, RelationalError> RelationalSlab::restore_row(
    std::string_view table, RowId slot, std::span<const ColumnValue> values) {
  std::unique_lock lock(mutex_);
  TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  if (!storage->is_live(slot) || values.size() != storage->columns.size()) {
    return platform::fail(RelationalError::row_not_found(slot));
  }
  write_row(*storage, slot, values);
  return {};
}

platform::Result<void, RelationalError> RelationalSlab::restore_deleted_row(
    std::string_view table, RowId slot, std::span<const ColumnValue> values) {
  std::unique_lock lock(mutex_);
  TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  // The slot must have been issued and be dead now. The range test comes first so that the live
  // mask is not read past its end, and refusing a live slot keeps live_count from counting one row
  // twice.
  if (slot >= storage->next_row_id || storage->live_rows.get(slot) ||
      values.size() != storage->columns.size()) {
    return platform::fail(RelationalError::row_not_found(slot));
  }
  // The live bit and live_count change together, as TableStorage::consistent requires them to
  // agree. The old cells are still in place, so write_row only has to overwrite them.
  storage->live_rows.set(slot, true);
  ++storage->live_count;
  write_row(*storage, slot, values);
  return {};
}

// A slot that is not live gives false rather than an error, so deleting twice lowers the count
// once. The cells and null bits stay where they are, which lets restore_deleted_row bring the row
// back under the same number.
platform::Result<bool, RelationalError> RelationalSlab::delete_row(std::string_view table,
                                                                   RowId slot) {
  std::unique_lock lock(mutex_);
  TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  if (!storage->is_live(slot)) return false;
  storage->live_rows.set(slot, false);
  --storage->live_count;
  return true;
}

// Rows come in ascending slot order. The walk covers every slot ever issued, so its cost follows
// next_row_id and not the number of live rows.
platform::Result<std::vector<SlabRow>, RelationalError> RelationalSlab::scan_all(
    std::string_view table) const {
  std::shared_lock lock(mutex_);
  const TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  std::vector<SlabRow> rows;
  rows.reserve(storage->live_count);
  for (RowId slot = 0; slot < storage->next_row_id; ++slot) {
    if (storage->live_rows.get(slot)) rows.push_back({slot, storage->read_row(slot)});
  }
  return rows;
}

// Rows come in the order asked, and a slot given twice yields two rows. Slots that are not live
// are left out, so the result may be shorter than `slots`; match rows by the slot each one
// carries, not by position.
platform::Result<std::vector<SlabRow>, RelationalError> RelationalSlab::get_rows_by_indices(
    std::string_view table, std::span<const std::uint64_t> slots) const {
  std::shared_lock lock(mutex_);
  const TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  std::vector<SlabRow> rows;
  rows.reserve(slots.size());
  for (const std::uint64_t slot : slots) {
    if (storage->is_live(slot)) rows.push_back({slot, storage->read_row(slot)});
  }
  return rows;
}

// Gives the rows of scan_all in the same order, but with the texts gathered in one buffer instead
// of a value object for each cell.
platform::Result<PackedRows, RelationalError> RelationalSlab::pack_all(
    std::string_view table) const {
  std::shared_lock lock(mutex_);
  const TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  PackedRows packed = packed_for(*storage, storage->live_count);
  for (RowId slot = 0; slot < storage->next_row_id; ++slot) {
    if (storage->live_rows.get(slot)) pack_row(*storage, slot, packed);
  }
  return packed;
}

// Slots are treated as in get_rows_by_indices: order and repeats are kept, and those not live are
// dropped.
platform::Result<PackedRows, RelationalError> RelationalSlab::pack_rows_by_indices(
    std::string_view table, std::span<const std::uint64_t> slots) const {
  std::shared_lock lock(mutex_);
  const TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  PackedRows packed = packed_for(*storage, slots.size());
  for (const std::uint64_t slot : slots) {
    if (storage->is_live(slot)) pack_row(*storage, slot, packed);
  }
  return packed;
}

platform::Result<PackedColumns, RelationalError> RelationalSlab::pack_all_columns(
    std::string_view table) const {
  std::shared_lock lock(mutex_);
  const TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  std::vector<RowId> slots;
  slots.reserve(storage->live_count);
  for (RowId slot = 0; slot < storage->next_row_id; ++slot) {
    if (storage->live_rows.get(slot)) slots.push_back(slot);
  }
  // The gathered slots are distinct, ascending and below next_row_id, so an equal count proves
  // they are 0, 1, 2 and so on without a gap. With 4 slots issued and slot 2 deleted, 3 is not 4
  // and the whole-column copy is ruled out.
  const bool every_slot = slots.size() == storage->next_row_id;
  return pack_columns(*storage, std::move(slots), every_slot);
}

platform::Result<PackedColumns, RelationalError> RelationalSlab::pack_columns_by_indices(
    std::string_view table, std::span<const std::uint64_t> slots) const {
  std::shared_lock lock(mutex_);
  const TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  std::vector<RowId> live;
  live.reserve(slots.size());
  for (const std::uint64_t slot : slots) {
    if (storage->is_live(slot)) live.push_back(slot);
  }
  // Passed as false whatever the count, because the caller's slots may repeat or be out of order:
  // 1, 0 has the right length for a table of two rows, yet a straight copy would swap them.
  return pack_columns(*storage, std::move(live), false);
}

// The slice is built while the shared lock is held, so its cells and both masks belong to the same
// moment. A column of another type fails with column_not_found.
platform::Result<ColumnSlice<std::int64_t>, RelationalError> RelationalSlab::get_int_column(
    std::string_view table, std::string_view column) const {
  std::shared_lock lock(mutex_);
  return column_slice<std::int64_t, 0>(tables_, table, column);
}

platform::Result<ColumnSlice<double>, RelationalError> RelationalSlab::get_float_column(
    std::string_view table, std::string_view column) const {
  std::shared_lock lock(mutex_);
  return column_slice<double, 1>(tables_, table, column);
}

// Reads the count that inserts, deletes and restores keep up to date, so no slots are walked and
// deleted rows are not included.
platform::Result<std::uint64_t, RelationalError> RelationalSlab::row_count(
    std::string_view table) const {
  std::shared_lock lock(mutex_);
  const TableStorage* storage = find_table(tables_, table);
  if (storage == nullptr) return platform::fail(table_not_found(table));
  return storage->live_count;
}

std::size_t RelationalSlab::table_count() const {
  std::shared_lock lock(mutex_);
  return tables_.size();
}

void RelationalSlab::clear() {
  // The tables are freed after the lock is released, so readers do not wait on that.
  RelationalSlabSnapshot dropped;
  {
    std::unique_lock lock(mutex_);
    dropped.swap(tables_);
  }
}

// The whole map is copied under one shared lock, so all tables in the result are from the same
// instant; writers wait until the copy is done.
RelationalSlabSnapshot RelationalSlab::snapshot() const {
  std::shared_lock lock(mutex_);
  return tables_;
}

}  // namespace quorvel::tensor_store

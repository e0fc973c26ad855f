#pragma once

// The columnar relational slab: the rows of every relational table, held column by column.
//
// A table is a set of typed column stores that grow together, one cell per row slot, with a
// bit vector of live slots and one null mask per column. Rows are only ever appended: a
// row's slot (`RowId`, from 0 in insertion order) is its identity for the life of the table.
// Deleting a row clears its live bit and keeps its cells, so a delete can be undone in place
// and an integer or float column can be handed out as one contiguous array together with its
// live and null bits. Slots are never reused, moved or compacted; a table dropped and created
// again starts at slot 0.
//
// Null-ness is decided by the null mask alone. Setting a cell to Null leaves an Int, Float
// or Bool store holding its previous content in that slot (column reads show it); row reads
// give Null.
//
// Thread safety: one readers-writer lock guards all tables. Every operation takes it once,
// exclusively when it changes anything and shared otherwise, and releases it before
// returning, so reads see each write whole. The slab knows nothing of transactions: two
// separate calls may see different states.
//
// Errors: operations that fail change nothing. Finding nothing to do is not a failure
// (`delete_row` of a dead slot answers false, `get_rows_by_indices` skips dead slots,
// `update_row` skips unknown column names, `get_schema` answers absent).

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include "platform/error.hpp"
#include "platform/text/bit_vector.hpp"

namespace quorvel::tensor_store {

namespace relational_slab {

// The slab's error. Messages are lower-case; the relational engine carries them as the text
// of its own storage error.
class RelationalError {
 public:
  enum class Kind : std::uint8_t {
    TableNotFound,
    TableAlreadyExists,
    ColumnMismatch,
    IndexCreationFailed,
    RowNotFound,
    ColumnNotFound,
    ColumnAlreadyExists,
    // A value whose kind is neither Null nor its column's own: the column has no cell for it.
    ValueTypeMismatch,
  };

  static RelationalError table_not_found(std::string table) {
    return {Kind::TableNotFound, std::move(table)};
  }
  static RelationalError table_already_exists(std::string table) {
    return {Kind::TableAlreadyExists, std::move(table)};
  }
  static RelationalError column_mismatch(std::uint64_t expected, std::uint64_t got) {
    return {Kind::ColumnMismatch, {}, expected, got};
  }
  static RelationalError index_creation_failed(std::string column) {
    return {Kind::IndexCreationFailed, std::move(column)};
  }
  static RelationalError row_not_found(std::uint64_t slot) { return {Kind::RowNotFound, {}, slot}; }
  static RelationalError column_not_found(std::string column) {
    return {Kind::ColumnNotFound, std::move(column)};
  }
  static RelationalError column_already_exists(std::string column) {
    return {Kind::ColumnAlreadyExists, std::move(column)};
  }
  static RelationalError value_type_mismatch(std::string column) {
    return {Kind::ValueTypeMismatch, std::move(column)};
  }

  Kind kind() const { return kind_; }
  // The table or column name the error names (empty for the numeric kinds).
  const std::string& name() const { return name_; }
  // ColumnMismatch: the expected and the given value counts. RowNotFound: the slot (first).
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }

  std::string message() const;

  friend bool operator==(const RelationalError&, const RelationalError&) = default;

 private:
  RelationalError(Kind kind, std::string name, std::uint64_t first = 0, std::uint64_t second = 0)
      : kind_(kind), name_(std::move(name)), first_(first), second_(second) {}

  Kind kind_;
  std::string name_;
  std::uint64_t first_;
  std::uint64_t second_;
};

}  // namespace relational_slab

using relational_slab::RelationalError;

// A row's slot in its table. The relational engine's row id is the slot plus one.
using RowId = std::uint64_t;

// The type of a column, numbered as the relational engine numbers its column types.
enum class SlabColumnType : std::uint8_t { Int, Float, String, Bool, Bytes, Json };

// A cell value. Json carries the document's text; String and Json are distinct kinds that
// both hold text.
class ColumnValue {
 public:
  enum class Kind : std::uint8_t { Null, Int, Float, String, Bool, Bytes, Json };
  using Payload = std::variant<std::monostate, std::int64_t, double, std::string, bool,
                               std::vector<std::uint8_t>, std::string>;

  ColumnValue() = default;  // Null
  explicit ColumnValue(Payload payload) : payload_(std::move(payload)) {}

  static ColumnValue of_null() { return ColumnValue(); }
  static ColumnValue of_int(std::int64_t value) {
    return ColumnValue(Payload(std::in_place_index<1>, value));
  }
  static ColumnValue of_float(double value) {
    return ColumnValue(Payload(std::in_place_index<2>, value));
  }
  static ColumnValue of_string(std::string value) {
    return ColumnValue(Payload(std::in_place_index<3>, std::move(value)));
  }
  static ColumnValue of_bool(bool value) {
    return ColumnValue(Payload(std::in_place_index<4>, value));
  }
  static ColumnValue of_bytes(std::vector<std::uint8_t> value) {
    return ColumnValue(Payload(std::in_place_index<5>, std::move(value)));
  }
  static ColumnValue of_json(std::string text) {
    return ColumnValue(Payload(std::in_place_index<6>, std::move(text)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const Payload& payload() const { return payload_; }
  Payload& payload() { return payload_; }

  // The payload when the value is of that kind, else nullptr.
  const std::int64_t* as_int() const { return std::get_if<1>(&payload_); }
  const double* as_float() const { return std::get_if<2>(&payload_); }
  const std::string* as_string() const { return std::get_if<3>(&payload_); }
  const bool* as_bool() const { return std::get_if<4>(&payload_); }
  const std::vector<std::uint8_t>* as_bytes() const { return std::get_if<5>(&payload_); }
  const std::string* as_json() const { return std::get_if<6>(&payload_); }

  // Floats compare as numbers (NaN is unequal to itself).
  friend bool operator==(const ColumnValue&, const ColumnValue&) = default;

 private:
  Payload payload_;
};

struct ColumnDef {
  std::string name;
  SlabColumnType column_type = SlabColumnType::Int;
  // Kept for the relational engine, which checks it; the slab never does.
  bool nullable = false;

  static ColumnDef make(std::string name, SlabColumnType column_type, bool nullable) {
    return ColumnDef{std::move(name), column_type, nullable};
  }
  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct TableSchema {
  std::vector<ColumnDef> columns;
  // Carried through copies and snapshots unchanged; nothing reads it.
  std::optional<std::string> note;

  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

// The cells of one column, one per row slot. A Null cell holds 0, 0.0, absent or a 0 bit;
// whether a cell is Null is the null mask's business.
class ColumnStorage {
 public:
  // One alternative per SlabColumnType, in its order; String and Json share a cell type.
  using Cells = std::variant<std::vector<std::int64_t>, std::vector<double>,
                             std::vector<std::optional<std::string>>, platform::BitVector,
                             std::vector<std::optional<std::vector<std::uint8_t>>>,
                             std::vector<std::optional<std::string>>>;

  ColumnStorage() = default;
  explicit ColumnStorage(Cells cells) : cells_(std::move(cells)) {}
  // An empty store of `type` with room for `room` cells.
  static ColumnStorage make(SlabColumnType type, std::size_t room);

  SlabColumnType type() const { return static_cast<SlabColumnType>(cells_.index()); }
  std::size_t size() const;
  const Cells& cells() const { return cells_; }

  // Whether push can append `value`: Null or a value of the store's own kind.
  bool accepts(const ColumnValue& value) const;
  // Appends the value's cell, or the Null cell for Null. Precondition: accepts(value).
  void push(const ColumnValue& value);
  // Overwrites the cell at `slot` below size() with a value of the store's kind; String,
  // Bytes and Json stores also take Null (the cell becomes absent). Any other value, or a
  // slot at or past size(), leaves the store unchanged.
  void set(std::size_t slot, const ColumnValue& value);
  // The cell at `slot` as a value: Null past size() and for absent cells.
  ColumnValue get(std::size_t slot) const;

  friend bool operator==(const ColumnStorage&, const ColumnStorage&) = default;

 private:
  Cells cells_;
};

// The storage of one table. Copies are deep.
//
// Invariants: `columns` and `null_masks` have one entry per schema column; every column
// store, every null mask and `live_rows` hold exactly `next_row_id` cells or bits; and
// `live_count` is the number of set bits of `live_rows`. Decoding a snapshot refuses storage
// that breaks them.
struct TableStorage {
  // Value lists of integer columns: for a column name, the slots inserted with each value,
  // in insertion order. Only snapshot data brings entries; `insert` keeps existing ones up
  // to date, and nothing else touches them.
  using IntIndexes =
      absl::flat_hash_map<std::string, absl::btree_map<std::int64_t, std::vector<RowId>>>;

  TableSchema schema;
  std::vector<ColumnStorage> columns;
  platform::BitVector live_rows;
  std::vector<platform::BitVector> null_masks;
  std::uint64_t next_row_id = 0;
  std::uint64_t live_count = 0;
  IntIndexes int_indexes;

  // Empty storage for `schema`, each column with room for 100 cells.
  static TableStorage for_schema(TableSchema schema);

  // Appends a live row; `values` hold one value per column that the column accepts.
  RowId insert(std::vector<ColumnValue> values);
  // The row at `slot` (below next_row_id): one value per column in schema order, Null where
  // the null mask says so.
  std::vector<ColumnValue> read_row(RowId slot) const;
  bool is_live(RowId slot) const { return slot < next_row_id && live_rows.get(slot); }
  bool consistent() const;

  friend bool operator==(const TableStorage&, const TableStorage&) = default;
};

// Every table by name, ascending by bytes: what `snapshot` gives and restore takes.
using RelationalSlabSnapshot = absl::btree_map<std::string, TableStorage>;

// One row as read: its slot and one value per column in schema order.
struct SlabRow {
  RowId row_id = 0;
  std::vector<ColumnValue> values;

  friend bool operator==(const SlabRow&, const SlabRow&) = default;
};

// Rows read into one block: cells row after row, the payloads of texts, byte strings and Json
// texts back to back in one buffer, so that reading many rows costs a few growing buffers
// rather than a vector per row and a string per text.
struct PackedRows {
  struct Cell {
    // Int: the integer; Float: its bits; Bool: 0 or 1; String, Bytes and Json: the offset
    // of the payload in `bytes`.
    std::uint64_t word = 0;
    // String, Bytes and Json: the payload's length.
    std::uint64_t size = 0;
    ColumnValue::Kind kind = ColumnValue::Kind::Null;
  };

  // Cells per row: the table's column count when read.
  std::size_t width = 0;
  // One per row, in the order read.
  std::vector<RowId> slots;
  // slots.size() * width cells: row i's cells are cells[i * width] and on, in schema order.
  std::vector<Cell> cells;
  std::string bytes;

  std::size_t row_count() const { return slots.size(); }
  std::int64_t integer(const Cell& cell) const { return static_cast<std::int64_t>(cell.word); }
  double number(const Cell& cell) const;
  std::string_view text(const Cell& cell) const {
    return std::string_view(bytes.data() + cell.word, cell.size);
  }
  // Keeps the first `count` rows.
  void truncate(std::size_t count);
};

// Rows read into one block column by column, so that a reader of many rows pays for each
// cell once and no more: per column, one kind and one word per row (and for String, Bytes and
// Json columns the payload's length), the payloads back to back in one buffer as in PackedRows.
struct PackedColumns {
  struct Column {
    // One per row: Null or the column's own kind.
    std::vector<ColumnValue::Kind> kinds;
    // One per row, as PackedRows::Cell::word.
    std::vector<std::uint64_t> words;
    // One per row for String, Bytes and Json columns; empty for the others.
    std::vector<std::uint64_t> sizes;
  };

  // One per row, in the order read.
  std::vector<RowId> slots;
  // One per column of the table when read, in schema order.
  std::vector<Column> columns;
  std::string bytes;

  std::size_t row_count() const { return slots.size(); }
  // The cell of `row` in `column`, as PackedRows holds it; Null past the last column.
  PackedRows::Cell cell(std::size_t row, std::size_t column) const {
    if (column >= columns.size()) return {};
    const Column& cells = columns[column];
    return {cells.words[row], cells.sizes.empty() ? 0 : cells.sizes[row], cells.kinds[row]};
  }
  std::string_view text(const PackedRows::Cell& cell) const {
    return std::string_view(bytes.data() + cell.word, cell.size);
  }
};

// A whole integer or float column: `next_row_id` cells (deleted and Null slots hold whatever
// their cells hold), and the live and null bits as exactly the words that hold them.
template <typename T>
struct ColumnSlice {
  std::vector<T> cells;
  std::vector<std::uint64_t> live_words;
  std::vector<std::uint64_t> null_words;
};

class RelationalSlab {
 public:
  RelationalSlab() = default;
  // A slab holding `tables` as they stand.
  explicit RelationalSlab(RelationalSlabSnapshot tables) : tables_(std::move(tables)) {}
  static RelationalSlab restore(RelationalSlabSnapshot tables) {
    return RelationalSlab(std::move(tables));
  }

  RelationalSlab(const RelationalSlab&) = delete;
  RelationalSlab& operator=(const RelationalSlab&) = delete;

  // TableAlreadyExists when the name is taken (the schema is dropped).
  platform::Result<void, RelationalError> create_table(std::string_view table, TableSchema schema);
  platform::Result<void, RelationalError> drop_table(std::string_view table);
  std::optional<TableSchema> get_schema(std::string_view table) const;

  // Appends a row of one value per column in schema order and returns its slot.
  // ColumnMismatch when the value count differs from the column count; ValueTypeMismatch
  // when a value is neither Null nor of its column's kind. Either way no slot is taken.
  platform::Result<RowId, RelationalError> insert(std::string_view table,
                                                  std::vector<ColumnValue> values);

  // Sets the named cells of a live row, in the given order (a column named twice ends with
  // the later value); names that match no column are skipped. RowNotFound for a slot that
  // is not live.
  platform::Result<void, RelationalError> update_row(
      std::string_view table, RowId slot,
      std::span<const std::pair<std::string, ColumnValue>> updates);
  // Writes back every cell of a live row (undoing an update). RowNotFound when the slot is
  // not live or the value count differs from the column count.
  platform::Result<void, RelationalError> restore_row(std::string_view table, RowId slot,
                                                      std::span<const ColumnValue> values);
  // As restore_row for a deleted slot, which becomes live again (undoing a delete).
  platform::Result<void, RelationalError> restore_deleted_row(std::string_view table, RowId slot,
                                                              std::span<const ColumnValue> values);
  // Clears the live bit of a live slot and answers true; a deleted or unallocated slot
  // changes nothing and answers false. The cells stay.
  platform::Result<bool, RelationalError> delete_row(std::string_view table, RowId slot);

  // Every live row, slots ascending.
  platform::Result<std::vector<SlabRow>, RelationalError> scan_all(std::string_view table) const;
  // The live rows among `slots`, in the order given; a slot given twice comes back twice,
  // dead and unallocated slots are skipped.
  platform::Result<std::vector<SlabRow>, RelationalError> get_rows_by_indices(
      std::string_view table, std::span<const std::uint64_t> slots) const;
  // The same rows as scan_all and get_rows_by_indices, packed.
  platform::Result<PackedRows, RelationalError> pack_all(std::string_view table) const;
  platform::Result<PackedRows, RelationalError> pack_rows_by_indices(
      std::string_view table, std::span<const std::uint64_t> slots) const;
  // The same rows again (all live rows, or the live rows among `slots` in the order given),
  // packed column by column.
  platform::Result<PackedColumns, RelationalError> pack_all_columns(std::string_view table) const;
  platform::Result<PackedColumns, RelationalError> pack_columns_by_indices(
      std::string_view table, std::span<const std::uint64_t> slots) const;
  // The first column of that name, when its store is of the asked kind; ColumnNotFound
  // otherwise, whether the name is missing or the store is of another kind.
  platform::Result<ColumnSlice<std::int64_t>, RelationalError> get_int_column(
      std::string_view table, std::string_view column) const;
  platform::Result<ColumnSlice<double>, RelationalError> get_float_column(
      std::string_view table, std::string_view column) const;
  platform::Result<std::uint64_t, RelationalError> row_count(std::string_view table) const;

  // Drops every table.
  void clear();
  // A deep copy of every table.
  RelationalSlabSnapshot snapshot() const;
  std::size_t table_count() const;

 private:
  mutable std::shared_mutex mutex_;
  RelationalSlabSnapshot tables_;
};

}  // namespace quorvel::tensor_store

#pragma once

// `RowBlock`: the answer of a select as one block rather than a list of `Row`s. The column
// names are held once and the cells stay packed as the slab read them, so an answer of many
// rows costs a few buffers instead of a vector, a copy of every column name and a string per
// text for each row. A reader that turns the cells straight into its own objects (the Python
// module) skips the rows altogether; `row` gives each one as `select` would.
//
// A block is a plain value owning everything it holds; it may be moved to any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relational_engine/lib.hpp"
#include "relational_engine/value.hpp"
#include "tensor_store/slabs/relational_slab.hpp"

namespace quorvel::relational_engine {

struct RowBlock {
  using Cell = tensor_store::PackedRows::Cell;
  using CellKind = tensor_store::ColumnValue::Kind;

  // The schema's column names, in order: the names of every row's values.
  std::vector<std::string> columns;
  // One row per slot. A Json cell holds the document's compact text, as `select` gives it.
  tensor_store::PackedRows cells;

  std::size_t row_count() const { return cells.row_count(); }
  std::uint64_t id(std::size_t row) const { return cells.slots[row] + 1; }
  // The cell of `row` under columns[column]: Null where the row holds fewer cells.
  const Cell& cell(std::size_t row, std::size_t column) const {
    static constexpr Cell kNull{};
    return column < cells.width ? cells.cells[row * cells.width + column] : kNull;
  }
  // The value of cell(row, column) as `select` answers it.
  Value value(std::size_t row, std::size_t column) const;
  // Row `row` as `select` answers it.
  Row row(std::size_t row) const;
  // Keeps the first `count` rows.
  void truncate(std::size_t count) { cells.truncate(count); }
};

// A select's answer read column by column, for readers that take each cell once: the
// schema's column names, and the cells of each row under them.
struct ColumnBlock {
  using Cell = tensor_store::PackedRows::Cell;

  std::vector<std::string> columns;
  // Json cells hold the document's compact text, as in RowBlock.
  tensor_store::PackedColumns cells;

  std::size_t row_count() const { return cells.row_count(); }
  std::uint64_t id(std::size_t row) const { return cells.slots[row] + 1; }
  // The cell of `row` under columns[column]: Null where the table holds fewer columns.
  Cell cell(std::size_t row, std::size_t column) const { return cells.cell(row, column); }
  // The value of a cell as `select` answers it.
  Value value(const Cell& cell) const;
};

// The inner join as join_matches answers it (the same pairs, steps, checkpoints, events and
// errors) with both tables read column by column, for callers that build their own rows from
// the cells: the positions (in a, in b) of each pair, in the join's order.
struct JoinColumns {
  ColumnBlock a;
  ColumnBlock b;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
};
Result<JoinColumns> join_match_columns(const RelationalEngine& engine, std::string_view table_a,
                                       std::string_view table_b, std::string_view on_a,
                                       std::string_view on_b, const QueryOptions& options);

}  // namespace quorvel::relational_engine

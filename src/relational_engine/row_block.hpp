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
#include <vector>

#include "relational_engine/value.hpp"
#include "tensor_store/relational_slab.hpp"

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
  // Row `row` as `select` answers it.
  Row row(std::size_t row) const;
  // Keeps the first `count` rows.
  void truncate(std::size_t count) { cells.truncate(count); }
};

}  // namespace quorvel::relational_engine

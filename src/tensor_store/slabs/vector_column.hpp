#pragma once

// A second, contiguous copy of the dense vectors that embedding records ("emb:" keys) hold in
// one field, so that an exact search reads every vector in place instead of copying each
// record out of the metadata slab.
//
// Rows are grouped by length: a block holds all vectors of one dimension side by side, with
// each row's full store key and its eight-lane sum of squares (simd::sum_of_squares) beside
// it. A sparse field is laid out expanded only when its dense form is at most kExpandRatio
// times as many floats as it stores pairs; any other is kept as its stored pairs (in their
// canonical form) among the block's sparse rows, so that no record costs the column more
// than a few times what it holds, whatever dimension it declares. Rows have no order: a
// removed row's place is taken by the block's last row of its kind.
//
// The column is built from the metadata slab by the first reader, so a store that is loaded
// or filled and never searched pays nothing for it; until then writers leave it alone. From
// then on the router changes the column and the metadata slab under one `Writer`, so a reader
// holding a `Reader` sees each key's row exactly as the metadata slab holds its record.
//
// Thread safety: one readers-writer lock. Readers share it for as long as they hold a
// `Reader`; a `Writer`, and the first reader while it builds, hold it exclusively. The lock
// is always taken before a lock of the metadata slab.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tensor_store/slabs/metadata_slab.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/vector_index/scan_allocator.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_store {

class VectorColumn {
 public:
  // A sparse field's dense form may take this many times as many floats as it stores pairs
  // before the column keeps the pairs instead.
  static constexpr std::size_t kExpandRatio = 8;

  // A row kept as its stored pairs.
  struct SparseRow {
    std::string key;
    SparseVector vector;  // canonical (SparseVector::is_canonical)
    float squares = 0.0f;
  };

  // The vectors of one length.
  struct Block {
    std::size_t dimension = 0;
    std::vector<float, ScanAllocator<float>>
        values;  // row i at [i * dimension, (i + 1) * dimension)
    std::vector<float> squares;
    std::vector<std::string> keys;
    std::vector<SparseRow> sparse;

    // Rows laid out in `values`.
    std::size_t count() const { return keys.size(); }
    const float* row(std::size_t i) const { return values.data() + i * dimension; }
    // The dense rows, then the sparse ones.
    std::size_t rows() const { return keys.size() + sparse.size(); }
    const std::string& key(std::size_t i) const {
      return i < keys.size() ? keys[i] : sparse[i - keys.size()].key;
    }
  };

  class Reader {
   public:
    Reader(const VectorColumn& column, std::shared_lock<std::shared_mutex> lock)
        : column_(&column), lock_(std::move(lock)) {}
    // The block of vectors of `dimension` floats; nullptr when there is none.
    const Block* block(std::size_t dimension) const;
    // The dimensions that have a block with at least one row, ascending.
    std::vector<std::size_t> dimensions() const;

   private:
    const VectorColumn* column_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class Writer {
   public:
    explicit Writer(VectorColumn& column) : column_(&column), lock_(column.mutex_) {}
    // The row of `key` becomes the record's field, or goes when the field is missing, empty
    // or not a vector.
    void set(std::string_view key, const TensorData& record);
    void remove(std::string_view key);
    void clear();

   private:
    VectorColumn* column_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // A column of the field `field` of the records whose keys begin with `prefix`.
  VectorColumn(std::string prefix, std::string field)
      : prefix_(std::move(prefix)), field_(std::move(field)) {}
  VectorColumn(const VectorColumn&) = delete;
  VectorColumn& operator=(const VectorColumn&) = delete;

  const std::string& field() const { return field_; }
  // Read access; the first read builds the column from `records`, which must be the metadata
  // slab the router changes along with this column.
  Reader read(const MetadataSlab& records);
  Writer write() { return Writer(*this); }

 private:
  struct Place {
    std::size_t dimension;
    std::size_t row;
    bool sparse;  // a row of the block's `sparse` list
  };

  Block& block_locked(std::size_t dimension);
  void set_locked(std::string_view key, const TensorData& record);
  void remove_locked(std::string_view key);

  const std::string prefix_;
  const std::string field_;
  bool built_ = false;
  mutable std::shared_mutex mutex_;
  absl::flat_hash_map<std::size_t, std::unique_ptr<Block>> blocks_;
  absl::flat_hash_map<std::string, Place> places_;
};

}  // namespace quorvel::tensor_store

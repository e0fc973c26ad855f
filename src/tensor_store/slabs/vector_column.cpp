/*
 * Keeps the vectors of one record field as contiguous rows grouped by length, in step with the
 * records they come from. The first read scans the records and builds the rows; later writes go
 * through set_locked and remove_locked, which update the blocks and the key-to-place map together.
 * Each stored row has exactly one entry in that map, so any step that moves a row must also
 * correct its entry.
 */
#include "tensor_store/slabs/vector_column.hpp"

#include <algorithm>
#include <utility>

#include "tensor_store/vector_index/simd.hpp"

namespace quorvel::tensor_store {

// Removals leave an emptied block in the map, so one without rows counts as absent too. The
// pointer is good only while this Reader holds its shared lock.
const VectorColumn::Block* VectorColumn::Reader::block(std::size_t dimension) const {
  const auto found = column_->blocks_.find(dimension);
  if (found == column_->blocks_.end() || found->second->rows() == 0) return nullptr;
  return found->second.get();
}

std::vector<std::size_t> VectorColumn::Reader::dimensions() const {
  std::vector<std::size_t> found;
  for (const auto& [dimension, block] : column_->blocks_) {
    if (block->rows() > 0) found.push_back(dimension);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A shared_mutex cannot turn an exclusive lock into a shared one, so after building, the loop goes
// round again to take the shared lock it returns.
VectorColumn::Reader VectorColumn::read(const MetadataSlab& records) {
  while (true) {
    std::shared_lock shared(mutex_);
    if (built_) return Reader(*this, std::move(shared));
    shared.unlock();
    std::unique_lock exclusive(mutex_);
    // Another reader may have built the column between the two locks.
    if (built_) continue;
    // The scan runs under the exclusive lock, so no Writer can slip a change in between it and
    // built_.
    std::vector<std::pair<std::string, TensorData>> entries = records.scan(prefix_);
    places_.reserve(entries.size());
    // Room for all of them at the first one's length, the usual case, saves the regrowth.
    if (!entries.empty()) {
      if (const TensorValue* first = entries.front().second.get(field_)) {
        if (const auto* dense = first->as_vector(); dense != nullptr && !dense->empty()) {
          std::unique_ptr<Block>& slot = blocks_[dense->size()];
          if (!slot) slot = std::make_unique<Block>();
          slot->dimension = dense->size();
          slot->values.reserve(entries.size() * dense->size());
          slot->squares.reserve(entries.size());
          slot->keys.reserve(entries.size());
        }
      }
    }
    for (const auto& [key, record] : entries) set_locked(key, record);
    built_ = true;
  }
}

void VectorColumn::Writer::set(std::string_view key, const TensorData& record) {
  if (column_->built_) column_->set_locked(key, record);
}

void VectorColumn::Writer::remove(std::string_view key) {
  if (column_->built_) column_->remove_locked(key);
}

namespace {

// Whether a sparse field's dense form is small enough, beside what it stores, to be laid out.
bool expands(const SparseVector& sparse) {
  // Three pairs allow up to 24 floats (8 * 3); at dimension 25 the pairs are kept. With no pairs
  // the limit is 8.
  const std::size_t pairs = std::min(sparse.positions().size(), sparse.values().size());
  return sparse.dimension() <= VectorColumn::kExpandRatio * std::max<std::size_t>(pairs, 1);
}

}  // namespace

VectorColumn::Block& VectorColumn::block_locked(std::size_t dimension) {
  std::unique_ptr<Block>& slot = blocks_[dimension];
  if (!slot) {
    slot = std::make_unique<Block>();
    slot->dimension = dimension;
  }
  return *slot;
}

// Replaces, moves, adds or drops the key's row. The caller must hold the lock exclusively.
void VectorColumn::set_locked(std::string_view key, const TensorData& record) {
  const TensorValue* value = record.get(field_);
  // Declared out here because the span may view it until the floats are copied into the block.
  std::vector<float> expanded;
  std::span<const float> vector;
  if (value != nullptr) {
    if (const auto* dense = value->as_vector()) {
      vector = *dense;
    } else if (const auto* sparse = value->as_sparse()) {
      if (sparse->dimension() > 0 && !expands(*sparse)) {
        // The old row goes first, since emplace below would leave an existing place unchanged.
        remove_locked(key);
        Block& block = block_locked(static_cast<std::size_t>(sparse->dimension()));
        SparseVector pairs = sparse->canonical();
        const float squares = pairs.eight_lane_sum_of_squares();
        block.sparse.push_back({std::string(key), std::move(pairs), squares});
        places_.emplace(std::string(key), Place{block.dimension, block.sparse.size() - 1, true});
        return;
      }
      expanded = sparse->to_dense();
      vector = expanded;
    }
  }
  if (vector.empty()) {
    remove_locked(key);
    return;
  }
  auto place = places_.find(absl::string_view(key.data(), key.size()));
  // A row that changes kind or length belongs in another list or block, so it is removed and
  // appended anew; otherwise it is overwritten where it stands.
  if (place != places_.end() &&
      (place->second.sparse || place->second.dimension != vector.size())) {
    remove_locked(key);
    place = places_.end();
  }
  Block& block = block_locked(vector.size());
  const float squares = simd::sum_of_squares(vector);
  if (place != places_.end()) {
    const std::size_t row = place->second.row;
    std::copy(vector.begin(), vector.end(), block.values.begin() + row * block.dimension);
    block.squares[row] = squares;
    return;
  }
  block.values.insert(block.values.end(), vector.begin(), vector.end());
  block.squares.push_back(squares);
  block.keys.emplace_back(key);
  // The key is already appended, so count() - 1 is the new row: with two rows of dimension 3
  // before, the floats start at 6 and the row is 2.
  places_.emplace(std::string(key), Place{block.dimension, block.count() - 1, false});
}

// built_ stays as it was, so a built column goes on taking writes from empty.
void VectorColumn::Writer::clear() {
  column_->blocks_.clear();
  column_->places_.clear();
}

void VectorColumn::remove_locked(std::string_view key) {
  const auto place = places_.find(absl::string_view(key.data(), key.size()));
  if (place == places_.end()) return;
  const auto [dimension, row, sparse] = place->second;
  places_.erase(place);
  Block& block = *blocks_.at(dimension);
  if (sparse) {
    // When the removed row is itself the last, its place is already erased and the lookup below
    // would fail.
    if (row + 1 != block.sparse.size()) {
      block.sparse[row] = std::move(block.sparse.back());
      places_.at(block.sparse[row].key).row = row;
    }
    block.sparse.pop_back();
    return;
  }
  const std::size_t last = block.count() - 1;
  if (row != last) {
    // With dimension 2 and three rows, removing row 0 copies floats 4 and 5 over 0 and 1, then
    // cuts values to 4 floats.
    std::copy_n(block.values.begin() + last * dimension, dimension,
                block.values.begin() + row * dimension);
    block.squares[row] = block.squares[last];
    block.keys[row] = std::move(block.keys[last]);
    places_.at(block.keys[row]).row = row;
  }
  block.values.resize(last * dimension);
  block.squares.pop_back();
  block.keys.pop_back();
}

}  // namespace quorvel::tensor_store

#pragma once

// A vector kept as its differences from an archetype vector. The system keeps no archetype
// registry, so a delta is never turned back into the whole vector; it is only compared as
// the sparse vector of its differences.
//
// A plain value; copies are deep. Not synchronised: share it read-only or guard it.

#include <cstdint>
#include <vector>

#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_store {

// The difference values[i] at positions[i], for i below the shorter list's length.
struct DeltaVector {
  std::vector<std::uint16_t> positions;
  std::vector<float> values;
  std::uint64_t dimension = 0;

  // The differences alone, as SparseVector::from_parts makes them: zero differences dropped,
  // pairs ordered by position, pairs outside the dimension dropped.
  SparseVector to_sparse_delta() const;

  friend bool operator==(const DeltaVector&, const DeltaVector&) = default;
};

}  // namespace quorvel::tensor_store

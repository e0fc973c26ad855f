/*
 * Widens 16-bit positions to the 32-bit ones SparseVector takes, leaving ordering and filtering to
 * from_parts.
 */
#include "tensor_store/vector_index/delta_vector.hpp"

namespace quorvel::tensor_store {

SparseVector DeltaVector::to_sparse_delta() const {
  return SparseVector::from_parts(
      dimension, std::vector<std::uint32_t>(positions.begin(), positions.end()), values);
}

}  // namespace quorvel::tensor_store

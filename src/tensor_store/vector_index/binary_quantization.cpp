/*
 * Expands packed bits to floats one component at a time: component 70 comes from bit 6 of word 1,
 * with the bounds test ahead of the read.
 */
#include "tensor_store/vector_index/binary_quantization.hpp"

namespace quorvel::tensor_store {

std::vector<float> BinaryVector::to_dense() const {
  std::vector<float> dense;
  dense.reserve(dimension);
  for (std::uint64_t i = 0; i < dimension; ++i) {
    const std::uint64_t word = i / 64;
    const bool set = word < bits.size() && ((bits[word] >> (i % 64)) & 1) != 0;
    dense.push_back(set ? 1.0f : -1.0f);
  }
  return dense;
}

}  // namespace quorvel::tensor_store

#pragma once

// A vector of +1.0 and -1.0 components kept as one bit each.
//
// A plain value; copies are deep. Not synchronised: share it read-only or guard it.

#include <cstdint>
#include <vector>

namespace quorvel::tensor_store {

// Component i is bit (i mod 64) of word i / 64, least significant first: set for +1.0, clear
// for -1.0. `bits` should hold at least ceil(dimension / 64) words; components past the words
// it holds read as clear bits.
struct BinaryVector {
  std::vector<std::uint64_t> bits;
  std::uint64_t dimension = 0;

  // `dimension` components of +1.0 and -1.0.
  std::vector<float> to_dense() const;

  friend bool operator==(const BinaryVector&, const BinaryVector&) = default;
};

}  // namespace quorvel::tensor_store

#include "tensor_compress/rle.hpp"

#include <algorithm>
#include <cstddef>

namespace quorvel::tensor_compress::rle {

std::optional<std::vector<std::int64_t>> rle_decode(const RleEncoded& encoded) {
  // Only the runs that have a value are counted: a stored list may carry run lengths past
  // its values, and reserving for those would ask for memory that is never used.
  const std::size_t runs = std::min(encoded.values.size(), encoded.run_lengths.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < runs; ++i) total += encoded.run_lengths[i];
  if (total > kMaxDecodedLength) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(total);
  for (std::size_t i = 0; i < runs; ++i)
    out.insert(out.end(), encoded.run_lengths[i], encoded.values[i]);
  return out;
}

}  // namespace quorvel::tensor_compress::rle

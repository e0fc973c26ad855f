#pragma once

#include <cstdint>

namespace quorvel::tensor_compress {

// The longest vector a stored compressed form (a tensor train, a sparse vector, a run-length
// list) is decoded into. Such forms name their length by numbers alone, so a few bytes of a
// file could otherwise ask for any amount of memory.
inline constexpr std::uint64_t kMaxDecodedLength = std::uint64_t{1} << 24;

}  // namespace quorvel::tensor_compress

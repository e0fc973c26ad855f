#pragma once

// Run-length lists of signed 64-bit integers. Only decoding exists: stored files may carry
// the form, and nothing writes it.

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor_compress/limits.hpp"

namespace quorvel::tensor_compress {

// values[i] repeated run_lengths[i] times, for i below the shorter list's length.
struct RleEncoded {
  std::vector<std::int64_t> values;
  std::vector<std::uint32_t> run_lengths;

  friend bool operator==(const RleEncoded&, const RleEncoded&) = default;
};

namespace rle {

// The runs in order; values or run lengths beyond the shorter list are ignored. The output is
// sized once, from the run lengths that are used. Nothing when those runs add up to more than
// kMaxDecodedLength values: a stored list whose few bytes would ask for gigabytes is refused.
// Pure and thread-safe.
std::optional<std::vector<std::int64_t>> rle_decode(const RleEncoded& encoded);

}  // namespace rle
}  // namespace quorvel::tensor_compress

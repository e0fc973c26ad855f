/*
 * Builds a ready-made compression configuration from a vector dimension.
 */
#include "tensor_compress/lib.hpp"

namespace quorvel::tensor_compress {

platform::Result<CompressionConfig, TTError> CompressionConfig::balanced(std::uint64_t d) {
  // Checked before TTConfig::for_dim, which would report zero as EmptyVector instead of
  // InvalidShape.
  if (d == 0) return platform::fail(TTError::invalid_shape("invalid dimension"));
  QUORVEL_ASSIGN_OR_RETURN(TTConfig tensor_mode, TTConfig::for_dim(d));
  return CompressionConfig{std::move(tensor_mode), true, true};
}

}  // namespace quorvel::tensor_compress

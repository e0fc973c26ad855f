/*
 * Turns an error into its text: the kind picks the fixed wording, and the payload stored by the
 * factory that built the error fills the blanks.
 */
#include "tensor_blob/error.hpp"

#include <fmt/format.h>

namespace quorvel::tensor_blob {

std::string BlobError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("artifact not found: {}", text_);
    case Kind::ChunkMissing:
      return fmt::format("chunk missing: {}", text_);
    case Kind::ChecksumMismatch:
      return fmt::format("checksum mismatch: expected {}, got {}", text_, second_);
    case Kind::Storage:
      return fmt::format("storage error: {}", text_);
    case Kind::Graph:
      return fmt::format("graph error: {}", text_);
    case Kind::Vector:
      return fmt::format("vector error: {}", text_);
    case Kind::InvalidArtifactId:
      return fmt::format("invalid artifact id: {}", text_);
    case Kind::InvalidConfig:
      return fmt::format("invalid config: {}", text_);
    case Kind::Io:
      return fmt::format("io error: {}", text_);
    case Kind::Gc:
      return fmt::format("gc error: {}", text_);
    case Kind::AlreadyExists:
      return fmt::format("artifact already exists: {}", text_);
    case Kind::EmptyData:
      return "empty data provided";
    case Kind::DimensionMismatch:
      // Reads the numeric fields instead of the strings, which stay empty for this kind:
      // dimension_mismatch(3, 4) gives "expected 3, got 4".
      return fmt::format("dimension mismatch: expected {}, got {}", expected_, got_);
  }
  // Reached only if kind_ holds no listed enumerator. Without a default label, compilers can warn
  // when a new kind lacks its case.
  return {};
}

}  // namespace quorvel::tensor_blob

/*
 * Turns a checkpoint error into text by its kind: a fixed prefix plus the stored text, except that
 * Blob takes its detail from the wrapped error and Cancelled adds none.
 */
#include "tensor_checkpoint/error.hpp"

#include <fmt/format.h>

namespace quorvel::tensor_checkpoint {

std::string CheckpointError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("checkpoint not found: {}", text_);
    case Kind::Storage:
      return fmt::format("storage error: {}", text_);
    case Kind::Serialization:
      return fmt::format("serialization error: {}", text_);
    case Kind::Deserialization:
      return fmt::format("deserialization error: {}", text_);
    case Kind::Blob:
      // An unset blob_ yields an empty detail instead of being dereferenced.
      return fmt::format("blob error: {}", blob_ ? blob_->message() : "");
    case Kind::Snapshot:
      return fmt::format("snapshot error: {}", text_);
    case Kind::Cancelled:
      return "operation cancelled by user";
    case Kind::InvalidId:
      return fmt::format("invalid checkpoint id: {}", text_);
    case Kind::Retention:
      return fmt::format("retention error: {}", text_);
  }
  // Reached only if kind_ holds none of the listed values.
  return {};
}

}  // namespace quorvel::tensor_checkpoint

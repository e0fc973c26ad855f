#pragma once

// `CheckpointError`: the one error of every checkpoint operation, each kind rendered by its
// fixed message. The router shows the message inside its own checkpoint error.

#include <optional>
#include <string>

#include "tensor_blob/error.hpp"

namespace quorvel::tensor_checkpoint {

class CheckpointError {
 public:
  enum class Kind {
    NotFound,         // "checkpoint not found: {}"
    Storage,          // "storage error: {}"
    Serialization,    // "serialization error: {}"
    Deserialization,  // "deserialization error: {}"
    Blob,             // "blob error: {}" with the blob store's message
    Snapshot,         // "snapshot error: {}"
    Cancelled,        // "operation cancelled by user"
    InvalidId,        // "invalid checkpoint id: {}"
    Retention,        // "retention error: {}"
  };

  static CheckpointError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static CheckpointError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static CheckpointError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static CheckpointError deserialization(std::string text) {
    return {Kind::Deserialization, std::move(text)};
  }
  static CheckpointError blob(tensor_blob::BlobError error) {
    CheckpointError out{Kind::Blob, {}};
    out.blob_ = std::move(error);
    return out;
  }
  static CheckpointError snapshot(std::string text) { return {Kind::Snapshot, std::move(text)}; }
  static CheckpointError cancelled() { return {Kind::Cancelled, {}}; }
  static CheckpointError invalid_id(std::string text) { return {Kind::InvalidId, std::move(text)}; }
  static CheckpointError retention(std::string text) { return {Kind::Retention, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The blob store's error of a Blob error.
  const std::optional<tensor_blob::BlobError>& blob_error() const { return blob_; }
  std::string message() const;

  friend bool operator==(const CheckpointError&, const CheckpointError&) = default;

 private:
  CheckpointError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<tensor_blob::BlobError> blob_;
};

}  // namespace quorvel::tensor_checkpoint

#pragma once

// `BlobError`: the one error of the blob store. Each kind renders one fixed message with its
// payload; callers of the blob store show that message inside their own errors.

#include <cstdint>
#include <string>

#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_blob {

class BlobError {
 public:
  enum class Kind {
    NotFound,           // "artifact not found: {}"
    ChunkMissing,       // "chunk missing: {}"
    ChecksumMismatch,   // "checksum mismatch: expected {}, got {}"
    Storage,            // "storage error: {}"
    Graph,              // "graph error: {}"
    Vector,             // "vector error: {}"
    InvalidArtifactId,  // "invalid artifact id: {}"
    InvalidConfig,      // "invalid config: {}"
    Io,                 // "io error: {}"
    Gc,                 // "gc error: {}"
    AlreadyExists,      // "artifact already exists: {}"
    EmptyData,          // "empty data provided"
    DimensionMismatch,  // "dimension mismatch: expected {}, got {}"
  };

  static BlobError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static BlobError chunk_missing(std::string key) { return {Kind::ChunkMissing, std::move(key)}; }
  static BlobError checksum_mismatch(std::string expected, std::string got) {
    return {Kind::ChecksumMismatch, std::move(expected), std::move(got)};
  }
  static BlobError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  // Storage carrying the store error's own message.
  static BlobError from_store(const tensor_store::TensorStoreError& error) {
    return storage(error.message());
  }
  static BlobError graph(std::string text) { return {Kind::Graph, std::move(text)}; }
  static BlobError vector(std::string text) { return {Kind::Vector, std::move(text)}; }
  static BlobError invalid_artifact_id(std::string text) {
    return {Kind::InvalidArtifactId, std::move(text)};
  }
  static BlobError invalid_config(std::string text) {
    return {Kind::InvalidConfig, std::move(text)};
  }
  static BlobError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static BlobError gc(std::string text) { return {Kind::Gc, std::move(text)}; }
  static BlobError already_exists(std::string text) {
    return {Kind::AlreadyExists, std::move(text)};
  }
  static BlobError empty_data() { return {Kind::EmptyData, {}}; }
  static BlobError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    BlobError error{Kind::DimensionMismatch, {}};
    error.expected_ = expected;
    error.got_ = got;
    return error;
  }

  Kind kind() const { return kind_; }
  // The payload text (the expected text of ChecksumMismatch).
  const std::string& text() const { return text_; }
  std::string message() const;

  friend bool operator==(const BlobError&, const BlobError&) = default;

 private:
  BlobError(Kind kind, std::string text, std::string second = {})
      : kind_(kind), text_(std::move(text)), second_(std::move(second)) {}

  Kind kind_;
  std::string text_;
  std::string second_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
};

}  // namespace quorvel::tensor_blob

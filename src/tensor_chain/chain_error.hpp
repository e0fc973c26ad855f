/*
 * Declares five error classes for the lower layers and ChainError, which can wrap each of them.
 * Every class derives from KindedError over its own enum and offers static factories, so callers
 * pass values and leave the kind and the wording to the factory. Errors travel upward: a lower
 * factory builds the cause, then a ChainError factory folds its message into one of the first five
 * chain kinds. A snapshot buffer error can get there directly or through StreamingError.
 */
#pragma once

// ChainError: the one error of the chain and the cluster, and the error payloads of the layers
// beneath them (the consensus log, atomic file writes, snapshot buffers and streaming, change
// embeddings). Each error is a kind and the text it renders; the texts never change, because
// callers embed them in their own messages ("Chain error: {}", "network error: {}").

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tensor_chain/kinded_error.hpp"

namespace quorvel::tensor_chain {

namespace raft_wal {

// Declared before the class because the KindedError base takes the enum as its template argument;
// the class then exposes it as `Kind`. The other errors below follow the same pattern.
enum class WalErrorKind : std::uint8_t {
  Io,
  DiskSpaceLow,
  SizeLimitExceeded,
  ChecksumMismatch,
  Serialization
};

class WalError : public KindedError<WalErrorKind> {
 public:
  using Kind = WalErrorKind;
  static WalError io(std::string_view cause);
  static WalError disk_space_low(std::uint64_t available, std::uint64_t required);
  // `size` comes before `limit`; both have the same type, so the compiler does not catch a swap.
  static WalError size_limit_exceeded(std::uint64_t size, std::uint64_t limit);
  static WalError checksum_mismatch(std::uint64_t entry, std::uint32_t expected, std::uint32_t got);
  static WalError serialization(std::string_view cause);

 private:
  using KindedError::KindedError;
};

}  // namespace raft_wal

enum class AtomicIoErrorKind : std::uint8_t { Io, NoParentDirectory };

class AtomicIoError : public KindedError<AtomicIoErrorKind> {
 public:
  using Kind = AtomicIoErrorKind;
  static AtomicIoError io(std::string_view cause);
  static AtomicIoError no_parent_directory(std::string_view path);

 private:
  using KindedError::KindedError;
};

enum class SnapshotBufferErrorKind : std::uint8_t { Io, OutOfBounds, NotFinalized };

class SnapshotBufferError : public KindedError<SnapshotBufferErrorKind> {
 public:
  using Kind = SnapshotBufferErrorKind;
  static SnapshotBufferError io(std::string_view cause);
  // Takes a start and a length rather than an end position; `total` is the size that the access is
  // measured against.
  static SnapshotBufferError out_of_bounds(std::uint64_t offset, std::uint64_t len,
                                           std::uint64_t total);
  static SnapshotBufferError not_finalized();

 private:
  using KindedError::KindedError;
};

// Buffer marks a wrapped SnapshotBufferError; the other kinds are raised by streaming itself, Io
// included, so an I/O failure inside a buffer arrives here as Buffer.
enum class StreamingErrorKind : std::uint8_t {
  Io,
  Buffer,
  Serialization,
  InvalidFormat,
  UnexpectedEof
};

class StreamingError : public KindedError<StreamingErrorKind> {
 public:
  using Kind = StreamingErrorKind;
  static StreamingError io(std::string_view cause);
  // The cause is needed only during the call, since its message is formatted into the new text.
  static StreamingError buffer(const SnapshotBufferError& cause);
  static StreamingError serialization(std::string_view cause);
  static StreamingError invalid_format(std::string_view cause);
  static StreamingError unexpected_eof();

 private:
  using KindedError::KindedError;
};

enum class DeltaErrorKind : std::uint8_t { NotComputed, AlreadyComputed, DimensionMismatch };

// Wrapped by ChainError::embedding under the kind EmbeddingError, so neither the name nor the
// prefix says "delta" once it is a ChainError.
class DeltaError : public KindedError<DeltaErrorKind> {
 public:
  using Kind = DeltaErrorKind;
  static DeltaError not_computed();
  static DeltaError already_computed();
  static DeltaError dimension_mismatch(std::uint64_t before, std::uint64_t after);

 private:
  using KindedError::KindedError;
};

// The first five kinds wrap the errors declared above. The enum is scoped, which lets enumerators
// share their names with those classes. Each further kind needs either a pattern in text_template
// or a factory of its own in ChainError.
enum class ChainErrorKind : std::uint8_t {
  WalError,
  AtomicIoError,
  SnapshotBufferError,
  StreamingError,
  EmbeddingError,
  ValidationFailed,
  InvalidHash,
  BlockNotFound,
  TransactionFailed,
  WorkspaceError,
  CheckpointError,
  CodebookError,
  InvalidTransition,
  SemanticConflict,
  MergeFailed,
  ConsensusError,
  NetworkError,
  SerializationError,
  StorageError,
  GraphError,
  CryptoError,
  InvalidGossipSignature,
  GossipReplay,
  UnknownGossipSender,
  EmptyChain,
  InvalidState,
  QueueFull,
  SnapshotError,
  NotLeader,
  MembershipChangeInProgress,
  NodeNotFound,
  DeadlockDetected,
  HandlerTimeout,
  MessageValidationFailed,
  InvalidEmbedding,
  NumericOutOfBounds,
  UpdateIntegrityFailed,
  BatchIntegrityFailed,
  ClockError,
};

class ChainError : public KindedError<ChainErrorKind> {
 public:
  using Kind = ChainErrorKind;

  // These five accept a lower-layer error and keep its text but not its kind.
  static ChainError wal(const raft_wal::WalError& cause);
  static ChainError atomic_io(const AtomicIoError& cause);
  static ChainError snapshot_buffer(const SnapshotBufferError& cause);
  static ChainError streaming(const StreamingError& cause);
  static ChainError embedding(const DeltaError& cause);
  // The kinds whose payload is one text.
  static ChainError text(Kind kind, std::string_view text);
  // Both arguments are text, so the order matters: the expected hash first, then the one found.
  static ChainError invalid_hash(std::string_view expected, std::string_view got);
  static ChainError block_not_found(std::uint64_t height);
  static ChainError semantic_conflict(float similarity);
  static ChainError gossip_replay(std::string_view sender, std::uint64_t sequence);
  static ChainError unknown_gossip_sender(std::string_view sender);
  static ChainError empty_chain();
  static ChainError queue_full(std::uint64_t pending);
  static ChainError not_leader();
  static ChainError membership_change_in_progress(std::uint64_t index);
  static ChainError node_not_found(std::string_view node_id);
  // `victim` is printed as given and is not checked against the ids in `cycle`.
  static ChainError deadlock_detected(std::span<const std::uint64_t> cycle, std::uint64_t victim);
  static ChainError handler_timeout(std::string_view operation, std::uint64_t millis);
  static ChainError message_validation_failed(std::string_view field, std::string_view reason);
  static ChainError invalid_embedding(std::uint64_t dimension, std::string_view reason);
  // One signature serves integers and floating-point values because the caller passes the value
  // and the expected range as text.
  static ChainError numeric_out_of_bounds(std::string_view name, std::string_view value,
                                          std::string_view expected);
  static ChainError update_integrity_failed(std::string_view key, std::uint64_t index);
  static ChainError batch_integrity_failed(std::uint64_t sequence, std::string_view sender);

  // Shorthands for the kinds raised most.
  static ChainError validation_failed(std::string_view reason) {
    return text(Kind::ValidationFailed, reason);
  }
  static ChainError network(std::string_view reason) { return text(Kind::NetworkError, reason); }

  // ChainError adds no data members, so the defaulted comparison comes down to that of its
  // KindedError base.
  friend bool operator==(const ChainError&, const ChainError&) = default;

 private:
  using KindedError::KindedError;
};

}  // namespace quorvel::tensor_chain

/*
 * Renders every error into its final text at the moment it is made, so numbers and names passed to
 * a factory survive as part of the message. An error from a lower layer is wrapped by putting a
 * prefix before its message(), which adds one prefix per layer from the inside out. ChainError
 * kinds with a single text share one table of patterns, read by text(); the others format their
 * own message in a dedicated factory.
 */
#include "tensor_chain/chain_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace quorvel::tensor_chain {

namespace raft_wal {

WalError WalError::io(std::string_view cause) {
  return {Kind::Io, fmt::format("IO error: {}", cause)};
}
// Both arguments are byte counts of the same type, so a swapped call still compiles. (10, 64)
// gives "Disk space low: 10 bytes available, 64 required".
WalError WalError::disk_space_low(std::uint64_t available, std::uint64_t required) {
  return {Kind::DiskSpaceLow,
          fmt::format("Disk space low: {} bytes available, {} required", available, required)};
}
WalError WalError::size_limit_exceeded(std::uint64_t size, std::uint64_t limit) {
  return {Kind::SizeLimitExceeded,
          fmt::format("WAL size limit exceeded: {} bytes, limit {}", size, limit)};
}
// `{:#x}` prints the checksums in hex with a 0x prefix and no padding, while the entry stays
// decimal: (3, 255, 16) gives "Checksum mismatch at entry 3: expected 0xff, got 0x10".
WalError WalError::checksum_mismatch(std::uint64_t entry, std::uint32_t expected,
                                     std::uint32_t got) {
  return {Kind::ChecksumMismatch,
          fmt::format("Checksum mismatch at entry {}: expected {:#x}, got {:#x}", entry, expected,
                      got)};
}
WalError WalError::serialization(std::string_view cause) {
  return {Kind::Serialization, fmt::format("Serialization error: {}", cause)};
}

}  // namespace raft_wal

AtomicIoError AtomicIoError::io(std::string_view cause) {
  return {Kind::Io, fmt::format("IO error: {}", cause)};
}
AtomicIoError AtomicIoError::no_parent_directory(std::string_view path) {
  return {Kind::NoParentDirectory, fmt::format("Path has no parent directory: {}", path)};
}

// Spelled "I/O error" here and in StreamingError, but "IO error" in WalError and AtomicIoError.
// The texts are fixed, so the spellings must not be unified.
SnapshotBufferError SnapshotBufferError::io(std::string_view cause) {
  return {Kind::Io, fmt::format("I/O error: {}", cause)};
}
// The three numbers are reported as given and no bound is checked here; the caller has already
// decided that the access fails.
SnapshotBufferError SnapshotBufferError::out_of_bounds(std::uint64_t offset, std::uint64_t len,
                                                       std::uint64_t total) {
  return {Kind::OutOfBounds,
          fmt::format("out of bounds access: offset={}, len={}, total={}", offset, len, total)};
}
SnapshotBufferError SnapshotBufferError::not_finalized() {
  return {Kind::NotFinalized, "buffer not finalized"};
}

StreamingError StreamingError::io(std::string_view cause) {
  return {Kind::Io, fmt::format("I/O error: {}", cause)};
}
// The cause's kind is dropped and its text kept: wrapping out_of_bounds(8, 4, 10) gives "buffer
// error: out of bounds access: offset=8, len=4, total=10".
StreamingError StreamingError::buffer(const SnapshotBufferError& cause) {
  return {Kind::Buffer, fmt::format("buffer error: {}", cause.message())};
}
StreamingError StreamingError::serialization(std::string_view cause) {
  return {Kind::Serialization, fmt::format("serialization error: {}", cause)};
}
StreamingError StreamingError::invalid_format(std::string_view cause) {
  return {Kind::InvalidFormat, fmt::format("invalid format: {}", cause)};
}
StreamingError StreamingError::unexpected_eof() {
  return {Kind::UnexpectedEof, "unexpected end of data"};
}

DeltaError DeltaError::not_computed() { return {Kind::NotComputed, "delta not yet computed"}; }
DeltaError DeltaError::already_computed() {
  return {Kind::AlreadyComputed, "delta already computed"};
}
// `before` and `after` are the two differing dimensions, in that order; (128, 256) gives
// "dimension mismatch: before=128, after=256".
DeltaError DeltaError::dimension_mismatch(std::uint64_t before, std::uint64_t after) {
  return {Kind::DimensionMismatch,
          fmt::format("dimension mismatch: before={}, after={}", before, after)};
}

namespace {

// The message of each kind whose payload is one text, by kind; empty for the others.
std::string_view text_template(ChainError::Kind kind) {
  using K = ChainError::Kind;
  // Each pattern must hold exactly one placeholder, because text() formats it with one argument. A
  // new kind with a single text needs a case here, otherwise its message comes out without a
  // prefix.
  switch (kind) {
    case K::ValidationFailed:
      return "block validation failed: {}";
    case K::TransactionFailed:
      return "transaction failed: {}";
    case K::WorkspaceError:
      return "workspace error: {}";
    case K::CheckpointError:
      return "checkpoint error: {}";
    case K::CodebookError:
      return "codebook validation failed: {}";
    case K::InvalidTransition:
      return "invalid state transition: {}";
    case K::MergeFailed:
      return "merge failed: {}";
    case K::ConsensusError:
      return "consensus error: {}";
    case K::NetworkError:
      return "network error: {}";
    case K::SerializationError:
      return "serialization error: {}";
    case K::StorageError:
      return "storage error: {}";
    case K::GraphError:
      return "graph error: {}";
    case K::CryptoError:
      return "crypto error: {}";
    case K::InvalidGossipSignature:
      return "gossip signature invalid: {}";
    case K::InvalidState:
      return "invalid chain state: {}";
    case K::SnapshotError:
      return "snapshot error: {}";
    case K::ClockError:
      return "clock error: {}";
    // Reached by kinds that have a factory of their own, such as InvalidHash or NotLeader. The
    // default also keeps the compiler from warning about a kind that has no case, so a forgotten
    // one shows up only in the message.
    default:
      return {};
  }
}

}  // namespace

// The result has kind WalError whatever the cause's kind was, so code that must tell low disk
// space from a bad checksum has to look before wrapping. WalError::io("x") becomes "WAL error: IO
// error: x".
ChainError ChainError::wal(const raft_wal::WalError& cause) {
  return {Kind::WalError, fmt::format("WAL error: {}", cause.message())};
}
ChainError ChainError::atomic_io(const AtomicIoError& cause) {
  return {Kind::AtomicIoError, fmt::format("atomic I/O error: {}", cause.message())};
}
ChainError ChainError::snapshot_buffer(const SnapshotBufferError& cause) {
  return {Kind::SnapshotBufferError, fmt::format("snapshot buffer error: {}", cause.message())};
}
// A buffer failure met while streaming carries three prefixes by now: "streaming error: buffer
// error: buffer not finalized".
ChainError ChainError::streaming(const StreamingError& cause) {
  return {Kind::StreamingError, fmt::format("streaming error: {}", cause.message())};
}
ChainError ChainError::embedding(const DeltaError& cause) {
  return {Kind::EmbeddingError, fmt::format("embedding error: {}", cause.message())};
}

// The text goes in as an argument and not as part of the pattern, so braces inside it are printed
// unchanged: StorageError with "a{}b" gives "storage error: a{}b".
ChainError ChainError::text(Kind kind, std::string_view text) {
  const std::string_view pattern = text_template(kind);
  // A kind without a text payload keeps the text as given rather than losing it.
  if (pattern.empty()) return {kind, std::string(text)};
  // The pattern is picked at run time, so fmt cannot check it while compiling; fmt::runtime
  // accepts that. A malformed pattern in the table would throw at run time instead of failing the
  // build.
  return {kind, fmt::format(fmt::runtime(pattern), text)};
}
ChainError ChainError::invalid_hash(std::string_view expected, std::string_view got) {
  return {Kind::InvalidHash, fmt::format("invalid block hash: expected {}, got {}", expected, got)};
}
ChainError ChainError::block_not_found(std::uint64_t height) {
  return {Kind::BlockNotFound, fmt::format("block not found at height {}", height)};
}
// Three decimals are kept, rounded: 0.98765 is shown as 0.988, so close similarities can render
// alike.
ChainError ChainError::semantic_conflict(float similarity) {
  return {Kind::SemanticConflict,
          fmt::format("semantic conflict detected: similarity {:.3f}", similarity)};
}
ChainError ChainError::gossip_replay(std::string_view sender, std::uint64_t sequence) {
  return {Kind::GossipReplay,
          fmt::format("gossip replay detected: sender {}, sequence {}", sender, sequence)};
}
ChainError ChainError::unknown_gossip_sender(std::string_view sender) {
  return {Kind::UnknownGossipSender, fmt::format("unknown gossip sender: {}", sender)};
}
ChainError ChainError::empty_chain() { return {Kind::EmptyChain, "chain is empty"}; }
ChainError ChainError::queue_full(std::uint64_t pending) {
  return {Kind::QueueFull, fmt::format("replication queue full: {} pending updates", pending)};
}
ChainError ChainError::not_leader() { return {Kind::NotLeader, "not the leader"}; }
ChainError ChainError::membership_change_in_progress(std::uint64_t index) {
  return {Kind::MembershipChangeInProgress,
          fmt::format("membership change in progress at index {}", index)};
}
ChainError ChainError::node_not_found(std::string_view node_id) {
  return {Kind::NodeNotFound, fmt::format("node not found: {}", node_id)};
}
// fmt::join, from fmt/ranges.h, writes the ids in the order given: {3, 7, 9} with victim 7 gives
// "deadlock detected: cycle [3, 7, 9], victim tx 7". An empty span gives "[]". The span is read
// during the call and not kept.
ChainError ChainError::deadlock_detected(std::span<const std::uint64_t> cycle,
                                         std::uint64_t victim) {
  return {Kind::DeadlockDetected, fmt::format("deadlock detected: cycle [{}], victim tx {}",
                                              fmt::join(cycle, ", "), victim)};
}
// The unit is appended to the number, so `millis` must already be in milliseconds: ("put", 500)
// gives "handler timeout: put exceeded 500ms".
ChainError ChainError::handler_timeout(std::string_view operation, std::uint64_t millis) {
  return {Kind::HandlerTimeout,
          fmt::format("handler timeout: {} exceeded {}ms", operation, millis)};
}
ChainError ChainError::message_validation_failed(std::string_view field, std::string_view reason) {
  return {Kind::MessageValidationFailed,
          fmt::format("message validation failed: {}: {}", field, reason)};
}
ChainError ChainError::invalid_embedding(std::uint64_t dimension, std::string_view reason) {
  return {Kind::InvalidEmbedding,
          fmt::format("invalid embedding (dimension {}): {}", dimension, reason)};
}
// `value` arrives as text, so the caller chooses how the number is printed: ("rate", "1.5", "0 to
// 1") ends in "rate = 1.5 (expected 0 to 1)".
ChainError ChainError::numeric_out_of_bounds(std::string_view name, std::string_view value,
                                             std::string_view expected) {
  return {Kind::NumericOutOfBounds,
          fmt::format("numeric out of bounds: {} = {} (expected {})", name, value, expected)};
}
// The quotes keep an empty key, or one that ends in a space, visible in the message.
ChainError ChainError::update_integrity_failed(std::string_view key, std::uint64_t index) {
  return {Kind::UpdateIntegrityFailed,
          fmt::format("update integrity failed for key '{}' at index {}", key, index)};
}
// Takes the sequence before the sender, the reverse of gossip_replay.
ChainError ChainError::batch_integrity_failed(std::uint64_t sequence, std::string_view sender) {
  return {Kind::BatchIntegrityFailed,
          fmt::format("batch integrity failed: sequence {} from {}", sequence, sender)};
}

}  // namespace quorvel::tensor_chain

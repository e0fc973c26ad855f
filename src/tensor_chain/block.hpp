#pragma once

// The records of the chain: typed transactions, block headers, blocks and validator
// signatures, the public identity of a node and the codebook records of the replication log,
// with the pure functions over them (signing bytes, hashes, the Merkle root, the proposer's
// signature check and the check of one link of the chain).
//
// Hashing is SHA-256 and signatures are Ed25519 (64-byte signatures, 32-byte keys). Every
// record is a plain value with deep copies; every function here may run on any thread.
// Byte forms are those of the binary codec over the shapes in block_shapes.hpp.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "tensor_chain/chain_error.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_chain {

using Hash = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
template <typename T>
using Result = platform::Result<T, ChainError>;

namespace block {

struct Put {
  std::string key;
  Bytes data;
  friend bool operator==(const Put&, const Put&) = default;
};
struct Delete {
  std::string key;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Embed {
  std::string key;
  std::vector<float> vector;
  friend bool operator==(const Embed&, const Embed&) = default;
};
struct NodeCreate {
  std::string key;
  std::string label;
  friend bool operator==(const NodeCreate&, const NodeCreate&) = default;
};
struct NodeDelete {
  std::string key;
  friend bool operator==(const NodeDelete&, const NodeDelete&) = default;
};
struct EdgeCreate {
  std::string from;
  std::string to;
  std::string edge_type;
  friend bool operator==(const EdgeCreate&, const EdgeCreate&) = default;
};
struct TableInsert {
  std::string table;
  Bytes values;
  friend bool operator==(const TableInsert&, const TableInsert&) = default;
};
struct TableUpdate {
  std::string table;
  std::uint64_t row_id = 0;
  Bytes values;
  friend bool operator==(const TableUpdate&, const TableUpdate&) = default;
};
struct TableDelete {
  std::string table;
  std::uint64_t row_id = 0;
  friend bool operator==(const TableDelete&, const TableDelete&) = default;
};
struct CompareAndSwap {
  std::string key;
  Bytes expected_data;
  Bytes new_data;
  friend bool operator==(const CompareAndSwap&, const CompareAndSwap&) = default;
};

// One change recorded by the chain. The byte lists are opaque: nothing in the chain reads
// inside them.
class Transaction {
 public:
  using Payload = std::variant<Put, Delete, Embed, NodeCreate, NodeDelete, EdgeCreate, TableInsert,
                               TableUpdate, TableDelete, CompareAndSwap>;

  Transaction() = default;
  template <typename P>
    requires std::is_constructible_v<Payload, P&&>
  Transaction(P&& payload)
      : payload_(std::forward<P>(payload)) {}  // NOLINT: a kind is a transaction

  const Payload& payload() const { return payload_; }

  // SHA-256 of the transaction's encoded form; SHA-256 of nothing (after a WARN event) in the
  // unlikely case that it cannot be encoded.
  Hash hash() const;
  // The first string field of the kind: `key`, `from` for an edge, `table` for table rows.
  const std::string& subject_key() const;
  // Put { key: "k", data: [1, 2] }: the kind, then every field with its name in declaration
  // order; strings quoted with escapes, lists in brackets, floats in their shortest form.
  std::string debug_text() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;

 private:
  Payload payload_;
};

}  // namespace block

// A node's Ed25519 verifying key.
struct PublicIdentity {
  std::array<std::uint8_t, 32> key{};

  // Checks an Ed25519 signature over `message`: CryptoError "Invalid signature length:
  // expected 64, got {}" for a signature of another length, CryptoError "Signature
  // verification failed: {}" when it does not verify.
  Result<void> verify(std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) const;

  friend bool operator==(const PublicIdentity&, const PublicIdentity&) = default;
};

// The verifying keys of the nodes allowed to propose blocks, by node id. Shared between
// chains; thread-safe. Lookups answer a copy, so no entry is held while a signature is
// checked.
class ValidatorRegistry {
 public:
  void insert(std::string node_id, PublicIdentity identity);
  std::optional<PublicIdentity> get(std::string_view node_id) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, PublicIdentity, std::less<>> identities_;
};

struct BlockHeader {
  std::uint64_t height = 0;
  Hash prev_hash{};
  Hash tx_root{};
  // Carried and covered by the hash; nothing here computes or checks it.
  Hash state_hash{};
  tensor_store::SparseVector delta_embedding{0};
  std::vector<std::uint16_t> quantized_codes;
  std::uint64_t timestamp = 0;
  std::string proposer;
  // The proposer's Ed25519 signature over the signing bytes; empty when unsigned.
  Bytes signature;

  // What a proposer signs: height (8 bytes little-endian), prev_hash, tx_root, state_hash,
  // the codec's encoding of delta_embedding alone, every code (2 bytes little-endian),
  // timestamp (8 bytes little-endian), the proposer's UTF-8 bytes. Never the signature.
  Bytes signing_bytes() const;
  // SHA-256 of the signing bytes, computed without building them in one buffer.
  Hash hash() const;
  // In order: ValidationFailed "missing block signature" for an empty signature, "unknown
  // proposer: {}" for a proposer the registry lacks, "invalid block signature" for a signature
  // that does not verify (the cause is dropped).
  Result<void> verify_signature(const ValidatorRegistry& validators) const;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct ValidatorSignature {
  std::string validator_id;
  Bytes signature;
  Hash block_hash{};
  friend bool operator==(const ValidatorSignature&, const ValidatorSignature&) = default;
};

struct Block {
  BlockHeader header;
  std::vector<block::Transaction> transactions;
  std::vector<ValidatorSignature> signatures;

  // The header hash: transactions and signatures reach it only through tx_root.
  Hash hash() const { return header.hash(); }
  // The Merkle root over the transaction hashes: 32 zero bytes for none, the one hash for
  // one; otherwise pairs hashed level by level, an odd last node paired with itself.
  Hash compute_tx_root() const;
  // Checks this block as the successor of `previous`, stopping at the first failure: the
  // height follows, prev_hash is previous's hash (InvalidHash with both in hex), tx_root
  // matches the transactions, the timestamp does not go back. Signatures are not looked at.
  Result<void> verify_chain(const BlockHeader& previous) const;

  friend bool operator==(const Block&, const Block&) = default;
};

struct CodebookEntry {
  std::uint32_t id = 0;
  std::vector<float> centroid;
  float magnitude = 0;
  std::uint64_t access_count = 0;
  std::uint64_t created_at = 0;
  std::uint64_t last_access = 0;
  std::optional<std::string> label;
  friend bool operator==(const CodebookEntry&, const CodebookEntry&) = default;
};

struct GlobalCodebookSnapshot {
  std::uint64_t version = 0;
  std::vector<CodebookEntry> entries;
  std::uint64_t dimension = 0;
  friend bool operator==(const GlobalCodebookSnapshot&, const GlobalCodebookSnapshot&) = default;
};

// The Merkle root over already computed leaf hashes (see Block::compute_tx_root).
Hash merkle_root(std::span<const Hash> leaves);

// The codec's byte forms. Encoding fails only for text that is not UTF-8; decoding fails with
// SerializationError carrying the codec's message for bytes that are not exactly one value.
Result<Bytes> encode_block(const Block& block);
Result<Block> decode_block(std::span<const std::uint8_t> bytes);
Result<Bytes> encode_transaction(const block::Transaction& transaction);
Result<block::Transaction> decode_transaction(std::span<const std::uint8_t> bytes);
Result<Bytes> encode_codebook(const GlobalCodebookSnapshot& snapshot);
Result<GlobalCodebookSnapshot> decode_codebook(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal of a hash, 64 digits.
std::string hash_hex(const Hash& hash);

}  // namespace quorvel::tensor_chain

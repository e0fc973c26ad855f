/*
 * Computes and checks the hashes, signatures and links that tie blocks into a chain. One routine
 * lays out a header's bytes for both signing and hashing, so the two cannot drift apart.
 * Transaction hashes are folded into a Merkle root, which the header carries and chain
 * verification recomputes. Signature checks look up the proposer's key in a lock-guarded registry
 * and are separate from the chain check, so a caller that needs both must call both. The rest
 * renders transactions as debug text and encodes or decodes records.
 */
#include "tensor_chain/block.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/crypto/crypto.hpp"
#include "platform/logging.hpp"
#include "platform/text/hex.hpp"
#include "platform/text/text.hpp"
#include "tensor_chain/block_shapes.hpp"

namespace quorvel::tensor_chain {

namespace crypto = platform::crypto;
namespace text = platform::text;

namespace {

constexpr std::string_view kTarget = "tensor_chain::block";

// Writes the lowest byte first whatever the host's byte order: a 16-bit 0x0102 becomes 02 01. The
// hashed and signed bytes depend on this.
template <typename T>
void append_le(Bytes& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <typename T>
void update_le(crypto::Sha256& hasher, T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

// The result is a view, not a copy, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds the signing bytes of `header` to `sink` piece by piece, so that hashing needs no
// buffer of its own. `purpose` names the WARN event of an embedding that cannot be encoded.
template <typename Sink>
void signing_pieces(const BlockHeader& header, std::string_view purpose, Sink&& sink) {
  // This buffer is overwritten by the next put_u64, and the other pieces are views as well, so a
  // sink must consume each piece before it returns.
  std::array<std::uint8_t, 8> word{};
  auto put_u64 = [&](std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) word[i] = static_cast<std::uint8_t>(value >> (8 * i));
    sink(std::span<const std::uint8_t>(word));
  };
  // The order and width of the pieces are the signed format: moving or resizing one changes header
  // hashes and makes existing signatures fail. The signature itself is not fed in, since it is
  // made over these bytes.
  put_u64(header.height);
  sink(std::span<const std::uint8_t>(header.prev_hash));
  sink(std::span<const std::uint8_t>(header.tx_root));
  sink(std::span<const std::uint8_t>(header.state_hash));
  auto embedding = binary_codec::encode(header.delta_embedding);
  if (embedding) {
    sink(std::span<const std::uint8_t>(*embedding));
  } else {
    const std::string error = embedding.error().message();
    platform::log::warn(kTarget, purpose, {{"message", purpose}, {"error", error}});
  }
  // The codes are gathered into one buffer so that the sink gets a single piece of two bytes per
  // code. With no codes there is nothing to add, so the step is skipped.
  if (!header.quantized_codes.empty()) {
    Bytes codes;
    codes.reserve(header.quantized_codes.size() * 2);
    for (std::uint16_t code : header.quantized_codes) append_le(codes, code);
    sink(std::span<const std::uint8_t>(codes));
  }
  put_u64(header.timestamp);
  sink(as_bytes(header.proposer));
}

std::string bytes_debug(const Bytes& bytes) {
  return text::debug_list(bytes, [](std::uint8_t b) { return fmt::to_string(b); });
}

// std::visit needs an overload for every alternative of the payload, so a new transaction kind
// will not compile until it has one here. Doubled braces in the formats print as single ones.
struct DebugVisitor {
  std::string operator()(const block::Put& t) const {
    return fmt::format("Put {{ key: {}, data: {} }}", text::debug_quote(t.key),
                       bytes_debug(t.data));
  }
  std::string operator()(const block::Delete& t) const {
    return fmt::format("Delete {{ key: {} }}", text::debug_quote(t.key));
  }
  std::string operator()(const block::Embed& t) const {
    return fmt::format("Embed {{ key: {}, vector: {} }}", text::debug_quote(t.key),
                       text::debug_list(t.vector, [](float v) { return text::float_debug(v); }));
  }
  std::string operator()(const block::NodeCreate& t) const {
    return fmt::format("NodeCreate {{ key: {}, label: {} }}", text::debug_quote(t.key),
                       text::debug_quote(t.label));
  }
  std::string operator()(const block::NodeDelete& t) const {
    return fmt::format("NodeDelete {{ key: {} }}", text::debug_quote(t.key));
  }
  std::string operator()(const block::EdgeCreate& t) const {
    return fmt::format("EdgeCreate {{ from: {}, to: {}, edge_type: {} }}",
                       text::debug_quote(t.from), text::debug_quote(t.to),
                       text::debug_quote(t.edge_type));
  }
  std::string operator()(const block::TableInsert& t) const {
    return fmt::format("TableInsert {{ table: {}, values: {} }}", text::debug_quote(t.table),
                       bytes_debug(t.values));
  }
  std::string operator()(const block::TableUpdate& t) const {
    return fmt::format("TableUpdate {{ table: {}, row_id: {}, values: {} }}",
                       text::debug_quote(t.table), t.row_id, bytes_debug(t.values));
  }
  std::string operator()(const block::TableDelete& t) const {
    return fmt::format("TableDelete {{ table: {}, row_id: {} }}", text::debug_quote(t.table),
                       t.row_id);
  }
  std::string operator()(const block::CompareAndSwap& t) const {
    return fmt::format("CompareAndSwap {{ key: {}, expected_data: {}, new_data: {} }}",
                       text::debug_quote(t.key), bytes_debug(t.expected_data),
                       bytes_debug(t.new_data));
  }
};

}  // namespace

namespace block {

// The digest covers the whole encoded transaction, so a change to the encoding changes transaction
// hashes and, through them, the tx_root of blocks.
Hash Transaction::hash() const {
  auto bytes = binary_codec::encode(*this);
  if (!bytes) {
    constexpr std::string_view kMessage = "failed to serialize transaction for hash";
    const std::string error = bytes.error().message();
    platform::log::warn(kTarget, kMessage, {{"message", kMessage}, {"error", error}});
    return crypto::sha256({});
  }
  return crypto::sha256(*bytes);
}

// Returns a reference into the payload, valid only while this transaction lives and its payload is
// not replaced.
const std::string& Transaction::subject_key() const {
  // The explicit return type matters: plain deduction would return a string by value and leave the
  // outer reference dangling.
  return std::visit(
      [](const auto& t) -> const std::string& {
        using T = std::remove_cvref_t<decltype(t)>;
        // An edge is represented by its source node. The table operations are recognised by having
        // a `table` member, and the remaining kinds must have a `key`, or this does not compile.
        if constexpr (std::is_same_v<T, EdgeCreate>)
          return t.from;
        else if constexpr (requires { t.table; })
          return t.table;
        else
          return t.key;
      },
      payload_);
}

std::string Transaction::debug_text() const { return std::visit(DebugVisitor{}, payload_); }

}  // namespace block

Result<void> PublicIdentity::verify(std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature) const {
  // The length must be checked before first<64>() below, which has undefined behaviour on a
  // shorter span.
  if (signature.size() != 64) {
    return platform::fail(ChainError::text(
        ChainError::Kind::CryptoError,
        fmt::format("Invalid signature length: expected 64, got {}", signature.size())));
  }
  if (!crypto::ed25519_verify(key, message, signature.first<64>())) {
    return platform::fail(ChainError::text(ChainError::Kind::CryptoError,
                                           "Signature verification failed: signature error"));
  }
  return {};
}

// Inserting a known id replaces its key. The exclusive lock keeps out readers, which share the
// lock in get().
void ValidatorRegistry::insert(std::string node_id, PublicIdentity identity) {
  std::unique_lock lock(mutex_);
  identities_.insert_or_assign(std::move(node_id), identity);
}

std::optional<PublicIdentity> ValidatorRegistry::get(std::string_view node_id) const {
  std::shared_lock lock(mutex_);
  auto it = identities_.find(node_id);
  if (it == identities_.end()) return std::nullopt;
  // The identity is copied out under the lock, so the caller can use it after a concurrent insert
  // has replaced the entry.
  return it->second;
}

Bytes BlockHeader::signing_bytes() const {
  Bytes out;
  // The terms are two 8-byte integers, three 32-byte hashes, the proposer, two bytes per code and
  // a flat 64 for the embedding. A 5-byte proposer with 10 codes reserves 16 + 96 + 5 + 20 + 64 =
  // 201. This is only an estimate, and the vector grows if the embedding is larger.
  out.reserve(8 * 2 + 32 * 3 + proposer.size() + quantized_codes.size() * 2 + 64);
  signing_pieces(*this, "failed to serialize delta_embedding for signing",
                 [&](std::span<const std::uint8_t> piece) {
                   out.insert(out.end(), piece.begin(), piece.end());
                 });
  return out;
}

// Gives the SHA-256 of the same bytes that signing_bytes() returns, but streams them into the
// hasher instead of building the buffer.
Hash BlockHeader::hash() const {
  crypto::Sha256 hasher;
  signing_pieces(*this, "failed to serialize delta_embedding for hash",
                 [&](std::span<const std::uint8_t> piece) { hasher.update(piece); });
  return hasher.finish();
}

Result<void> BlockHeader::verify_signature(const ValidatorRegistry& validators) const {
  if (signature.empty())
    return platform::fail(ChainError::validation_failed("missing block signature"));
  const auto identity = validators.get(proposer);
  if (!identity) {
    return platform::fail(
        ChainError::validation_failed(fmt::format("unknown proposer: {}", proposer)));
  }
  // The specific error from verify(), such as a wrong signature length, is replaced here by one
  // general message.
  if (!identity->verify(signing_bytes(), signature)) {
    return platform::fail(ChainError::validation_failed("invalid block signature"));
  }
  return {};
}

// Hashes neighbours in pairs, level by level, until one hash is left. Three leaves a, b, c give
// H(a,b) and H(c,c), then the hash of those two. A single leaf is returned unhashed, and no leaves
// give the all-zero hash.
Hash merkle_root(std::span<const Hash> leaves) {
  if (leaves.empty()) return Hash{};
  std::vector<Hash> level(leaves.begin(), leaves.end());
  std::array<std::uint8_t, 64> pair{};
  while (level.size() > 1) {
    std::vector<Hash> next;
    // Rounded up because an odd last hash still yields a parent: 5 hashes make 3.
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const Hash& left = level[i];
      const Hash& right = i + 1 < level.size() ? level[i + 1] : level[i];
      std::copy(left.begin(), left.end(), pair.begin());
      std::copy(right.begin(), right.end(), pair.begin() + 32);
      next.push_back(crypto::sha256(pair));
    }
    level = std::move(next);
  }
  return level.front();
}

// Leaves follow the order of the transactions, so reordering them generally changes the root.
Hash Block::compute_tx_root() const {
  std::vector<Hash> leaves;
  leaves.reserve(transactions.size());
  for (const auto& transaction : transactions) leaves.push_back(transaction.hash());
  return merkle_root(leaves);
}

// The height comparison comes first because it is cheap; the later steps hash the previous header
// and then every transaction of this block. The first failure is the one reported.
Result<void> Block::verify_chain(const BlockHeader& previous) const {
  if (header.height != previous.height + 1) {
    return platform::fail(ChainError::validation_failed(
        fmt::format("height {} does not follow {}", header.height, previous.height)));
  }
  const Hash expected = previous.hash();
  if (header.prev_hash != expected) {
    return platform::fail(ChainError::invalid_hash(hash_hex(expected), hash_hex(header.prev_hash)));
  }
  if (header.tx_root != compute_tx_root()) {
    return platform::fail(ChainError::validation_failed("tx_root does not match transactions"));
  }
  // Equal timestamps pass; only a step backwards is refused.
  if (header.timestamp < previous.timestamp) {
    return platform::fail(ChainError::validation_failed("timestamp before previous block"));
  }
  return {};
}

// These wrappers use detail::encode_record, whereas Transaction::hash() calls binary_codec::encode
// directly, so do not assume that hashing the output of encode_transaction gives the transaction's
// hash.
Result<Bytes> encode_block(const Block& block) { return detail::encode_record(block); }
Result<Block> decode_block(std::span<const std::uint8_t> bytes) {
  return detail::decode_record<Block>(bytes);
}
Result<Bytes> encode_transaction(const block::Transaction& transaction) {
  return detail::encode_record(transaction);
}
Result<block::Transaction> decode_transaction(std::span<const std::uint8_t> bytes) {
  return detail::decode_record<block::Transaction>(bytes);
}
Result<Bytes> encode_codebook(const GlobalCodebookSnapshot& snapshot) {
  return detail::encode_record(snapshot);
}
Result<GlobalCodebookSnapshot> decode_codebook(std::span<const std::uint8_t> bytes) {
  return detail::decode_record<GlobalCodebookSnapshot>(bytes);
}

std::string hash_hex(const Hash& hash) { return platform::hex_encode(hash); }

}  // namespace quorvel::tensor_chain

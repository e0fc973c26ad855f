/*
 * Pins down the behavior other nodes and stored data depend on: the bytes a proposer signs, the
 * hashes, the Merkle root, the order in which checks fail, the codec round trips and the exact
 * message texts. Expected values are mostly assembled by hand from sample_header, sha_pair and
 * literal strings, so a change of layout shows up as a mismatch. The tests of failure order start
 * from a record that breaks several rules and repair one rule at a time, so their steps build on
 * each other and cannot be reordered.
 */
#include "tensor_chain/block.hpp"

#include <gtest/gtest.h>

#include "binary_codec/testing.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/logging.hpp"
#include "tensor_chain/block_shapes.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

namespace crypto = platform::crypto;
using binary_codec::test::hex;
using test::next_block;

// One Merkle step computed independently of merkle_root: SHA-256 over the 64 bytes of left
// followed by right. The order matters, since swapping the two gives another hash.
Hash sha_pair(const Hash& left, const Hash& right) {
  Bytes joined(left.begin(), left.end());
  joined.insert(joined.end(), right.begin(), right.end());
  return crypto::sha256(joined);
}

block::Transaction put(std::string key, Bytes data = {1, 2, 3}) {
  return block::Put{std::move(key), std::move(data)};
}

// Multi-byte numbers have differing bytes and each hash has its own fill, so a wrong byte order or
// two swapped fields would be visible. The signature is not empty, so it would show up if it
// leaked into the signing bytes.
BlockHeader sample_header() {
  BlockHeader header;
  header.height = 0x0102;
  header.prev_hash.fill(0xaa);
  header.tx_root.fill(0xbb);
  header.state_hash.fill(0xcc);
  header.delta_embedding = tensor_store::SparseVector::from_parts(8, {1, 5}, {0.5f, 1.0f});
  header.quantized_codes = {0x0304, 0xfffe};
  header.timestamp = 0x1122334455667788;
  header.proposer = "node-a";
  header.signature = {9, 9, 9};
  return header;
}

// Checks the hash function and hash_hex together, including the lower-case digits. The iterator
// range covers just the three letters, without a terminating zero.
TEST(BlockHashes, Sha256MatchesTheStandardVector) {
  const std::string abc = "abc";
  EXPECT_EQ(hash_hex(crypto::sha256(Bytes(abc.begin(), abc.end()))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BlockHashes, SigningBytesAreTheFieldsInOrderWithoutTheSignature) {
  const BlockHeader header = sample_header();
  const Bytes embedding = binary_codec::encode(header.delta_embedding).value();
  // Height 0x0102 is written little-endian as 02 01 followed by six zero bytes, and 32 bytes of
  // 0xaa print as 64 letters a. The codes 0x0304 and 0xfffe become 0403 and feff, with no count in
  // front of them.
  std::string expected = "0201000000000000" + std::string(64, 'a') + std::string(64, 'b') +
                         std::string(64, 'c') + hex(embedding) + "0403feff" + "8877665544332211" +
                         hex(Bytes{'n', 'o', 'd', 'e', '-', 'a'});
  EXPECT_EQ(hex(header.signing_bytes()), expected);
  const Bytes signing = header.signing_bytes();
  // hash() does not build the signing bytes in one buffer, so this comparison keeps the two
  // computations in step when a field is added to one of them.
  EXPECT_EQ(header.hash(), crypto::sha256(signing));
}

// A header can be signed again without changing its hash, so the prev_hash of a following block
// stays valid. Any new header field that the hash must cover needs an entry in the table of
// changes.
TEST(BlockHashes, EveryFieldButTheSignatureReachesTheHash) {
  const BlockHeader base = sample_header();
  const Hash hash = base.hash();
  BlockHeader resigned = base;
  resigned.signature = {1};
  EXPECT_EQ(resigned.hash(), hash);

  std::vector<std::pair<std::string, std::function<void(BlockHeader&)>>> changes = {
      {"height", [](BlockHeader& h) { h.height++; }},
      {"prev_hash", [](BlockHeader& h) { h.prev_hash[31] ^= 1; }},
      {"tx_root", [](BlockHeader& h) { h.tx_root[0] ^= 1; }},
      {"state_hash", [](BlockHeader& h) { h.state_hash[5] ^= 1; }},
      {"embedding value",
       [](BlockHeader& h) {
         // Only the second value differs from the sample; dimension and positions stay the same,
         // so the stored values themselves must reach the hash.
         h.delta_embedding = tensor_store::SparseVector::from_parts(8, {1, 5}, {0.5f, 2.0f});
       }},
      {"one code", [](BlockHeader& h) { h.quantized_codes[1] = 7; }},
      {"timestamp", [](BlockHeader& h) { h.timestamp++; }},
      {"proposer", [](BlockHeader& h) { h.proposer = "node-b"; }},
  };
  for (const auto& [name, change] : changes) {
    // Each change starts from a fresh copy, so a differing hash can only come from that one field.
    BlockHeader changed = base;
    change(changed);
    EXPECT_NE(changed.hash(), hash) << name;
  }
}

TEST(BlockHashes, TransactionHashIsSha256OfItsEncoding) {
  const block::Transaction tx = put("k");
  EXPECT_EQ(tx.hash(), crypto::sha256(encode_transaction(tx).value()));
  // Two separately built but equal transactions must hash alike, because the Merkle root is
  // recomputed from the transactions when a link is checked.
  EXPECT_EQ(tx.hash(), put("k").hash());
  // Same fields, different kind.
  EXPECT_NE(block::Transaction(block::Delete{"k"}).hash(),
            block::Transaction(block::NodeDelete{"k"}).hash());
}

TEST(BlockHashes, TransactionThatCannotBeEncodedHashesEmptyInputWithAWarning) {
  auto sink = std::make_shared<platform::log::CaptureSink>();
  // The sink has to be in place before hash() runs, since the warning is logged during that call.
  platform::log::ScopedSink scoped(sink);
  // The bytes 0xff and 0xfe never occur in UTF-8, so encoding the key fails and hash() takes its
  // fallback path.
  const block::Transaction bad = block::Delete{std::string("\xff\xfe")};
  EXPECT_EQ(bad.hash(), crypto::sha256({}));
  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "tensor_chain::block");
  EXPECT_EQ(entries[0].message, "failed to serialize transaction for hash");
  EXPECT_NE(entries[0].field("error"), nullptr);
}

TEST(MerkleRoot, NoneOneTwoAndThreeLeaves) {
  Block block;
  EXPECT_EQ(block.compute_tx_root(), Hash{});

  // A single leaf is the root itself, with no further hashing.
  block.transactions = {put("a")};
  const Hash h0 = block.transactions[0].hash();
  EXPECT_EQ(block.compute_tx_root(), h0);

  block.transactions.push_back(put("b"));
  const Hash h1 = block.transactions[1].hash();
  EXPECT_EQ(block.compute_tx_root(), sha_pair(h0, h1));

  block.transactions.push_back(put("c"));
  const Hash h2 = block.transactions[2].hash();
  // With three leaves the first level gives the hashes of (h0, h1) and (h2, h2), and the second
  // level hashes those two into the root.
  EXPECT_EQ(block.compute_tx_root(), sha_pair(sha_pair(h0, h1), sha_pair(h2, h2)));
}

TEST(PublicIdentity, ChecksLengthThenSignature) {
  const auto seed = test::seed_of(7);
  const PublicIdentity identity = test::identity_of(seed);
  const Bytes message = {1, 2, 3};
  const auto signature = crypto::ed25519_sign(seed, message);
  EXPECT_TRUE(identity.verify(message, signature));

  // The first 63 bytes of a valid signature: the length is refused before any verification, and
  // the message reports the actual length.
  const Bytes short_signature(signature.begin(), signature.begin() + 63);
  EXPECT_EQ(identity.verify(message, short_signature).error().message(),
            "crypto error: Invalid signature length: expected 64, got 63");
  // Flipping one bit keeps the length at 64, so this reaches the verification itself. Only the
  // start of the message is compared, because the rest carries the cause of the failure.
  auto tampered = signature;
  tampered[0] ^= 1;
  const auto refused = identity.verify(message, tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ChainError::Kind::CryptoError);
  EXPECT_TRUE(
      refused.error().message().starts_with("crypto error: Signature verification failed: "));
}

TEST(BlockSignature, FailuresInTheirOrder) {
  const auto seed = test::seed_of(1);
  ValidatorRegistry validators;
  validators.insert("node-a", test::identity_of(seed));

  BlockHeader header = sample_header();
  header.signature.clear();
  header.proposer = "stranger";  // the empty signature is found first
  EXPECT_EQ(header.verify_signature(validators).error().message(),
            "block validation failed: missing block signature");

  // Two bytes could never verify, yet the unknown proposer is reported: the registry lookup comes
  // before any look at the signature's length or content.
  header.signature = {1, 2};
  EXPECT_EQ(header.verify_signature(validators).error().message(),
            "block validation failed: unknown proposer: stranger");

  header.proposer = "node-a";
  // Signing comes after the proposer is set, because the proposer's name is part of the signed
  // bytes.
  test::sign(header, seed);
  EXPECT_TRUE(header.verify_signature(validators));

  header.signature.pop_back();  // 63 bytes from a known proposer
  // The length error from PublicIdentity::verify is replaced here by the same text as for a
  // signature made with the wrong key.
  EXPECT_EQ(header.verify_signature(validators).error().message(),
            "block validation failed: invalid block signature");

  test::sign(header, test::seed_of(2));  // someone else's key
  EXPECT_EQ(header.verify_signature(validators).error().message(),
            "block validation failed: invalid block signature");
}

TEST(BlockLink, FailuresInTheirOrder) {
  const Block genesis = test::genesis_block();
  const Block good = next_block(genesis.header, {put("a")});
  EXPECT_TRUE(good.verify_chain(genesis.header));

  Block same_time = good;
  // An equal timestamp is accepted; only an earlier one is refused. The changed header needs no
  // new signature, since verify_chain does not look at signatures.
  same_time.header.timestamp = genesis.header.timestamp;
  EXPECT_TRUE(same_time.verify_chain(genesis.header));

  // Every rule broken at once: the height is reported.
  Block bad = good;
  bad.header.height = 2;
  bad.header.prev_hash = Hash{};
  bad.header.tx_root = Hash{};
  bad.header.timestamp = 0;
  EXPECT_EQ(bad.verify_chain(genesis.header).error().message(),
            "block validation failed: height 2 does not follow 0");

  // From here each step repairs the rule just reported, so the next check in the order becomes the
  // first to fail.
  bad.header.height = 1;
  EXPECT_EQ(
      bad.verify_chain(genesis.header).error().message(),
      "invalid block hash: expected " + hash_hex(genesis.hash()) + ", got " + std::string(64, '0'));

  bad.header.prev_hash = genesis.hash();
  EXPECT_EQ(bad.verify_chain(genesis.header).error().message(),
            "block validation failed: tx_root does not match transactions");

  bad.header.tx_root = good.header.tx_root;
  // Only the timestamp of 0 is still wrong. This expects the genesis timestamp to be above 0, as
  // an equal one would pass.
  EXPECT_EQ(bad.verify_chain(genesis.header).error().message(),
            "block validation failed: timestamp before previous block");
}

// A new transaction kind needs a row here. The rows also cover the edge cases of the format: a
// quote inside a string is escaped, the float 1.0f keeps its ".0", and an empty list prints as [].
TEST(TransactionDebugText, EveryKind) {
  struct Case {
    block::Transaction tx;
    std::string text;
  };
  const std::vector<Case> cases = {
      {block::Put{"k", {1, 2, 3}}, R"(Put { key: "k", data: [1, 2, 3] })"},
      {block::Delete{"a\"b"}, R"(Delete { key: "a\"b" })"},
      {block::Embed{"e", {1.0f, 0.5f}}, R"(Embed { key: "e", vector: [1.0, 0.5] })"},
      {block::NodeCreate{"n", "Person"}, R"(NodeCreate { key: "n", label: "Person" })"},
      {block::NodeDelete{"n"}, R"(NodeDelete { key: "n" })"},
      {block::EdgeCreate{"a", "b", "KNOWS"},
       R"(EdgeCreate { from: "a", to: "b", edge_type: "KNOWS" })"},
      {block::TableInsert{"t", {}}, R"(TableInsert { table: "t", values: [] })"},
      {block::TableUpdate{"t", 7, {9}}, R"(TableUpdate { table: "t", row_id: 7, values: [9] })"},
      {block::TableDelete{"t", 7}, R"(TableDelete { table: "t", row_id: 7 })"},
      {block::CompareAndSwap{"k", {1}, {2}},
       R"(CompareAndSwap { key: "k", expected_data: [1], new_data: [2] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tx.debug_text(), c.text);
}

// The block holds one transaction of each of the ten kinds, so a kind whose shape drops a field
// with a non-default value fails the comparison.
TEST(BlockCodec, RoundTripsEveryRecord) {
  Block block;
  block.header = sample_header();
  block.transactions = {block::Put{"k", {1}},
                        block::Delete{"d"},
                        block::Embed{"e", {0.25f, -1.0f}},
                        block::NodeCreate{"n", "L"},
                        block::NodeDelete{"n"},
                        block::EdgeCreate{"a", "b", "T"},
                        block::TableInsert{"t", {4}},
                        block::TableUpdate{"t", 3, {5}},
                        block::TableDelete{"t", 4},
                        block::CompareAndSwap{"c", {6}, {7}}};
  block.signatures = {ValidatorSignature{"v", {1, 2}, Hash{}}};
  // A non-zero hash, so that losing the field in decoding would not go unnoticed.
  block.signatures[0].block_hash.fill(3);
  const Bytes bytes = encode_block(block).value();
  EXPECT_EQ(decode_block(bytes).value(), block);
  for (const auto& tx : block.transactions)
    EXPECT_EQ(decode_transaction(encode_transaction(tx).value()).value(), tx);

  // One entry has a label and the other has none, which covers both states of the optional, and
  // the second also has an empty centroid.
  GlobalCodebookSnapshot codebook{
      3, {CodebookEntry{1, {0.5f}, 2.0f, 4, 5, 6, "x"}, CodebookEntry{2, {}, 0, 0, 0, 0, {}}}, 1};
  EXPECT_EQ(decode_codebook(encode_codebook(codebook).value()).value(), codebook);

  // A complete block followed by one extra byte must be refused: decoding has to consume the whole
  // input.
  Bytes trailing = bytes;
  trailing.push_back(0);
  EXPECT_EQ(decode_block(trailing).error().message(),
            "serialization error: data does not match its declared shape");
}

TEST(BlockCodec, TransactionKindIndexIsItsTag) {
  // The kind index leads the encoding; Put is 0 and CompareAndSwap 9.
  const auto first = binary_codec::encode(block::Transaction(block::Put{"", {}}).payload());
  const auto last = binary_codec::encode(block::Transaction(block::CompareAndSwap{}).payload());
  // Equal bytes show that the transaction adds nothing of its own around the encoded variant.
  EXPECT_EQ(encode_transaction(block::Put{"", {}}).value(), first.value());
  EXPECT_EQ(encode_transaction(block::CompareAndSwap{}).value(), last.value());
  EXPECT_NE(first.value(), last.value());
}

// Wrapped errors keep their own text behind the prefix of each layer, as in "streaming error:
// buffer error: I/O error: e". Numbers are formatted too: the similarity 0.91234 is cut to three
// decimals as 0.912, and checksums print in hexadecimal without padding, so 0 becomes 0x0.
TEST(ChainErrorText, EveryKindRendersItsMessage) {
  using K = ChainError::Kind;
  const std::uint64_t cycle[] = {1, 2, 3};
  const std::vector<std::pair<ChainError, std::string>> cases = {
      {ChainError::wal(raft_wal::WalError::io("disk")), "WAL error: IO error: disk"},
      {ChainError::wal(raft_wal::WalError::disk_space_low(1, 2)),
       "WAL error: Disk space low: 1 bytes available, 2 required"},
      {ChainError::wal(raft_wal::WalError::size_limit_exceeded(3, 4)),
       "WAL error: WAL size limit exceeded: 3 bytes, limit 4"},
      {ChainError::wal(raft_wal::WalError::checksum_mismatch(5, 0xab, 0)),
       "WAL error: Checksum mismatch at entry 5: expected 0xab, got 0x0"},
      {ChainError::wal(raft_wal::WalError::serialization("x")),
       "WAL error: Serialization error: x"},
      {ChainError::atomic_io(AtomicIoError::io("e")), "atomic I/O error: IO error: e"},
      {ChainError::atomic_io(AtomicIoError::no_parent_directory("/")),
       "atomic I/O error: Path has no parent directory: /"},
      {ChainError::snapshot_buffer(SnapshotBufferError::out_of_bounds(1, 2, 3)),
       "snapshot buffer error: out of bounds access: offset=1, len=2, total=3"},
      {ChainError::snapshot_buffer(SnapshotBufferError::not_finalized()),
       "snapshot buffer error: buffer not finalized"},
      {ChainError::streaming(StreamingError::buffer(SnapshotBufferError::io("e"))),
       "streaming error: buffer error: I/O error: e"},
      {ChainError::streaming(StreamingError::unexpected_eof()),
       "streaming error: unexpected end of data"},
      {ChainError::embedding(DeltaError::dimension_mismatch(3, 4)),
       "embedding error: dimension mismatch: before=3, after=4"},
      {ChainError::embedding(DeltaError::not_computed()),
       "embedding error: delta not yet computed"},
      {ChainError::invalid_hash("aa", "bb"), "invalid block hash: expected aa, got bb"},
      {ChainError::block_not_found(7), "block not found at height 7"},
      {ChainError::text(K::CodebookError, "c"), "codebook validation failed: c"},
      {ChainError::semantic_conflict(0.91234f), "semantic conflict detected: similarity 0.912"},
      {ChainError::gossip_replay("n", 4), "gossip replay detected: sender n, sequence 4"},
      {ChainError::unknown_gossip_sender("n"), "unknown gossip sender: n"},
      {ChainError::empty_chain(), "chain is empty"},
      {ChainError::text(K::InvalidState, "s"), "invalid chain state: s"},
      {ChainError::queue_full(9), "replication queue full: 9 pending updates"},
      {ChainError::not_leader(), "not the leader"},
      {ChainError::membership_change_in_progress(3), "membership change in progress at index 3"},
      {ChainError::node_not_found("n"), "node not found: n"},
      {ChainError::deadlock_detected(cycle, 2), "deadlock detected: cycle [1, 2, 3], victim tx 2"},
      {ChainError::handler_timeout("vote", 50), "handler timeout: vote exceeded 50ms"},
      {ChainError::message_validation_failed("term", "zero"),
       "message validation failed: term: zero"},
      {ChainError::invalid_embedding(4, "nan"), "invalid embedding (dimension 4): nan"},
      {ChainError::numeric_out_of_bounds("x", "9", "< 5"),
       "numeric out of bounds: x = 9 (expected < 5)"},
      {ChainError::update_integrity_failed("k", 2),
       "update integrity failed for key 'k' at index 2"},
      {ChainError::batch_integrity_failed(3, "n"), "batch integrity failed: sequence 3 from n"},
      {ChainError::text(K::ClockError, "skew"), "clock error: skew"},
      {ChainError::network("down"), "network error: down"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace quorvel::tensor_chain

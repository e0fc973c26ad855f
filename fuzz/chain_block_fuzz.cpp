// Decodes arbitrary bytes as a block of the chain (and as a transaction and a codebook, the
// chain's other records). Whatever decodes must encode again, and that encoding must decode
// and encode to the same bytes (compared as bytes: a block may hold a NaN, which equals
// nothing). A decoded block is then hashed and checked in every way the chain checks blocks:
// its Merkle root, its link to a genesis block, its proposer's signature. Then the bytes,
// decodable or not, are stored as the block after a good genesis block and, in a second
// store, as the genesis block itself, and a chain over each store is read, verified, searched
// and appended to. Nothing may crash, hang, leak or allocate beyond what the input can
// justify; every refusal is an error.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "small_store.hpp"
#include "tensor_chain/block.hpp"
#include "tensor_chain/chain.hpp"
#include "tensor_chain/testing.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/tensor_store.hpp"

namespace {

namespace tch = quorvel::tensor_chain;
namespace ts = quorvel::tensor_store;
using Bytes = std::vector<std::uint8_t>;

void check(bool holds) {
  if (!holds) std::abort();
}

template <typename Decode, typename Encode>
void round_trip(std::span<const std::uint8_t> input, Decode decode, Encode encode) {
  auto value = decode(input);
  if (!value) return;
  auto once = encode(*value);
  check(once.has_value());  // decoded text is UTF-8, so it must encode
  auto again = decode(*once);
  check(again.has_value());
  auto twice = encode(*again);
  check(twice.has_value() && *twice == *once);
}

// The genesis block the seeds follow, and the key that signed them: so that a seed passes
// every check and a mutation of it fails each check in turn.
const tch::Block& genesis() {
  static const tch::Block block = tch::test::genesis_block();
  return block;
}

std::shared_ptr<const tch::ValidatorRegistry> validators() {
  static const auto registry = [] {
    auto r = std::make_shared<tch::ValidatorRegistry>();
    r->insert("node-a", tch::test::identity_of(tch::test::seed_of(3)));
    return r;
  }();
  return registry;
}

void check_block(const tch::Block& block) {
  (void)block.hash();
  (void)block.header.signing_bytes();
  (void)block.compute_tx_root();
  (void)block.verify_chain(genesis().header);
  (void)block.verify_chain(block.header);
  (void)block.header.verify_signature(*validators());
  for (const auto& transaction : block.transactions) {
    (void)transaction.hash();
    (void)transaction.subject_key();
    (void)transaction.debug_text();
  }
}

void put_block(ts::TensorStore& store, std::uint64_t height, std::span<const std::uint8_t> bytes) {
  ts::TensorData record;
  record.set(tch::kBlockField,
             ts::TensorValue::of_scalar(ts::ScalarValue::of_bytes({bytes.begin(), bytes.end()})));
  (void)store.put(tch::block_key(height), std::move(record));
}

void exercise_chain(ts::TensorStore store) {
  tch::TensorChain chain(store, validators());
  (void)chain.verify();
  (void)chain.history("k");
  (void)chain.tip_hash();
  for (std::uint64_t height = 0; height <= chain.height() + 1; ++height)
    (void)chain.get_block(height);
  tch::Block next;
  next.header.height = chain.height() + 1;
  next.header.prev_hash = chain.tip_hash();
  next.header.timestamp = 2000;
  next.header.proposer = "node-a";
  next.header.tx_root = next.compute_tx_root();
  tch::test::sign(next.header, tch::test::seed_of(3));
  (void)chain.append(next);
  (void)chain.verify();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  round_trip(input, tch::decode_block, tch::encode_block);
  round_trip(input, tch::decode_transaction, tch::encode_transaction);
  round_trip(input, tch::decode_codebook, tch::encode_codebook);
  if (auto block = tch::decode_block(input)) check_block(*block);

  ts::TensorStore after_genesis = quorvel::fuzzing::small_store();
  auto first = tch::encode_block(genesis());
  check(first.has_value());
  put_block(after_genesis, 0, *first);
  put_block(after_genesis, 1, input);
  exercise_chain(after_genesis);

  ts::TensorStore as_genesis = quorvel::fuzzing::small_store();
  put_block(as_genesis, 0, input);
  exercise_chain(as_genesis);
  return 0;
}

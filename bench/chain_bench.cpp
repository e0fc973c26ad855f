// The chain: appending and verifying 10,000 signed blocks of 10 transactions each, beside the
// bare SHA-256 and Ed25519 work that verification cannot avoid (the previous header's hash,
// the transaction hashes and the Merkle levels of every block, and one signature check).

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crypto/crypto.hpp"
#include "tensor_chain/chain.hpp"
#include "tensor_chain/testing.hpp"

namespace {

namespace tc = quorvel::tensor_chain;
namespace crypto = quorvel::platform::crypto;

constexpr int kBlocks = 10'000;
constexpr int kTransactions = 10;

const tc::test::Seed kSeed = tc::test::seed_of(7);

// Registers the public identity derived from kSeed, the seed blocks() signs with. The two must
// stay in step for the signatures to match the registered validator.
std::shared_ptr<tc::ValidatorRegistry> validators() {
  auto registry = std::make_shared<tc::ValidatorRegistry>();
  registry->insert("node-a", tc::test::identity_of(kSeed));
  return registry;
}

// The blocks after genesis, signed and linked.
const std::vector<tc::Block>& blocks() {
  static const std::vector<tc::Block> all = [] {
    std::vector<tc::Block> out;
    tc::BlockHeader previous = tc::test::genesis_block().header;
    for (int i = 1; i <= kBlocks; ++i) {
      std::vector<tc::block::Transaction> transactions;
      for (int t = 0; t < kTransactions; ++t) {
        // Block 1 writes key-10 to key-19, block 2 key-20 to key-29, and so on, so no key is
        // written twice. Each value is 64 copies of the byte t.
        transactions.push_back(tc::block::Put{"key-" + std::to_string(i * kTransactions + t),
                                              std::vector<std::uint8_t>(64, std::uint8_t(t))});
      }
      // Each block is built on the header of the one before, starting from genesis, so the list is
      // only valid in this order.
      out.push_back(tc::test::next_block(previous, std::move(transactions), &kSeed));
      previous = out.back().header;
    }
    return out;
  }();
  return all;
}

// The chain is built over the caller's store, so both callers declare the store first and it
// outlives the chain. Append results are dropped here; BM_ChainAppend checks the final height
// instead.
std::shared_ptr<tc::TensorChain> filled_chain(quorvel::tensor_store::TensorStore& store) {
  auto chain = std::make_shared<tc::TensorChain>(store, validators());
  (void)chain->append(tc::test::genesis_block());
  for (const auto& block : blocks()) (void)chain->append(block);
  return chain;
}

void BM_ChainAppend(benchmark::State& state) {
  // Builds and signs the blocks now; otherwise the first iteration would pay for it.
  blocks();
  for (auto _ : state) {
    quorvel::tensor_store::TensorStore store;
    auto chain = filled_chain(store);
    // Genesis does not add to the height, so it equals the number of blocks appended after it.
    // Creating the store and chain is timed along with the appends.
    if (chain->height() != kBlocks) state.SkipWithError("append refused a block");
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_ChainAppend)->Unit(benchmark::kMillisecond);

void BM_ChainVerify(benchmark::State& state) {
  quorvel::tensor_store::TensorStore store;
  auto chain = filled_chain(store);
  for (auto _ : state) {
    if (!chain->verify()) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_ChainVerify)->Unit(benchmark::kMillisecond);

// The hashing and signature checks of a verification, over inputs prepared beforehand.
void BM_BareVerifyWork(benchmark::State& state) {
  // Holds a block's inputs already serialised, so that the timed loop does no encoding.
  struct Work {
    std::vector<std::uint8_t> previous_signing;
    std::vector<std::vector<std::uint8_t>> transactions;
    std::vector<std::uint8_t> signing;
    std::array<std::uint8_t, 64> signature;
  };
  std::vector<Work> work;
  tc::BlockHeader previous = tc::test::genesis_block().header;
  for (const auto& block : blocks()) {
    Work w;
    w.previous_signing = previous.signing_bytes();
    for (const auto& tx : block.transactions)
      w.transactions.push_back(tc::encode_transaction(tx).value());
    w.signing = block.header.signing_bytes();
    // The destination is a fixed array, so the header's signature must not exceed the 64 bytes of
    // an Ed25519 signature.
    std::copy(block.header.signature.begin(), block.header.signature.end(), w.signature.begin());
    work.push_back(std::move(w));
    previous = block.header;
  }
  const auto key = tc::test::identity_of(kSeed).key;
  for (auto _ : state) {
    for (const Work& w : work) {
      benchmark::DoNotOptimize(crypto::sha256(w.previous_signing));
      std::vector<tc::Hash> leaves;
      // One digest for each transaction, ten to a block, feeds the Merkle root. With the previous
      // header's hash, that makes eleven direct SHA-256 calls, besides those inside merkle_root.
      for (const auto& tx : w.transactions) leaves.push_back(crypto::sha256(tx));
      benchmark::DoNotOptimize(tc::merkle_root(leaves));
      if (!crypto::ed25519_verify(key, w.signing, w.signature))
        state.SkipWithError("bad signature");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_BareVerifyWork)->Unit(benchmark::kMillisecond);

}  // namespace

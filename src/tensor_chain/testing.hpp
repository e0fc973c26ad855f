#pragma once

// Builders for tests of the chain and the cluster: keys, signed blocks and short chains.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "tensor_chain/block.hpp"

namespace quorvel::tensor_chain::test {

using Seed = std::array<std::uint8_t, 32>;

inline Seed seed_of(std::uint8_t fill) {
  Seed seed{};
  seed.fill(fill);
  return seed;
}

inline PublicIdentity identity_of(const Seed& seed) {
  return PublicIdentity{platform::crypto::ed25519_public_key(seed)};
}

inline void sign(BlockHeader& header, const Seed& seed) {
  const auto signature = platform::crypto::ed25519_sign(seed, header.signing_bytes());
  header.signature.assign(signature.begin(), signature.end());
}

// The successor of `previous` holding `transactions`, linked and with its tx_root computed;
// signed by `seed` when given.
inline Block next_block(const BlockHeader& previous, std::vector<block::Transaction> transactions,
                        const Seed* seed = nullptr, const std::string& proposer = "node-a") {
  Block block;
  block.header.height = previous.height + 1;
  block.header.prev_hash = previous.hash();
  block.header.timestamp = previous.timestamp + 1;
  block.header.proposer = proposer;
  block.transactions = std::move(transactions);
  block.header.tx_root = block.compute_tx_root();
  if (seed != nullptr) sign(block.header, *seed);
  return block;
}

inline Block genesis_block() {
  Block block;
  block.header.timestamp = 1000;
  block.header.proposer = "genesis";
  return block;
}

}  // namespace quorvel::tensor_chain::test

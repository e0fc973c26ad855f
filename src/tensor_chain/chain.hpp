#pragma once

// The chain kept in the shared store: block i under "chain:block:{i}" in the Bytes field
// "_block" (the encoded Block). `Chain` reads blocks, verifies the whole chain and walks the
// history of a key; `TensorChain` is the facade a router holds, adding the height, the tip
// hash, the appending of blocks and the transaction workspaces.
//
// Reads never write. Appends are serialised by the chain; reads may run beside them from any
// thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tensor_chain/block.hpp"
#include "tensor_chain/transaction.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::tensor_chain {

inline constexpr std::string_view kBlockKeyPrefix = "chain:block:";
inline constexpr std::string_view kBlockField = "_block";

std::string block_key(std::uint64_t height);

class Chain {
 public:
  // A chain over `store`, continuing from the blocks already stored there. With `validators`,
  // verification and appends also check the proposer's signature of every block after
  // genesis.
  explicit Chain(tensor_store::TensorStore store,
                 std::shared_ptr<const ValidatorRegistry> validators = nullptr);

  // The block at `height`: nothing when no record is stored there; StorageError "missing
  // block data" when the record lacks its Bytes field; SerializationError when the bytes do
  // not decode.
  Result<std::optional<Block>> get_block_at(std::uint64_t height) const;
  // Walks from genesis to the tip: EmptyChain without a genesis block, BlockNotFound for a
  // missing block, the first failing link (or signature) otherwise. Height 0 passes at once.
  Result<void> verify_chain() const;
  // Every (height, transaction) whose subject key is `key`, in chain order; absent blocks are
  // skipped and a block that cannot be read ends the walk with its error.
  Result<std::vector<std::pair<std::uint64_t, block::Transaction>>> history(
      std::string_view key) const;

  std::uint64_t height() const { return height_.load(std::memory_order_acquire); }
  Hash tip_hash() const;

  // Stores `block` as the new tip: as genesis when the chain has no block yet (its height must
  // be 0), otherwise after the link check against the tip (and the signature check with
  // validators). A refused block changes nothing.
  Result<void> append(const Block& block);

 private:
  tensor_store::TensorStore store_;
  std::shared_ptr<const ValidatorRegistry> validators_;
  std::mutex append_mutex_;
  std::atomic<std::uint64_t> height_{0};
  bool has_genesis_ = false;               // guarded by append_mutex_
  std::optional<BlockHeader> tip_header_;  // guarded by append_mutex_
  mutable std::shared_mutex tip_mutex_;
  Hash tip_hash_{};
};

class TensorChain {
 public:
  explicit TensorChain(
      tensor_store::TensorStore store,
      std::shared_ptr<const ValidatorRegistry> validators = nullptr,
      std::size_t max_open_workspaces = transaction::TransactionManager::kDefaultMaxOpen);

  Result<std::shared_ptr<transaction::TransactionWorkspace>> begin();
  std::uint64_t height() const { return chain_.height(); }
  Result<void> verify() const { return chain_.verify_chain(); }
  Result<std::vector<std::pair<std::uint64_t, block::Transaction>>> history(
      std::string_view key) const {
    return chain_.history(key);
  }
  Hash tip_hash() const { return chain_.tip_hash(); }
  Result<std::optional<Block>> get_block(std::uint64_t height) const {
    return chain_.get_block_at(height);
  }
  Result<void> append(const Block& block) { return chain_.append(block); }

  transaction::TransactionManager& transactions() { return transactions_; }
  // The environment of the chain's store.
  platform::Env& env() const { return store_.env(); }

 private:
  Chain chain_;
  tensor_store::TensorStore store_;
  transaction::TransactionManager transactions_;
};

}  // namespace quorvel::tensor_chain

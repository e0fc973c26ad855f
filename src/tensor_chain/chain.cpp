/*
 * Stores encoded blocks under one key per height and keeps the tip in memory, so an append checks
 * a new block against the cached header without reading the store. The constructor rebuilds that
 * cache by probing the keys upward; append then moves it under one lock, writing the record first
 * and publishing the height last. Walks over the chain take the height as their upper bound and
 * fetch blocks through get_block_at.
 */
#include "tensor_chain/chain.hpp"

#include <fmt/format.h>

#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_chain {

std::string block_key(std::uint64_t height) { return fmt::format("{}{}", kBlockKeyPrefix, height); }

Chain::Chain(tensor_store::TensorStore store, std::shared_ptr<const ValidatorRegistry> validators)
    : store_(std::move(store)), validators_(std::move(validators)) {
  // Continue from the blocks already stored: the tip is the last of the unbroken run from 0.
  std::uint64_t next = 0;
  while (store_.exists(block_key(next))) ++next;
  // Records at 0, 1 and 3 stop the probe at 2, which makes 1 the tip. Without a record at 0 the
  // defaults stay, and append then expects a genesis.
  if (next == 0) return;
  if (auto tip = get_block_at(next - 1); tip && *tip) {
    has_genesis_ = true;
    height_.store(next - 1);
    tip_header_ = (*tip)->header;
    tip_hash_ = (*tip)->hash();
  }
}

Result<std::optional<Block>> Chain::get_block_at(std::uint64_t height) const {
  auto record = store_.get(block_key(height));
  if (!record) return std::optional<Block>{};
  const tensor_store::TensorValue* field = record->get(kBlockField);
  const tensor_store::ScalarValue* scalar = field ? field->as_scalar() : nullptr;
  const Bytes* bytes = scalar ? scalar->as_bytes() : nullptr;
  // A missing field, a value that is no scalar and a scalar of another type all end as null here
  // and share one error.
  if (bytes == nullptr) {
    return platform::fail(ChainError::text(ChainError::Kind::StorageError, "missing block data"));
  }
  QUORVEL_ASSIGN_OR_RETURN(Block block, decode_block(*bytes));
  return std::optional<Block>(std::move(block));
}

Result<void> Chain::verify_chain() const {
  const std::uint64_t tip = height();
  if (tip == 0) return {};
  QUORVEL_ASSIGN_OR_RETURN(auto genesis, get_block_at(0));
  if (!genesis) return platform::fail(ChainError::empty_chain());
  // Each link needs just the header before it, so one header is carried along instead of whole
  // blocks.
  BlockHeader previous = std::move(genesis->header);
  for (std::uint64_t i = 1; i <= tip; ++i) {
    QUORVEL_ASSIGN_OR_RETURN(auto current, get_block_at(i));
    if (!current) return platform::fail(ChainError::block_not_found(i));
    QUORVEL_RETURN_IF_ERROR(current->verify_chain(previous));
    if (validators_) QUORVEL_RETURN_IF_ERROR(current->header.verify_signature(*validators_));
    previous = std::move(current->header);
  }
  return {};
}

Result<std::vector<std::pair<std::uint64_t, block::Transaction>>> Chain::history(
    std::string_view key) const {
  std::vector<std::pair<std::uint64_t, block::Transaction>> found;
  const std::uint64_t tip = height();
  for (std::uint64_t i = 0; i <= tip; ++i) {
    QUORVEL_ASSIGN_OR_RETURN(auto current, get_block_at(i));
    if (!current) continue;
    for (auto& transaction : current->transactions) {
      // The key is compared before the move, and `current` is a local decoded block, so emptying
      // it costs nothing.
      if (transaction.subject_key() == key) found.emplace_back(i, std::move(transaction));
    }
  }
  return found;
}

Hash Chain::tip_hash() const {
  std::shared_lock lock(tip_mutex_);
  return tip_hash_;
}

Result<void> Chain::append(const Block& block) {
  // Held to the end, so two callers cannot both link to the same tip.
  std::lock_guard guard(append_mutex_);
  if (!has_genesis_) {
    if (block.header.height != 0) {
      return platform::fail(ChainError::validation_failed(
          fmt::format("genesis block must have height 0, got {}", block.header.height)));
    }
  } else {
    QUORVEL_RETURN_IF_ERROR(block.verify_chain(*tip_header_));
    if (validators_) QUORVEL_RETURN_IF_ERROR(block.header.verify_signature(*validators_));
  }
  QUORVEL_ASSIGN_OR_RETURN(Bytes bytes, encode_block(block));
  tensor_store::TensorData record;
  record.set(kBlockField, tensor_store::TensorValue::of_scalar(
                              tensor_store::ScalarValue::of_bytes(std::move(bytes))));
  // The put comes before any change to the members, so a failed write leaves the tip as it was.
  if (auto stored = store_.put(block_key(block.header.height), std::move(record)); !stored) {
    return platform::fail(
        ChainError::text(ChainError::Kind::StorageError, stored.error().message()));
  }
  const Hash hash = block.hash();
  {
    // A lock of its own lets tip_hash() wait for this assignment alone, not for the encoding and
    // the store write.
    std::unique_lock lock(tip_mutex_);
    tip_hash_ = hash;
  }
  tip_header_ = block.header;
  has_genesis_ = true;
  // The release pairs with the acquire in height(): a reader that sees the new height also sees
  // the record and hash written before it.
  height_.store(block.header.height, std::memory_order_release);
  return {};
}

// Members are initialised in their declared order: chain_ copies the store first, then store_
// takes the argument by move. Declaring store_ first would hand chain_ a moved-from store.
TensorChain::TensorChain(tensor_store::TensorStore store,
                         std::shared_ptr<const ValidatorRegistry> validators,
                         std::size_t max_open_workspaces)
    : chain_(store, std::move(validators)),
      store_(std::move(store)),
      transactions_(max_open_workspaces) {}

Result<std::shared_ptr<transaction::TransactionWorkspace>> TensorChain::begin() {
  return transactions_.begin(store_);
}

}  // namespace quorvel::tensor_chain
